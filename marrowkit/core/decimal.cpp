/*
 * Decimal arithmetic on a GMP integer coefficient and a power-of-ten exponent, so that 150.5 is
 * 1505 × 10^-1. Addition, multiplication and division work out an exact or sufficiently long
 * result and pass it to `finish`, which rounds to the precision and enforces the exponent range.
 * Parsing, negation and `quantize` bypass that step: parsing keeps the digits as written, and
 * `quantize` refuses what does not fit. Trailing zeros are part of the stored value and show in
 * the text, but comparison ignores them.
 */
#include "marrowkit/core/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

namespace {

constexpr int kPrecision = Decimal::kPrecision;
// Bounds the exponent of the leading digit, while kEtiny bounds that of the last digit. Range
// checks therefore need the digit count as well as the stored exponent.
constexpr long long kEmax = Decimal::kMaxAdjustedExponent;
constexpr long long kEtiny = Decimal::kMinExponent;
// Saturation point of the exponent digits while reading text.
constexpr long long kTextExponentLimit = 999'999'999;

constexpr const char* kDivisionByZero = "decimal division by zero";
constexpr const char* kDivisionUndefined = "decimal division undefined (0 / 0)";
constexpr const char* kOverflow = "decimal overflow: the result is too large";
constexpr const char* kQuantizeTooLong = "quantize result has more than 28 digits";
constexpr const char* kQuantizeExponent = "quantize exponent out of range";
constexpr const char* kNotFinite = "not a finite decimal number";
constexpr const char* kNotANumber = "not a decimal number";

// 10^n, cached for the small n every amount needs.
constexpr unsigned kCachedPowers = 80;

const std::array<mpz_class, kCachedPowers>& power_table() {
  // Built on first use, so the table is ready even when a Decimal is computed during the start-up
  // of another file.
  static const std::array<mpz_class, kCachedPowers> table = [] {
    std::array<mpz_class, kCachedPowers> t;
    t[0] = 1;
    for (unsigned i = 1; i < kCachedPowers; ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  return table;
}

// 10^n without a copy: the table entry when the table holds it, else the
// power computed into `scratch`.
const mpz_class& pow10(unsigned long n, mpz_class& scratch) {
  if (n < kCachedPowers) return power_table()[n];
  mpz_ui_pow_ui(scratch.get_mpz_t(), 10, n);
  return scratch;
}

// c · 10^n.
mpz_class times_pow10(const mpz_class& c, unsigned long n) {
  mpz_class scratch;
  return c * pow10(n, scratch);
}

// Number of decimal digits of |c|; 1 for zero.
long long digit_count(const mpz_class& c) {
  if (mpz_sgn(c.get_mpz_t()) == 0) return 1;
  // Settles single digits without a power of ten, the commonest small case.
  if (mpz_cmpabs_ui(c.get_mpz_t(), 10) < 0) return 1;
  long long n = static_cast<long long>(mpz_sizeinbase(c.get_mpz_t(), 10));
  // sizeinbase may be one too large.
  mpz_class scratch;
  const mpz_class& lowest = pow10(static_cast<unsigned long>(n - 1), scratch);
  // For 999 the estimate may be 4; as 999 is below 10^3, the count is brought back to 3.
  if (mpz_cmpabs(c.get_mpz_t(), lowest.get_mpz_t()) < 0) --n;
  return n;
}

// c / 10^k rounded to a whole number by `mode` (k ≥ 0).
mpz_class shift_right(const mpz_class& c, long long k, Rounding mode) {
  if (k <= 0) return c;
  if (mpz_sgn(c.get_mpz_t()) == 0) return 0;
  // |c| < 10^(k-1) is below half a step: it rounds to zero in every mode.
  if (digit_count(c) < k) return 0;
  mpz_class scratch;
  const mpz_class& divisor = pow10(static_cast<unsigned long>(k), scratch);
  mpz_class q, r;
  // Truncates toward zero, so quotient and remainder both have the sign of c, or are zero.
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), c.get_mpz_t(), divisor.get_mpz_t());
  if (mpz_sgn(r.get_mpz_t()) == 0 || mode == Rounding::down) return q;
  // Compares twice the remainder with the divisor, which finds the half without fractions. For 25
  // / 10 the quotient is 2 and the remainder 5, an exact tie: half_up goes to 3, half even stays
  // at 2. For 35 / 10 both go to 4, since 3 is odd.
  mpz_class twice = r * 2;
  const int half = mpz_cmpabs(twice.get_mpz_t(), divisor.get_mpz_t());
  bool away = false;
  if (mode == Rounding::half_up) {
    away = half >= 0;
  } else {
    away = half > 0 || (half == 0 && mpz_odd_p(q.get_mpz_t()));
  }
  if (away) {
    // The direction comes from c and not from q, because q may be zero: -7 / 10 truncates to 0 and
    // has to round to -1.
    if (mpz_sgn(c.get_mpz_t()) > 0) {
      q += 1;
    } else {
      q -= 1;
    }
  }
  return q;
}

// An exponent that a Decimal can carry, or an overflow.
int checked_exponent(long long e) {
  if (e > std::numeric_limits<int>::max() || e < std::numeric_limits<int>::min()) {
    throw ArithmeticError(kOverflow);
  }
  return static_cast<int>(e);
}

// The context step every arithmetic result goes through: at most 28 digits
// (half even), overflow refused, tiny results rounded to the smallest step,
// and the exponent of a zero kept within range.
Decimal finish(mpz_class c, long long e) {
  if (mpz_sgn(c.get_mpz_t()) == 0) {
    return Decimal(0, static_cast<int>(std::clamp(e, kEtiny, kEmax)));
  }
  // Digits below the smallest step cannot be kept. They are rounded off here, and a value that
  // vanishes becomes a zero at that step.
  if (e < kEtiny) {
    c = shift_right(c, kEtiny - e, Rounding::half_even);
    e = kEtiny;
    if (mpz_sgn(c.get_mpz_t()) == 0) return Decimal(0, static_cast<int>(kEtiny));
  }
  long long digits = digit_count(c);
  if (digits > kPrecision) {
    const long long k = digits - kPrecision;
    c = shift_right(c, k, Rounding::half_even);
    e += k;
    if (digit_count(c) > kPrecision) {  // 999…9 rounded up to 10^28
      // The coefficient is exactly 10^28 at this point, so dropping one zero loses nothing.
      c /= 10;
      e += 1;
    }
    digits = kPrecision;
  }
  // Checked after the rounding, since a carry can move the leading digit up by one place.
  if (e + digits - 1 > kEmax) throw ArithmeticError(kOverflow);
  return Decimal(std::move(c), static_cast<int>(e));
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Digits with underscores only between two digits; at least one digit.
bool is_digit_run(std::string_view text) {
  if (text.empty() || !is_digit(text.front()) || !is_digit(text.back())) return false;
  for (char ch : text) {
    if (!is_digit(ch) && ch != '_') return false;
  }
  return true;
}

// "NaN", "sNaN", "Infinity", "Inf" (any case), the NaNs with an optional
// payload of digits.
bool is_special_word(std::string_view word) {
  const std::string lower = ascii_lower(word);
  const std::string_view w = lower;
  if (w == "inf" || w == "infinity") return true;
  std::string_view rest;
  if (w.starts_with("snan")) {
    rest = w.substr(4);
  } else if (w.starts_with("nan")) {
    rest = w.substr(3);
  } else {
    return false;
  }
  return rest.empty() || is_digit_run(rest);
}

// Expects a magnitude without sign; the callers pass the absolute value.
void append_digits(std::string& out, const mpz_class& magnitude) {
  if (mpz_fits_ulong_p(magnitude.get_mpz_t())) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, mpz_get_ui(magnitude.get_mpz_t()));
    out.append(buf, res.ptr);
    return;
  }
  const size_t start = out.size();
  // Room for the estimated digits plus the sign and closing NUL that mpz_get_str may write. The
  // text is then cut to its real length, as the estimate can be one too large.
  out.resize(start + mpz_sizeinbase(magnitude.get_mpz_t(), 10) + 2);
  mpz_get_str(out.data() + start, 10, magnitude.get_mpz_t());
  out.resize(start + std::char_traits<char>::length(out.data() + start));
}

}  // namespace

