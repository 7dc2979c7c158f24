// The launcher's directories, the copy of a former installation, the
// instance lock, the log file, retention and first-launch seeding, on real
// folders.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/app/settings.h"
#include "marrowkit/connectors/cursor_store.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/launcher/directories.h"
#include "marrowkit/launcher/instance_lock.h"
#include "marrowkit/launcher/log_file.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/sample/workspace.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/import_recovery.h"
#include "tests/support/test_support.h"
#include "tests/support/memory_log_sink.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {
namespace {

using launcher::StateDirectories;

// Unset by CleanEnvironment before each test. A directory variable that the launcher starts to
// read must be added here too, or a value from the machine running the tests would change their
// results.
constexpr const char* kDirectoryVariables[] = {
    "QUILLMARROW_SUPPORT_DIR", "TESSELBY_SUPPORT_DIR",        "LEGACY_SUPPORT_DIR",
    "QUILLMARROW_PRODUCT_DATA_DIR", "TESSELBY_PRODUCT_DATA_DIR", "LEGACY_PRODUCT_DATA_DIR",
    "MARROWKIT_DATA_DIR",      "QUILLMARROW_STATIC_DIR",      "TESSELBY_STATIC_DIR",
    "LEGACY_STATIC_DIR",       "XDG_DATA_HOME"};

// Every directory variable unset, HOME and TZ fixed, for the scope.
class CleanEnvironment {
 public:
  explicit CleanEnvironment(const fs::path& home) {
    // Each name is set once in this vector, so the order in which its elements are destroyed does
    // not matter.
    for (const char* name : kDirectoryVariables) vars_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    vars_.emplace_back(std::make_unique<ScopedEnv>("HOME", home.string()));
    vars_.emplace_back(std::make_unique<ScopedEnv>("TZ", "UTC"));
    platform::forget_environment_warnings();
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// Base of the launcher tests: a temporary root with its own home folder and a clean environment.
// Tests build their paths from at() and home().
class LauncherDirs : public ::testing::Test {
 protected:
  // HOME is set while clean_ is constructed, before the folder exists; the body then creates it,
  // which home() relies on because fs::canonical fails on a missing path.
  LauncherDirs() : clean_(root_ / "home") { fs::create_directories(root_ / "home"); }
  // The body of a destructor runs before the members are destroyed, so the log file is closed
  // while its folder still exists.
  ~LauncherDirs() override { launcher::close_logging(); }
  fs::path home() const { return fs::canonical(root_ / "home"); }
  // Only the root is made canonical, so `name` may be a path that does not exist yet. Resolving
  // the root matters where the temporary folder lies behind a symbolic link and the launcher's
  // answers are compared as paths.
  fs::path at(std::string_view name) const { return fs::canonical(root_.path()) / name; }

  // Must stay ahead of clean_, whose initializer takes the home path from it.
  TempDir root_;
  CleanEnvironment clean_;
};

TEST_F(LauncherDirs, PrecedenceOfTheDirectoryVariables) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;  // values relative to the root start with "@"
    std::string support, records, product;
  };
  // Each row gives the variables set and the three folders expected. For "product's parent", the
  // product folder `@X/product` makes `@X` the support directory, and the records then fall to
  // `@X/data`. Where support and product are both set, support decides the base and product keeps
  // its own place.
  const std::vector<Case> cases = {
      {"support set", {{"QUILLMARROW_SUPPORT_DIR", "@X"}}, "@X", "@X/data", "@X/product"},
      {"twin of support", {{"TESSELBY_SUPPORT_DIR", "@T"}}, "@T", "@T/data", "@T/product"},
      {"support wins over product", {{"QUILLMARROW_SUPPORT_DIR", "@X"}, {"QUILLMARROW_PRODUCT_DATA_DIR", "@P/product"}},
       "@X", "@X/data", "@P/product"},
      {"product's parent", {{"QUILLMARROW_PRODUCT_DATA_DIR", "@X/product"}}, "@X", "@X/data", "@X/product"},
      {"blank support counts as absent", {{"QUILLMARROW_SUPPORT_DIR", "  "}, {"QUILLMARROW_PRODUCT_DATA_DIR", "@X/p"}},
       "@X", "@X/data", "@X/p"},
      {"records' parent", {{"MARROWKIT_DATA_DIR", "@R/records"}}, "@R", "@R/records", "@R/product"},
      {"empty records is the support's data", {{"QUILLMARROW_SUPPORT_DIR", "@X"}, {"MARROWKIT_DATA_DIR", ""}}, "@X",
       "@X/data", "@X/product"},
      {"tilde expanded", {{"QUILLMARROW_SUPPORT_DIR", "~/qm"}}, "~/qm", "~/qm/data", "~/qm/product"},
      {"XDG data home", {{"XDG_DATA_HOME", "@xdg"}}, "@xdg/quillmarrow", "@xdg/quillmarrow/data",
       "@xdg/quillmarrow/product"},
      {"default", {}, "~/.local/share/quillmarrow", "~/.local/share/quillmarrow/data",
       "~/.local/share/quillmarrow/product"},
  };
  // Turns the table's shorthand into real paths: `@X` becomes X under the root, and `~/qm` becomes
  // qm under the home folder, the 2 skipping both the tilde and the slash.
  auto expand = [&](const std::string& text) -> fs::path {
    if (text.starts_with("@")) return at("") / text.substr(1);
    if (text.starts_with("~")) return home() / text.substr(2);
    return text;
  };
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so the variables of one row do not reach the next.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : c.env) {
      // Only "@" values are expanded here. `~/qm`, the blank and the empty value go in as they
      // stand, because handling them is the launcher's part.
      set.emplace_back(std::make_unique<ScopedEnv>(name, value.starts_with("@") ? expand(value).string() : value));
    }
    const fs::path support = launcher::application_support_dir();
    const StateDirectories dirs = launcher::state_directories(support);
    EXPECT_EQ(support, expand(c.support).lexically_normal()) << c.label;
    EXPECT_EQ(dirs.records, expand(c.records).lexically_normal()) << c.label;
    EXPECT_EQ(dirs.product, expand(c.product).lexically_normal()) << c.label;
  }
}

