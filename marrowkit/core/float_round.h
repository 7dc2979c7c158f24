#pragma once
// Binary floating point where the program computes in doubles (statistics,
// option math, the calculators): the one rounding helper and the one strict
// reader of a double from text.
//
// `float_round(x, n)` answers the double nearest to the exact decimal value of
// x rounded to n places, ties to even on the exact binary value: 2.675 (binary 2.67499999...) gives
// 2.67, 0.125 gives 0.12, 0.375 gives 0.38. The rounding is done in exact
// integer arithmetic (GMP), so it is the same on every platform.
//
// `pow_twelfth(x)` is x raised to the double nearest 1/12, correctly
// rounded and worked out in exact integer arithmetic: libm's pow is not correctly rounded and
// differs between platforms in the last place, which would change a seeded
// projection that compounds a monthly rate from a yearly one.
//
// Pure functions; no state, no files, no locks.

#include <optional>
#include <string_view>

namespace marrowkit::core {

// Raised (as ArithmeticError) when a rounding to negative places carries a
// huge value past the largest double.
inline constexpr std::string_view ROUNDED_VALUE_TOO_LARGE = "rounded value too large to represent";

// x rounded to `places` decimal places (negative places round to tens,
// hundreds, ...). NaN and the infinities come back unchanged; a result of
// zero keeps the sign of x. Throws ArithmeticError when the result would
// overflow.
double float_round(double x, int places);

// x ** (the double nearest 1/12), the nearest double to the exact value (a
// result within 2^-70 of an ulp of a tie may round either way, the same way
// on every platform). 0 for 0, NaN for a negative x or NaN, infinity for
// infinity.
double pow_twelfth(double x);

// The double that a decimal number text denotes, correctly rounded: an
// optional sign, digits with an optional point, an optional exponent. The
// whole text must be the number (no blanks). Nothing for anything else,
// including "nan", "inf", hexadecimal and values beyond the range of a double.
std::optional<double> read_double(std::string_view text);

}  // namespace marrowkit::core
