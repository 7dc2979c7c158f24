// The wheel-ledger routes over a real socket with real record files: a whole
// wheel, replayed idempotency keys, policy-gated option writes and rolls.

#include <gtest/gtest.h>

#include "marrowkit/app/diagnostics.h"
#include "marrowkit/desk/decisions.h"
#include "marrowkit/desk/overrides.h"
#include "marrowkit/desk/policy.h"
#include "marrowkit/portfolio/scenario_comparison.h"
#include "marrowkit/service/routes/wheel_routes.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/api_client.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {
namespace {

using namespace marrowkit::service;

// Events are appended, so the last is the newest. The list must not be empty, and the reference
// points into status, so status has to outlive its use.
const Json& newest_event(const Json& status) { return status.at("events").as_array().back(); }

// extra is pasted in just before the closing brace, so it must begin with a comma and leave the
// brace out. For KO, call, 65, 1 the body asks for one 65 call at a premium fixed at 1.00.
std::string option_body(const std::string& ticker, const std::string& type, int strike, int contracts,
                        const std::string& expiry, const std::string& extra = "") {
  return R"({"ticker":")" + ticker + R"(","option_type":")" + type + R"(","strike":)" + std::to_string(strike) +
         R"(,"premium":1.00,"contracts":)" + std::to_string(contracts) + R"(,"expiry":")" + expiry + "\"" + extra +
         "}";
}

class WheelRoutesTest : public LiveApiTest {
 protected:
  std::int64_t counter(std::string_view name) {
    return app::export_design_partner_diagnostics(env()).at("counts").at(name).as_int64();
  }
  std::size_t event_count(std::string_view ticker) { return wheel::status(ticker, env()).json().at("events").as_array().size(); }
  // The answer's snapshot shows the position as its record file now holds it.
  void expect_snapshot_matches_record(const ApiReply& reply, const std::string& ticker) {
    ASSERT_EQ(reply.status, 200) << write_json(reply.body, {});
    const Json& result = reply.body.at("result");
    Json record = wheel::status(ticker, env()).json();
    EXPECT_EQ(result.at("events").as_array().size(), record.at("events").as_array().size());
    EXPECT_EQ(result.at("shares"), record.at("shares"));
    const Json& snapshot = reply.body.at("snapshot");
    bool shown = false;
    for (const auto& row : snapshot.at("wheel_positions").as_array()) {
      if (row.at("ticker") == Json(ticker)) {
        shown = true;
        // Shares are compared only where the row gives them, because a snapshot may shorten the
        // changed row and leave them to result.
        if (const Json* shares = row.as_object().if_contains("shares")) { EXPECT_EQ(*shares, record.at("shares")); }
      }
    }
    bool archived = record.as_object().if_contains("archived") && record.at("archived") == Json(true);
    // An archived position must be missing from the snapshot and one that is not archived must be
    // present. Comparing shown with the opposite of archived covers both in one line.
    EXPECT_EQ(shown, !archived) << write_json(snapshot.at("wheel_positions"), {});
  }

  std::string newest_open_leg(const std::string& ticker) {
    Json record = wheel::status(ticker, env()).json();
    const auto& legs = record.at("open_options").as_array();
    // This relies on legs being listed in the order they were opened, so that the last is the
    // newest. An empty string stands for no open leg; the ID is copied because record ends with
    // this function.
    return legs.empty() ? "" : std::string(legs.back().at("id").as_string());
  }
};

