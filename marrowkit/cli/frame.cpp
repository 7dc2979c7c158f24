/*
 * Runs one command from its arguments to an exit status, turning whatever the body returns or
 * throws into text on one of the two streams. The body runs only after parsing succeeds, and its
 * answer is printed only after it returns, so a throw from it leaves no partial answer behind.
 * Handlers that print and do not return fall through to the shared failure status at the end.
 */
#include "marrowkit/cli/frame.h"

#include <optional>

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/float_round.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::cli {

std::string option_name(std::string_view field) {
  std::string name = "--";
  for (const char c : field) name += c == '_' ? '-' : c;
  return name;
}

double number_option(std::string_view option, std::string_view text) {
  if (const std::optional<double> value = read_double(text)) return *value;
  throw UsageError(fmt::format(fmt::runtime(OPTION_NOT_A_NUMBER), option, text));
}

std::string command_line_text(const Json& answer) {
  JsonWriteOptions options;
  options.sort_keys = false;
  options.indent = 2;
  options.ensure_ascii = true;
  options.key_separator = ": ";
  options.final_newline = true;
  return write_json(answer, options);
}

Json refusal_answer(const FinancialValidationError& error) {
  JsonObject answer;
  answer["error"] = error.what();
  answer["field"] = error.field();
  return answer;
}

int exit_status(const Outcome& outcome) { return outcome.is_conflict() ? FAILED_STATUS : OK_STATUS; }

int run_command_line(CLI::App& app, const CommandLineForm& form, const Arguments& arguments,
                     std::ostream& out, std::ostream& err, const std::function<Outcome()>& body) {
  const auto print = [&](const Json& answer) {
    if (form.text == AnswerText::as_is)
      out << answer_text(answer) << '\n';
    else
      out << command_line_text(answer);
  };
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    // CLI11 reports a help request through the same exception, with exit code 0. Its other codes
    // vary by kind of error and are folded into one usage status.
    return app.exit(error, out, err) == 0 ? OK_STATUS : USAGE_STATUS;
  }
  const std::string& command = app.get_name();
  // Handlers are tried in order, so the specific types must stay above std::exception; placed
  // first, it would catch UsageError and give status 1.
  try {
    const Outcome outcome = body();
    print(outcome.json());
    return exit_status(outcome);
  } catch (const UsageError& error) {
    err << command << ": " << error.what() << "\n" << HELP_HINT << "\n";
    return USAGE_STATUS;
  } catch (const FinancialValidationError& error) {
    if (form.refusals == Refusals::usage_errors) {
      // The field name becomes the option's spelling, so annual_spend is shown as --annual-spend.
      err << command << ": " << option_name(error.field()) << ": " << error.message() << "\n"
          << HELP_HINT << "\n";
      return USAGE_STATUS;
    }
    print(refusal_answer(error));
  } catch (const UnreadableRecordError& error) {
    // Wrapping the sentence in a conflict gives it the same {"error"} shape as a conflict returned
    // by the body.
    print(Outcome::conflict(error.what()).json());
  } catch (const platform::LinkedEntryError& error) {
    // The program's own sentence (the link, and what to put in its place).
    err << command << ": " << error.what() << '\n';
  } catch (const std::system_error& error) {
    // A full disk or a folder that refuses writes: the sentence that says so
    // in place of the operating system's words.
    if (const auto cause = storage::write_failure_cause(error)) {
      err << command << ": " << storage::write_failure_message(*cause) << '\n';
    } else {
      // Other system errors keep their kind and their own text.
      err << command << ": " << error_kind(error) << ": " << error.what() << '\n';
    }
  } catch (const std::exception& error) {
    err << command << ": " << error_kind(error) << ": " << error.what() << '\n';
  }
  return FAILED_STATUS;
}

}  // namespace marrowkit::cli
