/*
 * Maps each subcommand onto one ledger function and returns that function's answer to
 * run_command_line for printing. Numbers are checked as text while parsing, by validators that
 * leave the text alone, and are turned into JSON values only in the callback. That split decides
 * the exit status: text that is no number is a usage error, while a number the ledger will not
 * take comes back as a refusal. The subcommands bind the same locals, which works because exactly
 * one of them can be given.
 */
#include "marrowkit/cli/wheel_manager.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>

#include <CLI/CLI.hpp>

#include "marrowkit/cli/frame.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::cli {

using namespace marrowkit::wheel;

namespace {

// A whole number as a terminal user writes one: optional sign, digits, and
// single underscores between digits, white space around ignored.
bool is_whole_number(const std::string& raw) {
  const std::string text = trim(raw);
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Blank text and a sign on its own end here.
  if (i == text.size()) return false;
  // Starts false, so an underscore cannot come first. "10_000" passes; "_1", "1_" and "1__0" fail,
  // the last two because no digit follows the underscore.
  bool previous_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      previous_digit = true;
    } else if (c == '_' && previous_digit && i + 1 < text.size() && text[i + 1] >= '0' &&
               text[i + 1] <= '9') {
      previous_digit = false;
    } else {
      return false;
    }
  }
  return true;
}

// A number: anything the decimal reader takes, the words for infinity and
// not-a-number included (the ledger then refuses those in its own words).
bool is_number(const std::string& raw) {
  // Only the status counts and the parsed value is dropped, so a status other than invalid is
  // enough to pass.
  Decimal ignored;
  return Decimal::try_parse(raw, ignored) != Decimal::ParseStatus::invalid;
}

// CLI11 takes an empty string as success and other text as the error message. The value comes in
// by reference but is not changed, so the bound string keeps its underscores and white space until
// whole_json strips them.
const CLI::Validator WHOLE_NUMBER(
    [](std::string& value) -> std::string {
      return is_whole_number(value) ? std::string() : "'" + value + "' is not a whole number";
    },
    "INT", "whole number");
// Because "nan" passes here, `--basis nan` reaches the ledger and exits 1, whereas "twenty" fails
// here and exits 2.
const CLI::Validator NUMBER(
    [](std::string& value) -> std::string {
      return is_number(value) ? std::string() : "'" + value + "' is not a number";
    },
    "NUMBER", "number");

// The ledger reads numbers from their text; a whole number that fits goes as
// an integer, a larger one as its digits (the ledger refuses it by its bound).
Json whole_json(const std::string& raw) {
  // from_chars accepts neither a plus sign nor underscores, so both are dropped while a minus
  // stays: "+1_000" becomes 1000. The text must have passed is_whole_number, since nothing here
  // reports bad input.
  std::string digits;
  for (char c : trim(raw))
    if (c != '_' && c != '+') digits += c;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests matter: the error code catches a value outside 64 bits, and the end pointer shows
  // that all the text was read.
  if (error == std::errc() && end == digits.data() + digits.size()) return Json(value);
  return Json(digits);
}

// Kept as text so that an amount such as 0.65 reaches the ledger exactly as typed, with no
// rounding to a double.
Json number_json(const std::string& raw) { return Json(trim(raw)); }


}  // namespace

