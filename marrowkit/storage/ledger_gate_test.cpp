/*
 * Runs LedgerGate::change against a real file in a sandbox directory and checks what the file
 * holds after a saved change, an early answer and a failure. The fixture's file() supplies the
 * load, save and after_failure callbacks, which count their calls or record the file's state in
 * the fixture, so the tests can see which steps ran. Each test sets up the file before it
 * constructs a gate, because the gate takes the directory and record locks at once and holds them
 * until it is destroyed.
 */
#include "marrowkit/storage/ledger_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::storage {
namespace {

using testing::read_file;
using testing::write_file;

// A ledger whose record is the file's text; the load may rewrite the file
// first, as a migration does.
class LedgerGateTest : public testing::SandboxTest {
 protected:
  fs::path record() const { return data() / "ledger_X.json"; }

  std::optional<std::string> bytes() const {
    if (!fs::exists(record())) return std::nullopt;
    return read_file(record());
  }

  // The callbacks hold `migrated` by value because change() calls them after file() has returned;
  // the counters are reached through `this`, so they add up over every ledger made in one test.
  LedgerFile<std::string> file(std::optional<std::string> migrated = std::nullopt) {
    return {.load =
                [this, migrated] {
                  ++loads;
                  if (migrated) atomic_write_text(record(), *migrated, env());
                  // A missing file loads as empty text rather than failing, so a change can create
                  // the record.
                  return fs::exists(record()) ? read_file(record()) : std::string();
                },
            .save =
                [this](std::string& text) {
                  ++saves;
                  atomic_write_text(record(), text, env());
                },
            .after_failure = [this] { after_failure_saw = bytes(); }};
  }

  int loads = 0;
  int saves = 0;
  // The outer optional tells whether after_failure ran, the inner one whether the file existed
  // then; "ran and found no file" thus differs from "never ran".
  std::optional<std::optional<std::string>> after_failure_saw;
};

TEST_F(LedgerGateTest, ChangeIsSavedAndAnsweredFromTheSavedRecord) {
  write_file(record(), "a");
  LedgerGate gate(data(), record(), "test", env());
  const std::string answer = gate.change(
      file(),
      [](std::string& text) -> std::optional<std::string> {
        text += "b";
        return std::nullopt;
      },
      [this](std::string& text) { return text + "|" + *bytes(); });
  // The left half is the record in memory, the right half the file as read while the answer was
  // built; they match only if the save came first.
  EXPECT_EQ(answer, "ab|ab");
  EXPECT_EQ(saves, 1);
}

TEST_F(LedgerGateTest, EarlyAnswerWritesNothing) {
  write_file(record(), "a");
  LedgerGate gate(data(), record(), "test", env());
  const std::string answer = gate.change(
      file(),
      [](std::string& text) -> std::optional<std::string> {
        // Alters only the loaded copy; the early answer skips the save, so the file keeps "a".
        text += "changed";
        return std::string("repeat");
      },
      [](std::string&) -> std::string { throw std::logic_error("not asked for"); });
  EXPECT_EQ(answer, "repeat");
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(read_file(record()), "a");
}

TEST_F(LedgerGateTest, FailureInAnyStepLeavesTheFileAsTheLoadLeftIt) {
  enum class Where { step, save, answer };
  struct Case {
    const char* name;
    std::optional<std::string> before;    // the file before the change, or none
    std::optional<std::string> migrated;  // what the load writes first, or nothing
    Where where;
    std::optional<std::string> after;     // what must stand
  };
  const std::vector<Case> cases = {
      {"untouched record, step fails", "old", std::nullopt, Where::step, "old"},
      {"untouched record, answer fails after the save", "old", std::nullopt, Where::answer, "old"},
      {"migrating load, answer fails after the save", "old", "migrated", Where::answer, "migrated"},
      {"migrating load, save fails", "old", "migrated", Where::save, "migrated"},
      {"no record, answer fails after the save", std::nullopt, std::nullopt, Where::answer,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty directory; the gate of the case before is gone by now, its
    // locks with it.
    fs::remove_all(data());
    fs::create_directories(data());
    if (c.before) write_file(record(), *c.before);
    after_failure_saw.reset();
    LedgerFile<std::string> ledger = file(c.migrated);
    if (c.where == Where::save) {
      ledger.save = [this](std::string& text) {
        // Writes before throwing, so the file holds "migrated+change" when the failure arrives and
        // must go back to "migrated", not "old".
        atomic_write_text(record(), text, env());
        throw std::runtime_error("disk full");
      };
    }
    LedgerGate gate(data(), record(), "test", env());
    EXPECT_THROW(gate.change(
                     ledger,
                     [&](std::string& text) -> std::optional<std::string> {
                       text += "+change";
                       if (c.where == Where::step) throw std::runtime_error("refused");
                       return std::nullopt;
                     },
                     [&](std::string& text) -> std::string {
                       EXPECT_EQ(*bytes(), text);  // the save happened
                       throw std::runtime_error("answer failed");
                     }),
                 std::runtime_error);
    EXPECT_EQ(bytes(), c.after);
    // Stops here if the hook never ran, since the next line dereferences the outer optional.
    ASSERT_TRUE(after_failure_saw.has_value());
    EXPECT_EQ(*after_failure_saw, c.after) << "after_failure runs once the file is back";
  }
}

TEST_F(LedgerGateTest, AfterFailureMayReplaceTheError) {
  write_file(record(), "a");
  LedgerFile<std::string> ledger = file();
  // Thrown inside the gate's catch block, this error leaves change() before the original one is
  // rethrown.
  ledger.after_failure = [] { throw std::invalid_argument("the record cannot be read"); };
  LedgerGate gate(data(), record(), "test", env());
  EXPECT_THROW(gate.change(
                   ledger,
                   [](std::string&) -> std::optional<std::string> { throw std::runtime_error("x"); },
                   [](std::string& text) { return text; }),
               std::invalid_argument);
  EXPECT_EQ(read_file(record()), "a");
}

TEST_F(LedgerGateTest, BothLocksAreHeldWhileTheGateLives) {
  {
    LedgerGate gate(data(), record(), "test", env());
    gate.change(
        file(),
        [this](std::string&) -> std::optional<std::string> {
          EXPECT_THROW(state_lock(data(), env()), LockReentryError);
          EXPECT_THROW(file_lock(record(), env()), LockReentryError);
          // An empty string is still an answer, so nothing is saved.
          return std::string();
        },
        [](std::string& text) { return text; });
    // change() has returned, but the locks belong to the gate, not to the call.
    EXPECT_THROW(file_lock(record(), env()), LockReentryError) << "held until the answer is built";
  }
  EXPECT_NO_THROW(state_lock(data(), env()));
  EXPECT_NO_THROW(file_lock(record(), env()));
}

}  // namespace
}  // namespace marrowkit::storage
