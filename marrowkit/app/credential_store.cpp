/*
 * Keeps provider keys and connector secrets behind one class that sits over the platform keystore
 * and an environment reader. Input is checked first (names, then the text itself through a strict
 * UTF-8 scan), then registered for redaction, and only then handed to the keystore. Writes and
 * removals go through a wrapper that logs a failure and turns it into a CredentialStoreError
 * worded for the keystore in use, while reads turn keystore failures into "absent". What the
 * keystore last answered is remembered in seen_, which state checks and failed reads update and
 * later reads consult. Saving several connector fields is done as read, write and, on failure, put
 * back.
 */
#include "marrowkit/app/credential_store.h"

#include <array>
#include <cstdlib>
#include <system_error>

#include "marrowkit/app/environment.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/app/settings.h"
#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::app {

namespace {

using platform::KeystoreKind;

// What a value is made of, read as UTF-8.
struct TextShape {
  // When this is false the scan stopped early and the other members cover only the text before the
  // bad byte, so callers test it first.
  bool valid = true;           // well-formed UTF-8
  std::size_t characters = 0;  // code points
  // Can exceed the code point count: U+1F600 is one character but two units.
  std::size_t utf16_units = 0; // what Windows stores
  bool control = false;        // a C0 or C1 control, DEL, or a line/paragraph separator
  // Narrower than control: a tab sets control but not this, which is why connector values may hold
  // a tab and provider keys may not.
  bool line_break_or_nul = false;
};

// Decodes one code point per turn: the lead byte gives the length and the top bits, and each
// continuation byte adds six more. For E2 82 AC the lead leaves 2, then 2*64+2 = 130, then
// 130*64+44 = 8364, which is U+20AC. Empty text is valid with zero counts, so callers need their
// own test for emptiness.
TextShape shape_of(std::string_view text) {
  TextShape shape;
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t code = 0;
    std::size_t length = 0;
    if (byte < 0x80) {
      code = byte;
      length = 1;
    } else if ((byte & 0xE0) == 0xC0) {
      code = byte & 0x1F;
      length = 2;
    } else if ((byte & 0xF0) == 0xE0) {
      code = byte & 0x0F;
      length = 3;
    } else if ((byte & 0xF8) == 0xF0) {
      code = byte & 0x07;
      length = 4;
    } else {
      // A continuation byte (80 to BF) or F8 to FF cannot start a character.
      shape.valid = false;
      return shape;
    }
    // Must come before the continuation loop, which would otherwise read past the end of the view
    // when the text is cut off inside a character.
    if (i + length > text.size()) {
      shape.valid = false;
      return shape;
    }
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        shape.valid = false;
        return shape;
      }
      code = (code << 6) | (next & 0x3F);
    }
    // An overlong form spells a small code point with too many bytes, such as C1 81 for "A" (code
    // 0x41, below the two-byte minimum of 0x80). Accepting it would let one character have several
    // spellings.
    bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    // Surrogates are refused as well: ED A0 80 decodes to 0xD800, which is half of a UTF-16 pair
    // and no character by itself.
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      shape.valid = false;
      return shape;
    }
    ++shape.characters;
    shape.utf16_units += code >= 0x10000 ? 2 : 1;
    if (code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
      shape.control = true;
    }
    if (code == '\r' || code == '\n' || code == 0) shape.line_break_or_nul = true;
    i += length;
  }
  return shape;
}

// Every name other than "openai" maps to the OpenRouter variable, so the argument has to come from
// normalize_provider first.
std::string_view env_name_of(const std::string& provider) {
  return provider == "openai" ? OPENAI_KEY_ENV : OPENROUTER_KEY_ENV;
}

// Built on first use, so it does not depend on the order in which static objects of other source
// files are initialised.
const Logger& credential_log() {
  static const Logger logger("credentials");
  return logger;
}

// What the user is told when a keystore write or removal fails: the
// keystore answered and refused, or it could not be reached at all.
struct Refusal {
  // Both members are views, so the text behind them must outlive the Refusal; here they come from
  // constants.
  std::string_view failed;
  std::string_view unreachable;
};

// The values 0 to 3 index the StepSentences arrays below. Reordering or inserting a step without
// changing every array would pair a step with another step's sentence.
enum class Step { store_provider, remove_provider, store_connector, remove_connector };

