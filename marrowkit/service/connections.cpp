#include "marrowkit/service/connections.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "marrowkit/core/text.h"
#include "marrowkit/platform/http_limits.h"
#include "marrowkit/service/messages.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::service {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view HEADER_END = "\r\n\r\n";
constexpr std::size_t RECEIVE_CHUNK = 64 * 1024;

thread_local SocketRequest* t_request = nullptr;

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Milliseconds from now until `when` (0 when it has passed), for poll().
int wait_millis(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 24LL * 3600 * 1000));
}

// Waits for `events` on `fd` until `when`; true when they came.
bool wait_for(int fd, short events, Clock::time_point when) {
  while (true) {
    pollfd item{fd, events, 0};
    const int ready = ::poll(&item, 1, wait_millis(when));
    if (ready > 0) return (item.revents & (events | POLLHUP | POLLERR)) != 0;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A short fixed answer written without waiting; what does not fit is dropped.
void send_now(int fd, int status, std::string_view reason) {
  const std::string body = "{\"detail\":\"" + std::string(reason) + "\"}";
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                          : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (result != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof(host), service, sizeof(service),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// The declared Content-Length (0 when absent or unreadable).
std::size_t declared_length(const HeaderLines& headers) {
  const std::string text = trim(headers.first("Content-Length").value_or(""));
  std::size_t length = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), length);
  if (result.ec == std::errc::result_out_of_range) return std::size_t(1) << 40;
  return result.ec == std::errc() ? length : 0;
}

// One request's reads and writes on its socket: first the bytes the poller
// already holds, then the socket, each wait bounded by the limits.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(int fd, std::string buffer, const ConnectionLimits& limits, SocketRequest& request)
      : fd_(fd), buffer_(std::move(buffer)), limits_(limits), request_(request) {
    const auto allowance = std::chrono::seconds(declared_length(request.headers) /
                                                std::max<std::size_t>(limits.body_bytes_per_second, 1));
    read_deadline_ = Clock::now() + limits.body_deadline + allowance;
  }

  bool is_readable() const override {
    return at_ < buffer_.size() || wait_for(fd_, POLLIN, std::min(Clock::now() + limits_.read_idle, read_deadline_));
  }

  bool is_writable() const override {
    const auto until = writing_ ? std::min(Clock::now() + limits_.write_idle, write_deadline_)
                                : Clock::now() + limits_.write_idle;
    return wait_for(fd_, POLLOUT, until);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (at_ < buffer_.size()) {
      const std::size_t n = std::min(size, buffer_.size() - at_);
      std::memcpy(ptr, buffer_.data() + at_, n);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    while (true) {
      if (!wait_for(fd_, POLLIN, std::min(Clock::now() + limits_.read_idle, read_deadline_))) {
        request_.read_timed_out = true;
        return -1;
      }
      const ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!writing_) {
      writing_ = true;
      write_deadline_ = Clock::now() + limits_.write_deadline;
    }
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      if (!wait_for(fd_, POLLOUT, std::min(Clock::now() + limits_.write_idle, write_deadline_))) return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  // What arrived beyond the bytes the library read (a pipelined next request).
  std::string leftover() const { return buffer_.substr(at_); }

 private:
  int fd_;
  std::string buffer_;
  std::size_t at_ = 0;
  const ConnectionLimits& limits_;
  SocketRequest& request_;
  Clock::time_point read_deadline_;
  bool writing_ = false;
  Clock::time_point write_deadline_;
};

// A connection held by the poller.
struct Held {
  int fd = -1;
  std::string buffer;       // received, not yet handed to a worker
  bool draining = false;    // lingering before the close
  bool started = false;     // a byte of the next request has arrived
  Clock::time_point deadline;
  std::size_t drained = 0;
  std::size_t served = 0;   // requests answered on this connection
};

// Workers: grow while every one is busy, up to a maximum; on stop, the jobs
// already queued still run.
class Workers {
 public:
  Workers(std::size_t first, std::size_t most) : first_(std::max<std::size_t>(first, 1)), most_(std::max(most, first_)) {}

  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (threads_.size() < first_ || (jobs_.size() > idle_ && threads_.size() < most_)) {
      threads_.emplace_back([this] { run(); });
    } else {
      ready_.notify_one();
    }
  }

  void stop() {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      ready_.notify_all();
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      ready_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::size_t first_;
  std::size_t most_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

// --- Header lines ---------------------------------------------------------------

HeaderLines HeaderLines::parse(std::string_view block) {
  HeaderLines parsed;
  std::size_t at = block.find('\n');
  if (at == std::string_view::npos) return parsed;
  ++at;  // past the request line
  while (at < block.size()) {
    std::size_t end = block.find('\n', at);
    if (end == std::string_view::npos) break;
    std::string_view line = block.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.back() != '\r') continue;
    line.remove_suffix(1);
    if (line.empty()) break;  // the blank line ends the block
    while (!line.empty() && space_or_tab(line.back())) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && space_or_tab(value.front())) value.remove_prefix(1);
    parsed.lines_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return parsed;
}

std::optional<std::string> HeaderLines::first(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : lines_) {
    if (ascii_lower(key) == wanted) return value;
  }
  return std::nullopt;
}

std::size_t HeaderLines::count(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(),
                                                [&](const auto& line) { return ascii_lower(line.first) == wanted; }));
}

