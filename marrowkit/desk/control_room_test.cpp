/*
 * Exercises the control-room snapshot from records to JSON. Positions, journal rows and recovery
 * issues are written to a sandbox through the wheel, journal and storage calls, then a snapshot is
 * built over the same environment and its fields compared. Plans, findings and the book enter only
 * through a `ControlRoomSources` value, so a test that leaves it empty sees none of them. Each
 * build runs inside a status pass. The snapshot's day is handed in or read from a manual clock, so
 * days to expiry come out as fixed numbers.
 */
#include "marrowkit/desk/control_room.h"

#include <gtest/gtest.h>

#include "marrowkit/app/validation.h"
#include "marrowkit/journal/trades.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::desk {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// The parse result is used unchecked, so the text must be a valid ISO date; only literals are
// passed.
Date day(std::string_view text) { return *parse_iso_date(text); }
// Counts in calendar days, so month ends carry and a negative count goes back: 2026-06-19 less 22
// days is 2026-05-28.
Date plus(Date base, int count) { return Date{sys_days{base} + days{count}}; }

// Holds the helpers the tests share. Writes and builds both go through the sandbox's `env()`,
// which is why a build sees what the test has just recorded.
class ControlRoomTest : public testing::SandboxTest {
 protected:
  static const JsonObject& object(const Json& value) { return value.as_object(); }
  // Returns a copy, so the text outlives the JSON it came from; the clock test reads from a
  // temporary snapshot.
  static std::string text(const Json& value, std::string_view key) {
    return std::string(value.as_object().at(key).as_string());
  }
  // The pass lasts for this one call. A test may therefore write between two builds, and the
  // second build reads the records anew.
  Json build(Date today, const ControlRoomSources& sources = {}) {
    auto pass = wheel::one_status_pass();
    return build_control_room_snapshot(today, sources, env());
  }
  // The test does not choose a leg's id, so it is read back by the leg's place among the ticker's
  // open options. Call it only after the sale.
  std::string leg_id(std::string_view ticker, std::size_t index = 0) const {
    Json status = wheel::status(ticker, env()).answer();
    return std::string(status.as_object().at("open_options").as_array().at(index).as_object().at("id").as_string());
  }
};

// With no records at all the snapshot keeps its full shape: a reader finds every key, with zeros,
// empty lists or null in place of data.
TEST_F(ControlRoomTest, EmptyWorkspaceHasZeroMetricsAndTheTwoSetupActions) {
  const Json snapshot = build(day("2026-03-05"));
  std::vector<std::string> keys;
  for (const auto& entry : object(snapshot)) keys.emplace_back(entry.key());
  // Comparing the lists checks the order of the keys as well as their presence, so a moved or
  // added key fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "metrics", "definitions", "actions", "decision_inbox",
                                            "policy_findings", "portfolio_monitor", "wheel_positions",
                                            "archived_positions", "journal", "activity", "recovery"}));
  EXPECT_EQ(text(snapshot, "generated_at"), "2026-03-05T00:00:00+00:00");
  // The metrics mix whole counts and amounts; converting each to double lets one comparison cover
  // both kinds.
  for (const auto& [name, value] : object(snapshot).at("metrics").as_object()) {
    EXPECT_EQ(value.to_number<double>(), 0.0) << name;
  }
  EXPECT_EQ(object(snapshot).at("definitions").as_object().size(), 9u);
  const JsonArray& actions = object(snapshot).at("actions").as_array();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(text(actions[0], "title"), "Add your first wheel position");
  EXPECT_EQ(text(actions[1], "title"), "Use the journal for non-wheel trades");
  EXPECT_TRUE(object(snapshot).at("decision_inbox").as_array().empty());
  EXPECT_TRUE(object(snapshot).at("recovery").as_object().at("message").is_null());
  EXPECT_EQ(text(object(snapshot).at("journal"), "canonical_rule"), std::string(CANONICAL_RULE));
}

