/*
 * Defines what a valid source, thesis, catalyst or theme record is, creates new records and works
 * out their time-dependent status. Each kind has one schema made of the shared base fields, its
 * own fields and, where needed, rules across fields; record_schema picks it and validated turns
 * its failures into RecordRefused. create_record adds the ledger's own fields before that check.
 * The status functions read no clock: the caller passes the time, and they return JSON with the
 * state and the rule applied, leaving the record unchanged.
 */
#include "marrowkit/research/records.h"

#include <chrono>

#include "marrowkit/core/ids.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/core/unicode.h"
#include "marrowkit/research/messages.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::research {

namespace {

using Dedupe = Field::Dedupe;

// Copies the allowed values at the time of the call. The value vectors are namespace-scope objects
// filled during program start, so a schema must not be asked for from another file's static
// initializer, where it could capture an empty list for good.
Field choice_of(std::string name, const std::vector<std::string_view>& values) {
  Field f = choice(std::move(name), {});
  for (auto v : values) f.choices.emplace_back(v);
  return f;
}

// A list of text: entries trimmed, blank ones refused, duplicates dropped.
Field text_list(std::string name, std::size_t low, std::size_t high, Dedupe how = Dedupe::exact) {
  Field f = list_of(name, text(name)).distinct(how);
  // A low bound above zero leaves the list without a default; with zero a missing list becomes an
  // empty one. For drivers (1, 100) an empty list is refused, for evidence (0, 100) it passes.
  f = low > 0 ? f.items(low, high) : f.max_items(high).def(JsonArray{});
  return f;
}

Field asset_list(std::string name) { return text_list(std::move(name), 0, 100).upper_cased(); }

// Checks that each entry has the form of a UUID and that there are at most 500. Whether the linked
// record exists is not looked up here.
Field id_list(std::string name) {
  Field f = list_of(name, uuid(name)).max_items(500).def(JsonArray{});
  f.dedupe = Dedupe::exact;
  return f;
}

Field optional_text(std::string name, std::size_t high) { return text(std::move(name)).max_len(high).opt(); }

// Returns the trimmed text with its prefix left on. The same hash given with and without sha256:
// therefore stays two different strings, which matters to code that compares hashes.
std::string source_hash_form(std::string_view raw) {
  std::string text = trim(raw);
  std::string_view hex = text;
  if (hex.starts_with("sha256:")) hex.remove_prefix(7);
  bool ok = hex.size() == 64;
  for (char c : hex) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) throw InvalidValueError(std::string(SOURCE_HASH_FORM));
  return text;
}

// Built once on the first call and kept until the program ends, so the reference returned stays
// valid. The other schema functions work the same way, which also lets one use another without
// depending on the order of start-up.
const Schema& provenance_schema() {
  static const Schema schema("AuditProvenance",
                             {choice("actor", {"operator", "importer", "migration", "system"}),
                              choice("origin", {"manual", "import", "api", "migration", "system"}),
                              text("mutation_id").len(1, 128), optional_text("source_checksum", 80),
                              optional_text("staged_import_id", 80)});
  return schema;
}

const Schema& case_schema() {
  static const Schema schema("ResearchCase", {text("summary").len(1, 2000), text_list("evidence", 0, 100),
                                              text("trigger").len(1, 1000), text("risk").len(1, 1000)});
  return schema;
}

std::vector<Field> base_fields() {
  // Equal lower and upper bounds pin schema_version to 1: a record without it gets 1, one that
  // says 2 is refused. version starts at 1 and has no upper bound.
  return {integer("schema_version").ge(Decimal(1)).le(Decimal(1)).def(std::int64_t{1}),
          uuid("id"),
          integer("version").ge(Decimal(1)).def(std::int64_t{1}),
          datetime("created_at"),
          datetime("updated_at"),
          nested("audit_provenance", provenance_schema())};
}

std::vector<Field> with_base(std::vector<Field> more) {
  std::vector<Field> all = base_fields();
  for (auto& f : more) all.push_back(std::move(f));
  return all;
}

