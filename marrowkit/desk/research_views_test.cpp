/*
 * Checks the research keys of the weekly review on one small control room: their names and order,
 * their empty values, and which held positions reach an installed source. The second test installs
 * a source, clears it again and then checks that the notice is gone.
 */
#include "marrowkit/desk/research_views.h"

#include <gtest/gtest.h>

namespace marrowkit::desk {
namespace {

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// Accounts are given at several levels: AAA has an empty one of its own and repeats "ira" under a
// lot and an option, while the lot of BBB has none.
const char* kControlRoom = R"({"wheel_positions": [
    {"ticker": "AAA", "account_id": "", "share_lots": [{"account_id": "ira"}], "open_options": [{"account_id": "ira"}]},
    {"ticker": "DEMO-CO", "share_lots": [{"account_id": "default"}]},
    {"ticker": "BBB", "lots": [{}], "open_options": [{"account_id": "cash"}]}]})";

TEST(ResearchViewsTest, WithoutTheLedgerEveryViewIsEmpty) {
  const JsonObject keys = weekly_review_research_keys(parse(kControlRoom), {}, std::chrono::year{2026} / 3 / 10);
  std::vector<std::string> names;
  for (const auto& entry : keys) names.emplace_back(entry.key());
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"research_review", "theme_exposure", "evidence_coverage",
                                             "research_recovery_notice"}));
  const JsonObject& review = keys.at("research_review").as_object();
  for (std::string_view queue : RESEARCH_QUEUES) EXPECT_EQ(review.at(queue), Json(JsonArray{})) << queue;
  EXPECT_EQ(keys.at("theme_exposure"), parse(R"({"themes": []})"));
  EXPECT_EQ(keys.at("evidence_coverage"), parse(R"({"review_flags": []})"));
  EXPECT_TRUE(keys.at("research_recovery_notice").is_null());
}

TEST(ResearchViewsTest, AnInstalledSourceSeesTheHeldPositionsWithoutTheExcludedTickers) {
  std::vector<HeldPosition> seen;
  set_research_views_source([&](const std::vector<HeldPosition>& held, Date) {
    seen = held;
    ResearchViews views = empty_research_views();
    views.recovery_notice = "The research ledger could not be read.";
    return views;
  });
  const JsonObject keys = weekly_review_research_keys(parse(kControlRoom), {"DEMO-CO"}, std::chrono::year{2026} / 3 / 10);
  // The lambda holds `seen` by reference, so it must not stay installed after this test ends.
  set_research_views_source({});
  EXPECT_EQ(keys.at("research_recovery_notice"), "The research ledger could not be read.");
  std::vector<std::string> pairs;
  for (const HeldPosition& position : seen) pairs.push_back(position.ticker + "@" + position.account_id);
  // The repeated "ira" gives one pair, and a blank or absent account is expected as "default".
  EXPECT_EQ(pairs, (std::vector<std::string>{"AAA@default", "AAA@ira", "BBB@cash", "BBB@default"}));
  // The empty views are back.
  EXPECT_TRUE(weekly_review_research_keys(Json(nullptr), {}, std::chrono::year{2026} / 3 / 10)
                  .at("research_recovery_notice")
                  .is_null());
}

}  // namespace
}  // namespace marrowkit::desk
