#pragma once
// Connectors that sign in through the system browser with an OAuth2
// authorization code (Saxo, Schwab), and the pieces their sign-ins share:
// PKCE S256 (RFC 7636) with secrets from OpenSSL's RAND_bytes, and the
// reading of the address the browser was sent to, which the user pastes
// back (nothing listens on the callback address).
//
// - `authorize(app)` sends nothing: it answers the broker's sign-in address
//   and the pending values (Saxo: code_verifier and state) that the caller
//   keeps in memory until the finish.
// - `finish_sign_in(transport, app, pasted, pending)` checks the pasted
//   address, exchanges its code and answers the secrets to store. An unusable
//   address is a SignInAddressError (one sentence, shown on the field
//   `redirected_url`); a refusal by the broker is a ConnectorError.
// - The connectors keep no state of their own; the pending sign-ins are the
//   routes'. Secrets never appear in a sentence.
//
//   SignInStart start = saxo.authorize({{"app_key", key}});
//   auto secrets = saxo.finish_sign_in(transport, app, pasted, start.pending);

#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/connectors/connector.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit::connectors {

using SecretList = std::vector<std::pair<std::string, std::string>>;

// An address pasted back that cannot finish the sign-in.
class SignInAddressError : public InvalidValueError {
 public:
  explicit SignInAddressError(const std::string& message) : InvalidValueError(message) {}
  const char* kind() const noexcept override { return "SignInAddressError"; }
  // A refusal of the pasted address, on the field `redirected_url`.
  ErrorKind failure_kind() const noexcept override { return ErrorKind::invalid_input; }
  std::optional<ErrorWords> words() const override { return core::sentence_on_field("redirected_url", what()); }
};

struct SignInStart {
  std::string authorize_url;
  Credentials pending;  // empty when the sign-in keeps nothing
};

class BrowserSignInConnector : public Connector {
 public:
  virtual std::vector<std::string> signed_in_fields() const = 0;
  virtual std::vector<std::string> app_fields() const = 0;
  virtual std::string callback_url() const = 0;
  virtual std::chrono::seconds refresh_lifetime() const = 0;
  virtual SignInStart authorize(const Credentials& app) const = 0;
  virtual SecretList finish_sign_in(Transport& transport, const Credentials& app, std::string_view redirected_url,
                                    const Credentials& pending) const = 0;
};

// The connector as a browser sign-in connector, or null.
const BrowserSignInConnector* as_sign_in(const Connector* connector);

// `bytes` bytes of RAND_bytes in URL-safe Base64 without padding
// (48 → 64 characters). Throws std::runtime_error when the source fails.
std::string random_urlsafe(std::size_t bytes);
// The S256 code challenge: URL-safe Base64 without padding of the SHA-256
// digest of the verifier's ASCII text.
std::string pkce_challenge(std::string_view verifier);

// A pasted address split up: "<scheme>://<host[:port]>", the path (may be
// empty) and the query's first value of each key, decoded by form rules
// ("+" is a blank), empty values left out.
struct PastedAddress {
  std::string origin;
  std::string path;
  std::map<std::string, std::string> query;
  std::string value(std::string_view key) const;
};
// Trims the text first. Nothing is refused here: an address without
// "://" has an empty origin.
PastedAddress read_pasted_address(std::string_view text);

// The broker's "did not complete the sign-in" sentence, the error cut to its
// first 60 characters.
std::string sign_in_error_message(std::string_view broker, std::string_view error);
std::string wrong_address_message(std::string_view callback);

// The code of a pasted address already found on the callback address,
// checked in this order: an `error` value (the broker's sentence), a
// `state` that is not the pending one (or no pending state at all), no
// `code`. SignInAddressError for each.
std::string sign_in_code(const PastedAddress& address, std::string_view broker, const Credentials& pending);

// POSTs the form to a token endpoint (form content type, JSON accepted, and
// the extra headers). A 400, 401 or 403 becomes `refusal`, any other failure
// passes as it is; a body that is not JSON is "<broker> returned an unreadable
// token response."; a reply without a non-empty access_token, or without
// each of `required`, is `refusal`.
JsonObject token_request(Transport& transport, const std::string& url, const HeaderList& extra_headers,
                         const std::vector<std::pair<std::string, std::string>>& form, std::string_view broker,
                         std::string_view refusal, std::initializer_list<std::string_view> required = {});

// now + seconds as ISO text with offset (2026-10-05T14:30:15+00:00).
std::string timestamp_after(const platform::Clock& clock, std::chrono::seconds seconds);

}  // namespace marrowkit::connectors
