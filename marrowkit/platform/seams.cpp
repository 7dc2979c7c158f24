/*
 * Hands out the process-wide transport, keystore and default environment bundle.
 */
#include "marrowkit/platform/seams.h"

#include "marrowkit/platform/http_transport.h"
#include "marrowkit/platform/keystore.h"
#include "marrowkit/platform/process.h"

namespace marrowkit::platform {

HttpTransport& system_http_transport() { return shared_http_transport(); }

Keystore& system_keystore() {
  static const std::unique_ptr<Keystore> instance = make_keystore(build_platform(), system_process_runner());
  return *instance;
}

const Env& system_env() {
  // Env's member defaults call the functions above, so the first call also makes the keystore.
  static const Env instance{};
  return instance;
}

}  // namespace marrowkit::platform
