/*
 * Builds the JSON Schemas that describe what the routes answer. Small builder functions make
 * schema fragments, named_shapes joins them into shapes that refer to one another by name, and
 * route_answers ties each method and path to a schema. Both tables are built once, on first use,
 * and read from then on. For one route, route_responses takes the first matching entry, swaps a
 * snapshot answer for its sent form, adds the refusals and lets collect copy the shapes referred
 * to into the caller's components. answers_snapshot finds its entry by the same rule.
 */
#include "marrowkit/service/response_schemas.h"

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "marrowkit/calc/messages.h"
#include "marrowkit/core/json_schema.h"
#include "marrowkit/desk/decisions.h"
#include "marrowkit/exchanges/import.h"
#include "marrowkit/imports/history.h"
#include "marrowkit/intelligence/schemas.h"
#include "marrowkit/phone/inbox.h"
#include "marrowkit/research/records.h"
#include "marrowkit/service/held_snapshot.h"
#include "marrowkit/wheel/record.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

// ---- the small vocabulary the tables below are written in ----

constexpr std::string_view PREFIX = "#/components/schemas/";

// Gives an object with the single key "type". or_null looks for exactly that form, so a second key
// added here would turn its short type lists into anyOf schemas.
Json type(std::string_view name) { return JsonObject{{"type", name}}; }
Json str() { return type("string"); }
Json num() { return type("number"); }
Json whole() { return type("integer"); }
Json flag() { return type("boolean"); }
// Has two keys, so or_null(day()) becomes an anyOf of this schema and null. Many validators treat
// "format" as a note and do not refuse a bad date because of it.
Json day() { return JsonObject{{"type", "string"}, {"format", "date"}}; }
// The date-time format wants a day, a time and an offset. A field that may also hold a bare day
// has to be str() instead, as opened_at of OptionLeg is.
Json stamp() { return JsonObject{{"type", "string"}, {"format", "date-time"}}; }
// Any JSON object (a part the front end does not read closely).
Json obj() { return type("object"); }
// Any value at all.
Json anything() { return JsonObject{}; }
// ref("Trade") gives {"$ref": "#/components/schemas/Trade"}. The name is not checked: if no shape
// is added under it, collect finds nothing to copy and the reference leads nowhere. So a shape
// that is renamed has to be renamed in each ref to it as well.
Json ref(std::string_view name) { return JsonObject{{"$ref", std::string(PREFIX) + std::string(name)}}; }
// No lower or upper count is set, so an empty array fits, and "nothing to show" needs no separate
// form.
Json list(Json item) { return JsonObject{{"type", "array"}, {"items", std::move(item)}}; }
// An object of any keys whose values all have one shape.
Json map(Json value) { return JsonObject{{"type", "object"}, {"additionalProperties", std::move(value)}}; }
// Text that is one of a fixed set of words.
template <typename Words>
Json one_of(const Words& words) {
  // Each word is copied into the JSON value, so the finished schema does not depend on the list it
  // came from. Works with any container whose elements convert to string_view, which lets the
  // tables pass the word lists of other modules directly and stay in step with them.
  JsonArray values;
  for (std::string_view word : words) values.emplace_back(JsonString(word));
  return JsonObject{{"type", "string"}, {"enum", std::move(values)}};
}
// A braced list cannot be deduced as the template's type, so one_of({"put", "call"}) would not
// compile. This overload-like wrapper names the list type and passes it on.
Json one_of_words(std::initializer_list<std::string_view> words) { return one_of(words); }
// The plans a decision may choose, as the desk lists them.
Json plan_names() { return one_of(desk::PLANS); }
// The states a wheel position may be in.
Json position_states() {
  namespace state = wheel::position_state;
  // The words come from the wheel's own constants and not from literals, so a renamed state
  // follows here by itself. A newly added state does not: it has to be put in this list, or
  // answers that carry it will not fit WheelStatus.
  return one_of_words({state::flat, state::holding_shares, state::short_put, state::covered_call, state::multi_leg});
}
// Fits one exact text and nothing else: constant("ok") accepts "ok" and refuses "OK". No "type" is
// needed beside it, since equality already settles the type.
Json constant(std::string_view word) { return JsonObject{{"const", word}}; }
// A success flag that can only be true. A route described with it must report failure through a
// refusal and never as a success body holding false.
Json constant_true() { return JsonObject{{"const", true}}; }
// One fitting choice is enough, and several may fit at once. That matters for the sent forms built
// below: a snapshot whose rows are all whole fits both the plain and the sent choice, which oneOf
// would refuse.
Json any_of(std::initializer_list<Json> choices) { return JsonObject{{"anyOf", JsonArray(choices.begin(), choices.end())}}; }
// Every one of the shapes at once (a shape that extends another).
Json all_of(std::initializer_list<Json> parts) { return JsonObject{{"allOf", JsonArray(parts.begin(), parts.end())}}; }
// The shape, or null.
Json or_null(Json schema) {
  // The short form is for a schema that holds a plain type and nothing else. or_null(str()) gives
  // {"type": ["string", "null"]}. A schema with more keys, such as day(), a shape or an enum,
  // cannot take it: in an enum, for example, null would pass the type and still fail the word
  // list. The test for a string also keeps a type that is already a list from being nested in a
  // second one.
  if (auto* object = schema.if_object(); object && object->size() == 1 && object->contains("type") &&
                                         object->at("type").is_string()) {
    return JsonObject{{"type", JsonArray{object->at("type"), "null"}}};
  }
  // Schemas with more than a bare type end here, references included: or_null(ref("OptionLeg"))
  // gives an anyOf of the reference and the null type.
  return any_of({std::move(schema), type("null")});
}

// The object of `schema` (a reference to an object's shape) with no other keys.
Json closed(Json schema) {
  // additionalProperties would see only the keys declared right beside it, and none are, so it
  // would refuse the referenced shape's own keys. unevaluatedProperties counts the keys that the
  // allOf part has already matched, and so refuses just the rest.
  return JsonObject{{"allOf", JsonArray{std::move(schema)}}, {"unevaluatedProperties", false}};
}

// One key of an object: always present unless `opt`.
struct Key {
  std::string name;
  Json schema;
  // The two-part braces in the tables leave this true, so {"id", str()} must be present. Absent
  // and null are separate matters: {"x", or_null(str())} must be there but may be null, opt("x",
  // str()) may be missing but not null, and opt("x", or_null(str())) allows both.
  bool required = true;
};
// The one way in which the tables make a key optional; it changes the flag and leaves the schema
// alone.
Key opt(std::string name, Json schema) { return {std::move(name), std::move(schema), false}; }

