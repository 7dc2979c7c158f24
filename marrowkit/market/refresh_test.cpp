/*
 * Runs refreshes, cached reads and decision signals with time under the test's control. The
 * RefreshTest fixture gives each test a sandbox, a manual clock and a cache on that clock. Some
 * tests ask a scripted in-memory provider, which can use up the deadline, and others send real
 * HTTP requests to a stub server to see what the cache keeps when a fetch fails. The
 * DecisionSignals test needs neither cache nor provider and checks figures, boundaries and message
 * texts directly.
 */
#include "marrowkit/market/refresh.h"

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/market/quote_provider.h"
#include "marrowkit/wheel/lifecycle.h"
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

// Noon UTC falls on the same calendar day at offsets from -12 hours to just under +12, so the day
// counts below hold across those zones.
SysTime on_day(int month, int day, int hour = 12) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::sys_days{std::chrono::year{2026} / month / day} + std::chrono::hours{hour});
}

// A good dollar figure stamped with the clock's current time.
MarketDataValue ok_value(double figure, const Clock& clock) {
  return provider_value(figure, "static-test", OK, format_audit_timestamp(clock.now()), std::nullopt, "USD");
}

// An in-memory source that remembers what it was asked and lets each spot
// quote take some time of the injected clock.
class ScriptedProvider : public StaticDecisionMarketDataProvider {
 public:
  // The clock is held by reference and must outlive the provider. It has to be the one that
  // measures the deadline, or the time spent per quote would have no effect.
  ScriptedProvider(InMemoryMarketData data, ManualClock& clock, std::chrono::seconds per_quote = 0s)
      : StaticDecisionMarketDataProvider(clock, std::move(data)), clock_(clock), per_quote_(per_quote) {}
  // Time moves during the quote, so the refresh sees it at its next check, before the following
  // ticker. Only spot quotes are recorded, which makes the size of asked the number of tickers
  // reached.
  MarketDataValue underlying_quote(std::string_view ticker) override {
    asked.emplace_back(ticker);
    clock_.advance(per_quote_);
    return StaticDecisionMarketDataProvider::underlying_quote(ticker);
  }
  std::vector<std::string> asked;

 private:
  ManualClock& clock_;
  std::chrono::seconds per_quote_;
};

// Passed in directly, so the tests that use it do not depend on a settings file.
JsonObject market_on() { return JsonObject{{"features", JsonObject{{"market_data", true}}}}; }

std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list.as_array()) out.emplace_back(item.as_string());
  return out;
}

class RefreshTest : public testing::SandboxTest {
 protected:
  // Lifts the edition's refusal for the whole fixture; the refusal test clears it again for one
  // block.
  testing::ScopedEnv dev_{"QUILLMARROW_DEV_FEATURES", "1"};
  ManualClock clock_{on_day(10, 30)};
  // Takes the address of clock_, so clock_ must stay declared above it.
  MarketDataCache cache{std::nullopt, in_sandbox({.clock = &clock_})};

  JsonObject refresh(const std::vector<std::string>& tickers, DecisionMarketDataProvider& provider,
                     double deadline = REFRESH_DEADLINE_SECONDS) {
    // The same clock serves the deadline and the cache, so advancing it moves both.
    return refresh_market_data(tickers, cache, {.provider = &provider, .deadline_seconds = deadline,
                                         .monotonic = &clock_, .settings = market_on()});
  }
};

TEST_F(RefreshTest, CapsTheTickersByTheOpenBookAndFlagsTheRest) {
  // Three open puts raise the limit to 3 + 5 = 8. The limit counts positions, not whether the
  // requested tickers have one, so T1 to T8 are fetched although none of them is held.
  for (const char* ticker : {"AAA", "BBB", "CCC"}) wheel::sell_put(ticker, 50, 1.0, 1, "2026-11-20", {}, env());
  ScriptedProvider provider({}, clock_);
  std::vector<std::string> tickers = {"T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9", "T10"};
  JsonObject context = refresh(tickers, provider);
  const JsonObject& summary = context.at("refresh").as_object();
  EXPECT_EQ(summary.at("ticker_limit"), 8);
  EXPECT_EQ(summary.at("requested"), 10);
  EXPECT_EQ(texts(summary.at("skipped_over_limit")), (std::vector<std::string>{"T9", "T10"}));
  EXPECT_EQ(summary.at("partial"), true);
  EXPECT_EQ(provider.asked.size(), 8u);
  // Every requested ticker is answered: the skipped ones as flagged placeholders.
  EXPECT_EQ(context.at("tickers").as_object().size(), 10u);
  EXPECT_EQ(context.at("tickers").at("T10").at("spot").at("failure_state"), "unavailable");
  EXPECT_EQ(context.at("tickers").at("T10").at("spot").at("staleness_status"), "stale");
  EXPECT_EQ(context.at("tickers").at("T1").at("signals"), nullptr);
}

