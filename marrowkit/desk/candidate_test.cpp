/*
 * Runs candidate evaluation end to end and compares the JSON it returns, with the evaluation day
 * fixed so that day counts and returns are exact. Small builders make a position, a candidate and
 * a policy, and lookups pick a check out of the report by its code. The tests cover the full
 * report for a put, a table of single checks, past expiries, multipliers, rules without a built-in
 * check and the order of refusals. Passing no policy makes the code load the one of the test
 * environment.
 */
#include "marrowkit/desk/candidate.h"

#include <gtest/gtest.h>

#include "marrowkit/desk/messages.h"
#include "marrowkit/desk/policy.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::desk {
namespace {

using namespace std::chrono;
using testing::refusal;

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// Passed as as_of throughout, so results do not depend on the clock. The usual expiry of
// 2026-07-01 is 30 days later.
const Date kDay = year{2026} / 6 / 1;

// A position holding `shares` shares that cost `cost` in all, with `adjustment`
// of premium waiting to lower the basis.
Json position(int shares, std::string_view cost, std::string_view adjustment = "0") {
  // The ticker is lower case on purpose of no check here, but evaluation upper-cases it before
  // rules are matched, so rules see ABC.
  JsonObject out;
  out["ticker"] = "abc";
  out["shares"] = shares;
  out["share_cost_total"] = cost;
  out["current_cycle"] = JsonObject{{"basis_adjustment_remaining", adjustment}};
  return out;
}

// Leaves the multiplier out, so the default of 100 applies. With two contracts the default premium
// and fees give a net credit of 2 × 100 × 1.25 - 1.30 = 248.70.
Json candidate(std::string_view type, std::string_view strike, int contracts, std::string_view expiry,
               std::string_view premium = "1.25", std::string_view fees = "1.30") {
  return JsonObject{{"option_type", type}, {"strike", strike},   {"premium", premium},
                    {"contracts", contracts}, {"expiry", expiry}, {"fees", fees}};
}

// Takes only the settings a test cares about; validation accepts the partial object, and even an
// empty one yields a full policy.
Json policy_with(std::string_view settings) { return validate_policy(parse(settings)); }

// Returns a pointer into the evaluation, so the evaluation must be a named variable that outlives
// its use, and nullptr when no check has that code.
const JsonObject* check_of(const Json& evaluation, std::string_view code) {
  for (const Json& check : evaluation.at("checks").as_array())
    if (check.at("code").as_string() == code) return &check.as_object();
  return nullptr;
}

// Copies the status out, which makes it usable on a temporary evaluation. A missing check reads as
// "absent", so the tables can expect absence like any other status.
std::string status_of(const Json& evaluation, std::string_view code) {
  const JsonObject* check = check_of(evaluation, code);
  return check ? std::string(check->at("status").as_string()) : "absent";
}

class CandidateTest : public testing::SandboxTest {};

// Checks the whole report for a put, from the trimmed and lower-cased type to the wording of each
// explanation.
TEST_F(CandidateTest, APutIsMeasuredAndExplained) {
  Json evaluation = evaluate_candidate(position(0, "0"), candidate(" PUT ", "50", 2, "2026-07-01"), std::nullopt, kDay, env());
  EXPECT_EQ(evaluation.at("status"), Json("pass"));
  // No policy file has been written yet, so the evaluation runs on a policy that counts as not
  // configured.
  EXPECT_EQ(evaluation.at("configured"), Json(false));
  EXPECT_EQ(evaluation.at("evaluated_at"), Json("2026-06-01"));
  EXPECT_EQ(evaluation.at("candidate"), parse(R"({"option_type": "put", "strike": "50.00", "premium": "1.25",
      "contracts": 2, "multiplier": 100, "expiry": "2026-07-01", "fees": "1.30", "capital_committed": "10000.00",
      "net_opening_credit": "248.70", "annualized_premium_return": "0.302585"})"));
  const JsonArray& checks = evaluation.at("checks").as_array();
  // Days, return and obligation. There is no fourth entry because this policy sets no budget, and
  // a put gets no share or basis checks.
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].at("code"), Json("maximum_dte"));
  EXPECT_EQ(checks[0].at("actual"), Json(30));
  EXPECT_EQ(checks[0].at("limit"), Json(60));
  EXPECT_EQ(checks[0].at("explanation"), Json("Replacement expiry is 30 calendar days from 2026-06-01."));
  // A rule id on a built-in check shows that the merge found a rule with the same id as the code.
  EXPECT_EQ(checks[0].at("rule_id"), Json("maximum_dte"));
  EXPECT_EQ(checks[0].at("phase"), Json("pre_decision"));
  EXPECT_EQ(checks[1].at("explanation"),
            Json("248.70 net opening credit ÷ 10000.00 capital × 365 ÷ 30 days."));
  EXPECT_EQ(checks[1].at("actual"), Json("0.302585"));
  EXPECT_EQ(checks[2].at("code"), Json("assignment_obligation"));
  EXPECT_EQ(checks[2].at("explanation"), Json("50.00 × 2 × 100 = 10000.00 gross assignment obligation."));
  EXPECT_EQ(checks[2].at("limit"), Json("1000000000000.00"));

  // Even an update that changes nothing marks the policy as configured.
  update_operating_policy(parse("{}"), env());
  EXPECT_EQ(evaluate_candidate(position(0, "0"), candidate("put", "50", 2, "2026-07-01"), std::nullopt, kDay, env())
                .at("configured"),
            Json(true));
}

