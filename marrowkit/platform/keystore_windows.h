#pragma once
// The Windows Credential Manager binding: generic credentials (type 1) of the
// signed-in user, target "<service>:<account>", user name the account, the
// value as a UTF-16-LE blob without terminator, persisted for the local
// machine. advapi32's CredReadW, CredWriteW, CredDeleteW and CredFree are
// looked up once per process, on first use.
//
// Only compiled into a Windows build; on every other platform each
// operation throws WindowsCredentialError with WINDOWS_ONLY_MESSAGE. The
// checks that do not need Windows (value lengths, the 1,280-character
// limit) are made by the credential store before it reaches this layer.

#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/platform/keystore.h"

namespace marrowkit::platform {

inline constexpr std::string_view WINDOWS_STORE_FAILED_MESSAGE =
    "Windows Credential Manager could not store the credential.";
inline constexpr std::string_view WINDOWS_REMOVE_FAILED_MESSAGE =
    "Windows Credential Manager could not remove the credential.";

class WindowsCredentialManager : public CredentialManager {
 public:
  explicit WindowsCredentialManager(std::string service);
  // CredReadW; any failure, an empty blob or one that is not UTF-16 gives nothing.
  std::optional<std::string> read(std::string_view account) override;
  // CredWriteW; failure: WINDOWS_STORE_FAILED_MESSAGE.
  void write(std::string_view account, std::string_view secret) override;
  // CredDeleteW; success or ERROR_NOT_FOUND (1168) is success; else
  // WINDOWS_REMOVE_FAILED_MESSAGE.
  void remove(std::string_view account) override;

 private:
  std::string service_;
};

}  // namespace marrowkit::platform
