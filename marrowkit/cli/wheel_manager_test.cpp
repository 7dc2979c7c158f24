// The wheel_manager command line: run as a real process against a fresh
// records directory, and in-process through run_wheel_cli.

#include "marrowkit/cli/wheel_manager.h"

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/cli/frame.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/process.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; }

namespace marrowkit::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* PROGRAM = "wheel_manager";



std::string refusal(std::string_view message, std::string_view field) {
  return "{\n  \"error\": \"" + std::string(message) + "\",\n  \"field\": \"" + std::string(field) +
         "\"\n}\n";
}
// Same layout without a field: a conflict concerns the state of the record and not one of the
// inputs.
std::string conflict(std::string_view message) {
  return "{\n  \"error\": \"" + std::string(message) + "\"\n}\n";
}

// Offers two ways to run a command line, the built program and the function itself. Both work on
// the sandbox's records directory, so a test can mix them and each sees what the other wrote.
class WheelCli : public testing::SandboxTest {
 protected:
  ProcessResult run(const std::vector<std::string>& args) const { return run_program(PROGRAM, args); }
  ProcessResult run_in_process(const std::vector<std::string>& args) {
    return marrowkit::testing::run_in_process(
        [this](const Arguments& line, std::ostream& out, std::ostream& err) { return run_wheel_manager(line, out, err, env()); },
        args);
  }
  void SetUp() override { ASSERT_TRUE(fs::exists(marrowkit::testing::bin_dir() / PROGRAM)) << PROGRAM << " is not built"; }
  fs::path file(std::string_view ticker) const {
    return data() / ("wheel_" + std::string(ticker) + ".json");
  }
};

