#pragma once
// A Secret Service of the test's own: a private session bus (dbus-daemon on
// a socket in a temporary folder, no service activation) with GNOME Keyring
// on it, its login keyring made and unlocked with a password given on
// standard input, its files in a home of its own. The test process's
// DBUS_SESSION_BUS_ADDRESS names the bus for the scope; the bus and the
// keeper are stopped by their process ids at the end. Nothing of the
// session the tests run in is touched.
//
//   PrivateSecretService keeper;              // started, unlocked
//   keeper.lock();                            // the login keyring locked over the bus
//   keeper.pause_keeper();                    // the keeper stops answering (SIGSTOP)
//   keeper.kill_keeper();                     // the keeper dies (SIGKILL)
//   keeper.stored("service", "account");      // what secret-tool reads there
//
// A test that needs it first checks `PrivateSecretService::tools_missing()`.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

namespace marrowkit::testing {

class PrivateSecretService {
 public:
  // `with_keeper` false: a bus on which no Secret Service answers.
  explicit PrivateSecretService(bool with_keeper = true);
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  // A sentence naming the missing program, or nothing when all are there.
  static std::optional<std::string> tools_missing();

  const std::string& address() const { return address_; }
  // The keeper's files (its keyrings), to search for secrets in the clear.
  const fs::path& home() const { return home_; }
  // What a program of the test's environment would be given to reach this bus.
  std::map<std::string, std::optional<std::string>> environment() const;

  void lock();
  void pause_keeper();
  void resume_keeper();
  // The keeper dies (SIGKILL); its keyrings stay in its home.
  void kill_keeper();
  // What secret-tool, a separate process of libsecret's own, reads by the
  // attributes service and account.
  std::optional<std::string> stored(const std::string& service, const std::string& account) const;

 private:
  TempDir root_;
  fs::path home_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keeper_pid_ = -1;
  std::optional<ScopedEnv> bus_env_;
};

}  // namespace marrowkit::testing