TEST_F(LauncherDirs, ConfiguredDirectoriesArePinnedAndTheLogFollowsTheProductParent) {
  ScopedEnv product("QUILLMARROW_PRODUCT_DATA_DIR", (at("") / "X" / "product").string());
  // Only the product folder is given, so the support directory must come from its parent, X, and
  // the records from X/data.
  StateDirectories dirs = launcher::configure_state_directories(platform::system_env());
  EXPECT_EQ(dirs.support, at("") / "X");
  // The fixture had this variable unset. Finding the derived folder in it shows that the call
  // writes its result back into the environment, where later readers of the variable meet the same
  // folder.
  EXPECT_EQ(platform::env_raw("MARROWKIT_DATA_DIR"), (at("") / "X" / "data").string());
  EXPECT_EQ(platform::env_raw("QUILLMARROW_PRODUCT_DATA_DIR"), (at("") / "X" / "product").string());
  EXPECT_TRUE(fs::is_directory(dirs.records));
  EXPECT_TRUE(fs::is_directory(dirs.product));
  platform::Logger logger = launcher::configure_logging(dirs.support);
  logger.info("event=probe");
  // Read while the logger is still open, so the line must have reached the file without waiting
  // for a close.
  EXPECT_NE(read_file(at("") / "X" / "logs" / "quillmarrow.log").find("event=probe"), std::string::npos);
}

// ------------------------------------------------------------------ migration

struct FileFacts {
  std::string bytes;
  // Seconds and nanoseconds in one number, for instance 1700000123123456789. A copy that kept only
  // whole seconds would therefore compare as different.
  long long mtime_ns;
  unsigned mode;
  bool operator==(const FileFacts&) const = default;
};

