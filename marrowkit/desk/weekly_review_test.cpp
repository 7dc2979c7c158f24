/*
 * Drives the weekly review from ledger operations to the finished snapshot, cycle stories and
 * completion record, on a clock that moves only when a test advances it. A test first builds
 * positions through the wheel operations, or writes a record by hand for shapes those operations
 * do not produce, then takes a snapshot and compares rows, key order and money text. The ledger,
 * decision store, override ledger and counters are reached through one environment, so writes made
 * before a snapshot show up in it. Order matters in the completion tests: what counts as new
 * depends on the time stored by the previous completion.
 */
#include "marrowkit/desk/weekly_review.h"

#include <gtest/gtest.h>

#include "marrowkit/app/decision_store.h"
#include "marrowkit/app/diagnostics.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/desk/overrides.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/history.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::desk {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Expiries, plan days and the default clock are set relative to this day. The completion test also
// spells it out as the text "2026-03-10", so changing it here means changing it there.
const Date TODAY = std::chrono::year{2026} / 3 / 10;

// Goes through sys_days so that the addition carries over month ends: day_plus(22) is 2026-04-01.
// The count starts from TODAY and not from the clock, so advancing the clock does not move these
// dates.
Json day_plus(int count) { return Json(iso_date(Date{sys_days{TODAY} + days{count}})); }
Json parse(std::string_view text) { return parse_json_or_throw(text); }
// The reference points into `value`. Keep the snapshot in a named variable when the list is used
// past the current statement; a temporary is fine only inside a single expression.
const JsonArray& list(const Json& value, std::string_view key) { return value.as_object().at(key).as_array(); }
std::string text(const Json& value, std::string_view key) { return std::string(value.as_object().at(key).as_string()); }

// GoogleTest builds a new fixture for each test, so a clock advanced in one test starts again at
// TODAY in the next.
class WeeklyReviewTest : public testing::SandboxTest {
 protected:
  // At 15:00 UTC the local date is still TODAY in zones less than nine hours ahead of UTC, which
  // keeps the ledger's today and the explicit review day the same.
  WeeklyReviewTest() : clock_(SysTime(sys_days{TODAY}) + std::chrono::hours(15)) {}

  Json review(const std::set<std::string, std::less<>>& exclude = {}) {
    // The pass has to be a named local so that it lasts until the snapshot is built; as a
    // temporary it would end with its own statement. Each call opens a new pass, so changes made
    // between two calls are seen by the second.
    auto pass = wheel::one_status_pass();
    return build_weekly_review_snapshot(TODAY, exclude, env_);
  }
  // A record written as it stands (for shapes the ledger's operations never write).
  void write_record(const Json& record) {
    // The file name comes from the record's own ticker, so writing a record loaded from the ledger
    // replaces that ticker's file.
    testing::write_file(data() / ("wheel_" + std::string(record.at("ticker").as_string()) + ".json"),
                        store_text(record));
  }
  // Shares bought, a call sold and the shares called away: one completed cycle.
  void complete_cycle(std::string_view ticker, std::string_view basis, std::string_view strike) {
    wheel::own(ticker, 100, Json(basis), {}, env_);
    // The call expires 20 days after TODAY, yet the shares are called away at once. With a still
    // clock the whole cycle therefore completes at the current clock time.
    wheel::sell_call(ticker, Json(strike), "1.00", 1, day_plus(20), {}, env_);
    wheel::called_away(ticker, {}, env_);
  }

  // Declared before env_, because members are initialized in declaration order and env_ takes this
  // clock's address.
  ManualClock clock_;
  // The review, its stories, its completion and the wheel ledger's operations
  // and statuses read this clock and the real file system.
  const Env env_ = in_sandbox({.clock = &clock_});
};

