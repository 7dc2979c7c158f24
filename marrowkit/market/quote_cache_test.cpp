/*
 * Checks the quote cache's merging, grading, flagging and file handling in a sandbox directory
 * with a hand-moved clock. The builders at the top make leaves, option snapshots and whole entries
 * in the stored form. Fixture tests write through the cache and then look either at a read, which
 * is graded at the clock's current time, or at the file itself, which shows the grades as written.
 * The merge rules are tested apart from the fixture, since that function needs neither file nor
 * clock.
 */
#include "marrowkit/market/quote_cache.h"

#include <thread>

#include <gtest/gtest.h>

#include "marrowkit/market/values.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::market {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// A time of day on one fixed UTC day, so ages can be read off the arguments: at(10, 0) to at(10,
// 20) is exactly the default time-to-live.
SysTime at(int hour, int minute, int second = 0) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::sys_days{std::chrono::year{2026} / 10 / 5} + std::chrono::hours{hour} +
      std::chrono::minutes{minute} + std::chrono::seconds{second});
}

// Only a good value carries a currency, so a failed leaf differs from a good one in more than its
// state. Comparisons of whole leaves therefore notice a partial replacement.
Json price(Json value, std::string_view state, SysTime when, std::string_view provider = YAHOO_PROVIDER_NAME) {
  return provider_value(std::move(value), provider, state, format_audit_timestamp(when), std::nullopt,
                        state == OK ? std::optional<std::string>("USD") : std::nullopt)
      .to_json();
}

// One leaf serves as bid, ask and mark, so a merge must treat the three alike.
Json snapshot(double strike, Json mark_value, std::string_view state, SysTime when) {
  MarketDataValue mark = MarketDataValue::from_json(price(std::move(mark_value), state, when));
  return OptionMarketSnapshot{"AAPL", "put", strike, "2026-11-20", mark, mark, mark, std::nullopt}.to_json();
}

// The two dates are absent values stamped 10:00, so each entry also holds leaves with a null value
// and a failed state.
Json entry(Json spot, Json option = nullptr, JsonArray chain = {}) {
  JsonObject object;
  object["spot"] = std::move(spot);
  object["earnings_date"] = absent_value(YAHOO_PROVIDER_NAME, format_audit_timestamp(at(10, 0))).to_json();
  object["ex_dividend_date"] = object["earnings_date"];
  object["option"] = std::move(option);
  object["chain"] = std::move(chain);
  return object;
}

// The clock is declared before the cache, whose environment keeps a pointer to it.
class QuoteCacheTest : public testing::SandboxTest {
 protected:
  ManualClock clock{at(10, 0)};
  MarketDataCache cache{std::nullopt, in_sandbox({.clock = &clock})};

  // Goes through update, so storing a ticker a second time merges with what is there instead of
  // replacing it.
  void store(std::string_view ticker, Json item) {
    JsonObject entries;
    entries[ticker] = std::move(item);
    cache.update(entries);
  }
  // Gives the graded view of a read, or null when the file does not hold the ticker. Tests of
  // stored grades must parse the file instead.
  Json ticker(std::string_view name) {
    JsonObject answer = cache.read({std::string(name)});
    const Json* found = answer.at("tickers").as_object().if_contains(name);
    return found ? *found : Json(nullptr);
  }
};

TEST_F(QuoteCacheTest, GradesFreshUpToTheTimeToLiveInclusive) {
  store("AAPL", entry(price(190.5, OK, at(10, 0))));
  clock.set(at(10, 20));
  EXPECT_EQ(ticker("AAPL").at("spot").at("staleness_status"), "fresh");
  clock.set(at(10, 20, 1));
  EXPECT_EQ(ticker("AAPL").at("spot").at("staleness_status"), "stale");
  // A failed value parses but is never fresh; an unreadable time is unknown.
  store("MSFT", entry(price(nullptr, UNAVAILABLE, at(10, 20))));
  EXPECT_EQ(ticker("MSFT").at("spot").at("staleness_status"), "stale");
  Json odd = price(nullptr, UNAVAILABLE, at(10, 20));
  // Text that does not parse as a time leaves no age to grade, so the failed value is "unknown"
  // where MSFT's is "stale".
  odd.as_object()["retrieval_timestamp"] = "yesterday";
  store("IBM", entry(odd));
  EXPECT_EQ(ticker("IBM").at("spot").at("staleness_status"), "unknown");
  // The file keeps the grades of the write, with the cache's whole form.
  Json file = parse_json_or_throw(read_file(cache.path()));
  EXPECT_EQ(file.at("schema_version"), 1);
  // AAPL was read as stale at 10:20:01, yet the file still says "fresh": a read does not write its
  // grades back.
  EXPECT_EQ(file.at("tickers").at("AAPL").at("spot").at("staleness_status"), "fresh");
  JsonObject answer = cache.read({"AAPL"});
  EXPECT_EQ(answer.at("cache").at("ttl_seconds"), 1200);
  EXPECT_EQ(answer.at("capabilities").at("status"), "spot-only-plan-b");
  EXPECT_EQ(answer.at("capabilities").at("reason"), "Yahoo's live crumb/options path failed the 0.4.0 release smoke.");
}