TEST_F(RefreshTest, DeadlineDeduplicationAndTheEmptyRequest) {
  EXPECT_EQ(refresh_ticker_limit(0), 5);
  EXPECT_EQ(refresh_ticker_limit(-3), 5);
  {
    ScriptedProvider provider({}, clock_);
    // The two spellings of AAPL merge, leaving three tickers. With a deadline of 0 the first is
    // still fetched and the other two are skipped.
    JsonObject context = refresh({"aapl", "AAPL", "MSFT", "IBM"}, provider, 0.0);
    const JsonObject& summary = context.at("refresh").as_object();
    EXPECT_EQ(summary.at("requested"), 3);
    EXPECT_EQ(summary.at("ticker_limit"), 5);
    EXPECT_EQ(texts(summary.at("refreshed")), (std::vector<std::string>{"AAPL"}));
    EXPECT_EQ(texts(summary.at("skipped_deadline")), (std::vector<std::string>{"MSFT", "IBM"}));
    EXPECT_EQ(summary.at("partial"), true);
  }
  {
    // Each quote takes 20 s: the third ticker starts after the 30-second deadline.
    ScriptedProvider provider({}, clock_, 20s);
    // C starts at 0 s and B at 20 s; A would start at 40 s. The refreshed names come back sorted,
    // the skipped ones in request order, which is why the input is not alphabetical.
    JsonObject summary = refresh({"C", "B", "A", "D"}, provider).at("refresh").as_object();
    EXPECT_EQ(texts(summary.at("refreshed")), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(texts(summary.at("skipped_deadline")), (std::vector<std::string>{"A", "D"}));
    EXPECT_EQ(summary.at("deadline_seconds"), 30.0);
  }
  ScriptedProvider provider({}, clock_);
  // Sets the time apart from the refreshes above, so the updated_at check proves that even an
  // empty request writes the cache.
  clock_.advance(1min);
  JsonObject empty = refresh({}, provider);
  EXPECT_EQ(empty.at("refresh").at("requested"), 0);
  EXPECT_EQ(empty.at("refresh").at("partial"), false);
  EXPECT_TRUE(empty.at("tickers").as_object().empty());
  EXPECT_EQ(empty.at("cache").at("updated_at"), Json(format_audit_timestamp(clock_.now())));
}

TEST_F(RefreshTest, RefusesBeforeTouchingAnythingWhenLeftOutOrOff) {
  ScriptedProvider provider({}, clock_);
  {
    testing::ScopedEnv shipped("QUILLMARROW_DEV_FEATURES", std::nullopt);
    try {
      // An invalid ticker on purpose: getting the edition's refusal instead of a ticker error
      // shows which check comes first.
      refresh({"not a ticker!"}, provider);
      ADD_FAILURE() << "not refused";
    } catch (const MarketDataLeftOutError& refusal) {
      EXPECT_STREQ(refusal.what(),
                   "Live quotes are not in this version: their only source does not allow use in a paid app. "
                   "Enter prices yourself.");
    }
  }
  // A features object without the switch counts as off.
  EXPECT_THROW(refresh_market_data({"AAPL"}, cache, {.provider = &provider,
                                              .settings = JsonObject{{"features", JsonObject{}}}}),
               MarketDataOffError);
  // With no settings passed they are loaded through the cache's env, and in the sandbox the switch
  // is off there too.
  EXPECT_THROW(refresh_market_data({"AAPL"}, cache, {.provider = &provider}), MarketDataOffError);
  EXPECT_TRUE(provider.asked.empty());
  // Not even the cache's folder may appear after a refusal.
  EXPECT_FALSE(std::filesystem::exists(cache.path().parent_path()));
  try {
    // The valid ticker comes first and must not be fetched or cached either, because the whole
    // list is checked before the loop starts.
    refresh({"AAPL", "1BAD"}, provider);
    ADD_FAILURE() << "not refused";
  } catch (const FinancialValidationError& refusal) {
    EXPECT_EQ(refusal.field(), "ticker");
  }
  EXPECT_FALSE(std::filesystem::exists(cache.path()));
}

TEST_F(RefreshTest, RefreshesOverRealSocketsAndKeepsTheLastGoodSpot) {
  HttpStub stub;
  // The handler holds this by reference, so setting it later changes the answer of the running
  // stub.
  bool down = false;
  stub.on("GET", "/v8/finance/chart/AAPL", [&](const StubRequest&) {
    if (down) return StubResponse{503, {}, "{}"};
    return StubResponse{200, {}, R"({"chart":{"result":[{"meta":{"regularMarketPrice":48,"currency":"USD",
                                     "regularMarketTime":1793361600}}],"error":null}})"};
  });
  // The put gives the spot something to be compared with: 48 is below the 50 strike, so it is in
  // the money, and 2026-11-20 is 21 days after the fixture's day.
  wheel::sell_put("AAPL", 50, 1.0, 1, "2026-11-20", {}, env());
  YahooDirectProvider yahoo({.timeout = REFRESH_REQUEST_TIMEOUT, .endpoints = {stub.base_url(), stub.base_url()}}, env());
  JsonObject first = refresh({"AAPL"}, yahoo);
  const JsonObject& aapl = first.at("tickers").at("AAPL").as_object();
  EXPECT_EQ(aapl.at("spot").at("value"), 48.0);
  EXPECT_EQ(aapl.at("spot").at("staleness_status"), "fresh");
  // The spot arrives although no option figures do; the signals that need only the spot and the
  // leg are still given.
  EXPECT_EQ(aapl.at("option").at("mark").at("failure_state"), "missing");
  EXPECT_EQ(aapl.at("chain"), JsonArray());
  EXPECT_EQ(aapl.at("signals").at("itm"), true);
  EXPECT_EQ(aapl.at("signals").at("dte"), 21);
  EXPECT_EQ(stub.requests().size(), 1u);  // one chart request; chains stay off

  down = true;
  clock_.advance(5min);
  // This new provider gets only 503 answers, so the 48.0 below can come only from the cache.
  YahooDirectProvider again({.endpoints = {stub.base_url(), stub.base_url()}}, env());
  JsonObject second = refresh({"AAPL"}, again);
  const JsonObject& spot = second.at("tickers").at("AAPL").at("spot").as_object();
  // The value and its flags part here: the figure is the last good one, while the state tells that
  // the latest fetch failed.
  EXPECT_EQ(spot.at("value"), 48.0);
  EXPECT_EQ(spot.at("failure_state"), "unavailable");
  EXPECT_EQ(spot.at("staleness_status"), "stale");
  // A plain read finds the same value, so it was stored and not just returned, and the lower-case
  // ticker reaches the same entry.
  EXPECT_EQ(read_market_context({"aapl"}, cache).at("tickers").at("AAPL").at("spot").at("value"), 48.0);
}

