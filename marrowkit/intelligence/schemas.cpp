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

const std::vector<std::string_view> PROVIDER_NAMES = {"openai", "openrouter", "ollama"};
const std::vector<std::string_view> WEB_PROVIDERS = {"openai", "openrouter"};
const std::vector<std::string_view> ATTRIBUTIONS = {"evidence", "ai_interpretation", "user_input", "unverified"};
const std::vector<std::string_view> CONFIDENCES = {"high", "moderate", "low", "unknown"};
const std::vector<std::string_view> EVIDENCE_SOURCE_TYPES = {
    "primary_filing", "earnings_transcript", "company_release", "reputable_news", "public_web",
    "market_data",    "local_research",      "user_input",      "other"};
const std::vector<std::string_view> VERIFICATION_STATES = {"verified", "single_source", "conflicting", "unverified",
                                                           "missing"};
const std::vector<std::string_view> CATALYST_STATUSES = {"expected", "confirmed", "completed", "uncertain"};
const std::vector<std::string_view> FIELD_ORIGINS = {"generated", "edited", "user_authored"};
const std::vector<std::string_view> DRAFT_FIELDS = {
    "request_id",      "ticker",          "asset_identity",      "generated_at",
    "evidence_as_of",  "analysis_provider", "requested_model",   "returned_model",
    "retrieval_providers", "sources",     "verified_facts",      "uncertain_or_missing_facts",
    "one_sentence_thesis", "portfolio_role", "time_horizon",     "key_drivers",
    "assumptions",     "bull_case",       "base_case",           "bear_case",
    "material_risks",  "catalysts",       "invalidation_events", "what_to_watch",
    "unresolved_questions", "confidence", "generation_warnings", "usage",
    "field_origins"};
const std::vector<std::string_view> PRIVATE_POSITION_FIELDS = {"holdings", "quantities", "cost basis", "notes",
                                                               "saved research"};

std::string IntelligenceValidationError::message() const {
  return issues().empty() ? std::string(what()) : issues().front().message;
}

