// The router helpers over real wheel records, plans, policy, findings and
// overrides in a temporary workspace.

#include <gtest/gtest.h>

#include "marrowkit/app/diagnostics.h"
#include "marrowkit/desk/candidate.h"
#include "marrowkit/desk/control_room.h"
#include "marrowkit/desk/decisions.h"
#include "marrowkit/desk/findings.h"
#include "marrowkit/desk/messages.h"
#include "marrowkit/desk/overrides.h"
#include "marrowkit/desk/policy.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/service/held_snapshot.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/test_support.h"
#include "tests/support/memory_log_sink.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {
namespace {

using testing::SandboxTest;

// Throws on malformed text, so a broken fixture stops the test at once instead of being compared
// as some other value.
Json parse(std::string_view text) { return parse_json_or_throw(text); }

class RouterHelpersTest : public SandboxTest {};

// The id of the newest event of a ledger answer.
std::string newest_event_id(const Json& result) {
  // The newest event is the last of `events`. An empty array has no back(), so a result may be
  // passed here only when its write recorded an event.
  return std::string(result.at("events").as_array().back().at("id").as_string());
}

// Turns a refusal into its sentence, and a normal return into "". Exceptions of other types pass
// through and fail the test. `field` is written only on a refusal, so a variable reused across
// calls keeps its earlier value when the later call refuses nothing.
std::string refusal_of(const std::function<void()>& action, std::string* field = nullptr) {
  try {
    action();
  } catch (const FinancialValidationError& error) {
    if (field) *field = error.field();
    return error.what();
  }
  return "";
}

TEST_F(RouterHelpersTest, IdempotencyKeys) {
  // An absent header is allowed and stays absent, unlike the present but blank headers below,
  // which are refused.
  EXPECT_EQ(mutation_id(std::nullopt), std::nullopt);
  EXPECT_EQ(mutation_id("  key-1  "), "key-1");
  EXPECT_EQ(mutation_id(std::string(128, 'k')), std::string(128, 'k'));
  // The limit applies after trimming: 132 characters are sent and the 128 that remain are
  // accepted.
  EXPECT_EQ(mutation_id("  " + std::string(128, 'k') + "  "), std::string(128, 'k'));
  // The edges of the rule: blanks that trim to nothing, an empty header, and 129 characters, one
  // past the limit. `field` is declared inside the loop, so a name left by one case cannot satisfy
  // the next.
  for (std::string bad : {std::string("   "), std::string(), std::string(129, 'k')}) {
    std::string field;
    EXPECT_EQ(refusal_of([&] { mutation_id(bad); }, &field), "Use a non-empty idempotency key of 128 characters or fewer.");
    EXPECT_EQ(field, "idempotency_key");
  }
  EXPECT_EQ(refusal_of([] { required_mutation_id(std::nullopt, "Research source creation"); }),
            "Research source creation requires an idempotency key.");
  // The action's text goes only into the refusal of an absent key; a key that is present passes
  // through as with mutation_id.
  EXPECT_EQ(required_mutation_id("k", "x"), "k");
}

TEST_F(RouterHelpersTest, MutationAnswerCarriesAFreshSnapshot) {
  // A post-record rule that fires on a put struck above 100.
  desk::update_operating_policy(parse(R"({"rules": [{"id": "strike_cap", "scope": "instrument",
      "scope_value": "PUT", "severity": "warn", "injection_points": ["post_record"], "rationale": "Keep puts cheap.",
      "predicate": {"field": "event.strike", "operator": "lte", "value": 100}}]})"), env());
  // Strike 120 breaks the `lte 100` rule, yet the sale is recorded: the rule applies at
  // post_record, and no evaluation is handed to the write. The finding appears only once the
  // answer is built.
  Json result = wheel::sell_put("AAPL", 120, 1.5, 1, "2099-01-15", {.mutation_id = "put-1"}, env());
  // Building the answer has an effect of its own: it stores the findings of the newest event, and
  // only then reads the snapshot. Without this call the list of findings checked below would be
  // empty.
  Json answer = mutation_response_json(result, std::nullopt, env());
  const JsonObject& object = answer.as_object();
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  // Comparing the whole key list checks the order and also that there is no `warning`, which is
  // added only when a requested link fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"result", "linked_decision", "snapshot"}));
  EXPECT_TRUE(object.at("linked_decision").is_null());
  const JsonObject& snapshot = object.at("snapshot").as_object();
  ASSERT_EQ(snapshot.at("wheel_positions").as_array().size(), 1u);
  EXPECT_EQ(snapshot.at("wheel_positions").at(0).at("ticker"), "AAPL");
  EXPECT_EQ(snapshot.at("research_boundary"), parse(R"({"ledger_effect":"none","scenario_input_effect":"none",
      "financial_action_effect":"none","recovery_notice":null})"));
  EXPECT_EQ(snapshot.at("features").as_object().size(), 6u);
  // The newest event's findings were recorded before the snapshot was read.
  JsonArray findings = desk::list_post_record_findings(env());
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].at("ticker"), "AAPL");
  EXPECT_EQ(findings[0].at("rule_id"), "strike_cap");
  EXPECT_EQ(findings[0].at("event_id"), Json(newest_event_id(result)));

  // A ledger conflict is a 409 in the framework's shape; nothing else runs.
  try {
    (void)mutation_response_json(Outcome::conflict("There is no event to undo."), "d-1", env());
    // Reached only if the conflict did not throw; without it a silent return would pass the test.
    ADD_FAILURE();
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 409);
    EXPECT_EQ(error.detail(), "There is no event to undo.");
  }
  // The count is still the 1 from the put above, so the conflict was raised before the step that
  // records findings. The made-up decision "d-1" produced no error of its own either.
  EXPECT_EQ(desk::list_post_record_findings(env()).size(), 1u);
  // A conflict is told by its type: an answer that carries a member named
  // "error" of its own is answered as given.
  const Json told = parse(R"({"ticker":"X","events":[],"error":"kept as given"})");
  // The argument is a Json and not an Outcome, so the overload that raises conflicts is not
  // chosen. With empty `events` there is no newest event to record findings for, and the result
  // comes back equal to what was given.
  EXPECT_EQ(mutation_response_json(told, std::nullopt, env()).at("result"), told);

  // The API form is the desk's snapshot, then the research joins, the
  // boundary and the feature switches, in this order.
  Json base = desk::build_control_room_snapshot(std::nullopt, desk::program_control_room_sources(env()), env());
  Json api = build_control_room_snapshot(env());
  std::vector<std::string> base_keys, api_keys;
  for (const auto& member : base.as_object()) base_keys.emplace_back(member.key());
  for (const auto& member : api.as_object()) api_keys.emplace_back(member.key());
  for (std::string key : {"research_context_by_position", "theme_exposure", "evidence_coverage", "research_boundary",
                          "features"})
    base_keys.push_back(key);
  // Equality of the full lists proves three things: the desk's keys come first in their own order,
  // the five additions follow in the order listed, and no key is lost or added besides.
  EXPECT_EQ(api_keys, base_keys);
  // Read through the program's sources: the stored finding and the book's monitor.
  EXPECT_EQ(api.at("policy_findings").at("post_record"), Json(findings));
  EXPECT_EQ(api.at("policy_findings"), base.at("policy_findings"));
  EXPECT_TRUE(api.at("portfolio_monitor").is_object());
}