// Maps each file's path relative to `folder` to its facts, so two trees in different places
// compare equal when their files do. A missing folder gives an empty map, the same as a folder
// without files.
std::map<std::string, FileFacts> tree_facts(const fs::path& folder) {
  std::map<std::string, FileFacts> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders leave no entry, so an additional empty folder does not make two trees differ.
    if (!entry.is_regular_file()) continue;
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    // The mask keeps the permission bits and drops the file type that st_mode also carries.
    out[fs::relative(entry.path(), folder).string()] = {
        read_file(entry.path()), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_mode & 07777};
  }
  return out;
}

// The order matters: writing the file would renew its modification time, so the times are set
// last. The mode is set by chmod, which the umask does not touch.
void write_with_time(const fs::path& path, std::string_view bytes, long nanoseconds, mode_t mode) {
  write_file(path, bytes);
  ::chmod(path.c_str(), mode);
  // The first entry is the access time, the second the modification time that tree_facts reads.
  const struct timespec times[2] = {{1700000000, 0}, {1700000123, nanoseconds}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Adds two former installations with distinct records, modes and sub-second times, and names a
// support directory that the constructor leaves uncreated. Each test decides which of them the
// environment points to.
class LauncherMigration : public LauncherDirs {
 protected:
  LauncherMigration() {
    support_ = at("") / "support";
    tesselby_ = at("") / "tesselby";
    legacy_ = at("") / "legacy";
    write_with_time(tesselby_ / "data" / "wheel_AAA.json", "{\"t\": 1}\n", 123456789, 0640);
    write_with_time(tesselby_ / "product" / "research" / "ledger.json", "{}\n", 987654321, 0600);
    write_with_time(legacy_ / "data" / "wheel_ZZZ.json", "{\"l\": 1}\n", 5, 0600);
  }
  // Sets the support variable for the rest of the test, then pins the folders derived from it. The
  // variable has to come first, since env_ holds it until the fixture goes.
  void pin() {
    env_.emplace_back(std::make_unique<ScopedEnv>("QUILLMARROW_SUPPORT_DIR", support_.string()));
    launcher::pin_state_directories(launcher::state_directories(support_));
  }
  // The system's seams over the folders of the support directory.
  platform::Env pinned() const {
    return launcher::over_folders(platform::system_env(), launcher::state_directories(support_));
  }
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  fs::path support_, tesselby_, legacy_;
};

TEST_F(LauncherMigration, OnlyTheFirstFormerDirectoryIsCopiedExactlyAndLeftUnchanged) {
  // Both former directories are offered at once; the assertions below show that tesselby comes
  // first and that nothing of the other is taken along.
  ScopedEnv t("TESSELBY_SUPPORT_DIR", tesselby_.string());
  ScopedEnv l("LEGACY_SUPPORT_DIR", legacy_.string());
  ScopedEnv s("QUILLMARROW_SUPPORT_DIR", support_.string());
  fs::create_directories(support_ / "data" / "empty-folder");  // folders without files are no state
  // Taken before the launcher runs, so that a changed byte, time or mode in either source would
  // show afterwards.
  const auto tesselby_before = tree_facts(tesselby_);
  const auto legacy_before = tree_facts(legacy_);
  auto sink = std::make_shared<platform::MemorySink>();
  platform::ScopedLogSink scoped(sink);

  StateDirectories dirs = launcher::configure_state_directories(platform::system_env());

  // Compares contents, times and modes of the whole folder. The empty folder made above has no
  // entry in the map and so does not disturb the equality.
  EXPECT_EQ(tree_facts(support_ / "data"), tree_facts(tesselby_ / "data"));
  // For `product` just the copied ledger is compared, so other files there do not fail the test.
  EXPECT_EQ(tree_facts(support_ / "product").count("research/ledger.json"), 1u);
  EXPECT_EQ(tree_facts(support_ / "product").at("research/ledger.json"),
            tree_facts(tesselby_ / "product").at("research/ledger.json"));
  EXPECT_FALSE(fs::exists(support_ / "data" / "wheel_ZZZ.json"));
  EXPECT_EQ(tree_facts(tesselby_), tesselby_before);
  EXPECT_EQ(tree_facts(legacy_), legacy_before);
  EXPECT_FALSE(fs::exists(support_ / launcher::MIGRATION_STAGING_NAME));
  EXPECT_EQ(sink->count_containing("event=legacy_state_migrated source=tesselby"), 1u);
  // Read through the folders that the launcher returned, so the notice must have been left inside
  // the new installation and name the source that was copied.
  auto notice = app::consume_legacy_migration_notice(launcher::over_folders(platform::system_env(), dirs));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->at("message"), Json(app::legacy_migration_message("tesselby")));
  EXPECT_EQ(dirs.records, support_ / "data");
}

TEST_F(LauncherMigration, ASupportDirectoryWithAnyFileIsNeverWrittenInto) {
  ScopedEnv t("TESSELBY_SUPPORT_DIR", tesselby_.string());
  // One file deep under `product` is enough to refuse the copy, although `data` holds no record at
  // all.
  write_file(support_ / "product" / "deep" / "one.txt", "mine");
  pin();
  EXPECT_FALSE(launcher::migrate_legacy_state(support_, nullptr, pinned()));
  EXPECT_FALSE(fs::exists(support_ / "data" / "wheel_AAA.json"));
  // A refused copy must not leave a notice that claims one took place.
  EXPECT_FALSE(app::consume_legacy_migration_notice(pinned()));
}

TEST_F(LauncherMigration, CandidatesDropTheCurrentDirectoryAndRepeats) {
  // The tesselby variable names the current support directory itself. Copying a directory into
  // itself makes no sense, so that candidate drops out and Legacy is the one left.
  ScopedEnv t("TESSELBY_SUPPORT_DIR", support_.string());
  ScopedEnv l("LEGACY_SUPPORT_DIR", legacy_.string());
  auto candidates = launcher::legacy_support_dirs(support_);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].source, "Legacy");
  pin();
  EXPECT_TRUE(launcher::migrate_legacy_state(support_, nullptr, pinned()));
  EXPECT_TRUE(fs::exists(support_ / "data" / "wheel_ZZZ.json"));

  // With its own variable unset, the tesselby candidate falls back to this same folder under HOME.
  // Both candidates then name one path, and the first, tesselby, is kept.
  ScopedEnv same("LEGACY_SUPPORT_DIR", (home() / "Library" / "Application Support" / "tesselby").string());
  ScopedEnv unset("TESSELBY_SUPPORT_DIR", std::nullopt);
  auto defaults = launcher::legacy_support_dirs(support_);
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults[0].source, "tesselby");
}

