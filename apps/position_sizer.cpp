/*
 * Runs run_position_sizer on the standard streams; argc 0 gives it no arguments.
 */
#include <iostream>

#include "marrowkit/cli/position_sizer.h"

int main(int argc, char** argv) { return marrowkit::cli::run_position_sizer({argv + (argc > 0 ? 1 : 0), argv + argc}, std::cout, std::cerr); }
