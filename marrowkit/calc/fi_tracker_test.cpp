/*
 * Checks the FI projection at three levels: the steady computation, the seeded Monte Carlo run,
 * and analyze, which puts both into one JSON answer. Expected values are fixed figures, the steady
 * result when volatility is zero, or paths followed here with the same generator. The last tests
 * start the built executable and compare its exit status, standard output and standard error, so
 * the printed layout is pinned too. A change to the order of random draws, to the rounding or to
 * the key order therefore makes tests fail here.
 */
#include "marrowkit/calc/fi_tracker.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

#include "marrowkit/core/errors.h"
#include "marrowkit/core/float_round.h"
#include "marrowkit/core/random_normal.h"
#include "marrowkit/platform/process.h"

namespace marrowkit { using namespace core; using namespace platform; }

namespace marrowkit::calc {
namespace {

// Joins the keys in the order the object lists them, with a space after each. An expected string
// therefore ends in a space, and an empty object gives an empty string. Comparing the result
// catches a moved or extra key, which looking up single values would not.
std::string keys_of(const Json& answer) {
  std::string keys;
  for (const auto& member : answer.as_object()) keys += std::string(member.key()) + " ";
  return keys;
}

// The FI number is 48000 / 0.04 = 1,200,000, and progress is 80000 / 1,200,000 = 6.67 %, shown as
// 6.7. No income is passed, so the key list has no savings rate.
TEST(FiAnalyze, WorkedExample) {
  const Json answer = analyze(80000, 2000, 48000);
  EXPECT_EQ(keys_of(answer),
            "current_portfolio annual_spend withdrawal_rate fi_number progress_pct "
            "assumed_real_return assumed_volatility deterministic_years_to_fi monte_carlo caveat ");
  EXPECT_EQ(answer.at("current_portfolio").as_double(), 80000.0);
  EXPECT_EQ(answer.at("annual_spend").as_double(), 48000.0);
  // The call passes neither rate, return nor volatility, so this value and the two assumed ones
  // below pin the defaults.
  EXPECT_EQ(answer.at("withdrawal_rate").as_double(), 0.04);
  EXPECT_EQ(answer.at("fi_number").as_double(), 1200000.0);
  EXPECT_EQ(answer.at("progress_pct").as_double(), 6.7);
  EXPECT_EQ(answer.at("assumed_real_return").as_double(), 0.05);
  EXPECT_EQ(answer.at("assumed_volatility").as_double(), 0.15);
  // With 5 % a year and 2000 added each month the balance first reaches the target in month 268,
  // and 268 / 12 = 22.33 is shown to one decimal.
  EXPECT_EQ(answer.at("deterministic_years_to_fi").as_double(), 22.3);
  EXPECT_EQ(answer.at("caveat").as_string(), MONTE_CARLO_CAVEAT);
}

// The projection for seed 42, figure for figure. These depend only on the
// seeded generator and IEEE arithmetic, so they hold on every platform.
TEST(FiAnalyze, ProjectionForSeed42IsFixed) {
  // The 30-year figure equals the overall one because the default horizon is 30 years: both count
  // the arrivals up to month 360.
  const Json expected = parse_json_or_throw(R"({
    "prob_reach_fi_within_horizon": 81.7,
    "median_years_to_fi_when_reached": 20.9,
    "prob_fi_within_10y": 0.2,
    "prob_fi_within_15y": 8.6,
    "prob_fi_within_20y": 35.8,
    "prob_fi_within_25y": 63.1,
    "prob_fi_within_30y": 81.7})");
  const Json first = analyze(80000, 2000, 48000);
  EXPECT_EQ(first.at("monte_carlo"), expected);
  // The order is compared apart from the values, so it stays pinned even where equality of two
  // objects ignores it.
  EXPECT_EQ(keys_of(first.at("monte_carlo")), keys_of(expected));
  EXPECT_EQ(analyze(80000, 2000, 48000), first);  // and again, identically