TEST_F(LauncherMigration, AStagingFolderIsFinishedWhenCompleteAndRemovedOtherwise) {
  pin();
  // The staging folder lies inside the support directory, and what it contains tells
  // finish_staged_migration how far an earlier run came.
  const fs::path staging = support_ / launcher::MIGRATION_STAGING_NAME;
  // Cut off while copying: no source.json. Removed, nothing placed.
  write_file(staging / "data" / "wheel_HALF.json", "{");
  EXPECT_FALSE(launcher::finish_staged_migration(support_, nullptr, pinned()));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(support_ / "data" / "wheel_HALF.json"));
  // Neither the removal nor pin() creates the product folder, so the support directory stays free
  // of placed state.
  EXPECT_FALSE(fs::exists(support_ / "product"));

  // Cut off after `data` was renamed into place: product and the notice follow.
  write_file(support_ / "data" / "wheel_DONE.json", "{}");
  write_file(staging / "product" / "settings.json", "{}");
  // This file marks the copy as complete, which is why the same call now places the rest instead
  // of deleting it. Its `source` value also ends up in the notice checked below.
  write_file(staging / launcher::MIGRATION_SOURCE_FILE, R"({"source": "Legacy"})");
  EXPECT_TRUE(launcher::finish_staged_migration(support_, nullptr, pinned()));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(support_ / "product" / "settings.json"));
  EXPECT_TRUE(fs::exists(support_ / "data" / "wheel_DONE.json"));
  auto notice = app::consume_legacy_migration_notice(pinned());
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->at("message"), Json(app::legacy_migration_message("Legacy")));
}

