/*
 * Checks the request and draft shapes by building a valid sample, changing one detail and
 * comparing the first refusal as a short string. The helpers turn an exception into
 * "location|message", so one comparison pins both where a value was refused and why. Later tests
 * cover the consent disclosure, the refresh comparison and the generated JSON Schemas, which a
 * separate validator runs on the same kinds of samples. Many expectations depend on the order of
 * checks, so reordering rules in the schemas can fail them.
 */
#include "marrowkit/intelligence/schemas.h"

#include <gtest/gtest.h>

#include "marrowkit/core/json_schema.h"
#include "marrowkit/intelligence/messages.h"
#include "marrowkit/intelligence/provider.h"
#include "tests/support/independent_readers.h"
#include "tests/support/intelligence_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::intelligence {
namespace {

using testing::sample_claim;
using testing::sample_draft;
using testing::sample_evidence;

// Begins with the smallest body that validates; given members replace or extend it, so a case
// states only what differs.
JsonObject request(std::initializer_list<std::pair<std::string_view, Json>> members) {
  JsonObject out{{"tickers", JsonArray{"AAPL"}}, {"analysis_provider", "ollama"}, {"model", "llama3"}};
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

// The first issue of a refused value: "<location>|<message>".
std::string refusal(const std::function<void()>& validate) {
  try {
    // Only the validation error is turned into text. Another exception type escapes and fails the
    // test, which also guards the translation of refusal types.
    validate();
  } catch (const IntelligenceValidationError& error) {
    std::string where;
    // Joins keys and list indexes with dots, as in "sources.0.extra". A rule of the whole object
    // has no location, so its text begins with "|".
    for (const auto& part : error.issues().front().location) {
      if (!where.empty()) where += ".";
      where += std::holds_alternative<std::string>(part) ? std::get<std::string>(part)
                                                         : std::to_string(std::get<std::size_t>(part));
    }
    return where + "|" + error.issues().front().message;
  }
  return "accepted";
}

std::string request_refusal(const JsonObject& body) {
  return refusal([&] { validate_analysis_request(body); });
}
// Takes a Json and not an object, so that strings and arrays can be tried as drafts too.
std::string draft_refusal(const Json& draft) {
  return refusal([&] { validate_provider_draft(draft); });
}

TEST(AnalysisRequest, TickersAreNormalisedAndCountedAsSent) {
  // Three entries, two of which differ only in case and spaces; the first of them is kept, and so
  // is the order.
  JsonObject valid = validate_analysis_request(request({{"tickers", JsonArray{"aapl", "  AAPL ", "msft"}}}));
  EXPECT_EQ(Json(valid["tickers"]), (Json(JsonArray{"AAPL", "MSFT"})));
  EXPECT_EQ(valid["request_id"], "pending");
  EXPECT_EQ(valid["local_evidence"], JsonArray{});
  EXPECT_EQ(valid["position_context"], nullptr);

  // Eleven entries with just two distinct tickers. They are refused, which shows that the count is
  // taken before repeats are dropped.
  JsonArray eleven;
  for (int i = 0; i < 11; ++i) eleven.emplace_back(i % 2 ? "AAPL" : "MSFT");
  EXPECT_EQ(request_refusal(request({{"tickers", eleven}})), "tickers|" + std::string(TOO_MANY_TICKERS));
  EXPECT_EQ(request_refusal(request({{"tickers", JsonArray{}}})), "tickers|" + std::string(NO_TICKERS));
  // The index is the position in the list as sent, and the good ticker before it is not reported.
  EXPECT_EQ(request_refusal(request({{"tickers", JsonArray{"AAPL", "1BAD"}}})),
            "tickers.1|Use 1–12 characters: a leading letter followed by letters, numbers, . or -.");
}

TEST(AnalysisRequest, ConsentShapeRulesInOrder) {
  struct Case {
    JsonObject body;
    std::string_view expected;
  };
  // Several bodies break more than one rule to pin the order. The first lacks both provider and
  // model, and the third has a provider, a model and position data without their flags; in each
  // the provider message leads.
  const std::vector<Case> cases = {
      {request({{"public_web_enabled", true}}), WEB_PROVIDER_NEEDED},
      {request({{"public_web_enabled", true}, {"web_provider", "openai"}}), WEB_MODEL_NEEDED},
      {request({{"web_provider", "openrouter"}, {"web_model", "m"}, {"position_context", JsonObject{}}}),
       WEB_PROVIDER_WITHOUT_WEB},
      {request({{"web_model", "m"}}), WEB_MODEL_WITHOUT_WEB},
      {request({{"position_context", JsonObject{{"AAPL", JsonObject{}}}}}), POSITION_CONTEXT_WITHOUT_CONSENT},
  };
  for (const Case& c : cases) EXPECT_EQ(request_refusal(c.body), "|" + std::string(c.expected));
  // With both flags on and their values present, the same members that were refused above are
  // accepted.
  EXPECT_EQ(request_refusal(request({{"public_web_enabled", true}, {"web_provider", "openai"}, {"web_model", "m"},
                                     {"include_position_context", true}, {"position_context", JsonObject{}}})),
            "accepted");
  // Field failures come before the consent-shape rules.
  EXPECT_EQ(request_refusal(request({{"public_web_enabled", true}, {"web_provider", "ollama"}})),
            "web_provider|Choose one of: openai, openrouter.");
}

TEST(Draft, ClaimsNeedCitationsAndKeepEachIdOnce) {
  JsonObject draft = sample_draft();
  // The same id cited twice in one claim is no error; the validated form keeps it once.
  draft["verified_facts"] = JsonArray{sample_claim("Revenue grew.", {"ev-1", "ev-1"})};
  Json valid = validate_provider_draft(draft);
  EXPECT_EQ(valid.at("verified_facts").at(0).at("evidence_ids"), JsonArray{"ev-1"});

  draft["verified_facts"] = JsonArray{sample_claim("Revenue grew.")};
  // Sets the attribution by hand on a claim without ids. The refusal names the claim, not a field
  // inside it, because the rule ties two fields together.
  draft["verified_facts"].as_array()[0].as_object()["attribution"] = "evidence";
  EXPECT_EQ(draft_refusal(draft), "verified_facts.0|" + std::string(EVIDENCE_NEEDS_IDS));
}

TEST(Draft, JsonFormCarriesEveryFieldInOrder) {
  JsonObject draft = sample_draft("aapl");
  // The draft and its source must name the same ticker, and both are lower case here. Acceptance
  // shows that they are normalised before being compared.
  draft["sources"].as_array()[0].as_object()["ticker"] = "aapl";
  // These keys have defaults, so a draft may leave them out; the checks below look for them in the
  // validated form.
  for (auto key : {"retrieval_providers", "field_origins", "portfolio_role", "catalysts"}) draft.erase(key);
  Json valid = validate_provider_draft(draft);
  std::vector<std::string_view> keys;
  for (const auto& member : valid.get_object()) keys.push_back(member.key());
  // Compares the order as well as the names, because the JSON form promises its keys in the order
  // of DRAFT_FIELDS.
  EXPECT_EQ(keys, DRAFT_FIELDS);
  EXPECT_EQ(valid.at("ticker"), "AAPL");
  EXPECT_EQ(valid.at("portfolio_role"), nullptr);
  EXPECT_EQ(valid.at("catalysts"), JsonArray{});
  EXPECT_EQ(valid.at("field_origins"), JsonObject{});
  EXPECT_EQ(valid.at("sources").at(0).at("retrieval_time"), "2026-12-01T10:00:00Z");
  // A stored draft is validated again when it is read or compared, so a second pass must change
  // nothing.
  EXPECT_EQ(validate_provider_draft(valid), valid);  // the JSON form validates to itself
}

TEST(Draft, FieldRefusals) {
  auto with = [](auto change) {
    JsonObject draft = sample_draft();
    change(draft);
    return draft_refusal(draft);
  };
  // A string holding JSON text is not parsed on the provider's behalf; it is refused just as an
  // array is.
  EXPECT_EQ(draft_refusal(Json("{}")), "|" + std::string(NOT_A_STRUCTURED_OBJECT));
  EXPECT_EQ(draft_refusal(JsonArray{}), "|" + std::string(NOT_A_STRUCTURED_OBJECT));
  EXPECT_EQ(with([](JsonObject& d) { d["extra"] = 1; }), "extra|This field is not accepted here.");
  EXPECT_EQ(with([](JsonObject& d) { d["sources"].as_array()[0].as_object()["extra"] = 1; }),
            "sources.0.extra|This field is not accepted here.");
  // An empty list is refused for key drivers and accepted for catalysts; the limit belongs to each
  // field.
  EXPECT_EQ(with([](JsonObject& d) { d["key_drivers"] = JsonArray{}; }), "key_drivers|Give at least one item.");
  EXPECT_EQ(with([](JsonObject& d) { d["catalysts"] = JsonArray{}; }), "accepted");
  // Text is trimmed before its length is checked, so three spaces count as no characters.
  EXPECT_EQ(with([](JsonObject& d) { d["asset_identity"] = "   "; }), "asset_identity|Enter at least one character.");
  // A bool is not read as the number 1.
  EXPECT_EQ(with([](JsonObject& d) { d["usage"].as_object()["cost"] = true; }), "usage.cost|Enter a number.");
  // The location stops at the source and omits canonical_url, because the scheme is checked by a
  // rule of the whole evidence item.
  EXPECT_EQ(with([](JsonObject& d) { d["sources"].as_array()[0].as_object()["canonical_url"] = "ftp://x.test/a"; }),
            "sources.0|" + std::string(EVIDENCE_URL_SCHEME));
  // The scheme is matched in lower case only, so "HTTPS" is refused too.
  EXPECT_EQ(with([](JsonObject& d) { d["sources"].as_array()[0].as_object()["canonical_url"] = "HTTPS://x.test"; }),
            "sources.0|" + std::string(EVIDENCE_URL_SCHEME));
}

TEST(Draft, WholeDraftRulesInOrder) {
  auto with = [](auto change) {
    JsonObject draft = sample_draft();
    change(draft);
    return draft_refusal(draft);
  };
  // Duplicate ids are reported before any citation is examined.
  EXPECT_EQ(with([](JsonObject& d) {
              // The sample already holds ev-1, so this makes a duplicate, while the claim below
              // cites an id that does not exist. Only the first problem may lead.
              d["sources"].as_array().push_back(sample_evidence("AAPL", "ev-1"));
              d["key_drivers"] = JsonArray{sample_claim("x", {"nowhere"})};
            }),
            "|" + std::string(EVIDENCE_IDS_NOT_UNIQUE));
  // Another ticker's source is refused even when nothing cites it.
  EXPECT_EQ(with([](JsonObject& d) { d["sources"].as_array().push_back(sample_evidence("MSFT", "ev-9")); }),
            "|Evidence ev-9 belongs to a different ticker.");
  // The first claim in visit order with unknown ids names its smallest one:
  // key_drivers come before the portfolio role, which is visited last.
  EXPECT_EQ(with([](JsonObject& d) {
              d["portfolio_role"] = sample_claim("Core.", {"a-first"});
              // ev-1 exists; m2 and b3 do not. The smaller is b3, though it is listed later.
              // "a-first" would sort before both but belongs to a claim visited afterwards.
              d["key_drivers"] = JsonArray{sample_claim("x", {"ev-1", "m2", "b3"})};
            }),
            "|Claim references unknown evidence ID: b3");
  EXPECT_EQ(with([](JsonObject& d) {
              // "a" sorts before "q", but the thesis is visited before the time horizon, so q is
              // named: visit order between claims beats the order of ids.
              d["time_horizon"] = sample_claim("Soon.", {"a"});
              d["one_sentence_thesis"] = sample_claim("Thesis.", {"q"});
            }),
            "|Claim references unknown evidence ID: q");
  EXPECT_EQ(with([](JsonObject& d) {
              // The same point inside nested objects: the bear case's conditions are visited
              // before the catalysts, so c is named and not b.
              d["bear_case"].as_object()["conditions"] = JsonArray{sample_claim("x", {"c"})};
              d["catalysts"].as_array()[0].as_object()["description"] = sample_claim("y", {"b"});
            }),
            "|Claim references unknown evidence ID: c");
}

TEST(ConsentDisclosure, ListsWhatLeaves) {
  // Turns on both retrieval services to show their order in the answer, and sends a lower-case
  // ticker to show that the disclosure carries the normalised one.
  JsonObject web = validate_analysis_request(request({{"public_web_enabled", true},
                                                      {"web_provider", "openrouter"},
                                                      {"web_model", "m"},
                                                      {"live_market_data_enabled", true},
                                                      {"tickers", JsonArray{"aapl"}}}));
  EXPECT_EQ(consent_disclosure(web),
            (Json(JsonObject{{"analysis_provider", "ollama"},
                             {"model", "llama3"},
                             {"retrieval_services", JsonArray{"openrouter web research", "existing market-data provider"}},
                             {"tickers", JsonArray{"AAPL"}},
                             {"private_fields_leaving_mac", JsonArray{}}})));
  // No position context is attached, only the flag, and the private fields are still listed in
  // full.
  JsonObject with_context = validate_analysis_request(request({{"include_position_context", true}}));
  Json disclosure = consent_disclosure(with_context);
  EXPECT_EQ(disclosure.at("retrieval_services"), JsonArray{});
  EXPECT_EQ(disclosure.at("private_fields_leaving_mac"),
            (JsonArray{"holdings", "quantities", "cost basis", "notes", "saved research"}));
}

TEST(RefreshComparison, SelfIsEmptyAndSetsSortByCodePoint) {
  const JsonObject before = sample_draft("AAPL", "req-1");
  // Comparing a draft with itself must leave each list empty, so no key can report a difference
  // that is not there.
  Json same = compare_intelligence_drafts(before, before);
  for (auto key : {"new_evidence_ids", "removed_or_stale_evidence_ids", "changed_facts", "added_catalysts",
                   "removed_catalysts", "added_risks", "removed_risks", "added_invalidations",
                   "removed_invalidations"}) {
    EXPECT_EQ(same.at(key), JsonArray{}) << key;
  }
  EXPECT_EQ(same.at("changed_thesis"), false);
  EXPECT_EQ(same.at("accepted"), false);

  JsonObject after = sample_draft("AAPL", "req-2");
  JsonArray risks;
  // Chosen to tell code point order from other orders. In UTF-8 the wide tilde (U+FF5E) starts
  // with byte EF and the emoji (U+1F600) with F0, so the tilde comes first; UTF-16 units would put
  // the emoji's D83D before FF5E. "Z" precedes "a", and the second "a" is dropped.
  for (auto text : {"😀", "～", "é", "a", "Z", "a"}) risks.emplace_back(sample_claim(text));
  after["material_risks"] = risks;
  after["one_sentence_thesis"] = sample_claim("A new thesis.");
  // Added beside the sample's own source, so only ev-0 is new.
  after["sources"].as_array().push_back(sample_evidence("AAPL", "ev-0"));
  after["verified_facts"] = JsonArray{sample_claim("Margins grew.", {"ev-0"})};
  Json diff = compare_intelligence_drafts(before, after);
  EXPECT_EQ(diff.at("added_risks"), (JsonArray{"Z", "a", "é", "～", "😀"}));
  EXPECT_EQ(diff.at("removed_risks"), JsonArray{"Regulation."});
  EXPECT_EQ(diff.at("new_evidence_ids"), JsonArray{"ev-0"});
  // The old fact and its replacement share one sorted list, which does not say which side each
  // came from.
  EXPECT_EQ(diff.at("changed_facts"), (JsonArray{"Margins grew.", "Revenue grew."}));
  EXPECT_EQ(diff.at("changed_thesis"), true);
  EXPECT_EQ(diff.at("previous_thesis"), "A steady compounder.");
  EXPECT_EQ(diff.at("confirmed_request_id"), "req-1");
  EXPECT_EQ(diff.at("refresh_request_id"), "req-2");
  EXPECT_EQ(diff.at("proposed_draft"), validate_provider_draft(after));
  // An empty object is no draft, so the comparison throws instead of answering a partial diff.
  EXPECT_THROW(compare_intelligence_drafts(before, JsonObject{}), IntelligenceValidationError);
}

// An independent validator reads the generated schema and agrees with the
// strict model on drafts it accepts and refuses.
TEST(DraftJsonSchema, IndependentValidatorAgrees) {
  const Json& schema = draft_json_schema();
  EXPECT_EQ(schema.at("title"), "TickerIntelligenceDraft");
  // The evidence shape is shared through a named definition, not written out again under sources.
  EXPECT_EQ(schema.at("properties").at("sources").at("items").at("$ref"), "#/$defs/EvidenceItem");

  std::vector<std::pair<std::string, JsonObject>> cases;
  // Keeps a label with each changed sample, so that a failure below says which case it was.
  auto add = [&](std::string label, auto change) {
    JsonObject draft = sample_draft();
    change(draft);
    cases.emplace_back(std::move(label), std::move(draft));
  };
  // The first three cases are read by position at the end of the test; new cases belong after
  // them.
  add("valid", [](JsonObject&) {});
  add("defaults omitted", [](JsonObject& d) {
    for (auto key : {"retrieval_providers", "field_origins", "portfolio_role", "unresolved_questions"}) d.erase(key);
  });
  add("origins", [](JsonObject& d) { d["field_origins"] = JsonObject{{"time_horizon", "edited"}}; });
  add("extra key", [](JsonObject& d) { d["extra"] = 1; });
  add("evidence extra key", [](JsonObject& d) { d["sources"].as_array()[0].as_object()["x"] = 1; });
  add("no key drivers", [](JsonObject& d) { d["key_drivers"] = JsonArray{}; });
  add("title too long", [](JsonObject& d) { d["sources"].as_array()[0].as_object()["title"] = std::string(501, 'e'); });
  add("bad attribution", [](JsonObject& d) { d["one_sentence_thesis"].as_object()["attribution"] = "guess"; });
  add("negative tokens", [](JsonObject& d) { d["usage"].as_object()["total_tokens"] = -1; });
  add("bad origin", [](JsonObject& d) { d["field_origins"] = JsonObject{{"ticker", "typed"}}; });
  // The digits and dashes are right, but 30 February is no calendar date, so a mere pattern check
  // on one side would show up as a disagreement with a real date check on the other.
  add("bad date", [](JsonObject& d) { d["catalysts"].as_array()[0].as_object()["event_date"] = "2027-02-30"; });
  add("time without offset", [](JsonObject& d) { d["generated_at"] = "2026-12-01T10:05:00"; });
  add("missing usage", [](JsonObject& d) { d.erase("usage"); });
  add("too many conditions", [](JsonObject& d) {
    JsonArray many(51, Json(sample_claim("c")));
    d["base_case"].as_object()["conditions"] = many;
  });

  std::vector<Json> instances;
  // Added in the order of the cases, so verdict i belongs to case i. An empty verdict means
  // accepted.
  for (const auto& [label, draft] : cases) instances.emplace_back(draft);
  const auto verdicts = testing::json_schema_verdicts(schema, instances);
  const auto strict_verdicts = testing::json_schema_verdicts(strict_provider_schema(schema), instances);
  // The sizes are settled before anything is indexed, so a short answer from the validator stops
  // the test instead of reading past its end.
  ASSERT_EQ(verdicts.size(), cases.size());
  ASSERT_EQ(strict_verdicts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const bool ours = draft_refusal(cases[i].second) == "accepted";
    // Checks agreement in both directions: a draft that only one side accepts fails here,
    // whichever side it is.
    EXPECT_EQ(verdicts[i].empty(), ours) << cases[i].first << ": " << verdicts[i];
  }
  // The strict form requires every key, so only the complete drafts pass it.
  EXPECT_EQ(strict_verdicts[0], "");
  // This draft omits keys that have defaults. The ordinary schema allows that; the strict form
  // does not.
  EXPECT_NE(strict_verdicts[1], "");
  EXPECT_NE(strict_verdicts[2], "") << "field_origins can only be empty in the strict form";
}

TEST(DraftJsonSchema, RequestAndEvidenceSchemasToo) {
  JsonObject wrong_type = testing::sample_evidence("AAPL", "ev-1");
  // The rest of the item stays valid, so the refusal can only come from the source type.
  wrong_type["source_type"] = "rumour";
  const auto evidence = testing::json_schema_verdicts(
      json_schema(evidence_item_schema()), {Json(testing::sample_evidence("AAPL", "ev-1")), Json(wrong_type)});
  ASSERT_EQ(evidence.size(), 2u);
  EXPECT_EQ(evidence[0], "");
  EXPECT_NE(evidence[1], "");
  // One valid body, one with eleven tickers against a limit of ten, and one whose model is empty
  // although at least one character is needed. The size limits must therefore reach the generated
  // schema and not just the C++ checks.
  const auto requests = testing::json_schema_verdicts(
      json_schema(analysis_request_schema()),
      {Json(request({})), Json(request({{"tickers", JsonArray(11, Json("AAPL"))}})), Json(request({{"model", ""}}))});
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "");
  EXPECT_NE(requests[1], "");
  EXPECT_NE(requests[2], "");
}

}  // namespace
}  // namespace marrowkit::intelligence
