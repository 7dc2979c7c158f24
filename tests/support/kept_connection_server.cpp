/*
 * Serves a fixed answer to HTTP requests from one background thread that polls all its sockets.
 * The constructor binds and listens before it starts the thread, so a client can connect as soon
 * as the object exists. The thread alone owns the client connections; the test reaches it through
 * the atomic switch and counters, and the destructor wakes it through an eventfd and joins it
 * before closing the descriptors.
 */
#include "tests/support/kept_connection_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace marrowkit::testing {

namespace {

constexpr std::string_view ANSWER = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";

struct Connection {
  int fd = -1;
  std::string buffer;
  int served = 0;
};

// The declared body length of a header block (0 when none).
std::size_t body_length(std::string_view head) {
  std::string lower;
  for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // The match starts at the line break, so the value begins 17 characters on: 2 for CRLF and 15
  // for the name with its colon. stoull skips leading blanks and stops at the CR.
  return static_cast<std::size_t>(std::stoull(lower.substr(at + 17)));
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A peer that has gone must give an error here, not a SIGPIPE that ends the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

KeptConnectionServer::KeptConnectionServer(std::string address) : address_(std::move(address)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = 0;
  if (::inet_pton(AF_INET, address_.c_str(), &bound.sin_addr) != 1) throw std::runtime_error("not an IPv4 address");
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

KeptConnectionServer::~KeptConnectionServer() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
  ::close(listen_fd_);
}

std::string KeptConnectionServer::base_url() const { return "http://" + address_ + ":" + std::to_string(port_); }

void KeptConnectionServer::run() {
  std::vector<Connection> open;
  while (true) {
    std::vector<pollfd> polled = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // The connection at open[i] sits at polled[i + 2]. One accepted later in this round has no
    // entry yet and waits for the next poll.
    for (const Connection& c : open) polled.push_back({c.fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), 10000) <= 0) continue;
    if (polled[0].revents) break;
    if (polled[1].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++connections_;
        open.push_back({fd, {}, 0});
      }
    }
    for (std::size_t i = 2; i < polled.size(); ++i) {
      if (!polled[i].revents) continue;
      Connection& c = open[i - 2];
      char chunk[16384];
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(c.fd);
        // Only marked here: erasing at once would shift the indexes that pair open with polled.
        c.fd = -1;
        continue;
      }
      c.buffer.append(chunk, static_cast<std::size_t>(n));
      while (c.fd >= 0) {
        const std::size_t end = c.buffer.find("\r\n\r\n");
        if (end == std::string::npos) break;
        // A request is its header block, the 4 characters that end it and the declared body: with
        // end at 50 and a length of 10 it takes 64. What lies beyond stays buffered as the start
        // of the next request.
        const std::size_t whole = end + 4 + body_length(std::string_view(c.buffer).substr(0, end + 2));
        if (c.buffer.size() < whole) break;
        c.buffer.erase(0, whole);
        ++requests_;
        if (c.served > 0 && drop_reused_) {
          ::close(c.fd);
          c.fd = -1;
          break;
        }
        ++c.served;
        send_all(c.fd, ANSWER);
      }
    }
    std::erase_if(open, [](const Connection& c) { return c.fd < 0; });
  }
  for (const Connection& c : open) ::close(c.fd);
}

}  // namespace marrowkit::testing
