/*
 * Runs the operating policy through validation, loading, saving and rule evaluation, and pins the
 * exact refusals, stored values and check results. Payloads are written as JSON text, parsed, and
 * handed to the policy functions; the result is compared by field or by status. Three of the tests
 * are tables whose rows print their own input on failure, and the others follow a single policy
 * through several steps. The fixture supplies the env and the product directory, and the load test
 * reads and overwrites the policy file there directly, so its steps depend on their order.
 */
#include "marrowkit/desk/policy.h"

#include <gtest/gtest.h>

#include "marrowkit/storage/primitives.h"
#include "marrowkit/desk/messages.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace storage; using namespace app; }

namespace marrowkit::desk {
namespace {

using testing::refusal;

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// Finds a rule by id in a linear scan and returns a pointer into the policy's own array, or null
// when the id is absent. The pointer is borrowed: it is good only while that policy lives, so on a
// temporary it must be used within the same expression.
const JsonObject* rule_of(const Json& policy, std::string_view id) {
  for (const Json& rule : policy.at("rules").as_array())
    if (rule.at("id").as_string() == id) return &rule.as_object();
  return nullptr;
}

// One user rule over a plain context value.
Json one_rule_policy(std::string_view rule) {
  // The text is spliced in as it stands, so it must be one complete JSON object. With no settings
  // beside the rules, validation falls back to its defaults.
  return parse(std::string(R"({"rules": [)") + std::string(rule) + "]}");
}

class PolicyTest : public testing::SandboxTest {
 protected:
  // The name is spelled out instead of taken from the header, so a changed file name shows up as a
  // failure in the load test.
  std::filesystem::path file() const { return product() / "operating-policy.json"; }
};

// A row with an empty field and message expects the payload to be accepted. A whole number outside
// its range is refused on its own field, while a value that cannot be read as a whole number is
// refused on "policy".
TEST_F(PolicyTest, SettingsAreRefusedOnTheirFieldsWithTheirSentences) {
  struct Case {
    const char* payload;
    const char* field;
    std::string_view message;
  };
  // Both ends of a range are tried from either side: 1 and 3650 pass, 0 and 3651 do not. The JSON
  // type matters too: the number 45.9 is accepted, but the text "4.5" is refused.
  const Case cases[] = {
      {R"({"maximum_new_option_dte": 0})", "maximum_new_option_dte", MAXIMUM_DTE_RANGE_MESSAGE},
      {R"({"maximum_new_option_dte": 1})", "", ""},
      {R"({"maximum_new_option_dte": 3650})", "", ""},
      {R"({"maximum_new_option_dte": 3651})", "maximum_new_option_dte", MAXIMUM_DTE_RANGE_MESSAGE},
      {R"({"maximum_new_option_dte": "45"})", "", ""},
      {R"({"maximum_new_option_dte": 45.9})", "", ""},
      {R"({"maximum_new_option_dte": "4.5"})", "policy", POLICY_WHOLE_NUMBERS_MESSAGE},
      {R"({"maximum_new_option_dte": true})", "policy", POLICY_WHOLE_NUMBERS_MESSAGE},
      {R"({"preferred_review_window_days": 365})", "", ""},
      {R"({"preferred_review_window_days": 366})", "preferred_review_window_days", REVIEW_WINDOW_RANGE_MESSAGE},
      {R"({"preferred_review_window_days": null})", "policy", POLICY_WHOLE_NUMBERS_MESSAGE},
      {R"({"minimum_annualized_premium_return": null})", "minimum_annualized_premium_return", FINITE_NUMERIC_MESSAGE},
      {R"({"minimum_annualized_premium_return": false})", "minimum_annualized_premium_return",
       FINITE_NUMERIC_MESSAGE},
      {R"({"minimum_acceptable_called_away_return": "NaN"})", "minimum_acceptable_called_away_return",
       NOT_FINITE_MESSAGE},
      {R"({"max_assignment_obligation_per_ticker": "-0.01"})", "max_assignment_obligation_per_ticker",
       NEGATIVE_OBLIGATION_MESSAGE},
      {R"({"total_cash_collateral_budget": "-1"})", "total_cash_collateral_budget", NEGATIVE_BUDGET_MESSAGE},
      {R"({"total_cash_collateral_budget": "abc"})", "total_cash_collateral_budget", FINITE_NUMERIC_MESSAGE},
      // The guardrail switches take JSON booleans only.
      {R"({"allow_calls_below_raw_basis": "false"})", "allow_calls_below_raw_basis", POLICY_SWITCH_MESSAGE},
      {R"({"allow_calls_below_premium_adjusted_basis": 0})", "allow_calls_below_premium_adjusted_basis",
       POLICY_SWITCH_MESSAGE},
      {R"({"allow_calls_below_raw_basis": null})", "allow_calls_below_raw_basis", POLICY_SWITCH_MESSAGE},
      // Whole numbers are read before the ratios.
      {R"({"maximum_new_option_dte": 0, "minimum_annualized_premium_return": "x"})", "maximum_new_option_dte",
       MAXIMUM_DTE_RANGE_MESSAGE},
  };
  for (const Case& c : cases) {
    auto [field, message] = refusal([&] { validate_policy(parse(c.payload)); });
    EXPECT_EQ(field, c.field) << c.payload;
    EXPECT_EQ(message, c.message) << c.payload;
  }
}

// The checks run in the order list, object, id, scope and severity, injection points, predicate.
// Rows stop at the part they break: the "book" rule has no injection points or predicate, yet the
// scope sentence comes back, so moving a check would change the answer.
TEST_F(PolicyTest, RulesAreRefusedInCheckOrder) {
  // The valid remainder of a rule, shared by the two rules with the same id so that nothing but
  // the id can be refused. The ids "r" and " r " collide because they are compared after trimming.
  const std::string ok_rest =
      R"("scope": "global", "severity": "warn", "injection_points": ["continuous"],
         "predicate": {"field": "x", "operator": "lte", "value": 1})";
  // The members own their text because some rows are built by concatenation; a plain pointer or
  // view into such a temporary would dangle once the table is built.
  struct Case {
    std::string rules;
    std::string message;
  };
  const Case cases[] = {
      {R"({"a": 1})", std::string(RULES_LIST_MESSAGE)},
      {"[1]", std::string(RULE_OBJECT_MESSAGE)},
      {R"([{"id": "  "}])", std::string(RULE_IDS_MESSAGE)},
      {R"([{"id": "r", )" + ok_rest + R"(}, {"id": " r ", )" + ok_rest + "}]", std::string(RULE_IDS_MESSAGE)},
      {R"([{"id": "r", "scope": "book", "severity": "warn"}])", "Rule r has an unsupported scope or severity."},
      {R"([{"id": "r", "scope": "global", "severity": "fatal"}])", "Rule r has an unsupported scope or severity."},
      {R"([{"id": "r", "scope": "ticker", "scope_value": ["A"], "severity": "warn"}])",
       "Rule r has an unsupported scope or severity."},
      {R"([{"id": "r", "scope": "global", "severity": "warn", "injection_points": []}])",
       "Rule r has unsupported injection points."},
      {R"([{"id": "r", "scope": "global", "severity": "warn", "injection_points": ["later"]}])",
       "Rule r has unsupported injection points."},
      {R"([{"id": "r", "scope": "global", "severity": "warn", "injection_points": ["continuous"],
            "predicate": {"field": "x", "operator": "like"}}])",
       "Rule r has an unsupported predicate."},
      {R"([{"id": "r", "scope": "global", "severity": "warn", "injection_points": ["continuous"],
            "predicate": {"field": " ", "operator": "eq"}}])",
       "Rule r has an unsupported predicate."},
      {R"([{"id": "r", "scope": "global", "severity": "warn", "injection_points": ["continuous"],
            "predicate": {"field": "x", "operator": ["eq"]}}])",
       "Rule r has an unsupported predicate."},
  };
  for (const Case& c : cases) {
    auto [field, message] = refusal([&] { validate_policy(parse(R"({"rules": )" + c.rules + "}")); });
    // The field is "rules" whichever rule is at fault; from the scope check onward it is the
    // sentence that names the rule.
    EXPECT_EQ(field, "rules") << c.rules;
    EXPECT_EQ(message, c.message) << c.rules;
  }
}