// Late in the evening, UTC: the snapshot's day is the handed-in clock's,
// whatever the system clock says.
TEST_F(ControlRoomTest, WithoutADayTheSnapshotIsOfTheLocalTodayOfTheClockHandedIn) {
  ManualClock clock(SysTime(sys_days{day("2026-05-20")}) + std::chrono::hours(23));
  // This one pass spans both builds below, so the day they show cannot come from the pass being
  // opened again.
  auto pass = wheel::one_status_pass();
  const Json snapshot = build_control_room_snapshot(std::nullopt, {}, in_sandbox({.clock = &clock}));
  EXPECT_EQ(text(snapshot, "generated_at"), "2026-05-20T00:00:00+00:00");
  // From 23:00 one hour reaches midnight, so the second build must show the next day: the clock is
  // read at each build.
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(text(build_control_room_snapshot(std::nullopt, {}, in_sandbox({.clock = &clock})), "generated_at"),
            "2026-05-21T00:00:00+00:00");
}

// One open position is enough to drop the set-up hints, even though the journal is still empty.
TEST_F(ControlRoomTest, AWheelPositionWithoutJournalTradesAsksForNoJournal) {
  wheel::sell_put("AAPL", "152.5", "2", 1, "2026-06-19", {}, env());
  const Json snapshot = build(day("2026-03-05"));
  for (const Json& a : object(snapshot).at("actions").as_array()) {
    EXPECT_NE(text(a, "title"), "Use the journal for non-wheel trades");
    // Checking the priority too catches a set-up hint under any other title.
    EXPECT_NE(text(a, "priority"), "setup");
  }
}

TEST_F(ControlRoomTest, RecoveryIssueLeadsTheActionsAndAddsTheRankEightItem) {
  register_recovery_issue("corrupt_json", "wheel_X.json", "wheel_X.json could not be read and was isolated for recovery.", std::nullopt, env());
  const Json snapshot = build(day("2026-03-05"));
  const JsonArray& actions = object(snapshot).at("actions").as_array();
  // The workspace is otherwise empty, so the two set-up actions remain and the recovery action
  // makes three.
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(text(actions[0], "title"), "Local data needs recovery review");
  EXPECT_EQ(text(actions[0], "detail"), "1 record was isolated so the rest of the application could open safely.");
  const JsonArray& inbox = object(snapshot).at("decision_inbox").as_array();
  ASSERT_EQ(inbox.size(), 1u);
  // Rank 8 comes after the 7 of a leg whose inputs are missing: a recovery issue leads the actions
  // but not the inbox.
  EXPECT_EQ(object(inbox[0]).at("rank").as_int64(), 8);
  EXPECT_EQ(object(inbox[0]).at("missing_information").as_array().at(0).as_string(), "1 quarantined or recovery record(s)");
  EXPECT_EQ(text(object(snapshot).at("recovery"), "message"), std::string(RECOVERY_NOTICE));
}