TEST_F(WeeklyReviewTest, LegsAreFiledByDaysToExpiryAndPutsAddTheirObligation) {
  struct Leg {
    const char* ticker;
    int dte;
    const char* list;  // nullptr: no list
  };
  // The days sit on both sides of each limit: -1 and 0 around expiry, 7 and 8, then 21 and 22. The
  // lists do not overlap, so a leg 7 days out must not appear again under 21 days.
  const Leg legs[] = {{"AAA", -1, "unresolved_past_expiries"}, {"BBB", 0, "expiring_within_7_days"},
                      {"CCC", 7, "expiring_within_7_days"},    {"DDD", 8, "expiring_within_21_days"},
                      {"EEE", 21, "expiring_within_21_days"},  {"FFF", 22, nullptr}};
  for (const Leg& leg : legs) wheel::sell_put(leg.ticker, "50", "1.00", 2, day_plus(leg.dte), {}, env_);
  // A leg whose expiry is not a date (an old file, a hand edit).
  wheel::sell_put("GGG", "10", "0.50", 1, day_plus(3), {}, env_);
  Json broken = testing::load_wheel_record("GGG", env_);
  // Only the expiry is damaged. Strike, contracts and credit stay readable, so the leg still
  // counts in the money totals below although it cannot be filed by date.
  broken.at("open_options").at(0).as_object()["expiry"] = "third friday";
  write_record(broken);

  const Json snapshot = review();
  for (const Leg& leg : legs) {
    // Every leg is looked up in all three lists, so a leg filed twice fails as surely as one filed
    // in the wrong place.
    for (std::string_view name : {"unresolved_past_expiries", "expiring_within_7_days", "expiring_within_21_days"}) {
      bool listed = false;
      for (const Json& row : list(snapshot, name)) listed = listed || text(row, "ticker") == leg.ticker;
      // The null check comes first because FFF belongs to no list, and comparing a string_view
      // with a null pointer is undefined.
      EXPECT_EQ(listed, leg.list && name == leg.list) << leg.ticker << " in " << name;
    }
  }
  const JsonObject& first = list(snapshot, "expiring_within_7_days").at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& entry : first) keys.emplace_back(entry.key());
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"ticker", "account_id", "option_id", "option_type", "strike", "contracts",
                                            "expiry", "dte"}));
  EXPECT_EQ(first.at("account_id"), "default");
  EXPECT_EQ(first.at("dte"), 0);
  EXPECT_EQ(first.at("strike"), 50.0);

  const JsonArray& missing = list(snapshot, "missing_data_preventing_a_decision");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].at("ticker"), "GGG");
  // The row keeps its `dte` key with a null value, which tells an unknown count apart from 0, an
  // expiry on the review day.
  EXPECT_TRUE(missing[0].at("dte").is_null());
  EXPECT_EQ(missing[0].at("missing"), parse(R"(["Valid option expiry"])"));

  // Six legs of two contracts at 50 (expired or not) and one at 10.
  EXPECT_EQ(text(snapshot, "gross_put_assignment_obligation"), "61000.00");
  // Six legs bring 1.00 x 100 x 2 = 200 each, 1200 together, and GGG adds 0.50 x 100 = 50. The
  // obligation above works the same way: 6 x 10000 plus 1000.
  EXPECT_EQ(text(snapshot, "open_premium_at_risk"), "1250.00");

  // Excluded tickers leave every figure of theirs out.
  const Json without = review({"AAA", "BBB", "CCC", "DDD", "EEE", "GGG"});
  // Only FFF remains. At 22 days it is in no expiry list, yet its 10000 obligation and 200 premium
  // are still counted, so the totals do not depend on the lists.
  EXPECT_TRUE(list(without, "unresolved_past_expiries").empty());
  EXPECT_TRUE(list(without, "missing_data_preventing_a_decision").empty());
  EXPECT_EQ(text(without, "gross_put_assignment_obligation"), "10000.00");
  EXPECT_EQ(text(without, "open_premium_at_risk"), "200.00");
}

TEST_F(WeeklyReviewTest, WithoutADayTheReviewIsOfTheLocalTodayOfTheClockHandedIn) {
  wheel::sell_put("AAA", "50", "1.00", 1, day_plus(9), {}, env_);
  // A second clock two days ahead is given to the review alone, while the sale was recorded under
  // the fixture's clock. Had the review used the ledger's day, the leg would be 9 days out and
  // fall in the 21-day list.
  ManualClock later(SysTime(sys_days{TODAY} + std::chrono::days(2)) + std::chrono::hours(15));
  auto pass = wheel::one_status_pass();
  const Json review = build_weekly_review_snapshot(std::nullopt, {}, in_sandbox({.clock = &later}));
  EXPECT_EQ(review.at("review_date"), Json(iso_date(Date{sys_days{TODAY} + std::chrono::days(2)})));
  EXPECT_EQ(review.at("generated_at"), Json(format_audit_timestamp(later.now())));
  // Nine days out from the ledger's today, seven from the review's.
  const JsonArray& within_7 = review.at("expiring_within_7_days").as_array();
  ASSERT_EQ(within_7.size(), 1u);
  EXPECT_EQ(within_7[0].at("dte"), 7);
}

