#pragma once
// The socket layer of the local API: connections are accepted and parsed by
// cpp-httplib, but this layer owns every wait on a client, so that no slow or
// idle client can hold the workers that answer requests.
//
//   poller   one thread holds every connection that is between requests or
//            still sending its header block. A connection reaches a worker
//            only once its whole header block (up to the blank line) is in,
//            so a client that sends a byte a second, or keeps an idle
//            connection open, holds a buffer and never a worker.
//   workers  `workers` threads at first, more (up to `max_workers`) while
//            every one of them is busy; each handles one request, then hands
//            the connection back to the poller (kept alive) or closes it.
//   deadlines
//            the header block within `header_deadline` of the connection's
//            start or of its first byte after an answer (else 408 and
//            closed); a kept-alive connection waits `keep_alive_idle` for its
//            next request; the body arrives within `body_deadline` plus one
//            second per `body_bytes_per_second` it declares, no read waiting
//            more than `read_idle` for its next byte (else 408); an answer's
//            bytes leave within `write_deadline`, no write waiting more than
//            `write_idle`.
//   closing  lingering: the write side is shut after the last answer (the
//            client reads all of it and then the end of the stream), then
//            what the client still sends is read and dropped, for at most
//            `drain_time` and `drain_bytes`, before the socket is closed. An
//            answer given before the request's body was read (413, 401, 422
//            of a wrong media type) thus reaches a client that is still
//            sending, instead of a connection reset.
//   limits   at most `max_connections` connections are open (held by the
//            poller or by a worker); a new one
//            beyond that is answered 503 and closed.
//   stopping finish_requests first: nothing new is begun, the requests in
//            progress are answered whole and read (at most `stop_grace`);
//            only then does stop() close the listener (the library cuts an
//            answer still being written once its listener is closed).
//
// The handler of a request sees, on its own thread, the request's header
// lines exactly as they arrived (`current_socket_request`): the library drops
// a header whose value is empty and decodes percent escapes in values; these
// lines keep every line, empty values and repeated names included.
//
//   ConnectionServer http(limits);          // an httplib::Server
//   http.Get(".*", handler); http.bind_to_any_port("127.0.0.1");
//   std::thread t([&] { http.listen_after_bind(); });
//   ...; http.finish_requests(limits.stop_grace); http.stop(); t.join(); http.close_connections();

#include <httplib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/service/connection_limits.h"

namespace marrowkit::service {

// The header lines of one request as the client sent them: names as they
// stand, values without surrounding blanks and tabs, empty values and
// repeated names kept. Lines that do not end in CR LF or hold no ":" are
// skipped, as the library skips them.
class HeaderLines {
 public:
  HeaderLines() = default;
  // `block`: the request line, the header lines and the blank line.
  static HeaderLines parse(std::string_view block);
  // The first value of the header (its name in any case); nothing when absent.
  std::optional<std::string> first(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

// What the socket layer knows of the request being handled on this thread.
struct SocketRequest {
  HeaderLines headers;
  // Set by the handler: close the connection after this answer (its body
  // was not read to the end, or the request was refused unread).
  bool close_after = false;
  // Set by the layer: a read of the body missed its deadline.
  bool read_timed_out = false;
};

// The request being handled on the calling thread; null outside a request
// that a ConnectionServer is serving.
SocketRequest* current_socket_request();

class ConnectionServer : public httplib::Server {
 public:
  explicit ConnectionServer(ConnectionLimits limits = {});
  ~ConnectionServer() override;
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Before stop(), while the listener still accepts: no request is begun
  // any more (a new connection is answered 503, an idle one closed), and
  // this waits up to `limit` for the requests in progress to be answered
  // and their clients to have read the answers. True when they were.
  bool finish_requests(std::chrono::milliseconds limit);
  // After stop() and the end of the listening thread: the requests that
  // have arrived are answered, every other connection is closed, and the
  // poller and the workers are joined. Idempotent.
  void close_connections();

  struct Hub;

 private:
  bool process_and_close_socket(socket_t sock) override;
  // One request of a connection whose header block has arrived.
  bool serve_request(httplib::Stream& stream, bool last, bool& connection_closed);

  ConnectionLimits limits_;
  std::unique_ptr<Hub> hub_;
};

}  // namespace marrowkit::service
