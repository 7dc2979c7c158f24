#pragma once
// Charles Schwab's Trader API, signed in through the system browser with an
// authorization code; the app's client id and secret travel as HTTP Basic
// credentials on every token request (no PKCE).
//
// - Sign-in: `authorize` draws a random state (RAND_bytes) kept as the
//   pending value and answers the authorize address; the finish accepts only
//   an address on https://127.0.0.1:8182 whose state is the started one, so a
//   finish without a started sign-in is refused, then trades the code for a
//   refresh token, which lasts 7 days from the sign-in.
// - Fetch: the refresh token buys an access token (a new refresh token in the
//   reply is not used); the stored account number must be one the app links,
//   whose hash then names the account; positions and the TRADE and
//   RECEIVE_AND_DELIVER transactions from the cursor's day (else 365 days
//   back) to now. Rows are in US dollars.

#include <string>

#include "marrowkit/connectors/sign_in.h"

namespace marrowkit::connectors {

inline constexpr std::string_view SCHWAB_ORIGIN = "https://api.schwabapi.com";
inline constexpr std::string_view SCHWAB_AUTHORIZE_PATH = "/v1/oauth/authorize";
inline constexpr std::string_view SCHWAB_TOKEN_PATH = "/v1/oauth/token";
inline constexpr std::string_view ACCOUNT_NUMBERS_URL = "/trader/v1/accounts/accountNumbers";
inline constexpr std::string_view SCHWAB_CALLBACK_URL = "https://127.0.0.1:8182";
inline constexpr std::chrono::hours REFRESH_LIFETIME{24 * 7};
inline constexpr int SCHWAB_HISTORY_DAYS = 365;

class SchwabConnector : public BrowserSignInConnector {
 public:
  explicit SchwabConnector(const platform::Clock* clock = nullptr) : clock_(clock) {}
  std::string id() const override { return "schwab"; }
  std::string name() const override { return "Charles Schwab"; }
  std::vector<std::string> secret_fields() const override {
    return {"client_id", "client_secret", "refresh_token", "account_number"};
  }
  std::vector<std::string> signed_in_fields() const override { return {"refresh_token"}; }
  std::vector<std::string> app_fields() const override { return {"client_id", "client_secret"}; }
  std::string callback_url() const override { return std::string(SCHWAB_CALLBACK_URL); }
  std::chrono::seconds refresh_lifetime() const override { return REFRESH_LIFETIME; }
  SignInStart authorize(const Credentials& app) const override;
  SecretList finish_sign_in(Transport& transport, const Credentials& app, std::string_view redirected_url,
                            const Credentials& pending) const override;
  ConnectorPage fetch(const Credentials& credentials, const Json& cursor, Transport& transport, const platform::Env& env) const override;

  // The pieces of the sign-in.
  static std::string authorize_url(std::string_view client_id, std::string_view state);
  // The code of a pasted address whose state is `expected_state`;
  // SignInAddressError otherwise.
  static std::string code_from_redirect(std::string_view address, std::string_view expected_state);
  static std::string exchange_code(Transport& transport, std::string_view client_id, std::string_view client_secret,
                                   std::string_view code);

 private:
  const platform::Clock& clock(const Transport& transport) const { return clock_ ? *clock_ : transport.clock(); }
  const platform::Clock* clock_;
};

}  // namespace marrowkit::connectors