TEST_F(RouterHelpersTest, AnswersWrittenFromKeptStatusesAreTheJsonAnswers) {
  wheel::own("AAPL", 100, 150, {.mutation_id = "own-1"}, env());
  wheel::sell_put("KO", "60", "0.5", 2, "2026-07-17", {}, env());
  for (int write = 0; write < 2; ++write) {
    // The key differs in each round, own-again-0 and then own-again-1, because a repeated key
    // would make the second call a replay that changes nothing. The second round also runs after
    // the statuses have been written out once, while the KO record has not changed since.
    Json result = wheel::own("AAPL", 1, 150, {.mutation_id = "own-again-" + std::to_string(write)}, env());
    // The expected text goes through the plain JSON value, while the lines below use the form
    // assembled from pieces. Comparing the two as strings catches differences in member order or
    // number format that a comparison of parsed values could miss.
    const std::string expected = Answer::json(mutation_response_json(result, std::nullopt, env())).body;
    EXPECT_EQ(mutation_response(result, std::nullopt, env()).text(), expected);
    EXPECT_EQ(control_room_answer(env()).text(), Answer::json(build_control_room_snapshot(env())).body);
  }
}

// The header of `answer` named `name`, "" when it has none.
std::string header_of(const Answer& answer, std::string_view name) {
  // The name must match exactly, case included, and the first match wins. An absent header and one
  // with an empty value both give "".
  for (const auto& [key, value] : answer.headers)
    if (key == name) return value;
  return "";
}

