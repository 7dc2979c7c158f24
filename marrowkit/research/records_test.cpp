/*
 * Pins the record rules and the derived states by passing small payloads and fixed times through
 * the public functions and comparing the outcome with literal values. The payload helpers give a
 * source that is accepted as it stands and a catalyst that still lacks its timing; cases lay
 * members over them to reach one rule at a time. Refusals are compared as pairs of field and
 * message, so both the wording and the place of a refusal are pinned. The current time is passed
 * in, so results do not depend on the day the tests run.
 */
#include "marrowkit/research/records.h"

#include <gtest/gtest.h>

#include "marrowkit/research/messages.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::research {
namespace {

using namespace std::chrono;

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// The text must be a valid ISO date-time, since the parse result is dereferenced at once.
SysTime at(std::string_view text) { return SysTime(*parse_iso_datetime(text)); }

const Json kProvenance = parse(R"({"actor":"operator","origin":"manual","mutation_id":"k1"})");

// The padded title shows trimming: " Filing " must come back as "Filing". The url is the one
// reference given, so blanking it reaches the rule that a source needs a reference.
Json source_payload() {
  return parse(R"({"title":" Filing ","publisher":"SEC","source_type":"primary_filing","url":"https://x.test/a",
    "evidence_grade":"strong","corroboration_state":"single_source","claim":"c","thesis_delta":"t",
    "risk_delta":"r","next_action":"n","workflow_status":"reviewed"})");
}

// Has neither an event date nor a window, so it is refused until a case adds timing.
Json catalyst_payload() {
  return parse(R"({"catalyst_type":"earnings","verification_status":"verified","description":"d",
    "watch_for":"w","implication":"i","status":"upcoming"})");
}

// The (location tail, message) pairs of a refusal.
std::vector<std::pair<std::string, std::string>> refusals(RecordKind kind, const Json& payload) {
  // Catches RecordRefused alone, so another exception type fails the test instead of passing for a
  // refusal. An empty result means the record was accepted.
  try {
    (void)create_record(kind, payload, kProvenance, at("2026-03-01T00:00:00Z"));
  } catch (const RecordRefused& error) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& issue : error.issues()) {
      std::string where = "record";
      if (!issue.location.empty()) {
        // A location part is a member name or a list index; an index becomes decimal text.
        const auto& last = issue.location.back();
        where = std::holds_alternative<std::string>(last) ? std::get<std::string>(last)
                                                           : std::to_string(std::get<std::size_t>(last));
      }
      out.emplace_back(where, issue.message);
    }
    return out;
  }
  return {};
}

// Adds or replaces members but cannot remove one, so a case blanks a field by giving it an empty
// value. An overlay of {} leaves the base as it is.
Json with(Json base, std::string_view overlay) {
  const Json more = parse(overlay);
  for (const auto& member : more.get_object()) base.as_object()[member.key()] = member.value();
  return base;
}

TEST(ResearchRecordsTest, ASourceIsNormalisedAndRendersEveryField) {
  // Four assets become three: " aapl" and "AAPL" both end as "AAPL", and the upper case of
  // "straße" is "STRASSE".
  Json payload = with(source_payload(), R"({"linked_assets":[" aapl","AAPL","msft ","straße"],
                                            "published_at":"2026-01-05T10:00:00Z"})");
  Json record = create_record(RecordKind::source, payload, kProvenance, at("2026-03-01T12:00:00+00:00"));
  const JsonObject& fields = record.get_object();
  EXPECT_EQ(fields.at("title"), "Filing");
  EXPECT_EQ(fields.at("linked_assets"), parse(R"(["AAPL","MSFT","STRASSE"])"));
  EXPECT_EQ(fields.at("published_at"), "2026-01-05T10:00:00Z");
  EXPECT_EQ(fields.at("created_at"), "2026-03-01T12:00:00Z");
  // The payload gave neither of the next two optionals; at() would throw if the rendered record
  // left them out.
  EXPECT_TRUE(fields.at("local_reference").is_null());
  EXPECT_EQ(fields.at("linked_themes"), Json(JsonArray{}));
  EXPECT_EQ(fields.at("version"), 1);
  EXPECT_TRUE(parses_as_uuid(fields.at("id").get_string()));
  // Reading the rendered record back gives the same map.
  EXPECT_EQ(validate_record(RecordKind::source, record), record);
}

