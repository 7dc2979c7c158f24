// The decision-desk routes over a real socket with real stores: the
// operating policy read, saved and refused; proposed options and the book
// evaluated against it; plans recorded, replayed and completed; and a policy
// warning overridden with a reason and a plan through the wheel route.

#include <chrono>

#include <gtest/gtest.h>

#include "marrowkit/app/diagnostics.h"
#include "marrowkit/desk/decisions.h"
#include "marrowkit/desk/overrides.h"
#include "marrowkit/desk/policy.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/portfolio/scenario_comparison.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/api_client.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::testing {
namespace {

// Builds JSON bodies with small string helpers, sends them through an ApiService wired to the
// sandbox's env(), and checks the replies against what the desk, diagnostics and wheel functions
// read from that same environment. Because the environment is shared, a test can save a policy
// directly with update_operating_policy and have the next request judged by it. Several tests
// start with sell_put, which puts an open ACME leg on the book for later plans and evaluations to
// meet. Expiries are counted from the current day, so their distance from the policy's day limits
// does not depend on when the tests run.
std::string day_in(int days) {
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return platform::iso_date(Date{today + std::chrono::days(days)});
}

// The premium is spliced in unquoted, so "1.20" becomes a JSON number. The extra text lands just
// before the closing brace and must be empty or start with a comma, as in ,"decision_id":"x".
// Strike 40 with one contract makes each put an obligation of 4,000.
std::string option_body(const std::string& ticker, const std::string& type, const std::string& premium,
                        const std::string& expiry, const std::string& extra = "") {
  return R"({"ticker":")" + ticker + R"(","option_type":")" + type + R"(","strike":40,"premium":)" + premium +
         R"(,"contracts":1,"expiry":")" + expiry + "\"" + extra + "}";
}

// The result refers into the reply's body, so the reply must outlive it; keep the reply in a named
// variable. It suits refused replies, which carry the "error" object.
const JsonObject& fields_of(const ApiReply& reply) { return reply.body.at("error").at("fields").as_object(); }

class DeskRoutesTest : public SandboxTest {
 protected:
  // Built after the SandboxTest base, so env() is ready when the wiring is made from it.
  ApiService api{std::make_shared<service::Wiring>(env())};

  // Reads the counter through the export function instead of a route, so that checking a count
  // sends no request of its own.
  std::int64_t count_of(std::string_view counter) const {
    return app::export_design_partner_diagnostics(env()).at("counts").at(counter).as_int64();
  }

  // An empty key sends no Idempotency-Key header at all, rather than a header with an empty value.
  ApiReply post(const std::string& path, const std::string& body, const std::string& key = "") {
    if (key.empty()) return api.send("POST", path, body);
    return api.send("POST", path, body, {{"Idempotency-Key", key}});
  }

  // An open put on ACME recorded through the wheel route; answers its leg id.
  std::string sell_put(const std::string& expiry = day_in(20)) {
    // The key contains the expiry, so selling with two different expiries makes two separate
    // writes, while the same expiry repeats the key. EXPECT is used because a fatal ASSERT cannot
    // appear in a function that returns a value. The new leg is taken to be the last open option.
    auto sold = post("/api/portfolio/options", option_body("ACME", "put", "1.20", expiry), "put-" + expiry);
    EXPECT_EQ(sold.status, 200) << sold.text;
    return std::string(sold.body.at("result").at("open_options").as_array().back().at("id").as_string());
  }

  // The inputs must be a whole JSON object, and the default sends one with no scenario values. The
  // ticker is sent in lower case, so a plan that comes back as ACME shows that the route
  // normalised it.
  std::string plan_body(const std::string& plan, const std::string& inputs = "{}") {
    return R"({"ticker":"acme","scenario_inputs":)" + inputs + R"(,"selected_plan":")" + plan +
           R"(","rationale":"Take most of the credit early","planned_action_date":")" + day_in(7) + R"("})";
  }
};

