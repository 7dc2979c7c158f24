#include "marrowkit/platform/seams.h"

namespace marrowkit::platform {

const Env& system_env() {
  static const Env instance{};
  return instance;
}

Env installed_env() { return Env{.clock = &clock(), .fs = &file_system()}; }

}  // namespace marrowkit::platform
