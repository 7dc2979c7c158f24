/*
 * Holds the analysis request's table and its consent rules, and wraps the research ledger's
 * validators so that refusals surface as one exception type. The disclosure and the comparison are
 * built from JSON already in validated form. The comparison validates both drafts itself and then
 * reduces lists to sorted text sets, whose differences become the diff. Nothing changes after
 * start-up except two schemas that are built on first use and then shared.
 */
#include "marrowkit/intelligence/schemas.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/json_schema.h"
#include "marrowkit/core/text.h"
#include "marrowkit/intelligence/messages.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::intelligence {

const std::vector<std::string_view> WEB_PROVIDERS = {"openai", "openrouter"};
// These words appear as they stand, in this order, in the consent disclosure.
const std::vector<std::string_view> PRIVATE_POSITION_FIELDS = {"holdings", "quantities", "cost basis", "notes",
                                                               "saved research"};

std::string IntelligenceValidationError::message() const {
  // An error can be built without issues, in which case what() supplies the text; front() on an
  // empty list would be undefined.
  return issues().empty() ? std::string(what()) : issues().front().message;
}

namespace {

using research::choice_of;
using research::ticker_field;
using research::up_to;

// Turns a general schema refusal into this module's type, keeping its issues. The derived type is
// caught first because it is also a SchemaError and the second handler would otherwise rebuild it.
JsonObject validated(const Schema& schema, const Json& value) {
  try {
    return validate_json(schema, value).value;
  } catch (const IntelligenceValidationError&) {
    throw;
  } catch (const SchemaError& error) {
    throw IntelligenceValidationError(error.issues());
  }
}

// Texts of a set, sorted by code point (UTF-8 byte order is code point order).
using TextSet = std::set<std::string>;

TextSet as_set(const std::vector<std::string>& texts) { return TextSet(texts.begin(), texts.end()); }

// Expects a validated draft, since list items are taken as objects without a check. A catalyst
// whose description is missing or not an object is skipped.
TextSet catalyst_texts(const JsonObject& draft) {
  TextSet out;
  for (const Json& item : find_list_or_empty(draft, "catalysts")) {
    const Json* description = find_member(item.get_object(), "description");
    if (description && description->is_object()) out.insert(text_or_empty(description->get_object(), "text"));
  }
  return out;
}

TextSet evidence_ids_of(const JsonObject& draft) {
  TextSet out;
  for (const Json& item : find_list_or_empty(draft, "sources")) out.insert(text_or_empty(item.get_object(), "evidence_id"));
  return out;
}

// One-way difference: {a, b} against {b, c} gives [a]. Callers swap the arguments to get the
// removed side. The result is sorted because the set is walked in order.
JsonArray only_in(const TextSet& left, const TextSet& right) {
  JsonArray out;
  for (const std::string& text : left) {
    if (!right.contains(text)) out.emplace_back(text);
  }
  return out;
}

// Difference in both directions. The hits are gathered in a third set because appending one side
// after the other would break the sort: {b} against {a} must give [a, b].
JsonArray in_exactly_one(const TextSet& left, const TextSet& right) {
  TextSet both;
  for (const std::string& text : left) {
    if (!right.contains(text)) both.insert(text);
  }
  for (const std::string& text : right) {
    if (!left.contains(text)) both.insert(text);
  }
  JsonArray out;
  for (const std::string& text : both) out.emplace_back(text);
  return out;
}

// An absent thesis reads as an empty string, so two drafts without one compare as equal.
std::string thesis_of(const JsonObject& draft) {
  const Json* thesis = find_member(draft, "one_sentence_thesis");
  return thesis && thesis->is_object() ? text_or_empty(thesis->get_object(), "text") : std::string();
}

}  // namespace

const Schema& analysis_request_schema() {
  // Built once, on the first call; C++ guarantees that concurrent first calls wait for that one
  // construction. The rules after the field list judge the object as a whole, and their order
  // decides which refusal is listed first.
  static const Schema schema(
      "AnalysisRequest",
      {text("request_id").len(1, 128).def("pending"),
       [] {
         Field f = list_of("tickers", ticker_field("tickers")).items(1, 10).size_messages(
             std::string(NO_TICKERS), std::string(TOO_MANY_TICKERS));
         // Repeats are dropped by comparing normalised tickers, so "aapl" and "  AAPL " become
         // one. The size limit counts the list as sent: eleven entries are refused even if they
         // name only two tickers.
         f.dedupe = Field::Dedupe::exact;
         return f;
       }(),
       choice_of("analysis_provider", PROVIDER_NAMES), text("model").len(1, 300),
       boolean("public_web_enabled").def(false), choice_of("web_provider", WEB_PROVIDERS).opt(),
       text("web_model").len(1, 300).opt(), boolean("live_market_data_enabled").def(false),
       boolean("include_position_context").def(false), boolean("remote_ollama_confirmed").def(false),
       up_to(list_of("local_evidence", object("local_evidence")), 100), object("position_context").opt()},
      true,
      {[](const JsonObject& r) -> std::optional<std::string> {
         // Comes before the model rule, so a request with web access and neither value is told
         // about the provider first.
         if (flag_or_false(r, "public_web_enabled") && !is_set(r, "web_provider")) return std::string(WEB_PROVIDER_NEEDED);
         return std::nullopt;
       },
       [](const JsonObject& r) -> std::optional<std::string> {
         if (flag_or_false(r, "public_web_enabled") && !is_set(r, "web_model")) return std::string(WEB_MODEL_NEEDED);
         return std::nullopt;
       },
       [](const JsonObject& r) -> std::optional<std::string> {
         // The reverse case: a web provider named while web access is off is refused, not silently
         // ignored.
         if (!flag_or_false(r, "public_web_enabled") && is_set(r, "web_provider")) {
           return std::string(WEB_PROVIDER_WITHOUT_WEB);
         }
         return std::nullopt;
       },
       [](const JsonObject& r) -> std::optional<std::string> {
         if (!flag_or_false(r, "public_web_enabled") && is_set(r, "web_model")) return std::string(WEB_MODEL_WITHOUT_WEB);
         return std::nullopt;
       },
       [](const JsonObject& r) -> std::optional<std::string> {
         // Position data must not come along without the flag. The flag without data is accepted.
         if (is_set(r, "position_context") && !flag_or_false(r, "include_position_context")) {
           return std::string(POSITION_CONTEXT_WITHOUT_CONSENT);
         }
         return std::nullopt;
       }});
  return schema;
}