// Moves the day of the build around one fixed expiry instead of changing the record. The cases pin
// both sides of two limits: a leg is overdue from one day past expiry but not on the day itself,
// and the review window includes day 21 but not day 22.
TEST_F(ControlRoomTest, ExpiryActionsFollowTheDaysLeft) {
  wheel::sell_put("AAPL", "152.5", "2", 1, "2026-06-19", {}, env());
  struct Case {
    int days_before_expiry;
    std::string priority, title, detail;
    // The rank of the inbox item; actions carry a priority instead.
    std::int64_t rank;
  };
  const Date expiry = day("2026-06-19");
  // An empty title means that no action is expected. At 22 days the leg leaves the actions yet
  // keeps its inbox item, at rank 7.
  const std::vector<Case> cases = {
      {-2, "urgent", "Record the option outcome",
       "Put 152.5 expired 2 days ago. It remains open in quillmarrow until you record expiry, assignment, or a "
       "closing debit.", 1},
      {-1, "urgent", "Record the option outcome",
       "Put 152.5 expired 1 day ago. It remains open in quillmarrow until you record expiry, assignment, or a "
       "closing debit.", 1},
      {0, "urgent", "Expiry decision due soon", "Put 152.5 expires in 0 days.", 2},
      {1, "urgent", "Expiry decision due soon", "Put 152.5 expires in 1 day.", 2},
      {8, "review", "Option entered the review window", "Put 152.5 has 8 days remaining.", 4},
      {21, "review", "Option entered the review window", "Put 152.5 has 21 days remaining.", 4},
      {22, "", "", "", 7},
  };
  for (const auto& c : cases) {
    // The sign turns days left into a day to build for: -2 gives 2026-06-21, two days past expiry,
    // and 21 gives 2026-05-29.
    const Json snapshot = build(plus(expiry, -c.days_before_expiry));
    const JsonArray& actions = object(snapshot).at("actions").as_array();
    // Points into `snapshot`, so it is good only within this turn of the loop.
    const JsonObject* found = nullptr;
    for (const Json& a : actions)
      if (a.as_object().contains("option_id")) found = &a.as_object();
    if (c.title.empty()) {
      EXPECT_EQ(found, nullptr) << c.days_before_expiry;
    } else {
      ASSERT_NE(found, nullptr) << c.days_before_expiry;
      EXPECT_EQ(found->begin()->key(), "ticker");
      EXPECT_EQ(found->at("priority").as_string(), c.priority);
      EXPECT_EQ(found->at("title").as_string(), c.title);
      EXPECT_EQ(found->at("detail").as_string(), c.detail);
    }
    const JsonArray& inbox = object(snapshot).at("decision_inbox").as_array();
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(object(inbox[0]).at("rank").as_int64(), c.rank) << c.days_before_expiry;
    // A put is at risk for contracts × multiplier × strike.
    EXPECT_EQ(object(inbox[0]).at("financial_amount_at_risk").as_double(), 15250.0);
    // No plan covers this leg, so three inputs are missing. In the plan test below, a plan that
    // gives a closing debit, its timestamp and its source leaves none.
    EXPECT_EQ(object(inbox[0]).at("missing_information").as_array().size(), 3u);
    const JsonObject& row = object(object(snapshot).at("wheel_positions").as_array().at(0));
    // The row's count goes negative after expiry and is not held at zero.
    EXPECT_EQ(row.at("dte").as_int64(), c.days_before_expiry);
  }
  // The strike may be a number or text, and 150.0 loses its empty decimals.
  EXPECT_EQ(leg_label(Json(JsonObject{{"type", "call"}, {"strike", 150.0}})), "Call 150");
  EXPECT_EQ(leg_label(Json(JsonObject{{"strike", "97.25"}})), "Option 97.25");
}

