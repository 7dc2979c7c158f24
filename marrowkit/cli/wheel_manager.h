#pragma once
// The wheel ledger's command line (`wheel_manager`): a terminal front end that
// records the basic lifecycle steps on the records directory the environment
// names (MARROWKIT_DATA_DIR) and prints each answer as JSON.
//
//   wheel_manager own TICKER --shares N --basis P [--fees F]
//   wheel_manager sell-put TICKER --strike K --premium P --contracts N --expiry YYYY-MM-DD [--fees F]
//   wheel_manager sell-call TICKER (as sell-put)
//   wheel_manager buy-to-close TICKER --price P [--fees F]
//   wheel_manager expired TICKER [--fees F]
//   wheel_manager assigned TICKER [--fees F]
//   wheel_manager called-away TICKER [--fees F]
//   wheel_manager undo TICKER --reason TEXT
//   wheel_manager status [TICKER]
//
// Everything else keeps the ledger's defaults: the default account, no
// idempotency key, events dated today, the only matching open leg, all of
// its contracts. No corrections, rolls, accounts or dates here.
//
// Exit status:
//   0  an answer: a status, the all-positions map, or {"info": ...};
//   1  a failure: a refusal {"error", "field"}, an undo conflict {"error"}
//      or a position that could not be loaded — the JSON answer is still
//      printed on standard output — or any other error (such as an
//      operating-system error on the records directory), whose message goes
//      to standard error;
//   2  a usage error (no or unknown subcommand, a missing required option, a
//      value that is not a number where one is required): a usage message on
//      standard error, and nothing is touched.
//
// Answers are printed with 2-space indentation, keys in the answer's order,
// every character outside ASCII written as a \u escape.
//
// Writes and locks: those of the ledger operations it calls (wheel/lifecycle.h,
// wheel/gate.h, wheel/status.h), through the Env it is handed; nothing of its
// own.

#include <iosfwd>

#include "marrowkit/cli/frame.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::cli {

// Runs the command line on `arguments`, printing the answer to `out` and
// usage messages or errors to `err`. Returns the exit status (frame.h).
int run_wheel_manager(const Arguments& arguments, std::ostream& out, std::ostream& err,
                      const platform::Env& env);

}  // namespace marrowkit::cli
