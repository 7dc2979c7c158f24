/*
 * Turns loosely typed input into normalized tickers, bounded decimals, whole numbers, dates and
 * trade terms, or refuses it with an error that names the field. The Json overloads sort out the
 * kind of value first and pass the result to the overload for text, decimals or dates, where the
 * actual rules sit, so both ways in obey the same rules. Bad input ends in refuse, which throws
 * FinancialValidationError; money and decimal_text throw ArithmeticError instead, and local_day
 * throws InvalidValueError, since those have no field to name. Numbers stay exact decimals or big
 * integers, with a double used for comparison or for a caller that asks for one. Days are worked
 * out in the local zone through the C runtime.
 */
#include "marrowkit/app/validation.h"
#include "marrowkit/core/text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }


namespace marrowkit::app {

// A coefficient and a power of ten: 1 and -2 give 0.01, the step to which money rounds.
const Decimal MONEY_QUANTUM(1, -2);
// 0.0001, so amounts quantized with it, fees among them, keep four decimal places.
const Decimal PRICE_QUANTUM(1, -4);
const Decimal MAX_PRICE(1000000000);
const Decimal MAX_QUANTITY(1000000000);
// The limit is inclusive: decimal_value refuses only what is greater, so a fee of exactly
// 1000000000 passes.
const Decimal MAX_FEES(1000000000);

namespace {

using namespace std::chrono;

// Being noreturn matters to the callers: functions such as validate_instrument end in this call
// without a return statement, and switch cases that end in it need no break.
[[noreturn]] void refuse(std::string_view field, std::string_view message) {
  throw FinancialValidationError(std::string(field), std::string(message));
}

// Compares with the ASCII range directly, so the result does not depend on the locale and bytes of
// multi-byte characters are never digits.
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_upper(char ch) { return ch >= 'A' && ch <= 'Z'; }

// The text of an identifier-like value: text as it is, null as empty text,
// nothing for any other kind.
std::optional<std::string_view> text_of(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_string();
    return std::string_view(s.data(), s.size());
  }
  // Null becomes empty text, which the patterns then refuse, so a null and a blank field get the
  // same message.
  if (value.is_null()) return std::string_view();
  return std::nullopt;
}

// ^[A-Z][A-Z0-9.\-]{0,11}$
bool matches_ticker(std::string_view text) {
  // The empty check has to come first, since front() on an empty view is undefined. BRK.B passes;
  // 9A fails on its first character.
  if (text.empty() || text.size() > 12 || !is_upper(text.front())) return false;
  for (char ch : text.substr(1)) {
    if (!is_upper(ch) && !is_digit(ch) && ch != '.' && ch != '-') return false;
  }
  return true;
}

// ^[A-Z0-9]{2,12}$
bool matches_crypto_symbol(std::string_view text) {
  // Unlike a ticker, a symbol may start with a digit but may not contain a dot or a dash, and a
  // single character is too short.
  if (text.size() < 2 || text.size() > 12) return false;
  for (char ch : text) {
    if (!is_upper(ch) && !is_digit(ch)) return false;
  }
  return true;
}

// The decimal reading of a value's text form.
Decimal::ParseStatus read_decimal(const Json& value, Decimal& out) {
  // Reports a status and does not throw, so each caller can choose its own error: decimal_value
  // names a field, and numeric_or_throw raises an ArithmeticError.
  switch (value.kind()) {
    case boost::json::kind::string: {
      const std::string_view text(value.get_string().data(), value.get_string().size());
      const Decimal::ParseStatus status = Decimal::try_parse(text, out);
      // Only the invalid status gets a second look. Text that was read, or that was recognized as
      // not finite, is answered at once.
      if (status != Decimal::ParseStatus::invalid) return status;
      // A number beyond the range of the context (1e1000000) is still a
      // number: it is refused by the bound it breaks, not as unreadable.
      if (auto stand_in = Decimal::out_of_range_stand_in(text)) {
        out = std::move(*stand_in);
        return Decimal::ParseStatus::ok;
      }
      return status;
    }
    // Integers are taken over exactly, without passing through a double, which would change large
    // values such as 9007199254740993.
    case boost::json::kind::int64:
      out = Decimal(static_cast<long long>(value.get_int64()));
      return Decimal::ParseStatus::ok;
    case boost::json::kind::uint64:
      out = Decimal(static_cast<unsigned long long>(value.get_uint64()));
      return Decimal::ParseStatus::ok;
    case boost::json::kind::double_: {
      const double d = value.get_double();
      // JSON text has no form for NaN or infinity, but a Json value built in code can hold one.
      if (!std::isfinite(d)) return Decimal::ParseStatus::not_finite;
      out = Decimal::from_double(d);
      return Decimal::ParseStatus::ok;
    }
    default:
      return Decimal::ParseStatus::invalid;  // bool, null, object, array
  }
}

// What a caller of money or decimal_text passed when it was not a finite
// number (a programming error of that caller).
constexpr std::string_view NOT_FINITE_ARGUMENT = "not a finite number: NaN or infinity";
constexpr std::string_view NOT_A_NUMBER_ARGUMENT = "not a number";

// The strict reading behind money and decimal_text for Json values. A flag, a null, an object or
// an array ends as "not a number", just like unreadable text.
Decimal numeric_or_throw(const Json& value) {
  Decimal out;
  switch (read_decimal(value, out)) {
    case Decimal::ParseStatus::ok:
      return out;
    case Decimal::ParseStatus::not_finite:
      throw ArithmeticError(std::string(NOT_FINITE_ARGUMENT));
    case Decimal::ParseStatus::invalid:
      break;
  }
  throw ArithmeticError(std::string(NOT_A_NUMBER_ARGUMENT));
}

// 1000000 → "1,000,000".
std::string grouped(std::int64_t value) {
  // The sign is removed from the text and not by negating the number, because the smallest 64-bit
  // value has no positive counterpart.
  std::string digits = std::to_string(value);
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.erase(0, 1);
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A comma goes before a digit when the digits still to come, this one included, are a multiple
    // of three. For 1000000 that is at index 1 with six left and at index 4 with three left.
    if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return negative ? "-" + out : out;
}

// Text that is an optional sign and digits (underscores only between
// digits), white space around allowed: the digits, sign included, without
// underscores. Nothing otherwise.
std::optional<std::string> integer_text(std::string_view text) {
  text = trim_view(text);
  std::string out;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    // A plus sign is accepted but not copied, because neither std::from_chars nor the GMP text
    // constructor takes one.
    if (text.front() == '-') out.push_back('-');
    text.remove_prefix(1);
  }
  // Requiring a digit at both ends also keeps the underscore check below inside the text, since an
  // underscore can then never be first or last.
  if (text.empty() || !is_digit(text.front()) || !is_digit(text.back())) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (is_digit(ch)) {
      out.push_back(ch);
    } else if (ch == '_') {
      // Each underscore needs a digit on both sides: 1_000 becomes 1000, while 1__0 is refused at
      // its first underscore.
      if (!is_digit(text[i - 1]) || !is_digit(text[i + 1])) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The nearest double of integer text (correctly rounded); infinity beyond range.
double integer_text_to_double(const std::string& digits) {
  double d = 0.0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  // std::from_chars leaves d unchanged when the value is out of range, so without this branch a
  // number with 400 digits would come back as 0. The infinity makes checked_whole refuse it.
  if (res.ec == std::errc::result_out_of_range) {
    return digits.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  return d;
}

// The common tail of positive_int: the whole number, and the double that
// the same value gives, must agree; then the bounds.
std::int64_t checked_whole(const mpz_class& whole, double as_double, std::string_view field,
                           std::int64_t maximum) {
  // Finiteness is tested before the comparison. The comparison rejects fractions, where 2.5
  // arrives as 2 and 2.5, and also integers a double cannot hold: 9007199254740993 becomes
  // 9007199254740992 as a double and is refused as not whole, even though it is.
  if (!std::isfinite(as_double) || mpz_cmp_d(whole.get_mpz_t(), as_double) != 0 ||
      sgn(whole) <= 0) {
    refuse(field, WHOLE_NUMBER_MESSAGE);
  }
  // The fit test has to stand before mpz_get_si, which would otherwise answer only the low bits of
  // a larger number. A value that does not fit gets the same message as one above the maximum.
  if (!mpz_fits_slong_p(whole.get_mpz_t()) || mpz_get_si(whole.get_mpz_t()) > maximum) {
    refuse(field, std::string(NO_MORE_THAN_PREFIX) + grouped(maximum) + ".");
  }
  return static_cast<std::int64_t>(mpz_get_si(whole.get_mpz_t()));
}

// mpz_class has no constructor for long long. Where long is just as wide a cast is exact;
// elsewhere the value travels as decimal text so that no bits are lost.
mpz_class mpz_of(long long value) {
  if constexpr (sizeof(long) == sizeof(long long)) {
    return mpz_class(static_cast<long>(value));
  } else {
    return mpz_class(std::to_string(value));
  }
}

// The unsigned twin, needed because values above the signed 64-bit range would turn negative in
// the overload above.
mpz_class mpz_of(unsigned long long value) {
  if constexpr (sizeof(unsigned long) == sizeof(unsigned long long)) {
    return mpz_class(static_cast<unsigned long>(value));
  } else {
    return mpz_class(std::to_string(value));
  }
}

// The whole part of a decimal (fraction dropped toward zero); only called
// for values a double can hold, so the power stays small.
mpz_class whole_part(const Decimal& value) {
  const int e = value.exponent();
  // With no digits after the point, the value is the coefficient with e zeros appended: 12 with
  // exponent 3 is 12000.
  if (e >= 0) {
    mpz_class p;
    mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(e));
    return value.coefficient() * p;
  }
  // Also avoids work: a tiny value with a very large negative exponent returns here, before its
  // power of ten would be built.
  if (value.adjusted() < 0) return 0;  // |value| < 1
  mpz_class p;
  // Widened before the sign is changed, since negating the smallest int would overflow.
  mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(-static_cast<long long>(e)));
  mpz_class q;
  // Division that truncates toward zero: 2.5 is 25 with exponent -1, so 25 / 10 gives 2.
  // checked_whole then compares 2 with the double 2.5 and refuses it.
  mpz_tdiv_q(q.get_mpz_t(), value.coefficient().get_mpz_t(), p.get_mpz_t());
  return q;
}

// ---- ISO 8601 dates and date-times -------------------------------------

// n digits at text[pos...] as a number, or -1.
int digits_at(std::string_view text, size_t pos, size_t n) {
  // The length is tested before any character is read, so callers may ask at or near the end of
  // the text and simply get -1. No sign is accepted, so -1 cannot be a parsed number.
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(text[i])) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

std::optional<Date> calendar_date(int y, int m, int d) {
  // The ranges are checked while the numbers are still ints, before the casts to unsigned below.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return std::nullopt;
  const Date day{year{y}, month{static_cast<unsigned>(m)}, std::chrono::day{static_cast<unsigned>(d)}};
  // Catches what the ranges let through, such as 30 February, or 29 February outside a leap year.
  if (!day.ok()) return std::nullopt;
  return day;
}

// Day `day_of_week` (1 = Monday) of ISO week `week` of ISO year `y`.
std::optional<Date> week_date(int y, int week, int day_of_week) {
  if (y < 1 || y > 9999 || week < 1 || week > 53 || day_of_week < 1 || day_of_week > 7) return std::nullopt;
  // 4 January lies in ISO week 1 of its year by definition, so stepping back to its Monday finds
  // the start of the week count. In 2020 it was a Saturday (6), and five days back gives 30
  // December 2019.
  const sys_days jan4{year{y} / January / 4};
  const unsigned iso_jan4 = weekday{jan4}.iso_encoding();
  const sys_days week1_monday = jan4 - days{iso_jan4 - 1};
  if (week == 53) {
    // Week 53 exists only when its Thursday still falls in the same year.
    const Date thursday{week1_monday + days{52 * 7 + 3}};
    // For 2020 the Thursday is 31 December 2020, so week 53 exists; for a year with 52 weeks it
    // falls in January of the next year and the date is refused.
    if (static_cast<int>(thursday.year()) != y) return std::nullopt;
  }
  // The result may lie in a neighbouring calendar year: 2020-W53-5 is 1 January 2021.
  const Date day{week1_monday + days{(week - 1) * 7 + (day_of_week - 1)}};
  // A valid week can still run past the last year allowed: 9999-W52-6 would be 1 January 10000.
  if (static_cast<int>(day.year()) < 1 || static_cast<int>(day.year()) > 9999) return std::nullopt;
  return day;
}

// The length of the ISO date at the start of text, and the date; the forms
// YYYY-MM-DD, YYYYMMDD, YYYY-Www-D, YYYY-Www, YYYYWwwD, YYYYWww.
std::optional<std::pair<Date, size_t>> leading_date(std::string_view text, bool whole) {
  const int y = digits_at(text, 0, 4);
  // Seven characters is the shortest form, YYYYWww. The check also makes it valid to read the
  // characters at positions 4 and 5 below.
  if (y < 0 || text.size() < 7) return std::nullopt;
  // With whole set, the date has to use up the entire text. Without it, the length tells
  // parse_iso_datetime where the time begins.
  auto finish = [&](std::optional<Date> day, size_t length) -> std::optional<std::pair<Date, size_t>> {
    if (!day || (whole && length != text.size())) return std::nullopt;
    return std::make_pair(*day, length);
  };
  if (text[4] == '-') {
    if (text[5] == 'W') {
      const int w = digits_at(text, 6, 2);
      if (w < 0) return std::nullopt;
      if (text.size() > 8 && text[8] == '-') {
        const int d = digits_at(text, 9, 1);
        if (d < 0) return std::nullopt;
        return finish(week_date(y, w, d), 10);
      }
      // A week without a day stands for its Monday.
      return finish(week_date(y, w, 1), 8);
    }
    const int m = digits_at(text, 5, 2);
    // The second dash is required, so a mix such as 2024-0115 is refused.
    if (m < 0 || text.size() < 10 || text[7] != '-') return std::nullopt;
    const int d = digits_at(text, 8, 2);
    if (d < 0) return std::nullopt;
    return finish(calendar_date(y, m, d), 10);
  }
  if (text[4] == 'W') {
    const int w = digits_at(text, 5, 2);
    if (w < 0) return std::nullopt;
    // In the compact form a digit right after the week is taken as the day: 2024W033 is day 3 of
    // week 3, while 2024W03 is its Monday.
    if (text.size() > 7 && is_digit(text[7])) return finish(week_date(y, w, text[7] - '0'), 8);
    return finish(week_date(y, w, 1), 7);
  }
  // The compact date needs all eight digits; for seven, the two-digit day runs past the end and
  // gives -1.
  const int m = digits_at(text, 4, 2);
  const int d = digits_at(text, 6, 2);
  if (m < 0 || d < 0) return std::nullopt;
  return finish(calendar_date(y, m, d), 8);
}

// A fraction of a second: one or more digits, kept to microseconds.
std::optional<long> fraction_at(std::string_view text, size_t& pos) {
  // No separator means a fraction of zero, which is a valid answer. Nothing is answered only when
  // a dot or comma has no digit after it.
  if (pos >= text.size() || (text[pos] != '.' && text[pos] != ',')) return 0L;
  ++pos;
  const size_t start = pos;
  long micros = 0;
  int kept = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    // Digits after the sixth are read past but dropped, so the value is cut and not rounded:
    // .1234567 gives 123456.
    if (kept < 6) {
      micros = micros * 10 + (text[pos] - '0');
      ++kept;
    }
    ++pos;
  }
  if (pos == start) return std::nullopt;
  // Fills up to six places, so .5 counts as 500000 microseconds and not as 5.
  for (; kept < 6; ++kept) micros *= 10;
  return micros;
}

