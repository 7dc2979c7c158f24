/*
 * Runs the launcher on the standard streams, with release verification supplied as a hook that
 * main adds to the defaults.
 */
#include <iostream>
#include <string>
#include <vector>

#include "marrowkit/launcher/startup.h"
#include "marrowkit/platform/memory_budget.h"
#include "marrowkit/verification/harness.h"

int main(int argc, char** argv) {
  marrowkit::platform::use_few_heap_arenas();
  // With argc 0 the offset is 0, so the range is empty rather than starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  marrowkit::launcher::LauncherHooks hooks = marrowkit::launcher::default_launcher_hooks();
  hooks.release_verification = [](const std::filesystem::path& report, const std::filesystem::path& executable) {
    return marrowkit::verification::release_verification_main(report, executable, std::cout);
  };
  return marrowkit::launcher::launcher_main(args, argc > 0 ? argv[0] : "quillmarrow-app", std::move(hooks), std::cout,
                                            std::cerr);
}
