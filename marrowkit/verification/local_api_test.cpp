#include "marrowkit/verification/local_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace marrowkit { using namespace core; }

namespace marrowkit::verification {
namespace {

// One loopback connection: what the client sent (head and body, read by its
// Content-Length), answered with `reply`, then closed.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      int client = ::accept(listener_, nullptr, nullptr);
      std::string bytes;
      char buffer[4096];
      for (;;) {
        const std::size_t end = bytes.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t length = 0;
          if (auto at = bytes.find("Content-Length: "); at != std::string::npos) length = std::stoul(bytes.substr(at + 16));
          if (bytes.size() >= end + 4 + length) break;
        }
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
      }
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
      received_.set_value(bytes);
    });
  }
  ~OneShotServer() {
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  std::string received() { return received_.get_future().get(); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::promise<std::string> received_;
};

TEST(LocalApi, SendsHostFirstThenTheCallersHeadersTheBodyTypeLengthAndToken) {
  OneShotServer server("HTTP/1.1 201 Created\r\nContent-Length: 11\r\nX-Trace: Kept\r\n\r\n{\"ok\":true}");
  LocalApi api(server.port(), "session-token");
  RequestOptions options;
  options.json_body = JsonObject{{"b", 1}, {"a", "é"}};
  options.headers = {{"Idempotency-Key", "k-1"}};
  const ApiAnswer answer = api.request("POST", "/api/x?y=1", options);
  EXPECT_EQ(server.received(),
            "POST /api/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nIdempotency-Key: k-1\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
                "Authorization: Bearer session-token\r\n\r\n{\"b\":1,\"a\":\"é\"}");
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.header("x-trace"), "Kept");
  EXPECT_EQ(answer.body, "{\"ok\":true}");
}

TEST(LocalApi, SendsARawBodyUnchangedWithoutTokenOrAddedHeaders) {
  OneShotServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  LocalApi api(server.port(), "session-token");
  RequestOptions options;
  options.raw_body = std::string("PK\x03\x04", 4);
  options.headers = {{"Content-Type", "application/zip"}};
  options.authorize = false;
  options.host = "elsewhere.invalid";
  const ApiAnswer answer = api.request("PUT", "/api/restore", options);
  EXPECT_EQ(server.received(), "PUT /api/restore HTTP/1.1\r\nHost: elsewhere.invalid\r\nContent-Type: "
                               "application/zip\r\nContent-Length: 4\r\n\r\nPK\x03\x04");
  EXPECT_EQ(answer.body, "abcde");
}

TEST(LocalApi, AnUnexpectedStatusFailsWithMethodPathAndTheFirst500Bytes) {
  const std::string body(600, 'x');
  OneShotServer server("HTTP/1.1 409 Conflict\r\nContent-Length: 600\r\n\r\n" + body);
  LocalApi api(server.port(), "t");
  try {
    (void)api.json("GET", "/api/settings");
    FAIL() << "a 409 was taken for a 200";
  } catch (const CheckFailed& e) {
    EXPECT_EQ(std::string(e.what()), "GET /api/settings returned 409, expected 200: " + std::string(500, 'x'));
  }
}

TEST(LocalApi, AnEmptyBodyReadsAsAnEmptyObject) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  LocalApi api(server.port(), "t");
  EXPECT_EQ(api.json("GET", "/api/health"), Json(JsonObject{}));
}

}  // namespace
}  // namespace marrowkit::verification