// Shares run 100, 200 after the put is assigned, 0 after the calls take them away, and 200 again
// after the undo. A contract stands for 100 shares.
TEST_F(WheelRoutesTest, AWholeWheelAnswersSnapshotsThatMatchTheRecords) {
  // The ticker goes in as aapl and is kept as AAPL. There is no plan behind this write, so
  // linked_decision is null.
  auto own = post_key("/api/portfolio/shares", R"({"ticker":"aapl","shares":100,"basis":150})", "w-own");
  expect_snapshot_matches_record(own, "AAPL");
  EXPECT_EQ(own.body.at("linked_decision"), Json(nullptr));

  auto put = post_key("/api/portfolio/options", option_body("AAPL", "put", 140, 1, day_from_today(20)), "w-put");
  expect_snapshot_matches_record(put, "AAPL");

  auto assigned = post_key("/api/portfolio/AAPL/events",
                           R"({"action":"assigned","option_id":")" + newest_open_leg("AAPL") + R"("})", "w-assign");
  expect_snapshot_matches_record(assigned, "AAPL");
  EXPECT_EQ(wheel::status("AAPL", env()).json().at("shares"), Json(200));

  // Two contracts cover the 200 shares now held; the put has gone with its assignment.
  auto call = post_key("/api/portfolio/options", option_body("AAPL", "call", 160, 2, day_from_today(20)), "w-call");
  expect_snapshot_matches_record(call, "AAPL");

  // No option_id is sent. The call is the one open leg at this point, so the roll cannot mean
  // another.
  auto roll = post_key("/api/portfolio/AAPL/rolls",
                       R"({"close_price":0.50,"replacement_strike":165,"replacement_expiry":")" + day_from_today(27) +
                           R"(","replacement_credit":1.80,"replacement_contracts":2})",
                       "w-roll");
  expect_snapshot_matches_record(roll, "AAPL");

  auto away = post_key("/api/portfolio/AAPL/events", R"({"action":"called_away"})", "w-away");
  expect_snapshot_matches_record(away, "AAPL");
  EXPECT_EQ(wheel::status("AAPL", env()).json().at("shares"), Json(0));

  // The undo takes back the newest event, the calling away, so the shares return. That is why the
  // archive below needs a confirmation for open holdings as well.
  auto undo = post_key("/api/portfolio/AAPL/undo", R"({"reason":"entered too early"})", "w-undo");
  expect_snapshot_matches_record(undo, "AAPL");
  EXPECT_EQ(wheel::status("AAPL", env()).json().at("shares"), Json(200));

  // The control room reads what the writes answered.
  auto room = send("GET", "/api/control-room");
  ASSERT_EQ(room.status, 200);
  // A window holding that snapshot is sent only the rows a write changed.
  const std::string tag = room.header("x-snapshot-tag");
  ASSERT_FALSE(tag.empty());
  auto more = send("POST", "/api/portfolio/shares", R"({"ticker":"MSFT","shares":10,"basis":300})",
                   {{"Idempotency-Key", "w-more"}, {"X-Snapshot-Held", tag}});
  ASSERT_EQ(more.status, 200);
  // The header names the held snapshot and then where each of the two rows comes from: 0 is row 0
  // of the held snapshot, result is this reply's result. Row 0 is therefore sent as null, and row
  // 1 comes without the ticker, which result already has.
  EXPECT_EQ(more.header("x-snapshot-rows"), tag + ";0,result");
  EXPECT_TRUE(more.body.at("snapshot").at("wheel_positions").at(0).is_null());
  EXPECT_EQ(more.body.at("result").at("ticker"), "MSFT");
  EXPECT_FALSE(more.body.at("snapshot").at("wheel_positions").at(1).as_object().contains("ticker"));
  EXPECT_EQ(room.body.at("wheel_positions").as_array().size(), 1u);
  EXPECT_TRUE(room.body.as_object().contains("features"));
  EXPECT_TRUE(room.body.as_object().contains("portfolio_monitor"));

  // Archiving asks for the ticker exactly, then for open holdings too.
  auto lower = send("DELETE", "/api/portfolio/AAPL", "", {{"X-Confirm-Record", "aapl"}});
  EXPECT_EQ(lower.status, 422);
  EXPECT_EQ(field_message(lower, "confirmation"), "Confirm destructive archival by sending AAPL.");
  auto held = send("DELETE", "/api/portfolio/AAPL", "", {{"X-Confirm-Record", "AAPL"}});
  EXPECT_EQ(held.status, 422);
  auto archived = send("DELETE", "/api/portfolio/AAPL", "", {{"X-Confirm-Record", "AAPL"}, {"X-Confirm-Open", "AAPL"}});
  expect_snapshot_matches_record(archived, "AAPL");
  auto back = send("POST", "/api/portfolio/AAPL/unarchive");
  expect_snapshot_matches_record(back, "AAPL");
}