  // The FI number here is 40000 / 0.04 = 1,000,000 and the run ends after 12 years, so 10 is the
  // one year mark that fits. The 12.5 % who arrive by year 10 are part of the 21.3 % who arrive by
  // year 12.
  const Json shorter = analyze(250000, 1500, 40000, 90000.0, 0.04, 0.04, 0.18, 12);
  EXPECT_EQ(shorter.at("monte_carlo"), parse_json_or_throw(R"({
    "prob_reach_fi_within_horizon": 21.3,
    "median_years_to_fi_when_reached": 9.6,
    "prob_fi_within_10y": 12.5})"));
  EXPECT_EQ(keys_of(shorter.at("monte_carlo")),
            "prob_reach_fi_within_horizon median_years_to_fi_when_reached prob_fi_within_10y ");
}

TEST(FiMonteCarlo, TheSeedIsUsedAndRepeats) {
  // Two equal runs would also result if the seed were ignored; the third run, with seed 8 instead
  // of 7, rules that out.
  const Json a = monte_carlo(80000, 2000, 1200000, 0.05, 0.15, 30, 500, 7);
  EXPECT_EQ(monte_carlo(80000, 2000, 1200000, 0.05, 0.15, 30, 500, 7), a);
  EXPECT_NE(monte_carlo(80000, 2000, 1200000, 0.05, 0.15, 30, 500, 8), a);
}

// A year mark gets a key when it does not lie beyond the horizon. Twelve years include 10 but not
// 15, 25 years include the mark at their very end, and 60 years add nothing after 30. At 5 years
// no mark fits and the two summary keys stand alone.
TEST(FiMonteCarlo, HorizonKeysStopAtTheSimulatedMonths) {
  struct Case {
    int horizon;
    const char* keys;
  };
  const Case cases[] = {
      {5, "prob_reach_fi_within_horizon median_years_to_fi_when_reached "},
      {10, "prob_reach_fi_within_horizon median_years_to_fi_when_reached prob_fi_within_10y "},
      {12, "prob_reach_fi_within_horizon median_years_to_fi_when_reached prob_fi_within_10y "},
      {25, "prob_reach_fi_within_horizon median_years_to_fi_when_reached prob_fi_within_10y "
           "prob_fi_within_15y prob_fi_within_20y prob_fi_within_25y "},
      {60, "prob_reach_fi_within_horizon median_years_to_fi_when_reached prob_fi_within_10y "
           "prob_fi_within_15y prob_fi_within_20y prob_fi_within_25y prob_fi_within_30y "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys_of(monte_carlo(80000, 2000, 1200000, 0.05, 0.15, c.horizon, 200)), c.keys)
        << c.horizon;
  }
}

// Without volatility every path is the steady path: all arrive in the month
// the steady computation names, or none do.
TEST(FiMonteCarlo, ZeroVolatilityFollowsTheSteadyPath) {
  struct Case {
    double portfolio, save, fi, real_return;
  };
  // The third row takes 900000 / 3000 = 300 months, exactly 25.0 years, so it also checks that a
  // mark counts an arrival in its own last month. The fourth doubles by growth alone: at 6 % a
  // year that first happens in month 143, shown as 11.9 years.
  const Case cases[] = {{80000, 2000, 1200000, 0.05},
                        {10000, 500, 250000, 0.07},
                        {0, 3000, 900000, 0.0},
                        {500000, 0, 1000000, 0.06}};
  for (const Case& c : cases) {
    const std::optional<double> years = deterministic_years_to_fi(c.portfolio, c.save, c.fi, c.real_return);
    // Ends the test when there is no value, because the lines below dereference it.
    ASSERT_TRUE(years.has_value());
    // Sixty years cover the marks in FI_HORIZON_YEARS, so each key looked up in the inner loop
    // exists.
    const Json summary = monte_carlo(c.portfolio, c.save, c.fi, c.real_return, 0.0, 60, 50);
    EXPECT_EQ(summary.at("prob_reach_fi_within_horizon").as_double(), 100.0);
    EXPECT_EQ(summary.at("median_years_to_fi_when_reached").as_double(), *years) << c.portfolio;
    // For the first row, at 22.3 years, the marks 10, 15 and 20 read 0 and the marks 25 and 30
    // read 100. Identical paths leave no share in between.
    for (const int h : FI_HORIZON_YEARS) {
      const double p = summary.at("prob_fi_within_" + std::to_string(h) + "y").as_double();
      EXPECT_EQ(p, *years <= h ? 100.0 : 0.0) << h;  // steady years are never between x.95 and x+1
    }
  }
  // Out of reach: no path arrives, so no median.
  const Json none = monte_carlo(100000, 0, 1200000, 0.0, 0.0, 30, 50);
  // Nothing is saved and nothing grows, so the balance stays at 100000. The probabilities are
  // still given as 0, while the median is null because there is no arrival to take it from.
  EXPECT_EQ(none.at("prob_reach_fi_within_horizon").as_double(), 0.0);
  EXPECT_TRUE(none.at("median_years_to_fi_when_reached").is_null());
  EXPECT_EQ(none.at("prob_fi_within_30y").as_double(), 0.0);
}

TEST(FiMonteCarlo, ArrivalIsTestedFromTheFirstMonthOn) {
  // Already above: arrives in month 1 (1/12 of a year shows as 0.1).
  const Json above = monte_carlo(2000000, 0, 1200000, 0.05, 0.0, 5, 10);
  EXPECT_EQ(above.at("prob_reach_fi_within_horizon").as_double(), 100.0);
  EXPECT_EQ(above.at("median_years_to_fi_when_reached").as_double(), 0.1);
  // Just above, but the first month loses: it never arrives, although the
  // steady answer is that it is there already.
  const Json slipping = monte_carlo(1200100, 0, 1200000, -0.05, 0.0, 5, 10);
  // The monthly factor is 0.95^(1/12), about 0.9957, so month 1 ends near 1,194,981, below the
  // target, and each later month shrinks the balance further. The simulation tests for arrival
  // after the month's change, whereas the steady function accepts the opening balance.
  EXPECT_EQ(slipping.at("prob_reach_fi_within_horizon").as_double(), 0.0);
  EXPECT_TRUE(slipping.at("median_years_to_fi_when_reached").is_null());
  EXPECT_EQ(deterministic_years_to_fi(1200100, 0, 1200000, -0.05), 0.0);
}

// The paths of a small run, followed by hand with the same generator, name
// the arrival months; with an even count the median is the mean of the two
// middle ones.
TEST(FiMonteCarlo, MedianOfAnEvenCountIsTheMeanOfTheMiddleMonths) {
  const double portfolio = 900000, save = 2000, fi = 1200000, yearly = 0.05, vol = 0.2;
  // The monthly mean compounds back to the yearly return: 1.05^(1/12) - 1 is about 0.00407. The
  // spread shrinks with the square root of time, 0.2 / 3.464 = 0.0577. Both must be derived as in
  // monte_carlo, or the arrival months drift apart.
  const double mean = std::pow(1.0 + yearly, 1.0 / 12.0) - 1.0;
  const double spread = vol / std::sqrt(12.0);
  int checked = 0;
  for (std::uint64_t seed = 1; seed < 200 && checked < 3; ++seed) {
    RandomNormal random(seed);
    double balance[2] = {portfolio, portfolio};
    // Zero stands for "not arrived", which is free for that use because months count from 1.
    int arrival[2] = {0, 0};
    // Both paths draw for a month before either moves on to the next. They share one random
    // stream, so swapping the two loops would hand the draws to other paths. A path that has
    // arrived keeps drawing, which keeps the other one in step.
    for (int month = 1; month <= 360; ++month) {
      for (int i = 0; i < 2; ++i) {
        const double grown = balance[i] * (1.0 + random.normal(mean, spread));
        // The saving is added after the month's growth, so it earns nothing in the month it is
        // paid in.
        balance[i] = grown + save;
        // Only the first crossing is recorded; a later fall below the target does not undo the
        // arrival.
        if (arrival[i] == 0 && balance[i] >= fi) arrival[i] = month;
      }
    }
    // Only runs where both arrive, in months whose mean is a half month.
    if (arrival[0] == 0 || arrival[1] == 0 || (arrival[0] + arrival[1]) % 2 == 0) continue;
    ++checked;
    // Arrivals in months 100 and 103, for example, have the mean 101.5, which is 8.46 years and
    // shows as 8.5. Taking the lower month would show 8.3 and the upper one 8.6.
    const Json summary = monte_carlo(portfolio, save, fi, yearly, vol, 30, 2, seed);
    EXPECT_EQ(summary.at("prob_reach_fi_within_horizon").as_double(), 100.0);
    EXPECT_EQ(summary.at("median_years_to_fi_when_reached").as_double(),
              float_round((arrival[0] + arrival[1]) / 2.0 / 12.0, 1))
        << seed << ": " << arrival[0] << ", " << arrival[1];
  }
  // Without this check the test would pass even if the loop had skipped every seed and compared
  // nothing.
  EXPECT_EQ(checked, 3);
}

TEST(FiSteadyYears, ReachedAlreadyThereAndUnreachable) {
  EXPECT_EQ(deterministic_years_to_fi(80000, 2000, 1200000, 0.05), 22.3);
  // A balance equal to the target counts as reached, and one above it counts at once, even with
  // the negative return of the next line.
  EXPECT_EQ(deterministic_years_to_fi(1200000, 0, 1200000, 0.05), 0.0);
  EXPECT_EQ(deterministic_years_to_fi(5000000, 0, 1200000, -0.1), 0.0);
  EXPECT_EQ(deterministic_years_to_fi(100000, 0, 1200000, 0.0), std::nullopt);
  EXPECT_EQ(deterministic_years_to_fi(100000, 0, 1200000, -0.02), std::nullopt);
  // 1200 months at 0 % and 1000 a month: reached in the very last month.
  EXPECT_EQ(deterministic_years_to_fi(0, 1000, 1200000, 0.0), 100.0);
  // One more unit of target would need a 1201st month, past the last one that counts, so there is
  // no value.
  EXPECT_EQ(deterministic_years_to_fi(0, 1000, 1200001, 0.0), std::nullopt);

  // The missing value becomes a text in the answer, so readers of deterministic_years_to_fi must
  // expect either a number or a string.
  EXPECT_EQ(analyze(100000, 0, 48000, std::nullopt, 0.04, 0.0).at("deterministic_years_to_fi"),
            Json(">100 (unreachable)"));
  EXPECT_EQ(analyze(1300000, 0, 48000).at("deterministic_years_to_fi").as_double(), 0.0);
}

TEST(FiAnalyze, SavingsRateAndItsNote) {
  // The savings rate is 12 * 2000 / 100000 = 24 %. The rate sits before the steady years in the
  // key order, and no note is added.
  const Json healthy = analyze(80000, 2000, 48000, 100000.0);
  EXPECT_EQ(healthy.at("savings_rate_pct").as_double(), 24.0);
  EXPECT_EQ(healthy.as_object().count("savings_note"), 0u);
  EXPECT_EQ(keys_of(healthy),
            "current_portfolio annual_spend withdrawal_rate fi_number progress_pct "
            "assumed_real_return assumed_volatility savings_rate_pct deterministic_years_to_fi "
            "monte_carlo caveat ");

  // The same saving on twice the income is 12 %, under the 15 % limit, so the note appears
  // directly after the rate.
  const Json low = analyze(80000, 2000, 48000, 200000.0);
  EXPECT_EQ(low.at("savings_rate_pct").as_double(), 12.0);
  EXPECT_EQ(low.at("savings_note").as_string(), SAVINGS_NOTE);
  EXPECT_EQ(keys_of(low),
            "current_portfolio annual_spend withdrawal_rate fi_number progress_pct "
            "assumed_real_return assumed_volatility savings_rate_pct savings_note "
            "deterministic_years_to_fi monte_carlo caveat ");

  // Exactly 15 % is not below 15 %; an income of 0 counts as none.
  EXPECT_EQ(analyze(80000, 1250, 48000, 100000.0).as_object().count("savings_note"), 0u);
  const Json no_income = analyze(80000, 2000, 48000, 0.0);
  EXPECT_EQ(no_income.as_object().count("savings_rate_pct"), 0u);
  EXPECT_EQ(no_income.as_object().count("savings_note"), 0u);
}

TEST(FiAnalyze, RefusesWhatCannotBeProjected) {
  // NaN compares false with every number, so a check written only as "below 0" would let it pass;
  // the second row pins its refusal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double portfolio, save, spend;
    std::optional<double> income;
    double withdrawal, real_return, vol;
    int horizon;
    const char* field;
  };
  // Each row departs from a valid call in one argument, so the field in the error can only be that
  // one. Horizons 0 and 101 lie just outside the accepted 1 to 100, and a return of -1 is the
  // excluded bound itself.
  const Case cases[] = {
      {-1, 2000, 48000, std::nullopt, 0.04, 0.05, 0.15, 30, "portfolio"},
      {nan, 2000, 48000, std::nullopt, 0.04, 0.05, 0.15, 30, "portfolio"},
      {80000, -5, 48000, std::nullopt, 0.04, 0.05, 0.15, 30, "monthly_save"},
      {80000, 2000, 0, std::nullopt, 0.04, 0.05, 0.15, 30, "annual_spend"},
      {80000, 2000, 48000, -1.0, 0.04, 0.05, 0.15, 30, "annual_income"},
      {80000, 2000, 48000, std::nullopt, 0, 0.05, 0.15, 30, "withdrawal_rate"},
      {80000, 2000, 48000, std::nullopt, 0.04, -1.0, 0.15, 30, "real_return"},
      {80000, 2000, 48000, std::nullopt, 0.04, 0.05, -0.1, 30, "vol"},
      {80000, 2000, 48000, std::nullopt, 0.04, 0.05, 0.15, 0, "horizon"},
      {80000, 2000, 48000, std::nullopt, 0.04, 0.05, 0.15, 101, "horizon"},
  };
  for (const Case& c : cases) {
    try {
      analyze(c.portfolio, c.save, c.spend, c.income, c.withdrawal, c.real_return, c.vol, c.horizon);
      ADD_FAILURE() << c.field;
    } catch (const FinancialValidationError& error) {
      // The field is the argument's own name, such as monthly_save; the command line reports the
      // same refusal under its option, --monthly-save.
      EXPECT_EQ(error.field(), c.field);
    }
  }
  // The path count is refused by monte_carlo itself: with 0 paths there is nothing to take a
  // percentage of.
  EXPECT_THROW(monte_carlo(0, 0, 1, 0.05, 0.15, 30, 0), FinancialValidationError);
}

