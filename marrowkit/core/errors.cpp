#include "marrowkit/core/errors.h"

#include <system_error>

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

std::string error_kind(const std::exception& error) {
  if (auto* e = dynamic_cast<const KindedError*>(&error)) return e->kind();
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  return "Exception";
}

}  // namespace marrowkit::core