// A row of the figures shape as the whole row gives it: every member but
// the events, then each event's day and figures after it.
Json figures_of(const Json& whole) {
  // Members are copied in the order the whole row gives them and event_figures goes last. The
  // callers compare written text, so the order of members can matter as well as their values.
  JsonObject row;
  JsonArray figures;
  for (const auto& member : whole.as_object()) {
    if (member.key() != "events") {
      row[member.key()] = member.value();
      continue;
    }
    for (const auto& event : member.value().as_array()) {
      const Json* after = event.as_object().if_contains("after");
      // An event without an after object has no figures to give and is passed over, so
      // event_figures can be shorter than events.
      if (!after || !after->is_object()) continue;
      const Json* effective = event.as_object().if_contains("effective_date");
      figures.push_back(JsonObject{{"timestamp", event.at("timestamp")},
                                   {"day", effective ? *effective : event.at("date")},
                                   {"gross_premium_collected", after->at("gross_premium_collected")},
                                   {"realized_option_pnl", after->at("realized_option_pnl")},
                                   {"realized_stock_pnl", after->at("realized_stock_pnl")}});
    }
  }
  row["event_figures"] = std::move(figures);
  return row;
}

TEST_F(WheelRoutesTest, TheWindowIsSentFiguresInPlaceOfEventsAndReadsOnePositionsEventsOnItsOwn) {
  // KO ends up with two events and is row 0; PEP has one and is row 1. The checks below rest on
  // that order.
  ASSERT_EQ(post_key("/api/portfolio/shares", R"({"ticker":"KO","shares":100,"basis":60})", "f-1").status, 200);
  ASSERT_EQ(post_key("/api/portfolio/options", option_body("KO", "call", 65, 1, day_from_today(20)), "f-2").status, 200);
  ASSERT_EQ(post_key("/api/portfolio/options", option_body("PEP", "put", 150, 1, day_from_today(20)), "f-3").status, 200);
  const ApiHeaders figures = {{"X-Snapshot-Shape", "figures"}};

  // The same snapshot either way, each row's events standing as their figures.
  auto whole = send("GET", "/api/control-room");
  auto shaped = send("GET", "/api/control-room", "", figures);
  ASSERT_EQ(shaped.status, 200);
  EXPECT_EQ(whole.header("x-snapshot-shape"), "");
  EXPECT_EQ(shaped.header("x-snapshot-shape"), "figures");
  // Only wheel_positions is replaced, so the rest of the snapshot must come out the same with and
  // without the shape header.
  JsonObject expected = whole.body.as_object();
  JsonArray rows;
  for (const auto& row : whole.body.at("wheel_positions").as_array()) rows.push_back(figures_of(row));
  expected["wheel_positions"] = std::move(rows);
  EXPECT_EQ(write_json(shaped.body, {}), write_json(Json(expected), {}));
  EXPECT_EQ(shaped.body.at("wheel_positions").at(0).at("event_figures").as_array().size(), 2u);

  // A write: its result in the same shape, the rows held left out as before.
  ApiHeaders held = figures;
  // The tag is the shaped snapshot's, not the whole one's, as the rows left out are to be filled
  // from what the client really holds.
  held.emplace_back("X-Snapshot-Held", shaped.header("x-snapshot-tag"));
  held.emplace_back("Idempotency-Key", "f-4");
  auto write = send("POST", "/api/portfolio/shares", R"({"ticker":"PEP","shares":100,"basis":150})", held);
  ASSERT_EQ(write.status, 200);
  EXPECT_EQ(write.header("x-snapshot-rows"), shaped.header("x-snapshot-tag") + ";0,result");
  EXPECT_EQ(write_json(write.body.at("result"), {}), write_json(figures_of(wheel::status("PEP", env()).json()), {}));

  // One position's events, without the figures before and after each.
  auto events = send("GET", "/api/portfolio/ko/events");
  ASSERT_EQ(events.status, 200);
  EXPECT_EQ(events.body.at("ticker"), "KO");
  const Json status = wheel::status("KO", env()).json();
  const JsonArray& stored = status.at("events").as_array();
  ASSERT_EQ(events.body.at("events").as_array().size(), stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    JsonObject bare = stored[i].as_object();
    bare.erase("before");
    bare.erase("after");
    EXPECT_EQ(write_json(events.body.at("events").at(i), {}), write_json(Json(bare), {}));
  }
  EXPECT_EQ(events.body.at("completed_cycles"), Json(JsonArray{}));
  auto missing = send("GET", "/api/portfolio/NOPE/events");
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.body.at("detail"), "Wheel record NOPE could not be loaded.");
}

