#pragma once
// The financial-independence projection: the FI number (the portfolio whose
// withdrawals at the withdrawal rate cover the yearly spending), progress
// towards it, the savings rate, the years to reach it at a steady real
// return, and the probability of reaching it within several horizons under
// volatile returns.
//
// The simulation is seeded (42 unless told otherwise) on every call and
// draws its returns from RandomNormal (std::mt19937_64 with our own normal
// variates) around a monthly rate from pow_twelfth (exact integer arithmetic,
// not libm's pow), so the same inputs give the same figures on every platform.
// Stateless: reads and writes no file, takes no lock. All amounts are in
// today's money (the return is a real return); values are doubles, rounded
// with float_round.
//
// Inputs that cannot be projected are refused with FinancialValidationError
// on the argument's own name: a value that is not finite, a return of −100 %
// or less, a negative volatility, a horizon outside 1 to 100 years, fewer
// than one path; and for `analyze` also a negative portfolio, saving or
// income and a spend or withdrawal rate that is not above 0. The local
// service bounds its requests so that it never meets them.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/calc/messages.h"

namespace marrowkit::calc {

inline constexpr double SAVINGS_NOTE_BELOW = 0.15;
inline constexpr int STEADY_MONTH_LIMIT = 1200;
inline constexpr int MONTE_CARLO_PATHS = 5000;
inline constexpr std::uint64_t MONTE_CARLO_SEED = 42;
inline constexpr int MAX_HORIZON_YEARS = 100;
// The horizons, in years, whose probabilities the summary reports.
inline constexpr int FI_HORIZON_YEARS[] = {10, 15, 20, 25, 30};

// {current_portfolio, annual_spend, withdrawal_rate, fi_number, progress_pct,
//  assumed_real_return, assumed_volatility, [savings_rate_pct], [savings_note],
//  deterministic_years_to_fi, monte_carlo, caveat}. Rates as fractions;
// horizon in whole years; an annual income of 0 counts as none given.
Json analyze(double portfolio, double monthly_save, double annual_spend,
             std::optional<double> annual_income = std::nullopt, double withdrawal_rate = 0.04,
             double real_return = 0.05, double vol = 0.15, int horizon = 30);

// Years (1 place) until the balance, growing each month at the steady
// monthly equivalent of the real return plus the saving, reaches the FI
// number; 0.0 when it already has; nothing when 1200 months do not suffice.
std::optional<double> deterministic_years_to_fi(double portfolio, double monthly_save,
                                                double fi_number, double real_return);

// {prob_reach_fi_within_horizon, median_years_to_fi_when_reached,
//  prob_fi_within_10y ... prob_fi_within_30y (those within the horizon)}.
Json monte_carlo(double portfolio, double monthly_save, double fi_number, double real_return,
                 double vol, int horizon_years = 30, int n_sims = MONTE_CARLO_PATHS,
                 std::uint64_t seed = MONTE_CARLO_SEED);

}  // namespace marrowkit::calc