// Four open legs and three plans, two of them for the same leg, must give four items: one per leg,
// ordered by rank.
TEST_F(ControlRoomTest, PlansRankTheInboxAndEveryLegHasItsItem) {
  // The 300 shares cost 60,000 and each call below covers 100 of them, which gives the 20,000 at
  // risk expected further down; the 250 strike would have given 25,000.
  wheel::own("MSFT", 300, "200", {}, env());
  wheel::sell_call("MSFT", "250", "3", 1, "2026-08-21", {}, env());
  wheel::sell_call("MSFT", "260", "2", 1, "2026-08-21", {}, env());
  wheel::sell_call("MSFT", "270", "1", 1, "2026-08-21", {}, env());
  wheel::sell_put("NVDA", "100", "2", 1, "2026-08-21", {}, env());
  const Date today = day("2026-07-22");  // 30 days to expiry
  const std::string due_leg = leg_id("NVDA");
  const std::string warned_leg = leg_id("MSFT", 1);

  ControlRoomSources sources;
  // The lambda holds the leg ids by reference, so they must stay in scope until the build has run.
  sources.plans = [&] {
    JsonObject due;
    due["id"] = "plan-due";
    due["option_id"] = due_leg;
    due["status"] = "planned";
    // One day before `today`, which makes the plan due and gives it rank 3.
    due["planned_action_date"] = "2026-07-21";
    due["created_at"] = "2026-07-01T00:00:00+00:00";
    due["input_snapshot"] = JsonObject{{"current_option_closing_debit", "1.10"},
                                       {"input_timestamp", "2026-07-01T00:00:00+00:00"},
                                       {"source", "manual"}};
    // A second plan for the same leg, created a month earlier and listed first. It must lose to
    // the newer one; were it chosen, its December date would not be due.
    JsonObject older = due;
    older["id"] = "plan-older";
    older["created_at"] = "2026-06-01T00:00:00+00:00";
    older["planned_action_date"] = "2026-12-01";
    JsonObject warned;
    warned["id"] = "plan-warning";
    warned["option_id"] = warned_leg;
    warned["status"] = "planned";
    // A week ahead, so not yet due. The warning in its policy results is what lifts this leg to
    // rank 5, ahead of the legs at rank 7.
    warned["planned_action_date"] = "2026-07-29";
    warned["created_at"] = "2026-07-01T00:00:00+00:00";
    warned["policy_results"] = JsonObject{{"status", "warning"}};
    return JsonArray{older, due, warned};
  };
  const Json snapshot = build(today, sources);
  const JsonArray& inbox = object(snapshot).at("decision_inbox").as_array();
  ASSERT_EQ(inbox.size(), 4u);
  EXPECT_EQ(text(inbox[0], "id"), "plan-due");
  EXPECT_EQ(object(inbox[0]).at("rank").as_int64(), 3);
  EXPECT_TRUE(object(inbox[0]).at("missing_information").as_array().empty());
  EXPECT_EQ(text(inbox[1], "id"), "plan-warning");
  EXPECT_EQ(object(inbox[1]).at("rank").as_int64(), 5);
  // The two legs without a plan: rank 7, first leg of MSFT before its third.
  EXPECT_EQ(object(inbox[2]).at("rank").as_int64(), 7);
  EXPECT_EQ(text(inbox[2], "reason"), "Decision inputs are missing or stale.");
  EXPECT_EQ(text(inbox[2], "id"), "option:" + leg_id("MSFT", 0));
  EXPECT_EQ(text(inbox[3], "id"), "option:" + leg_id("MSFT", 2));
  // A call is at risk for the position's raw basis, not its strike.
  EXPECT_EQ(object(inbox[2]).at("financial_amount_at_risk").as_double(), 20000.0);
  std::vector<std::string> keys;
  for (const auto& entry : object(inbox[0])) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "rank", "ticker", "wheel_state", "reason", "expiry", "dte",
                                            "financial_amount_at_risk", "missing_information", "primary_action",
                                            "status", "decision_id", "option_id", "planned_action_date"}));
}

TEST_F(ControlRoomTest, ACallIsAtRiskForWhatItsSharesCost) {
  // 200 × 58.10 + 1.00 of fees = 11,621.00, a per-share basis of 58.105 that
  // rounds to 58.11; calls over all, and over half, of the shares.
  struct Case {
    const char* ticker;
    int contracts;
    double at_risk;
  };
  // Shows that the amount is not taken from the rounded basis: 58.11 × 200 would give 11,622 for
  // KO, and 58.11 × 100 would give 5,811 for PEP.
  const Case cases[] = {{"KO", 2, 11621.0}, {"PEP", 1, 5810.5}};
  for (const Case& c : cases) {
    wheel::OwnOptions own;
    own.fees = "1.00";
    wheel::own(c.ticker, 200, "58.10", own, env());
    wheel::sell_call(c.ticker, "62", "0.85", c.contracts, "2026-08-21", {}, env());
  }
  const Json snapshot = build(day("2026-07-22"));
  const JsonArray& inbox = object(snapshot).at("decision_inbox").as_array();
  ASSERT_EQ(inbox.size(), 2u);
  for (const Case& c : cases) {
    // Looked up by ticker, so the test does not depend on how the two items are ordered.
    const auto item = std::find_if(inbox.begin(), inbox.end(), [&](const Json& i) { return text(i, "ticker") == c.ticker; });
    ASSERT_NE(item, inbox.end()) << c.ticker;
    EXPECT_EQ(object(*item).at("financial_amount_at_risk").as_double(), c.at_risk) << c.ticker;
  }
}

