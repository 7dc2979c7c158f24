/*
 * Takes over each accepted connection of an httplib server so that a request head is bounded in
 * size and time before the library sees it. The head is read from the raw socket first; one that
 * is too long, too slow, carries a body or uses a method other than GET is answered here and the
 * connection drained. A head that passes is replayed to the library through a stream that serves
 * the bytes already read, then the socket. Refusals use the same HTML page builder and headers
 * that are exported for the callback's own answers.
 */
#include "marrowkit/intelligence/callback_listener.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "marrowkit/core/text.h"
#include "marrowkit/desk/review_report.h"
#include "marrowkit/intelligence/messages.h"
#include "marrowkit/intelligence/oauth.h"
#include "marrowkit/platform/http_limits.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::intelligence {

namespace {

using Clock = std::chrono::steady_clock;

// The blank line that ends a request head. Its four bytes count towards the size limit.
constexpr std::string_view HEAD_END = "\r\n\r\n";
// What a client still sends after a refusal is read and dropped, this long
// and this much at most, so that it reads the answer rather than a reset.
constexpr std::chrono::milliseconds DRAIN_TIME{2000};
constexpr std::size_t DRAIN_BYTES = 4 * 1024 * 1024;
// Each wait on an accepted request's socket.
constexpr int IO_WAIT_MS = 5000;

// Whole milliseconds left, held between 0 and 60000. The lower bound matters because poll treats a
// negative timeout as no timeout at all, so a deadline already passed must become 0.
int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// True when poll reports anything on the socket, including a hang-up or an error, which the
// following recv or send then reveals. False means time ran out or poll failed. An interrupted
// wait starts again with the full timeout.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd polled{fd, events, 0};
  while (true) {
    const int ready = ::poll(&polled, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

enum class HeadRead { whole, too_long, timed_out, closed };

// Reads the head of a request into `buffer` (blank lines before it dropped).
HeadRead read_head(int fd, std::string& buffer) {
  // One deadline for the whole head. A client that sends a byte now and then cannot extend it,
  // because each wait gets only the time that is left.
  const auto deadline = Clock::now() + platform::HEADER_BLOCK_DEADLINE;
  char chunk[4096];
  while (true) {
    // Counts leading blank lines in pairs of bytes. The count cannot pass the end of the buffer,
    // since it grows only after two matching bytes, and comparing at the very end simply fails to
    // match.
    std::size_t blanks = 0;
    while (buffer.compare(blanks, 2, "\r\n") == 0) blanks += 2;
    buffer.erase(0, blanks);
    const std::size_t end = buffer.find(HEAD_END);
    if (end != std::string::npos) {
      // The end is where the blank line begins, so adding its four bytes gives the full head size.
      // Bytes that arrived after the head stay in the buffer but are not counted.
      return end + HEAD_END.size() > platform::MAX_HEADER_BLOCK_BYTES ? HeadRead::too_long : HeadRead::whole;
    }
    // No end in sight and already over the limit, so reading further could not make the head
    // acceptable.
    if (buffer.size() > platform::MAX_HEADER_BLOCK_BYTES) return HeadRead::too_long;
    if (!wait_for(fd, POLLIN, millis_until(deadline))) return HeadRead::timed_out;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return HeadRead::closed;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// The value of the first header line named `name` (any case), trimmed.
std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  // Starts at the first line break, which skips the request line.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    at += 2;
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && ascii_lower(line.substr(0, colon)) == ascii_lower(name)) {
      return trim(line.substr(colon + 1));
    }
    at = end;
  }
  return std::nullopt;
}

// At most nine digits and nothing else. That keeps signs and spaces out and ensures that the
// number conversion in refusal_of cannot overflow.
bool is_stated_length(std::string_view text) {
  return !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The status that refuses a whole head, or 0 for one the routes may see.
int refusal_of(std::string_view head) {
  const std::size_t line_end = head.find("\r\n");
  // The limit includes the line break, hence the two extra bytes.
  if (line_end + 2 > platform::MAX_REQUEST_LINE_BYTES) return 414;
  // Without a space in the request line the whole line is taken as the method, which then ends as
  // 405.
  const std::string method(head.substr(0, std::min(head.find(' '), line_end)));
  const std::optional<std::string> length = header_value(head, "Content-Length");
  const bool chunked = header_value(head, "Transfer-Encoding").has_value();
  // Methods that normally carry a body must state a length, and that length must be zero. A POST
  // with length 0 passes here and gets 405 below, one with length 5 gets 413, and one with no
  // length or with a transfer encoding gets 411.
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    if (chunked || !length) return 411;
    if (!is_stated_length(*length) || std::stoul(*length) > 0) return 413;
  } else if (chunked || (length && *length != "0")) {
    // For other methods a missing length is fine, but a stated one must be exactly the text 0. No
    // request with a declared body gets as far as the routes.
    return 413;
  }
  return method == "GET" ? 0 : 405;
}

std::string_view reason_of(int status) {
  switch (status) {
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    default: return "Bad Request";
  }
}

// Sends as much as the client accepts and gives up silently on an error. Each send is
// non-blocking, so a full socket buffer shows up as EAGAIN and the wait is bounded by poll.
// MSG_NOSIGNAL keeps a client that has gone from raising SIGPIPE in the process.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && wait_for(fd, POLLOUT, IO_WAIT_MS)) continue;
    return;
  }
}

