#include "tests/support/memory_keystore.h"

#include "marrowkit/service/features.h"

namespace marrowkit::testing {

std::optional<std::string> MemoryCredentialManager::read(std::string_view account) {
  std::lock_guard guard(mutex_);
  ++reads_;
  auto it = entries_.find(std::string(account));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialManager::write(std::string_view account, std::string_view secret) {
  std::lock_guard guard(mutex_);
  entries_[std::string(account)] = std::string(secret);
}

void MemoryCredentialManager::remove(std::string_view account) {
  std::lock_guard guard(mutex_);
  entries_.erase(std::string(account));
}

std::map<std::string, std::string> MemoryCredentialManager::snapshot() const {
  std::lock_guard guard(mutex_);
  return entries_;
}

int MemoryCredentialManager::reads() const {
  std::lock_guard guard(mutex_);
  return reads_;
}

ScopedMemoryKeystore::ScopedMemoryKeystore() {
  service::set_credential_store_factory([this] { return store(); });
}

std::unique_ptr<app::CredentialStore> ScopedMemoryKeystore::store() const {
  return std::make_unique<app::CredentialStore>(app::CredentialStoreOptions{
      .platform = "win32", .provider_manager = providers_, .connector_manager = connectors_});
}

ScopedMemoryKeystore::~ScopedMemoryKeystore() { service::set_credential_store_factory({}); }

}  // namespace marrowkit::testing
