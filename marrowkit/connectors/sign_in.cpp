/*
 * Holds the steps that browser sign-ins share, from drawing secrets to reading the token reply. A
 * sign-in uses them in order: random_urlsafe makes the state, read_pasted_address splits what the
 * user pastes back, sign_in_code accepts or refuses it, and token_request exchanges the resulting
 * code. Splitting never refuses anything, so the caller must compare the origin itself before
 * asking for the code.
 */
#include "marrowkit/connectors/sign_in.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "marrowkit/connectors/common.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/http_transport.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::connectors {

// The cast gives null for a null pointer or another kind of connector. One that lists no signed-in
// fields also counts as having no browser sign-in.
const BrowserSignInConnector* as_sign_in(const Connector* connector) {
  const auto* sign_in = dynamic_cast<const BrowserSignInConnector*>(connector);
  return sign_in && !sign_in->signed_in_fields().empty() ? sign_in : nullptr;
}

std::string random_urlsafe(std::size_t bytes) {
  std::string buffer(bytes, '\0');
  // RAND_bytes reports success only with 1. Going on after a failure could hand out the
  // zero-filled buffer as a secret.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("the random source failed");
  }
  return base64_text(buffer, true);
}

std::string pkce_challenge(std::string_view verifier) { return base64_text(sha256_bytes(verifier), true); }

std::string PastedAddress::value(std::string_view key) const {
  auto it = query.find(std::string(key));
  return it == query.end() ? "" : it->second;
}

PastedAddress read_pasted_address(std::string_view text) {
  // The views below point into this trimmed copy, so it must outlive them; what is returned is
  // copied into strings.
  const std::string address = trim(text);
  PastedAddress out;
  std::string_view rest(address);
  // The fragment goes first, so a "?" or "&" behind the "#" is never taken for part of the query.
  const std::size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const std::size_t question = rest.find('?');
  const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  rest = rest.substr(0, question);
  const std::size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    const std::size_t slash = rest.find('/', scheme + 3);
    out.origin = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) out.path = std::string(rest.substr(slash));
  }
  std::size_t at = 0;
  // After a trailing "&" the position equals the query's length, which substr allows; the empty
  // part it yields is dropped. "a=1&a=2&b=" leaves only a=1.
  while (at <= query.size() && !query.empty()) {
    const std::size_t amp = query.find('&', at);
    const std::string_view part = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    // Splitting at the first "=" keeps later ones in the value, and decoding only after the split
    // keeps an escaped "&" or "=" from acting as a separator.
    const std::size_t eq = part.find('=');
    const std::string key = platform::percent_decode(part.substr(0, eq), true);
    const std::string value =
        eq == std::string_view::npos ? std::string() : platform::percent_decode(part.substr(eq + 1), true);
    // The first value of a key counts; an empty one counts as absent.
    if (!value.empty() && !out.query.contains(key)) out.query.emplace(key, value);
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  return out;
}

std::string sign_in_error_message(std::string_view broker, std::string_view error) {
  // 60 characters, not bytes: a cut never splits a UTF-8 sequence.
  std::size_t end = 0;
  for (int count = 0; end < error.size(); ++end) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the loop stops at
    // the first byte of the 61st character.
    if ((static_cast<unsigned char>(error[end]) & 0xC0) != 0x80 && count++ == 60) break;
  }
  const std::string cut(error.substr(0, end));
  // The error goes in last, so a placeholder written inside it is left as plain text.
  return replace_placeholder(replace_placeholder(BROKER_SIGN_IN_ERROR_MESSAGE, "{broker}", broker), "{error}", cut);
}

std::string wrong_address_message(std::string_view callback) {
  return replace_placeholder(WRONG_ADDRESS_MESSAGE, "{callback}", callback);
}

std::string sign_in_code(const PastedAddress& address, std::string_view broker, const Credentials& pending) {
  if (const std::string error = address.value("error"); !error.empty())
    throw SignInAddressError(sign_in_error_message(broker, error));
  auto started = pending.find("state");
  const std::string state = address.value("state");
  // An empty pending state must fail, or an address without a state would equal it. The lengths
  // are compared first because CRYPTO_memcmp reads that many bytes from both sides; its running
  // time does not depend on where they differ.
  if (started == pending.end() || started->second.empty() || state.size() != started->second.size() ||
      CRYPTO_memcmp(state.data(), started->second.data(), state.size()) != 0) {
    throw SignInAddressError(std::string(STATE_MISMATCH_MESSAGE));
  }
  const std::string code = address.value("code");
  if (code.empty()) throw SignInAddressError(std::string(NO_CODE_MESSAGE));
  return code;
}

JsonObject token_request(Transport& transport, const std::string& url, const HeaderList& extra_headers,
                         const std::vector<std::pair<std::string, std::string>>& form, std::string_view broker,
                         std::string_view refusal, std::initializer_list<std::string_view> required) {
  HeaderList headers{{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
  std::string body;
  try {
    body = transport.request("POST", url, headers, platform::form_encode(form));
  } catch (const ConnectorError& error) {
    // Only these statuses mean that the broker turned the credentials or code down. Others, such
    // as a 500, keep their own error, so the user is not told to sign in again over an outage.
    const auto status = error.status();
    if (status == 400 || status == 401 || status == 403) throw ConnectorError(std::string(refusal));
    throw;
  }
  // Parsed outside the try block, so an unreadable body keeps its own message and is never
  // reported as a refusal.
  const Json reply = parse_reply(body, replace_placeholder(UNREADABLE_TOKEN_MESSAGE, "{broker}", broker));
  if (!reply.is_object() || text_or_value_text(reply.as_object(), "access_token").empty())
    throw ConnectorError(std::string(refusal));
  for (std::string_view field : required)
    if (text_or_value_text(reply.as_object(), field).empty()) throw ConnectorError(std::string(refusal));
  return reply.as_object();
}

std::string timestamp_after(const platform::Clock& clock, std::chrono::seconds seconds) {
  return platform::format_audit_timestamp(clock.now() + seconds);
}

}  // namespace marrowkit::connectors
