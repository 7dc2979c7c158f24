#include <iostream>
#include <string>
#include <vector>

#include "marrowkit/launcher/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return marrowkit::launcher::launcher_main(args, argc > 0 ? argv[0] : "quillmarrow-app",
                                            marrowkit::launcher::default_launcher_hooks(), std::cout, std::cerr);
}