namespace {

Field choice_of(std::string name, const std::vector<std::string_view>& values) {
  Field f = choice(std::move(name), {});
  for (auto v : values) f.choices.emplace_back(v);
  return f;
}

Field ticker_field(std::string name) {
  return normalised(std::move(name), [](std::string_view text) { return app::normalize_ticker(text); },
                    std::string(app::TICKER_MESSAGE));
}

// A list with at most `high` entries, empty by default.
Field up_to(const Field& list, std::size_t high) { return list.max_items(high).def(JsonArray{}); }

Field claim(std::string name) { return nested(std::move(name), claim_schema()); }
Field claims(std::string name, std::size_t low, std::size_t high) {
  Field f = list_of(name, claim(name));
  return low == 0 ? up_to(f, high) : f.items(low, high);
}

bool flag(const JsonObject& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value && value->is_bool() && value->get_bool();
}

bool present(const JsonObject& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value && !value->is_null();
}

const JsonArray& array_member(const JsonObject& object, std::string_view key) {
  static const JsonArray empty;
  const Json* value = find_member(object, key);
  return value && value->is_array() ? value->get_array() : empty;
}

std::string filled(std::string_view sentence, std::string_view id) { return replace_placeholder(sentence, "{id}", id); }

// Every claim of a valid draft, in the order its citations are checked.
std::vector<const JsonObject*> claims_in_order(const JsonObject& draft) {
  std::vector<const JsonObject*> out;
  auto one = [&](const Json* value) {
    if (value && value->is_object()) out.push_back(&value->get_object());
  };
  auto many = [&](std::string_view key) {
    for (const Json& item : array_member(draft, key)) one(&item);
  };
  auto scenario = [&](std::string_view key) {
    const Json* value = find_member(draft, key);
    if (!value || !value->is_object()) return;
    one(find_member(value->get_object(), "summary"));
    for (const Json& item : array_member(value->get_object(), "conditions")) one(&item);
  };
  many("verified_facts");
  many("uncertain_or_missing_facts");
  one(find_member(draft, "one_sentence_thesis"));
  one(find_member(draft, "time_horizon"));
  many("key_drivers");
  many("assumptions");
  scenario("bull_case");
  scenario("base_case");
  scenario("bear_case");
  many("material_risks");
  for (const Json& catalyst : array_member(draft, "catalysts")) {
    if (catalyst.is_object()) one(find_member(catalyst.get_object(), "description"));
  }
  many("invalidation_events");
  many("what_to_watch");
  many("unresolved_questions");
  one(find_member(draft, "portfolio_role"));
  return out;
}

std::optional<std::string> whole_draft_rule(const JsonObject& draft) {
  const JsonArray& sources = array_member(draft, "sources");
  std::set<std::string, std::less<>> ids;
  for (const Json& source : sources) {
    if (!ids.insert(text_or_empty(source.get_object(), "evidence_id")).second) {
      return std::string(EVIDENCE_IDS_NOT_UNIQUE);
    }
  }
  const std::string ticker = text_or_empty(draft, "ticker");
  for (const Json& source : sources) {
    if (text_or_empty(source.get_object(), "ticker") != ticker) {
      return filled(EVIDENCE_OTHER_TICKER, text_or_empty(source.get_object(), "evidence_id"));
    }
  }
  for (const JsonObject* claim : claims_in_order(draft)) {
    std::set<std::string> unknown;
    for (const Json& id : array_member(*claim, "evidence_ids")) {
      if (id.is_string() && !ids.contains(std::string_view(id.get_string()))) unknown.emplace(id.get_string());
    }
    if (!unknown.empty()) return filled(CLAIM_UNKNOWN_EVIDENCE, *unknown.begin());
  }
  return std::nullopt;
}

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

TextSet texts_of_claims(const JsonObject& draft, std::string_view key) {
  TextSet out;
  for (const Json& item : array_member(draft, key)) out.insert(text_or_empty(item.get_object(), "text"));
  return out;
}

TextSet catalyst_texts(const JsonObject& draft) {
  TextSet out;
  for (const Json& item : array_member(draft, "catalysts")) {
    const Json* description = find_member(item.get_object(), "description");
    if (description && description->is_object()) out.insert(text_or_empty(description->get_object(), "text"));
  }
  return out;
}

TextSet evidence_ids_of(const JsonObject& draft) {
  TextSet out;
  for (const Json& item : array_member(draft, "sources")) out.insert(text_or_empty(item.get_object(), "evidence_id"));
  return out;
}

JsonArray only_in(const TextSet& left, const TextSet& right) {
  JsonArray out;
  for (const std::string& text : left) {
    if (!right.contains(text)) out.emplace_back(text);
  }
  return out;
}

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

std::string thesis_of(const JsonObject& draft) {
  const Json* thesis = find_member(draft, "one_sentence_thesis");
  return thesis && thesis->is_object() ? text_or_empty(thesis->get_object(), "text") : std::string();
}

}  // namespace

const Schema& claim_schema() {
  static const Schema schema = [] {
    Field ids = up_to(list_of("evidence_ids", text("evidence_ids")), 100);
    ids.dedupe = Field::Dedupe::exact;  // first kept, order kept; blanks are left to the citation check
    return Schema("IntelligenceClaim",
                  {text("text").len(1, 4000), ids, choice_of("attribution", ATTRIBUTIONS)}, true,
                  {[](const JsonObject& c) -> std::optional<std::string> {
                    if (text_or_empty(c, "attribution") == "evidence" && array_member(c, "evidence_ids").empty()) {
                      return std::string(EVIDENCE_NEEDS_IDS);
                    }
                    return std::nullopt;
                  }});
  }();
  return schema;
}

const Schema& scenario_schema() {
  static const Schema schema("IntelligenceScenario", {claim("summary"), claims("conditions", 1, 50)});
  return schema;
}