TEST_F(DeskRoutesTest, PolicyIsReadSavedAndRefusedByField) {
  auto unsaved = api.send("GET", "/api/operating-policy");
  ASSERT_EQ(unsaved.status, 200);
  EXPECT_EQ(unsaved.body.at("configured"), Json(false));
  // Before anything is saved the route still answers a usable policy. It is compared with
  // default_policy() so that a changed default does not break the test.
  EXPECT_EQ(unsaved.body.at("policy").at("maximum_new_option_dte"), desk::default_policy().at("maximum_new_option_dte"));

  const std::string policy = R"({"maximum_new_option_dte":45,"minimum_annualized_premium_return":12,
    "max_assignment_obligation_per_ticker":25000,"allow_calls_below_raw_basis":false,
    "allow_calls_below_premium_adjusted_basis":true,"minimum_acceptable_called_away_return":0,
    "preferred_review_window_days":7})";
  auto saved = api.send("PUT", "/api/operating-policy", policy);
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.body.at("configured"), Json(true));
  auto read = api.send("GET", "/api/operating-policy");
  EXPECT_EQ(read.body.at("configured"), Json(true));
  EXPECT_EQ(read.body.at("policy"), saved.body.at("policy"));
  // Keeps the exact text of the file, so the comparison at the end would notice even a rewrite
  // with the same meaning but other formatting.
  std::string stored = read_file(desk::operating_policy_path(env()));

  // Refused by the schema, and by the policy's own validation: each on its
  // field, and the saved policy stays as it was.
  struct Case {
    std::string body, field, message;
  };
  // Drops the closing brace so that a case can append a "rules" member and close the object
  // itself.
  std::string base = policy.substr(0, policy.size() - 1);
  // The first rules case sends this rule twice, so what is refused there is the repeated id r1.
  const std::string RULE = R"({"id":"r1","scope":"global","severity":"warn","injection_points":["continuous"],
    "predicate":{"field":"gross_exposure","operator":"lt","value":5}})";
  for (const Case& c : std::vector<Case>{
           {R"({"maximum_new_option_dte":0})" , "maximum_new_option_dte", "Enter a value of at least 1."},
           {base + R"(,"rules":[)" + RULE + "," + RULE + "]}", "rules", "Policy rule IDs must be non-empty and unique."},
           {base + R"(,"rules":[{"id":"r1","scope":"planet","severity":"warn"}]})", "rules",
            "Rule r1 has an unsupported scope or severity."},
       }) {
    auto refused = api.send("PUT", "/api/operating-policy", c.body);
    ASSERT_EQ(refused.status, 422) << c.body;
    EXPECT_EQ(fields_of(refused).at(c.field), Json(c.message)) << refused.text;
  }
  EXPECT_EQ(read_file(desk::operating_policy_path(env())), stored);
}

TEST_F(DeskRoutesTest, OptionEvaluationUsesTheDefaultsUntilAPolicyIsSavedAndWritesNothing) {
  auto near = post("/api/operating-policy/evaluate", option_body("acme", "put", "1.20", day_in(30)));
  ASSERT_EQ(near.status, 200) << near.text;
  EXPECT_EQ(near.body.at("configured"), Json(false));
  EXPECT_EQ(near.body.at("evaluation").at("status"), Json("pass"));
  // The book form answers with a "mode", so its absence shows that this body was taken as an
  // option.
  EXPECT_FALSE(near.body.as_object().contains("mode"));

  // Without a saved policy the defaults still judge: 200 days is past their
  // maximum DTE, so the proposal warns.
  auto far = post("/api/operating-policy/evaluate", option_body("acme", "put", "1.20", day_in(200)));
  ASSERT_EQ(far.status, 200) << far.text;
  EXPECT_EQ(far.body.at("configured"), Json(false));
  EXPECT_EQ(far.body.at("evaluation").at("status"), Json("warning"));
  // Judging by the defaults must not save them, and the proposal that warned must leave neither a
  // wheel file nor an override behind.
  EXPECT_FALSE(fs::exists(desk::operating_policy_path(env())));
  EXPECT_FALSE(fs::exists(data() / "wheel_ACME.json"));
  EXPECT_TRUE(desk::list_overrides(env()).empty());

  // With the limit raised to 365, the same 200-day proposal that warned above passes, which shows
  // that the saved policy has replaced the default limit.
  desk::update_operating_policy(parse_json_or_throw(R"({"maximum_new_option_dte":365})"), env());
  auto configured = post("/api/operating-policy/evaluate", option_body("acme", "put", "1.20", day_in(200)));
  EXPECT_EQ(configured.body.at("configured"), Json(true));
  EXPECT_EQ(configured.body.at("evaluation").at("status"), Json("pass")) << configured.text;
}

