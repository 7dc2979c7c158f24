#pragma once
// The trade journal's command line (`trade_journal`), on the records
// directory the environment names (MARROWKIT_DATA_DIR):
//
//   trade_journal add --ticker T --strategy S --side D --instrument stock|option
//                     --qty N --open-price P [--strike K --expiry YYYY-MM-DD]
//                     [--multiplier M] [--open-fees F] [--notes TEXT]
//   trade_journal close --id ID --close-price P [--close-fees F]
//   trade_journal list
//   trade_journal stats [--strategy S]
//
// Prints the answer as JSON with two-space indentation, non-ASCII text kept
// as it is. A refusal prints {"error", "field"}, a conflict {"error"}, a
// stored trade that cannot be read {"error": a sentence naming it}; each
// exits with status 1. A command line that cannot be read exits with
// status 2 (frame.h).
//
// Writes and locks: those of the journal operations it calls (journal/trades.h),
// through the Env it is handed.

#include <iosfwd>

#include "marrowkit/cli/frame.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::cli {

int run_trade_journal(const Arguments& arguments, std::ostream& out, std::ostream& err,
                      const platform::Env& env);

}  // namespace marrowkit::cli