// ------------------------------------------------------------------ instance lock

TEST_F(LauncherDirs, TwoGuardsInOneProcess) {
  const fs::path support = at("") / "support";
  launcher::SingleInstanceGuard first(support);
  first.acquire();
  // The holder writes its process id into the lock file.
  EXPECT_EQ(read_file(support / ".instance.lock"), std::to_string(::getpid()));
  {
    // The refusal has to work within one process too. POSIX record locks taken with fcntl belong
    // to the process and would not conflict here.
    launcher::SingleInstanceGuard second(support);
    try {
      second.acquire();
      FAIL() << "a second guard acquired the lock";
    } catch (const launcher::SingleInstanceError& e) {
      EXPECT_EQ(std::string(e.what()), launcher::ALREADY_OPEN_MESSAGE);
    }
    EXPECT_FALSE(second.held());
  }
  first.release();
  // Releasing leaves the file in place, so its existence alone does not mean that an instance is
  // running.
  EXPECT_TRUE(fs::exists(support / ".instance.lock"));
  // Stale text must neither block the next holder nor survive it. The number is longer than a
  // usual process id, so a write without truncation would show: 4321 over it would read 432199999.
  write_file(support / ".instance.lock", "999999999");
  {
    launcher::ScopedInstanceLock again(support);
    EXPECT_TRUE(again.guard().held());
    EXPECT_EQ(read_file(support / ".instance.lock"), std::to_string(::getpid()));
  }
  launcher::SingleInstanceGuard after(support);
  after.acquire();  // the scope released it
}

// ------------------------------------------------------------------ log file

TEST_F(LauncherDirs, LogIsConfiguredOnceFormattedRedactedAndClassOnly) {
  const fs::path support = at("") / "support";
  launcher::configure_logging(support);
  platform::Logger logger = launcher::configure_logging(support);  // again: still one handler
  platform::Logger child("api");
  // The surrounding blanks are not part of the secret: the log line below carries the key without
  // them and must still be redacted.
  ScopedEnv key("QUILLMARROW_OPENAI_API_KEY", "  sk-live-abcdef123456  ");
  // Registration reads the environment, so it has to come after the key is set. Forgetting first
  // leaves no secrets from earlier tests in the process.
  platform::forget_registered_secrets();
  platform::register_environment_secrets();
  logger.info("event=once key=sk-live-abcdef123456");
  // The error's message is private text. The log may name the error's type but must not repeat
  // what it says.
  child.warning("event=failed", FinancialValidationError("field", "the private text of the error"));
  logger.debug("event=below_info");

  const std::string text = read_file(launcher::log_file_path(support));
  std::vector<std::string> lines;
  // Collects lines that end in a newline; an unfinished last line would not be counted.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // Two of the three messages are kept, as the debug one lies below the level. A second handler
  // from the repeated configuration would have doubled them to four.
  ASSERT_EQ(lines.size(), 2u) << text;
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING) quillmarrow(\.api)? event=.*)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_NE(lines[0].find("INFO quillmarrow event=once key=[redacted]"), std::string::npos) << lines[0];
  EXPECT_EQ(text.find("sk-live-abcdef123456"), std::string::npos);
  EXPECT_NE(lines[1].find("WARNING quillmarrow.api event=failed type=FinancialValidationError"), std::string::npos);
  EXPECT_EQ(text.find("private text"), std::string::npos);
  // The registered secrets are shared by the process, so they are cleared for the tests that
  // follow.
  platform::forget_registered_secrets();
}

