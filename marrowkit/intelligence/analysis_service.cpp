/*
 * Runs ticker analyses and turns the results into drafts, confirmations and comparisons. Analyse
 * and refresh both validate their request, settle its id and go through the same private run, so
 * the consent gates cannot be skipped by either. That run gathers evidence into one pool, then
 * asks the provider for one draft per ticker. The run store is the shared state: it records start,
 * completion and failure, and it is where a stop made elsewhere is noticed. The free functions at
 * the end build the providers, private context and market evidence that the service takes through
 * its parts.
 */
#include "marrowkit/intelligence/analysis_service.h"

#include <algorithm>

#include "marrowkit/app/settings.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/intelligence/messages.h"
#include "marrowkit/intelligence/providers.h"
#include "marrowkit/intelligence/schemas.h"
#include "marrowkit/market/refresh.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/research/views.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; using namespace platform; }

namespace marrowkit::intelligence {

namespace {

// A saved text equal to the given one (a saved null or absence never is).
bool same_text(const JsonObject& saved, std::string_view saved_key, const JsonObject& request,
               std::string_view key) {
  auto stored = find_string(saved, saved_key);
  auto given = find_string(request, key);
  // Both must be present, because two absent optionals would compare equal and an unset model
  // would pass the gate.
  return stored && given && *stored == *given;
}

// Throws at the first gate that fails, so the order decides which message is seen: with both the
// model and web research refused, the model is reported. The web, live data and position gates are
// checked only when the request asks for them; a request may always ask for less than the settings
// allow.
void run_consent_gates(const JsonObject& request, const JsonObject& saved, const JsonObject& features) {
  auto refuse = [](std::string_view sentence) { throw TickerIntelligenceError(sentence); };
  if (!flag_or_false(saved, "ai_assistance_enabled")) refuse(GATE_AI_ASSISTANCE);
  if (!same_text(saved, "analysis_provider", request, "analysis_provider")) refuse(GATE_PROVIDER);
  if (!same_text(saved, "analysis_model", request, "model")) refuse(GATE_MODEL);
  const bool web = flag_or_false(request, "public_web_enabled");
  if (web && !flag_or_false(saved, "public_web_enabled")) refuse(GATE_WEB);
  if (web && !same_text(saved, "web_provider", request, "web_provider")) refuse(GATE_WEB_PROVIDER);
  if (web && !same_text(saved, "web_model", request, "web_model")) refuse(GATE_WEB_MODEL);
  const bool live = flag_or_false(request, "live_market_data_enabled");
  if (live && !flag_or_false(saved, "live_market_data_enabled")) refuse(GATE_LIVE_DATA);
  // This switch is read from the general features block, not from the Ticker Intelligence
  // settings, so live data needs both to be on.
  if (live && !flag_or_false(features, "market_data")) refuse(GATE_MARKET_SWITCH);
  if (flag_or_false(request, "include_position_context") && !flag_or_false(saved, "include_position_context")) {
    refuse(GATE_POSITION_CONTEXT);
  }
}

// Entries are read as strings without a type check, so the request must already have been through
// validate_analysis_request, as it has in both callers of run_analysis.
std::vector<std::string> tickers_of(const JsonObject& request) {
  std::vector<std::string> out;
  const Json* tickers = find_member(request, "tickers");
  if (tickers && tickers->is_array()) {
    for (const Json& ticker : tickers->get_array()) out.emplace_back(ticker.get_string());
  }
  return out;
}

// Copies the matching items, since the pool is used again for the next ticker. Items without a
// ticker match none and so reach no prompt.
JsonArray evidence_of(const JsonArray& evidence, std::string_view ticker) {
  JsonArray out;
  for (const Json& item : evidence) {
    if (item.is_object() && find_string(item.get_object(), "ticker") == ticker) out.push_back(item);
  }
  return out;
}

}  // namespace

// Fills in only the parts left empty. There is no default for the provider resolver, so the caller
// has to supply one.
TickerIntelligenceService::TickerIntelligenceService(ServiceParts parts) : parts_(std::move(parts)) {
  // The loader captures its own copy of the Env, so it does not depend on where `parts_` lives.
  if (!parts_.settings_loader) parts_.settings_loader = [env = parts_.env] { return app::load_settings(env); };
  if (!parts_.run_store) parts_.run_store.emplace(parts_.env);
  if (!parts_.research_store) parts_.research_store.emplace(storage::product_dir(parts_.env), parts_.env);
  if (!parts_.position_context_loader) parts_.position_context_loader = [](const auto&) { return JsonObject{}; };
  if (!parts_.market_evidence_loader) parts_.market_evidence_loader = [](const auto&) { return JsonArray{}; };
}

JsonArray TickerIntelligenceService::analyze(const Json& body) {
  JsonObject request = validate_analysis_request(body);
  // Every analysis runs under an id of its own: one sent without an id (or
  // with the placeholder) would otherwise share, and overwrite, another's run.
  if (text_or_empty(request, "request_id") == "pending") request["request_id"] = "analysis-" + new_uuid();
  return run_analysis(std::move(request));
}

// Expects a validated request that already has its final id. Settings are loaded anew on each run,
// so a consent withdrawn in between takes effect on the next one. What throws before
// record_started leaves no run behind; what throws after it is marked as failed by the handler at
// the end.
JsonArray TickerIntelligenceService::run_analysis(JsonObject request) {
  const JsonObject settings = parts_.settings_loader();
  const JsonObject saved = object_or_empty(settings, "ticker_intelligence");
  const JsonObject features = object_or_empty(settings, "features");
  run_consent_gates(request, saved, features);

  const std::string analysis_name = text_or_empty(request, "analysis_provider");
  std::unique_ptr<AnalysisProvider> provider = parts_.provider_resolver(analysis_name, saved);

  TickerIntelligenceRunStore& runs = *parts_.run_store;
  const std::string id = text_or_empty(request, "request_id");
  runs.record_started(request);
  try {
    const std::vector<std::string> tickers = tickers_of(request);
    const bool web = flag_or_false(request, "public_web_enabled");
    const bool live = flag_or_false(request, "live_market_data_enabled");
    JsonArray evidence;
    if (const Json* local = find_member(request, "local_evidence"); local && local->is_array()) {
      // An item whose validation throws fails the whole run; it is not silently dropped.
      for (const Json& item : local->get_array()) evidence.emplace_back(validate_evidence_item(item));
    }
    if (live) {
      for (Json& item : parts_.market_evidence_loader(tickers)) evidence.push_back(std::move(item));
    }
    bool web_enabled = false;
    std::unique_ptr<AnalysisProvider> web_provider;
    const std::string web_name = text_or_empty(request, "web_provider");
    if (web) {
      web_provider = parts_.provider_resolver(web_name, saved);
      // Web research works in one of two ways. A provider with an evidence source fetches items
      // into the pool. One without a source can only search while it writes the brief, so it has
      // to be the analysis provider too, and the flag is passed to the generate call. If the names
      // differ and there is no source, the run fails.
      if (WebEvidenceSource* source = web_provider->evidence_source()) {
        for (Json& item : source->retrieve_evidence(tickers, text_or_empty(request, "web_model"))) {
          evidence.push_back(std::move(item));
        }
      } else if (web_name == analysis_name) {
        web_enabled = true;
      } else {
        throw TickerIntelligenceError(WEB_PROVIDER_NO_METADATA);
      }
    }

    // The prompt request is a stripped copy. Evidence is passed separately, filtered by ticker,
    // and position context comes only from the loader, so a context sent in the request itself is
    // not forwarded.
    JsonObject outgoing = request;
    outgoing.erase("local_evidence");
    outgoing.erase("position_context");
    JsonObject context;
    const bool with_context = flag_or_false(request, "include_position_context");
    // The private loader is not called at all unless the request asks for position context.
    if (with_context) context = parts_.position_context_loader(tickers);

    JsonArray retrieval_providers;
    if (web) retrieval_providers.emplace_back(web_name);
    if (live) retrieval_providers.emplace_back(MARKET_DATA_PROVIDER);

    JsonArray drafts;
    for (const std::string& ticker : tickers) {
      // The status is read again for each ticker because a stop can arrive while a brief is being
      // generated. A run of five stopped during the second ticker ends before the third, and the
      // two finished drafts are dropped. Returning here does not mark the run as failed.
      const std::optional<std::string> status = runs.run_status(id);
      if (status == "cancelled" || status == "discarded") return JsonArray{};
      JsonObject one = outgoing;
      one["tickers"] = JsonArray{Json(ticker)};
      if (with_context) {
        // Each prompt carries only its own ticker's holdings and research.
        JsonObject own;
        // A ticker the loader left out gets an empty object, not an error.
        if (const Json* entry = find_member(context, ticker)) own[ticker] = *entry;
        one["position_context"] = std::move(own);
      }
      Json draft = validate_provider_draft(
          provider->generate_structured_brief(one, evidence_of(evidence, ticker), draft_json_schema(), web_enabled));
      // Overwrites whatever the provider put in this field with what this run actually used. The
      // draft is changed after its first validation, so it is validated again before it is kept.
      draft.as_object()["retrieval_providers"] = retrieval_providers;
      drafts.push_back(validate_provider_draft(draft));
    }
    // Catches a stop that came during the last ticker, after the final status check; the caller
    // then gets the same empty answer as for an earlier stop.
    if (!runs.record_completed(id, drafts)) return JsonArray{};
    return drafts;
  } catch (...) {
    runs.record_failed(id, RUN_FAILURE_CODE);
    // A bare rethrow keeps the original exception type, which callers may tell apart.
    throw;
  }
}

// The ledger write comes first and the run's task is marked afterwards, so a refused draft is
// never marked confirmed. The ledger's refusal is translated into this module's own validation
// error, with its issues kept.
Json TickerIntelligenceService::confirm(const Json& draft, std::string_view mutation_id) {
  Json result;
  try {
    result = parts_.research_store->confirm_intelligence_draft(draft, mutation_id);
  } catch (const research::BriefDraftRefused& refused) {
    throw IntelligenceValidationError(refused.issues());
  }
  const JsonObject& fields = draft.get_object();
  parts_.run_store->record_task_confirmed(text_or_empty(fields, "request_id"), text_or_empty(fields, "ticker"));
  return result;
}

// The confirmed draft goes first, as the base of the comparison. The result is saved before it is
// returned, so a save that throws gives the caller no comparison.
Json TickerIntelligenceService::refresh_comparison(const Json& confirmed, const Json& refreshed,
                                                   std::string_view refresh_id) {
  Json comparison = compare_intelligence_drafts(confirmed, refreshed);
  parts_.run_store->save_refresh(refresh_id, comparison);
  return comparison;
}

// Both the stored draft and the new request are validated, and the ticker is matched, before the
// run starts, so a request for another ticker costs no provider call and records no run.
Json TickerIntelligenceService::refresh(std::string_view brief_id, const Json& body) {
  const Json brief = parts_.research_store->intelligence_brief(brief_id);
  const Json confirmed = validate_provider_draft(brief.at("draft"));
  JsonObject request = validate_analysis_request(body);
  const JsonArray& tickers = request.at("tickers").get_array();
  if (tickers.size() != 1 || tickers.front() != confirmed.at("ticker")) {
    throw TickerIntelligenceError(REFRESH_OTHER_TICKER);
  }
  // The id is settled here, not left to analyze, because the run and the saved comparison must
  // share it and it is returned to the caller.
  if (text_or_empty(request, "request_id") == "pending") request["request_id"] = "refresh-" + new_uuid();
  const std::string refresh_id = text_or_empty(request, "request_id");
  JsonArray drafts = run_analysis(request);
  // With exactly one ticker, a finished run returns one draft, so an empty list can only mean that
  // the run was stopped.
  if (drafts.empty()) throw RefreshStoppedError();
  Json comparison = refresh_comparison(confirmed, drafts.front(), refresh_id);
  JsonObject answer;
  answer["refresh_id"] = refresh_id;
  answer["brief_id"] = brief.at("id");
  answer["draft"] = drafts.front();
  answer["comparison"] = std::move(comparison);
  return answer;
}

// A known provider without its key and an unknown name fail with different error types. The
// provider is given the address of `transport`, so the transport must outlive it.
std::unique_ptr<AnalysisProvider> resolve_ticker_provider(std::string_view name, const JsonObject& settings,
                                                          app::CredentialStore& credentials,
                                                          platform::HttpTransport& transport,
                                                          const platform::Clock& clock) {
  if (name == "openai") {
    auto key = credentials.get("openai");
    if (!key) throw ProviderError(std::string(OPENAI_CREDENTIAL_NEEDED));
    return std::make_unique<OpenAIProvider>(*key, clock, &transport);
  }
  if (name == "openrouter") {
    auto key = credentials.get("openrouter");
    if (!key) throw ProviderError(std::string(OPENROUTER_CREDENTIAL_NEEDED));
    return std::make_unique<OpenRouterProvider>(*key, clock, &transport);
  }
  if (name == "ollama") {
    std::string base = text_or_empty(settings, "ollama_base_url");
    // An address of only spaces counts as empty too.
    if (trim(base).empty()) base = std::string(OLLAMA_DEFAULT_BASE);
    return std::make_unique<OllamaProvider>(base, flag_or_false(settings, "remote_ollama_confirmed"), clock,
                                            &transport);
  }
  throw TickerIntelligenceError(CHOOSE_PROVIDER);
}

JsonObject private_ticker_context(const std::vector<std::string>& tickers,
                                  const research::ResearchLedgerStore& research_store, const platform::Env& env) {
  // One snapshot serves all tickers, so their theses come from the same state of the ledger.
  const Json ledger = research_store.snapshot();
  JsonObject out;
  for (const std::string& ticker : tickers) {
    JsonObject entry;
    bool has_position = false;
    // No record at all means a flat position, written out as 0 shares and no options. A record
    // that gives a conflict is different: it adds no position figures, so an unreadable holding is
    // not shown as none.
    if (!entry_exists(wheel::record_path(ticker, env), *env.fs)) {
      entry["shares"] = 0;
      entry["current_lot_raw_basis"] = nullptr;
      entry["open_options"] = JsonArray{};
      has_position = true;
    } else if (Outcome status = wheel::status(ticker, env); !status.is_conflict()) {
      const JsonObject& position = status.answer().get_object();
      JsonArray legs;
      for (const Json& leg : wheel::WheelRecordView(position).open_options_or_empty()) {
        const JsonObject& fields = leg.get_object();
        JsonObject kept;
        // Only these five fields of an option leg are copied. A field added to the wheel record
        // later stays out of prompts until it is listed here.
        for (std::string_view key : {"type", "strike", "expiry", "contracts", "premium"}) {
          kept[key] = copy_or_null(fields, key);
        }
        legs.push_back(std::move(kept));
      }
      entry["shares"] = copy_or_null(position, "shares");
      entry["current_lot_raw_basis"] = copy_or_null(position, "current_lot_raw_basis");
      entry["open_options"] = std::move(legs);
      has_position = true;
    }
    for (const JsonObject* thesis : research::current_records(ledger, research::RecordKind::thesis)) {
      const JsonObject& current = *thesis;
      if (text_or_empty(current, "asset_identity") != ticker) continue;
      JsonObject research;
      for (std::string_view key : {"one_sentence_thesis", "drivers", "risk_gates"}) research[key] = current.at(key);
      entry["saved_research"] = std::move(research);
      // The first matching thesis is used and the rest are ignored.
      break;
    }
    // A ticker with neither a position nor a thesis is left out of the result; run_analysis then
    // sends an empty context for it.
    if (has_position || entry.contains("saved_research")) out[ticker] = std::move(entry);
  }
  return out;
}

JsonArray market_evidence_from_context(const JsonObject& context, std::string_view now) {
  JsonArray out;
  const JsonObject* tickers = object_or_nothing(context, "tickers");
  if (!tickers) return out;
  for (const auto& member : *tickers) {
    const JsonObject* entry = member.value().is_object() ? &member.value().get_object() : nullptr;
    const JsonObject* spot = entry ? object_or_nothing(*entry, "spot") : nullptr;
    const Json* value = spot ? find_member(*spot, "value") : nullptr;
    // Without a spot value there is no price to quote, so the ticker gets no evidence item.
    if (!value || value->is_null()) continue;
    const std::string ticker(member.key());
    const std::string retrieved = text_or_empty(*spot, "retrieval_timestamp");
    const std::string provider = text_or_empty(*spot, "provider");
    // The quote's own retrieval time is preferred, with `now` as the fallback. It also ends the
    // evidence id, so the same ticker quoted at two times gives two ids, while repeating one
    // answer gives the same id.
    const std::string time = retrieved.empty() ? std::string(now) : retrieved;
    // Missing text becomes null, so it cannot be mistaken for an empty value.
    auto text_or_null = [&](std::string_view key) {
      auto text = find_string(*spot, key);
      return text ? Json(std::string(*text)) : Json(nullptr);
    };
    JsonObject item;
    item["evidence_id"] = "market:" + ticker + ":" + time;
    item["ticker"] = ticker;
    item["canonical_url"] = nullptr;
    item["title"] = replace_placeholder(MARKET_EVIDENCE_TITLE, "{ticker}", ticker);
    item["publisher"] = MARKET_EVIDENCE_PUBLISHER;
    item["publication_time"] = nullptr;
    item["retrieval_time"] = time;
    item["source_type"] = "market_data";
    item["excerpt"] = replace_placeholder(MARKET_EVIDENCE_EXCERPT, "{value}", value_text(*value));
    item["market_data_timestamp"] = text_or_null("market_timestamp");
    item["currency"] = text_or_null("currency");
    item["verification_state"] = "single_source";
    item["retrieved_by"] = provider.empty() ? std::string(MARKET_DATA_PROVIDER) : provider;
    out.push_back(std::move(item));
  }
  return out;
}

JsonArray market_ticker_evidence(const std::vector<std::string>& tickers, const platform::Env& env) {
  const market::MarketDataCache cache(std::nullopt, env);
  const JsonObject context = market::refresh_market_data(tickers, cache);
  // The clock is read after the refresh has finished, so the fallback time is when the answer was
  // in hand, not when it was asked for.
  return market_evidence_from_context(context, format_audit_timestamp(env.clock->now()));
}

}  // namespace marrowkit::intelligence
