/*
 * Supplies the service's dependencies, taking an injected factory when one is set and a built-in
 * default otherwise, and ties staged imports to their origins. For stages, stage_in_current_form()
 * writes the origin name that origin_of_stage() later looks up in a list such as
 * program_import_origins() gives. Most providers are made anew per call, while the OAuth manager
 * is built once under a mutex and shared.
 */
#include "marrowkit/service/wiring.h"

#include "marrowkit/app/settings.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/connectors/framework.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/exchanges/import.h"
#include "marrowkit/imports/stage.h"
#include "marrowkit/intelligence/providers.h"
#include "marrowkit/phone/capture_review.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/service/routes/routes.h"  // capture_import_origin

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

ImportOrigins program_import_origins() {
  // The file's and the exchange fetch's origins live as long as the
  // program: held, not owned.
  const std::shared_ptr<const imports::ImportOrigin> file(std::shared_ptr<void>(), &imports::file_origin());
  const std::shared_ptr<const imports::ImportOrigin> exchange(std::shared_ptr<void>(),
                                                              &exchanges::exchange_import_origin());
  return {file, connectors::connector_import_origin(), capture_import_origin(), exchange};
}

// A stage that already has the origin key comes back unchanged, whatever its value, so a second
// pass alters nothing. Otherwise a connector object with an id decides first, then the phone
// adapter, and last the caller's fallback name.
Json stage_in_current_form(Json stage, std::string_view unnamed) {
  if (!stage.is_object() || stage.as_object().contains(imports::ORIGIN_KEY)) return stage;
  JsonObject& object = stage.as_object();
  std::string_view origin = unnamed;
  const Json* connector = find_member(object, "connector");
  if (connector && connector->is_object() && find_string(connector->as_object(), "id")) {
    origin = connectors::IMPORT_ORIGIN_NAME;
  } else if (text_or_value_text(object, "adapter") == phone::PHONE_CAPTURE_ADAPTER) {
    origin = phone::PHONE_ORIGIN_NAME;
  }
  object[imports::ORIGIN_KEY] = origin;
  return stage;
}

// A stage that is no object, has no string origin, or names an unlisted one gets the same error,
// with the caller's text. The reference points at an object held by the list's entry, so the
// caller keeps that list alive while using it.
const imports::ImportOrigin& origin_of_stage(const Json& stage, const ImportOrigins& origins,
                                             std::string_view not_found) {
  const Json* named = stage.is_object() ? find_member(stage.as_object(), imports::ORIGIN_KEY) : nullptr;
  if (named && named->is_string()) {
    for (const auto& origin : origins)
      if (origin && origin->name() == std::string_view(named->as_string())) return *origin;
  }
  throw FinancialValidationError("stage_id", std::string(not_found));
}

std::unique_ptr<app::CredentialStore> keystore_credential_store(const platform::Env& env) {
  return std::make_unique<app::CredentialStore>(env);
}

std::unique_ptr<app::CredentialStore> Wiring::credential_store() const {
  return credential_store_factory ? credential_store_factory() : keystore_credential_store(env);
}

// The factory captures this, so it must not be called after this Wiring is gone.
CredentialStoreFactory Wiring::credential_stores() const {
  return [this] { return credential_store(); };
}

JsonObject Wiring::route_settings() const { return settings_reader ? settings_reader() : app::load_settings(env); }

// Without a factory the result is null, which callers must check for.
std::unique_ptr<market::DecisionMarketDataProvider> Wiring::make_quote_provider() const {
  return quote_provider_factory ? quote_provider_factory() : nullptr;
}

std::unique_ptr<market::CoinGeckoIdProvider> Wiring::make_coin_price_provider() const {
  return coin_price_provider_factory ? coin_price_provider_factory() : nullptr;
}

// An injected resolver replaces the whole lookup, and no credential store is made for it.
std::unique_ptr<intelligence::AnalysisProvider> Wiring::ticker_provider(std::string_view name,
                                                                        const JsonObject& settings) const {
  if (ticker_provider_resolver) return ticker_provider_resolver(name, settings);
  auto store = credential_store();
  return intelligence::resolve_ticker_provider(name, settings, *store, *env.transport, *env.clock);
}

std::unique_ptr<connectors::Transport> Wiring::connector_transport() const {
  std::unique_ptr<connectors::Transport> inner =
      connector_transport_factory ? connector_transport_factory() : std::make_unique<connectors::HttpsTransport>(*env.transport, *env.clock);
  // The wrapper goes around an injected transport too, so connector_sleep applies in both cases.
  return std::make_unique<connectors::PausedTransport>(std::move(inner), connector_sleep, env.clock);
}

exchanges::ExchangeClientLoader Wiring::exchange_loader() const {
  if (exchange_client_loader) return exchange_client_loader;
  // Captures the transport pointer, not this, so the loader does not refer back to the Wiring as
  // credential_stores() does.
  return [transport = env.transport] { return exchanges::builtin_exchange_library(*transport); };
}

std::shared_ptr<intelligence::OpenRouterOAuthManager> Wiring::openrouter_oauth_manager() const {
  // Held across the check and the construction, so two first callers get the same manager. Options
  // are read only then; changing them later has no effect on it.
  std::lock_guard hold(oauth_mutex_);
  if (!oauth_manager_) {
    intelligence::OAuthOptions options = openrouter_oauth_options.value_or(intelligence::OAuthOptions{});
    if (!options.credential_store_factory) options.credential_store_factory = credential_stores();
    oauth_manager_ = std::make_shared<intelligence::OpenRouterOAuthManager>(std::move(options), env);
  }
  return oauth_manager_;
}

}  // namespace marrowkit::service
