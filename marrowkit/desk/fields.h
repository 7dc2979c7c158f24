#pragma once
// Lenient readers of the desk's read models over JSON records: a member that
// is absent or of another kind reads as nothing (or empty text). For the
// reports and snapshots, which must never fail on a field they only show.
// Text members are read with core's text_or_empty.

#include <string>
#include <string_view>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/json_io.h"

namespace marrowkit::desk {

inline const Json* member(const JsonObject& object, std::string_view key) { return object.if_contains(key); }

inline const JsonObject* object_member(const JsonObject& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_object() ? &value->get_object() : nullptr;
}

inline const JsonArray* array_member(const JsonObject& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_array() ? &value->get_array() : nullptr;
}

// The member's value, or null when absent.
inline Json copy_or_null(const JsonObject& object, std::string_view key) {
  const Json* value = member(object, key);
  return value ? *value : Json(nullptr);
}

}  // namespace marrowkit::desk
