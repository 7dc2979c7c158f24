// fi_tracker: the financial-independence projection's command line.
#include <iostream>

#include "marrowkit/tools/fi_tracker.h"

int main(int argc, char** argv) {
  return marrowkit::tools::fi_tracker_main(argc, argv, std::cout, std::cerr);
}