// `answer`'s snapshot with the rows it left out put back from `held`, as the
// window does; the text of the whole answer.
std::string filled(const Answer& answer, const Json& held) {
  Json body = parse(answer.text());
  // A write's answer nests the snapshot under `snapshot`, while a control-room answer is the
  // snapshot itself. Both shapes are edited in place through this reference.
  Json& snapshot = body.as_object().contains("snapshot") ? body.at("snapshot") : body;
  const std::string rows = header_of(answer, SNAPSHOT_ROWS_HEADER);
  if (!rows.empty()) {
    JsonArray& list = snapshot.at("wheel_positions").as_array();
    // The header reads "<tag>;<entry>,<entry>,...", with one entry for each row in row order. For
    // "T;0,result,2", `at` starts at 2, just past the semicolon, and the entries taken are "0",
    // "result" and "2".
    std::size_t i = 0, at = rows.find(';') + 1;
    // After the last entry `end` is rows.size(), so `at` becomes one more than that and the loop
    // ends.
    for (; at <= rows.size(); ++i) {
      // find gives npos when no comma is left; min cuts that down to the end of the text, so the
      // last entry is taken whole.
      const std::size_t end = std::min(rows.find(',', at), rows.size());
      const std::string taken = rows.substr(at, end - at);
      if (taken == "result") {
        // The row was sent with only its own keys. A copy of the answer's `result` comes first and
        // the row's members are laid over it, so the row wins on a shared key. It has to be a
        // copy, because `result` stays in the body that is written out at the end.
        JsonObject row = body.at("result").as_object();
        for (const auto& member : list.at(i).as_object()) row[member.key()] = member.value();
        list.at(i) = std::move(row);
      } else if (taken != "-") {
        // A left-out row is sent as null and not removed, which keeps the positions in the list in
        // step with the header's entries.
        EXPECT_TRUE(list.at(i).is_null());
        // The number is an index into the rows of the held snapshot, not into the list being
        // filled. An entry of "-" reaches neither branch: that row was sent whole.
        list.at(i) = held.at("wheel_positions").at(std::stoul(taken));
      }
      at = end + 1;
    }
    // The header must account for exactly as many rows as the list has; a missing entry would
    // leave a null row unnoticed.
    EXPECT_EQ(i, list.size());
  }
  // Sorting is off so that members keep the order they arrived in, which lets callers compare the
  // text byte for byte with an answer sent whole.
  return write_json(body, {.sort_keys = false});
}