// One table, run in order on one records directory: each line is an argument
// list with its exit status and either its exact standard output or checks on
// the printed answer. The lines run in-process through run_wheel_manager; a
// few, one for each exit status, run the built program, so the table also
// shows that the executable answers exactly as the function does.
TEST_F(WheelCli, AnswersEachCommandLineWithItsOutputAndStatus) {
  using Check = std::function<void(const Json&)>;
  // A case needs either `out` or `check`. With neither, the loop would call an empty
  // std::function, which throws.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::optional<std::string> out;  // exact standard output, when given
    Check check = nullptr;           // else checks on the parsed answer
  };
  // Reads a member as a double, so that whole amounts such as 50 and fractions such as 49.35 are
  // compared in one way.
  auto number = [](const Json& answer, std::string_view key) {
    return answer.at(key).to_number<double>();
  };
  // The rows build on each other. Up to "buy shares" nothing is recorded; after it AAPL holds 100
  // shares, then gains a call and a put, loses the put to an undo and the call to expiry. Moving
  // or removing a row that succeeds changes what the later ones should answer, while a refused row
  // must leave the position as it was.
  const std::vector<Case> cases = {
      {"status of an empty directory", {"status"}, 0,
       "{\n  \"info\": \"no wheel positions tracked yet\"\n}\n"},
      {"invalid ticker, en dash escaped", {"own", "1bad", "--shares", "1", "--basis", "1"}, 1,
       refusal("Use 1\\u201312 characters: a leading letter followed by letters, numbers, . or -.",
               "ticker")},
      {"undo without a record", {"undo", "xyz", "--reason", "typed twice"}, 1,
       conflict("Wheel position XYZ was not found.")},
      {"no subcommand", {}, 2, ""},
      {"unknown subcommand", {"roll", "AAPL"}, 2, ""},
      {"missing ticker", {"own", "--shares", "1", "--basis", "1"}, 2, ""},
      {"missing required option", {"own", "AAPL", "--shares", "100"}, 2, ""},
      {"shares not a number", {"own", "AAPL", "--shares", "abc", "--basis", "20"}, 2, ""},
      {"shares not whole", {"own", "AAPL", "--shares", "1.5", "--basis", "20"}, 2, ""},
      {"basis not a number", {"own", "AAPL", "--shares", "100", "--basis", "twenty"}, 2, ""},
      {"fees not a number", {"expired", "AAPL", "--fees", "1,5"}, 2, ""},
      {"expiry missing",
       {"sell-put", "AAPL", "--strike", "18", "--premium", "1", "--contracts", "1"}, 2, ""},
      {"basis not finite", {"own", "AAPL", "--shares", "100", "--basis", "nan"}, 1,
       refusal("NaN and infinity are not valid.", "basis")},
      {"negative fees", {"own", "AAPL", "--shares", "100", "--basis", "20", "--fees", "-1"}, 1,
       refusal("Enter a value zero or greater.", "fees")},
      {"too many shares", {"own", "AAPL", "--shares", "10_000_001", "--basis", "20"}, 1,
       refusal("Enter no more than 10,000,000.", "shares")},
      {"buy shares", {"own", "aapl", "--shares", "100", "--basis", "20", "--fees", "1"}, 0,
       std::nullopt,
       [&](const Json& answer) {
         // The ticker was typed in lower case; the answer and the file name carry it in upper
         // case.
         EXPECT_EQ(answer.at("ticker"), "AAPL");
         EXPECT_EQ(answer.at("shares"), 100);
         // The fee is part of the cost: (100 x 20 + 1) / 100 = 20.01.
         EXPECT_DOUBLE_EQ(number(answer, "current_lot_raw_basis"), 20.01);
         // One event only, so the refused purchases of AAPL in the rows before left nothing
         // behind.
         EXPECT_EQ(answer.at("events").as_array().size(), 1u);
       }},
      {"zero contracts",
       {"sell-put", "AAPL", "--strike", "18", "--premium", "1", "--contracts", "0", "--expiry",
        "2020-01-17"},
       1, refusal("Enter a whole number greater than zero.", "contracts")},
      {"calls beyond the shares",
       {"sell-call", "AAPL", "--strike", "22", "--premium", "0.5", "--contracts", "2", "--expiry",
        "2020-01-17"},
       1,
       refusal("Account default has 100 uncovered shares and can cover at most 1 additional call "
               "contracts.",
               "contracts")},
      {"sell a covered call",
       {"sell-call", "AAPL", "--strike", "22", "--premium", "0.5", "--contracts", "1", "--expiry",
        "2020-01-17", "--fees", "0.65"},
       0, std::nullopt,
       [&](const Json& answer) {
         EXPECT_EQ(answer.at("state"), "covered_call");
         // 0.50 x 1 contract x 100 shares, before fees.
         EXPECT_DOUBLE_EQ(number(answer, "gross_premium_collected"), 50);
         // Fees add up over the whole position: 1 for the shares and 0.65 for the call.
         EXPECT_DOUBLE_EQ(number(answer, "fees_paid"), 1.65);
       }},
      {"sell a put beside it",
       {"sell-put", "AAPL", "--strike", "18", "--premium", "1", "--contracts", "1", "--expiry",
        "2020-01-17"},
       0, std::nullopt, [](const Json& answer) { EXPECT_EQ(answer.at("state"), "multi_leg"); }},
      {"expired with two legs open", {"expired", "AAPL"}, 1,
       refusal("Choose an option leg explicitly when more than one matching leg is open.",
               "option_id")},
      {"undo with a short reason", {"undo", "AAPL", "--reason", " x "}, 1,
       refusal("Explain why this event is being reversed.", "reason")},
      {"undo the put", {"undo", "AAPL", "--reason", "sold by mistake"}, 0, std::nullopt,
       [](const Json& answer) {
         // The undo takes back the latest event, which is the put, and the call stays open. The
         // refused undo just before it recorded nothing, so the put was still the latest.
         EXPECT_EQ(answer.at("open_option_count"), 1);
         EXPECT_EQ(answer.at("state"), "covered_call");
       }},
      {"undo right after an undo", {"undo", "AAPL", "--reason", "once more"}, 1,
       conflict("The most recent event cannot be reversed automatically.")},
      {"the call expires", {"expired", "AAPL"}, 0, std::nullopt,
       [&](const Json& answer) {
         // The same command was refused while two legs were open; with one left it needs no option
         // id.
         EXPECT_EQ(answer.at("state"), "holding_shares");
         // Premium less the fee of the call, 50 - 0.65. The undone put adds nothing. The adjusted
         // basis that follows is 1951.65 / 100 = 19.5165, which the answer gives in cents as
         // 19.52.
         EXPECT_DOUBLE_EQ(number(answer, "realized_option_pnl"), 49.35);
         // 2001.00 − 49.35, over 100 shares.
         EXPECT_DOUBLE_EQ(number(answer, "current_lot_premium_adjusted_basis"), 19.52);
         // The command takes no date, and the event carries the expiry of the leg and not the day
         // the test runs.
         EXPECT_EQ(answer.at("events").as_array().back().at("date"), "2020-01-17");
       }},
      {"nothing left to buy back", {"buy-to-close", "AAPL", "--price", "0.10"}, 1,
       refusal("There is no matching open option to settle.", "action")},
      {"no put to assign", {"assigned", "AAPL"}, 1,
       refusal("There is no matching open option to settle.", "action")},
      {"one position", {"status", "AAPL"}, 0, std::nullopt,
       [](const Json& answer) { EXPECT_EQ(answer.at("shares"), 100); }},
      {"every position", {"status"}, 0, std::nullopt,
       [](const Json& answer) {
         // Asking about or undoing a ticker that has no record must not create one, so AAPL stands
         // alone.
         ASSERT_EQ(answer.as_object().size(), 1u);
         EXPECT_EQ(answer.at("AAPL").at("ticker"), "AAPL");
       }},
      {"status of an invalid ticker", {"status", "1bad"}, 1, std::nullopt,
       [](const Json& answer) { EXPECT_EQ(answer.at("field"), "ticker"); }},
      {"status of a ticker without a record", {"status", "zzz"}, 1,
       "{\n  \"error\": \"Wheel record ZZZ could not be loaded.\",\n  \"recovery\": []\n}\n"},
  };
  // "buy shares" is here for more than its status: the built program writes the record that the
  // later in-process rows read and extend. The entries must match the case names exactly, or the
  // row runs in-process instead.
  const std::set<std::string_view> in_a_process = {
      "status of an empty directory", "invalid ticker, en dash escaped", "no subcommand", "buy shares"};
  for (const Case& c : cases) {
    ProcessResult result = in_a_process.contains(c.name) ? run(c.args) : run_in_process(c.args);
    EXPECT_EQ(result.exit_code, c.status) << c.name << "\n" << result.stderr_text;
    if (c.out) {
      EXPECT_EQ(result.stdout_text, *c.out) << c.name;
    } else {
      std::optional<Json> answer = parse_json(result.stdout_text);
      // Fatal on purpose of the next line, which dereferences the answer. It ends the whole test,
      // and with it the rows that would build on this one.
      ASSERT_TRUE(answer) << c.name << ": " << result.stdout_text;
      c.check(*answer);
    }
    if (c.status == 2) {
      // Applies to each status 2 row, whichever way it was run, and depends on the app showing its
      // full help on failure.
      EXPECT_NE(result.stderr_text.find("Usage: wheel_manager"), std::string::npos) << c.name;
    }
  }
  // Only the one position was ever written.
  std::vector<std::string> records;
  // The search from position 0 is a prefix test. Other files the ledger may keep in the directory
  // are left out of the comparison.
  for (const std::string& name : testing::list_dir(data()))
    if (name.rfind("wheel_", 0) == 0) records.push_back(name);
  EXPECT_EQ(records, std::vector<std::string>{"wheel_AAPL.json"});
}

