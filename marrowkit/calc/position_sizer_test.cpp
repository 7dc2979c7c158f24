/*
 * Checks the sizing calculations twice: by direct calls that compare single figures, and by
 * running the executable and comparing its exit status and output. The direct tests cover the
 * arithmetic, the key order and the split between conflicts and exceptions. The command tests add
 * what only the program does, such as option defaults, usage messages and the dollar allocation.
 * Both halves share the same worked inputs, so a change in a formula or in rounding shows up in
 * each.
 */
#include "marrowkit/calc/position_sizer.h"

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
#include "marrowkit/platform/process.h"

namespace marrowkit { using namespace core; using namespace platform; }

namespace marrowkit::calc {
namespace {

// Joins the keys in the order the object yields them, each followed by a blank, so one string
// comparison catches a missing, extra or reordered key. The trailing blank is part of every
// expected text.
std::string keys_of(const Json& answer) {
  std::string keys;
  for (const auto& member : answer.as_object()) keys += std::string(member.key()) + " ";
  return keys;
}

TEST(FixedFractional, RiskBudgetBindsOnTheWorkedExample) {
  const Json answer = fixed_fractional(50000, 1.0, 20.70, 18.50).answer();
  EXPECT_EQ(keys_of(answer),
            "shares position_value position_pct_of_account dollars_at_risk risk_pct_of_account "
            "binding_constraint ");
  EXPECT_EQ(answer.at("shares").as_int64(), 227);  // 227 by risk against 483 by the cap
  EXPECT_EQ(answer.at("position_value").as_double(), 4698.9);
  // 4698.9 of 50000 is 9.3978 %, which two decimals turn into 9.4.
  EXPECT_EQ(answer.at("position_pct_of_account").as_double(), 9.4);
  EXPECT_EQ(answer.at("dollars_at_risk").as_double(), 499.4);
  // 499.4 of 50000 is 0.9988 %. This figure keeps three decimals; with two it would read 1.0 and
  // hide that truncation left part of the budget unspent.
  EXPECT_EQ(answer.at("risk_pct_of_account").as_double(), 0.999);
  EXPECT_EQ(answer.at("binding_constraint").as_string(), "risk_budget");
}

TEST(FixedFractional, BindingConstraint) {
  struct Case {
    double account, risk_pct, entry, stop, max_pct;
    std::int64_t shares;
    const char* binding;
  };
  // The first row has a budget of 10000 over a distance of 0.1, against a cap of 200000 / 100. The
  // last has 5 over a distance of 10, or half a share, which truncates to 0 while the cap would
  // allow 4. Zero shares is therefore an ordinary answer and not a conflict.
  const Case cases[] = {
      // A tight stop on a large account: 100000 shares by risk, 2000 by the cap.
      {1000000, 1.0, 100, 99.9, 20.0, 2000, "position_cap"},
      // A tie (100 shares either way) counts as the risk budget.
      {10000, 1.0, 10, 9, 10.0, 100, "risk_budget"},
      // A stop above the entry (a short) is measured by its distance.
      {50000, 1.0, 18.50, 20.70, 20.0, 227, "risk_budget"},
      // Less than one share of budget: nothing to buy.
      {1000, 0.5, 50, 40, 20.0, 0, "risk_budget"},
  };
  for (const Case& c : cases) {
    const Json answer = fixed_fractional(c.account, c.risk_pct, c.entry, c.stop, c.max_pct).answer();
    EXPECT_EQ(answer.at("shares").as_int64(), c.shares) << c.account << " " << c.entry;
    EXPECT_EQ(answer.at("binding_constraint").as_string(), c.binding) << c.account << " " << c.entry;
  }
  // The cap argument is left out here, so these figures also hold the default of 20 % in place:
  // 2000 shares at 100 are 200000, a fifth of the account.
  const Json capped = fixed_fractional(1000000, 1.0, 100, 99.9).answer();
  EXPECT_EQ(capped.at("position_value").as_double(), 200000.0);
  EXPECT_EQ(capped.at("position_pct_of_account").as_double(), 20.0);
}

TEST(FixedFractional, EntryEqualToStopIsTheErrorAnswer) {
  const Outcome answer = fixed_fractional(50000, 1.0, 20, 20);
  ASSERT_TRUE(answer.is_conflict());
  EXPECT_EQ(answer.json(), Json(JsonObject{{"error", "entry and stop cannot be equal"}}));
}

TEST(FixedFractional, ShareCountsBeyondA64BitIntegerAreAnErrorAnswer) {
  // Each argument is finite and above 0, so validation passes, yet both share counts overflow to
  // infinity: the risk side divides 1e299 by 1e-300. The limit test has to catch this before the
  // conversion to an integer.
  const Outcome answer = fixed_fractional(1e300, 10.0, 1e-300, 2e-300, 100.0);
  ASSERT_TRUE(answer.is_conflict());
  EXPECT_EQ(answer.json(), Json(JsonObject{{"error", "the position size is too large to compute"}}));
}

TEST(FixedFractional, RefusesInputsThatCannotBeSized) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double account, risk_pct, entry, stop, max_pct;
    const char* field;
  };
  // Each row spoils one argument and leaves the others valid, so the field reported can come only
  // from that argument. Between them the rows cover zero, negative, infinite and NaN values.
  const Case cases[] = {
      {0, 1, 20, 18, 20, "account"},        {-5, 1, 20, 18, 20, "account"},
      {inf, 1, 20, 18, 20, "account"},      {50000, 0, 20, 18, 20, "risk_pct"},
      {50000, nan, 20, 18, 20, "risk_pct"}, {50000, 1, 0, 18, 20, "entry"},
      {50000, 1, 20, -1, 20, "stop"},       {50000, 1, 20, 18, 0, "max_position_pct"},
  };
  for (const Case& c : cases) {
    try {
      (void)fixed_fractional(c.account, c.risk_pct, c.entry, c.stop, c.max_pct);
      // Reached only when the call returns normally; without it a row that was accepted would pass
      // unnoticed.
      ADD_FAILURE() << c.field;
    } catch (const FinancialValidationError& error) {
      EXPECT_EQ(error.field(), c.field);
      EXPECT_EQ(error.message(), "Enter a finite number above 0.");
    }
  }
}