const Schema& source_schema() {
  static const Schema schema(
      "ResearchSource",
      with_base({text("title").len(1, 500), text("publisher").len(1, 300), choice_of("source_type", SOURCE_TYPES),
                 optional_text("url", 4000), optional_text("local_reference", 1000), datetime("published_at").opt(),
                 datetime("observed_at").opt(), choice_of("evidence_grade", EVIDENCE_GRADES),
                 choice_of("corroboration_state", CORROBORATION_STATES), asset_list("linked_assets"),
                 text_list("linked_themes", 0, 100), text("claim").len(1, 4000), text("thesis_delta").len(1, 4000),
                 text("risk_delta").len(1, 4000), text("next_action").len(1, 2000),
                 choice_of("workflow_status", SOURCE_WORKFLOW_STATUSES),
                 normalised("source_hash", source_hash_form, std::string(SOURCE_HASH_FORM)).opt()}),
      true,
      {[](const JsonObject& r) -> std::optional<std::string> {
         if (text_or_empty(r, "url").empty() && text_or_empty(r, "local_reference").empty()) {
           return std::string(SOURCE_REFERENCE_REQUIRED);
         }
         return std::nullopt;
       },
       [](const JsonObject& r) -> std::optional<std::string> {
         std::string url = text_or_empty(r, "url");
         // An empty url is left to the rule above. The prefixes are compared as written, so the
         // scheme must be in lower case.
         if (!url.empty() && !url.starts_with("https://") && !url.starts_with("http://")) {
           return std::string(SOURCE_URL_SCHEME);
         }
         return std::nullopt;
       }});
  return schema;
}

const Schema& thesis_schema() {
  static const Schema schema(
      "ThesisRecord",
      with_base({text("asset_identity").len(1, 80).upper_cased(), text("portfolio_role").len(1, 500),
                 choice_of("current_state", ASSET_STATES), choice_of("decision_state", DECISION_STATES),
                 text("one_sentence_thesis").len(1, 1000), text("time_horizon").len(1, 300),
                 text_list("drivers", 1, 100), text_list("assumptions", 1, 100), nested("bull_case", case_schema()),
                 nested("base_case", case_schema()), nested("bear_case", case_schema()),
                 text_list("risk_gates", 1, 100), text_list("invalidation_events", 1, 100),
                 choice_of("invalidation_state", INVALIDATION_STATES).def("unknown"),
                 text_list("invalidation_notes", 0, 100), text_list("correlated_exposures", 0, 100),
                 text_list("next_evidence", 1, 100), date("next_evidence_due_at").opt(),
                 id_list("linked_source_ids"), id_list("linked_catalyst_ids"), datetime("last_reviewed_at").opt()}));
  return schema;
}

const Schema& theme_schema() {
  static const Schema schema(
      "ThemeTaxonomyRecord",
      with_base({text("name").len(1, 200), text("description").len(1, 1000),
                 text_list("aliases", 0, 100, Dedupe::case_folded)}),
      true,
      {[](const JsonObject& r) -> std::optional<std::string> {
        const std::string name = case_fold(text_or_empty(r, "name"));
        if (const Json* aliases = find_member(r, "aliases"); aliases && aliases->is_array()) {
          for (const Json& alias : aliases->get_array()) {
            if (alias.is_string() && case_fold(alias.get_string()) == name) {
              return std::string(THEME_ALIAS_REPEATS_NAME);
            }
          }
        }
        return std::nullopt;
      }});
  return schema;
}

const Schema& catalyst_schema() {
  static const Schema schema(
      "CatalystRecord",
      with_base({asset_list("linked_assets"), text_list("linked_themes", 0, 100), date("event_date").opt(),
                 date("window_start").opt(), date("window_end").opt(), choice_of("catalyst_type", CATALYST_TYPES),
                 choice_of("verification_status", CATALYST_VERIFICATION_STATUSES),
                 text("description").len(1, 2000), text("watch_for").len(1, 2000), text("implication").len(1, 2000),
                 id_list("linked_source_ids"), choice_of("status", CATALYST_WORKFLOW_STATUSES),
                 text_list("resolution_evidence", 0, 100)}),
      true,
      {[](const JsonObject& r) -> std::optional<std::string> {
         bool exact = is_set(r, "event_date");
         bool window = is_set(r, "window_start") || is_set(r, "window_end");
         // Equal flags mean both timings or neither: true and true, or false and false. A lone
         // window_end sets window and passes, to be caught by the next rule.
         if (exact == window) return std::string(CATALYST_TIMING_EITHER);
         return std::nullopt;
       },
       [](const JsonObject& r) -> std::optional<std::string> {
         if (is_set(r, "window_start") != is_set(r, "window_end")) return std::string(CATALYST_WINDOW_BOTH);
         return std::nullopt;
       },
       [](const JsonObject& r) -> std::optional<std::string> {
         // Text order is date order for YYYY-MM-DD: "2025-09-30" sorts before "2025-10-01". The
         // strict comparison lets a one-day window pass.
         if (is_set(r, "window_start") && text_or_empty(r, "window_start") > text_or_empty(r, "window_end")) {
           return std::string(CATALYST_WINDOW_ORDER);
         }
         return std::nullopt;
       },
       [](const JsonObject& r) -> std::optional<std::string> {
         const Json* evidence = find_member(r, "resolution_evidence");
         bool empty = !evidence || !evidence->is_array() || evidence->get_array().empty();
         if (text_or_empty(r, "status") == "resolved" && empty) return std::string(CATALYST_RESOLVED_EVIDENCE);
         return std::nullopt;
       }});
  return schema;
}