// Each row changes one setting or one input and looks at a single check beside the overall status.
TEST_F(CandidateTest, EveryBuiltInRulePassesWarnsOrBlocks) {
  // Capital of 50 × 200 = 10000 and an annualized return of 0.302585, which the limits in the
  // table are set against.
  const Json put = candidate("put", "50", 2, "2026-07-01");
  // 200 shares at 40 raw, 35 adjusted: a call at 38 sits between the two.
  const Json held = position(200, "8000", "1000");
  // Net credit is 0.50 × 200 = 100 without fees, on capital of 40 × 200 = 8000.
  const Json call = candidate("call", "38", 2, "2026-07-01", "0.50", "0");
  // `code` names the check to look up and `check_status` what it should say, with "absent" for a
  // check that must not appear; `label` identifies the row when an expectation fails.
  struct Case {
    const char* label;
    Json position;
    Json candidate;
    const char* settings;
    const char* code;
    const char* check_status;
    const char* overall;
  };
  // Some rows turn on small margins. 2026-08-01 is 61 days away against a maximum of 60. The
  // called-away return is (38 - 40) × 200 + 100 over 8000, or -0.0375, below a floor of 0, while a
  // strike of 45 gives 0.1375. The raw-basis check is absent under default settings because its
  // rule is disabled there, and a disabled rule drops the check. For the budget, 3000 + 10000
  // exceeds 12999.99 by one cent.
  const Case cases[] = {
      {"dte within", position(0, "0"), put, "{}", "maximum_dte", "pass", "pass"},
      {"dte beyond", position(0, "0"), candidate("put", "50", 2, "2026-08-01"), "{}", "maximum_dte", "warning",
       "warning"},
      {"return below", position(0, "0"), put, R"({"minimum_annualized_premium_return": "0.5"})",
       "minimum_annualized_return", "warning", "warning"},
      {"obligation beyond", position(0, "0"), put, R"({"max_assignment_obligation_per_ticker": "9999.99"})",
       "assignment_obligation", "blocked", "blocked"},
      {"obligation at", position(0, "0"), put, R"({"max_assignment_obligation_per_ticker": "10000"})",
       "assignment_obligation", "pass", "pass"},
      {"covered", held, call, "{}", "covered_quantity", "pass", "pass"},
      {"uncovered", position(100, "15000"), candidate("call", "160", 2, "2026-07-01"), "{}", "covered_quantity",
       "blocked", "blocked"},
      {"raw allowed", held, call, "{}", "call_below_raw_basis", "absent", "pass"},
      {"raw disallowed", held, call, R"({"allow_calls_below_raw_basis": false})", "call_below_raw_basis", "warning",
       "warning"},
      {"adjusted disallowed, above", held, call, R"({"allow_calls_below_premium_adjusted_basis": false})",
       "call_below_adjusted_basis", "pass", "pass"},
      {"adjusted disallowed, below", held, candidate("call", "34", 2, "2026-07-01", "0.50", "0"),
       R"({"allow_calls_below_premium_adjusted_basis": false})", "call_below_adjusted_basis", "warning", "warning"},
      {"called away below floor", held, call, R"({"minimum_acceptable_called_away_return": "0"})",
       "minimum_called_away_return", "warning", "warning"},
      {"called away above floor", held, candidate("call", "45", 2, "2026-07-01", "0.50", "0"),
       R"({"minimum_acceptable_called_away_return": "0"})", "minimum_called_away_return", "pass", "pass"},
      {"no budget", position(0, "0"), put, "{}", "total_cash_collateral_budget", "absent", "pass"},
      {"budget beyond", position(0, "0"),
       parse(R"({"option_type": "put", "strike": "50", "premium": "1.25", "contracts": 2, "expiry": "2026-07-01",
                 "current_total_committed": "3000"})"),
       R"({"total_cash_collateral_budget": "12999.99"})", "total_cash_collateral_budget", "blocked", "blocked"},
      {"budget within", position(0, "0"), put, R"({"total_cash_collateral_budget": "10000"})",
       "total_cash_collateral_budget", "pass", "pass"},
  };
  for (const Case& c : cases) {
    // The policy is passed in directly, so the rows share no stored state and can run in any
    // order.
    Json evaluation = evaluate_candidate(c.position, c.candidate, policy_with(c.settings), kDay, env());
    EXPECT_EQ(status_of(evaluation, c.code), c.check_status) << c.label;
    EXPECT_EQ(evaluation.at("status"), Json(c.overall)) << c.label;
  }

  // The 100 shares cost 150 each, so the strike of 160 lies above the basis and the missing shares
  // are what blocks the call.
  Json uncovered = evaluate_candidate(position(100, "15000"), candidate("call", "160", 2, "2026-07-01"),
                                      std::nullopt, kDay, env());
  EXPECT_EQ(check_of(uncovered, "covered_quantity")->at("explanation"),
            Json("2 call contract(s) require 200 recorded shares; 100 are available."));
  Json below = evaluate_candidate(held, call, policy_with(R"({"allow_calls_below_raw_basis": false})"), kDay, env());
  EXPECT_EQ(check_of(below, "call_below_raw_basis")->at("explanation"),
            Json("Strike 38.00 compared with current raw basis 40.00."));
  EXPECT_EQ(check_of(below, "minimum_called_away_return")->at("explanation"),
            Json("((38.00 strike − 40.00 raw basis) × 200 shares + 100.00 net credit) ÷ 8000.00."));
  // Picks the "budget beyond" row by its position, so adding or removing a row before it means
  // changing this index.
  Json budget = evaluate_candidate(position(0, "0"), cases[14].candidate,
                                   policy_with(R"({"total_cash_collateral_budget": "12999.99"})"), kDay, env());
  EXPECT_EQ(check_of(budget, "total_cash_collateral_budget")->at("explanation"),
            Json("3000.00 currently committed + 10000.00 candidate capital."));
  EXPECT_EQ(check_of(budget, "total_cash_collateral_budget")->at("actual"), Json("13000.00"));
}