TEST(KellyFraction, EdgeFormIsHalvedAndCapped) {
  const Json answer = kelly_fraction(0.55, 400, 300).answer();
  EXPECT_EQ(keys_of(answer), "payoff_ratio_b full_kelly half_kelly capped_fraction_used note ");
  EXPECT_EQ(answer.at("payoff_ratio_b").as_double(), 1.333);
  EXPECT_EQ(answer.at("full_kelly").as_double(), 0.2125);
  // Half of 0.2125 is 0.10625, midway between two four-place decimals. The binary value of the
  // double decides the result, whereas ties to even on the decimal digits would give 0.1062.
  EXPECT_EQ(answer.at("half_kelly").as_double(), 0.1063);
  EXPECT_EQ(answer.at("capped_fraction_used").as_double(), 0.1063);
  EXPECT_EQ(answer.at("note").as_string(), KELLY_NOTE);

  // Full 0.85, half 0.425: the cap of 0.25 is used; a smaller cap is honoured.
  EXPECT_EQ(kelly_fraction(0.9, 2, 1).answer().at("capped_fraction_used").as_double(), 0.25);
  // Passing 0.1 shows that the cap is an argument with a default, not a fixed limit: the smaller
  // of half and cap wins.
  EXPECT_EQ(kelly_fraction(0.9, 2, 1, 0.1).answer().at("capped_fraction_used").as_double(), 0.1);
  EXPECT_EQ(kelly_fraction(0.9, 2, 1).answer().at("half_kelly").as_double(), 0.425);
}

