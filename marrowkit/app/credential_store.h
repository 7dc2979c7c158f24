#pragma once
// The credential store: language-model provider keys (openai, openrouter)
// and connector secrets (broker and exchange credentials, sign-in tokens,
// phone link keys) in the operating system's keystore, never in a file.
//
//   provider key      service com.quillmarrow.provider-credentials, account the provider
//   connector secret  service com.quillmarrow.connector-credentials, account "connector:<id>:<field>"
//
// A provider key in QUILLMARROW_OPENAI_API_KEY / QUILLMARROW_OPENROUTER_API_KEY
// (non-empty after trimming) wins over the keystore. The store answers which
// secrets are present, never their values (except to the code that uses
// them, through get and get_connector_secret). Every secret that passes
// through it is remembered for log redaction (register_secret).
//
// Reads never fail: a missing entry, a keystore error or a missing keystore
// read as absent. Refusals are CredentialStoreError with one sentence. No
// secret reaches a process's arguments: on macOS it is written on the
// standard input of `security -i`. Holds no state; writes no file; takes no
// lock. A new instance may be made for each use.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/platform/keystore.h"
#include "marrowkit/platform/keystore_windows.h"
#include "marrowkit/platform/process.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::app {

inline constexpr std::string_view PROVIDER_CREDENTIALS_SERVICE = "com.quillmarrow.provider-credentials";
inline constexpr std::string_view CONNECTOR_CREDENTIALS_SERVICE = "com.quillmarrow.connector-credentials";
// The logger tree remembers these values for redaction by itself (platform/env.h).
inline constexpr std::string_view OPENAI_KEY_ENV = platform::OPENAI_API_KEY_ENV;
inline constexpr std::string_view OPENROUTER_KEY_ENV = platform::OPENROUTER_API_KEY_ENV;
inline constexpr std::string_view CONNECTOR_NAME_RE = "^[a-z0-9_]{2,32}$";

inline constexpr std::string_view SOURCE_ENVIRONMENT = "environment";
inline constexpr std::string_view SOURCE_KEYCHAIN = "keychain";
inline constexpr std::string_view SOURCE_CREDENTIAL_MANAGER = "credential_manager";
inline constexpr std::string_view SOURCE_SECRET_SERVICE = "secret_service";

inline constexpr std::size_t PROVIDER_KEY_MIN_LENGTH = 8;
inline constexpr std::size_t PROVIDER_KEY_MAX_LENGTH = 4096;
inline constexpr std::size_t CONNECTOR_VALUE_MAX_LENGTH = 8192;
inline constexpr std::size_t WINDOWS_CONNECTOR_VALUE_MAX_LENGTH = 1280;

inline constexpr std::string_view PROVIDER_NAME_MESSAGE = "Credential provider must be openai or openrouter.";
inline constexpr std::string_view PROVIDER_KEY_INVALID_MESSAGE = "Enter a valid provider credential.";
inline constexpr std::string_view NO_KEYSTORE_PROVIDER_MESSAGE =
    "This platform has no credential store quillmarrow can use. Set the provider API key in the environment "
    "instead: QUILLMARROW_OPENAI_API_KEY or QUILLMARROW_OPENROUTER_API_KEY.";
inline constexpr std::string_view NO_KEYSTORE_CONNECTOR_MESSAGE =
    "This platform has no credential store quillmarrow can use, so connector secrets cannot be kept. Connectors "
    "need macOS Keychain or Windows Credential Manager.";
// Linux: the Secret Service did not answer (no session bus, no keeper, the
// collection locked and no prompt possible, no answer in time).
inline constexpr std::string_view NO_SECRET_SERVICE_PROVIDER_MESSAGE =
    "No Secret Service keystore answered, so the key cannot be kept. Start and unlock GNOME Keyring, KWallet or "
    "KeePassXC, then try again, or set the provider API key in the environment instead: QUILLMARROW_OPENAI_API_KEY "
    "or QUILLMARROW_OPENROUTER_API_KEY.";
inline constexpr std::string_view NO_SECRET_SERVICE_CONNECTOR_MESSAGE =
    "No Secret Service keystore answered, so connector secrets cannot be kept. Start and unlock GNOME Keyring, "
    "KWallet or KeePassXC, then try again.";
// A removal refused because no Secret Service answered.
inline constexpr std::string_view NO_SECRET_SERVICE_REMOVE_PROVIDER_MESSAGE =
    "No Secret Service keystore answered, so the stored key could not be removed. Start and unlock GNOME Keyring, "
    "KWallet or KeePassXC, then try again.";
inline constexpr std::string_view NO_SECRET_SERVICE_REMOVE_CONNECTOR_MESSAGE =
    "No Secret Service keystore answered, so the connector secrets could not be removed. Start and unlock GNOME "
    "Keyring, KWallet or KeePassXC, then try again.";
