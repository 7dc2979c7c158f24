/*
 * Collects the options as text and converts them only inside the body passed to run_command_line,
 * once parsing has filled the strings. A malformed value thus raises UsageError where the frame
 * can catch it and report it under the option's name. The converted numbers go to analyze, whose
 * Outcome the frame prints.
 */
#include "marrowkit/cli/fi_tracker.h"

#include <charconv>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "marrowkit/calc/fi_tracker.h"
#include "marrowkit/cli/frame.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/float_round.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::cli {

using namespace marrowkit::calc;

namespace {

int years_option(std::string_view option, const std::string& text) {
  int years = 0;
  std::string_view digits(text);
  // std::from_chars accepts a minus sign but no plus, so one leading plus is dropped: "+30" reads
  // as 30, and a lone "+" leaves nothing and is refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), years);
  // The end must reach the last character, or "30.5" would pass as 30. A number too large for int
  // sets the error code and is refused too.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    throw UsageError(fmt::format(fmt::runtime(NOT_WHOLE_YEARS), option, text));
  }
  return years;
}

}  // namespace

int run_fi_tracker(const Arguments& arguments, std::ostream& out, std::ostream& err) {
  CLI::App app{std::string(FI_TRACKER_DESCRIPTION), "fi_tracker"};
  std::string portfolio, monthly_save, annual_spend, annual_income;
  // The defaults are text so that they take the same conversion as typed values.
  std::string withdrawal_rate = "0.04", real_return = "0.05", vol = "0.15", horizon = "30";
  bool json = false;
  app.add_option("--portfolio", portfolio, "current invested portfolio")
      ->required()
      ->type_name("NUMBER");
  app.add_option("--monthly-save", monthly_save, "amount invested each month")
      ->required()
      ->type_name("NUMBER");
  app.add_option("--annual-spend", annual_spend, "yearly spending to cover")
      ->required()
      ->type_name("NUMBER");
  app.add_option("--annual-income", annual_income, "yearly income, for the savings rate")
      ->type_name("NUMBER");
  app.add_option("--withdrawal-rate", withdrawal_rate, "safe withdrawal rate (default 0.04)")
      ->type_name("NUMBER");
  app.add_option("--real-return", real_return, "yearly return after inflation (default 0.05)")
      ->type_name("NUMBER");
  app.add_option("--vol", vol, "yearly volatility of returns (default 0.15)")
      ->type_name("NUMBER");
  app.add_option("--horizon", horizon, "years to simulate (default 30)")->type_name("YEARS");
  app.add_flag("--json", json, "print JSON (the output is JSON in any case)");

  // A number that analyze refuses is then reported as a usage error with status 2, not printed as
  // an answer.
  const CommandLineForm form{.refusals = Refusals::usage_errors};
  return run_command_line(app, form, arguments, out, err, [&]() -> Outcome {
    // An omitted income stays without a value, which analyze can tell apart from an income of 0.
    std::optional<double> income;
    if (!annual_income.empty()) income = number_option("--annual-income", annual_income);
    return analyze(
        number_option("--portfolio", portfolio), number_option("--monthly-save", monthly_save),
        number_option("--annual-spend", annual_spend), income,
        number_option("--withdrawal-rate", withdrawal_rate),
        number_option("--real-return", real_return), number_option("--vol", vol),
        years_option("--horizon", horizon));
  });
}

}  // namespace marrowkit::cli
