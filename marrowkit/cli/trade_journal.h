#pragma once
// The trade journal's command line: add, close, list, stats, edit and
// archive, each printing its JSON answer on standard output.

namespace marrowkit::cli {

int trade_journal_main(int argc, char** argv);

}  // namespace marrowkit::cli
