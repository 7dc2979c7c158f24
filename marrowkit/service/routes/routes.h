#pragma once
// The routers of the local API over the ledgers, the portfolio analysis and
// the decision desk, and the one place that wires the desk's readers into
// the control-room snapshot.
//
//   service::install_desk_wiring();
//   ApiServer server(options, service::api_routers());

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/origin.h"
#include "marrowkit/intelligence/analysis_service.h"
#include "marrowkit/intelligence/oauth.h"
#include "marrowkit/service/router.h"

namespace marrowkit::service {

// Installs the desk's plans, the portfolio book and monitor, and the policy
// findings as the control-room snapshot's sources, and the desk's policy,
// overrides and decisions as the router helpers' hooks. Idempotent.
void install_desk_wiring();

// Every router of this folder, wiring installed first.
std::vector<Router> api_routers();

Router wheel_router();
Router portfolio_router();
Router control_room_router();
Router settings_router();
Router report_router();
Router journal_router();
Router crypto_router();
Router calculator_router();
Router market_data_router();
Router policy_router();
Router decision_router();
Router recovery_router();
Router diagnostics_router();
Router backups_router();
// The origins whose stages the import confirmation records with their own
// steps, in the order they are asked whether they own a stage.
using ImportOrigins = std::vector<std::shared_ptr<const imports::ImportOrigin>>;
Router import_router(ImportOrigins origins);
// The program's own: a connector's fetch, then the phone's entries.
ImportOrigins program_import_origins();
Router exchange_router();  // before connector_router: its fixed paths win over {connector_id}
Router connector_router();
Router research_router();
Router mobile_router();
Router captures_router();
Router ticker_intelligence_router();
// The switch listener of the phone link. Idempotent.
void install_phone_wiring();
// The phone entries' origin for the import confirmation, refusing while the
// phone link is switched off.
std::shared_ptr<const imports::ImportOrigin> capture_import_origin();

// --- Ticker Intelligence's late-bound providers -----------------------------------
// Each is looked up at call time, so a process-wide replacement takes effect
// on the next request.

// Replaces provider resolution for the whole process; nothing: the default
// (intelligence::resolve_ticker_provider over get_credential_store() and the
// shared outbound client) again.
void set_ticker_provider_resolver(intelligence::ProviderResolver resolver);
std::unique_ptr<intelligence::AnalysisProvider> ticker_provider(std::string_view name, const JsonObject& settings);
// A new analysis service for one request.
intelligence::TickerIntelligenceService ticker_service();
// The process's OpenRouter connection manager (made on first use, its key
// stored through get_credential_store()); `set_openrouter_oauth_options`
// replaces the options of the next one made and forgets the current one.
std::shared_ptr<intelligence::OpenRouterOAuthManager> openrouter_oauth_manager();
void set_openrouter_oauth_options(std::optional<intelligence::OAuthOptions> options);

// --- Shared by the routers ------------------------------------------------------

// The path's ticker normalised; refused on `ticker` with the normalisation message.
std::string path_ticker(const RequestContext& request, std::string_view name = "ticker");
// The `ticker` query value normalised when given and not empty; refused on `ticker`.
std::optional<std::string> query_ticker(const RequestContext& request);
// A member of the validated body: null when absent.
Json body_value(const RequestContext& request, std::string_view key);
// A text member of the validated body; nothing when absent, null or not text.
std::optional<std::string> body_text(const RequestContext& request, std::string_view key);

}  // namespace marrowkit::service