TEST_F(WeeklyReviewTest, AnOverrideOnRecordHidesItsEventOverride) {
  const Json warning = parse(R"({"status": "warning", "checks": [
      {"code": "maximum_dte", "status": "warning", "rule_id": "maximum_dte"}]})");
  // AAA's override is stored twice: on its sale event here, and in the override ledger below. The
  // event id links the two, and the review should list them once.
  const Json first = wheel::sell_put("AAA", "20", "1.00", 1, day_plus(30),
                                     {.policy_evaluation = warning, .override_reason = "earnings later"}, env_);
  wheel::sell_put("BBB", "20", "1.00", 1, day_plus(30), {.policy_evaluation = warning, .override_reason = "planned"}, env_);
  wheel::sell_put("CCC", "20", "1.00", 1, day_plus(30), {}, env_);  // no override
  // The sale just made is the last event of the returned record. The reference stays valid because
  // `first` outlives it.
  const Json& event = first.at("events").as_array().back();
  record_warning_overrides(warning, "earnings later", "plan-1",
                           JsonObject{{"event_id", event.at("id")}, {"event", "sell_put"}}, env_);
  // A record without a rule id counts under "unknown".
  record_warning_overrides(parse(R"({"checks": [{"code": "x", "status": "warning"}]})"), "other", "plan-2", nullptr, env_);

  const Json snapshot = review();
  const JsonArray& items = list(snapshot, "policy_exceptions_and_overrides");
  // AAA's event row gives way to its ledger record, BBB has only its event, and CCC has no
  // override. That leaves one event row followed by the two ledger records.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("ticker"), "BBB");
  EXPECT_EQ(items[0].at("reason"), "planned");
  EXPECT_EQ(items[0].at("event"), "sell_put");
  EXPECT_EQ(items[1].at("decision_id"), "plan-1");  // the record itself
  EXPECT_EQ(items[2].at("decision_id"), "plan-2");
  const JsonObject& report = snapshot.at("override_report").as_object();
  // The report counts ledger records only, so BBB's event override is listed above but not
  // included in this total.
  EXPECT_EQ(report.at("total"), 2);
  // The second record's check carries no rule_id, and the expected tally has it under its code,
  // "x".
  EXPECT_EQ(report.at("by_rule"), parse(R"({"maximum_dte": 1, "x": 1})"));
  EXPECT_EQ(report.at("definition"), "Explicit warning overrides with immutable rule snapshots and recorded outcomes.");
}

TEST_F(WeeklyReviewTest, CompletedCyclesAfterThePreviousReviewOnly) {
  complete_cycle("AAA", "20", "22");
  Json snapshot = review();
  EXPECT_TRUE(snapshot.at("previous_review_completed_at").is_null());
  ASSERT_EQ(list(snapshot, "completed_cycles_since_previous_review").size(), 1u);

  // A review completed in the same microsecond as the cycle: the cycle is not after it.
  const Json record = complete_weekly_review(snapshot, "", std::nullopt, env_);
  snapshot = review();
  const Json cycle = wheel::scenario_context("AAA", env_).at("completed_cycles").at(0);
  EXPECT_EQ(snapshot.at("previous_review_completed_at"), record.at("completed_at"));
  // Confirms the tie itself; without it the empty list below could pass for another reason.
  EXPECT_EQ(record.at("completed_at"), cycle.at("completed_at"));
  EXPECT_TRUE(list(snapshot, "completed_cycles_since_previous_review").empty());

  // BBB's cycle now completes a day after the stored review and is listed, while AAA's, still at
  // the review's own time, stays out.
  clock_.advance(std::chrono::hours(24));
  complete_cycle("BBB", "30", "33");
  snapshot = review();
  const JsonArray& later = list(snapshot, "completed_cycles_since_previous_review");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].at("ticker"), "BBB");
  // The listing of stories has every one; the review leaves excluded tickers out.
  EXPECT_EQ(build_cycle_stories(env_).size(), 2u);
  EXPECT_TRUE(list(review({"BBB"}), "completed_cycles_since_previous_review").empty());
}

