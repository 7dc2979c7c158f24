#pragma once
// How the analysis read models write their figures and count an option
// leg's days.
//
// Figures are decimal text with a fixed number of places, half up, never an
// exponent and never "-0.00" (core's fixed_text; stored amounts use
// decimal_text instead, which drops trailing zeros):
//   money   2 places ("5000.00")
//   price   2 places (break-evens, per-share values)
//   ratio   6 places (weights, shocks, returns: "0.029800")
// A double enters a figure only through Decimal::from_double, its shortest
// round-trip text.
//
// Days: an expiry is the first ten characters of its text read as an ISO
// date; an opening moment that is a timestamp (it holds a "T") gives the
// user's local day of it (local_day), a plain date is used as it is.
//
// Pure functions; no files, no locks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit::portfolio {

inline constexpr int MONEY_PLACES = 2;
inline constexpr int PRICE_PLACES = 2;
inline constexpr int RATIO_PLACES = 6;

// The value rounded half up to `places` (the figure's value before writing).
Decimal rounded(const Decimal& value, int places);
Decimal money_rounded(const Decimal& value);
Decimal ratio_rounded(const Decimal& value);

std::string money_figure(const Decimal& value);
std::string price_figure(const Decimal& value);
std::string ratio_figure(const Decimal& value);
// The figure as JSON text, or null for nothing.
Json money_json(const std::optional<Decimal>& value);
Json price_json(const std::optional<Decimal>& value);
Json ratio_json(const std::optional<Decimal>& value);
// A count written in a sentence: the value without trailing zeros ("1", "2.5").
std::string count_text(const Decimal& value);

// The leg's expiry day: the first ten characters read as an ISO date.
std::optional<platform::Date> expiry_day(std::optional<std::string_view> expiry);
// The leg's opening day (see above); nothing when the text is neither.
std::optional<platform::Date> opened_day(std::optional<std::string_view> opened_at);
// Calendar days from `from` to `to` (negative when `to` is earlier).
std::int64_t days_between(platform::Date from, platform::Date to);

}  // namespace marrowkit::portfolio
