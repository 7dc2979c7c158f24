#pragma once
// Position sizing: how many whole shares to buy so that a loss to the stop
// costs at most a given percentage of the account, the position itself capped
// at a percentage of the account (`fixed_fractional`); and the capped
// half-Kelly fraction for a strategy with a known win rate and payoff
// (`kelly_fraction`, offered only by the command line).
//
// Stateless: reads and writes no file, takes no lock. Values are doubles;
// figures are rounded with float_round (ties to even on the binary value).
// Answers are JSON maps with their keys in the order shown to the user.
//
// Inputs that cannot be sized (an account, entry, stop, risk or cap that is
// not a finite number above 0) are refused with FinancialValidationError on
// the argument's own name; the local service bounds its requests so that it
// never meets them.

#include <iosfwd>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/core/outcome.h"
#include "marrowkit/calc/messages.h"

namespace marrowkit::calc {

inline constexpr std::string_view BINDING_RISK_BUDGET = "risk_budget";
inline constexpr std::string_view BINDING_POSITION_CAP = "position_cap";

// {shares, position_value, position_pct_of_account, dollars_at_risk,
//  risk_pct_of_account, binding_constraint}, or the conflict
// ENTRY_EQUALS_STOP_ERROR when the stop is the entry, or
// POSITION_TOO_LARGE_ERROR when the share count would not fit a 64-bit
// integer. Percentages as percent (1.0 is 1 %). A stop above the entry is
// measured by its distance too.
core::Outcome fixed_fractional(double account, double risk_pct, double entry, double stop,
                      double max_position_pct = 20.0);

// With an edge: {payoff_ratio_b, full_kelly, half_kelly, capped_fraction_used,
// note}; without: {full_kelly, result}; the conflict KELLY_REFUSED_ERROR
// unless 0 < win_rate < 1 and both averages are finite and above 0. The cap
// is a fraction of the account and must be a finite number above 0.
core::Outcome kelly_fraction(double win_rate, double avg_win, double avg_loss, double cap = 0.25);

}  // namespace marrowkit::calc
