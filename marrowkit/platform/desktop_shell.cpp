// The platform-neutral parts of the desktop shell: the WebView2 look-up and
// bootstrapper run, the macOS dialog and shell, the opener and the system
// shell. The Linux shell is in desktop_shell_gtk.cpp, the Windows message box
// in desktop_shell_windows.cpp.

#include "marrowkit/platform/desktop_shell.h"

#include <system_error>

#include "marrowkit/core/text.h"
#include "marrowkit/platform/keystore.h"
#include "marrowkit/platform/logging.h"


namespace marrowkit { using namespace core; }

namespace marrowkit::platform {

namespace fs = std::filesystem;

std::vector<std::string> webview2_client_keys() {
  const std::string client(WEBVIEW2_CLIENT_KEY);
  return {"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + client,
          "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" + client};
}

std::optional<std::string> webview2_runtime_version(RegistryReader& registry) {
  // Both keys are tried under the local machine before the current user's. A blank or all-zero
  // version does not end the search; the next key is tried.
  for (RegistryRoot root : {RegistryRoot::local_machine, RegistryRoot::current_user}) {
    for (const auto& key : webview2_client_keys()) {
      std::optional<std::string> value;
      try {
        value = registry.read_string(root, key, "pv");
      } catch (const std::exception&) {
        continue;  // a key that cannot be read is skipped
      }
      if (!value) continue;
      // Trimmed before the test, so a value of spaces counts as empty.
      std::string version = core::trim(*value);
      if (!version.empty() && version != "0.0.0.0") return version;
    }
  }
  return std::nullopt;
}

// The registry decides, before and after the bootstrapper runs. A missing bootstrapper, one that
// cannot start, one that times out and one that leaves no version behind all reach the same throw
// at the end.
void require_webview2_runtime(RegistryReader& registry, ProcessRunner& runner, const fs::path& executable_folder) {
  if (webview2_runtime_version(registry)) return;
  const fs::path bootstrapper = executable_folder / WEBVIEW2_BOOTSTRAPPER_NAME;
  std::error_code ec;
  // With an empty folder the path would be just the file name and resolve against the current
  // directory, so that case is ruled out first. The `ec` overload reports a failed check as false
  // instead of throwing.
  if (!executable_folder.empty() && fs::is_regular_file(bootstrapper, ec)) {
    ProcessRequest request;
    request.argv = {bootstrapper.string(), "/silent", "/install"};
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(WEBVIEW2_BOOTSTRAPPER_TIMEOUT);
    try {
      ProcessResult result = runner.run(request);
      // The exit code is not consulted; what counts is whether a version can now be read. After a
      // time-out the registry is not asked again.
      if (!result.timed_out && webview2_runtime_version(registry)) return;
    } catch (const std::exception&) {
      // could not be started: still missing
    }
  }
  throw DesktopRuntimeError(std::string(WEBVIEW2_MISSING_MESSAGE));
}

void show_osascript_dialog(ProcessRunner& runner, std::string_view message, std::string_view title) {
  ProcessRequest request;
  // The texts are separate arguments that the script reads as items 1 and 2 of argv, so quotes or
  // line breaks in a message cannot change the script.
  request.argv = {"osascript", "-e", std::string(OSASCRIPT_DIALOG_SCRIPT), "--", std::string(message),
                  std::string(title)};
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(DIALOG_TIMEOUT);
  try {
    (void)runner.run(request);
  } catch (const std::exception&) {
    // a dialog that cannot be shown is skipped
  }
}

bool open_url_with(ProcessRunner& runner, std::string_view platform, std::string_view url) {
  const std::string lower = core::ascii_lower(url.substr(0, 8));
  if (!lower.starts_with("https://") && !lower.starts_with("http://")) return false;
  ProcessRequest request;
  if (platform == "darwin") {
    request.argv = {"open", std::string(url)};
  } else if (platform == "win32") {
    request.argv = {"rundll32", "url.dll,FileProtocolHandler", std::string(url)};
    // rundll32 is started without a console window, so none flashes up before the browser.
    request.creation_flags = CREATE_NO_CONSOLE_WINDOW;
  } else {
    request.argv = {"xdg-open", std::string(url)};
  }
  request.timeout = std::chrono::seconds(10);
  try {
    // Success means the opener exited with 0; whether the page loaded is not known here.
    return runner.run(request).exit_code == 0;
  } catch (const std::exception&) {
    return false;  // no opener on this system: the screen shows the address instead
  }
}

// The default for shells that do not override it; the tool is started through the runner given to
// the constructor.
bool DesktopShell::open_url(std::string_view url) { return open_url_with(runner(), build_platform(), url); }

#ifdef __APPLE__
namespace {

class MacDesktopShell : public DesktopShell {
 public:
  using DesktopShell::DesktopShell;
  // Nothing to check: on macOS the web runtime is part of the system.
  void require_web_runtime(const fs::path&) override {}
  void show_dialog(std::string_view message, std::string_view title) override {
    show_osascript_dialog(runner(), message, title);
  }
};

}  // namespace

// Defined here for macOS builds alone; the Linux and Windows files supply their own, so one
// definition is linked per platform.
std::unique_ptr<DesktopShell> make_desktop_shell(ProcessRunner& runner) {
  return std::make_unique<MacDesktopShell>(runner);
}
#endif

DesktopShell& system_desktop_shell() {
  // Made on the first call and shared by later callers, who get a reference and must not delete
  // it.
  static const std::unique_ptr<DesktopShell> shell = make_desktop_shell(system_process_runner());
  return *shell;
}

}  // namespace marrowkit::platform
