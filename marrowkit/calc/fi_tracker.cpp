#include "marrowkit/calc/fi_tracker.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "marrowkit/core/outcome.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/float_round.h"
#include "marrowkit/core/random_normal.h"

namespace marrowkit { using namespace core; }

// The projection must repeat bit for bit on every platform: every product is
// rounded before it is added, never fused into a multiply-add (which GCC does
// across statements wherever the target has the instruction).
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

namespace marrowkit::calc {

namespace {

void refuse(std::string_view field, std::string_view sentence) {
  throw FinancialValidationError(std::string(field), std::string(sentence));
}

void require_finite(double value, std::string_view field) {
  if (!std::isfinite(value)) refuse(field, FI_FINITE_NUMBER);
}

void require_not_negative(double value, std::string_view field) {
  if (!std::isfinite(value) || value < 0.0) refuse(field, FI_NOT_NEGATIVE);
}

void require_above_zero(double value, std::string_view field) {
  if (!std::isfinite(value) || !(value > 0.0)) refuse(field, FI_ABOVE_ZERO);
}

// (1 + r)^(1/12) − 1 needs 1 + r above 0.
void require_return(double value, std::string_view field) {
  if (!std::isfinite(value) || !(value > -1.0)) refuse(field, FI_RETURN_RANGE);
}

void require_horizon(int years, std::string_view field) {
  if (years < 1 || years > MAX_HORIZON_YEARS) refuse(field, FI_HORIZON_RANGE);
}

// The monthly rate equivalent to a yearly one, the exponent being the double
// nearest 1/12. Not std::pow: libm's pow differs between platforms in the
// last place, and the rate is the mean of every draw of the projection.
double monthly_rate(double yearly) { return pow_twelfth(1.0 + yearly) - 1.0; }

double percent_of(std::size_t count, std::size_t total) {
  return float_round(static_cast<double>(count) / static_cast<double>(total) * 100.0, 1);
}

}  // namespace

std::optional<double> deterministic_years_to_fi(double portfolio, double monthly_save,
                                                double fi_number, double real_return) {
  require_finite(portfolio, "portfolio");
  require_finite(monthly_save, "monthly_save");
  require_finite(fi_number, "fi_number");
  require_return(real_return, "real_return");

  if (portfolio >= fi_number) return 0.0;
  const double growth = 1.0 + monthly_rate(real_return);
  double balance = portfolio;
  for (int months = 1; months <= STEADY_MONTH_LIMIT; ++months) {
    const double grown = balance * growth;
    balance = grown + monthly_save;
    if (balance >= fi_number) return float_round(months / 12.0, 1);
  }
  return std::nullopt;
}

Json monte_carlo(double portfolio, double monthly_save, double fi_number, double real_return,
                 double vol, int horizon_years, int n_sims, std::uint64_t seed) {
  require_finite(portfolio, "portfolio");
  require_finite(monthly_save, "monthly_save");
  require_finite(fi_number, "fi_number");
  require_return(real_return, "real_return");
  require_not_negative(vol, "vol");
  require_horizon(horizon_years, "horizon_years");
  if (n_sims < 1) refuse("n_sims", FI_PATHS_RANGE);

  RandomNormal random(seed);
  const int months = horizon_years * 12;
  const double mean = monthly_rate(real_return);
  const double spread = vol / std::sqrt(12.0);
  const auto paths = static_cast<std::size_t>(n_sims);

  std::vector<double> balance(paths, portfolio);
  std::vector<int> arrival(paths, 0);  // 0: not arrived (yet)
  for (int month = 1; month <= months; ++month) {
    // One draw per path per month, arrived or not, so that a path's returns
    // do not depend on when the others arrive.
    for (std::size_t i = 0; i < paths; ++i) {
      const double drawn = random.normal(mean, spread);
      const double growth = 1.0 + drawn;
      const double grown = balance[i] * growth;
      balance[i] = grown + monthly_save;
      if (arrival[i] == 0 && balance[i] >= fi_number) arrival[i] = month;
    }
  }

  std::vector<int> arrived;
  for (const int month : arrival) {
    if (month != 0) arrived.push_back(month);
  }
  std::sort(arrived.begin(), arrived.end());

  JsonObject summary;
  summary["prob_reach_fi_within_horizon"] = percent_of(arrived.size(), paths);
  if (arrived.empty()) {
    summary["median_years_to_fi_when_reached"] = nullptr;
  } else {
    const std::size_t middle = arrived.size() / 2;
    const double median_month =
        arrived.size() % 2 == 1 ? arrived[middle] : (arrived[middle - 1] + arrived[middle]) / 2.0;
    summary["median_years_to_fi_when_reached"] = float_round(median_month / 12.0, 1);
  }
  for (const int years : FI_HORIZON_YEARS) {
    const int limit = years * 12;
    if (limit > months) continue;
    // `arrived` is sorted: the paths that arrived by the limit come first.
    const auto within = static_cast<std::size_t>(
        std::upper_bound(arrived.begin(), arrived.end(), limit) - arrived.begin());
    summary[fmt::format("prob_fi_within_{}y", years)] = percent_of(within, paths);
  }
  return summary;
}

Json analyze(double portfolio, double monthly_save, double annual_spend,
             std::optional<double> annual_income, double withdrawal_rate, double real_return,
             double vol, int horizon) {
  require_not_negative(portfolio, "portfolio");
  require_not_negative(monthly_save, "monthly_save");
  require_above_zero(annual_spend, "annual_spend");
  if (annual_income) require_not_negative(*annual_income, "annual_income");
  require_above_zero(withdrawal_rate, "withdrawal_rate");
  require_return(real_return, "real_return");
  require_not_negative(vol, "vol");
  require_horizon(horizon, "horizon");

  const double fi_number = annual_spend / withdrawal_rate;
  // The FI number is the user's spend over the rate: one too large for a
  // double is refused on the spend, the option the user gave.
  if (!std::isfinite(fi_number)) refuse("annual_spend", FI_NUMBER_TOO_LARGE);
  JsonObject answer;
  answer["current_portfolio"] = portfolio;
  answer["annual_spend"] = annual_spend;
  answer["withdrawal_rate"] = withdrawal_rate;
  answer["fi_number"] = float_round(fi_number, 0);
  answer["progress_pct"] = float_round(portfolio / fi_number * 100.0, 1);
  answer["assumed_real_return"] = real_return;
  answer["assumed_volatility"] = vol;
  if (annual_income && *annual_income != 0.0) {
    const double savings_rate = monthly_save * 12.0 / *annual_income;
    answer["savings_rate_pct"] = float_round(savings_rate * 100.0, 1);
    if (savings_rate < SAVINGS_NOTE_BELOW) answer["savings_note"] = SAVINGS_NOTE;
  }
  if (const auto years = deterministic_years_to_fi(portfolio, monthly_save, fi_number, real_return)) {
    answer["deterministic_years_to_fi"] = *years;
  } else {
    answer["deterministic_years_to_fi"] = UNREACHABLE_YEARS;
  }
  answer["monte_carlo"] = monte_carlo(portfolio, monthly_save, fi_number, real_return, vol, horizon,
                                      MONTE_CARLO_PATHS, MONTE_CARLO_SEED);
  answer["caveat"] = MONTE_CARLO_CAVEAT;
  return answer;
}

}  // namespace marrowkit::calc
