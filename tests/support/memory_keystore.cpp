#include "tests/support/memory_keystore.h"

namespace marrowkit::testing {

std::optional<std::string> MemoryCredentialManager::read(std::string_view account) {
  std::lock_guard guard(mutex);
  ++reads;
  auto it = entries.find(std::string(account));
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialManager::write(std::string_view account, std::string_view secret) {
  std::lock_guard guard(mutex);
  if (fail_writes) throw platform::WindowsCredentialError("the test keystore refused the write");
  ++writes;
  entries[std::string(account)] = std::string(secret);
}

void MemoryCredentialManager::remove(std::string_view account) {
  std::lock_guard guard(mutex);
  entries.erase(std::string(account));
}

std::map<std::string, std::string> MemoryCredentialManager::snapshot() const {
  std::lock_guard guard(mutex);
  return entries;
}

int MemoryCredentialManager::read_count() const {
  std::lock_guard guard(mutex);
  return reads;
}

std::unique_ptr<app::CredentialStore> memory_credential_store(std::shared_ptr<MemoryCredentialManager> manager) {
  return std::make_unique<app::CredentialStore>(app::CredentialStoreOptions{
      .platform = std::string("win32"), .provider_manager = manager, .connector_manager = manager});
}

std::unique_ptr<app::CredentialStore> MemoryKeystore::store() const { return factory()(); }

std::function<std::unique_ptr<app::CredentialStore>()> MemoryKeystore::factory() const {
  return [providers = providers_, connectors = connectors_] {
    return std::make_unique<app::CredentialStore>(app::CredentialStoreOptions{
        .platform = "win32", .provider_manager = providers, .connector_manager = connectors});
  };
}

}  // namespace marrowkit::testing
