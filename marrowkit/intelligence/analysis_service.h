#pragma once
// TickerIntelligenceService: one explicit user action at a time — analyse
// up to ten tickers into drafts, confirm a reviewed draft into the research
// ledger, or refresh a confirmed brief and compare — and the collaborators
// it is built from: provider resolution, the private position context and
// the market evidence.
//
// Nothing leaves the computer unless the request asks for it and the saved
// Ticker Intelligence settings allow exactly that: the consent gates run
// before anything is resolved, fetched or recorded, in this order (each a
// TickerIntelligenceError, errors.h): AI assistance on; the request's
// provider, model, and (with web research) web provider and web model equal
// the saved ones; web research, live market data and position context each
// allowed by its setting; live market data also needs the market_data
// switch.
//
// One analysis:
//   gates → resolve the analysis provider (its failure records nothing) →
//   record the run started (an id sent as "pending" or not at all gets a
//   fresh one, so concurrent analyses never share a run) → local evidence,
//   market evidence, web evidence → per ticker, in order: stop with no
//   drafts if the run was cancelled or discarded; generate from that
//   ticker's evidence only, and, with position context, that ticker's
//   private context only → record the drafts (none kept when the run was
//   stopped meanwhile). Any failure after the start records the run failed
//   ("provider_or_validation_failure") and passes on unchanged.
//
// Files: the run store's (run_store.h) and, on confirmation, the research
// ledger's (research/store.h); the market evidence goes through the quote
// refresh (market/refresh.h), which writes the quote cache. Locks are the
// stores' own. A service lives for one request; any worker thread may use
// its own service.
//
//   TickerIntelligenceService service(parts);
//   JsonArray drafts = service.analyze(request_json);
//   Json result = service.confirm(reviewed_draft, "idempotency-key");
//   Json refreshed = service.refresh(brief_id, request_json);

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/intelligence/errors.h"
#include "marrowkit/intelligence/provider.h"
#include "marrowkit/intelligence/run_store.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/research/store.h"

namespace marrowkit::intelligence {

inline constexpr std::string_view RUN_FAILURE_CODE = "provider_or_validation_failure";
inline constexpr std::string_view MARKET_DATA_PROVIDER = "existing-market-data-provider";
inline constexpr std::string_view MARKET_EVIDENCE_PUBLISHER = "Yahoo Finance direct spot endpoint";

// (provider name, the `ticker_intelligence` settings block) → a new provider.
using ProviderResolver =
    std::function<std::unique_ptr<AnalysisProvider>(std::string_view name, const JsonObject& settings)>;
using SettingsLoader = std::function<JsonObject()>;
// tickers → PrivateTickerContext (ticker → {shares, current_lot_raw_basis, open_options, saved_research}).
using PositionContextLoader = std::function<JsonObject(const std::vector<std::string>& tickers)>;
// tickers → market evidence items.
using MarketEvidenceLoader = std::function<JsonArray(const std::vector<std::string>& tickers)>;

struct ServiceParts {
  ProviderResolver provider_resolver;
  SettingsLoader settings_loader;                                   // default: app::load_settings(env)
  std::optional<TickerIntelligenceRunStore> run_store = std::nullopt;      // default: a new one
  std::optional<research::ResearchLedgerStore> research_store = std::nullopt;  // default: over the Env's product directory
  PositionContextLoader position_context_loader = {};               // default: always empty
  MarketEvidenceLoader market_evidence_loader = {};                 // default: always empty
  platform::Env env = {};  // the default stores' seams
};

class TickerIntelligenceService {
 public:
  explicit TickerIntelligenceService(ServiceParts parts);

  // Drafts (JSON form), one per ticker in request order; empty when the run
  // was cancelled or discarded before it completed.
  JsonArray analyze(const Json& request);
  // The research ledger's confirmation result; the run's task of (the
  // draft's request_id, ticker) is marked confirmed. A draft the draft
  // schema refuses: IntelligenceValidationError, nothing written.
  Json confirm(const Json& draft, std::string_view mutation_id);
  // The review diff, also saved in the drafts document under `refresh_id`.
  Json refresh_comparison(const Json& confirmed, const Json& refreshed, std::string_view refresh_id);
  // {refresh_id, brief_id, draft, comparison}. A stopped refresh run throws
  // RefreshStoppedError; the confirmed brief is never changed.
  Json refresh(std::string_view brief_id, const Json& request);

  TickerIntelligenceRunStore& run_store() { return *parts_.run_store; }

 private:
  JsonArray run_analysis(JsonObject request);

  ServiceParts parts_;
};

// A refresh whose run was cancelled or discarded before it answered.
class RefreshStoppedError : public std::runtime_error, public KindedError {
 public:
  RefreshStoppedError() : std::runtime_error("refresh run stopped") {}
  const char* kind() const noexcept override { return "RefreshStoppedError"; }
};

// A provider by name, built anew: "openai" and "openrouter" with the key
// the credential store gives (environment first), "ollama" at the saved
// address (the default one when empty) with the saved remote confirmation;
// every one over `transport`; each waits and stamps on `clock`.
std::unique_ptr<AnalysisProvider> resolve_ticker_provider(std::string_view name, const JsonObject& settings,
                                                          app::CredentialStore& credentials,
                                                          platform::HttpTransport& transport,
                                                          const platform::Clock& clock);

// The private context of the tickers: wheel position figures (a ticker
// without a wheel record as a flat position; one whose record cannot be
// read without them) and the saved thesis's summary. No account ids, lots,
// events, history or notes. The wheel records are read through `env`.
JsonObject private_ticker_context(const std::vector<std::string>& tickers,
                                  const research::ResearchLedgerStore& research_store,
                                  const platform::Env& env);

// Market evidence of the tickers from one quote refresh (refresh_market_data)
// over the quote cache through `env`, retrieved at its clock's now.
JsonArray market_ticker_evidence(const std::vector<std::string>& tickers, const platform::Env& env);
// The same from a refresh answer (a MarketContext), at `now`.
JsonArray market_evidence_from_context(const JsonObject& context, std::string_view now);

}  // namespace marrowkit::intelligence
