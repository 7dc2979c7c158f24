#include "marrowkit/core/float_round.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include <gmpxx.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/random_normal.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

namespace {

// Beyond these, rounding changes nothing (every double has at most 323
// significant decimal places after the point that matter) or leaves zero.
constexpr int kMaxPlaces = 323;
constexpr int kMinPlaces = -308;

mpz_class power_of_ten(unsigned long exponent) {
  mpz_class result;
  mpz_ui_pow_ui(result.get_mpz_t(), 10, exponent);
  return result;
}

}  // namespace

double float_round(double x, int places) {
  if (!std::isfinite(x) || x == 0.0) return x;
  if (places > kMaxPlaces) return x;
  if (places < kMinPlaces) return 0.0 * x;

  // x = mantissa × 2^binary_exponent exactly, the mantissa a 53-bit integer.
  int frexp_exponent = 0;
  const double fraction = std::frexp(std::fabs(x), &frexp_exponent);
  const int binary_exponent = frexp_exponent - 53;

  // |x| × 10^places = numerator / denominator, both exact integers. The
  // mantissa is an integer below 2^53, so mpz_set_d takes it exactly.
  mpz_class numerator;
  mpz_set_d(numerator.get_mpz_t(), std::ldexp(fraction, 53));
  mpz_class denominator(1);
  if (binary_exponent >= 0) {
    numerator <<= static_cast<unsigned long>(binary_exponent);
  } else {
    denominator <<= static_cast<unsigned long>(-binary_exponent);
  }
  if (places >= 0) {
    numerator *= power_of_ten(static_cast<unsigned long>(places));
  } else {
    denominator *= power_of_ten(static_cast<unsigned long>(-places));
  }

  mpz_class quotient, remainder;
  mpz_fdiv_qr(quotient.get_mpz_t(), remainder.get_mpz_t(), numerator.get_mpz_t(),
              denominator.get_mpz_t());
  const int against_half = cmp(mpz_class(remainder * 2), denominator);
  if (against_half > 0 || (against_half == 0 && mpz_odd_p(quotient.get_mpz_t()) != 0)) {
    quotient += 1;
  }
  if (quotient == 0) return std::copysign(0.0, x);

  // The rounded decimal quotient × 10^-places, read back correctly rounded.
  std::string text = (x < 0 ? "-" : "") + quotient.get_str() + "e" + std::to_string(-places);
  double result = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error == std::errc::result_out_of_range) {
    throw ArithmeticError(std::string(ROUNDED_VALUE_TOO_LARGE));
  }
  if (error != std::errc() || end != text.data() + text.size()) {
    throw ArithmeticError("rounded value could not be read back: " + text);
  }
  return result;
}

double pow_twelfth(double x) {
  if (std::isnan(x) || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0.0 || std::isinf(x)) return x;

  // x = m × 2^e exactly, m an integer below 2^53; e = 12q + r, 0 ≤ r < 12.
  int frexp_exponent = 0;
  const double fraction = std::frexp(x, &frexp_exponent);
  mpz_class m;
  mpz_set_d(m.get_mpz_t(), std::ldexp(fraction, 53));
  const long e = frexp_exponent - 53;
  const long q = e >= 0 ? e / 12 : -((-e + 11) / 12);
  const long r = e - 12 * q;

  // root = ⌊(m × 2^r)^(1/12) × 2^kBits⌋, so x^(1/12) = root × 2^(q − kBits)
  // to better than 2^-130 of itself.
  constexpr long kBits = 128;
  const mpz_class radicand = m << static_cast<unsigned long>(r + 12 * kBits);
  mpz_class root;
  mpz_root(root.get_mpz_t(), radicand.get_mpz_t(), 12);

  // The exponent is the double nearest 1/12, which is 1/12 − 1/(3 × 2^56):
  // x^that = x^(1/12) × exp(−ln x / (3 × 2^56)), and the exponential is
  // 1 − ln x / (3 × 2^56) far below the last place. The logarithm is our
  // portable one, so the correction is the same everywhere.
  int log_exponent = 0;
  const double log_fraction = std::frexp(portable_log(x), &log_exponent);
  mpz_class log_mantissa;
  mpz_set_d(log_mantissa.get_mpz_t(), std::ldexp(log_fraction, 53));
  const long shift = 56 - (log_exponent - 53);  // ln x = log_mantissa × 2^(log_exponent − 53)
  mpz_class numerator = root * log_mantissa;
  mpz_class denominator(3);
  if (shift >= 0) {
    denominator <<= static_cast<unsigned long>(shift);
  } else {
    numerator <<= static_cast<unsigned long>(-shift);
  }
  mpz_class correction;
  mpz_tdiv_q(correction.get_mpz_t(), numerator.get_mpz_t(), denominator.get_mpz_t());
  const mpz_class scaled = root - correction;  // x^e × 2^(kBits − q)

  // Round to 53 significant bits, ties to even.
  const long drop = static_cast<long>(mpz_sizeinbase(scaled.get_mpz_t(), 2)) - 53;
  mpz_class mantissa = scaled >> static_cast<unsigned long>(drop);
  const mpz_class rest = scaled - (mantissa << static_cast<unsigned long>(drop));
  const mpz_class half = mpz_class(1) << static_cast<unsigned long>(drop - 1);
  if (rest > half || (rest == half && mpz_odd_p(mantissa.get_mpz_t()) != 0)) mantissa += 1;
  return std::ldexp(mantissa.get_d(), static_cast<int>(drop + q - kBits));
}

std::optional<double> read_double(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // from_chars would read "inf" and "nan"; only digits, a point, a sign and
  // an exponent belong in a number here.
  for (const char c : text) {
    const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' ||
                         c == 'E';
    if (!allowed) return std::nullopt;
  }
  double value = 0.0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace marrowkit::core