inline constexpr std::string_view SECRET_SERVICE_STORE_CREDENTIAL_MESSAGE =
    "The Secret Service keystore could not store the credential.";
inline constexpr std::string_view SECRET_SERVICE_REMOVE_CREDENTIAL_MESSAGE =
    "The Secret Service keystore could not remove the credential.";
inline constexpr std::string_view SECRET_SERVICE_STORE_CONNECTOR_MESSAGE =
    "The Secret Service keystore could not store the connector secret.";
inline constexpr std::string_view SECRET_SERVICE_REMOVE_CONNECTOR_MESSAGE =
    "The Secret Service keystore could not remove the connector secret.";
// Why no keystore can keep a secret now, for the screens that would ask for one.
inline constexpr std::string_view KEYSTORE_NONE_MESSAGE = "This platform has no credential store quillmarrow can use.";
inline constexpr std::string_view KEYSTORE_NO_SESSION_BUS_MESSAGE =
    "No desktop session bus was found, so no Secret Service keystore can answer. Start quillmarrow from your "
    "desktop session with GNOME Keyring, KWallet or KeePassXC running.";
inline constexpr std::string_view KEYSTORE_NO_KEEPER_MESSAGE =
    "No Secret Service keystore answered. Start GNOME Keyring, KWallet or KeePassXC (with its Secret Service "
    "turned on), unlock it and reopen this screen.";
inline constexpr std::string_view KEYSTORE_NO_COLLECTION_MESSAGE =
    "The Secret Service keystore has no default keyring. Create one in GNOME Keyring (the Passwords and Keys app), "
    "KWallet or KeePassXC, unlock it and reopen this screen.";
inline constexpr std::string_view KEYSTORE_LOCKED_MESSAGE =
    "The Secret Service keystore is locked. Unlock it in GNOME Keyring (the Passwords and Keys app), KWallet or "
    "KeePassXC and reopen this screen.";
// The Windows binding's own refusals (platform/keystore_windows.h).
inline constexpr std::string_view WINDOWS_STORE_CREDENTIAL_MESSAGE = platform::WINDOWS_STORE_FAILED_MESSAGE;
inline constexpr std::string_view WINDOWS_REMOVE_CREDENTIAL_MESSAGE = platform::WINDOWS_REMOVE_FAILED_MESSAGE;
inline constexpr std::string_view KEYCHAIN_STORE_CREDENTIAL_MESSAGE = "macOS Keychain could not store the credential.";
inline constexpr std::string_view KEYCHAIN_REMOVE_CREDENTIAL_MESSAGE =
    "macOS Keychain could not remove the credential.";
inline constexpr std::string_view WINDOWS_STORE_CONNECTOR_MESSAGE =
    "Windows Credential Manager could not store the connector secret.";
inline constexpr std::string_view WINDOWS_REMOVE_CONNECTOR_MESSAGE =
    "Windows Credential Manager could not remove the connector secret.";
inline constexpr std::string_view KEYCHAIN_STORE_CONNECTOR_MESSAGE =
    "macOS Keychain could not store the connector secret.";
inline constexpr std::string_view KEYCHAIN_REMOVE_CONNECTOR_MESSAGE =
    "macOS Keychain could not remove the connector secret.";
inline constexpr std::string_view CONNECTOR_ID_INVALID_MESSAGE =
    "Connector ids are 2–32 lowercase letters, digits or underscores.";
inline constexpr std::string_view CONNECTOR_FIELD_INVALID_MESSAGE =
    "Connector secret fields are 2–32 lowercase letters, digits or underscores.";
// Sentences with parts filled in by the functions below.
inline constexpr std::string_view CONNECTOR_VALUE_INVALID_MESSAGE = "Enter a valid value for {field}.";
// A save of several fields that failed part-way and whose earlier values
// could not all be put back: {refusal} is the keystore's refusal, {fields}
// the fields that may now hold the value just given.
inline constexpr std::string_view SECRETS_PARTLY_SAVED_MESSAGE =
    "{refusal} The save stopped part-way and the earlier values could not all be put back: {fields} may now hold "
    "the new value. Save all of this connector's keys again once the keystore answers.";
inline constexpr std::string_view WINDOWS_VALUE_TOO_LONG_MESSAGE =
    "{field} is {length} characters; Windows Credential Manager keeps at most 1280. Nothing was stored.";
std::string connector_value_invalid_message(std::string_view field);
std::string windows_value_too_long_message(std::string_view field, std::size_t length);
std::string secrets_partly_saved_message(std::string_view refusal, const std::vector<std::string>& fields);

