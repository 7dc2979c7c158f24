#pragma once
// An in-memory keystore behind the service's credential-store provider, for
// tests of code that keeps secrets (this machine has no keystore): the
// credential store speaks to it as to the Windows Credential Manager, every
// read counted.
//
//   ScopedMemoryKeystore keys;                  // get_credential_store() now uses it
//   keys.entries["connector:alpaca:key_id"];    // what was stored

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

  std::map<std::string, std::string> snapshot() const;
  int reads() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  int reads_ = 0;
};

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