// A price the quote service sends as NaN or an infinity (words our reader
// accepts) is a failed fetch: the cached good spot stays, flagged stale, and
// still feeds the context read.
TEST_F(RefreshTest, ANonFiniteQuoteKeepsTheLastGoodSpotStale) {
  HttpStub stub;
  std::string price = "48";
  // The price is spliced in without quotes, so each word arrives as a bare JSON token and not as
  // text. It is captured by reference, and each pass of the loop below changes the answer.
  stub.on("GET", "/v8/finance/chart/AAPL", [&](const StubRequest&) {
    return StubResponse{200, {}, R"({"chart":{"result":[{"meta":{"regularMarketPrice":)" + price +
                                     R"(,"currency":"USD"}}],"error":null}})"};
  });
  wheel::sell_put("AAPL", 50, 1.0, 1, "2026-11-20", {}, env());
  YahooDirectProvider yahoo({.timeout = REFRESH_REQUEST_TIMEOUT, .endpoints = {stub.base_url(), stub.base_url()}}, env());
  // Stops the test if no good spot was cached, since the loop would then have nothing to preserve.
  ASSERT_EQ(refresh({"AAPL"}, yahoo).at("tickers").at("AAPL").at("spot").at("value"), 48.0);
  for (const char* word : {"NaN", "Infinity", "-Infinity"}) {
    SCOPED_TRACE(word);
    price = word;
    clock_.advance(1min);
    JsonObject context = refresh({"AAPL"}, yahoo);
    const JsonObject& spot = context.at("tickers").at("AAPL").at("spot").as_object();
    EXPECT_EQ(spot.at("value"), 48.0);
    EXPECT_EQ(spot.at("failure_state"), "unavailable");
    EXPECT_EQ(spot.at("staleness_status"), "stale");
    // The stale 48 is still compared with the 50 strike.
    EXPECT_EQ(context.at("tickers").at("AAPL").at("signals").at("itm"), true);
    EXPECT_EQ(read_market_context({"AAPL"}, cache).at("tickers").at("AAPL").at("spot").at("value"), 48.0);
  }
}

