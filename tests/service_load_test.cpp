// A bounded load on loopback: 32 clients × 500 requests mixing the health
// check, a read of real wheel records and refused requests. Every answer must
// be the one its request asked for: no failure, no answer of another request.
// And clients that trickle or sit idle never keep the others waiting.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "marrowkit/service/server.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {
namespace {

using namespace marrowkit::service;

constexpr int kClients = 32;
// Each client takes the three request kinds in turn by r % 3, so 150 gives 50 of each per client
// and 32 × 150 = 4800 requests in all.
constexpr int kRequests = 150;
const std::string TOKEN = "load-test-session-token";

class ServiceLoadTest : public SandboxTest {
 protected:
  // The sandbox's seams, for the frame and the test's routers.
  SharedEnv seams_ = std::make_shared<const platform::Env>(env());
};

TEST_F(ServiceLoadTest, ConcurrentClientsGetTheirOwnAnswers) {
  const std::vector<std::string> tickers = {"AAPL", "MSFT", "KO", "PEP"};
  // Each ticker gets its own share count (AAPL 100, MSFT 200, KO 300, PEP 400), so an answer about
  // the wrong ticker shows in its shares as well as its name.
  for (std::size_t i = 0; i < tickers.size(); ++i) (void)wheel::own(tickers[i], 100 * (i + 1), 50, {}, env());

  Router positions(seams_);
  positions.add({.method = "GET", .pattern = "/api/load/{ticker}", .handler = [](RequestContext& request) {
                   Json status = wheel::status(std::string_view(request.path_param("ticker")), request.env()).json();
                   JsonObject body;
                   // The id is echoed from the query, which ties each answer to the one request
                   // that asked for it; the ticker alone repeats across clients.
                   body["request"] = request.query("id").value_or("");
                   body["ticker"] = status.at("ticker");
                   body["shares"] = status.at("shares");
                   return Answer::json(body);
                 }});
  ApiServerOptions options;
  options.api_token = TOKEN;
  options.env = seams_;
  ApiServer server(options, {positions});
  int port = server.bind();
  server.start();

  std::atomic<int> failures{0};
  std::atomic<int> answered{0};
  // One slot per client, sized before the threads start: each thread writes only its own slot, so
  // the strings need no lock, and they are read only after the joins.
  std::vector<std::string> first_failure(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop changes it while the threads run; what is captured
    // by reference outlives them through the joins below.
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(10);
      client.set_read_timeout(20);
      client.set_keep_alive(true);
      auto fail = [&](const std::string& why) {
        // Every failure is counted, but a slot keeps its client's first reason: once it is filled,
        // the count is past zero and neither condition holds.
        if (failures.fetch_add(1) == 0 || first_failure[c].empty()) first_failure[c] = why;
      };
      for (int r = 0; r < kRequests; ++r) {
        std::string id = std::to_string(c) + "-" + std::to_string(r);
        switch (r % 3) {
          case 0: {
            auto result = client.Get("/api/health");
            if (!result || result->status != 200 || result->body.find("\"status\":\"ok\"") == std::string::npos) {
              fail("health " + id);
            }
            break;
          }
          case 1: {
            // Adding c makes neighbouring clients ask for different tickers at the same r: client
            // 5 at r = 4 gets 9 % 4 = 1, so MSFT, and must read 200 shares.
            std::size_t which = static_cast<std::size_t>(c + r) % tickers.size();
            auto result = client.Get("/api/load/" + tickers[which] + "?id=" + id,
                                     {{"Authorization", "Bearer " + TOKEN}});
            if (!result || result->status != 200) {
              fail("read " + id);
              // Leaves the switch, not the loop: the body of a missing or refused answer is not
              // parsed, and the request still counts as answered below.
              break;
            }
            Json body = parse_json_or_throw(result->body);
            if (body.at("request") != Json(id) || body.at("ticker") != Json(tickers[which]) ||
                body.at("shares") != Json(static_cast<std::int64_t>(100 * (which + 1)))) {
              fail("mixed " + id + " " + result->body);
            }
            break;
          }
          default: {
            auto result = client.Get("/api/load/AAPL?id=" + id, {{"Authorization", "Bearer wrong"}});
            if (!result || result->status != 401 ||
                result->body != R"({"error":{"message":"The desktop session token is missing or invalid.","fields":{}}})") {
              fail("refused " + id);
            }
            break;
          }
        }
        answered.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  server.stop();
  std::string reasons;
  for (const auto& reason : first_failure) {
    if (!reason.empty()) reasons += reason + "; ";
  }
  EXPECT_EQ(failures.load(), 0) << reasons;
  // Counts finished rounds, failed ones included, so it shows that each client ran through its
  // whole loop; failures carries the verdict on the answers.
  EXPECT_EQ(answered.load(), kClients * kRequests);
}

// Opens a blocking loopback connection that the caller must close, or returns -1 when the connect
// fails.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval wait{30, 0};  // a generous bound on any read of the test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  return fd;
}

// MSG_NOSIGNAL matters because the server may already have closed the connection: the send then
// fails quietly instead of raising SIGPIPE, which would by default end the test process.
void send_text(int fd, std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Everything the server sends until it closes (or the 30 s bound).
std::string read_to_end(int fd) {
  std::string all;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // Zero is an orderly close, a negative value an error or the timeout; either way the bytes
    // read so far are returned.
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

TEST_F(ServiceLoadTest, TricklingClientsDoNotStallTheOthers) {
  ApiServerOptions options;
  options.api_token = TOKEN;
  options.env = seams_;
  ApiServer server(options);
  int port = server.bind();
  server.start();

  // 32 clients, twice the first workers, each sending its headers a byte at
  // a time and never finishing them.
  std::vector<int> slow;
  for (int i = 0; i < 32; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // No empty line follows, so the header block stays open and each later byte only lengthens the
    // X-Slow value.
    send_text(fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    slow.push_back(fd);
  }
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::thread trickle([&] {
    std::unique_lock lock(mutex);
    while (!done) {
      for (int fd : slow) send_text(fd, "a");
      // The wait releases the mutex, which is how the main thread gets to set done; the sends run
      // with it held.
      done_signal.wait_for(lock, std::chrono::milliseconds(200));  // pacing only
    }
  });

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30);
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    auto result = client.Get("/api/health");
    if (result && result->status == 200) ++answered;
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_signal.notify_all();
  // Joined before the descriptors are closed, or the thread could write to a closed number that
  // the process has since reused.
  trickle.join();
  EXPECT_EQ(answered, 20);
  for (int fd : slow) ::close(fd);
  server.stop();
}

TEST_F(ServiceLoadTest, SlowHeadersBodiesAndIdleConnectionsMeetTheirDeadlines) {
  ApiServerOptions options;
  options.api_token = TOKEN;
  options.env = seams_;
  // Short limits let each wait below end by the server's own close, well inside the 30 s receive
  // bound.
  options.connections.header_deadline = std::chrono::milliseconds(300);
  options.connections.keep_alive_idle = std::chrono::milliseconds(300);
  options.connections.body_deadline = std::chrono::milliseconds(300);
  options.connections.read_idle = std::chrono::milliseconds(300);
  options.connections.drain_time = std::chrono::milliseconds(300);
  Router echo(seams_);
  echo.add({.method = "POST", .pattern = "/api/echo", .handler = [](RequestContext& request) {
              return Answer::json(Json(request.raw_body()));
            }});
  ApiServer server(options, {echo});
  int port = server.bind();
  server.start();

  // A header block that never ends: 408, then the close.
  int headers = connect_to(port);
  send_text(headers, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  const std::string late = read_to_end(headers);
  EXPECT_TRUE(late.starts_with("HTTP/1.1 408 ")) << late;
  EXPECT_NE(late.find(R"({"detail":"Request Timeout"})"), std::string::npos) << late;
  ::close(headers);

  // A body that stops short of its length: 408 in the framework's shape.
  int body = connect_to(port);
  send_text(body, "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN +
                      "\r\nContent-Length: 10\r\n\r\nabc");
  const std::string short_body = read_to_end(body);
  EXPECT_TRUE(short_body.starts_with("HTTP/1.1 408 ")) << short_body;
  ::close(body);

  // A connection that never sends anything, and one kept alive after an
  // answer, are closed.
  int idle = connect_to(port);
  // With no byte of a request received, the close must come without any answer, not even a 408.
  EXPECT_EQ(read_to_end(idle), "");
  ::close(idle);
  int kept = connect_to(port);
  // Without a Connection: close header, HTTP/1.1 keeps the connection open after the answer, so
  // read_to_end is left waiting until the idle limit closes it.
  send_text(kept, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string after = read_to_end(kept);
  EXPECT_TRUE(after.starts_with("HTTP/1.1 200 ")) << after;
  ::close(kept);

  // Two requests sent at once on one connection are both answered.
  int piped = connect_to(port);
  // Only the Content-Length of 3 separates the first body from the second request line. The second
  // request asks for the close, which ends read_to_end.
  send_text(piped, "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN +
                       "\r\nContent-Length: 3\r\n\r\none"
                       "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN +
                       "\r\nContent-Length: 3\r\nConnection: close\r\n\r\ntwo");
  const std::string both = read_to_end(piped);
  EXPECT_NE(both.find("\"one\""), std::string::npos) << both;
  EXPECT_NE(both.find("\"two\""), std::string::npos) << both;
  ::close(piped);
  server.stop();
}

}  // namespace
}  // namespace marrowkit::testing
