#pragma once
// The option income context: for every open short option leg of the wheel
// ledger, what it is worth to the investor on the ledger's own facts (net
// credit, break-even at expiry, the return on a named capital denominator,
// the consequences of assignment or of being called away) and, only where the
// user entered a manual mark, intrinsic value, time value and open
// unrealized P&L. No live option data is used and nothing is inferred
// without a mark; the annualized return is labelled hypothetical and travels
// with the repetitions it assumes. `recommendation` is always null.
//
// `build_option_income_context(ticker, account_id)` answers
//   {schema_version 1, as_of_date, filters {ticker, account_id}, legs,
//    definitions, market_data, recommendation null}
// with legs of the positions in plain ticker order (so BRK before BRK.B),
// each position's legs in its own order. Arithmetic is exact decimal; only
// the written figures are rounded (money 2 places, returns 6, repetitions 2,
// half up); the annualized return comes from the unrounded simple return. A
// covered call's denominator is the cost of the shares in the leg's own
// account. A leg's opening day is its plain date, or the user's local day of
// its opening timestamp.
//
// Reads the all-positions wheel status (wheel/status.h; inside a status pass
// it is the pass's answer) and the manual marks (wheel/marks.h, under the
// marks file's lock). Writes nothing, reaches no network. An invalid ticker
// filter is refused (field `ticker`) before anything is read; a marks store
// that cannot be read refuses the whole context (field `manual_marks`).
// Leg figures that are missing or unreadable count as 0. The as-of day (and
// every leg's `dte`) is the local today of `env`'s clock.

#include <optional>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::portfolio {

inline constexpr int OPTION_INCOME_SCHEMA_VERSION = 1;

inline constexpr std::string_view MISSING_MARK_TEXT =
    "Manual mark required for intrinsic value, time value, and open unrealized P&L.";
inline constexpr std::string_view LEDGER_LEG_DEFINITION = "Canonical local v3 option leg and account share lots.";
inline constexpr std::string_view NUMERATOR_DEFINITION = "Opening credit less recorded opening fees.";
inline constexpr std::string_view TERM_DEFINITION =
    "Calendar days from the recorded opening date to recorded expiry.";
inline constexpr std::string_view SIMPLE_RETURN_LEG_DEFINITION =
    "Net opening credit over the stated capital denominator for the recorded term. This is the "
    "return the recorded term itself produces.";
inline constexpr std::string_view NO_ANNUALIZED_DISCLOSURE =
    "No annualized figure: a non-positive capital denominator or recorded term yields no return.";
inline constexpr std::string_view RETURN_FORMULA =
    "simple = net opening credit / denominator; annualized = simple * 365 / term days";
inline constexpr std::string_view MARKET_DATA_DISCLOSURE =
    "No live option-chain provider is used. Missing manual marks remain missing.";

// "Not a forecast: it restates the <days>-day simple return as a 365-day rate ..."
std::string annualized_disclosure(long long term_days, std::string_view repetitions);

Json build_option_income_context(std::optional<std::string_view> ticker,
                                 std::optional<std::string_view> account_id,
                                 const platform::Env& env);

}  // namespace marrowkit::portfolio