TEST_F(RouterHelpersTest, AReaderHoldingASnapshotIsSentOnlyTheRowsThatChanged) {
  wheel::own("AAPL", 100, 150, {.mutation_id = "own-1"}, env());
  wheel::sell_put("KO", "60", "0.5", 2, "2026-07-17", {}, env());
  wheel::own("MSFT", 10, 300, {.mutation_id = "own-2"}, env());

  const Answer first = control_room_answer(env());
  const std::string first_tag = header_of(first, SNAPSHOT_TAG_HEADER);
  ASSERT_FALSE(first_tag.empty());
  EXPECT_EQ(header_of(first, SNAPSHOT_ROWS_HEADER), "");  // nothing held: nothing left out
  const Json held = parse(first.text());

  // A write on KO: its row is the answer's result and its own keys, the
  // other two are the held ones.
  Json result = wheel::own("KO", 200, 60, {.mutation_id = "own-3"}, env());
  const std::string whole = Answer::json(mutation_response_json(result, std::nullopt, env())).body;
  const Answer answer = mutation_response(result, std::nullopt, env(), {.held = first_tag});
  // The rows stand as AAPL, KO, MSFT. Only KO was written, so entries 0 and 2 point into the held
  // snapshot and the middle row borrows its status from `result`.
  EXPECT_EQ(header_of(answer, SNAPSHOT_ROWS_HEADER), first_tag + ";0,result,2");
  EXPECT_LT(answer.text().size(), whole.size());
  EXPECT_EQ(filled(answer, held), whole);
  const std::string second_tag = header_of(answer, SNAPSHOT_TAG_HEADER);
  // The tag names the snapshot's contents as sent, so a reader has to replace its tag together
  // with its rows after a write.
  EXPECT_NE(second_tag, first_tag);

  // Nothing changed since the reader's snapshot: every row is left out.
  {
    const Answer again = control_room_answer(env(), {.held = second_tag});
    EXPECT_EQ(header_of(again, SNAPSHOT_ROWS_HEADER), second_tag + ";0,1,2");
    // The rows held at this point are those of the second snapshot, so they are rebuilt by filling
    // the previous answer from the first one. Using `held` directly would put back the KO row from
    // before the write.
    EXPECT_EQ(filled(again, parse(filled(answer, held)).at("snapshot")), Answer::json(build_control_room_snapshot(env())).body);
  }

  // A reader holding nothing is sent every row whole.
  Json again = wheel::own("KO", 1, 60, {.mutation_id = "own-4"}, env());
  const Answer plain = mutation_response(again, std::nullopt, env());
  // With no tag sent, even the KO row is written in full instead of borrowing from `result`. A
  // reader opts in to the shortened form by sending a tag, as the unknown tag below does.
  EXPECT_EQ(header_of(plain, SNAPSHOT_ROWS_HEADER), "");
  EXPECT_EQ(plain.text(), Answer::json(mutation_response_json(again, std::nullopt, env())).body);

  // A tag this service never gave, or one it no longer keeps, gets the whole
  // snapshot; a write's row may still take the result's status.
  {
    Json more = wheel::own("KO", 1, 60, {.mutation_id = "own-5"}, env());
    const Answer unknown = mutation_response(more, std::nullopt, env(), {.held = "not-a-tag"});
    EXPECT_EQ(header_of(unknown, SNAPSHOT_ROWS_HEADER), "not-a-tag;-,result,-");
    // No entry of "-,result,-" is a number, so the held value is not read and null can stand in
    // for it.
    EXPECT_EQ(filled(unknown, Json(nullptr)), Answer::json(mutation_response_json(more, std::nullopt, env())).body);
  }
  // Makes as many new snapshots as are kept, which pushes out the one `first_tag` names. It must
  // then be answered just like a tag that was never given.
  for (std::size_t i = 0; i < KEPT_SNAPSHOTS; ++i) (void)control_room_answer(env());
  for (const std::string& tag : {std::string("not-a-tag"), first_tag}) {
    const Answer full = control_room_answer(env(), {.held = tag});
    // Unlike a write's answer, a control-room answer has no `result` for a row to borrow from, so
    // with an unusable tag there is nothing to say in the header.
    EXPECT_EQ(header_of(full, SNAPSHOT_ROWS_HEADER), "") << tag;
    EXPECT_EQ(full.text(), Answer::json(build_control_room_snapshot(env())).body) << tag;
  }
}

