/*
 * Opens one TCP connection, writes the request bytes unaltered, collects the reply and then splits
 * it by hand into status, headers and body. Header names are lower-cased both when stored and when
 * looked up, which makes the look-up ignore case.
 */
#include "tests/support/http_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace marrowkit::testing {

std::optional<std::string> RawResponse::header(std::string_view name) const {
  std::string key;
  for (char c : name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // When a header is repeated, find may return any of its values; search `headers` directly to see
  // them all.
  auto it = headers.find(key);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

RawResponse raw_http(int port, std::string_view request, std::size_t max_bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which would end the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early (a refused body)
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[65536];
  // The cap is checked before each read, so the result can exceed it by almost one buffer.
  while (raw.size() < max_bytes) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);

  RawResponse response;
  std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("no HTTP answer");
  std::string head = raw.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404.
  response.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name;
      for (char c : line.substr(0, colon)) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      std::size_t value_start = line.find_first_not_of(' ', colon + 1);
      response.headers.emplace(name, value_start == std::string::npos ? "" : line.substr(value_start));
    }
    at = end + 2;
  }
  response.body = raw.substr(head_end + 4);
  if (auto length = response.header("content-length")) {
    // Only ever shortens: of 10 bytes received, a length of 4 keeps 4 and a length of 20 keeps all
    // 10 without padding. A chunked body keeps its chunk framing.
    response.body.resize(std::min<std::size_t>(response.body.size(), std::stoull(*length)));
  }
  return response;
}

}  // namespace marrowkit::testing