// An object with these keys; other keys may come as well.
Json shape(std::initializer_list<Key> keys) {
  // Splits the keys into the two parts JSON Schema wants. shape({{"a", str()}, opt("b", num())})
  // gives type "object", properties a and b, and required ["a"]. Names must be unique within one
  // call: a repeated name would replace the first schema and stand twice in the required list.
  JsonObject properties;
  JsonArray required;
  for (const auto& key : keys) {
    properties[key.name] = key.schema;
    if (key.required) required.emplace_back(JsonString(key.name));
  }
  // No additionalProperties is set, so unknown keys are accepted. The shapes that extend others
  // through all_of need this: each part sees the whole object, including the keys that belong to
  // the other part.
  JsonObject out{{"type", "object"}, {"properties", std::move(properties)}};
  // When each key is optional, the list is left out rather than written empty. Such a shape still
  // demands an object, but {} is enough to fit it.
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

// ---- named shapes ----

// The answers whose snapshot rows a reader may hold (each has a "…Sent" form).
constexpr std::array<std::string_view, 4> SENT_FORMS = {"ControlRoomSnapshot", "WheelMutation", "JournalMutation",
                                                        "JournalArchive"};

// One entry of the shape table. The name is the last part of the references made by ref, so the
// two must match letter for letter.
struct Named {
  std::string name;
  Json schema;
};

using AddShape = std::function<void(std::string_view, Json)>;

// A record of a strict-model table under `name`: the JSON Schema of the
// table (its nested parts as they are declared), with `derived` added and its
// top level open to added keys. The fields in `always` are required too: a
// request may leave them to their defaults, an answer always carries them.
void add_strict_record(const AddShape& add, const core::Schema& table, std::string_view name,
                       std::initializer_list<Key> derived, std::initializer_list<std::string_view> always = {}) {
  // schema_json_reference is called for what it puts in definitions: the table itself under its
  // own name and its nested parts under theirs. The prefix passed in makes its references take the
  // same form as those from ref, which collect needs to follow them.
  JsonObject definitions;
  core::schema_json_reference(table, definitions, {.reference_prefix = PREFIX, .titles = false});
  // This is a copy, so the changes below do not touch the entry in definitions. at() throws if the
  // table did not register itself under its own name.
  JsonObject record = definitions.at(table.name()).as_object();
  // Taken off the record's top level alone. The nested parts keep whatever rule they were declared
  // with, so they can still refuse unknown keys. Without this step a row that extends the record
  // through all_of, such as ResearchThesisRow, could fail on a key that its other part declares.
  record.erase("additionalProperties");
  JsonObject& properties = record["properties"].as_object();
  // Uses the name and the schema of each key but not its required flag, so a derived key stays
  // optional here whatever the flag says. The row shapes further down are what make derived keys
  // required.
  for (const auto& key : derived) properties[key.name] = key.schema;
  if (always.size() != 0) {
    // record["required"] creates a null when the table requires nothing, and emplace_array then
    // turns that null into an empty array. Names are appended without looking for ones already
    // present, so `always` is for fields that the table itself leaves optional.
    JsonArray& required = record["required"].is_array() ? record["required"].as_array() : record["required"].emplace_array();
    for (std::string_view field : always) required.emplace_back(JsonString(field));
  }
  for (const auto& [nested, schema] : definitions) {
    // The table's own entry is passed over because it goes in below under `name`, with the changes
    // made above. Its parts go in under their own names, since the record's references point
    // there.
    if (nested != table.name()) add(nested, schema);
  }
  add(name, record);
}

void add_research_record(const AddShape& add, research::RecordKind kind, std::string_view name,
                         std::initializer_list<Key> derived) {
  // The field table comes from the research module, so a field added to a record there appears in
  // its answer without a change in this file. Only the derived keys are written here.
  add_strict_record(add, research::record_schema(kind), name, derived);
}

std::vector<Named> named_shapes() {
  // The order of the calls matters in one place: the sent forms at the end are made from copies of
  // shapes already in the list. Elsewhere the order is free, because a reference is just text:
  // WeeklyReview names Decision, which is added much later. Each name should be added once, as
  // lookups go by name alone.
  std::vector<Named> shapes;
  // Collects into the local vector and moves the schema in. It is held as an AddShape so that the
  // record helpers above can add to the same list without knowing the vector.
  const AddShape add = [&](std::string_view name, Json schema) { shapes.push_back({std::string(name), std::move(schema)}); };

  // Refusals.
  add("ErrorEnvelope",
      shape({{"error", shape({{"message", str()}, {"fields", map(str())}})}}));
  // The fixed code tells a switched-off feature from other refusals, which carry a message and
  // fields and have no code in their shape. route_responses offers this body for the 404 of
  // guarded routes alone.
  add("FeatureOff",
      shape({{"error", shape({{"code", constant("feature_off")}, {"feature", str()}, {"message", str()}})}}));
  // detail must be present, but any value fits it: a sentence as well as a list or an object.
  add("Detail", shape({{"detail", anything()}}));
  // Shapes seen in the answers.
  add("ResearchImportPreview",
      shape({{"format_id", str()},
             {"rows", list(shape({{"action", one_of_words({"create", "skip", "reject", "conflict"})},
                    {"affected_target", or_null(shape({{"id", str()}, {"version", whole()}}))},
                    {"conflict", flag()},
                    {"duplicate", flag()},
                    {"external_id", anything()},
                    {"freshness", or_null(shape({{"state", str()}, opt("rule", str())}))},
                    {"mapped_fields", shape({opt("title", str()), opt("description", str())})},
                    {"missing_evidence", list(str())},
                    {"record_type", str()},
                    {"rejected_fields", list(str())},
                    {"row_id", str()},
                    {"source_index", whole()},
                    {"validation_errors", map(str())}}))},
             {"selected_file_metadata", shape({{"last_modified_ms", whole()},
               {"size", whole()}})},
             {"source_checksum", str()},
             {"source_mtime_ns", whole()},
             {"source_name", str()},
             {"source_size", whole()},
             {"stage_id", str()},
             {"summary", shape({{"conflict", num()},
               {"create", num()},
               {"reject", num()},
               {"skip", num()},
               {"version", whole()}})}}));
  // Names its ticker because it stands alone in the answer to a write. The route that lists the
  // classifications describes the same pair without the ticker, which is the key of the map there.
  add("Classification",
      shape({{"asset_class", str()},
             {"sector", str()},
             {"ticker", str()}}));
  // Reading, setting and removing the folder share this shape, so a client can redraw from any of
  // the three answers. `written` is optional because not each of them needs to report a count.
  add("PhoneFolder",
      shape({{"folder", or_null(str())},
             {"last_written_at", or_null(str())},
             {"suggestions", list(shape({{"label", str()}, {"path", str()}}))},
             opt("written", whole())}));
  // Shared by the four research lists, so a client can page through them with one piece of code.
  // All three are integers, and total is not tied to the number of items in the answer.
  add("Pagination",
      shape({{"limit", whole()},
             {"offset", whole()},
             {"total", whole()}}));
  // Operating-policy rules and the checks made against them.
  add("PolicyRule",
      shape({{"id", str()},
             {"name", str()},
             {"scope", str()},
             {"scope_value", or_null(str())},
             {"injection_points", list(str())},
             {"predicate", shape({{"field", str()}, {"operator", str()}, {"value", anything()}})},
             {"severity", str()},
             {"rationale", str()},
             {"enabled", flag()}}));
  // A check of a candidate or of a rule: the built-in checks carry a label
  // and an explanation, the rules' checks their rule; a built-in check that a
  // rule governs carries both.
  add("PolicyCheck",
      shape({{"code", str()},
             {"status", one_of_words({"pass", "blocked", "warning", "info"})},
             {"actual", anything()},
             {"limit", anything()},
             opt("label", str()),
             opt("explanation", str()),
             opt("rule_id", str()),
             opt("name", str()),
             opt("scope", str()),
             opt("scope_value", or_null(str())),
             opt("severity", str()),
             opt("rationale", str()),
             opt("phase", str()),
             opt("rule_snapshot", ref("PolicyRule"))}));
  // A breached rule: a whole-book check (with the ticker of its row), or a
  // finding recorded after a write.
  add("PolicyFinding",
      shape({{"rule_id", str()},
             {"status", str()},
             {"actual", anything()},
             {"limit", anything()},
             {"rationale", str()},
             {"rule_snapshot", ref("PolicyRule")},
             opt("ticker", or_null(str())),
             opt("id", str()),
             opt("name", str()),
             opt("code", str()),
             opt("event_id", anything()),
             opt("created_at", str())}));
  // Appears in the weekly review's override report and in the answer of /api/overrides. The inner
  // rule_snapshot and outcome must be objects, but their keys are optional, so {} fits; a record
  // that lacks a rule name or an event is still valid.
  add("OverrideRecord",
      shape({{"id", str()},
             {"schema_version", whole()},
             {"recorded_at", str()},
             {"rule_id", str()},
             {"actual", anything()},
             {"limit", anything()},
             {"reason", str()},
             {"decision_id", str()},
             {"rule_snapshot", shape({opt("name", str())})},
             {"evaluation_snapshot", anything()},
             {"outcome", shape({opt("event", str()), opt("event_id", str())})}}));
  // quarantined_path is required yet nullable: the key is present even when there is no such path,
  // so a reader tests for null and not for a missing key.
  add("RecoveryIssue",
      shape({{"code", str()},
             {"detected_at", str()},
             {"id", str()},
             {"message", str()},
             {"quarantined_path", or_null(str())},
             {"record", str()}}));
  // A completed cycle told from its events (the cycles list and the review).
  add("CycleStory",
      shape({{"ticker", str()},
             {"cycle_id", or_null(str())},
             {"started_at", or_null(str())},
             {"completed_at", or_null(str())},
             {"duration_days", whole()},
             {"gross_premium", str()},
             {"realized_option_pnl", str()},
             {"realized_stock_pnl", str()},
             {"fees", str()},
             {"total_result", str()},
             {"capital_basis", str()},
             {"return_on_committed_capital", shape({{"value", or_null(str())},
               {"formula", str()},
               {"numerator", str()},
               {"denominator", str()}})},
             {"decision_count", whole()},
             {"policy_override_count", whole()},
             {"timeline", list(shape({{"id", or_null(str())},
                    {"timestamp", or_null(str())},
                    {"event", or_null(str())},
                    {"details", anything()}}))}}));
  // An open leg as the weekly review lists it.
  add("ExpiryRow",
      shape({{"ticker", str()},
             {"account_id", str()},
             {"option_id", str()},
             {"option_type", one_of_words({"put", "call"})},
             {"strike", num()},
             {"contracts", whole()},
             {"expiry", str()},
             {"dte", or_null(whole())},
             opt("missing", list(str()))}));
  // Of the review's exceptions: a plan outside the policy, an override
  // recorded with a wheel event, or an override record.
  add("PolicyException",
      shape({opt("decision_id", or_null(str())),
             opt("ticker", or_null(str())),
             opt("status", str()),
             opt("policy_configured", or_null(flag())),
             opt("checks", or_null(list(ref("PolicyCheck")))),
             opt("event_id", or_null(str())),
             opt("event", or_null(str())),
             opt("reason", anything()),
             opt("id", str()),
             opt("rule_id", anything()),
             opt("recorded_at", str()),
             opt("rule_snapshot", shape({opt("name", str())})),
             opt("actual", anything()),
             opt("limit", anything())}));
  // The realized figures of a period of the income summary.
  add("IncomeFigures",
      shape({{"realized_option_pnl", str()},
             {"realized_stock_pnl", str()},
             {"realized_crypto_pnl", str()},
             {"total_realized_pnl", str()},
             {"fees", str()},
             {"premium_collected", str()}}));
  // Works because IncomeFigures is open: in an allOf each part is checked against the whole row,
  // so a closed IncomeFigures would refuse event_id and date. The yearly and monthly lines of the
  // income summary extend the same figures in this way, which keeps the six amounts written in one
  // place.
  add("IncomeLedgerRow",
      all_of({ref("IncomeFigures"),
              shape({{"event_id", str()},
                     {"date", str()},
                     {"month", str()},
                     {"year", str()},
                     {"ticker", str()},
                     {"account_id", or_null(str())},
                     {"cycle_id", or_null(str())},
                     {"event", str()},
                     {"provenance", shape({{"source", str()}, {"effective_date", str()}})}})}));
  // An open leg with its income context.
  add("IncomeLeg",
      shape({{"ticker", str()},
             {"account_id", str()},
             {"option_id", or_null(str())},
             {"leg_group_id", or_null(str())},
             {"type", or_null(str())},
             {"strike", str()},
             {"contracts", num()},
             {"multiplier", num()},
             {"quantity", num()},
             {"opened_at", or_null(str())},
             {"expiry", or_null(str())},
             {"dte", or_null(whole())},
             {"gross_opening_credit", str()},
             {"net_opening_credit", str()},
             {"break_even_at_expiry", or_null(str())},
             {"return_context", shape({{"numerator", str()},
               {"denominator", str()},
               {"term_days", whole()},
               {"simple_return", or_null(str())},
               {"annualized_return", or_null(str())},
               {"annualized_is_hypothetical", flag()},
               {"annualized_disclosure", str()},
               {"formula", str()}})},
             {"manual_mark", or_null(obj())},
             {"intrinsic_value_per_share", or_null(str())},
             {"time_value_per_share", or_null(str())},
             {"open_unrealized_option_pnl", or_null(str())},
             {"fee_impact", obj()},
             {"assignment_consequence", obj()},
             {"called_away_consequence", obj()},
             {"missing_inputs", list(str())},
             {"provenance", obj()}}));
  // The research beside held positions: the coverage flags and the themes
  // they share (the control room and the weekly review both carry them).
  add("EvidenceCoverage",
      shape({{"adequate_count", whole()},
             {"denominator", shape({{"count", whole()}, {"kind", str()}})},
             {"effect", str()},
             {"join_rule", str()},
             {"reason_codes", list(str())},
             {"review_flag_count", whole()},
             {"review_flags", list(shape({{"ticker", str()},
                    {"account_id", str()},
                    {"position_identity", str()},
                    {"reason_code", str()},
                    {"thesis_id", or_null(str())},
                    {"stored_decision_state", or_null(str())},
                    {"presented_decision_state", or_null(str())},
                    {"link", str()}}))}}));
  add("ThemeExposure",
      shape({{"denominator", shape({{"count", whole()}, {"kind", str()}})},
             {"effect", str()},
             {"overlapping_themes_are_additive", flag()},
             {"rule", str()},
             {"themes", list(shape({{"theme_id", str()},
                    {"name", str()},
                    {"held_position_count", whole()},
                    {"held_position_identities", list(str())},
                    {"share_of_distinct_held_positions", str()}}))},
             {"unclassified_held_positions", list(str())}}));
  // An item of a research review queue: a source, thesis, catalyst or
  // proposal, each with the fields its queue lists.
  add("ResearchQueueItem",
      shape({opt("id", str()),
             opt("link", str()),
             opt("title", str()),
             opt("linked_assets", or_null(list(str()))),
             opt("next_action", str()),
             opt("workflow_status", str()),
             opt("freshness", str()),
             opt("asset_identity", str()),
             opt("review_status", shape({{"state", str()}, opt("rule", str())})),
             opt("state", str()),
             opt("notes", or_null(list(str()))),
             opt("due_at", str()),
             opt("next_evidence", or_null(list(str()))),
             opt("description", str()),
             opt("boundary", str()),
             opt("verification_status", str()),
             opt("status", str()),
             opt("flagged_source_ids", list(str())),
             opt("comparison_sources", list(obj())),
             opt("thesis_id", str()),
             opt("current_invalidation_state", str()),
             opt("proposed_state", str())}));
  // Assets whose sources conflict, with the sources side by side.
  add("ContradictedAsset",
      shape({{"asset_identity", str()},
             {"flagged_source_ids", list(str())},
             {"comparison_sources", list(shape({{"id", str()},
                    {"title", str()},
                    {"publisher", str()},
                    {"claim", str()},
                    {"evidence_grade", str()},
                    {"corroboration_state", str()},
                    {"freshness", str()},
                    {"workflow_status", str()},
                    {"link", str()}}))},
             {"rule", str()}}));
  // An earlier version of a research record.
  add("ResearchVersion",
      shape({{"version", whole()}, {"updated_at", str()}, opt("audit_provenance", shape({opt("origin", str())}))}));
  // A market figure with where and when it came from.
  add("MarketValue",
      shape({{"value", anything()},
             {"failure_state", str()},
             {"staleness_status", str()},
             opt("provider", or_null(str())),
             opt("currency", or_null(str())),
             opt("retrieval_timestamp", or_null(str())),
             opt("market_timestamp", or_null(str()))}));
  // The expiry lists, the list of missing data and the list of unresolved past expiries all reuse
  // ExpiryRow, and the queues under research_review all reuse ResearchQueueItem, so a key that
  // belongs to one queue has to be optional there. The amounts at this level are text, while the
  // strike inside an ExpiryRow is a number. generated_at is a moment; review_date is a day without
  // a time.
  add("WeeklyReview",
      shape({{"completed_cycles_since_previous_review", list(ref("CycleStory"))},
             {"evidence_coverage", ref("EvidenceCoverage")},
             {"expiring_within_21_days", list(ref("ExpiryRow"))},
             {"expiring_within_7_days", list(ref("ExpiryRow"))},
             {"generated_at", stamp()},
             {"gross_put_assignment_obligation", str()},
             {"missing_data_preventing_a_decision", list(ref("ExpiryRow"))},
             {"open_premium_at_risk", str()},
             {"override_report", shape({{"by_rule", map(whole())},
               {"definition", str()},
               {"records", list(ref("OverrideRecord"))},
               {"total", whole()}})},
             {"planned_decisions_due", list(ref("Decision"))},
             {"policy_exceptions_and_overrides", list(ref("PolicyException"))},
             {"previous_review_completed_at", or_null(str())},
             {"records_requiring_review_or_recovery", list(shape({opt("ticker", str()),
                    opt("reasons", or_null(list(str()))),
                    opt("record", str()),
                    opt("reason", str()),
                    opt("recovery_issue_id", str())}))},
             {"research_recovery_notice", or_null(str())},
             {"research_review", shape({{"contradictions", list(ref("ResearchQueueItem"))},
               {"effects", shape({{"decisions_changed", flag()},
                 {"financial_ledger_changed", flag()},
                 {"market_data_changed", flag()},
                 {"research_ledger_changed", flag()}})},
               {"invalidation_flags", list(ref("ResearchQueueItem"))},
               {"invalidation_proposals", list(ref("ResearchQueueItem"))},
               {"near_verified_catalysts", list(ref("ResearchQueueItem"))},
               {"new_or_unreviewed_sources", list(ref("ResearchQueueItem"))},
               {"overdue_next_evidence", list(ref("ResearchQueueItem"))},
               {"rules", shape({{"contradiction_rule", str()},
                 {"invalidation_rule", str()},
                 {"limit_per_section", whole()},
                 {"near_catalyst_days", whole()},
                 {"overdue_rule", str()},
                 {"proposal_rule", str()},
                 {"source_inclusion", str()},
                 {"thesis_stale_rule", str()}})},
               {"stale_theses", list(ref("ResearchQueueItem"))},
               {"unresolved_catalyst_outcomes", list(ref("ResearchQueueItem"))}})},
             {"review_date", day()},
             {"schema_version", whole()},
             {"theme_exposure", ref("ThemeExposure")},
             {"unresolved_past_expiries", list(ref("ExpiryRow"))}}));
  // Echoes the fields of OperatingPolicyRequest and adds a schema version. The limits that are
  // sent as numbers come back as decimal text, so a client has to convert them before it sends the
  // policy again. The budget may be left out of the request but is a present key here, null when
  // there is none.
  add("OperatingPolicy",
      shape({{"configured", flag()},
             {"policy", shape({{"allow_calls_below_premium_adjusted_basis", flag()},
               {"allow_calls_below_raw_basis", flag()},
               {"max_assignment_obligation_per_ticker", str()},
               {"maximum_new_option_dte", whole()},
               {"minimum_acceptable_called_away_return", str()},
               {"minimum_annualized_premium_return", str()},
               {"preferred_review_window_days", whole()},
               {"rules", list(obj())},
               {"schema_version", whole()},
               {"total_cash_collateral_budget", or_null(str())}})}}));
  // The weights the monitor measures drift against, and the loss budget.
  add("AllocationTargets",
      shape({{"drift_threshold", str()},
             {"loss_tolerance_budget", or_null(str())},
             {"sector", map(str())},
             {"ticker", map(str())}}));
  // The scenario's present values stand at the top, and each entry in versions repeats the name,
  // date, shocks and source for its own number. A new editable field therefore has to be added in
  // both places. The same shape answers the create, change and removal routes, with archived_at
  // null for one that is not archived.
  add("PortfolioScenario",
      shape({{"archived_at", or_null(stamp())},
             {"created_at", str()},
             {"current_version", whole()},
             {"forward_date", or_null(str())},
             {"id", str()},
             {"name", str()},
             {"sector_shocks", map(str())},
             {"source", str()},
             {"ticker_shocks", map(str())},
             {"versions", list(shape({{"created_at", str()},
                    {"forward_date", or_null(str())},
                    {"name", str()},
                    {"sector_shocks", map(str())},
                    {"source", str()},
                    {"ticker_shocks", map(str())},
                    {"version", whole()}}))}}));
  // A position of the book: shares, a short option leg or a coin holding.
  add("BookPosition",
      shape({{"id", str()},
             {"kind", one_of_words({"shares", "option", "crypto"})},
             {"ticker", str()},
             {"sector", str()},
             {"asset_class", str()},
             opt("quantity", str()),
             opt("unit_price", anything()),
             opt("price_source", anything()),
             opt("price_timestamp", anything()),
             opt("option_type", or_null(str())),
             opt("position_side", str()),
             opt("contracts", str()),
             opt("multiplier", str()),
             opt("strike", str()),
             opt("expiry", str()),
             opt("underlying_price", anything()),
             opt("option_mark", anything()),
             opt("implied_volatility", anything()),
             opt("mark_source", or_null(str())),
             opt("mark_timestamp", anything())}));
  // A row of the exposure: a valued position, or a context row (a put's
  // assignment obligation, shares covered by calls) outside gross and net.
  add("ExposureRow",
      shape({{"row_type", one_of_words({"position", "assignment_obligation", "covered_shares"})},
             {"position_id", str()},
             {"ticker", str()},
             {"value", or_null(str())},
             opt("kind", str()),
             opt("sector", str()),
             opt("asset_class", str()),
             opt("estimate", flag()),
             opt("source", anything()),
             opt("timestamp", anything()),
             opt("missing_inputs", list(str())),
             opt("included_in_gross_net", flag()),
             opt("covered_quantity", str())}));
  // Gross and net of one underlying, sector or asset class.
  add("ExposureSlice",
      shape({opt("ticker", str()),
             opt("sector", str()),
             opt("asset_class", str()),
             {"gross_exposure", str()},
             {"net_exposure", str()}}));
  // The three groupings share ExposureSlice, where the name of the group is optional: a slice by
  // sector carries sector and not ticker. The six figures in summary are written out again in the
  // answer of /api/operating-policy/evaluate, so a figure added here does not reach that one by
  // itself. Amounts are text and the two position counts are integers.
  add("Exposure",
      shape({{"as_of_date", str()},
             {"by_asset_class", list(ref("ExposureSlice"))},
             {"by_sector", list(ref("ExposureSlice"))},
             {"by_underlying", list(ref("ExposureSlice"))},
             {"concentration", list(shape({{"ticker", str()}, {"gross_exposure", str()}, {"gross_weight", str()}}))},
             {"definitions", shape({{"assignment_obligation", str()},
               {"by_asset_class", str()},
               {"covered_share_exposure", str()},
               {"gross_exposure", str()}})},
             {"recommendation", anything()},
             {"rows", list(ref("ExposureRow"))},
             {"schema_version", whole()},
             {"summary", shape({{"assignment_obligation", str()},
               {"covered_share_exposure", str()},
               {"gross_exposure", str()},
               {"net_exposure", str()},
               {"unvalued_positions", whole()},
               {"valued_positions", whole()}})}}));
  // The book revalued under a scenario's shocks.
  add("Revaluation",
      shape({{"schema_version", whole()},
             {"book_as_of_date", str()},
             {"scenario_as_of_date", str()},
             {"baseline_value", str()},
             {"scenario_value", str()},
             {"pnl", str()},
             {"estimate", flag()},
             {"positions", list(shape({{"position_id", str()},
                    {"ticker", str()},
                    {"kind", str()},
                    {"baseline_value", str()},
                    {"scenario_value", str()},
                    {"pnl", str()},
                    {"applied_price_shock", str()},
                    {"valuation_method", str()},
                    {"estimate", flag()},
                    {"iv_source", or_null(str())},
                    {"iv_timestamp", anything()}}))},
             {"recommendation", anything()},
             {"disclosure", str()}}));
  // Each point holds the shock beside its own result, so the points can be drawn without a
  // separate axis. The route that returns a curve wraps this in or_null, since a scenario may be
  // run without asking for one.
  add("PriceCurve",
      shape({{"ticker", str()},
             {"as_of_date", str()},
             {"points", list(shape({{"shock", str()}, {"pnl", str()}, {"scenario_value", str()}, {"estimate", flag()}}))},
             {"recommendation", anything()}}));
  // An import stage as a preview answers it. A history row that is ready
  // holds the event it read; a current-state row that was read holds the
  // position; rows that were not read hold null.
  add("ImportHistoryEvent",
      shape({{"row_number", whole()},
             {"event_id", str()},
             {"account_id", str()},
             {"broker", str()},
             {"ticker", str()},
             {"event_type", one_of(imports::HISTORY_EVENT_TYPES)},
             {"event_date", day()},
             {"quantity", whole()},
             {"price", str()},
             {"fees", str()},
             {"option_type", or_null(str())},
             {"strike", or_null(str())},
             {"expiry", or_null(str())},
             {"multiplier", whole()},
             {"option_ref", or_null(str())},
             {"leg_group_id", or_null(str())}}));
  // option is required but may be null: a row that brings in shares alone says so with null and
  // not by dropping the key. Share and contract counts are integers, while prices, basis and fees
  // are decimal text.
  add("ImportPosition",
      shape({{"row_number", whole()},
             {"ticker", str()},
             {"shares", whole()},
             {"raw_basis", str()},
             {"share_fees", str()},
             {"option", or_null(shape({{"type", one_of_words({"call", "put"})},
               {"strike", str()},
               {"premium", str()},
               {"contracts", whole()},
               {"expiry", str()},
               {"opening_fees", str()}}))}}));
  // One shape serves both import modes, so a row's parsed value may be an event, a position or
  // null. null is listed as a third choice of the one anyOf, where or_null would nest a second
  // anyOf around the first. The two kinds are told apart by their required keys: an event has
  // event_id and event_type, a position has shares and raw_basis. The set_aside count is optional
  // although a row may have that status, so a reader must allow for its absence.
  add("ImportPreview",
      shape({{"adapter", str()},
             opt("appends_to", list(str())),
             {"checksum", str()},
             {"created_at", stamp()},
             {"enrichments", map(map(str()))},
             {"mode", one_of_words({"transaction_history", "current_state"})},
             opt("notices", list(str())),
             {"rows", list(shape({{"message", str()},
                    opt("missing_fields", list(str())),
                    opt("parsed", any_of({ref("ImportHistoryEvent"), ref("ImportPosition"), type("null")})),
                    opt("prefilled", map(str())),
                    {"row_number", whole()},
                    {"status", one_of_words({"valid", "duplicate", "invalid", "needs_input", "set_aside"})},
                    {"ticker", or_null(str())},
                    opt("field", str()),
                    // What the reader knew of a value it asks for: its sentence, a
                    // ticker it suggests and the product and ISIN it read, the net
                    // holding it could not count, the amount in another currency.
                    opt("hints", map(shape({{"message", str()},
                      opt("suggested", or_null(str())),
                      opt("product", str()),
                      opt("isin", str()),
                      opt("net", str()),
                      opt("currency", str()),
                      opt("amount", str())}))),
                    opt("isin", str()),
                    // What a history row that was not read says of itself.
                    opt("account_id", str()),
                    opt("event_id", str()),
                    opt("event_type", str()),
                    opt("event_date", str()),
                    // Why a set-aside row is set aside.
                    opt("reason", str())}))},
             {"schema_version", whole()},
             {"source_name", str()},
             {"stage_id", str()},
             {"summary", shape({{"duplicate", whole()},
               {"invalid", whole()},
               {"needs_input", whole()},
               {"valid", whole()},
               opt("set_aside", whole())})}}));
  // A broker's fetch: its history page as a stage, with what the broker
  // reports holding (shown, never imported) and its notes.
  add("ConnectorFetchPreview",
      all_of({ref("ImportPreview"),
              shape({{"broker_positions", list(shape({{"symbol", str()},
                       {"quantity", str()},
                       {"cost_basis", str()},
                       {"asset_class", str()}}))},
                     opt("broker_notes", list(str()))})}));
  // A crypto exchange's fetch, staged for the crypto ledger.
  add("CryptoImportEvent",
      shape({{"key", str()},
             {"kind", one_of_words({"buy", "sell", "transfer_in", "transfer_out", "fee", "swap", "unknown"})},
             {"symbol", str()},
             {"date", str()},
             {"quantity", str()},
             {"price", str()},
             {"fees", str()},
             {"cost_total", str()},
             {"venue", str()},
             {"status", one_of(exchanges::STATUSES)},
             {"message", str()},
             // A swap's side, the coin on its other side and what it may be worth.
             opt("direction", one_of_words({"in", "out"})),
             opt("counter_symbol", str()),
             opt("counter_quantity", str()),
             opt("suggested_value", str())}));
  // The counts are named one by one, while the status of an event takes its words from
  // exchanges::STATUSES. A status added there is accepted on an event at once but gets no count
  // here until it is written in. next_cursor is null when there is no place to go on from;
  // otherwise it holds the one integer to continue with.
  add("CryptoImportPreview",
      shape({{"stage_id", str()},
             {"created_at", stamp()},
             {"source", str()},
             {"summary", shape({{"valid", whole()},
               {"duplicate", whole()},
               {"needs_input", whole()},
               {"invalid", whole()},
               {"unsupported", whole()}})},
             {"events", list(ref("CryptoImportEvent"))},
             {"notices", list(str())},
             {"next_cursor", or_null(shape({{"since", whole()}}))}}));
  // Keeps what was known when the plan was recorded, the inputs, the reviewed outcomes and the
  // policy results, as copies and not as references to live data. The policy snapshot lists the
  // policy's fields a second time, so a field added to OperatingPolicy must be added here as well.
  // completed_at, completion_event_id and planned_vs_actual are present and nullable, whereas
  // stale_reason may be missing altogether; a reader has to handle the two cases differently.
  add("Decision",
      shape({{"completed_at", or_null(str())},
             {"completion_event_id", or_null(str())},
             {"contracts", whole()},
             {"created_at", stamp()},
             {"cycle_id", str()},
             {"duplicate_fingerprint", str()},
             {"expiry", day()},
             {"id", str()},
             {"input_snapshot", shape({{"assignment_fees", num()},
               {"autofilled_fields", list(anything())},
               {"closing_fees", num()},
               {"input_source", str()},
               {"input_timestamp", anything()},
               {"replacement_fees", num()},
               {"sale_fees", num()},
               {"source", str()},
               {"underlying_price", anything()}})},
             // The key of the request that recorded it; null when it came without one.
             {"mutation_id", or_null(str())},
             {"option_id", str()},
             {"option_type", one_of_words({"put", "call"})},
             {"planned_action_date", day()},
             // What the plan foresaw beside what the event did, once completed.
             {"planned_vs_actual", or_null(shape({{"planned", shape({{"selected_plan", anything()},
                 {"input_snapshot", anything()},
                 {"scenario", or_null(shape({opt("cash_movement_now", str())}))}})},
               {"actual", anything()}}))},
             {"policy_results", shape({{"candidate", shape({{"annualized_premium_return", str()},
                 {"capital_committed", str()},
                 {"contracts", whole()},
                 {"expiry", day()},
                 {"fees", str()},
                 {"multiplier", whole()},
                 {"net_opening_credit", str()},
                 {"option_type", str()},
                 {"premium", str()},
                 {"strike", str()}})},
               {"checks", list(ref("PolicyCheck"))},
               {"configured", or_null(flag())},
               {"evaluated_at", day()},
               {"policy_snapshot", shape({{"allow_calls_below_premium_adjusted_basis", flag()},
                 {"allow_calls_below_raw_basis", flag()},
                 {"max_assignment_obligation_per_ticker", str()},
                 {"maximum_new_option_dte", whole()},
                 {"minimum_acceptable_called_away_return", str()},
                 {"minimum_annualized_premium_return", str()},
                 {"preferred_review_window_days", whole()},
                 {"rules", list(obj())},
                 {"schema_version", whole()},
                 {"total_cash_collateral_budget", or_null(str())}})},
               {"schema_version", whole()},
               {"status", str()}})},
             {"position_id", str()},
             {"position_version", str()},
             {"rationale", str()},
             {"scenario_outputs_reviewed", map(ref("PlanOutcome"))},
             {"scenario_rounding", shape({{"money", str()},
               {"prices", str()},
               {"returns", str()}})},
             {"schema_version", whole()},
             {"selected_plan", plan_names()},
             // Dropped when the plan is completed.
             opt("stale_reason", or_null(str())),
             {"status", str()},
             {"strike", str()},
             {"ticker", str()},
             {"updated_at", stamp()}}));
  // Used as the value of a map, once in a recorded decision and once in a scenario comparison, so
  // the plan's name is the map's key and is not repeated inside. Money is decimal text. return is
  // null as a whole when no return can be given, and an object that is present has to carry all
  // six of its keys.
  add("PlanOutcome",
      shape({{"applicable", flag()},
             {"assumptions", list(str())},
             {"break_even", or_null(str())},
             {"called_away_stock_pnl", str()},
             {"capital_committed", str()},
             {"cash_movement_now", str()},
             {"current_lot_premium_adjusted_basis_after", or_null(str())},
             {"current_lot_raw_basis_after", or_null(str())},
             {"days_added", anything()},
             {"deltas", shape({{"cash_movement_now", str()},
               {"fees", str()},
               {"open_premium", str()},
               {"realized_option_pnl", str()},
               {"realized_stock_pnl", str()}})},
             {"fees_after", str()},
             {"gross_assignment_obligation", str()},
             {"gross_premium_after", str()},
             {"label", str()},
             {"net_roll_credit_debit", str()},
             {"open_premium_after", str()},
             {"realized_option_pnl_after", str()},
             {"realized_stock_pnl_after", str()},
             {"return", or_null(shape({{"annualized", str()},
               {"denominator", str()},
               {"formula", str()},
               {"interval_days", whole()},
               {"numerator", str()},
               {"simple", str()}}))},
             {"total_realized_pnl_after", str()},
             {"warnings", list(str())}}));
  // Quantities are text and costs, fees and results are numbers, both for the holding and for each
  // lot. Coin amounts can have more decimal places than a double keeps, so turning quantity into
  // num() would lose digits. average_cost may be null, for a holding with nothing to divide the
  // cost by.
  add("CryptoHolding",
      shape({{"archived", flag()},
             {"average_cost", or_null(num())},
             {"cost_total", num()},
             {"events", whole()},
             {"fees_paid", num()},
             {"last_event", str()},
             {"lots", list(shape({{"acquired_at", anything()},
                    {"cost_total", num()},
                    {"id", str()},
                    {"origin", str()},
                    {"original_quantity", str()},
                    {"provenance", obj()},
                    {"quantity", str()},
                    {"unit_cost", num()}}))},
             {"quantity", str()},
             {"realized_pnl", num()},
             {"record_id", str()},
             {"schema_version", whole()},
             {"symbol", str()}}));
  // The key has to stay named "snapshot": the loop that makes the sent forms replaces that
  // property by name. Under another name the old reference would remain and a second property
  // would be added beside it. linked_decision is present and null when the write touched no
  // decision, while warning is left out when there is none.
  add("JournalMutation",
      shape({opt("warning", str()),
             {"linked_decision", or_null(obj())},
             {"result", ref("Trade")},
             {"snapshot", ref("ControlRoomSnapshot")}}));
  // Separate from JournalMutation because the result is not a trade but one text under `archived`.
  // The rest is the same on purpose, so that a client can take the fresh snapshot from either
  // answer in the same way.
  add("JournalArchive",
      shape({opt("warning", str()),
             {"linked_decision", or_null(obj())},
             {"result", shape({{"archived", str()}})},
             {"snapshot", ref("ControlRoomSnapshot")}}));
  // A journal trade in its public form: every field there, a missing one as
  // empty text.
  add("Trade",
      shape({{"id", str()},
             {"legacy_id", str()},
             {"opened_at", str()},
             {"closed_at", str()},
             {"ticker", str()},
             {"strategy", str()},
             {"side", str()},
             {"instrument", str()},
             {"qty", str()},
             {"multiplier", str()},
             {"open_price", str()},
             {"strike", str()},
             {"expiry", str()},
             {"close_price", str()},
             {"open_fees", str()},
             {"close_fees", str()},
             {"pnl", str()},
             {"status", str()},
             {"notes", str()},
             {"source", str()},
             {"linked_wheel_event_id", str()},
             {"review_status", str()},
             {"review_reasons", list(anything())}}));
  // ManualMarkRequest lets implied_volatility be left out, but here the key is always present and
  // takes any value, null included. Prices and fees come back as decimal text although the request
  // sends them as numbers.
  add("ManualMark",
      shape({{"estimated_assignment_fees", str()},
             {"estimated_close_fees", str()},
             {"estimated_sale_fees", str()},
             {"implied_volatility", anything()},
             {"marked_at", stamp()},
             {"note", str()},
             {"option_id", str()},
             {"option_mark", str()},
             {"provenance", shape({{"definition", str()},
               {"network_used", flag()},
               {"provider", anything()},
               {"source", str()}})},
             {"ticker", str()},
             {"underlying_price", str()},
             {"updated_at", stamp()}}));
  // result is the position as the write left it, and the same status can also stand among the rows
  // of the snapshot. That repetition is what the sent form saves: the row may then come with just
  // its own keys, and the reader fills in the rest from result. The name "snapshot" matters here
  // as it does in JournalMutation.
  add("WheelMutation",
      shape({opt("warning", str()),
             {"linked_decision", or_null(obj())},
             {"result", ref("WheelStatus")},
             {"snapshot", ref("ControlRoomSnapshot")}}));
  // The largest answer, and part of each wheel and journal write, so a required key added here
  // must be sent by all of those routes. It lends its parts by reference where other answers share
  // them, such as ThemeExposure, and describes the others in place. Amounts in metrics and in the
  // journal's figures are numbers, unlike the text used in the weekly review. Averages and rates
  // there may be null, since with no closed trade there is nothing to divide by.
  add("ControlRoomSnapshot",
      shape({{"actions", list(shape({{"priority", one_of_words({"urgent", "review", "setup"})},
                    {"ticker", or_null(str())},
                    {"title", str()},
                    {"detail", str()},
                    {"reason", str()},
                    opt("option_id", or_null(str()))}))},
             {"activity", list(shape({{"details", obj()},
                    {"event", str()},
                    {"id", str()},
                    opt("reversed_by", or_null(str())),
                    {"source", str()},
                    {"ticker", str()},
                    {"timestamp", stamp()}}))},
             {"archived_positions", list(shape({{"ticker", str()},
                    {"archived_on", or_null(str())},
                    {"shares", whole()},
                    {"open_options", whole()},
                    {"lifetime_strategy_pnl", num()}}))},
             {"decision_inbox", list(ref("DecisionInboxItem"))},
             {"definitions", shape({{"current_cycle_net_option_income", str()},
               {"current_lot_premium_adjusted_basis", str()},
               {"current_lot_raw_basis", str()},
               {"gross_premium_collected", str()},
               {"lifetime_strategy_pnl", str()},
               {"open_premium_at_risk", str()},
               {"realized_option_pnl", str()},
               {"realized_stock_pnl", str()},
               {"total_realized_pnl", str()}})},
             {"evidence_coverage", ref("EvidenceCoverage")},
             {"features", shape({{"ai_research", flag()},
               {"connectors", flag()},
               {"crypto", flag()},
               {"market_data", flag()},
               {"mobile_link", flag()},
               {"notifications", flag()}})},
             {"generated_at", stamp()},
             {"journal", shape({{"canonical_rule", str()},
               {"excluded", list(all_of({ref("Trade"), shape({{"aggregate_excluded_reason", str()}})}))},
               {"recent", list(ref("Trade"))},
               {"stats", shape({{"avg_loss", or_null(num())},
                 {"avg_win", or_null(num())},
                 {"eligible_trades", whole()},
                 {"expectancy_per_trade", or_null(num())},
                 {"largest_loss", or_null(num())},
                 {"largest_win", or_null(num())},
                 {"max_drawdown_$", or_null(num())},
                 opt("message", str()),
                 {"profit_factor", or_null(str())},
                 {"total_pnl", num()},
                 {"trades_closed", whole()},
                 {"win_rate", or_null(num())},
                 opt("warning", str())})}})},
             {"metrics", shape({{"closed_trades", whole()},
               {"current_cycle_net_option_income", num()},
               {"fees_paid", num()},
               {"gross_premium_collected", num()},
               {"lifetime_strategy_pnl", num()},
               {"open_cycle_count", whole()},
               {"open_premium_at_risk", num()},
               {"open_trades", whole()},
               {"premium_collected", num()},
               {"realized_option_pnl", num()},
               {"realized_pnl", num()},
               {"realized_stock_pnl", num()},
               {"total_realized_pnl", num()},
               {"wheel_positions", whole()}})},
             {"policy_findings", shape({{"continuous", list(ref("PolicyFinding"))},
               {"post_record", list(ref("PolicyFinding"))}})},
             {"portfolio_monitor", ref("PortfolioMonitor")},
             {"recovery", shape({{"issues", list(ref("RecoveryIssue"))},
               {"message", or_null(str())}})},
             {"research_boundary", shape({{"financial_action_effect", str()},
               {"ledger_effect", str()},
               {"recovery_notice", or_null(str())},
               {"scenario_input_effect", str()}})},
             {"research_context_by_position", map(shape({{"ticker", str()},
                    {"account_id", str()},
                    {"source", shape({{"id", str()},
                      {"title", str()},
                      {"what_changed", str()},
                      {"freshness", str()},
                      {"reviewed_status", str()}})},
                    {"thesis", or_null(shape({{"one_sentence_thesis", str()},
                      {"presented_decision_state", str()}}))},
                    {"open_catalyst_count", whole()},
                    {"warnings", list(str())},
                    {"links", shape({{"source", str()},
                      {"thesis", or_null(str())},
                      {"catalyst", or_null(str())}})}}))},
             {"theme_exposure", ref("ThemeExposure")},
             // Null: a row of a snapshot the reader holds (held_snapshot.h).
             {"wheel_positions", list(or_null(ref("WheelPositionRow")))}}));
  // Held in a constant because the ticker and the sector table have the same columns. Each use
  // copies the value, so the two places in the finished schema are independent of each other.
  const Json drift_rows = list(shape({{"identity", str()},
                                      {"current_exposure", str()},
                                      {"current_weight", str()},
                                      {"target_weight", str()},
                                      {"drift", str()},
                                      {"absolute_drift", str()},
                                      {"flagged", flag()}}));
  // A scenario that lacks an input keeps its place in the list with the status missing_input, and
  // so pnl, loss, estimate and error are nullable rather than optional. The answer of
  // /api/operating-policy/evaluate describes a monitor with the same top-level keys but with its
  // inner parts as free objects, so a key added deep inside here is not described there.
  add("PortfolioMonitor",
      shape({{"allocation_drift", shape({{"definition", str()},
               {"denominator", shape({{"amount", str()},
                 {"kind", str()}})},
               {"flagged_count", whole()},
               {"max_absolute_drift", or_null(str())},
               {"sector", drift_rows},
               {"status", one_of_words({"configured", "not_configured", "unavailable"})},
               {"threshold", str()},
               {"ticker", drift_rows}})},
             {"financial_ledger_effect", str()},
             {"loss_tolerance", shape({{"breached", or_null(flag())},
               {"budget", or_null(str())},
               {"budget_usage", or_null(str())},
               {"definition", str()},
               {"missing_input_scenarios", num()},
               {"notice", or_null(str())},
               {"scenarios", list(shape({{"scenario_id", str()},
                      {"scenario_name", str()},
                      {"scenario_version", whole()},
                      {"status", one_of_words({"valued", "missing_input"})},
                      {"pnl", or_null(str())},
                      {"loss", or_null(str())},
                      {"estimate", or_null(flag())},
                      {"error", or_null(str())}}))},
               {"valued_scenarios", num()},
               {"worst_scenario_id", or_null(str())},
               {"worst_scenario_loss", or_null(str())}})},
             {"recommendation", anything()},
             {"rules", list(shape({{"enabled", flag()},
                    {"id", str()},
                    {"injection_points", list(str())},
                    {"name", str()},
                    {"predicate", obj()},
                    {"rationale", str()},
                    {"scope", str()},
                    {"scope_value", anything()},
                    {"severity", str()},
                    opt("unavailable_reason", or_null(str()))}))},
             {"schema_version", whole()}}));
  // An item of the decision inbox: an open leg, the recovery notice, or a
  // breached policy rule (which has no leg, expiry or ticker of its own).
  add("DecisionInboxItem",
      shape({{"decision_id", or_null(str())},
             {"dte", or_null(whole())},
             {"expiry", or_null(day())},
             {"financial_amount_at_risk", num()},
             {"id", str()},
             {"missing_information", list(str())},
             {"option_id", or_null(str())},
             {"planned_action_date", or_null(day())},
             {"primary_action", str()},
             {"rank", whole()},
             {"reason", str()},
             {"status", or_null(str())},
             {"ticker", or_null(str())},
             {"wheel_state", str()},
             opt("trigger_class", str())}));
  // Split into two named parts so that the row's own keys can be referred to alone. The sent
  // snapshot uses WheelPositionRowOwnKeys by itself for a row whose status is left out. A key that
  // belongs to the row and not to the position must go into that second part, or it would be lost
  // from such a row.
  add("WheelPositionRow",
      all_of({ref("WheelStatus"), ref("WheelPositionRowOwnKeys")}));
  // What a row adds to its status; alone, it stands for a row whose status is the write's result.
  add("WheelPositionRowOwnKeys",
      shape({{"dte", or_null(whole())}, {"option_dtes", list(or_null(whole()))}}));
  // before and after are free objects, since their content depends on the kind of event. The route
  // that lists one position's events describes the same event without these two, so a new key here
  // has to be added there by hand. reversed_by is left out, not null, for an event that has not
  // been reversed.
  add("WheelEvent",
      shape({{"after", obj()},
             {"before", obj()},
             {"date", day()},
             {"details", obj()},
             {"effective_date", day()},
             {"event", str()},
             {"id", str()},
             {"mutation_id", or_null(str())},
             {"reversible", flag()},
             {"timestamp", stamp()},
             opt("reversed_by", str())}));
  // A completed cycle as the record after an event lists it (decimal texts
  // as stored).
  add("CompletedCycle",
      shape({{"id", str()},
             {"started_at", str()},
             {"completed_at", str()},
             {"realized_option_pnl", anything()},
             {"realized_stock_pnl", anything()},
             {"total_realized_pnl", anything()}}));
  // An event's figures after it, as the rows of the figures shape carry them
  // (decimal texts as the event stores them).
  add("WheelEventFigures",
      shape({{"timestamp", stamp()},
             {"day", str()},
             {"gross_premium_collected", anything()},
             {"realized_option_pnl", anything()},
             {"realized_stock_pnl", anything()}}));
  // Stands for a position wherever it appears: as the result of a write and, with the row's own
  // keys, in the snapshot. Amounts are numbers except current_cycle_realized_option_pnl and the
  // fees of a lot, which are text. Both events and event_figures are optional, because one takes
  // the other's place. The three last parts are present in some answers and absent, not null, in
  // the rest. open_option may be null while open_options is always a list, empty when no leg is
  // open.
  add("WheelStatus",
      shape({{"account_bases", list(shape({{"account_id", str()},
                    {"name", str()},
                    {"premium_adjusted_basis", num()},
                    {"raw_basis", num()},
                    {"shares", whole()}}))},
             {"accounts", list(shape({{"broker", anything()},
                    {"external_id", anything()},
                    {"id", str()},
                    {"name", str()}}))},
             {"adjusted_basis_after_premiums", or_null(num())},
             {"archived", flag()},
             {"completed_cycles", whole()},
             {"current_cycle_id", or_null(str())},
             {"current_cycle_realized_option_pnl", str()},
             {"current_cycle_realized_pnl", num()},
             {"current_lot_premium_adjusted_basis", or_null(num())},
             {"current_lot_raw_basis", or_null(num())},
             {"definitions", shape({{"current_lot_premium_adjusted_basis", str()},
               {"current_lot_raw_basis", str()},
               {"gross_premium_collected", str()},
               {"lifetime_strategy_pnl", str()},
               {"open_premium_at_risk", str()},
               {"realized_option_pnl", str()},
               {"realized_stock_pnl", str()}})},
             // Left out of the rows and results of the figures shape, which
             // carry event_figures instead.
             opt("events", list(ref("WheelEvent"))),
             opt("event_figures", list(ref("WheelEventFigures"))),
             {"fees_paid", num()},
             {"gross_premium_collected", num()},
             {"instrument", or_null(one_of_words({"stock"}))},
             {"lifetime_strategy_pnl", num()},
             {"open_option", or_null(ref("OptionLeg"))},
             {"open_option_count", whole()},
             {"open_options", list(ref("OptionLeg"))},
             {"open_premium_at_risk", num()},
             {"provenance", shape({{"source", str()}})},
             {"raw_avg_basis", or_null(num())},
             {"realized_option_pnl", num()},
             {"realized_pnl", num()},
             {"realized_stock_pnl", num()},
             {"record_id", str()},
             {"review", shape({{"reasons", list(str())},
               {"required", flag()}})},
             {"schema_version", whole()},
             {"share_lots", list(shape({{"account_id", str()},
                    {"acquired_at", anything()},
                    {"cost_total", num()},
                    {"fees", str()},
                    {"id", str()},
                    {"instrument", str()},
                    {"multiplier", whole()},
                    {"original_quantity", whole()},
                    {"provenance", obj()},
                    {"quantity", whole()},
                    {"raw_basis", num()}}))},
             {"shares", whole()},
             {"state", position_states()},
             {"stock_multiplier", whole()},
             {"ticker", str()},
             {"total_premium_collected", num()},
             {"total_realized_pnl", num()},
             opt("account_split", shape({{"total", num()},
               {"accounts", list(shape({{"account_id", str()},
                      {"name", str()},
                      {"shares", whole()},
                      {"premium", num()}}))}})),
             opt("event_dates_correction", shape({{"events", whole()},
               {"other_year", whole()},
               {"first", str()},
               {"last", str()}})),
             opt("premium_allocation_correction", shape({{"unallocated_option_pnl", num()},
               {"moved_into_basis_adjustment", num()},
               {"left_with_called_away_shares", num()},
               {"premium_adjusted_basis_after", num()},
               {"since", or_null(str())}}))}));
  // strike is a number here, as in ExpiryRow, but text in Decision and IncomeLeg, so a reader
  // comparing legs across answers has to convert one of them. rolled_from_option_id is absent for
  // a leg that did not come from a roll. original_contracts stands beside contracts so that a leg
  // closed in part can still be recognised.
  add("OptionLeg",
      shape({{"account_id", str()},
             {"contracts", whole()},
             {"expiry", day()},
             {"id", str()},
             {"instrument", str()},
             {"leg_group_id", or_null(str())},
             {"multiplier", whole()},
             // A timestamp, or the day of a leg brought in by an import.
             {"opened_at", str()},
             {"opening_credit", num()},
             {"opening_fees", num()},
             {"original_contracts", whole()},
             {"premium", num()},
             {"provenance", shape({{"source", str()}})},
             opt("rolled_from_option_id", str()),
             {"strike", num()},
             {"type", one_of_words({"put", "call"})}}));
  // SettingsRequest lets each key be left out, but this answer always gives the full set, so a
  // client needs no defaults of its own. The words for mode, accent and the like are plain text
  // here: the request schemas limit them, and a word added there needs no change in this shape.
  // connector_switches is a free object because its keys are the connectors.
  add("Settings",
      shape({{"appearance", shape({{"accent", str()},
               {"density", str()},
               {"mode", str()},
               {"text_scale", str()}})},
             {"backup_retention", whole()},
             {"connector_switches", obj()},
             {"crypto_market_data_enabled", flag()},
             {"currency", or_null(str())},
             // What the edition leaves out, each part with its sentence.
             {"edition", shape({{"left_out", map(str())},
               {"name", str()}})},
             {"features", shape({{"ai_research", flag()},
               {"connectors", flag()},
               {"crypto", flag()},
               {"market_data", flag()},
               {"mobile_link", flag()},
               {"notifications", flag()}})},
             {"market_data_enabled", flag()},
             {"notifications", shape({{"enabled", flag()},
               {"expiry_days_ahead", whole()},
               {"include_planned_decisions", flag()}})},
             {"onboarding", shape({{"checklist_dismissed", flag()},
               {"status", str()},
               {"version", whole()}})},
             {"schema_version", whole()},
             {"ticker_intelligence", shape({{"ai_assistance_enabled", flag()},
               {"analysis_model", or_null(str())},
               {"analysis_provider", str()},
               {"include_position_context", flag()},
               {"live_market_data_enabled", flag()},
               {"ollama_base_url", str()},
               {"public_web_enabled", flag()},
               {"remote_ollama_confirmed", flag()},
               {"web_model", or_null(str())},
               {"web_provider", or_null(str())}})}}));
  // Research records: the research ledger's own field tables, open to the
  // keys their rows add (the derived states).
  const Json derived_state = shape({{"state", str()}, opt("rule", str())});
  // The counts are maps and do not name each grade, so a grade with no sources can be missing and
  // new grades fit without a change. sufficiency_state, in contrast, is a closed list of five
  // words and has to be extended here when a state is added. Linked sources that cannot be found
  // are listed by id, apart from the resolved count.
  add("EvidenceRollup",
      shape({{"linked_source_count", whole()},
             {"resolved_linked_source_count", whole()},
             {"counts", shape({{"evidence_grade", map(whole())},
               {"corroboration_state", map(whole())},
               {"freshness", map(whole())}})},
             {"unresolved_linked_source_ids", list(str())},
             {"sufficiency_state", one_of_words({"adequate", "insufficient", "conflicted", "weak_evidence",
                                                 "stale_evidence"})},
             {"rule", str()},
             {"effects", obj()}}));
  // Carries the stored state and the presented one side by side, so a reader can see when the gate
  // made them differ. stored_record_changed is a flag of its own because a different presented
  // state does not by itself mean that the record was rewritten.
  add("SufficiencyGate",
      shape({{"gate_applied", flag()},
             {"stored_decision_state", str()},
             {"presented_decision_state", str()},
             {"reason", str()},
             {"stored_record_changed", flag()}}));
  // derived_status is optional on this shape because the answers for a single source use it too.
  // The list uses ResearchSourceRow, which requires the key.
  add_research_record(add, research::RecordKind::source, "ResearchSource", {opt("derived_status", derived_state)});
  // The four added keys are derived and not part of the stored thesis. They refer to
  // EvidenceRollup and SufficiencyGate, so collect brings those two along for each route that
  // answers a thesis.
  add_research_record(add, research::RecordKind::thesis, "ResearchThesis",
                      {opt("review_status", derived_state), opt("evidence_rollup", ref("EvidenceRollup")),
                       opt("presented_decision_state", str()), opt("sufficiency_gate", ref("SufficiencyGate"))});
  // A theme adds no derived key, so it needs no separate row shape, and the list of themes uses
  // this one directly.
  add_research_record(add, research::RecordKind::theme, "ResearchTheme", {});
  // Follows the source: the derived status is optional here and becomes required in
  // ResearchCatalystRow.
  add_research_record(add, research::RecordKind::catalyst, "ResearchCatalyst", {opt("derived_status", derived_state)});
  // The records as the lists give them: with their derived states always.
  add("ResearchSourceRow", all_of({ref("ResearchSource"), shape({{"derived_status", derived_state}})}));
  // The second part names the same keys that ResearchThesis holds as optional. In an allOf the
  // stricter part wins, so the keys become required without a second copy of the thesis table.
  add("ResearchThesisRow",
      all_of({ref("ResearchThesis"), shape({{"review_status", derived_state},
                                            {"evidence_rollup", ref("EvidenceRollup")},
                                            {"presented_decision_state", str()},
                                            {"sufficiency_gate", ref("SufficiencyGate")}})}));
  // Same step as for a thesis: one key that the record leaves optional is made compulsory for the
  // rows of a list.
  add("ResearchCatalystRow", all_of({ref("ResearchCatalyst"), shape({{"derived_status", derived_state}})}));
  // The phone's inbox: an entry as the phone sent it, the review of a
  // waiting one, and a capture with its state.
  add("PhoneEntry",
      shape({{"id", str()},
             {"createdAt", str()},
             {"eventType", str()},
             {"ticker", str()},
             {"date", str()},
             {"quantity", str()},
             {"price", or_null(str())},
             {"fees", str()},
             {"optionType", or_null(one_of_words({"put", "call"}))},
             {"strike", or_null(str())},
             {"expiry", or_null(str())},
             {"note", str()}}));
  // A leg that a waiting capture would close. Kept out of the named shapes because PhoneReview is
  // the one place that uses it, and so it is copied in there whole.
  const Json phone_leg = shape({{"option_id", str()},
                                {"type", or_null(str())},
                                {"strike", str()},
                                {"expiry", or_null(str())},
                                {"contracts", whole()},
                                {"account_id", str()},
                                {"account_name", str()},
                                {"how", str()},
                                {"opened_on", or_null(str())}});
  // Each key is always present, with null where a part does not apply. A client can therefore read
  // status first and then test code, choice, account and closes for null. choice names the one
  // field the user has to settle, with the values to pick from; warnings and differences are lists
  // and are empty, never null, when there are none.
  add("PhoneReview",
      shape({{"status", one_of_words({"ready", "held"})},
             {"code", or_null(str())},
             {"message", or_null(str())},
             {"warnings", list(shape({{"code", str()}, {"message", str()}}))},
             {"ticked", flag()},
             {"choice", or_null(shape({{"field", one_of_words({"account_id", "option_id"})},
               {"options", list(shape({{"value", str()}, {"label", str()}}))}}))},
             {"account", or_null(shape({{"id", str()}, {"name", str()}}))},
             {"closes", or_null(phone_leg)},
             {"differences", list(str())}}));
  // state takes its words from phone::STATES, so a new state fits without an edit here. The counts
  // in the inbox answer are written out one by one and do not follow it. photo is null as a whole
  // when there is none; otherwise `here` says whether it is at hand.
  add("PhoneCapture",
      shape({{"id", str()},
             {"state", one_of(phone::STATES)},
             {"changed_at", str()},
             {"entry", ref("PhoneEntry")},
             {"received_at", anything()},
             {"received_from", anything()},
             {"conflicts", list(obj())},
             {"log", anything()},
             {"photo", or_null(shape({{"bytes", anything()}, {"at", anything()}, {"here", flag()}}))},
             {"photo_conflicts", whole()}}));
  // Used as a list both when the phones are read and after one is removed, so a removal answers
  // with the phones that remain.
  add("PairedPhone", shape({{"id", str()}, {"name", str()}, {"paired_at", str()}}));
  // Ticker Intelligence: a draft as its table declares it, and the answers
  // about providers and keys.
  add_strict_record(add, intelligence::draft_schema(), "TickerDraft", {},
                    {"catalysts", "sources", "generation_warnings", "field_origins", "portfolio_role",
                     "retrieval_providers", "uncertain_or_missing_facts", "unresolved_questions", "verified_facts"});
  // Says whether a key is configured and where it comes from. The shape has no member for the key
  // itself, and none should be added, since this is what reading, saving and deleting a credential
  // all answer with.
  add("ProviderCredential", shape({{"provider", str()}, {"configured", flag()}, {"source", or_null(str())}}));
  // Starting, polling and ending a sign-in answer with the same shape. Provider, session and state
  // are the keys that are always there; the rest depend on how far the sign-in has come, so a
  // client must go by state and not by which keys it finds.
  add("OpenRouterSession",
      shape({{"provider", str()},
             {"session_id", str()},
             {"state", str()},
             opt("message", str()),
             opt("authorization_url", str()),
             opt("browser_opened", flag()),
             opt("expires_at", str()),
             opt("credential", anything())}));
  // Shared by the route that reads the agent's state and the one that changes it. points_elsewhere
  // may be missing as well as null, while label, path and reason are always present and may be
  // null, so a test for null is enough for those three.
  add("DailyCheckAgent",
      shape({{"label", or_null(str())},
             {"installed", flag()},
             opt("points_elsewhere", or_null(str())),
             {"legacy_installed", flag()},
             {"eligible", flag()},
             {"path", or_null(str())},
             {"executable", str()},
             {"reason", or_null(str())}}));
  // The answers as sent: whole, or, to a reader that names the snapshot it
  // holds (X-Snapshot-Held, held_snapshot.h), with a row null (a row it
  // holds) or only the row's own keys (where the row's status is the write's
  // `result`), as X-Snapshot-Rows says; put back, they are whole.
  auto copy_of = [&](std::string_view name) {
    // Returns a copy, since the lambda's return type drops the reference. That is needed: the
    // copies are changed below while the originals must stay as they are, and adding to the vector
    // may move its entries, which would leave a reference dangling.
    for (const auto& entry : shapes)
      if (entry.name == name) return entry.schema.as_object();
    // Reached when a name in SENT_FORMS has no shape, which is a mistake in these tables. It shows
    // at the first use of the shape table and not as an answer with a missing schema.
    throw std::logic_error("no shape " + std::string(name));
  };
  JsonObject snapshot_sent = copy_of("ControlRoomSnapshot");
  // Three forms of a row: whole, its own keys alone, or null. The middle one has to be closed.
  // WheelPositionRowOwnKeys accepts added keys, so without that a damaged whole row, with its dte
  // but without half of its status, would pass as a short one. With it, a row has either all the
  // status keys or none.
  snapshot_sent["properties"].as_object()["wheel_positions"] =
      list(any_of({ref("WheelPositionRow"), closed(ref("WheelPositionRowOwnKeys")), type("null")}));
  for (std::string_view name : SENT_FORMS) {
    // The snapshot's sent form was prepared above because its change lies in the rows. The other
    // answers start from a fresh copy and change in one property.
    JsonObject sent = name == "ControlRoomSnapshot" ? snapshot_sent : copy_of(name);
    // Points the answer's snapshot at the sent form. A name added to SENT_FORMS needs a `snapshot`
    // property for this to make sense: on a shape without one, the assignment would create it.
    if (name != "ControlRoomSnapshot") sent["properties"].as_object()["snapshot"] = ref("ControlRoomSnapshotSent");
    // WheelMutation yields WheelMutationSent, an anyOf of the whole answer and the one with a
    // reduced snapshot. The two overlap when no row was left out, which anyOf allows. add changes
    // the vector, so nothing that points into it may be held across this call.
    add(std::string(name) + "Sent", any_of({ref(name), std::move(sent)}));
  }
  return shapes;
}

const std::vector<Named>& shapes() {
  // Built on the first call and kept for the rest of the program. Waiting until then lets the
  // tables of other modules, such as the research records, be ready first. Since the vector is
  // never changed afterwards, collect can hold references to its entries while it calls itself.
  static const std::vector<Named> table = named_shapes();
  return table;
}

// ---- the answer of each route ----

struct RouteAnswer {
  // A view, so the text behind it must live as long as the table. String literals do, and all
  // entries use them here and for media_type.
  std::string_view method;
  // An owned string, unlike the method, because the patterns for the exchanges and for Ticker
  // Intelligence are put together at run time and would otherwise point at text that is gone.
  std::string pattern;
  int status;
  // Write an answer that is one of the SENT_FORMS as a bare ref. sent_form recognises nothing
  // else, so the same reference wrapped in a shape is described as whole.
  Json schema;
  std::string_view media_type = "application/json";
};

// Puts together the fixed list first, then the families of routes that share an answer, and last
// the downloads. Keep a particular pattern ahead of a general one that covers it, as lookups stop
// at the first match.
std::vector<RouteAnswer> route_answers() {
  // Each entry gives method, pattern, status and schema; the media type is left at JSON. A pattern
  // keeps its placeholders, so "/api/trades/{trade_id}" is compared as text with the route's own
  // pattern and not with a real address. The name inside the braces therefore has to match too.
  std::vector<RouteAnswer> table = {
      {"GET", "/api/health", 200,
       shape({{"status", constant("ok")},
              {"product", str()},
              {"version", str()},
              {"mode", one_of_words({"packaged", "development"})},
              {"features", map(flag())},
              {"edition", str()}})},
      {"PUT", "/api/settings", 200,
       shape({{"settings", ref("Settings")}})},
      {"POST", "/api/portfolio/shares", 200,
       ref("WheelMutation")},
      {"POST", "/api/portfolio/options", 200,
       ref("WheelMutation")},
      {"PUT", "/api/manual-marks/{ticker}/{option_id}", 200,
       shape({{"mark", ref("ManualMark")}})},
      {"GET", "/api/manual-marks", 200,
       shape({{"marks", list(ref("ManualMark"))},
              {"schema_version", whole()}})},
      {"DELETE", "/api/manual-marks/{ticker}/{option_id}", 200,
       shape({{"deleted", flag()}})},
      {"POST", "/api/trades", 200,
       ref("JournalMutation")},
      {"POST", "/api/crypto/{symbol}/buy", 200,
       shape({{"holding", ref("CryptoHolding")}})},
      {"POST", "/api/decisions", 200,
       shape({{"decision", ref("Decision")},
              {"snapshot", ref("ControlRoomSnapshot")}})},
      {"POST", "/api/import/preview", 200,
       shape({{"preview", ref("ImportPreview")}})},
      {"POST", "/api/research/sources", 200,
       shape({{"source", ref("ResearchSource")}})},
      {"POST", "/api/research/theses", 200,
       shape({{"thesis", ref("ResearchThesis")}})},
      {"POST", "/api/research/themes", 200,
       shape({{"theme", ref("ResearchTheme")}})},
      {"POST", "/api/calculators/fi", 200,
       shape({{"annual_spend", num()},
              {"assumed_real_return", num()},
              {"assumed_volatility", num()},
              {"caveat", str()},
              {"current_portfolio", num()},
              // Years at a steady return, or the words for a goal not met within 100 years.
              {"deterministic_years_to_fi", any_of({num(), constant(calc::UNREACHABLE_YEARS)})},
              {"fi_number", num()},
              // A horizon's probability only when the simulation runs that long.
              {"monte_carlo", shape({{"median_years_to_fi_when_reached", or_null(num())},
                opt("prob_fi_within_10y", num()),
                opt("prob_fi_within_15y", num()),
                opt("prob_fi_within_20y", num()),
                opt("prob_fi_within_25y", num()),
                opt("prob_fi_within_30y", num()),
                {"prob_reach_fi_within_horizon", num()}})},
              {"progress_pct", num()},
              {"withdrawal_rate", num()},
              // With an income given: the share of it saved, and a note when it is low.
              opt("savings_rate_pct", num()),
              opt("savings_note", str())})},
      {"POST", "/api/diagnostics/decision-review-opened", 200,
       shape({{"recorded", constant_true()}})},
      {"POST", "/api/calculators/position-size", 200,
       shape({{"binding_constraint", str()},
              {"dollars_at_risk", num()},
              {"position_pct_of_account", num()},
              {"position_value", num()},
              {"risk_pct_of_account", num()},
              {"shares", whole()}})},
      {"POST", "/api/portfolio/{ticker}/scenarios", 200,
       shape({{"comparison", shape({{"as_of_date", day()},
                {"context", shape({{"break_even_at_expiry", str()},
                  {"dte", whole()},
                  {"expiry", day()},
                  {"intrinsic_value_per_share", anything()},
                  {"manual_option_mark", anything()},
                  {"provenance", obj()},
                  {"return_denominator", str()},
                  {"return_denominator_definition", str()},
                  {"time_value_per_share", anything()},
                  {"underlying_price", anything()}})},
                {"input_snapshot", shape({{"assignment_fees", num()},
                  {"autofilled_fields", list(anything())},
                  {"closing_fees", num()},
                  {"input_source", str()},
                  {"input_timestamp", anything()},
                  {"replacement_fees", num()},
                  {"sale_fees", num()},
                  {"source", str()},
                  {"underlying_price", anything()}})},
                {"option_id", str()},
                {"position_id", str()},
                {"position_version", str()},
                {"rounding", shape({{"money", str()},
                  {"prices", str()},
                  {"returns", str()}})},
                {"scenarios", map(ref("PlanOutcome"))},
                {"schema_version", whole()},
                {"ticker", str()}})}})},
      {"GET", "/api/control-room", 200,
       ref("ControlRoomSnapshot")},
      {"GET", "/api/settings", 200,
       shape({{"keystore", shape({{"available", flag()},
                {"message", or_null(str())},
                {"reason", or_null(str())},
                {"source", or_null(str())}})},
              {"market_data_capabilities", shape({{"option_chains", flag()},
                {"reason", str()},
                {"spot", flag()},
                {"status", str()}})},
              {"market_data_disclosure", str()},
              {"notice", anything()},
              {"settings", ref("Settings")},
              {"supported_currencies", list(str())}})},
      {"GET", "/api/portfolio/exposure", 200,
       shape({{"book", shape({{"as_of_date", day()},
                {"positions", list(ref("BookPosition"))}})},
              {"exposure", ref("Exposure")}})},
      {"GET", "/api/portfolio/monitor", 200,
       shape({{"monitor", ref("PortfolioMonitor")}})},
      {"GET", "/api/portfolio/classifications", 200,
       shape({{"schema_version", whole()},
              {"targets", ref("AllocationTargets")},
              {"tickers", map(shape({{"sector", str()}, {"asset_class", str()}}))}})},
      {"GET", "/api/portfolio/scenarios", 200,
       shape({{"definition", str()},
              {"financial_ledger_effect", str()},
              {"scenarios", list(ref("PortfolioScenario"))},
              {"schema_version", whole()}})},
      {"GET", "/api/portfolio/targets", 200,
       shape({{"targets", ref("AllocationTargets")}})},
      {"GET", "/api/cycles", 200,
       shape({{"cycles", list(ref("CycleStory"))}})},
      {"GET", "/api/decisions", 200,
       shape({{"decisions", list(ref("Decision"))}})},
      {"GET", "/api/overrides", 200,
       shape({{"overrides", list(ref("OverrideRecord"))}})},
      {"GET", "/api/operating-policy", 200,
       ref("OperatingPolicy")},
      {"GET", "/api/trades", 200,
       shape({{"trades", list(ref("Trade"))}})},
      {"GET", "/api/crypto", 200,
       shape({{"assets", list(shape({{"coingecko_id", str()},
                     {"name", str()},
                     {"stablecoin", flag()},
                     {"symbol", str()}}))},
              {"holdings", list(ref("CryptoHolding"))},
              {"price_disclosure", str()},
              {"prices", map(ref("MarketValue"))},
              {"prices_enabled", flag()}})},
      {"GET", "/api/crypto/{symbol}", 200,
       shape({{"holding", ref("CryptoHolding")}})},
      {"GET", "/api/weekly-review", 200,
       shape({{"review", ref("WeeklyReview")}})},
      {"GET", "/api/connectors", 200,
       shape({{"connectors", list(shape({{"credentials", map(flag())},
                     {"enabled", flag()},
                     {"id", str()},
                     {"kind", one_of_words({"broker", "crypto_exchange"})},
                     {"last_confirmed_at", or_null(str())},
                     {"last_fetch", or_null(shape({{"at", str()},
                       {"status", one_of_words({"staged", "failed"})},
                       opt("message", str()),
                       opt("rows", whole())}))},
                     {"name", str()},
                     {"secret_fields", list(str())},
                     opt("sign_in", or_null(shape({{"refresh_expires_at", or_null(str())}}))),
                     opt("signed_in_fields", list(str()))}))},
              {"keystore", shape({{"available", flag()},
                {"message", or_null(str())},
                {"reason", or_null(str())},
                {"source", or_null(str())}})}})},
      {"GET", "/api/notifications/agent", 200,
       shape({{"agent", ref("DailyCheckAgent")},
              {"os_notifications", shape({{"reason", or_null(str())},
                {"supported", flag()}})}})},
      {"GET", "/api/option-income-context", 200,
       shape({{"context", shape({{"as_of_date", day()},
                {"definitions", shape({{"annualized_return", str()},
                  {"break_even_at_expiry", str()},
                  {"fee_impact", str()},
                  {"intrinsic_value", str()},
                  {"open_unrealized_option_pnl", str()},
                  {"simple_return", str()},
                  {"time_value", str()}})},
                {"filters", shape({{"account_id", anything()},
                  {"ticker", anything()}})},
                {"legs", list(ref("IncomeLeg"))},
                {"market_data", shape({{"disclosure", str()},
                  {"live_option_chains_available", flag()},
                  {"manual_marks_supported", flag()}})},
                {"recommendation", anything()},
                {"schema_version", whole()}})}})},
      {"GET", "/api/income-summary", 200,
       shape({{"income_summary", shape({{"annual", list(all_of({ref("IncomeFigures"), shape({{"year", str()}})}))},
                {"applied_filters", shape({{"account_id", anything()},
                  {"ticker", anything()}})},
                {"available_filters", shape({{"accounts", list(str())},
                  {"tickers", list(str())}})},
                {"calendar", list(obj())},
                {"cycle_returns", list(shape({{"cycle_id", or_null(str())},
                       {"ticker", str()},
                       {"started_at", str()},
                       {"completed_at", str()},
                       {"duration_days", whole()},
                       {"total_realized_pnl", str()},
                       {"capital_basis", str()},
                       {"simple_return", or_null(str())},
                       {"annualized_return", or_null(str())}}))},
                {"definitions", shape({{"calendar", str()},
                  {"cycle_attribution", str()},
                  {"cycle_return", str()},
                  {"excluded_count", str()},
                  {"fees", str()},
                  {"monthly_realized", str()},
                  {"premium_collected", str()},
                  {"provenance", str()},
                  {"realized_crypto_pnl", str()},
                  {"reconciliation", str()}})},
                {"excluded_count", whole()},
                {"fee_drag", shape({{"definition", str()},
                  {"fees", str()},
                  {"gross_premium_denominator", str()},
                  {"ratio", str()}})},
                {"ledger_rows", list(ref("IncomeLedgerRow"))},
                {"lifetime", shape({{"fees", str()},
                  {"premium_collected", str()},
                  {"realized_crypto_pnl", str()},
                  {"realized_option_pnl", str()},
                  {"realized_stock_pnl", str()},
                  {"total_realized_pnl", str()}})},
                {"monthly", list(all_of({ref("IncomeFigures"),
                                         shape({{"month", str()}, {"cumulative_total", str()}})}))},
                {"realized_open_separation", shape({{"definition", str()},
                  {"open_premium_at_risk", str()},
                  {"realized_total", str()}})},
                {"reconciliation", shape({{"definition", str()},
                  {"difference", str()},
                  {"ledger_row_total", str()},
                  {"monthly_total", str()},
                  {"reconciles", flag()}})}})}})},
      {"GET", "/api/research/inbox", 200,
       shape({{"inbox", shape({{"best_next_action", str()},
                {"counts", shape({{"catalysts", num()},
                  {"freshness", obj()},
                  {"near_catalysts", num()},
                  {"sources", num()},
                  {"stale_theses", num()},
                  {"theses", num()},
                  {"workflow_status", obj()}})},
                {"ledger_effect", str()},
                {"network_effect", str()},
                {"schema_version", whole()}})}})},
      {"GET", "/api/research/contradictions", 200,
       shape({{"contradictions", shape({{"asset_count", whole()},
                {"assets", list(ref("ContradictedAsset"))},
                {"effects", shape({{"financial_ledger_changed", flag()},
                  {"research_ledger_changed", flag()}})}})}})},
      {"GET", "/api/research/themes", 200,
       shape({{"pagination", ref("Pagination")},
              {"themes", list(ref("ResearchTheme"))}})},
      {"GET", "/api/research/sources", 200,
       shape({{"pagination", ref("Pagination")},
              {"sources", list(ref("ResearchSourceRow"))}})},
      {"GET", "/api/research/theses", 200,
       shape({{"pagination", ref("Pagination")},
              {"theses", list(ref("ResearchThesisRow"))}})},
      {"GET", "/api/research/catalysts", 200,
       shape({{"catalysts", list(ref("ResearchCatalystRow"))},
              {"pagination", ref("Pagination")}})},
      {"GET", "/api/research/sources/{source_id}", 200,
       shape({{"history", list(ref("ResearchVersion"))},
              {"source", ref("ResearchSource")}})},
      {"GET", "/api/research/theses/{asset}", 200,
       shape({{"history", list(ref("ResearchVersion"))},
              {"thesis", ref("ResearchThesis")}})},
      {"GET", "/api/research/themes/{theme_id}", 200,
       shape({{"history", list(ref("ResearchVersion"))},
              {"theme", ref("ResearchTheme")}})},
      {"GET", "/api/research/export", 200,
       shape({{"catalysts", list(anything())},
              {"product", str()},
              {"redaction", shape({{"financial_ledger_included", flag()},
                {"local_references", flag()}})},
              {"schema_version", whole()},
              {"scope", str()},
              {"sources", list(ref("ResearchSource"))},
              {"themes", list(ref("ResearchTheme"))},
              {"theses", list(ref("ResearchThesis"))}})},
      {"GET", "/api/mobile/status", 200,
       shape({{"address", or_null(str())},
              {"listening", flag()}})},
      {"GET", "/api/mobile/devices", 200,
       shape({{"devices", list(ref("PairedPhone"))}})},
      {"GET", "/api/mobile/folder", 200,
       ref("PhoneFolder")},
      {"GET", "/api/mobile/inbox", 200,
       shape({{"captures", list(all_of({ref("PhoneCapture"), shape({{"review", or_null(ref("PhoneReview"))}})}))},
              {"counts", shape({{"added", whole()},
                {"by_hand", whole()},
                {"set_aside", whole()},
                {"undone", whole()},
                {"waiting", whole()}})}})},
      {"GET", "/api/feedback/draft", 200,
       shape({{"draft", shape({{"body", str()},
                {"diagnostics_included", flag()},
                {"subject", str()},
                {"to", str()}})}})},
      {"GET", "/api/diagnostics/export", 200,
       shape({{"counts", shape({{"corrections_performed", num()},
                {"decision_reviews_opened", num()},
                {"onboarding_completed", num()},
                {"plans_completed", num()},
                {"plans_recorded", num()},
                {"policy_overrides", num()},
                {"positions_imported_csv", whole()},
                {"positions_imported_manually", whole()},
                {"weekly_reviews_completed", whole()}})},
              {"product", str()},
              {"schema_version", whole()},
              {"version", str()}})},
      {"POST", "/api/trades/{trade_id}/close", 200,
       ref("JournalMutation")},
      {"DELETE", "/api/trades/{trade_id}", 200,
       ref("JournalArchive")},
      {"POST", "/api/portfolio/{ticker}/undo", 200,
       ref("WheelMutation")},
      {"PUT", "/api/portfolio/classifications/{ticker}", 200,
       shape({{"classification", ref("Classification")}})},
      {"PUT", "/api/portfolio/targets", 200,
       shape({{"targets", ref("AllocationTargets")}})},
      {"POST", "/api/portfolio/scenarios", 200,
       shape({{"scenario", ref("PortfolioScenario")}})},
      {"DELETE", "/api/portfolio/scenarios/{scenario_id}", 200,
       shape({{"scenario", ref("PortfolioScenario")}})},
      {"PUT", "/api/operating-policy", 200,
       ref("OperatingPolicy")},
      {"POST", "/api/operating-policy/evaluate", 200,
       shape({{"configured", flag()},
              {"evaluation", shape({{"checks", list(ref("PolicyCheck"))},
                opt("exposure_summary", shape({{"assignment_obligation", str()},
                  {"covered_share_exposure", str()},
                  {"gross_exposure", str()},
                  {"net_exposure", str()},
                  {"unvalued_positions", whole()},
                  {"valued_positions", whole()}})),
                opt("portfolio_monitor", shape({{"allocation_drift", obj()},
                  {"financial_ledger_effect", str()},
                  {"loss_tolerance", obj()},
                  {"recommendation", anything()},
                  {"rules", list(obj())},
                  {"schema_version", whole()}})),
                {"schema_version", whole()},
                {"status", str()},
                opt("candidate", shape({{"annualized_premium_return", str()},
                  {"capital_committed", str()},
                  {"contracts", whole()},
                  {"expiry", day()},
                  {"fees", str()},
                  {"multiplier", whole()},
                  {"net_opening_credit", str()},
                  {"option_type", str()},
                  {"premium", str()},
                  {"strike", str()}})),
                opt("configured", flag()),
                opt("evaluated_at", day()),
                opt("policy_snapshot", shape({{"allow_calls_below_premium_adjusted_basis", flag()},
                  {"allow_calls_below_raw_basis", flag()},
                  {"max_assignment_obligation_per_ticker", str()},
                  {"maximum_new_option_dte", whole()},
                  {"minimum_acceptable_called_away_return", str()},
                  {"minimum_annualized_premium_return", str()},
                  {"preferred_review_window_days", whole()},
                  {"rules", list(obj())},
                  {"schema_version", whole()},
                  {"total_cash_collateral_budget", or_null(str())}}))})},
              opt("mode", str())})},
      {"POST", "/api/weekly-review/complete", 200,
       shape({{"record", shape({{"completed_at", stamp()},
                {"id", str()},
                // Null when the review was completed without a key.
                {"mutation_id", or_null(str())},
                {"note", str()},
                {"review_date", day()},
                {"schema_version", whole()},
                {"status", str()},
                {"summary", shape({{"completed_cycles", whole()},
                  {"missing_data", num()},
                  {"past_expiries", num()},
                  {"planned_due", num()},
                  {"policy_exceptions", num()},
                  {"research_review", obj()},
                  {"within_21_days", whole()},
                  {"within_7_days", whole()}})}})},
              {"review", ref("WeeklyReview")}})},
      {"POST", "/api/research/sources/{source_id}/review", 200,
       shape({{"source", ref("ResearchSource")}})},
      {"POST", "/api/research/theses/{asset}/versions", 200,
       shape({{"thesis", ref("ResearchThesis")}})},
      {"POST", "/api/research/import/preview", 200,
       shape({{"preview", ref("ResearchImportPreview")}})},
      {"POST", "/api/research/import/confirm", 200,
       shape({{"result", shape({{"audit_ids", list(str())},
                {"created", whole()},
                {"receipt_id", str()},
                {"records", list(obj())},
                {"rejected", num()},
                {"skipped", whole()},
                {"source_checksum", str()},
                {"source_preserved", flag()},
                {"stage_id", str()},
                {"versioned", whole()}})}})},
      {"POST", "/api/import/confirm", 200,
       shape({{"result", shape({{"audit_id", str()},
                {"confirmed_at", stamp()},
                {"duplicates", whole()},
                {"import_id", str()},
                {"imported", whole()},
                {"invalid", whole()},
                {"mutation_id", str()},
                {"needs_input", whole()},
                {"schema_version", whole()},
                {"source_name", str()},
                {"stage_checksum", str()},
                {"stage_id", str()},
                {"tickers", list(str())},
                opt("adapter", str()),
                opt("mode", str()),
                opt("imported_events", whole()),
                opt("connector", str())})},
              {"snapshot", ref("ControlRoomSnapshot")}})},
      {"POST", "/api/crypto/{symbol}/undo", 200,
       shape({{"holding", ref("CryptoHolding")}})},
      {"DELETE", "/api/crypto/{symbol}", 200,
       shape({{"holding", ref("CryptoHolding")}})},
      {"PUT", "/api/mobile/folder", 200,
       ref("PhoneFolder")},
      {"DELETE", "/api/mobile/folder", 200,
       ref("PhoneFolder")},
  };
  // Answers of the same families as those above, and the downloads.
  const Json wheel_change = ref("WheelMutation");
  // Edits of a position answer as any other wheel write does. The schema is a bare reference, so
  // these routes also take part in leaving out rows that the reader holds.
  for (const char* pattern :
       {"/api/portfolio/{ticker}/shares", "/api/portfolio/{ticker}/option"}) {
    table.push_back({"PUT", pattern, 200, wheel_change});
  }
  // The events pattern occurs a second time below with GET and a different answer. That causes no
  // mix-up, because a lookup compares the method as well.
  for (const char* pattern :
       {"/api/portfolio/{ticker}/rolls", "/api/portfolio/{ticker}/rolls/multi-leg", "/api/portfolio/{ticker}/events",
        "/api/portfolio/{ticker}/premium-correction", "/api/portfolio/{ticker}/event-dates",
        "/api/portfolio/{ticker}/account-split", "/api/portfolio/{ticker}/unarchive"}) {
    table.push_back({"POST", pattern, 200, wheel_change});
  }
  // Removing a position answers with a wheel write's shape, result included, while removing a
  // journal trade has a shape of its own, JournalArchive.
  table.push_back({"DELETE", "/api/portfolio/{ticker}", 200, wheel_change});
  // One position's events without the figures before and after each.
  table.push_back({"GET", "/api/portfolio/{ticker}/events", 200,
                   shape({{"ticker", str()},
                          {"events", list(shape({{"date", day()},
                                                 {"details", obj()},
                                                 {"effective_date", day()},
                                                 {"event", str()},
                                                 {"id", str()},
                                                 {"mutation_id", or_null(str())},
                                                 {"reversible", flag()},
                                                 {"timestamp", stamp()},
                                                 opt("reversed_by", str())}))},
                          {"completed_cycles", list(ref("CompletedCycle"))}})});
  // An edited trade comes back in the same form as a new or a closed one, so a client handles the
  // three alike.
  table.push_back({"PUT", "/api/trades/{trade_id}", 200, ref("JournalMutation")});
  for (const char* pattern : {"/api/crypto/{symbol}/sell", "/api/crypto/{symbol}/transfer-in",
                                   "/api/crypto/{symbol}/transfer-out", "/api/crypto/{symbol}/fee"}) {
    // Each of these writes returns the holding after the event, under the same key as a buy or an
    // undo, so the client can replace what it shows without another read.
    table.push_back({"POST", pattern, 200, shape({{"holding", ref("CryptoHolding")}})});
  }
  // The map is keyed like the prices of GET /api/crypto and has the same values, so a refresh can
  // replace that part directly. The disclosure is named differently there, price_disclosure.
  table.push_back({"POST", "/api/crypto/prices/refresh", 200,
                   shape({{"prices", map(ref("MarketValue"))}, {"disclosure", str()}})});
  // An object with two keys and not a bare reference, so sent_form leaves it alone: the snapshot
  // in this answer is described as whole, and no snapshot headers are listed for it.
  table.push_back({"POST", "/api/decisions/{decision_id}/complete", 200,
                   shape({{"decision", ref("Decision")}, {"snapshot", ref("ControlRoomSnapshot")}})});
  // The snapshot here is one key among others, so it is described as whole, as it is for a
  // decision.
  table.push_back({"DELETE", "/api/recovery/{issue_id}", 200,
                   shape({{"dismissed", str()}, {"snapshot", ref("ControlRoomSnapshot")}})});
  // The records a restore counts before and after, and their difference.
  const Json record_counts = shape({{"wheel_positions", whole()},
                                    {"open_options", whole()},
                                    {"journal", shape({{"open", whole()}, {"closed", whole()}})},
                                    {"crypto_holdings", whole()}});
  // One shape serves before, after and changes. That works for the differences because whole()
  // sets no lower limit: going from 5 open options to 3 is a change of 2 in size and may carry a
  // minus sign. restored can only be true, so a restore that failed has to answer with a refusal.
  table.push_back({"POST", "/api/backups/restore", 200,
                   shape({{"result", shape({{"restored", constant_true()},
                                            {"pre_restore_backup", str()},
                                            {"restored_at", str()},
                                            {"summary", shape({{"before", record_counts},
                                                               {"after", record_counts},
                                                               {"changes", record_counts}})}})},
                          {"snapshot", ref("ControlRoomSnapshot")}})});
  table.push_back({"PUT", "/api/manual-marks/{ticker}/{option_id}", 200, shape({{"mark", obj()}})});
  table.push_back({"DELETE", "/api/manual-marks/{ticker}/{option_id}", 200, shape({{"deleted", anything()}})});
  // actual and hypothetical have the full Exposure shape, so the client can show either with the
  // same code. deltas is a map of text, and its figures are not named here. persisted tells the
  // reader whether the trial was stored.
  table.push_back({"POST", "/api/portfolio/exposure/what-if", 200,
                   shape({{"comparison", shape({{"actual", ref("Exposure")},
                                                {"hypothetical", ref("Exposure")},
                                                {"deltas", map(str())},
                                                {"persisted", flag()},
                                                {"recommendation", anything()}})}})});
  // curve is present and null when none was worked out, so a client asks whether it is null and
  // not whether the key exists.
  table.push_back({"POST", "/api/portfolio/exposure/scenario", 200,
                   shape({{"revaluation", ref("Revaluation")}, {"curve", or_null(ref("PriceCurve"))}})});
  // Answers with the whole scenario, its list of versions included, so the client sees the new
  // version number at once and can send it with its next change.
  table.push_back({"PUT", "/api/portfolio/scenarios/{scenario_id}", 200, shape({{"scenario", ref("PortfolioScenario")}})});
  table.push_back({"DELETE", "/api/portfolio/scenarios/{scenario_id}", 200, shape({{"scenario", ref("PortfolioScenario")}})});
  // Gives the scenario beside the result, which records the version that was run. The result has
  // the same shape as a revaluation with shocks sent directly to the exposure route.
  table.push_back({"POST", "/api/portfolio/scenarios/{scenario_id}/run", 200,
                   shape({{"scenario", ref("PortfolioScenario")},
                          {"result", ref("Revaluation")},
                          {"persisted", flag()},
                          {"recommendation", anything()}})});
  // The cached quotes: for each ticker its spot and what else the provider gave.
  const Json market_context = shape({{"enabled", flag()},
                                     {"tickers", map(shape({opt("spot", ref("MarketValue"))}))},
                                     opt("cache", obj()),
                                     opt("capabilities", obj()),
                                     opt("refresh", obj())});
  // Reading the cache and refreshing it share this shape, with `refresh` optional. Within a
  // ticker, spot is optional too, so a ticker without a quote can be listed with an empty object.
  table.push_back({"GET", "/api/market-data/context", 200, market_context});
  table.push_back({"POST", "/api/market-data/refresh", 200, market_context});
  table.push_back({"POST", "/api/notifications/agent", 200, shape({{"agent", ref("DailyCheckAgent")}})});
  // A new catalyst comes back as the record shape, where derived_status is optional. The same
  // holds for a change, a resolution and a read of one catalyst; the list alone promises the key.
  table.push_back({"POST", "/api/research/catalysts", 200, shape({{"catalyst", ref("ResearchCatalyst")}})});
  table.push_back({"PUT", "/api/research/catalysts/{catalyst_id}", 200, shape({{"catalyst", ref("ResearchCatalyst")}})});
  table.push_back({"POST", "/api/research/catalysts/{catalyst_id}/resolve", 200,
                   shape({{"catalyst", ref("ResearchCatalyst")}})});
  // The record and its history are separate keys, and a history entry holds just the version
  // number, the time and an optional origin. The older contents are not part of this answer.
  table.push_back({"GET", "/api/research/catalysts/{catalyst_id}", 200,
                   shape({{"catalyst", ref("ResearchCatalyst")}, {"history", list(ref("ResearchVersion"))}})});
  table.push_back({"PUT", "/api/research/sources/{source_id}", 200, shape({{"source", ref("ResearchSource")}})});
  table.push_back({"PUT", "/api/research/themes/{theme_id}", 200, shape({{"theme", ref("ResearchTheme")}})});
  // The code is given twice, as one text and as a list of texts, and expires_at lets a client know
  // when to stop showing it.
  table.push_back({"POST", "/api/mobile/pairings", 200,
                   shape({{"pairing_id", str()}, {"qr", str()}, {"qr_modules", list(str())}, {"expires_at", str()}})});
  // Returns the remaining phones as a list and not the one removed, so the client need not work
  // out the new list itself.
  table.push_back({"DELETE", "/api/mobile/devices/{device_id}", 200, shape({{"devices", list(ref("PairedPhone"))}})});
  // rows ties a row number of the preview to the capture it came from, which the preview itself
  // has no key for. Captures that could not be staged are in held, each with a code and a
  // sentence. preview may be null, so a client has to check it before using rows.
  table.push_back({"POST", "/api/mobile/inbox/preview", 200,
                   shape({{"preview", or_null(ref("ImportPreview"))},
                          {"rows", list(shape({{"row_number", whole()}, {"capture_id", str()}}))},
                          {"held", list(shape({{"capture_id", str()}, {"code", str()}, {"message", str()}}))}})});
  // Setting aside and putting back are each other's opposite and both return the capture with its
  // new state, so one handler on the client can serve both.
  for (const char* pattern :
       {"/api/mobile/inbox/{capture_id}/set-aside", "/api/mobile/inbox/{capture_id}/put-back"}) {
    table.push_back({"POST", pattern, 200, shape({{"capture", ref("PhoneCapture")}})});
  }
  // Each exchange's fetch is routed before the brokers' pattern, and so
  // described before it.
  for (const auto& spec : exchanges::exchange_specs()) {
    // The pattern is fixed at the time the table is built, one entry for each exchange the specs
    // list then. For an exchange with the id abc it is "/api/connectors/abc/fetch", and its
    // preview is a crypto stage, while the general pattern below describes a stage of broker
    // history.
    table.push_back({"POST", "/api/connectors/" + spec.id + "/fetch", 200,
                     shape({{"preview", ref("CryptoImportPreview")}})});
  }
  // The general entry catches the connectors without one of their own. Moved above the loop, it
  // would match the exchanges too, because a lookup also tries the pattern with {connector_id} in
  // place of the id.
  table.push_back({"POST", "/api/connectors/{connector_id}/fetch", 200,
                   shape({{"preview", ref("ConnectorFetchPreview")}})});
  // The content is left open as a free object, so a client should not count on particular keys
  // inside it on the strength of this description.
  table.push_back({"POST", "/api/connectors/{connector_id}/set-aside", 200, shape({{"set_aside", obj()}})});
  table.push_back({"POST", "/api/connectors/{connector_id}/put-back", 200, shape({{"put_back", obj()}})});
  // Which of a connector's key fields the keystore holds.
  const Json connector_keys = shape({{"connector", str()}, {"fields", map(flag())}, {"configured", flag()}});
  // Saving and deleting keys both report the state that results: a flag for each field name and
  // one for the whole. The values of the keys have no place in the shape.
  table.push_back({"POST", "/api/connectors/{connector_id}/credentials", 200, connector_keys});
  table.push_back({"DELETE", "/api/connectors/{connector_id}/credentials", 200, connector_keys});
  // The first half of a sign-in gives the address to open and the one it comes back to. The second
  // half, finish, has an answer of its own and is one of the routes that can end in a 502.
  table.push_back({"POST", "/api/connectors/{connector_id}/sign-in", 200,
                   shape({{"authorize_url", str()}, {"callback_url", str()}})});
  // refresh_expires_at is always present but takes any value, so a sign-in without a known end can
  // still answer in this form.
  table.push_back({"POST", "/api/connectors/{connector_id}/sign-in/finish", 200,
                   shape({{"signed_in", flag()}, {"refresh_expires_at", anything()}})});
  // An exchange's stage confirmed into the crypto ledger.
  table.push_back({"POST", "/api/connectors/{connector_id}/confirm", 200,
                   shape({{"applied", whole()},
                          {"skipped", whole()},
                          {"needs_input", list(str())},
                          opt("stopped_at", str()),
                          opt("message", str())})});
  // Ticker Intelligence (left out of some editions, so its answers are
  // described from the routes alone).
  constexpr std::string_view TI = "/api/ticker-intelligence";
  // Adds one route under the common path with status 200 and JSON as its media type. `rest` begins
  // with a slash: "/credentials" becomes "/api/ticker-intelligence/credentials". The method is
  // kept as a view, so pass a literal.
  auto ti = [&](std::string_view method, std::string_view rest, Json schema) {
    // Both parts are turned into strings first, since two views cannot be added together with +.
    table.push_back({method, std::string(TI) + std::string(rest), 200, std::move(schema)});
  };
  // keystore_available stands beside the list because it concerns all providers at once: without a
  // keystore the list can still be shown, while saving a key is another matter.
  ti("GET", "/credentials",
     shape({{"credentials", list(ref("ProviderCredential"))}, {"keystore_available", flag()}}));
  // Returns the provider's new state in the form used by the list, so the client can replace one
  // entry of it.
  ti("PUT", "/credentials/{provider}", shape({{"credential", ref("ProviderCredential")}}));
  ti("DELETE", "/credentials/{provider}", shape({{"credential", ref("ProviderCredential")}}));
  // The three session routes share a reference and not copies of the shape, so the description
  // holds OpenRouterSession once.
  ti("POST", "/oauth/openrouter/start", ref("OpenRouterSession"));
  ti("GET", "/oauth/openrouter/{session_id}", ref("OpenRouterSession"));
  ti("DELETE", "/oauth/openrouter/{session_id}", ref("OpenRouterSession"));
  // strict_structured_output is optional, so a missing flag means that nothing was said about the
  // model. A client should not read it as false.
  ti("GET", "/providers/{provider}/models",
     shape({{"provider", str()},
            {"models", list(shape({{"id", str()}, {"name", str()}, opt("strict_structured_output", flag())}))}}));
  // ok and model_count are always present. selected_model appears when a particular model was
  // looked at, and then all of its four keys have to be there.
  ti("POST", "/providers/{provider}/test",
     shape({{"provider", str()},
            {"connection", shape({{"ok", flag()},
              {"model_count", whole()},
              opt("is_loopback", flag()),
              opt("selected_model", shape({{"model", str()},
                {"available", flag()},
                {"structured_outputs", flag()},
                {"web_search", flag()}}))})}}));
  // Lists what would be sent and to whom, by name: the fields themselves are texts in
  // private_fields_leaving_mac and their values are not included.
  ti("POST", "/disclosure",
     shape({{"disclosure", shape({{"analysis_provider", str()},
              {"model", str()},
              {"tickers", list(str())},
              {"retrieval_services", list(str())},
              {"private_fields_leaving_mac", list(str())}})}}));
  // scope is a constant and not free text, which pins down what the totals cover. Should the
  // summary ever count other tasks, this word has to change along with it. The known cost stands
  // beside the number of unpriced tasks, because a sum without that number would look complete
  // when it is not.
  ti("GET", "/inference-summary",
     shape({{"scope", constant("completed_ticker_briefs_only")},
            {"summary", shape({{"successful_tasks", whole()},
              {"total_tokens", whole()},
              {"known_cost_usd", num()},
              {"unpriced_successful_tasks", whole()}})},
            {"task_value", shape({{"operator_confirmed_useful_tasks", whole()}})}}));
  // Several drafts can come back from one request, so the answer is a list even when a single
  // ticker was asked for.
  ti("POST", "/analyze", shape({{"drafts", list(ref("TickerDraft"))}}));
  // Names what a confirmation created: the brief, its thesis, the sources, the catalysts and the
  // audit entries, all by id. Held in a constant because accepting a refresh creates the same set.
  const Json confirmed = shape({{"brief_id", str()},
                                {"thesis_id", str()},
                                {"source_ids", list(str())},
                                {"catalyst_ids", list(str())},
                                {"audit_ids", list(str())}});
  ti("POST", "/confirm", shape({{"result", confirmed}}));
  // The ids stand beside the draft they came from. field_origins appears here as a free object and
  // again inside the draft, where its form is given by the draft's own table.
  ti("GET", "/briefs/{brief_id}",
     shape({{"brief", shape({{"id", str()},
              {"version", whole()},
              {"thesis_id", str()},
              {"source_ids", list(str())},
              {"catalyst_ids", list(str())},
              {"confirmed_at", str()},
              {"draft", ref("TickerDraft")},
              {"field_origins", obj()}})}}));
  // The comparison lists what is new and what has gone on separate lines, so a client can show the
  // change without comparing two drafts. brief_id names the brief that was refreshed and
  // refresh_id the proposal; accepting needs both.
  ti("POST", "/refresh",
     shape({{"brief_id", str()},
            {"refresh_id", str()},
            {"draft", ref("TickerDraft")},
            {"comparison", shape({{"changed_thesis", flag()},
              {"previous_thesis", str()},
              {"proposed_thesis", str()},
              {"new_evidence_ids", list(str())},
              {"removed_or_stale_evidence_ids", list(str())},
              {"added_risks", list(str())},
              {"removed_risks", list(str())},
              {"added_catalysts", list(str())},
              {"removed_catalysts", list(str())}})}}));
  // Uses the result of a first confirmation unchanged and puts the two links to the past beside
  // it, so code that handles a confirmed brief works for both routes.
  ti("POST", "/refresh/accept",
     shape({{"result", confirmed}, {"accepted_refresh_id", anything()}, {"supersedes_brief_id", anything()}}));
  // cancelled can only be true, and says that the request was stopped here. Whether the provider
  // stopped as well is a separate key that takes any value, so an unknown outcome can be told from
  // yes and no.
  ti("POST", "/{request_id}/cancel",
     shape({{"request_id", str()}, {"cancelled", constant_true()}, {"cancelled_upstream", anything()}}));
  // Discarding answers with a fixed true, as cancelling does. A request that cannot be discarded
  // has to come back as a refusal.
  ti("DELETE", "/{request_id}", shape({{"request_id", str()}, {"discarded", constant_true()}}));
  // Downloads: the file's bytes.
  const Json text_file = str();
  // An answer of raw bytes is written as a string with the format "binary", which is how API
  // descriptions mark a file. Text files use plain str() and rely on their media type to say what
  // they are.
  const Json binary_file = JsonObject{{"type", "string"}, {"format", "binary"}};
  // The fifth value takes the place of the JSON default. route_responses uses it as the key of the
  // content object, so the file type shows in the description while the refusals of the same route
  // stay JSON.
  table.push_back({"GET", "/api/backups/export", 200, binary_file, "application/zip"});
  table.push_back({"GET", "/api/mobile/inbox/{capture_id}/photo", 200, binary_file, "image/jpeg"});
  table.push_back({"GET", "/api/weekly-review/calendar", 200, text_file, "text/calendar"});
  table.push_back({"GET", "/api/weekly-review/report", 200, text_file, "text/html"});
  // The three exports and the templates differ in their columns, which a schema for text cannot
  // express. They share one entry form, and the columns are not described here.
  for (const char* pattern : {"/api/income-summary/export", "/api/tax-export", "/api/import/template",
                                   "/api/import/history-template"}) {
    table.push_back({"GET", pattern, 200, text_file, "text/csv"});
  }
  // From here on the table is read-only: answers() keeps the one copy, and both public functions
  // search it from the front.
  return table;
}

const std::vector<RouteAnswer>& answers() {
  // Made on the first call, so the exchange specs and the word lists of other modules are read
  // then and not while globals are still being set up. An exchange added to the specs after that
  // moment would not appear.
  static const std::vector<RouteAnswer> table = route_answers();
  return table;
}

// Builds one entry of a responses object: a description and, under the media type, the schema. An
// entry with headers gets them from the caller afterwards, as a snapshot answer does in
// route_responses.
JsonObject response(std::string_view description, Json schema, std::string_view media_type = "application/json") {
  JsonObject content{{media_type, JsonObject{{"schema", std::move(schema)}}}};
  return JsonObject{{"description", description}, {"content", std::move(content)}};
}

// Adds the named shapes a schema refers to (and the ones they refer to).
void collect(const Json& schema, JsonObject& components) {
  if (const auto* object = schema.if_object()) {
    // The test for a string is needed because "$ref" could also be the name of a described
    // property, and its value would then be a schema object and not a target.
    if (const Json* reference = object->if_contains("$ref"); reference && reference->is_string()) {
      std::string_view target = reference->as_string();
      // References with another prefix are left alone, as they do not point into the named shapes.
      // For "#/components/schemas/Trade" the prefix is 21 characters long, and what follows it is
      // the name "Trade".
      if (target.substr(0, PREFIX.size()) == PREFIX) {
        std::string_view name = target.substr(PREFIX.size());
        // Skipping a name that is already present does two things: the work is done once even when
        // many routes share a shape, and the walk comes to an end if shapes refer to each other in
        // a circle. It also means the caller can pass the same components object for one route
        // after another and let it fill up.
        if (!components.contains(name)) {
          for (const auto& entry : shapes()) {
            if (entry.name == name) {
              // The shape is stored before its own references are followed. In the other order a
              // shape that leads back to itself would not be found by the test above, and the
              // calls would never end.
              components[name] = entry.schema;
              // Walks the entry in the shape table and not the copy just stored. Storing further
              // shapes can move the values inside components, and a reference into it would then
              // be invalid.
              collect(entry.schema, components);
            }
          }
        }
      }
    }
    // Goes through each member, whatever its keyword, so references are found under properties,
    // items, anyOf, allOf and additionalProperties alike, and a new keyword in the builders needs
    // no change here. Texts, numbers and flags are neither object nor array and end the walk.
    for (const auto& member : *object) collect(member.value(), components);
  } else if (const auto* array = schema.if_array()) {
    for (const auto& item : *array) collect(item, components);
  }
}

// The answer as sent: a snapshot answer (the control room's, a wheel or
// journal write's) in its sent form, whose rows a reader may hold.
Json sent_form(const Json& schema) {
  // Exactly one key is asked for, so this finds a bare reference and not an object that has a
  // snapshot somewhere inside. POST /api/decisions, with a decision and a snapshot, passes through
  // unchanged.
  if (const auto* object = schema.if_object(); object && object->size() == 1) {
    if (const Json* target = object->if_contains("$ref"); target && target->is_string()) {
      // Cuts the prefix off without testing for it, which is sound as long as the schemas in the
      // route table get their references from ref. A target shorter than the prefix would make
      // substr throw.
      const std::string_view name = std::string_view(target->as_string()).substr(PREFIX.size());
      for (std::string_view sent : SENT_FORMS)
        if (name == sent) return ref(std::string_view(std::string(name) + "Sent"));
    }
  }
  // The unchanged schema also serves as the sign for "not a snapshot answer": both callers compare
  // the result with what they passed in.
  return schema;
}

// The headers of an answer carrying a snapshot (held_snapshot.h).
JsonObject snapshot_answer_headers() {
  // Each header is described as text with a sentence. The view is copied into the JSON value, so
  // nothing has to outlive the call.
  auto text = [](std::string_view description) {
    return JsonObject{{"description", description}, {"schema", JsonObject{{"type", "string"}}}};
  };
  JsonObject headers;
  // The names come from the constants in held_snapshot.h, so the description follows if a header
  // is renamed. The sentences, however, write names such as X-Snapshot-Held out and would have to
  // be changed by hand.
  headers[std::string(SNAPSHOT_TAG_HEADER)] = text("The tag of the snapshot sent, to name in X-Snapshot-Held later.");
  headers[std::string(SNAPSHOT_ROWS_HEADER)] =
      text("Present when rows were left out: \"<held tag>;\" and, per row, the index of the held row it stands for, "
           "\"-\" for a row sent whole, or \"result\" for a row whose status is the write's result.");
  // This local hides the builder function of the same name until the end of the function, so
  // shape({...}) cannot be called below this line.
  JsonObject shape = text("\"figures\" when the rows were sent in that shape.");
  // Replaces the plain text schema that the helper set with one that allows a single word, because
  // this header has just one possible value, while the other two vary with the snapshot.
  shape["schema"] = JsonObject{{"type", "string"}, {"enum", JsonArray{std::string(SNAPSHOT_FIGURES_SHAPE)}}};
  headers[std::string(SNAPSHOT_SHAPE_HEADER)] = std::move(shape);
  return headers;
}

// The connectors' routes of one exchange ("/api/connectors/kraken/fetch")
// answer as those of every connector ("/api/connectors/{connector_id}/fetch").
std::string connector_pattern(std::string_view pattern) {
  // Hides the schema prefix of the same name inside this function, so the comparisons below are
  // about paths and not about references.
  constexpr std::string_view PREFIX = "/api/connectors/";
  // Other paths come back as they are. That includes "/api/connectors" itself, which lacks the
  // closing slash and is shorter than the prefix.
  if (pattern.substr(0, PREFIX.size()) != PREFIX) return std::string(pattern);
  // The search starts after the prefix, so it finds the slash that ends the connector's id. For
  // "/api/connectors/abc/fetch" the prefix takes 16 characters, the id runs from 16 to 18 and end
  // is 19.
  const std::size_t end = pattern.find('/', PREFIX.size());
  // A path that ends with the id has no action to keep, and is returned unchanged.
  if (end == std::string_view::npos) return std::string(pattern);
  // Puts the placeholder where the id was and keeps the rest: "/api/connectors/abc/fetch" gives
  // "/api/connectors/{connector_id}/fetch". A pattern that already holds the placeholder comes out
  // the same, so the function can be applied to any pattern without asking first.
  return std::string(PREFIX) + "{connector_id}" + std::string(pattern.substr(end));
}

}  // namespace