TEST_F(RouterHelpersTest, DecisionLinksAfterTheWriteNeverTurnIntoRefusals) {
  // A plan to close the MSFT put, carried out by the buy-back.
  (void)wheel::sell_put("MSFT", 300, 2.5, 1, "2099-01-15", {}, env());
  // Read after the sale, because the plan needs the open put and the id the ledger gave it.
  const Json position = wheel::scenario_context("MSFT", env());
  JsonObject comparison = parse(R"({"schema_version": 2, "input_snapshot": {"source": "manual", "closing": "0.40"},
      "scenarios": {"close": {"applicable": true, "label": "Close"}}, "rounding": {"money": "half up to 0.01"}})")
                              .as_object();
  // Ties the comparison to the put just sold, the last of the open options; the fixture text above
  // cannot contain that id.
  comparison["option_id"] = position.at("open_options").as_array().back().at("id");
  const Json plan =
      desk::create_decision(position, comparison, parse(R"({"status": "pass"})"), "close", "Take the gain.", "2026-06-12", std::nullopt, env());
  const std::string plan_id(plan.at("id").as_string());
  // Called before the buy-back, in the order a route uses: the plan is still open, so the check
  // passes without changing it.
  EXPECT_NO_THROW(require_decision_linkable(plan_id, env()));

  Json closed = wheel::buy_to_close("MSFT", 0.4, {}, env());
  // Passing the plan's id is what completes the plan: the newest event of `closed`, the buy-back,
  // becomes its completion event.
  Json answer = mutation_response_json(closed, plan_id, env());
  EXPECT_EQ(answer.at("linked_decision").at("id"), Json(plan_id));
  EXPECT_EQ(answer.at("linked_decision").at("status"), "completed");
  EXPECT_EQ(answer.at("linked_decision").at("completion_event_id"), Json(newest_event_id(closed)));
  EXPECT_FALSE(answer.as_object().contains("warning"));
  EXPECT_EQ(desk::get_decision(plan_id, env()).at("status"), "completed");

  // A later write naming the same plan is recorded; the link it cannot make
  // is a warning, never a refusal.
  Json again = wheel::sell_put("MSFT", 290, 2, 1, "2099-01-15", {}, env());
  // The new put is already in the ledger when the link is tried, and the plan was completed by the
  // buy-back. The answer therefore keeps the result and explains the failed link in `warning`.
  Json linked_elsewhere = mutation_response_json(again, plan_id, env());
  EXPECT_TRUE(linked_elsewhere.at("linked_decision").is_null());
  EXPECT_EQ(linked_elsewhere.at("warning"), Json("The action was recorded, but it could not be linked to the decision: " +
                                                 std::string(desk::ALREADY_LINKED_MESSAGE)));
  // The failed second link did not overwrite the first: the completion event is still the
  // buy-back.
  EXPECT_EQ(desk::get_decision(plan_id, env()).at("completion_event_id"), Json(newest_event_id(closed)));
  // The other way a link can fail: with empty `events` there is no event id to complete the plan
  // with.
  Json no_event = mutation_response_json(parse(R"({"ticker":"X","events":[]})"), plan_id, env());
  EXPECT_TRUE(no_event.at("linked_decision").is_null());
  EXPECT_NE(std::string(no_event.at("warning").as_string()).find("did not produce a linkable wheel event"),
            std::string::npos);

  // Before the write: a decision that does not exist is refused.
  std::string field;
  EXPECT_EQ(refusal_of([this] { require_decision_linkable("missing", env()); }, &field), "Decision record was not found.");
  EXPECT_EQ(field, "decision_id");
  // With no decision named there is nothing to look up, so the check lets the write go on.
  EXPECT_NO_THROW(require_decision_linkable(std::nullopt, env()));
}

