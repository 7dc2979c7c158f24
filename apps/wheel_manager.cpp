// wheel_manager: the wheel ledger's command line (see marrowkit/cli/wheel_manager.h).

#include <iostream>
#include <string>
#include <vector>

#include "marrowkit/cli/wheel_manager.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return marrowkit::cli::run_wheel_cli(args, std::cout, std::cerr);
}