TEST_F(DeskRoutesTest, ABodyFittingNeitherFormIsRefusedWithTheFieldsOfBoth) {
  // Aimed at an option: its own messages, and no "not accepted" for the
  // option's fields from the book form.
  auto premium = post("/api/operating-policy/evaluate", option_body("acme", "put", "0", day_in(30)));
  ASSERT_EQ(premium.status, 422);
  EXPECT_EQ(fields_of(premium).at("premium"), Json("Enter a value greater than zero."));
  // The body fits neither form, so the book form's missing "mode" is reported next to the premium.
  EXPECT_TRUE(fields_of(premium).contains("mode"));
  for (const char* field : {"ticker", "option_type", "strike", "contracts", "expiry"}) {
    EXPECT_FALSE(fields_of(premium).contains(field)) << premium.text;
  }

  // Aimed at the book: the date's own message wins over the option form's.
  auto month = post("/api/operating-policy/evaluate", R"({"mode":"book","as_of_date":"2026-13-01"})");
  ASSERT_EQ(month.status, 422);
  EXPECT_EQ(fields_of(month).at("as_of_date"), Json("Use a real calendar date written as YYYY-MM-DD."));
  EXPECT_TRUE(fields_of(month).contains("ticker"));

  auto empty = post("/api/operating-policy/evaluate", "{}");
  ASSERT_EQ(empty.status, 422);
  EXPECT_TRUE(fields_of(empty).contains("ticker"));
  EXPECT_TRUE(fields_of(empty).contains("mode"));

  // Text that is not JSON has no fields to judge, so it gives one entry instead of the lists of
  // both forms.
  auto garbage = post("/api/operating-policy/evaluate", "not json");
  ASSERT_EQ(garbage.status, 422);
  EXPECT_EQ(fields_of(garbage).size(), 1u) << garbage.text;
}

TEST_F(DeskRoutesTest, BookEvaluationTakesTheWorstFindingInfoIncluded) {
  // With no legs and no saved rules there is nothing to check, yet the exposure summary and the
  // monitor must still be present for a reader of the reply.
  auto quiet = post("/api/operating-policy/evaluate", R"({"mode":"book"})");
  ASSERT_EQ(quiet.status, 200) << quiet.text;
  EXPECT_EQ(quiet.body.at("mode"), Json("book"));
  EXPECT_EQ(quiet.body.at("configured"), Json(false));
  const Json& evaluation = quiet.body.at("evaluation");
  EXPECT_EQ(evaluation.at("schema_version"), Json(2));
  EXPECT_EQ(evaluation.at("status"), Json("pass"));
  EXPECT_TRUE(evaluation.at("checks").as_array().empty());
  EXPECT_TRUE(evaluation.at("exposure_summary").as_object().contains("gross_exposure"));
  EXPECT_TRUE(evaluation.at("portfolio_monitor").is_object());

  // A continuous rule of severity info that the empty book fails.
  auto rule = [](const std::string& id, const std::string& severity) {
    return R"({"id":")" + id + R"(","name":")" + id + R"(","scope":"global","severity":")" + severity +
           R"(","injection_points":["continuous"],"predicate":{"field":"gross_exposure","operator":"gt","value":1000},"rationale":"r"})";
  };
  desk::update_operating_policy(parse_json_or_throw(R"({"rules":[)" + rule("note-exposure", "info") + "]}"), env());
  auto info = post("/api/operating-policy/evaluate", R"({"mode":"book","as_of_date":")" + day_in(0) + R"("})");
  ASSERT_EQ(info.status, 200) << info.text;
  EXPECT_EQ(info.body.at("configured"), Json(true));
  EXPECT_EQ(info.body.at("evaluation").at("status"), Json("info"));
  ASSERT_EQ(info.body.at("evaluation").at("checks").as_array().size(), 1u);

  // Both rules fail on the same empty book. The info rule comes first in the list, so the result
  // cannot be just the first finding; severity "warn" shows up as the status "warning".
  desk::update_operating_policy(
      parse_json_or_throw(R"({"rules":[)" + rule("note-exposure", "info") + "," + rule("warn-exposure", "warn") + "]}"), env());
  auto warning = post("/api/operating-policy/evaluate", R"({"mode":"book"})");
  EXPECT_EQ(warning.body.at("evaluation").at("status"), Json("warning"));
}