// Hands back the value produced by the schema, which carries its defaults and normalised text, so
// callers should keep the result and not the record they passed in.
Json validated(RecordKind kind, const Json& record) {
  try {
    return Json(validate_json(record_schema(kind), record).value);
  } catch (const SchemaError& error) {
    throw RecordRefused(error.issues());
  }
}

Json state_map(std::initializer_list<std::pair<std::string_view, Json>> members) {
  JsonObject out;
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

// Whole days rounded down, so that a time in the future gives a negative age however near it is.
// One hour ahead is -3,600,000,000 microseconds, which divides to 0 with a remainder and is
// lowered to -1; 23 hours ago gives 0.
std::optional<long long> age_days(const std::optional<SysTime>& reference, SysTime as_of) {
  if (!reference) return std::nullopt;
  auto micros = (as_of - *reference).count();
  constexpr long long day = 86'400'000'000LL;
  long long days = micros / day;
  if (micros % day != 0 && micros < 0) --days;
  return days;
}

}  // namespace

// The schemas accept exactly these words. Removing or renaming one makes stored records that hold
// it fail their next validation, so older data has to be considered first.
const std::vector<std::string_view> SOURCE_TYPES = {"primary_filing", "earnings_transcript", "company_release",
                                                    "reputable_news", "analyst_note",       "social_post",
                                                    "manual_note",    "local_document",     "other"};
const std::vector<std::string_view> EVIDENCE_GRADES = {"strong", "moderate", "weak", "insufficient", "unverified"};
const std::vector<std::string_view> CORROBORATION_STATES = {"unverified", "single_source", "corroborated",
                                                            "conflicting", "unsupported"};
const std::vector<std::string_view> SOURCE_WORKFLOW_STATUSES = {"unreviewed",      "reviewed",  "needs_more_data",
                                                                "operator_review", "no_action", "archived"};
const std::vector<std::string_view> ASSET_STATES = {"held", "watchlist", "avoided", "unknown"};
const std::vector<std::string_view> DECISION_STATES = {"needs_more_data", "watchlist",    "operator_review",
                                                       "no_action",       "hold_monitor", "avoid_watchlist"};
const std::vector<std::string_view> INVALIDATION_STATES = {"unknown", "clear", "monitor", "triggered"};
const std::vector<std::string_view> CATALYST_TYPES = {"earnings", "regulatory", "product", "corporate_action",
                                                      "macro",    "industry",   "other"};
const std::vector<std::string_view> CATALYST_VERIFICATION_STATUSES = {"unverified", "verified", "conflicting",
                                                                      "unsupported"};
// A stored stale is not final: catalyst_status works from the date again, so with a date still
// ahead it reports upcoming.
const std::vector<std::string_view> CATALYST_WORKFLOW_STATUSES = {"upcoming", "resolved", "dismissed", "stale"};
const std::vector<std::string_view> FRESHNESS_STATES = {"unknown", "future_dated", "fresh", "aging", "stale"};
// Holds schema_version besides the five names create_record refuses. A new record may state its
// schema version, and the schema then limits it to 1.
const std::vector<std::string_view> IMMUTABLE_FIELDS = {"id",         "version",        "created_at",
                                                        "updated_at", "schema_version", "audit_provenance"};

RecordRefused::RecordRefused(std::vector<SchemaIssue> issues)
    : std::runtime_error("Research record validation failed."), issues_(std::move(issues)) {}

std::string refused_field(const SchemaIssue& issue) {
  // Uses the last part of the location, so an issue at bull_case, summary is reported as summary.
  // An empty location means the record as a whole, as when the payload is not an object.
  return issue.location.empty() ? std::string("record") : location_part_text(issue.location.back());
}

std::optional<ErrorWords> RecordRefused::words() const {
  ErrorWords words{.sentence = std::string(RESEARCH_FIELDS_MESSAGE), .fields = FieldMessages{}};
  for (const SchemaIssue& issue : issues_)
    words.fields->emplace_back(refused_field(issue), issue.message.empty() ? std::string("Invalid value.") : issue.message);
  return words;
}

