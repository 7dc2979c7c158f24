/*
 * Checks the research views against small ledgers built in memory, with time taken from one fixed
 * instant so that ages and windows do not depend on the day of the run. The payload builders fill
 * in a record's fields, and the ledger helper stores the created record and hands back its id. A
 * thesis is linked to its sources by those ids, so sources are added first. Each test then passes
 * the finished document to the views and compares the derived values.
 */
#include "marrowkit/research/views.h"

#include <gtest/gtest.h>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/research/records.h"
#include "marrowkit/research/store.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::research {
namespace {

using namespace std::chrono;

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// Whole-day offsets from noon UTC stay well away from midnight, so they land on the calendar date
// one expects.
const SysTime kNow = SysTime(*parse_iso_datetime("2026-06-01T12:00:00Z"));
const Json kProvenance = parse(R"({"actor":"operator","origin":"manual","mutation_id":"m"})");

// A snapshot built from current records (no history).
struct Ledger {
  // Starts from the default ledger because add() needs each collection to be there as an object
  // already; as_object() on a missing one would throw.
  Json document = default_research_ledger();
  // Payloads pass through create_record, so they must be ones it accepts. Calls that leave `at`
  // out share one instant; a test that needs one record to be newer than another must pass
  // different times.
  std::string add(RecordKind kind, const Json& payload, SysTime at = kNow) {
    Json record = create_record(kind, payload, kProvenance, at);
    const std::string id(record.at("id").as_string());
    JsonObject entry;
    entry["current"] = record;
    entry["history"] = JsonArray{};
    document.as_object()[collection_name(kind)].as_object()[id] = std::move(entry);
    return id;
  }
};

// Builds a source payload that links AAPL unless `extra` says otherwise. The parameters are the
// inputs that the roll-up cases vary: grade, corroboration, age and workflow status.
Json source(std::string_view grade, std::string_view corroboration, int age_days, std::string_view status = "reviewed",
            std::string_view extra = "{}") {
  Json fields = parse(R"({"title":"T","publisher":"P","source_type":"other","url":"https://x.test",
    "claim":"c","thesis_delta":"what changed","risk_delta":"r","next_action":"n","linked_assets":["AAPL"]})");
  JsonObject& f = fields.as_object();
  f["evidence_grade"] = grade;
  f["corroboration_state"] = corroboration;
  f["workflow_status"] = status;
  // An age of 120 days gives 2026-02-01T12:00:00Z, counted back from 2026-06-01.
  f["published_at"] = iso_utc(kNow - days(age_days));
  const Json more = parse(extra);
  // Runs last so that `extra` wins over the defaults. A member is replaced whole, not merged:
  // {"linked_assets":["MSFT"]} drops the AAPL link.
  for (const auto& member : more.get_object()) f[member.key()] = member.value();
  return fields;
}

// The source ids are stored as given, so a test can link an id that no record has. The decision
// defaults to operator_review, the state that the evidence gate acts on.
Json thesis(std::string_view asset, const std::vector<std::string>& sources, std::string_view decision = "operator_review") {
  Json fields = parse(R"({"portfolio_role":"core","current_state":"held","one_sentence_thesis":"s","time_horizon":"3y",
    "drivers":["d"],"assumptions":["a"],"bull_case":{"summary":"s","trigger":"t","risk":"r"},
    "base_case":{"summary":"s","trigger":"t","risk":"r"},"bear_case":{"summary":"s","trigger":"t","risk":"r"},
    "risk_gates":["g"],"invalidation_events":["e"],"next_evidence":["n"]})");
  JsonObject& f = fields.as_object();
  f["asset_identity"] = asset;
  f["decision_state"] = decision;
  JsonArray ids;
  for (const auto& id : sources) ids.push_back(Json(id));
  f["linked_source_ids"] = ids;
  f["last_reviewed_at"] = iso_utc(kNow - days(1));
  return fields;
}

// Reads the first row only, so the ledger should hold a single thesis; with none, at(0) throws.
std::string sufficiency(const Ledger& ledger) {
  return std::string(thesis_rows(ledger.document, {}, kNow).at(0).at("evidence_rollup").at("sufficiency_state").as_string());
}

