#include "marrowkit/cli/frame.h"

#include <optional>

#include <fmt/format.h>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/float_round.h"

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

int exit_status(const Outcome& outcome) { return outcome.is_conflict() ? ANSWER_FAILED_STATUS : 0; }

int run_command_line(CLI::App& app, int argc, const char* const* argv, std::ostream& out,
                     std::ostream& err, std::string_view help_hint,
                     const std::function<int()>& body) {
  app::register_environment_provider_keys();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error, out, err);
    return status == 0 ? 0 : USAGE_STATUS;
  }
  try {
    return body();
  } catch (const UsageError& error) {
    err << app.get_name() << ": " << error.what() << "\n" << help_hint << "\n";
  } catch (const FinancialValidationError& error) {
    err << app.get_name() << ": " << option_name(error.field()) << ": " << error.message() << "\n"
        << help_hint << "\n";
  }
  return USAGE_STATUS;
}

}  // namespace marrowkit::cli
