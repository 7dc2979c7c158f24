#pragma once
// The desktop shell: what the launcher needs of the operating system around
// its window, behind one small interface per platform.
//
//   - the web runtime the window renders with: on Windows the WebView2
//     runtime, found in the registry and installed, when missing, by the
//     vendor's bootstrapper placed beside the executable; nothing to check
//     on macOS and Linux;
//   - a blocking dialog with a plain sentence (start-up failures): on Windows
//     a message box, on macOS `osascript` with the texts passed as
//     arguments, on Linux a GTK message dialog that closes itself after
//     DIALOG_TIMEOUT, or a line on standard error when there is no display,
//     so a headless run never waits for a click;
//   - opening an address in the user's web browser (the OpenRouter
//     connection), through the platform's opener program.
//
// The Windows registry look-up and bootstrapper run and the macOS dialog are
// portable code over seams (RegistryReader, ProcessRunner), built and tested
// on every platform. Writes no file; takes no lock. A shell is handed the
// process runner its tools go through; whoever needs a shell is handed one
// (a member or an option), the composition roots handing in
// system_desktop_shell(); tests hand in their own
// (tests/support/desktop_shell_doubles.h).
//
//   std::unique_ptr<DesktopShell> shell = make_desktop_shell(runner);
//   shell->open_url("https://openrouter.ai/...");      // xdg-open through `runner`

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/errors.h"
#include "marrowkit/platform/process.h"

namespace marrowkit::platform {

// The web runtime is missing and could not be installed. Its text is shown
// to the user unchanged.
class DesktopRuntimeError : public std::runtime_error, public KindedError {
 public:
  explicit DesktopRuntimeError(const std::string& message) : std::runtime_error(message) {}
  const char* kind() const noexcept override { return "DesktopRuntimeError"; }
};

inline constexpr std::string_view DIALOG_TITLE = "quillmarrow could not start";
inline constexpr std::chrono::seconds DIALOG_TIMEOUT{30};
// MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST.
inline constexpr unsigned MESSAGE_BOX_FLAGS = 0x50010;

inline constexpr std::string_view WEBVIEW2_CLIENT_KEY = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view WEBVIEW2_BOOTSTRAPPER_NAME = "MicrosoftEdgeWebview2Setup.exe";
inline constexpr std::string_view WEBVIEW2_INSTALLER_URL = "https://developer.microsoft.com/microsoft-edge/webview2/";
inline constexpr std::chrono::seconds WEBVIEW2_BOOTSTRAPPER_TIMEOUT{600};
inline constexpr std::string_view WEBVIEW2_MISSING_MESSAGE =
    "quillmarrow needs the Microsoft Edge WebView2 runtime, which is not installed on this PC. Windows 11 "
    "includes it; Windows 10 may not. Install the free Evergreen runtime from "
    "https://developer.microsoft.com/microsoft-edge/webview2/ and open quillmarrow again. Your portfolio files "
    "are untouched.";

// The three lines of the macOS dialog script; the message and the title
// travel as its arguments, never spliced into it.
inline constexpr std::string_view OSASCRIPT_DIALOG_SCRIPT =
    "on run argv\n"
    "display dialog (item 1 of argv) with title (item 2 of argv) buttons {\"OK\"} default button \"OK\" "
    "with icon stop\n"
    "end run";

// ---------------------------------------------------------------- registry

enum class RegistryRoot { local_machine, current_user };

class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // The string value `value` of `key` under `root`; nothing when the key or
  // the value cannot be read.
  virtual std::optional<std::string> read_string(RegistryRoot root, std::string_view key,
                                                 std::string_view value) = 0;
};

// The registry keys searched for the runtime's version, in order.
std::vector<std::string> webview2_client_keys();

// The installed runtime's version: the first `pv` (local machine, then the
// current user; the 32-bit view's key, then the native one) that, trimmed,
// is neither empty nor "0.0.0.0". Nothing when none qualifies.
std::optional<std::string> webview2_runtime_version(RegistryReader& registry);

// Makes sure the runtime exists: when the registry names no version and the
// bootstrapper lies in `executable_folder`, runs it with "/silent /install"
// (no shell, exit status ignored, 600 s time-out) and looks again. Throws
// DesktopRuntimeError(WEBVIEW2_MISSING_MESSAGE) when there is still none.
void require_webview2_runtime(RegistryReader& registry, ProcessRunner& runner,
                              const std::filesystem::path& executable_folder);

// The macOS dialog: `osascript -e <script> -- <message> <title>`, 30 s
// time-out, output discarded, any failure ignored.
void show_osascript_dialog(ProcessRunner& runner, std::string_view message, std::string_view title);

// ------------------------------------------------------------------- shell

class DesktopShell {
 public:
  // `runner` starts the shell's tools (the opener, the macOS dialog, the
  // WebView2 bootstrapper); it must outlive the shell.
  explicit DesktopShell(ProcessRunner& runner = system_process_runner()) : runner_(&runner) {}
  virtual ~DesktopShell() = default;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;
  // Throws DesktopRuntimeError when the window's web runtime is missing and
  // cannot be installed (a bootstrapper is looked for in `executable_folder`). A no-op where the runtime is part of the system.
  virtual void require_web_runtime(const std::filesystem::path& executable_folder) = 0;
  // Shows `message` under `title` and returns when it is dismissed or timed
  // out. Never throws; a dialog that cannot be shown is skipped.
  virtual void show_dialog(std::string_view message, std::string_view title) = 0;
  // Opens an http(s) address in the user's web browser; whether a browser
  // was started. Never throws. Default: open_url_with(runner(), build_platform(), url).
  virtual bool open_url(std::string_view url);

 protected:
  ProcessRunner& runner() const { return *runner_; }

 private:
  ProcessRunner* runner_;
};

// Opens `url` through the platform's own opener, as an argument vector
// (`open <url>` on macOS, `rundll32 url.dll,FileProtocolHandler <url>` on
// Windows, `xdg-open <url>` elsewhere), 10 s time-out. Anything but an
// http(s) address, a program that cannot start or a non-zero exit: false.
bool open_url_with(ProcessRunner& runner, std::string_view platform, std::string_view url);

// This platform's shell (desktop_shell_gtk.cpp, desktop_shell_windows.cpp,
// the macOS one in desktop_shell.cpp), its tools started through `runner`,
// which must outlive it.
std::unique_ptr<DesktopShell> make_desktop_shell(ProcessRunner& runner);

// This platform's shell over system_process_runner(), made once: what the
// composition roots hand in when nothing else is given.
DesktopShell& system_desktop_shell();

}  // namespace marrowkit::platform