// Answers the refusal, then lingers: the write side is shut and what the
// client still sends is dropped for a bounded time before the close.
void refuse(int fd, int status) {
  const std::string page = callback_page(OAUTH_PAGE_WRONG_PATH);
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_of(status)) + "\r\n";
  for (const auto& [name, value] : callback_page_headers()) answer += name + ": " + value + "\r\n";
  // HTTP requires a 405 answer to name the methods that are allowed.
  if (status == 405) answer += "Allow: GET\r\n";
  answer += "Content-Length: " + std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
  send_all(fd, answer);
  ::shutdown(fd, SHUT_WR);
  // The time limit covers the whole drain, not each read, and the loop also stops at the byte
  // limit or when the client closes.
  const auto until = Clock::now() + DRAIN_TIME;
  char chunk[16384];
  std::size_t drained = 0;
  while (drained < DRAIN_BYTES && wait_for(fd, POLLIN, millis_until(until))) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

// An accepted request's reads and writes: the head already read, then the socket.
class HeadFirstStream : public httplib::Stream {
 public:
  // Takes the head by move but only borrows the descriptor; process_and_close_socket closes it
  // after the stream is gone.
  HeadFirstStream(int fd, std::string head) : fd_(fd), head_(std::move(head)) {}

  // Bytes still held from the head count as readable without asking the socket, which may have
  // nothing more to deliver.
  bool is_readable() const override { return at_ < head_.size() || wait_for(fd_, POLLIN, IO_WAIT_MS); }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, IO_WAIT_MS); }
  ssize_t read(char* ptr, size_t size) override {
    // Held bytes go first and are never mixed with socket bytes in one call. A small read takes
    // part of them, and the offset remembers where the next one continues.
    if (at_ < head_.size()) {
      const std::size_t n = std::min(size, head_.size() - at_);
      std::memcpy(ptr, head_.data() + at_, n);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait_for(fd_, POLLIN, IO_WAIT_MS)) return -1;
    return ::recv(fd_, ptr, size, 0);
  }
  ssize_t write(const char* ptr, size_t size) override {
    send_all(fd_, std::string_view(ptr, size));
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  void address_of(bool peer, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    // On failure the caller's address and port are left as they were.
    if ((peer ? ::getpeername(fd_, raw, &length) : ::getsockname(fd_, raw, &length)) != 0) return;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(raw, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(service);
    }
  }

  int fd_;
  std::string head_;
  std::size_t at_ = 0;
};

}  // namespace

// Builds the complete page around one sentence, which is escaped before it goes in. The styles are
// inline because the content policy below allows nothing to be loaded.
std::string callback_page(std::string_view sentence) {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         std::string(OAUTH_PAGE_TITLE) +
         "</title>\n</head>\n<body style=\"font:16px system-ui;padding:32px;max-width:640px\">\n"
         "<h1 style=\"font-size:24px\">" +
         desk::html_escape(sentence) + "</h1>\n<p>" + std::string(OAUTH_PAGE_RETURN) + "</p>\n</body>\n</html>\n";
}

// Built once, on first use, and returned by reference. The policy permits inline styles because
// callback_page depends on them, so the two must change together.
const std::vector<std::pair<std::string, std::string>>& callback_page_headers() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'"},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Server", std::string(OAUTH_SERVER_NAME)},
  };
  return headers;
}

// Handles one connection from the first byte to the close. Every path through the switch falls to
// the shutdown and close at the end, so no branch may close the socket itself. The result is false
// unless the library processed the request.
bool CallbackListener::process_and_close_socket(socket_t sock) {
  std::string head;
  bool served = false;
  switch (read_head(sock, head)) {
    case HeadRead::whole: {
      // The line end and the verdict are taken before the head is moved into the stream, after
      // which the string can no longer be relied on.
      const std::size_t line_end = head.find("\r\n");
      const int status = refusal_of(head);
      if (status != 0 || line_end == std::string::npos) {
        refuse(sock, status != 0 ? status : 400);
        break;
      }
      HeadFirstStream stream(sock, std::move(head));
      bool connection_closed = false;
      // The true argument tells the library to close after this request, so a connection carries
      // one request and a second head never bypasses the checks above.
      served = process_request(stream, true, connection_closed, nullptr);
      break;
    }
    case HeadRead::too_long: {
      const std::size_t line_end = head.find("\r\n");
      // Blames the request line when it has no end yet or is itself over its limit, which gives
      // 414. Otherwise the headers were too much, which gives 431.
      refuse(sock, line_end == std::string::npos || line_end + 2 > platform::MAX_REQUEST_LINE_BYTES ? 414 : 431);
      break;
    }
    case HeadRead::timed_out:
      refuse(sock, 408);
      break;
    // The client is gone or the read failed, so there is nobody to answer.
    case HeadRead::closed:
      break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace marrowkit::intelligence
