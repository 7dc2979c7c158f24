#pragma once
// The one frame of the component command lines (wheel_manager,
// trade_journal, position_sizer, fi_tracker): parsing, the printed answer and
// the exit statuses. Reads and writes no file.
//
// Each command line is `int run_<name>(arguments, out, err)` (arguments after
// the program name), built as
//
//   int run_example(const Arguments& arguments, std::ostream& out, std::ostream& err) {
//     CLI::App app{"Description", "example"};   // the bare command name
//     ... options ...
//     return run_command_line(app, CommandLineForm{}, arguments, out, err,
//                             [&]() -> Outcome { return ledger_call(...); });
//   }
//
// and apps/ holds its three-line main.
//
// Exit statuses, the same for every command line:
//   0  the answer, printed on `out`;
//   1  a failure: a conflict (the Outcome's {"error"} printed on `out`), a
//      refused input {"error", "field"} printed on `out` (command lines whose
//      refusals are answers), a stored record that cannot be read
//      ({"error": the sentence naming it} on `out`), or any other error,
//      written "<command>: <kind>: <message>" on `err`;
//   2  a usage error: a parse failure as CLI11 reports it (--help exits 0), a
//      UsageError, or, for command lines whose refusals are usage errors, a
//      FinancialValidationError written "<command>: --option: <sentence>" and
//      the help hint on `err`. Nothing is printed on `out`.

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/cli/messages.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/core/outcome.h"

// CLI11 is heavy: only the command lines' own sources include it.
namespace CLI {
class App;
}  // namespace CLI

namespace marrowkit::cli {

inline constexpr int OK_STATUS = 0;
inline constexpr int FAILED_STATUS = 1;
inline constexpr int USAGE_STATUS = 2;

// The arguments after the program name, in order.
using Arguments = std::vector<std::string>;

// A command line that cannot be carried out as written.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a command line reports a refused input (FinancialValidationError).
enum class Refusals {
  answered,      // {"error", "field"} on `out`, status 1 (the ledgers)
  usage_errors,  // "<command>: --option: <sentence>" on `err`, status 2 (the calculators)
};

// How answers are written: every non-ASCII character as a \u escape
// (command_line_text), or as it is (answer_text of json_io.h).
enum class AnswerText { ascii_escaped, as_is };

struct CommandLineForm {
  Refusals refusals = Refusals::answered;
  AnswerText text = AnswerText::ascii_escaped;
};

// "annual_spend" → "--annual-spend".
std::string option_name(std::string_view field);

// The finite number `text` (as read_double of float_round.h reads it) given
// to `option`; anything else is a UsageError "<option>: <text> is not a number".
double number_option(std::string_view option, std::string_view text);

// An answer as the command lines print it: keys in their given order, two
// blanks of indent, every non-ASCII character as a \u escape, final newline.
std::string command_line_text(const Json& answer);

// A refused input as the ledgers' command lines print it: {"error": the
// sentence, "field": the field}, in that order.
Json refusal_answer(const FinancialValidationError& error);

// The exit status of an answer: FAILED_STATUS for a conflict, else OK_STATUS.
int exit_status(const core::Outcome& outcome);

// Parses `arguments` into `app` (named with the bare command), runs `body`
// and prints its answer, with the statuses above.
int run_command_line(CLI::App& app, const CommandLineForm& form, const Arguments& arguments,
                     std::ostream& out, std::ostream& err, const std::function<core::Outcome()>& body);

}  // namespace marrowkit::cli
