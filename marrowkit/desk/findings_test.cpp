/*
 * Checks both kinds of finding against a policy kept in the test's sandbox. Rules go in through
 * save_rules, events come from sale or book snapshots from inline JSON, and the answers are
 * compared with what list_post_record_findings reads back or with the findings file itself. The
 * strike tests share kStrikeRule, whose limit of 100 decides which sales fail. Rules have to be
 * saved before the recording call, because an event is judged under the policy stored at that
 * moment.
 */
#include "marrowkit/desk/findings.h"

#include <gtest/gtest.h>

#include "marrowkit/desk/messages.h"
#include "marrowkit/desk/policy.h"
#include "marrowkit/platform/seams.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::desk {
namespace {

using testing::refusal;

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// The text is pasted together, so id and type must not hold quotes or backslashes. The strike goes
// in as a string and the ticker in lower case, which is why the findings below answer "120" as
// text and "ABC" in capitals.
Json sale(std::string_view id, std::string_view type, int strike) {
  return parse(std::string(R"({"id": ")") + std::string(id) + R"(", "timestamp": "2026-06-01T10:00:00+00:00",
      "event": "sell_)" + std::string(type) + R"(", "ticker": "abc",
      "details": {"instrument": "option", "type": ")" + std::string(type) + R"(", "strike": ")" +
               std::to_string(strike) + R"("}})");
}

class FindingsTest : public testing::SandboxTest {
 protected:
  // The name is spelled out instead of taken from FINDINGS_FILE_NAME, so renaming the constant
  // calls for a change here too. Otherwise the checks that no file exists would look at the wrong
  // path and still pass.
  std::filesystem::path file() const { return product() / "operating-policy-findings.json"; }

  // Takes the text of a JSON array and wraps it as the policy's rules member.
  void save_rules(std::string_view rules) {
    update_operating_policy(parse(std::string(R"({"rules": )") + std::string(rules) + "}"), env());
  }
};

// A put passes up to and including 100, so 120 fails and 90 passes. The PUT scope leaves calls out
// altogether, whatever their strike.
constexpr const char* kStrikeRule = R"([{"id": "strike_cap", "scope": "instrument", "scope_value": "PUT",
    "severity": "warn", "injection_points": ["post_record"], "rationale": "Keep puts cheap.",
    "predicate": {"field": "event.strike", "operator": "lte", "value": 100}}])";

// The finding's stamp is the handed-in clock's; a later record of the same
// event answers the stored one, stamp and all.
TEST_F(FindingsTest, AFindingIsStampedByTheHandedInClock) {
  save_rules(kStrikeRule);
  platform::ManualClock manual(*platform::parse_timestamp("2030-05-06T07:08:09.250000+00:00"));
  const JsonArray first = record_post_record_findings(sale("e1", "put", 120), in_sandbox({.clock = &manual}));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("created_at"), Json("2030-05-06T07:08:09.250000+00:00"));
  // Moving the clock makes a second stamping visible: a finding recorded anew would carry 08:08:09
  // and differ from the first.
  manual.advance(std::chrono::hours(1));
  EXPECT_EQ(record_post_record_findings(sale("e1", "put", 120), in_sandbox({.clock = &manual})), first);
  EXPECT_EQ(list_post_record_findings(env()), first);
}

TEST_F(FindingsTest, APostRecordRuleFiresOncePerEventAndRule) {
  save_rules(kStrikeRule);
  JsonArray first = record_post_record_findings(sale("e1", "put", 120), env());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("event_id"), Json("e1"));
  EXPECT_EQ(first[0].at("ticker"), Json("ABC"));
  EXPECT_EQ(first[0].at("status"), Json("warning"));
  EXPECT_EQ(first[0].at("rule_id"), Json("strike_cap"));
  // The actual value keeps the event's text form, while the limit keeps the number written in the
  // rule.
  EXPECT_EQ(first[0].at("actual"), Json("120"));
  EXPECT_EQ(first[0].at("limit"), Json(100));
  EXPECT_EQ(first[0].at("rationale"), Json("Keep puts cheap."));

  // Again for the same event: answered as stored, with its stored id; stored once.
  JsonArray again = record_post_record_findings(sale("e1", "put", 120), env());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], first[0]);
  // Two ways to get no finding: the call at 120 is outside the rule's scope, and the put at 90
  // meets the limit.
  EXPECT_TRUE(record_post_record_findings(sale("e2", "call", 120), env()).empty());
  EXPECT_TRUE(record_post_record_findings(sale("e3", "put", 90), env()).empty());
  JsonArray stored = list_post_record_findings(env());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], first[0]);
}

