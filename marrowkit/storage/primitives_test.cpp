/*
 * Exercises the storage primitives on real folders and checks the exact bytes, names, modes and
 * error codes they leave behind. The StorageTest cases share a sandbox and a clock that stands at
 * fixed_time() unless a test advances it, so every stamp can be written out in full. Failures come
 * from small FileSystem subclasses that count, refuse or record an operation and pass the rest to
 * the real one; they reach the code under test through the Env built by in_sandbox. Locking and
 * crash behaviour are tested with forked children, which must leave through _exit or a signal. A
 * few cases cover data_dir, folder listing and a read-only mount.
 */
#include "marrowkit/storage/primitives.h"
#include "marrowkit/platform/source_tree.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "marrowkit/core/text.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/logging.h"
#include "tests/support/mounts.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_log_sink.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::storage {
namespace {

using namespace std::chrono;
using testing::list_dir;
using testing::TempDir;
using testing::read_file;
using testing::write_file;
using testing::issues_with;
using testing::ScopedTmpfs;

// The instant of fixed_time() in its two written forms: STAMP goes into quarantine and backup file
// names, NOW into the JSON fields quarantined_at and detected_at. The two constants and
// fixed_time() have to be changed together, or nearly every name and time check fails.
constexpr const char* STAMP = "20261005T143015.123456Z";
constexpr const char* NOW = "2026-10-05T14:30:15.123456+00:00";

// The microseconds are not zero on purpose of the format: 14 h, 30 min, 15 s and 123456 us must
// come out as "143015.123456" in STAMP, so a stamp cut to whole seconds would be noticed.
SysTime fixed_time() {
  return time_point_cast<microseconds>(sys_days{year{2026} / month{10} / day{5}}) + hours{14} + minutes{30} +
         seconds{15} + microseconds{123456};
}

// Uses generic_category, so code().value() of the thrown error is the plain errno number, which
// the tests compare with ENOSPC, EIO or EACCES.
[[noreturn]] void fail_with(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// A file system that fails the operations a test names.
class FailingFileSystem : public FileSystem {
 public:
  // Zero in one of the errno fields lets that operation through to the real file system.
  int write_errno = 0;
  int sync_errno = 0;
  int read_errno = 0;
  // Works together with read_errno: 3 makes reads 1 to 3 fail and lets the fourth through. Left at
  // 0, no read fails even when read_errno is set, since the counter is already 1 at the first
  // check.
  int read_failures = 0;  // how many reads fail; -1: all
  int rename_errno = 0;
  // Counts like read_failures, so 4 refuses four renames and lets the fifth succeed.
  int rename_failures = 0;  // how many renames fail; -1: all
  // Affects rename_noreplace alone, the move used for isolation; the rename that ends an atomic
  // write has its own field.
  int noreplace_errno = 0;
  int failing_write = 0;  // with write_errno, the one write that fails (1 the first); 0: all
  // The three counters count attempts, the refused ones included, so a test can tell how often an
  // operation was tried again.
  int renames = 0;
  int reads = 0;
  int writes = 0;
  // Size in bytes of the largest single write asked for; it shows whether a long text was handed
  // over whole or in pieces.
  std::size_t largest_write = 0;

  // The counter goes up before the check, which makes read_failures count from the first read. A
  // refused read throws before `out` is touched.
  void read_file_into(const std::filesystem::path& path, std::string& out, platform::Links links) override {
    ++reads;
    if (read_errno && (read_failures < 0 || reads <= read_failures)) fail_with(read_errno, "read");
    FileSystem::read_file_into(path, out, links);
  }
  // With failing_write = 2 the first piece really reaches the temporary file and the second
  // throws, which is the state of a disk that fills up halfway.
  void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) override {
    ++writes;
    largest_write = std::max(largest_write, bytes.size());
    if (write_errno && (failing_write == 0 || writes == failing_write)) fail_with(write_errno, "write");
    FileSystem::write_all(fd, bytes, path);
  }
  void sync(int fd, const std::filesystem::path& path) override {
    if (sync_errno) fail_with(sync_errno, "fsync");
    FileSystem::sync(fd, path);
  }
  // Throws before the real rename is called, so after a refusal the temporary file still stands
  // under its own name and the target has its old bytes.
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    ++renames;
    if (rename_errno && (rename_failures < 0 || renames <= rename_failures)) fail_with(rename_errno, "rename");
    FileSystem::rename(from, to);
  }
  void rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (noreplace_errno) fail_with(noreplace_errno, "rename");
    FileSystem::rename_noreplace(from, to);
  }
};

// Fixture of nearly all tests here. env_ is the environment with the clock below, so a test that
// checks a stamp or a detection time passes env_, or an Env built with &manual_, to the code under
// test.
class StorageTest : public testing::SandboxTest {
 protected:
  // Declared before env_, whose initialiser takes its address; members are built in the order of
  // declaration. Time moves when a test calls advance() or when the code under test sleeps between
  // retries.
  ManualClock manual_{fixed_time()};
  platform::Env env_ = in_sandbox({.clock = &manual_});

  // Builds the path and creates nothing, so a test may use it for a store that is meant to be
  // missing.
  fs::path store(std::string_view name) const { return data() / name; }
  fs::path recovery_store() const { return data() / "recovery" / "issues.json"; }
};

// Masking with 07777 drops the file-type bits and keeps the permission bits with setuid, setgid
// and sticky, so the result compares directly with 0600 or 0700. stat follows links. When it
// fails, the zeroed struct gives 0 and the expectation reports the path.
int mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return static_cast<int>(info.st_mode & 07777);
}

// Takes any name that ends in ".tmp", whichever store it belongs to, so an empty result means that
// no write left anything behind in the folder.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& name : list_dir(folder)) {
    if (name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

Json object_with(std::string_view key, Json value) {
  JsonObject object;
  object[key] = std::move(value);
  return object;
}

// ---------------------------------------------------------------------------
// Locks

TEST_F(StorageTest, LockFilesAreNamedAfterTheirStore) {
  EXPECT_EQ(lock_file_path(store("journal.json")), data() / ".journal.json.lock");
  {
    FileLock lock = state_lock(data(), env());
    // The store name behind the state lock is ".state"; with the "." put in front and ".lock"
    // behind it, the file is called "..state.lock", with two dots.
    EXPECT_EQ(lock.lock_path().filename(), "..state.lock");
  }
  // Neither "not" nor "not/yet" exists yet: taking the lock has to create both folders before it
  // can create the lock file.
  const fs::path nested = data() / "not" / "yet" / "wheel_AAPL.json";
  {
    FileLock lock = file_lock(nested, env());
    EXPECT_TRUE(fs::exists(data() / "not" / "yet" / ".wheel_AAPL.json.lock"));
  }
  EXPECT_FALSE(fs::exists(nested));  // the store itself is not created
  EXPECT_EQ(mode_of(data() / "not" / "yet" / ".wheel_AAPL.json.lock"), 0600);
  EXPECT_EQ(read_file(data() / "not" / "yet" / ".wheel_AAPL.json.lock"), "");
}

TEST_F(StorageTest, AskingAgainForAHeldLockFailsAtOnce) {
  fs::create_directories(data() / "sub");
  // A second way to reach the records folder. A lock table keyed by the path as it was typed would
  // take the two spellings for two stores, and the thread would then wait for itself on the flock.
  fs::create_directory_symlink(data(), root_.path() / "link");
  {
    FileLock held = file_lock(store("journal.json"), env());
    // FileLock is [[nodiscard]], hence the cast to void. Should the call wrongly succeed, the
    // temporary is destroyed at the end of the expression and the rest of the test still runs.
    EXPECT_THROW((void)file_lock(store("journal.json"), env()), LockReentryError);
    // Other spellings of the same file are the same lock.
    EXPECT_THROW((void)file_lock(data() / "sub" / ".." / "journal.json", env()), LockReentryError);
    EXPECT_THROW((void)file_lock(root_.path() / "link" / "journal.json", env()), LockReentryError);
    // Another store's lock is free.
    FileLock other = file_lock(store("decision_desk.json"), env());
    // One thread may hold several different locks at once; the refusal is per lock file, not per
    // thread.
    FileLock state = state_lock(data(), env());
    EXPECT_THROW((void)state_lock(data(), env()), LockReentryError);
  }
  FileLock again = file_lock(store("journal.json"), env());  // released: free again
}

// Six threads each add 1 to a stored number 15 times in a read-change-write under the lock. An
// update lost between a read and a write would leave the final number below 6 * 15 = 90.
TEST_F(StorageTest, LockExcludesOtherThreads) {
  const fs::path path = store("counter.json");
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        FileLock lock = file_lock(path, env());
        // fetch_add returns the value from before the addition, so anything but 0 means that
        // another thread was inside the locked section at the same moment.
        if (inside.fetch_add(1) != 0) ++overlaps;
        // The store is missing on the very first pass; the default object with n = 0 then serves
        // as the start value.
        Json value = safe_load_json(path, object_with("n", 0), boost::json::kind::object, {}, env());
        value.get_object()["n"] = value.get_object()["n"].get_int64() + 1;
        atomic_write_json(path, value, env());
        // Runs before the destructor of `lock`, which is called at the closing brace. Counting
        // down after the release would let the next thread in early and report an overlap that
        // never was.
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(parse_json(read_file(path))->get_object().at("n").get_int64(), 90);
}

// The body of a child process: `fn` returns its exit status; anything thrown
// is status 99. Never returns.
template <class Fn>
[[noreturn]] void child(Fn fn) {
  // Holds until fn has returned. The status leaves through _exit, which runs no destructors and no
  // exit handlers, so the child does not tear down the fixture it shares with the parent or go on
  // with further tests.
  int status = 99;
  try {
    status = fn();
  } catch (...) {
  }
  ::_exit(status);
}

// Gives -1 for a child that was ended by a signal, a value that no exit status (0 to 255) can
// take, so a crash is not mistaken for a result.
int wait_for(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The in-process mutex cannot reach across fork, so here the flock alone keeps the updates apart.
// Four children and the parent add 20 each: 5 * 20 = 100.
TEST_F(StorageTest, LockExcludesOtherProcesses) {
  const fs::path path = store("counter.json");
  atomic_write_json(path, object_with("n", 0), env());
  const auto increments = [this, &path](int times) {
    for (int i = 0; i < times; ++i) {
      FileLock lock = file_lock(path, env());
      Json value = safe_load_json(path, object_with("n", 0), boost::json::kind::object, {}, env());
      const std::int64_t n = value.get_object()["n"].get_int64();
      value.get_object()["n"] = n + 1;
      atomic_write_json(path, value, env());
    }
    return 0;
  };
  std::vector<pid_t> children;
  for (int c = 0; c < 4; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // child() does not return, so the loop goes on in the parent alone. The forks happen before
    // the parent takes the lock itself, so no child starts with a copy of a mutex that is already
    // held.
    if (pid == 0) child([&] { return increments(20); });
    children.push_back(pid);
  }
  increments(20);
  for (pid_t pid : children) EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(parse_json(read_file(path))->get_object().at("n").get_int64(), 100);
}

TEST_F(StorageTest, HeldLockIsAnOperatingSystemLockAndNotInherited) {
  const fs::path path = store("journal.json");
  FileLock lock = file_lock(path, env());
  // Another process cannot take the lock file's flock while it is held.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    child([&] {
      // Opens the lock file anew. A flock belongs to the open file description, and the descriptor
      // inherited through fork shares the parent's, so asking on that one would be granted and
      // prove nothing.
      const int fd = ::open(lock_file_path(path).c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return 2;
      // Exit status 0 means refused because the lock is held, 1 means granted or failed for
      // another reason, and 2 above means that the file could not be opened.
      return ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1;
    });
  }
  EXPECT_EQ(wait_for(pid), 0);
  // The descriptor is closed on exec, so a program started meanwhile does not
  // keep the lock alive.
  bool found = false;
  // Each entry of this folder is a link named after an open descriptor of the process and pointing
  // to what it has open, which is how the test finds a descriptor that FileLock keeps private.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    // The targets under /proc are resolved paths, so the lock path is resolved too before the
    // comparison. Entries that cannot be read as links are passed over.
    if (ec || target != fs::weakly_canonical(lock_file_path(path))) continue;
    found = true;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  // Without this check the loop could match no descriptor at all and the test would pass without
  // having looked at the flag.
  EXPECT_TRUE(found);
}