TEST_F(WheelRoutesTest, AReplayedKeyChangesNothingAndCountsNothingAgain) {
  const std::string body = R"({"ticker":"KO","shares":50,"basis":60})";
  auto first = post_key("/api/portfolio/shares", body, "same-key");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(counter("positions_imported_manually"), 1);
  EXPECT_EQ(counter("onboarding_completed"), 1);
  // The key is remembered with its write: the second request answers as the first did, with 50
  // shares and not 100, one event and no counter moved.
  auto again = post_key("/api/portfolio/shares", body, "same-key");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(event_count("KO"), 1u);
  EXPECT_EQ(again.body.at("result").at("shares"), Json(50));
  // A second lot of the same ticker is no new position.
  ASSERT_EQ(post_key("/api/portfolio/shares", body, "second-lot").status, 200);
  // A new key makes this a real write, the second event, yet both counters stay at 1 because KO
  // was already a position and onboarding is complete.
  EXPECT_EQ(counter("positions_imported_manually"), 1);
  EXPECT_EQ(counter("onboarding_completed"), 1);

  // A correction counts once per key.
  std::string lot = std::string(wheel::status("KO", env()).json().at("share_lots").as_array().front().at("id").as_string());
  // KO has two lots by now, so the correction names the one it changes. Both requests carry fix-1
  // and add one event between them: two purchases and one correction make 3.
  const std::string edit_lot = R"({"shares":60,"basis":61,"reason":"broker statement","lot_id":")" + lot + "\"}";
  ASSERT_EQ(send("PUT", "/api/portfolio/KO/shares", edit_lot, {{"Idempotency-Key", "fix-1"}}).status, 200);
  ASSERT_EQ(send("PUT", "/api/portfolio/KO/shares", edit_lot, {{"Idempotency-Key", "fix-1"}}).status, 200);
  EXPECT_EQ(counter("corrections_performed"), 1);
  EXPECT_EQ(event_count("KO"), 3u);

  auto long_key = post_key("/api/portfolio/shares", body, std::string(129, 'k'));
  EXPECT_EQ(long_key.status, 422);
  EXPECT_EQ(field_message(long_key, "idempotency_key"), "Use a non-empty idempotency key of 128 characters or fewer.");
  // KO has no open option, yet the answer is about the missing price, so the price is asked for
  // before a leg is looked up.
  auto close = post_key("/api/portfolio/KO/events", R"({"action":"buy_to_close"})", "no-price");
  EXPECT_EQ(close.status, 409);
  EXPECT_EQ(close.body.at("detail"), Json("Closing price is required for a buy-to-close event."));
  EXPECT_EQ(event_count("KO"), 3u);
}

// An undo the ledger cannot make answers 409 with its sentence each time it
// is sent, its key repeated or not, and writes nothing.
TEST_F(WheelRoutesTest, AnUndoConflictSentAgainUnderItsKeyIsTheSameConflict) {
  struct Case {
    std::string ticker;
    std::string detail;
  };
  ASSERT_EQ(post_key("/api/portfolio/shares", R"({"ticker":"KO","shares":10,"basis":60})", "c-own").status, 200);
  // KO's one purchase is entered and taken back, which leaves nothing a further undo could
  // reverse. NOPE has no record at all.
  ASSERT_EQ(post_key("/api/portfolio/KO/undo", R"({"reason":"entered twice"})", "c-undo").status, 200);
  for (const Case& c : {Case{"NOPE", "Wheel position NOPE was not found."},
                        Case{"KO", "The most recent event cannot be reversed automatically."}}) {
    SCOPED_TRACE(c.ticker);
    const std::size_t events = c.ticker == "KO" ? event_count("KO") : 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The key c-again goes out four times over two tickers. Each ticker keeps getting its own
      // sentence, so one position's conflict must not be handed out for another.
      auto refused = post_key("/api/portfolio/" + c.ticker + "/undo", R"({"reason":"once more"})", "c-again");
      EXPECT_EQ(refused.status, 409);
      EXPECT_EQ(refused.body, Json(JsonObject{{"detail", c.detail}}));
    }
    if (c.ticker == "KO") EXPECT_EQ(event_count("KO"), events);
    else EXPECT_TRUE(wheel::status("NOPE", env()).is_conflict());
  }
}

