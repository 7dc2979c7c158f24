#include "marrowkit/float_round.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "marrowkit/errors.h"

namespace marrowkit {
namespace {

struct RoundCase {
  double x;
  int places;
  double expected;
};

TEST(FloatRound, RoundsTheExactBinaryValueTiesToEven) {
  const RoundCase cases[] = {
      {2.675, 2, 2.67},          // binary 2.67499999...
      {1.005, 2, 1.0},           // binary 1.00499999...
      {0.125, 2, 0.12},          // exact tie: to even
      {0.375, 2, 0.38},          // exact tie: to even
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-2.5, 0, -2.0},
      {-2.675, 2, -2.67},
      {0.1 + 0.2, 1, 0.3},
      {0.10625000000000004, 4, 0.1063},
      {0.1062499999999999, 4, 0.1062},
      {4698.900000000001, 2, 4698.9},
      {22.333333333333332, 1, 22.3},
      {1234.5678, -2, 1200.0},
      {1250.0, -2, 1200.0},      // tie at hundreds: to even
      {1350.0, -2, 1400.0},
      {1199999.9999999998, 0, 1200000.0},
      {123456789012345678.0, 2, 123456789012345678.0},
      {1e300, 2, 1e300},
      {1e-310, 315, 1e-310},     // subnormal kept
      {0.5, 400, 0.5},           // beyond any double's places: unchanged
  };
  for (const RoundCase& c : cases) {
    EXPECT_EQ(float_round(c.x, c.places), c.expected) << c.x << " to " << c.places;
  }
}

TEST(FloatRound, ZeroKeepsTheSignAndSpecialValuesPassThrough) {
  EXPECT_TRUE(std::signbit(float_round(-0.4, 0)));
  EXPECT_EQ(float_round(-0.4, 0), 0.0);
  EXPECT_FALSE(std::signbit(float_round(0.004, 2)));
  EXPECT_TRUE(std::signbit(float_round(-5.0, -309)));
  EXPECT_TRUE(std::isnan(float_round(std::nan(""), 2)));
  EXPECT_EQ(float_round(std::numeric_limits<double>::infinity(), 2),
            std::numeric_limits<double>::infinity());
}

TEST(FloatRound, OverflowIsAnError) {
  EXPECT_THROW(float_round(1.7976931348623157e308, -308), ArithmeticError);
}

// glibc's printf rounds the exact binary value with ties to even, so the
// double nearest its text is the expected answer for any double.
TEST(FloatRound, AgreesWithExactFormattingOnRandomValues) {
  std::mt19937_64 engine(7);
  std::uniform_real_distribution<double> magnitude(-6.0, 9.0);
  std::uniform_int_distribution<int> places(0, 8);
  for (int i = 0; i < 20000; ++i) {
    const double x = std::pow(10.0, magnitude(engine)) * (i % 2 == 0 ? 1.0 : -1.0);
    const int n = places(engine);
    char text[512];
    std::snprintf(text, sizeof text, "%.*f", n, x);
    const double expected = std::strtod(text, nullptr);
    ASSERT_EQ(float_round(x, n), expected) << x << " to " << n << " (" << text << ")";
  }
  // Exact ties at many places: k + 0.5 scaled down by powers of two.
  for (int k = 0; k < 2000; ++k) {
    const double x = (k + 0.5) / 8.0;  // ties at 3 places ↔ exact eighths
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", x);
    ASSERT_EQ(float_round(x, 2), std::strtod(text, nullptr)) << x;
  }
}

TEST(ReadDouble, ReadsPlainDecimalNumbersOnly) {
  EXPECT_EQ(read_double("20.70"), 20.7);
  EXPECT_EQ(read_double("+5"), 5.0);
  EXPECT_EQ(read_double("-1e3"), -1000.0);
  EXPECT_EQ(read_double("1."), 1.0);
  EXPECT_EQ(read_double(".5"), 0.5);
  EXPECT_EQ(read_double("0.1"), 0.1);
  // Correctly rounded: the double nearest 2^53 + 1 is 2^53 (ties to even).
  EXPECT_EQ(read_double("9007199254740993"), 9007199254740992.0);
  for (const char* bad : {"", "+", "abc", "nan", "NaN", "inf", "-Infinity", "1e999", " 5", "5 ",
                          "0x10", "1,000", "--5", "5e", "1_000"}) {
    EXPECT_FALSE(read_double(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace marrowkit