// ---------------------------------------------------------------------------
// Atomic writers

TEST_F(StorageTest, AtomicWriteJsonWritesTheStoreFormWithMode0600) {
  const fs::path path = data() / "new-folder" / "journal.json";
  JsonObject value;
  value["schema_version"] = 1;
  value["note"] = "caf\xC3\xA9";
  atomic_write_json(path, value, env());
  // Pins the store form: keys sorted ("note" comes first although it was set last), two spaces of
  // indentation, text beyond ASCII kept as UTF-8 instead of being escaped, and one line feed at
  // the end.
  EXPECT_EQ(read_file(path), "{\n  \"note\": \"caf\xC3\xA9\",\n  \"schema_version\": 1\n}\n");
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(list_dir(path.parent_path()), std::vector<std::string>{"journal.json"});

  // The second half starts from an existing file with mode 0644: the replacement must end with
  // 0600 and not take over the old mode.
  write_file(path, "old");
  ::chmod(path.c_str(), 0644);
  atomic_write_text(path, "new text", env());
  EXPECT_EQ(read_file(path), "new text");
  EXPECT_EQ(mode_of(path), 0600);
  // 0xC3 opens a two-byte UTF-8 sequence that is cut off here. The text is refused before the
  // target changes, so the next line still finds the earlier text.
  EXPECT_THROW(atomic_write_text(path, "bad \xC3", env()), InvalidValueError);
  EXPECT_EQ(read_file(path), "new text");
}

// Each case breaks one step of the replacement and then checks the same promises: old bytes in
// place, no temporary, the original errno at the caller, and the exact number of renames and
// length of waiting.
TEST_F(StorageTest, FailedWritesLeaveTheOldBytesAndNoTemporary) {
  struct Case {
    const char* name;
    void (*arrange)(FailingFileSystem&);
    int expected_errno;
    int expected_renames;
    microseconds expected_sleep;
  };
  const Case cases[] = {
      {"disk full on write", [](FailingFileSystem& f) { f.write_errno = ENOSPC; }, ENOSPC, 0, microseconds(0)},
      {"fsync fails", [](FailingFileSystem& f) { f.sync_errno = EIO; }, EIO, 0, microseconds(0)},
      {"rename fails at once on EIO",
       [](FailingFileSystem& f) {
         f.rename_errno = EIO;
         // EIO is not an access refusal, so the first failed rename ends the write: one attempt
         // and no waiting.
         f.rename_failures = -1;
       },
       EIO, 1, microseconds(0)},
      {"rename refused for good",
       [](FailingFileSystem& f) {
         f.rename_errno = EACCES;
         // The refusal never ends, so all attempts are used up: the first one plus four more, with
         // 50 + 100 + 200 + 400 = 750 ms between them, and then EACCES reaches the caller.
         f.rename_failures = -1;
       },
       EACCES, 5, milliseconds(750)},
  };
  const fs::path path = store("wheel_AAPL.json");
  for (const Case& c : cases) {
    write_file(path, "{\"old\": true}\n");
    FailingFileSystem failing;
    c.arrange(failing);
    // A new clock for each case, so slept() holds the waits of this case and not those of the
    // cases before it.
    ManualClock clock(fixed_time());
    try {
      atomic_write_json(path, object_with("new", true), in_sandbox({.clock = &clock, .fs = &failing}));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.expected_errno) << c.name;
    }
    EXPECT_EQ(read_file(path), "{\"old\": true}\n") << c.name;
    EXPECT_TRUE(temporaries(data()).empty()) << c.name;
    EXPECT_EQ(failing.renames, c.expected_renames) << c.name;
    EXPECT_EQ(clock.slept(), c.expected_sleep) << c.name;
  }
}

TEST_F(StorageTest, RefusedRenameIsTriedAgainUntilTheFileIsFree) {
  const fs::path path = store("wheel_AAPL.json");
  write_file(path, "old");
  // Both errno values count as access refused and must lead to the same five attempts and 750 ms.
  for (int errno_value : {EACCES, EPERM}) {
    FailingFileSystem failing;
    failing.rename_errno = errno_value;
    failing.rename_failures = 4;  // the fifth attempt succeeds
    ManualClock clock(fixed_time());
    atomic_write_bytes(path, "new", in_sandbox({.clock = &clock, .fs = &failing}));
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(failing.renames, 5);
    EXPECT_EQ(clock.slept(), milliseconds(750));
  }
}