// GMP's class has no constructor for long long. Where long is just as wide a cast does; elsewhere
// the value goes through its decimal text.
Decimal::Decimal(long long value) {
  if constexpr (sizeof(long) == sizeof(long long)) {
    coefficient_ = static_cast<long>(value);
  } else {
    coefficient_ = mpz_class(std::to_string(value));
  }
}

Decimal::Decimal(unsigned long long value) {
  if constexpr (sizeof(unsigned long) == sizeof(unsigned long long)) {
    coefficient_ = static_cast<unsigned long>(value);
  } else {
    coefficient_ = mpz_class(std::to_string(value));
  }
}

// Stores both parts as given, without rounding or a range check. `finish` relies on that, and so
// does out_of_range_stand_in, which builds values just outside the range on purpose.
Decimal::Decimal(mpz_class coefficient, int exponent)
    : coefficient_(std::move(coefficient)), exponent_(exponent) {}

namespace {

// A number of the syntax as read, before any range check.
struct ScannedNumber {
  bool negative = false;
  std::uint64_t small = 0;  // the coefficient while it fits 19 digits
  int significant = 0;      // digits after leading zeros
  std::string long_digits;  // the coefficient once it passes 19 digits
  long long exponent = 0;   // of the last digit
  // The exponent of the leading digit.
  long long adjusted() const { return exponent + std::max(significant, 1) - 1; }
  // Tests both ends: the last digit against the smallest step and the leading digit against the
  // largest exponent. A zero counts as one digit.
  bool in_range() const { return exponent >= kEtiny && adjusted() <= kEmax; }
};

Decimal::ParseStatus scan_number(std::string_view text, ScannedNumber& number) {
  text = trim_view(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    number.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return Decimal::ParseStatus::invalid;
  // A number may start with a point, as in .5. Anything else that is not a digit can at best be
  // one of the special words.
  if (!is_digit(text.front()) && text.front() != '.') {
    return is_special_word(text) ? Decimal::ParseStatus::not_finite : Decimal::ParseStatus::invalid;
  }

  // Mantissa: digits, at most one point, underscores between digits.
  size_t i = 0;
  const size_t n = text.size();
  long long fraction_digits = 0;
  bool seen_point = false;
  bool seen_digit = false;
  for (; i < n; ++i) {
    const char ch = text[i];
    if (is_digit(ch)) {
      seen_digit = true;
      // Counted before leading zeros are skipped, because those after the point still shift the
      // value: 0.05 has the single significant digit 5 and two fraction digits, giving 5 × 10^-2.
      if (seen_point) ++fraction_digits;
      if (number.significant == 0 && ch == '0') continue;
      if (number.significant < 19) {
        number.small = number.small * 10 + static_cast<std::uint64_t>(ch - '0');
      } else {
        // The 20th digit no longer fits, so the 19 gathered so far move to text once and further
        // digits are appended there. From then on `small` is out of date and must not be read.
        if (number.significant == 19) {
          char buf[24];
          auto res = std::to_chars(buf, buf + sizeof buf, number.small);
          number.long_digits.assign(buf, res.ptr);
        }
        number.long_digits.push_back(ch);
      }
      ++number.significant;
    } else if (ch == '_') {
      // Both neighbours must be digits, so 1_000 is read while 1__0, 1_.5 and a trailing
      // underscore are refused.
      if (i == 0 || !is_digit(text[i - 1]) || i + 1 >= n || !is_digit(text[i + 1])) {
        return Decimal::ParseStatus::invalid;
      }
    } else if (ch == '.') {
      if (seen_point) return Decimal::ParseStatus::invalid;
      seen_point = true;
    } else {
      break;
    }
  }
  // Refuses a lone point, or a point followed directly by an exponent.
  if (!seen_digit) return Decimal::ParseStatus::invalid;

  long long exponent = 0;
  if (i < n) {
    if (text[i] != 'e' && text[i] != 'E') return Decimal::ParseStatus::invalid;
    ++i;
    bool exponent_negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      exponent_negative = text[i] == '-';
      ++i;
    }
    const std::string_view run = text.substr(i);
    if (!is_digit_run(run)) return Decimal::ParseStatus::invalid;
    for (char ch : run) {
      if (ch == '_') continue;
      exponent = exponent * 10 + (ch - '0');
      // Holds the value at a ceiling, so that a long run of exponent digits cannot overflow the
      // integer.
      if (exponent > 10 * kTextExponentLimit) exponent = 10 * kTextExponentLimit;  // saturate
    }
    if (exponent_negative) exponent = -exponent;
  }
  // The point is folded into the exponent: 1.5e3 has one fraction digit and becomes 15 × 10^2.
  number.exponent = exponent - fraction_digits;
  return Decimal::ParseStatus::ok;
}

}  // namespace

