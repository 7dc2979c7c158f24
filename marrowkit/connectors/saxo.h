#pragma once
// Saxo's OpenAPI (live or simulation), signed in through the system browser
// with the PKCE S256 authorization code grant (no client secret).
//
// - Sign-in: `authorize` draws a 64-character code verifier and a
//   32-character state (RAND_bytes) and answers <auth>/authorize with the
//   challenge; the finish accepts only an address on
//   http://127.0.0.1:8183/saxo whose state is the started one, then trades the
//   code for a refresh token (stored with the verifier).
// - Fetch: the refresh token buys an access token and is replaced by a new
//   one each time; the new one is handed to the rotation sink at once, before
//   any further request, so a later failure never leaves the stored token
//   used up. Then the client, its positions and its trade report from the
//   cursor's day (else 365 days back) to today, at most 100 pages, following
//   `__next` only within the gateway. Rows carry no currency.

#include <string>

#include "marrowkit/connectors/sign_in.h"

namespace marrowkit::connectors {

struct SaxoEnvironment {
  std::string_view auth;  // the sign-in service's https origin
  std::string_view api;   // the OpenAPI gateway's https base
};
inline constexpr SaxoEnvironment SAXO_LIVE{"https://live.logonvalidation.net", "https://gateway.saxobank.com/openapi"};
inline constexpr SaxoEnvironment SAXO_SIM{"https://sim.logonvalidation.net", "https://gateway.saxobank.com/sim/openapi"};
inline constexpr std::string_view SAXO_CALLBACK_URL = "http://127.0.0.1:8183/saxo";
inline constexpr int SAXO_MAX_PAGES = 100;
inline constexpr int HISTORY_DAYS = 365;
inline constexpr std::chrono::seconds SAXO_DEFAULT_REFRESH_LIFETIME{3600};

class SaxoConnector : public BrowserSignInConnector {
 public:
  // `clock`: the wall clock (the transport's when null).
  explicit SaxoConnector(bool simulation, const platform::Clock* clock = nullptr)
      : simulation_(simulation), clock_(clock) {}
  std::string id() const override { return simulation_ ? "saxo_sim" : "saxo"; }
  std::string name() const override { return simulation_ ? "Saxo (simulation)" : "Saxo"; }
  std::vector<std::string> secret_fields() const override { return {"app_key", "refresh_token", "code_verifier"}; }
  std::vector<std::string> signed_in_fields() const override { return {"refresh_token", "code_verifier"}; }
  std::vector<std::string> app_fields() const override { return {"app_key"}; }
  std::string callback_url() const override { return std::string(SAXO_CALLBACK_URL); }
  std::chrono::seconds refresh_lifetime() const override { return std::chrono::hours(1); }
  SignInStart authorize(const Credentials& app) const override;
  SecretList finish_sign_in(Transport& transport, const Credentials& app, std::string_view redirected_url,
                            const Credentials& pending) const override;
  ConnectorPage fetch(const Credentials& credentials, const Json& cursor, Transport& transport, const platform::Env& env) const override;
  ConnectorPage fetch_rotating(const Credentials& credentials, const Json& cursor, Transport& transport,
                               const RotationSink& rotated, const platform::Env& env) const override;

 private:
  const SaxoEnvironment& environment() const { return simulation_ ? SAXO_SIM : SAXO_LIVE; }
  const platform::Clock& clock(const Transport& transport) const { return clock_ ? *clock_ : transport.clock(); }
  bool simulation_;
  const platform::Clock* clock_;
};

// The OCC symbol of a Saxo option: root of the underlying, YYMMDD of the
// expiry, C or P, the strike × 1000 in 8 digits (AAPL:xnas, 2025-01-17, Put,
// 150 → AAPL250117P00150000).
std::string saxo_occ_symbol(std::string_view underlying, std::string_view expiry, std::string_view put_call,
                            const Json* strike);

}  // namespace marrowkit::connectors