// A text in pieces is written as their bytes one after the other, and
// store_holds compares a file with pieces a chunk at a time: a difference
// anywhere (across a chunk's end, at a piece's edge), a longer or shorter
// file, or something that is not a plain file is not the same.
TEST_F(StorageTest, PiecesAreWrittenInOrderAndComparedWithTheFile) {
  const fs::path path = store("wheel_AAPL.json");
  const std::string big(3 * 1024 * 1024 + 17, 'x');  // crosses the compare's chunks
  const std::vector<std::string_view> pieces = {"{\n  \"a\": ", big, "\n}\n"};
  write_file(path, "old");
  ::chmod(path.c_str(), 0644);
  atomic_write_pieces(path, pieces, env());
  const std::string whole = "{\n  \"a\": " + big + "\n}\n";
  EXPECT_EQ(read_file(path), whole);
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_TRUE(store_holds(path, pieces, env()));
  EXPECT_TRUE(store_holds(path, std::vector<std::string_view>{whole}, env()));

  std::string differs = whole;
  // Offset 1,048,579. The opening piece is 9 bytes long, so this lies well inside the big piece,
  // past the first mebibyte; a comparison that stopped after one chunk would miss it.
  differs[(1 << 20) + 3] = 'y';
  std::string at_edge = whole;
  // The size is 9 + big + 3, so the index comes out as 9: the byte right after the opening piece,
  // where the comparison passes from one piece to the next.
  at_edge[whole.size() - big.size() - 3] = '!';  // the first byte of the big piece
  // The last three differ in length alone. All the bytes they do have match the pieces, so
  // comparing just the common part would wrongly accept them.
  const std::vector<std::pair<const char*, std::string>> other_files = {
      {"a byte in the second chunk", differs},
      {"a byte at a piece's edge", at_edge},
      {"one byte more", whole + " "},
      {"one byte less", whole.substr(0, whole.size() - 1)},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : other_files) {
    write_file(path, bytes);
    EXPECT_FALSE(store_holds(path, pieces, env())) << name;
  }
  EXPECT_FALSE(store_holds(store("missing.json"), pieces, env()));
  fs::create_directory(store("folder.json"));
  // Asked for no bytes at all, a folder must still be refused, because it is not a regular file.
  // The empty regular file below is the case where the same empty list does match.
  EXPECT_FALSE(store_holds(store("folder.json"), std::vector<std::string_view>{}, env()));
  write_file(path, "");
  EXPECT_TRUE(store_holds(path, std::vector<std::string_view>{}, env()));

  // A failed write of pieces leaves the old bytes and no temporary.
  write_file(path, "old");
  FailingFileSystem failing;
  failing.write_errno = ENOSPC;
  EXPECT_THROW(atomic_write_pieces(path, pieces, in_sandbox({.clock = &manual_, .fs = &failing})), std::system_error);
  EXPECT_EQ(read_file(path), "old");
  EXPECT_TRUE(temporaries(data()).empty());
}

// A store whose text is longer than a piece is written as it is made, a
// piece at a time, in the store form; a write failing on the way, or a value
// found unwritable after pieces were written, leaves the old bytes and no
// temporary.
TEST_F(StorageTest, ALongStoreIsWrittenAPieceAtATimeAsItIsMade) {
  const fs::path path = store("stage.json");
  JsonArray rows;
  // In the store form a row takes about 40 bytes, so 300,000 rows make nearly 12 million bytes,
  // enough for several pieces. The assertion on `whole` guards this, since with a short text the
  // checks below would say nothing about writing in pieces.
  for (int i = 0; i < 300000; ++i) rows.push_back(object_with("row_number", i));
  const Json value = object_with("rows", rows);
  const std::string whole = store_text(value);
  ASSERT_GT(whole.size(), std::size_t{10} << 20);
  write_file(path, "old");
  FailingFileSystem counting;
  atomic_write_json(path, value, in_sandbox({.clock = &manual_, .fs = &counting}));
  EXPECT_EQ(read_file(path), whole);
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_GE(counting.writes, 2);
  // Together with the count of at least two writes this shows that the text was not put together
  // and handed over at once: no single write carried more than half of it.
  EXPECT_LE(counting.largest_write, whole.size() / 2);
  EXPECT_TRUE(temporaries(data()).empty());

  write_file(path, "old");
  FailingFileSystem failing;
  failing.write_errno = ENOSPC;
  // The first piece is already in the temporary file when the second is refused, so the cleanup
  // has to remove a file that is partly written.
  failing.failing_write = 2;
  EXPECT_THROW(atomic_write_json(path, value, in_sandbox({.clock = &manual_, .fs = &failing})), std::system_error);
  EXPECT_EQ(read_file(path), "old");
  EXPECT_TRUE(temporaries(data()).empty());

  JsonArray unwritable = rows;
  // Put at the very end of the array, so that the writer has turned the 300,000 good rows into
  // text before it meets the string that is not UTF-8.
  unwritable.push_back(Json("bad \xC3"));
  FailingFileSystem watching;
  EXPECT_THROW(atomic_write_json(path, object_with("rows", unwritable), in_sandbox({.clock = &manual_, .fs = &watching})),
               InvalidValueError);
  EXPECT_GE(watching.writes, 1);  // pieces were written before the bad string was met
  EXPECT_EQ(read_file(path), "old");
  EXPECT_TRUE(temporaries(data()).empty());
}

// ---------------------------------------------------------------------------
// safe_load_json and quarantine

TEST_F(StorageTest, MissingStoreGivesTheDefaultAndCreatesNothing) {
  const Json fallback = object_with("schema_version", 1);
  EXPECT_EQ(safe_load_json(store("journal.json"), fallback, boost::json::kind::object, {}, env_), fallback);
  EXPECT_EQ(safe_load_json(data() / "no-folder" / "journal.json", fallback, boost::json::kind::object, {}, env_), fallback);
  // Looking for a missing store leaves no trace: no folder, no lock file, no quarantine and no
  // recovery store.
  EXPECT_TRUE(list_dir(data()).empty());
}

TEST_F(StorageTest, DamagedStoresAreIsolatedWithANoteAndOneIssue) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Two kinds of damage stand side by side here. Some of these bytes are not acceptable JSON text;
  // others, such as "[]" and "3", parse well but are not the object the caller expects, and they
  // are isolated in the same way.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"a\": 1}"},
      {"not UTF-8", "{\"caf\xE9\": 1}"},
      {"an array", "[]"},
      {"a string", "\"text\""},
      {"a number", "3"},
      {"truncated", "{\"events\": [{\"a\": 1"},
      {"empty", ""},
  };
  const Json fallback = object_with("schema_version", 1);
  for (const Case& c : cases) {
    // Starts every case with an empty records folder. The clock stands still, so a file left in
    // quarantine by the case before would push the next one to a name with "-2".
    fs::remove_all(data());
    const fs::path path = store("wheel_AAPL.json");
    write_file(path, c.bytes);
    EXPECT_EQ(safe_load_json(path, fallback, boost::json::kind::object, {}, env_), fallback) << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name;

    const fs::path isolated = data() / "quarantine" / (std::string(STAMP) + "-wheel_AAPL.json.corrupt");
    // Exactly two entries: the isolated file and its note, whose name is the full name of the
    // isolated file with ".json" added.
    EXPECT_EQ(list_dir(data() / "quarantine"),
              (std::vector<std::string>{isolated.filename().string(), isolated.filename().string() + ".json"}))
        << c.name;
    EXPECT_EQ(read_file(isolated), c.bytes) << c.name;
    const auto note = parse_json(read_file(isolated.string() + ".json"));
    ASSERT_TRUE(note) << c.name;
    JsonObject expected_note;
    expected_note["schema_version"] = 1;
    expected_note["source_name"] = "wheel_AAPL.json";
    expected_note["quarantined_name"] = isolated.filename().string();
    expected_note["code"] = "corrupt_json";
    expected_note["message"] = "wheel_AAPL.json could not be read and was isolated for recovery.";
    expected_note["quarantined_at"] = NOW;
    EXPECT_EQ(*note, Json(expected_note)) << c.name;

    const auto issues = recovery_issues(env_);
    ASSERT_EQ(issues.size(), 1u) << c.name;
    // The same in every case, because the id is made from code and record alone; neither the bytes
    // nor the time of the damage enter into it.
    EXPECT_EQ(issues[0].id, "806d8819bb227c9b");
    EXPECT_EQ(issues[0].code, "corrupt_json");
    EXPECT_EQ(issues[0].record, "wheel_AAPL.json");
    EXPECT_EQ(issues[0].message, "wheel_AAPL.json could not be read and was isolated for recovery.");
    EXPECT_EQ(issues[0].quarantined_path, isolated.string());
    EXPECT_EQ(issues[0].detected_at, NOW);

    // The next write makes a fresh file in its place.
    atomic_write_json(path, fallback, env());
    EXPECT_EQ(safe_load_json(path, JsonObject{}, boost::json::kind::object, {}, env_), fallback) << c.name;
  }
}

TEST_F(StorageTest, NumberWordsAndOtherExpectedTypesAreRead) {
  const fs::path path = store("stats.json");
  write_file(path, "{\"ratio\": NaN, \"best\": Infinity, \"worst\": -Infinity}");
  const Json value = safe_load_json(path, JsonObject{}, boost::json::kind::object, {}, env_);
  // NaN is not equal to itself, so the value is checked with isnan and not against an expected
  // object.
  EXPECT_TRUE(std::isnan(value.get_object().at("ratio").get_double()));
  EXPECT_TRUE(fs::exists(path));

  write_file(path, "[1, 2]");
  EXPECT_EQ(safe_load_json(path, JsonArray{}, boost::json::kind::array, {}, env_), Json(JsonArray{1, 2}));
  write_file(path, "2.5");
  // A whole number was expected and 2.5 is found: any number satisfies an expected numeric kind,
  // and the value comes back as it is stored, without rounding.
  EXPECT_EQ(safe_load_json(path, 0, boost::json::kind::int64, {}, env_), Json(2.5));
  EXPECT_TRUE(recovery_issues(env_).empty());
}