// An expired leg has a day count under any maximum, so a plain comparison would let it pass; these
// cases pin the exception to that.
TEST_F(CandidateTest, AnExpiryTodayOrEarlierNeverPassesTheMaximumDte) {
  // Day counts of 0 and -12, the boundary and a clear miss.
  for (const char* expiry : {"2026-06-01", "2026-05-20"}) {
    Json evaluation = evaluate_candidate(position(0, "0"), candidate("put", "50", 2, expiry), std::nullopt, kDay, env());
    EXPECT_EQ(status_of(evaluation, "maximum_dte"), "warning") << expiry;
    // Annualizing over zero or negative days is skipped and gives 0, while capital and credit are
    // still reported.
    EXPECT_EQ(evaluation.at("candidate").at("annualized_premium_return"), Json("0.000000"));
    EXPECT_EQ(check_of(evaluation, "minimum_annualized_return")->at("explanation"),
              Json("248.70 net opening credit ÷ 10000.00 capital × 365 ÷ 0 days."));
  }
  const Json expired = candidate("put", "50", 2, "2026-05-20");
  // A rule edited to block flags it as blocked.
  Json blocking = policy_with(R"({"rules": [{"id": "maximum_dte", "scope": "global", "severity": "block",
      "injection_points": ["pre_decision"], "predicate": {"field": "candidate.dte", "operator": "lte"}}]})");
  // The status follows the severity of the rule, here block, instead of the warning that the
  // built-in check gives by itself.
  EXPECT_EQ(status_of(evaluate_candidate(position(0, "0"), expired, blocking, kDay, env()), "maximum_dte"), "blocked");
  // Without the rule the built-in status stands; with it disabled the check is gone.
  Json without = policy_with(R"({"rules": []})");
  // With an empty rule list nothing is merged, unlike a disabled rule, which takes the check away.
  EXPECT_EQ(status_of(evaluate_candidate(position(0, "0"), expired, without, kDay, env()), "maximum_dte"), "warning");
  Json disabled = policy_with(R"({"rules": [{"id": "maximum_dte", "scope": "global", "severity": "warn",
      "enabled": false, "injection_points": ["pre_decision"], "predicate": {"field": "candidate.dte", "operator": "lte"}}]})");
  EXPECT_EQ(status_of(evaluate_candidate(position(0, "0"), expired, disabled, kDay, env()), "maximum_dte"), "absent");
}

