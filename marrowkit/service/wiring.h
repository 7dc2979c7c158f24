#pragma once
// The service's composition root: what the routers take from outside
// themselves, built once and handed to `api_routers`.
//
//   auto wiring = std::make_shared<service::Wiring>(env);  // the start point's seams
//   wiring->credential_store_factory = [&] { return my_store(); };   // a test's double
//   ApiServer server(options, service::api_routers(wiring));
//
// Who builds it: the launcher (launcher/local_service.cpp, through its
// ServiceConfig), the standalone service (apps/quillmarrow-service.cpp), the
// test host (tests/support/api_client) and release verification (through the
// launcher's ServiceConfig). Every router that reads a member keeps the
// shared pointer and reads the member at call time, so a test that changes a
// member between requests changes the next request; change members only while
// no request is in flight.
//
// Where new things go: a new route family that needs something from outside
// takes `const WiringPtr&` in its `<family>_router` and gets a member here; a
// new broker's transport is the connector transport below, and a new
// exchange's client comes from the exchange library's loader, never from a
// member of its own; a new origin of imports joins program_import_origins.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/connectors/connector.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/exchanges/client.h"
#include "marrowkit/imports/origin.h"
#include "marrowkit/intelligence/analysis_service.h"
#include "marrowkit/intelligence/oauth.h"
#include "marrowkit/market/coin_prices.h"
#include "marrowkit/market/values.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/service/router.h"

namespace marrowkit::service {

using CredentialStoreFactory = std::function<std::unique_ptr<app::CredentialStore>()>;
using SettingsReader = std::function<JsonObject()>;
using QuoteProviderFactory = std::function<std::unique_ptr<market::DecisionMarketDataProvider>()>;
using CoinPriceProviderFactory = std::function<std::unique_ptr<market::CoinGeckoIdProvider>()>;
// The table of the origins whose stages the import confirmation records
// with their own steps, each found by the name a stage gives in its
// `origin` member (imports/origin.h).
using ImportOrigins = std::vector<std::shared_ptr<const imports::ImportOrigin>>;

// The program's table, built here at the composition root: an uploaded
// file, a connector's fetch, the phone's entries, an exchange fetch; each
// reads and stamps through the Env the confirmation hands its hooks. A new
// origin is an imports::ImportOrigin of its own folder with a name of its
// own, handed to the import entry as its intake's `origin` and listed here.
ImportOrigins program_import_origins();

// A stage read for its confirmation, in the current form. Every stage names
// its origin; one written before stages did is read into that form here, and
// nowhere else, by its old markers: a `connector` member holding an `id` (a
// connector's fetch), the phone's reader as its `adapter` (the phone's
// entries), else `unnamed`, the origin whose stages its folder holds (an
// uploaded file's in the import stages, the exchange fetch's in the crypto
// ones). Nothing is written back.
Json stage_in_current_form(Json stage, std::string_view unnamed);

// The origin of a stage in the current form: the one of `origins` its
// `origin` member names. A name none of them has is refused as its folder
// refuses a stage it cannot find, FinancialValidationError(stage_id,
// `not_found`), before anything is read or written.
const imports::ImportOrigin& origin_of_stage(const Json& stage, const ImportOrigins& origins,
                                             std::string_view not_found);

class PhoneLinkListener;  // phone_lan.h

// A new credential store over the Env's keystore (the start point puts the
// operating system's in).
std::unique_ptr<app::CredentialStore> keystore_credential_store(const platform::Env& env);

struct Wiring {
  // Over the seams the start point built (there is no wiring without them).
  explicit Wiring(platform::Env seams) : env(std::move(seams)) {}

