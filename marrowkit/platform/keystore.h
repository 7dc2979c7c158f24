#pragma once
// The operating system's keystore behind one small interface.
//
//   macOS   MacKeychain: generic passwords of the default keychain, through
//           the `security` tool run by the process runner. Reads and
//           removals pass service and account as arguments; a secret is
//           only ever written on the standard input of `security -i`,
//           never among the arguments.
//   Windows WindowsKeystore over one CredentialManager per service (the
//           binding to CredReadW/CredWriteW/CredDeleteW is in
//           keystore_windows.cpp and only compiled on Windows).
//   Linux   SecretServiceKeystore: the freedesktop Secret Service (GNOME
//           Keyring, KWallet, KeePassXC) on the session bus, through
//           libsecret (keystore_secret_service.cpp). Items carry the
//           attributes service and account, so the names are those of the
//           other platforms. Every call is bounded in time: no session bus,
//           no keeper, a locked collection or a keeper that does not answer
//           is KeystoreUnavailableError, never a hang.
//   other   NoKeystore: there is no keystore; reads find nothing and writes
//           are refused, so the credential store answers with its sentences
//           for that case.
//
// `make_keystore` picks the layer by platform name ("darwin", "win32",
// "linux", anything else); the program passes build_platform(), tests name
// the layer they want. Keeps no secrets and no state between calls; writes
// no file; takes no lock.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "marrowkit/core/errors.h"
#include "marrowkit/platform/process.h"