TEST_F(WeeklyReviewTest, StoryOfAnImportedCycleCountsItsImportedCredits) {
  Json record = wheel::new_record("XYZ");
  // Every parameter is a string, so swapped arguments would compile unnoticed. The order is id,
  // type, day, price, option reference, strike, expiry, fees. The reference ties a closing row to
  // its sale: P1 joins E1 and E2, C1 joins E3 and E4.
  const auto option_row = [](std::string id, std::string type, std::string day, std::string price, std::string ref,
                             std::string strike, std::string expiry, std::string fees) {
    wheel::ImportedHistoryEvent event;
    event.event_id = std::move(id);
    event.account_id = "U1";
    event.broker = "ibkr";
    event.event_type = std::move(type);
    event.event_date = std::move(day);
    event.quantity = 1;
    event.price = std::move(price);
    event.fees = std::move(fees);
    event.source_name = "history.csv";
    event.row_number = 2;
    event.option_ref = std::move(ref);
    event.strike = std::move(strike);
    event.expiry = std::move(expiry);
    return event;
  };
  // The rows are applied to the record in memory in date order, each building on the position left
  // by the one before, and the record is written only after the last.
  wheel::apply_imported_history_event(record, option_row("E1", "sell_put", "2026-01-02", "1.50", "P1", "20", "2026-01-16", "0"), "imp", env_);
  wheel::apply_imported_history_event(record, option_row("E2", "assigned", "2026-01-16", "0", "P1", "20", "2026-01-16", "1"), "imp", env_);
  wheel::apply_imported_history_event(record, option_row("E3", "sell_call", "2026-01-20", "1.00", "C1", "22", "2026-02-20", "0"), "imp", env_);
  wheel::apply_imported_history_event(record, option_row("E4", "called_away", "2026-02-20", "0", "C1", "22", "2026-02-20", "0"), "imp", env_);
  write_record(record);

  const JsonArray stories = build_cycle_stories(env_);
  ASSERT_EQ(stories.size(), 1u);
  const Json& story = stories[0];
  std::vector<std::string> keys;
  for (const auto& entry : story.as_object()) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ticker", "cycle_id", "started_at", "completed_at", "duration_days",
                                            "gross_premium", "realized_option_pnl", "realized_stock_pnl", "fees",
                                            "total_result", "capital_basis", "return_on_committed_capital",
                                            "decision_count", "policy_override_count", "timeline"}));
  EXPECT_EQ(story.at("gross_premium"), "250.00");  // 150 + 100 of imported sales
  // From 2026-01-02 to 2026-02-20: 29 days to the end of January plus 20.
  EXPECT_EQ(story.at("duration_days"), 49);
  // Premium of 250, plus 200 from buying at 20 and selling at 22, less the 1.00 fee, gives 449.00.
  // The basis below is 20 x 100 plus that fee, 2001.00.
  EXPECT_EQ(story.at("total_result"), "449.00");
  EXPECT_EQ(story.at("capital_basis"), "2001.00");
  EXPECT_EQ(story.at("fees"), "1.00");
  // 449 / 2001 = 0.2243878..., rounded to six places as 0.224388. The numerator and denominator
  // are kept beside the result so that it can be checked.
  EXPECT_EQ(story.at("return_on_committed_capital"),
            parse(R"({"value": "0.224388", "formula": "total realized P&L ÷ recorded cycle capital basis",
                      "numerator": "449.00", "denominator": "2001.00"})"));
  const JsonArray& timeline = list(story, "timeline");
  ASSERT_EQ(timeline.size(), 4u);
  // Imported events carry an `import_` prefix in the timeline, so code that matches plain event
  // names will not find them.
  EXPECT_EQ(timeline[0].at("event"), "import_sell_put");
  EXPECT_EQ(timeline[0].as_object().size(), 4u);
}

