/*
 * Exercises the scenario library through its public functions, checking the answers, the refused
 * field and message, and the file left on disk. The expected counts depend on each test starting
 * without a library file, so that the three starters are the initial content. Where a refusal must
 * change nothing, the file's bytes are compared before and after.
 */
#include "marrowkit/portfolio/scenario_library.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/app/validation.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::portfolio {
namespace {

using testing::read_file;
using testing::refusal;
using testing::write_file;

const std::string kTechnology = "starter-technology-direct-down-15";

// 100 Technology shares at 50 on 2026-07-01.
Json tech_book() {
  return parse_json_or_throw(R"({"as_of_date": "2026-07-01", "positions": [{"id": "r1:shares", "kind": "shares",
      "ticker": "AAPL", "quantity": "100", "unit_price": "50", "sector": "Technology", "asset_class": "equity"}]})");
}

// Keeps the order of the list, so a comparison checks the sequence as well as the membership.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const Json& scenario : list.at("scenarios").as_array()) out.emplace_back(scenario.at("id").as_string());
  return out;
}

class ScenarioLibraryTest : public testing::SandboxTest {
 protected:
  // Parses the file directly instead of going through list_scenarios, so archived records are
  // counted and no fields are lifted.
  Json stored() const { return parse_json_or_throw(read_file(scenarios_path(env()))); }
  static Json map(std::string_view text) { return parse_json_or_throw(text); }
};

TEST_F(ScenarioLibraryTest, StartersUntilTheFirstWrite) {
  const Json list = list_scenarios(false, env());
  EXPECT_EQ(ids(list), (std::vector<std::string>{kTechnology, "starter-financials-direct-down-10",
                                                 "starter-book-direct-down-10"}));
  EXPECT_EQ(list.at("financial_ledger_effect"), "none");
  const JsonObject& technology = list.at("scenarios").at(0).as_object();
  EXPECT_EQ(technology.at("name"), "Technology direct -15%");
  EXPECT_EQ(technology.at("sector_shocks"), map(R"({"Technology": "-0.150000"})"));
  EXPECT_EQ(technology.at("created_at"), "bundled");
  EXPECT_EQ(technology.at("source"), "operator-authored direct starter");
  // Listing alone must not create the file; the create call below is the first write.
  EXPECT_FALSE(std::filesystem::exists(scenarios_path(env())));

  // Covers two conversions at once: the name loses its outer spaces, and the JSON number -0.2 is
  // stored as 6-place text.
  const Json created = create_scenario(" Tech falls ", JsonObject(), map(R"({"Technology": -0.2})"), nullptr, env());
  EXPECT_EQ(created.at("sector_shocks"), map(R"({"Technology": "-0.200000"})"));
  // A UUID in text form is 32 hex digits and 4 hyphens, hence 36.
  EXPECT_EQ(created.at("id").as_string().size(), 36u);
  EXPECT_EQ(created.at("current_version"), 1);
  EXPECT_EQ(created.at("name"), "Tech falls");
  EXPECT_EQ(created.at("source"), "operator-authored direct");
  EXPECT_EQ(stored().at("scenarios").as_array().size(), 4u);  // the starters beside the change
}

