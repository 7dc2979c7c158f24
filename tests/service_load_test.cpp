// A bounded load on loopback: 32 clients × 500 requests mixing the health
// check, a read of real wheel records and refused requests. Every answer must
// be the one its request asked for: no failure, no answer of another request.

#include <httplib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "marrowkit/service/server.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/test_support.h"

namespace marrowkit::testing {
namespace {

using namespace marrowkit::service;

constexpr int kClients = 32;
constexpr int kRequests = 500;
const std::string TOKEN = "load-test-session-token";

class ServiceLoadTest : public SandboxTest {};

TEST_F(ServiceLoadTest, ConcurrentClientsGetTheirOwnAnswers) {
  const std::vector<std::string> tickers = {"AAPL", "MSFT", "KO", "PEP"};
  for (std::size_t i = 0; i < tickers.size(); ++i) (void)wheel::own(tickers[i], 100 * (i + 1), 50);

  Router positions;
  positions.add({.method = "GET", .pattern = "/api/load/{ticker}", .handler = [](RequestContext& request) {
                   Json status = wheel::status(std::string_view(request.path_param("ticker"))).json();
                   JsonObject body;
                   body["request"] = request.query("id").value_or("");
                   body["ticker"] = status.at("ticker");
                   body["shares"] = status.at("shares");
                   return Answer::json(body);
                 }});
  ApiServerOptions options;
  options.api_token = TOKEN;
  ApiServer server(options, {positions});
  int port = server.bind();
  server.start();

  std::atomic<int> failures{0};
  std::atomic<int> answered{0};
  std::vector<std::string> first_failure(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(10);
      client.set_read_timeout(20);
      client.set_keep_alive(true);
      auto fail = [&](const std::string& why) {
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
            std::size_t which = static_cast<std::size_t>(c + r) % tickers.size();
            auto result = client.Get("/api/load/" + tickers[which] + "?id=" + id,
                                     {{"Authorization", "Bearer " + TOKEN}});
            if (!result || result->status != 200) {
              fail("read " + id);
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
  EXPECT_EQ(answered.load(), kClients * kRequests);
}

}  // namespace
}  // namespace marrowkit::testing