JsonObject validate_analysis_request(const Json& request) { return validated(analysis_request_schema(), request); }
JsonObject validate_evidence_item(const Json& item) { return validated(evidence_item_schema(), item); }
JsonObject validate_usage(const Json& usage) { return validated(usage_schema(), usage); }

Json validate_provider_draft(const Json& payload) {
  try {
    // The ledger throws its own refusal type; translating it here lets callers catch a single one
    // for requests and drafts alike.
    return research::validate_brief_draft(payload);
  } catch (const research::BriefDraftRefused& refused) {
    throw IntelligenceValidationError(refused.issues());
  }
}

const Json& draft_json_schema() {
  static const Json schema = json_schema(draft_schema());
  return schema;
}

Json consent_disclosure(const JsonObject& request) {
  JsonArray services;
  // Both the flag and the provider are needed before a service is named, for example "openrouter
  // web research".
  if (flag_or_false(request, "public_web_enabled") && is_set(request, "web_provider")) {
    services.emplace_back(text_or_empty(request, "web_provider") + " web research");
  }
  if (flag_or_false(request, "live_market_data_enabled")) services.emplace_back("existing market-data provider");
  JsonArray private_fields;
  // Depends on the flag alone, so the fields are disclosed even when the request carries no
  // position context yet.
  if (flag_or_false(request, "include_position_context")) {
    for (auto field : PRIVATE_POSITION_FIELDS) private_fields.emplace_back(field);
  }
  JsonObject out;
  out["analysis_provider"] = text_or_empty(request, "analysis_provider");
  out["model"] = text_or_empty(request, "model");
  out["retrieval_services"] = std::move(services);
  out["tickers"] = find_list_or_empty(request, "tickers");
  out["private_fields_leaving_mac"] = std::move(private_fields);
  return out;
}

Json compare_intelligence_drafts(const Json& confirmed, const Json& refreshed) {
  // Validating first fills in defaults, so a draft that omits catalysts compares like one with an
  // empty list. A refusal of either draft throws before any part of the diff exists.
  const Json before_json = validate_provider_draft(confirmed);
  const Json after_json = validate_provider_draft(refreshed);
  // These references point into the two Json values above, which must stay alive and unchanged
  // until the diff is complete.
  const JsonObject& before = before_json.get_object();
  const JsonObject& after = after_json.get_object();
  const std::string previous = thesis_of(before);
  const std::string proposed = thesis_of(after);
  JsonObject out;
  out["ticker"] = text_or_empty(after, "ticker");
  out["confirmed_request_id"] = text_or_empty(before, "request_id");
  out["refresh_request_id"] = text_or_empty(after, "request_id");
  out["new_evidence_ids"] = only_in(evidence_ids_of(after), evidence_ids_of(before));
  out["removed_or_stale_evidence_ids"] = only_in(evidence_ids_of(before), evidence_ids_of(after));
  // Facts are matched by their full text, so a reworded fact appears twice in one list, once in
  // the old wording and once in the new.
  out["changed_facts"] = in_exactly_one(as_set(texts_in_maps_of(before, "verified_facts", "text")), as_set(texts_in_maps_of(after, "verified_facts", "text")));
  // Only the text is compared; a thesis with the same words but other evidence or attribution
  // counts as unchanged.
  out["changed_thesis"] = previous != proposed;
  out["previous_thesis"] = previous;
  out["proposed_thesis"] = proposed;
  out["added_catalysts"] = only_in(catalyst_texts(after), catalyst_texts(before));
  out["removed_catalysts"] = only_in(catalyst_texts(before), catalyst_texts(after));
  // Each row names a list in the draft and the two output keys for it. Another list of claims can
  // be compared by adding a row.
  for (auto [key, added, removed] : {std::tuple{"material_risks", "added_risks", "removed_risks"},
                                     std::tuple{"invalidation_events", "added_invalidations", "removed_invalidations"}}) {
    TextSet b = as_set(texts_in_maps_of(before, key, "text")), a = as_set(texts_in_maps_of(after, key, "text"));
    out[added] = only_in(a, b);
    out[removed] = only_in(b, a);
  }
  out["proposed_draft"] = after_json;
  // Constant: comparing two drafts accepts nothing.
  out["accepted"] = false;
  return out;
}

}  // namespace marrowkit::intelligence
