// The platform-neutral parts of the desktop shell: the WebView2 look-up and
// bootstrapper run, the macOS dialog, the shell in force and the recording
// shell of the tests. The Linux shell is in desktop_shell_gtk.cpp, the
// Windows message box in desktop_shell_windows.cpp.

#include "marrowkit/platform/desktop_shell.h"

#include <system_error>

#include "marrowkit/core/text.h"
#include "marrowkit/platform/keystore.h"
#include "marrowkit/platform/logging.h"


namespace marrowkit { using namespace core; }

namespace marrowkit::platform {

namespace fs = std::filesystem;

std::optional<std::string> TableRegistryReader::read_string(RegistryRoot root, std::string_view key,
                                                            std::string_view value) {
  auto found = values_.find({root, std::string(key), std::string(value)});
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void TableRegistryReader::set(RegistryRoot root, std::string key, std::string value, std::string data) {
  values_[{root, std::move(key), std::move(value)}] = std::move(data);
}

std::vector<std::string> webview2_client_keys() {
  const std::string client(WEBVIEW2_CLIENT_KEY);
  return {"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + client,
          "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" + client};
}

std::optional<std::string> webview2_runtime_version(RegistryReader& registry) {
  for (RegistryRoot root : {RegistryRoot::local_machine, RegistryRoot::current_user}) {
    for (const auto& key : webview2_client_keys()) {
      std::optional<std::string> value;
      try {
        value = registry.read_string(root, key, "pv");
      } catch (const std::exception&) {
        continue;  // a key that cannot be read is skipped
      }
      if (!value) continue;
      std::string version = core::trim(*value);
      if (!version.empty() && version != "0.0.0.0") return version;
    }
  }
  return std::nullopt;
}

void require_webview2_runtime(RegistryReader& registry, ProcessRunner& runner, const fs::path& executable_folder) {
  if (webview2_runtime_version(registry)) return;
  const fs::path bootstrapper = executable_folder / WEBVIEW2_BOOTSTRAPPER_NAME;
  std::error_code ec;
  if (!executable_folder.empty() && fs::is_regular_file(bootstrapper, ec)) {
    ProcessRequest request;
    request.argv = {bootstrapper.string(), "/silent", "/install"};
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(WEBVIEW2_BOOTSTRAPPER_TIMEOUT);
    try {
      ProcessResult result = runner.run(request);
      if (!result.timed_out && webview2_runtime_version(registry)) return;
    } catch (const std::exception&) {
      // could not be started: still missing
    }
  }
  throw DesktopRuntimeError(std::string(WEBVIEW2_MISSING_MESSAGE));
}

void show_osascript_dialog(ProcessRunner& runner, std::string_view message, std::string_view title) {
  ProcessRequest request;
  request.argv = {"osascript", "-e", std::string(OSASCRIPT_DIALOG_SCRIPT), "--", std::string(message),
                  std::string(title)};
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(DIALOG_TIMEOUT);
  try {
    (void)runner.run(request);
  } catch (const std::exception&) {
    // a dialog that cannot be shown is skipped
  }
}

void RecordingDesktopShell::require_web_runtime(const fs::path&) {
  if (runtime_missing) throw DesktopRuntimeError(*runtime_missing);
}

void RecordingDesktopShell::show_dialog(std::string_view message, std::string_view title) {
  dialogs.push_back({std::string(message), std::string(title)});
}

bool RecordingDesktopShell::open_url(std::string_view url) {
  opened_urls.emplace_back(url);
  return opens;
}

bool open_url_with(ProcessRunner& runner, std::string_view platform, std::string_view url) {
  const std::string lower = core::ascii_lower(url.substr(0, 8));
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) return false;
  ProcessRequest request;
  if (platform == "darwin") {
    request.argv = {"open", std::string(url)};
  } else if (platform == "win32") {
    request.argv = {"rundll32", "url.dll,FileProtocolHandler", std::string(url)};
    request.creation_flags = CREATE_NO_CONSOLE_WINDOW;
  } else {
    request.argv = {"xdg-open", std::string(url)};
  }
  request.timeout = std::chrono::seconds(10);
  try {
    return runner.run(request).exit_code == 0;
  } catch (const std::exception&) {
    return false;  // no opener on this system: the screen shows the address instead
  }
}

bool DesktopShell::open_url(std::string_view url) { return open_url_with(process_runner(), build_platform(), url); }

// The shell of each platform (desktop_shell_gtk.cpp, desktop_shell_windows.cpp).
DesktopShell& native_desktop_shell();

namespace {

DesktopShell* g_shell_override = nullptr;

#ifdef __APPLE__
class MacDesktopShell : public DesktopShell {
 public:
  void require_web_runtime(const fs::path&) override {}
  void show_dialog(std::string_view message, std::string_view title) override {
    show_osascript_dialog(process_runner(), message, title);
  }
};
#endif

}  // namespace

#ifdef __APPLE__
DesktopShell& native_desktop_shell() {
  static MacDesktopShell shell;
  return shell;
}
#endif

DesktopShell& desktop_shell() { return g_shell_override ? *g_shell_override : native_desktop_shell(); }

ScopedDesktopShell::ScopedDesktopShell(DesktopShell& shell) : previous_(g_shell_override) {
  g_shell_override = &shell;
}

ScopedDesktopShell::~ScopedDesktopShell() { g_shell_override = previous_; }

}  // namespace marrowkit::platform