TEST_F(ScenarioLibraryTest, ShockTable) {
  struct Case {
    Json shock;
    std::string stored_or_message;
  };
  // Each second value is either the stored text or the expected refusal message. 0.1234565 lies
  // halfway and rounds up to 0.123457, while "NaN" reads as a number that is not finite and so
  // gets the range message, not the decimal one.
  const std::vector<Case> cases = {
      {"-1", std::string(SHOCK_RANGE_MESSAGE)},       {"-0.999999", "-0.999999"},
      {"-0.9999996", std::string(SHOCK_RANGE_MESSAGE)}, {10, "10.000000"},
      {"10.000001", std::string(SHOCK_RANGE_MESSAGE)},  {"0.1234565", "0.123457"},
      {"NaN", std::string(SHOCK_RANGE_MESSAGE)},        {"abc", std::string(SHOCK_DECIMAL_MESSAGE)},
      {true, std::string(SHOCK_DECIMAL_MESSAGE)},
  };
  for (const Case& c : cases) {
    JsonObject shocks;
    shocks["aapl"] = c.shock;
    // An accepted shock is checked inside the lambda and leaves field empty. A refused one throws
    // before that comparison and is checked below. A wrongly accepted shock also fails, since its
    // stored text differs from the message.
    const auto [field, message] = refusal([&] {
      EXPECT_EQ(create_scenario("s", shocks, JsonObject(), nullptr, env()).at("ticker_shocks").at("AAPL"),
                Json(c.stored_or_message));
    });
    if (!field.empty()) {
      EXPECT_EQ(field, "ticker_shocks.AAPL") << canonical_text(c.shock);
      EXPECT_EQ(message, c.stored_or_message) << canonical_text(c.shock);
    }
  }
  // The accepted rows above have already written the file, so these bytes are a real baseline for
  // the refusals that follow.
  const std::string before = read_file(scenarios_path(env()));
  EXPECT_EQ(refusal([this] { (void)create_scenario("s", JsonObject(), JsonObject(), nullptr, env()); }).first, "shocks");
  EXPECT_EQ(refusal([this] { (void)create_scenario(" ", map(R"({"A": 0.1})"), JsonObject(), nullptr, env()); }).first, "name");
  EXPECT_EQ(refusal([this] { (void)create_scenario("s", map(R"({"A": 0.1})"), JsonObject(), "next week", env()); }).first,
            "forward_date");
  EXPECT_EQ(refusal([this] { (void)create_scenario("s", map("[]"), JsonObject(), nullptr, env()); }).second,
            "ticker_shocks must be an object.");
  JsonObject many;
  // Keys S0 to S500 are 501 distinct entries, one past the limit.
  for (int i = 0; i < 501; ++i) many["S" + std::to_string(i)] = "0.1";
  EXPECT_EQ(refusal([&] { (void)create_scenario("s", JsonObject(), many, nullptr, env()); }).second,
            "sector_shocks accepts at most 500 entries.");
  EXPECT_EQ(read_file(scenarios_path(env())), before);
}

TEST_F(ScenarioLibraryTest, VersionsAreGuardedAndArchivedScenariosHidden) {
  const Json created = create_scenario("s", map(R"({"AAPL": "-0.1"})"), JsonObject(), nullptr, env());
  const std::string id(created.at("id").as_string());
  EXPECT_EQ(update_scenario(id, 1, "s2", map(R"({"AAPL": "-0.2"})"), JsonObject(), nullptr, env()).at("current_version"), 2);
  // The update above moved the record to 2, so an expected version of 1 is now stale.
  EXPECT_EQ(refusal([&] { (void)update_scenario(id, 1, "s3", map(R"({"AAPL": "-0.3"})"), JsonObject(), nullptr, env()); }),
            std::make_pair(std::string("expected_version"), std::string(SCENARIO_CHANGED_SAVE_MESSAGE)));
  // The expected version is sent as text here, which is accepted like the number.
  const Json third = update_scenario(id, "2", "s3", map(R"({"AAPL": "-0.3"})"), JsonObject(), "2026-08-01", env());
  EXPECT_EQ(third.at("versions").as_array().size(), 3u);
  EXPECT_EQ(third.at("versions").at(0).at("ticker_shocks").at("AAPL"), "-0.100000");
  EXPECT_EQ(third.at("name"), "s3");
  EXPECT_EQ(third.at("forward_date"), "2026-08-01");

  // The starter is still at version 1, so 2 is refused and the next call with 1 succeeds.
  EXPECT_EQ(refusal([this] { (void)archive_scenario(kTechnology, 2, env()); }).second, SCENARIO_CHANGED_ARCHIVE_MESSAGE);
  EXPECT_FALSE(archive_scenario(kTechnology, 1, env()).at("archived_at").is_null());
  const Json file = stored();
  // Archiving keeps the record: three starters and one created scenario stay in the file, and only
  // the default listing drops to 3.
  EXPECT_EQ(file.at("scenarios").as_array().size(), 4u);
  EXPECT_EQ(ids(list_scenarios(false, env())).size(), 3u);
  EXPECT_EQ(ids(list_scenarios(true, env())).size(), 4u);
  // The version sent is correct, yet the answer is not found, because the lookup skips archived
  // records before versions are compared.
  EXPECT_EQ(refusal([this] { (void)update_scenario(kTechnology, 1, "x", map(R"({"A": 0.1})"), JsonObject(), nullptr, env()); }).second,
            SCENARIO_NOT_FOUND_MESSAGE);
  EXPECT_EQ(refusal([this] { (void)run_scenario(tech_book(), kTechnology, std::nullopt, env()); }),
            std::make_pair(std::string("scenario_id"), std::string(SCENARIO_NOT_FOUND_MESSAGE)));
}