// HH[:MM[:SS[.f]]] or HH[MM[SS[.f]]]: the time of day in microseconds.
std::optional<long long> clock_time_at(std::string_view text, size_t& pos) {
  const int h = digits_at(text, pos, 2);
  if (h < 0 || h > 23) return std::nullopt;
  pos += 2;
  int m = 0;
  int s = 0;
  long micros = 0;
  // Decided once, at the first character after the hour, and kept for the whole time. For 10:3045
  // or 1030:45 the reading stops before the rest, which parse_iso_datetime then refuses.
  const bool extended = pos < text.size() && text[pos] == ':';
  // Reads one two-digit part and moves pos past it only on success. In the extended form the colon
  // before it is required.
  auto field = [&](int& out, int limit) -> bool {
    const size_t at = extended ? pos + 1 : pos;
    if (extended && (pos >= text.size() || text[pos] != ':')) return false;
    const int v = digits_at(text, at, 2);
    if (v < 0) return false;
    if (v > limit) return false;
    out = v;
    pos = at + 2;
    return true;
  };
  const bool more_minutes = extended || digits_at(text, pos, 2) >= 0;
  if (more_minutes) {
    if (!field(m, 59)) return std::nullopt;
    const bool more_seconds = extended ? (pos < text.size() && text[pos] == ':')
                                       : digits_at(text, pos, 2) >= 0;
    if (more_seconds) {
      // The limit is 59, so a leap second written as 60 is refused.
      if (!field(s, 59)) return std::nullopt;
      auto f = fraction_at(text, pos);
      if (!f) return std::nullopt;
      micros = *f;
    }
  }
  // 10:30:15.5 gives 37815 seconds and thus 37815500000 microseconds. The hour is widened first so
  // that the whole sum is done in 64 bits.
  return ((static_cast<long long>(h) * 60 + m) * 60 + s) * 1'000'000LL + micros;
}

