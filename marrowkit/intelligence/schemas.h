#pragma once
// The strict shapes of Ticker Intelligence, independent of any provider:
// the analysis request, evidence items, the 29-field draft a provider must
// return (and its JSON Schema), and two derived answers, the consent
// disclosure and the review diff of a refresh. The draft's tables and its
// evidence items are the research ledger's (research/brief_draft.h), which
// reads every confirmed brief through them; this header names them here and
// answers their refusals as IntelligenceValidationError.
//
// Every shape is a table of the strict-model layer (core/strict_model.h):
// unknown keys refused at any depth, text trimmed before its limits,
// lengths in characters, NaN and infinities refused, date-times with an
// offset. The draft's JSON Schema is rendered from the same table
// (core/json_schema.h), so the two cannot drift. A refusal throws
// IntelligenceValidationError (a SchemaError: (location, message) issues,
// locations relative to the validated value; a rule of the whole object has
// an empty location). Nothing is repaired or coerced: a draft is accepted
// only as exactly a draft.
//
// Pure: no files, no locks, no network. Any thread may call these.
//
//   JsonObject request = validate_analysis_request(body);    // tickers normalised, defaults filled
//   Json disclosure = consent_disclosure(request);
//   Json draft = validate_provider_draft(model_output);      // the draft's JSON form, 29 fields in order
//   Json diff = compare_intelligence_drafts(confirmed_draft, refreshed_draft);
//   const Json& schema = draft_json_schema();                // title "TickerIntelligenceDraft"
//
// Routes validate a request body with core::validate_body(analysis_request_schema(), bytes);
// the request's consent-shape rules are issues of the whole object (key
// them `request`), a ticker failure lies under `tickers`.

#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/core/strict_model.h"
#include "marrowkit/research/brief_draft.h"

namespace marrowkit::intelligence {

// Vocabularies (closed sets); the draft's are the research ledger's.
using research::PROVIDER_NAMES;                              // openai, openrouter, ollama
extern const std::vector<std::string_view> WEB_PROVIDERS;    // openai, openrouter
using research::ATTRIBUTIONS;
using research::CONFIDENCES;
using research::EVIDENCE_SOURCE_TYPES;
using research::VERIFICATION_STATES;
using research::CATALYST_STATUSES;
using research::FIELD_ORIGINS;

using research::DRAFT_SCHEMA_TITLE;
// The draft's fields in the order of its JSON form (29).
using research::DRAFT_FIELDS;
// The private fields that leave the computer with position context.
extern const std::vector<std::string_view> PRIVATE_POSITION_FIELDS;

// A request, evidence item or draft that is not exactly its shape.
class IntelligenceValidationError : public core::SchemaError {
 public:
  using core::SchemaError::SchemaError;
  const char* kind() const noexcept override { return "IntelligenceValidationError"; }
  // The first issue's sentence.
  std::string message() const;
};

const core::Schema& analysis_request_schema();
// The draft's tables (research/brief_draft.h).
using research::evidence_item_schema;
using research::claim_schema;
using research::scenario_schema;
inline const core::Schema& catalyst_schema() { return research::draft_catalyst_schema(); }
using research::usage_schema;
using research::section_confidence_schema;
using research::draft_schema;

// The request validated: tickers normalised and de-duplicated (first kept),
// every default filled in. `local_evidence` entries stay free maps (each is
// validated with validate_evidence_item when an analysis runs).
JsonObject validate_analysis_request(const Json& request);
// One evidence item's JSON form.
JsonObject validate_evidence_item(const Json& item);
// One usage record's JSON form.
JsonObject validate_usage(const Json& usage);
// A provider's output (or a stored draft) validated as a draft: anything
// but a JSON object is refused with "Provider output must be a structured
// object."; answers the JSON form (every field, defaults and nulls, dates
// as ISO text).
Json validate_provider_draft(const Json& payload);

// The draft's JSON Schema (built once).
const Json& draft_json_schema();

// What one validated request would send out: {analysis_provider, model,
// retrieval_services, tickers, private_fields_leaving_mac}.
Json consent_disclosure(const JsonObject& request);

// The review diff of a confirmed draft and its refresh (both validated
// first; neither is changed). Sets of texts sorted by code point;
// `proposed_draft` is the refreshed draft's JSON form; `accepted` false.
Json compare_intelligence_drafts(const Json& confirmed, const Json& refreshed);

}  // namespace marrowkit::intelligence
