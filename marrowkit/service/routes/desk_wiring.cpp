// The composition root of the local API (every router over one wiring) and
// the path and body readers the routers share.

#include "marrowkit/app/validation.h"
#include "marrowkit/core/text.h"
#include "marrowkit/service/phone_lan.h"
#include "marrowkit/service/routes/routes.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

std::vector<Router> api_routers(const WiringPtr& wiring) {
  if (!wiring->feature_switches_listener)  // the raw pointer: the wiring holds the listener it calls
    wiring->feature_switches_listener = [raw = wiring.get()] { on_switches_changed(raw->phone_link.get(), raw->env); };
  const SharedEnv env = wiring_env(wiring);
  if (wiring->import_origins.empty()) wiring->import_origins = program_import_origins();
  std::vector<Router> routers;
  routers.push_back(control_room_router(env));
  routers.push_back(settings_router(wiring));
  routers.push_back(portfolio_router(env));  // before the wheel writes: its fixed paths win over {ticker}
  routers.push_back(wheel_router(wiring));
  routers.push_back(report_router(env));
  routers.push_back(journal_router(env));
  routers.push_back(crypto_router(wiring));
  routers.push_back(calculator_router(env));
  routers.push_back(market_data_router(wiring));
  routers.push_back(policy_router(env));
  routers.push_back(decision_router(env));
  routers.push_back(recovery_router(env));
  routers.push_back(diagnostics_router(env));
  routers.push_back(backups_router(env));
  routers.push_back(import_router(wiring));
  routers.push_back(exchange_router(wiring));  // before the connectors: its fixed paths win
  routers.push_back(connector_router(wiring));
  routers.push_back(research_router(env));
  routers.push_back(mobile_router(wiring));
  routers.push_back(captures_router(env));
  routers.push_back(ticker_intelligence_router(wiring));
  return routers;
}

namespace {

std::string normalized_ticker(std::string_view text) {
  try {
    return app::normalize_ticker(text);
  } catch (const FinancialValidationError&) {
    throw;
  } catch (const InvalidValueError& refusal) {
    throw FinancialValidationError("ticker", refusal.what());
  }
}

}  // namespace

std::string path_ticker(const RequestContext& request, std::string_view name) {
  return normalized_ticker(request.path_param(name));
}

std::optional<std::string> query_ticker(const RequestContext& request) {
  // The validated query when the route declares `ticker`, else the query as sent.
  std::optional<std::string> given;
  if (const Json* value = find_member(request.params(), "ticker"); value && value->is_string())
    given = std::string(value->as_string());
  else
    given = request.query("ticker");
  if (!given || trim_view(*given).empty()) return std::nullopt;
  return normalized_ticker(*given);
}

Json body_value(const RequestContext& request, std::string_view key) {
  const Json* value = find_member(request.body(), key);
  return value ? *value : Json(nullptr);
}

std::optional<std::string> body_text(const RequestContext& request, std::string_view key) {
  const Json* value = find_member(request.body(), key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

}  // namespace marrowkit::service