TEST_F(StorageTest, FailingReadsAreTriedAgainThenReachTheCaller) {
  const fs::path path = store("journal.json");
  write_file(path, "{\"a\": 1}");
  {
    FailingFileSystem failing;
    failing.read_errno = EIO;
    // Reads 1 to 3 fail and the fourth succeeds, after waits of 50 + 100 + 200 = 350 ms.
    failing.read_failures = 3;
    const platform::Env env = in_sandbox({.clock = &manual_, .fs = &failing});
    EXPECT_EQ(safe_load_json(path, JsonObject{}, boost::json::kind::object, {}, env), object_with("a", 1));
    EXPECT_EQ(failing.reads, 4);
    EXPECT_EQ(manual_.slept(), milliseconds(350));
  }
  {
    FailingFileSystem failing;
    failing.read_errno = EIO;
    failing.read_failures = -1;
    const platform::Env env = in_sandbox({.clock = &manual_, .fs = &failing});
    EXPECT_THROW(safe_load_json(path, JsonObject{}, boost::json::kind::object, {}, env), std::system_error);
    // The fourth failure is final: the error goes to the caller, because a disk that cannot be
    // read says nothing about whether the store is damaged.
    EXPECT_EQ(failing.reads, 4);
  }
  {
    FailingFileSystem failing;  // the file vanished between look and read
    // ENOENT from the read itself counts as a missing store, so the caller gets the default
    // instead of an error.
    failing.read_errno = ENOENT;
    failing.read_failures = -1;
    const platform::Env env = in_sandbox({.clock = &manual_, .fs = &failing});
    EXPECT_EQ(safe_load_json(path, object_with("d", 1), boost::json::kind::object, {}, env), object_with("d", 1));
  }
  EXPECT_EQ(read_file(path), "{\"a\": 1}");
  // After all these failures the store still has its bytes and nothing was isolated: a read error
  // is not treated as damage.
  EXPECT_FALSE(fs::exists(data() / "quarantine"));
}

TEST_F(StorageTest, FailedIsolationFailsTheReadAndKeepsTheFile) {
  const fs::path path = store("journal.json");
  write_file(path, "not json");
  FailingFileSystem failing;
  failing.noreplace_errno = EIO;
  // Returning the default here would be harmful: the caller would take the store for empty and its
  // next write would replace the damaged bytes, which were not saved anywhere.
  EXPECT_THROW(safe_load_json(path, JsonObject{}, boost::json::kind::object, {},
                              in_sandbox({.clock = &manual_, .fs = &failing})),
               std::system_error);
  EXPECT_EQ(read_file(path), "not json");
  EXPECT_TRUE(recovery_issues(env_).empty());
}

TEST_F(StorageTest, QuarantineNeverReplacesAnIsolatedFile) {
  // The clock stands still, so both isolations get the same stamp.
  const fs::path path = store("journal.json");
  write_file(path, "first damage");
  const fs::path first = quarantine_file(path, "unsupported_schema", "Journal message.", env_);
  write_file(path, "second damage");
  const fs::path second = quarantine_file(path, "unsupported_schema", "Journal message.", env_);
  EXPECT_EQ(first.filename(), std::string(STAMP) + "-journal.json.corrupt");
  // The number goes in front of ".corrupt", so the ending by which isolated files are recognised
  // stays the same.
  EXPECT_EQ(second.filename(), std::string(STAMP) + "-journal.json-2.corrupt");
  EXPECT_EQ(read_file(first), "first damage");
  EXPECT_EQ(read_file(second), "second damage");
  EXPECT_TRUE(fs::exists(second.string() + ".json"));
  const auto issues = recovery_issues(env_);
  // Both isolations have the same code and record and therefore the same id, so the second
  // registration updates the first issue, which then points to the newer file.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].quarantined_path, second.string());
}

TEST_F(StorageTest, ALinkAtTheSidecarNameCountsAsTaken) {
  // A link leading nowhere still stands at the note's name: the isolation
  // takes the next free name, so the link is not replaced by the note.
  const fs::path path = store("journal.json");
  write_file(path, "damage");
  fs::create_directories(data() / "quarantine");
  const fs::path link = data() / "quarantine" / (std::string(STAMP) + "-journal.json.corrupt.json");
  fs::create_symlink(data() / "nowhere", link);
  const fs::path isolated = quarantine_file(path, "unsupported_schema", "Journal message.", env_);
  // The name for the isolated file itself was free; only that of its note was taken. File and note
  // move on to "-2" together, so a pair keeps matching names.
  EXPECT_EQ(isolated.filename(), std::string(STAMP) + "-journal.json-2.corrupt");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(isolated), "damage");
}

// ---------------------------------------------------------------------------
// Recovery issues

TEST_F(StorageTest, RegisteringAgainKeepsIdAndFirstDetection) {
  const RecoveryIssue first = register_recovery_issue("corrupt_json", "wheel_AAPL.json", "First message.", "/q/a", env_);
  manual_.advance(hours(1));
  // Registered an hour later with another message and no path. The message and the path are
  // replaced, and the old path "/q/a" is cleared rather than kept; id and detected_at stay those
  // of the first registration.
  const RecoveryIssue second = register_recovery_issue("corrupt_json", "wheel_AAPL.json", "Second message.", std::nullopt, env_);
  EXPECT_EQ(first.id, "806d8819bb227c9b");
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.detected_at, NOW);
  EXPECT_EQ(second.message, "Second message.");
  EXPECT_FALSE(second.quarantined_path);
  EXPECT_EQ(read_file(recovery_store()),
            "{\n"
            "  \"issues\": [\n"
            "    {\n"
            "      \"code\": \"corrupt_json\",\n"
            "      \"detected_at\": \"2026-10-05T14:30:15.123456+00:00\",\n"
            "      \"id\": \"806d8819bb227c9b\",\n"
            "      \"message\": \"Second message.\",\n"
            "      \"quarantined_path\": null,\n"
            "      \"record\": \"wheel_AAPL.json\"\n"
            "    }\n"
            "  ],\n"
            "  \"schema_version\": 1\n"
            "}\n");
}

TEST_F(StorageTest, BlankIssuesAreRefused) {
  EXPECT_THROW(register_recovery_issue("corrupt_json", " ", "m", std::nullopt, env_), InvalidValueError);
  EXPECT_THROW(register_recovery_issue("", "a.json", "m", std::nullopt, env_), InvalidValueError);
  // Tabs, line ends and the control character 0x1F count as blank too, so a record name made of
  // them alone is refused.
  EXPECT_THROW(register_recovery_issue("corrupt_json", "\t\x1f\r\n", "m", std::nullopt, env_), InvalidValueError);
  // The refusal comes before anything is written: not even an empty recovery store appears.
  EXPECT_FALSE(fs::exists(recovery_store()));
}

TEST_F(StorageTest, IssuesAreOrderedByRecordThenCode) {
  register_recovery_issue("x", "b.json", "m", std::nullopt, env_);
  register_recovery_issue("z", "a.json", "m", std::nullopt, env_);
  register_recovery_issue("y", "a.json", "m", std::nullopt, env_);
  register_recovery_issue("a", "B.json", "m", std::nullopt, env_);
  std::vector<std::string> order;
  for (const auto& issue : recovery_issues(env_)) order.push_back(issue.record + "/" + issue.code);
  // The order goes by bytes, so "B.json" (0x42) stands before "a.json" (0x61). Within one record
  // the code decides: y before z, although z was registered first.
  EXPECT_EQ(order, (std::vector<std::string>{"B.json/a", "a.json/y", "a.json/z", "b.json/x"}));
}

TEST_F(StorageTest, ClearingRemovesOnlyAKnownIssue) {
  const RecoveryIssue issue = register_recovery_issue("corrupt_json", "wheel_AAPL.json", "m", std::nullopt, env_);
  const std::string before = read_file(recovery_store());
  // An unknown id is no error; the answer is false and the file keeps its bytes, as the next line
  // checks.
  EXPECT_FALSE(clear_recovery_issue("0000000000000000", env_));
  EXPECT_EQ(read_file(recovery_store()), before);
  EXPECT_TRUE(clear_recovery_issue(issue.id, env_));
  EXPECT_TRUE(recovery_issues(env_).empty());
  EXPECT_FALSE(clear_recovery_issue(issue.id, env_));
  // A later registration is a new notice with a new first detection.
  manual_.advance(hours(2));
  EXPECT_EQ(register_recovery_issue("corrupt_json", "wheel_AAPL.json", "m", std::nullopt, env_).detected_at,
            "2026-10-05T16:30:15.123456+00:00");
}

TEST_F(StorageTest, StoredIssuesAreReadLeniently) {
  write_file(recovery_store(), R"({"schema_version": 1, "issues": [
    "not an object",
    {"code": " ", "record": "a.json", "id": "1"},
    {"code": "c", "record": "b.json"},
    {"code": "c", "record": "a.json", "id": "kept", "quarantined_path": "/q/x"},
    {"code": "c", "record": "c.json", "id": 7, "message": 5}
  ]})");
  const auto issues = recovery_issues(env_);
  // Two of the five entries remain. Dropped are the one that is not an object, the one with a
  // blank code and the one without an id. Missing texts are read as empty, and the numbers 7 and 5
  // become the strings "7" and "5".
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].id, "kept");
  EXPECT_EQ(issues[0].message, "");
  EXPECT_EQ(issues[0].detected_at, "");
  EXPECT_EQ(issues[0].quarantined_path, "/q/x");
  EXPECT_EQ(issues[1].id, "7");
  EXPECT_EQ(issues[1].message, "5");
  // Registering over an issue without a detection time gives it one.
  EXPECT_EQ(register_recovery_issue("c", "a.json", "m", std::nullopt, env_).detected_at, NOW);
}