// Reads without rounding: a text of more than 28 digits keeps them all until arithmetic passes the
// value through `finish`. `out` is written only when the status is ok.
Decimal::ParseStatus Decimal::try_parse(std::string_view text, Decimal& out) {
  ScannedNumber number;
  const ParseStatus status = scan_number(text, number);
  if (status != ParseStatus::ok) return status;
  // Only values within the context's range are read: beyond it a plain text
  // would run to millions of digits.
  if (!number.in_range()) return ParseStatus::invalid;

  mpz_class coefficient;
  if (number.significant <= 19) {
    if constexpr (sizeof(unsigned long) == sizeof(std::uint64_t)) {
      coefficient = static_cast<unsigned long>(number.small);
    } else {
      coefficient = mpz_class(std::to_string(number.small));
    }
  } else {
    coefficient.set_str(number.long_digits, 10);
  }
  if (number.negative) coefficient = -coefficient;
  // The cast cannot lose anything, because in_range has bounded the exponent from both sides.
  out = Decimal(std::move(coefficient), static_cast<int>(number.exponent));
  return ParseStatus::ok;
}

// Gives a value for text that is a well-formed number but lies outside the range try_parse
// accepts. A nonzero number becomes 1 with its sign, one place beyond the end it passed, so it
// still compares correctly with values inside the range. Text that parses normally, or is no
// number, gives nothing.
std::optional<Decimal> Decimal::out_of_range_stand_in(std::string_view text) {
  ScannedNumber number;
  if (scan_number(text, number) != ParseStatus::ok || number.in_range()) return std::nullopt;
  // A zero has no size to be out of range, just its exponent, so it remains a zero with that
  // exponent brought within bounds.
  if (number.significant == 0) return Decimal(0, static_cast<int>(std::clamp<long long>(number.exponent, kEtiny, kEmax)));
  const int sign = number.negative ? -1 : 1;
  if (number.adjusted() > kEmax) return Decimal(sign, static_cast<int>(kEmax + 1));
  if (number.adjusted() < kEtiny) return Decimal(sign, static_cast<int>(kEtiny - 1));
  return std::nullopt;  // in range, but with digits below the smallest step
}