std::string_view kind_name(RecordKind kind) {
  switch (kind) {
    case RecordKind::source: return "source";
    case RecordKind::thesis: return "thesis";
    case RecordKind::catalyst: return "catalyst";
    case RecordKind::theme: return "theme";
  }
  // Reached by a value outside the four cases. collection_name and record_schema fall back to
  // source in the same way, so the three answers agree.
  return "source";
}

std::string_view collection_name(RecordKind kind) {
  switch (kind) {
    case RecordKind::source: return "sources";
    case RecordKind::thesis: return "theses";
    case RecordKind::catalyst: return "catalysts";
    case RecordKind::theme: return "themes";
  }
  return "sources";
}

std::optional<RecordKind> kind_of_collection(std::string_view collection) {
  for (RecordKind kind : ALL_KINDS) {
    if (collection_name(kind) == collection) return kind;
  }
  return std::nullopt;
}

const Schema& record_schema(RecordKind kind) {
  switch (kind) {
    case RecordKind::source: return source_schema();
    case RecordKind::thesis: return thesis_schema();
    case RecordKind::catalyst: return catalyst_schema();
    case RecordKind::theme: return theme_schema();
  }
  return source_schema();
}

Json create_record(RecordKind kind, const Json& payload, const Json& provenance, SysTime now) {
  if (!payload.is_object()) throw RecordRefused(std::vector<SchemaIssue>{SchemaIssue{{}, "Send the record as an object."}});
  std::vector<SchemaIssue> issues;
  for (std::string_view key : {"id", "version", "created_at", "updated_at", "audit_provenance"}) {
    if (find_member(payload.get_object(), key)) issues.push_back({{std::string(key)}, std::string(FIELD_SET_BY_LEDGER)});
  }
  if (!issues.empty()) throw RecordRefused(std::move(issues));
  JsonObject record = payload.get_object();
  // One stamp for both times, so created_at and updated_at are equal in a first version.
  const std::string stamp = iso_utc(now);
  record["id"] = new_uuid();
  record["version"] = 1;
  record["created_at"] = stamp;
  record["updated_at"] = stamp;
  record["audit_provenance"] = provenance;
  // Runs after the ledger's fields are in place because the schema covers them too; bad provenance
  // is refused like a bad payload field.
  return validated(kind, record);
}

Json validate_record(RecordKind kind, const Json& record) { return validated(kind, record); }

std::string iso_utc(SysTime when) { return format_audit_timestamp(when); }

// Missing, not text and unparsable all give nullopt, which the status functions report as unknown
// or missing rather than as an error.
std::optional<SysTime> read_datetime(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  auto parsed = parse_iso_datetime(value->get_string());
  if (!parsed) return std::nullopt;
  return SysTime(*parsed);
}

std::optional<Date> read_date(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view text = value->get_string();
  // Fixes the shape before the digits are read: "2025-2-3" has 8 characters and is refused.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) continue;
    // With the digits checked here, std::stoi below cannot meet text it would throw on.
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  y = std::stoi(std::string(text.substr(0, 4)));
  m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  Date day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!day.ok()) return std::nullopt;
  return day;
}

// floor, not a truncating cast, so a moment before 1970 falls on its own day rather than the next.
Date utc_date(SysTime when) { return Date(std::chrono::floor<std::chrono::days>(when)); }

// Both limits are inclusive and compare whole days. With the 30 days FRESHNESS_RULE quotes, a
// reference 30 days and 20 hours old has age 30 and is fresh; at 31 it becomes aging.
Json freshness_status(const std::optional<SysTime>& reference, SysTime as_of) {
  auto age = age_days(reference, as_of);
  std::string state = "unknown";
  if (age) {
    if (*age < 0) state = "future_dated";
    else if (*age <= FRESH_DAYS) state = "fresh";
    else if (*age <= AGING_DAYS) state = "aging";
    else state = "stale";
  }
  return state_map({{"state", Json(state)},
                    {"reference_timestamp", reference ? Json(iso_utc(*reference)) : Json(nullptr)},
                    {"as_of", Json(iso_utc(as_of))},
                    {"age_days", age ? Json(static_cast<std::int64_t>(*age)) : Json(nullptr)},
                    {"rule", Json(FRESHNESS_RULE)}});
}