TEST_F(PolicyTest, BuiltInRulesFollowTheSettings) {
  // rules null: the eight derived from the settings.
  Json derived = validate_policy(parse(R"({"allow_calls_below_raw_basis": false, "rules": null,
                                           "total_cash_collateral_budget": "2500.5"})"));
  EXPECT_EQ(derived.at("rules").as_array().size(), 8u);
  // The switch and the rule run opposite ways: allowing such calls turns the rule off, forbidding
  // them turns it on. The adjusted-basis switch is not in the payload, so its rule stays off.
  EXPECT_TRUE(rule_of(derived, "call_below_raw_basis")->at("enabled").as_bool());
  EXPECT_FALSE(rule_of(derived, "call_below_adjusted_basis")->at("enabled").as_bool());
  EXPECT_TRUE(rule_of(derived, "total_cash_collateral_budget")->at("enabled").as_bool());
  // Money is stored as text with two decimals, so "2500.5" becomes "2500.50" in the rule's value.
  EXPECT_EQ(rule_of(derived, "total_cash_collateral_budget")->at("predicate").at("value"), Json("2500.50"));
  EXPECT_EQ(rule_of(derived, "assignment_obligation")->at("scope_value"), Json("PUT"));

  // A user's list: the values and three enabled flags come from the settings;
  // an edited operator and severity stay; a left-out built-in stays out.
  Json listed = validate_policy(parse(R"({"maximum_new_option_dte": 45, "rules": [
      {"id": "maximum_dte", "scope": "global", "severity": "block", "injection_points": ["pre_decision"],
       "predicate": {"field": "candidate.dte", "operator": "lt", "value": 5}},
      {"id": "call_below_raw_basis", "scope": "instrument", "scope_value": "call", "severity": "warn",
       "injection_points": ["pre_decision"], "enabled": true,
       "predicate": {"field": "candidate.call_at_or_above_raw_basis", "operator": "eq", "value": true}}]})"));
  // Stops the test on a wrong count, since the lines below dereference what the lookup finds.
  ASSERT_EQ(listed.at("rules").as_array().size(), 2u);
  const JsonObject& dte = *rule_of(listed, "maximum_dte");
  // The rule came with the value 5, but the setting of 45 replaces it, written as text; the edited
  // "lt" survives.
  EXPECT_EQ(dte.at("predicate"), parse(R"({"field": "candidate.dte", "operator": "lt", "value": "45"})"));
  EXPECT_EQ(dte.at("severity"), Json("block"));
  // The rule came without a name, so its id serves as one.
  EXPECT_EQ(dte.at("name"), Json("maximum_dte"));
  // The rule was sent enabled, yet the flag follows the switch, which is absent here and so
  // permits these calls.
  EXPECT_FALSE(rule_of(listed, "call_below_raw_basis")->at("enabled").as_bool());
  EXPECT_EQ(rule_of(listed, "minimum_annualized_return"), nullptr);
  // Idempotent on a valid policy.
  EXPECT_EQ(validate_policy(listed), listed);
  // The derived policy now carries its eight rules as a list, so this second pass takes the
  // user-list path and must still give the same result.
  EXPECT_EQ(validate_policy(derived), derived);
}