TEST_F(ControlRoomTest, FindingsJoinTheInboxAndAFailingReadFailsTheBuild) {
  ControlRoomSources sources;
  // This finding has neither an id nor a ticker; its inbox id is then made from the rule and the
  // word "book".
  sources.continuous_findings = [](const ControlRoomSources::Book&) {
    return JsonArray{JsonObject{{"rule_id", "drift"}, {"status", "warning"}, {"phase", "continuous"},
                                {"actual", "0.2"}, {"limit", "0.1"}}};
  };
  sources.post_record_findings = [] {
    return JsonArray{JsonObject{{"id", "f1"}, {"ticker", "AAPL"}, {"status", "blocked"}, {"rule_id", "dte"},
                                {"rationale", "DTE above the limit."}}};
  };
  const Json snapshot = build(day("2026-03-05"), sources);
  const JsonArray& inbox = object(snapshot).at("decision_inbox").as_array();
  ASSERT_EQ(inbox.size(), 2u);
  // Equal ranks sort by ticker: the book-wide finding (no ticker) first.
  EXPECT_EQ(text(inbox[0], "id"), "policy-finding:drift:book");
  EXPECT_EQ(text(inbox[0], "reason"), "A continuous operating-policy rule is breached.");
  EXPECT_EQ(text(inbox[0], "trigger_class"), "continuous_policy_breach");
  EXPECT_EQ(text(inbox[1], "id"), "policy-finding:f1:AAPL");
  EXPECT_EQ(text(inbox[1], "trigger_class"), "post_record_policy_breach");
  // The stored finding has no `actual`; the item still has the key, with null.
  EXPECT_TRUE(object(inbox[1]).at("actual").is_null());

  // The findings above stay in place, so the throwing book is the only change. Its error must come
  // through with its own type, and no partial snapshot is returned.
  sources.book = [](Date) -> ControlRoomSources::Book {
    throw FinancialValidationError("classifications", "portfolio-classifications.json is not supported.");
  };
  EXPECT_THROW(build(day("2026-03-05"), sources), FinancialValidationError);
}

TEST_F(ControlRoomTest, JournalPremiumIsMultipliedExactlyAndActivityKeepsTheNewestHundred) {
  journal::NewTrade trade;
  trade.ticker = "MSFT";
  trade.strategy = "income";
  trade.side = "short_call";
  trade.instrument = "option";
  trade.qty = "1";
  trade.open_price = "1.255";
  trade.strike = "300";
  trade.expiry = "2027-01-15";
  journal::add_trade(trade, env());
  wheel::own("AAPL", 100, "150", {}, env());
  // Each round sells a call and buys it back, adding two events and leaving nothing open. With the
  // purchase of the shares that makes 55 × 2 + 1 = 111 events.
  for (int i = 0; i < 55; ++i) {
    wheel::sell_call("AAPL", "200", "1", 1, "2027-01-15", {}, env());
    wheel::buy_to_close("AAPL", "0.5", {}, env());
  }
  const Json snapshot = build(day("2026-12-15"));
  const JsonObject& metrics = object(snapshot).at("metrics").as_object();
  // 1.255 × 1 × 100 = 125.50 (not 1.26 × 100) plus 55 wheel calls of 100.00.
  EXPECT_EQ(metrics.at("gross_premium_collected").as_double(), 5625.5);
  // Only the journal's option is still open, so its 125.50 is the whole amount; the wheel calls
  // have all been closed.
  EXPECT_EQ(metrics.at("open_premium_at_risk").as_double(), 125.5);
  EXPECT_EQ(metrics.at("open_trades").as_int64(), 1);
  const JsonArray& activity = object(snapshot).at("activity").as_array();
  ASSERT_EQ(activity.size(), 100u);  // 111 wheel events and one journal row
  // Neighbours may share a timestamp, hence "not less than" instead of a strict order.
  for (std::size_t i = 1; i < activity.size(); ++i) {
    EXPECT_GE(text(activity[i - 1], "timestamp"), text(activity[i], "timestamp"));
  }
  EXPECT_EQ(object(object(snapshot).at("journal")).at("recent").as_array().size(), 1u);
}

