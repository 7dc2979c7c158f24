/*
 * Gives the read models one way to refuse an input, by throwing with its field, and one way to
 * read a scalar JSON value as text.
 */
#include "marrowkit/portfolio/reading.h"

#include <cmath>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/errors.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::portfolio {

void refuse(std::string_view field, std::string_view message) {
  throw FinancialValidationError(std::string(field), std::string(message));
}

// Booleans, arrays and objects fall to the default and give nothing, just as null does.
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
      // NaN and infinity have no decimal digits to write.
      if (!std::isfinite(value->get_double())) return std::nullopt;
      return Decimal::from_double(value->get_double()).to_string();
    default:
      return std::nullopt;
  }
}

}  // namespace marrowkit::portfolio
