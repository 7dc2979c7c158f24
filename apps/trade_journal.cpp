/*
 * Runs the journal's command line over the system's environment, which with_folders takes first,
 * and returns its status.
 */
#include <iostream>

#include "marrowkit/cli/trade_journal.h"
#include "marrowkit/storage/directories.h"

int main(int argc, char** argv) {
  return marrowkit::cli::run_trade_journal({argv + (argc > 0 ? 1 : 0), argv + argc}, std::cout, std::cerr,
                                         marrowkit::storage::with_folders(marrowkit::platform::system_env()));
}