// The throwing form of try_parse. A number outside the range arrives here as invalid and gets the
// same message as text that is no number.
Decimal Decimal::parse(std::string_view text) {
  Decimal out;
  switch (try_parse(text, out)) {
    case ParseStatus::ok:
      return out;
    case ParseStatus::not_finite:
      throw ArithmeticError(kNotFinite);
    case ParseStatus::invalid:
      break;
  }
  throw ArithmeticError(kNotANumber);
}

Decimal Decimal::from_double(double value) {
  if (!std::isfinite(value)) throw ArithmeticError(kNotFinite);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  Decimal out;
  if (try_parse(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), out) != ParseStatus::ok) {
    throw ArithmeticError(kNotANumber);
  }
  return out;
}

bool Decimal::is_integer() const {
  if (exponent_ >= 0 || is_zero()) return true;
  const long long places = -static_cast<long long>(exponent_);
  // More places than digits means a nonzero value below 1, such as 5 × 10^-3. Answering here also
  // avoids computing a huge power for a tiny value.
  if (places > digit_count(coefficient_)) return false;
  mpz_class scratch;
  // 200 × 10^-2 is whole because 100 divides 200; 250 × 10^-2 is not.
  return mpz_divisible_p(coefficient_.get_mpz_t(),
                         pow10(static_cast<unsigned long>(places), scratch).get_mpz_t()) != 0;
}

// The exponent of the leading digit: 150.5 is 1505 × 10^-1, which gives -1 + 4 - 1 = 2.
int Decimal::adjusted() const {
  return checked_exponent(static_cast<long long>(exponent_) + digit_count(coefficient_) - 1);
}

Decimal Decimal::operator-() const { return Decimal(-coefficient_, exponent_); }

Decimal Decimal::abs() const { return Decimal(::abs(coefficient_), exponent_); }

