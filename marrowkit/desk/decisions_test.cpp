/*
 * Runs the decision desk end to end in a sandboxed data directory. The tests record wheel events,
 * read the resulting position with scenario_context, turn it into a plan with create_decision and
 * then follow that plan through listing, completion and counting. The wheel records and
 * decision_desk.json are the state these calls share, so the order of steps matters. A plan
 * carries the position version that was current when its context was read, and a later event on
 * that position turns it stale once a listing runs.
 */
#include "marrowkit/desk/decisions.h"

#include <gtest/gtest.h>

#include "marrowkit/app/decision_store.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/versioned_store.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/desk/messages.h"
#include "marrowkit/desk/policy.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace storage; using namespace app; }

namespace marrowkit::desk {
namespace {

using testing::refusal;

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// The consequence comparison of one leg, as the plan route passes it.
Json comparison(std::string_view option_id) {
  // Apart from the leg id the content is fixed, so two calls for one leg give equal input
  // snapshots, which the fingerprint tests depend on. The scenarios cover hold and roll; a plan of
  // another course can still be created from them.
  JsonObject out = parse(R"({"schema_version": 2, "input_snapshot": {"source": "manual", "closing": "0.40"},
      "scenarios": {"hold": {"applicable": true, "label": "Hold"}, "roll": {"applicable": true, "label": "Roll"}},
      "rounding": {"money": "half up to 0.01"}})").as_object();
  out["option_id"] = option_id;
  return out;
}

// Fixture whose helpers act through env(), so the events they record and the plans they make land
// in the same sandbox.
class DecisionsTest : public testing::SandboxTest {
 protected:
  // Right after a sale this is the event a new plan would be based on; after a later action it is
  // the event to link on completion.
  std::string newest_event_id(std::string_view ticker) const {
    return std::string(testing::last_event(testing::load_wheel_record(ticker, env())).at("id").as_string());
  }

  // Takes the last open leg, so it relies on a new leg being added at the end. The ticker must
  // have an open leg, because back() needs a non-empty array.
  std::string newest_leg_id(std::string_view ticker) const {
    const Json position = wheel::scenario_context(ticker, env());
    return std::string(position.at("open_options").as_array().back().at("id").as_string());
  }

  // A short put on `ticker`; answers the leg's id.
  std::string sell(std::string_view ticker, int strike = 50) {
    wheel::sell_put(ticker, Json(strike), Json("1.25"), Json(1), Json("2027-07-16"), {}, env());
    return newest_leg_id(ticker);
  }

