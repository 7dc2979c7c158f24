#include <iostream>

#include "marrowkit/cli/position_sizer.h"

int main(int argc, char** argv) { return marrowkit::cli::position_sizer_main(argc, argv, std::cout, std::cerr); }