  // Every credential store a route opens (connector and exchange secrets,
  // provider keys, the settings' keystore status). Empty: the Env's keystore.
  CredentialStoreFactory credential_store_factory;
  // The settings read of the market-data and crypto routes (not of the
  // feature guards, which always read the settings file). Empty: app::load_settings.
  SettingsReader settings_reader;
  // The stock-quote provider of one market-data refresh. Empty: the refresh
  // builds its own.
  QuoteProviderFactory quote_provider_factory;
  // The coin-price provider of one coin-price refresh. Empty: the refresh builds its own.
  CoinPriceProviderFactory coin_price_provider_factory;
  // Runs after a saved PUT /api/settings whose body held `features`, on that
  // request's worker thread; what it throws is logged and never fails the
  // save. `api_routers` fills an empty one with the phone link's
  // (on_switches_changed over phone_link below).
  std::function<void()> feature_switches_listener;
  // Called with the ticker after a gated option write was evaluated and just
  // before the position's version is compared (tests change the record
  // there). Empty: nothing.
  std::function<void(std::string_view ticker)> before_gated_write;
  // Ticker Intelligence's provider resolution. Empty:
  // intelligence::resolve_ticker_provider over the credential store above and
  // the shared outbound client.
  intelligence::ProviderResolver ticker_provider_resolver;
  // The options of the OpenRouter connection manager, read when it is made
  // on first use (an empty credential store factory there: the one above).
  std::optional<intelligence::OAuthOptions> openrouter_oauth_options;
  // The broker connectors' transport of one request (a fetch, a sign-in).
  // Empty: an HttpsTransport over the program's one outbound client. A new
  // broker goes through this member as it is.
  connectors::TransportFactory connector_transport_factory;
  // Every wait of one connector fetch (a broker's pacing, a statement's
  // polls, a retry's backoff). Empty: a sleep of env's clock.
  connectors::Sleep connector_sleep;
  // The crypto exchanges' client library. Empty: the built-in one
  // (exchanges::import_exchange_client). A new exchange joins that library.
  exchanges::ExchangeClientLoader exchange_client_loader;
  // The phone's LAN listener of a desktop run (the launcher's, handed its
  // folder writer's pairing listener): GET /api/mobile/status reads it and a
  // switch save syncs it. Null: no listener (never listening; a switch save
  // only forgets the pending pairings when `mobile_link` is off).
  std::shared_ptr<PhoneLinkListener> phone_link;
  // The origins the import confirmations find a stage's origin among by its
  // name (origin_of_stage); `api_routers` fills an empty table with the
  // program's (program_import_origins).
  ImportOrigins import_origins;
  // The platform seams (clock, file system) every route's request sees as
  // RequestContext::env; each router reads it through wiring_env.
  platform::Env env;

  // --- What the routers call -------------------------------------------------

  std::unique_ptr<app::CredentialStore> credential_store() const;
  CredentialStoreFactory credential_stores() const;  // a factory over credential_store()
  JsonObject route_settings() const;
  // Null when no factory is set.
  std::unique_ptr<market::DecisionMarketDataProvider> make_quote_provider() const;
  std::unique_ptr<market::CoinGeckoIdProvider> make_coin_price_provider() const;
  std::unique_ptr<intelligence::AnalysisProvider> ticker_provider(std::string_view name,
                                                                  const JsonObject& settings) const;
  // A connector transport from the factory whose pauses are connector_sleep
  // and whose clock is env's.
  std::unique_ptr<connectors::Transport> connector_transport() const;
  exchanges::ExchangeClientLoader exchange_loader() const;
  // The one OpenRouter connection manager of this wiring, made on first use.
  std::shared_ptr<intelligence::OpenRouterOAuthManager> openrouter_oauth_manager() const;

 private:
  mutable std::mutex oauth_mutex_;
  mutable std::shared_ptr<intelligence::OpenRouterOAuthManager> oauth_manager_;
};

using WiringPtr = std::shared_ptr<Wiring>;

// The wiring's `env`, shared with the wiring (a router's Env): read at each
// request, so a change of the member is seen by the next one.
inline SharedEnv wiring_env(const WiringPtr& wiring) { return SharedEnv(wiring, &wiring->env); }

// A route handler that reads the wiring: `f(wiring, request)`.
template <typename F>
Handler wired(const WiringPtr& wiring, F f) {
  return [wiring, f](RequestContext& request) { return f(*wiring, request); };
}

}  // namespace marrowkit::service
