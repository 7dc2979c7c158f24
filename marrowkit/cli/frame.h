#pragma once
// What the component command lines share: the usage status, the usage error,
// option names from field names, numbers read from option text, the help
// hint, the JSON answer text and the {"error"} answer shapes, and one run
// frame that turns parse failures, usage errors and input refusals into a
// message on standard error with exit status 2. Reads and writes no file.

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/core/outcome.h"

namespace marrowkit::cli {

inline constexpr int USAGE_STATUS = 2;

// The line every command line prints after a usage message.
inline constexpr std::string_view HELP_HINT = "Run with --help for more information.";
// "<option>: <text> is not a number".
inline constexpr std::string_view OPTION_NOT_A_NUMBER = "{}: {} is not a number";

// A command line that cannot be carried out as written.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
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

// The exit status of an answer: 1 for a conflict, else 0. A refusal exits
// with ANSWER_FAILED_STATUS too. A failure is never reported as success.
inline constexpr int ANSWER_FAILED_STATUS = 1;
int exit_status(const Outcome& outcome);

// Parses the arguments into `app`, then runs `body`, which prints its answer
// and returns the exit status. A parse failure is reported as CLI11 reports
// it (--help exits 0); a UsageError, or a FinancialValidationError raised by
// `body`, prints "<program>: [--option: ]<sentence>" and `help_hint` on
// `err`. Every failure of the command line exits with USAGE_STATUS.
int run_command_line(CLI::App& app, int argc, const char* const* argv, std::ostream& out,
                     std::ostream& err, std::string_view help_hint,
                     const std::function<int()>& body);

}  // namespace marrowkit::cli