// Brings both operands to the lower exponent, adds the coefficients and lets `finish` round. Most
// of the code keeps that alignment from producing enormous coefficients when the exponents lie far
// apart.
Decimal operator+(const Decimal& a, const Decimal& b) {
  const long long ea = a.exponent_;
  const long long eb = b.exponent_;
  const long long low = std::min(ea, eb);
  if (a.is_zero() && b.is_zero()) return finish(0, low);
  if (a.is_zero() || b.is_zero()) {
    // The zero only lowers the exponent, and never by more than the
    // precision needs.
    const Decimal& other = a.is_zero() ? b : a;
    const long long eo = other.exponent_;
    // 5 + 0.00 becomes 500 × 10^-2 and prints as 5.00. The lower bound of 29 places below the
    // other operand stops a zero with a very low exponent from padding it without limit.
    const long long e = std::max(low, eo - kPrecision - 1);
    return finish(times_pow10(other.coefficient_, static_cast<unsigned long>(eo - e)), e);
  }
  // Align the operand with the higher exponent on the other. An operand far
  // below the last digit that can matter is replaced by a sticky unit at
  // that position, which rounds the same way and keeps the shift small.
  const bool a_high = ea >= eb;
  const Decimal& high = a_high ? a : b;
  const Decimal& low_op = a_high ? b : a;
  const long long high_digits = digit_count(high.coefficient_);
  // For 1 + 10^-50 the limit is -29. The small operand lies below it and is replaced by 1 ×
  // 10^-29, so the sum is 10^29 + 1 at that exponent and rounds to 1 followed by 27 decimal zeros.
  const long long limit = high.exponent_ + std::min<long long>(-1, high_digits - kPrecision - 2);
  mpz_class low_c = low_op.coefficient_;
  long long low_e = low_op.exponent_;
  if (digit_count(low_c) + low_e - 1 < limit) {
    // Just the sign is kept, so a tiny subtrahend still pulls the sum to the right side of a tie.
    low_c = sgn(low_c);
    low_e = limit;
  }
  mpz_class high_c = times_pow10(high.coefficient_, static_cast<unsigned long>(high.exponent_ - low_e));
  return finish(high_c + low_c, low_e);
}

Decimal operator-(const Decimal& a, const Decimal& b) { return a + (-b); }

// The product is exact before `finish` rounds it. The exponents add, so 1.20 × 3 is 360 × 10^-2
// and prints as 3.60.
Decimal operator*(const Decimal& a, const Decimal& b) {
  return finish(a.coefficient_ * b.coefficient_,
                static_cast<long long>(a.exponent_) + static_cast<long long>(b.exponent_));
}

// Scales the operands so that a whole-number division yields at least 29 digits, one more than the
// precision, and then lets `finish` round. Signs are set aside first and put back on the quotient.
Decimal operator/(const Decimal& a, const Decimal& b) {
  if (b.is_zero()) throw ArithmeticError(a.is_zero() ? kDivisionUndefined : kDivisionByZero);
  // The exponent an exact quotient should have if its digits allow it; trailing zeros are stripped
  // toward it further down.
  const long long ideal = static_cast<long long>(a.exponent_) - b.exponent_;
  if (a.is_zero()) return finish(0, ideal);
  const bool negative = (a.sign() < 0) != (b.sign() < 0);
  const mpz_class dividend = ::abs(a.coefficient_);
  const mpz_class divisor = ::abs(b.coefficient_);
  // Enough digits for 28 plus a rounding digit.
  const long long shift = digit_count(divisor) - digit_count(dividend) + kPrecision + 1;
  // Makes up for the scaling. For 1 / 3 the shift is 29, so the quotient is a run of 29 threes at
  // exponent -29, and `finish` keeps 28 of them.
  long long e = ideal - shift;
  mpz_class q, r;
  if (shift >= 0) {
    mpz_class scaled = times_pow10(dividend, static_cast<unsigned long>(shift));
    mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), scaled.get_mpz_t(), divisor.get_mpz_t());
  } else {
    // The dividend is already longer than needed, so the divisor is scaled up instead. The
    // quotient then stays short, and the remainder still tells whether digits were lost.
    mpz_class scaled = times_pow10(divisor, static_cast<unsigned long>(-shift));
    mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), dividend.get_mpz_t(), scaled.get_mpz_t());
  }
  // With a remainder left, a final 5 really lies above the half and a final 0 above a whole step.
  // Adding one moves them to 6 and 1, so that half-even rounding sees which side they are on.
  if (mpz_sgn(r.get_mpz_t()) != 0) {
    // Inexact: make sure a last digit of 0 or 5 is not mistaken for an exact tie.
    if (mpz_divisible_ui_p(q.get_mpz_t(), 5)) q += 1;
  } else {
    // Exact: come as close to the ideal exponent as the digits allow.
    while (e < ideal && mpz_divisible_ui_p(q.get_mpz_t(), 10)) {
      // 6 / 2 arrives as 3 followed by 29 zeros and is cut back to 3 at exponent 0. 1 / 4 stops at
      // 25 × 10^-2, where no zero is left to drop.
      q /= 10;
      ++e;
    }
  }
  if (negative) q = -q;
  return finish(std::move(q), e);
}

