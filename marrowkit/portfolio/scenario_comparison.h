#pragma once
// What each outcome of one open short option would do to its position's
// recorded figures: hold, buy to close, expire worthless, put assignment,
// shares called away, and roll to a replacement, side by side.
//
// `compare_scenarios(position, inputs, as_of)` takes the scenario context of
// one wheel record (wheel::scenario_context: the record plus its
// `position_version`) and the operator's inputs, and answers the
// `ScenarioComparison`:
//   {schema_version 2, ticker, position_id, position_version, option_id,
//    as_of_date, input_snapshot, context, rounding,
//    scenarios {hold, close, expire, assignment, called_away, roll}}
// in that key order; decision records store its `input_snapshot`,
// `scenarios` and `rounding` as a plan's consequences, so the shape is fixed.
// The figures follow the ledger's own rules: per-account share lots, the
// premium-adjusted basis, the cycle's adjustment and its unallocated option
// P&L. Money is written with 2 places, prices with 2, returns with 6, all
// half up; K × Q is taken to cents before use, the annualized return is
// worked out from the 6-place simple return, and the deltas against today
// are taken last, from the written after-figures.
//
// The roll of a call and being called away are checked as the ledger checks
// them: the replacement must fit within the shares of the leg's own account
// left uncovered by its other open calls (and its capital is priced at that
// account's lot cost), and a call whose account holds no share lots cannot be
// called away.
//
// Inputs (absent, null and empty text all count as absent; numbers are read
// from their text; any other key is kept in the input snapshot only):
//   option_id                                 the leg (the first open leg when absent)
//   current_option_closing_debit              per share; without it close and roll do not apply
//   closing_fees (0), settlement_fees (the closing fees), assignment_fees (0), sale_fees (0)
//   replacement_strike, replacement_expiry, replacement_credit (per share),
//   replacement_contracts                     the roll's new leg (all four, or no roll)
//   replacement_fees (0)
//   underlying_price, manual_option_mark      per-share marks for the context
//   input_timestamp (null), input_source ("manual")
//
// Refusals (FinancialValidationError), checked in this order, the first one
// found answering:
//   1. option_id      no open leg, or the given id matches none
//   2. option         the leg's type is not put or call
//   3. option         contracts or multiplier at or below 0
//      (then every record and leg figure must read as a finite decimal)
//   4-8. current_option_closing_debit, closing_fees, settlement_fees,
//      assignment_fees, sale_fees: each read, then refused when negative
//      (the replacement strike and credit are read here too)
//   9. replacement_contracts   roll inputs complete, not a whole number above 0
//   10. replacement_expiry     roll inputs complete, not an ISO date
//   11. replacement_fees       negative (even when the roll does not apply)
//   12. the two marks of the context
// A figure that is not a decimal is refused under `scenario_input` at the step
// that reads it ("Enter finite numeric scenario inputs."), one that is NaN or
// infinite likewise ("NaN and infinity are not valid scenario inputs.").
//
// Pure: reads no store, reaches no network, writes nothing, changes neither
// argument; any thread may call it.

#include <optional>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::portfolio {

inline constexpr int SCENARIO_SCHEMA_VERSION = 2;

// Labels.
inline constexpr std::string_view HOLD_LABEL = "Hold / no action";
inline constexpr std::string_view CLOSE_LABEL = "Buy to close";
inline constexpr std::string_view EXPIRE_LABEL = "Expire worthless";
inline constexpr std::string_view ASSIGNMENT_LABEL = "Put assignment";
inline constexpr std::string_view CALLED_AWAY_LABEL = "Shares called away";
inline constexpr std::string_view ROLL_LABEL = "Roll to replacement";

// The rounding block.
inline constexpr std::string_view ROUNDING_MONEY_TEXT =
    "Money is rounded half up to 0.01.";
inline constexpr std::string_view ROUNDING_PRICES_TEXT =
    "Displayed to 0.01; contract inputs retained at entered precision";
inline constexpr std::string_view ROUNDING_RETURNS_TEXT = "Returns are rounded half up to 0.000001.";

// Warnings of scenarios that do not apply, and the expiry warning.
inline constexpr std::string_view CLOSE_NEEDS_DEBIT_WARNING =
    "Enter the current option closing debit to calculate this scenario.";
inline constexpr std::string_view ASSIGNMENT_CALL_WARNING = "Put assignment does not apply to a call.";
inline constexpr std::string_view CALLED_AWAY_UNCOVERED_WARNING =
    "Called-away settlement applies only to a fully covered short call.";
inline constexpr std::string_view ROLL_INPUTS_WARNING =
    "Enter the closing debit and every replacement-contract field to calculate a roll.";
inline constexpr std::string_view ROLL_COVERAGE_WARNING =
    "The replacement call quantity exceeds the recorded covered shares.";
// "This is hypothetical until the recorded expiry <expiry>."
std::string expiry_hypothetical_warning(std::string_view expiry);

// Refusals.
inline constexpr std::string_view SELECT_LEG_MESSAGE =
    "Scenario comparison requires a selected open option leg.";
inline constexpr std::string_view LEG_TYPE_MESSAGE = "The open option type is unsupported.";
inline constexpr std::string_view LEG_QUANTITY_MESSAGE = "The open contract quantity is invalid.";
inline constexpr std::string_view CLOSING_DEBIT_NEGATIVE_MESSAGE = "Closing debit cannot be negative.";
inline constexpr std::string_view CLOSING_FEES_NEGATIVE_MESSAGE = "Closing fees cannot be negative.";
inline constexpr std::string_view SETTLEMENT_FEES_NEGATIVE_MESSAGE = "Settlement fees cannot be negative.";
inline constexpr std::string_view ASSIGNMENT_FEES_NEGATIVE_MESSAGE = "Assignment fees cannot be negative.";
inline constexpr std::string_view SALE_FEES_NEGATIVE_MESSAGE = "Stock sale fees cannot be negative.";
inline constexpr std::string_view REPLACEMENT_CONTRACTS_MESSAGE =
    "Replacement contracts must be a whole number greater than zero.";
inline constexpr std::string_view REPLACEMENT_EXPIRY_MESSAGE = "Use a valid replacement expiry date.";
inline constexpr std::string_view REPLACEMENT_FEES_NEGATIVE_MESSAGE = "Replacement fees cannot be negative.";
inline constexpr std::string_view SCENARIO_INPUT_MESSAGE = "Enter finite numeric scenario inputs.";
inline constexpr std::string_view SCENARIO_INPUT_NOT_FINITE_MESSAGE =
    "NaN and infinity are not valid scenario inputs.";

// `as_of` is the comparison day; the local today of `env`'s clock when absent.
Json compare_scenarios(const Json& position, const Json& inputs,
                       std::optional<platform::Date> as_of,
                       const platform::Env& env);

}  // namespace marrowkit::portfolio