struct ParsedMoment {
  Date day;
  long long time_of_day_us = 0;
  // Absent when the text named no offset, which is not the same as an offset of zero: local_day
  // then keeps the written day and does no conversion.
  std::optional<long long> offset_us;  // east of UTC
};

std::optional<ParsedMoment> parse_iso_datetime(std::string_view text) {
  auto date_part = leading_date(text, false);
  if (!date_part) return std::nullopt;
  ParsedMoment moment;
  moment.day = date_part->first;
  size_t pos = date_part->second;
  // A date on its own is accepted as a moment at midnight without an offset.
  if (pos >= text.size()) return moment;
  const char separator = text[pos];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  ++pos;
  auto time = clock_time_at(text, pos);
  if (!time) return std::nullopt;
  moment.time_of_day_us = *time;
  if (pos == text.size()) return moment;
  const char sign = text[pos];
  // The letter Z is not known here; local_day rewrites it as +00:00 before calling.
  if (sign != '+' && sign != '-') return std::nullopt;
  ++pos;
  // The offset is read by the same rules as a time of day, so +05:30, +0530 and +05 all work, and
  // an hour above 23 is refused.
  auto offset = clock_time_at(text, pos);
  // Anything left after the offset makes the whole text invalid.
  if (!offset || pos != text.size()) return std::nullopt;
  moment.offset_us = sign == '-' ? -*offset : *offset;
  return moment;
}