TEST(QuoteCacheMerge, KeepsGoodValuesAndOnlyTheSameContract) {
  const Json good = price(190.5, OK, at(10, 0));
  const Json failed = price(nullptr, UNAVAILABLE, at(10, 5));
  struct Case {
    const char* name;
    Json stored;
    Json incoming;
    Json expected;
  };
  // What the good leaf must become after a failure: the same 190.5 and retrieval time, with only
  // the state and the grade changed.
  Json kept = good;
  kept.as_object()["failure_state"] = "unavailable";
  kept.as_object()["staleness_status"] = "stale";
  // A member present only in the stored entry, used to show that the merge keeps the new entry's
  // keys and no others.
  JsonObject with_extra = entry(good).as_object();
  with_extra["note"] = "hand-written";
  Json old_chain = entry(good, nullptr, JsonArray{JsonObject{{"strike", 50}}});
  // The three leaves keep 2.1 while taking over the new state, "missing", because strike, type and
  // expiry agree.
  Json stale_same = snapshot(50, 2.1, OK, at(10, 0));
  Json expected_same = stale_same;
  for (auto key : {"bid", "ask", "mark"}) {
    expected_same.as_object()[key].as_object()["failure_state"] = "missing";
    expected_same.as_object()[key].as_object()["staleness_status"] = "stale";
  }
  // In "null then failed" there is no value to save, so the later failure replaces the leaf whole.
  // In "contract changed" the 55 strike must keep its nulls: taking over 2.1 would show the price
  // of the 50 strike.
  const std::vector<Case> cases = {
      {"good then failed", good, failed, kept},
      {"null then failed", failed, price(nullptr, INVALID, at(10, 6)), price(nullptr, INVALID, at(10, 6))},
      {"good then good", good, price(191, OK, at(10, 6)), price(191, OK, at(10, 6))},
      {"dropped key", with_extra, entry(good), entry(good)},
      {"chain replaced", old_chain, entry(good), entry(good)},
      {"option dropped", entry(good, snapshot(50, 2.1, OK, at(10, 0))), entry(good), entry(good)},
      {"same contract", snapshot(50, 2.1, OK, at(10, 0)), snapshot(50.0, nullptr, MISSING, at(10, 5)),
       expected_same},
      {"contract changed", snapshot(50, 2.1, OK, at(10, 0)), snapshot(55, nullptr, MISSING, at(10, 5)),
       snapshot(55, nullptr, MISSING, at(10, 5))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_market_item(&c.stored, c.incoming), c.expected) << c.name;
  }
  // A null pointer stands for a ticker never stored, so even a failed leaf goes in as it is.
  EXPECT_EQ(merge_market_item(nullptr, failed), failed);
}

TEST_F(QuoteCacheTest, MarksUnfetchedTickersWithoutLosingTheirValues) {
  store("AAPL", entry(price(190.5, OK, at(10, 0)), snapshot(50, 2.1, OK, at(10, 0)),
                      JsonArray{JsonObject{{"strike", 55}, {"mid", 1.2}}}));
  const std::string before = read_file(cache.path());
  cache.mark_unfetched({});
  // Compares the whole text: an empty list may not even move updated_at.
  EXPECT_EQ(read_file(cache.path()), before);

  clock.set(at(10, 1));
  cache.mark_unfetched({"AAPL", "NEW"});
  // Reads the file directly, because a read through the cache would grade the leaves again and
  // hide what marking wrote.
  Json file = parse_json_or_throw(read_file(cache.path()));
  EXPECT_EQ(file.at("updated_at"), "2026-10-05T10:01:00+00:00");
  const Json& aapl = file.at("tickers").at("AAPL");
  EXPECT_EQ(aapl.at("spot").at("value"), 190.5);
  // updated_at moved to 10:01, but the price keeps its own 10:00, the time it was fetched.
  EXPECT_EQ(aapl.at("spot").at("retrieval_timestamp"), "2026-10-05T10:00:00+00:00");
  EXPECT_EQ(aapl.at("spot").at("failure_state"), "unavailable");
  EXPECT_EQ(aapl.at("option").at("mark").at("staleness_status"), "stale");
  EXPECT_EQ(aapl.at("earnings_date").at("staleness_status"), "stale");  // a null value is flagged too
  // The element has a strike and a mid but is no value leaf, so marking walks past it without
  // adding a state.
  EXPECT_EQ(aapl.at("chain"), (JsonArray{JsonObject{{"strike", 55}, {"mid", 1.2}}}));

  const Json& placeholder = file.at("tickers").at("NEW");
  EXPECT_EQ(placeholder.at("spot").at("provider"), "yahoo-direct");
  EXPECT_EQ(placeholder.at("spot").at("staleness_status"), "unknown");
  EXPECT_EQ(placeholder.at("option"), nullptr);
  EXPECT_EQ(placeholder.at("chain"), JsonArray());
  // The file says "unknown", but the placeholder's time is readable and its state is not ok, so a
  // read grades it "stale".
  Json read = ticker("NEW");
  for (auto key : {"spot", "earnings_date", "ex_dividend_date"}) EXPECT_EQ(read.at(key).at("staleness_status"), "stale");
}

