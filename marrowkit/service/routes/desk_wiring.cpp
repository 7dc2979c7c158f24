#include <mutex>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/text.h"
#include "marrowkit/desk/candidate.h"
#include "marrowkit/desk/control_room.h"
#include "marrowkit/desk/decisions.h"
#include "marrowkit/desk/findings.h"
#include "marrowkit/desk/overrides.h"
#include "marrowkit/desk/policy.h"
#include "marrowkit/desk/research_views.h"
#include "marrowkit/desk/weekly_review.h"
#include "marrowkit/intelligence/schemas.h"
#include "marrowkit/portfolio/book.h"
#include "marrowkit/portfolio/classifications.h"
#include "marrowkit/portfolio/monitor.h"
#include "marrowkit/research/store.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/phone_lan.h"
#include "marrowkit/service/routes/routes.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::service {

namespace {

Json targets_of(const Json& classifications) {
  if (classifications.is_object()) {
    if (const Json* targets = find_member(classifications.as_object(), "targets")) return *targets;
  }
  return JsonObject{};
}

void wire() {
  desk::ControlRoomSources& sources = desk::control_room_sources();
  sources.plans = [] { return desk::list_decisions(); };
  sources.book = [](Date today) {
    Json book = portfolio::build_current_book(today);
    desk::ControlRoomSources::Book answer;
    answer.exposure = portfolio::build_exposure_snapshot(book);
    answer.monitor = portfolio::build_portfolio_monitor(book, targets_of(portfolio::read_classifications()), today);
    return answer;
  };
  sources.continuous_findings = [](const desk::ControlRoomSources::Book& book) {
    return desk::evaluate_continuous_findings(book.exposure, book.monitor);
  };
  sources.post_record_findings = [] { return desk::list_post_record_findings(); };

  DeskHooks hooks;
  hooks.base_snapshot = [] { return desk::build_control_room_snapshot(); };
  hooks.weekly_review = [](const std::set<std::string>& excluded) {
    return desk::build_weekly_review_snapshot(std::nullopt, {excluded.begin(), excluded.end()});
  };
  hooks.review_research = [](const Json& base, const std::set<std::string>& excluded) {
    return desk::weekly_review_research_keys(base, {excluded.begin(), excluded.end()}, clock().now());
  };
  hooks.research_joins = [](const Json& base) { return desk::control_room_research_joins(base, clock().now()); };
  // Its parts are written as text at once: the rows' texts are made meanwhile.
  hooks.base_snapshot_parts = [] {
    return desk::build_control_room_parts(std::nullopt, desk::control_room_sources(), desk::RowTexts::ahead);
  };
  hooks.operating_policy_configured = [] { return desk::operating_policy_configured(); };
  hooks.load_operating_policy = [] { return desk::load_operating_policy(); };
  hooks.evaluate_candidate = [](const Json& position, const Json& candidate, const Json& policy) {
    return desk::evaluate_candidate(position, candidate, policy);
  };
  hooks.record_post_record_findings = [](const Json& event) { return Json(desk::record_post_record_findings(event)); };
  hooks.record_warning_overrides = [](const Json& evaluation, std::string_view reason, std::string_view decision_id,
                                      const Json& outcome) {
    return Json(desk::record_warning_overrides(evaluation, reason, decision_id, outcome));
  };
  hooks.decision_exists = [](std::string_view decision_id) {
    try {
      (void)desk::get_decision(decision_id);
      return true;
    } catch (const FinancialValidationError&) {
      return false;
    }
  };
  hooks.complete_decision = [](std::string_view decision_id, std::string_view event_id, const Json& actual) {
    return desk::complete_decision(decision_id, event_id, actual);
  };
  set_desk_hooks(std::move(hooks));
  // A confirmed brief's draft is read back through the draft schema it was
  // confirmed under.
  research::install_brief_draft_check([](const Json& draft) { return intelligence::validate_provider_draft(draft); });
}

}  // namespace

void install_desk_wiring() {
  static std::once_flag once;
  std::call_once(once, wire);
}

std::vector<Router> api_routers() { return api_routers(std::make_shared<Wiring>()); }

std::vector<Router> api_routers(const WiringPtr& wiring) {
  install_desk_wiring();
  if (!wiring->feature_switches_listener) wiring->feature_switches_listener = on_switches_changed;
  const std::shared_ptr<const platform::Env> env(wiring, &wiring->env);
  std::vector<Router> routers;
  routers.push_back(control_room_router());
  routers.push_back(settings_router(wiring));
  routers.push_back(portfolio_router());  // before the wheel writes: its fixed paths win over {ticker}
  routers.push_back(wheel_router(wiring));
  routers.push_back(report_router());
  routers.push_back(journal_router());
  routers.push_back(crypto_router(wiring));
  routers.push_back(calculator_router());
  routers.push_back(market_data_router(wiring));
  routers.push_back(policy_router());
  routers.push_back(decision_router());
  routers.push_back(recovery_router());
  routers.push_back(diagnostics_router());
  routers.push_back(backups_router());
  routers.push_back(import_router(program_import_origins(env)));
  routers.push_back(exchange_router(wiring));  // before the connectors: its fixed paths win
  routers.push_back(connector_router(wiring));
  routers.push_back(research_router());
  routers.push_back(mobile_router(wiring));
  routers.push_back(captures_router());
  routers.push_back(ticker_intelligence_router(wiring));
  for (auto& router : routers) router.set_env(env);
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
