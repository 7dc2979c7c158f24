/*
 * Implements the keystore interface over maps and builds credential stores that reach it through
 * an Env. A MemorySecrets holds one set of entries; MemoryKeystore joins two of them behind
 * ByService, which picks one by service name. The Env is given a bare pointer, so something else
 * has to keep the keystore alive while a store uses it.
 */
#include "tests/support/memory_keystore.h"

namespace marrowkit::testing {

// The service name is ignored, so an account names the same entry under each service. A miss
// counts as a read too.
std::optional<std::string> MemorySecrets::read(std::string_view, std::string_view account) {
  std::lock_guard guard(mutex);
  ++reads;
  auto it = entries.find(std::string(account));
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

void MemorySecrets::write(std::string_view, std::string_view account, std::string_view secret) {
  std::lock_guard guard(mutex);
  // A refused write is not counted and keeps the old entry.
  if (fail_writes) throw platform::KeystoreError("the test keystore refused the write");
  ++writes;
  entries[std::string(account)] = std::string(secret);
}

void MemorySecrets::remove(std::string_view, std::string_view account) {
  std::lock_guard guard(mutex);
  entries.erase(std::string(account));
}

std::map<std::string, std::string> MemorySecrets::snapshot() const {
  std::lock_guard guard(mutex);
  return entries;
}

int MemorySecrets::read_count() const {
  std::lock_guard guard(mutex);
  return reads;
}

std::unique_ptr<app::CredentialStore> memory_credential_store(std::shared_ptr<MemorySecrets> secrets) {
  return std::make_unique<app::CredentialStore>(platform::Env{.keystore = secrets.get()});
}

class MemoryKeystore::ByService : public platform::Keystore {
 public:
  ByService(std::shared_ptr<MemorySecrets> providers, std::shared_ptr<MemorySecrets> connectors)
      : providers_(std::move(providers)), connectors_(std::move(connectors)) {}
  platform::KeystoreKind kind() const override { return providers_->kind(); }
  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    return of(service).read(service, account);
  }
  void write(std::string_view service, std::string_view account, std::string_view secret) override {
    of(service).write(service, account, secret);
  }
  void remove(std::string_view service, std::string_view account) override { of(service).remove(service, account); }

 private:
  // Any service but the connector one falls to the provider entries, unknown names included.
  MemorySecrets& of(std::string_view service) const {
    return service == app::CONNECTOR_CREDENTIALS_SERVICE ? *connectors_ : *providers_;
  }
  std::shared_ptr<MemorySecrets> providers_;
  std::shared_ptr<MemorySecrets> connectors_;
};

MemoryKeystore::MemoryKeystore() : both_(std::make_shared<ByService>(providers_, connectors_)) {}

std::unique_ptr<app::CredentialStore> MemoryKeystore::store() const {
  return std::make_unique<app::CredentialStore>(platform::Env{.keystore = both_.get()});
}

std::function<std::unique_ptr<app::CredentialStore>()> MemoryKeystore::factory() const {
  // Capturing the shared pointer keeps the entries alive after the MemoryKeystore is gone. The
  // stores made here get only the bare pointer, so without that object the function has to outlive
  // them.
  return [both = both_] { return std::make_unique<app::CredentialStore>(platform::Env{.keystore = both.get()}); };
}

}  // namespace marrowkit::testing