TEST_F(LauncherDirs, LogRotatesIntoThreeOlderFiles) {
  const fs::path path = at("") / "logs" / "quillmarrow.log";
  fs::create_directories(path.parent_path());
  // The limit is 200 bytes per file, with three older files kept. In the log's format a line here
  // takes about 118 bytes, so two would exceed the limit and each file holds a single line.
  launcher::RotatingFileSink sink(path, 200, 3);
  platform::LogRecord record;
  record.logger = "quillmarrow";
  record.time = platform::system_clock().now();
  for (int i = 0; i < 40; ++i) {
    record.message = "event=line n=" + std::to_string(i) + " " + std::string(60, 'x');
    sink.write(record);
  }
  sink.close();
  for (const char* name : {"quillmarrow.log", "quillmarrow.log.1", "quillmarrow.log.2", "quillmarrow.log.3"}) {
    ASSERT_TRUE(fs::exists(path.parent_path() / name)) << name;
    EXPECT_LT(fs::file_size(path.parent_path() / name), 200u) << name;
  }
  EXPECT_FALSE(fs::exists(path.parent_path() / "quillmarrow.log.4"));
  // With one line per file, the last message, n=39, is in the current file and n=38 in the first
  // older one; lines from before the three older files are gone.
  EXPECT_NE(read_file(path).find("n=39 "), std::string::npos);
  EXPECT_NE(read_file(path.string() + ".1").find("n=38 "), std::string::npos);
}

// ------------------------------------------------------------------ runtime, retention, seeding

class LauncherRuntime : public LauncherDirs {
 protected:
  // Members are initialized in the order of their declaration, so support_ must stay ahead of
  // support_env_, which uses it.
  LauncherRuntime()
      : support_(at("") / "support"),
        support_env_("QUILLMARROW_SUPPORT_DIR", support_.string()),
        static_env_("QUILLMARROW_STATIC_DIR", (at("") / "front").string()) {
    // configure_runtime refuses to start without the front-end folder, so it is created for the
    // tests that are about something else.
    fs::create_directories(at("") / "front");
    launcher::pin_state_directories(launcher::state_directories(support_));
  }
  // Takes raw JSON rather than a number, so that a test can also store null, a string or an array
  // as the retention.
  void write_settings(std::string_view retention_json) {
    write_file(support_ / "product" / "settings.json",
               "{\"schema_version\": 2, \"backup_retention\": " + std::string(retention_json) + "}\n");
  }
  // The system's seams over the folders the launcher pins under support_.
  platform::Env pinned() const {
    return launcher::over_folders(platform::system_env(), launcher::state_directories(support_));
  }
  fs::path support_;
  ScopedEnv support_env_, static_env_;
};

// Zero and null fall back to 7, a negative number passes through as it is, and the string "5" is
// read as 5. A value that cannot be read as a number means that the backup is not called at all.
TEST_F(LauncherRuntime, RetentionReachesTheStartupBackup) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"0", 7}, {"null", 7}, {"-1", -1}, {"3", 3}, {"\"5\"", 5}, {"\"many\"", std::nullopt}, {"[1]", std::nullopt}};
  for (const auto& [json, expected] : cases) {
    write_settings(json);
    // Stays empty unless the backup runs, which is how the unreadable values are told apart from a
    // retention that was passed on.
    std::optional<int> given;
    auto sink = std::make_shared<platform::MemorySink>();
    platform::ScopedLogSink scoped(sink);
    launcher::configure_runtime(
        [&](const fs::path&, const fs::path&, int retention) {
          given = retention;
          return std::optional<fs::path>();
        },
        platform::Logger(), platform::system_env());
    EXPECT_EQ(given, expected) << json;
    // An unreadable retention is logged once as a failed backup, and configure_runtime still
    // returns normally: a bad setting does not stop the launch.
    EXPECT_EQ(sink->count_containing("event=startup_backup_failed type=InvalidValueError"), expected ? 0u : 1u)
        << json;
  }
}

TEST_F(LauncherRuntime, MissingFrontEndIsAStartupError) {
  // Overrides the fixture's existing folder for this test with one that was not created.
  ScopedEnv missing("QUILLMARROW_STATIC_DIR", (at("") / "nowhere").string());
  try {
    launcher::configure_runtime(nullptr, platform::Logger(), platform::system_env());
    FAIL() << "no error";
  } catch (const launcher::StartupError& e) {
    EXPECT_EQ(std::string(e.what()), launcher::INTERFACE_MISSING_MESSAGE);
  }
}