TEST_F(WeeklyReviewTest, ZeroBasisCycleFoundByItsTimestampsHasNoReturn) {
  Json record = wheel::new_record("OLD");
  // The event names no cycle, so it can be placed only by its timestamp, which falls between the
  // cycle's start and completion.
  JsonObject inside{{"id", "e1"}, {"timestamp", "2025-05-01T10:00:00+00:00"}, {"event", "sell_put"},
                    {"details", JsonObject{{"gross_credit", "75.5"}, {"policy_override_reason", "checked"}}}};
  // The copy keeps the credit and the override reason and is dated a month after the cycle ended.
  // If it were counted, the premium would be 151.00 and the overrides 2.
  JsonObject outside = inside;
  outside["id"] = "e2";
  outside["timestamp"] = "2025-07-01T10:00:00+00:00";
  record.as_object()["events"] = JsonArray{inside, outside};
  record.as_object()["completed_cycles"] = JsonArray{JsonObject{
      {"id", "c1"}, {"started_at", "2025-04-30T00:00:00+00:00"}, {"completed_at", "2025-06-01T00:00:00+00:00"},
      {"realized_option_pnl", "75.5"}, {"realized_stock_pnl", "0"}, {"fees_paid", "0"}, {"capital_basis", "0"},
      {"total_realized_pnl", "75.5"}}};
  write_record(record);

  const JsonArray stories = build_cycle_stories(env_);
  ASSERT_EQ(stories.size(), 1u);
  EXPECT_EQ(stories[0].at("gross_premium"), "75.50");
  EXPECT_EQ(stories[0].at("policy_override_count"), 1);
  EXPECT_EQ(stories[0].at("timeline").as_array().size(), 1u);
  EXPECT_EQ(stories[0].at("duration_days"), 32);
  const Json& ret = stories[0].at("return_on_committed_capital");
  // A zero basis cannot be divided by, so the value is null instead of 0, which would read as a
  // real return of nothing. The denominator is still reported.
  EXPECT_TRUE(ret.at("value").is_null());
  EXPECT_EQ(ret.at("denominator"), "0.00");
}

TEST_F(WeeklyReviewTest, PlansDueByTheReviewDayAndDecisionExceptions) {
  const Json sale = wheel::sell_put("AAA", "20", "1.00", 1, day_plus(30), {}, env_);
  const Json position = wheel::scenario_context("AAA", env_);
  // Cycle, position version and option are copied from the live position, because reading the
  // plans may mark those that no longer match as stale, and the due list needs "today" to remain
  // planned.
  const auto plan = [&](std::string_view id, std::string_view status, const Json& day, std::string_view policy) {
    return JsonObject{{"schema_version", 1},
                      {"id", id},
                      {"ticker", "AAA"},
                      {"cycle_id", position.at("current_cycle").at("id")},
                      {"position_version", position.at("position_version")},
                      {"option_id", sale.at("open_options").at(0).at("id")},
                      {"policy_results", parse(policy)},
                      {"status", status},
                      {"planned_action_date", day},
                      {"created_at", "2026-03-01T00:00:00+00:00"}};
  };
  const char* pass = R"({"status": "pass", "configured": true, "checks": []})";
  (void)mutate_decision_store([&](JsonObject& store) -> Json {
    JsonArray& decisions = store["decisions"].as_array();
    decisions.push_back(plan("today", "planned", day_plus(0), pass));
    decisions.push_back(plan("tomorrow", "planned", day_plus(1), pass));
    decisions.push_back(plan("done", "completed", day_plus(-3), pass));
    decisions.push_back(plan("warned", "stale", day_plus(-3),
                             R"({"status": "warning", "configured": false, "checks": [{"code": "maximum_dte"}]})"));
    return nullptr;
  }, env_);

  const Json snapshot = review();
  const JsonArray& due = list(snapshot, "planned_decisions_due");
  // The review day itself counts as due and the day after does not. "done" and "warned" are past
  // their day, but neither has the status `planned`.
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].at("id"), "today");
  const JsonArray& items = list(snapshot, "policy_exceptions_and_overrides");
  ASSERT_EQ(items.size(), 1u);
  // A stale plan is not due, yet its policy warning is still listed. The three passing plans add
  // no row. The plan's `configured` flag appears here as `policy_configured`.
  EXPECT_EQ(items[0], parse(R"({"decision_id": "warned", "ticker": "AAA", "status": "warning",
                                "policy_configured": false, "checks": [{"code": "maximum_dte"}]})"));
}