bool answers_snapshot(std::string_view method, std::string_view pattern) {
  // Worked out once before the loop, as it depends on the pattern asked for and not on the entry.
  const std::string general = connector_pattern(pattern);
  for (const auto& answer : answers()) {
    if (answer.method == method && (answer.pattern == pattern || answer.pattern == general)) {
      // Decides at the first match and does not look further, even when the answer is no, so that
      // it agrees with the entry route_responses would describe. A route answers a snapshot
      // exactly when sent_form changes its schema, which keeps the list of such answers in
      // SENT_FORMS alone.
      return sent_form(answer.schema) != answer.schema;
    }
  }
  // A route that the table does not describe counts as one without a snapshot.
  return false;
}

std::optional<JsonObject> route_responses(std::string_view method, std::string_view pattern, bool guarded,
                                          JsonObject& components) {
  // Kept beside the original pattern because both are needed: the exact one finds an exchange's
  // own fetch entry, and the general one finds the entries that all connectors share, such as
  // credentials.
  const std::string general = connector_pattern(pattern);
  for (const auto& answer : answers()) {
    // The same match as in answers_snapshot, turned round to skip what does not fit. The two
    // conditions have to change together, or a route could send snapshot headers that its
    // description does not mention. Because of the order in the table, an exchange's fetch meets
    // its own entry before the general one.
    if (answer.method != method || (answer.pattern != pattern && answer.pattern != general)) continue;
    JsonObject responses;
    Json sent = sent_form(answer.schema);
    // Has to be read before the next line, which moves `sent` away. The comparison is by content,
    // so it is true just when sent_form put another reference in place.
    const bool snapshot = sent != answer.schema;
    JsonObject success = response("The answer of the route.", std::move(sent), answer.media_type);
    if (snapshot) success["headers"] = snapshot_answer_headers();
    // The keys of a responses object are texts, so the status 200 becomes "200". The refusals
    // below use ranges such as "4XX" and so cannot clash with it.
    responses[std::to_string(answer.status)] = std::move(success);
    // A refusal may come in the service's own envelope or in the framework's body with a detail,
    // so both are allowed. It is kept in a variable for the 4XX entry; the 404 of a guarded route
    // needs a third choice and builds its own.
    Json refusal = any_of({ref("ErrorEnvelope"), ref("Detail")});
    // The caller says whether the route sits behind a feature switch. An exact code goes before a
    // range in an API description, so this 404 takes the place of "4XX" for that status, and it
    // has to repeat the two usual refusals: an ordinary "not found" also arrives with it.
    if (guarded) {
      responses["404"] = response("Not found, or the feature is switched off in Settings.",
                                  any_of({ref("FeatureOff"), ref("ErrorEnvelope"), ref("Detail")}));
    }
    responses["4XX"] = response("A refusal in the error envelope, or {\"detail\": ...}.", refusal);
    // A broker or exchange that failed answers in the framework's plain body.
    if (answer.method == "POST" && (general == "/api/connectors/{connector_id}/fetch" ||
                                    general == "/api/connectors/{connector_id}/sign-in/finish")) {
      // An exact entry again, taking the place of the "5XX" range for this status, because the
      // body has a detail and not the envelope. The condition tests the general pattern, so the
      // fetch of each exchange is covered along with that of the brokers.
      responses["502"] = response("The broker or exchange failed: {\"detail\": <sentence>}.", ref("Detail"));
    }
    // Set for each route, whatever its media type, so a failed download is described as JSON
    // although its success is a file.
    responses["5XX"] = response("A failure in the error envelope.", ref("ErrorEnvelope"));
    // Comes last on purpose: it walks the finished object, so the shapes used by the refusals are
    // gathered as well as that of the success. For a wheel write these include the sent form, the
    // whole form and the shapes inside them. Existing components are kept, and new ones are added
    // beside them.
    collect(Json(responses), components);
    return responses;
  }
  // No entry fits, which is not the same as an empty set of responses: the caller can tell a route
  // that has no description here, and nothing has been added to its components.
  return std::nullopt;
}

}  // namespace marrowkit::service