TEST_F(DeskRoutesTest, PlansAreRecordedOnceAndCompletedByTheirEvent) {
  std::string leg = sell_put();
  // The null price is sent on purpose: a scenario input may be present without a value and the
  // plan is still recorded.
  const std::string CLOSE_INPUTS = R"({"current_option_closing_debit":0.10,"underlying_price":null})";
  auto first = post("/api/decisions", plan_body("close", CLOSE_INPUTS), "plan-1");
  ASSERT_EQ(first.status, 200) << first.text;
  // This refers into first.body, so first must stay alive while plan is used; the id is copied
  // because the later requests need it.
  const Json& plan = first.body.at("decision");
  std::string id(plan.at("id").as_string());
  EXPECT_EQ(plan.at("ticker"), Json("ACME"));
  EXPECT_EQ(plan.at("selected_plan"), Json("close"));
  EXPECT_EQ(plan.at("policy_results").at("status"), Json("pass"));
  EXPECT_TRUE(first.body.at("snapshot").as_object().contains("decision_inbox"));
  EXPECT_EQ(count_of("plans_recorded"), 1);

  // The same key answers the stored plan and counts nothing again.
  auto again = post("/api/decisions", plan_body("close", CLOSE_INPUTS), "plan-1");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body.at("decision").at("id"), Json(id));
  EXPECT_EQ(desk::list_decisions(std::nullopt, std::nullopt, env()).size(), 1u);
  EXPECT_EQ(count_of("plans_recorded"), 1);

  // The filter is given in lower case while the plan is stored as ACME, so the match needs the
  // ticker normalised.
  auto listed = api.send("GET", "/api/decisions?status=planned&ticker=acme");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body.at("decisions").as_array().size(), 1u);
  EXPECT_EQ(api.send("GET", "/api/decisions?ticker=ZZZ").body.at("decisions").as_array().size(), 0u);
  // An empty ticker means no filter, so the plan is listed, whereas ZZZ is a real filter that
  // matches nothing.
  EXPECT_EQ(api.send("GET", "/api/decisions?ticker=").body.at("decisions").as_array().size(), 1u);

  // Buys the leg back through the wheel route. The newest event in the reply is this closing, and
  // its id is what ties the plan to the trade that carried it out.
  auto expired = post("/api/portfolio/ACME/events", R"({"action":"buy_to_close","close_price":0.10,"option_id":")" + leg + R"("})", "close-1");
  ASSERT_EQ(expired.status, 200) << expired.text;
  std::string event_id(expired.body.at("result").at("events").as_array().back().at("id").as_string());
  auto done = post("/api/decisions/" + id + "/complete",
                   R"({"completion_event_id":")" + event_id + R"(","actual_values":{"note":"closed early"}})");
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(done.body.at("decision").at("status"), Json("completed"));
  EXPECT_EQ(done.body.at("decision").at("completion_event_id"), Json(event_id));
  EXPECT_EQ(count_of("plans_completed"), 1);
  // Completing again with the same event is accepted even though the actual values differ, and the
  // counter must stay at 1.
  EXPECT_EQ(post("/api/decisions/" + id + "/complete",
                 R"({"completion_event_id":")" + event_id + R"(","actual_values":{}})").status,
            200);
  EXPECT_EQ(count_of("plans_completed"), 1);

  // The body is well formed, so the unknown id in the path is what gets refused, as a 422 on
  // "decision_id".
  auto unknown = post("/api/decisions/nope/complete", R"({"completion_event_id":"e","actual_values":{}})");
  ASSERT_EQ(unknown.status, 422);
  EXPECT_EQ(fields_of(unknown).at("decision_id"), Json("Decision record was not found."));
}

