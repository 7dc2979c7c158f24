#pragma once
// Option math: the pricing functions every valuation in the program shares.
//
// - `bs_greeks`: the Black-Scholes price and sensitivities of a European call
//   or put without dividends, with the rate given by the caller (every caller
//   in the program passes RISK_FREE_RATE).
// - `mid_price`: the one mark of a quoted option from its bid, ask and last.
// - `RISK_FREE_RATE`: the annual risk-free rate, continuously compounded.
//
// Values are binary doubles; degenerate inputs give NaN rather than an error,
// and callers test for it (`Greeks::priced`). Figures stored as decimals (a
// manual mark's underlying price, mark and implied volatility, a leg's
// strike) enter through Decimal::to_double; a leg's days to expiry through
// `years_to_expiry`. Pure functions: no state, no files, no locks.

#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/calc/messages.h"

namespace marrowkit::calc {

inline constexpr double RISK_FREE_RATE = 0.042;
// Time to expiry in years is calendar days divided by this.
inline constexpr double DAYS_PER_YEAR = 365.0;

enum class OptionSide { call, put };

// "call" or "put", blanks around ignored, in any case; InvalidValueError
// with OPTION_SIDE_ERROR otherwise.
OptionSide parse_option_side(std::string_view side);

struct Greeks {
  double price;      // value per unit of underlying
  double delta;      // d price / d S
  double gamma;      // d delta / d S
  double theta_day;  // d price / d t per calendar day (yearly theta / 365)
  double vega;       // d price / d sigma per volatility point (/ 100)
  double rho;        // d price / d r per percentage point (/ 100)

  // False when the inputs were degenerate and every value is NaN.
  bool priced() const;
};

// S the underlying price, K the strike, T years to expiry, sigma the annual
// volatility as a fraction, r the rate. When T, sigma, S or K is zero or less
// every value is NaN, and the side is not examined; otherwise a side other
// than call or put is refused as in parse_option_side.
Greeks bs_greeks(double S, double K, double T, double sigma, double r, std::string_view side);
Greeks bs_greeks(double S, double K, double T, double sigma, double r, OptionSide side);

// {price, delta, gamma, theta_day, vega, rho} in that order; NaN as NaN.
Json greeks_json(const Greeks& greeks);

// (bid + ask) / 2 when both are above 0 and ask ≥ bid; else last when it is
// above 0; else NaN.
double mid_price(double bid, double ask, double last = 0.0);

// days / DAYS_PER_YEAR: the T that callers pass to bs_greeks.
double years_to_expiry(double days);

}  // namespace marrowkit::calc