// Each keystore's refusal of a failed step, in the order of Step.
using StepSentences = std::array<std::string_view, 4>;
constexpr StepSentences WINDOWS_REFUSALS{WINDOWS_STORE_CREDENTIAL_MESSAGE, WINDOWS_REMOVE_CREDENTIAL_MESSAGE,
                                         WINDOWS_STORE_CONNECTOR_MESSAGE, WINDOWS_REMOVE_CONNECTOR_MESSAGE};
constexpr StepSentences KEYCHAIN_REFUSALS{KEYCHAIN_STORE_CREDENTIAL_MESSAGE, KEYCHAIN_REMOVE_CREDENTIAL_MESSAGE,
                                          KEYCHAIN_STORE_CONNECTOR_MESSAGE, KEYCHAIN_REMOVE_CONNECTOR_MESSAGE};
constexpr StepSentences SECRET_SERVICE_REFUSALS{
    SECRET_SERVICE_STORE_CREDENTIAL_MESSAGE, SECRET_SERVICE_REMOVE_CREDENTIAL_MESSAGE,
    SECRET_SERVICE_STORE_CONNECTOR_MESSAGE, SECRET_SERVICE_REMOVE_CONNECTOR_MESSAGE};

// Picks the sentences by keystore and step. For secret_service with remove_connector, index 3 is
// taken from both the refusal and the unreachable arrays; the Windows and macOS keystores use one
// sentence for both cases.
Refusal refusal_of(KeystoreKind kind, Step step) {
  const auto at = static_cast<std::size_t>(step);
  const bool provider = step == Step::store_provider || step == Step::remove_provider;
  switch (kind) {
    case KeystoreKind::credential_manager: return {WINDOWS_REFUSALS[at], WINDOWS_REFUSALS[at]};
    case KeystoreKind::keychain: return {KEYCHAIN_REFUSALS[at], KEYCHAIN_REFUSALS[at]};
    case KeystoreKind::secret_service: {
      // A keeper that could not be reached is told apart from one that
      // refused, and a removal is spoken of as a removal.
      constexpr StepSentences unreachable{NO_SECRET_SERVICE_PROVIDER_MESSAGE, NO_SECRET_SERVICE_REMOVE_PROVIDER_MESSAGE,
                                          NO_SECRET_SERVICE_CONNECTOR_MESSAGE,
                                          NO_SECRET_SERVICE_REMOVE_CONNECTOR_MESSAGE};
      return {SECRET_SERVICE_REFUSALS[at], unreachable[at]};
    }
    case KeystoreKind::none: break;
  }
  // Reached only for KeystoreKind::none, where storing and removing share a sentence and only
  // provider against connector matters.
  const std::string_view none = provider ? NO_KEYSTORE_PROVIDER_MESSAGE : NO_KEYSTORE_CONNECTOR_MESSAGE;
  return {none, none};
}

// Runs one keystore call; a failure is logged with its class and answered
// as the refusal the user is to see, in the sentence of the keystore in use
// (nothing when it succeeded). `unanswered` receives the reason of a
// keystore that could not be reached ("timeout": a call not answered in
// time, which a keeper answering late may still carry out).
template <typename Operation>
std::optional<CredentialStoreError> keystore_call(Operation&& operation, std::string_view event, Refusal refusal,
                                                  std::string* unanswered = nullptr) {
  // Only keystore and system errors are turned into an answer; anything else the operation throws
  // passes through to the caller.
  try {
    operation();
    return std::nullopt;
  } catch (const platform::KeystoreUnavailableError& e) {
    credential_log().warning(event_line(event), e);
    // Written in this branch alone, so a string that was empty before the call and is empty after
    // it means that the call succeeded or was refused with an answer.
    if (unanswered) *unanswered = e.reason();
    return CredentialStoreError(refusal.unreachable);
  } catch (const platform::KeystoreError& e) {
    credential_log().warning(event_line(event), e);
    return CredentialStoreError(refusal.failed);
  } catch (const std::system_error& e) {
    credential_log().warning(event_line(event), e);
    return CredentialStoreError(refusal.failed);
  }
}

// The same, a failure refused.
template <typename Operation>
void keystore_step(Operation&& operation, std::string_view event, Refusal refusal) {
  // For callers with nothing to undo: the refusal leaves as an exception, and the code after the
  // step runs only on success.
  if (auto refused = keystore_call(std::forward<Operation>(operation), event, refusal)) throw *refused;
}

// Whether a keystore in this state is not there to be read at all (as
// against one that answers, locked or without a default collection).
bool not_answering(const platform::KeystoreState& state) {
  // The reason "no_keystore" is not matched here; callers rule that case out with has_keystore()
  // first.
  return !state.answers && (state.reason == "no_keeper" || state.reason == "no_session_bus");
}

