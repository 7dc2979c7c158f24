/*
 * Turns a command line into one of two sizing calculations and hands the result to
 * run_command_line to print. Option values are bound as text and become numbers only inside the
 * callback, which runs on what parsing left in the locals. The --kelly flag picks the branch, and
 * missing or unusable input leaves the callback as an exception.
 */
#include "marrowkit/cli/position_sizer.h"

#include <charconv>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "marrowkit/calc/position_sizer.h"
#include "marrowkit/cli/frame.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/float_round.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::cli {

using namespace marrowkit::calc;

int run_position_sizer(const Arguments& arguments, std::ostream& out, std::ostream& err) {
  CLI::App app{std::string(POSITION_SIZER_DESCRIPTION), "position_sizer"};
  std::string account, risk_pct = "1.0", entry, stop, max_position_pct = "20.0";
  std::string win_rate, avg_win, avg_loss;
  bool kelly = false;
  app.add_option("--account", account, "account size")->required()->type_name("NUMBER");
  app.add_option("--risk-pct", risk_pct, "max % of account lost if stop hits (default 1)")
      ->type_name("NUMBER");
  app.add_option("--entry", entry, "entry price per share")->type_name("NUMBER");
  app.add_option("--stop", stop, "stop price per share")->type_name("NUMBER");
  app.add_option("--max-position-pct", max_position_pct,
                 "largest position as % of account (default 20)")
      ->type_name("NUMBER");
  app.add_flag("--kelly", kelly, "half-Kelly fraction of the account instead of a stop size");
  app.add_option("--win-rate", win_rate, "share of trades that win, as a fraction (with --kelly)")
      ->type_name("NUMBER");
  app.add_option("--avg-win", avg_win, "average winning trade (with --kelly)")
      ->type_name("NUMBER");
  app.add_option("--avg-loss", avg_loss, "average losing trade, as a positive amount (with --kelly)")
      ->type_name("NUMBER");

  const CommandLineForm form{.refusals = Refusals::usage_errors};
  return run_command_line(app, form, arguments, out, err, [&]() -> Outcome {
    const double account_value = number_option("--account", account);
    if (kelly) {
      // Needed only with --kelly, so the parser cannot mark these options required and the check
      // has to sit here.
      if (win_rate.empty() || avg_win.empty() || avg_loss.empty()) {
        throw UsageError(std::string(KELLY_NEEDS_VALUES));
      }
      // The allocation is a share of the account, so the account must be one.
      if (!std::isfinite(account_value) || !(account_value > 0.0)) {
        throw FinancialValidationError("account", std::string(SIZING_ABOVE_ZERO));
      }
      Outcome answer = kelly_fraction(number_option("--win-rate", win_rate),
                                      number_option("--avg-win", avg_win),
                                      number_option("--avg-loss", avg_loss), KELLY_COMMAND_LINE_CAP);
      if (!answer.is_conflict()) {
        JsonObject& fields = answer.answer().as_object();
        // The dollar amount is added only when a fraction came back: an account of 10000 with a
        // fraction of 0.25 gives 2500.
        if (const Json* used = find_member(fields, "capped_fraction_used")) {
          // In an assignment the right side is evaluated first, so `used` is read before the new
          // key is inserted and can disturb it.
          fields["dollar_allocation"] = float_round(account_value * used->as_double(), 2);
        }
      }
      return answer;
    }
    if (entry.empty() || stop.empty()) throw UsageError(std::string(SIZING_NEEDS_ENTRY_AND_STOP));
    // Both percentages go on as percents (1.0 is one percent), unlike the Kelly cap, which is a
    // fraction.
    return fixed_fractional(account_value, number_option("--risk-pct", risk_pct),
                            number_option("--entry", entry), number_option("--stop", stop),
                            number_option("--max-position-pct", max_position_pct));
  });
}

}  // namespace marrowkit::cli