TEST(ResearchRecordsTest, RecordRulesAndTheirMessages) {
  struct Case {
    RecordKind kind;
    Json payload;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // The ftp case also carries a local_reference, so it is the scheme and not a missing reference
  // that refuses it. The last case is the accepted edge: a window may start and end on the same
  // day, while 2026-03-10 to 2026-03-01 is refused.
  const std::vector<Case> cases = {
      {RecordKind::source, with(source_payload(), R"({"url":"ftp://x","local_reference":"/a"})"),
       {{"record", std::string(SOURCE_URL_SCHEME)}}},
      {RecordKind::source, with(source_payload(), R"({"url":""})"), {{"record", std::string(SOURCE_REFERENCE_REQUIRED)}}},
      {RecordKind::source, with(source_payload(), R"({"published_at":"2026-01-05T10:00:00"})"),
       {{"published_at", "Timestamp must include a timezone."}}},
      {RecordKind::source, with(source_payload(), R"({"linked_themes":["a"," "]})"),
       {{"linked_themes", "linked_themes cannot contain blank values"}}},
      {RecordKind::source, with(source_payload(), R"({"surprise":1})"), {{"surprise", "This field is not accepted here."}}},
      {RecordKind::source, with(source_payload(), R"({"id":"x"})"), {{"id", std::string(FIELD_SET_BY_LEDGER)}}},
      {RecordKind::theme, parse(R"({"name":"energy","description":"d","aliases":["Energy"]})"),
       {{"record", std::string(THEME_ALIAS_REPEATS_NAME)}}},
      {RecordKind::theme, parse(R"({"name":"Énergie","description":"d","aliases":["ÉNERGIE"]})"),
       {{"record", std::string(THEME_ALIAS_REPEATS_NAME)}}},
      {RecordKind::catalyst, with(catalyst_payload(), R"({"event_date":"2026-03-01","window_end":"2026-03-02"})"),
       {{"record", std::string(CATALYST_TIMING_EITHER)}}},
      {RecordKind::catalyst, with(catalyst_payload(), R"({})"), {{"record", std::string(CATALYST_TIMING_EITHER)}}},
      {RecordKind::catalyst, with(catalyst_payload(), R"({"window_start":"2026-03-01"})"),
       {{"record", std::string(CATALYST_WINDOW_BOTH)}}},
      {RecordKind::catalyst, with(catalyst_payload(), R"({"window_start":"2026-03-10","window_end":"2026-03-01"})"),
       {{"record", std::string(CATALYST_WINDOW_ORDER)}}},
      {RecordKind::catalyst, with(catalyst_payload(), R"({"event_date":"2026-03-01","status":"resolved"})"),
       {{"record", std::string(CATALYST_RESOLVED_EVIDENCE)}}},
      {RecordKind::catalyst, with(catalyst_payload(), R"({"window_start":"2026-03-01","window_end":"2026-03-01"})"), {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The cases have no names, so the index tells which one failed.
    EXPECT_EQ(refusals(cases[i].kind, cases[i].payload), cases[i].expected) << "case " << i;
  }
}

TEST(ResearchRecordsTest, AliasesDropCaseFoldedDuplicatesAndListLimitsCountEntriesAsGiven) {
  Json theme = create_record(RecordKind::theme,
                             parse(R"({"name":"Power","description":"d","aliases":[" Energy","energy","ENERGY ","Straße","STRASSE"]})"),
                             kProvenance, at("2026-03-01T00:00:00Z"));
  // Five aliases become two: the first spelling in each case-folded group stays, trimmed. "Straße"
  // and "STRASSE" both fold to "strasse".
  EXPECT_EQ(theme.get_object().at("aliases"), parse(R"(["Energy","Straße"])"));
  // 101 entries of the same asset: refused although only one would remain.
  JsonArray many(101, Json("AAPL"));
  Json payload = source_payload();
  payload.as_object()["linked_assets"] = many;
  EXPECT_EQ(refusals(RecordKind::source, payload),
            (std::vector<std::pair<std::string, std::string>>{{"linked_assets", "Give no more than 100 items."}}));
}

TEST(ResearchRecordsTest, DerivedStateBoundaries) {
  const SysTime now = at("2026-06-01T12:00:00Z");
  // A negative age puts the reference after `now`, which is how the future case is made.
  auto fresh = [&](auto age) { return freshness_status(now - age, now).get_object().at("state"); };
  EXPECT_EQ(fresh(days(30)), "fresh");
  EXPECT_EQ(fresh(days(31)), "aging");
  EXPECT_EQ(fresh(days(90)), "aging");
  EXPECT_EQ(fresh(days(91)), "stale");
  EXPECT_EQ(fresh(-seconds(1)), "future_dated");
  // Age in days rounds down: one second ahead gives -1, where rounding toward zero would give 0.
  EXPECT_EQ(freshness_status(now + seconds(1), now).get_object().at("age_days"), -1);
  EXPECT_EQ(freshness_status(std::nullopt, now).get_object().at("state"), "unknown");

  auto source = [&](std::string_view workflow, std::string_view corroboration, auto age) {
    return derived_source_status(workflow, corroboration, now - age, now).get_object().at("state");
  };
  // Staleness outranks a good review: 100 days is past the 90-day limit. Below it, conflicting
  // evidence outranks the review at 2 days, and at 60 days the workflow status shows through
  // although freshness alone would say aging.
  EXPECT_EQ(source("reviewed", "corroborated", days(100)), "stale");
  EXPECT_EQ(source("reviewed", "conflicting", days(2)), "conflicting");
  EXPECT_EQ(source("reviewed", "corroborated", days(60)), "reviewed");

  auto review = [&](auto age) { return thesis_review_status(now - age, now).get_object().at("state"); };
  // Day 45 still counts as current; day 46 is the first stale one.
  EXPECT_EQ(review(days(45)), "current");
  EXPECT_EQ(review(days(46)), "stale");
  EXPECT_EQ(thesis_review_status(std::nullopt, now).get_object().at("state"), "missing");

  const Date today = year{2026} / 6 / 1;
  const Date yesterday = year{2026} / 5 / 31;
  // A dismissal stands even though the date has passed. In the next case there is no event date,
  // so the window's end is the boundary.
  EXPECT_EQ(catalyst_status("dismissed", yesterday, std::nullopt, "verified", today).get_object().at("state"), "dismissed");
  EXPECT_EQ(catalyst_status("upcoming", std::nullopt, yesterday, "verified", today).get_object().at("state"), "stale");
  // A stored "stale" is not final: an event dated today has not passed, so the state is computed
  // as upcoming again.
  EXPECT_EQ(catalyst_status("stale", today, std::nullopt, "unverified", today).get_object().at("state"), "upcoming");
}

}  // namespace
}  // namespace marrowkit::research
