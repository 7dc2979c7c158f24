/*
 * Computes Black-Scholes prices and sensitivities, and picks the mark of a quoted option. Both
 * bs_greeks overloads first turn away degenerate input with a result full of NaN and then hand
 * over to price_option, which relies on that check. The text overload parses the side only after
 * it, so a bad side goes unnoticed when the numbers are degenerate.
 */
#include "marrowkit/calc/option_math.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::calc {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// N(x), the standard normal distribution function, through erf.
double norm_cdf(double x) { return (1.0 + std::erf(x / std::numbers::sqrt2)) / 2.0; }

// n(x), the standard normal density.
double norm_pdf(double x) {
  return std::exp(-x * x / 2.0) / std::sqrt(2.0 * std::numbers::pi);
}

}  // namespace

OptionSide parse_option_side(std::string_view side) {
  const std::string lowered = ascii_lower(trim_view(side));
  if (lowered == "call") return OptionSide::call;
  if (lowered == "put") return OptionSide::put;
  throw InvalidValueError(std::string(OPTION_SIDE_ERROR));
}

// Testing the price alone is enough, since unpriced sets all six values to NaN together.
bool Greeks::priced() const { return !std::isnan(price); }

namespace {

// price_option takes log(S / K) and divides by sigma * sqrt(T), so all four must be above 0. A NaN
// argument compares false and passes, but then spreads through d1 into every result. The rate is
// free to be 0 or negative.
bool degenerate(double S, double K, double T, double sigma) {
  return T <= 0.0 || sigma <= 0.0 || S <= 0.0 || K <= 0.0;
}

Greeks unpriced() { return Greeks{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}; }

// For S = K = 100, T = 1, sigma = 0.2 and r = 0.042, d1 is 0.062 / 0.2 = 0.31, d2 is 0.11 and the
// discount is 0.9589. The call is then worth 62.17 - 95.89 * 0.5438, about 10.03.
Greeks price_option(double S, double K, double T, double sigma, double r, OptionSide side) {
  const double sqrt_t = std::sqrt(T);
  const double d1 = (std::log(S / K) + (r + sigma * sigma / 2.0) * T) / (sigma * sqrt_t);
  const double d2 = d1 - sigma * sqrt_t;
  const double discount = std::exp(-r * T);
  const double density = norm_pdf(d1);
  const double time_decay = -S * density * sigma / (2.0 * sqrt_t);

  Greeks g{};
  if (side == OptionSide::call) {
    const double n_d2 = norm_cdf(d2);
    g.price = S * norm_cdf(d1) - K * discount * n_d2;
    g.delta = norm_cdf(d1);
    g.theta_day = (time_decay - r * K * discount * n_d2) / DAYS_PER_YEAR;
    g.rho = K * T * discount * n_d2 / 100.0;
  } else {
    const double n_minus_d2 = norm_cdf(-d2);
    g.price = K * discount * n_minus_d2 - S * norm_cdf(-d1);
    g.delta = norm_cdf(d1) - 1.0;
    g.theta_day = (time_decay + r * K * discount * n_minus_d2) / DAYS_PER_YEAR;
    g.rho = -K * T * discount * n_minus_d2 / 100.0;
  }
  // Gamma and vega do not depend on the side, so they are set once for both.
  g.gamma = density / (S * sigma * sqrt_t);
  g.vega = S * density * sqrt_t / 100.0;
  return g;
}

}  // namespace

Greeks bs_greeks(double S, double K, double T, double sigma, double r, std::string_view side) {
  if (degenerate(S, K, T, sigma)) return unpriced();
  return price_option(S, K, T, sigma, r, parse_option_side(side));
}

Greeks bs_greeks(double S, double K, double T, double sigma, double r, OptionSide side) {
  if (degenerate(S, K, T, sigma)) return unpriced();
  return price_option(S, K, T, sigma, r, side);
}

Json greeks_json(const Greeks& greeks) {
  JsonObject answer;
  answer["price"] = greeks.price;
  answer["delta"] = greeks.delta;
  answer["gamma"] = greeks.gamma;
  answer["theta_day"] = greeks.theta_day;
  answer["vega"] = greeks.vega;
  answer["rho"] = greeks.rho;
  return answer;
}

// A crossed quote such as 1.20 / 1.00 falls through to last, and so does a NaN bid or ask, because
// its comparisons are false.
double mid_price(double bid, double ask, double last) {
  if (bid > 0.0 && ask > 0.0 && ask >= bid) return (bid + ask) / 2.0;
  if (last > 0.0) return last;
  return kNaN;
}

double years_to_expiry(double days) { return days / DAYS_PER_YEAR; }

}  // namespace marrowkit::calc