// Here 0.4 - 0.6 / 1 is -0.2. The shorter key list matters as much as the number, since without an
// edge the answer must carry no fraction to use. At 0.5 with equal averages the result is exactly
// 0, which takes the same branch.
TEST(KellyFraction, NoEdgeGivesTheNegativeEdgeForm) {
  const Json negative = kelly_fraction(0.4, 100, 100).answer();
  EXPECT_EQ(keys_of(negative), "full_kelly result ");
  EXPECT_EQ(negative.at("full_kelly").as_double(), -0.2);
  EXPECT_EQ(negative.at("result").as_string(), KELLY_NEGATIVE_EDGE);
  // Exactly no edge is no edge.
  EXPECT_EQ(keys_of(kelly_fraction(0.5, 1, 1).answer()), "full_kelly result ");
}

TEST(KellyFraction, RefusesOutsideItsDomain) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Win rates of 0 and 1 are outside the domain, so both ends are tried as well as a value beyond
  // them. The averages are tried at zero, negative, infinite and, for the win, NaN.
  const double cases[][3] = {{0, 1, 1},   {1, 1, 1},     {-0.2, 1, 1}, {0.5, 0, 1},
                             {0.5, 1, 0}, {0.5, -1, 1},  {nan, 1, 1},  {0.5, inf, 1},
                             {0.5, 1, inf}, {0.5, nan, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(kelly_fraction(c[0], c[1], c[2]).json(),
              Json(JsonObject{{"error", "need 0<win_rate<1 and positive avg win/loss"}}))
        << c[0] << " " << c[1] << " " << c[2];
  }
  // A bad cap throws even though the other three arguments are usable, unlike the rows above,
  // which come back as conflicts.
  EXPECT_THROW((void)kelly_fraction(0.55, 400, 300, 0.0), FinancialValidationError);
}

// ---- The command line, run as the built executable ----


ProcessResult run_sizer(const std::vector<std::string>& args) {
  return marrowkit::testing::run_built_program("position_sizer", args);
}

struct CommandCase {
  std::vector<std::string> args;
  int status;
  std::string out;   // the whole standard output
  std::string err;   // a part of standard error ("" when it must be empty)
};

