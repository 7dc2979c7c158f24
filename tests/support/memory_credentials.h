#pragma once
// An in-memory credential store for tests: the program's CredentialStore
// over a keystore layer that keeps its entries in a map (the machine has no
// OS keystore). Reads and writes are counted, and writes can be made to
// fail, so a test can see when and whether the keystore was reached.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/platform/keystore.h"

namespace marrowkit::testing {

class MemoryCredentialManager : public platform::CredentialManager {
 public:
  std::optional<std::string> read(std::string_view account) override;
  void write(std::string_view account, std::string_view secret) override;
  void remove(std::string_view account) override;

  std::mutex mutex;
  std::map<std::string, std::string> entries;  // account → secret
  int reads = 0;
  int writes = 0;
  bool fail_writes = false;
};

// A store whose connector secrets live in `manager`.
std::unique_ptr<app::CredentialStore> memory_credential_store(std::shared_ptr<MemoryCredentialManager> manager);

}  // namespace marrowkit::testing