TEST_F(DeskRoutesTest, ARollPlanIsJudgedAsItsReplacementWithoutItsOwnCommitment) {
  sell_put();  // 40 × 100 = 4,000 committed
  // The budget of 5,000 tells the two ways of counting apart. If the old leg were still counted,
  // the first roll would need 4,000 + 4,500 = 8,500 and be blocked.
  desk::update_operating_policy(parse_json_or_throw(R"({"total_cash_collateral_budget":5000})"), env());
  // Each roll has its own key, as a repeated one would answer the first plan again instead of
  // judging the new strike.
  auto roll_to = [&](const std::string& strike, const std::string& key) {
    return post("/api/decisions",
                plan_body("roll", R"({"current_option_closing_debit":0.30,"replacement_strike":)" + strike +
                                      R"(,"replacement_expiry":")" + day_in(34) +
                                      R"(","replacement_credit":1.10,"replacement_contracts":1})"),
                key);
  };
  // 4,500 replaces the 4,000 it closes: within the budget.
  auto within = roll_to("45", "roll-45");
  ASSERT_EQ(within.status, 200) << within.text;
  const Json& results = within.body.at("decision").at("policy_results");
  EXPECT_EQ(results.at("status"), Json("pass")) << write_json(results.at("checks"), {});
  // The strike is sent as the number 45 and comes back as text with two decimals.
  EXPECT_EQ(results.at("candidate").at("strike"), Json("45.00"));
  // 5,500 does not fit even after the closed leg is taken out.
  auto beyond = roll_to("55", "roll-55");
  // A blocked judgement does not refuse the plan: the request still answers 200 and the verdict is
  // kept in the plan's policy results.
  ASSERT_EQ(beyond.status, 200) << beyond.text;
  EXPECT_EQ(beyond.body.at("decision").at("policy_results").at("status"), Json("blocked"));
}

TEST_F(DeskRoutesTest, PlanRefusalsNameTheirField) {
  sell_put();
  // The default inputs are an empty object, so the roll has no closing debit and no replacement
  // strike, expiry or credit to work with.
  auto roll = post("/api/decisions", plan_body("roll"), "roll-1");
  ASSERT_EQ(roll.status, 422);
  EXPECT_EQ(fields_of(roll).at("selected_plan"), Json(std::string(portfolio::ROLL_INPUTS_WARNING)));

  struct Case {
    std::string method, path, body, key, field;
  };
  // One overlong key, one unknown status and one ticker starting with a digit. A case with an
  // empty key is sent without the header.
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/decisions", plan_body("hold"), std::string(129, 'k'), "idempotency_key"},
           {"GET", "/api/decisions?status=someday", "", "", "status"},
           {"GET", "/api/decisions?ticker=1abc", "", "", "ticker"},
       }) {
    auto refused = c.key.empty() ? api.send(c.method, c.path, c.body)
                                 : api.send(c.method, c.path, c.body, {{"Idempotency-Key", c.key}});
    ASSERT_EQ(refused.status, 422) << c.path << " " << refused.text;
    EXPECT_TRUE(fields_of(refused).contains(c.field)) << refused.text;
  }
  // Checked after all the refusals, so a plan stored or counted by one of them would show up here.
  EXPECT_TRUE(desk::list_decisions(std::nullopt, std::nullopt, env()).empty());
  EXPECT_EQ(count_of("plans_recorded"), 0);
}

