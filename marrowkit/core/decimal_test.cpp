/*
 * Checks Decimal from the outside, mostly through tables whose rows hold input text, an operation
 * or place count, and the expected plain text. Operands are usually built by D(), so reading text
 * comes before nearly everything else, and a parsing failure will also show up in the arithmetic,
 * comparison and rounding tests. Parsing and arithmetic rows compare the exponent as well as the
 * digits, because equality is numeric and would accept 1.0 for 1.00. Rows near the exponent limits
 * avoid to_string, whose result would run to about a million characters. The tests share no
 * mutable state, so they can run alone or in any order.
 */
#include "marrowkit/core/decimal.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::core {
namespace {

using Status = Decimal::ParseStatus;

// Going through parse means a mistyped table entry throws ArithmeticError and fails the test
// instead of quietly becoming zero. Reading does not round, so operands longer than 28 digits
// reach the operation intact.
Decimal D(std::string_view text) { return Decimal::parse(text); }

struct ParseCase {
  const char* text;
  Status status;
  // Null skips the text comparison while status and exponent are still checked.
  const char* plain;  // to_string when ok
  // Read only for ok rows. It is the written exponent minus the number of digits after the point:
  // 1.5e-3 has coefficient 15 and exponent -3 - 1 = -4.
  int exponent;
};

TEST(DecimalParse, GeneralDecimalArithmeticSyntax) {
  // The last rows sit on both sides of the limits. 9.99e999999 is 999 × 10^999997, whose leading
  // digit is at 999999, the highest allowed. 0.1e1000001 equals 10^1000000 and is one step too
  // high, although its coefficient is just 1. At the bottom, -1000026 is kMinExponent (-999999 -
  // 27), so an exponent of -1000027 is refused even for a zero.
  const ParseCase cases[] = {
      {"12.5", Status::ok, "12.5", -1},
      {"  -0.50\t", Status::ok, "-0.50", -2},
      {"+.5", Status::ok, "0.5", -1},
      {"5.", Status::ok, "5", 0},
      {"007", Status::ok, "7", 0},
      {"1e3", Status::ok, "1000", 3},
      {"1E+3", Status::ok, "1000", 3},
      {"1.5e-3", Status::ok, "0.0015", -4},
      {"-2.5E1", Status::ok, "-25", 0},
      {"1e-0", Status::ok, "1", 0},
      {"1_000.000_1", Status::ok, "1000.0001", -4},
      {"1e1_0", Status::ok, "10000000000", 10},
      {"-0", Status::ok, "0", 0},
      {"-0.00", Status::ok, "0.00", -2},
      {"0e5", Status::ok, "0", 5},
      {"123456789012345678901234567890.123", Status::ok, "123456789012345678901234567890.123", -3},
      // specials, any case and sign
      {"Infinity", Status::not_finite, "", 0},
      {"inf", Status::not_finite, "", 0},
      {"-INF", Status::not_finite, "", 0},
      {" +infinity ", Status::not_finite, "", 0},
      {"NaN", Status::not_finite, "", 0},
      {"nan", Status::not_finite, "", 0},
      {"-sNaN", Status::not_finite, "", 0},
      {"sNaN12", Status::not_finite, "", 0},
      {"NaN123", Status::not_finite, "", 0},
      // not numbers
      {"", Status::invalid, "", 0},
      {"   ", Status::invalid, "", 0},
      {"1,000", Status::invalid, "", 0},
      {"abc", Status::invalid, "", 0},
      {"_1", Status::invalid, "", 0},
      {"1__0", Status::invalid, "", 0},  // one underscore, between two digits
      {"1_", Status::invalid, "", 0},
      {"1_.5", Status::invalid, "", 0},
      {"1._5", Status::invalid, "", 0},
      {"1e_5", Status::invalid, "", 0},
      {".", Status::invalid, "", 0},
      {"-", Status::invalid, "", 0},
      {"1e", Status::invalid, "", 0},
      {"1e+", Status::invalid, "", 0},
      {"e5", Status::invalid, "", 0},
      {"1.2.3", Status::invalid, "", 0},
      {"0x10", Status::invalid, "", 0},
      {"1 2", Status::invalid, "", 0},
      {"--1", Status::invalid, "", 0},
      {"+-1", Status::invalid, "", 0},
      {"1e1.5", Status::invalid, "", 0},
      {"infinit", Status::invalid, "", 0},
      {"nanx", Status::invalid, "", 0},
      {"Infinity1", Status::invalid, "", 0},
      // beyond the range of the context
      {"1e1000000000", Status::invalid, "", 0},
      {"1e1000000", Status::invalid, "", 0},
      {"0.1e1000001", Status::invalid, "", 0},
      {"1e-1000027", Status::invalid, "", 0},
      {"0e-1000027", Status::invalid, "", 0},
      {"1e-1000026", Status::ok, nullptr, -1000026},
      {"9.99e999999", Status::ok, nullptr, 999997},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value that no row expects, so a try_parse that returned ok without writing its
    // result would be noticed.
    Decimal out(99);
    const Status status = Decimal::try_parse(c.text, out);
    EXPECT_EQ(status, c.status);
    // After a status mismatch, already reported above, the remaining fields would only add
    // misleading failures.
    if (status == Status::ok && c.status == Status::ok) {
      // Comparing a std::string with a null char pointer is undefined behaviour, so this guard has
      // to come first.
      if (c.plain) {
        EXPECT_EQ(out.to_string(), c.plain);
      }
      // The text alone cannot show this: 1e3 and 1000 both print as "1000", but their exponents
      // are 3 and 0.
      EXPECT_EQ(out.exponent(), c.exponent);
    }
  }
}

TEST(DecimalParse, NumbersBeyondTheRangeHaveAStandInThatComparesAsTheyDo) {
  const Decimal largest = D("9.999999999999999999999999999e999999");
  const Decimal smallest_step = Decimal(1, Decimal::kMinExponent);
  const struct {
    const char* text;
    int order;  // -1 below -largest, 1 above largest, 2 a tiny positive, -2 a tiny negative, 0 zero
  } cases[] = {
      {"1e1000000", 1},     {"0.1e1000001", 1},  {"-1e999999999", -1}, {"+9E+1000000", 1},
      {"1e-1000027", 2},    {"-5e-2000000", -2}, {"0e-1000027", 0},    {"-0e5000000", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Decimal ignored;
    ASSERT_EQ(Decimal::try_parse(c.text, ignored), Status::invalid);
    const auto stand_in = Decimal::out_of_range_stand_in(c.text);
    ASSERT_TRUE(stand_in.has_value());
    switch (c.order) {
      case 1: EXPECT_GT(*stand_in, largest); break;
      case -1: EXPECT_LT(*stand_in, -largest); break;
      // Both bounds matter: 1e-1000027 must neither collapse to zero nor reach the smallest step
      // of 10^-1000026.
      case 2: EXPECT_GT(*stand_in, Decimal(0)); EXPECT_LT(*stand_in, smallest_step); break;
      case -2: EXPECT_LT(*stand_in, Decimal(0)); EXPECT_GT(*stand_in, -smallest_step); break;
      // A zero is refused for its exponent alone, yet it still has to compare equal to zero,
      // whatever its written sign.
      default: EXPECT_TRUE(stand_in->is_zero());
    }
  }
  // Only numbers of the syntax, and only those beyond the range, have one.
  for (const char* text : {"abc", "1e", "NaN", "Infinity", "12.5", "1e999999", ""}) {
    // 1e999999 is the near miss here: its leading digit is exactly at the limit, so it is an
    // ordinary number. Infinity and NaN are not_finite rather than out of range.
    EXPECT_FALSE(Decimal::out_of_range_stand_in(text).has_value()) << text;
  }
}

// parse folds not_finite and invalid into the same exception, so a caller that must tell them
// apart needs try_parse.
TEST(DecimalParse, ParseThrowsArithmeticErrorForAnythingButAFiniteNumber) {
  EXPECT_THROW(Decimal::parse("NaN"), ArithmeticError);
  EXPECT_THROW(Decimal::parse("-Infinity"), ArithmeticError);
  EXPECT_THROW(Decimal::parse("twelve"), ArithmeticError);
  EXPECT_EQ(Decimal::parse("12.50").to_string(), "12.50");
}

TEST(DecimalParse, DoublesEnterThroughTheirShortestText) {
  // Most of these values have no exact binary form. The double written 2.675 is really slightly
  // below it, and taking its binary expansion would make half-up rounding to two places give 2.67
  // instead of 2.68. The sum 0.1 + 0.2 is a different double from 0.3, so its longer text must
  // survive.
  const struct {
    double value;
    const char* plain;
  } cases[] = {
      {0.1, "0.1"},
      {2.675, "2.675"},
      {-2.675, "-2.675"},
      {12.0, "12"},
      {1e16, "10000000000000000"},
      {1e-5, "0.00001"},
      {-0.0, "0"},
      {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(Decimal::from_double(c.value).to_string(), c.plain);
  }
  EXPECT_THROW(Decimal::from_double(std::numeric_limits<double>::quiet_NaN()), ArithmeticError);
  EXPECT_THROW(Decimal::from_double(std::numeric_limits<double>::infinity()), ArithmeticError);
}

struct ArithmeticCase {
  const char* a;
  char op;
  const char* b;
  const char* plain;
  int exponent;
};

Decimal apply(const ArithmeticCase& c) {
  const Decimal a = D(c.a);
  const Decimal b = D(c.b);
  // Any character other than +, - and * divides, so a mistyped operator in a table is not reported
  // as such.
  switch (c.op) {
    case '+':
      return a + b;
    case '-':
      return a - b;
    case '*':
      return a * b;
    default:
      return a / b;
  }
}

// Results, digits and exponent, of a decimal context with precision 28 and
// rounding half even.
TEST(DecimalArithmetic, RoundsToTwentyEightDigitsHalfEven) {
  // The exponents follow from the operands when the result fits: a sum takes the smaller one (1.1
  // + 2.20 gives -2), a product adds them, and an exact quotient starts from their difference and
  // goes lower only as needed (10 / 4 starts at 0 and needs -1). Rounding raises the exponent by
  // the digits dropped: the square of twenty nines has 40 digits, so 12 go and the exponent is 12.
  // For 1e30 - 1e-30 the rounding carries back up to 1e30, held as 10^27 × 10^3.
  const ArithmeticCase cases[] = {
      {"1", '/', "3", "0.3333333333333333333333333333", -28},
      {"2", '/', "3", "0.6666666666666666666666666667", -28},
      {"-2", '/', "3", "-0.6666666666666666666666666667", -28},
      {"1", '/', "7", "0.1428571428571428571428571429", -28},
      {"10", '/', "4", "2.5", -1},
      {"100", '/', "10", "10", 0},
      {"1.00", '/', "4", "0.25", -2},
      {"1", '/', "-8", "-0.125", -3},
      {"12.50", '/', "2", "6.25", -2},
      {"0", '/', "5", "0", 0},
      {"0.00", '/', "0.5", "0.0", -1},
      {"0.00", '+', "5", "5.00", -2},
      {"1.1", '+', "2.20", "3.30", -2},
      {"1", '-', "1.000", "0.000", -3},
      {"5", '+', "-5.00", "0.00", -2},
      {"1E+5", '+', "0", "100000", 0},
      // ties at the 28th digit go to the even neighbour, on both signs
      {"1234567890123456789012345678", '+', "0.5", "1234567890123456789012345678", 0},
      {"1234567890123456789012345677", '+', "0.5", "1234567890123456789012345678", 0},
      {"-1234567890123456789012345677", '-', "0.5", "-1234567890123456789012345678", 0},
      {"-1234567890123456789012345678", '-', "0.5", "-1234567890123456789012345678", 0},
      {"9999999999999999999999999999", '+', "1", "10000000000000000000000000000", 1},
      // far-apart exponents stay cheap and round the same way
      {"1e30", '+', "1e-30", "1000000000000000000000000000000", 3},
      {"1e30", '-', "1e-30", "1000000000000000000000000000000", 3},
      {"0.1", '*', "3", "0.3", -1},
      {"1.5", '*', "1.5", "2.25", -2},
      {"-0.5", '*', "0", "0.0", -1},
      {"0.3333333333333333333333333333", '*', "3", "0.9999999999999999999999999999", -28},
      {"99999999999999999999", '*', "99999999999999999999", "9999999999999999999800000000000000000000", 12},
      {"1e-999999", '*', "1e-999999", "0", Decimal::kMinExponent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.op + " " + c.b);
    const Decimal r = apply(c);
    // The lowest exponent marks the underflow row. Its zero would print with 1000026 decimal
    // places and not match the table's "0", so only its value is tested here.
    if (c.exponent == Decimal::kMinExponent) {
      EXPECT_TRUE(r.is_zero());
    } else {
      EXPECT_EQ(r.to_string(), c.plain);
    }
    EXPECT_EQ(r.exponent(), c.exponent);
  }
}

// The limit applies to the leading digit, not the stored exponent. 9e999999 × 10 puts that digit
// at 1000000 and throws, while 9e999998 + 1e999998 makes 10 × 10^999998, whose leading digit is at
// 999999 and still fits.
TEST(DecimalArithmetic, DivisionByZeroAndOverflowAreErrors) {
  EXPECT_THROW(D("1") / D("0"), ArithmeticError);
  EXPECT_THROW(D("0") / D("0.00"), ArithmeticError);
  EXPECT_THROW(D("9e999999") * D("10"), ArithmeticError);
  EXPECT_THROW(D("9e999999") + D("1e999999"), ArithmeticError);
  EXPECT_EQ((D("9e999998") + D("1e999998")).adjusted(), 999999);
  // The steps give 2.5, 3.0, 6.0 and 5.0. The place gained by the division and kept by the
  // addition remains to the end, hence "5.0" and not "5".
  Decimal x = 10;
  x /= 4;
  x += D("0.5");
  x *= 2;
  x -= 1;
  EXPECT_EQ(x.to_string(), "5.0");
}

// The pairs with extreme exponents matter for cost as well as order: writing 1e999999 and
// 1e-1000000 over a common exponent would take about two million digits. The negative pairs check
// that a larger magnitude sorts lower.
TEST(DecimalCompare, NumericOrderWhateverTheExponent) {
  EXPECT_EQ(D("1.0"), D("1.00"));
  EXPECT_EQ(D("-0.00"), Decimal(0));
  EXPECT_EQ(D("1e3"), Decimal(1000));
  EXPECT_LT(D("-1"), Decimal(0));
  EXPECT_LT(Decimal(0), D("0.001"));
  EXPECT_GT(D("1e3"), D("999.9999"));
  EXPECT_LT(D("-1e3"), D("-999.9999"));
  EXPECT_LT(D("12.345"), D("12.35"));
  EXPECT_GT(D("1e999999"), Decimal(1000000000));
  EXPECT_GT(D("1e-1000000"), Decimal(0));
  EXPECT_LT(D("1e-1000000"), D("0.0001"));
  EXPECT_LT(D("-1e999999"), D("-1e999998"));
  EXPECT_LT(D("1e-1000000"), D("1e999999"));
}

struct RoundCase {
  const char* value;
  int places;
  const char* half_up;
  const char* half_even;
  const char* down;
};

TEST(DecimalQuantize, HalfUpHalfEvenAndDownOnBothSigns) {
  // Half up moves ties away from zero on both signs, while down cuts towards zero. For 2.665 the
  // tie lies between 266 and 267 hundredths, so half even picks 266. Negative places round left of
  // the point: 1250 at -2 is 12.5 hundreds, giving 13 for half up and 12 for half even.
  const RoundCase cases[] = {
      {"2.675", 2, "2.68", "2.68", "2.67"},
      {"-2.675", 2, "-2.68", "-2.68", "-2.67"},
      {"2.665", 2, "2.67", "2.66", "2.66"},
      {"-2.665", 2, "-2.67", "-2.66", "-2.66"},
      {"0.125", 2, "0.13", "0.12", "0.12"},
      {"-0.125", 2, "-0.13", "-0.12", "-0.12"},
      {"2.5", 0, "3", "2", "2"},
      {"-2.5", 0, "-3", "-2", "-2"},
      {"2.51", 0, "3", "3", "2"},
      {"0.004", 2, "0.00", "0.00", "0.00"},
      {"-0.004", 2, "0.00", "0.00", "0.00"},  // never "-0.00"
      {"-0.005", 2, "-0.01", "0.00", "0.00"},
      {"12.5", 4, "12.5000", "12.5000", "12.5000"},
      {"0.00005", 4, "0.0001", "0.0000", "0.0000"},
      {"1e-1000000", 4, "0.0000", "0.0000", "0.0000"},
      {"1250", -2, "1300", "1200", "1200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Decimal v = D(c.value);
    EXPECT_EQ(v.round_places(c.places, Rounding::half_up).to_string(), c.half_up);
    EXPECT_EQ(v.round_places(c.places, Rounding::half_even).to_string(), c.half_even);
    EXPECT_EQ(v.round_places(c.places, Rounding::down).to_string(), c.down);
    // quantize reads only the exponent of its quantum, so 1 × 10^-places must agree with
    // round_places. Omitting the mode also checks that the default is half up.
    EXPECT_EQ(v.quantize(Decimal(1, -c.places)).to_string(), c.half_up);
  }
}

// The limit counts the digits of the result, trailing places included: 1e30 to two places needs 31
// + 2 = 33. A carry can lengthen the result too, as when .995 turns a row of nines into a one
// followed by zeros.
TEST(DecimalQuantize, MoreThanTwentyEightDigitsIsAnError) {
  EXPECT_THROW(D("1e30").quantize(D("0.01")), ArithmeticError);
  EXPECT_THROW(D("99999999999999999999999999.995").round_places(2), ArithmeticError);
  EXPECT_EQ(D("9999999999999999999999999.994").round_places(2).to_string(), "9999999999999999999999999.99");
}

TEST(DecimalText, PlainDigitsNeverAnExponent) {
  EXPECT_EQ(Decimal(12, 2).to_string(), "1200");
  EXPECT_EQ(Decimal(-5, -3).to_string(), "-0.005");
  EXPECT_EQ(Decimal(125000, -4).to_string(), "12.5000");
  EXPECT_EQ(Decimal(0, 3).to_string(), "0");
  EXPECT_EQ(D("1e-7").to_string(), "0.0000001");
  // The 64-bit extremes check that no bits are lost on the way into the coefficient. The minimum
  // has no positive counterpart in its own type, so negating it as a long long would overflow.
  EXPECT_EQ(Decimal(static_cast<long long>(std::numeric_limits<long long>::min())).to_string(),
            "-9223372036854775808");
  EXPECT_EQ(Decimal(std::numeric_limits<unsigned long long>::max()).to_string(), "18446744073709551615");
}

// Rounding happens before trimming: 0.00005 becomes 0.0001 at the default four places, and
// -0.00004 becomes zero and loses its sign. Trimming must stop at the point, or 100 would shrink
// to 1.
TEST(DecimalText, FixedMoneyRatioAndTrimmed) {
  EXPECT_EQ(money_text(D("2.675")), "2.68");
  EXPECT_EQ(money_text(D("-2.675")), "-2.68");
  EXPECT_EQ(money_text(D("-0.004")), "0.00");
  EXPECT_EQ(money_text(Decimal(12)), "12.00");
  EXPECT_EQ(ratio_text(D("0.15")), "0.150000");
  EXPECT_EQ(ratio_text(D("0.1234565")), "0.123457");
  EXPECT_EQ(fixed_text(D("0.125"), 2, Rounding::half_even), "0.12");
  EXPECT_EQ(trimmed_text(D("12.5000")), "12.5");
  EXPECT_EQ(trimmed_text(D("1E+3")), "1000");
  EXPECT_EQ(trimmed_text(Decimal(100)), "100");
  EXPECT_EQ(trimmed_text(D("0.00005")), "0.0001");
  EXPECT_EQ(trimmed_text(D("-0.00004")), "0");
  EXPECT_EQ(trimmed_text(D("0.1234567"), 6), "0.123457");
  EXPECT_EQ(trimmed_text(D("-12.30"), 1), "-12.3");
  EXPECT_THROW(trimmed_text(Decimal(1), 0), std::invalid_argument);
}

TEST(DecimalConvert, DoubleIntegerAndTrimmed) {
  // Exact equality is intended: a correctly rounded conversion gives the same double as the
  // literal, so a tolerance would hide an error in the last bit.
  EXPECT_EQ(D("0.1").to_double(), 0.1);
  EXPECT_EQ(D("2.675").to_double(), 2.675);
  EXPECT_EQ(D("-12.50").to_double(), -12.5);
  EXPECT_EQ(D("1e400").to_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(D("-1e400").to_double(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(D("1e-400").to_double(), 0.0);

  EXPECT_EQ(D("12.000").to_int64(), 12);
  // A positive exponent counts towards the value, so 12e2 has to be scaled to 1200 before the
  // range check.
  EXPECT_EQ(D("12e2").to_int64(), 1200);
  EXPECT_EQ(D("12.5").to_int64(), std::nullopt);
  EXPECT_EQ(D("1e19").to_int64(), std::nullopt);
  // The signed range is lopsided: -2^63 fits but +2^63, tested next, does not, so checking the
  // magnitude alone would get one of them wrong.
  EXPECT_EQ(D("-9223372036854775808").to_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(D("9223372036854775808").to_int64(), std::nullopt);

  EXPECT_TRUE(D("12.000").is_integer());
  EXPECT_FALSE(D("0.5").is_integer());
  EXPECT_FALSE(D("1e-1000000").is_integer());
  EXPECT_EQ(D("12.5000").trimmed().to_string(), "12.5");
  EXPECT_EQ(D("100").trimmed().to_string(), "100");
  // A zero coefficient can be divided by ten without end, so trimming needs its own stopping point
  // for zero.
  EXPECT_EQ(D("0.000").trimmed().to_string(), "0");
  // The leading digit's exponent is the digit count minus one plus the exponent: 125 × 10^-1 gives
  // 2 - 1 = 1, and 5 × 10^-2 gives 0 - 2 = -2.
  EXPECT_EQ(D("12.5").adjusted(), 1);
  EXPECT_EQ(D("0.05").adjusted(), -2);

  EXPECT_EQ((-D("0")).to_string(), "0");
  EXPECT_EQ(D("-3.5").abs().to_string(), "3.5");
  EXPECT_EQ(D("-3.5").sign(), -1);
}

}  // namespace
}  // namespace marrowkit::core
