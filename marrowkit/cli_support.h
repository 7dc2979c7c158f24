#pragma once
// What the component command lines share: the usage status, the usage error,
// option names from field names, the JSON answer text, and one run frame that
// turns parse failures, usage errors and input refusals into a message on
// standard error with exit status 2.

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "marrowkit/json_io.h"

namespace marrowkit {

inline constexpr int USAGE_STATUS = 2;

// A command line that cannot be carried out as written.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "annual_spend" → "--annual-spend".
std::string option_name(std::string_view field);

// An answer as the command lines print it: keys in their given order, two
// blanks of indent, every non-ASCII character as a \u escape, final newline.
std::string command_line_text(const Json& answer);

// Parses the arguments into `app`, then runs `body`, which prints its answer
// and returns the exit status. A parse failure is reported as CLI11 reports
// it (--help exits 0); a UsageError, or a FinancialValidationError raised by
// `body`, prints "<program>: [--option: ]<sentence>" and `help_hint` on
// `err`. Every failure of the command line exits with USAGE_STATUS.
int run_command_line(CLI::App& app, int argc, const char* const* argv, std::ostream& out,
                     std::ostream& err, std::string_view help_hint,
                     const std::function<int()>& body);

}  // namespace marrowkit