TEST_F(WeeklyReviewTest, ReviewRowsListRequiredReviewsThenRecoveryIssues) {
  wheel::own("AAA", 100, "10", {}, env_);
  Json record = testing::load_wheel_record("AAA", env_);
  record.as_object()["review"] = parse(R"({"required": true, "reasons": ["Check the migrated totals."]})");
  write_record(record);
  // The issue is tied to a file name and not to a ticker, so its row is told apart by `record`
  // where the position's row has `ticker`.
  register_recovery_issue("corrupt_json", "journal.json", "journal.json was damaged and isolated.", std::nullopt, env_);

  const Json snapshot = review();
  const JsonArray& rows = list(snapshot, "records_requiring_review_or_recovery");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], parse(R"({"ticker": "AAA", "reasons": ["Check the migrated totals."]})"));
  EXPECT_EQ(rows[1].at("record"), "journal.json");
  EXPECT_EQ(rows[1].at("reason"), "journal.json was damaged and isolated.");
  // The id is derived from the kind and the file name, so it can be computed again here without
  // reading the stored issue.
  EXPECT_EQ(rows[1].at("recovery_issue_id"), Json(recovery_issue_id("corrupt_json", "journal.json")));
}

TEST_F(WeeklyReviewTest, CompletionStoresOneRecordPerKeyAndCountsItOnce) {
  Json snapshot = review();
  snapshot.as_object()["research_review"] =
      parse(R"({"stale_theses": [1, 2], "contradictions": [], "near_verified_catalysts": [3], "rules": {}})");

  const Json first = complete_weekly_review(snapshot, "  Rolled early.\n ", "key-1", env_);
  // The note differs on purpose: a repeated key returns the stored record and ignores the new
  // text.
  const Json again = complete_weekly_review(snapshot, "something else", "key-1", env_);
  EXPECT_EQ(again, first);
  std::vector<std::string> keys;
  for (const auto& entry : first.as_object()) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "id", "mutation_id", "status", "review_date",
                                            "completed_at", "note", "summary"}));
  EXPECT_EQ(first.at("note"), "Rolled early.");
  EXPECT_EQ(first.at("review_date"), "2026-03-10");
  // The summary stores counts instead of rows: two stale theses, no contradictions and one
  // catalyst. `rules` is an object, not a list of findings, and is left out.
  EXPECT_EQ(first.at("summary"),
            parse(R"({"past_expiries": 0, "within_7_days": 0, "within_21_days": 0, "planned_due": 0,
                      "policy_exceptions": 0, "completed_cycles": 0, "missing_data": 0,
                      "research_review": {"stale_theses": 2, "contradictions": 0, "near_verified_catalysts": 1}})"));

  // Without a key every completion is its own record.
  const Json other = complete_weekly_review(review(), "", std::nullopt, env_);
  const Json another = complete_weekly_review(review(), "", std::nullopt, env_);
  EXPECT_NE(other.at("id"), another.at("id"));
  EXPECT_EQ(other.at("summary").at("research_review"), Json(JsonObject{}));
  EXPECT_EQ(read_decision_store(env_).at("weekly_reviews").as_array().size(), 3u);
  // Adding 0 reads the counter without changing it. Four calls succeeded, but the one with the
  // repeated key counted nothing, hence 3.
  EXPECT_EQ(increment_diagnostic("weekly_reviews_completed", 0, std::nullopt, std::nullopt, env_).at("weekly_reviews_completed"), 3);

  // A snapshot of another version, or without its lists, is refused and stores nothing.
  for (const char* bad : {R"({"schema_version": 2, "review_date": "2026-03-10"})", R"({"schema_version": 1})", "[]"}) {
    // The refusal is compared as a pair of field and message, so a failure for some other reason
    // does not pass.
    EXPECT_EQ(testing::refusal([&] { complete_weekly_review(parse(bad), "", std::nullopt, env_); }),
              std::make_pair(std::string("review"), std::string("Weekly review snapshot is invalid.")))
        << bad;
  }
  EXPECT_EQ(read_decision_store(env_).at("weekly_reviews").as_array().size(), 3u);
}

}  // namespace
}  // namespace marrowkit::desk
