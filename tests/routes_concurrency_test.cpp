// Sixteen clients writing through the local API at once, half of them to one
// shared ticker and half each to a ticker of its own, mixing plain share
// writes, policy-gated option sales and replayed keys. Every accepted write
// must be in its record exactly once, a refused one not at all, every
// answer's snapshot must agree with itself and show the write, and nothing
// may fail with a 500.

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <thread>

#include "marrowkit/wheel/status.h"
#include "tests/support/api_client.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {
namespace {

constexpr int CLIENTS = 16;
constexpr int WRITES_PER_CLIENT = 4;
const std::string SHARED = "SHRD";

struct Sent {
  std::string ticker;
  std::string key;
  bool shares = false;  // a share lot (else a short put)
  int quantity = 0;
  bool replay = false;
  ApiReply reply;
};

double figure(const Json& value) {
  if (value.is_double()) return value.as_double();
  if (value.is_int64()) return static_cast<double>(value.as_int64());
  if (value.is_string()) return std::stod(std::string(value.as_string()));
  return 0.0;
}

bool holds_key(const Json& status, const std::string& key) {
  for (const auto& event : status.at("events").as_array()) {
    const Json* id = event.as_object().if_contains("mutation_id");
    if (id && id->is_string() && id->as_string() == key) return true;
  }
  return false;
}

// The snapshot agrees with itself, and shows the position at least as far
// as the write's own answer (it is built after the write).
void expect_consistent(const Sent& sent) {
  const Json& result = sent.reply.body.at("result");
  const Json& snapshot = sent.reply.body.at("snapshot");
  const JsonArray& rows = snapshot.at("wheel_positions").as_array();
  EXPECT_EQ(snapshot.at("metrics").at("wheel_positions"), Json(static_cast<std::int64_t>(rows.size())));
  double gross = 0.0;
  std::map<std::string, int> seen;
  const Json* written = nullptr;
  for (const auto& row : rows) {
    std::string ticker(row.at("ticker").as_string());
    ++seen[ticker];
    gross += figure(row.at("gross_premium_collected"));
    double lots = 0.0;
    for (const auto& lot : row.at("share_lots").as_array()) lots += figure(lot.at("quantity"));
    EXPECT_EQ(lots, figure(row.at("shares"))) << ticker;
    if (ticker == sent.ticker) written = &row;
  }
  for (const auto& [ticker, count] : seen) EXPECT_EQ(count, 1) << ticker;
  EXPECT_NEAR(figure(snapshot.at("metrics").at("gross_premium_collected")), gross, 0.005);
  ASSERT_NE(written, nullptr) << sent.ticker;
  EXPECT_TRUE(holds_key(result, sent.key));
  EXPECT_TRUE(holds_key(*written, sent.key));
  EXPECT_GE(written->at("events").as_array().size(), result.at("events").as_array().size());
}

class RoutesConcurrencyTest : public LiveApiTest {};

TEST_F(RoutesConcurrencyTest, SixteenClientsWriteEachAcceptedWriteExactlyOnce) {
  const std::string expiry = day_from_today(25);
  std::vector<std::vector<Sent>> sent(CLIENTS);
  std::latch start(CLIENTS);
  std::vector<std::thread> clients;
  for (int client = 0; client < CLIENTS; ++client) {
    clients.emplace_back([&, client] {
      std::vector<Sent>& mine = sent[client];
      std::string ticker = client % 2 == 0 ? SHARED : "OWN" + std::string(1, static_cast<char>('A' + client));
      start.arrive_and_wait();
      for (int write = 0; write < WRITES_PER_CLIENT; ++write) {
        Sent one;
        one.ticker = ticker;
        one.key = "c" + std::to_string(client) + "-w" + std::to_string(write);
        one.shares = write % 2 == 0;
        one.quantity = one.shares ? client + write + 1 : 1;
        std::string body =
            one.shares ? R"({"ticker":")" + ticker + R"(","shares":)" + std::to_string(one.quantity) + R"(,"basis":25})"
                       : R"({"ticker":")" + ticker + R"(","option_type":"put","strike":20,"premium":0.40,"contracts":1,"expiry":")" +
                             expiry + R"("})";
        one.reply = api_request(port(), "POST", one.shares ? "/api/portfolio/shares" : "/api/portfolio/options", body,
                                {{"Idempotency-Key", one.key}});
        mine.push_back(std::move(one));
      }
      // The first write again, as a client that lost its answer would send it.
      Sent again = mine.front();
      again.replay = true;
      again.reply = api_request(port(), "POST", "/api/portfolio/shares",
                                R"({"ticker":")" + ticker + R"(","shares":)" + std::to_string(again.quantity) +
                                    R"(,"basis":25})",
                                {{"Idempotency-Key", again.key}});
      mine.push_back(std::move(again));
    });
  }
  for (auto& thread : clients) thread.join();

  std::map<std::string, double> shares;
  std::map<std::string, std::size_t> puts;
  std::map<std::string, std::size_t> accepted;
  std::size_t refused = 0;
  for (const auto& mine : sent) {
    for (const auto& one : mine) {
      ASSERT_NE(one.reply.status, 0) << one.key << " got no answer";
      ASSERT_NE(one.reply.status, 500) << one.key << " " << write_json(one.reply.body, {});
      if (one.reply.status == 409) {
        // Only a gated sale may lose its race with another write to its position.
        EXPECT_FALSE(one.shares) << one.key;
        EXPECT_FALSE(one.replay) << one.key;
        ++refused;
        continue;
      }
      ASSERT_EQ(one.reply.status, 200) << one.key << " " << write_json(one.reply.body, {});
      expect_consistent(one);
      if (one.replay) continue;
      ++accepted[one.ticker];
      if (one.shares) {
        shares[one.ticker] += one.quantity;
      } else {
        ++puts[one.ticker];
      }
    }
  }

  for (const auto& [ticker, count] : accepted) {
    Json record = wheel::status(ticker, env()).json();
    std::map<std::string, int> keys;
    for (const auto& event : record.at("events").as_array()) {
      if (const Json* id = event.as_object().if_contains("mutation_id"); id && id->is_string()) {
        ++keys[std::string(id->as_string())];
      }
    }
    EXPECT_EQ(record.at("events").as_array().size(), count) << ticker;
    EXPECT_EQ(figure(record.at("shares")), shares[ticker]) << ticker;
    EXPECT_EQ(record.at("open_options").as_array().size(), puts[ticker]) << ticker;
    for (const auto& mine : sent) {
      for (const auto& one : mine) {
        if (one.ticker != ticker || one.replay) continue;
        EXPECT_EQ(keys[one.key], one.reply.status == 200 ? 1 : 0) << one.key;
      }
    }
  }
  EXPECT_EQ(accepted.size(), 1u + CLIENTS / 2);
  // The clients of their own tickers race nobody: all of their writes land.
  for (const auto& [ticker, count] : accepted) {
    if (ticker != SHARED) { EXPECT_EQ(count, static_cast<std::size_t>(WRITES_PER_CLIENT)) << ticker; }
  }
  EXPECT_LE(refused, static_cast<std::size_t>(CLIENTS / 2 * WRITES_PER_CLIENT / 2));
}

}  // namespace
}  // namespace marrowkit::testing