// The local date in the zone that TZ names (an IANA name, with or without a
// leading colon, or a POSIX rule), else in the system zone. The C runtime
// reads only that one zone's file, and again only when TZ has changed
// (tzset), never the whole zone database.
Date c_runtime_local_date(SysTime moment) {
  // Rounds down and not toward zero, so half a second before the epoch belongs to second -1.
  // Truncating would give 0, which in UTC is already the next day.
  const auto seconds_since = std::chrono::floor<seconds>(moment.time_since_epoch()).count();
  const std::time_t t = static_cast<std::time_t>(seconds_since);
  ::tzset();
  std::tm local{};
  // localtime_r writes into the buffer of this call, so threads do not share a result. Unlike
  // localtime it need not look at TZ itself, which is why tzset runs first. It answers null when
  // the year does not fit.
  if (localtime_r(&t, &local) == nullptr) {
    throw InvalidValueError(std::string(MOMENT_MESSAGE));
  }
  // The C structure counts years from 1900 and months from 0.
  return Date{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
              std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

Date zoned_date(SysTime moment) { return c_runtime_local_date(moment); }

}  // namespace

// ---- identifiers --------------------------------------------------------

std::string normalize_ticker(std::string_view value) {
  // Trimming and upper-casing come before the check, so " brk.b " is accepted and answered as
  // BRK.B.
  std::string text = ascii_upper(trim_view(value));
  if (!matches_ticker(text)) refuse("ticker", TICKER_MESSAGE);
  return text;
}

// Building a string_view from a null pointer is undefined, so null is turned into empty text,
// which is then refused as a ticker.
std::string normalize_ticker(const char* value) {
  return normalize_ticker(std::string_view(value ? value : ""));
}

// A number or flag is refused here and not turned into text, so a JSON 123 cannot pass as an
// identifier.
std::string normalize_ticker(const Json& value) {
  auto text = text_of(value);
  if (!text) refuse("ticker", TICKER_MESSAGE);
  return normalize_ticker(*text);
}

// Works like the ticker version, but reports the field symbol and applies the symbol pattern.
std::string normalize_crypto_symbol(std::string_view value) {
  std::string text = ascii_upper(trim_view(value));
  if (!matches_crypto_symbol(text)) refuse("symbol", CRYPTO_SYMBOL_MESSAGE);
  return text;
}

std::string normalize_crypto_symbol(const char* value) {
  return normalize_crypto_symbol(std::string_view(value ? value : ""));
}

std::string normalize_crypto_symbol(const Json& value) {
  auto text = text_of(value);
  if (!text) refuse("symbol", CRYPTO_SYMBOL_MESSAGE);
  return normalize_crypto_symbol(*text);
}

// ---- amounts ------------------------------------------------------------

Decimal decimal_value(const Decimal& value, std::string_view field, const DecimalBounds& bounds) {
  const std::string_view too_small =
      bounds.allow_zero ? ZERO_OR_GREATER_MESSAGE : GREATER_THAN_ZERO_MESSAGE;
  // Both limits are tested on the amount as given, before rounding, so 1000000000.00001 is refused
  // against a maximum of 1000000000 although it would round to it.
  if (value < bounds.minimum || (!bounds.allow_zero && value.is_zero())) refuse(field, too_small);
  if (value > bounds.maximum) {
    refuse(field, std::string(NO_GREATER_THAN_PREFIX) + bounds.maximum.to_string() + ".");
  }
  // Halves round up: with a step of 0.0001, 0.00005 becomes 0.0001. 0.00004 becomes zero, which
  // the next check refuses unless zero is allowed.
  Decimal rounded = value.quantize(bounds.quantum, Rounding::half_up);
  // A positive amount below half a step would come back as zero.
  if (!bounds.allow_zero && rounded.is_zero()) refuse(field, GREATER_THAN_ZERO_MESSAGE);
  return rounded;
}

Decimal decimal_value(const Json& value, std::string_view field, const DecimalBounds& bounds) {
  if (value.is_bool()) refuse(field, NUMERIC_VALUE_MESSAGE);
  Decimal number;
  switch (read_decimal(value, number)) {
    case Decimal::ParseStatus::ok:
      break;
    // refuse does not return, so this case cannot run on into the next one.
    case Decimal::ParseStatus::not_finite:
      refuse(field, NOT_FINITE_MESSAGE);
    case Decimal::ParseStatus::invalid:
      refuse(field, NUMERIC_VALUE_MESSAGE);
  }
  return decimal_value(number, field, bounds);
}

// Gives other code the same reading of a Json number without bounds, rounding or an exception; the
// caller has to look at the status before using out.
Decimal::ParseStatus read_json_decimal(const Json& value, Decimal& out) {
  return read_decimal(value, out);
}

std::int64_t positive_int(const Json& value, std::string_view field, std::int64_t maximum) {
  switch (value.kind()) {
    case boost::json::kind::int64: {
      const long long v = value.get_int64();
      // The cast may round a large integer, and checked_whole notices this because it still has
      // the exact value beside it.
      return checked_whole(mpz_of(v), static_cast<double>(v), field, maximum);
    }
    case boost::json::kind::uint64: {
      const unsigned long long v = value.get_uint64();
      return checked_whole(mpz_of(v), static_cast<double>(v), field, maximum);
    }
    case boost::json::kind::double_: {
      const double d = value.get_double();
      // Has to come before the big integer is built, since GMP cannot convert NaN or infinity.
      if (!std::isfinite(d)) refuse(field, WHOLE_NUMBER_MESSAGE);
      return checked_whole(mpz_class(std::trunc(d)), d, field, maximum);
    }
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      // Text has to be written as an integer: "5.0" and "1e3" are refused, although the JSON
      // number 5.0 is accepted as 5.
      auto digits = integer_text(std::string_view(s.data(), s.size()));
      if (!digits) refuse(field, WHOLE_NUMBER_MESSAGE);
      // The explicit base matters: with the default base GMP would read "010" as octal 8 and not
      // as 10.
      return checked_whole(mpz_class(*digits, 10), integer_text_to_double(*digits), field, maximum);
    }
    default:
      refuse(field, WHOLE_NUMBER_MESSAGE);  // bool, null, object, array
  }
}

