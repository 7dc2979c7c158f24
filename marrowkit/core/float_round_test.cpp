#include "marrowkit/core/float_round.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::core {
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

// The nearest double to x ** (double nearest 1/12), from a 100-digit decimal
// computation. glibc's pow misses the last four (by half an ulp and a bit).
TEST(PowTwelfth, IsTheNearestDoubleWherePowIsNot) {
  const std::pair<double, double> cases[] = {
      {1.05, 1.0040741237836484},
      {1.04, 1.003273739782199},
      {0.8, 0.9815765298737517},
      {1.3, 1.0221044505936159},
      {2.0, 1.0594630943592953},
      {4096.0, 2.0},
      {1e-300, 1.0000000000000033e-25},
      {5e-324, 1.1423926179732228e-27},
      {1e300, 9.999999999999969e+24},
      {3.782462046683783, 1.1172436155610173},
      {0.10391721478208615, 0.8280513918719759},
      {0.8593582881560783, 0.9874486547629014},
      {2.255865848993845, 1.0701453592150567},
  };
  for (const auto& [x, expected] : cases) EXPECT_EQ(pow_twelfth(x), expected) << x;

  EXPECT_EQ(pow_twelfth(1.0), 1.0);
  EXPECT_EQ(pow_twelfth(0.0), 0.0);
  EXPECT_EQ(pow_twelfth(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(pow_twelfth(-1.0)));
  EXPECT_TRUE(std::isnan(pow_twelfth(std::numeric_limits<double>::quiet_NaN())));

  // Never further than one ulp from libm's nearly rounded pow.
  std::mt19937_64 engine(11);
  std::uniform_real_distribution<double> growth(0.01, 5.0);
  for (int i = 0; i < 20000; ++i) {
    const double x = growth(engine);
    const double ours = pow_twelfth(x);
    const double libm = std::pow(x, 1.0 / 12.0);
    ASSERT_LE(std::fabs(ours - libm), std::nextafter(libm, 2.0 * libm) - libm) << x;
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
}  // namespace marrowkit::core
