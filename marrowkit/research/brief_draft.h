#pragma once
// The draft a confirmed Ticker Intelligence brief carries in the research
// ledger: its strict shape (29 fields, evidence items, claims, scenarios,
// catalysts, usage, section confidence), the one the ledger reads every
// stored brief's draft through, and the one a model provider's output must
// meet before it becomes a draft.
//
// Every shape is a table of the strict-model layer (core/strict_model.h):
// unknown keys refused at any depth, text trimmed before its limits,
// lengths in characters, NaN and infinities refused, date-times with an
// offset, tickers normalised as the ledgers normalise them. A refusal throws
// BriefDraftRefused (a SchemaError: (location, message) issues, locations
// relative to the validated value; a rule of the whole draft has an empty
// location). Nothing is repaired or coerced.
//
// Pure: no files, no locks, no network. Any thread may call these.
//
//   Json draft = research::validate_brief_draft(stored["draft"]);   // its JSON form, 29 fields in order

#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/core/strict_model.h"

namespace marrowkit::research {

// Vocabularies of the draft (closed sets).
extern const std::vector<std::string_view> PROVIDER_NAMES;  // openai, openrouter, ollama
extern const std::vector<std::string_view> ATTRIBUTIONS;
extern const std::vector<std::string_view> CONFIDENCES;
extern const std::vector<std::string_view> EVIDENCE_SOURCE_TYPES;
extern const std::vector<std::string_view> VERIFICATION_STATES;
extern const std::vector<std::string_view> CATALYST_STATUSES;
extern const std::vector<std::string_view> FIELD_ORIGINS;

inline constexpr std::string_view DRAFT_SCHEMA_TITLE = "TickerIntelligenceDraft";
// The draft's fields in the order of its JSON form (29).
extern const std::vector<std::string_view> DRAFT_FIELDS;

// A draft (or a part of one) that is not exactly its shape.
class BriefDraftRefused : public core::SchemaError {
 public:
  using core::SchemaError::SchemaError;
  const char* kind() const noexcept override { return "BriefDraftRefused"; }
};

// The field builders of these tables, for tables built beside them: a
// choice of `values`, a ticker normalised as the ledgers normalise it, and a
// list of at most `high` entries, empty by default.
core::Field choice_of(std::string name, const std::vector<std::string_view>& values);
core::Field ticker_field(std::string name);
core::Field up_to(const core::Field& list, std::size_t high);

const core::Schema& evidence_item_schema();
const core::Schema& claim_schema();
const core::Schema& scenario_schema();
const core::Schema& draft_catalyst_schema();
const core::Schema& usage_schema();
const core::Schema& section_confidence_schema();
const core::Schema& draft_schema();

// `value` validated against `schema`, as its JSON form; BriefDraftRefused
// with the issues otherwise.
JsonObject validate_draft_part(const core::Schema& schema, const Json& value);
// A draft's JSON form (every field, defaults and nulls, dates as ISO text).
// Anything but a JSON object is refused with "Provider output must be a
// structured object.".
Json validate_brief_draft(const Json& draft);

}  // namespace marrowkit::research