std::string_view reason_message(std::string_view reason) {
  if (reason == "no_session_bus") return KEYSTORE_NO_SESSION_BUS_MESSAGE;
  if (reason == "no_keeper") return KEYSTORE_NO_KEEPER_MESSAGE;
  if (reason == "no_collection") return KEYSTORE_NO_COLLECTION_MESSAGE;
  if (reason == "locked") return KEYSTORE_LOCKED_MESSAGE;
  // Also the answer for "no_keystore" and for any reason not listed above.
  return KEYSTORE_NONE_MESSAGE;
}

}  // namespace

std::string connector_value_invalid_message(std::string_view field) {
  return replace_placeholder(CONNECTOR_VALUE_INVALID_MESSAGE, "{field}", field);
}

// The length passed in by set_connector_secrets is in UTF-16 units, so it can be larger than the
// number of characters the user typed.
std::string windows_value_too_long_message(std::string_view field, std::size_t length) {
  return replace_placeholder(replace_placeholder(WINDOWS_VALUE_TOO_LONG_MESSAGE, "{field}", field), "{length}",
                             std::to_string(length));
}

std::string secrets_partly_saved_message(std::string_view refusal, const std::vector<std::string>& fields) {
  std::string named;
  // Puts the separator before every name but the first: "api_key" and "api_secret" become
  // "api_key, api_secret".
  for (const auto& field : fields) named += (named.empty() ? "" : ", ") + field;
  return replace_placeholder(replace_placeholder(SECRETS_PARTLY_SAVED_MESSAGE, "{refusal}", refusal), "{fields}",
                             named);
}

Json ProviderCredentialStatus::to_json() const {
  return JsonObject{{"provider", provider},
                    {"configured", configured},
                    {"source", source ? Json(*source) : Json(nullptr)}};
}

Json ConnectorCredentialStatus::to_json() const {
  JsonObject stored;
  for (const auto& [field, present] : fields) stored[field] = present;
  return JsonObject{{"connector", connector}, {"fields", std::move(stored)}, {"configured", configured}};
}

std::string normalize_provider(std::string_view provider) {
  // " OpenAI " becomes "openai". The result serves as the keystore account name and selects the
  // environment variable, so every public provider method normalises before doing anything else.
  std::string name = ascii_lower(trim_view(provider));
  if (name != "openai" && name != "openrouter") throw CredentialStoreError(PROVIDER_NAME_MESSAGE);
  return name;
}

// The id and the field pass the same name test and differ only in the sentence given on refusal.
// "broker1" with "api_key" gives "connector:broker1:api_key". Changing this format would leave
// entries stored under the old account names unfound.
std::string connector_account(std::string_view connector_id, std::string_view field) {
  if (!is_connector_id(connector_id)) throw CredentialStoreError(CONNECTOR_ID_INVALID_MESSAGE);
  if (!is_connector_id(field)) throw CredentialStoreError(CONNECTOR_FIELD_INVALID_MESSAGE);
  return "connector:" + std::string(connector_id) + ":" + std::string(field);
}

// Only the two pointers are taken and nothing is asked of the keystore, so seen_ starts empty. The
// environment reader, like the keystore, has to outlive this object.
CredentialStore::CredentialStore(const platform::Env& env) : keystore_(env.keystore), environment_(env.environment) {}

bool CredentialStore::available() const {
  // Although the method is const, the answer is kept in the mutable seen_ and steers later calls:
  // a "no_keeper" or "no_session_bus" state stops reads, and a later good state lets them resume.
  seen_ = keystore_->state();
  return seen_->answers;
}

KeystoreStatus CredentialStore::keystore_status() const {
  seen_ = keystore_->state();
  return last_keystore_status();
}

// False before anything was asked. A read that timed out is recorded as "no_keeper" by
// read_unless_unanswered, so it counts here too; a locked keystore or an absent session bus does
// not.
bool CredentialStore::keystore_unanswered() const { return seen_ && !seen_->answers && seen_->reason == "no_keeper"; }

