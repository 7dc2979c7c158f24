/*
 * Maps the subcommands add, close, list and stats onto the journal functions. Parsing fills locals
 * that the callback captures by reference, and the callback then looks at which subcommand was
 * given and makes one journal call with the caller's Env. Prices, fees and quantity travel as the
 * text that was typed, so they do not pass through a double here.
 */
#include "marrowkit/cli/trade_journal.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "marrowkit/core/json_io.h"
#include "marrowkit/journal/trades.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::cli {

int run_trade_journal(const Arguments& arguments, std::ostream& out, std::ostream& err, const platform::Env& env) {
  CLI::App app{std::string(TRADE_JOURNAL_DESCRIPTION), "trade_journal"};
  app.require_subcommand(1);
  // An option given twice takes its last value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  std::string ticker, strategy, side, instrument, qty, open_price, strike, expiry, open_fees = "0", notes;
  std::int64_t multiplier = 0;
  // CLI11 copies the option defaults into a subcommand when it is created, so this has to come
  // after they are set.
  CLI::App* add = app.add_subcommand("add", "Record a new trade");
  add->add_option("--ticker", ticker)->required();
  add->add_option("--strategy", strategy)->required();
  add->add_option("--side", side)->required();
  add->add_option("--instrument", instrument, "stock or option")->required();
  // CLI::Number only checks the text; the string itself reaches the journal unchanged.
  add->add_option("--qty", qty)->required()->check(CLI::Number);
  add->add_option("--open-price", open_price)->required()->check(CLI::Number);
  CLI::Option* strike_option = add->add_option("--strike", strike)->check(CLI::Number);
  CLI::Option* expiry_option = add->add_option("--expiry", expiry);
  // Bound to an integer, so 1.5 fails while parsing and is a usage error.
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

  const CommandLineForm form{.refusals = Refusals::answered, .text = AnswerText::as_is};
  return run_command_line(app, form, arguments, out, err, [&]() -> Outcome {
    if (*add) {
      journal::NewTrade trade;
      trade.ticker = ticker;
      trade.strategy = strategy;
      trade.side = side;
      trade.instrument = instrument;
      trade.qty = qty;
      trade.open_price = open_price;
      // An option that was not given leaves its field unset, which the journal can tell from a
      // typed value. An option trade without --multiplier, for one, is recorded with 100.
      if (strike_option->count() > 0) trade.strike = strike;
      if (expiry_option->count() > 0) trade.expiry = expiry;
      if (multiplier_option->count() > 0) trade.multiplier = multiplier;
      trade.open_fees = open_fees;
      trade.notes = notes;
      trade.source = "manual";
      return journal::add_trade(trade, env);
    }
    if (*close) return journal::close_trade(trade_id, Json(close_price), Json(close_fees), std::nullopt, env);
    if (*list) return Json(journal::list_trades(std::nullopt, false, env));
    // Exactly one subcommand is required, so only stats is left here. Without --strategy the
    // filter stays empty and no strategy is singled out.
    std::optional<std::string> filter;
    if (strategy_option->count() > 0) filter = stats_strategy;
    return journal::stats(filter, env);
  });
}

}  // namespace marrowkit::cli