std::int64_t positive_int(const Decimal& value, std::string_view field, std::int64_t maximum) {
  // The finite double also guards whole_part, which would otherwise have to build an enormous
  // power of ten for a value with a huge exponent.
  const double d = value.to_double();
  if (!std::isfinite(d)) refuse(field, WHOLE_NUMBER_MESSAGE);
  return checked_whole(whole_part(value), d, field, maximum);
}

Decimal nonnegative_fees(const Json& value, std::string_view field) {
  // Zero is allowed, so a fee below half a step, such as 0.00004, is accepted and rounds to zero.
  return decimal_value(value, field, DecimalBounds{0, MAX_FEES, true, PRICE_QUANTUM});
}

// ---- dates --------------------------------------------------------------

std::optional<Date> parse_iso_date(std::string_view text) {
  // The date must fill the text, so one followed by a time, or with spaces around it, is not
  // accepted.
  auto parsed = leading_date(text, true);
  if (!parsed) return std::nullopt;
  return parsed->first;
}

std::string validate_expiry(Date value, bool allow_past, const Clock& clock) {
  // A Date can hold a day that does not exist, so it is checked before it is converted for the
  // comparison below.
  if (!value.ok() || static_cast<int>(value.year()) < 1 || static_cast<int>(value.year()) > 9999) {
    refuse("expiry", EXPIRY_MESSAGE);
  }
  // An expiry of today is still accepted. Today is the day in the local zone, taken from the clock
  // passed in.
  if (!allow_past && sys_days{value} < sys_days{local_today(clock)}) refuse("expiry", PAST_EXPIRY_MESSAGE);
  return iso_date(value);
}