// The clock of the service's wiring stamps and dates each wheel write, read
// again at every request.
TEST_F(WheelRoutesTest, WheelWritesTakeTheirStampAndDayFromTheWiringsClock) {
  platform::ManualClock manual(*platform::parse_timestamp("2031-07-14T22:10:30.125000+00:00"));
  // The environment keeps a pointer to the clock, not a copy, so moving manual on below changes
  // the time the next request sees.
  wiring().env.clock = &manual;
  ASSERT_EQ(post_key("/api/portfolio/shares", R"({"ticker":"KO","shares":100,"basis":50})", "m-own").status, 200);
  // 22:10 plus three hours is 01:10 on the 15th in UTC, so both the stamp and the date have to
  // change.
  manual.advance(std::chrono::hours(3));  // the next day
  auto call = post_key("/api/portfolio/options", option_body("KO", "call", 60, 1, "2031-08-15"), "m-call");
  ASSERT_EQ(call.status, 200) << write_json(call.body, {});

  const Json record = wheel::status("KO", wiring().env).json();
  const JsonArray& events = record.at("events").as_array();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("timestamp"), "2031-07-14T22:10:30.125000+00:00");
  EXPECT_EQ(events[0].at("date"), "2031-07-14");
  EXPECT_EQ(events[1].at("timestamp"), "2031-07-15T01:10:30.125000+00:00");
  EXPECT_EQ(events[1].at("date"), "2031-07-15");
  EXPECT_EQ(events[1].at("effective_date"), "2031-07-15");
  // manual ends with this body and the wiring does not, so the pointer is taken out again.
  wiring().env = env();
}

// Pass, warning refused without a reason, warning overridden with and
// without a decision, blocked; replays audit and count nothing again.
TEST_F(WheelRoutesTest, GatedOptionsPassWarnBlockAndAuditOneOverridePerWrite) {
  const std::string near = day_from_today(20);
  const std::string far = day_from_today(200);  // beyond the policy's 60 days: a warning
  // No policy saved: a pass, and an override reason then counts but audits nothing.
  auto pass = post_key("/api/portfolio/options", option_body("MSFT", "put", 100, 1, near, R"(,"override_reason":"habit")"),
                       "g-pass");
  ASSERT_EQ(pass.status, 200) << write_json(pass.body, {});
  EXPECT_EQ(newest_event(pass.body.at("result")).at("details").at("policy").at("status"), Json("pass"));
  // The count goes up for a reason given, even though there was no warning to override; the audit
  // list, checked next, stays empty.
  EXPECT_EQ(counter("policy_overrides"), 1);
  EXPECT_TRUE(desk::list_overrides(env()).empty());

  // One put at 100 is an obligation of 10,000 and two make 20,000, which does not go over this
  // limit. The warning that follows therefore comes from the expiry alone.
  desk::update_operating_policy(parse_json_or_throw(R"({"max_assignment_obligation_per_ticker": 20000})"), env());
  auto refused = post_key("/api/portfolio/options", option_body("MSFT", "put", 100, 1, far), "g-warn");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(field_message(refused, "override_reason"), "Record why you are overriding the policy warning.");

  // The decision is looked up before the write. A wrong ID is refused on its own field, although
  // the reason given would do.
  auto missing = post_key("/api/portfolio/options",
                          option_body("MSFT", "put", 100, 1, far, R"(,"override_reason":"wide","decision_id":"nope")"),
                          "g-missing");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(field_message(missing, "decision_id"),
            "The policy warning override references a decision that does not exist.");

  // Overridden without a decision: audited under the event.
  auto overridden =
      post_key("/api/portfolio/options", option_body("MSFT", "put", 100, 1, far, R"(,"override_reason":"longer runway")"),
               "g-over");
  ASSERT_EQ(overridden.status, 200) << write_json(overridden.body, {});
  std::string event_id(newest_event(overridden.body.at("result")).at("id").as_string());
  ASSERT_EQ(desk::list_overrides(env()).size(), 1u);
  // With no plan to file it under, the audit gets an ID made from the option event, so it can be
  // traced back to the write.
  EXPECT_EQ(desk::list_overrides(env()).front().at("decision_id"), Json("direct-option:" + event_id));
  // 1 for the passing write with a reason and 1 for this one; the two refusals in between count
  // nothing.
  EXPECT_EQ(counter("policy_overrides"), 2);
  auto replay =
      post_key("/api/portfolio/options", option_body("MSFT", "put", 100, 1, far, R"(,"override_reason":"longer runway")"),
               "g-over");
  ASSERT_EQ(replay.status, 200);
  EXPECT_EQ(desk::list_overrides(env()).size(), 1u);
  EXPECT_EQ(counter("policy_overrides"), 2);
  EXPECT_EQ(event_count("MSFT"), 2u);

  // Overridden with a decision: audited under it, and the write completes it.
  Json position = wheel::scenario_context("MSFT", env());
  std::string leg(position.at("open_options").as_array().front().at("id").as_string());
  // The decision is made from a comparison of an open leg, so a leg is picked and its scenarios
  // are compared first.
  Json comparison = portfolio::compare_scenarios(position, parse_json_or_throw(R"({"option_id":")" + leg + "\"}"), std::nullopt, env());
  Json plan = desk::create_decision(position, comparison, JsonObject{}, "hold", "Add a second put", near, std::nullopt, env());
  std::string plan_id(plan.at("id").as_string());
  const std::string decided =
      option_body("MSFT", "put", 90, 1, far, R"(,"override_reason":"planned ladder","decision_id":")" + plan_id + "\"");
  auto linked = post_key("/api/portfolio/options", decided, "g-plan");
  ASSERT_EQ(linked.status, 200) << write_json(linked.body, {});
  ASSERT_TRUE(linked.body.at("linked_decision").is_object()) << write_json(linked.body, {});
  EXPECT_EQ(linked.body.at("linked_decision").at("status"), Json("completed"));
  ASSERT_EQ(desk::list_overrides(env()).size(), 2u);
  EXPECT_EQ(desk::list_overrides(env()).back().at("decision_id"), Json(plan_id));
  EXPECT_EQ(counter("plans_completed"), 1);
  auto linked_again = post_key("/api/portfolio/options", decided, "g-plan");
  ASSERT_EQ(linked_again.status, 200);
  EXPECT_EQ(desk::list_overrides(env()).size(), 2u);
  EXPECT_EQ(counter("policy_overrides"), 3);
  EXPECT_EQ(counter("plans_completed"), 1);

  // Blocked: three puts of 100 over the 20,000 obligation limit; nothing written.
  auto blocked = post_key("/api/portfolio/options",
                          option_body("MSFT", "put", 100, 3, near, R"(,"override_reason":"try anyway")"), "g-block");
  // A reason gets past a warning but not past a block: 3 x 100 x 100 = 30,000 is refused with one
  // given. The 3 events are the three puts written before.
  EXPECT_EQ(blocked.status, 422);
  EXPECT_EQ(field_message(blocked, "policy"), "This option is blocked by the recorded operating policy.");
  EXPECT_EQ(event_count("MSFT"), 3u);
  EXPECT_EQ(counter("policy_overrides"), 3);
}

