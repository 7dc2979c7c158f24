/*
 * Runs coin-price refreshes against a stubbed HTTP server and a hand-moved clock, then checks the
 * returned answer, the requests sent and the cache file. The fixture points both price services at
 * the one stub, under /llama and /kraken. Its clock serves the provider, the cache and the refresh
 * deadline, so moving it both ages stored prices and uses up the deadline. A refresh asks the
 * first service for its coins in one request and the second for a coin left without a price, so a
 * test must register its stub answers before it refreshes.
 */
#include "marrowkit/market/coin_prices.h"

#include <gtest/gtest.h>

#include "marrowkit/app/settings.h"
#include "marrowkit/core/errors.h"
#include "tests/support/http_stub.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::market {
namespace {

using namespace std::chrono_literals;
using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

// A moment on one fixed UTC day, so a test names only the time of day. The cast gives the sum of
// days, hours, minutes and seconds the microsecond precision needed here.
SysTime at(int hour, int minute, int second = 0) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::sys_days{std::chrono::year{2026} / 10 / 5} + std::chrono::hours{hour} +
      std::chrono::minutes{minute} + std::chrono::seconds{second});
}

// Both switches are needed: the crypto feature without the consent does not open the gate.
JsonObject allowed() { return JsonObject{{"features", JsonObject{{"crypto", true}}}, {"crypto_market_data_enabled", true}}; }

// The price goes in as text in the first element of "c". The "a" figure is a fixed 1, so reading
// the wrong member would show up as a wrong price.
std::string kraken_answer(std::string_view pair, std::string_view price) {
  return std::string(R"({"error":[],"result":{")") + std::string(pair) + R"(":{"a":["1"],"c":[")" +
         std::string(price) + R"(","0.1"]}}})";
}

// The order of the members matters: the provider takes the stub's address and the clock's pointer,
// and the cache takes the clock too, so both are declared after them.
class CoinPricesTest : public testing::SandboxTest {
 protected:
  HttpStub stub;
  ManualClock clock{at(10, 0)};
  CoinGeckoIdProvider provider{{.clock = &clock, .endpoints = {stub.base_url() + "/llama", stub.base_url() + "/kraken"}},
                               env()};
  CryptoPriceCache cache{std::nullopt, in_sandbox({.clock = &clock})};

  // The cap on coins is the held count plus 5, so the default of 2 lets up to seven through and
  // keeps the cap out of tests that are not about it.
  JsonObject refresh(const std::vector<std::string>& symbols, std::size_t held = 2) {
    return refresh_crypto_prices(symbols, cache, {.provider = &provider, .settings = allowed(),
                                           .held_coins = held, .monotonic = &clock});
  }
  // The handler keeps its own copy of the body because it runs after this call has returned. Tests
  // call this again to change the answer midway, so the later registration has to win.
  void prices(std::string body) {
    stub.on("GET", "/llama/prices/current/*", [body](const StubRequest&) { return StubResponse{200, {}, body}; });
  }
};

TEST_F(CoinPricesTest, ClosedGateSendsNothingAndWritesNothing) {
  // Only the feature is switched on here. The separate consent is still missing, which is enough
  // to keep the gate closed.
  update_settings({.features = JsonObject{{"crypto", true}}}, env());
  EXPECT_FALSE(crypto_prices_allowed(std::nullopt, env()));
  try {
    // The malformed second symbol pins the order of the checks: the gate must refuse before
    // symbols are validated, or a validation error would come out instead of this refusal.
    refresh_crypto_prices({"BTC", "not valid!"}, cache, {.provider = &provider});
    ADD_FAILURE() << "not refused";
  } catch (const CryptoMarketDataOff& refusal) {
    EXPECT_STREQ(refusal.what(), "Crypto prices are off. Turn on Crypto and crypto prices in Settings first.");
  }
  EXPECT_TRUE(stub.requests().empty());
  // Even the cache's directory must not exist, so a refused refresh may not prepare its file or
  // lock beforehand.
  EXPECT_FALSE(std::filesystem::exists(cache.path().parent_path()));
  update_settings({.crypto_market_data_enabled = true}, env());
  EXPECT_TRUE(crypto_prices_allowed(std::nullopt, env()));
  // Settings passed in take precedence over the stored ones, which have both switches on by now.
  EXPECT_FALSE(crypto_prices_allowed(JsonObject{{"features", JsonObject{{"crypto", false}}},
                                                {"crypto_market_data_enabled", true}}, env()));
}