namespace marrowkit::platform {

// A keystore operation failed (the tool exited with an error, a credential
// function refused, there is no keystore). The text names no secret.
class KeystoreError : public std::runtime_error, public KindedError {
 public:
  explicit KeystoreError(const std::string& message) : std::runtime_error(message) {}
  const char* kind() const noexcept override { return "KeystoreError"; }
};

// The keystore could not be reached at all (no session bus, no keeper
// answering, the collection locked with no way to unlock it, no answer in
// time), as against a keystore that answered and refused.
class KeystoreUnavailableError : public KeystoreError {
 public:
  // `reason` as KeystoreState names it ("no_session_bus", "no_keeper",
  // "locked"), or "timeout": the call was not answered in time and may
  // still be carried out by a keeper that answers late.
  explicit KeystoreUnavailableError(const std::string& message, std::string reason = "no_keeper")
      : KeystoreError(message), reason_(std::move(reason)) {}
  const char* kind() const noexcept override { return "KeystoreUnavailableError"; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

enum class KeystoreKind { none, keychain, credential_manager, secret_service };

// Whether a keystore answers now, and if not, why ("no_keystore",
// "no_session_bus", "no_keeper", "no_collection", "locked").
struct KeystoreState {
  bool answers = false;
  std::string reason;
};

class Keystore {
 public:
  virtual ~Keystore() = default;
  virtual KeystoreKind kind() const = 0;
  // The secret under service/account, nothing when there is none.
  // KeystoreError when the keystore could not be asked.
  virtual std::optional<std::string> read(std::string_view service, std::string_view account) = 0;
  // Stores (or replaces) the secret. KeystoreError on failure.
  virtual void write(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Deletes the entry; an entry that is not there is no error. KeystoreError on failure.
  virtual void remove(std::string_view service, std::string_view account) = 0;
  // The entry's value before it is changed: nothing only when the keystore
  // said there is no such entry, KeystoreError whenever it could not say (so
  // an entry is never taken for absent and removed when a change is undone).
  virtual std::optional<std::string> read_before_change(std::string_view service, std::string_view account) {
    return read(service, account);
  }
  // Asks the keystore whether it can keep secrets now. The platforms whose
  // keystore is always there answer at once.
  virtual KeystoreState state() {
    if (kind() == KeystoreKind::none) return {false, "no_keystore"};
    return {true, ""};
  }
};

// "darwin" (macOS), "win32" (Windows) or "linux" (everything else).
std::string_view build_platform();

// --- macOS ---------------------------------------------------------------------

inline constexpr int SECURITY_ITEM_NOT_FOUND = 44;  // errSecItemNotFound as the tool's exit status

class MacKeychain : public Keystore {
 public:
  explicit MacKeychain(ProcessRunner& runner);
  KeystoreKind kind() const override { return KeystoreKind::keychain; }
  // `security find-generic-password -a <account> -s <service> -w`; a
  // non-zero exit (also "not found") reads as nothing; one line end of the
  // tool's output is removed.
  std::optional<std::string> read(std::string_view service, std::string_view account) override;
  // The same read, but only exit 44 reads as nothing; another failure is KeystoreError.
  std::optional<std::string> read_before_change(std::string_view service, std::string_view account) override;
  // `security -i` fed the command line of add_command.
  void write(std::string_view service, std::string_view account, std::string_view secret) override;
  // `security delete-generic-password -a <account> -s <service>`; success
  // or exit 44 (not found) is success, anything else is KeystoreError.
  void remove(std::string_view service, std::string_view account) override;

  // A value quoted for `security -i`: backslash → \\, " → \", wrapped in ".
  static std::string quote(std::string_view value);
  // `add-generic-password -U -a "<account>" -s "<service>" -w "<secret>"` and a line feed.
  static std::string add_command(std::string_view service, std::string_view account, std::string_view secret);

 private:
  ProcessRunner& runner_;
};

// --- Windows -------------------------------------------------------------------

inline constexpr std::string_view WINDOWS_ONLY_MESSAGE = "The Windows Credential Manager is only available on Windows.";

// A failure of the Windows credential functions, with one sentence.
class WindowsCredentialError : public KeystoreError {
 public:
  explicit WindowsCredentialError(const std::string& message) : KeystoreError(message) {}
  const char* kind() const noexcept override { return "WindowsCredentialError"; }
};

// The signed-in user's generic credentials of one service (target
// "<service>:<account>"). WindowsCredentialError on failure.
class CredentialManager {
 public:
  virtual ~CredentialManager() = default;
  virtual std::optional<std::string> read(std::string_view account) = 0;
  virtual void write(std::string_view account, std::string_view secret) = 0;
  virtual void remove(std::string_view account) = 0;
};

// Makes the manager of one service (by default a WindowsCredentialManager,
// made anew at each use).
using CredentialManagerFactory = std::function<std::shared_ptr<CredentialManager>(std::string_view service)>;

class WindowsKeystore : public Keystore {
 public:
  explicit WindowsKeystore(CredentialManagerFactory factory = {});
  KeystoreKind kind() const override { return KeystoreKind::credential_manager; }
  std::optional<std::string> read(std::string_view service, std::string_view account) override;
  void write(std::string_view service, std::string_view account, std::string_view secret) override;
  void remove(std::string_view service, std::string_view account) override;

 private:
  std::shared_ptr<CredentialManager> manager(std::string_view service) const;
  CredentialManagerFactory factory_;
};

// --- Linux: the Secret Service ----------------------------------------------------

// The libsecret schema of every item: attributes "service" and "account".
inline constexpr std::string_view SECRET_SERVICE_SCHEMA = "com.quillmarrow.Credential";

struct SecretServiceTimeouts {
  // Reads, removals and the state check: the keeper answers at once or not at all.
  std::chrono::milliseconds call{5000};
  // A write may wait for the keeper's own unlock prompt, which the user answers.
  std::chrono::milliseconds write{60000};
};

class SecretServiceKeystore : public Keystore {
 public:
  explicit SecretServiceKeystore(SecretServiceTimeouts timeouts = {});
  KeystoreKind kind() const override { return KeystoreKind::secret_service; }
  // An item of a locked collection is not read (no prompt for a read): it
  // is KeystoreUnavailableError, which the credential store reads as absent.
  std::optional<std::string> read(std::string_view service, std::string_view account) override;
  // Into the default collection; replaces an item with the same attributes.
  void write(std::string_view service, std::string_view account, std::string_view secret) override;
  void remove(std::string_view service, std::string_view account) override;
  // A session bus, a keeper on it, a default collection, unlocked.
  KeystoreState state() override;

 private:
  SecretServiceTimeouts timeouts_;
};

// --- No keystore -----------------------------------------------------------------

class NoKeystore : public Keystore {
 public:
  KeystoreKind kind() const override { return KeystoreKind::none; }
  std::optional<std::string> read(std::string_view, std::string_view) override { return std::nullopt; }
  void write(std::string_view, std::string_view, std::string_view) override;
  void remove(std::string_view, std::string_view) override {}
};

// The layer of a platform: MacKeychain over `runner` for "darwin",
// WindowsKeystore over `managers` for "win32", SecretServiceKeystore for
// "linux", NoKeystore otherwise.
std::unique_ptr<Keystore> make_keystore(std::string_view platform, ProcessRunner& runner,
                                        CredentialManagerFactory managers = {});

}  // namespace marrowkit::platform
