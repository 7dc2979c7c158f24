// The built program's --release-smoke-report refusals: each ends the
// process unsuccessfully with its sentence on standard error, prints
// nothing on standard output and leaves a file already at the report path
// as it was. (A whole passing run is scripts/verify-release, which
// scripts/test runs.)

#include <gtest/gtest.h>

#include "marrowkit/launcher/startup.h"
#include "marrowkit/verification/harness.h"
#include "marrowkit/verification/messages.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; }

namespace marrowkit {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

struct Refusal {
  std::string name;
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  bool with_path = true;
  std::string_view sentence;
};

TEST(ReleaseSmokeReport, RefusesBadInputWithItsSentenceAndNoReport) {
  // Beside the temporary directory, not in it (a checkout may itself be under /tmp).
  const std::string outside =
      (fs::weakly_canonical(fs::temp_directory_path()).parent_path() / "quillmarrow-not-temporary").string();
  const std::vector<Refusal> refusals = {
      {"switch unset", {{"QUILLMARROW_RELEASE_VERIFICATION", std::nullopt}}, true,
       verification::SWITCH_REQUIRED_MESSAGE},
      {"switch true", {{"QUILLMARROW_RELEASE_VERIFICATION", "true"}}, true, verification::SWITCH_REQUIRED_MESSAGE},
      {"no path", {}, false, launcher::SMOKE_REPORT_PATH_MESSAGE},
      {"blank isolation", {{"LEGACY_SUPPORT_DIR", " "}}, true, verification::ISOLATION_REQUIRED_MESSAGE},
      {"outside the temporary folder", {{"MARROWKIT_DATA_DIR", outside}}, true,
       verification::ISOLATION_TEMPORARY_MESSAGE},
      {"not a bundle", {}, true, verification::PACKAGED_LAYOUT_MESSAGE},
  };
  for (const Refusal& refusal : refusals) {
    TempDir root;
    std::vector<std::unique_ptr<ScopedEnv>> envs;
    for (std::string_view name : verification::ISOLATED_ENVIRONMENT) {
      envs.push_back(std::make_unique<ScopedEnv>(std::string(name), (root / std::string(name)).string()));
    }
    envs.push_back(std::make_unique<ScopedEnv>("QUILLMARROW_RELEASE_VERIFICATION", "1"));
    for (const auto& [name, value] : refusal.environment) envs.push_back(std::make_unique<ScopedEnv>(name, value));
    const fs::path report = root / "report.json";
    write_file(report, "an earlier report");
    std::vector<std::string> args = {"--release-smoke-report"};
    if (refusal.with_path) args.push_back(report.string());
    const ProcessResult result = testing::run_built_program("quillmarrow-app", args);
    EXPECT_EQ(result.exit_code, 1) << refusal.name;
    EXPECT_EQ(result.stdout_text, "") << refusal.name;
    EXPECT_NE(result.stderr_text.find(refusal.sentence), std::string::npos) << refusal.name << ": " << result.stderr_text;
    EXPECT_EQ(read_file(report), "an earlier report") << refusal.name;
    while (!envs.empty()) envs.pop_back();
  }
  EXPECT_FALSE(fs::exists(outside));
}

}  // namespace
}  // namespace marrowkit