// Covers a value that is not a number, missing sale options and a missing reason, each through the
// built program.
TEST_F(WheelCli, UsageErrorsTouchNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"own", "NEW", "--shares", "x", "--basis", "1"},
        std::vector<std::string>{"sell-put", "NEW", "--strike", "1"},
        std::vector<std::string>{"undo", "NEW"}}) {
    ProcessResult result = run(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.stdout_text, "");
  }
  // Stricter than looking for wheel files: the directory must hold nothing at all, so parsing has
  // to fail before a ledger function is called.
  EXPECT_TRUE(testing::list_dir(data()).empty());

  ProcessResult help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.stdout_text.find("Wheel strategy tracker"), std::string::npos);
}

// One full cycle that starts without shares: a put is sold and assigned, then a call is sold on
// those shares and they are called away.
TEST_F(WheelCli, AWholeWheelInProcess) {
  // Each call parses afresh with its own streams, so the steps share only the records directory.
  // Output is copied out only when a caller passes a string for it.
  auto call = [this](std::vector<std::string> args, std::string* printed = nullptr) {
    std::ostringstream out, err;
    const int status = run_wheel_manager(args, out, err, env());
    if (printed) *printed = out.str();
    return status;
  };
  // Premium of 1.20 x 2 contracts x 100 = 240, with a fee of 1.30.
  EXPECT_EQ(call({"sell-put", "KO", "--strike", "60", "--premium", "1.20", "--contracts", "2",
                  "--expiry", "2020-03-20", "--fees", "1.30"}),
            0);
  // Two contracts bring 200 shares at 60, which is 12,000; the fee of 2 makes the stock cost
  // 12,002.
  EXPECT_EQ(call({"assigned", "KO", "--fees", "2"}), 0);
  // The 200 assigned shares are just enough to cover two calls, which add 0.80 x 200 = 160.
  EXPECT_EQ(call({"sell-call", "KO", "--strike", "62", "--premium", "0.80", "--contracts", "2",
                  "--expiry", "2020-04-17"}),
            0);
  std::string printed;
  // The shares leave at the strike of 62, so 200 x 62 = 12,400. ASSERT is used because the checks
  // below need this output.
  ASSERT_EQ(call({"called-away", "KO", "--fees", "2"}, &printed), 0);
  const Json answer = parse_json_or_throw(printed);
  EXPECT_EQ(answer.at("shares"), 0);
  EXPECT_EQ(answer.at("completed_cycles"), 1);
  // Options: 240 − 1.30 + 160; stock: 12,400 − 12,002 − 2.
  EXPECT_DOUBLE_EQ(answer.at("realized_option_pnl").to_number<double>(), 398.7);
  // The fees of the assignment and of the call away count against the stock, and only the fee for
  // selling the put lowers the option result.
  EXPECT_DOUBLE_EQ(answer.at("realized_stock_pnl").to_number<double>(), 396);
  // Once the shares are gone the finished cycle is counted and no new one is open.
  EXPECT_TRUE(answer.at("current_cycle_id").is_null());
}