std::string validate_expiry(const Json& value, bool allow_past, const Clock& clock) {
  // Null and numbers get the same refusal as unreadable text; there is no default expiry.
  if (!value.is_string()) refuse("expiry", EXPIRY_MESSAGE);
  const auto& s = value.get_string();
  auto day = parse_iso_date(std::string_view(s.data(), s.size()));
  if (!day) refuse("expiry", EXPIRY_MESSAGE);
  return validate_expiry(*day, allow_past, clock);
}

// ---- instruments, sides, multipliers ------------------------------------

std::string validate_instrument(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_string();
    std::string text = ascii_lower(trim_view(std::string_view(s.data(), s.size())));
    // The answer is the lower-case form, which is what validate_trade_side and default_multiplier
    // compare against.
    if (text == "stock" || text == "option") return text;
  }
  refuse("instrument", INSTRUMENT_MESSAGE);
}

std::string validate_trade_side(const Json& value, std::string_view instrument) {
  // The instrument is compared exactly and any other text selects the option sides, so callers
  // should pass the answer of validate_instrument and not raw input.
  const bool stock = instrument == "stock";
  if (value.is_string()) {
    const auto& s = value.get_string();
    std::string text = ascii_lower(trim_view(std::string_view(s.data(), s.size())));
    if (stock) {
      for (auto side : STOCK_TRADE_SIDES) {
        if (text == side) return text;
      }
    } else {
      for (auto side : OPTION_TRADE_SIDES) {
        if (text == side) return text;
      }
    }
  }
  refuse("side", stock ? STOCK_SIDE_MESSAGE : OPTION_SIDE_MESSAGE);
}

