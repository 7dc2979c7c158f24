/*
 * Answers how the program is set up: which settings the environment gives, which edition is
 * running and which features that edition leaves out. Settings go through env_value, which tries
 * the current name first, then older names, and logs a warning the first time an older one
 * supplies the value. current_edition combines a setting with a remembered package check, and
 * left_out and summary build on its answer. Two process-wide tables, the warned names and the
 * package answer, sit in function-local statics behind their own mutexes.
 */
#include "marrowkit/environment.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "marrowkit/fs.h"
#include "marrowkit/logging.h"
#include "marrowkit/text.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace marrowkit {

namespace fs = std::filesystem;

namespace {

struct WarnedNames {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
};

WarnedNames& warned_names() {
  static WarnedNames table;
  return table;
}

// No value means the question has not been asked yet, which is different from a remembered false.
struct StorePackageAnswer {
  std::mutex mutex;
  std::optional<bool> answer;
};

StorePackageAnswer& store_package_answer() {
  static StorePackageAnswer state;
  return state;
}

// A given map replaces the process environment completely: a name missing from it is not looked up
// in the process. Unset gives nothing, while set but empty gives an empty string, and callers
// decide what that means.
std::optional<std::string> lookup(std::string_view name, const Environment* environment) {
  if (environment) {
    auto it = environment->find(name);
    if (it == environment->end()) return std::nullopt;
    return it->second;
  }
  std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// Each entry must start with "QUILLMARROW_", because legacy_env_names cuts off that many
// characters without checking them.
constexpr std::string_view kTwinnedNames[] = {
    "QUILLMARROW_SUPPORT_DIR", "QUILLMARROW_PRODUCT_DATA_DIR", "QUILLMARROW_STATIC_DIR",
    "QUILLMARROW_PACKAGED",    "QUILLMARROW_API_TOKEN",        "QUILLMARROW_EXPECTED_HOST",
    "QUILLMARROW_ALLOWED_ORIGINS"};

bool is_store_package() {
  auto& state = store_package_answer();
  std::lock_guard lock(state.mutex);
  // The lock is held during the check, so threads asking at the same time share one answer.
  // Nothing called here may ask is_store_package again, as the mutex is not recursive.
  if (!state.answer) state.answer = has_package_identity() || store_marker_present();
  return *state.answer;
}

}  // namespace

std::string expand_user(std::string_view text) {
  std::string raw(text);
  if (raw.empty() || raw[0] != '~') return raw;
  const std::size_t slash = raw.find('/');
  // For "~ann/x" the slash is at 4, so three characters from index 1 give "ann". For "~/x" the
  // name is empty, which means the current user.
  const std::string user = raw.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : raw.substr(slash);
  std::string home;
  if (user.empty()) {
    if (const char* env = std::getenv("HOME"); env && *env) home = env;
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
    // pw_dir points into the local buffer, so the text is copied into home before that buffer is
    // gone.
    if (found && found->pw_dir) home = found->pw_dir;
  }
#endif
  if (home.empty()) return raw;  // as the text stands, like a shell would
  return home + rest;
}

fs::path resolve_user_path(std::string_view text) { return resolved_path(expand_user(text)); }

// An empty value counts as unset, so it falls through to the older names in their given order and
// then to the default.
std::optional<std::string> env_value(std::string_view new_name, const std::vector<std::string>& legacy_names,
                                     std::optional<std::string> default_value, const Environment* environment) {
  if (auto value = lookup(new_name, environment); value && !value->empty()) return value;
  for (const auto& legacy : legacy_names) {
    auto value = lookup(legacy, environment);
    if (!value || value->empty()) continue;
    bool first = false;
    {
      auto& table = warned_names();
      std::lock_guard lock(table.mutex);
      // insert reports true for a name's first appearance. The lock ends before the logger is
      // called.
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

std::vector<std::string> legacy_env_names(std::string_view new_name) {
  constexpr std::string_view prefix = "QUILLMARROW_";
  if (std::find(std::begin(kTwinnedNames), std::end(kTwinnedNames), new_name) == std::end(kTwinnedNames)) return {};
  // "QUILLMARROW_PACKAGED" gives "TESSELBY_PACKAGED" and "LEGACY_PACKAGED". A name outside the
  // table has no older forms.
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

LeftOutFeatures edition_left_out(std::string_view edition) {
  if (edition == MICROSOFT_STORE) return {{"connectors", std::string(CONNECTORS_LEFT_OUT_MESSAGE)}};
  return {};
}

LeftOutFeatures shipped_left_out() {
  return {{"market_data", std::string(MARKET_DATA_LEFT_OUT_MESSAGE)},
          {"ai_research", std::string(AI_RESEARCH_LEFT_OUT_MESSAGE)}};
}

std::string current_edition() {
  // The setting can choose the Store edition but cannot turn it off: any other text falls through
  // to the package check.
  if (auto chosen = lookup("QUILLMARROW_EDITION", nullptr); chosen && trim(*chosen) == MICROSOFT_STORE) {
    return std::string(MICROSOFT_STORE);
  }
  if (is_store_package()) return std::string(MICROSOFT_STORE);
  return std::string(DIRECT_DOWNLOAD);
}

bool has_package_identity() {
#if defined(_WIN32)
  using GetPackageName = LONG(WINAPI*)(UINT32*, PWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return false;
  auto function = reinterpret_cast<GetPackageName>(GetProcAddress(kernel, "GetCurrentPackageFullName"));
  if (!function) return false;
  UINT32 length = 0;
  // With no buffer the call can't deliver a name, but its error still tells the cases apart: a
  // process without a package gets the no-package code, and any other answer counts as having one.
  LONG answer = function(&length, nullptr);
  constexpr LONG kNoPackage = 15700;  // APPMODEL_ERROR_NO_PACKAGE
  return answer != kNoPackage;
#else
  return false;
#endif
}

fs::path running_executable() {
  std::error_code ec;
#if defined(_WIN32)
  std::wstring buffer(32768, L'\0');
  DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (size == 0) return {};
  buffer.resize(size);
  return fs::path(buffer);
#elif defined(__APPLE__)
  uint32_t size = 0;
  // The first call, with no room, stores the needed size; the second fills the buffer. The text is
  // then cut at its first null, so that the padding does not become part of the path.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return fs::path(buffer);
#else
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
#endif
}

bool store_marker_present(std::optional<fs::path> executable) {
  fs::path exe = executable ? *executable : running_executable();
  if (exe.empty()) return false;
  std::error_code ec;
  // The error_code form makes a file system error read as no marker instead of throwing.
  return fs::is_regular_file(resolved_path(exe).parent_path() / STORE_MARKER_NAME, ec);
}

void override_store_package_for_testing(std::optional<bool> answer) {
  auto& state = store_package_answer();
  std::lock_guard lock(state.mutex);
  // Passing no value clears the remembered answer, so the next question runs the real check again.
  state.answer = answer;
}

bool packaged_build() {
#ifdef MARROWKIT_PACKAGED_BUILD
  return true;
#else
  auto value = env_value("QUILLMARROW_PACKAGED");
  if (!value) return false;
  std::string word = ascii_lower(trim(*value));
  return word == "1" || word == "true" || word == "yes" || word == "on";
#endif
}

bool dev_features() {
  // A packaged build ignores the variable.
  if (packaged_build()) return false;
  auto value = lookup("QUILLMARROW_DEV_FEATURES", nullptr);
  return value && trim(*value) == "1";
}

LeftOutFeatures left_out() {
  // The edition's entries go in first, so its sentence wins where both lists name the same
  // feature.
  LeftOutFeatures features = edition_left_out(current_edition());
  if (!dev_features()) {
    for (auto& entry : shipped_left_out()) {
      bool known = std::any_of(features.begin(), features.end(), [&](const auto& f) { return f.first == entry.first; });
      if (!known) features.push_back(std::move(entry));
    }
  }
  return features;
}

Json summary() {
  JsonObject features;
  for (const auto& [name, sentence] : left_out()) features[name] = sentence;
  JsonObject out;
  out["name"] = current_edition();
  out["left_out"] = std::move(features);
  return out;
}

fs::path product_data_dir() {
  if (auto value = env_value("QUILLMARROW_PRODUCT_DATA_DIR")) return resolve_user_path(*value);
  return resolve_user_path(std::string(MARROWKIT_SOURCE_DIR) + "/data/product");
}

}  // namespace marrowkit