  // Reads the position anew on each call, so the plan is built on the ticker's current version.
  // Key and rationale can vary without changing the fingerprint, which covers neither.
  Json plan(std::string_view ticker, std::string_view leg, std::optional<std::string_view> key = std::nullopt,
            std::string_view rationale = "Roll before earnings.") {
    return create_decision(wheel::scenario_context(ticker, env()), comparison(leg), parse(R"({"status": "pass"})"), "roll",
                           rationale, "2026-06-12", key, env());
  }
};

// Each refused call also carries the faults that are checked later, so the field named in the
// refusal proves the order: course, rationale, day, leg.
TEST_F(DecisionsTest, CreationIsRefusedInOrderAndStoresThePlan) {
  const std::string leg = sell("AAPL");
  const Json position = wheel::scenario_context("AAPL", env());
  const Json results = parse(R"({"status": "warning"})");
  EXPECT_EQ(refusal([&] { create_decision(position, comparison("gone"), results, "sell", "x", "bad", std::nullopt, env()); }),
            std::make_pair(std::string("selected_plan"), std::string(PLAN_MESSAGE)));
  // The rationale is measured after trimming: " ab  " has five characters but two remain, which is
  // too few, while "abc" passes in the next call.
  EXPECT_EQ(refusal([&] { create_decision(position, comparison("gone"), results, "hold", " ab  ", "bad", std::nullopt, env()); }),
            std::make_pair(std::string("rationale"), std::string(RATIONALE_MESSAGE)));
  // The day has the right shape but is not in the calendar, so a check of the pattern alone would
  // let it through.
  EXPECT_EQ(refusal([&] { create_decision(position, comparison("gone"), results, "hold", "abc", "2026-02-30", std::nullopt, env()); }),
            std::make_pair(std::string("planned_action_date"), std::string(PLANNED_DATE_MESSAGE)));
  EXPECT_EQ(refusal([&] { create_decision(position, comparison("gone"), results, "hold", "abc", "2026-06-12", std::nullopt, env()); }),
            std::make_pair(std::string("option"), std::string(PLAN_LEG_MESSAGE)));
  // Refusals come before any write, so not even an empty store file is left behind.
  EXPECT_FALSE(std::filesystem::exists(data() / "decision_desk.json"));

  // The course is matched after trimming and lower-casing, the rationale is stored trimmed, and a
  // planned day in the past is accepted.
  Json created = create_decision(position, comparison(leg), results, "  Called_Away ", " Let it go. ", "2020-01-02", std::nullopt, env());
  EXPECT_EQ(created.at("selected_plan"), Json("called_away"));
  EXPECT_EQ(created.at("rationale"), Json("Let it go."));
  EXPECT_EQ(created.at("planned_action_date"), Json("2020-01-02"));
  EXPECT_EQ(created.at("status"), Json("planned"));
  EXPECT_EQ(created.at("position_id"), position.at("record_id"));
  EXPECT_EQ(created.at("position_version"), position.at("position_version"));
  EXPECT_EQ(created.at("ticker"), Json("AAPL"));
  EXPECT_EQ(created.at("cycle_id"), position.at("current_cycle").at("id"));
  EXPECT_EQ(created.at("option_id"), Json(leg));
  EXPECT_EQ(created.at("option_type"), Json("put"));
  // The strike was given as the number 50 and comes back as text, while contracts stays a number.
  EXPECT_EQ(created.at("strike"), Json("50"));
  EXPECT_EQ(created.at("contracts"), Json(1));
  EXPECT_EQ(created.at("input_snapshot"), comparison(leg).at("input_snapshot"));
  EXPECT_EQ(created.at("scenario_outputs_reviewed"), comparison(leg).at("scenarios"));
  // No operating policy has been stored in this sandbox, so the evaluation is marked as not
  // configured.
  EXPECT_EQ(created.at("policy_results"), parse(R"({"status": "warning", "configured": false})"));
  EXPECT_EQ(created.at("created_at"), created.at("updated_at"));
  EXPECT_EQ(created.at("duplicate_fingerprint").as_string().size(), 64u);
  // The answer must equal the stored record, so a caller can use it without reading the store
  // again.
  EXPECT_EQ(Json(read_decision_store(env()).at("decisions").as_array()[0]), created);
}

TEST_F(DecisionsTest, DuplicatesByKeyAndByFingerprint) {
  const Json identity = parse(R"({"position_id": "rec-1", "position_version": "ev-9", "ticker": "AAPL",
      "cycle_id": "cyc-1", "option_id": "opt-1", "option_type": "put", "strike": "50", "expiry": "2026-07-17",
      "contracts": 2})");
  // Pins the digest for fixed input that mixes non-ASCII text, a nested list, a fraction, a
  // boolean and null. A change in key order, spacing or escaping would alter it, and plans already
  // stored would no longer be recognised as duplicates.
  EXPECT_EQ(decision_fingerprint(identity, "roll", "2026-06-12",
                                 parse(R"({"source": "manual", "note": "café", "underlying_price": "48.5",
                                           "list": [1, 2.5, null, true]})")),
            "9a826d1dfff23465c366332d3540f97ba10cf53cab24928381dae514ee21df16");

