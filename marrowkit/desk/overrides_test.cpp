/*
 * Checks the override ledger end to end in a sandboxed product directory: which checks become
 * records, what each record holds, and what is refused. The evaluation text below mixes every
 * status, so the first test can show that only the warnings are recorded, while the later tests
 * look at the ledger file itself to prove that nothing was created or changed. Refusals are
 * compared as pairs of field and message.
 */
#include "marrowkit/desk/overrides.h"

#include <gtest/gtest.h>

#include "marrowkit/desk/messages.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::desk {
namespace {

using testing::refusal;

// Throws on malformed text, so a mistake in a literal fails the test at once.
Json parse(std::string_view text) { return parse_json_or_throw(text); }

// An evaluation with two warnings (one from a rule, one built-in only), a
// blocked, an info and a passing check.
const char* kEvaluation = R"({"schema_version": 2, "status": "blocked", "checks": [
    {"code": "maximum_dte", "status": "warning", "actual": 90, "limit": 60, "rule_id": "maximum_dte",
     "rule_snapshot": {"id": "maximum_dte"}},
    {"code": "assignment_obligation", "status": "blocked", "actual": "9.00", "limit": "1.00"},
    {"code": "minimum_annualized_return", "status": "warning", "actual": "0.010000", "limit": "0.100000"},
    {"rule_id": "note", "code": "note", "status": "info"},
    {"code": "covered_quantity", "status": "pass"}]})";

class OverridesTest : public testing::SandboxTest {
 protected:
  // Spells the file name out instead of using the constant, so renaming the ledger would show up
  // here.
  std::filesystem::path file() const { return product() / "operating-policy-overrides.json"; }
};

TEST_F(OverridesTest, OneRecordPerWarningSharingReasonDecisionAndSnapshots) {
  const Json evaluation = parse(kEvaluation);
  const Json outcome = parse(R"({"event_id": "e1", "event": "sell_put"})");
  // The spaces around the reason and the decision id are there to show that both are stored
  // trimmed.
  JsonArray records = record_warning_overrides(evaluation, "  rolling into earnings on purpose ", " plan-1 ", outcome, env());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("rule_id"), Json("maximum_dte"));
  EXPECT_EQ(records[0].at("rule_snapshot"), parse(R"({"id": "maximum_dte"})"));
  // This warning has no rule_id, so its `code` is recorded instead, and its missing rule snapshot
  // becomes an empty object.
  EXPECT_EQ(records[1].at("rule_id"), Json("minimum_annualized_return"));
  EXPECT_EQ(records[1].at("rule_snapshot"), Json(JsonObject{}));
  EXPECT_EQ(records[1].at("actual"), Json("0.010000"));
  EXPECT_NE(records[0].at("id"), records[1].at("id"));
  for (const Json& record : records) {
    EXPECT_EQ(record.at("reason"), Json("rolling into earnings on purpose"));
    EXPECT_EQ(record.at("decision_id"), Json("plan-1"));
    EXPECT_EQ(record.at("evaluation_snapshot"), evaluation);
    EXPECT_EQ(record.at("outcome"), outcome);
    EXPECT_EQ(record.at("schema_version"), Json(1));
  }
  // Fixes the order in which members are written as well as their names, since a Boost.JSON object
  // iterates in insertion order.
  std::vector<std::string> keys;
  for (const auto& member : records[0].as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "schema_version", "recorded_at", "rule_id", "actual", "limit", "reason",
                                            "decision_id", "rule_snapshot", "evaluation_snapshot", "outcome"}));

  // Appended, in order; a direct option's decision id names its event.
  record_warning_overrides(evaluation, "again", direct_option_decision_id("e2"), nullptr, env());
  // Two records from each call make four, and index 3 is the second warning of the second call,
  // whose null outcome is stored as an empty object.
  JsonArray listed = list_overrides(env());
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0], records[0]);
  EXPECT_EQ(listed[3].at("decision_id"), Json("direct-option:e2"));
  EXPECT_EQ(listed[3].at("outcome"), Json(JsonObject{}));
}

// Listing works without a ledger file as well and answers empty.
TEST_F(OverridesTest, WithoutWarningsNothingIsWritten) {
  const Json evaluation = parse(R"({"checks": [{"code": "a", "status": "blocked"}, {"code": "b", "status": "pass"},
                                                {"code": "c", "status": "info"}]})");
  EXPECT_TRUE(record_warning_overrides(evaluation, "fine reason", "plan-1", nullptr, env()).empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(list_overrides(env()).empty());
}

TEST_F(OverridesTest, RefusedBeforeAnythingIsWritten) {
  const Json evaluation = parse(kEvaluation);
  // The reason is looked at first, then the decision id.
  EXPECT_EQ(refusal([&] { record_warning_overrides(evaluation, " ab ", "", nullptr, env()); }),
            std::make_pair(std::string("override_reason"), std::string(OVERRIDE_REASON_MESSAGE)));
  // Both arguments are bad here, and the field of the answer shows which check runs first.
  EXPECT_EQ(refusal([&] { check_warning_override("x", std::string_view(""), env()); }).first, "override_reason");
  EXPECT_EQ(refusal([&] { record_warning_overrides(evaluation, "good reason", "  ", nullptr, env()); }),
            std::make_pair(std::string("decision_id"), std::string(OVERRIDE_DECISION_MESSAGE)));
  EXPECT_EQ(refusal([&] { check_warning_override("good reason", std::string_view(" "), env()); }).first, "decision_id");
  // An empty field means that nothing was refused: without a decision id that check is skipped,
  // and a ledger that does not exist yet is fine.
  EXPECT_EQ(refusal([&] { check_warning_override("good reason", std::nullopt, env()); }).first, "");
  // Holds after the successful check too, so checking does not create the ledger.
  EXPECT_FALSE(std::filesystem::exists(file()));

  // A ledger of another version, or without a list, stays as it is.
  for (const std::string stored : {R"({"schema_version": 2, "overrides": []})", R"({"schema_version": 1, "overrides": {}})"}) {
    // The first text has an unsupported version and the second a map where the list belongs; both
    // must take the same path.
    testing::write_file(file(), stored);
    EXPECT_EQ(refusal([&] { check_warning_override("good reason", std::nullopt, env()); }),
              std::make_pair(std::string("overrides"), std::string(OVERRIDE_LEDGER_UNSUPPORTED_MESSAGE)));
    EXPECT_EQ(refusal([&] { record_warning_overrides(evaluation, "good reason", "plan-1", nullptr, env()); }),
              std::make_pair(std::string("overrides"), std::string(OVERRIDE_LEDGER_UNSUPPORTED_MESSAGE)));
    // Listing refuses the same file under the same field but with its own message.
    EXPECT_EQ(refusal([&] { list_overrides(env()); }),
              std::make_pair(std::string("overrides"), std::string(OVERRIDE_LEDGER_MALFORMED_MESSAGE)));
    // Compares the raw text, so even a reformatting rewrite would be caught.
    EXPECT_EQ(testing::read_file(file()), stored);
  }
}

}  // namespace
}  // namespace marrowkit::desk
