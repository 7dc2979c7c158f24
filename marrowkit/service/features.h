#pragma once
// Feature switches and the shared providers of the routes.
//
// Feature states are read from the settings on every call (load_settings:
// a feature the edition leaves out reads as off); nothing is cached, so
// switching a feature in the settings takes effect on the next request.
// A guard names a switch of FEATURE_NAMES; naming another is a programming
// error found when the router is built (std::logic_error
// "Unknown feature switch: <name>").
//
// The credential store and the other providers a route needs are handed in
// through the service's Wiring (wiring.h). Process singletons are made on
// first use under one mutex, and closed (and forgotten) under the same
// mutex; a later use makes a fresh one.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::service {

// Each name of FEATURE_NAMES → whether it is on (a fresh copy).
// The settings are read through `env`'s file system.
JsonObject feature_states(const platform::Env& env = platform::system_env());
bool feature_enabled(std::string_view name, const platform::Env& env = platform::system_env());

// A checked switch name; std::logic_error for a name outside FEATURE_NAMES.
std::string require_feature(std::string_view name);
// Raises FeatureOffError(name) unless the switch is on now.
void enforce_feature(std::string_view name, const platform::Env& env = platform::system_env());

// --- Providers ---------------------------------------------------------------

// One shared instance of T, made on first use and kept until closed. `get`
// and `close` hold one mutex, so two racing first uses never make two.
template <typename T>
class ProcessSingleton {
 public:
  using Factory = std::function<std::shared_ptr<T>()>;
  using Closer = std::function<void(T&)>;
  ProcessSingleton(Factory factory, Closer closer = {}) : factory_(std::move(factory)), closer_(std::move(closer)) {}

  std::shared_ptr<T> get() {
    std::lock_guard lock(mutex_);
    if (!instance_) instance_ = factory_();
    return instance_;
  }
  // Closes and forgets the instance when there is one.
  void close() {
    std::lock_guard lock(mutex_);
    if (instance_ && closer_) closer_(*instance_);
    instance_.reset();
  }
  bool exists() {
    std::lock_guard lock(mutex_);
    return instance_ != nullptr;
  }

 private:
  std::mutex mutex_;
  Factory factory_;
  Closer closer_;
  std::shared_ptr<T> instance_;
};

// What the service's shutdown closes: each registered closer runs once per
// shutdown (the shared outbound client of the language-model providers
// registers itself here when it is first made).
void register_shutdown_closer(std::string name, std::function<void()> closer);
void close_shared_providers();

}  // namespace marrowkit::service