TEST_F(RefreshTest, SignalsUseOnlyTheCurrentContractsFigures) {
  wheel::sell_put("AAPL", 50, 1.0, 1, "2026-11-20", {}, env());
  const MarketDataValue figure = ok_value(0.2, clock_);
  // Strike 45 against the leg's 50, as the cache might look after a roll. The second snapshot
  // differs in the strike alone, so the strike decides whether its figures are used.
  OptionMarketSnapshot old{"AAPL", "put", 45, "2026-11-20", figure, figure, figure, ok_value(0.3, clock_)};
  OptionMarketSnapshot same = old;
  same.strike = 50;
  JsonObject entry{{"spot", ok_value(48, clock_).to_json()}, {"option", old.to_json()}, {"chain", JsonArray()}};
  // MSFT gets the same entry but has no position, so its signals must be null whatever the cache
  // holds.
  cache.update({{"AAPL", entry}, {"MSFT", entry}});
  JsonObject after_roll = read_market_context({"AAPL"}, cache);
  const Json& other = after_roll.at("tickers").at("AAPL").at("signals");
  // If the old mark of 0.2 were used against the premium of 1.0, this would read 0.8.
  EXPECT_EQ(other.at("premium_captured_pct"), nullptr);
  EXPECT_EQ(other.at("delta"), nullptr);

  entry["option"] = same.to_json();
  cache.update({{"AAPL", entry}});
  JsonObject context = read_market_context({"MSFT", "AAPL"}, cache);
  const Json& signals = context.at("tickers").at("AAPL").at("signals");
  // The matching contract lets the mark in: (1.0 - 0.2) / 1.0.
  EXPECT_DOUBLE_EQ(signals.at("premium_captured_pct").as_double(), 0.8);
  EXPECT_TRUE(signals.at("delta").is_double());
  EXPECT_EQ(context.at("tickers").at("MSFT").at("signals"), nullptr);  // no position
}

// Holds an open option and no dte of its own, so the day count can come only from the expiry.
Json position(std::string_view type, double strike, double premium, std::string_view expiry) {
  return JsonObject{{"open_option", JsonObject{{"type", type}, {"strike", strike}, {"premium", premium},
                                               {"expiry", expiry}}}};
}

std::vector<std::string> codes(const Json& signals) {
  std::vector<std::string> out;
  for (const Json& trigger : signals.at("triggers").as_array()) out.emplace_back(trigger.at("code").as_string());
  return out;
}