KeystoreStatus CredentialStore::last_keystore_status() const {
  // With nothing asked yet the keystore is presumed available, unless the platform has none at
  // all.
  platform::KeystoreState state{true, ""};
  if (seen_) state = *seen_;
  else if (!has_keystore()) state = {false, "no_keystore"};
  KeystoreStatus status;
  status.available = state.answers;
  // The source is filled in even when the keystore is unavailable, so a screen can name the
  // keystore that is not answering.
  if (auto source = keystore_source()) status.source = std::string(*source);
  if (!state.answers) {
    // An unavailable status is given a non-empty reason in every case, which the dereference on
    // the next line relies on.
    status.reason = state.reason.empty() ? std::string("no_keystore") : state.reason;
    status.message = std::string(reason_message(*status.reason));
  }
  return status;
}

Json KeystoreStatus::to_json() const {
  auto text_or_null = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); };
  return JsonObject{{"available", available},
                    {"source", text_or_null(source)},
                    {"reason", text_or_null(reason)},
                    {"message", text_or_null(message)}};
}

// Empty only for KeystoreKind::none, so code that has passed has_keystore() may dereference the
// result.
std::optional<std::string_view> CredentialStore::keystore_source() const {
  switch (keystore_->kind()) {
    case KeystoreKind::keychain: return SOURCE_KEYCHAIN;
    case KeystoreKind::credential_manager: return SOURCE_CREDENTIAL_MANAGER;
    case KeystoreKind::secret_service: return SOURCE_SECRET_SERVICE;
    case KeystoreKind::none: break;
  }
  return std::nullopt;
}