// The recovery store is never destroyed: one that cannot be used is moved
// aside with a note, and a notice about it opens a fresh list.
TEST_F(StorageTest, UnusableRecoveryStoreIsIsolatedNotOverwritten) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
  };
  // Text that does not parse, or is not an object, gets "corrupt_json". An object with another
  // version, no version or no list of issues gets "unsupported_schema", since it may be a good
  // store of a form not known here.
  const Case cases[] = {
      {"not JSON", "{\"issues\": [", "corrupt_json"},
      {"not UTF-8", "{\"issues\": [], \"schema_version\": 1, \"x\": \"\xFF\"}", "corrupt_json"},
      {"byte-order mark", "\xEF\xBB\xBF{\"issues\": [], \"schema_version\": 1}", "corrupt_json"},
      {"not an object", "[]", "corrupt_json"},
      {"another version", R"({"issues": [{"code": "c", "record": "r", "id": "i"}], "schema_version": 2})",
       "unsupported_schema"},
      {"no version", R"({"issues": []})", "unsupported_schema"},
      {"no list", R"({"schema_version": 1})", "unsupported_schema"},
  };
  for (const Case& c : cases) {
    // The three ways into the store, each of which must deal with an unusable one by itself: 0
    // registers an issue, 1 lists the issues, 2 clears one.
    for (int operation = 0; operation < 3; ++operation) {
      fs::remove_all(data() / "recovery");
      write_file(recovery_store(), c.bytes);
      std::vector<RecoveryIssue> issues;
      if (operation == 0) {
        register_recovery_issue("corrupt_json", "wheel_AAPL.json", "m", std::nullopt, env_);
        issues = recovery_issues(env_);
        // The new issue and the notice about the store itself. The notice is issues[0] below,
        // because "issues.json" sorts before "wheel_AAPL.json".
        ASSERT_EQ(issues.size(), 2u) << c.name;
      } else if (operation == 1) {
        issues = recovery_issues(env_);
        ASSERT_EQ(issues.size(), 1u) << c.name;
      } else {
        // One of the cases does hold an issue with the id "i", but in a version that is not read,
        // so nothing is found to clear and the file is isolated whole.
        EXPECT_FALSE(clear_recovery_issue("i", env_)) << c.name;
        issues = recovery_issues(env_);
        ASSERT_EQ(issues.size(), 1u) << c.name;
      }
      const fs::path isolated =
          data() / "recovery" / "quarantine" / (std::string(STAMP) + "-issues.json.corrupt");
      EXPECT_EQ(read_file(isolated), c.bytes) << c.name;
      EXPECT_TRUE(fs::exists(isolated.string() + ".json")) << c.name;
      const RecoveryIssue& notice = issues[0];
      EXPECT_EQ(notice.code, c.code) << c.name;
      EXPECT_EQ(notice.record, "issues.json") << c.name;
      EXPECT_EQ(notice.quarantined_path, isolated.string()) << c.name;
      EXPECT_EQ(notice.id, recovery_issue_id(c.code, "issues.json")) << c.name;
      const auto stored = parse_json(read_file(recovery_store()));
      ASSERT_TRUE(stored) << c.name;
      EXPECT_EQ(stored->get_object().at("schema_version"), 1) << c.name;
    }
  }
  EXPECT_EQ(recovery_issue_id("corrupt_json", "issues.json"), "f2c36a0889c66c3e");
  EXPECT_EQ(recovery_issue_id("unsupported_schema", "issues.json"), "b5e619c5ac47479a");
}

TEST_F(StorageTest, RecoveryStoreIsAlwaysInTheRecordsDirectory) {
  // A store outside the records folder. Its quarantine lies next to the file, while the issue goes
  // into the one recovery store of the records folder, so there is a single place to list them
  // from.
  const fs::path elsewhere = product() / "settings.json";
  write_file(elsewhere, "[]");
  safe_load_json(elsewhere, JsonObject{}, boost::json::kind::object, {}, env_);
  EXPECT_TRUE(fs::exists(product() / "quarantine" / (std::string(STAMP) + "-settings.json.corrupt")));
  EXPECT_TRUE(fs::exists(recovery_store()));
  EXPECT_FALSE(fs::exists(product() / "recovery"));
  EXPECT_EQ(recovery_issues(env_).at(0).record, "settings.json");
}

// ---------------------------------------------------------------------------
// Backups

TEST_F(StorageTest, BackupIsAByteCopyWithTimesAndOwnerOnlyMode) {
  EXPECT_FALSE(backup_file(store("missing.json"), "pre-migration", env_));
  // With no source file there is nothing to copy, and the backups folder is not created either.
  EXPECT_FALSE(fs::exists(data() / "backups"));

  const fs::path path = store("wheel_AAPL.json");
  write_file(path, "{\"v\": 1}\n");
  ::chmod(path.c_str(), 0640);
  // utimensat takes the access time first and the modification time second. The odd nanoseconds
  // show whether the copy keeps the full precision or whole seconds alone.
  const struct timespec times[2] = {{1700000000, 5}, {1700000000, 123456789}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);

  const auto copy = backup_file(path, "pre-migration", env_);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, data() / "backups" / "files" / (std::string("wheel_AAPL.json.pre-migration.") + STAMP + ".bak"));
  EXPECT_EQ(read_file(*copy), "{\"v\": 1}\n");
  EXPECT_EQ(mode_of(*copy), 0600);  // the owner's alone, whatever the source's mode
  struct stat info {};
  ASSERT_EQ(::stat(copy->c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 123456789);

  // Same label, same stamp: the first copy stays as it is.
  write_file(path, "{\"v\": 2}\n");
  const auto second = backup_file(path, "pre-migration", env_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), std::string("wheel_AAPL.json.pre-migration.") + STAMP + "-2.bak");
  EXPECT_EQ(read_file(*copy), "{\"v\": 1}\n");
  EXPECT_EQ(read_file(*second), "{\"v\": 2}\n");

  // Another label makes another name, so the number starts afresh even though the stamp is the
  // same.
  EXPECT_EQ(backup_file(path, "schema-v1", env_)->filename(), std::string("wheel_AAPL.json.schema-v1.") + STAMP + ".bak");
  // The label becomes part of a file name, so an empty one, path separators, a leading dot and
  // control characters are refused instead of being replaced.
  for (const char* bad : {"", "../x", "a/b", ".hidden", "tab\tlabel"}) {
    EXPECT_THROW(backup_file(path, bad, env_), InvalidValueError) << bad;
  }
  EXPECT_TRUE(temporaries(data() / "backups" / "files").empty());
}

// Notes each fsync with the file's mode and modification time at that moment.
class SyncRecorder : public FileSystem {
 public:
  struct Sync {
    std::string name;
    int mode;
    struct timespec mtime;
  };
  std::vector<Sync> syncs;
  // Stays -1 until the first fsync and then holds the number of moves made up to that point. 0
  // means that the data was synced before the file took its final name; after a crash in between,
  // the name cannot stand for a half-written copy.
  int moves_before_first_sync = -1;
  int moves = 0;

  void sync(int fd, const std::filesystem::path& path) override {
    struct stat info {};
    // Asks the descriptor and not the path, so it sees the state of the very file being synced at
    // that moment.
    EXPECT_EQ(::fstat(fd, &info), 0);
    syncs.push_back({path.filename().string(), static_cast<int>(info.st_mode & 07777), info.st_mtim});
    if (moves_before_first_sync < 0) moves_before_first_sync = moves;
    FileSystem::sync(fd, path);
  }
  // Counts the moves that refuse an existing target, the kind by which a finished backup takes its
  // name.
  void rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    ++moves;
    FileSystem::rename_noreplace(from, to);
  }
};