TEST_F(CoinPricesTest, UnansweredCoinFallsBackToTheExchangePair) {
  prices(R"({"coins":{"coingecko:ethereum":{"price":2500.5,"timestamp":1791201600,"symbol":"ETH"}}})");
  stub.on("GET", "/kraken/0/public/Ticker", [](const StubRequest& request) {
    EXPECT_EQ(request.header("User-Agent"), "quillmarrow");
    // The answer's key, XXBTZUSD, differs from the requested pair, XBTUSD, so the price has to be
    // found without relying on the requested name.
    return StubResponse{200, {}, kraken_answer("XXBTZUSD", "64000.10")};
  });
  JsonObject answer = refresh({"btc", "ETH", "BTC", "ZZZZ"});
  // Four symbols give three answers: "btc" and "BTC" are one coin once the case is folded.
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer.at("BTC").at("provider"), "kraken");
  EXPECT_EQ(answer.at("BTC").at("value"), 64000.1);
  // The ticker answer carries no time, so the market time is null rather than the time of the
  // fetch.
  EXPECT_EQ(answer.at("BTC").at("market_timestamp"), nullptr);
  EXPECT_EQ(answer.at("BTC").at("currency"), "USD");
  EXPECT_EQ(answer.at("ETH").at("provider"), "defillama");
  // 1791201600 seconds since the epoch is 12:00 UTC on the fixture's day.
  EXPECT_EQ(answer.at("ETH").at("market_timestamp"), "2026-10-05T12:00:00+00:00");
  EXPECT_EQ(answer.at("ETH").at("staleness_status"), "fresh");
  // ZZZZ has no known id, so it fails before the network. The two requests counted below include
  // none for it.
  EXPECT_EQ(answer.at("ZZZZ").at("provider"), "coingecko-id");
  EXPECT_EQ(answer.at("ZZZZ").at("failure_state"), "missing");

  std::vector<StubRequest> sent = stub.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/llama/prices/current/coingecko:bitcoin,coingecko:ethereum");
  EXPECT_EQ(sent[1].param("pair"), "XBTUSD");
}

TEST_F(CoinPricesTest, InvalidAnswerKeepsTheEarlierGoodPriceStale) {
  prices(R"({"coins":{"coingecko:solana":{"price":150.0,"timestamp":1791201600}}})");
  refresh({"SOL"});
  // A price of 0 counts as invalid, not as a price. SOL has an earlier good value to fall back on,
  // ADA has none.
  prices(R"({"coins":{"coingecko:solana":{"price":0,"timestamp":1791201600},"coingecko:cardano":{"price":0}}})");
  stub.on("GET", "/kraken/*", [](const StubRequest&) { return StubResponse{502, {}, "bad gateway"}; });
  clock.advance(1min);
  JsonObject answer = refresh({"SOL", "ADA"});
  EXPECT_EQ(answer.at("SOL").at("value"), 150.0);
  EXPECT_EQ(answer.at("SOL").at("failure_state"), "invalid");
  // The price is one minute old, well within the ten minutes, yet stale because the latest attempt
  // failed.
  EXPECT_EQ(answer.at("SOL").at("staleness_status"), "stale");
  // The time stays that of the successful fetch, so the kept value does not look newer than it is.
  EXPECT_EQ(answer.at("SOL").at("retrieval_timestamp"), "2026-10-05T10:00:00+00:00");
  EXPECT_EQ(answer.at("ADA").at("value"), nullptr);
  // The first service's "invalid" stands although the fallback failed as well, and the provider
  // named below is the first service too.
  EXPECT_EQ(answer.at("ADA").at("failure_state"), "invalid");
  EXPECT_EQ(answer.at("ADA").at("provider"), "defillama");
  EXPECT_EQ(answer.at("ADA").at("staleness_status"), "unknown");
}

// Non-finite numbers in either service's answer are no prices.
TEST_F(CoinPricesTest, NonFiniteAnswersKeepTheEarlierGoodPriceStale) {
  prices(R"({"coins":{"coingecko:solana":{"price":150.0,"timestamp":1791201600}}})");
  refresh({"SOL"});
  // Infinity and NaN are not standard JSON, yet the body must still parse as a whole, since ADA's
  // 0.5 is taken from it.
  prices(R"({"coins":{"coingecko:solana":{"price":Infinity},"coingecko:cardano":{"price":0.5,"timestamp":NaN}}})");
  stub.on("GET", "/kraken/*", [](const StubRequest&) {
    return StubResponse{200, {}, R"({"error":[],"result":{"SOLUSD":{"c":[NaN,"0.1"]}}})"};
  });
  clock.advance(1min);
  JsonObject answer = refresh({"SOL", "ADA"});
  EXPECT_EQ(answer.at("SOL").at("value"), 150.0);
  EXPECT_EQ(answer.at("SOL").at("failure_state"), "invalid");
  EXPECT_EQ(answer.at("SOL").at("staleness_status"), "stale");
  // A time stamp that is not a finite number gives no market time only.
  EXPECT_EQ(answer.at("ADA").at("value"), 0.5);
  EXPECT_EQ(answer.at("ADA").at("market_timestamp"), nullptr);
}