// One file is taken through its states in sequence: absent, saved, version 1, version 3, invalid
// version 2, damaged. The damaged state comes last because reading it removes the file from its
// place.
TEST_F(PolicyTest, LoadStates) {
  // No file: the validated defaults, five built-ins enabled, not configured.
  Json fresh = load_operating_policy(env());
  // Asked after the load, so it also shows that reading the defaults does not create the file.
  EXPECT_FALSE(operating_policy_configured(env()));
  // Validation gives ratios six decimals and money two: the raw defaults "0", "1000000000000" and
  // "-1" come back as the three texts below.
  EXPECT_EQ(fresh.at("minimum_annualized_premium_return"), Json("0.000000"));
  EXPECT_EQ(fresh.at("max_assignment_obligation_per_ticker"), Json("1000000000000.00"));
  EXPECT_EQ(fresh.at("minimum_acceptable_called_away_return"), Json("-1.000000"));
  int enabled = 0;
  // A true flag adds 1 and a false one 0, so five of the eight built-ins are on by default.
  for (const Json& rule : fresh.at("rules").as_array()) enabled += rule.at("enabled").as_bool();
  EXPECT_EQ(enabled, 5);
  EXPECT_EQ(rule_of(fresh, "covered_quantity")->at("scope_value"), Json("CALL"));
  EXPECT_EQ(rule_of(default_policy(), "covered_quantity")->at("scope_value"), Json("call"));
  EXPECT_EQ(rule_of(default_policy(), "maximum_dte")->at("predicate").at("value"), Json("60"));

  // Saved: configured, read back as written.
  Json saved = update_operating_policy(parse(R"({"maximum_new_option_dte": 30})"), env());
  EXPECT_TRUE(operating_policy_configured(env()));
  EXPECT_EQ(load_operating_policy(env()), saved);
  // Compares the stored text itself, so a change in how the policy is written out fails here even
  // if it still loads as equal.
  EXPECT_EQ(testing::read_file(file()), store_text(saved));

  // Version 1: upgraded in memory, its rules rebuilt from its settings, the file left as it was.
  const std::string v1 = R"({"schema_version": 1, "maximum_new_option_dte": 20, "allow_calls_below_raw_basis": false,
                              "rules": [{"id": "old"}]})";
  testing::write_file(file(), v1);
  Json upgraded = load_operating_policy(env());
  EXPECT_EQ(upgraded.at("upgraded_from_schema_version"), Json(1));
  EXPECT_EQ(upgraded.at("schema_version"), Json(2));
  EXPECT_EQ(rule_of(upgraded, "maximum_dte")->at("predicate").at("value"), Json("20"));
  // The version-1 switch is carried over, and because it forbids these calls the rebuilt rule is
  // on.
  EXPECT_TRUE(rule_of(upgraded, "call_below_raw_basis")->at("enabled").as_bool());
  EXPECT_EQ(rule_of(upgraded, "old"), nullptr);
  EXPECT_EQ(testing::read_file(file()), v1);
  // The upgrade mark does not survive validation, which saving also runs, so a saved upgrade is an
  // ordinary version-2 policy.
  EXPECT_FALSE(validate_policy(upgraded).as_object().contains("upgraded_from_schema_version"));

  // Version 3: the unvalidated defaults, the file byte for byte, still configured.
  const std::string v3 = R"({"schema_version": 3, "maximum_new_option_dte": 9})";
  testing::write_file(file(), v3);
  // Compared with the raw defaults, whose scope values are lower-case, not with the validated
  // ones; the 9 in the file has no effect.
  EXPECT_EQ(load_operating_policy(env()), default_policy());
  EXPECT_EQ(testing::read_file(file()), v3);
  EXPECT_TRUE(operating_policy_configured(env()));

  // A stored version-2 policy that does not validate fails the load.
  testing::write_file(file(), R"({"schema_version": 2, "maximum_new_option_dte": 0})");
  EXPECT_EQ(refusal([this] { load_operating_policy(env()); }).first, "maximum_new_option_dte");

  // Damaged: isolated with a recovery issue, the defaults, no longer configured.
  testing::write_file(file(), "{not json");
  // Unlike an unknown version, a damaged file gives the validated defaults.
  EXPECT_EQ(load_operating_policy(env()), validate_policy(default_policy()));
  EXPECT_FALSE(operating_policy_configured(env()));
  // The count of one also shows that the earlier version-1, version-3 and invalid version-2 loads
  // recorded no such issue.
  EXPECT_EQ(issues_with(CORRUPT_JSON_CODE).size(), 1u);
}

