// The trade_journal command line, run as a real process against a fresh
// records directory.

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/cli/trade_journal.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/process.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* PROGRAM = "trade_journal";


// A complete, valid option trade with `extra` put at the end. Since the last value of a repeated
// option wins, a case can replace one value: add_args({"--qty", "1.5"}) passes --qty 1 and then
// --qty 1.5, and the trade is read with 1.5.
std::vector<std::string> add_args(std::vector<std::string> extra) {
  std::vector<std::string> args = {"add",          "--ticker", "spy",   "--strategy",   "income",
                                   "--side",       "short_put", "--qty", "1",           "--open-price",
                                   "2.00",         "--instrument", "option"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Runs the built program in the sandbox of the base fixture. A program that is missing fails in
// SetUp, and GoogleTest then skips the test body, so the message names the cause instead of a row
// of odd exit codes.
class TradeJournalCli : public marrowkit::testing::SandboxTest {
 protected:
  ProcessResult run(const std::vector<std::string>& args) const { return run_program(PROGRAM, args); }
  void SetUp() override { ASSERT_TRUE(fs::exists(marrowkit::testing::bin_dir() / PROGRAM)) << PROGRAM << " is not built"; }
};

TEST_F(TradeJournalCli, AnswersEachCommandLineWithItsOutputAndStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Compared byte for byte, so key order, indentation and the final newline are all part of the
    // expectation.
    std::string out;  // exact standard output
  };
  // Status 2 means the parser stopped the line, status 1 that the journal refused it. The two
  // quantity cases show the border: "abc" fails the number check and exits 2, while 1.5 is a
  // number and is refused later as a count of contracts. No case records a trade, so the rows do
  // not depend on their order.
  const Case cases[] = {
      {"empty list", {"list"}, 0, "[]\n"},
      {"empty statistics",
       {"stats", "--strategy", "income"},
       0,
       "{\n  \"trades_closed\": 0,\n  \"eligible_trades\": 0,\n  \"total_pnl\": 0.0,\n  \"win_rate\": null,\n"
       "  \"avg_win\": null,\n  \"avg_loss\": null,\n  \"expectancy_per_trade\": null,\n"
       "  \"profit_factor\": null,\n  \"max_drawdown_$\": null,\n  \"largest_loss\": null,\n"
       "  \"largest_win\": null,\n  \"message\": \"No reviewed closed journal trades yet.\"\n}\n"},
      {"no subcommand", {}, 2, ""},
      {"unknown subcommand", {"undo"}, 2, ""},
      {"missing required option", {"add", "--ticker", "SPY"}, 2, ""},
      {"quantity not a number", add_args({"--qty", "abc"}), 2, ""},
      {"multiplier not whole", add_args({"--multiplier", "1.5"}), 2, ""},
      {"fractional contracts",
       add_args({"--qty", "1.5"}),
       1,
       "{\n  \"error\": \"Option quantity is a whole number of contracts.\",\n  \"field\": \"quantity\"\n}\n"},
      {"strike without expiry",
       add_args({"--strike", "500"}),
       1,
       "{\n  \"error\": \"Enter the option expiry.\",\n  \"field\": \"expiry\"\n}\n"},
      {"side for the other instrument",
       add_args({"--side", "long_stock"}),
       1,
       "{\n  \"error\": \"Choose a option direction: long_call, long_put, short_call, short_put.\",\n"
       "  \"field\": \"side\"\n}\n"},
      {"close of an unknown trade",
       {"close", "--id", "nope", "--close-price", "1"},
       1,
       "{\n  \"error\": \"Trade nope was not found.\"\n}\n"},
      {"negative closing price",
       {"close", "--id", "nope", "--close-price", "-1"},
       1,
       "{\n  \"error\": \"Enter a value zero or greater.\",\n  \"field\": \"close_price\"\n}\n"},
  };
  // In-process through run_trade_journal; one line of each exit status runs
  // the built program too.
  const std::set<std::string_view> in_a_process = {"empty list", "no subcommand", "strike without expiry"};
  // The set is matched by the text of the case name. A name changed in the table but not in the
  // set still passes, but that case then quietly runs in-process only.
  for (const Case& c : cases) {
    ProcessResult result = in_a_process.contains(c.name)
                               ? run(c.args)
                               : marrowkit::testing::run_in_process(
                                     [this](const Arguments& line, std::ostream& out, std::ostream& err) {
                                       // The fixture's environment is handed over, so the
                                       // in-process runs look at the same records directory as the
                                       // built program.
                                       return run_trade_journal(line, out, err, env());
                                     },
                                     c.args);
    EXPECT_EQ(result.exit_code, c.status) << c.name << "\n" << result.stderr_text;
    EXPECT_EQ(result.stdout_text, c.out) << c.name;
  }
  // The first recorded trade creates this file, so its absence shows that refused and misread
  // lines stop before any write.
  EXPECT_FALSE(fs::exists(data() / "journal.json")) << "no case above changes the journal";
}

// Each step is a process of its own, so what one step knows of the last comes only from the
// journal on disk.
TEST_F(TradeJournalCli, RecordsClosesListsAndCounts) {
  ProcessResult added =
      run(add_args({"--strike", "500", "--expiry", "2026-04-17", "--open-fees", "1", "--notes", "first"}));
  ASSERT_EQ(added.exit_code, 0) << added.stderr_text;
  Json record = parse_json_or_throw(added.stdout_text);
  // Typed as "spy"; the journal stores the ticker in upper case.
  EXPECT_EQ(record.at("ticker"), "SPY");
  // Not given on the command line: 100 is what the journal fills in for an option. Numbers in a
  // record are text, hence the quotes.
  EXPECT_EQ(record.at("multiplier"), "100");
  EXPECT_EQ(record.at("strike"), "500");
  EXPECT_EQ(record.at("notes"), "first");
  EXPECT_EQ(record.at("source"), "manual");
  const std::string id(record.at("id").get_string());

  ProcessResult closed = run({"close", "--id", id, "--close-price", "0.50", "--close-fees", "1"});
  ASSERT_EQ(closed.exit_code, 0) << closed.stderr_text;
  // A short put gains when it is bought back for less: (2.00 - 0.50) x 1 contract x 100 = 150,
  // less 1 to open and 1 to close, is 148.00.
  EXPECT_EQ(parse_json_or_throw(closed.stdout_text).at("pnl"), "148.00");

  // A second close must not overwrite the first. It is a conflict, so the answer has an error but
  // no field.
  ProcessResult again = run({"close", "--id", id, "--close-price", "0.50"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.stdout_text, "{\n  \"error\": \"Trade " + id + " is already closed.\"\n}\n");

  ProcessResult listed = run({"list"});
  ASSERT_EQ(listed.exit_code, 0);
  Json rows = parse_json_or_throw(listed.stdout_text);
  // Closing keeps the record, so the list still shows the trade, now with its new status.
  ASSERT_EQ(rows.as_array().size(), 1u);
  EXPECT_EQ(rows.as_array()[0].at("status"), "closed");

  ProcessResult counted = run({"stats", "--strategy", "income"});
  ASSERT_EQ(counted.exit_code, 0);
  Json figures = parse_json_or_throw(counted.stdout_text);
  // The statistics hold real numbers, where the trade record holds text.
  EXPECT_EQ(figures.at("trades_closed"), 1);
  EXPECT_EQ(figures.at("total_pnl"), 148.0);
  // The trade was recorded under "income", so another strategy counts none.
  EXPECT_EQ(parse_json_or_throw(run({"stats", "--strategy", "other"}).stdout_text).at("trades_closed"), 0);
}

// A stored trade whose quantity cannot be read: close answers a sentence that
// names the trade, exits 1 and leaves the journal as it was.
TEST_F(TradeJournalCli, CloseOfATradeThatCannotBeReadNamesIt) {
  // Neither strike nor expiry is given and the trade is still recorded; it is a strike on its own
  // that gets refused.
  ProcessResult added = run(add_args({}));
  ASSERT_EQ(added.exit_code, 0) << added.stderr_text;
  const std::string id(parse_json_or_throw(added.stdout_text).at("id").get_string());
  // The command line would turn away such a quantity, so the stored record is altered directly.
  Json journal = parse_json_or_throw(marrowkit::testing::read_file(data() / "journal.json"));
  journal.at("records").as_array()[0].as_object()["qty"] = "two";
  marrowkit::testing::write_file(data() / "journal.json", store_text(journal));
  // Read back after the alteration, so the last check compares against the damaged journal and not
  // the one that add wrote.
  const std::string stored = marrowkit::testing::read_file(data() / "journal.json");

  ProcessResult closed = run({"close", "--id", id, "--close-price", "1"});
  EXPECT_EQ(closed.exit_code, 1);
  EXPECT_EQ(closed.stdout_text,
            "{\n  \"error\": \"Trade " + id +
                " holds a qty that cannot be read as a number. Correct the trade, or restore a "
                "quillmarrow backup that has it.\"\n}\n");
  // The sentence is an answer on standard output, so nothing may appear on standard error.
  EXPECT_EQ(closed.stderr_text, "");
  EXPECT_EQ(marrowkit::testing::read_file(data() / "journal.json"), stored);
}

// Usage names the bare command, never the path it was started from.
TEST_F(TradeJournalCli, UsageNamesTheBareCommand) {
  ProcessResult result = run({});
  EXPECT_EQ(result.exit_code, 2);
  // The app is constructed with a fixed name, which CLI11 shows in place of the path in the first
  // argument.
  EXPECT_EQ(result.stderr_text.find(marrowkit::testing::bin_dir().string()), std::string::npos)
      << result.stderr_text;
  // Asking for help is no error: the same usage goes to standard output with status 0.
  ProcessResult help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.stdout_text.find(marrowkit::testing::bin_dir().string()), std::string::npos);
  EXPECT_NE(help.stdout_text.find("Usage: trade_journal"), std::string::npos) << help.stdout_text;
}

}  // namespace
}  // namespace marrowkit::cli
