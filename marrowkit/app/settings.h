#pragma once
// The user's product settings and the feature switches, and the notice of a
// legacy-state migration.
//
// Files it writes (product directory, product_dir(env)):
//   settings.json                  ProductSettings (schema_version 2), only in update_settings
//   legacy-migration-notice.json   {event, message}, written by the launcher's copy, deleted when consumed
// Locks: the file lock of settings.json around every read and across the
// whole read–change–write of update_settings; the notice's own file lock.
// Both are product-directory stores: no other lock is held with them.
//
// load_settings never fails because of the file's content: a missing file
// gives the defaults; a damaged one is isolated ("corrupt_json") and an
// unsupported version ("unsupported_schema") too, each with its recovery
// issue, and the defaults are answered. A version-1 file is migrated in the
// answer only; the next update_settings writes version 2. Operating-system
// failures reach the caller. Each function reads and writes through the Env
// it is handed.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/app/environment.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::app {

inline constexpr std::array<std::string_view, 6> FEATURE_NAMES = {
    "market_data", "ai_research", "notifications", "crypto", "connectors", "mobile_link"};
inline constexpr std::string_view CONNECTOR_ID_RE = "^[a-z0-9_]{2,32}$";
inline constexpr std::array<std::string_view, 7> SUPPORTED_CURRENCIES = {"USD", "EUR", "GBP", "CAD",
                                                                          "AUD", "CHF", "CZK"};
inline constexpr std::array<std::string_view, 3> ONBOARDING_STATUSES = {"new", "completed", "skipped"};
inline constexpr int ONBOARDING_STATE_VERSION = 1;
inline constexpr int SETTINGS_SCHEMA_VERSION = 2;
inline constexpr std::string_view DEFAULT_OLLAMA_BASE_URL = "http://127.0.0.1:11434";
// The ten keys of the ticker_intelligence block.
inline constexpr std::array<std::string_view, 10> TICKER_INTELLIGENCE_KEYS = {
    "ai_assistance_enabled",    "analysis_provider", "analysis_model",  "public_web_enabled",
    "web_provider",             "web_model",         "live_market_data_enabled",
    "include_position_context", "ollama_base_url",   "remote_ollama_confirmed"};

inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";
inline constexpr std::string_view LEGACY_NOTICE_FILE_NAME = "legacy-migration-notice.json";

// Sentences.
inline constexpr std::string_view SETTINGS_UNSUPPORTED_ISSUE_MESSAGE =
    "settings.json uses a settings version this build cannot read and was isolated. The default settings are in "
    "use until it is restored.";
inline constexpr std::string_view SETTINGS_RESET_MESSAGE = "Settings were reset because their version is unsupported.";
inline constexpr std::string_view ONBOARDING_UNSUPPORTED_MESSAGE =
    "Onboarding settings use an unsupported version. The normal workspace remains available and the stored value "
    "was preserved.";
inline constexpr std::string_view CURRENCY_CHOICE_MESSAGE = "Choose one of: USD, EUR, GBP, CAD, AUD, CHF, CZK.";
inline constexpr std::string_view ONBOARDING_STATUS_MESSAGE = "Choose new, completed, or skipped.";
inline constexpr std::string_view LEGACY_MIGRATION_EVENT = "legacy_state_migrated";
// Sentences with a part filled in by the functions below ({id}, {name},
// {key}, {source}).
inline constexpr std::string_view UNKNOWN_CONNECTOR_MESSAGE = "Unknown connector id: {id}.";
inline constexpr std::string_view UNKNOWN_FEATURE_MESSAGE = "Unknown feature switch: {name}.";
inline constexpr std::string_view UNKNOWN_TICKER_INTELLIGENCE_MESSAGE = "Unknown Ticker Intelligence setting: {key}.";
inline constexpr std::string_view LEGACY_MIGRATION_MESSAGE =
    "Your existing {source} data was copied into quillmarrow. The original files were left unchanged.";
std::string unknown_connector_message(std::string_view id);
std::string unknown_feature_message(std::string_view name);
std::string unknown_ticker_intelligence_message(std::string_view key);
std::string legacy_migration_message(std::string_view source_name);

bool is_connector_id(std::string_view id);

std::filesystem::path settings_path(const platform::Env& env);

// A fresh settings object with every default (the ollama_base_url default
// read from QUILLMARROW_OLLAMA_BASE_URL through `environment` at each call).
JsonObject default_settings(const platform::EnvironmentReader& environment);
// version 1, status "completed" when a legacy currency is set, else "new".
JsonObject default_onboarding(const Json& legacy_currency = nullptr);

// The read view: the stored settings over the defaults, with `edition`
// (and `recovery_message` for an unsupported file). Takes the settings lock.
JsonObject load_settings(const platform::Env& env);

// What other folders ask of settings (load_settings' answer, or settings a
// caller hands in): whether a switch is on. Nothing is raised; a block or a
// switch that is absent or of another kind is off.
class SettingsView {
 public:
  explicit SettingsView(const JsonObject& settings) : settings_(&settings) {}
  // The feature switch is the flag true.
  bool feature_on(std::string_view name) const;
  // The feature switch counts as on by core::truthy (so a non-empty text or
  // a non-zero number too), as a consent is read.
  bool feature_truthy(std::string_view name) const;
  // The connector's (or exchange's) own switch is the flag true.
  bool connector_switch_on(std::string_view connector_id) const;
  // The consent to crypto market data counts as on by core::truthy.
  bool crypto_market_data_consented() const;

 private:
  const JsonObject* settings_;
};

// Every member optional: an absent one leaves its key as stored. The object
// members are partial: only their given keys change.
struct SettingsUpdate {
  std::optional<std::string> currency = std::nullopt;
  std::optional<bool> market_data_enabled = std::nullopt;
  std::optional<bool> crypto_market_data_enabled = std::nullopt;
  std::optional<JsonObject> appearance = std::nullopt;
  std::optional<JsonObject> notifications = std::nullopt;
  std::optional<JsonObject> onboarding = std::nullopt;
  std::optional<JsonObject> ticker_intelligence = std::nullopt;
  std::optional<JsonObject> features = std::nullopt;
  std::optional<JsonObject> connector_switches = std::nullopt;
};

// Validates, then under the settings lock reads, applies and writes the
// whole file; answers the read view after the change. Refusals are
// FinancialValidationError and write nothing.
JsonObject update_settings(const SettingsUpdate& update, const platform::Env& env);

// Writes the notice (replacing an earlier one) under the notice's lock.
void record_legacy_migration_notice(std::string_view source_name, const platform::Env& env);
// {event, message} once: the notice is read and deleted under its lock;
// nothing when there is none (or its message is not text).
std::optional<JsonObject> consume_legacy_migration_notice(const platform::Env& env);

}  // namespace marrowkit::app
