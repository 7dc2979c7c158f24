/*
 * Checks the validation functions mostly through tables: each row pairs an input with the text it
 * must give or the sentence that must refuse it. The call runs inside outcome(), which turns a
 * return value or a refusal into one Outcome, and expect_outcome() compares its three parts, so
 * accepted and refused rows share one loop. Expected sentences are mostly written out as literals,
 * so a changed constant shows up as a failure. The day tests also depend on process state: they
 * set TZ through a scoped guard before the call and, where "today" matters, take the time from a
 * hand-set clock.
 */
#include "marrowkit/app/validation.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <variant>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; using namespace platform; }

namespace marrowkit::app {
namespace {

using namespace std::chrono;
using testing::ScopedEnv;

// Makes no check of its own, so an impossible day can be built too; the expiry test passes
// ymd(2026, 2, 30) to see it refused.
Date ymd(int y, unsigned m, unsigned d) { return Date{year{y}, month{m}, day{d}}; }

// Adds the time of day to midnight UTC of the date, so utc(2026, 1, 1, 3, 0) is three hours after
// that midnight whatever TZ says. The date itself must exist, since the conversion to sys_days is
// only meaningful for a real one.
SysTime utc(int y, unsigned m, unsigned d, int h, int min, int s = 0) {
  return SysTime{sys_days{ymd(y, m, d)}.time_since_epoch() + hours{h} + minutes{min} + seconds{s}};
}

// Makes a string value in every case, which keeps text such as "12" apart from the number
// Json(12). Several rules depend on that difference: positive_int takes the number 12.0 but
// refuses the text "12.0".
Json json_text(std::string_view text) { return Json(boost::json::string_view(text.data(), text.size())); }

// What a validating call gave: its result, or the refusal's field and sentence.
struct Outcome {
  // Empty when the call was refused.
  std::string value;
  // Empty when the call succeeded, as is the message.
  std::string field;
  std::string message;
};

// Catches only the field refusal. Any other exception, including a plain InvalidValueError, leaves
// this function and fails the running test instead of passing for a refusal. The callable must
// return something a std::string can be built from, so callers convert numbers and decimals inside
// the lambda.
template <class F>
Outcome outcome(F&& call) {
  try {
    return {call(), "", ""};
  } catch (const FinancialValidationError& e) {
    return {"", e.field(), e.message()};
  }
}

// Uses non-fatal expectations, so one wrong row reports all the parts that differ and the loop
// goes on to the next row. Passing empty field and message asserts that nothing was refused.
void expect_outcome(const Outcome& got, const std::string& value, const std::string& field,
                    const std::string& message) {
  EXPECT_EQ(got.value, value);
  EXPECT_EQ(got.field, field);
  EXPECT_EQ(got.message, message);
}

// Held as std::string because expect_outcome takes string references and a string_view does not
// convert to one implicitly.
const std::string kTicker(TICKER_MESSAGE);
const std::string kSymbol(CRYPTO_SYMBOL_MESSAGE);

TEST(Identifiers, TickersAreTrimmedUpperCasedAndMatched) {
  // The refused rows below compare with this same constant and would follow any change to it, so
  // the wording is pinned once here.
  EXPECT_EQ(kTicker, "Use 1–12 characters: a leading letter followed by letters, numbers, . or -.");
  const struct {
    Json value;
    const char* result;  // empty: refused
  } cases[] = {
      {json_text(" brk.b "), "BRK.B"},
      {json_text("A"), "A"},
      {json_text("AB-C"), "AB-C"},
      {json_text("\taapl\n"), "AAPL"},
      {json_text("ABCDEFGHIJKL"), "ABCDEFGHIJKL"},
      {json_text("1ABC"), ""},
      {json_text(""), ""},
      {json_text("   "), ""},
      {json_text("ABCDEFGHIJKLM"), ""},
      {json_text("BRK/B"), ""},
      {json_text("BRK B"), ""},
      {json_text(".A"), ""},
      {json_text("Ärger"), ""},
      {Json(nullptr), ""},
      {Json(true), ""},  // "True" would read as a ticker: only text is one
      {Json(5), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(serialize(c.value));
    const Outcome got = outcome([&] { return normalize_ticker(c.value); });
    // Tests the first character: an empty expected result marks a refused row, which works because
    // no accepted ticker is empty.
    if (*c.result) {
      expect_outcome(got, c.result, "", "");
    } else {
      expect_outcome(got, "", "ticker", kTicker);
    }
  }
  // The rows above go through the Json overload; these two calls reach the ones for a C string and
  // for a string_view.
  EXPECT_EQ(normalize_ticker(" msft "), "MSFT");
  EXPECT_EQ(normalize_ticker(std::string("spy")), "SPY");
}

// The rule differs from that for tickers: a leading digit is fine ("1inch" gives "1INCH"), one
// character is too short, and "-" is refused. Both ends of the length are covered, with 12
// characters accepted and 13 refused.
TEST(Identifiers, CryptoSymbols) {
  const struct {
    const char* text;
    const char* result;
  } cases[] = {
      {"btc", "BTC"}, {" eth ", "ETH"}, {"1inch", "1INCH"}, {"ABCDEFGHIJKL", "ABCDEFGHIJKL"},
      {"B", ""},      {"BTC-USD", ""},  {"", ""},           {"ABCDEFGHIJKLM", ""},
      {"BT C", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome got = outcome([&] { return normalize_crypto_symbol(json_text(c.text)); });
    if (*c.result) {
      expect_outcome(got, c.result, "", "");
    } else {
      expect_outcome(got, "", "symbol", kSymbol);
    }
  }
  EXPECT_THROW(normalize_crypto_symbol(Json(nullptr)), FinancialValidationError);
}

// Callers may catch the base type without losing anything: kind() still names the derived type and
// what() is the bare sentence, with no field name added.
TEST(FinancialValidationErrorKind, IsAnInvalidValueError) {
  try {
    normalize_ticker("");
    FAIL() << "expected a refusal";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.kind(), "FinancialValidationError");
    EXPECT_EQ(std::string(e.what()), kTicker);
  }
}

// Serves as a negative minimum, which lets negative amounts pass the bounds and reach the rounding
// step.
const Decimal kMinusBillion = -Decimal(1000000000);

struct DecimalValueCase {
  Json value;
  // An empty {} in a row takes the defaults of DecimalBounds: above 0, up to 1000000000, zero
  // refused, four places.
  DecimalBounds bounds;
  const char* result;   // text of the returned decimal, or "" when refused
  const char* message;  // the refusal
};

// The default bounds with only allow_zero changed. The values are positional, in the order
// minimum, maximum, allow_zero, quantum, so reordering that struct would change their meaning
// here.
DecimalBounds zero_allowed() { return DecimalBounds{0, 1000000000, true, Decimal(1, -4)}; }
// Two places instead of four; the minimum can be lowered to let negative amounts through.
DecimalBounds cents(Decimal minimum = 0, bool allow_zero = false) {
  return DecimalBounds{minimum, 1000000000, allow_zero, Decimal(1, -2)};
}

// Results are compared as text, which checks the number of places as well as the value: "12.5"
// must come back as "12.5000". The order of steps matters: the bounds see the value as read, then
// it is rounded, and only then is a result of zero refused if zero is not allowed.
TEST(DecimalValue, ReadsBoundsThenRoundsHalfUp) {
  const char* numeric = "Enter a numeric value.";
  const char* not_finite = "NaN and infinity are not valid.";
  const char* positive = "Enter a value greater than zero.";
  const char* zero_or_more = "Enter a value zero or greater.";
  // The maximum is written in plain digits however it was given, so the last row below, with its
  // bound of 1E+2, expects "100" in the sentence.
  const char* too_big = "Enter a value no greater than 1000000000.";
  // Json(2.675) shows why a double is read through its text. The nearest double lies slightly
  // below 2.675, so rounding its binary value would give 2.67, while the text "2.675" is a true
  // tie and gives 2.68. On the negative side -0.005 becomes -0.01, and -0.004 becomes "0.00"
  // without a minus sign.
  const DecimalValueCase cases[] = {
      {Json(0), {}, "", positive},
      {Json(0), zero_allowed(), "0.0000", ""},
      {json_text("-5"), {}, "", positive},
      {json_text("-5"), zero_allowed(), "", zero_or_more},
      {Json(true), {}, "", numeric},
      {Json(false), zero_allowed(), "", numeric},
      {json_text("1e3"), {}, "1000.0000", ""},
      {json_text("1,000"), {}, "", numeric},
      {json_text(""), {}, "", numeric},
      {json_text("abc"), {}, "", numeric},
      {Json(nullptr), {}, "", numeric},
      {Json(boost::json::array{1}), {}, "", numeric},
      {json_text("NaN"), {}, "", not_finite},
      {json_text("-inf"), {}, "", not_finite},
      {json_text("sNaN"), zero_allowed(), "", not_finite},
      {Json(std::numeric_limits<double>::quiet_NaN()), {}, "", not_finite},
      {Json(-std::numeric_limits<double>::infinity()), {}, "", not_finite},
      {json_text("12.5"), {}, "12.5000", ""},
      {json_text("  12  "), {}, "12.0000", ""},
      {json_text("1_000.5"), {}, "1000.5000", ""},
      {json_text("1__000"), {}, "", numeric},
      {Json(12), {}, "12.0000", ""},
      {Json(0.1), {}, "0.1000", ""},
      // bounds are tested on the value as read, before rounding
      {json_text("1000000000"), {}, "1000000000.0000", ""},
      {json_text("1000000000.00001"), {}, "", too_big},
      {Json(std::numeric_limits<std::uint64_t>::max()), {}, "", too_big},
      {json_text("1e999999"), {}, "", too_big},
      // beyond the range of the decimal context: still numbers, refused by
      // the bound they break (or rounded like any tiny amount)
      {json_text("1e999999999"), {}, "", too_big},
      {json_text("1e1000000"), zero_allowed(), "", too_big},
      {json_text("-1e1000000"), zero_allowed(), "", zero_or_more},
      {json_text("-1e1000000"), cents(kMinusBillion, true), "", zero_or_more},
      {json_text("1e-1000030"), {}, "", positive},
      {json_text("1e-1000030"), zero_allowed(), "0.0000", ""},
      {json_text("-1e-1000030"), zero_allowed(), "", zero_or_more},
      {json_text("-1e-1000030"), cents(kMinusBillion, true), "0.00", ""},
      {json_text("0e-2000000"), zero_allowed(), "0.0000", ""},
      {json_text("0e2000000"), {}, "", positive},
      {json_text("0.00005"), {}, "0.0001", ""},
      // a positive amount that rounds to zero is refused when zero is not allowed
      {json_text("0.00004"), {}, "", positive},
      {json_text("1e-1000000"), {}, "", positive},
      {json_text("0.00004"), zero_allowed(), "0.0000", ""},
      // ties go away from zero, on both signs
      {Json(2.675), cents(), "2.68", ""},
      {json_text("-2.675"), cents(kMinusBillion, true), "-2.68", ""},
      {json_text("-0.005"), cents(kMinusBillion, true), "-0.01", ""},
      {json_text("-0.004"), cents(kMinusBillion, true), "0.00", ""},
      {json_text("-0.004"), cents(kMinusBillion, false), "", positive},
      // the sentence depends only on allow_zero, also for a negative minimum
      {json_text("-2000000000"), cents(kMinusBillion, false), "", positive},
      {json_text("-2000000000"), cents(kMinusBillion, true), "", zero_or_more},
      {json_text("0"), cents(kMinusBillion, false), "", positive},
      {json_text("0.123456789"), DecimalBounds{0, 1000000000, false, Decimal(1, -8)}, "0.12345679", ""},
      {json_text("100.51"), DecimalBounds{0, Decimal::parse("100.5"), false, Decimal(1, -4)}, "",
       "Enter a value no greater than 100.5."},
      {json_text("150"), DecimalBounds{0, Decimal::parse("1E+2"), false, Decimal(1, -4)}, "",
       "Enter a value no greater than 100."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(serialize(c.value));
    // The conversion to text happens inside the lambda, after decimal_value has returned, so a
    // refusal is thrown before it.
    const Outcome got = outcome([&] { return decimal_value(c.value, "price", c.bounds).to_string(); });
    if (*c.result) {
      expect_outcome(got, c.result, "", "");
    } else {
      // The field must come back exactly as the caller passed it.
      expect_outcome(got, "", "price", c.message);
    }
  }
}

// A Decimal follows the same bounds and rounding as Json input, here with the defaults. Fees
// differ in accepting zero; they keep four places, so 1.23456 becomes 1.2346.
TEST(DecimalValue, DecimalInputAndFees) {
  EXPECT_EQ(decimal_value(Decimal::parse("12.5"), "strike").to_string(), "12.5000");
  expect_outcome(outcome([] { return decimal_value(Decimal(0), "strike").to_string(); }), "", "strike",
                 "Enter a value greater than zero.");

  EXPECT_EQ(nonnegative_fees(Json(0)).to_string(), "0.0000");
  EXPECT_EQ(nonnegative_fees(json_text("1.23456")).to_string(), "1.2346");
  expect_outcome(outcome([] { return nonnegative_fees(Json(-1)).to_string(); }), "", "fees",
                 "Enter a value zero or greater.");
  // A field name given by the caller replaces the default "fees" in the refusal, while the limit
  // stays the same.
  expect_outcome(outcome([] { return nonnegative_fees(Json(1000000001), "close_fees").to_string(); }), "",
                 "close_fees", "Enter a value no greater than 1000000000.");
}

struct PositiveIntCase {
  Json value;
  std::int64_t maximum;
  // Zero can stand for a refusal because an accepted result is at least 1.
  std::int64_t result;  // 0: refused
  const char* message;
};

// The written form counts for text but not for numbers: Json(12.0) is 12, while "12.0" and "1e3"
// are refused although their values are whole. A sign, leading zeros, outer blanks and single
// underscores between digits are accepted in text.
TEST(PositiveInt, WholeNumbersOnly) {
  const char* whole = "Enter a whole number greater than zero.";
  const char* billion = "Enter no more than 1,000,000,000.";
  const std::int64_t kMax = 1000000000;
  // The test for a whole number comes before the maximum and decides which sentence a large value
  // gets. 1 << 60 is a power of two, exact as a double, so it passes the first test and is refused
  // by the maximum. 9007199254740993 is 2^53 + 1, which no double holds, so it gets the
  // whole-number sentence although it is also over the maximum.
  const PositiveIntCase cases[] = {
      {json_text("12"), kMax, 12, ""},
      {Json(12.0), kMax, 12, ""},
      {Json(12), kMax, 12, ""},
      {json_text(" 1_000 "), kMax, 1000, ""},
      {json_text("+7"), kMax, 7, ""},
      {json_text("007"), kMax, 7, ""},
      {Json(12.5), kMax, 0, whole},
      {json_text("12.5"), kMax, 0, whole},
      {json_text("12.0"), kMax, 0, whole},
      {json_text("1e3"), kMax, 0, whole},
      {json_text("1__0"), kMax, 0, whole},
      {json_text("_1"), kMax, 0, whole},
      {json_text(""), kMax, 0, whole},
      {json_text("twelve"), kMax, 0, whole},
      {Json(true), kMax, 0, whole},
      {Json(false), kMax, 0, whole},
      {Json(nullptr), kMax, 0, whole},
      {Json(0), kMax, 0, whole},
      {Json(-3), kMax, 0, whole},
      {json_text("-3"), kMax, 0, whole},
      {Json(0.0), kMax, 0, whole},
      {Json(std::numeric_limits<double>::quiet_NaN()), kMax, 0, whole},
      {Json(std::numeric_limits<double>::infinity()), kMax, 0, whole},
      {Json(1000000000), kMax, 1000000000, ""},
      {Json(1000000001), kMax, 0, billion},
      {json_text("1000000001"), kMax, 0, billion},
      {Json(1e12), kMax, 0, billion},
      {Json(std::int64_t{1} << 60), kMax, 0, billion},
      // whole numbers that a double cannot hold exactly are not whole numbers here
      {Json(std::int64_t{9007199254740993}), kMax, 0, whole},
      {json_text("9007199254740993"), kMax, 0, whole},
      {Json(std::numeric_limits<std::uint64_t>::max()), kMax, 0, whole},
      {json_text("100000000000000000000000000000"), kMax, 0, whole},
      {json_text("1" + std::string(400, '0')), kMax, 0, whole},
      {Json(5), 4, 0, "Enter no more than 4."},
      {Json(1234568), 1234567, 0, "Enter no more than 1,234,567."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(serialize(c.value));
    const Outcome got =
        outcome([&] { return std::to_string(positive_int(c.value, "quantity", c.maximum)); });
    if (c.result) {
      expect_outcome(got, std::to_string(c.result), "", "");
    } else {
      expect_outcome(got, "", "quantity", c.message);
    }
  }
}

// For a Decimal only the value counts, not how it was written: 12.000 and 3e2 are accepted here,
// unlike the texts "12.0" and "1e3". Fractions, negative values and 1e400 are refused.
TEST(PositiveInt, DecimalInput) {
  EXPECT_EQ(positive_int(Decimal::parse("12.000"), "quantity"), 12);
  EXPECT_EQ(positive_int(Decimal::parse("3e2"), "quantity"), 300);
  EXPECT_THROW(positive_int(Decimal::parse("12.5"), "quantity"), FinancialValidationError);
  EXPECT_THROW(positive_int(Decimal::parse("0.5"), "quantity"), FinancialValidationError);
  EXPECT_THROW(positive_int(Decimal::parse("1e400"), "quantity"), FinancialValidationError);
  EXPECT_THROW(positive_int(Decimal::parse("-1"), "quantity"), FinancialValidationError);
}

// Null means that no multiplier was given and takes the default of the instrument. A given value
// must be a whole number of at most 1,000,000, a tighter limit than the default of positive_int.
TEST(Multiplier, DefaultsAndBound) {
  EXPECT_EQ(default_multiplier("stock"), 1);
  EXPECT_EQ(default_multiplier("option"), 100);
  EXPECT_EQ(validate_multiplier(Json(nullptr), "option"), 100);
  EXPECT_EQ(validate_multiplier(Json(nullptr), "stock"), 1);
  EXPECT_EQ(validate_multiplier(json_text("10"), "option"), 10);
  EXPECT_EQ(validate_multiplier(Json(1000000), "option"), 1000000);
  expect_outcome(outcome([] { return std::to_string(validate_multiplier(Json(1000001), "option")); }), "",
                 "multiplier", "Enter no more than 1,000,000.");
  expect_outcome(outcome([] { return std::to_string(validate_multiplier(Json(0), "stock")); }), "",
                 "multiplier", "Enter a whole number greater than zero.");
}

// Week 1 of 2026 starts on Monday 2025-12-29. Week 42 starts 41 * 7 = 287 days later, on
// 2026-10-12, and its day 5 is 2026-10-16; without a day number the Monday is meant. A week date
// can therefore fall outside its named year, as 2025-W01-1 does on 2024-12-30. Hyphens must be
// used throughout or not at all, and outer blanks are refused here, though local_day accepts them.
TEST(Expiry, IsoCalendarBasicAndWeekDates) {
  const char* bad = "Use a valid expiry date.";
  const struct {
    Json value;
    const char* result;
  } cases[] = {
      {json_text("2026-10-16"), "2026-10-16"},
      {json_text("20261016"), "2026-10-16"},
      {json_text("2026-W42-5"), "2026-10-16"},
      {json_text("2026W425"), "2026-10-16"},
      {json_text("2026-W42"), "2026-10-12"},
      {json_text("2026W42"), "2026-10-12"},
      {json_text("2025-W01-1"), "2024-12-30"},
      {json_text("2026-W53-7"), "2027-01-03"},
      {json_text("2020-W53-1"), "2020-12-28"},
      {json_text("2024-02-29"), "2024-02-29"},
      {json_text("0001-01-01"), "0001-01-01"},
      {json_text("2025-W53-1"), ""},  // 2025 has 52 weeks
      {json_text("2026-02-30"), ""},
      {json_text("2025-02-29"), ""},
      {json_text("2026-13-01"), ""},
      {json_text("2026-00-10"), ""},
      {json_text("2026-W00-1"), ""},
      {json_text("2026-W01-8"), ""},
      {json_text("2026-W01-0"), ""},
      {json_text("2026-1016"), ""},
      {json_text("202610-16"), ""},
      {json_text("2026-1-1"), ""},
      {json_text(" 2026-10-16"), ""},
      {json_text("2026-10-16T00:00"), ""},
      {json_text("0000-01-01"), ""},
      {json_text("16/10/2026"), ""},
      {json_text(""), ""},
      {Json(20261016), ""},
      {Json(nullptr), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(serialize(c.value));
    // Allowing past days keeps the rows independent of the real date that the system clock gives.
    const Outcome got = outcome([&] { return validate_expiry(c.value, true, platform::system_clock()); });
    if (*c.result) {
      expect_outcome(got, c.result, "", "");
    } else {
      expect_outcome(got, "", "expiry", bad);
    }
  }
  // The overload for a Date writes the same text form and still refuses a day that does not exist.
  EXPECT_EQ(validate_expiry(ymd(2026, 10, 16), true, platform::system_clock()), "2026-10-16");
  EXPECT_THROW(validate_expiry(ymd(2026, 2, 30), true, platform::system_clock()), FinancialValidationError);
  EXPECT_EQ(parse_iso_date("2026-W42-5"), ymd(2026, 10, 16));
  // The whole text has to match, so one trailing character is enough to refuse it. This parser
  // answers with an empty optional instead of throwing.
  EXPECT_EQ(parse_iso_date("2026-10-16x"), std::nullopt);
}

TEST(Expiry, PastDatesRefusedOnlyWhenAsked) {
  // Fixes the zone before any call, because "today" depends on TZ as well as on the clock. With
  // noon UTC on the clock, today is 2026-10-16.
  ScopedEnv tz("TZ", "UTC");
  ManualClock clock(utc(2026, 10, 16, 12, 0));
  const std::string past(PAST_EXPIRY_MESSAGE);
  EXPECT_EQ(past, "This expiry is in the past. Confirm the historical date before saving.");

  expect_outcome(outcome([&] { return validate_expiry(json_text("2026-10-15"), false, clock); }), "", "expiry", past);
  expect_outcome(outcome([&] { return validate_expiry(ymd(2026, 10, 15), false, clock); }), "", "expiry", past);
  // Today itself is not past; the refusal starts with the day before.
  EXPECT_EQ(validate_expiry(json_text("2026-10-16"), false, clock), "2026-10-16");
  EXPECT_EQ(validate_expiry(json_text("20261017"), false, clock), "2026-10-17");
  EXPECT_EQ(validate_expiry(json_text("2026-10-15"), true, platform::system_clock()), "2026-10-15");
  EXPECT_EQ(validate_expiry(json_text("1999-01-01"), true, clock), "1999-01-01");
  // An invalid date is refused as invalid, not as past.
  expect_outcome(outcome([&] { return validate_expiry(json_text("1999-02-30"), false, clock); }), "", "expiry",
                 "Use a valid expiry date.");
}

TEST(Expiry, TodayIsTheLocalDay) {
  // 23:30 UTC is already the next day in Prague, still the same day in New York.
  ManualClock clock(utc(2026, 10, 16, 23, 30));
  {
    // Each zone has its own block, so the guard ends before the next one begins. In October Prague
    // is two hours ahead of UTC, which makes 23:30 into 01:30 on the 17th, and an expiry on the
    // 16th is already past.
    ScopedEnv tz("TZ", "Europe/Prague");
    EXPECT_EQ(local_today(clock), ymd(2026, 10, 17));
    EXPECT_THROW(validate_expiry(json_text("2026-10-16"), false, clock), FinancialValidationError);
  }
  {
    ScopedEnv tz("TZ", "America/New_York");
    // New York is four hours behind UTC here, so it is 19:30 on the 16th and that day is still
    // valid.
    EXPECT_EQ(local_today(clock), ymd(2026, 10, 16));
    EXPECT_EQ(validate_expiry(json_text("2026-10-16"), false, clock), "2026-10-16");
  }
}

// Both values are trimmed and lower-cased before the comparison, but inner blanks are not
// repaired: "short put" is refused. Each direction is accepted only under its own instrument. An
// instrument that is neither of the two, such as "future", gets the option directions.
TEST(InstrumentAndSide, ExactSentences) {
  EXPECT_EQ(validate_instrument(json_text(" Stock ")), "stock");
  EXPECT_EQ(validate_instrument(json_text("OPTION")), "option");
  for (const Json& bad : {json_text("bond"), json_text(""), Json(nullptr), Json(1), Json(true)}) {
    SCOPED_TRACE(serialize(bad));
    expect_outcome(outcome([&] { return validate_instrument(bad); }), "", "instrument", "Choose stock or option.");
  }

  const char* stock = "Choose a stock direction: long_stock, short_stock.";
  const char* option = "Choose a option direction: long_call, long_put, short_call, short_put.";
  const struct {
    Json side;
    const char* instrument;
    const char* result;
    const char* message;
  } cases[] = {
      {json_text("Stock"), "stock", "", stock},
      {json_text("LONG_STOCK"), "stock", "long_stock", ""},
      {json_text(" short_stock "), "stock", "short_stock", ""},
      {json_text("short_put"), "stock", "", stock},
      {json_text(" Short_Put "), "option", "short_put", ""},
      {json_text("long_call"), "option", "long_call", ""},
      {json_text("long_stock"), "option", "", option},
      {json_text("short put"), "option", "", option},
      {Json(nullptr), "option", "", option},
      {json_text("long_put"), "future", "long_put", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(serialize(c.side));
    const Outcome got = outcome([&] { return validate_trade_side(c.side, c.instrument); });
    if (*c.result) {
      expect_outcome(got, c.result, "", "");
    } else {
      expect_outcome(got, "", "side", c.message);
    }
  }
}

// Ties move away from zero on both signs, and a small negative amount gives "0.00" without a sign.
TEST(Money, RoundsToCentsHalfUp) {
  const struct {
    Json value;
    const char* cents;
  } cases[] = {
      {Json(2.675), "2.68"},        {Json(-2.675), "-2.68"},     {Json(-0.005), "-0.01"},
      {Json(0.005), "0.01"},        {json_text("12.345"), "12.35"}, {Json(12), "12.00"},
      {json_text(" 1e2 "), "100.00"}, {Json(-0.004), "0.00"},     {json_text("0.1"), "0.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(serialize(c.value));
    EXPECT_EQ(money(c.value).to_string(), c.cents);
  }
  EXPECT_EQ(money(Decimal::parse("1.005")).to_string(), "1.01");
  EXPECT_EQ(money_float(Json(2.675)), 2.68);
  EXPECT_EQ(money_float(Decimal::parse("0.1")), 0.1);
  // The double nearest to 1.005 lies just below it, so rounding the binary value would give 1.0;
  // the expected 1.01 comes from rounding the text form.
  EXPECT_EQ(money_float(Json(1.005)), 1.01);
  // No field name is involved in these refusals: the same kinds of input that decimal_value
  // answers with a FinancialValidationError give an ArithmeticError here.
  for (const Json& bad : {Json(true), json_text("abc"), json_text("NaN"), json_text("-Infinity"), Json(nullptr),
                          Json(std::numeric_limits<double>::quiet_NaN())}) {
    SCOPED_TRACE(serialize(bad));
    EXPECT_THROW(money(bad), ArithmeticError);
    EXPECT_THROW(money_float(bad), ArithmeticError);
  }
}

// Large and tiny values are written out in digits: 1e16 in full, and 1e-7 at eight places as
// "0.0000001". A negative amount that rounds to zero loses its sign, and 2.25 at one place gives
// "2.3", where rounding half to even would give 2.2.
TEST(DecimalTextOfValues, StorageForm) {
  const struct {
    Json value;
    int places;
    const char* text;
  } cases[] = {
      {json_text("12.5000"), 4, "12.5"},
      {Json(100), 4, "100"},
      {json_text("1E+3"), 4, "1000"},
      {json_text("0.00005"), 4, "0.0001"},
      {json_text("0.00004"), 4, "0"},
      {json_text("-0.00004"), 4, "0"},
      {Json(0), 4, "0"},
      {json_text("-0.0"), 4, "0"},
      {json_text("0.1234567"), 6, "0.123457"},
      {json_text("-12.34565"), 4, "-12.3457"},
      {Json(0.1), 4, "0.1"},
      {Json(1e16), 4, "10000000000000000"},
      {Json(1e-7), 8, "0.0000001"},
      {json_text("1_000.10"), 4, "1000.1"},
      {json_text("2.5"), 1, "2.5"},
      {json_text("2.25"), 1, "2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(serialize(c.value));
    EXPECT_EQ(decimal_text(c.value, c.places), c.text);
  }
  EXPECT_EQ(decimal_text(Decimal::parse("12.5000")), "12.5");
  // The two extremes end differently: a tiny value simply rounds to zero, while a huge one cannot
  // be written and throws.
  EXPECT_EQ(decimal_text(json_text("1e-1000030")), "0");
  EXPECT_THROW(decimal_text(json_text("1e1000000")), ArithmeticError);  // more than 28 digits
  EXPECT_THROW(decimal_text(json_text("abc")), ArithmeticError);
  EXPECT_THROW(decimal_text(json_text("Infinity")), ArithmeticError);
  EXPECT_THROW(decimal_text(Json(false)), ArithmeticError);
  // Zero places is a wrong argument, not a wrong amount, hence the different exception type.
  EXPECT_THROW(decimal_text(Json(1), 0), std::invalid_argument);
}

// The day that the C runtime gives for a moment in the current TZ.
Date c_runtime_day(SysTime moment) {
  const std::time_t t = duration_cast<seconds>(moment.time_since_epoch()).count();
  std::tm tm{};
  // POSIX does not require localtime_r to read TZ again, so the answer is for the zone the runtime
  // has already taken up.
  localtime_r(&t, &tm);
  // The runtime counts years from 1900 and months from 0.
  return ymd(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
}

struct LocalDayCase {
  const char* tz;
  const char* moment;
  Date day;
};

// Moments on both sides of an offset change show that the offset is looked up for each moment. In
// Prague 2026-10-24T22:30Z is 00:30 on the 25th at +2, and 2026-10-25T22:30Z is 23:30 on the same
// day at +1. In New York 2026-03-09T04:00Z is midnight on the 9th at -4; the winter offset of -5
// would still give the 8th. A leading colon in TZ does not change the zone it names.
TEST(LocalDay, AcrossZonesAndDaylightSavingEdges) {
  const LocalDayCase cases[] = {
      {"Europe/Prague", "2025-12-31T23:30:00Z", ymd(2026, 1, 1)},
      {"America/New_York", "2026-01-01T00:30:00+01:00", ymd(2025, 12, 31)},
      {":Europe/Prague", "2025-12-31T23:30:00Z", ymd(2026, 1, 1)},
      {"UTC", "2025-12-31T23:30:00Z", ymd(2025, 12, 31)},
      // a plain date is that day in every zone
      {"Pacific/Kiritimati", "2026-01-01", ymd(2026, 1, 1)},
      {"Pacific/Pago_Pago", "  2026-01-01 ", ymd(2026, 1, 1)},
      {"Pacific/Pago_Pago", "20260101", ymd(2026, 1, 1)},
      {"America/New_York", "2026-W01-1", ymd(2025, 12, 29)},
      // a date-time without offset is local already
      {"Europe/Prague", "2026-01-01T23:30:00", ymd(2026, 1, 1)},
      {"Pacific/Kiritimati", "2026-01-01 00:10", ymd(2026, 1, 1)},
      // Prague: CET (+1) until 2026-03-29 01:00Z, CEST (+2) until 2026-10-25 01:00Z
      {"Europe/Prague", "2026-03-28T23:30:00Z", ymd(2026, 3, 29)},
      {"Europe/Prague", "2026-03-29T22:30:00Z", ymd(2026, 3, 30)},
      {"Europe/Prague", "2026-10-24T22:30:00Z", ymd(2026, 10, 25)},
      {"Europe/Prague", "2026-10-25T22:30:00Z", ymd(2026, 10, 25)},
      {"Europe/Prague", "2026-10-25T23:00:00Z", ymd(2026, 10, 26)},
      // New York: EST (-5) until 2026-03-08 07:00Z, then EDT (-4)
      {"America/New_York", "2026-03-08T03:59:59Z", ymd(2026, 3, 7)},
      {"America/New_York", "2026-03-09T03:59:59Z", ymd(2026, 3, 8)},
      {"America/New_York", "2026-03-09T04:00:00Z", ymd(2026, 3, 9)},
      {"America/New_York", "2026-11-02T04:30:00Z", ymd(2026, 11, 1)},
      // Sydney, southern summer: AEDT (+11) until 2026-04-04 16:00Z, then AEST (+10)
      {"Australia/Sydney", "2026-04-04T13:30:00Z", ymd(2026, 4, 5)},
      {"Australia/Sydney", "2026-04-05T13:30:00Z", ymd(2026, 4, 5)},
      {"Australia/Sydney", "2026-04-05T14:30:00Z", ymd(2026, 4, 6)},
      // half-hour and far-east zones
      {"Asia/Kolkata", "2026-01-01T18:29:59Z", ymd(2026, 1, 1)},
      {"Asia/Kolkata", "2026-01-01T18:30:00Z", ymd(2026, 1, 2)},
      {"Pacific/Kiritimati", "2026-01-01T10:00:00Z", ymd(2026, 1, 2)},
      // offset and time forms
      {"UTC", "2026-01-01T00:30:00.123456+01:00", ymd(2025, 12, 31)},
      {"UTC", "20260101T003000+0100", ymd(2025, 12, 31)},
      {"UTC", "2026-01-01 00:30+01", ymd(2025, 12, 31)},
      {"UTC", "2025-12-31T22:00:00-02:00", ymd(2026, 1, 1)},
      {"UTC", "2025-12-31T23:59:59.999999-00:00", ymd(2025, 12, 31)},
      {"Europe/Prague", "2025-12-31T23:30:00.5Z", ymd(2026, 1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.moment);
    // Created anew for each row, so every moment is read in the zone of its own row.
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(local_day(c.moment), c.day);
  }
}

TEST(LocalDay, ValuesOtherThanText) {
  ScopedEnv tz("TZ", "Europe/Prague");
  // Prague is one hour ahead in winter: 23:30 becomes 00:30 on the next day, and the 22:59:59
  // below becomes 23:59:59 on the same day. A plain Date is returned unchanged.
  EXPECT_EQ(local_day(utc(2025, 12, 31, 23, 30)), ymd(2026, 1, 1));
  EXPECT_EQ(local_day(utc(2025, 12, 31, 22, 59, 59)), ymd(2025, 12, 31));
  EXPECT_EQ(local_day(ymd(2025, 12, 31)), ymd(2025, 12, 31));
}

TEST(LocalDay, ReadsTheZoneThatTzNamesItself) {
  // The C runtime has seen UTC; TZ then changes without tzset, and
  // local_day follows the variable.
  ScopedEnv restore("TZ", "UTC");
  // Sets the variable directly, past the guard, which still restores TZ at the end of the test.
  // Tokyo is nine hours ahead, so 20:00 UTC is 05:00 on January 2; an answer from the runtime's
  // UTC would be January 1.
  setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(local_day("2026-01-01T20:00:00Z"), ymd(2026, 1, 2));
  EXPECT_EQ(local_day(utc(2026, 1, 1, 20, 0)), ymd(2026, 1, 2));
}

TEST(LocalDay, TzNamingNoZoneFallsBackToTheProcessZone) {
  const SysTime moment = utc(2026, 1, 1, 3, 0);
  {
    // A rule string is no zone of the database; the C runtime still follows it.
    ScopedEnv tz("TZ", "EST+5");
    // In a rule string a positive number means west of Greenwich, so 03:00 UTC is 22:00 on the
    // previous day.
    EXPECT_EQ(local_day("2026-01-01T03:00:00Z"), ymd(2025, 12, 31));
    EXPECT_EQ(local_day(moment), c_runtime_day(moment));
  }
  // None of these is taken as a zone name, path-like values included. What the C runtime makes of
  // them can depend on the machine, so the expected day is asked of the runtime instead of being
  // fixed.
  for (const char* value : {"Nowhere/Atlantis", "", ":", "../../etc/passwd", "/etc/localtime"}) {
    SCOPED_TRACE(value);
    ScopedEnv tz("TZ", value);
    EXPECT_EQ(local_day("2026-01-01T03:00:00Z"), c_runtime_day(moment));
  }
  {
    // Here TZ is unset altogether, which is a different case from the empty value above.
    ScopedEnv tz("TZ", std::nullopt);
    EXPECT_EQ(local_day("2026-01-01T03:00:00Z"), c_runtime_day(moment));
  }
}

TEST(LocalDay, TextThatIsNoMomentIsAnInvalidValue) {
  ScopedEnv tz("TZ", "UTC");
  // Besides impossible dates, times and offsets, the rows cover cut-off text, a lower-case "z", a
  // doubled "Z", a wrong separator and a time that uses its colon only once.
  for (const char* text : {"", "yesterday", "2026-02-30", "2026-01-01T25:00:00Z", "2026-02-30T10:00:00Z",
                           "2026-01-01T10:60:00Z", "2026-01-01T10:00:00+25:00", "2026-01-01X10:00",
                           "2026-01-01T10:00:00z", "2026-01-01T10:00:00ZZ", "2026-01-01T10:00:00+",
                           "2026-01-01T", "2026-01-01T1", "2026-01-01T10:00:00.", "2026-01-01T10:0000"}) {
    SCOPED_TRACE(text);
    try {
      local_day(text);
      // Non-fatal, so the remaining texts are still tried after one has been wrongly accepted.
      ADD_FAILURE() << "accepted";
    } catch (const FinancialValidationError&) {
      // This handler has to come before the one for the base type, which would otherwise catch a
      // field refusal as well and hide the difference. local_day has no field to name, so it must
      // throw the base type.
      ADD_FAILURE() << "a field refusal, not an invalid value";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), MOMENT_MESSAGE);
    }
  }
}

TEST(LocalToday, FollowsTheProcessZone) {
  ManualClock clock(utc(2026, 1, 1, 3, 0));
  {
    ScopedEnv tz("TZ", "UTC");
    EXPECT_EQ(local_today(clock), ymd(2026, 1, 1));
  }
  {
    ScopedEnv tz("TZ", "America/Los_Angeles");
    // Los Angeles is eight hours behind in winter, so 03:00 UTC is 19:00 on December 31. Moving
    // the clock on by eight hours makes it 03:00 on January 1, which also shows that the clock is
    // read on each call.
    EXPECT_EQ(local_today(clock), ymd(2025, 12, 31));
    clock.advance(hours{8});
    EXPECT_EQ(local_today(clock), ymd(2026, 1, 1));
  }
}

}  // namespace
}  // namespace marrowkit::app
