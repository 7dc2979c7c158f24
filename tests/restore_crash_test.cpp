// A restore killed with SIGKILL at every step of its swap: a child process
// restores a backup over a populated workspace and kills itself at the n-th
// file operation, for every n until the restore runs through. After each
// kill the next start's recovery (under the records-directory lock, as the
// launcher runs it) leaves either the whole old workspace or the whole
// restored one, never a mix, and nothing outside the preserved folders is
// lost.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/backup_archive.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/restore_journal.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/crash_points.h"
#include "tests/support/faulting_fs.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::testing {
namespace {

// The workspace as the user sees it: every file of the records directory
// but the preserved folders, lock files and orphaned temporaries of the
// atomic writer, and the product files a restore places. A file that only
// the interrupted swap had placed is isolated into a quarantine/ folder by
// the recovery, never deleted, so quarantine/ counts as preserved.
std::map<std::string, std::string> workspace(const fs::path& records, const fs::path& product) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(records); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), records).generic_string();
    const std::string name = it->path().filename().string();
    if (it.depth() == 0 && (name == "backups" || name == "recovery" || name == "quarantine")) {
      it.disable_recursion_pending();
      continue;
    }
    if (name.ends_with(".lock") || (name.starts_with(".") && name.ends_with(".tmp"))) continue;
    out["data/" + relative + (it->is_directory() ? "/" : "")] = it->is_directory() ? "" : read_file(it->path());
  }
  for (const auto& name : list_dir(product))
    if (name.ends_with(".json")) out["product/" + name] = read_file(product / name);
  for (const auto& name : list_dir(product / "research"))
    if (!name.starts_with(".") && name != "quarantine") out["product/research/" + name] = read_file(product / "research" / name);
  return out;
}

std::string version2(std::string_view ticker, std::string_view note) {
  return "{\"schema_version\": 2, \"ticker\": \"" + std::string(ticker) + "\", \"note\": \"" + std::string(note) +
         "\"}\n";
}

void populate_old(const fs::path& records, const fs::path& product) {
  write_file(records / "wheel_AAPL.json", version2("AAPL", "old"));
  write_file(records / "wheel_OLDONLY.json", version2("OLDONLY", "old"));
  write_file(records / "journal.json", "{\"schema_version\": 1, \"records\": [{\"status\": \"open\"}]}\n");
  write_file(records / "attachments" / "a.txt", "old attachment");
  write_file(product / "settings.json", "{\"schema_version\": 1, \"currency\": \"USD\"}\n");
  write_file(product / "operating-policy.json", "{\"schema_version\": 1, \"rules\": []}\n");
}

void populate_backup(const fs::path& records, const fs::path& product) {
  write_file(records / "wheel_AAPL.json", version2("AAPL", "restored"));
  write_file(records / "wheel_NEWONLY.json", version2("NEWONLY", "restored"));
  write_file(records / "crypto_BTC.json", "{\"schema_version\": 1, \"quantity\": \"1\"}\n");
  write_file(records / "attachments" / "b.txt", "restored attachment");
  write_file(product / "settings.json", "{\"schema_version\": 1, \"currency\": \"EUR\"}\n");
  write_file(product / "research" / "ledger.json",
             "{\"schema_version\": 1, \"sources\": {}, \"theses\": {}, \"catalysts\": {}, \"themes\": {}, "
             "\"mutations\": {}, \"audit\": []}\n");
}

// A backup archive of populate_backup's workspace, and the pinned folders
// (work/data, work/product) a restore of it goes into.
struct RestoreBench {
  TempDir root;
  ScopedEnv tmp{"TMPDIR", (root / "tmp").string()};
  ScopedEnv tz{"TZ", "UTC"};
  fs::path records = root / "work" / "data";
  fs::path product = root / "work" / "product";
  fs::path archive = make_archive();

  // `files` (the system's file system when none) over the pinned folders.
  Env over(FileSystem& files = platform::system_file_system()) const {
    return Env{.fs = &files, .records_dir = records, .product_dir = product};
  }

 private:
  fs::path make_archive() {
    fs::create_directories(root / "tmp");
    const fs::path source_records = root / "source" / "data";
    const fs::path source_product = root / "source" / "product";
    populate_backup(source_records, source_product);
    return storage::create_backup_archive(source_records, source_product, root / "backup.zip", platform::system_env());
  }
};