// A refusal with one sentence for the user, on the field `credential`.
class CredentialStoreError : public InvalidValueError {
 public:
  explicit CredentialStoreError(std::string_view message) : InvalidValueError(std::string(message)) {}
  const char* kind() const noexcept override { return "CredentialStoreError"; }
  ErrorKind failure_kind() const noexcept override { return ErrorKind::invalid_input; }
  std::optional<ErrorWords> words() const override { return core::sentence_on_field("credential", what()); }
};

struct ProviderCredentialStatus {
  std::string provider;
  bool configured = false;
  std::optional<std::string> source;  // "environment", "keychain", "credential_manager"; nothing when not configured
  Json to_json() const;               // {provider, configured, source}
};

struct ConnectorCredentialStatus {
  std::string connector;
  std::vector<std::pair<std::string, bool>> fields;  // field → stored, in the order asked
  bool configured = true;                            // every listed field stored (also for none)
  Json to_json() const;                              // {connector, fields {...}, configured}
};

// The provider name trimmed and lower-cased; CredentialStoreError unless openai or openrouter.
std::string normalize_provider(std::string_view provider);
// "connector:<id>:<field>"; CredentialStoreError for a bad id or field.
std::string connector_account(std::string_view connector_id, std::string_view field);

// Whether a keystore can keep secrets now: {available, source, reason,
// message}. `source` is the keystore's name ("keychain", "credential_manager",
// "secret_service") or null; `reason` and `message` are null when available.
struct KeystoreStatus {
  bool available = false;
  std::optional<std::string> source;
  std::optional<std::string> reason;
  std::optional<std::string> message;
  Json to_json() const;
};


// One instance serves one use (a request, a tick): once its keystore did not
// answer (the state check, or a read that was not answered in time), it asks
// the keystore for nothing more to read, so that a screen reading many fields
// waits at most for one unanswered call; those reads read as absent, and
// last_keystore_status() says why.
class CredentialStore {
 public:
  // Over the Env's keystore, with provider keys read first from the Env's
  // environment reader. The keystore is not owned: it outlives the store.
  explicit CredentialStore(const platform::Env& env);

  // Whether a keystore can keep secrets now (macOS, Windows, or on Linux a
  // Secret Service that answers with its default collection unlocked).
  bool available() const;
  KeystoreStatus keystore_status() const;
  // What the last state check or read of this instance found, without asking
  // again: available until something did not answer.
  KeystoreStatus last_keystore_status() const;
  // Whether the keystore did not answer this instance (its state check, or a
  // read not answered in time): the values it read as absent then say
  // nothing of what is stored, and a caller says so in place of "missing".
  bool keystore_unanswered() const;

  std::optional<std::string> get(std::string_view provider);
  ProviderCredentialStatus status(std::string_view provider);
  // Stores a key (trimmed, 8 to 4,096 characters, no control characters).
  ProviderCredentialStatus set(std::string_view provider, std::string_view secret);
  // Removes the stored key; answers the status that holds afterwards (an
  // environment key stays reported).
  ProviderCredentialStatus remove(std::string_view provider);

  // Every field is checked, and what each holds now read, before any is
  // written. A keystore failure part-way puts the fields written so far (and
  // the one that failed) back as they were, so a refusal leaves the stored
  // set unchanged; where that cannot be done either, the refusal names the
  // fields that may hold the new value.
  void set_connector_secrets(std::string_view connector_id,
                             const std::vector<std::pair<std::string, std::string>>& secrets);
  // The same from a request object: text values, a null counting as empty.
  void set_connector_secrets_json(std::string_view connector_id, const JsonObject& secrets);
  std::optional<std::string> get_connector_secret(std::string_view connector_id, std::string_view field);
  ConnectorCredentialStatus connector_status(std::string_view connector_id, const std::vector<std::string>& fields);
  // Every field is checked before any is removed.
  void remove_connector(std::string_view connector_id, const std::vector<std::string>& fields);

 private:
  std::optional<std::string> environment_key(const std::string& provider) const;
  bool has_keystore() const { return keystore_->kind() != platform::KeystoreKind::none; }
  std::optional<std::string_view> keystore_source() const;
  // Reads the keystore unless it already did not answer this instance.
  std::optional<std::string> read_unless_unanswered(std::string_view service, const std::string& account);
  void undo_partial_save(const std::vector<std::string>& accounts, const std::vector<std::string>& fields,
                         const std::vector<std::optional<std::string>>& before, std::size_t written,
                         const CredentialStoreError& refusal);
  platform::Keystore* keystore_;
  const platform::EnvironmentReader* environment_;
  // The keystore's state as last seen by this instance (nothing: not asked).
  mutable std::optional<platform::KeystoreState> seen_;
};


}  // namespace marrowkit::app
