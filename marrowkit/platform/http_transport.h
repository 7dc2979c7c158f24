#pragma once
// The program's one outbound HTTP layer. Every call to an outside service
// (quotes, coin prices, brokers, exchanges, language-model providers) goes
// through an HttpTransport: one request (method, address, headers, body,
// time-out) in, one answer (status, headers with repeats kept, body) out.
//
// - CurlHttpTransport is the program's client over libcurl: TLS always
//   verified against the system's certificates, only http and https, the
//   time-out covering the whole exchange (redirects included), connections
//   reused between requests, no redirect followed unless the request asks
//   for it. A followed redirect to another host or port drops the Cookie and
//   Authorization headers. Safe for concurrent use. A request is sent once:
//   libcurl would send it again, unasked, on a new connection when a kept
//   connection closes before any answer; that second sending is stopped and
//   the request fails as a connection that broke (the server may have acted
//   on it; a caller that retries decides so itself). A request marked
//   `https_only` is refused unsent (HttpTransportError, refused()) unless
//   its address is https, and never leaves https on a redirect. Options: a
//   CA file trusted in place of the system's certificates (peer and host
//   are verified all the same), fixed host:port → host:port connections
//   (tests reach a loopback stand-in under a service's own name), and one
//   hook that sees every socket before it is made and may refuse it.
// - The process-wide outbound connection guard (set_outbound_connection_guard)
//   sees, on every thread, the host of every request of every transport
//   before anything is looked up or sent (as named in the address, after a
//   `connect_to` entry), every internet socket a transport makes, and every
//   socket the program connects on its own (guarded_connect). While no guard
//   is set a check costs one atomic load. Putting a guard in place (or
//   taking it away) drops every connection the transports keep, so that no
//   request is answered over a connection the new guard never saw. A
//   refusal is raised in the connecting code: HttpTransportError (refused())
//   with the guard's sentence from a transport, std::runtime_error from
//   guarded_connect and guard_outbound_connection. It is one for the
//   process on purpose: release verification's block must see every
//   connection on every thread, including those of transports a component
//   makes or defaults to on its own and the sockets it connects without a
//   transport, which a guard handed in with one transport would miss. A
//   hook of one transport alone is CurlHttpTransportOptions::on_socket.
// - Tests hand a component their own HttpTransport
//   (tests/support/recording_http_transport.h) or a loopback server.
// `shared_http_transport()` is the process-wide client; the service's
// shutdown closes it (`close()`), after which it still works but keeps no
// connections.
//
// An answer with any status (404, 500, ...) is an answer; only a failure to
// get one (no connection, a time-out, a refused TLS certificate, too many
// redirects) throws HttpTransportError.
//
//   HttpRequest request{.url = "https://example.test/v1/x", .headers = {{"User-Agent", "quillmarrow"}}};
//   HttpResponse answer = shared_http_transport().send(request);
//   if (answer.ok()) use(answer.body);

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/errors.h"

namespace marrowkit::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers = {};
  std::string body = {};
  std::chrono::milliseconds timeout{15000};
  bool follow_redirects = false;
  bool https_only = false;
  // Sent at most once: when a kept connection closes before answering,
  // libcurl would send the request again on a new one within the same call.
  // A caller that counts its own attempts (the connectors) asks for this.
  bool send_once = false;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers = {};  // of the final answer, in order, repeats kept
  std::string body = {};
  std::string url = {};  // the address that gave this answer (after redirects)

  bool ok() const { return status >= 200 && status < 300; }
  // Every value of a header (name compared without case), in order.
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

// No answer was obtained.
class HttpTransportError : public std::runtime_error, public KindedError {
 public:
  HttpTransportError(const std::string& what, bool timed_out, bool refused = false)
      : std::runtime_error(what), timed_out_(timed_out), refused_(refused) {}
  bool timed_out() const noexcept { return timed_out_; }
  // Refused before anything was sent (an address the request does not allow).
  bool refused() const noexcept { return refused_; }
  const char* kind() const noexcept override { return "HttpTransportError"; }

 private:
  bool timed_out_;
  bool refused_;
};

struct CurlHttpTransportOptions {
  // A PEM file of the certificate authorities to trust instead of the
  // system's; nothing: the system's.
  std::optional<std::string> ca_file = std::nullopt;
  // "host:port:connect-host:connect-port" entries: a request for host:port
  // connects there instead (the certificate is still checked for host).
  std::vector<std::string> connect_to = {};
  // Sees each socket before it is made ("<ip>:<port>"); false refuses it,
  // which fails the request as a connection that could not be made.
  std::function<bool(const std::string& address)> on_socket = {};
};

// An address about to be reached: a socket's (AF_INET or AF_INET6, the host
// numeric), or a request's host as its address names it, before any lookup
// (family 0, the host lower-cased: a name or a literal).
struct OutboundAddress {
  int family = 0;     // AF_INET, AF_INET6, or 0 for a request's host
  std::string host;   // without brackets
  int port = 0;
  std::string text;   // "93.184.216.34:443", "[2001:db8::1]:443", "api.example.com:443"
};
// Answers nothing to let the connection go ahead, else the sentence that
// refuses it. Called on the connecting thread; must be safe for concurrent use.
using OutboundConnectionGuard = std::function<std::optional<std::string>(const OutboundAddress&)>;
// Puts `guard` in place for the whole process (an empty one: none);
// answers the guard it replaces.
OutboundConnectionGuard set_outbound_connection_guard(OutboundConnectionGuard guard);
// The guard's refusal of a connection to `address` (a sockaddr of any
// family; only AF_INET and AF_INET6 are shown to the guard).
std::optional<std::string> outbound_connection_refusal(const void* address);
// The guard's refusal of a request to `host` (brackets removed) on `port`.
std::optional<std::string> outbound_host_refusal(std::string_view host, int port);
// Throws std::runtime_error with the guard's sentence when it refuses.
void guard_outbound_connection(const void* address);
// ::connect of a socket the program makes itself, after the guard: a
// refusal throws (nothing is connected); otherwise connect's own result.
int guarded_connect(int fd, const sockaddr* address, socklen_t length);

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpResponse send(const HttpRequest& request) = 0;
  // A GET with the given headers and time-out.
  HttpResponse get(std::string url, HttpHeaders headers, std::chrono::milliseconds timeout,
                   bool follow_redirects = false);
};

class CurlHttpTransport : public HttpTransport {
 public:
  explicit CurlHttpTransport(CurlHttpTransportOptions options = {});
  ~CurlHttpTransport() override;
  CurlHttpTransport(const CurlHttpTransport&) = delete;
  CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

  HttpResponse send(const HttpRequest& request) override;
  // Drops the pooled connections.
  void close();

 private:
  // A libcurl handle with the connections it keeps, and the guard's
  // generation they were made under.
  struct Pooled {
    void* handle = nullptr;
    std::uint64_t generation = 0;
  };
  Pooled acquire();
  void release(Pooled pooled);

  CurlHttpTransportOptions options_;
  std::mutex mutex_;
  std::vector<Pooled> idle_;
};

// The process-wide client.
CurlHttpTransport& shared_http_transport();

// Percent-encoding of UTF-8 text: letters, digits and -._~ stay, as do the
// characters of `safe`; every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view safe = "");
// Every %XX escape decoded (a "%" without two hex digits stays as it is);
// with `plus_as_space` a "+" is a blank, as in a query component.
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// key=value pairs joined by "&", both sides percent-encoded with blanks as "+".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace marrowkit::platform
