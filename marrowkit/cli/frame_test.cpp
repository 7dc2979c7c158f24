/*
 * Exercises the command-line frame without a real program: number parsing and answer formatting by
 * direct calls, then run_command_line with small bodies that return or throw one chosen thing.
 * String streams stand in for the two outputs, so each outcome can be checked for its status and
 * for the exact text on both.
 */
#include "marrowkit/cli/frame.h"
#include "marrowkit/platform/fs.h"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::cli {
namespace {

TEST(NumberOption, ReadsFiniteNumbersAndRefusesTheRestInTheUsageSentence) {
  EXPECT_EQ(number_option("--account", "50000"), 50000.0);
  EXPECT_EQ(number_option("--vol", "-1.5e-1"), -0.15);
  // Each text fails for a different reason, among them a leading blank, a value beyond the range
  // of double and hexadecimal notation. The strict reading means a typing slip is refused instead
  // of being partly read.
  for (const char* text : {"fifty", "nan", "inf", "", " 1", "1e999", "0x10"}) {
    try {
      number_option("--account", text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const UsageError& error) {
      // The refused text is repeated exactly as given, so the empty string leaves two blanks
      // before "is".
      EXPECT_EQ(std::string(error.what()), std::string("--account: ") + text + " is not a number");
    }
  }
}

TEST(ErrorAnswers, KeepTheirKeyOrderAndFailTheExitStatus) {
  const Outcome conflict = Outcome::conflict("trade T-1 is already closed");
  EXPECT_EQ(command_line_text(conflict.json()), "{\n  \"error\": \"trade T-1 is already closed\"\n}\n");
  EXPECT_EQ(exit_status(conflict), FAILED_STATUS);

  const Json refusal = refusal_answer(FinancialValidationError("qty", "Enter a number above 0."));
  EXPECT_EQ(command_line_text(refusal),
            "{\n  \"error\": \"Enter a number above 0.\",\n  \"field\": \"qty\"\n}\n");

  EXPECT_EQ(exit_status(Outcome(Json(JsonObject{{"shares", 10}}))), 0);
  // An empty array still succeeds, because the status depends on whether the Outcome is a conflict
  // and not on what it holds.
  EXPECT_EQ(exit_status(Outcome(Json(JsonArray{}))), 0);
}

// One frame, one set of statuses: the answer 0, a conflict or a refusal 1
// with its answer on standard output, a record that cannot be read 1 with a
// sentence naming it, any other failure 1 on standard error, usage 2.
TEST(RunCommandLine, ChoosesTheExitStatusFromWhatTheBodyGave) {
  struct Case {
    const char* name;
    CommandLineForm form;
    std::function<Outcome()> body;
    int status;
    std::string out;
    std::string err;
  };
  const CommandLineForm usage{.refusals = Refusals::usage_errors};
  const Case cases[] = {
      {"answer", {}, [] { return Outcome(Json(JsonObject{{"shares", 1}})); }, 0,
       "{\n  \"shares\": 1\n}\n", ""},
      {"conflict", {}, [] { return Outcome::conflict("There is no event to undo."); }, 1,
       "{\n  \"error\": \"There is no event to undo.\"\n}\n", ""},
      {"refusal answered", {},
       []() -> Outcome { throw FinancialValidationError("qty", "Enter a number above 0."); }, 1,
       "{\n  \"error\": \"Enter a number above 0.\",\n  \"field\": \"qty\"\n}\n", ""},
      {"refusal as usage", usage,
       []() -> Outcome { throw FinancialValidationError("annual_spend", "Enter a number."); }, 2, "",
       "example: --annual-spend: Enter a number.\nRun with --help for more information.\n"},
      {"usage error", {}, []() -> Outcome { throw UsageError("--entry and --stop required"); }, 2, "",
       "example: --entry and --stop required\nRun with --help for more information.\n"},
      {"unreadable record", {},
       []() -> Outcome { throw UnreadableRecordError("Trade T-1 holds a qty that cannot be read."); },
       1, "{\n  \"error\": \"Trade T-1 holds a qty that cannot be read.\"\n}\n", ""},
      {"other failure", {}, []() -> Outcome { throw ArithmeticError("division by zero"); }, 1, "",
       "example: ArithmeticError: division by zero\n"},
      {"link refused", {}, []() -> Outcome { throw platform::LinkedEntryError("/records/.wheel_A.json.lock"); }, 1, "",
       "example: " + std::string(platform::LinkedEntryError("/records/.wheel_A.json.lock").what()) + "\n"},
      {"text kept as it is", {.text = AnswerText::as_is},
       [] { return Outcome(Json(JsonObject{{"name", "caf\u00e9"}})); }, 0,
       "{\n  \"name\": \"caf\u00e9\"\n}\n", ""},
  };
  for (const Case& c : cases) {
    // A new app and new streams for each row keep one row's output from leaking into the next.
    CLI::App app{"Example", "example"};
    std::ostringstream out, err;
    // With no arguments and no options registered, parsing succeeds, so the row's body alone
    // decides the result.
    EXPECT_EQ(run_command_line(app, c.form, {}, out, err, c.body), c.status) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
  }
  CLI::App app{"Example", "example"};
  std::ostringstream out, err;
  // The unknown option fails in parsing. The body would have given status 0 and printed something,
  // so status 2 and an empty output show that it never ran.
  EXPECT_EQ(run_command_line(app, {}, {"--bogus"}, out, err, [] { return Outcome(Json()); }), 2);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace marrowkit::cli
