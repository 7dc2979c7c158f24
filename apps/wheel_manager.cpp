// wheel_manager: the wheel ledger's command line (see marrowkit/tools/wheel_cli.h).

#include <iostream>
#include <string>
#include <vector>

#include "marrowkit/tools/wheel_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return marrowkit::tools::run_wheel_cli(args, std::cout, std::cerr);
}