TEST(ResearchViewsTest, EntriesAndCurrentRecordsByKindInStoredOrder) {
  Ledger ledger;
  const std::string first = ledger.add(RecordKind::source, source("strong", "single_source", 1));
  const std::string second = ledger.add(RecordKind::source, source("weak", "single_source", 2));
  const std::string held = ledger.add(RecordKind::thesis, thesis("AAPL", {first}));
  const std::vector<const JsonObject*> sources = current_records(ledger.document, RecordKind::source);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(text_or_empty(*sources[0], "id"), first);
  EXPECT_EQ(text_or_empty(*sources[1], "id"), second);
  EXPECT_TRUE(current_records(ledger.document, RecordKind::catalyst).empty());
  const JsonObject* entry = ledger_entry(ledger.document, RecordKind::thesis, held);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->at("current").at("asset_identity"), "AAPL");
  EXPECT_EQ(ledger_entry(ledger.document, RecordKind::source, held), nullptr);  // another kind's id
  // A document that is not an object answers null instead of throwing.
  EXPECT_EQ(ledger_entry(parse("[]"), RecordKind::thesis, held), nullptr);
}

TEST(ResearchViewsTest, TheRollUpDecidesInItsOrderAndGatesOperatorReview) {
  Ledger empty;
  // The linked id belongs to no source in this ledger, so it must come back as unresolved and
  // leave the thesis without evidence.
  empty.add(RecordKind::thesis, thesis("AAPL", {"00000000-0000-4000-8000-000000000001"}));
  const Json row = thesis_rows(empty.document, {}, kNow).at(0);
  EXPECT_EQ(row.at("evidence_rollup").at("sufficiency_state"), "insufficient");
  EXPECT_EQ(row.at("evidence_rollup").at("unresolved_linked_source_ids").as_array().size(), 1u);
  EXPECT_EQ(row.at("presented_decision_state"), "needs_more_data");
  EXPECT_EQ(row.at("sufficiency_gate").at("gate_applied"), true);
  // The gate changes only the presented state; the stored decision stays readable beside it.
  EXPECT_EQ(row.at("decision_state"), "operator_review");

  struct Case {
    std::vector<Json> sources;
    std::string expected;
  };
  // The first two rows differ by one fresh moderate source, which lifts stale_evidence to adequate
  // although the strong source is still 120 days old. In the third, one unsupported source makes
  // the result conflicted despite a fresh strong one.
  const std::vector<Case> cases = {
      {{source("strong", "single_source", 120), source("weak", "single_source", 1)}, "stale_evidence"},
      {{source("strong", "single_source", 120), source("weak", "single_source", 1), source("moderate", "single_source", 1)},
       "adequate"},
      {{source("strong", "single_source", 1), source("weak", "unsupported", 1)}, "conflicted"},
      {{source("weak", "single_source", 1)}, "weak_evidence"},
  };
  // A new ledger for each case keeps sources and theses of earlier cases out of the roll-up.
  for (const Case& c : cases) {
    Ledger ledger;
    std::vector<std::string> ids;
    for (const Json& s : c.sources) ids.push_back(ledger.add(RecordKind::source, s));
    ledger.add(RecordKind::thesis, thesis("AAPL", ids));
    EXPECT_EQ(sufficiency(ledger), c.expected);
  }
}