TEST_F(StorageTest, BackupIsSyncedOnceWithOwnerOnlyModeAndTimesBeforeItTakesItsName) {
  const fs::path path = store("wheel_AAPL.json");
  write_file(path, "{}\n");
  ::chmod(path.c_str(), 0640);
  const struct timespec times[2] = {{1700000000, 5}, {1700000000, 123456789}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  SyncRecorder recorder;
  ASSERT_TRUE(backup_file(path, "pre-migration", in_sandbox({.clock = &manual_, .fs = &recorder})));
  // One fsync is enough only because mode and times are set before it; changed afterwards, they
  // would need another one to be on disk when backup_file returns.
  ASSERT_EQ(recorder.syncs.size(), 1u);
  // The temporary ".<name>.<random>.tmp" of the copy.
  EXPECT_TRUE(recorder.syncs[0].name.starts_with(std::string(".wheel_AAPL.json.pre-migration.") + STAMP + ".bak.") &&
              recorder.syncs[0].name.ends_with(".tmp"))
      << recorder.syncs[0].name;
  EXPECT_EQ(recorder.syncs[0].mode, 0600);
  EXPECT_EQ(recorder.syncs[0].mtime.tv_sec, 1700000000);
  EXPECT_EQ(recorder.syncs[0].mtime.tv_nsec, 123456789);
  EXPECT_EQ(recorder.moves_before_first_sync, 0);
  EXPECT_EQ(recorder.moves, 1);
}

// ---------------------------------------------------------------------------
// Quarantined CSV rows

TEST_F(StorageTest, NoRowsWritesNothing) {
  EXPECT_FALSE(write_quarantined_csv_rows("trades.csv", {"a"}, {}, data(), env_));
  EXPECT_TRUE(list_dir(data()).empty());
}

TEST_F(StorageTest, QuarantinedRowsAreCrlfCsvWithANoteAndAnIssue) {
  // The second row lacks "qty" and the third has a key that is not among the field names, so the
  // header has to gain a column and the gaps have to be filled.
  const std::vector<CsvRow> rows = {
      {{"symbol", "AAPL"}, {"note", "plain"}, {"qty", "1"}},
      {{"symbol", "MS,FT"}, {"note", "say \"hi\""}},
      {{"symbol", "line\nbreak"}, {"note", "cr\rhere"}, {"qty", ""}, {"extra", "kept"}},
  };
  const auto path = write_quarantined_csv_rows("trades.csv", {"symbol", "qty", "note"}, rows, data(), env_);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, data() / "quarantine" / (std::string(STAMP) + "-trades.csv-rows.csv"));
  // The unknown key becomes a last column, "extra", and a row without a value gets an empty cell.
  // Cells with a comma, a quote, a line feed or a carriage return are quoted, with inner quotes
  // doubled: say "hi" becomes "say ""hi""".
  EXPECT_EQ(read_file(*path),
            "symbol,qty,note,extra\r\n"
            "AAPL,1,plain,\r\n"
            "\"MS,FT\",,\"say \"\"hi\"\"\",\r\n"
            "\"line\nbreak\",,\"cr\rhere\",kept\r\n");
  const auto note = parse_json(read_file(path->string() + ".json"));
  ASSERT_TRUE(note);
  JsonObject expected;
  expected["schema_version"] = 1;
  expected["source_name"] = "trades.csv";
  expected["quarantined_name"] = path->filename().string();
  expected["code"] = "malformed_csv_rows";
  expected["message"] = "Some rows in trades.csv were isolated because they were malformed.";
  expected["rows_quarantined"] = 3;
  expected["quarantined_at"] = NOW;
  EXPECT_EQ(*note, Json(expected));
  const auto issues = recovery_issues(env_);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].code, "malformed_csv_rows");
  EXPECT_EQ(issues[0].record, "trades.csv");
  EXPECT_EQ(issues[0].quarantined_path, path->string());

  // A single empty cell is quoted, so the row is not read as a blank line.
  const auto single = write_quarantined_csv_rows("one.csv", {"only"}, {{{"only", ""}}}, data(), env_);
  EXPECT_EQ(read_file(*single), "only\r\n\"\"\r\n");
  EXPECT_TRUE(temporaries(data() / "quarantine").empty());
}

// The source name can come from an uploaded file's name: it never leaves
// the quarantine folder or hides there, while the note and the issue keep
// what was given.
TEST_F(StorageTest, SourceNameIsReducedToOneSafeComponent) {
  // Separators, control characters and signs such as ":" and "*" become "_" first; then dots in
  // front and dots or spaces at the end go. So "../../etc/passwd" turns into ".._.._etc_passwd"
  // and then "_.._etc_passwd". What ends up empty, like "..", becomes "source". Letters beyond
  // ASCII stay.
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/passwd", "_.._etc_passwd"},
      {"..", "source"},
      {"", "source"},
      {"C:\\Users\\me\\trades.csv", "C__Users_me_trades.csv"},
      {".hidden.csv", "hidden.csv"},
      {"a\nb\x01" "c\x7f.csv", "a_b_c_.csv"},
      {"r\xC2\x85sum\xC3\xA9 *?.csv", "r_sum\xC3\xA9 __.csv"},
      {"trailing. . ", "trailing"},
  };
  for (const auto& [source, component] : cases) {
    // Clears the quarantine folder but not the recovery store, so issues pile up over the cases;
    // that is why the loop below searches for its record instead of counting.
    fs::remove_all(data() / "quarantine");
    const auto path = write_quarantined_csv_rows(source, {"a"}, {{{"a", "1"}}}, data(), env_);
    ASSERT_TRUE(path) << source;
    EXPECT_EQ(path->parent_path(), data() / "quarantine") << source;
    EXPECT_EQ(path->filename().string(), std::string(STAMP) + "-" + component + "-rows.csv") << source;
    // A blank name is recorded as the CSV's own name.
    const std::string recorded = source.empty() ? path->filename().string() : source;
    const auto note = parse_json(read_file(path->string() + ".json"));
    EXPECT_EQ(note->get_object().at("source_name").get_string(), recorded) << source;
    bool registered = false;
    for (const auto& issue : recovery_issues(env_)) registered |= issue.record == recorded;
    EXPECT_TRUE(registered) << source;
  }
  // Same stamp, same source: a second set of rows gets its own file.
  const auto again = write_quarantined_csv_rows("trailing. . ", {"a"}, {{{"a", "2"}}}, data(), env_);
  // The last case of the table left "-trailing-rows.csv" in place, and the clock has not moved, so
  // this second set takes the number 2 in front of ".csv".
  EXPECT_EQ(again->filename().string(), std::string(STAMP) + "-trailing-rows-2.csv");
  // A very long name is cut to a file name the system accepts.
  const auto long_name = write_quarantined_csv_rows(std::string(400, 'x'), {"a"}, {{{"a", "1"}}}, data(), env_);
  // The 400 characters are cut far enough that stamp, "-rows.csv" and the ".json" of the note
  // still fit into the 255 bytes that common file systems allow for a name.
  EXPECT_LT(long_name->filename().string().size(), 200u);
}

// ---------------------------------------------------------------------------
// data_dir

TEST(DataDir, FollowsTheEnvironmentOrTheDevelopmentTree) {
  testing::TempDir temp;
  fs::create_directories(temp / "real");
  // A folder reached through a link, used to show that the result is a resolved path even when the
  // last part, "options", does not exist yet.
  fs::create_directory_symlink(temp / "real", temp / "alias");
  testing::ScopedEnv home("HOME", (temp / "real").string());
  // An absolute path, "~" taken from HOME, a path relative to the current folder, and an unset or
  // empty variable, which both lead to the folder in the source tree.
  const std::vector<std::pair<std::optional<std::string>, fs::path>> cases = {
      {(temp / "alias" / "options").string(), temp / "real" / "options"},
      {"~/records", temp / "real" / "records"},
      {"relative/records", fs::weakly_canonical(fs::current_path() / "relative" / "records")},
      {std::nullopt, fs::weakly_canonical(source_tree() / "data" / "options")},
      {"", fs::weakly_canonical(source_tree() / "data" / "options")},
  };
  for (const auto& [value, expected] : cases) {
    platform::Environment variables;
    if (value) variables["MARROWKIT_DATA_DIR"] = *value;
    EXPECT_EQ(data_dir(platform::FixedEnvironment(variables)), expected) << value.value_or("(unset)");
  }
  EXPECT_FALSE(fs::exists(temp / "real" / "options"));  // computes only
}

// ---------------------------------------------------------------------------
// Hardening: orphaned temporaries, private modes, links, bounded reads

// Temporaries of `name` in `folder` (".<name>.<12 hex>.tmp").
std::vector<std::string> temporaries_of(const fs::path& folder, const std::string& name) {
  // Compares just the beginning and the ending and does not check the twelve hex digits, so it
  // also finds look-alikes such as ".wheel_AAPL.json.0123.tmp". The counts below rely on that.
  std::vector<std::string> found;
  for (const auto& entry : list_dir(folder))
    if (entry.starts_with("." + name + ".") && entry.ends_with(".tmp")) found.push_back(entry);
  return found;
}

// Kills the process at its first fsync: the temporary of the write stays.
class KillAtSync : public FileSystem {
 public:
  // SIGKILL cannot be caught, so no destructor or handler runs in the child: the temporary stays
  // as it would after a crash, and the system releases the flock.
  void sync(int, const std::filesystem::path&) override { ::raise(SIGKILL); }
};