// Compares by value: first the signs, then the place of the leading digit, and the coefficients
// when those agree. Very different magnitudes are thus told apart without scaling either one.
std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  const int sa = a.sign();
  const int sb = b.sign();
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::strong_ordering::equal;
  const long long adj_a = static_cast<long long>(a.exponent_) + digit_count(a.coefficient_);
  const long long adj_b = static_cast<long long>(b.exponent_) + digit_count(b.coefficient_);
  if (adj_a != adj_b) {
    // Same sign: the longer magnitude is further from zero.
    return sa > 0 ? adj_a <=> adj_b : adj_b <=> adj_a;
  }
  // Same leading position: the exponents differ by at most the digit counts.
  int c = 0;
  if (a.exponent_ == b.exponent_) {
    c = mpz_cmp(a.coefficient_.get_mpz_t(), b.coefficient_.get_mpz_t());
  } else if (a.exponent_ > b.exponent_) {
    // 1.5 and 1.50 share a leading place; 15 is scaled to 150 and the two are equal.
    mpz_class scaled = times_pow10(a.coefficient_, static_cast<unsigned long>(a.exponent_ - b.exponent_));
    c = mpz_cmp(scaled.get_mpz_t(), b.coefficient_.get_mpz_t());
  } else {
    mpz_class scaled = times_pow10(b.coefficient_, static_cast<unsigned long>(b.exponent_ - a.exponent_));
    c = mpz_cmp(a.coefficient_.get_mpz_t(), scaled.get_mpz_t());
  }
  return c <=> 0;
}

// Values that print differently, such as 1.5 and 1.50, are equal here.
bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == std::strong_ordering::equal; }

// Takes just the exponent of `quantum`; its coefficient plays no part. The result has exactly that
// exponent, zeros included, and a result that needs too many digits is an error, where `finish`
// would have rounded it.
Decimal Decimal::quantize(const Decimal& quantum, Rounding rounding) const {
  const long long target = quantum.exponent_;
  if (target < kEtiny || target > kEmax) throw ArithmeticError(kQuantizeExponent);
  if (is_zero()) return Decimal(0, static_cast<int>(target));
  const long long adj = static_cast<long long>(exponent_) + digit_count(coefficient_) - 1;
  // Counts the digits the result would need before doing any work, so a far too fine target is
  // refused without building a huge coefficient.
  if (adj > kEmax || adj - target + 1 > kPrecision) throw ArithmeticError(kQuantizeTooLong);
  mpz_class c;
  if (target <= exponent_) {
    c = times_pow10(coefficient_, static_cast<unsigned long>(exponent_ - target));
  } else {
    c = shift_right(coefficient_, target - exponent_, rounding);
  }
  // Rounding can still carry into a new digit, as 9.99 to one place gives 10.0. With 28 nines that
  // makes one digit too many.
  if (digit_count(c) > kPrecision) throw ArithmeticError(kQuantizeTooLong);
  return Decimal(std::move(c), static_cast<int>(target));
}

Decimal Decimal::round_places(int places, Rounding rounding) const {
  // Two places become the exponent -2. Negative places round to the left of the point, so -3
  // rounds to thousands.
  return quantize(Decimal(1, checked_exponent(-static_cast<long long>(places))), rounding);
}