TEST_F(CoinPricesTest, CacheGradesFreshForTenMinutesAndReadsMissingCoins) {
  // ETH is stored already marked "stale" with state "ok". At the same age as BTC it must stay
  // stale: a read may lower a stored grade but not raise it.
  cache.update({{"BTC", provider_value(60000.0, "defillama", OK, format_audit_timestamp(at(10, 0)))},
                {"ETH", MarketDataValue::from_json(Json{{"value", 1.0}, {"provider", "defillama"},
                                                        {"retrieval_timestamp", format_audit_timestamp(at(10, 0))},
                                                        {"staleness_status", "stale"}, {"failure_state", "ok"}})}});
  clock.set(at(10, 10));
  EXPECT_EQ(cache.read({"btc"}).at("BTC").at("staleness_status"), "fresh");
  EXPECT_EQ(cache.read({"ETH"}).at("ETH").at("staleness_status"), "stale");
  // One second past the inclusive limit: 10:10:00 was still fresh, 10:10:01 is not.
  clock.set(at(10, 10, 1));
  EXPECT_EQ(cache.read({"BTC"}).at("BTC").at("staleness_status"), "stale");
  EXPECT_EQ(cache.read({"DOT"}).at("DOT"),
            (Json{{"value", nullptr}, {"failure_state", "missing"}, {"staleness_status", "unknown"}}));
  // A malformed symbol throws, whereas a well-formed coin that was never stored reads as
  // "missing".
  EXPECT_THROW(cache.read({"$"}), FinancialValidationError);

  // No coins: the file is rewritten as it was, the answer empty.
  EXPECT_TRUE(refresh({}).empty());
  Json file = parse_json_or_throw(testing::read_file(cache.path()));
  EXPECT_EQ(file.at("coins").as_object().size(), 2u);
  EXPECT_TRUE(stub.requests().empty());

  // BTC has a value in this file, but the other schema version makes the whole file read as empty.
  testing::write_file(cache.path(), R"({"schema_version": 2, "coins": {"BTC": {"value": 1}}})");
  EXPECT_EQ(cache.read({"BTC"}).at("BTC").at("failure_state"), "missing");
}

TEST_F(CoinPricesTest, RefreshIsBoundedByHeldCoinsAndTheDeadline) {
  prices(R"({"coins":{}})");
  // Every exchange answer takes 20 s of the injected monotonic clock.
  stub.on("GET", "/kraken/*", [&](const StubRequest&) {
    // Time moves only inside these answers: BTC ends at 20 s and ETH at 40 s, when the deadline
    // has passed and SOL is no longer asked.
    clock.advance(20s);
    return StubResponse{200, {}, kraken_answer("X", "2.5")};
  });
  JsonObject answer = refresh({"BTC", "ETH", "SOL", "ADA", "DOT", "XRP", "LTC"}, 0);
  // The cap is 0 held + 5; the deadline stops the fallback after two 20-second answers.
  for (const char* coin : {"BTC", "ETH"}) EXPECT_EQ(answer.at(coin).at("failure_state"), "ok") << coin;
  // Two causes share one state: SOL, ADA and DOT were in the first request but ran out of time for
  // the fallback, while XRP and LTC were cut by the cap.
  for (const char* coin : {"SOL", "ADA", "DOT", "XRP", "LTC"}) {
    EXPECT_EQ(answer.at(coin).at("failure_state"), "unavailable") << coin;
    EXPECT_EQ(answer.at(coin).at("value"), nullptr) << coin;
  }
  EXPECT_EQ(stub.count("/kraken"), 2u);
  EXPECT_EQ(stub.requests().front().path,
            "/llama/prices/current/coingecko:bitcoin,coingecko:ethereum,coingecko:solana,coingecko:cardano,"
            "coingecko:polkadot");
}

}  // namespace
}  // namespace marrowkit::market