const Schema& catalyst_schema() {
  static const Schema schema("IntelligenceCatalyst", {claim("description"), date("event_date").opt(),
                                                      choice_of("status", CATALYST_STATUSES)});
  return schema;
}

const Schema& usage_schema() {
  static const Schema schema(
      "UsageMetadata",
      {integer("input_tokens").ge(Decimal(0)).opt(), integer("output_tokens").ge(Decimal(0)).opt(),
       integer("total_tokens").ge(Decimal(0)).opt(), number("cost").ge(Decimal(0)).opt(),
       text("currency").max_len(8).opt(), boolean("is_estimate").def(false)});
  return schema;
}

const Schema& section_confidence_schema() {
  static const Schema schema("SectionConfidence",
                             {choice_of("thesis", CONFIDENCES), choice_of("scenarios", CONFIDENCES),
                              choice_of("risks", CONFIDENCES), choice_of("catalysts", CONFIDENCES)});
  return schema;
}

const Schema& evidence_item_schema() {
  static const Schema schema(
      "EvidenceItem",
      {text("evidence_id").len(1, 160), ticker_field("ticker"), text("canonical_url").max_len(4000).opt(),
       text("title").len(1, 500), text("publisher").len(1, 300), datetime("publication_time").opt(),
       datetime("retrieval_time"), choice_of("source_type", EVIDENCE_SOURCE_TYPES), text("excerpt").len(1, 4000),
       datetime("market_data_timestamp").opt(), text("currency").len(3, 8).opt(),
       choice_of("verification_state", VERIFICATION_STATES), text("retrieved_by").len(1, 80)},
      true,
      {[](const JsonObject& item) -> std::optional<std::string> {
        if (!present(item, "canonical_url")) return std::nullopt;
        const std::string url = text_or_empty(item, "canonical_url");
        if (!url.starts_with("https://") && !url.starts_with("http://")) return std::string(EVIDENCE_URL_SCHEME);
        return std::nullopt;
      }});
  return schema;
}

const Schema& analysis_request_schema() {
  static const Schema schema(
      "AnalysisRequest",
      {text("request_id").len(1, 128).def("pending"),
       [] {
         Field f = list_of("tickers", ticker_field("tickers")).items(1, 10).size_messages(
             std::string(NO_TICKERS), std::string(TOO_MANY_TICKERS));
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
         if (flag(r, "public_web_enabled") && !present(r, "web_provider")) return std::string(WEB_PROVIDER_NEEDED);
         return std::nullopt;
       },
       [](const JsonObject& r) -> std::optional<std::string> {
         if (flag(r, "public_web_enabled") && !present(r, "web_model")) return std::string(WEB_MODEL_NEEDED);
         return std::nullopt;
       },
       [](const JsonObject& r) -> std::optional<std::string> {
         if (!flag(r, "public_web_enabled") && present(r, "web_provider")) {
           return std::string(WEB_PROVIDER_WITHOUT_WEB);
         }
         return std::nullopt;
       },
       [](const JsonObject& r) -> std::optional<std::string> {
         if (!flag(r, "public_web_enabled") && present(r, "web_model")) return std::string(WEB_MODEL_WITHOUT_WEB);
         return std::nullopt;
       },
       [](const JsonObject& r) -> std::optional<std::string> {
         if (present(r, "position_context") && !flag(r, "include_position_context")) {
           return std::string(POSITION_CONTEXT_WITHOUT_CONSENT);
         }
         return std::nullopt;
       }});
  return schema;
}