TEST_F(RouterHelpersTest, PolicyEvaluationAndOverrideAudit) {
  JsonObject candidate = policy_candidate("put", 100, 1.5, 2, "2099-01-15", 0.65, std::nullopt, env());
  // No committed amount was given, so the book's own total is used, and an empty book gives 0.0.
  // The next two lines pass an amount instead: -5.0 is raised to 0.0 and 12.345 becomes 12.35.
  EXPECT_EQ(candidate.at("current_total_committed"), 0.0);
  EXPECT_EQ(policy_candidate("call", 1, 1, 1, "2027-01-15", 0, -5.0, env()).at("current_total_committed"), 0.0);
  EXPECT_EQ(policy_candidate("call", 1, 1, 1, "2027-01-15", 0, 12.345, env()).at("current_total_committed"), 12.35);
  // No policy saved: the candidate passes unevaluated, beside the defaults.
  Json unconfigured = evaluate_policy_for_mutation(Json(JsonObject{}), candidate, env());
  EXPECT_EQ(unconfigured.at("status"), "pass");
  EXPECT_EQ(unconfigured.at("configured"), false);
  EXPECT_EQ(unconfigured.at("checks"), JsonArray{});
  EXPECT_EQ(unconfigured.at("schema_version"), 2);
  EXPECT_EQ(unconfigured.at("candidate"), candidate);
  EXPECT_EQ(unconfigured.at("policy_snapshot"), desk::load_operating_policy(env()));

  // A saved policy: the desk's evaluation; an expiry this far out warns.
  desk::update_operating_policy(parse("{}"), env());
  Json warning = evaluate_policy_for_mutation(Json(JsonObject{}), candidate, env());
  EXPECT_EQ(warning, desk::evaluate_candidate(Json(JsonObject{}), Json(candidate), desk::load_operating_policy(env()), std::nullopt, env()));
  ASSERT_EQ(warning.at("status"), "warning");
  std::size_t warned = 0;
  // Adds 1 for each check that warns. The count is used again at the end, where the audit must
  // hold one record per warned check.
  for (const Json& check : warning.at("checks").as_array()) warned += check.at("status") == "warning";
  // With a count of 0 the later comparison against the number of audits would also pass with no
  // audit written.
  ASSERT_GT(warned, 0u);

  std::string field;
  // The refusal needs all three at once: a warning, a reason overriding it, and a decision that
  // does not exist. The two calls after it drop the reason and then the warning, and the same
  // missing decision is let through.
  EXPECT_EQ(refusal_of([&] { require_override_decision(warning, "long-dated on purpose", "no-such-plan", env()); }, &field),
            "The policy warning override references a decision that does not exist.");
  EXPECT_EQ(field, "decision_id");
  EXPECT_NO_THROW(require_override_decision(warning, std::nullopt, "no-such-plan", env()));
  EXPECT_NO_THROW(require_override_decision(parse(R"({"status":"pass"})"), "reason", "no-such-plan", env()));

  // The evaluation and the reason go into the ledger write itself; the audit is a separate store,
  // filled only by record_policy_override afterwards. The key k-1 is kept on the event, which is
  // how a later request is recognised as a replay.
  Json result = wheel::sell_put("KO", 60, 1, 1, "2099-01-15",
                                {.policy_evaluation = warning, .override_reason = "long-dated on purpose", .mutation_id = "k-1"}, env());
  Json position = wheel::status(std::string_view("KO"), env()).json();
  EXPECT_TRUE(mutation_already_recorded(position, "k-1"));
  EXPECT_FALSE(mutation_already_recorded(position, "k-2"));
  // Audited once: not for a replay, nor without a reason, nor without an event.
  record_policy_override(warning, "long-dated on purpose", std::nullopt, result, /*replay=*/false, env());
  record_policy_override(warning, "long-dated on purpose", std::nullopt, result, /*replay=*/true, env());
  record_policy_override(warning, std::nullopt, std::nullopt, result, false, env());
  record_policy_override(warning, "reason", std::nullopt, parse(R"({"events":[]})"), false, env());
  const JsonArray audits = desk::list_overrides(env());
  // Of the four calls above only the first may write, and it writes one audit for each warned
  // check. A second writing call would show up here as extra records.
  ASSERT_EQ(audits.size(), warned);
  for (const Json& audit : audits) {
    EXPECT_EQ(audit.at("reason"), "long-dated on purpose");
    // No decision was named, so the audit gets an id made from the event: "direct-option:"
    // followed by the event's id.
    EXPECT_EQ(audit.at("decision_id"), Json("direct-option:" + newest_event_id(result)));
    EXPECT_EQ(audit.at("outcome"), parse(R"({"event_id":")" + newest_event_id(result) + R"(","event":"sell_put"})"));
  }
}

