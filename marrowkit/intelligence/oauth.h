#pragma once
// OpenRouterOAuthManager: connecting OpenRouter from the browser instead of
// pasting a key. A session opens OpenRouter's authorization page with a
// PKCE S256 challenge (RFC 7636), waits on a one-shot loopback listener
// (127.0.0.1, a port the system chooses) for the browser to come back with
// a single-use code, exchanges code and verifier for a generated key and
// stores it as the "openrouter" provider key in the credential store.
//
// Sessions live in memory only; codes, verifiers and keys are never
// written to disk, logged or answered. A session ends connected, failed,
// expired or cancelled (its verifier wiped, its timer stopped) and stays in
// the map, holding no secret. Lifetime: ttl_seconds clamped to 30..600.
//
// Threads: per session a serving thread (its listener), a timer thread and,
// after a callback, a short stop thread; all detached, none keeps the
// process alive. One mutex guards the session map and every state change;
// it is never held across the key exchange: the session is marked as
// exchanging, the lock released for the exchange, and taken again to
// commit — a cancellation or expiry meanwhile wins and nothing is stored.
// Listeners are always stopped outside the lock and never from their own
// serving thread.
//
//   OpenRouterOAuthManager manager(options);
//   Json started = manager.start();          // {provider, session_id, state, authorization_url, browser_opened, expires_at}
//   Json status = manager.status(started.at("session_id").as_string());

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::intelligence {

inline constexpr std::string_view OAUTH_CALLBACK_PREFIX = "/oauth/openrouter/callback/";
inline constexpr std::string_view OAUTH_SERVER_NAME = "quillmarrow-openrouter-oauth";
inline constexpr int OAUTH_DEFAULT_TTL = 300;
inline constexpr std::chrono::milliseconds OAUTH_EXCHANGE_TIMEOUT{20000};

// The safe sentence of a connection failure, on the field `openrouter`: a
// refusal, or (`not_found`) a connection session that does not exist.
class OpenRouterOAuthError : public std::runtime_error, public KindedError {
 public:
  explicit OpenRouterOAuthError(std::string_view sentence, ErrorKind kind = ErrorKind::invalid_input)
      : std::runtime_error(std::string(sentence)), kind_(kind) {}
  const char* kind() const noexcept override { return "OpenRouterOAuthError"; }
  ErrorKind failure_kind() const noexcept override { return kind_; }
  std::optional<ErrorWords> words() const override { return core::sentence_on_field("openrouter", what()); }

 private:
  ErrorKind kind_;
};

struct OAuthOptions {
  // The store the key goes to; default: a new app::CredentialStore over the Env's keystore.
  std::function<std::unique_ptr<app::CredentialStore>()> credential_store_factory = {};
  // Opens the authorization URL; whether a browser opened. Default: the
  // system browser (platform::system_desktop_shell().open_url).
  std::function<bool(const std::string& url)> browser_opener = {};
  // (code, verifier) → the generated key. Default: exchange_openrouter_code
  // through the Env's transport.
  std::function<std::string(const std::string& code, const std::string& verifier)> exchanger = {};
  double ttl_seconds = OAUTH_DEFAULT_TTL;
  // Seconds since the epoch; default: the Env's clock.
  std::function<double()> now = {};
  // OpenRouter's origin for the authorization page and the exchange (tests).
  std::string origin = "https://openrouter.ai";
};

class OpenRouterOAuthManager {
 public:
  // The defaults the options leave open are made over `env`'s seams.
  OpenRouterOAuthManager(OAuthOptions options, const platform::Env& env);
  ~OpenRouterOAuthManager();
  OpenRouterOAuthManager(const OpenRouterOAuthManager&) = delete;
  OpenRouterOAuthManager& operator=(const OpenRouterOAuthManager&) = delete;

  Json start();
  // OAuthSessionStatus: {provider, session_id, state, message, expires_at (pending only), credential (connected only)}.
  Json status(std::string_view session_id);
  Json cancel(std::string_view session_id);
  int lifetime_seconds() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The default exchange: POST <origin>/api/v1/auth/keys, 20 s; the generated
// key, or OpenRouterOAuthError with the cause's sentence.
std::string exchange_openrouter_code(platform::HttpTransport& transport, std::string_view origin,
                                     std::string_view code, std::string_view verifier);

// The connected message naming the store that holds the key.
std::string connected_message(const std::optional<std::string>& source);

}  // namespace marrowkit::intelligence
