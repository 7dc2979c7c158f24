#include "marrowkit/platform/seams.h"

namespace marrowkit::platform {

const Env& system_env() {
  static const Env instance{};
  return instance;
}

}  // namespace marrowkit::platform
