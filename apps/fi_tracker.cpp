#include <iostream>

#include "marrowkit/cli/fi_tracker.h"

int main(int argc, char** argv) { return marrowkit::cli::fi_tracker_main(argc, argv, std::cout, std::cerr); }