Json derived_source_status(std::string_view workflow_status, std::string_view corroboration_state,
                           const std::optional<SysTime>& reference, SysTime as_of) {
  Json freshness = freshness_status(reference, as_of);
  // Copied out because freshness is moved into inputs further down.
  const std::string fresh_state(freshness.get_object().at("state").get_string());
  std::string state(workflow_status);
  // Conflict outranks freshness, and freshness outranks workflow. fresh and aging leave the
  // workflow state standing; a reviewed source with no date at all has freshness unknown and is
  // reported as unknown.
  if (corroboration_state == "conflicting" || corroboration_state == "unsupported") {
    state = corroboration_state;
  } else if (fresh_state == "stale" || fresh_state == "unknown" || fresh_state == "future_dated") {
    state = fresh_state;
  }
  JsonObject inputs;
  inputs["workflow_status"] = workflow_status;
  inputs["corroboration_state"] = corroboration_state;
  inputs["freshness"] = std::move(freshness);
  return state_map({{"state", Json(state)}, {"inputs", Json(std::move(inputs))}, {"rule", Json(SOURCE_STATUS_RULE)}});
}

Json catalyst_status(std::string_view stored_status, const std::optional<Date>& event_date,
                     const std::optional<Date>& window_end, std::string_view verification_status, Date as_of) {
  std::string state;
  // window_start plays no part: a window is not past until its end is. With neither date there is
  // no boundary and an open catalyst stays upcoming.
  const std::optional<Date> boundary = event_date ? event_date : window_end;
  if (stored_status == "resolved" || stored_status == "dismissed") {
    state = stored_status;
  } else if (boundary && std::chrono::sys_days(*boundary) < std::chrono::sys_days(as_of)) {
    state = "stale";
  } else {
    state = "upcoming";
  }
  auto day_or_null = [](const std::optional<Date>& day) { return day ? Json(iso_date(*day)) : Json(nullptr); };
  JsonObject inputs;
  inputs["stored_status"] = stored_status;
  inputs["event_date"] = day_or_null(event_date);
  inputs["window_end"] = day_or_null(window_end);
  inputs["verification_status"] = verification_status;
  inputs["as_of"] = iso_date(as_of);
  return state_map({{"state", Json(state)}, {"inputs", Json(std::move(inputs))}, {"rule", Json(CATALYST_STATUS_RULE)}});
}

Json thesis_review_status(const std::optional<SysTime>& last_reviewed_at, SysTime as_of) {
  // No date gives missing, and an age of exactly THESIS_REVIEW_DAYS is still current. The sign is
  // tested first, since a future review would otherwise pass as current.
  auto age = age_days(last_reviewed_at, as_of);
  std::string state = "missing";
  if (age) {
    if (*age < 0) state = "future_dated";
    else if (*age > THESIS_REVIEW_DAYS) state = "stale";
    else state = "current";
  }
  return state_map({{"state", Json(state)},
                    {"last_reviewed_at", last_reviewed_at ? Json(iso_utc(*last_reviewed_at)) : Json(nullptr)},
                    {"as_of", Json(iso_utc(as_of))},
                    {"age_days", age ? Json(static_cast<std::int64_t>(*age)) : Json(nullptr)},
                    {"rule", Json(THESIS_REVIEW_RULE)}});
}

std::optional<SysTime> source_reference(const JsonObject& source) {
  // Publication date wins over observation date: an item published 100 days ago and observed
  // yesterday has age 100. A published_at that cannot be read falls through to observed_at.
  if (auto published = read_datetime(find_member(source, "published_at"))) return published;
  return read_datetime(find_member(source, "observed_at"));
}

// Same choice of date as in catalyst_status; the two must be changed together.
std::optional<Date> catalyst_boundary(const JsonObject& catalyst) {
  if (auto day = read_date(find_member(catalyst, "event_date"))) return day;
  return read_date(find_member(catalyst, "window_end"));
}

Json source_derived_status(const JsonObject& source, SysTime as_of) {
  return derived_source_status(text_or_empty(source, "workflow_status"), text_or_empty(source, "corroboration_state"),
                               source_reference(source), as_of);
}

// Dates that cannot be read arrive as nullopt, the same as dates not given. as_of is a calendar
// day here, where the source variant takes a moment; utc_date makes the one from the other.
Json catalyst_derived_status(const JsonObject& catalyst, Date as_of) {
  return catalyst_status(text_or_empty(catalyst, "status"), read_date(find_member(catalyst, "event_date")),
                         read_date(find_member(catalyst, "window_end")), text_or_empty(catalyst, "verification_status"),
                         as_of);
}

}  // namespace marrowkit::research