// The same put with a multiplier of 10 is worth a tenth: 50 × 20 = 1000 of capital and 1.25 × 20 -
// 1.30 = 23.70 of credit. The fees do not shrink with it.
TEST_F(CandidateTest, EachLegIsValuedWithItsOwnMultiplier) {
  Json put = candidate("put", "50", 2, "2026-07-01");
  put.as_object()["multiplier"] = 10;
  Json evaluation = evaluate_candidate(position(0, "0"), put, std::nullopt, kDay, env());
  EXPECT_EQ(evaluation.at("candidate").at("capital_committed"), Json("1000.00"));
  EXPECT_EQ(evaluation.at("candidate").at("net_opening_credit"), Json("23.70"));
  EXPECT_EQ(check_of(evaluation, "assignment_obligation")->at("explanation"),
            Json("50.00 × 2 × 10 = 1000.00 gross assignment obligation."));

  Json call = candidate("call", "60", 2, "2026-07-01");
  call.as_object()["multiplier"] = 10;
  // Twenty shares exactly cover 2 × 10, so equality passes; with the default multiplier the same
  // call would need 200.
  Json covered = evaluate_candidate(position(20, "1000"), call, std::nullopt, kDay, env());
  EXPECT_EQ(status_of(covered, "covered_quantity"), "pass");
  // Share counts are reported as JSON integers, unlike money, which is text.
  EXPECT_EQ(check_of(covered, "covered_quantity")->at("limit"), Json(20));

  // A zero that is present is refused and does not fall back to the default.
  call.as_object()["multiplier"] = 0;
  EXPECT_EQ(refusal([&] { evaluate_candidate(position(20, "1000"), call, std::nullopt, kDay, env()); }).first, "multiplier");
}

