#include "marrowkit/core/random_normal.h"

#include <cmath>
#include <iterator>
#include <limits>

// Every product below must be rounded before it is added: a compiler may
// otherwise fuse a × b + c into one fused multiply-add (GCC does so across
// statements wherever the target has the instruction, on ARM64 by default),
// which rounds once instead of twice and would change the last bit of the
// variates from one platform to the next.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

double portable_log(double x) {
  if (!(x > 0.0) || !std::isfinite(x)) return std::numeric_limits<double>::quiet_NaN();

  // x = m × 2^k with m in [√½, √2): frexp is exact.
  int k = 0;
  double m = std::frexp(x, &k);  // m in [0.5, 1)
  if (m < 0.70710678118654752440) {
    m = m * 2.0;
    k = k - 1;
  }

  // ln m = 2 atanh(f) = 2 (f + f³/3 + f⁵/5 + ...), f = (m − 1) / (m + 1),
  // |f| ≤ 0.1716; eleven odd terms leave an error far below one ulp.
  const double numerator = m - 1.0;
  const double denominator = m + 1.0;
  const double f = numerator / denominator;
  const double w = f * f;
  static constexpr double kInverseOdd[] = {
      1.0 / 23.0, 1.0 / 21.0, 1.0 / 19.0, 1.0 / 17.0, 1.0 / 15.0, 1.0 / 13.0,
      1.0 / 11.0, 1.0 / 9.0,  1.0 / 7.0,  1.0 / 5.0,  1.0 / 3.0};
  double series = kInverseOdd[0];
  for (std::size_t i = 1; i < std::size(kInverseOdd); ++i) {
    const double scaled = series * w;
    series = scaled + kInverseOdd[i];
  }
  // ln m = 2f + 2f·w·series
  const double two_f = f * 2.0;
  const double tail_factor = two_f * w;
  const double tail = tail_factor * series;
  const double log_m = two_f + tail;

  // k × ln 2 in two parts: the high part has trailing zero bits, so k × high
  // is exact for every exponent a double can have.
  constexpr double kLn2High = 6.93147180369123816490e-01;
  constexpr double kLn2Low = 1.90821492927058770002e-10;
  const double kd = static_cast<double>(k);
  const double high = kd * kLn2High;
  const double low = kd * kLn2Low;
  const double small = log_m + low;
  return high + small;
}

RandomNormal::RandomNormal(std::uint64_t seed) : engine_(seed) {}

double RandomNormal::uniform() {
  const std::uint64_t bits = engine_() >> 11;  // 53 bits
  return static_cast<double>(bits) * 0x1.0p-53;
}

double RandomNormal::standard() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // Marsaglia polar method: a point uniform in the unit disc (the origin
  // excluded) gives two independent standard normal variates.
  for (;;) {
    const double a = uniform();
    const double b = uniform();
    const double u = a * 2.0 - 1.0;
    const double v = b * 2.0 - 1.0;
    const double uu = u * u;
    const double vv = v * v;
    const double s = uu + vv;
    if (s >= 1.0 || s == 0.0) continue;
    const double log_s = portable_log(s);
    const double minus_two_log_s = log_s * -2.0;
    const double ratio = minus_two_log_s / s;
    const double factor = std::sqrt(ratio);
    spare_ = v * factor;
    has_spare_ = true;
    return u * factor;
  }
}

double RandomNormal::normal(double mean, double sd) {
  const double z = standard();
  const double scaled = sd * z;
  return mean + scaled;
}

}  // namespace marrowkit::core
