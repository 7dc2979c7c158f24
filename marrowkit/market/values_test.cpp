/*
 * Checks the stored form of market values and the in-memory providers' key handling and missing
 * answers. quote() builds an ok value with a fixed time, and a manual clock supplies the time of
 * missing answers, so the results do not depend on the machine's clock.
 */
#include "marrowkit/market/values.h"

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::market {
namespace {

MarketDataValue quote(double figure) {
  return provider_value(figure, "manual", OK, "2026-10-05T10:00:00+00:00", std::nullopt, "USD");
}

TEST(MarketValues, StoredFormHasTheSevenFields) {
  Json stored = quote(12.5).to_json();
  EXPECT_EQ(stored.as_object().size(), 7u);
  EXPECT_EQ(stored.at("staleness_status"), "fresh");
  EXPECT_EQ(stored.at("market_timestamp"), nullptr);
  EXPECT_TRUE(is_value_leaf(stored));
  stored.as_object().erase("retrieval_timestamp");
  EXPECT_FALSE(is_value_leaf(stored));
  // The round trip is compared as JSON, so a member that to_json writes and from_json forgets
  // would show up here.
  EXPECT_EQ(MarketDataValue::from_json(quote(3).to_json()).to_json(), quote(3).to_json());
  EXPECT_EQ(absent_value("x", "t", UNAVAILABLE).staleness_status, "unknown");
}

TEST(MarketValues, InMemoryProvidersNormaliseKeysAndAnswerMissing) {
  OptionMarketSnapshot stored{"AAPL", "put", 50, "2026-01-16", quote(1.1), quote(1.3), quote(1.2), quote(0.3)};
  const platform::ManualClock clock(*platform::parse_timestamp("2026-10-05T10:00:00+00:00"));
  // These keys differ in case from the queries below, which match only if both the constructor and
  // the lookup normalise.
  ManualDecisionMarketDataProvider manual(
      clock, {.underlying = {{"aapl", quote(190)}}, .options = {{OptionKey{"aapl", "PUT", 50, "2026-01-16"}, stored}}});
  EXPECT_EQ(manual.option_snapshot("AAPL", "put", 50.0, "2026-01-16").to_json(), stored.to_json());
  EXPECT_EQ(manual.underlying_quote("AaPl").number(), 190.0);

  MarketDataValue missing = manual.underlying_quote("MSFT");
  EXPECT_TRUE(missing.value.is_null());
  EXPECT_EQ(missing.failure_state, "missing");
  EXPECT_EQ(missing.staleness_status, "unknown");
  EXPECT_EQ(missing.provider, "manual");
  // AAPL has a quote but no earnings entry, so a hit in one table must not answer for another.
  EXPECT_EQ(manual.earnings_date("AAPL").failure_state, "missing");

  OptionMarketSnapshot none = manual.option_snapshot("msft", "CALL", 10, "2026-02-20");
  EXPECT_EQ(none.ticker, "MSFT");
  EXPECT_EQ(none.option_type, "call");
  EXPECT_FALSE(none.implied_volatility.has_value());
  EXPECT_EQ(none.to_json().at("implied_volatility"), nullptr);
  EXPECT_EQ(none.mark.failure_state, "missing");

  EXPECT_EQ(ImportedDecisionMarketDataProvider(clock).underlying_quote("A").provider, "imported");
  EXPECT_EQ(StaticDecisionMarketDataProvider(clock).underlying_quote("A").provider, "static-test");
  // A name passed in replaces the class's default provider name.
  EXPECT_EQ(StaticDecisionMarketDataProvider(clock, {}, "fixture").underlying_quote("A").provider, "fixture");
}

}  // namespace
}  // namespace marrowkit::market
