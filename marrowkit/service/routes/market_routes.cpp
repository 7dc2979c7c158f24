// The market-data routes: the cached quote context and its bounded refresh,
// behind the `market_data` switch (checked before the body is validated)
// and, beyond it, the settings' market-data consent. The context read never
// leaves the machine; the refresh fetches spot quotes within the refresh
// operation's own ticker cap and deadline.
//
// The settings read and the quote provider come from the service's Wiring.

#include <algorithm>
#include <set>

#include "marrowkit/app/settings.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/market/refresh.h"
#include "marrowkit/service/request_schemas.h"
#include "marrowkit/service/routes/ledger_routes.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/wiring.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

bool has_open_leg(const Json& position) {
  if (!position.is_object()) return false;
  const wheel::WheelRecordView fields(position.as_object());
  return !fields.open_options_or_empty().empty() || fields.open_option_or_nothing() != nullptr;
}

// The active positions holding an open option leg, sorted.
std::vector<std::string> open_option_tickers(const platform::Env& env) {
  std::vector<std::string> tickers;
  auto all = wheel::all_positions_status(false, env);
  for (const auto& member : *all) {
    if (has_open_leg(member.value())) tickers.emplace_back(member.ticker);
  }
  std::sort(tickers.begin(), tickers.end());
  return tickers;
}

// Each named ticker normalised (refused on `ticker`), once each, sorted.
std::vector<std::string> normalised(const std::vector<std::string>& items) {
  std::set<std::string> tickers;
  for (const auto& item : items) tickers.insert(app::normalize_ticker(std::string_view(item)));
  return {tickers.begin(), tickers.end()};
}

std::vector<std::string> context_tickers(const RequestContext& request) {
  std::string query = request.query("tickers").value_or("");
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t comma = query.find(',', start);
    if (comma == std::string::npos) comma = query.size();
    std::string item = trim(std::string_view(query).substr(start, comma - start));
    if (!item.empty()) items.push_back(std::move(item));
    start = comma + 1;
  }
  return items.empty() ? open_option_tickers(request.env()) : normalised(items);
}

std::vector<std::string> refresh_tickers(const RequestContext& request) {
  Json named = body_value(request, "tickers");
  std::vector<std::string> items;
  if (named.is_array()) {
    for (const auto& item : named.as_array()) {
      if (item.is_string()) items.emplace_back(item.as_string());
    }
  }
  return items.empty() ? open_option_tickers(request.env()) : normalised(items);
}

Answer enabled_with(const JsonObject& context) {
  JsonObject answer;
  answer["enabled"] = true;
  for (const auto& member : context) answer[member.key()] = member.value();
  return Answer::json(answer);
}

Answer context(const Wiring& wiring, RequestContext& request) {
  if (!member_truthy(wiring.route_settings(), "market_data_enabled")) {
    JsonObject answer;
    answer["enabled"] = false;
    answer["tickers"] = JsonObject{};
    return Answer::json(answer);
  }
  const market::MarketDataCache cache(std::nullopt, request.env());
  return enabled_with(market::read_market_context(context_tickers(request), cache));
}

Answer refresh(const Wiring& wiring, RequestContext& request) {
  if (!member_truthy(wiring.route_settings(), "market_data_enabled")) {
    throw FinancialValidationError("market_data_enabled", std::string(MARKET_DATA_SETTING_OFF_MESSAGE));
  }
  std::vector<std::string> tickers = refresh_tickers(request);
  auto provider = wiring.make_quote_provider();
  const market::MarketDataCache cache(std::nullopt, request.env());
  market::RefreshOptions options;
  options.provider = provider.get();
  // Switched off while this request ran: market::MarketDataOffError, the feature's refusal.
  return enabled_with(market::refresh_market_data(tickers, cache, options));
}

}  // namespace

Router market_data_router(const WiringPtr& wiring) {
  Router router(wiring_env(wiring), {"market_data"});
  router.add({.method = "GET", .pattern = "/api/market-data/context", .handler = wired(wiring, context)});
  router.add({.method = "POST", .pattern = "/api/market-data/refresh", .body = &schemas::MarketDataRefreshRequest,
              .handler = wired(wiring, refresh)});
  return router;
}

}  // namespace marrowkit::service
