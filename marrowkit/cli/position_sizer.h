#pragma once
// The position_sizer command line: parses the arguments, prints the JSON answer on
// `out` and usage errors on `err`, and returns the exit status.

#include <ostream>

namespace marrowkit::cli {

// The `position_sizer` command line: prints the answer as JSON (2-space
// indent, keys in answer order, non-ASCII as \u escapes) on `out` and
// answers 0; a usage error or a refused number goes to `err` with status 2.
int position_sizer_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace marrowkit::cli
