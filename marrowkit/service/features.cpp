/*
 * Answers whether optional features are on, loading the settings anew for each question.
 * enforce_feature builds on feature_enabled and throws when the switch is off, while
 * require_feature reads no settings and only checks that a name exists.
 */
#include "marrowkit/service/features.h"

#include <algorithm>
#include <stdexcept>

#include "marrowkit/app/settings.h"
#include "marrowkit/service/errors.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

JsonObject feature_states(const platform::Env& env) {
  JsonObject settings = app::load_settings(env);
  JsonObject states;
  const app::SettingsView switches(settings);
  for (std::string_view name : app::FEATURE_NAMES) states[name] = switches.feature_on(name);
  return states;
}

bool feature_enabled(std::string_view name, const platform::Env& env) {
  return app::SettingsView(app::load_settings(env)).feature_on(name);
}

std::string require_feature(std::string_view name) {
  if (std::find(app::FEATURE_NAMES.begin(), app::FEATURE_NAMES.end(), name) == app::FEATURE_NAMES.end()) {
    // A logic_error, because the name comes from code, not from a user's request.
    throw std::logic_error("Unknown feature switch: " + std::string(name));
  }
  return std::string(name);
}

void enforce_feature(std::string_view name, const platform::Env& env) {
  if (!feature_enabled(name, env)) throw FeatureOffError(std::string(name));
}

}  // namespace marrowkit::service
