/*
 * Looks up environment variables under a current name and its older ones, and expands "~" in
 * folder names. The env_value overloads all end in first_value, which takes the lookup as a
 * function, so a snapshot, a reader and the process environment follow the same order of names.
 * The one piece of shared mutable state is the mutex-guarded set of older names already warned
 * about. expand_user takes HOME through a reader and turns to the account database when that gives
 * nothing.
 */
#include "marrowkit/platform/env.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/logging.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace marrowkit { using namespace core; }

namespace marrowkit::platform {

namespace fs = std::filesystem;

namespace {

struct WarnedNames {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
};

// Built at the first call, so it is ready even for a lookup made while other static objects are
// being initialised.
WarnedNames& warned_names() {
  static WarnedNames table;
  return table;
}

// Each entry must begin with "QUILLMARROW_": legacy_env_names cuts that many characters off
// without checking them again.
constexpr std::string_view kTwinnedNames[] = {
    "QUILLMARROW_SUPPORT_DIR", "QUILLMARROW_PRODUCT_DATA_DIR", "QUILLMARROW_STATIC_DIR",
    "QUILLMARROW_PACKAGED",    "QUILLMARROW_API_TOKEN",        "QUILLMARROW_EXPECTED_HOST",
    "QUILLMARROW_ALLOWED_ORIGINS"};

}  // namespace

std::optional<std::string> env_raw(std::string_view name, const Environment* environment) {
  if (environment) {
    auto it = environment->find(name);
    if (it == environment->end()) return std::nullopt;
    return it->second;
  }
  // getenv needs a terminated string, which a string_view does not promise.
  std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (!value) return std::nullopt;
  // Copied at once, since the pointer from getenv may stop being valid when the environment
  // changes.
  return std::string(value);
}

std::string expand_user(std::string_view text) { return expand_user(text, process_environment()); }

std::string expand_user(std::string_view text, const EnvironmentReader& environment) {
  std::string raw(text);
  if (raw.empty() || raw[0] != '~') return raw;
  // For "~ann/x" the slash is at 4, giving user "ann" and rest "/x". For "~/x" or a bare "~" the
  // user is empty, meaning the current one.
  const std::size_t slash = raw.find('/');
  const std::string user = raw.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : raw.substr(slash);
  std::string home;
  // HOME speaks only for the current user, so "~name" skips it. An empty HOME counts as unset and
  // leaves the choice to the account lookup below.
  if (user.empty()) {
    if (auto value = environment.raw("HOME"); value && !value->empty()) home = std::move(*value);
  }
#ifndef _WIN32
  if (home.empty()) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (user.empty()) {
      ::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found);
    } else {
      ::getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found);
    }
    // `found` stays null when there is no such account or the lookup fails. The folder is copied
    // here because it points into the local buffer.
    if (found && found->pw_dir) home = found->pw_dir;
  }
#endif
  if (home.empty()) return raw;  // as the text stands, like a shell would
  return home + rest;
}

fs::path resolve_user_path(std::string_view text) { return resolved_path(expand_user(text)); }

namespace {

class ProcessEnvironment : public EnvironmentReader {
 public:
  std::optional<std::string> raw(std::string_view name) const override { return env_raw(name, nullptr); }
};

template <class Lookup>
std::optional<std::string> first_value(std::string_view new_name, const std::vector<std::string>& legacy_names,
                                       std::optional<std::string> default_value, const Lookup& lookup) {
  // A variable set to empty text counts as unset, here and for the older names, so it cannot hide
  // a later name or the default.
  if (auto value = lookup(new_name); value && !value->empty()) return value;
  for (const auto& legacy : legacy_names) {
    auto value = lookup(legacy);
    if (!value || value->empty()) continue;
    bool first = false;
    {
      auto& table = warned_names();
      std::lock_guard lock(table.mutex);
      // insert reports true only for the first thread to add the name, so concurrent lookups give
      // one warning. The lock ends with this block and is not held while logging.
      first = table.names.insert(legacy).second;
    }
    if (first) {
      Logger().warning(event_line("deprecated_environment_variable",
                                  {{"deprecated_env", legacy}, {"replacement", new_name}}));
    }
    return value;
  }
  return default_value;
}

}  // namespace

const EnvironmentReader& process_environment() {
  static const ProcessEnvironment instance;
  return instance;
}

std::optional<std::string> env_value(std::string_view new_name, const std::vector<std::string>& legacy_names,
                                     std::optional<std::string> default_value, const Environment* environment) {
  return first_value(new_name, legacy_names, std::move(default_value),
                     [&](std::string_view name) { return env_raw(name, environment); });
}

std::optional<std::string> env_value(std::string_view new_name, const EnvironmentReader& reader) {
  return first_value(new_name, legacy_env_names(new_name), std::nullopt,
                     [&](std::string_view name) { return reader.raw(name); });
}

std::vector<std::string> legacy_env_names(std::string_view new_name) {
  constexpr std::string_view prefix = "QUILLMARROW_";
  if (std::find(std::begin(kTwinnedNames), std::end(kTwinnedNames), new_name) == std::end(kTwinnedNames)) return {};
  // "QUILLMARROW_PACKAGED" loses its 12-character prefix and yields "TESSELBY_PACKAGED", then
  // "LEGACY_PACKAGED"; first_value tries them in that order.
  std::string_view rest = new_name.substr(prefix.size());
  return {"TESSELBY_" + std::string(rest), "LEGACY_" + std::string(rest)};
}

std::optional<std::string> env_value(std::string_view new_name) {
  return env_value(new_name, legacy_env_names(new_name));
}

void forget_environment_warnings() {
  auto& table = warned_names();
  std::lock_guard lock(table.mutex);
  table.names.clear();
}

}  // namespace marrowkit::platform
