#include "marrowkit/cli/trade_journal.h"

int main(int argc, char** argv) { return marrowkit::cli::trade_journal_main(argc, argv); }
