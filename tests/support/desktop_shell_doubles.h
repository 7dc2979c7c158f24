#pragma once
// Test doubles of the desktop shell's seams: a shell that records every
// dialog and address it is asked for, and a registry that answers from a
// table. Handed to the launcher (LauncherHooks::desktop_shell) or to the
// WebView2 look-up in place of the platform's own.
//
//   RecordingDesktopShell shell;
//   hooks.desktop_shell = &shell;
//   ... shell.dialogs[0].message;

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "marrowkit/platform/desktop_shell.h"

namespace marrowkit::platform {

// Keeps every dialog it is asked to show and every address it is asked to open.
class RecordingDesktopShell : public DesktopShell {
 public:
  struct Dialog {
    std::string message;
    std::string title;
  };
  void require_web_runtime(const std::filesystem::path& executable_folder) override;
  void show_dialog(std::string_view message, std::string_view title) override;
  // Records the address; answers `opens`.
  bool open_url(std::string_view url) override;
  std::vector<Dialog> dialogs;
  std::vector<std::string> opened_urls;
  bool opens = false;
  // Thrown by require_web_runtime when set.
  std::optional<std::string> runtime_missing;
};

// Answers from a table; an empty one is a machine without the runtime.
class TableRegistryReader : public RegistryReader {
 public:
  std::optional<std::string> read_string(RegistryRoot root, std::string_view key, std::string_view value) override;
  void set(RegistryRoot root, std::string key, std::string value, std::string data);

 private:
  std::map<std::tuple<RegistryRoot, std::string, std::string>, std::string> values_;
};

}  // namespace marrowkit::platform