TEST_F(LauncherRuntime, InterruptedImportIsRecoveredBeforeTheBackupRuns) {
  const fs::path records = support_ / "data";
  fs::create_directories(records);
  const std::string token = "0123456789abcdef0123456789abcdef";
  // Builds an import cut off while renaming: the new record is already in place, the former one
  // waits in the holding folder, and the journal lists the file under the same token. Recovery has
  // to put the former record back.
  write_file(records / "wheel_OLD.json", "{\"new\": true}\n");
  write_file(wheel::import_holding_folder(records, token) / "wheel_OLD.json", "{\"old\": true}\n");
  wheel::write_import_journal(records, {token, "2026-01-01T00:00:00+00:00", "renaming", {"wheel_OLD.json"}}, pinned());
  // Starts as true so that the test fails if the backup is never called; a false here would pass
  // without proving the order.
  bool journal_seen_by_backup = true;
  std::string record_seen_by_backup;
  launcher::configure_runtime(
      [&](const fs::path& r, const fs::path&, int) {
        journal_seen_by_backup = fs::exists(wheel::import_journal_path(r, token));
        // Captured inside the callback because the state at the moment of the backup is what
        // counts. A backup taken before the recovery would preserve the half-imported record.
        record_seen_by_backup = read_file(r / "wheel_OLD.json");
        return std::optional<fs::path>();
      },
      platform::Logger(), platform::system_env());
  EXPECT_FALSE(journal_seen_by_backup);
  EXPECT_EQ(record_seen_by_backup, "{\"old\": true}\n");
  EXPECT_EQ(issues_with(wheel::IMPORT_INTERRUPTED_CODE, pinned()).size(), 1u);
}

// The folders' names (wheel_<TICKER>.json, connectors/<broker>.json) tell
// what is held: every folder the program makes is the owner's alone,
// whatever the umask.
TEST_F(LauncherRuntime, EveryFolderTheProgramMakesIsTheOwnersAlone) {
  // Under this common umask a folder made with default permissions would come out as 0755, so the
  // owner-only mode must be asked for by the program. The former umask is put back before the
  // assertions, which can leave the test early.
  const mode_t previous = ::umask(022);
  launcher::configure_runtime(nullptr, platform::Logger(), platform::system_env());
  launcher::configure_logging(support_);
  launcher::SingleInstanceGuard guard(support_);
  guard.acquire();
  // Writing a cursor makes the connectors folder, which the start-up steps above are not relied on
  // to create.
  connectors::CursorStore("alpaca", pinned()).write(JsonObject{});
  ::umask(previous);
  for (const fs::path& folder : {support_, support_ / "data", support_ / "product", support_ / "logs",
                                 support_ / "product" / "connectors"}) {
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    // The mask limits the comparison to the nine read, write and execute bits, so a set-group-ID
    // bit inherited from a parent folder does not matter.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
}

// The marker, not the presence of records, decides whether the sample is seeded. A user who
// deleted the sample record therefore does not get it back at the next launch.
TEST_F(LauncherRuntime, AMarkerWithoutRecordsIsNotSeededAgain) {
  fs::create_directories(support_ / "data");
  write_file(sample::marker_path(pinned()), R"({"ticker": "DEMO-CO", "seeded_on": "2026-01-05"})");
  EXPECT_FALSE(launcher::seed_sample_on_first_launch(pinned()));
  EXPECT_TRUE(list_dir(support_ / "data").empty() ||
              std::none_of(list_dir(support_ / "data").begin(), list_dir(support_ / "data").end(),
                           [](const std::string& n) { return n.starts_with("wheel_"); }));
  // Without the marker the same workspace counts as a first launch again, and the sample record is
  // written.
  fs::remove(sample::marker_path(pinned()));
  EXPECT_TRUE(launcher::seed_sample_on_first_launch(pinned()));
  EXPECT_TRUE(fs::exists(support_ / "data" / "wheel_DEMO-CO.json"));
  // The seeding just done counts as well, so the next launch seeds nothing.
  EXPECT_FALSE(launcher::seed_sample_on_first_launch(pinned()));
}

}  // namespace
}  // namespace marrowkit::testing
