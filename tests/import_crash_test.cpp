// An import confirmation killed with SIGKILL at many points of its
// placement: a child process confirms a history import of 24 tickers (half
// of them with records already) and kills itself at its n-th file operation
// that changes something. After each kill the next reading of all records
// (which runs the recovery under the records-directory lock) leaves either
// every record as it was with no audit, or every imported row recorded with
// its audit, never a mix.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "marrowkit/app/decision_store.h"
#include "marrowkit/imports/confirm.h"
#include "marrowkit/imports/preview.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/history.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/import_recovery.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/crash_points.h"
#include "tests/support/faulting_fs.h"
#include "tests/support/service_process.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::testing {
namespace {

constexpr int TICKERS = 24;

std::string ticker(int i) { return "TK" + std::to_string(100 + i); }

// The records directory as the user sees it: the record files and the
// decision store. Lock files, the atomic writer's and an import's orphaned
// temporaries (hidden, left when a crash came before the journal) and the
// folders the recovery keeps (quarantine/, recovery/, backups/) are not part of it.
std::map<std::string, std::string> workspace(const fs::path& records) {
  std::map<std::string, std::string> out;
  for (const auto& name : list_dir(records)) {
    if (name.starts_with(".")) {
      const bool orphaned_temporary = name.find(".import-") != std::string::npos &&
                                      name.find(".import-journal-") == std::string::npos &&
                                      name.find(".import-previous-") == std::string::npos;
      if (name.ends_with(".lock") || name.ends_with(".tmp") || orphaned_temporary) continue;
    }
    if (name == "quarantine" || name == "recovery" || name == "backups") continue;
    out[name] = fs::is_directory(records / name) ? "<folder>" : read_file(records / name);
  }
  return out;
}

void restore(const fs::path& records, const std::map<std::string, std::string>& files) {
  fs::remove_all(records);
  for (const auto& [name, bytes] : files) write_file(records / name, bytes);
}

// A fresh workspace (records, product and support folders, TZ UTC).
struct Workspace {
  TempDir root;
  fs::path records = root / "data";
  ScopedEnv tz{"TZ", "UTC"};
  // `files` over the workspace's folders.
  Env over(FileSystem& files) const {
    return Env{.fs = &files, .records_dir = records, .product_dir = root / "product"};
  }
  // The variables that pin the workspace's folders for a program started on it.
  platform::Environment variables() const {
    return {{"MARROWKIT_DATA_DIR", records.string()},
            {"QUILLMARROW_PRODUCT_DATA_DIR", (root / "product").string()},
            {"QUILLMARROW_SUPPORT_DIR", (root / "support").string()}};
  }
};

// A history that buys shares of `tickers` tickers, the first half of which
// already have records (the import adds a row to each and creates the rest),
// previewed through `env` into a stage: its id.
std::string stage_history_of(int tickers, const Env& env) {
  std::string text =
      "event_id,account_id,broker,ticker,event_type,event_date,quantity,price,fees,option_type,strike,"
      "expiry,multiplier,option_ref,leg_group_id\n";
  for (int i = 0; i < tickers; ++i) {
    if (i < tickers / 2) {
      wheel::OwnOptions options;
      options.acquired_at = "2026-01-02";
      wheel::own(ticker(i), 10, 20, options, env);
    }
    text += "ev-" + std::to_string(i) + ",acct-1,IBKR," + ticker(i) + ",buy_shares,2026-01-05,5,30,1,,,,1,,\n";
  }
  app::mutate_decision_store([](JsonObject&) { return Json(); }, env);
  const Json stage = imports::preview_csv_import(text, "history.csv", nullptr, nullptr, {}, env);
  EXPECT_EQ(stage.at("summary").at("valid"), tickers);
  return std::string(stage.at("stage_id").as_string());
}

// Confirms the stage through `seam`.
void confirm_through(const Workspace& space, FileSystem& seam, const std::string& stage_id, const std::string& key) {
  imports::confirm_csv_import(stage_id, key, space.over(seam));
}

// The operations of one run of `work`, counted.
int operations_of(const FileSystemWork& work) {
  KillAt counting(0, KillAt::Flushes::skipped);
  work(counting);
  return counting.seen();
}

TEST(ImportCrash, KilledAtAnyPointTheNextReadingLeavesAllOrNothingOfTheImport) {
  Workspace space;
  const fs::path& records = space.records;

  // The records owned here, the next reading of all records and its
  // recovery go through a file system that skips the flushes.
  KillAt no_flushes(0, KillAt::Flushes::skipped);
  const Env quick = space.over(no_flushes);

  const std::string stage_id = stage_history_of(TICKERS, quick);
  const auto before = workspace(records);

  // One confirmation run through, counting its operations.
  const int operations =
      operations_of([&](FileSystem& counting) { confirm_through(space, counting, stage_id, "crash-key"); });
  ASSERT_GT(operations, 4 * TICKERS);
  restore(records, before);

  // A sample of points over the writing and moving of the records, and
  // every point from the last renames on: the audit, the journal's
  // "recorded", the clean-up and the counters.
  const CrashPoints sweep(operations, {.sampled = 20, .tail = 16});
  const std::vector<int>& points = sweep.points();
  int kills = 0, put_back = 0, recorded = 0;
  for (const int n : points) {
    SCOPED_TRACE("killed at operation " + std::to_string(n) + " of " + std::to_string(operations));
    restore(records, before);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KillAt seam(n, KillAt::Flushes::skipped);
      try {
        confirm_through(space, seam, stage_id, "crash-key");
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "the confirmation failed instead of being killed";
    if (WIFSIGNALED(status)) ++kills;

    wheel::all_status(false, quick);  // the next reading of all records, with its recovery
    const auto after = workspace(records);
    const JsonObject store = app::read_decision_store(quick);
    const JsonArray& audits = store.at("import_audits").as_array();
    if (audits.empty()) {
      ASSERT_EQ(after, before) << "no audit, yet the records changed";
      ++put_back;
      continue;
    }
    ASSERT_EQ(audits.size(), 1u);
    for (int i = 0; i < TICKERS; ++i)
      ASSERT_TRUE(wheel::history_row_recorded(load_wheel_record(ticker(i), quick), "acct-1", "ev-" + std::to_string(i)))
          << ticker(i) << " lacks its imported row while the audit stands";
    for (const auto& [name, bytes] : after)
      ASSERT_FALSE(name.starts_with(".import-")) << name << " left after the recovery";
    ++recorded;
  }
  ::testing::Test::RecordProperty("kills", kills);
  // The last few counted steps may lie past what the child still does.
  EXPECT_GE(kills, static_cast<int>(points.size()) * 3 / 4);
  EXPECT_GE(put_back, sweep.full() ? 20 : 1);
  EXPECT_GE(recorded, 1) << "no kill landed after the journal said recorded";
}

// However it is cut off, an import's put-back of its own files is clean:
// at most the one import_interrupted notice, nothing isolated, and nothing
// of the import (staged records, journals, the atomic writer's temporaries)
// left hidden in the records directory.
TEST(ImportCrash, APutBackOfTheImportsOwnFilesLeavesOneNoticeAndNoLeftovers) {
  Workspace space;
  const fs::path& records = space.records;
  // The records owned here, the next reading of all records and its
  // recovery go through a file system that skips the flushes.
  KillAt no_flushes(0, KillAt::Flushes::skipped);
  const Env quick = space.over(no_flushes);

  const std::string stage_id = stage_history_of(4, quick);
  const auto before = workspace(records);
  const int operations = operations_of([&](FileSystem& seam) { confirm_through(space, seam, stage_id, "crash-key"); });

  int put_back = 0;
  for (int n = 1; n <= operations; n += 2) {  // every other point: each phase is met many times
    SCOPED_TRACE("killed at operation " + std::to_string(n) + " of " + std::to_string(operations));
    restore(records, before);
    ASSERT_NE(run_killed_at(n, KillAt::Flushes::skipped,
                            [&](FileSystem& seam) { confirm_through(space, seam, stage_id, "crash-key"); }),
              ChildEnd::failed);
    wheel::all_status(false, quick);
    const std::vector<RecoveryIssue> issues = recovery_issues(quick);
    ASSERT_LE(issues.size(), 1u);
    if (!issues.empty()) {
      EXPECT_EQ(issues[0].code, "import_interrupted");
      ++put_back;
    }
    EXPECT_TRUE(list_dir(records / "quarantine").empty());
    for (const auto& name : list_dir(records))
      EXPECT_TRUE(!name.starts_with(".") || name.ends_with(".lock")) << name << " left after the recovery";
  }
  EXPECT_GE(put_back, 5);
}

// A kill after the audit was written but before the journal said
// "recorded" leaves an audit for records that the next reading puts back.
// Each kill of a confirmation of `imported` tickers at one of its last
// operations that lands there is followed by `retry` (the same stage and
// key, with the seams of the readings here; it answers the status, 200 for
// an audit): whenever it answers 200, the next reading of all records holds
// every imported row under one audit. Answers how many kills landed there.
int retries_after_a_cut_off_placement(
    const std::function<int(const std::string& stage_id, const Env& env, const Workspace& space)>& retry) {
  Workspace space;
  const fs::path& records = space.records;
  // The records owned here, the next reading of all records and its
  // recovery go through a file system that skips the flushes.
  KillAt no_flushes(0, KillAt::Flushes::skipped);
  const Env quick = space.over(no_flushes);

  constexpr int IMPORTED = 6;
  const std::string stage_id = stage_history_of(IMPORTED, quick);
  const auto before = workspace(records);
  const int operations = operations_of([&](FileSystem& seam) { confirm_through(space, seam, stage_id, "retry-key"); });

  int in_window = 0;
  for (int n = std::max(1, operations - 30); n <= operations; ++n) {
    SCOPED_TRACE("killed at operation " + std::to_string(n) + " of " + std::to_string(operations));
    restore(records, before);
    if (run_killed_at(n, KillAt::Flushes::skipped,
                      [&](FileSystem& seam) { confirm_through(space, seam, stage_id, "retry-key"); }) != ChildEnd::killed)
      continue;
    const JsonArray audits = app::read_decision_store(quick).at("import_audits").as_array();
    if (audits.empty() || !wheel::interrupted_work_present(records, quick)) continue;  // not the window
    ++in_window;

    const int status = retry(stage_id, quick, space);
    wheel::all_status(false, quick);  // the next reading of all records
    const JsonArray kept = app::read_decision_store(quick).at("import_audits").as_array();
    if (status == 200) {
      EXPECT_EQ(kept.size(), 1u) << "the retry answered for an import that was put back";
      for (int i = 0; i < IMPORTED; ++i)
        EXPECT_TRUE(wheel::history_row_recorded(load_wheel_record(ticker(i), quick), "acct-1", "ev-" + std::to_string(i)))
            << ticker(i) << " lacks its row although the retry answered";
    } else {
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(workspace(records), before);
    }
  }
  return in_window;
}

// The standalone service runs the records' start-up as the launcher does.
TEST(ImportCrash, TheStandaloneServiceNeverAnswersARetryForAnImportThatIsPutBack) {
  const int landed = retries_after_a_cut_off_placement([](const std::string& stage_id, const Env&,
                                                          const Workspace& space) {
    ServiceProcess service(space.root.path(), setting(space.variables()));
    const RawResponse retried = service.send("POST", "/api/import/confirm", R"({"stage_id":")" + stage_id + R"("})",
                                             "Idempotency-Key: retry-key\r\n");
    EXPECT_EQ(service.stop(), 0);
    return retried.status;
  });
  EXPECT_GE(landed, 1) << "no kill landed between the audit and the journal's end";
}

// Without any reading of all records in between, a confirmation's repeat
// answer is given only for an import whose placement is complete.
TEST(ImportCrash, ARetryInTheSameProcessAnswersOnlyForACompletePlacement) {
  const int landed = retries_after_a_cut_off_placement([](const std::string& stage_id, const Env& env,
                                                          const Workspace&) {
    imports::confirm_csv_import(stage_id, "retry-key", env);
    return 200;
  });
  EXPECT_GE(landed, 1) << "no kill landed between the audit and the journal's end";
}
}  // namespace
}  // namespace marrowkit::testing