TEST_F(RouterHelpersTest, CommittedCapital) {
  struct Case {
    std::string position;
    double committed;
  };
  // A put commits strike × contracts × multiplier: 50 × 2 × 100 = 10000, or 50 × 1 × 10 = 500
  // where the option carries its own multiplier; that second row also shows `open_option` being
  // used when `open_options` is empty. A call commits the cost of the shares behind it: 2000.50
  // from the lot in its own account, leaving out the 9000 lot. Without lots the record's share
  // cost is used, 3333.333 rounded to 3333.33. A missing cost or zero shares gives 0.
  for (const Case& c : std::vector<Case>{
           {R"({"open_options":[{"type":"put","strike":50,"contracts":2}]})", 10000.0},
           {R"({"open_options":[],"open_option":{"type":"put","strike":50,"contracts":1,"multiplier":10}})", 500.0},
           {R"({"open_options":[{"type":"call","contracts":1,"account_id":"ira"}],
                "share_lots":[{"account_id":"ira","quantity":100,"cost_total":"2000.50"},{"quantity":100,"cost_total":"9000"}],
                "shares":200,"share_cost_total":"11000.50"})", 2000.5},
           {R"({"open_options":[{"type":"call","contracts":1,"account_id":"ira"}],"shares":100,"share_cost_total":"3333.333"})", 3333.33},
           {R"({"open_options":[{"type":"call","contracts":1}],"shares":100})", 0.0},
           {R"({"open_options":[{"type":"call","contracts":1}],"shares":0,"share_cost_total":"10"})", 0.0},
       }) {
    EXPECT_DOUBLE_EQ(position_committed_capital(parse(c.position)), c.committed) << c.position;
  }
  EXPECT_EQ(current_total_committed(env()), 0.0);
  (void)wheel::sell_put("PEP", 150, 2, 1, "2099-01-15", {}, env());
  (void)wheel::own("KO", 100, 60, {}, env());
  (void)wheel::sell_call("KO", 65, 1, 1, "2099-01-15", {}, env());
  // The PEP put commits 150 × 100 = 15000. The KO call counts its 100 shares at their cost of 60,
  // which is 6000; its strike of 65 plays no part.
  EXPECT_DOUBLE_EQ(current_total_committed(env()), 15000.0 + 6000.0);
}

