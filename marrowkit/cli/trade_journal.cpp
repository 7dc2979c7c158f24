#include "marrowkit/cli/trade_journal.h"

// trade_journal: the trade journal's command line.
//
//   trade_journal add --ticker T --strategy S --side D --instrument stock|option
//                     --qty N --open-price P [--strike K --expiry YYYY-MM-DD]
//                     [--multiplier M] [--open-fees F] [--notes TEXT]
//   trade_journal close --id ID --close-price P [--close-fees F]
//   trade_journal list
//   trade_journal stats [--strategy S]
//
// Prints the result as JSON with two-space indentation. A refusal prints
// {"error", "field"} and a conflict {"error"}; both exit with status 1. A
// command line that cannot be read exits with status 2.

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "marrowkit/cli/frame.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/journal/trades.h"
#include "marrowkit/cli/trade_journal.h"

namespace journal = marrowkit::journal;
using marrowkit::Json;

namespace {

// The journal's answers keep non-ASCII text as it is (command_line_text would
// escape it), so they are written with answer_text.
int print(const Json& result) {
  std::cout << marrowkit::answer_text(result) << '\n';
  return 0;
}

int print(const marrowkit::Outcome& outcome) {
  std::cout << marrowkit::answer_text(outcome.json()) << '\n';
  return marrowkit::cli::exit_status(outcome);
}

int print_refusal(const marrowkit::FinancialValidationError& error) {
  print(marrowkit::cli::refusal_answer(error));
  return marrowkit::cli::ANSWER_FAILED_STATUS;
}

}  // namespace

int marrowkit::cli::trade_journal_main(int argc, char** argv) {
  CLI::App app{"Trade journal and expectancy"};
  app.require_subcommand(1);
  // An option given twice takes its last value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  std::string ticker, strategy, side, instrument, qty, open_price, strike, expiry, open_fees = "0", notes;
  std::int64_t multiplier = 0;
  CLI::App* add = app.add_subcommand("add", "Record a new trade");
  add->add_option("--ticker", ticker)->required();
  add->add_option("--strategy", strategy)->required();
  add->add_option("--side", side)->required();
  add->add_option("--instrument", instrument, "stock or option")->required();
  add->add_option("--qty", qty)->required()->check(CLI::Number);
  add->add_option("--open-price", open_price)->required()->check(CLI::Number);
  CLI::Option* strike_option = add->add_option("--strike", strike)->check(CLI::Number);
  CLI::Option* expiry_option = add->add_option("--expiry", expiry);
  CLI::Option* multiplier_option = add->add_option("--multiplier", multiplier, "whole number");
  add->add_option("--open-fees", open_fees)->check(CLI::Number);
  add->add_option("--notes", notes);

  std::string trade_id, close_price, close_fees = "0";
  CLI::App* close = app.add_subcommand("close", "Close an open trade");
  close->add_option("--id", trade_id)->required();
  close->add_option("--close-price", close_price)->required()->check(CLI::Number);
  close->add_option("--close-fees", close_fees)->check(CLI::Number);

  CLI::App* list = app.add_subcommand("list", "List open and closed trades");

  std::string stats_strategy;
  CLI::App* stats = app.add_subcommand("stats", "Expectancy statistics over reviewed closed trades");
  CLI::Option* strategy_option = stats->add_option("--strategy", stats_strategy);

  // Parse failures exit as every command line's do; a refusal or a conflict
  // is an answer of its own on standard output with status 1.
  return marrowkit::cli::run_command_line(app, argc, argv, std::cout, std::cerr, marrowkit::cli::HELP_HINT, [&]() -> int {
    try {
      if (*add) {
        journal::NewTrade trade;
        trade.ticker = ticker;
        trade.strategy = strategy;
        trade.side = side;
        trade.instrument = instrument;
        trade.qty = qty;
        trade.open_price = open_price;
        if (strike_option->count() > 0) trade.strike = strike;
        if (expiry_option->count() > 0) trade.expiry = expiry;
        if (multiplier_option->count() > 0) trade.multiplier = multiplier;
        trade.open_fees = open_fees;
        trade.notes = notes;
        trade.source = "manual";
        return print(journal::add_trade(trade));
      }
      if (*close) return print(journal::close_trade(trade_id, Json(close_price), Json(close_fees)));
      if (*list) return print(journal::list_trades());
      if (*stats) {
        std::optional<std::string> filter;
        if (strategy_option->count() > 0) filter = stats_strategy;
        return print(journal::stats(filter));
      }
    } catch (const marrowkit::FinancialValidationError& error) {
      return print_refusal(error);
    } catch (const std::exception& error) {
      std::cerr << "trade_journal: " << marrowkit::error_kind(error) << ": " << error.what() << '\n';
      return 1;
    }
    return marrowkit::cli::USAGE_STATUS;
  });
}
