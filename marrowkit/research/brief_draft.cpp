/*
 * Defines the strict shape of an intelligence draft as schema tables and checks JSON values
 * against them. The small schemas for claims, scenarios, catalysts, usage, confidence and evidence
 * are nested into the draft schema, and closed word lists feed the choice fields. Claims and
 * evidence items carry a rule of their own, while whole_draft_rule looks across the draft, so that
 * cited evidence exists and belongs to the draft's ticker. validate_brief_draft is the entry for a
 * complete draft and goes through validate_draft_part, which turns schema errors into
 * BriefDraftRefused. Each schema is a function-local static, built on first use and shared by
 * later calls.
 */
#include "marrowkit/research/brief_draft.h"

#include <optional>
#include <set>
#include <string>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/research/messages.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::research {

const std::vector<std::string_view> PROVIDER_NAMES = {"openai", "openrouter", "ollama"};
const std::vector<std::string_view> ATTRIBUTIONS = {"evidence", "ai_interpretation", "user_input", "unverified"};
const std::vector<std::string_view> CONFIDENCES = {"high", "moderate", "low", "unknown"};
const std::vector<std::string_view> EVIDENCE_SOURCE_TYPES = {
    "primary_filing", "earnings_transcript", "company_release", "reputable_news", "public_web",
    "market_data",    "local_research",      "user_input",      "other"};
const std::vector<std::string_view> VERIFICATION_STATES = {"verified", "single_source", "conflicting", "unverified",
                                                           "missing"};
const std::vector<std::string_view> CATALYST_STATUSES = {"expected", "confirmed", "completed", "uncertain"};
const std::vector<std::string_view> FIELD_ORIGINS = {"generated", "edited", "user_authored"};
// The same 29 names in the same order as the table in draft_schema; a field added to one has to be
// added to the other.
const std::vector<std::string_view> DRAFT_FIELDS = {
    "request_id",      "ticker",          "asset_identity",      "generated_at",
    "evidence_as_of",  "analysis_provider", "requested_model",   "returned_model",
    "retrieval_providers", "sources",     "verified_facts",      "uncertain_or_missing_facts",
    "one_sentence_thesis", "portfolio_role", "time_horizon",     "key_drivers",
    "assumptions",     "bull_case",       "base_case",           "bear_case",
    "material_risks",  "catalysts",       "invalidation_events", "what_to_watch",
    "unresolved_questions", "confidence", "generation_warnings", "usage",
    "field_origins"};

// Copies the words into the field, so a table keeps its own choices and does not refer back to the
// list.
Field choice_of(std::string name, const std::vector<std::string_view>& values) {
  Field f = choice(std::move(name), {});
  for (auto v : values) f.choices.emplace_back(v);
  return f;
}

Field ticker_field(std::string name) {
  return normalised(std::move(name), [](std::string_view text) { return app::normalize_ticker(text); },
                    std::string(app::TICKER_MESSAGE));
}

// The empty default makes the field optional: a value without it reads as an empty list.
Field up_to(const Field& list, std::size_t high) { return list.max_items(high).def(JsonArray{}); }

