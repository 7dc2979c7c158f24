#pragma once
// Validation, money and dates: the one place that decides what counts as a
// valid ticker, coin symbol, amount, whole number, expiry, instrument and
// trade direction, how amounts are rounded and written, and what "today" and
// the day of a timestamp mean. Refusals are FinancialValidationError with the
// field and the exact sentence. Pure functions of their arguments, the clock
// and the environment; any thread may call them.
//
// A value reaches these operations as a Json (text, integer, double, bool,
// null) or as a Decimal. Its decimal reading is always taken from its text
// form; a double through its shortest round-trip text. Identifiers, expiries,
// instruments and sides are read only from text (null counts as empty text);
// any other kind is refused with the field's sentence.
//
// Days: local_today(clock) is the C runtime's local date of the clock's now (which follows TZ once
// tzset has seen it); local_day() converts a moment with an offset to the
// IANA zone that TZ names, or through the C runtime when TZ names none.
// Writes no file and takes no lock.

#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/platform/clock.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/core/strict_messages.h"

namespace marrowkit::app {

inline constexpr std::string_view TICKER_RE = R"(^[A-Z][A-Z0-9.\-]{0,11}$)";
inline constexpr std::string_view CRYPTO_SYMBOL_RE = R"(^[A-Z0-9]{2,12}$)";
extern const Decimal MONEY_QUANTUM;   // 0.01
extern const Decimal PRICE_QUANTUM;   // 0.0001
extern const Decimal MAX_PRICE;       // 1000000000
extern const Decimal MAX_QUANTITY;    // 1000000000
extern const Decimal MAX_FEES;        // 1000000000
inline constexpr std::string_view DEFAULT_ACCOUNT_ID = "default";

// The sentences of the refusals.
inline constexpr std::string_view TICKER_MESSAGE =
    "Use 1–12 characters: a leading letter followed by letters, numbers, . or -.";
inline constexpr std::string_view CRYPTO_SYMBOL_MESSAGE =
    "Enter a crypto symbol of 2 to 12 letters or digits, such as BTC.";
inline constexpr std::string_view NUMERIC_VALUE_MESSAGE = "Enter a numeric value.";
inline constexpr std::string_view NOT_FINITE_MESSAGE = "NaN and infinity are not valid.";
inline constexpr std::string_view GREATER_THAN_ZERO_MESSAGE = core::FIELD_GREATER_THAN_ZERO;
inline constexpr std::string_view ZERO_OR_GREATER_MESSAGE = core::FIELD_ZERO_OR_GREATER;
// "Enter a value no greater than <maximum>." (plain digits)
inline constexpr std::string_view NO_GREATER_THAN_PREFIX = "Enter a value no greater than ";
inline constexpr std::string_view WHOLE_NUMBER_MESSAGE = "Enter a whole number greater than zero.";
// "Enter no more than <maximum>." (digits grouped by commas)
inline constexpr std::string_view NO_MORE_THAN_PREFIX = "Enter no more than ";
inline constexpr std::string_view EXPIRY_MESSAGE = "Use a valid expiry date.";
inline constexpr std::string_view PAST_EXPIRY_MESSAGE =
    "This expiry is in the past. Confirm the historical date before saving.";
inline constexpr std::string_view INSTRUMENT_MESSAGE = "Choose stock or option.";
inline constexpr std::string_view STOCK_SIDE_MESSAGE =
    "Choose a stock direction: long_stock, short_stock.";
inline constexpr std::string_view OPTION_SIDE_MESSAGE =
    "Choose a option direction: long_call, long_put, short_call, short_put.";
// local_day of text that is neither a date nor a date-time (InvalidValueError).
inline constexpr std::string_view MOMENT_MESSAGE = "Use an ISO 8601 date or date-time.";

// normalize_ticker's rule as a regular expression (ECMAScript) of the text as
// sent: ASCII blanks around, a letter, then up to 11 letters, digits, "." or
// "-" in either case (upper-cased after). For schemas that describe it.
inline constexpr std::string_view TICKER_PATTERN =
    "^[\\t-\\r\\x1c-\\x1f ]*[A-Za-z][A-Za-z0-9.-]{0,11}[\\t-\\r\\x1c-\\x1f ]*$";

std::string normalize_ticker(const Json& value);
std::string normalize_ticker(std::string_view value);
std::string normalize_ticker(const char* value);
std::string normalize_crypto_symbol(const Json& value);
std::string normalize_crypto_symbol(std::string_view value);
std::string normalize_crypto_symbol(const char* value);

struct DecimalBounds {
  Decimal minimum = 0;
  Decimal maximum = 1000000000;
  bool allow_zero = false;
  Decimal quantum = Decimal(1, -4);  // 0.0001
};

// The value within the bounds (tested as read), rounded half up to the
// quantum. A positive value that rounds to zero when zero is not allowed
// (0.00004 at four places) is refused as not greater than zero.
Decimal decimal_value(const Json& value, std::string_view field, const DecimalBounds& bounds = {});
Decimal decimal_value(const Decimal& value, std::string_view field, const DecimalBounds& bounds = {});
// The decimal reading of a value's text form, neither bounded nor rounded:
// ok, not_finite (NaN or infinity, as a double or as text), or invalid (text
// that is not a number, a bool, null, an object or a list). A double is read
// through its shortest round-trip text.
Decimal::ParseStatus read_json_decimal(const Json& value, Decimal& out);
std::int64_t positive_int(const Json& value, std::string_view field,
                          std::int64_t maximum = 1000000000);
std::int64_t positive_int(const Decimal& value, std::string_view field,
                          std::int64_t maximum = 1000000000);
Decimal nonnegative_fees(const Json& value, std::string_view field = "fees");

// ISO 8601 calendar (extended YYYY-MM-DD or basic YYYYMMDD) or week date.
std::optional<platform::Date> parse_iso_date(std::string_view text);
// `clock` gives today for the past check (a past day is refused unless `allow_past`).
std::string validate_expiry(const Json& value, bool allow_past, const platform::Clock& clock);
std::string validate_expiry(platform::Date value, bool allow_past, const platform::Clock& clock);
std::string validate_instrument(const Json& value);
// The directions of a journal trade, by instrument (validate_trade_side
// takes them trimmed, in any case, and answers them lower-cased).
inline constexpr std::array<std::string_view, 2> STOCK_TRADE_SIDES = {"long_stock", "short_stock"};
inline constexpr std::array<std::string_view, 4> OPTION_TRADE_SIDES = {"long_call", "long_put", "short_call",
                                                                      "short_put"};
std::string validate_trade_side(const Json& value, std::string_view instrument);
std::int64_t default_multiplier(std::string_view instrument);
std::int64_t validate_multiplier(const Json& value, std::string_view instrument);

// Rounded half up to cents. Non-numeric input is the caller's programming
// error: ArithmeticError.
Decimal money(const Json& value);
Decimal money(const Decimal& value);
double money_float(const Json& value);
double money_float(const Decimal& value);
// The storage text of an amount (rounded half up to `places`, trailing zeros
// and point removed; never an exponent, never "-0"). ArithmeticError for
// non-numeric input.
std::string decimal_text(const Json& value, int places = 4);
std::string decimal_text(const Decimal& value, int places = 4);

// Today by `clock` in the process's local zone (the C runtime's, which follows TZ).
platform::Date local_today(const platform::Clock& clock);
// The local calendar day of a recorded moment: a plain date (≤ 10 characters)
// as it is; a date-time without offset as local already; with an offset (Z
// is UTC) converted to the zone TZ names (IANA), else the system zone.
// InvalidValueError for text that is neither.
platform::Date local_day(std::string_view moment);
platform::Date local_day(platform::Date moment);
platform::Date local_day(platform::SysTime moment);

}  // namespace marrowkit::app