TEST_F(RouterHelpersTest, JournalChecksAgainstTheWheel) {
  (void)wheel::own("XYZ", 100, 90, {}, env());
  (void)wheel::sell_call("XYZ", 100, 2.5, 1, "2099-03-20", {}, env());
  JsonObject trade = parse(R"({"ticker":"XYZ","side":"Sell Call","instrument":"option","quantity":1.0,
      "open_price":2.5,"strike":100.0,"expiry":"2099-03-20"})").as_object();
  // The trade has the ticker, side, strike, expiry, quantity and price of the recorded call. The
  // changes that follow start from this match.
  EXPECT_TRUE(possible_wheel_duplicate(trade, env()));
  // One cent of difference in the price is enough to make it a separate trade.
  trade["open_price"] = 2.51;
  EXPECT_FALSE(possible_wheel_duplicate(trade, env()));
  // The price is put back first, so the next answer depends on the side alone.
  trade["open_price"] = 2.5;
  trade["side"] = "Sell Put";
  EXPECT_FALSE(possible_wheel_duplicate(trade, env()));
  trade["side"] = "short_call";
  trade["ticker"] = "NEW";
  EXPECT_FALSE(possible_wheel_duplicate(trade, env()));
  trade["instrument"] = "stock";
  EXPECT_FALSE(possible_wheel_duplicate(trade, env()));

  std::string field;
  // Quantity, strike and expiry are all wrong at the start and are corrected one at a time, which
  // pins the order of the checks: quantity, then strike, then expiry. The user is told about the
  // first problem only.
  JsonObject fractional = parse(R"({"instrument":"option","quantity":1.5,"strike":null,"expiry":null})").as_object();
  EXPECT_EQ(refusal_of([&] { validate_option_contract(fractional); }, &field), "Option quantity is a whole number of contracts.");
  EXPECT_EQ(field, "quantity");
  fractional["quantity"] = 2.0;
  EXPECT_EQ(refusal_of([&] { validate_option_contract(fractional); }, &field), "Enter the option strike.");
  fractional["strike"] = 10.0;
  EXPECT_EQ(refusal_of([&] { validate_option_contract(fractional); }, &field), "Enter the option expiry.");
  // The contract rules apply to options only: a stock trade may have a fractional quantity and
  // needs neither strike nor expiry.
  EXPECT_NO_THROW(validate_option_contract(parse(R"({"instrument":"stock","quantity":1.5})").as_object()));
}

TEST_F(RouterHelpersTest, CountersCountOncePerKeyAndNeverFailTheRequest) {
  auto sink = std::make_shared<platform::MemorySink>();
  // Log records go to `sink` while `scoped` lives, so the count at the end covers every call in
  // the test.
  platform::ScopedLogSink scoped(sink);
  // The two calls share a mutation key and count as one. The onboarding pair below has no mutation
  // key and is held to one by its once_key instead.
  record_diagnostic("plans_completed", "decision-complete:d1", std::nullopt, env());
  record_diagnostic("plans_completed", "decision-complete:d1", std::nullopt, env());
  record_diagnostic("onboarding_completed", std::nullopt, "onboarding_completed", env());
  record_diagnostic("onboarding_completed", std::nullopt, "onboarding_completed", env());
  JsonObject counts = app::export_design_partner_diagnostics(env()).at("counts").as_object();
  EXPECT_EQ(counts.at("plans_completed"), 1);
  EXPECT_EQ(counts.at("onboarding_completed"), 1);
  // The unknown name raises an error inside, which is caught and logged there; the caller sees a
  // normal return.
  EXPECT_NO_THROW(record_diagnostic("no_such_counter", std::nullopt, std::nullopt, env()));
  auto records = sink->records();
  // Exactly one record also shows that the repeated keys above were skipped quietly, without being
  // logged as failures.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "quillmarrow.api");
  EXPECT_EQ(records[0].message, "Non-financial diagnostic counter failed type=InvalidValueError");
}

TEST_F(RouterHelpersTest, ScenarioPayloadLeavesOutNulls) {
  // Only null members are dropped: `closing_fees` is 0 and stays, so an explicit zero remains
  // distinct from a value that was not given.
  EXPECT_EQ(scenario_payload(parse(R"({"option_id":null,"closing_fees":0,"input_source":"manual","replacement_expiry":"2027-01-01"})").as_object()),
            parse(R"({"closing_fees":0,"input_source":"manual","replacement_expiry":"2027-01-01"})"));
}

}  // namespace
}  // namespace marrowkit::service
