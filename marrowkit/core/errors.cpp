/*
 * Sorts exceptions by their run-time type, so a reference to the base class is enough. The name
 * and the sort both come from the KindedError part of the object, with fixed answers where there
 * is none.
 */
#include "marrowkit/core/errors.h"

#include <system_error>

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

std::string error_kind(const std::exception& error) {
  // Asked before std::system_error, so that a class deriving from both keeps its own name.
  if (auto* e = dynamic_cast<const KindedError*>(&error)) return e->kind();
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  return "Exception";
}

ErrorKind failure_kind(const std::exception& error) noexcept {
  if (auto* e = dynamic_cast<const KindedError*>(&error)) return e->failure_kind();
  return ErrorKind::internal;
}

std::string_view error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::invalid_input: return "invalid_input";
    case ErrorKind::conflict: return "conflict";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::feature_off: return "feature_off";
    case ErrorKind::outside_failing: return "outside_failing";
    case ErrorKind::too_large: return "too_large";
    case ErrorKind::internal: return "internal";
  }
  return "internal";
}

}  // namespace marrowkit::core
