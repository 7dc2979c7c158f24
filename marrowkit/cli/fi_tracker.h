#pragma once
// The fi_tracker command line: the financial-independence projection
// (calc/fi_tracker.h) printed as JSON (2-space indent, keys in answer order,
// non-ASCII as \u escapes) on `out` with status 0; a usage error or a refused
// number goes to `err`, naming the option, with status 2 (frame.h). Reads and
// writes no file.

#include <iosfwd>

#include "marrowkit/cli/frame.h"

namespace marrowkit::cli {

int run_fi_tracker(const Arguments& arguments, std::ostream& out, std::ostream& err);

}  // namespace marrowkit::cli