// Any instrument other than the exact text stock gets 100.
std::int64_t default_multiplier(std::string_view instrument) { return instrument == "stock" ? 1 : 100; }

std::int64_t validate_multiplier(const Json& value, std::string_view instrument) {
  // Only null selects the default; a zero or an empty text goes on to positive_int and is refused.
  if (value.is_null()) return default_multiplier(instrument);
  return positive_int(value, "multiplier", 1000000);
}

// ---- money and text -----------------------------------------------------

Decimal money(const Decimal& value) { return value.quantize(MONEY_QUANTUM, Rounding::half_up); }

// Throws an ArithmeticError for a value that is not a finite number, as there is no field to
// report.
Decimal money(const Json& value) { return money(numeric_or_throw(value)); }

// Rounds as a decimal first and converts last, so the result is the double for the two-place
// amount and halves are settled on exact digits.
double money_float(const Decimal& value) { return money(value).to_double(); }

double money_float(const Json& value) { return money(value).to_double(); }

std::string decimal_text(const Decimal& value, int places) { return trimmed_text(value, places); }

std::string decimal_text(const Json& value, int places) {
  return trimmed_text(numeric_or_throw(value), places);
}

// ---- today and the day of a moment --------------------------------------

Date local_today(const Clock& clock) { return c_runtime_local_date(clock.now()); }

