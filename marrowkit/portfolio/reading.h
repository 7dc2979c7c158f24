#pragma once
// The small readers the analysis read models share: refusing with a field and
// the text of an identifier-like value (members that may be missing or of
// another kind are read with core's json_fields.h). No files, no locks.

#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"

namespace marrowkit::portfolio {

// Throws FinancialValidationError(field, message).
[[noreturn]] void refuse(std::string_view field, std::string_view message);

// Text of a value taken as text: a string as it is, an integer in digits, a
// double in its shortest round-trip decimal; nothing for null, a missing
// value or another kind.
std::optional<std::string> value_text(const Json* value);

}  // namespace marrowkit::portfolio
