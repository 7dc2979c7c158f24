// position_sizer: the position-sizing calculator's command line.
#include <iostream>

#include "marrowkit/tools/position_sizer.h"

int main(int argc, char** argv) {
  return marrowkit::tools::position_sizer_main(argc, argv, std::cout, std::cerr);
}
