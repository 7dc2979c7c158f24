/*
 * Keeps secrets in a map behind the credential manager interface and builds a store over it. One
 * mutex covers the map, the counters and the failure switch during each call.
 */
#include "tests/support/memory_credentials.h"

#include "marrowkit/platform/keystore.h"

namespace marrowkit::testing {

std::optional<std::string> MemoryCredentialManager::read(std::string_view account) {
  std::lock_guard lock(mutex);
  ++reads;
  auto it = entries.find(std::string(account));
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialManager::write(std::string_view account, std::string_view secret) {
  std::lock_guard lock(mutex);
  // Thrown before the count and the map change, so a refused write leaves both as they were.
  if (fail_writes) throw platform::WindowsCredentialError("the test keystore refused the write");
  ++writes;
  entries[std::string(account)] = std::string(secret);
}

void MemoryCredentialManager::remove(std::string_view account) {
  std::lock_guard lock(mutex);
  entries.erase(std::string(account));
}

std::unique_ptr<app::CredentialStore> memory_credential_store(std::shared_ptr<MemoryCredentialManager> manager) {
  // One manager serves provider and connector secrets alike, so both share a single set of
  // accounts.
  return std::make_unique<app::CredentialStore>(app::CredentialStoreOptions{
      .platform = std::string("win32"), .provider_manager = manager, .connector_manager = manager});
}

}  // namespace marrowkit::testing