Decimal Decimal::trimmed() const {
  if (is_zero()) return Decimal();
  mpz_class c = coefficient_;
  int e = exponent_;
  // Stops at exponent 0, so only zeros after the point go: 1.500 becomes 1.5 and 1500 stays as it
  // is.
  while (e < 0 && mpz_divisible_ui_p(c.get_mpz_t(), 10)) {
    mpz_divexact_ui(c.get_mpz_t(), c.get_mpz_t(), 10);
    ++e;
  }
  return Decimal(std::move(c), e);
}

// Writes plain digits without an exponent, keeping trailing zeros. The integer coefficient has no
// negative zero, so a zero carries no minus sign.
std::string Decimal::to_string() const {
  std::string digits;
  append_digits(digits, ::abs(coefficient_));
  std::string out;
  if (sign() < 0) out.push_back('-');
  if (exponent_ >= 0) {
    out += digits;
    // A zero with a positive exponent prints as a single 0.
    if (!is_zero()) out.append(static_cast<size_t>(exponent_), '0');
    return out;
  }
  const size_t places = static_cast<size_t>(-static_cast<long long>(exponent_));
  // 1505 with one place splits into 150 and 5. With 5 and three places there is nothing before the
  // point, so two zeros fill the gap and the text is 0.005.
  if (digits.size() > places) {
    out.append(digits, 0, digits.size() - places);
    out.push_back('.');
    out.append(digits, digits.size() - places, std::string::npos);
  } else {
    out += "0.";
    out.append(places - digits.size(), '0');
    out += digits;
  }
  return out;
}

// Hands the exact value as text to from_chars, which picks the nearest double. Computing
// coefficient times power in floating point would round more than once.
double Decimal::to_double() const {
  if (is_zero()) return 0.0;
  std::string text;
  if (sign() < 0) text.push_back('-');
  append_digits(text, ::abs(coefficient_));
  text.push_back('e');
  text += std::to_string(exponent_);
  double value = 0.0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports too large and too small alike and leaves `value` unchanged, so the leading
  // exponent decides between infinity and zero.
  if (res.ec == std::errc::result_out_of_range) {
    const double magnitude = adjusted() > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return sign() < 0 ? -magnitude : magnitude;
  }
  return value;
}

std::optional<std::int64_t> Decimal::to_int64() const {
  if (!is_integer()) return std::nullopt;
  if (is_zero()) return 0;
  // From 10^19 on nothing fits in 64 bits, so this returns before a large power is built. Values
  // of 19 digits may still be too large and are left to the check at the end.
  if (adjusted() > 18) return std::nullopt;
  mpz_class whole;
  if (exponent_ >= 0) {
    whole = times_pow10(coefficient_, static_cast<unsigned long>(exponent_));
  } else {
    mpz_class scratch;
    // Exact, because is_integer has already shown that the power divides the coefficient.
    whole = coefficient_ / pow10(static_cast<unsigned long>(-static_cast<long long>(exponent_)), scratch);
  }
  if (!mpz_fits_slong_p(whole.get_mpz_t())) return std::nullopt;
  return static_cast<std::int64_t>(mpz_get_si(whole.get_mpz_t()));
}

std::ostream& operator<<(std::ostream& out, const Decimal& value) { return out << value.to_string(); }

// Keeps the zeros that fill up the places: 7.2 at two places is 7.20. It throws when the rounded
// value needs more digits than `quantize` allows.
std::string fixed_text(const Decimal& value, int places, Rounding rounding) {
  return value.round_places(places, rounding).to_string();
}

std::string money_text(const Decimal& value) { return fixed_text(value, 2); }

std::string ratio_text(const Decimal& value) { return fixed_text(value, 6); }

// Rounds to `places` first and then drops trailing zeros, so the places are an upper limit: with
// two, 2.50 gives 2.5 and 3.00 gives 3.
std::string trimmed_text(const Decimal& value, int places) {
  if (places < 1) throw std::invalid_argument("trimmed_text needs at least one decimal place");
  std::string text = fixed_text(value, places);
  const size_t point = text.find('.');
  if (point == std::string::npos) return text;
  size_t end = text.size();
  while (end > point + 1 && text[end - 1] == '0') --end;
  // Nothing but the point is left after the whole part, so it goes too.
  if (end == point + 1) --end;
  text.resize(end);
  return text;
}

}  // namespace marrowkit::core