TEST_F(WheelRoutesTest, AnEvaluationGoneStaleIsRefusedWithAConflict) {
  ASSERT_EQ(post_key("/api/portfolio/shares", R"({"ticker":"IBM","shares":100,"basis":120})", "s1").status, 200);
  // The hook runs between the policy's evaluation and the write. Writing through wheel::own
  // changes the record at just that point, so the evaluation no longer describes it.
  wiring().before_gated_write = [this](std::string_view ticker) {
    // Another program writes to the position after the policy looked at it.
    (void)wheel::own(ticker, 100, "121", {}, env());
  };
  auto stale = post_key("/api/portfolio/options", option_body("IBM", "call", 130, 1, day_from_today(20)), "stale");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body.at("detail"), Json(std::string(POSITION_CHANGED_MESSAGE)));
  EXPECT_TRUE(wheel::status("IBM", env()).json().at("open_options").as_array().empty());
}

// The policy evaluations stored on a roll event, one per leg.
JsonArray stored_evaluations(const Json& status) {
  // The policy member may be one evaluation or an array of them; both come back as an array so
  // that callers can count and index them alike.
  const Json& policy = newest_event(status).at("details").at("policy");
  if (policy.is_array()) return policy.as_array();
  return JsonArray{policy};
}

// Gives nullptr when no check has the code, so callers test it first. The pointer reaches into
// evaluation, which must outlive it.
const Json* check_of(const Json& evaluation, std::string_view code) {
  for (const auto& check : evaluation.at("checks").as_array()) {
    if (check.at("code") == Json(code)) return &check;
  }
  return nullptr;
}