TEST_F(QuoteCacheTest, ReadsOnlyStoredTickersOnceInRequestOrder) {
  store("BBB", entry(price(10, OK, at(10, 0))));
  store("AAA", entry(price(11, OK, at(10, 0))));
  // BBB comes before AAA, so sorted output would fail. ZZZ is not stored and BBB is repeated, and
  // neither may add a key.
  JsonObject answer = cache.read({"BBB", "ZZZ", "AAA", "BBB"});
  std::vector<std::string> keys;
  for (const auto& member : answer.at("tickers").as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"BBB", "AAA"}));
  // An empty update moves only updated_at.
  clock.set(at(10, 7));
  // Merges nothing but still writes the file; AAA must remain readable afterwards.
  cache.update({});
  EXPECT_EQ(cache.read({}).at("cache").at("updated_at"), "2026-10-05T10:07:00+00:00");
  EXPECT_EQ(cache.read({"AAA"}).at("tickers").as_object().size(), 1u);
}

TEST_F(QuoteCacheTest, AnotherVersionReadsEmptyAndIsReplaced) {
  write_file(cache.path(), R"({"schema_version": 2, "updated_at": "x", "tickers": {"AAPL": {}}})");
  EXPECT_TRUE(cache.read({"AAPL"}).at("tickers").as_object().empty());
  // The stored "x" does not come through: another version discards the whole document, not just
  // its tickers.
  EXPECT_EQ(cache.read({}).at("cache").at("updated_at"), nullptr);
  store("MSFT", entry(price(400, OK, at(10, 0))));
  Json file = parse_json_or_throw(read_file(cache.path()));
  EXPECT_EQ(file.at("schema_version"), 1);
  EXPECT_FALSE(file.at("tickers").as_object().contains("AAPL"));
  // A different version is not damage, so no issue is recorded.
  EXPECT_TRUE(issues_with("corrupt_json").empty());
}

TEST_F(QuoteCacheTest, DamagedFileIsQuarantinedAndTheCacheStartsAgain) {
  write_file(cache.path(), "{not json");
  EXPECT_TRUE(cache.read({"AAPL"}).at("tickers").as_object().empty());
  EXPECT_EQ(issues_with("corrupt_json").size(), 1u);
  // The read moved the damaged file away and wrote no new one. The next store has to work without
  // a file.
  EXPECT_FALSE(std::filesystem::exists(cache.path()));
  store("AAPL", entry(price(190, OK, at(10, 0))));
  EXPECT_EQ(ticker("AAPL").at("spot").at("value"), 190);
}

TEST_F(QuoteCacheTest, ConcurrentUpdatesOfDifferentTickersBothSurvive) {
  // The two threads write different tickers to one file. Each update loads and rewrites the whole
  // document, so without a lock around both steps one thread could write back a copy lacking the
  // other's latest ticker.
  auto writer = [&](std::string prefix) {
    for (int i = 0; i < 20; ++i) store(prefix + std::to_string(i), entry(price(i + 1, OK, at(10, 0))));
  };
  std::thread a(writer, "A"), b(writer, "B");
  a.join();
  b.join();
  Json file = parse_json_or_throw(read_file(cache.path()));
  // 2 writers times 20 tickers; a lost update would leave fewer than 40.
  EXPECT_EQ(file.at("tickers").as_object().size(), 40u);
}

}  // namespace
}  // namespace marrowkit::market
