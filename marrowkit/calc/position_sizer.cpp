/*
 * Sizes a position or a Kelly fraction in unrounded doubles and rounds only while filling the
 * answer map, so no rounded figure feeds a later one. Arguments checked by require_above_zero
 * throw before any arithmetic starts. The remaining checks return a conflict Outcome instead,
 * which callers must tell apart from an answer.
 */
#include "marrowkit/calc/position_sizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

#include "marrowkit/core/outcome.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/float_round.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::calc {

namespace {

// Share counts are whole doubles; they are answered as 64-bit integers, and
// 2^63 is the first double that does not fit.
constexpr double kShareLimit = 9223372036854775808.0;

void require_above_zero(double value, std::string_view field) {
  // Infinity is above zero, so only isfinite stops it; NaN fails both tests.
  if (!std::isfinite(value) || !(value > 0.0)) {
    throw FinancialValidationError(std::string(field), std::string(SIZING_ABOVE_ZERO));
  }
}

}  // namespace

Outcome fixed_fractional(double account, double risk_pct, double entry, double stop,
                      double max_position_pct) {
  require_above_zero(account, "account");
  require_above_zero(risk_pct, "risk_pct");
  require_above_zero(entry, "entry");
  require_above_zero(stop, "stop");
  require_above_zero(max_position_pct, "max_position_pct");

  const double per_share_risk = std::fabs(entry - stop);
  if (per_share_risk == 0.0) return Outcome::conflict(ENTRY_EQUALS_STOP_ERROR);

  const double risk_budget = account * risk_pct / 100.0;
  // Truncation keeps both limits to whole shares: a budget of 500 at 2.20 a share gives 227.27,
  // hence 227, and rounding up could overrun the budget.
  const double shares_by_risk = std::trunc(risk_budget / per_share_risk);
  const double shares_by_cap = std::trunc(account * max_position_pct / 100.0 / entry);
  const double shares = std::max(std::min(shares_by_risk, shares_by_cap), 0.0);
  // This must come before the cast below, because converting a double outside the 64-bit range is
  // undefined behaviour. The negated form would refuse a NaN as well.
  if (!(shares < kShareLimit)) return Outcome::conflict(POSITION_TOO_LARGE_ERROR);

  JsonObject answer;
  answer["shares"] = static_cast<std::int64_t>(shares);
  answer["position_value"] = float_round(shares * entry, 2);
  answer["position_pct_of_account"] = float_round(shares * entry / account * 100.0, 2);
  answer["dollars_at_risk"] = float_round(shares * per_share_risk, 2);
  answer["risk_pct_of_account"] = float_round(shares * per_share_risk / account * 100.0, 3);
  // The truncated counts are compared, so limits of 100.9 by risk and 100.2 by the cap tie at 100
  // and report the risk budget.
  answer["binding_constraint"] =
      shares_by_risk <= shares_by_cap ? BINDING_RISK_BUDGET : BINDING_POSITION_CAP;
  return Json(std::move(answer));
}

Outcome kelly_fraction(double win_rate, double avg_win, double avg_loss, double cap) {
  require_above_zero(cap, "cap");
  const bool usable = win_rate > 0.0 && win_rate < 1.0 && std::isfinite(avg_win) &&
                      avg_win > 0.0 && std::isfinite(avg_loss) && avg_loss > 0.0;
  if (!usable) return Outcome::conflict(KELLY_REFUSED_ERROR);

  const double b = avg_win / avg_loss;
  // With a win rate of 0.55 and b = 400 / 300, this is 0.55 - 0.45 / 1.3333 = 0.2125.
  const double full = win_rate - (1.0 - win_rate) / b;
  JsonObject answer;
  if (full <= 0.0) {
    answer["full_kelly"] = float_round(full, 4);
    answer["result"] = KELLY_NEGATIVE_EDGE;
    return Json(std::move(answer));
  }
  const double half = full / 2.0;
  const double used = std::min(half, cap);
  answer["payoff_ratio_b"] = float_round(b, 3);
  answer["full_kelly"] = float_round(full, 4);
  answer["half_kelly"] = float_round(half, 4);
  answer["capped_fraction_used"] = float_round(used, 4);
  answer["note"] = KELLY_NOTE;
  return Json(std::move(answer));
}

}  // namespace marrowkit::calc