TEST_F(FindingsTest, TheDefaultPolicyStoresNoFinding) {
  // Asked twice, once before a policy was saved and once after saving an empty update, since both
  // must behave alike.
  EXPECT_TRUE(record_post_record_findings(sale("e1", "put", 120), env()).empty());
  update_operating_policy(parse("{}"), env());
  EXPECT_TRUE(record_post_record_findings(sale("e1", "put", 120), env()).empty());
  // With nothing to append, the findings file is not even created.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(FindingsTest, AFindingsFileOfAnotherVersionIsRefusedAndKept) {
  save_rules(kStrikeRule);
  const std::string stored = R"({"schema_version": 2, "findings": [{"id": "old"}]})";
  testing::write_file(file(), stored);
  EXPECT_EQ(refusal([&] { record_post_record_findings(sale("e1", "put", 120), env()); }),
            std::make_pair(std::string("findings"), std::string(FINDINGS_UNSUPPORTED_MESSAGE)));
  // The refusal must leave the text byte for byte as it was, including the version it could not
  // handle.
  EXPECT_EQ(testing::read_file(file()), stored);
  EXPECT_EQ(Json(list_post_record_findings(env())), parse(R"([{"id": "old"}])"));

  // Here the version is right but the findings are not a list, so recording is still refused and
  // listing answers none.
  testing::write_file(file(), R"({"schema_version": 1, "findings": "none"})");
  EXPECT_EQ(refusal([&] { record_post_record_findings(sale("e1", "put", 120), env()); }).first, "findings");
  EXPECT_TRUE(list_post_record_findings(env()).empty());
}

TEST_F(FindingsTest, ContinuousFindingsOfTheBook) {
  // Of the weights 0.6, 0.3 and 0.1 just AAPL's exceeds 0.5. The stored drift ceiling of 9 would
  // let the drift of 0.4 pass, so a drift finding can come only from the monitor's rule with 0.05.
  save_rules(R"([{"id": "concentration", "scope": "ticker", "severity": "warn", "injection_points": ["continuous"],
      "predicate": {"field": "concentration_pct", "operator": "lte", "value": "0.5"}},
      {"id": "allocation_drift_ceiling", "scope": "global", "severity": "block", "injection_points": ["continuous"],
       "predicate": {"field": "max_allocation_drift", "operator": "lte", "value": "9"}}])");
  const Json exposure = parse(R"({"summary": {"gross_exposure": "10000.00", "net_exposure": "8000.00"},
      "by_underlying": [{"ticker": "AAPL", "gross_exposure": "6000.00", "net_exposure": "5000.00"},
                        {"ticker": "MSFT", "gross_exposure": "3000.00", "net_exposure": "2000.00"},
                        {"ticker": "ZZZ", "gross_exposure": "1000.00", "net_exposure": "1000.00"}],
      "concentration": [{"ticker": "AAPL", "gross_weight": "0.600000"}, {"ticker": "MSFT", "gross_weight": "0.300000"},
                        {"ticker": "ZZZ", "gross_weight": "0.100000"}]})");
  const Json monitor = parse(R"({"allocation_drift": {"max_absolute_drift": "0.400000"},
      "loss_tolerance": {"worst_scenario_loss": null},
      "rules": [{"id": "allocation_drift_ceiling", "name": "Allocation drift ceiling", "scope": "global",
                 "scope_value": null, "injection_points": ["continuous"],
                 "predicate": {"field": "max_allocation_drift", "operator": "lte", "value": "0.050000"},
                 "severity": "warn", "rationale": "Flag current allocation drift beyond the operator-authored ceiling.",
                 "enabled": true},
                {"id": "loss_tolerance_budget", "name": "Worst saved-scenario loss budget", "scope": "global",
                 "scope_value": null, "injection_points": ["continuous"],
                 "predicate": {"field": "worst_scenario_loss", "operator": "lte", "value": null},
                 "severity": "warn", "rationale": "", "enabled": false}]})");
  JsonArray findings = evaluate_continuous_findings(exposure, monitor, env());
  // Two findings remain from the whole set: the global drift and AAPL's concentration. The
  // disabled loss budget, with a null limit and a null loss, adds none.
  ASSERT_EQ(findings.size(), 2u);
  // The monitor's rule replaced the stored one of the same id.
  EXPECT_EQ(findings[0].at("rule_id"), Json("allocation_drift_ceiling"));
  // The stored rule's severity is block and the monitor's is warn, so this status also shows which
  // of the two ran.
  EXPECT_EQ(findings[0].at("status"), Json("warning"));
  EXPECT_EQ(findings[0].at("actual"), Json("0.400000"));
  // A global finding has no ticker key at all, not a null one.
  EXPECT_FALSE(findings[0].as_object().contains("ticker"));
  EXPECT_EQ(findings[1].at("rule_id"), Json("concentration"));
  EXPECT_EQ(findings[1].at("ticker"), Json("AAPL"));

  // Without a monitor only the stored rules run, and the drift is not in the context.
  JsonArray without = evaluate_continuous_findings(exposure, std::nullopt, env());
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].at("ticker"), Json("AAPL"));
  // Evaluating the book twice must leave no findings file behind.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace marrowkit::desk
