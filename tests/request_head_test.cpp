// The local service bounds a request's head as every server of the program
// does: the head must end within its bound, however the client sends it.

#include <gtest/gtest.h>

#include "marrowkit/platform/http_limits.h"
#include "marrowkit/service/server.h"
#include "tests/support/http_support.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit {
namespace {

using namespace marrowkit::service;
using testing::raw_http;

// Adds whole lines until the total reaches `bytes`, so the result can overshoot by part of a line:
// 300 gives two lines, 214 + 216 = 430 bytes. Naming each line after the length so far keeps the
// names distinct.
std::string header_lines(std::size_t bytes) {
  std::string lines;
  while (lines.size() < bytes) lines += "X-Filler-" + std::to_string(lines.size()) + ": " + std::string(200, 'f') + "\r\n";
  return lines;
}

class RequestHeadTest : public testing::SandboxTest {};

TEST_F(RequestHeadTest, AHeadThatDoesNotEndWithinItsBoundIsRefused) {
  ApiServerOptions options;
  // No request below sends this token, so the 200 case relies on /api/health answering without it.
  options.api_token = "head-test-token";
  options.env = std::make_shared<const platform::Env>(env());
  ApiServer server(options);
  // The port is known only once bind returns, and the Host line of each request needs it.
  const int port = server.bind();
  server.start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    std::string_view name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"a head within the bound", "GET /api/health HTTP/1.1\r\n" + host + header_lines(60 * 1024) + "Connection: close\r\n\r\n", 200},
      {"70 KB of headers", "GET /api/health HTTP/1.1\r\n" + host + header_lines(70 * 1024) + "Connection: close\r\n\r\n", 431},
      {"1 MB of headers", "GET /api/health HTTP/1.1\r\n" + host + header_lines(1024 * 1024) + "Connection: close\r\n\r\n", 431},
      {"a request line of 9000 bytes", "GET /api/health?" + std::string(9000, 'x') + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 414},
      {"a request line longer than the head's bound",
       "GET /api/health?" + std::string(platform::MAX_HEADER_BLOCK_BYTES + 10, 'x') + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 414},
  };
  // EXPECT rather than ASSERT, so a wrong status still lets the remaining cases run and the server
  // stop.
  for (const Case& c : cases) EXPECT_EQ(raw_http(port, c.request).status, c.status) << c.name;
  server.stop();
}

}  // namespace
}  // namespace marrowkit