  const std::string leg = sell("AAPL");
  Json first = plan("AAPL", leg, "key-1");
  // The mutation key decides before the content is compared: the stored plan comes back with its
  // first rationale, not the new one.
  EXPECT_EQ(plan("AAPL", leg, "key-1", "A different rationale."), first);
  // Same content without a key: the open plan with that fingerprint.
  EXPECT_EQ(plan("AAPL", leg), first);
  // Three calls so far have left one record.
  EXPECT_EQ(read_decision_store(env()).at("decisions").as_array().size(), 1u);
  // Another day is another plan.
  create_decision(wheel::scenario_context("AAPL", env()), comparison(leg), Json(JsonObject{}), "roll", "abc", "2026-06-13", std::nullopt, env());
  EXPECT_EQ(decision_store_counts(env()), parse(R"({"total": 2, "planned": 2, "completed": 0, "stale": 0})"));

  // Once stale, the same content is a new plan; the key still finds the first.
  sell("AAPL", 40);
  // The sale itself does not touch the decision store; this listing is what marks both earlier
  // plans stale.
  list_decisions(std::nullopt, std::nullopt, env());
  EXPECT_EQ(plan("AAPL", leg, "key-1").at("id"), first.at("id"));
  // Without a key only an open plan can count as a duplicate, and the stale one is no longer open.
  Json fresh = plan("AAPL", leg);
  EXPECT_NE(fresh.at("id"), first.at("id"));
  EXPECT_EQ(fresh.at("status"), Json("planned"));
}

TEST_F(DecisionsTest, ANewEventStalesEveryPlanOfItsTicker) {
  const std::string aapl = sell("AAPL");
  const std::string other = sell("AAPL", 45);
  const std::string msft = sell("MSFT");
  Json a = plan("AAPL", aapl);
  Json b = create_decision(wheel::scenario_context("AAPL", env()), comparison(other), Json(JsonObject{}), "hold", "abc",
                           "2026-06-01", std::nullopt, env());
  Json m = plan("MSFT", msft);
  JsonArray listed = list_decisions(std::nullopt, std::nullopt, env());
  ASSERT_EQ(listed.size(), 3u);
  // The plan for 2026-06-01 was created after the one for 2026-06-12 yet comes first, so creation
  // time does not lead the order.
  EXPECT_EQ(listed[0].at("id"), b.at("id"));  // earliest planned day first
  for (const Json& p : listed) EXPECT_EQ(p.at("status"), Json("planned"));

  // A purchase on AAPL (no leg touched) stales both AAPL plans, not MSFT's.
  wheel::own("AAPL", Json(100), Json("30"), {}, env());
  // This call marks the AAPL plans before it filters, so they are already gone from the planned
  // list and the MSFT plan is left.
  EXPECT_EQ(list_decisions("planned", std::nullopt, env()).size(), 1u);
  // The ticker filter ignores case: "aapl" finds the plans stored under AAPL.
  JsonArray stale = list_decisions("stale", "aapl", env());
  ASSERT_EQ(stale.size(), 2u);
  for (const Json& p : stale) {
    EXPECT_EQ(p.at("stale_reason"), Json(STALE_REASON));
    // Marking a plan stale is a change of its own and moves updated_at away from the creation
    // stamp.
    EXPECT_NE(p.at("updated_at"), p.at("created_at"));
  }
  EXPECT_EQ(list_decisions(std::nullopt, "MSFT", env())[0].at("id"), m.at("id"));
  EXPECT_EQ(get_decision(std::string(a.at("id").as_string()), env()).at("status"), Json("stale"));
  EXPECT_EQ(refusal([this] { get_decision("nope", env()); }),
            std::make_pair(std::string("decision_id"), std::string(DECISION_NOT_FOUND_MESSAGE)));
}