TEST_F(CandidateTest, RuleChecksBesideTheBuiltIns) {
  // A call without shares and the raw-basis rule on: a rule-only check that passes.
  Json no_shares = evaluate_candidate(position(0, "0"), candidate("call", "50", 1, "2026-07-01"),
                                      policy_with(R"({"allow_calls_below_raw_basis": false})"), kDay, env());
  // Without shares no basis exists and the built-in check is not made, so what is found here comes
  // from the rule evaluation alone.
  const JsonObject* raw = check_of(no_shares, "call_below_raw_basis");
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->at("status"), Json("pass"));
  // The figure handed to the rules falls back to true when there is no basis.
  EXPECT_EQ(raw->at("actual"), Json(true));
  // Explanations are written by the built-in checks only.
  EXPECT_FALSE(raw->contains("explanation"));
  EXPECT_EQ(no_shares.at("status"), Json("blocked"));  // uncovered

  Json policy = validate_policy(default_policy());
  // A reference into `policy`, so the rules pushed below become part of the policy that is
  // evaluated.
  JsonArray& rules = policy.as_object()["rules"].as_array();
  rules.push_back(parse(R"({"id": "small_only", "scope": "global", "severity": "info",
      "injection_points": ["pre_decision"], "predicate": {"field": "candidate.dte", "operator": "lt", "value": 7}})"));
  rules.push_back(parse(R"({"id": "other_ticker", "scope": "ticker", "scope_value": "XYZ", "severity": "block",
      "injection_points": ["pre_decision"], "predicate": {"field": "candidate.dte", "operator": "lt", "value": 7}})"));
  // At 30 days both added predicates, fewer than 7 days, would fail. The first is reported as
  // info; the second is limited to ticker XYZ and yields no check for this position, despite its
  // severity of block.
  Json evaluation = evaluate_candidate(position(0, "0"), candidate("put", "50", 2, "2026-07-01"), policy, kDay, env());
  EXPECT_EQ(status_of(evaluation, "small_only"), "info");
  EXPECT_EQ(status_of(evaluation, "other_ticker"), "absent");
  // An info status does not lower the overall result.
  EXPECT_EQ(evaluation.at("status"), Json("pass"));
}

// Several rows hold more than one bad or missing field, and the expected field is the one that is
// parsed first.
TEST_F(CandidateTest, InputIsRefusedInOrder) {
  struct Case {
    const char* candidate;
    const char* field;
    std::string_view message;
  };
  // The fees row also has zero contracts, yet fees are named because they are read earlier. For
  // contracts, 0.9 is cut to 0 and refused and true is not a number, whereas 1.9 is accepted as 1,
  // so that row goes on to fail on month 13.
  const Case cases[] = {
      {R"({"option_type": "straddle", "strike": "x"})", "option_type", OPTION_TYPE_MESSAGE},
      {R"({"option_type": "put", "strike": "x", "premium": "y"})", "strike", FINITE_NUMERIC_MESSAGE},
      {R"({"option_type": "put", "strike": "NaN"})", "strike", NOT_FINITE_MESSAGE},
      {R"({"option_type": "put", "strike": 50, "premium": null})", "premium", FINITE_NUMERIC_MESSAGE},
      {R"({"option_type": "put", "strike": 50, "premium": 1, "fees": "Infinity", "contracts": 0})", "fees",
       NOT_FINITE_MESSAGE},
      {R"({"option_type": "put", "strike": 50, "premium": 1, "contracts": 0.9})", "contracts", CONTRACTS_MESSAGE},
      {R"({"option_type": "put", "strike": 50, "premium": 1, "contracts": true})", "contracts", CONTRACTS_MESSAGE},
      {R"({"option_type": "put", "strike": 50, "premium": 1, "contracts": 1.9, "expiry": "2026-13-01"})", "expiry",
       EXPIRY_MESSAGE},
  };
  for (const Case& c : cases) {
    // The helper hands back the field and the message of the refusal as a pair.
    auto [field, message] = refusal([&] { evaluate_candidate(position(0, "0"), parse(c.candidate), std::nullopt, kDay, env()); });
    EXPECT_EQ(field, c.field) << c.candidate;
    EXPECT_EQ(message, c.message) << c.candidate;
  }
  // A fraction of a contract is cut off.
  Json evaluation = evaluate_candidate(
      position(0, "0"), parse(R"({"option_type": "put", "strike": 50, "premium": 1, "contracts": "2.7",
                                  "expiry": "2026-07-01"})"), std::nullopt, kDay, env());
  EXPECT_EQ(evaluation.at("candidate").at("contracts"), Json(2));
  // The position's numbers are refused in the same manner, under their own member name, once the
  // candidate itself has been accepted.
  EXPECT_EQ(refusal([&] { evaluate_candidate(parse(R"({"share_cost_total": "abc"})"),
                                             candidate("call", "50", 1, "2026-07-01"), std::nullopt, kDay, env()); })
                .first,
            "share_cost_total");
}

}  // namespace
}  // namespace marrowkit::desk