SocketRequest* current_socket_request() { return t_request; }

// --- The poller -----------------------------------------------------------------

struct ConnectionServer::Hub {
  Hub(ConnectionServer& server, const ConnectionLimits& limits)
      : server(server), limits(limits), workers(limits.workers, limits.max_workers) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Hub() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  ConnectionServer& server;
  const ConnectionLimits& limits;
  Workers workers;
  int wake_fd = -1;

  std::once_flag started;
  std::thread poller;
  std::mutex mutex;
  std::vector<Held> arriving;  // handed over by the accept thread and the workers
  bool stopping = false;
  bool closed = false;
  // Set by finish_requests: no request is begun any more (new connections
  // are answered 503, idle ones closed), the ones in progress go on.
  bool draining = false;
  // Connections a worker holds now; with those the poller holds, the count
  // that `max_connections` bounds.
  std::atomic<std::size_t> busy{0};
  // While draining: whether the poller has seen it (it dispatches nothing
  // after that), and how many answered connections it still lingers on
  // (their clients have not read the whole answer yet).
  bool poller_started = false;  // under `mutex`
  bool drain_seen = false;
  std::size_t answered_lingering = 0;
  std::condition_variable progress;  // under `mutex`: busy, drain_seen, answered_lingering changed

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof(one));
  }

  // A connection comes (back) to the poller; closed at once while stopping.
  // A new one while draining is answered 503 (and lingered on, so that the
  // client reads it).
  void hold(Held held) {
    std::call_once(started, [this] {
      std::lock_guard lock(mutex);
      poller = std::thread([this] { run(); });
      poller_started = true;
    });
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        if (draining && !held.draining && held.served == 0) {
          send_now(held.fd, 503, SERVICE_UNAVAILABLE_DETAIL);
          ::shutdown(held.fd, SHUT_WR);
          held.draining = true;
          held.buffer.clear();
          held.deadline = Clock::now() + std::min<Clock::duration>(limits.drain_time, std::chrono::seconds(1));
        }
        arriving.push_back(std::move(held));
        wake();
        return;
      }
    }
    ::close(held.fd);
  }

  // The last answer is out: shut the write side, then read and drop what
  // the client still sends before the close.
  void linger(Held held) {
    ::shutdown(held.fd, SHUT_WR);
    held.draining = true;
    held.buffer.clear();
    held.drained = 0;
    held.deadline = Clock::now() + limits.drain_time;
    hold(std::move(held));
  }

  // Stopping or draining: the request being answered is the connection's last.
  bool stopped() {
    std::lock_guard lock(mutex);
    return stopping || draining;
  }

  // One complete header block: to a worker.
  void dispatch(Held held) {
    ++busy;
    workers.post([this, held = std::move(held)]() mutable {
      serve(std::move(held));
      std::lock_guard lock(mutex);
      --busy;
      progress.notify_all();
    });
  }

  // Stops beginning requests, then waits up to `limit` for those in
  // progress to be answered and their answers read. True when they were.
  bool finish_requests(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    if (stopping) return busy.load() == 0;
    draining = true;
    wake();
    return progress.wait_for(lock, limit, [&] {
      return busy.load() == 0 && (!poller_started || (drain_seen && arriving.empty() && answered_lingering == 0));
    });
  }

  void serve(Held held) {
    SocketRequest request;
    const std::size_t end = held.buffer.find(HEADER_END);
    if (end == std::string::npos || end + HEADER_END.size() > limits.max_header_bytes) {
      // The head did not end within its bound: refused here, since the
      // library would read on for as long as the client sends header lines.
      const std::size_t line_end = held.buffer.find("\r\n");
      const bool long_line = line_end == std::string::npos || line_end + 2 > platform::MAX_REQUEST_LINE_BYTES;
      send_now(held.fd, long_line ? 414 : 431, long_line ? URI_TOO_LONG_DETAIL : HEADER_FIELDS_TOO_LARGE_DETAIL);
      linger(std::move(held));
      return;
    }
    request.headers = HeaderLines::parse(std::string_view(held.buffer).substr(
        0, end == std::string::npos ? held.buffer.size() : end + HEADER_END.size()));
    RequestStream stream(held.fd, std::move(held.buffer), limits, request);
    bool connection_closed = false;
    const bool last = held.served + 1 >= limits.requests_per_connection || stopped();
    bool ok = false;
    t_request = &request;
    try {
      ok = server.serve_request(stream, last, connection_closed);
    } catch (...) {
      ok = false;
    }
    t_request = nullptr;
    ++held.served;
    if (!ok) {
      ::close(held.fd);
      return;
    }
    held.buffer = stream.leftover();
    if (connection_closed || last || request.close_after || request.read_timed_out) {
      linger(std::move(held));
      return;
    }
    held.started = false;
    held.deadline = Clock::now() + limits.keep_alive_idle;
    hold(std::move(held));
  }

  // Leading blank lines before a request line are ignored, as HTTP allows.
  static void skip_blank_lines(std::string& buffer) {
    std::size_t at = 0;
    while (buffer.compare(at, 2, "\r\n") == 0) at += 2;
    if (at > 0) buffer.erase(0, at);
  }

  // Whether the held bytes make a header block a worker can take.
  bool complete(Held& held) const {
    skip_blank_lines(held.buffer);
    return held.buffer.find(HEADER_END) != std::string::npos || held.buffer.size() > limits.max_header_bytes;
  }

  void run() {
    std::vector<Held> held;
    std::vector<pollfd> polled;
    std::string scratch(RECEIVE_CHUNK, '\0');
    bool drain = false;
    while (true) {
      std::vector<Held> incoming;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        incoming.swap(arriving);
        drain = draining;
      }
      if (drain) {
        // No request is begun: a connection between requests (or partway
        // through a head) is closed; one that was answered is lingered on
        // until its client has read the answer.
        std::vector<Held> lingering;
        for (auto* list : {&held, &incoming}) {
          for (auto& item : *list) {
            if (item.draining) lingering.push_back(std::move(item));
            else ::close(item.fd);
          }
          list->clear();
        }
        held.swap(lingering);
        std::size_t answered = 0;
        for (const auto& item : held) answered += item.served > 0 ? 1 : 0;
        std::lock_guard lock(mutex);
        drain_seen = true;
        answered_lingering = answered;
        progress.notify_all();
      }
      for (auto& item : incoming) {
        if (!item.draining && item.served == 0 && held.size() + busy.load() >= limits.max_connections) {
          send_now(item.fd, 503, SERVICE_UNAVAILABLE_DETAIL);
          ::close(item.fd);
          continue;
        }
        if (!item.draining && !item.buffer.empty()) {
          item.started = true;
          item.deadline = Clock::now() + limits.header_deadline;
          if (complete(item)) {
            dispatch(std::move(item));
            continue;
          }
        }
        held.push_back(std::move(item));
      }

      polled.assign(1, pollfd{wake_fd, POLLIN, 0});
      Clock::time_point nearest = Clock::now() + std::chrono::hours(1);
      for (const auto& item : held) {
        polled.push_back(pollfd{item.fd, POLLIN, 0});
        nearest = std::min(nearest, item.deadline);
      }
      const int ready = ::poll(polled.data(), polled.size(), wait_millis(nearest));
      if (ready < 0 && errno != EINTR) break;
      if (polled[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd, &count, sizeof(count));
      }

      const auto now = Clock::now();
      std::vector<Held> kept;
      kept.reserve(held.size());
      for (std::size_t i = 0; i < held.size(); ++i) {
        Held& item = held[i];
        const short events = ready > 0 ? polled[i + 1].revents : 0;
        if (events != 0) {
          const ssize_t n = ::recv(item.fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ::close(item.fd);
            continue;
          }
          if (n > 0 && item.draining) {
            item.drained += static_cast<std::size_t>(n);
            if (item.drained >= limits.drain_bytes) {
              ::close(item.fd);
              continue;
            }
          } else if (n > 0) {
            if (!item.started) {
              item.started = true;
              item.deadline = now + limits.header_deadline;
            }
            item.buffer.append(scratch.data(), static_cast<std::size_t>(n));
            if (complete(item)) {
              dispatch(std::move(item));
              continue;
            }
          }
        }
        if (now >= item.deadline) {
          if (item.draining || !item.started) {
            ::close(item.fd);
          } else {
            send_now(item.fd, 408, REQUEST_TIMEOUT_DETAIL);
            ::shutdown(item.fd, SHUT_WR);
            item.draining = true;
            item.buffer.clear();
            item.deadline = now + std::min<Clock::duration>(limits.drain_time, std::chrono::seconds(1));
            kept.push_back(std::move(item));
          }
          continue;
        }
        kept.push_back(std::move(item));
      }
      held.swap(kept);
    }
    for (auto& item : held) ::close(item.fd);
    std::lock_guard lock(mutex);
    for (auto& item : arriving) ::close(item.fd);
    arriving.clear();
  }

  void close_all() {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      stopping = true;
      wake();
    }
    // No connection reaches the poller any more: the accept thread has
    // ended, and workers that finish now close theirs.
    std::call_once(started, [] {});
    if (poller.joinable()) poller.join();
    workers.stop();
    std::lock_guard lock(mutex);
    for (auto& item : arriving) ::close(item.fd);
    arriving.clear();
  }
};

ConnectionServer::ConnectionServer(ConnectionLimits limits)
    : limits_(limits), hub_(std::make_unique<Hub>(*this, limits_)) {
  // The accept thread only hands each socket to the poller; it never waits on a client.
  struct Inline : httplib::TaskQueue {
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
  };
  new_task_queue = [] { return new Inline(); };
  set_keep_alive_max_count(limits_.requests_per_connection);
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits_.keep_alive_idle).count()));
}

ConnectionServer::~ConnectionServer() { close_connections(); }

void ConnectionServer::close_connections() { hub_->close_all(); }

bool ConnectionServer::finish_requests(std::chrono::milliseconds limit) { return hub_->finish_requests(limit); }

bool ConnectionServer::process_and_close_socket(socket_t sock) {
  Held held;
  held.fd = sock;
  held.deadline = Clock::now() + limits_.header_deadline;
  hub_->hold(std::move(held));
  return true;
}

bool ConnectionServer::serve_request(httplib::Stream& stream, bool last, bool& connection_closed) {
  return process_request(stream, last, connection_closed, nullptr);
}

}  // namespace marrowkit::service
