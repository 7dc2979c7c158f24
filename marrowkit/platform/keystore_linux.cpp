// Platforms without a keystore, and the choice of the layer by platform name.

#include "marrowkit/platform/keystore.h"
#include "marrowkit/platform/keystore_windows.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::platform {

std::string_view build_platform() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// Throws so that a caller cannot take the secret for stored, whereas reads and removals quietly
// find nothing to do.
void NoKeystore::write(std::string_view, std::string_view, std::string_view) {
  throw KeystoreError("this platform has no keystore");
}

std::unique_ptr<Keystore> make_keystore(std::string_view platform, ProcessRunner& runner,
                                        CredentialManagerFactory managers) {
  if (platform == "darwin") return std::make_unique<MacKeychain>(runner);
  if (platform == "win32") return std::make_unique<WindowsKeystore>(std::move(managers));
#if defined(__linux__)
  // On a system that is neither Windows, macOS nor Linux, build_platform() still answers "linux";
  // this branch is then compiled out and the name falls through to NoKeystore.
  if (platform == "linux") return std::make_unique<SecretServiceKeystore>();
#endif
  return std::make_unique<NoKeystore>();
}

}  // namespace marrowkit::platform