TEST_F(ScenarioLibraryTest, VersionsAndArchivesAreStampedByTheClockHandedIn) {
  // A clock that moves only when told to makes the exact time stamps predictable.
  platform::ManualClock clock(*platform::parse_timestamp("2026-02-03T04:05:06+00:00"));
  const platform::Env env = in_sandbox({.clock = &clock});
  const Json created = create_scenario("s", map(R"({"AAPL": "-0.1"})"), JsonObject(), nullptr, env);
  EXPECT_EQ(created.at("created_at"), "2026-02-03T04:05:06+00:00");
  const std::string id(created.at("id").as_string());
  clock.advance(std::chrono::hours(1));
  const Json updated = update_scenario(id, 1, "s2", map(R"({"AAPL": "-0.2"})"), JsonObject(), nullptr, env);
  EXPECT_EQ(updated.at("created_at"), "2026-02-03T05:05:06+00:00");
  // The first version keeps its own stamp after the update an hour later.
  EXPECT_EQ(updated.at("versions").at(0).at("created_at"), "2026-02-03T04:05:06+00:00");
  clock.advance(std::chrono::hours(1));
  // The update raised the version to 2, so that is the number the archive call must send.
  EXPECT_EQ(archive_scenario(id, 2, env).at("archived_at"), "2026-02-03T06:05:06+00:00");
  EXPECT_EQ(get_scenario(id, true, env).at("archived_at"), "2026-02-03T06:05:06+00:00");
}

TEST_F(ScenarioLibraryTest, RunUsesTheCallersDateThenTheForwardDateThenTheBooks) {
  const Json run = run_scenario(tech_book(), "starter-book-direct-down-10", std::nullopt, env());
  EXPECT_EQ(run.at("result").at("scenario_as_of_date"), "2026-07-01");
  // 100 shares at 50 are worth 5000, and the starter's -10% on Technology takes off 500.
  EXPECT_EQ(run.at("result").at("pnl"), "-500.00");
  EXPECT_FALSE(run.at("persisted").as_bool());
  EXPECT_TRUE(run.at("recommendation").is_null());

  const std::string ahead(create_scenario("a", map(R"({"AAPL": 0.1})"), JsonObject(), "2026-07-15", env()).at("id").as_string());
  EXPECT_EQ(run_scenario(tech_book(), ahead, std::nullopt, env()).at("result").at("scenario_as_of_date"), "2026-07-15");
  EXPECT_EQ(run_scenario(tech_book(), ahead, *app::parse_iso_date("2026-07-20"), env()).at("result").at("scenario_as_of_date"),
            "2026-07-20");
  // This forward date lies before the book's 2026-07-01, so the run is refused on as_of_date,
  // although creating the scenario succeeds.
  const std::string behind(create_scenario("b", map(R"({"AAPL": 0.1})"), JsonObject(), "2026-06-01", env()).at("id").as_string());
  EXPECT_EQ(refusal([&] { (void)run_scenario(tech_book(), behind, std::nullopt, env()); }).first, "as_of_date");
}

TEST_F(ScenarioLibraryTest, OtherVersionIsRefusedAndLeftAsItIs) {
  // The scenarios list is well formed, so the version number alone causes the refusals below.
  const std::string bytes = "{\"schema_version\": 2, \"scenarios\": []}\n";
  write_file(scenarios_path(env()), bytes);
  const auto unsupported = std::make_pair(std::string("scenarios"), std::string(LIBRARY_UNSUPPORTED_MESSAGE));
  EXPECT_EQ(refusal([this] { (void)list_scenarios(false, env()); }), unsupported);
  EXPECT_EQ(refusal([this] { (void)create_scenario("s", map(R"({"A": 0.1})"), JsonObject(), nullptr, env()); }), unsupported);
  EXPECT_EQ(refusal([this] { (void)archive_scenario(kTechnology, 1, env()); }), unsupported);
  EXPECT_EQ(read_file(scenarios_path(env())), bytes);
  // A damaged file is isolated and the library starts again from the starters.
  write_file(scenarios_path(env()), "{not json");
  // Three ids show that the starters are served in place of the unreadable content.
  EXPECT_EQ(ids(list_scenarios(false, env())).size(), 3u);
}

}  // namespace
}  // namespace marrowkit::portfolio