TEST_F(WheelRoutesTest, SingleRollsEvaluateTheRolledLegsType) {
  const std::string expiry = day_from_today(20);
  // T has a put and a call open, the call opened last. That lets the test tell whether the type
  // comes from the leg named by option_id or simply from the first one.
  ASSERT_EQ(post_key("/api/portfolio/shares", R"({"ticker":"T","shares":100,"basis":20})", "t-own").status, 200);
  ASSERT_EQ(post_key("/api/portfolio/options", option_body("T", "put", 18, 1, expiry), "t-put").status, 200);
  ASSERT_EQ(post_key("/api/portfolio/options", option_body("T", "call", 22, 1, expiry), "t-call").status, 200);
  std::string call_id = newest_open_leg("T");
  const std::string roll = R"({"close_price":0.10,"replacement_strike":23,"replacement_expiry":")" +
                           day_from_today(27) + R"(","replacement_credit":0.50,"replacement_contracts":1,"option_id":")" +
                           call_id + "\"}";

  // Without a saved policy a position without open legs is the ledger's to refuse.
  ASSERT_EQ(post_key("/api/portfolio/shares", R"({"ticker":"VZ","shares":10,"basis":40})", "vz-own").status, 200);
  auto unpoliced = post_key("/api/portfolio/VZ/rolls", roll, "vz-roll-0");
  // The roll names T's call, which is no leg of VZ. The ledger refuses it, and the empty
  // option_type message shows that no check of the candidate's type came first.
  EXPECT_EQ(unpoliced.status, 422);
  EXPECT_TRUE(field_message(unpoliced, "option_type").empty());
  EXPECT_EQ(event_count("VZ"), 1u);

  // An empty object is enough to save a policy. From here on the candidate is evaluated before the
  // ledger sees the roll, which moves the refusal for VZ to option_type.
  desk::update_operating_policy(parse_json_or_throw("{}"), env());
  auto rolled = post_key("/api/portfolio/T/rolls", roll, "t-roll");
  ASSERT_EQ(rolled.status, 200) << write_json(rolled.body, {});
  JsonArray evaluations = stored_evaluations(rolled.body.at("result"));
  ASSERT_EQ(evaluations.size(), 1u);
  EXPECT_EQ(evaluations[0].at("candidate").at("option_type"), Json("call"));
  EXPECT_EQ(evaluations[0].at("candidate").at("strike"), Json("23.00"));

  // With one, the candidate of a position without open legs has no type.
  auto untyped = post_key("/api/portfolio/VZ/rolls", roll, "vz-roll");
  EXPECT_EQ(untyped.status, 422);
  EXPECT_EQ(field_message(untyped, "option_type"), "Choose call or put.");
}

// Two puts rolled at once: the second replacement is measured with the first
// one's obligation already committed.
class MultiLegRollTest : public WheelRoutesTest {
 protected:
  // EXPECT and not ASSERT, because ASSERT returns from the function in a way a constructor does
  // not allow.
  MultiLegRollTest() {
    EXPECT_EQ(post_key("/api/portfolio/options", option_body("PEP", "put", 50, 1, day_from_today(10)), "p1").status, 200);
    EXPECT_EQ(post_key("/api/portfolio/options", option_body("PEP", "put", 45, 1, day_from_today(10)), "p2").status, 200);
    Json position = wheel::status("PEP", env()).json();
    for (const auto& leg : position.at("open_options").as_array()) {
      legs_.emplace_back(leg.at("id").as_string());
    }
  }

  // The leg IDs are those read in the constructor, so after a successful roll the same body names
  // closed legs. extra follows the legs array and must start with a comma.
  std::string body(const std::string& extra = "", int dte = 30) const {
    std::string expiry = day_from_today(dte);
    std::string text = R"({"legs":[)";
    for (std::size_t i = 0; i < legs_.size(); ++i) {
      text += std::string(i ? "," : "") + R"({"option_id":")" + legs_[i] +
              R"(","close_price":0.20,"replacement_strike":50,"replacement_expiry":")" + expiry +
              R"(","replacement_premium":1.10,"replacement_contracts":1})";
    }
    return text + "]" + extra + "}";
  }

  std::vector<std::string> legs_;
};