// Standard output is compared whole, so indentation, key order, number formatting and the final
// newline are all fixed by these texts.
TEST(PositionSizerCommand, PrintsAnswersAndRefusesUsage) {
  const std::string sizing =
      "{\n"
      "  \"shares\": 227,\n"
      "  \"position_value\": 4698.9,\n"
      "  \"position_pct_of_account\": 9.4,\n"
      "  \"dollars_at_risk\": 499.4,\n"
      "  \"risk_pct_of_account\": 0.999,\n"
      "  \"binding_constraint\": \"risk_budget\"\n"
      "}\n";
  // The last key is not among those kelly_fraction sets. Its value is 50000 times the rounded
  // 0.1063, which is 5315; the unrounded 0.10625 would give 5312.5.
  const std::string kelly =
      "{\n"
      "  \"payoff_ratio_b\": 1.333,\n"
      "  \"full_kelly\": 0.2125,\n"
      "  \"half_kelly\": 0.1063,\n"
      "  \"capped_fraction_used\": 0.1063,\n"
      "  \"note\": \"Half-Kelly keeps ~75% of growth with half the variance; edge estimates from "
      "small samples are unreliable, so the cap exists for a reason.\",\n"
      "  \"dollar_allocation\": 5315.0\n"
      "}\n";
  // Without an edge there is no dollar allocation, and the case below expects status 0, because a
  // negative edge is an answer and not a refusal.
  const std::string negative =
      "{\n"
      "  \"full_kelly\": -0.2,\n"
      "  \"result\": \"Negative edge: the Kelly fraction is zero or below, so this formula sizes "
      "the position at 0% of the account.\"\n"
      "}\n";
  const std::string hint = "Run with --help for more information.";
  // The second row omits the risk percentage and the cap yet expects the same text as the first,
  // which ties the defaults to 1 and 20 and also covers the --name=value spelling. The Kelly row
  // with an account of 0 shows that the program checks the account itself, as kelly_fraction never
  // receives it.
  const std::vector<CommandCase> cases = {
      {{"--account", "50000", "--risk-pct", "1", "--entry", "20.70", "--stop", "18.50"}, 0, sizing, ""},
      {{"--account=50000", "--entry=20.70", "--stop=18.50"}, 0, sizing, ""},
      {{"--account", "1000000", "--entry", "100", "--stop", "99.9", "--max-position-pct", "20"}, 0,
       "{\n  \"shares\": 2000,\n  \"position_value\": 200000.0,\n  \"position_pct_of_account\": 20.0,\n"
       "  \"dollars_at_risk\": 200.0,\n  \"risk_pct_of_account\": 0.02,\n"
       "  \"binding_constraint\": \"position_cap\"\n}\n",
       ""},
      // Refusals print their answer and exit 1.
      {{"--account", "50000", "--entry", "20", "--stop", "20"}, 1,
       "{\n  \"error\": \"entry and stop cannot be equal\"\n}\n", ""},
      {{"--account", "50000", "--kelly", "--win-rate", "0.55", "--avg-win", "400", "--avg-loss", "300"},
       0, kelly, ""},
      {{"--kelly", "--account", "50000", "--win-rate", "0.4", "--avg-win", "1", "--avg-loss", "1"}, 0,
       negative, ""},
      {{"--account", "50000", "--kelly", "--win-rate", "1.5", "--avg-win", "1", "--avg-loss", "1"}, 1,
       "{\n  \"error\": \"need 0<win_rate<1 and positive avg win/loss\"\n}\n", ""},
      // Usage errors: nothing on standard output, status 2.
      {{"--account", "50000"}, 2, "", "--entry and --stop required (or use --kelly)\n" + hint},
      {{"--account", "50000", "--entry", "20"}, 2, "", "--entry and --stop required (or use --kelly)"},
      {{"--account", "50000", "--kelly", "--win-rate", "0.55"}, 2, "",
       "--win-rate, --avg-win and --avg-loss required with --kelly"},
      {{"--entry", "20", "--stop", "18"}, 2, "", "--account is required"},
      {{"--account", "0", "--entry", "20", "--stop", "18"}, 2, "",
       "--account: Enter a finite number above 0."},
      {{"--account", "0", "--kelly", "--win-rate", "0.55", "--avg-win", "400", "--avg-loss", "300"}, 2,
       "", "--account: Enter a finite number above 0."},
      {{"--account", "50000", "--entry", "0", "--stop", "18"}, 2, "",
       "--entry: Enter a finite number above 0."},
      {{"--account", "50000", "--risk-pct", "0", "--entry", "20", "--stop", "18"}, 2, "",
       "--risk-pct: Enter a finite number above 0."},
      {{"--account", "fifty", "--entry", "20", "--stop", "18"}, 2, "", "--account: fifty is not a number"},
      {{"--account", "nan", "--entry", "20", "--stop", "18"}, 2, "", "--account: nan is not a number"},
      {{"--account", "50000", "--entry", "20", "--stop", "18", "--bogus"}, 2, "", "--bogus"},
  };
  for (const CommandCase& c : cases) {
    // The joined arguments identify the failing row in the test report, as the rows have no names.
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    const ProcessResult result = run_sizer(c.args);
    EXPECT_EQ(result.exit_code, c.status) << line << "\n" << result.stderr_text;
    EXPECT_EQ(result.stdout_text, c.out) << line;
    // An empty expectation demands that standard error be empty. Searching for an empty string
    // would succeed in any text, so this case needs its own comparison.
    if (c.err.empty()) {
      EXPECT_EQ(result.stderr_text, "") << line;
    } else {
      EXPECT_NE(result.stderr_text.find(c.err), std::string::npos) << line << "\n" << result.stderr_text;
    }
  }
}

// Help counts as success and is written to standard output, unlike the usage errors above.
TEST(PositionSizerCommand, HelpNamesTheProgramAndItsOptions) {
  const ProcessResult result = run_sizer({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  for (const char* part : {"Position sizing", "--account", "--risk-pct",
                           "max % of account lost if stop hits (default 1)", "--entry", "--stop",
                           "--max-position-pct", "--kelly", "--win-rate", "--avg-win", "--avg-loss"}) {
    EXPECT_NE(result.stdout_text.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace marrowkit::calc
