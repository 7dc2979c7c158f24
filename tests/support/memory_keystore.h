#pragma once
// In-memory keystores for tests of code that keeps secrets (this machine
// has no OS keystore): a platform::Keystore layer that the program's
// CredentialStore reaches through the Env, as it reaches the OS keystore.
// Reads and writes are counted and writes can be made to fail, so a test
// sees when and whether the keystore was reached.
//
//   auto keystore = std::make_shared<MemorySecrets>();
//   auto store = memory_credential_store(keystore);   // one store over it
//
//   MemoryKeystore keys;
//   wiring->credential_store_factory = keys.factory();   // the service's stores now use it
//   keys.connectors().snapshot();               // what was stored

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/platform/keystore.h"

namespace marrowkit::testing {

// Secrets by account (the provider and connector services name different
// accounts). Answers as a keystore of `kind` does (by default the Secret
// Service, which this platform's program uses): the kind names the source
// the credential store reports and the sentences of its refusals.
class MemorySecrets : public platform::Keystore {
 public:
  explicit MemorySecrets(platform::KeystoreKind kind = platform::KeystoreKind::secret_service) : kind_(kind) {}
  platform::KeystoreKind kind() const override { return kind_; }
  std::optional<std::string> read(std::string_view service, std::string_view account) override;
  void write(std::string_view service, std::string_view account, std::string_view secret) override;
  void remove(std::string_view service, std::string_view account) override;

  // Taken under `mutex`; a test on one thread may use the members directly.
  std::map<std::string, std::string> snapshot() const;
  int read_count() const;

  mutable std::mutex mutex;
  std::map<std::string, std::string> entries;  // account → secret
  int reads = 0;
  int writes = 0;
  bool fail_writes = false;

 private:
  platform::KeystoreKind kind_;
};

// A credential store whose provider keys and connector secrets live in
// `secrets`; the caller keeps `secrets` alive as long as the store.
std::unique_ptr<app::CredentialStore> memory_credential_store(std::shared_ptr<MemorySecrets> secrets);

// An in-memory keystore for provider keys and connector secrets, each
// service in its own entries; hand its factory to what opens credential
// stores (the service's wiring, the phone link's listener). The factory
// holds the keystore's entries, not the object; a store from store() lives
// no longer than the object.
class MemoryKeystore {
 public:
  MemoryKeystore();
  MemoryKeystore(const MemoryKeystore&) = delete;
  MemoryKeystore& operator=(const MemoryKeystore&) = delete;

  MemorySecrets& connectors() { return *connectors_; }
  // A credential store over the in-memory keystore (what the factory gives).
  std::unique_ptr<app::CredentialStore> store() const;
  std::function<std::unique_ptr<app::CredentialStore>()> factory() const;

 private:
  // The provider service's entries and the connector service's, as one keystore.
  class ByService;
  std::shared_ptr<MemorySecrets> providers_ = std::make_shared<MemorySecrets>();
  std::shared_ptr<MemorySecrets> connectors_ = std::make_shared<MemorySecrets>();
  std::shared_ptr<platform::Keystore> both_;
};

}  // namespace marrowkit::testing
