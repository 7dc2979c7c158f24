#pragma once
// What the settings routes call beyond the settings store: the listener that
// follows a change of the feature switches (the phone link, so that its LAN
// listener follows `mobile_link` and pending pairings go when it is off).
//
//   service::set_feature_switches_listener([] { phone_link().on_switches_changed(); });
//
// The listener runs after a saved PUT /api/settings whose body held
// `features`, on that request's worker thread; whatever it throws is logged
// ("event=feature_switch_listener_failed type=<error class>") and never fails
// the save. Nothing: no listener.

#include <functional>

namespace marrowkit::service {

void set_feature_switches_listener(std::function<void()> listener);

}  // namespace marrowkit::service
