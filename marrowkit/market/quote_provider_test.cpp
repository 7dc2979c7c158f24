/*
 * Runs the provider against a local stub server through the system transport, with a fixed clock,
 * so requests, headers and parsing are exercised together. The fixture points both endpoints at
 * the stub, and handlers are registered before the provider is called. Besides the values, the
 * tests count the stub's requests, since how often the provider asks is part of what they pin
 * down.
 */
#include "marrowkit/market/quote_provider.h"

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "tests/support/http_stub.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; }

namespace marrowkit::market {
namespace {

using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

// The same instant as the epoch 1791201600 in the canned answers, so retrieval and market stamps
// print alike.
SysTime noon() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::sys_days{std::chrono::year{2026} / 10 / 5} + std::chrono::hours{12});
}

std::string chart(std::string_view meta) {
  return std::string(R"({"chart":{"result":[{"meta":)") + std::string(meta) + R"(}],"error":null}})";
}

// Holds the odd cases: expiry dates out of order with a text among them, a strike a hair off 50, a
// put with no bid, and a put with nothing to price by and no implied volatility.
constexpr std::string_view CHAIN = R"({"optionChain":{"result":[{
  "expirationDates":[1795132800,1792713600,"x"],
  "quote":{"regularMarketTime":1791201600},
  "options":[{"calls":[{"strike":55,"bid":1.0,"ask":1.2,"lastPrice":1.1,"impliedVolatility":0.3}],
              "puts":[{"strike":50.000000001,"bid":0,"ask":1.2,"lastPrice":0.9,"impliedVolatility":0.25},
                      {"strike":45,"bid":0,"ask":0,"lastPrice":0}]}]}],"error":null}})";

