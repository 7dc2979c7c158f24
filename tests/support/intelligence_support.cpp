/*
 * Builds JSON fixtures bottom up: sample_claim makes the smallest piece, scenario wraps two
 * claims, and sample_draft joins those with one sample_evidence item into a whole draft. The
 * functions share no state and each call returns a fresh object, so a test may alter its own
 * without touching another's. provider_failure stands apart: it runs a call and turns the provider
 * error it raises into text.
 */
#include "tests/support/intelligence_support.h"

#include "marrowkit/intelligence/provider.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {

// Only the ticker and the id vary. Members without a value are written as null rather than left
// out, so the full set of keys is there to alter.
JsonObject sample_evidence(std::string_view ticker, std::string_view evidence_id) {
  return JsonObject{{"evidence_id", evidence_id},
                    {"ticker", ticker},
                    {"canonical_url", "https://example.com/filing"},
                    {"title", "Quarterly filing"},
                    {"publisher", "example.com"},
                    {"publication_time", nullptr},
                    {"retrieval_time", "2026-12-01T10:00:00+00:00"},
                    {"source_type", "primary_filing"},
                    {"excerpt", "Revenue grew."},
                    {"market_data_timestamp", nullptr},
                    {"currency", nullptr},
                    {"verification_state", "verified"},
                    {"retrieved_by", "user"}};
}

JsonObject sample_claim(std::string_view text, std::initializer_list<std::string_view> evidence_ids) {
  JsonArray ids;
  for (auto id : evidence_ids) ids.emplace_back(id);
  // Taken before ids is moved into the object below. With {"ev-1"} the attribution is evidence;
  // with the default empty list it is ai_interpretation.
  const bool cited = !ids.empty();
  return JsonObject{{"text", text}, {"evidence_ids", std::move(ids)},
                    {"attribution", cited ? "evidence" : "ai_interpretation"}};
}

namespace {
JsonObject scenario(std::string_view summary) {
  return JsonObject{{"summary", sample_claim(summary)}, {"conditions", JsonArray{sample_claim("Demand holds.")}}};
}
}  // namespace

// The parts have to agree: the source is made as ev-1 and the verified fact cites ev-1, so
// changing one alone leaves a citation without a source. Likewise the evidence time of 10:00
// precedes generation at 10:05, and 10 input plus 20 output tokens make the total of 30.
JsonObject sample_draft(std::string_view ticker, std::string_view request_id) {
  return JsonObject{
      {"request_id", request_id},
      {"ticker", ticker},
      {"asset_identity", ticker},
      {"generated_at", "2026-12-01T10:05:00Z"},
      {"evidence_as_of", "2026-12-01T10:00:00Z"},
      {"analysis_provider", "ollama"},
      {"requested_model", "llama3"},
      {"returned_model", "llama3"},
      {"retrieval_providers", JsonArray{}},
      {"sources", JsonArray{sample_evidence(ticker, "ev-1")}},
      {"verified_facts", JsonArray{sample_claim("Revenue grew.", {"ev-1"})}},
      {"uncertain_or_missing_facts", JsonArray{}},
      {"one_sentence_thesis", sample_claim("A steady compounder.")},
      {"portfolio_role", nullptr},
      {"time_horizon", sample_claim("Three years.")},
      {"key_drivers", JsonArray{sample_claim("Services growth.")}},
      {"assumptions", JsonArray{sample_claim("Margins hold.")}},
      {"bull_case", scenario("Upside.")},
      {"base_case", scenario("Steady.")},
      {"bear_case", scenario("Downside.")},
      {"material_risks", JsonArray{sample_claim("Regulation.")}},
      {"catalysts", JsonArray{JsonObject{{"description", sample_claim("Earnings.")},
                                          {"event_date", "2027-01-30"},
                                          {"status", "expected"}}}},
      {"invalidation_events", JsonArray{sample_claim("Margins fall.")}},
      {"what_to_watch", JsonArray{sample_claim("Gross margin.")}},
      {"unresolved_questions", JsonArray{}},
      {"confidence", JsonObject{{"thesis", "moderate"}, {"scenarios", "low"}, {"risks", "moderate"},
                                {"catalysts", "unknown"}}},
      {"generation_warnings", JsonArray{}},
      {"usage", JsonObject{{"input_tokens", 10}, {"output_tokens", 20}, {"total_tokens", 30}, {"cost", 0.0},
                           {"currency", "USD"}, {"is_estimate", false}}},
      {"field_origins", JsonObject{}}};
}

// Only a ProviderError becomes text; any other exception passes on to the caller, so it can't be
// mistaken for a provider's refusal.
std::string provider_failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const intelligence::ProviderError& error) {
    return error.what();
  }
  return "no failure";
}

}  // namespace marrowkit::testing