// Ordering compares as decimals when both sides read as numbers, so "10.50" is lte 10.5 but not
// lt, and otherwise as text. Equality between a number and a text goes by the text form: 5 equals
// "5" but not "5.0", while the numbers 1 and 1.0 are equal.
TEST_F(PolicyTest, OperatorTable) {
  struct Case {
    const char* found;
    const char* op;
    const char* limit;
    const char* status;  // "" when the rule gives no check
  };
  // Found values and limits are raw JSON, so the inner quotes decide whether a row tests a text or
  // a number. A null limit suppresses the check for lte, but truthy and falsy take no limit and
  // still give one.
  const Case cases[] = {
      {R"("10.50")", "lte", "10.5", "pass"},
      {R"("10.50")", "lt", "10.5", "warning"},
      {"11", "gt", R"("10.5")", "pass"},
      {"2", "gte", "2.0", "pass"},
      {R"("abc")", "lt", R"("abd")", "pass"},  // not numbers: text order
      {R"("b")", "lte", R"("a")", "warning"},
      {"5", "lt", R"("Infinity")", "pass"},
      {"1", "eq", "1.0", "pass"},
      {"true", "eq", "1", "pass"},
      {"true", "eq", R"("True")", "pass"},
      {"true", "eq", R"("true")", "pass"},
      {"5", "eq", R"("5")", "pass"},
      {"5", "eq", R"("5.0")", "warning"},
      {"[1, 2]", "eq", "[1.0, 2]", "pass"},
      {R"({"a": 1})", "neq", R"({"a": 1})", "warning"},
      {"null", "eq", R"("None")", "pass"},
      {R"("false")", "truthy", "null", "pass"},
      {"0", "truthy", "null", "warning"},
      {"[]", "falsy", "null", "pass"},
      {"3", "lte", "null", ""},  // a null limit gives no check
  };
  for (const Case& c : cases) {
    // The field "a.b" is a dotted path, matched by the nested object in the context below.
    // Severity "warn" is what makes a failed rule report "warning".
    Json policy = one_rule_policy(std::string(R"({"id": "r", "scope": "global", "severity": "warn",
        "injection_points": ["continuous"], "predicate": {"field": "a.b", "operator": ")") + c.op +
                                  R"(", "value": )" + c.limit + "}}");
    Json result = evaluate_rule_context(parse(std::string(R"({"a": {"b": )") + c.found + "}}"), policy,
                                        phase::continuous, env());
    const JsonArray& checks = result.at("checks").as_array();
    const std::string label = std::string(c.found) + " " + c.op + " " + c.limit;
    if (std::string_view(c.status).empty()) {
      EXPECT_TRUE(checks.empty()) << label;
    } else {
      // Must stop the test here, because the next line indexes the first check.
      ASSERT_EQ(checks.size(), 1u) << label;
      EXPECT_EQ(checks[0].at("status"), Json(c.status)) << label;
    }
  }
}

