#pragma once
// An in-memory keystore for tests of code that keeps secrets (this machine
// has no OS keystore): the program's CredentialStore speaks to it as to the
// Windows Credential Manager. Reads and writes are counted and writes can be
// made to fail, so a test sees when and whether the keystore was reached.
//
//   auto keystore = std::make_shared<MemoryCredentialManager>();
//   auto store = memory_credential_store(keystore);   // one store over it
//
//   ScopedMemoryKeystore keys;                  // get_credential_store() now uses it
//   keys.connectors().snapshot();               // what was stored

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

// Installs the in-memory keystore as the credential store of the whole
// process for the scope; the default provider again afterwards.
class ScopedMemoryKeystore {
 public:
  ScopedMemoryKeystore();
  ~ScopedMemoryKeystore();
  ScopedMemoryKeystore(const ScopedMemoryKeystore&) = delete;
  ScopedMemoryKeystore& operator=(const ScopedMemoryKeystore&) = delete;

  MemoryCredentialManager& connectors() { return *connectors_; }
  // A credential store over the in-memory keystore (what the provider gives).
  std::unique_ptr<app::CredentialStore> store() const;

 private:
  std::shared_ptr<MemoryCredentialManager> providers_ = std::make_shared<MemoryCredentialManager>();
  std::shared_ptr<MemoryCredentialManager> connectors_ = std::make_shared<MemoryCredentialManager>();
};

}  // namespace marrowkit::testing
