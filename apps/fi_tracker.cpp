/*
 * Hands run_fi_tracker the arguments after the program name; its result becomes the exit status.
 */
#include <iostream>

#include "marrowkit/cli/fi_tracker.h"

int main(int argc, char** argv) { return marrowkit::cli::run_fi_tracker({argv + (argc > 0 ? 1 : 0), argv + argc}, std::cout, std::cerr); }