// ---- The command line, run as the built executable ----


ProcessResult run_tracker(const std::vector<std::string>& args) {
  return marrowkit::testing::run_built_program("fi_tracker", args);
}

struct CommandCase {
  std::vector<std::string> args;
  int status;
  std::string out;  // the whole standard output
  std::string err;  // a part of standard error ("" when it must be empty)
};

TEST(FiTrackerCommand, PrintsTheProjectionAndRefusesUsage) {
  const std::string caveat =
      "  \"caveat\": \"Monte Carlo uses i.i.d. normal returns \\u2014 real markets have fat tails "
      "and sequence risk; treat optimistic tails skeptically. All figures in today's dollars "
      "(real return already nets out inflation).\"\n";
  // This is compared character by character, so indentation, key order and the ".0" on whole
  // numbers are all part of what the command promises.
  const std::string worked =
      "{\n"
      "  \"current_portfolio\": 80000.0,\n"
      "  \"annual_spend\": 48000.0,\n"
      "  \"withdrawal_rate\": 0.04,\n"
      "  \"fi_number\": 1200000.0,\n"
      "  \"progress_pct\": 6.7,\n"
      "  \"assumed_real_return\": 0.05,\n"
      "  \"assumed_volatility\": 0.15,\n"
      "  \"deterministic_years_to_fi\": 22.3,\n"
      "  \"monte_carlo\": {\n"
      "    \"prob_reach_fi_within_horizon\": 81.7,\n"
      "    \"median_years_to_fi_when_reached\": 20.9,\n"
      "    \"prob_fi_within_10y\": 0.2,\n"
      "    \"prob_fi_within_15y\": 8.6,\n"
      "    \"prob_fi_within_20y\": 35.8,\n"
      "    \"prob_fi_within_25y\": 63.1,\n"
      "    \"prob_fi_within_30y\": 81.7\n"
      "  },\n" +
      caveat + "}\n";
  // With an income of 60000 and no saving, the rate is 0 % and the note appears. The horizon of 5
  // years is below the first mark, so monte_carlo keeps two keys, and the missing median prints as
  // null.
  const std::string unreachable =
      "{\n"
      "  \"current_portfolio\": 100000.0,\n"
      "  \"annual_spend\": 48000.0,\n"
      "  \"withdrawal_rate\": 0.04,\n"
      "  \"fi_number\": 1200000.0,\n"
      "  \"progress_pct\": 8.3,\n"
      "  \"assumed_real_return\": 0.0,\n"
      "  \"assumed_volatility\": 0.0,\n"
      "  \"savings_rate_pct\": 0.0,\n"
      "  \"savings_note\": \"Savings rate under 15%: at typical returns this is a multi-decade "
      "path. The savings rate, not investment picks, is the lever that matters most at this "
      "stage.\",\n"
      "  \"deterministic_years_to_fi\": \">100 (unreachable)\",\n"
      "  \"monte_carlo\": {\n"
      "    \"prob_reach_fi_within_horizon\": 0.0,\n"
      "    \"median_years_to_fi_when_reached\": null\n"
      "  },\n" +
      caveat + "}\n";
  const std::string hint = "Run with --help for more information.";
  // The first two cases must print the same text: --json, the --name=value form and the defaults
  // spelled out change nothing. Refusals end with status 2. In the 1e308 case the spend is finite,
  // but 1e308 / 0.04 = 2.5e309 is beyond the range of a double.
  const std::vector<CommandCase> cases = {
      {{"--portfolio", "80000", "--monthly-save", "2000", "--annual-spend", "48000"}, 0, worked, ""},
      {{"--json", "--portfolio=80000", "--monthly-save=2000", "--annual-spend=48000",
        "--withdrawal-rate", "0.04", "--real-return", "0.05", "--vol", "0.15", "--horizon", "30"},
       0, worked, ""},
      {{"--portfolio", "100000", "--monthly-save", "0", "--annual-spend", "48000", "--annual-income",
        "60000", "--real-return", "0", "--vol", "0", "--horizon", "5"},
       0, unreachable, ""},
      {{"--portfolio", "80000", "--monthly-save", "2000"}, 2, "", "--annual-spend is required"},
      {{"--portfolio", "80000", "--monthly-save", "2000", "--annual-spend", "48000",
        "--withdrawal-rate", "0"},
       2, "", "--withdrawal-rate: Enter a finite number above 0.\n" + hint},
      {{"--portfolio", "80000", "--monthly-save", "2000", "--annual-spend", "0"}, 2, "",
       "--annual-spend: Enter a finite number above 0."},
      // An FI number too large to hold is blamed on the spend the user typed.
      {{"--portfolio", "80000", "--monthly-save", "2000", "--annual-spend", "1e308"}, 2, "",
       "fi_tracker: --annual-spend: The FI number (annual spend divided by the withdrawal rate) is "
       "too large to compute.\nRun with --help for more information.\n"},
      {{"--portfolio", "80000", "--monthly-save", "2000", "--annual-spend", "48000", "--real-return",
        "-1"},
       2, "", "--real-return: Enter a finite return above -1 (-100%)."},
      {{"--portfolio", "80000", "--monthly-save", "2000", "--annual-spend", "48000", "--vol=-0.1"}, 2,
       "", "--vol: Enter a finite number of 0 or more."},
      {{"--portfolio", "80000", "--monthly-save", "2000", "--annual-spend", "48000", "--horizon",
        "12.5"},
       2, "", "--horizon: 12.5 is not a whole number of years"},
      {{"--portfolio", "80000", "--monthly-save", "2000", "--annual-spend", "48000", "--horizon",
        "1000000"},
       2, "", "--horizon: Enter a whole number of years from 1 to 100."},
      {{"--portfolio", "80k", "--monthly-save", "2000", "--annual-spend", "48000"}, 2, "",
       "--portfolio: 80k is not a number"},
      {{"--portfolio", "80000", "--monthly-save", "2000", "--annual-spend", "48000", "--annual-income",
        "inf"},
       2, "", "--annual-income: inf is not a number"},
  };
  for (const CommandCase& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    const ProcessResult result = run_tracker(c.args);
    EXPECT_EQ(result.exit_code, c.status) << line << "\n" << result.stderr_text;
    // This is compared for refusals as well, where the expected text is empty: a refused call must
    // not leave part of an answer on standard output.
    EXPECT_EQ(result.stdout_text, c.out) << line;
    if (c.err.empty()) {
      EXPECT_EQ(result.stderr_text, "") << line;
    } else {
      EXPECT_NE(result.stderr_text.find(c.err), std::string::npos) << line << "\n" << result.stderr_text;
    }
  }
}

// Help is an answer, not a refusal, so it goes to standard output with status 0. Searching for
// parts leaves the wording and layout around the option names free to change.
TEST(FiTrackerCommand, HelpNamesTheProgramAndItsOptions) {
  const ProcessResult result = run_tracker({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  for (const char* part : {"FI tracker", "--portfolio", "--monthly-save", "--annual-spend",
                           "--annual-income", "--withdrawal-rate", "--real-return", "--vol",
                           "--horizon", "--json"}) {
    EXPECT_NE(result.stdout_text.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace marrowkit::calc
