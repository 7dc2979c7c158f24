// The Windows desktop shell: the WebView2 runtime read from the registry
// (and installed by its bootstrapper when missing) and dialogs as message
// boxes. Built only on Windows.

#include "marrowkit/platform/desktop_shell.h"

#ifdef _WIN32
#include <windows.h>

#include <iostream>

namespace marrowkit { using namespace core; }

namespace marrowkit::platform {

namespace {

// Converts UTF-8 to UTF-16 in two calls: the first, given no buffer, returns the length needed,
// and the second fills a string of that size. The byte count is passed explicitly, so the view
// needs no terminator and none is counted. Empty text returns early because the call rejects a
// length of zero.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  // UTF-8 output requires the last two arguments, the default character and its flag, to be null.
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                 nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

class WindowsRegistryReader : public RegistryReader {
 public:
  std::optional<std::string> read_string(RegistryRoot root, std::string_view key, std::string_view value) override {
    HKEY base = root == RegistryRoot::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    wchar_t buffer[256];
    // The size goes in as bytes, not characters: 256 wide characters are 512 bytes, room for 255
    // and the terminator.
    DWORD size = sizeof(buffer);
    // The flag admits only string values. A missing key, another type or a value too long for the
    // buffer all end as nullopt.
    if (RegGetValueW(base, widen(key).c_str(), widen(value).c_str(), RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    // RegGetValueW guarantees a terminated string, so the buffer can be read up to its terminator.
    return narrow(std::wstring(buffer));
  }
};

class WindowsDesktopShell : public DesktopShell {
 public:
  using DesktopShell::DesktopShell;
  void require_web_runtime(const std::filesystem::path& executable_folder) override {
    WindowsRegistryReader registry;
    require_webview2_runtime(registry, runner(), executable_folder);
  }
  void show_dialog(std::string_view message, std::string_view title) override {
    // Without an owner window the box stands alone, and the call returns only once the user has
    // closed it. Both widened temporaries live until then.
    MessageBoxW(nullptr, widen(message).c_str(), widen(title).c_str(), MESSAGE_BOX_FLAGS);
  }
};

}  // namespace

std::unique_ptr<DesktopShell> make_desktop_shell(ProcessRunner& runner) {
  return std::make_unique<WindowsDesktopShell>(runner);
}

}  // namespace marrowkit::platform
#endif
