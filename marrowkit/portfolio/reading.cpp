#include "marrowkit/portfolio/reading.h"

#include <cmath>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/errors.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::portfolio {

namespace {
const JsonObject kEmptyObject;
const JsonArray kEmptyArray;
}  // namespace

void refuse(std::string_view field, std::string_view message) {
  throw FinancialValidationError(std::string(field), std::string(message));
}

const JsonObject& object_of(const Json* value) {
  return value != nullptr && value->is_object() ? value->get_object() : kEmptyObject;
}
const JsonObject& object_of(const Json& value) { return object_of(&value); }

const JsonObject& member_object(const JsonObject& object, std::string_view key) {
  return object_of(object.if_contains(key));
}

const JsonArray& member_array(const JsonObject& object, std::string_view key) {
  const Json* value = object.if_contains(key);
  return value != nullptr && value->is_array() ? value->get_array() : kEmptyArray;
}

std::optional<std::string> value_text(const Json* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->kind()) {
    case boost::json::kind::string:
      return std::string(value->get_string());
    case boost::json::kind::int64:
      return std::to_string(value->get_int64());
    case boost::json::kind::uint64:
      return std::to_string(value->get_uint64());
    case boost::json::kind::double_:
      if (!std::isfinite(value->get_double())) return std::nullopt;
      return Decimal::from_double(value->get_double()).to_string();
    default:
      return std::nullopt;
  }
}

}  // namespace marrowkit::portfolio
