#pragma once
// An in-memory keystore for tests of code that keeps secrets (this machine
// has no OS keystore): the program's CredentialStore speaks to it as to the
// Windows Credential Manager. Reads and writes are counted and writes can be
// made to fail, so a test sees when and whether the keystore was reached.
//
//   auto keystore = std::make_shared<MemoryCredentialManager>();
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

class MemoryCredentialManager : public platform::CredentialManager {
 public:
  std::optional<std::string> read(std::string_view account) override;
  void write(std::string_view account, std::string_view secret) override;
  void remove(std::string_view account) override;

  // Taken under `mutex`; a test on one thread may use the members directly.
  std::map<std::string, std::string> snapshot() const;
  int read_count() const;

  mutable std::mutex mutex;
  std::map<std::string, std::string> entries;  // account → secret
  int reads = 0;
  int writes = 0;
  bool fail_writes = false;
};

// A credential store whose provider keys and connector secrets live in `manager`.
std::unique_ptr<app::CredentialStore> memory_credential_store(std::shared_ptr<MemoryCredentialManager> manager);

// An in-memory keystore for provider keys and connector secrets; hand its
// factory to what opens credential stores (the service's wiring, the phone
// link's listener). The factory holds the keystore's entries, not the object.
class MemoryKeystore {
 public:
  MemoryKeystore() = default;
  MemoryKeystore(const MemoryKeystore&) = delete;
  MemoryKeystore& operator=(const MemoryKeystore&) = delete;

  MemoryCredentialManager& connectors() { return *connectors_; }
  // A credential store over the in-memory keystore (what the factory gives).
  std::unique_ptr<app::CredentialStore> store() const;
  std::function<std::unique_ptr<app::CredentialStore>()> factory() const;

 private:
  std::shared_ptr<MemoryCredentialManager> providers_ = std::make_shared<MemoryCredentialManager>();
  std::shared_ptr<MemoryCredentialManager> connectors_ = std::make_shared<MemoryCredentialManager>();
};

}  // namespace marrowkit::testing