// A killed writer leaves its temporary behind, and the next writer that holds the store's lock
// removes it. The test first makes such leftovers, then writes once without the lock and once with
// it.
TEST_F(StorageTest, AWriterHoldingTheLockSweepsTheOrphanedTemporariesOfItsStore) {
  const fs::path path = store("wheel_AAPL.json");
  atomic_write_json(path, JsonObject{{"v", 1}}, env());
  // A writer killed between creating its temporary and the rename.
  for (int kill = 0; kill < 3; ++kill) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KillAtSync killer;
      const platform::Env env = in_sandbox({.clock = &manual_, .fs = &killer});
      FileLock lock = file_lock(path, env);
      atomic_write_json(path, JsonObject{{"v", 2}}, env);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  // Each killed writer swept what the one before it had left, then left its own.
  ASSERT_EQ(temporaries_of(data(), "wheel_AAPL.json").size(), 1u);
  // The killed writers got as far as the fsync but not to the rename, so the store still has the
  // version from before them.
  EXPECT_EQ(read_file(path), "{\n  \"v\": 1\n}\n");
  // Temporaries of other stores, and names that only look alike, are not this store's.
  const std::vector<std::string> others = {".wheel_AAPL.json.bak.0123456789ab.tmp", ".wheel_MSFT.json.0123456789ab.tmp",
                                           ".wheel_AAPL.json.0123456789AB.tmp", ".wheel_AAPL.json.0123.tmp"};
  for (const auto& name : others) write_file(data() / name, "x");

  // Without the lock nothing is swept: its writer might still be at work.
  atomic_write_json(path, JsonObject{{"v", 3}}, env());
  // The one real leftover and three look-alikes; the temporary of the other store does not begin
  // with this store's name. The write just made removed its own temporary and touched none of
  // these.
  EXPECT_EQ(temporaries_of(data(), "wheel_AAPL.json").size(), 1u + 3u);

  auto log = std::make_shared<MemorySink>();
  ScopedLogSink log_scope(log);
  {
    FileLock lock = file_lock(path, env());
    atomic_write_json(path, JsonObject{{"v", 4}}, env());
  }
  EXPECT_EQ(read_file(path), "{\n  \"v\": 4\n}\n");
  std::vector<std::string> left = temporaries_of(data(), "wheel_AAPL.json");
  // These stay even under the lock: one random part is too short, one has capital letters, and the
  // third belongs to a store called "wheel_AAPL.json.bak".
  std::vector<std::string> expected = {".wheel_AAPL.json.0123.tmp", ".wheel_AAPL.json.0123456789AB.tmp",
                                       ".wheel_AAPL.json.bak.0123456789ab.tmp"};
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::exists(data() / ".wheel_MSFT.json.0123456789ab.tmp"));
  const auto messages = log->messages();
  ASSERT_EQ(messages.size(), 1u);
  // The line counts what went; it never names the store (a wheel record's
  // name is its ticker).
  EXPECT_EQ(messages[0], "event=orphaned_temporary_removed count=1");
}

// Folders 0700 and files 0600 whatever the umask and the source's mode.
TEST_F(StorageTest, FoldersAndFilesAreTheOwnersAloneWhateverTheUmask) {
  // A mask of 022 would leave folders at 0755 and files at 0644, and a mask of 000 takes no bits
  // away at all, so the private modes can only come from the code itself.
  for (const mode_t mask : {mode_t{022}, mode_t{000}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(data());
    // The umask belongs to the whole process, so it is put back before the checks, where a failed
    // assertion could leave the test early.
    const mode_t previous = ::umask(mask);
    const fs::path path = data() / "records" / "wheel_LEG.json";
    {
      FileLock lock = file_lock(path, env());
      atomic_write_json(path, JsonObject{{"v", 1}}, env());
    }
    ::chmod(path.c_str(), 0644);
    const auto backup = backup_file(path, "schema-v1", env_);
    // The damaged store and the CSV rows below are there for their side effects: they create both
    // quarantine folders and the recovery folder under this umask, and their modes are checked
    // afterwards.
    write_file(data() / "records" / "bad.json", "[");
    safe_load_json(data() / "records" / "bad.json", JsonObject{}, boost::json::kind::object, {}, env_);
    write_quarantined_csv_rows("rows.csv", {"a"}, {{{"a", "1"}}}, data(), env_);
    ::umask(previous);

    for (const fs::path& folder : {data(), data() / "records", data() / "records" / "backups",
                                   data() / "records" / "backups" / "files", data() / "records" / "quarantine",
                                   data() / "recovery", data() / "quarantine"}) {
      EXPECT_EQ(mode_of(folder), 0700) << folder;
    }
    ASSERT_TRUE(backup);
    EXPECT_EQ(mode_of(*backup), 0600);
    EXPECT_EQ(mode_of(data() / "records" / ".wheel_LEG.json.lock"), 0600);
    EXPECT_EQ(mode_of(data() / "recovery" / "issues.json"), 0600);
    // What the program writes there (an isolated file keeps the mode it had).
    for (const fs::path& folder : {data() / "records" / "quarantine", data() / "quarantine"})
      for (const auto& name : list_dir(folder)) {
        if (!name.ends_with(".corrupt")) {
          EXPECT_EQ(mode_of(folder / name), 0600) << name;
        }
      }
  }
}

TEST_F(StorageTest, AFolderIsListedByNameWithTheKindOfEachEntry) {
  const fs::path folder = root_ / "listed";
  write_file(folder / "b.json", "{}");
  write_file(folder / "B.json", "{}");
  write_file(folder / "a\xc3\xa9", "");
  fs::create_directories(folder / "a");
  // "c" leads to a regular file and the next link, "d", to nothing. Both must be listed as links,
  // which shows that the kind is that of the entry itself and not of its target.
  fs::create_symlink(folder / "b.json", folder / "c");
  fs::create_symlink(folder / "missing", folder / "d");
  ASSERT_EQ(::mkfifo((folder / "e").c_str(), 0600), 0);

  std::vector<std::pair<std::string, platform::EntryKind>> listed;
  for (const platform::FolderEntry& entry : system_file_system().list_folder(folder))
    listed.emplace_back(entry.name, entry.kind);
  using K = platform::EntryKind;
  // Sorted by bytes: the capital "B" comes before "a", and "a" before the longer name that begins
  // with it.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, K>>{{"B.json", K::regular},
                                                             {"a", K::directory},
                                                             {"a\xc3\xa9", K::regular},
                                                             {"b.json", K::regular},
                                                             {"c", K::symlink},
                                                             {"d", K::symlink},
                                                             {"e", K::other}}));
  EXPECT_EQ(sorted_entries(folder, system_file_system()).front(), folder / "B.json");

  // Nothing there, or a file where a folder would be: an empty listing.
  EXPECT_TRUE(system_file_system().list_folder(root_ / "absent").empty());
  EXPECT_TRUE(system_file_system().list_folder(folder / "b.json").empty());
  EXPECT_TRUE(system_file_system().list_folder(folder / "b.json" / "below").empty());
}

TEST_F(StorageTest, APlantedLinkIsNeverFollowed) {
  // Stands for a place that is not the program's own. Every link planted below leads here, so any
  // file that turns up in it shows that a link was followed.
  TempDir outside;
  const fs::path path = store("wheel_AAPL.json");
  fs::create_directories(data());
  // The lock file.
  fs::create_symlink(outside / "x", data() / ".wheel_AAPL.json.lock");
  EXPECT_THROW((void)file_lock(path, env()), LinkedEntryError);
  // The link led to a name that did not exist. Opening it with creation allowed and links followed
  // would have made that file.
  EXPECT_FALSE(fs::exists(outside / "x"));
  fs::remove(data() / ".wheel_AAPL.json.lock");
  // Each refusal leaves a notice that names the link.
  auto linked = issues_with(LINKED_ENTRY_CODE);
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].record, ".wheel_AAPL.json.lock");
  EXPECT_EQ(linked[0].message, LinkedEntryError(data() / ".wheel_AAPL.json.lock").what());

  // A quarantine folder that is a link: the damaged file stays where it is.
  write_file(path, "{");
  fs::create_directory_symlink(outside.path(), data() / "quarantine");
  // The damaged store cannot be moved into a linked folder, so the read fails instead of giving
  // the default, and the file keeps its place and bytes.
  EXPECT_THROW(safe_load_json(path, JsonObject{}, boost::json::kind::object, {}, env_), LinkedEntryError);
  EXPECT_EQ(read_file(path), "{");
  EXPECT_TRUE(list_dir(outside.path()).empty());
  // Removes the link itself, not the folder it leads to; the next step needs a real quarantine
  // folder at this place.
  fs::remove(data() / "quarantine");

  // A sidecar name planted as a link: the isolation takes the next free name.
  fs::create_directories(data() / "quarantine");
  const std::string planted = std::string(STAMP) + "-wheel_AAPL.json.corrupt.json";
  fs::create_symlink(outside / "note", data() / "quarantine" / planted);
  const fs::path isolated = quarantine_file(path, CORRUPT_JSON_CODE, "m", env_);
  EXPECT_EQ(isolated.filename(), std::string(STAMP) + "-wheel_AAPL.json-2.corrupt");
  EXPECT_FALSE(fs::exists(outside / "note"));
  EXPECT_TRUE(fs::is_symlink(data() / "quarantine" / planted));

  // backups/ and recovery/ are refused alike.
  write_file(path, "{}");
  fs::create_directory_symlink(outside.path(), data() / "backups");
  EXPECT_THROW(backup_file(path, "pre-migration", env_), LinkedEntryError);
  fs::remove(data() / "backups");

  // A record that is a link is not copied through it.
  write_file(outside / "elsewhere.json", "{\"outside\": true}");
  fs::remove(path);
  fs::create_symlink(outside / "elsewhere.json", path);
  EXPECT_THROW(backup_file(path, "pre-migration", env_), LinkedEntryError);
  // Holds whether or not the folder was made before the refusal; what matters is that no copy of
  // the outside file is in it.
  EXPECT_TRUE(!fs::exists(data() / "backups" / "files") || list_dir(data() / "backups" / "files").empty());
  EXPECT_TRUE(fs::is_symlink(path));
  fs::remove(path);
  fs::remove(outside / "elsewhere.json");

  // The notices registered earlier in this test created a real recovery folder, which must go
  // before a link can take its name.
  fs::remove_all(data() / "recovery");
  fs::create_directory_symlink(outside.path(), data() / "recovery");
  EXPECT_THROW(recovery_issues(env_), LinkedEntryError);
  EXPECT_TRUE(list_dir(outside.path()).empty());
}