int run_wheel_manager(const Arguments& arguments, std::ostream& out, std::ostream& err, const platform::Env& env) {
  CLI::App app{std::string(WHEEL_MANAGER_DESCRIPTION), "wheel_manager"};
  app.require_subcommand(1);
  // An option given twice takes its last value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // A usage error prints the whole help text and not just a short hint; the tests look for its
  // "Usage:" line.
  app.failure_message(CLI::FailureMessage::help);

  std::string ticker;
  std::string shares, basis, strike, premium, contracts, expiry, price, reason;
  // Commands that take --fees send this value when the option is left out, and it goes through
  // number_json like a typed one.
  std::string fees = "0";
  auto add_ticker = [&](CLI::App* command) {
    command->add_option("ticker", ticker, "Ticker symbol")->required();
  };
  auto add_fees = [&](CLI::App* command) {
    command->add_option("--fees", fees, "Fees paid (default 0)")->check(NUMBER);
  };

  // Subcommands are created after the option defaults are set, because CLI11 copies those defaults
  // at creation.
  CLI::App* own_command = app.add_subcommand("own", "Record shares bought");
  add_ticker(own_command);
  own_command->add_option("--shares", shares, "Number of shares")->required()->check(WHOLE_NUMBER);
  own_command->add_option("--basis", basis, "Price per share")->required()->check(NUMBER);
  add_fees(own_command);

  // Both sales bind the same variables, so the returned pointer is what later tells a put from a
  // call.
  auto add_sale = [&](std::string name, std::string description) {
    CLI::App* command = app.add_subcommand(std::move(name), std::move(description));
    add_ticker(command);
    command->add_option("--strike", strike, "Strike price")->required()->check(NUMBER);
    command->add_option("--premium", premium, "Premium per share")->required()->check(NUMBER);
    command->add_option("--contracts", contracts, "Number of contracts")
        ->required()
        ->check(WHOLE_NUMBER);
    // Only its presence is checked; the text goes to the ledger as typed.
    command->add_option("--expiry", expiry, "Expiry date YYYY-MM-DD")->required();
    add_fees(command);
    return command;
  };
  CLI::App* sell_put_command = add_sale("sell-put", "Open a short put");
  CLI::App* sell_call_command = add_sale("sell-call", "Open a covered short call");

  CLI::App* close_command = app.add_subcommand("buy-to-close", "Buy the open option back");
  add_ticker(close_command);
  close_command->add_option("--price", price, "Closing price per share")->required()->check(NUMBER);
  add_fees(close_command);

  CLI::App* expired_command = app.add_subcommand("expired", "The open option expired worthless");
  add_ticker(expired_command);
  add_fees(expired_command);
  CLI::App* assigned_command = app.add_subcommand("assigned", "The open put was assigned");
  add_ticker(assigned_command);
  add_fees(assigned_command);
  CLI::App* called_command = app.add_subcommand("called-away", "The open call was assigned");
  add_ticker(called_command);
  add_fees(called_command);

  CLI::App* undo_command = app.add_subcommand("undo", "Reverse the most recent event");
  add_ticker(undo_command);
  undo_command->add_option("--reason", reason, "Why the event is reversed")->required();

  CLI::App* status_command = app.add_subcommand("status", "Show one position, or every active one");
  // Not required here, unlike in the other subcommands: leaving it out asks for the active
  // positions.
  status_command->add_option("ticker", ticker, "Ticker symbol");

  return run_command_line(app, CommandLineForm{}, arguments, out, err, [&]() -> Outcome {
    if (*own_command) {
      OwnOptions options;
      options.fees = number_json(fees);
      return own(ticker, whole_json(shares), number_json(basis), options, env);
    }
    if (*sell_put_command || *sell_call_command) {
      SellOptions options;
      options.fees = number_json(fees);
      // The branch covers both sales, so the subcommand that was parsed decides the kind of
      // option.
      return sell_option(ticker, *sell_put_command ? "put" : "call", number_json(strike),
                         number_json(premium), whole_json(contracts), Json(expiry), options, env);
    }
    if (*close_command) {
      BuyToCloseOptions options;
      options.fees = number_json(fees);
      return buy_to_close(ticker, number_json(price), options, env);
    }
    if (*expired_command) {
      ExpireOptions options;
      options.fees = number_json(fees);
      return expired(ticker, options, env);
    }
    if (*assigned_command) {
      AssignOptions options;
      options.fees = number_json(fees);
      return assigned(ticker, options, env);
    }
    if (*called_command) {
      CallAwayOptions options;
      options.fees = number_json(fees);
      return called_away(ticker, options, env);
    }
    if (*undo_command) return undo_last_event(ticker, reason, std::nullopt, env);
    // The count separates a ticker left out from one typed as empty text. The latter has a count
    // of 1 and goes to status() to be judged as a ticker, not answered with the whole list.
    if (ticker.empty() && status_command->count("ticker") == 0) return all_status(false, env);
    return status(std::string_view(ticker), env);
  });
}

}  // namespace marrowkit::cli
