#pragma once
// The position_sizer command line: the fixed-fractional size of a stop trade,
// or with --kelly the capped half-Kelly share of the account
// (calc/position_sizer.h). Prints the answer as JSON (2-space indent, keys in
// answer order, non-ASCII as \u escapes) on `out`; a refusal of the sizing
// (entry equal to stop, a Kelly edge that cannot be read) is printed there
// too and exits 1; a usage error or a refused number goes to `err` with
// status 2 (frame.h). Reads and writes no file.

#include <iosfwd>

#include "marrowkit/cli/frame.h"

namespace marrowkit::cli {

// The half-Kelly cap of the command line, as a fraction of the account.
inline constexpr double KELLY_COMMAND_LINE_CAP = 0.25;

int run_position_sizer(const Arguments& arguments, std::ostream& out, std::ostream& err);

}  // namespace marrowkit::cli
