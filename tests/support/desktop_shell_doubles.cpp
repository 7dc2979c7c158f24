/*
 * Replaces the desktop with plain in-memory state: what the code under test asks for is appended
 * to public vectors, and registry reads are answered from a map.
 */
#include "tests/support/desktop_shell_doubles.h"

namespace marrowkit::platform {

void RecordingDesktopShell::require_web_runtime(const std::filesystem::path&) {
  if (runtime_missing) throw DesktopRuntimeError(*runtime_missing);
}

void RecordingDesktopShell::show_dialog(std::string_view message, std::string_view title) {
  dialogs.push_back({std::string(message), std::string(title)});
}

bool RecordingDesktopShell::open_url(std::string_view url) {
  opened_urls.emplace_back(url);
  return opens;
}

std::optional<std::string> TableRegistryReader::read_string(RegistryRoot root, std::string_view key,
                                                            std::string_view value) {
  // Root, key and value name must all match exactly, letter case included, whereas the real
  // Windows registry ignores case in names.
  auto found = values_.find({root, std::string(key), std::string(value)});
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void TableRegistryReader::set(RegistryRoot root, std::string key, std::string value, std::string data) {
  values_[{root, std::move(key), std::move(value)}] = std::move(data);
}

}  // namespace marrowkit::platform
