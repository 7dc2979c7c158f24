#pragma once
// Revaluation, what-if and price curve over a PortfolioBook (book.h): pure
// functions over copies of their arguments; nothing is written, every result
// says so (`persisted` false, `recommendation` null).
//
// `revalue_book(book, shocks, as_of_date)` values every position again at a
// scenario date. Shocks: {ticker_shocks {TICKER: change}, sector_shocks
// {sector: change}, volatility_shifts {TICKER: change}}, keys matched
// exactly (a ticker shock before a sector shock). Shares and coins move
// directly with their shock; an option is re-estimated (Black-Scholes from
// calc/option_math.h with the operator's implied-volatility mark and
// RISK_FREE_RATE, the double price brought back to a decimal through its
// shortest round-trip text; intrinsic value on and after expiry) unless
// nothing moved, when its current mark stands.
//
// `compare_what_if(book, mutations)` applies add / close / reduce / increase
// to a copy and compares the two exposure snapshots.
//
// `price_scenario_curve(book, ticker, start, end, steps, as_of_date)`
// revalues the book at evenly spaced shocks of one ticker (2 to 101 points).
//
// Refusals are FinancialValidationError with the field and sentence named
// below; a refused revaluation answers nothing partial.

#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit::portfolio {

inline constexpr int REVALUATION_SCHEMA_VERSION = 1;
inline constexpr std::string_view REVALUATION_DISCLOSURE =
    "Option values are Black-Scholes estimates using operator-entered IV; scenario output is never "
    "written to the financial ledger.";
inline constexpr std::string_view DIRECT_PRICE_SHOCK = "direct_price_shock";
inline constexpr std::string_view UNCHANGED_CURRENT_MARK = "unchanged_current_mark";
inline constexpr std::string_view BLACK_SCHOLES_ESTIMATE = "black_scholes_estimate";
inline constexpr std::string_view EXPIRY_INTRINSIC_ESTIMATE = "expiry_intrinsic_estimate";

inline constexpr std::string_view BOOK_DATE_MESSAGE = "The book requires an ISO as-of date.";
inline constexpr std::string_view SCENARIO_DATE_MESSAGE = "Scenario date cannot precede the book as-of date.";
inline constexpr std::string_view POSITIVE_SPOT_IV_MESSAGE = "Scenario spot and implied volatility must stay positive.";
inline constexpr std::string_view OPTION_EXPIRY_MESSAGE = "Option expiry must be an ISO date.";
inline constexpr std::string_view ADD_ID_MESSAGE = "Add requires a position with a stable ID.";
inline constexpr std::string_view UNIQUE_ID_MESSAGE = "What-if position IDs must be unique.";
inline constexpr std::string_view TARGET_NOT_FOUND_MESSAGE = "What-if target position was not found.";
inline constexpr std::string_view OPERATION_MESSAGE = "Choose add, close, reduce, or increase.";
inline constexpr std::string_view QUANTITY_POSITIVE_MESSAGE = "What-if quantity must be positive.";
inline constexpr std::string_view REDUCE_LEAVES_MESSAGE = "Reduce must leave a positive quantity; use close for zero.";
inline constexpr std::string_view STEPS_MESSAGE = "Choose between 2 and 101 scenario points.";
inline constexpr std::string_view RANGE_MESSAGE = "Scenario start must be below scenario end.";
// "Position <description> is missing its current valuation input." (the
// description of book.h's position_description, never the record id).
std::string missing_valuation_message(std::string_view description);
// "<TICKER> requires a manual implied volatility mark before applying a volatility shift."
std::string volatility_shift_message(std::string_view ticker);
// "<ticker> requires a manual implied volatility mark for option revaluation."
std::string implied_volatility_message(std::string_view ticker);

// `as_of_date`: the scenario date; the book's own date when absent.
Json revalue_book(const Json& book, const Json& shocks, std::optional<platform::Date> as_of_date = std::nullopt);
Json compare_what_if(const Json& book, const Json& mutations);
Json price_scenario_curve(const Json& book, std::string_view ticker, const Json& start_return,
                          const Json& end_return, const Json& steps, std::optional<platform::Date> as_of_date = std::nullopt);

}  // namespace marrowkit::portfolio