// The context has gross 20 against a limit of 10, so a rule that is reached fails and its check
// shows that it ran. Three blocking rules are filtered out, for an absent field, another phase and
// a missing instrument; had one counted, the overall status could not be "warning".
TEST_F(PolicyTest, RuleFiltersAndOverallStatus) {
  Json policy = parse(R"({"rules": [
      {"id": "info_only", "scope": "global", "severity": "info", "injection_points": ["continuous"],
       "predicate": {"field": "gross", "operator": "lte", "value": 10}},
      {"id": "absent_field", "scope": "global", "severity": "block", "injection_points": ["continuous"],
       "predicate": {"field": "nowhere.deep", "operator": "truthy"}},
      {"id": "other_phase", "scope": "global", "severity": "block", "injection_points": ["post_record"],
       "predicate": {"field": "gross", "operator": "lte", "value": 10}},
      {"id": "mine", "scope": "ticker", "scope_value": "  aapl ", "severity": "warn",
       "injection_points": ["continuous"], "predicate": {"field": "gross", "operator": "lte", "value": 10}},
      {"id": "no_instrument", "scope": "instrument", "severity": "block", "injection_points": ["continuous"],
       "predicate": {"field": "gross", "operator": "lte", "value": 10}}]})");
  Json validated = validate_policy(policy);
  EXPECT_EQ(rule_of(validated, "mine")->at("scope_value"), Json("AAPL"));

  // The policy goes in unvalidated, and the lower-case ticker in the context still matches the
  // rule's "AAPL".
  Json result = evaluate_rule_context(parse(R"({"ticker": "aapl", "gross": 20})"), policy, phase::continuous, env());
  const JsonArray& checks = result.at("checks").as_array();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].at("rule_id"), Json("info_only"));
  EXPECT_EQ(checks[0].at("status"), Json("info"));
  EXPECT_EQ(checks[1].at("rule_id"), Json("mine"));
  // One info and one warning check are present, and the worse of the two decides.
  EXPECT_EQ(result.at("status"), Json("warning"));
  // The snapshot holds the rule as validated, with the scope value "AAPL" and not the "  aapl "
  // that was sent in.
  EXPECT_EQ(checks[1].at("rule_snapshot"), Json(*rule_of(validated, "mine")));

  // Only the info rule fails: overall info. Another ticker: no ticker check.
  Json info = evaluate_rule_context(parse(R"({"ticker": "MSFT", "gross": 20})"), policy, phase::continuous, env());
  EXPECT_EQ(info.at("checks").as_array().size(), 1u);
  EXPECT_EQ(info.at("status"), Json("info"));
  // A scope keeps only rules of that scope.
  Json scoped = evaluate_rule_context(parse(R"({"_scope": "ticker", "ticker": "AAPL", "gross": 20})"), policy,
                                      phase::continuous, env());
  // The global info rule would fail on gross 20 as well, but the "_scope" entry keeps it out.
  ASSERT_EQ(scoped.at("checks").as_array().size(), 1u);
  EXPECT_EQ(scoped.at("checks").as_array()[0].at("rule_id"), Json("mine"));
  // With an empty context no rule finds its field, and a result without checks counts as a pass.
  EXPECT_EQ(evaluate_rule_context(parse("{}"), policy, phase::continuous, env()).at("status"), Json("pass"));
}

}  // namespace
}  // namespace marrowkit::desk