namespace {

// The provider key in the environment variable `name`, trimmed; nothing when unset or blank.
std::optional<std::string> provider_key_in_environment(std::string_view name,
                                                      const platform::EnvironmentReader& environment) {
  const std::optional<std::string> value = environment.raw(name);
  if (!value) return std::nullopt;
  std::string key = trim(*value);
  // A variable holding only blanks counts as unset, so the lookup goes on to the keystore instead
  // of using an empty key.
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace

std::optional<std::string> CredentialStore::environment_key(const std::string& provider) const {
  return provider_key_in_environment(env_name_of(provider), *environment_);
}

std::optional<std::string> CredentialStore::read_unless_unanswered(std::string_view service,
                                                                   const std::string& account) {
  // A locked keystore does not stop reads here, so each read asks it again and succeeds once it
  // has been unlocked.
  if (seen_ && not_answering(*seen_)) return std::nullopt;
  try {
    // An unavailable keystore is remembered in seen_ unless the reason is "locked".
    // "no_session_bus" is kept as it is and every other reason, a timeout included, is stored as
    // "no_keeper", the two values not_answering() recognises.
    return keystore_->read(service, account);
  } catch (const platform::KeystoreUnavailableError& e) {
    // Not answered (or not there): nothing more is asked of it by this instance.
    if (e.reason() != "locked")
      seen_ = platform::KeystoreState{false, e.reason() == "no_session_bus" ? "no_session_bus" : "no_keeper"};
  } catch (const platform::KeystoreError&) {
    // A keystore that cannot be asked reads as holding nothing.
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

// The environment is tried first, and the keystore is asked only when it gave no key. A stored
// value that is blank after trimming counts as absent.
std::optional<std::string> CredentialStore::get(std::string_view provider) {
  std::string name = normalize_provider(provider);
  std::optional<std::string> key = environment_key(name);
  if (!key && has_keystore()) {
    if (auto stored = read_unless_unanswered(PROVIDER_CREDENTIALS_SERVICE, name)) {
      std::string trimmed = trim(*stored);
      if (!trimmed.empty()) key = std::move(trimmed);
    }
  }
  if (key) register_secret(*key);
  return key;
}

ProviderCredentialStatus CredentialStore::status(std::string_view provider) {
  std::string name = normalize_provider(provider);
  // Answering from the environment here means that the keystore is not touched, and so cannot
  // delay the status, when a variable is set.
  if (auto key = environment_key(name)) {
    register_secret(*key);
    return {name, true, std::string(SOURCE_ENVIRONMENT)};
  }
  bool configured = get(name).has_value();
  std::optional<std::string> source;
  // The environment was just found to hold no key, so a key returned by get() is credited to the
  // keystore.
  if (configured) {
    if (auto s = keystore_source()) source = std::string(*s);
  }
  return {name, configured, source};
}

ProviderCredentialStatus CredentialStore::set(std::string_view provider, std::string_view secret) {
  std::string name = normalize_provider(provider);
  // Trimmed before the checks, so a newline pasted at the end of a key is dropped, while one
  // inside it is refused. The length limits count code points of the trimmed text, not bytes.
  std::string key = trim(secret);
  TextShape shape = shape_of(key);
  // A control character (a line break above all) could end the command
  // line given to the keystore tool and start another: refused outright.
  if (!shape.valid || shape.control || shape.characters < PROVIDER_KEY_MIN_LENGTH ||
      shape.characters > PROVIDER_KEY_MAX_LENGTH) {
    throw CredentialStoreError(PROVIDER_KEY_INVALID_MESSAGE);
  }
  // Registered before the keystore is called, so that the key is already known for redaction if
  // the failure below is logged.
  register_secret(key);
  if (!has_keystore()) throw CredentialStoreError(NO_KEYSTORE_PROVIDER_MESSAGE);
  keystore_step([&] { keystore_->write(PROVIDER_CREDENTIALS_SERVICE, name, key); }, "provider_credential_store_failed",
                refusal_of(keystore_->kind(), Step::store_provider));
  return {name, true, std::string(*keystore_source())};
}

ProviderCredentialStatus CredentialStore::remove(std::string_view provider) {
  std::string name = normalize_provider(provider);
  // With no keystore there is nothing to remove, so this is not an error. When there is one, a
  // failed removal throws before any status is answered.
  if (has_keystore()) {
    keystore_step([&] { keystore_->remove(PROVIDER_CREDENTIALS_SERVICE, name); }, "provider_credential_remove_failed",
                  refusal_of(keystore_->kind(), Step::remove_provider));
  }
  // The stored key is gone; an environment key, if any, is still in force.
  if (auto key = environment_key(name)) {
    register_secret(*key);
    return {name, true, std::string(SOURCE_ENVIRONMENT)};
  }
  return {name, false, std::nullopt};
}

// Runs in stages: check every field, register the values, read what is stored, then write. A
// refusal in any stage before the writes leaves the keystore unchanged. Values are stored exactly
// as given, without trimming.
void CredentialStore::set_connector_secrets(std::string_view connector_id,
                                            const std::vector<std::pair<std::string, std::string>>& secrets) {
  std::vector<std::string> accounts;
  accounts.reserve(secrets.size());
  for (const auto& [field, value] : secrets) {
    accounts.push_back(connector_account(connector_id, field));
    TextShape shape = shape_of(value);
    // An empty value is refused, so this method cannot be used to clear a field; remove_connector
    // does that.
    if (!shape.valid || value.empty() || shape.characters > CONNECTOR_VALUE_MAX_LENGTH || shape.line_break_or_nul) {
      throw CredentialStoreError(connector_value_invalid_message(field));
    }
    // Measured in UTF-16 units, unlike the general limit: 700 characters outside the basic plane
    // pass as 700 characters but make 1400 units, over the 1280 kept here.
    if (keystore_->kind() == KeystoreKind::credential_manager && shape.utf16_units > WINDOWS_CONNECTOR_VALUE_MAX_LENGTH) {
      throw CredentialStoreError(windows_value_too_long_message(field, shape.utf16_units));
    }
  }
  for (const auto& [field, value] : secrets) register_secret(value);
  if (!has_keystore()) throw CredentialStoreError(NO_KEYSTORE_CONNECTOR_MESSAGE);
  const Refusal refusal = refusal_of(keystore_->kind(), Step::store_connector);
  // An earlier check or read already found nobody answering, so the save is refused at once rather
  // than waiting on another call.
  if (seen_ && not_answering(*seen_)) throw CredentialStoreError(refusal.unreachable);
  // What every field holds now, so that a save cut off part-way can be taken back.
  std::vector<std::optional<std::string>> before(secrets.size());
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    // A failed read ends the save here, because without the earlier value a later failure could
    // not be undone.
    keystore_step([&] { before[i] = keystore_->read_before_change(CONNECTOR_CREDENTIALS_SERVICE, accounts[i]); },
                  "connector_secret_read_failed", refusal);
  }
  std::vector<std::string> fields;
  for (const auto& [field, value] : secrets) fields.push_back(field);
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    std::string unanswered;
    // undo_partial_save leaves by an exception on every path, so no further field is written after
    // a failure.
    if (auto refused =
            keystore_call([&] { keystore_->write(CONNECTOR_CREDENTIALS_SERVICE, accounts[i], secrets[i].second); },
                          "connector_secret_store_failed", refusal, &unanswered)) {
      // The failed field is put back too when its write may still land.
      undo_partial_save(accounts, fields, before, unanswered == "timeout" ? i + 1 : i, *refused);
    }
  }
}

// Puts back the first `written` fields, last one first, and then throws in every case. If the
// third write of three (index 2) is refused, written is 2 and fields 1 and 0 are restored; if it
// timed out, written is 3 and field 2 is restored as well. With written at 0 the plain refusal is
// thrown at once.
void CredentialStore::undo_partial_save(const std::vector<std::string>& accounts, const std::vector<std::string>& fields,
                                        const std::vector<std::optional<std::string>>& before, std::size_t written,
                                        const CredentialStoreError& refusal) {
  std::vector<std::string> unsure;
  bool gone = false;  // the keystore stopped answering: nothing more is asked of it
  // Testing before decrementing keeps the unsigned index from wrapping below zero.
  for (std::size_t j = written; j-- > 0;) {
    std::string unanswered;
    auto put_back = [&] {
      // A field that held nothing before is removed, not written back as empty text.
      if (before[j]) keystore_->write(CONNECTOR_CREDENTIALS_SERVICE, accounts[j], *before[j]);
      else keystore_->remove(CONNECTOR_CREDENTIALS_SERVICE, accounts[j]);
    };
    // Once the keystore is gone the remaining fields count as failed without a call. Only whether
    // there was a failure matters here, so the empty Refusal passed to keystore_call never reaches
    // the user.
    const auto failed = gone ? std::optional<CredentialStoreError>(refusal)
                             : keystore_call(put_back, "connector_secret_undo_failed", {}, &unanswered);
    // "locked" is still an answer, so the next field is tried; any other reason for being
    // unreachable ends the attempts.
    if (!unanswered.empty() && unanswered != "locked") gone = true;
    // The loop runs backwards, so inserting at the front keeps the names in the order in which the
    // caller gave them.
    if (failed) unsure.insert(unsure.begin(), fields[j]);
  }
  if (unsure.empty()) throw refusal;
  throw CredentialStoreError(secrets_partly_saved_message(refusal.what(), unsure));
}

void CredentialStore::set_connector_secrets_json(std::string_view connector_id, const JsonObject& secrets) {
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& entry : secrets) {
    std::string field(entry.key());
    if (entry.value().is_string()) {
      values.emplace_back(field, std::string(entry.value().get_string()));
    } else if (entry.value().is_null()) {
      // The empty text is refused later by set_connector_secrets, so a null gets the same "Enter a
      // valid value" sentence as "".
      values.emplace_back(field, std::string());
    } else {
      // Called only for its checks: a malformed connector id or field name is reported as such
      // before the value is blamed.
      connector_account(connector_id, field);
      throw CredentialStoreError(connector_value_invalid_message(field));
    }
  }
  set_connector_secrets(connector_id, values);
}

std::optional<std::string> CredentialStore::get_connector_secret(std::string_view connector_id,
                                                                 std::string_view field) {
  std::string account = connector_account(connector_id, field);
  if (!has_keystore()) return std::nullopt;
  std::optional<std::string> value = read_unless_unanswered(CONNECTOR_CREDENTIALS_SERVICE, account);
  // Only a truly empty value counts as absent; unlike a provider key, a connector secret is
  // returned untrimmed.
  if (!value || value->empty()) return std::nullopt;
  register_secret(*value);
  return value;
}

ConnectorCredentialStatus CredentialStore::connector_status(std::string_view connector_id,
                                                            const std::vector<std::string>& fields) {
  ConnectorCredentialStatus status;
  status.connector = std::string(connector_id);
  status.configured = true;
  for (const auto& field : fields) {
    // Presence is learned by reading the secret itself, which also registers it for redaction. A
    // malformed id or field name still throws here, although keystore failures read as absent.
    bool present = get_connector_secret(connector_id, field).has_value();
    status.fields.emplace_back(field, present);
    if (!present) status.configured = false;
  }
  return status;
}

void CredentialStore::remove_connector(std::string_view connector_id, const std::vector<std::string>& fields) {
  std::vector<std::string> accounts;
  // Building all the account names first means that a bad name throws before anything has been
  // removed.
  for (const auto& field : fields) accounts.push_back(connector_account(connector_id, field));
  if (!has_keystore()) return;
  for (const auto& account : accounts) {
    // The first failure throws and ends the loop: fields already removed stay removed, and the
    // later ones are not attempted.
    keystore_step([&] { keystore_->remove(CONNECTOR_CREDENTIALS_SERVICE, account); }, "connector_secret_remove_failed",
                  refusal_of(keystore_->kind(), Step::remove_connector));
  }
}

}  // namespace marrowkit::app
