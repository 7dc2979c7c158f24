#include "marrowkit/verification/harness.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "marrowkit/verification/local_api.h"
#include "marrowkit/verification/messages.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::verification {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::read_file;

// The seven isolated directories, each a folder under one temporary root.
class IsolatedEnvironment {
 public:
  IsolatedEnvironment() {
    for (std::string_view name : ISOLATED_ENVIRONMENT) {
      envs_.push_back(std::make_unique<ScopedEnv>(std::string(name), (root_ / lower(name)).string()));
    }
  }
  ~IsolatedEnvironment() {
    while (!envs_.empty()) envs_.pop_back();  // the last set is put back first
  }
  void set(std::string_view name, std::optional<std::string> value) {
    envs_.push_back(std::make_unique<ScopedEnv>(std::string(name), std::move(value)));
  }
  const TempDir& root() const { return root_; }

 private:
  static std::string lower(std::string_view name) {
    std::string text(name);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  TempDir root_;
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

std::string refusal() {
  try {
    (void)validate_isolated_release_environment();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(IsolatedEnvironment, ResolvesAndCreatesTheSevenDirectories) {
  IsolatedEnvironment environment;
  const IsolatedPaths paths = validate_isolated_release_environment();
  ASSERT_EQ(paths.by_variable.size(), 7u);
  for (const auto& [name, path] : paths.by_variable) {
    EXPECT_TRUE(fs::is_directory(path)) << name;
    EXPECT_TRUE(path.is_absolute()) << name;
  }
  EXPECT_EQ(paths.records(), fs::weakly_canonical(environment.root() / "marrowkit_data_dir"));
}

TEST(IsolatedEnvironment, RefusesBlankForeignAndSharedDirectoriesBeforeCreatingAny) {
  struct Case {
    std::string variable;
    std::optional<std::string> value;
    std::string_view sentence;
  };
  // Beside the temporary directory, not in it (a checkout may itself be under /tmp).
  const fs::path outside = fs::weakly_canonical(fs::temp_directory_path()).parent_path() / "quillmarrow-not-temporary";
  const std::vector<Case> cases = {
      {"LEGACY_PRODUCT_DATA_DIR", std::nullopt, ISOLATION_REQUIRED_MESSAGE},
      {"TESSELBY_PRODUCT_DATA_DIR", "   ", ISOLATION_REQUIRED_MESSAGE},
      {"QUILLMARROW_SUPPORT_DIR", outside.string(), ISOLATION_TEMPORARY_MESSAGE},
      {"MARROWKIT_DATA_DIR", "", ISOLATION_REQUIRED_MESSAGE},
  };
  for (const Case& c : cases) {
    IsolatedEnvironment environment;
    environment.set(c.variable, c.value);
    EXPECT_EQ(refusal(), c.sentence) << c.variable;
    EXPECT_FALSE(fs::exists(environment.root() / "quillmarrow_support_dir")) << c.variable;
  }
  EXPECT_FALSE(fs::exists(outside));

  IsolatedEnvironment shared;
  shared.set("MARROWKIT_DATA_DIR", (shared.root() / "quillmarrow_product_data_dir/.").string());
  EXPECT_EQ(refusal(), ISOLATION_DISTINCT_MESSAGE);
}

TEST(PackagedLayout, OnlyTheProgramFileInsideABundleCounts) {
  TempDir root;
  const fs::path bundled = root / "quillmarrow.app/Contents/MacOS/quillmarrow";
  write_file(bundled, "program");
  write_file(root / "bin/quillmarrow-app", "program");
  EXPECT_TRUE(is_packaged_layout(bundled));
  EXPECT_FALSE(is_packaged_layout(root / "bin/quillmarrow-app"));
  EXPECT_FALSE(is_packaged_layout(root / "quillmarrow.app/Contents/MacOS/missing"));
  EXPECT_FALSE(is_packaged_layout(root / "quillmarrow.app/Contents/MacOS"));
}

TEST(DomainFingerprint, LeavesOutExactlyThePresentationSettingsAndTheMigrationNotice) {
  TempDir root;
  const fs::path records = root / "records";
  const fs::path product = root / "product";
  write_file(records / "wheel_AAA.json", "{}\n");
  write_file(product / "research/ledger.json", "{}\n");
  const Fingerprint base = domain_fingerprint(records, product);
  EXPECT_EQ(base.size(), 2u);
  EXPECT_TRUE(base.contains("financial/wheel_AAA.json"));
  EXPECT_TRUE(base.contains("product/research/ledger.json"));

  write_file(product / "settings.json", "{\"currency\": \"USD\"}\n");
  write_file(product / "legacy-migration-notice.json", "{}\n");
  EXPECT_EQ(domain_fingerprint(records, product), base);

  // The same names anywhere else count.
  for (const fs::path& counted : {records / "settings.json", product / "research/settings.json",
                                  product / "sub/legacy-migration-notice.json"}) {
    TempDir copy;
    fs::copy(root.path(), copy.path(), fs::copy_options::recursive);
    write_file(copy.path() / counted.lexically_relative(root.path()), "{}\n");
    EXPECT_NE(domain_fingerprint(copy / "records", copy / "product"), base) << counted;
  }
  write_file(records / "wheel_AAA.json", "{\"changed\": true}\n");
  EXPECT_NE(domain_fingerprint(records, product), base);
  EXPECT_TRUE(domain_fingerprint(root / "missing", root / "missing-too").empty());
}

TEST(DashboardText, JoinsTheBuiltFilesInPathOrderAndFailsWithoutThem) {
  TempDir root;
  ScopedEnv packaged("QUILLMARROW_PACKAGED", std::nullopt);
  ScopedEnv static_dir("QUILLMARROW_STATIC_DIR", (root / "dashboard").string());
  write_file(root / "dashboard/b.js", "second");
  write_file(root / "dashboard/a/z.css", "first");
  write_file(root / "dashboard/c.txt", "never");
  write_file(root / "dashboard/d.JS", "never");
  EXPECT_EQ(packaged_dashboard_text(root / "bin/quillmarrow"), "first\nsecond");

  ScopedEnv empty("QUILLMARROW_STATIC_DIR", (root / "empty").string());
  fs::create_directories(root / "empty");
  try {
    (void)packaged_dashboard_text(root / "bin/quillmarrow");
    FAIL() << "no front end was found";
  } catch (const CheckFailed& e) {
    EXPECT_EQ(e.what(), DASHBOARD_MISSING_MESSAGE);
  }
}

TEST(ResultLine, KeepsItsKeyOrderAndTheDefaultSeparators) {
  EXPECT_EQ(result_line("pass", "/tmp/run \"1\"/report.json"),
            "{\"status\": \"pass\", \"report\": \"/tmp/run \\\"1\\\"/report.json\"}");
}

TEST(RequiredChecks, AShippedRunLeavesOutTheFlowChecksASourceRunWithDevFeaturesHasAll) {
  // A run of this development build sets QUILLMARROW_PACKAGED; what it keeps
  // follows QUILLMARROW_DEV_FEATURES alone.
  ScopedEnv packaged("QUILLMARROW_PACKAGED", "1");
  {
    ScopedEnv dev("QUILLMARROW_DEV_FEATURES", std::nullopt);
    const std::vector<std::string> shipped_checks = required_checks();
    ASSERT_EQ(shipped_checks.size(), 38u);
    EXPECT_EQ(shipped_checks.front(), "copy_only_migration");
    EXPECT_EQ(shipped_checks.back(), LEFT_OUT_CHECK);
    for (std::string_view flow : AI_FLOW_CHECKS) {
      EXPECT_EQ(std::count(shipped_checks.begin(), shipped_checks.end(), flow), 0) << flow;
    }
  }
  ScopedEnv dev("QUILLMARROW_DEV_FEATURES", "1");
  EXPECT_EQ(required_checks(), std::vector<std::string>(REQUIRED_CHECKS.begin(), REQUIRED_CHECKS.end()));
  EXPECT_EQ(REQUIRED_CHECKS.size(), 40u);
}

TEST(ReleaseVerificationMain, RefusesWithoutTheExactSwitchAndLeavesTheReportAlone) {
  TempDir root;
  const fs::path report = root / "report.json";
  write_file(report, "earlier bytes");
  IsolatedEnvironment environment;
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("true"), std::optional<std::string>(" 1"),
                                           std::optional<std::string>("1 ")}) {
    ScopedEnv verification("QUILLMARROW_RELEASE_VERIFICATION", value);
    std::ostringstream out;
    try {
      (void)release_verification_main(report, root / "quillmarrow.app/Contents/MacOS/quillmarrow", out);
      FAIL() << "ran with " << value.value_or("<unset>");
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), SWITCH_REQUIRED_MESSAGE);
    }
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(read_file(report), "earlier bytes");
  EXPECT_FALSE(fs::exists(environment.root() / "quillmarrow_support_dir"));
}

}  // namespace
}  // namespace marrowkit::verification
