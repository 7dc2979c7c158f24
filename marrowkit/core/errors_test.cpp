/*
 * Checks that an error caught through a base class keeps its message, field and short name, and
 * that exceptions without a KindedError part get the general names.
 */
#include "marrowkit/core/errors.h"

#include <system_error>

#include <gtest/gtest.h>

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

TEST(Errors, ValidationErrorIsAnInvalidValueWithFieldAndKind) {
  try {
    throw FinancialValidationError("ticker", "Use a ticker.");
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Use a ticker.");
    EXPECT_EQ(error_kind(e), "FinancialValidationError");
    // The reference cast throws std::bad_cast on another type, which fails the test.
    EXPECT_EQ(dynamic_cast<const FinancialValidationError&>(e).field(), "ticker");
  }
  EXPECT_EQ(error_kind(std::system_error(ENOSPC, std::generic_category())), "OSError");
  EXPECT_EQ(error_kind(ArithmeticError("x")), "ArithmeticError");
  EXPECT_EQ(error_kind(std::runtime_error("x")), "Exception");
}

}  // namespace marrowkit::core
