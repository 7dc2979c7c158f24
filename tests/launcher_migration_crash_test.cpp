// The built program killed (SIGKILL) while it copies a former
// installation's state: the workspace never holds a half-finished copy, and
// the next start finishes or removes the staging folder and then copies the
// whole state exactly once.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "marrowkit/launcher/directories.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; }

namespace marrowkit::testing {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> files_under(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
  }
  return out;
}

std::size_t entries_in(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

TEST(LauncherMigrationCrash, KilledDuringTheCopyNeverLeavesAHalfCopiedWorkspace) {
  TempDir root;
  const fs::path former = root / "tesselby";
  for (int i = 0; i < 1500; ++i) {
    write_file(former / "data" / ("wheel_T" + std::to_string(i) + ".json"),
               "{\"schema_version\": 3, \"n\": " + std::to_string(i) + "}\n" + std::string(2048, ' '));
  }
  write_file(former / "product" / "settings.json", "{\"schema_version\": 2}\n");
  const auto expected_data = files_under(former / "data");
  const auto expected_product = files_under(former / "product");

  ScopedEnv former_env("TESSELBY_SUPPORT_DIR", former.string());
  ScopedEnv legacy_env("LEGACY_SUPPORT_DIR", (root / "none").string());
  ScopedEnv static_env("QUILLMARROW_STATIC_DIR", (root / "no-front-end").string());  // stops after the copy
  ScopedEnv records("MARROWKIT_DATA_DIR", std::nullopt);
  ScopedEnv product("QUILLMARROW_PRODUCT_DATA_DIR", std::nullopt);
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv leaks("ASAN_OPTIONS", "detect_leaks=0");

  const std::string program = (bin_dir() / "quillmarrow-app").string();
  int cut_off = 0;
  for (int attempt = 0; attempt < 20 && cut_off < 2; ++attempt) {
    const fs::path support = root / ("support-" + std::to_string(attempt));
    ScopedEnv support_env("QUILLMARROW_SUPPORT_DIR", support.string());
    const fs::path staged = support / launcher::MIGRATION_STAGING_NAME / "data";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // Kill it once the copy is under way (a growing number of files staged).
    const std::size_t kill_at = 20 + static_cast<std::size_t>(attempt) * 60;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool killed = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (entries_in(staged) >= kill_at) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = 0;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    if (pid) ::waitpid(pid, nullptr, 0);
    // Whatever the moment: the workspace is all of the copy or nothing of it.
    const auto data_now = files_under(support / "data");
    EXPECT_TRUE(data_now.empty() || data_now == expected_data) << "attempt " << attempt << ": "
                                                               << data_now.size() << " files";
    if (!killed || !fs::exists(support / launcher::MIGRATION_STAGING_NAME)) continue;
    ++cut_off;

    // The next start finishes or removes the staging folder, then copies once, whole.
    ProcessResult next = run_built_program("quillmarrow-app", {});
    EXPECT_EQ(next.exit_code, 0) << next.stderr_text;
    EXPECT_FALSE(fs::exists(support / launcher::MIGRATION_STAGING_NAME));
    EXPECT_EQ(files_under(support / "data"), expected_data) << "attempt " << attempt;
    auto product_now = files_under(support / "product");
    for (const auto& [name, bytes] : expected_product) EXPECT_EQ(product_now[name], bytes) << name;
    EXPECT_EQ(files_under(former / "data"), expected_data) << "the former directory changed";
  }
  EXPECT_GE(cut_off, 1) << "the copy was never caught under way";
}

}  // namespace
}  // namespace marrowkit::testing
