#pragma once
// The small readers the analysis read models share: refusing with a field,
// taking a member that may be missing or of another kind, and the text of an
// identifier-like value. No files, no locks.

#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"

namespace marrowkit::portfolio {

// Throws FinancialValidationError(field, message).
[[noreturn]] void refuse(std::string_view field, std::string_view message);

// The object a value holds; an empty object for nullptr or another kind.
const JsonObject& object_of(const Json* value);
const JsonObject& object_of(const Json& value);
// A member object or list; empty when missing or of another kind.
const JsonObject& member_object(const JsonObject& object, std::string_view key);
const JsonArray& member_array(const JsonObject& object, std::string_view key);

// Text of a value taken as text: a string as it is, an integer in digits, a
// double in its shortest round-trip decimal; nothing for null, a missing
// value or another kind.
std::optional<std::string> value_text(const Json* value);

}  // namespace marrowkit::portfolio
