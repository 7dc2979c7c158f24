#pragma once
// The routers of the local API over the ledgers, the portfolio analysis and
// the decision desk, and `api_routers`, the one place that builds them all
// over one wiring (desk_wiring.cpp).
//
//   auto wiring = std::make_shared<service::Wiring>(env);
//   ApiServer server(options, service::api_routers(wiring));

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/service/router.h"
#include "marrowkit/service/wiring.h"

namespace marrowkit::service {

// Every router of this folder over one wiring (wiring.h). An empty
// feature-switch listener is filled with the phone link's
// (on_switches_changed), empty import origins with the program's
// (program_import_origins).
// Each router's requests see the wiring's `env` (wiring_env).
std::vector<Router> api_routers(const WiringPtr& wiring);

Router wheel_router(const WiringPtr& wiring);
Router portfolio_router(const SharedEnv& env);
Router control_room_router(const SharedEnv& env);
Router settings_router(const WiringPtr& wiring);
Router report_router(const SharedEnv& env);
Router journal_router(const SharedEnv& env);
Router crypto_router(const WiringPtr& wiring);
Router calculator_router(const SharedEnv& env);
Router market_data_router(const WiringPtr& wiring);
Router policy_router(const SharedEnv& env);
Router decision_router(const SharedEnv& env);
Router recovery_router(const SharedEnv& env);
Router diagnostics_router(const SharedEnv& env);
Router backups_router(const SharedEnv& env);
// The import confirmation finds the stage's origin among the wiring's
// import_origins, read at call time (origin_of_stage).
Router import_router(const WiringPtr& wiring);
Router exchange_router(const WiringPtr& wiring);  // before connector_router: its fixed paths win over {connector_id}
Router connector_router(const WiringPtr& wiring);
Router research_router(const SharedEnv& env);
Router mobile_router(const WiringPtr& wiring);
Router captures_router(const SharedEnv& env);
Router ticker_intelligence_router(const WiringPtr& wiring);
// The phone entries' origin for the import confirmation, refusing while the
// phone link is switched off; it reads the inbox through the confirmation's Env.
std::shared_ptr<const imports::ImportOrigin> capture_import_origin();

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