namespace {

Field claim(std::string name) { return nested(std::move(name), claim_schema()); }
// A lower bound of 0 gives the list an empty default; from 1 up no default is set here. So
// verified_facts may be left out, while key_drivers needs 1 to 100 claims.
Field claims(std::string name, std::size_t low, std::size_t high) {
  Field f = list_of(name, claim(name));
  return low == 0 ? up_to(f, high) : f.items(low, high);
}

std::string filled(std::string_view sentence, std::string_view id) { return replace_placeholder(sentence, "{id}", id); }

// Every claim of a valid draft, in the order its citations are checked.
std::vector<const JsonObject*> claims_in_order(const JsonObject& draft) {
  // The pointers lead into draft and are good only while it lives unchanged. The order decides
  // which claim's failure is reported when several cite unknown ids; portfolio_role comes last
  // here, unlike its place in the table.
  std::vector<const JsonObject*> out;
  auto one = [&](const Json* value) {
    // Absent and null claims are skipped, which portfolio_role may be.
    if (value && value->is_object()) out.push_back(&value->get_object());
  };
  auto many = [&](std::string_view key) {
    for (const Json& item : find_list_or_empty(draft, key)) one(&item);
  };
  auto scenario = [&](std::string_view key) {
    const Json* value = find_member(draft, key);
    if (!value || !value->is_object()) return;
    one(find_member(value->get_object(), "summary"));
    for (const Json& item : find_list_or_empty(value->get_object(), "conditions")) one(&item);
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
  for (const Json& catalyst : find_list_or_empty(draft, "catalysts")) {
    if (catalyst.is_object()) one(find_member(catalyst.get_object(), "description"));
  }
  many("invalidation_events");
  many("what_to_watch");
  many("unresolved_questions");
  one(find_member(draft, "portfolio_role"));
  return out;
}

// Checks unique ids, then tickers, then citations, and returns the first failure, so a draft that
// breaks several rules reports one of them. An empty source list passes the first two checks, and
// then a claim that cites an id fails.
std::optional<std::string> whole_draft_rule(const JsonObject& draft) {
  const JsonArray& sources = find_list_or_empty(draft, "sources");
  // The transparent std::less<> lets contains take a string_view without building a string.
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
    // The set is sorted, so a claim citing the unknown ids "e9" and "e3" is reported with "e3",
    // whatever their order in the claim.
    std::set<std::string> unknown;
    for (const Json& id : find_list_or_empty(*claim, "evidence_ids")) {
      if (id.is_string() && !ids.contains(std::string_view(id.get_string()))) unknown.emplace(id.get_string());
    }
    if (!unknown.empty()) return filled(CLAIM_UNKNOWN_EVIDENCE, *unknown.begin());
  }
  return std::nullopt;
}

}  // namespace

const Schema& claim_schema() {
  static const Schema schema = [] {
    Field ids = up_to(list_of("evidence_ids", text("evidence_ids")), 100);
    ids.dedupe = Field::Dedupe::exact;  // first kept, order kept; blanks are left to the citation check
    return Schema("IntelligenceClaim",
                  {text("text").len(1, 4000), ids, choice_of("attribution", ATTRIBUTIONS)}, true,
                  {[](const JsonObject& c) -> std::optional<std::string> {
                    // Evidence is the one attribution that needs a citation; the other three may
                    // come with an empty list.
                    if (text_or_empty(c, "attribution") == "evidence" && find_list_or_empty(c, "evidence_ids").empty()) {
                      return std::string(EVIDENCE_NEEDS_IDS);
                    }
                    return std::nullopt;
                  }});
  }();
  return schema;
}

// A scenario needs at least one condition; the confirmation joins their texts into the trigger of
// the thesis case.
const Schema& scenario_schema() {
  static const Schema schema("IntelligenceScenario", {claim("summary"), claims("conditions", 1, 50)});
  return schema;
}

// event_date may be missing or null here; the confirmation then makes no catalyst record for it.
const Schema& draft_catalyst_schema() {
  static const Schema schema("IntelligenceCatalyst", {claim("description"), date("event_date").opt(),
                                                      choice_of("status", CATALYST_STATUSES)});
  return schema;
}

const Schema& usage_schema() {
  // Token counts and cost may be absent, but a given one cannot be negative; is_estimate counts as
  // false when left out.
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
        // The scheme test is case-sensitive and applies to every non-null value, so an empty URL
        // text is refused too; an item without a URL has to leave it out or send null.
        const Json* given = find_member(item, "canonical_url");
        if (!given || given->is_null()) return std::nullopt;
        const std::string url = text_or_empty(item, "canonical_url");
        if (!url.starts_with("https://") && !url.starts_with("http://")) return std::string(EVIDENCE_URL_SCHEME);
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
       up_to(list_of("catalysts", nested("catalysts", draft_catalyst_schema())), 100),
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

JsonObject validate_draft_part(const Schema& schema, const Json& value) {
  try {
    return validate_json(schema, value).value;
  } catch (const BriefDraftRefused&) {
    // Has to stand before the SchemaError handler: BriefDraftRefused derives from SchemaError and
    // would otherwise be wrapped a second time.
    throw;
  } catch (const SchemaError& error) {
    throw BriefDraftRefused(error.issues());
  }
}

Json validate_brief_draft(const Json& draft) {
  // A value that is not an object has no field to point at, so its one issue carries an empty
  // location.
  if (!draft.is_object()) throw BriefDraftRefused({SchemaIssue{{}, std::string(NOT_A_STRUCTURED_OBJECT)}});
  return validate_draft_part(draft_schema(), draft);
}

}  // namespace marrowkit::research