TEST_F(ControlRoomTest, ThePartsAreTheSnapshotWithEachRowItsStatusAndWhatItAdds) {
  wheel::sell_put("AAPL", "152.5", "2", 1, "2026-06-19", {}, env());
  wheel::sell_put("KO", "60", "0.5", 2, "2026-07-17", {}, env());
  wheel::own("MSFT", 10, 300, {}, env());
  const Date today = day("2026-06-10");
  // The second turn runs after one position has changed, to show that the parts and the whole
  // snapshot still agree when only some of the records are new.
  for (int reading = 0; reading < 2; ++reading) {
    SCOPED_TRACE(reading);
    if (reading == 1) wheel::own("KO", 5, 60, {}, env());  // one record changed since the first reading
    // Opened after the write above, so that this turn's pass reads the changed record.
    auto pass = wheel::one_status_pass();
    // Told once, with the rows in place and what each adds, before the rest is read.
    int told = 0;
    const ControlRoomParts parts =
        build_control_room_parts(today, {}, env(), [&](const ControlRoomParts& known, const JsonArray& added) {
          ++told;
          ASSERT_EQ(known.rows.size(), 3u);
          EXPECT_EQ(known.rows[1].first, "KO");
          // Compares addresses, not contents: a row must point into `statuses` and not at a copy.
          EXPECT_EQ(known.rows[1].second, known.statuses->if_contains("KO"));
          EXPECT_EQ(added.size(), 3u);
          // The callback runs before the rest is read, so there is no snapshot for it to use yet.
          EXPECT_TRUE(known.snapshot.is_null());
        });
    EXPECT_EQ(told, 1);
    Json whole = control_room_json(parts);
    // Both builds share one pass and so one reading of the positions; joining the parts must give
    // exactly the whole.
    EXPECT_EQ(whole, build_control_room_snapshot(today, {}, env()));
    const JsonArray& rows = whole.at("wheel_positions").as_array();
    ASSERT_EQ(rows.size(), 3u);
    // AAPL's put: from 10 June to 19 June is 9 days.
    EXPECT_EQ(rows[0].at("dte").as_int64(), 9);
    // MSFT holds shares but no option; its row has an empty list, not a missing key.
    EXPECT_EQ(rows[2].at("option_dtes"), JsonArray{});
  }
}

// Needs no sandbox, since the demonstration takes no environment and reads no records. It has no
// `portfolio_monitor`, unlike a built snapshot, so readers must cope without that key.
TEST(ControlRoomDemo, IsTheFixedSnapshot) {
  const Json demo = demo_control_room_snapshot();
  EXPECT_EQ(demo.as_object().at("generated_at").as_string(), "2026-07-16T12:00:00+00:00");
  EXPECT_FALSE(demo.as_object().contains("portfolio_monitor"));
  const JsonObject& item = demo.as_object().at("decision_inbox").as_array().at(0).as_object();
  EXPECT_EQ(item.at("financial_amount_at_risk").as_double(), 15000.0);
  EXPECT_EQ(demo.as_object().at("actions").as_array().at(0).as_object().at("detail").as_string(),
            "Call 175 expires in 4 days.");
}

}  // namespace
}  // namespace marrowkit::desk
