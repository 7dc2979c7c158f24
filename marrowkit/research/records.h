#pragma once
// The research records: sources, theses, catalysts and themes, their closed
// vocabularies, the provenance each version carries, and the four derived
// states (freshness, source status, catalyst status, thesis review status)
// computed from stored values. Every version is validated in full by one
// strict-model schema per kind (core/strict_model.h) whenever it is created,
// changed, imported or read back; a validated record renders every field
// (absent optionals as null, empty lists as []). Pure: reads and writes no
// file, takes no lock.
//
//   Json source = research::create_record(RecordKind::source, payload, provenance, env.clock->now());
//   Json again = research::validate_record(RecordKind::source, source);   // the same map
//   Json state = research::freshness_status(text_or_null, env.clock->now());
//
// A refused record throws RecordRefused with (location, message) issues; a
// rule spanning fields has an empty location (callers report it as
// `record`).

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/core/strict_model.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit::research {

inline constexpr int RESEARCH_SCHEMA_VERSION = 1;
inline constexpr int FRESH_DAYS = 30;
inline constexpr int AGING_DAYS = 90;
inline constexpr int THESIS_REVIEW_DAYS = 45;

enum class RecordKind { source, thesis, catalyst, theme };
inline constexpr RecordKind ALL_KINDS[] = {RecordKind::source, RecordKind::thesis, RecordKind::catalyst,
                                           RecordKind::theme};

// "source", "thesis", "catalyst", "theme".
std::string_view kind_name(RecordKind kind);
// "sources", "theses", "catalysts", "themes".
std::string_view collection_name(RecordKind kind);
std::optional<RecordKind> kind_of_collection(std::string_view collection);

// Vocabularies (closed sets).
extern const std::vector<std::string_view> SOURCE_TYPES;
extern const std::vector<std::string_view> EVIDENCE_GRADES;
extern const std::vector<std::string_view> CORROBORATION_STATES;
extern const std::vector<std::string_view> SOURCE_WORKFLOW_STATUSES;
extern const std::vector<std::string_view> ASSET_STATES;
extern const std::vector<std::string_view> DECISION_STATES;
extern const std::vector<std::string_view> INVALIDATION_STATES;
extern const std::vector<std::string_view> CATALYST_TYPES;
extern const std::vector<std::string_view> CATALYST_VERIFICATION_STATUSES;
extern const std::vector<std::string_view> CATALYST_WORKFLOW_STATUSES;
extern const std::vector<std::string_view> FRESHNESS_STATES;

// The fields no caller may set or change.
extern const std::vector<std::string_view> IMMUTABLE_FIELDS;

// A record (or its changes) that failed the record rules: one message per
// field, each named by the last part of its location (`record` without one).
class RecordRefused : public std::runtime_error, public KindedError {
 public:
  explicit RecordRefused(std::vector<core::SchemaIssue> issues);
  const std::vector<core::SchemaIssue>& issues() const noexcept { return issues_; }
  const char* kind() const noexcept override { return "ResearchRecordError"; }
  ErrorKind failure_kind() const noexcept override { return ErrorKind::invalid_input; }
  std::optional<ErrorWords> words() const override;

 private:
  std::vector<core::SchemaIssue> issues_;
};

// The field a refusal names: the last part of its location, `record` without one.
std::string refused_field(const core::SchemaIssue& issue);

// The strict schema of one complete record of `kind`.
const core::Schema& record_schema(RecordKind kind);

// Version 1 of a new record: a new random id, version 1, created_at =
// updated_at = now, the given provenance. The payload may not carry id,
// version, created_at, updated_at or audit_provenance.
Json create_record(RecordKind kind, const Json& payload, const Json& provenance, platform::SysTime now);
// A complete record map validated and rendered.
Json validate_record(RecordKind kind, const Json& record);

// ISO-8601 text with "+00:00" for UTC (microseconds when not zero).
std::string iso_utc(platform::SysTime when);
// A stored date-time ("Z" read as UTC); nothing when absent or not one.
std::optional<platform::SysTime> read_datetime(const Json* value);
// A stored YYYY-MM-DD date; nothing when absent or not one.
std::optional<platform::Date> read_date(const Json* value);
platform::Date utc_date(platform::SysTime when);

// Derived states: {state, inputs..., rule}.
Json freshness_status(const std::optional<platform::SysTime>& reference, platform::SysTime as_of);
Json derived_source_status(std::string_view workflow_status, std::string_view corroboration_state,
                           const std::optional<platform::SysTime>& reference, platform::SysTime as_of);
Json catalyst_status(std::string_view stored_status, const std::optional<platform::Date>& event_date,
                     const std::optional<platform::Date>& window_end, std::string_view verification_status, platform::Date as_of);
Json thesis_review_status(const std::optional<platform::SysTime>& last_reviewed_at, platform::SysTime as_of);

// The reference time of a source: published_at, else observed_at.
std::optional<platform::SysTime> source_reference(const JsonObject& source);
// The boundary of a catalyst: event_date, else window_end.
std::optional<platform::Date> catalyst_boundary(const JsonObject& catalyst);
// The derived states of stored records.
Json source_derived_status(const JsonObject& source, platform::SysTime as_of);
Json catalyst_derived_status(const JsonObject& catalyst, platform::Date as_of);

}  // namespace marrowkit::research
