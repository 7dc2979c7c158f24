// The settings over the local API: the read view with its disclosures and
// the one-time migration notice, and partial saves that pass on exactly the
// keys the client sent.

#include "marrowkit/app/settings.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/desk/daily_check_schedule.h"
#include "marrowkit/desk/notifications.h"
#include "marrowkit/market/messages.h"
#include "marrowkit/market/quote_cache.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/service/features.h"
#include "marrowkit/service/messages.h"
#include "marrowkit/service/request_schemas.h"
#include "marrowkit/service/routes/routes.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

// The listener after a save of the feature switches; a failure is logged, never raised.
void tell_switches_changed(const Wiring& wiring) {
  if (!wiring.feature_switches_listener) return;
  try {
    wiring.feature_switches_listener();
  } catch (const std::exception& error) {
    platform::Logger("api").warning(SWITCH_LISTENER_FAILURE_EVENT, error);
  }
}

Answer read_settings(const Wiring& wiring, RequestContext& request) {
  JsonObject answer;
  answer["settings"] = app::load_settings(request.env());
  JsonArray currencies;
  for (std::string_view code : app::SUPPORTED_CURRENCIES) currencies.emplace_back(code);
  answer["supported_currencies"] = std::move(currencies);
  auto notice = app::consume_legacy_migration_notice(request.env());
  answer["notice"] = notice ? Json(*notice) : Json(nullptr);
  answer["market_data_disclosure"] = market::MARKET_DATA_DISCLOSURE;
  answer["market_data_capabilities"] = market::market_data_capabilities();
  // Whether secrets can be kept here now: the screens that ask for one read it first.
  answer["keystore"] = wiring.credential_store()->keystore_status().to_json();
  return Answer::json(answer);
}

Answer save_settings(const Wiring& wiring, RequestContext& request) {
  const JsonObject& sent = request.body_sent();
  app::SettingsUpdate update;
  if (const Json* currency = find_member(sent, "currency"); currency && currency->is_string()) {
    update.currency = std::string(currency->as_string());
  }
  if (const Json* on = find_member(sent, "market_data_enabled"); on && on->is_bool()) {
    update.market_data_enabled = on->as_bool();
  }
  if (const Json* on = find_member(sent, "crypto_market_data_enabled"); on && on->is_bool()) {
    update.crypto_market_data_enabled = on->as_bool();
  }
  // Each block sent as a map; any other value leaves that block as it is.
  const std::pair<std::string_view, std::optional<JsonObject>*> blocks[] = {
      {"appearance", &update.appearance},
      {"notifications", &update.notifications},
      {"onboarding", &update.onboarding},
      {"ticker_intelligence", &update.ticker_intelligence},
      {"features", &update.features},
      {"connector_switches", &update.connector_switches},
  };
  for (const auto& [key, block] : blocks)
    if (const JsonObject* sent_block = object_or_nothing(sent, key)) *block = *sent_block;
  JsonObject answer;
  answer["settings"] = app::update_settings(update, request.env());
  if (update.features) tell_switches_changed(wiring);
  return Answer::json(answer);
}

// The daily check scheduled with the operating system, and whether banners
// can be shown here.
Answer read_notification_agent(RequestContext& request) {
  JsonObject os;
  const bool supported = desk::os_notifications_supported();
  os["supported"] = supported;
  os["reason"] = supported ? Json(nullptr) : Json(JsonString(desk::OS_NOTIFICATIONS_UNSUPPORTED_REASON));
  JsonObject answer;
  answer["agent"] = desk::daily_check_status(request.env());
  answer["os_notifications"] = std::move(os);
  return Answer::json(answer);
}

Answer change_notification_agent(RequestContext& request) {
  const Json* action = find_member(request.body(), "action");
  const bool install = action && action->is_string() && action->as_string() == "install";
  JsonObject answer;
  answer["agent"] = install ? desk::install_daily_check(request.env()) : desk::uninstall_daily_check(request.env());
  return Answer::json(answer);
}

}  // namespace

Router settings_router(const WiringPtr& wiring) {
  Router router(wiring_env(wiring));
  router.add({.method = "GET", .pattern = "/api/settings", .handler = wired(wiring, read_settings)});
  router.add({.method = "PUT", .pattern = "/api/settings", .body = &schemas::SettingsRequest,
              .handler = wired(wiring, save_settings)});
  router.add({.method = "GET", .pattern = "/api/notifications/agent", .features = {"notifications"},
              .handler = read_notification_agent});
  router.add({.method = "POST", .pattern = "/api/notifications/agent", .features = {"notifications"},
              .body = &schemas::NotificationAgentRequest, .handler = change_notification_agent});
  return router;
}

}  // namespace marrowkit::service
