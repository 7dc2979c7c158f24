#pragma once
// A plain HTTP/1.1 client of the benchmarks on one kept-alive loopback
// connection. Header-only: every bench/*.cpp is its own program.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marrowkit::bench {

// A plain HTTP/1.1 client on one kept-alive loopback connection. Each
// answer's bytes are read in large reads into one buffer that every request
// reuses, as a browser's network stack reads them: the time measured is the
// service's, to the last byte, not a client's own small reads or the growing
// of a fresh string for each answer.
class LoopbackClient {
 public:
  explicit LoopbackClient(int port) : port_(port) {}
  ~LoopbackClient() { disconnect(); }

  // Room for an answer of `bytes`, touched now: a client of a fresh
  // process that is to time the service, not its own first use of memory.
  void make_room(std::size_t bytes) {
    if (buffer_.size() < bytes) buffer_.resize(bytes);
  }

  // Sends one request and reads its whole answer: {status, body bytes}.
  std::pair<int, std::size_t> request(const std::string& method, const std::string& path,
                                      const std::vector<std::string>& headers, const std::string& body = {}) {
    // A server ends a connection that stayed idle for a few seconds: one
    // idle for longer than a second is not relied on.
    const auto now = std::chrono::steady_clock::now();
    if (fd_ >= 0 && now - last_used_ > std::chrono::seconds(1)) disconnect();
    if (fd_ < 0) connect();
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (const auto& header : headers) head += header + "\r\n";
    if (!body.empty()) head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n" + body;
    for (std::size_t sent = 0; sent < head.size();) {
      const ssize_t n = ::send(fd_, head.data() + sent, head.size() - sent, 0);
      if (n <= 0) fail("send");
      sent += static_cast<std::size_t>(n);
    }
    // The head of the answer, and whatever of the body came with it.
    std::string answer_head;
    std::size_t end = std::string::npos;
    char chunk[16384];
    while ((end = answer_head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) fail("recv");
      answer_head.append(chunk, static_cast<std::size_t>(n));
    }
    const int status = std::atoi(answer_head.c_str() + answer_head.find(' ') + 1);
    std::string lowered = answer_head.substr(0, end);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lowered.find("\r\ncontent-length:");
    if (at == std::string::npos) fail("an answer without Content-Length");
    const std::size_t length = std::strtoull(lowered.c_str() + at + 17, nullptr, 10);
    if (buffer_.size() < length) buffer_.resize(length);
    std::size_t have = std::min(length, answer_head.size() - (end + 4));
    std::memcpy(buffer_.data(), answer_head.data() + end + 4, have);
    while (have < length) {
      const ssize_t n = ::recv(fd_, buffer_.data() + have, length - have, 0);
      if (n <= 0) fail("recv");
      have += static_cast<std::size_t>(n);
    }
    // The server ends a kept-alive connection after so many requests.
    if (lowered.find("\r\nconnection: close") != std::string::npos) disconnect();
    last_used_ = std::chrono::steady_clock::now();
    return {status, length};
  }
  std::string_view body(std::size_t length) const { return {buffer_.data(), length}; }

 private:
  void connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  }
  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "loopback client: %s failed\n", what);
    std::exit(1);
  }
  int port_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point last_used_;
  std::vector<char> buffer_;
};

}  // namespace marrowkit::bench
