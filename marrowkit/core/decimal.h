#pragma once
// Decimal: the exact decimal number type of the whole program.
//
// A finite value = coefficient × 10^exponent, the coefficient a GMP integer.
// Every arithmetic result is rounded to 28 significant digits, ties to even
// (only divisions are inexact in practice). Division by zero and operations
// without an answer raise ArithmeticError; there is no NaN, no infinity and no
// negative zero (zero carries no sign, so "-0.00" can never be written).
//
// The exponent is kept, as a decimal context keeps it: 12.5000 has exponent -4
// and prints as "12.5000"; quantize() sets it explicitly. Text never carries an
// exponent.
//
// A double enters only through its shortest round-trip text (std::to_chars),
// so 0.1 is exactly 0.1 and 2.675 is exactly 2.675.
//
// The limits are those of a decimal context with precision 28: a result whose
// adjusted exponent (the exponent of its leading digit) exceeds 999999 is an
// overflow (ArithmeticError); a result smaller than 10^-1000026 is rounded
// to that step. quantize() refuses (ArithmeticError) a result that would need
// more than 28 digits. Text of a value outside that range (1e1000000,
// 1e-1000027) is not read as a number, so plain text stays bounded.
// Values hold no state beyond their own; any thread may use them. Writes no
// file and takes no lock.

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <gmpxx.h>

namespace marrowkit::core {

enum class Rounding { half_up, half_even, down };

// The text Decimal::try_parse reads as a finite number, as a regular
// expression (ECMAScript) for schemas that describe decimal text: ASCII
// blanks around, a sign, digits with at most one point (single underscores
// between digits), an optional exponent. Values beyond the context's range
// match it and are still refused.
inline constexpr std::string_view DECIMAL_TEXT_PATTERN =
    "^[\\t-\\r\\x1c-\\x1f ]*[+-]?(?:\\d(?:_?\\d)*(?:\\.(?:\\d(?:_?\\d)*)?)?|\\.\\d(?:_?\\d)*)"
    "(?:[eE][+-]?\\d(?:[\\d_]*\\d)?)?[\\t-\\r\\x1c-\\x1f ]*$";

class Decimal {
 public:
  static constexpr int kPrecision = 28;
  static constexpr int kMaxAdjustedExponent = 999999;                     // Emax
  static constexpr int kMinExponent = -999999 - (kPrecision - 1);         // Etiny

  Decimal() = default;  // 0
  Decimal(int value) : coefficient_(value) {}  // NOLINT: implicit on purpose
  Decimal(long value) : coefficient_(value) {}
  Decimal(long long value);
  Decimal(unsigned long value) : coefficient_(value) {}
  Decimal(unsigned long long value);
  // coefficient × 10^exponent, exactly (no rounding).
  Decimal(mpz_class coefficient, int exponent);

  // What reading a text as a decimal number gave.
  enum class ParseStatus { ok, not_finite, invalid };

  // Reads text in the General Decimal Arithmetic syntax: optional sign,
  // digits with an optional point, an optional exponent (1e3), white space
  // around ignored, underscores between digits ignored. "Infinity", "Inf",
  // "NaN" and "sNaN" (any case, optional sign) give not_finite; anything else
  // that is not a number gives invalid. The exact value is kept (no rounding
  // to 28 digits on reading). An underscore is ignored only alone between
  // two digits (1_000, not 1__000, _1 or 1_.5).
  static ParseStatus try_parse(std::string_view text, Decimal& out);
  // For text that try_parse refuses as invalid only because its value lies
  // beyond the range a Decimal carries (1e1000000, -1e-1000030, 0e-2000000):
  // a stand-in that compares with every Decimal as that number does
  // (sign × 10^(Emax+1) above the range, sign × 10^(Etiny-1) below it, a
  // zero for a zero). Nothing for any other text, and for a value in range
  // whose digits run below the smallest step. Lets a caller refuse 1e1000000
  // as too large rather than as not a number, without building its digits.
  static std::optional<Decimal> out_of_range_stand_in(std::string_view text);
  // As try_parse; throws ArithmeticError unless the text is a finite number.
  static Decimal parse(std::string_view text);
  // The shortest round-trip text of a finite double, read exactly.
  // Throws ArithmeticError for NaN or infinity.
  static Decimal from_double(double value);

  const mpz_class& coefficient() const { return coefficient_; }
  int exponent() const { return exponent_; }
  int sign() const { return sgn(coefficient_); }
  bool is_zero() const { return coefficient_ == 0; }
  bool is_integer() const;  // no fraction (whatever the exponent)
  // The exponent of the leading digit (12.5 → 1, 0.05 → -2); 0 has its exponent.
  int adjusted() const;

  Decimal operator-() const;
  Decimal abs() const;
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  friend Decimal operator/(const Decimal& a, const Decimal& b);  // ArithmeticError on b == 0
  Decimal& operator+=(const Decimal& o) { return *this = *this + o; }
  Decimal& operator-=(const Decimal& o) { return *this = *this - o; }
  Decimal& operator*=(const Decimal& o) { return *this = *this * o; }
  Decimal& operator/=(const Decimal& o) { return *this = *this / o; }

  // Numeric comparison: 1.0 == 1.00.
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

  // The value rounded to the exponent of `quantum` (0.01 → two places).
  // ArithmeticError when the result would need more than 28 digits.
  Decimal quantize(const Decimal& quantum, Rounding rounding = Rounding::half_up) const;
  // The value rounded to `places` decimal places (places may be 0).
  Decimal round_places(int places, Rounding rounding = Rounding::half_up) const;
  // Trailing zeros of the coefficient removed (12.5000 → 12.5, 100 stays 100).
  Decimal trimmed() const;

  // Plain positional text with exactly the places the exponent gives
  // (12.5000 → "12.5000", exponent 2 → "1200"); never an exponent.
  std::string to_string() const;
  // The nearest double (correctly rounded, as reading the text would give);
  // ±infinity or ±0.0 beyond the range of a double.
  double to_double() const;
  // The whole value when it is an integer that fits 64 bits.
  std::optional<std::int64_t> to_int64() const;

 private:
  mpz_class coefficient_ = 0;
  int exponent_ = 0;
};

// Plain text, for tests and log lines.
std::ostream& operator<<(std::ostream& out, const Decimal& value);

// Half-up (unless told otherwise) fixed-place text: exactly `places` digits
// after the point, never an exponent, never "-0.00".
std::string fixed_text(const Decimal& value, int places, Rounding rounding = Rounding::half_up);
// Money text: exactly two places, half up ("12.50").
std::string money_text(const Decimal& value);
// Ratio text: exactly six places, half up ("0.150000").
std::string ratio_text(const Decimal& value);
// The storage text of an amount: rounded half up to `places` (at least 1;
// fewer is a programming error, std::invalid_argument), trailing zeros and a
// trailing point removed ("12.5", "100", "0").
std::string trimmed_text(const Decimal& value, int places = 4);

}  // namespace marrowkit::core

// Decimal is the program's money and quantity type, named unqualified
// everywhere.
namespace marrowkit {
using core::Decimal;
}  // namespace marrowkit
