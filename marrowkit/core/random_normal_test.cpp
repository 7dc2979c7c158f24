/*
 * Checks the seeded normal generator and its logarithm for exact bits, repeatability, distribution
 * and range. The draws helper builds a fresh generator per call, so the tests share no state and a
 * sequence depends on its seed alone. The statistical test runs on a fixed seed too, so its
 * outcome does not vary from run to run. The logarithm is compared with std::log, and its refusals
 * are tested apart.
 */
#include "marrowkit/core/random_normal.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace marrowkit { using namespace core; }

namespace marrowkit::core {
namespace {

std::vector<double> draws(std::uint64_t seed, int count) {
  RandomNormal random(seed);
  std::vector<double> values;
  for (int i = 0; i < count; ++i) values.push_back(random.standard());
  return values;
}

// The first variates of seed 42, bit for bit. They hold on every platform:
// the engine is fixed by the C++ standard and every later step is a single
// IEEE operation. A change here changes every stored projection figure.
TEST(RandomNormal, FirstVariatesOfSeed42AreFixed) {
  // Six variates are three accepted points: even positions hold u × factor, odd ones the spare v ×
  // factor that the following call returns. The hex literals state the doubles without decimal
  // rounding.
  const std::vector<double> values = draws(42, 6);
  const double expected[] = {0x1.4b37d0b4daa8fp+0, 0x1.68f438d8aec29p-1, 0x1.978762f4a05dcp-2,
                             -0x1.25efc127557c4p-1, 0x1.1e599fb914974p+0, -0x1.e81c87dfcf307p+0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(values[i], expected[i]) << i;
}

TEST(RandomNormal, SameSeedRepeatsAndAnotherSeedDiffers) {
  EXPECT_EQ(draws(42, 1000), draws(42, 1000));
  EXPECT_NE(draws(42, 1000), draws(43, 1000));
}

TEST(RandomNormal, VariatesAreStandardNormal) {
  RandomNormal random(2024);
  const int count = 400000;
  double sum = 0, sum_sq = 0, sum_cube = 0;
  int beyond_196 = 0, beyond_3 = 0;
  for (int i = 0; i < count; ++i) {
    const double z = random.standard();
    sum += z;
    sum_sq += z * z;
    sum_cube += z * z * z;
    if (std::fabs(z) > 1.959964) ++beyond_196;
    if (std::fabs(z) > 3.0) ++beyond_3;
  }
  const double mean = sum / count;
  // The bounds follow the sampling error of 400000 draws: the mean has a standard error of
  // 1/√400000 ≈ 0.0016, so 0.006 allows nearly four of them.
  EXPECT_NEAR(mean, 0.0, 0.006);
  EXPECT_NEAR(sum_sq / count - mean * mean, 1.0, 0.01);
  EXPECT_NEAR(sum_cube / count, 0.0, 0.02);
  EXPECT_NEAR(static_cast<double>(beyond_196) / count, 0.05, 0.002);
  EXPECT_NEAR(static_cast<double>(beyond_3) / count, 0.0027, 0.0004);
}

TEST(RandomNormal, ScaledVariatesAndZeroSpread) {
  RandomNormal a(5), b(5);
  for (int i = 0; i < 100; ++i) {
    const double z = a.standard();
    EXPECT_EQ(b.normal(0.004, 0.0), 0.004);  // an sd of 0 gives the mean exactly
    (void)z;
  }
  RandomNormal c(9), d(9);
  // Multiplying by 2.0 is exact, so the expected value stays the same even if this expression is
  // fused into one multiply-add.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(c.normal(1.5, 2.0), 1.5 + 2.0 * d.standard());
}

TEST(RandomNormal, UniformsLieInTheHalfOpenUnitInterval) {
  RandomNormal random(1);
  for (int i = 0; i < 100000; ++i) {
    const double u = random.uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    ASSERT_EQ(std::ldexp(u, 53), std::floor(std::ldexp(u, 53)));
  }
}

TEST(PortableLog, MatchesTheSystemLogWithinAFewUlps) {
  // The two values near √½ fall on either side of the split in portable_log: the second is doubled
  // and its exponent lowered, the first is not.
  std::vector<double> xs = {1.0, 0.5, 2.0, 0.7071067811865476, 0.7071067811865475, 1e-300,
                            5e-324, 1e300, 1.7976931348623157e308, 0.999999999, 1.000000001,
                            std::numbers::e};
  for (double x = 1e-30; x < 1.0; x *= 1.37) xs.push_back(x);
  for (double x = 0.001; x < 1.0; x += 0.000731) xs.push_back(x);
  for (double x : xs) {
    const double expected = std::log(x);
    // The tolerance is relative, about 6.2e-16 at x = 2 where the log is 0.693; the floor keeps it
    // above zero at x = 1.
    const double tolerance = std::max(4.0 * std::numeric_limits<double>::epsilon() *
                                          std::fabs(expected),
                                      1e-300);
    ASSERT_NEAR(portable_log(x), expected, tolerance) << x;
  }
  EXPECT_EQ(portable_log(1.0), 0.0);
}

TEST(PortableLog, NoLogOutsideThePositiveFiniteNumbers) {
  EXPECT_TRUE(std::isnan(portable_log(0.0)));
  EXPECT_TRUE(std::isnan(portable_log(-1.0)));
  EXPECT_TRUE(std::isnan(portable_log(std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(std::isnan(portable_log(std::nan(""))));
}

}  // namespace
}  // namespace marrowkit::core