class QuoteProviderTest : public ::testing::Test {
 protected:
  HttpStub stub;
  ManualClock clock{noon()};
  // The provider keeps a pointer to the fixture's clock, so it must not outlive the test.
  YahooDirectProvider provider(bool chains = false) {
    return YahooDirectProvider({.clock = &clock, .timeout = 5.0, .enable_option_chains = chains,
                                .endpoints = {stub.base_url(), stub.base_url() + "/cookie"}},
                               platform::system_env());
  }
  void serve_cookie_and_crumb() {
    // The 404 checks that bootstrap takes cookies whatever the status, and junk has no equals sign
    // and must be dropped. The crumb handler sends an empty body unless the cookies arrive joined
    // as "a=1; b=2", so a wrong join stops the chain before any options request.
    stub.on("GET", "/cookie", [](const StubRequest&) {
      return StubResponse{404, {{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2"}, {"Set-Cookie", "junk"}}, ""};
    });
    stub.on("GET", "/v1/test/getcrumb", [](const StubRequest& request) {
      return StubResponse{200, {}, request.header("Cookie") == "a=1; b=2" ? " crumb/1 \n" : "", "text/plain"};
    });
  }
};

TEST_F(QuoteProviderTest, SpotPriceOverRealSockets) {
  stub.on("GET", "/v8/finance/chart/AAPL", [](const StubRequest& request) {
    EXPECT_EQ(request.header("User-Agent"), "Mozilla/5.0");
    return StubResponse{200, {}, chart(R"({"regularMarketPrice":190.25,"regularMarketTime":1791201600,"currency":" usd "})")};
  });
  // An unreadable time and an empty currency must not cost the price.
  stub.on("GET", "/v8/finance/chart/BRK.B", [](const StubRequest&) {
    return StubResponse{200, {}, chart(R"({"regularMarketPrice":400,"regularMarketTime":"soon","currency":""})")};
  });
  // An answer without a price, an error status and a body that is not JSON must all end as the
  // same unavailable value.
  stub.on("GET", "/v8/finance/chart/NOPE", [](const StubRequest&) { return StubResponse{200, {}, chart("{}")}; });
  stub.on("GET", "/v8/finance/chart/DOWN", [](const StubRequest&) { return StubResponse{500, {}, "{}"}; });
  stub.on("GET", "/v8/finance/chart/TEXT", [](const StubRequest&) { return StubResponse{200, {}, "<html>"}; });
  YahooDirectProvider yahoo = provider();

  MarketDataValue spot = yahoo.underlying_quote("aapl");
  EXPECT_EQ(spot.to_json(), (Json{{"value", 190.25}, {"provider", "yahoo-direct"},
                                  {"retrieval_timestamp", "2026-10-05T12:00:00+00:00"},
                                  {"market_timestamp", "2026-10-05T12:00:00+00:00"}, {"staleness_status", "fresh"},
                                  {"failure_state", "ok"}, {"currency", "USD"}}));
  MarketDataValue odd = yahoo.underlying_quote("BRK.B");
  EXPECT_EQ(odd.failure_state, "ok");
  EXPECT_FALSE(odd.market_timestamp);
  EXPECT_FALSE(odd.currency);
  for (const char* ticker : {"NOPE", "DOWN", "TEXT"}) {
    MarketDataValue failed = yahoo.underlying_quote(ticker);
    EXPECT_TRUE(failed.value.is_null()) << ticker;
    EXPECT_EQ(failed.failure_state, "unavailable") << ticker;
    EXPECT_EQ(failed.staleness_status, "unknown") << ticker;
    EXPECT_EQ(failed.provider, "yahoo-direct") << ticker;
  }
  EXPECT_THROW(yahoo.underlying_quote("1BAD"), FinancialValidationError);
  EXPECT_EQ(yahoo.earnings_date("AAPL").failure_state, "missing");
  EXPECT_EQ(stub.requests().size(), 5u);  // the dates and the refused ticker cost nothing
}

// The flag must stop the call before any request, so no handler is registered. The snapshot still
// comes back whole, with PUT lowered and its figures missing.
TEST_F(QuoteProviderTest, ChainsOffSendNothingAndAnswerMissing) {
  YahooDirectProvider yahoo = provider();
  OptionMarketSnapshot snapshot = yahoo.option_snapshot("AAPL", "PUT", 50, "2026-11-20");
  EXPECT_EQ(snapshot.option_type, "put");
  ASSERT_TRUE(snapshot.implied_volatility);
  EXPECT_EQ(snapshot.implied_volatility->failure_state, "missing");
  EXPECT_EQ(snapshot.mark.failure_state, "missing");
  EXPECT_TRUE(yahoo.available_expiries("AAPL").empty());
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(QuoteProviderTest, ChainsOnRetryOnceAfterARefusalWithAFreshCrumb) {
  serve_cookie_and_crumb();
  int refusals = 1;
  stub.on("GET", "/v7/finance/options/AAPL", [&](const StubRequest& request) {
    EXPECT_EQ(request.header("Cookie"), "a=1; b=2");
    EXPECT_EQ(request.param("crumb"), "crumb/1");
    // The counter starts at 1, so the first request is refused and later ones are served.
    if (refusals-- > 0) return StubResponse{403, {}, "{}"};
    return StubResponse{200, {}, std::string(CHAIN)};
  });
  YahooDirectProvider yahoo = provider(true);
  std::vector<OptionChainRow> rows = yahoo.option_chain("AAPL", "2026-11-20");
  ASSERT_EQ(rows.size(), 3u);
  // One cookie request comes before the first try and one after the 403 emptied the kept pair.
  EXPECT_EQ(stub.count("/cookie"), 2u);
  EXPECT_EQ(stub.count("/v7/finance/options/AAPL"), 2u);
  EXPECT_EQ(stub.requests().back().param("date"), "1795132800");
  EXPECT_EQ(rows[0].option_type, "call");
  EXPECT_EQ(rows[0].mark, 1.1);
  EXPECT_FALSE(rows[1].bid);       // bid 0
  EXPECT_EQ(rows[1].mark, 0.9);    // the last price
  EXPECT_FALSE(rows[2].mark);      // nothing to price by
  EXPECT_EQ(rows[1].market_timestamp, "2026-10-05T12:00:00+00:00");

  // The kept crumb serves the next request; the expiries come sorted.
  EXPECT_EQ(yahoo.available_expiries("AAPL"),
            (std::vector<std::string>{"2026-10-23T00:00:00+00:00", "2026-11-20T00:00:00+00:00"}));
  EXPECT_EQ(stub.count("/cookie"), 2u);

  // 50 finds the put listed at 50.000000001. Its bid of 0 comes back as null with state ok,
  // whereas 50.01 matches no row and is missing.
  OptionMarketSnapshot near = yahoo.option_snapshot("AAPL", "put", 50, "2026-11-20");
  EXPECT_EQ(near.ask.number(), 1.2);
  EXPECT_TRUE(near.bid.value.is_null());
  EXPECT_EQ(near.bid.failure_state, "ok");
  EXPECT_EQ(near.implied_volatility->number(), 0.25);
  EXPECT_EQ(yahoo.option_snapshot("AAPL", "put", 50.01, "2026-11-20").mark.failure_state, "missing");
}

// The first 401 brings a fresh bootstrap and one repeat; the second ends the call, so both counts
// are 2 and no exception escapes.
TEST_F(QuoteProviderTest, ASecondRefusalEndsInAnEmptyChain) {
  serve_cookie_and_crumb();
  stub.on("GET", "/v7/finance/options/AAPL", [](const StubRequest&) { return StubResponse{401, {}, "{}"}; });
  YahooDirectProvider yahoo = provider(true);
  EXPECT_TRUE(yahoo.option_chain("AAPL", "2026-11-20").empty());
  EXPECT_EQ(stub.count("/v7/finance/options/AAPL"), 2u);
  EXPECT_EQ(stub.count("/cookie"), 2u);
}

}  // namespace
}  // namespace marrowkit::market