TEST(RestoreCrash, KilledAtAnyStepTheNextStartLeavesTheOldOrTheRestoredWorkspace) {
  // The backup, and what a whole restore of it over the old state gives.
  RestoreBench bench;
  const fs::path& root = bench.root.path();
  const fs::path& records = bench.records;
  const fs::path& product = bench.product;
  const fs::path& archive = bench.archive;
  auto fresh = [&] {
    fs::remove_all(root / "work");
    populate_old(records, product);
    write_file(records / "recovery" / "issues.json", "{\"schema_version\": 1, \"issues\": []}\n");
    write_file(records / "backups" / "files" / "keep.bak", "kept");
  };
  fresh();
  const auto old_state = workspace(records, product);
  // One restore run through, counting its operations.
  int operations = 0;
  {
    KillAt counting(0);
    storage::restore_backup_archive(archive, records, product, wheel::validate_restored_record, {},
                                    bench.over(counting));
    operations = counting.seen();
  }
  const auto restored_state = workspace(records, product);
  ASSERT_NE(old_state, restored_state);
  ASSERT_EQ(restored_state.count("data/wheel_OLDONLY.json"), 0u);
  ASSERT_EQ(restored_state.at("product/operating-policy.json"), old_state.at("product/operating-policy.json"));

  // A sample of the restore's steps, and every one of its last steps, where
  // the placed records and the journal's end meet.
  const CrashPoints sweep(operations, {.sampled = 20, .head = 3, .tail = 12});
  int kills = 0, came_back_old = 0, came_back_restored = 0;
  for (const int n : sweep.points()) {
    SCOPED_TRACE("killed at operation " + std::to_string(n) + " of " + std::to_string(operations));
    fresh();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KillAt seam(n);
      try {
        storage::restore_backup_archive(archive, records, product, wheel::validate_restored_record, {},
                                        bench.over(seam));
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "the restore failed instead of being killed";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the restore ran through its " << operations << " counted steps";
    ++kills;

    // The next start: recovery under the records-directory lock.
    {
      auto lock = storage::state_lock(records, bench.over());
      storage::recover_interrupted_restore(records, product, bench.over());
    }
    const auto after = workspace(records, product);
    if (after == old_state) {
      ++came_back_old;
    } else {
      ASSERT_EQ(after, restored_state) << "a mix of the old and the restored workspace";
      ++came_back_restored;
    }
    EXPECT_EQ(read_file(records / "backups" / "files" / "keep.bak"), "kept");
    for (const auto& name : list_dir(records))
      ASSERT_TRUE(name.find("restore-") == std::string::npos || name.ends_with(".tmp")) << name;
  }
  ::testing::Test::RecordProperty("kills", kills);
  EXPECT_EQ(kills, static_cast<int>(sweep.points().size()));
  EXPECT_GE(came_back_old, sweep.full() ? 20 : 1);
  EXPECT_GE(came_back_restored, 1) << "no kill landed after the last file was placed";
}

// Cut off at a spread of its steps, a restore's put-back of its own files
// is clean: at most the one restore_interrupted notice, nothing isolated, and
// no staged copy, journal or writer's temporary of it left hidden.
TEST(RestoreCrash, APutBackOfTheRestoresOwnFilesLeavesOneNoticeAndNoLeftovers) {
  RestoreBench bench;
  const fs::path& root = bench.root.path();
  const fs::path& records = bench.records;
  const fs::path& product = bench.product;
  const fs::path& archive = bench.archive;
  auto fresh = [&] {
    fs::remove_all(root / "work");
    populate_old(records, product);
  };

  int put_back = 0;
  bool ran_through = false;
  for (int n = 1; n < 5000 && !ran_through; n += 4) {
    SCOPED_TRACE("killed at operation " + std::to_string(n));
    fresh();
    const ChildEnd end = run_killed_at(n, KillAt::Flushes::skipped, [&](FileSystem& seam) {
      storage::restore_backup_archive(archive, records, product, wheel::validate_restored_record, {},
                                      bench.over(seam));
    });
    ASSERT_NE(end, ChildEnd::failed);
    ran_through = end == ChildEnd::ran_through;

    {
      auto lock = storage::state_lock(records, bench.over());
      storage::recover_interrupted_restore(records, product, bench.over());
    }
    const std::vector<RecoveryIssue> issues = recovery_issues(bench.over());
    ASSERT_LE(issues.size(), 1u);
    if (!issues.empty()) {
      EXPECT_EQ(issues[0].code, "restore_interrupted");
      ++put_back;
    }
    for (const fs::path& folder : {records, product, product / "research"}) {
      EXPECT_TRUE(list_dir(folder / "quarantine").empty()) << folder;
      for (const auto& name : list_dir(folder))
        EXPECT_EQ(name.find("restore-"), std::string::npos) << folder / name << " left after the recovery";
    }
  }
  EXPECT_TRUE(ran_through);
  EXPECT_GE(put_back, 5);
}

}  // namespace
}  // namespace marrowkit::testing
