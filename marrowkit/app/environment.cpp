/*
 * Works out which edition is running, which features it leaves out and where the executable lies.
 * left_out() starts from the list for current_edition() and adds the shipped omissions unless
 * dev_features() holds; summary() turns the result into JSON. The edition comes from
 * QUILLMARROW_EDITION first, then from the Store-package test, which tries the package identity
 * before the marker file. That test's answer is remembered behind a mutex, while the environment
 * is read again on each call.
 */
#include "marrowkit/app/environment.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/core/text.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#ifndef _WIN32
#include <unistd.h>
#endif

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::app {

namespace fs = std::filesystem;

namespace {

struct StorePackageAnswer {
  std::mutex mutex;
  // No value means the test has not run yet; false is a remembered answer and is not tried again.
  std::optional<bool> answer;
};

StorePackageAnswer& store_package_answer() {
  static StorePackageAnswer state;
  return state;
}

bool is_store_package() {
  auto& state = store_package_answer();
  // Held during the test too, so threads arriving together wait for one answer. The mutex is not
  // recursive: neither probe may call back into is_store_package().
  std::lock_guard lock(state.mutex);
  if (!state.answer) state.answer = has_package_identity() || store_marker_present();
  return *state.answer;
}

}  // namespace

LeftOutFeatures edition_left_out(std::string_view edition) {
  if (edition == MICROSOFT_STORE) return {{"connectors", std::string(CONNECTORS_LEFT_OUT_MESSAGE)}};
  return {};
}

LeftOutFeatures shipped_left_out() {
  return {{"market_data", std::string(MARKET_DATA_LEFT_OUT_MESSAGE)},
          {"ai_research", std::string(AI_RESEARCH_LEFT_OUT_MESSAGE)}};
}

std::string current_edition(const EnvironmentReader& environment) {
  // Trimmed but compared with case. Only the Store value has an effect; "direct_download" or a
  // misspelling falls through to the package test.
  if (auto chosen = environment.raw("QUILLMARROW_EDITION"); chosen && trim(*chosen) == MICROSOFT_STORE) {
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
  // Looked up at run time so that the program still starts on a Windows that lacks the function;
  // that counts as no identity.
  auto function = reinterpret_cast<GetPackageName>(GetProcAddress(kernel, "GetCurrentPackageFullName"));
  if (!function) return false;
  UINT32 length = 0;
  // With length 0 and no buffer the name itself is never fetched: inside a package the call
  // reports a too small buffer, which differs from 15700 and so counts as an identity.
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
  // This call is meant to fail: it stores the needed size in `size`, and the second call fills a
  // buffer of that size.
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
  // The error_code form turns a missing marker or a failed lookup into false instead of an
  // exception.
  return fs::is_regular_file(resolved_path(exe).parent_path() / STORE_MARKER_NAME, ec);
}

void override_store_package_for_testing(std::optional<bool> answer) {
  auto& state = store_package_answer();
  std::lock_guard lock(state.mutex);
  state.answer = answer;
}

bool packaged_build(const EnvironmentReader& environment) {
#ifdef MARROWKIT_PACKAGED_BUILD
  (void)environment;
  return true;
#else
  auto value = env_value("QUILLMARROW_PACKAGED", environment);
  if (!value) return false;
  std::string word = ascii_lower(trim(*value));
  return word == "1" || word == "true" || word == "yes" || word == "on";
#endif
}

// Decided by how the program was built, not by QUILLMARROW_PACKAGED: a run
// of a development build that sets it (the release verification does) keeps
// the features its QUILLMARROW_DEV_FEATURES asks for.
bool dev_features(const EnvironmentReader& environment) {
#ifdef MARROWKIT_PACKAGED_BUILD
  (void)environment;
  return false;
#else
  auto value = environment.raw("QUILLMARROW_DEV_FEATURES");
  return value && trim(*value) == "1";
#endif
}

LeftOutFeatures left_out(const EnvironmentReader& environment) {
  LeftOutFeatures features = edition_left_out(current_edition(environment));
  if (!dev_features(environment)) {
    for (auto& entry : shipped_left_out()) {
      // A name the edition already listed keeps its place and sentence. The Store edition without
      // dev features gives connectors, market_data, ai_research, in that order.
      bool known = std::any_of(features.begin(), features.end(), [&](const auto& f) { return f.first == entry.first; });
      if (!known) features.push_back(std::move(entry));
    }
  }
  return features;
}

Json summary(const EnvironmentReader& environment) {
  JsonObject features;
  for (const auto& [name, sentence] : left_out(environment)) features[name] = sentence;
  JsonObject out;
  out["name"] = current_edition(environment);
  out["left_out"] = std::move(features);
  return out;
}

}  // namespace marrowkit::app