const Schema& draft_schema() {
  static const Schema schema(
      std::string(DRAFT_SCHEMA_TITLE),
      {text("request_id").len(1, 128),
       ticker_field("ticker"),
       text("asset_identity").len(1, 300),
       datetime("generated_at"),
       datetime("evidence_as_of"),
       choice_of("analysis_provider", PROVIDER_NAMES),
       text("requested_model").len(1, 300),
       text("returned_model").len(1, 300),
       up_to(list_of("retrieval_providers", text("retrieval_providers")), 10),
       up_to(list_of("sources", nested("sources", evidence_item_schema())), 100),
       claims("verified_facts", 0, 100),
       claims("uncertain_or_missing_facts", 0, 100),
       claim("one_sentence_thesis"),
       claim("portfolio_role").opt(),
       claim("time_horizon"),
       claims("key_drivers", 1, 100),
       claims("assumptions", 1, 100),
       nested("bull_case", scenario_schema()),
       nested("base_case", scenario_schema()),
       nested("bear_case", scenario_schema()),
       claims("material_risks", 1, 100),
       up_to(list_of("catalysts", nested("catalysts", catalyst_schema())), 100),
       claims("invalidation_events", 1, 100),
       claims("what_to_watch", 1, 100),
       claims("unresolved_questions", 0, 100),
       nested("confidence", section_confidence_schema()),
       up_to(list_of("generation_warnings", text("generation_warnings")), 100),
       nested("usage", usage_schema()),
       map_of("field_origins", choice_of("field_origins", FIELD_ORIGINS)).def(JsonObject{})},
      true, {whole_draft_rule});
  return schema;
}

JsonObject validate_analysis_request(const Json& request) { return validated(analysis_request_schema(), request); }
JsonObject validate_evidence_item(const Json& item) { return validated(evidence_item_schema(), item); }
JsonObject validate_usage(const Json& usage) { return validated(usage_schema(), usage); }

Json validate_provider_draft(const Json& payload) {
  if (!payload.is_object()) {
    throw IntelligenceValidationError({SchemaIssue{{}, std::string(NOT_A_STRUCTURED_OBJECT)}});
  }
  return validated(draft_schema(), payload);
}

const Json& draft_json_schema() {
  static const Json schema = json_schema(draft_schema());
  return schema;
}

Json consent_disclosure(const JsonObject& request) {
  JsonArray services;
  if (flag(request, "public_web_enabled") && present(request, "web_provider")) {
    services.emplace_back(text_or_empty(request, "web_provider") + " web research");
  }
  if (flag(request, "live_market_data_enabled")) services.emplace_back("existing market-data provider");
  JsonArray private_fields;
  if (flag(request, "include_position_context")) {
    for (auto field : PRIVATE_POSITION_FIELDS) private_fields.emplace_back(field);
  }
  JsonObject out;
  out["analysis_provider"] = text_or_empty(request, "analysis_provider");
  out["model"] = text_or_empty(request, "model");
  out["retrieval_services"] = std::move(services);
  out["tickers"] = array_member(request, "tickers");
  out["private_fields_leaving_mac"] = std::move(private_fields);
  return out;
}

Json compare_intelligence_drafts(const Json& confirmed, const Json& refreshed) {
  const Json before_json = validate_provider_draft(confirmed);
  const Json after_json = validate_provider_draft(refreshed);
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
  out["changed_facts"] = in_exactly_one(texts_of_claims(before, "verified_facts"), texts_of_claims(after, "verified_facts"));
  out["changed_thesis"] = previous != proposed;
  out["previous_thesis"] = previous;
  out["proposed_thesis"] = proposed;
  out["added_catalysts"] = only_in(catalyst_texts(after), catalyst_texts(before));
  out["removed_catalysts"] = only_in(catalyst_texts(before), catalyst_texts(after));
  for (auto [key, added, removed] : {std::tuple{"material_risks", "added_risks", "removed_risks"},
                                     std::tuple{"invalidation_events", "added_invalidations", "removed_invalidations"}}) {
    TextSet b = texts_of_claims(before, key), a = texts_of_claims(after, key);
    out[added] = only_in(a, b);
    out[removed] = only_in(b, a);
  }
  out["proposed_draft"] = after_json;
  out["accepted"] = false;
  return out;
}

}  // namespace marrowkit::intelligence
