#include "marrowkit/verification/local_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "marrowkit/core/text.h"
#include "marrowkit/platform/http_transport.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::verification {

namespace {

class Socket {
 public:
  Socket(int port, std::chrono::seconds timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    timeval limit{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (platform::guarded_connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::system_error(errno, std::generic_category(), "connect");
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::system_error(errno, std::generic_category(), "send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Appends what arrives; false at the end of the stream.
  bool receive(std::string& into) {
    char buffer[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "recv");
      if (n == 0) return false;
      into.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  }

 private:
  int fd_ = -1;
};

std::string truncated(const std::string& text, std::size_t limit) {
  return text.size() <= limit ? text : text.substr(0, limit);
}

// Decodes a chunked body that is complete in `raw`; nothing while more is needed.
std::optional<std::string> dechunk(std::string_view raw) {
  std::string body;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = raw.find("\r\n", at);
    if (end == std::string_view::npos) return std::nullopt;
    std::size_t size = std::stoul(std::string(raw.substr(at, end - at)), nullptr, 16);
    at = end + 2;
    if (size == 0) return body;
    if (raw.size() < at + size + 2) return std::nullopt;
    body.append(raw.substr(at, size));
    at += size + 2;
  }
}

}  // namespace

std::optional<std::string> ApiAnswer::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

std::string compact_json(const Json& value) {
  JsonWriteOptions options;
  options.sort_keys = false;
  return write_json(value, options);
}

ApiAnswer LocalApi::request(const std::string& method, const std::string& path, const RequestOptions& options) const {
  std::optional<std::string> body;
  if (options.json_body) body = compact_json(*options.json_body);
  else if (options.raw_body) body = *options.raw_body;
  std::string head = method + " " + path + " HTTP/1.1\r\n";
  head += "Host: " + (options.host ? *options.host : default_host()) + "\r\n";
  for (const auto& [name, value] : options.headers) head += name + ": " + value + "\r\n";
  if (options.json_body) head += "Content-Type: application/json\r\n";
  if (body) head += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  if (options.authorize) head += "Authorization: Bearer " + token_ + "\r\n";
  head += "\r\n";

  Socket socket(port_, timeout_);
  socket.send_all(head);
  if (body) socket.send_all(*body);

  std::string raw;
  std::size_t header_end = std::string::npos;
  bool open = true;
  while (header_end == std::string::npos) {
    if (!(open = socket.receive(raw))) break;
    header_end = raw.find("\r\n\r\n");
  }
  if (header_end == std::string::npos) throw std::runtime_error("the local service closed the connection early");

  ApiAnswer answer;
  std::string_view lines(raw.data(), header_end);
  std::size_t line_end = lines.find("\r\n");
  std::string_view status_line = lines.substr(0, line_end);
  std::size_t blank = status_line.find(' ');
  if (blank == std::string_view::npos) throw std::runtime_error("the local service answered without a status");
  answer.status = std::stoi(std::string(status_line.substr(blank + 1, 3)));
  std::optional<std::size_t> length;
  bool chunked = false;
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = lines.find("\r\n", start);
    std::string_view line = lines.substr(start, line_end == std::string_view::npos ? lines.npos : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ascii_lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "content-length") length = std::stoul(std::string(value));
    if (name == "transfer-encoding" && ascii_lower(value).find("chunked") != std::string::npos) chunked = true;
    answer.headers.emplace_back(std::move(name), std::string(value));
  }
  const std::size_t body_start = header_end + 4;
  const bool no_body = method == "HEAD" || answer.status == 204 || answer.status == 304;
  if (no_body) return answer;
  if (chunked) {
    for (;;) {
      if (auto decoded = dechunk(std::string_view(raw).substr(body_start))) {
        answer.body = std::move(*decoded);
        return answer;
      }
      if (!socket.receive(raw)) throw std::runtime_error("the local service cut a chunked answer short");
    }
  }
  if (length) {
    while (raw.size() < body_start + *length) {
      if (!socket.receive(raw)) throw std::runtime_error("the local service cut an answer short");
    }
    answer.body = raw.substr(body_start, *length);
    return answer;
  }
  while (open && socket.receive(raw)) {
  }
  answer.body = raw.substr(body_start);
  return answer;
}

Json LocalApi::json(const std::string& method, const std::string& path, int expected,
                    const RequestOptions& options) const {
  ApiAnswer answer = request(method, path, options);
  if (answer.status != expected) {
    throw CheckFailed(method + " " + path + " returned " + std::to_string(answer.status) + ", expected " +
                      std::to_string(expected) + ": " + truncated(answer.body, 500));
  }
  if (answer.body.empty()) return JsonObject();
  return parse_json_or_throw(answer.body);
}

Json LocalApi::send(const std::string& method, const std::string& path, Json body, std::optional<std::string> key,
                    int expected) const {
  RequestOptions options;
  options.json_body = std::move(body);
  if (key) options.headers.emplace_back("Idempotency-Key", *key);
  return json(method, path, expected, options);
}

}  // namespace marrowkit::verification