TEST_F(DecisionsTest, CompletionMatrix) {
  const std::string leg = sell("AAPL");
  // The sale's event is the version the plan will be built on, so linking it later must fail: it
  // is not newer than the plan.
  const std::string plan_version = newest_event_id("AAPL");
  const std::string msft_leg = sell("MSFT");
  const std::string msft_event = newest_event_id("MSFT");
  const std::string id(plan("AAPL", leg).at("id").as_string());

  // A blank event id is refused before the position is looked at.
  EXPECT_EQ(refusal([&] { complete_decision(id, "  ", JsonObject{}, env()); }),
            std::make_pair(std::string("completion_event_id"), std::string(COMPLETION_EVENT_MESSAGE)));
  // The event id is unknown too, but the missing plan is reported first.
  EXPECT_EQ(refusal([&] { complete_decision("nope", "e", JsonObject{}, env()); }).first, "decision_id");
  // Not on the plan's position, not newer than the plan, unknown: refused.
  for (const std::string& event : {msft_event, plan_version, std::string("no-such-event")}) {
    EXPECT_EQ(refusal([&] { complete_decision(id, event, JsonObject{}, env()); }),
              std::make_pair(std::string("completion_event_id"), std::string(COMPLETION_EVENT_POSITION_MESSAGE)))
        << event;
  }
  // Refused links leave the plan as it was. The listing behind get_decision does not stale it
  // either, since the MSFT sale belongs to another position.
  EXPECT_EQ(get_decision(id, env()).at("status"), Json("planned"));

  // The plan's own action, linked before any listing.
  wheel::buy_to_close("AAPL", Json("0.40"), {}, env());
  const std::string closing = newest_event_id("AAPL");
  const Json actual = parse(R"({"close_price": "0.40"})");
  // No listing has run since the closing event, so the plan is still planned and is linked without
  // passing through stale.
  Json done = complete_decision(id, closing, actual, env());
  EXPECT_EQ(done.at("status"), Json("completed"));
  EXPECT_EQ(done.at("completion_event_id"), Json(closing));
  EXPECT_FALSE(done.as_object().contains("stale_reason"));
  EXPECT_EQ(done.at("completed_at"), done.at("updated_at"));
  // The planned side keeps the snapshot and just the scenario of the chosen course, here roll; the
  // actual side is the map handed in.
  EXPECT_EQ(done.at("planned_vs_actual"),
            parse(R"({"planned": {"selected_plan": "roll", "input_snapshot": {"source": "manual", "closing": "0.40"},
                                  "scenario": {"applicable": true, "label": "Roll"}},
                      "actual": {"close_price": "0.40"}})"));
  // Linking the same event again answers the stored plan unchanged: the empty map does not replace
  // the actual values. A different event is refused.
  EXPECT_EQ(complete_decision(id, closing, JsonObject{}, env()), done);
  EXPECT_EQ(refusal([&] { complete_decision(id, msft_event, JsonObject{}, env()); }),
            std::make_pair(std::string("decision_id"), std::string(ALREADY_LINKED_MESSAGE)));

  // Stale by its own action (the very next event), marked before the link: linked.
  const std::string next_leg = sell("AAPL", 60);
  const std::string own(plan("AAPL", next_leg).at("id").as_string());
  wheel::buy_to_close("AAPL", Json("0.05"), {}, env());
  const std::string expiry_event = newest_event_id("AAPL");
  // Reading the plan runs a full listing, which marks it stale before the link is tried.
  EXPECT_EQ(get_decision(own, env()).at("status"), Json("stale"));
  EXPECT_EQ(complete_decision(own, expiry_event, JsonObject{}, env()).at("status"), Json("completed"));

  // Made before two further events, then stale: the later event cannot complete it.
  const std::string third_leg = sell("AAPL", 70);
  const std::string late(plan("AAPL", third_leg).at("id").as_string());
  // The purchase is the event right after the plan's version, so the closing that follows is the
  // second one and falls outside the exception for stale plans.
  wheel::own("AAPL", Json(100), Json("30"), {}, env());
  wheel::buy_to_close("AAPL", Json("0.10"), {}, env());
  list_decisions(std::nullopt, std::nullopt, env());
  EXPECT_EQ(refusal([&] { complete_decision(late, newest_event_id("AAPL"), JsonObject{}, env()); }),
            std::make_pair(std::string("decision_id"), std::string(STALE_DECISION_MESSAGE)));
  // The first two plans were completed, the second of them out of stale, and the third stays
  // stale.
  EXPECT_EQ(decision_store_counts(env()), parse(R"({"total": 3, "planned": 0, "completed": 2, "stale": 1})"));
  (void)msft_leg;
}