// A plain date has no time or zone, so there is nothing to convert.
Date local_day(Date moment) { return moment; }

Date local_day(SysTime moment) { return zoned_date(moment); }

Date local_day(std::string_view moment) {
  const std::string_view text = trim_view(moment);
  // The longest date form has ten characters, so text up to that length is read as a date alone
  // and longer text as a date with a time.
  if (text.size() <= 10) {
    if (auto day = parse_iso_date(text)) return *day;
    throw InvalidValueError(std::string(MOMENT_MESSAGE));
  }
  std::string replaced;
  replaced.reserve(text.size() + 8);
  for (char ch : text) {
    // Writing the offset out lets the parser handle signs only. A Z in any other place turns into
    // text that the parser refuses.
    if (ch == 'Z') {
      replaced += "+00:00";
    } else {
      replaced.push_back(ch);
    }
  }
  auto parsed = parse_iso_datetime(replaced);
  if (!parsed) throw InvalidValueError(std::string(MOMENT_MESSAGE));
  // Without an offset the time is taken as local already, so the written day stands.
  if (!parsed->offset_us) return parsed->day;
  // Subtracting the offset gives UTC: 2024-01-15T23:30-02:00 becomes 01:30 on 16 January. The
  // local zone then decides the day, which may differ from the written one.
  const SysTime utc = SysTime{sys_days{parsed->day}.time_since_epoch()} +
                      microseconds{parsed->time_of_day_us} - microseconds{*parsed->offset_us};
  return zoned_date(utc);
}

}  // namespace marrowkit::app