TEST_F(MultiLegRollTest, TheRunningCommitmentReachesTheSecondLeg) {
  // 5,000 per replacement: the first fits an 8,000 budget, the second does not.
  desk::update_operating_policy(parse_json_or_throw(R"({"total_cash_collateral_budget": 8000})"), env());
  // The second leg brings the total to 10,000. One blocked leg refuses the whole roll, so nothing
  // is written for the first either and the record keeps its 2 events.
  auto blocked = post_key("/api/portfolio/PEP/rolls/multi-leg", body(), "m-block");
  EXPECT_EQ(blocked.status, 422);
  EXPECT_EQ(field_message(blocked, "policy"), "This replacement is blocked by the recorded operating policy.");
  EXPECT_EQ(event_count("PEP"), 2u);

  // 10,000 is exactly what both replacements need, so a total equal to the budget passes.
  desk::update_operating_policy(parse_json_or_throw(R"({"total_cash_collateral_budget": 10000})"), env());
  auto rolled = post_key("/api/portfolio/PEP/rolls/multi-leg", body(), "m-roll");
  ASSERT_EQ(rolled.status, 200) << write_json(rolled.body, {});
  JsonArray evaluations = stored_evaluations(rolled.body.at("result"));
  ASSERT_EQ(evaluations.size(), 2u);
  const Json* first = check_of(evaluations[0], "total_cash_collateral_budget");
  const Json* second = check_of(evaluations[1], "total_cash_collateral_budget");
  ASSERT_TRUE(first && second) << write_json(evaluations, {});
  // The puts being closed would tie up 5,000 and 4,500, yet the first figure is 5,000 alone: the
  // legs rolled away are not counted beside their replacements.
  EXPECT_EQ(first->at("actual"), Json("5000.00"));
  EXPECT_EQ(second->at("actual"), Json("10000.00"));
  // Two legs closed and two opened leave two, and the roll is recorded as one event, the third.
  EXPECT_EQ(wheel::status("PEP", env()).json().at("open_options").as_array().size(), 2u);
  EXPECT_EQ(counter("policy_overrides"), 0);

  // The replay finds its legs closed; it answers the recorded roll all the same.
  auto replay = post_key("/api/portfolio/PEP/rolls/multi-leg", body(), "m-roll");
  ASSERT_EQ(replay.status, 200) << write_json(replay.body, {});
  EXPECT_EQ(event_count("PEP"), 3u);
  expect_snapshot_matches_record(replay, "PEP");
}

TEST_F(MultiLegRollTest, WarningsNeedAReasonBeforeAnythingIsWritten) {
  desk::update_operating_policy(parse_json_or_throw("{}"), env());
  const int beyond_policy = 200;
  // Two characters do not count as a reason and get the same sentence as a missing one.
  auto short_reason = post_key("/api/portfolio/PEP/rolls/multi-leg", body(R"(,"override_reason":"ok")", beyond_policy),
                               "m-short");
  EXPECT_EQ(short_reason.status, 422);
  EXPECT_EQ(field_message(short_reason, "override_reason"), "Record why you are overriding the policy warning.");
  auto unknown = post_key("/api/portfolio/PEP/rolls/multi-leg",
                          body(R"(,"override_reason":"earnings gap","decision_id":"nope")", beyond_policy), "m-nope");
  EXPECT_EQ(field_message(unknown, "decision_id"),
            "The policy warning override references a decision that does not exist.");
  EXPECT_EQ(event_count("PEP"), 2u);
  EXPECT_TRUE(desk::list_overrides(env()).empty());

  auto overridden = post_key("/api/portfolio/PEP/rolls/multi-leg", body(R"(,"override_reason":"earnings gap")", beyond_policy),
                             "m-over");
  ASSERT_EQ(overridden.status, 200) << write_json(overridden.body, {});
  // One audit per warned leg, all against the one roll event, and no counter.
  std::string event_id(newest_event(overridden.body.at("result")).at("id").as_string());
  JsonArray audits = desk::list_overrides(env());
  // The size is only bounded from below; the replay is then held to whatever number was found
  // here.
  ASSERT_GE(audits.size(), 2u);
  for (const auto& audit : audits) EXPECT_EQ(audit.at("outcome").at("event_id"), Json(event_id));
  // Unlike a single option with a reason, which raises this counter, an overridden multi-leg roll
  // leaves it at 0.
  EXPECT_EQ(counter("policy_overrides"), 0);
  ASSERT_EQ(post_key("/api/portfolio/PEP/rolls/multi-leg", body(R"(,"override_reason":"earnings gap")", beyond_policy),
                     "m-over")
                .status,
            200);
  EXPECT_EQ(desk::list_overrides(env()).size(), audits.size());

  // A leg that is not open gives an untyped candidate.
  auto closed = post_key("/api/portfolio/PEP/rolls/multi-leg", body(R"(,"override_reason":"earnings gap")"), "m-closed");
  // The expiry is back within policy and the key is new. The IDs name legs the last roll closed,
  // so no type can be found for them; under the old key the recorded roll would have been
  // answered.
  EXPECT_EQ(closed.status, 422);
  EXPECT_EQ(field_message(closed, "option_type"), "Choose call or put.");
}

}  // namespace
}  // namespace marrowkit::testing