TEST_F(DeskRoutesTest, OptionIncomeContextFiltersByTheNormalisedTicker) {
  sell_put();
  // The %20 decodes to a leading space, so the route has to trim the ticker as well as put it in
  // upper case before it matches ACME.
  auto acme = api.send("GET", "/api/option-income-context?ticker=%20acme&account_id=default");
  ASSERT_EQ(acme.status, 200) << acme.text;
  const Json& context = acme.body.at("context");
  EXPECT_EQ(context.at("filters").at("ticker"), Json("ACME"));
  EXPECT_EQ(context.at("legs").as_array().size(), 1u);
  // An account that holds nothing answers with an empty list of legs, not with an error.
  EXPECT_EQ(api.send("GET", "/api/option-income-context?account_id=elsewhere").body.at("context").at("legs")
                .as_array()
                .size(),
            0u);
  auto refused = api.send("GET", "/api/option-income-context?ticker=1bad");
  ASSERT_EQ(refused.status, 422);
  EXPECT_EQ(fields_of(refused).at("ticker"),
            Json("Use 1–12 characters: a leading letter followed by letters, numbers, . or -."));
}

TEST_F(DeskRoutesTest, AWarningOverriddenWithAReasonAndAPlanIsAuditedOnce) {
  sell_put();
  auto plan = post("/api/decisions", plan_body("hold"), "plan-hold");
  ASSERT_EQ(plan.status, 200) << plan.text;
  std::string plan_id(plan.body.at("decision").at("id").as_string());
  // The other limits are set so loosely that the 60-day maximum is the one a 200-day put breaks:
  // two puts at strike 40 commit 8,000, far below 1,000,000, and the minimum return is 0.
  ASSERT_EQ(api.send("PUT", "/api/operating-policy",
                     R"({"maximum_new_option_dte":60,"minimum_annualized_premium_return":0,
                        "max_assignment_obligation_per_ticker":1000000,"allow_calls_below_raw_basis":true,
                        "allow_calls_below_premium_adjusted_basis":true,"minimum_acceptable_called_away_return":-1,
                        "preferred_review_window_days":7})")
                .status,
            200);

  // The second put runs 200 days: a warning the user must explain.
  const std::string far = day_in(200);
  auto checked = post("/api/operating-policy/evaluate", option_body("ACME", "put", "2.00", far));
  ASSERT_EQ(checked.body.at("evaluation").at("status"), Json("warning")) << checked.text;
  // A refused write must not use up its key, since the same "far-put" is sent again below with a
  // different body and has to succeed.
  auto unexplained = post("/api/portfolio/options", option_body("ACME", "put", "2.00", far), "far-put");
  ASSERT_EQ(unexplained.status, 422);
  EXPECT_TRUE(fields_of(unexplained).contains("override_reason"));

  // Starts with a comma because option_body appends it after the expiry, inside the same object.
  const std::string extra = R"(,"override_reason":"Earnings are past; longer runway","decision_id":")" + plan_id + "\"";
  auto overridden = post("/api/portfolio/options", option_body("ACME", "put", "2.00", far, extra), "far-put");
  ASSERT_EQ(overridden.status, 200) << overridden.text;
  EXPECT_EQ(overridden.body.at("linked_decision").at("id"), Json(plan_id));
  // The same key and body again: this must answer 200 without selling another put, recording
  // another override or counting one, as the checks below confirm.
  auto replay = post("/api/portfolio/options", option_body("ACME", "put", "2.00", far, extra), "far-put");
  ASSERT_EQ(replay.status, 200);

  auto overrides = api.send("GET", "/api/overrides");
  ASSERT_EQ(overrides.status, 200);
  const JsonArray& records = overrides.body.at("overrides").as_array();
  ASSERT_EQ(records.size(), 1u) << overrides.text;
  EXPECT_EQ(records[0].at("decision_id"), Json(plan_id));
  EXPECT_EQ(records[0].at("reason"), Json("Earnings are past; longer runway"));
  EXPECT_EQ(count_of("policy_overrides"), 1);
  // The two legs are the 20-day put and the overridden one; a third would mean that the replay had
  // sold again.
  EXPECT_EQ(wheel::status("ACME", env()).json().at("open_options").as_array().size(), 2u);
}

}  // namespace
}  // namespace marrowkit::testing