TEST(DecisionSignals, FactsAndTheirTexts) {
  const Date today{std::chrono::year{2026}, std::chrono::month{10}, std::chrono::day{30}};
  // Spot 48 against strike 50 is 2 / 50, or 4 percent in the money, and a mid of 0.2 captures 80
  // percent. At 51 days the expiry trigger stays silent.
  JsonObject put = build_decision_signals(position("put", 50, 1.0, "2026-12-20"), {.spot = 48, .option_mid = 0.2}, today);
  EXPECT_EQ(put.at("itm"), true);
  EXPECT_DOUBLE_EQ(put.at("moneyness_pct").as_double(), 4.0);
  EXPECT_DOUBLE_EQ(put.at("premium_captured_pct").as_double(), 0.8);
  EXPECT_EQ(put.at("dte"), 51);
  EXPECT_EQ(put.at("delta"), nullptr);  // no implied volatility
  ASSERT_EQ(codes(put), (std::vector<std::string>{"profit_capture", "itm"}));
  EXPECT_EQ(put.at("triggers").at(0).at("detail"), "80% of the opening premium captured; option mid about $0.20.");
  EXPECT_EQ(put.at("triggers").at(1).at("detail"), "In the money: spot 48.00 is at or below the 50 strike.");

  // The upper-case type must be read as a call; taken as a put, spot 53.125 would be out of the
  // money. 21 days sits exactly on the threshold, and with no mid there is no profit fact.
  JsonObject call = build_decision_signals(position("CALL", 52.5, 2.0, "2026-11-20"), {.spot = 53.125}, today);
  EXPECT_EQ(call.at("dte"), 21);
  EXPECT_EQ(codes(call), (std::vector<std::string>{"gamma_window", "itm"}));
  EXPECT_EQ(call.at("triggers").at(0).at("detail"), "21 days to expiry (21 or fewer).");
  // 53.125 is an exact tie, and the formatting rounds it to the even digit, 53.12. The captured
  // percent goes through a decimal and rounds half up instead.
  EXPECT_EQ(call.at("triggers").at(1).at("detail"), "In the money: spot 53.12 is at or above the 52.5 strike.");

  // One day past the threshold, at 22 days, with the put out of the money: no trigger is left.
  EXPECT_TRUE(codes(build_decision_signals(position("put", 50, 1, "2026-11-21"), {.spot = 60}, today)).empty());
  JsonObject expired =
      build_decision_signals(position("put", 50, 1, "2026-10-28"), {.spot = 60, .implied_volatility = 0.3}, today);
  EXPECT_EQ(expired.at("dte"), -2);
  EXPECT_EQ(expired.at("delta"), nullptr);
  EXPECT_EQ(expired.at("triggers").at(0).at("detail"), "-2 days to expiry (21 or fewer).");

  // A put's delta is negative by nature, so a result above 0.5 also shows that the sign was
  // dropped. It comes first in the list although other facts may follow.
  JsonObject deep = build_decision_signals(position("put", 50, 1, "2026-12-20"),
                                           {.spot = 40, .implied_volatility = 0.3}, today);
  EXPECT_GT(deep.at("delta").as_double(), 0.5);
  EXPECT_EQ(codes(deep).front(), "delta_threat");
  JsonObject no_spot = build_decision_signals(position("put", 50, 1, "2026-12-20"), {.spot = 0}, today);
  EXPECT_EQ(no_spot.at("delta"), nullptr);

  // Boundaries of the facts themselves, and the whole percent rounded half up.
  SignalFacts facts{.option_type = "put", .option_mid = 0.2, .delta = 0.5, .premium_captured_pct = 0.755, .dte = 22};
  JsonArray raised = signal_triggers(facts);
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised.at(0).at("detail"), "Delta 0.50 is at or above 0.50.");
  EXPECT_EQ(raised.at(1).at("detail"), "76% of the opening premium captured; option mid about $0.20.");
  // Both figures sit just under their thresholds. They would print as 0.50 and 75%, so an empty
  // list shows that the comparison comes before the rounding.
  facts.delta = 0.4999;
  facts.premium_captured_pct = 0.7499;
  EXPECT_TRUE(signal_triggers(facts).empty());

  // A zero strike or premium gives no figure instead of dividing by zero.
  EXPECT_FALSE(moneyness_pct("put", 10, 0));
  EXPECT_FALSE(premium_captured_pct(0, 0.1));
  // An unknown type follows the put rule, 40 <= 50; build_decision_signals filters such types out
  // before it asks.
  EXPECT_TRUE(itm("anything", 40, 50));
}

}  // namespace
}  // namespace marrowkit::market