TEST_F(WheelCli, AnOperatingSystemErrorIsAFailureOnStandardError) {
  // A plain file stands where the records directory should be, so using it as a folder fails in
  // the operating system.
  testing::write_file(root_.path() / "not-a-folder", "x");
  // Starts from the sandbox's own variables and changes one, so the other folders stay inside the
  // sandbox.
  platform::Environment variables = folder_variables();
  variables["MARROWKIT_DATA_DIR"] = (root_.path() / "not-a-folder").string();
  // The arguments are valid, so the failure arises past the parser and the status is 1, not 2.
  ProcessResult result = testing::run_built_program(PROGRAM, {"own", "AAPL", "--shares", "1", "--basis", "1"}, variables);
  EXPECT_EQ(result.exit_code, 1);
  // Unlike a refusal, this failure has no JSON answer; only the message with the program's name in
  // front is printed.
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_NE(result.stderr_text.find("wheel_manager: "), std::string::npos);
}

TEST(WheelCliAnswer, PrintsKeysInOrderWithNonAsciiEscaped) {
  const Json answer = parse_json_or_throw(R"({"b": "caf\u00e9", "a": [1, 2.5]})");
  EXPECT_EQ(command_line_text(answer),
            "{\n  \"b\": \"caf\\u00e9\",\n  \"a\": [\n    1,\n    2.5\n  ]\n}\n");
  EXPECT_EQ(exit_status(Outcome(answer)), 0);
  // A conflict alone gives 1 here; an answer that only carries "info" counts as a success.
  EXPECT_EQ(exit_status(Outcome::conflict("x")), 1);
  EXPECT_EQ(exit_status(Outcome(parse_json_or_throw(R"({"info": "x"})"))), 0);
}

}  // namespace
}  // namespace marrowkit::cli
