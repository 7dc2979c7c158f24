#pragma once
// Feature switches.
//
// Feature states are read from the settings on every call (load_settings:
// a feature the edition leaves out reads as off); nothing is cached, so
// switching a feature in the settings takes effect on the next request.
// A guard names a switch of FEATURE_NAMES; naming another is a programming
// error found when the router is built (std::logic_error
// "Unknown feature switch: <name>").
//
// The credential store and the other providers a route needs are handed in
// through the service's Wiring (wiring.h).

#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::service {

// Each name of FEATURE_NAMES → whether it is on (a fresh copy).
// The settings are read through `env`'s file system.
JsonObject feature_states(const platform::Env& env);
bool feature_enabled(std::string_view name, const platform::Env& env);

// A checked switch name; std::logic_error for a name outside FEATURE_NAMES.
std::string require_feature(std::string_view name);
// Raises FeatureOffError(name) unless the switch is on now.
void enforce_feature(std::string_view name, const platform::Env& env);

}  // namespace marrowkit::service
