/*
 * Reads and changes the settings document, and keeps the one-time notice about a legacy migration.
 * The versioned store hands over a stored document, normalised() lays it over the defaults, and
 * read_view() then makes what callers see, with left-out features shown as off. update_settings()
 * checks its arguments, applies them to the normalised document inside with_store(), replaces the
 * stored document as its last change and returns the same kind of view. The "features" block is
 * the source for the older switches elsewhere in the document; mirror_switches() copies it to them
 * after every change.
 */
#include "marrowkit/app/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/versioned_store.h"
#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::app {

namespace fs = std::filesystem;

namespace {

// A JSON number can arrive in three forms, so each is compared in its own type: 2 and 2.0 both
// match version 2, while the string "2" and a missing value do not.
bool is_version(const Json* value, int version) {
  if (!value) return false;
  if (value->is_int64()) return value->get_int64() == version;
  if (value->is_uint64()) return value->get_uint64() == static_cast<std::uint64_t>(version);
  if (value->is_double()) return value->get_double() == static_cast<double>(version);
  return false;
}


// Sorting makes errors repeatable: with several bad keys the first in byte order is reported,
// whatever order the caller used.
std::vector<std::string> sorted_keys(const JsonObject& object) {
  std::vector<std::string> keys;
  for (const auto& entry : object) keys.emplace_back(entry.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool is_feature(std::string_view name) {
  return std::find(FEATURE_NAMES.begin(), FEATURE_NAMES.end(), name) != FEATURE_NAMES.end();
}

bool is_onboarding_status(const Json* value) {
  if (!value || !value->is_string()) return false;
  std::string_view status = value->get_string();
  return std::find(ONBOARDING_STATUSES.begin(), ONBOARDING_STATUSES.end(), status) != ONBOARDING_STATUSES.end();
}

JsonObject default_appearance() {
  return {{"mode", "system"}, {"accent", "emerald"}, {"density", "comfortable"}, {"text_scale", "standard"}};
}

JsonObject default_notifications() {
  return {{"enabled", false}, {"expiry_days_ahead", 7}, {"include_planned_decisions", true}};
}

JsonObject default_ticker_intelligence(const platform::EnvironmentReader& environment) {
  std::string ollama(DEFAULT_OLLAMA_BASE_URL);
  // An empty value counts as unset. This address is just a default: an ollama_base_url in the
  // stored block is laid over it and wins.
  if (auto configured = environment.raw("QUILLMARROW_OLLAMA_BASE_URL"); configured && !configured->empty()) {
    ollama = std::move(*configured);
  }
  return {{"ai_assistance_enabled", false},
          {"analysis_provider", "ollama"},
          {"analysis_model", nullptr},
          {"public_web_enabled", false},
          {"web_provider", nullptr},
          {"web_model", nullptr},
          {"live_market_data_enabled", false},
          {"include_position_context", false},
          {"ollama_base_url", ollama},
          {"remote_ollama_confirmed", false}};
}

JsonObject all_features_off() {
  JsonObject features;
  for (auto name : FEATURE_NAMES) features[name] = false;
  return features;
}

// The default block with the stored block's keys laid over it.
JsonObject block_over_default(JsonObject block, const JsonObject& stored, std::string_view key) {
  if (const JsonObject* given = object_or_nothing(stored, key)) {
    // Keys without a default are kept, and a stored null replaces the default. A stored {"mode":
    // "dark"} changes the mode and leaves accent, density and text_scale at their defaults.
    for (const auto& entry : *given) block[entry.key()] = entry.value();
  }
  return block;
}

JsonObject stored_features(const JsonObject& stored) {
  JsonObject features = all_features_off();
  if (const JsonObject* given = object_or_nothing(stored, "features")) {
    // Walks the known names, not the stored ones, so unknown features vanish, missing ones are off
    // and each value becomes a plain boolean.
    for (auto name : FEATURE_NAMES) features[name] = member_truthy(*given, name);
  }
  return features;
}

JsonObject filtered_connector_switches(const JsonObject& stored) {
  JsonObject switches;
  if (const JsonObject* given = object_or_nothing(stored, "connector_switches")) {
    for (const auto& entry : *given) {
      // Keys that are not well-formed ids are dropped here, and the next update writes the
      // document without them.
      if (is_connector_id(entry.key())) switches[entry.key()] = truthy(entry.value());
    }
  }
  return switches;
}

// The onboarding block as the read view shows it.
JsonObject onboarding_view(const Json* block, const Json& currency) {
  if (!block || !block->is_object()) return default_onboarding(currency);
  const JsonObject& stored = block->get_object();
  // A block of another version is not interpreted; the view shows it as skipped with a message.
  // The stored block stays as it is until a caller updates the onboarding.
  if (!is_version(find_member(stored, "version"), ONBOARDING_STATE_VERSION)) {
    return {{"version", ONBOARDING_STATE_VERSION},
            {"status", "skipped"},
            {"checklist_dismissed", false},
            {"recovery_message", ONBOARDING_UNSUPPORTED_MESSAGE}};
  }
  const Json* status = find_member(stored, "status");
  return {{"version", ONBOARDING_STATE_VERSION},
          {"status", is_onboarding_status(status) ? Json(status->get_string()) : Json("skipped")},
          {"checklist_dismissed", member_truthy(stored, "checklist_dismissed")}};
}

// Needs the features, ticker_intelligence and notifications blocks to be objects, which
// normalised() sees to. Run it after the last change to the features, or the older switches keep
// their former values.
void mirror_switches(JsonObject& settings) {
  const JsonObject& features = settings["features"].as_object();
  // All three values are read before the first write, because settings[...] may insert a key and
  // move the members, leaving the `features` reference invalid.
  bool market_data = member_truthy(features, "market_data");
  bool ai_research = member_truthy(features, "ai_research");
  bool notifications = member_truthy(features, "notifications");
  settings["market_data_enabled"] = market_data;
  settings["ticker_intelligence"].as_object()["ai_assistance_enabled"] = ai_research;
  settings["notifications"].as_object()["enabled"] = notifications;
}

// Keys that only the read view carries; never taken from or written to the file.
void drop_view_keys(JsonObject& settings) {
  settings.erase("edition");
  settings.erase("recovery_message");
}

// Stored keys over the defaults, each block normalised (steps shared by the
// read view and by update_settings).
JsonObject normalised(const JsonObject& stored, const platform::EnvironmentReader& environment) {
  JsonObject settings = default_settings(environment);
  // Copies everything, including keys this code does not know, so those survive an update. The
  // blocks copied raw here are replaced below by their normalised forms, which also covers a
  // stored block that is not an object.
  for (const auto& entry : stored) settings[entry.key()] = entry.value();
  drop_view_keys(settings);
  settings["features"] = stored_features(stored);
  settings["connector_switches"] = filtered_connector_switches(stored);
  settings["appearance"] = block_over_default(default_appearance(), stored, "appearance");
  settings["notifications"] = block_over_default(default_notifications(), stored, "notifications");
  settings["ticker_intelligence"] = block_over_default(default_ticker_intelligence(environment), stored, "ticker_intelligence");
  return settings;
}

JsonObject read_view(const JsonObject& stored, const platform::EnvironmentReader& environment) {
  JsonObject view = normalised(stored, environment);
  Json edition = summary(environment);
  // Changes the view alone. A feature stored as on keeps that value in the file and shows as on
  // again where nothing leaves it out.
  for (const auto& entry : edition.as_object()["left_out"].as_object()) {
    view["features"].as_object()[entry.key()] = false;
  }
  // Built from the stored block, not from view["onboarding"], which already holds a default when
  // nothing was stored and would hide that the currency has to decide the status.
  view["onboarding"] = onboarding_view(find_member(stored, "onboarding"), view["currency"]);
  // Has to follow the loop above, so that a left-out market_data also turns off
  // market_data_enabled in the view.
  mirror_switches(view);
  view["edition"] = std::move(edition);
  return view;
}

// Version 1 becomes version 2 in memory, its switches built from the older
// consents; the next update_settings writes it.
void migrate_from_v1(JsonObject& stored) {
  // Features that version 1 had no consent for start as off. From here on the direction is
  // reversed: the older consents are rewritten from these switches.
  JsonObject features = all_features_off();
  features["market_data"] = member_truthy(stored, "market_data_enabled");
  if (const JsonObject* ti = object_or_nothing(stored, "ticker_intelligence")) {
    features["ai_research"] = member_truthy(*ti, "ai_assistance_enabled");
  }
  if (const JsonObject* notifications = object_or_nothing(stored, "notifications")) {
    features["notifications"] = member_truthy(*notifications, "enabled");
  }
  stored["features"] = std::move(features);
}

// Any other version, also a file without one, is isolated. The defaults read
// the variables through `environment`, which outlives the policy.
StorePolicy settings_policy(const platform::EnvironmentReader& environment) {
  return StorePolicy{
      .version = SETTINGS_SCHEMA_VERSION,
      .make_default = [&environment] { return default_settings(environment); },
      .max_bytes = SMALL_STORE_MAX_BYTES,
      .migrations = {{.from = 1, .apply = migrate_from_v1}},
      .other_version = OtherVersion::quarantine,
      .unsupported_message = [](std::string_view) { return std::string(SETTINGS_UNSUPPORTED_ISSUE_MESSAGE); },
  };
}

// Runs before the store is opened, so these errors leave the file alone. The onboarding status
// cannot be checked here because it may come from the stored block.
void validate_arguments(const SettingsUpdate& update, const platform::EnvironmentReader& environment) {
  if (update.connector_switches) {
    for (const auto& id : sorted_keys(*update.connector_switches)) {
      if (!is_connector_id(id)) throw FinancialValidationError("connector_switches", unknown_connector_message(id));
    }
  }
  if (update.features) {
    auto keys = sorted_keys(*update.features);
    for (const auto& name : keys) {
      if (!is_feature(name)) throw FinancialValidationError("features", unknown_feature_message(name));
    }
    // Left-out features are looked at after all names have passed, so an unknown name is reported
    // first.
    LeftOutFeatures excluded = left_out(environment);
    for (const auto& name : keys) {
      // Only switching on is refused; a left-out feature may still be given as false or null.
      if (!truthy(update.features->at(name))) continue;
      for (const auto& [feature, sentence] : excluded) {
        if (feature == name) throw FinancialValidationError("features", sentence);
      }
    }
  }
  if (update.currency) {
    // Blanks and letter case are forgiven, so " usd " is looked up as "USD". update_settings()
    // repeats the same conversion when it stores the code; the two must stay alike, or an
    // unchecked form would be saved.
    std::string code = ascii_upper(trim(*update.currency));
    if (std::find(SUPPORTED_CURRENCIES.begin(), SUPPORTED_CURRENCIES.end(), code) == SUPPORTED_CURRENCIES.end()) {
      throw FinancialValidationError("currency", std::string(CURRENCY_CHOICE_MESSAGE));
    }
  }
}

void lay_over(JsonObject& block, const JsonObject& given) {
  for (const auto& entry : given) block[entry.key()] = entry.value();
}

}  // namespace

std::string unknown_connector_message(std::string_view id) {
  return replace_placeholder(UNKNOWN_CONNECTOR_MESSAGE, "{id}", id);
}
std::string unknown_feature_message(std::string_view name) {
  return replace_placeholder(UNKNOWN_FEATURE_MESSAGE, "{name}", name);
}
std::string unknown_ticker_intelligence_message(std::string_view key) {
  return replace_placeholder(UNKNOWN_TICKER_INTELLIGENCE_MESSAGE, "{key}", key);
}
std::string legacy_migration_message(std::string_view source_name) {
  return replace_placeholder(LEGACY_MIGRATION_MESSAGE, "{source}", source_name);
}

bool SettingsView::feature_on(std::string_view name) const {
  return flag_or_false(object_or_empty(*settings_, "features"), name);
}

bool SettingsView::feature_truthy(std::string_view name) const {
  return member_truthy(object_or_empty(*settings_, "features"), name);
}

bool SettingsView::connector_switch_on(std::string_view connector_id) const {
  return flag_or_false(object_or_empty(*settings_, "connector_switches"), connector_id);
}

// This consent is a top-level key, not a feature, so neither mirror_switches() nor the left-out
// list touches it.
bool SettingsView::crypto_market_data_consented() const {
  return member_truthy(*settings_, "crypto_market_data_enabled");
}

// Two to 32 characters out of a-z, 0-9 and underscore: "a_1" passes, "x" and "A1" do not. It also
// filters the stored switches, so a stricter rule here would drop saved entries at the next
// update.
bool is_connector_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

fs::path settings_path(const platform::Env& env) { return product_dir(env) / SETTINGS_FILE_NAME; }

// An installation that already has a currency, such as "EUR", counts as set up and starts as
// "completed"; without one the status is "new".
JsonObject default_onboarding(const Json& legacy_currency) {
  return {{"version", ONBOARDING_STATE_VERSION},
          {"status", truthy(legacy_currency) ? "completed" : "new"},
          {"checklist_dismissed", false}};
}

JsonObject default_settings(const platform::EnvironmentReader& environment) {
  return {{"schema_version", SETTINGS_SCHEMA_VERSION},
          {"currency", nullptr},
          {"backup_retention", 7},
          {"features", all_features_off()},
          {"market_data_enabled", false},
          {"crypto_market_data_enabled", false},
          {"connector_switches", JsonObject{}},
          {"ticker_intelligence", default_ticker_intelligence(environment)},
          {"appearance", default_appearance()},
          {"notifications", default_notifications()},
          {"onboarding", default_onboarding()}};
}

JsonObject load_settings(const platform::Env& env) {
  LoadedStore stored = read_store(settings_path(env), settings_policy(*env.environment), env);
  if (stored.state == LoadState::unsupported) {
    // Nothing of the stored document is used here. The defaults have all features off, so they
    // need no masking for the edition. The message is a view key, which normalised() drops before
    // anything is written.
    JsonObject view = default_settings(*env.environment);
    view["edition"] = summary(*env.environment);
    view["recovery_message"] = SETTINGS_RESET_MESSAGE;
    return view;
  }
  return read_view(stored.document, *env.environment);
}

JsonObject update_settings(const SettingsUpdate& update, const platform::Env& env) {
  validate_arguments(update, *env.environment);

  return with_store(settings_path(env), settings_policy(*env.environment), [&](JsonObject& stored) {
    // Kept apart because normalised() fills in a default onboarding block, after which a missing
    // block could no longer be told from a stored one.
    std::optional<Json> stored_onboarding;
    if (const Json* block = find_member(stored, "onboarding")) stored_onboarding = *block;

    JsonObject settings = normalised(stored, *env.environment);
    // Looked up at each use: inserting into `settings` may move its members.
    auto features = [&settings]() -> JsonObject& { return settings["features"].as_object(); };

    if (update.connector_switches) {
      JsonObject& switches = settings["connector_switches"].as_object();
      for (const auto& entry : *update.connector_switches) {
        // A null means "leave as it is", here and for the features below; other values become
        // booleans.
        if (!entry.value().is_null()) switches[entry.key()] = truthy(entry.value());
      }
    }
    // Set before the onboarding part, which derives a fresh block from the currency as it stands
    // after this update.
    if (update.currency) settings["currency"] = ascii_upper(trim(*update.currency));
    if (update.market_data_enabled) features()["market_data"] = *update.market_data_enabled;
    if (update.crypto_market_data_enabled) settings["crypto_market_data_enabled"] = *update.crypto_market_data_enabled;
    if (update.appearance) lay_over(settings["appearance"].as_object(), *update.appearance);
    if (update.notifications) {
      // Lays over nulls as well. An "enabled" of null leaves the feature switch alone, and
      // mirror_switches() then puts that switch's value back into the block.
      lay_over(settings["notifications"].as_object(), *update.notifications);
      if (const Json* enabled = find_member(*update.notifications, "enabled"); enabled && !enabled->is_null()) {
        features()["notifications"] = truthy(*enabled);
      }
    }
    if (update.ticker_intelligence) {
      // Checked before the keys are laid over. A throw here or at the onboarding status leaves
      // `stored` as it was, since it is not assigned until the end.
      for (const auto& key : sorted_keys(*update.ticker_intelligence)) {
        if (std::find(TICKER_INTELLIGENCE_KEYS.begin(), TICKER_INTELLIGENCE_KEYS.end(), key) ==
            TICKER_INTELLIGENCE_KEYS.end()) {
          throw FinancialValidationError("ticker_intelligence", unknown_ticker_intelligence_message(key));
        }
      }
      lay_over(settings["ticker_intelligence"].as_object(), *update.ticker_intelligence);
      if (const Json* on = find_member(*update.ticker_intelligence, "ai_assistance_enabled"); on && !on->is_null()) {
        features()["ai_research"] = truthy(*on);
      }
    }
    // Comes after the older switches so that it wins over them: market_data_enabled true together
    // with features {"market_data": false} ends as false in both places.
    if (update.features) {
      for (const auto& entry : *update.features) {
        if (!entry.value().is_null()) features()[entry.key()] = truthy(entry.value());
      }
    }
    mirror_switches(settings);

    if (update.onboarding) {
      JsonObject block;
      // Only a block of the current version is carried on, with its values cleaned by
      // onboarding_view(); anything else starts afresh from the default.
      if (stored_onboarding && stored_onboarding->is_object() &&
          is_version(find_member(stored_onboarding->get_object(), "version"), ONBOARDING_STATE_VERSION)) {
        block = onboarding_view(&*stored_onboarding, settings["currency"]);
      } else {
        block = default_onboarding(settings["currency"]);
      }
      block.erase("recovery_message");
      lay_over(block, *update.onboarding);
      // Checked after laying over, so an update that gives just checklist_dismissed keeps the
      // former status, while an unknown or null status is refused.
      if (!is_onboarding_status(find_member(block, "status"))) {
        throw FinancialValidationError("onboarding.status", std::string(ONBOARDING_STATUS_MESSAGE));
      }
      // Written last, so a version given by the caller has no effect.
      block["version"] = ONBOARDING_STATE_VERSION;
      block["checklist_dismissed"] = member_truthy(block, "checklist_dismissed");
      settings["onboarding"] = std::move(block);
    } else if (stored_onboarding && stored_onboarding->is_object()) {
      // Written back unchanged, even in another version, so an unrelated update does not destroy
      // it.
      settings["onboarding"] = *stored_onboarding;
    } else {
      settings["onboarding"] = default_onboarding(settings["currency"]);
    }

    // The document is saved without the edition's masking; the caller gets the masked view made
    // from it.
    stored = std::move(settings);
    return read_view(stored, *env.environment);
  }, env).result;
}

// There is one notice file, so a second migration before the notice is read replaces the first
// message. The lock is on the same path that consume_legacy_migration_notice() uses and lasts
// until the write is done.
void record_legacy_migration_notice(std::string_view source_name, const platform::Env& env) {
  fs::path path = product_dir(env) / LEGACY_NOTICE_FILE_NAME;
  auto lock = file_lock(path, env);
  atomic_write_json(
      path, JsonObject{{"event", LEGACY_MIGRATION_EVENT}, {"message", legacy_migration_message(source_name)}}, env);
}

std::optional<JsonObject> consume_legacy_migration_notice(const platform::Env& env) {
  fs::path path = product_dir(env) / LEGACY_NOTICE_FILE_NAME;
  Json stored;
  {
    // Covers the check, the read and the removal together, so of two callers at once only one gets
    // the notice.
    auto lock = file_lock(path, env);
    if (!entry_exists(path, *env.fs)) return std::nullopt;
    stored = safe_load_json(path, JsonObject{}, boost::json::kind::object, {}, env);
    // Removed before the content is judged: an unusable notice gives no result once and does not
    // come up again.
    env.fs->remove(path);
  }
  if (!stored.is_object()) return std::nullopt;
  auto message = find_string(stored.get_object(), "message");
  if (!message) return std::nullopt;
  // Only the message is taken from the file; the event name is the constant, whatever the file
  // says.
  return JsonObject{{"event", LEGACY_MIGRATION_EVENT}, {"message", std::string(*message)}};
}

}  // namespace marrowkit::app