TEST(ResearchViewsTest, TwoAccountsOfOnePositionShareItsResearchAndCoverage) {
  Ledger ledger;
  const std::string reviewed = ledger.add(RecordKind::source, source("strong", "corroborated", 2));
  ledger.add(RecordKind::source, source("strong", "corroborated", 2, "unreviewed", R"({"linked_assets":["MSFT"]})"));
  // Two theses on AAPL (an older ledger): the most recently updated one is used everywhere.
  ledger.add(RecordKind::thesis, thesis("AAPL", {}, "watchlist"), kNow - days(3));
  const std::string newest = ledger.add(RecordKind::thesis, thesis("AAPL", {reviewed}, "hold_monitor"), kNow - days(1));
  // The untidy entries are deliberate input: "aapl " must become AAPL and the empty account must
  // become "default", as the keys looked up below show.
  const std::vector<HeldPosition> held = {{"aapl ", "ibkr"}, {"AAPL", ""}, {"MSFT", "ira"}};

  const Json contexts = position_research_context(ledger.document, held, kNow);
  ASSERT_EQ(contexts.as_object().size(), 2u);  // MSFT's only source is unreviewed
  EXPECT_EQ(contexts.at("AAPL@ibkr").at("source").at("id"), Json(reviewed));
  EXPECT_EQ(contexts.at("AAPL@default").at("thesis").at("id"), Json(newest));
  EXPECT_EQ(contexts.at("AAPL@ibkr").at("links").at("thesis"), "#/research/theses/AAPL");

  const Json coverage = evidence_coverage(ledger.document, held, kNow);
  // Coverage counts positions, not tickers: AAPL in two accounts counts twice, both adequate
  // through the same thesis, and MSFT makes three.
  EXPECT_EQ(coverage.at("denominator").at("count"), 3);
  EXPECT_EQ(coverage.at("adequate_count"), 2);
  ASSERT_EQ(coverage.at("review_flags").as_array().size(), 1u);
  EXPECT_EQ(coverage.at("review_flags").at(0).at("position_identity"), "MSFT@ira");
  EXPECT_EQ(coverage.at("review_flags").at(0).at("reason_code"), "no_thesis");
  EXPECT_EQ(thesis_for_asset(ledger.document, "AAPL")->at("id"), Json(newest));
}

TEST(ResearchViewsTest, ThemeSharesAreHalfEvenToSixPlacesAndNeverAdded) {
  Ledger ledger;
  ledger.add(RecordKind::theme, parse(R"({"name":"Énergie","description":"d","aliases":["Power"]})"));
  // The source spells the theme in capitals, accented letter included, so the match has to ignore
  // case beyond ASCII. It also keeps its default AAPL link, which ties that position to the theme.
  ledger.add(RecordKind::source, source("strong", "corroborated", 2, "reviewed", R"({"linked_themes":["ÉNERGIE"]})"));
  const Json exposure = theme_exposure_context(ledger.document, {{"AAPL", "a"}, {"MSFT", "b"}, {"NVDA", "c"}});
  ASSERT_EQ(exposure.at("themes").as_array().size(), 1u);
  // One of three held positions is linked: 1/3 is written as text with six decimals.
  EXPECT_EQ(exposure.at("themes").at(0).at("share_of_distinct_held_positions"), "0.333333");
  EXPECT_EQ(exposure.at("unclassified_held_positions"), parse(R"(["MSFT@b","NVDA@c"])"));
}

TEST(ResearchViewsTest, TheWeeklyReviewListsNearVerifiedCatalystsOnly) {
  Ledger ledger;
  // Adds one catalyst dated `in_days` after the fixed instant, so 3 means 2026-06-04 and 31 means
  // 2026-07-02.
  auto catalyst = [&](std::string_view status, std::string_view verification, int in_days) {
    Json fields = parse(R"({"catalyst_type":"earnings","description":"d","watch_for":"w","implication":"i",
                            "linked_assets":["AAPL"]})");
    fields.as_object()["status"] = status;
    fields.as_object()["verification_status"] = verification;
    fields.as_object()["event_date"] = iso_date(utc_date(kNow + days(in_days)));
    return ledger.add(RecordKind::catalyst, fields);
  };
  const std::string near = catalyst("upcoming", "verified", 3);
  catalyst("dismissed", "verified", 1);
  catalyst("upcoming", "unverified", 2);
  catalyst("upcoming", "verified", 31);
  const Json review = research_weekly_review(ledger.document, kNow, 0);
  ASSERT_EQ(review.at("near_verified_catalysts").as_array().size(), 1u);
  EXPECT_EQ(review.at("near_verified_catalysts").at(0).at("id"), Json(near));
  // The reported limit is the one in force: 0 is raised to 1 here, and 500 is lowered to 50 below.
  EXPECT_EQ(review.at("rules").at("limit_per_section"), 1);
  // The inbox counts by a wider rule than the review: three of the four catalysts, not just the
  // verified upcoming one.
  EXPECT_EQ(inbox_summary(ledger.document, kNow).at("counts").at("near_catalysts"), 3);
  EXPECT_EQ(research_weekly_review(ledger.document, kNow, 500).at("rules").at("limit_per_section"), 50);
}

}  // namespace
}  // namespace marrowkit::research