// Created, marked stale and completed: every stamp is the handed-in clock's
// at that moment, whatever the system clock says.
TEST_F(DecisionsTest, EveryStampOfAPlanComesFromTheHandedInClock) {
  platform::ManualClock manual(*platform::parse_timestamp("2031-02-03T04:05:06+00:00"));
  // Plans are stamped through this environment, while the wheel events go through this->env(); the
  // local name hides the fixture's method, hence the explicit this.
  const platform::Env env = in_sandbox({.clock = &manual});
  const std::string leg = sell("AAPL");
  const Json made = create_decision(wheel::scenario_context("AAPL", this->env()), comparison(leg), Json(JsonObject{}), "hold",
                                    "Hold to expiry.", "2026-06-12", std::nullopt, env);
  EXPECT_EQ(made.at("created_at"), Json("2031-02-03T04:05:06+00:00"));
  EXPECT_EQ(made.at("updated_at"), Json("2031-02-03T04:05:06+00:00"));
  const std::string id(made.at("id").as_string());

  // Its own action, listed before the link: marked stale first.
  wheel::buy_to_close("AAPL", Json("0.40"), {}, this->env());
  const std::string closing = newest_event_id("AAPL");
  // One and a half seconds takes 04:05:06 to 04:05:07.500000; a fraction is printed with six
  // digits and left out when it is zero.
  manual.advance(std::chrono::microseconds(1'500'000));
  const JsonArray stale = list_decisions("stale", std::nullopt, env);
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].at("updated_at"), Json("2031-02-03T04:05:07.500000+00:00"));

  manual.advance(std::chrono::seconds(60));
  // Sixty seconds after the stale mark gives 04:06:07.5 for both completion and update, while the
  // creation stamp stays at 04:05:06.
  const Json done = complete_decision(id, closing, JsonObject{}, env);
  EXPECT_EQ(done.at("completed_at"), Json("2031-02-03T04:06:07.500000+00:00"));
  EXPECT_EQ(done.at("updated_at"), done.at("completed_at"));
  EXPECT_EQ(done.at("created_at"), Json("2031-02-03T04:05:06+00:00"));
}

TEST_F(DecisionsTest, PolicyResultsAreNormalisedOnTheWayOut) {
  // An update without any changes still stores a policy, which is enough for configured to become
  // true.
  update_operating_policy(parse("{}"), env());
  const std::string leg = sell("AAPL");
  EXPECT_EQ(plan("AAPL", leg).at("policy_results"), parse(R"({"status": "pass", "configured": true})"));
  // Writes a text value straight into the stored plan, past create_decision, to show that listing
  // normalises what it reads.
  mutate_decision_store([](JsonObject& store) {
    store["decisions"].as_array()[0].as_object()["policy_results"] = parse(R"({"configured": "yes"})");
    return Json(nullptr);
  }, env());
  // Text is not a boolean, and listing has no default to put in its place, so the value becomes
  // null.
  EXPECT_EQ(list_decisions(std::nullopt, std::nullopt, env())[0].at("policy_results"), parse(R"({"configured": null})"));
  EXPECT_EQ(normalize_policy_results(Json(nullptr), false), parse(R"({"configured": false})"));
  // A stored boolean wins over the default, even when it is false.
  EXPECT_EQ(normalize_policy_results(parse(R"({"configured": false})"), true), parse(R"({"configured": false})"));
}

TEST_F(DecisionsTest, ADecisionStoreOfAnotherVersionIsNeverReplaced) {
  const std::string leg = sell("AAPL");
  // Version 2 is not the DECISION_SCHEMA_VERSION of 1 that this code writes.
  const std::string stored = R"({"schema_version": 2, "decisions": [{"id": "future"}]})";
  testing::write_file(data() / "decision_desk.json", stored);
  EXPECT_THROW(plan("AAPL", leg), UnsupportedStoreError);
  // Reading answers an empty list where creating a plan throws, and neither changes the file's
  // text.
  EXPECT_TRUE(list_decisions(std::nullopt, std::nullopt, env()).empty());
  EXPECT_EQ(testing::read_file(data() / "decision_desk.json"), stored);
}

}  // namespace
}  // namespace marrowkit::desk