TEST_F(StorageTest, AFolderThatRefusesWritesIsStillReadUnderItsLocks) {
  // Mounts a small file system over the records folder, so that it can be made read-only as a
  // whole. Where mounting is refused, the test is skipped.
  ScopedTmpfs disk(data(), 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  const fs::path kept = store("wheel_AAPL.json"), copied = store("journal.json");
  atomic_write_json(kept, JsonObject{{"a", 1}}, env_);
  atomic_write_json(copied, JsonObject{{"b", 2}}, env_);
  { FileLock lock = file_lock(kept, env()); }
  // A read-only copy: one store's lock file is there, the other's never was.
  fs::remove(lock_file_path(copied));
  ASSERT_TRUE(disk.remount_read_only());
  for (const fs::path& path : {kept, copied}) {
    SCOPED_TRACE(path.filename().string());
    FileLock lock = file_lock(path, env_);
    const Json before = safe_load_json(path, JsonObject{}, boost::json::kind::object, {}, env_);
    // The default handed in is an empty object, so a value with content proves that the store was
    // really read from the read-only folder.
    EXPECT_FALSE(before.as_object().empty());
    try {
      atomic_write_json(path, JsonObject{{"c", 3}}, env_);
      ADD_FAILURE() << "a read-only folder was written";
    } catch (const std::system_error& error) {
      // Getting the lock does not promise that a write will work: EROFS appears at the write, and
      // the caller sees that cause itself, not an error about the lock.
      EXPECT_EQ(error.code(), std::error_condition(EROFS, std::generic_category()));
    }
    EXPECT_EQ(safe_load_json(path, JsonObject{}, boost::json::kind::object, {}, env_), before);
  }
  // A folder that cannot be made holds nothing to read.
  EXPECT_EQ(safe_load_json(data() / "recovery" / "x.json", JsonObject{}, boost::json::kind::object, {}, env()), JsonObject{});
  { FileLock lock = file_lock(data() / "recovery" / "x.json", env()); }
  // No recovery folder exists and none can be made here; that is read as an empty list and not as
  // an error.
  EXPECT_TRUE(recovery_issues(env_).empty());
  EXPECT_FALSE(entry_exists(lock_file_path(copied)));
}

// Records what the store opens, with which flags.
class OpenRecorder : public FileSystem {
 public:
  // File name and flags of each open made through this file system, in the order in which they
  // happen.
  std::vector<std::pair<std::string, int>> opens;
  int open(const std::filesystem::path& path, int flags, mode_t mode) override {
    opens.emplace_back(path.filename().string(), flags);
    return FileSystem::open(path, flags, mode);
  }
};

TEST_F(StorageTest, LockFilesAndTemporariesAreOpenedWithoutFollowingLinks) {
  OpenRecorder recorder;
  {
    const platform::Env env = in_sandbox({.clock = &manual_, .fs = &recorder});
    const fs::path path = store("journal.json");
    FileLock lock = file_lock(path, env);
    atomic_write_json(path, JsonObject{}, env);
    backup_file(path, "pre-migration", env);
  }
  // One open for the lock file and one for each temporary, that of the write and that of the
  // backup. The checks below rely on this order.
  ASSERT_EQ(recorder.opens.size(), 3u);
  EXPECT_EQ(recorder.opens[0].first, ".journal.json.lock");
  EXPECT_TRUE(recorder.opens[0].second & O_NOFOLLOW);
  for (std::size_t i = 1; i < recorder.opens.size(); ++i) {
    EXPECT_TRUE(recorder.opens[i].first.ends_with(".tmp")) << recorder.opens[i].first;
    // With O_CREAT and O_EXCL together the open fails if the name is taken, even by a link, so a
    // temporary cannot be opened on top of something already there.
    EXPECT_EQ(recorder.opens[i].second & (O_NOFOLLOW | O_EXCL | O_CREAT), O_NOFOLLOW | O_EXCL | O_CREAT);
  }
}

TEST_F(StorageTest, WhatIsNoRegularFileIsIsolatedAtOnceAndWhatIsTooLargeIsRefusedAndKept) {
  fs::create_directories(data());
  // A read through this link would find no end, and opening the FIFO below for reading would wait
  // for a writer. The test finishes only if both are recognised before such an open or read.
  fs::create_symlink("/dev/zero", store("wheel_ZERO.json"));
  ASSERT_EQ(::mkfifo(store("wheel_FIFO.json").c_str(), 0600), 0);
  // A link to a whole, readable store elsewhere is not read through either.
  TempDir outside;
  write_file(outside / "real.json", "{\"kept\": true}\n");
  fs::create_symlink(outside / "real.json", store("wheel_LINK.json"));
  const auto linked = [](std::string name) {
    return replace_placeholder(LINKED_STORE_MESSAGE, "{name}", name);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wheel_ZERO.json", linked("wheel_ZERO.json")},
      {"wheel_LINK.json", linked("wheel_LINK.json")},
      {"wheel_FIFO.json", "wheel_FIFO.json is not a plain file and was isolated for recovery."}};
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(safe_load_json(store(name), JsonObject{{"d", 1}}, boost::json::kind::object, {}, env_), (JsonObject{{"d", 1}}));
    EXPECT_FALSE(entry_exists(store(name)));
    // The issues of earlier cases are still in the store, so this case looks for its own by record
    // name.
    bool found = false;
    for (const auto& issue : recovery_issues(env_)) {
      if (issue.record != name) continue;
      found = true;
      EXPECT_EQ(issue.code, CORRUPT_JSON_CODE);
      EXPECT_EQ(issue.message, message);
    }
    EXPECT_TRUE(found);
  }
  {
    // Sparse: the size says more than a store may hold, nothing is read.
    const int fd = ::open(store("wheel_HUGE.json").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // One byte over the bound, without using disk space for it. The file has a size but no written
    // blocks.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(MAX_READ_BYTES) + 1), 0);
    ::close(fd);
  }
  // The file has 1,073,741,825 bytes and the bound is 1,073,741,824. Rounded, both read "1.00
  // GiB", so the exact count in brackets is what tells them apart.
  const std::string too_large =
      "wheel_HUGE.json is too large to open: it is 1.00 GiB (1,073,741,825 bytes), and quillmarrow opens at "
      "most 1.00 GiB as one record. The file was left as it is; nothing in it was changed or lost.";
  std::string bytes;
  // All three ways of reading a store must refuse alike, with the same sentence and the size in
  // the error.
  for (const auto& read : std::vector<std::function<void()>>{
           [&] { safe_load_json(store("wheel_HUGE.json"), JsonObject{}, boost::json::kind::object, {}, env_); },
           [&] { read_store_bytes_into(store("wheel_HUGE.json"), bytes, env()); },
           [&] { read_store_bytes(store("wheel_HUGE.json"), env()); }}) {
    try {
      read();
      ADD_FAILURE() << "a store over the bound was read";
    } catch (const StoreTooLargeError& error) {
      EXPECT_EQ(std::string(error.what()), too_large);
      EXPECT_EQ(error.size(), MAX_READ_BYTES + 1);
    }
  }
  // Unlike the entries above, the large file is not moved: it keeps its name and size, and no
  // recovery issue is registered for it.
  EXPECT_EQ(fs::file_size(store("wheel_HUGE.json")), MAX_READ_BYTES + 1);
  for (const auto& issue : recovery_issues(env_)) EXPECT_NE(issue.record, "wheel_HUGE.json");
  // The links themselves were moved aside: what they point to is as it was.
  EXPECT_TRUE(fs::exists("/dev/zero"));
  EXPECT_EQ(read_file(outside / "real.json"), "{\"kept\": true}\n");
  for (const auto& name : list_dir(data() / "quarantine")) {
    if (name.ends_with("wheel_LINK.json.corrupt")) {
      // What lies in quarantine is the link itself. A copy of the content or a moved target would
      // show up here as a regular file.
      EXPECT_TRUE(fs::is_symlink(data() / "quarantine" / name));
    }
  }
}

}  // namespace
}  // namespace marrowkit::storage
