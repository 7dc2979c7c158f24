/*
 * Checks the lookup of environment names with their older twins, the resolving of the product
 * directory, and the choice of edition and left-out features. The lookup tests pass their
 * variables in directly, while the edition tests set real process variables and read them through
 * process_environment(). Two pieces of process-wide state would leak from one test to the next,
 * the older names already warned about and the remembered Store-package answer, so the fixture
 * resets them. Log output goes to a memory sink, where the tests count the warnings.
 */
#include "marrowkit/app/environment.h"
#include "marrowkit/storage/directories.h"

#include <thread>

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "marrowkit/platform/logging.h"
#include "tests/support/test_support.h"
#include "tests/support/memory_log_sink.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::app {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Both resets are needed around the tests: a name warned about earlier would log nothing, and a
// forced Store answer would change the edition seen by later tests.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override { forget_environment_warnings(); }
  void TearDown() override {
    forget_environment_warnings();
    override_store_package_for_testing(std::nullopt);
  }
  // Must stay declared before scope_, because members are initialised in declaration order and
  // scope_ is built from this pointer.
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  ScopedLogSink scope_{sink_};
};

// Table of lookups over one new name and two older ones. An empty value counts as unset at each
// step, and a warning is expected just when an older name supplied the value.
TEST_F(EnvironmentTest, EnvValueTriesTheNewNameThenEachOlderNameInOrder) {
  struct Case {
    const char* name;
    Environment env;
    std::optional<std::string> expected;
    const char* warned;  // the older name warned about, or nullptr
  };
  const std::vector<std::string> twins = {"TESSELBY_X", "LEGACY_X"};
  const Case cases[] = {
      {"new name wins", {{"QUILLMARROW_X", "new"}, {"TESSELBY_X", "old"}}, "new", nullptr},
      {"empty new name counts as unset", {{"QUILLMARROW_X", ""}, {"TESSELBY_X", "old"}}, "old", "TESSELBY_X"},
      {"first twin before second", {{"TESSELBY_X", "t"}, {"LEGACY_X", "l"}}, "t", "TESSELBY_X"},
      {"empty twin skipped", {{"TESSELBY_X", ""}, {"LEGACY_X", "l"}}, "l", "LEGACY_X"},
      {"nothing set gives the default", {}, "fallback", nullptr},
  };
  for (const auto& c : cases) {
    // Without this the second row's warning about TESSELBY_X would silence the one the third row
    // expects.
    forget_environment_warnings();
    sink_->clear();
    EXPECT_EQ(env_value("QUILLMARROW_X", twins, "fallback", &c.env), c.expected) << c.name;
    if (c.warned) {
      // ASSERT rather than EXPECT, since the next checks index the first record and must not run
      // on an empty list.
      ASSERT_EQ(sink_->records().size(), 1u) << c.name;
      EXPECT_EQ(sink_->records()[0].level, LogLevel::warning);
      EXPECT_EQ(sink_->records()[0].logger, "quillmarrow");
      EXPECT_EQ(sink_->messages()[0], std::string("event=deprecated_environment_variable deprecated_env=") + c.warned +
                                          " replacement=QUILLMARROW_X");
    } else {
      EXPECT_TRUE(sink_->records().empty()) << c.name;
    }
  }
  // Uses the environment of the last row, which sets nothing; the index has to follow if rows are
  // added before it or moved.
  EXPECT_EQ(env_value("QUILLMARROW_X", twins, std::nullopt, &cases[4].env), std::nullopt);
}

TEST_F(EnvironmentTest, AnOlderNameIsWarnedAboutOncePerProcessAcrossThreads) {
  TempDir dir;
  // The new name is present but empty, so each lookup goes on to the older name and has a reason
  // to warn.
  const FixedEnvironment variables(Environment{{"QUILLMARROW_PRODUCT_DATA_DIR", ""},
                                               {"TESSELBY_PRODUCT_DATA_DIR", dir.path().string()}});
  std::vector<std::thread> threads;
  // Eight threads with 50 lookups each make 400 uses of the older name, from which exactly one
  // warning may come.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_EQ(product_data_dir(variables), dir.path());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink_->count_containing("deprecated_env=TESSELBY_PRODUCT_DATA_DIR"), 1u);
  // One warning per older name, whatever new name it stands in for.
  Environment env = {{"TESSELBY_PRODUCT_DATA_DIR", "x"}};
  // The result is not looked at; what matters is that the count stays at 1 when the same older
  // name is reached through another new name.
  env_value("QUILLMARROW_OTHER", {"TESSELBY_PRODUCT_DATA_DIR"}, std::nullopt, &env);
  EXPECT_EQ(sink_->count_containing("deprecated_env=TESSELBY_PRODUCT_DATA_DIR"), 1u);
}

// Samples both kinds: names with two twins, where the TESSELBY_ one must come first because the
// lookup tries them in order, and names that have none.
TEST_F(EnvironmentTest, OnlyTheSevenProgramNamesHaveTwins) {
  EXPECT_EQ(legacy_env_names("QUILLMARROW_API_TOKEN"),
            (std::vector<std::string>{"TESSELBY_API_TOKEN", "LEGACY_API_TOKEN"}));
  EXPECT_EQ(legacy_env_names("QUILLMARROW_ALLOWED_ORIGINS").size(), 2u);
  EXPECT_TRUE(legacy_env_names("QUILLMARROW_EDITION").empty());
  EXPECT_TRUE(legacy_env_names("MARROWKIT_DATA_DIR").empty());
}

// "product" is never created, so this also shows that the last part of the path need not exist:
// ~/link/product becomes real/product under the temporary home.
TEST_F(EnvironmentTest, ProductDirectoryExpandsTildeAndResolvesLinks) {
  TempDir home;
  std::filesystem::create_directories(home / "real");
  std::filesystem::create_directory_symlink(home / "real", home / "link");
  ScopedEnv home_env("HOME", home.path().string());
  EXPECT_EQ(product_data_dir(FixedEnvironment(Environment{{"QUILLMARROW_PRODUCT_DATA_DIR", "~/link/product"}})),
            home.path() / "real" / "product");
}

TEST_F(EnvironmentTest, TildeOfANamedUserOrWithoutHomeIsTheAccountsHomeFolder) {
  const struct passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  // Copied at once, because getpwuid() returns storage that a later account lookup may overwrite.
  const std::string name = account->pw_name;
  // The product directory comes back with links resolved, so the expected home has to be resolved
  // too in case the account's folder is reached through a link.
  const std::filesystem::path account_home = std::filesystem::weakly_canonical(account->pw_dir);
  {
    // HOME points elsewhere on purpose: a tilde with a user name must take the folder from the
    // account database and ignore HOME.
    ScopedEnv home_env("HOME", "/nowhere-else");
    EXPECT_EQ(product_data_dir(FixedEnvironment(Environment{{"QUILLMARROW_PRODUCT_DATA_DIR", "~" + name + "/product"}})),
              account_home / "product");
  }
  {
    // With HOME unset even the plain tilde falls back to the account database.
    ScopedEnv home_env("HOME", std::nullopt);
    EXPECT_EQ(product_data_dir(FixedEnvironment(Environment{{"QUILLMARROW_PRODUCT_DATA_DIR", "~/product"}})),
              account_home / "product");
  }
  // What cannot be expanded comes back unchanged: an unknown user here, and below a tilde that is
  // not the first character.
  EXPECT_EQ(expand_user("~no-such-user-here/x"), "~no-such-user-here/x");
  EXPECT_EQ(expand_user("a/~b"), "a/~b");
}

TEST_F(EnvironmentTest, EditionFollowsTheEnvironmentAndTheStorePackage) {
  ScopedEnv packaged("QUILLMARROW_PACKAGED", std::nullopt);
  // Fixes the package answer, so that the next three results depend on QUILLMARROW_EDITION alone
  // and not on the machine running the test.
  override_store_package_for_testing(false);
  {
    ScopedEnv edition("QUILLMARROW_EDITION", std::nullopt);
    EXPECT_EQ(current_edition(platform::process_environment()), DIRECT_DOWNLOAD);
  }
  {
    ScopedEnv edition("QUILLMARROW_EDITION", "  microsoft_store \n");
    EXPECT_EQ(current_edition(platform::process_environment()), MICROSOFT_STORE);
  }
  {
    // Surrounding blanks are forgiven, other letter case is not: this value is ignored and the
    // package answer, false, decides.
    ScopedEnv edition("QUILLMARROW_EDITION", "Microsoft_Store");
    EXPECT_EQ(current_edition(platform::process_environment()), DIRECT_DOWNLOAD);
  }
  override_store_package_for_testing(true);
  {
    ScopedEnv edition("QUILLMARROW_EDITION", "direct_download");
    EXPECT_EQ(current_edition(platform::process_environment()), MICROSOFT_STORE);  // nothing selects the direct download inside a Store package
  }
}

TEST_F(EnvironmentTest, StoreMarkerMustBeARegularFileBesideTheResolvedExecutable) {
  TempDir root;
  std::filesystem::create_directories(root / "app");
  std::filesystem::create_directories(root / "elsewhere");
  testing::write_file(root / "app" / "quillmarrow-app", "");
  std::filesystem::create_symlink(root / "app" / "quillmarrow-app", root / "elsewhere" / "quillmarrow-app");

  EXPECT_FALSE(store_marker_present(root / "app" / "quillmarrow-app"));
  std::filesystem::create_directory(root / "elsewhere" / STORE_MARKER_NAME);  // a folder is no marker
  EXPECT_FALSE(store_marker_present(root / "elsewhere" / "quillmarrow-app"));
  // The marker is written empty: its presence as a regular file counts, not its content.
  testing::write_file(root / "app" / STORE_MARKER_NAME, "");
  EXPECT_TRUE(store_marker_present(root / "app" / "quillmarrow-app"));
  EXPECT_TRUE(store_marker_present(root / "elsewhere" / "quillmarrow-app"));  // the link leads to the marker
  EXPECT_FALSE(store_marker_present());  // the test binary has none beside it
  // The test needs POSIX headers, so it is built where has_package_identity() is the constant
  // false.
  EXPECT_FALSE(has_package_identity());
}

// Each row sets the three variables and lists the names left_out() must give, in order. The
// packaged column is there to show that it makes no difference: with dev features at "1" the list
// is empty whether or not QUILLMARROW_PACKAGED is set.
TEST_F(EnvironmentTest, LeftOutFeaturesByEditionBuildAndDevFeatures) {
  override_store_package_for_testing(false);
  struct Case {
    const char* name;
    std::optional<std::string> edition, packaged, dev;
    std::vector<std::string> left_out;
  };
  const Case cases[] = {
      {"development build", std::nullopt, std::nullopt, std::nullopt, {"market_data", "ai_research"}},
      {"development build with dev features", std::nullopt, std::nullopt, " 1 ", {}},
      {"dev features must be exactly 1", std::nullopt, std::nullopt, "yes", {"market_data", "ai_research"}},
      {"a development build run as packaged keeps its dev features", std::nullopt, "1", "1", {}},
      {"a development build run as packaged", std::nullopt, "1", std::nullopt, {"market_data", "ai_research"}},
      {"store edition", "microsoft_store", "true", std::nullopt, {"connectors", "market_data", "ai_research"}},
      {"store edition with dev features", "microsoft_store", std::nullopt, "1", {"connectors"}},
  };
  for (const auto& c : cases) {
    ScopedEnv edition("QUILLMARROW_EDITION", c.edition);
    ScopedEnv packaged("QUILLMARROW_PACKAGED", c.packaged);
    ScopedEnv dev("QUILLMARROW_DEV_FEATURES", c.dev);
    std::vector<std::string> names;
    for (const auto& [name, sentence] : left_out(platform::process_environment())) names.push_back(name);
    EXPECT_EQ(names, c.left_out) << c.name;
    Json s = summary(platform::process_environment());
    // Works because the one edition value in the table is microsoft_store; a row with another
    // value would need its own expected name.
    EXPECT_EQ(s.at("name").as_string(), c.edition ? "microsoft_store" : "direct_download") << c.name;
    EXPECT_EQ(s.at("left_out").as_object().size(), c.left_out.size()) << c.name;
  }
  ScopedEnv edition("QUILLMARROW_EDITION", "microsoft_store");
  Json s = summary(platform::process_environment());
  // The sentences are spelled out instead of using the header's constants, so that a changed
  // wording shows up as a failed test.
  EXPECT_EQ(s.at("left_out").at("connectors").as_string(),
            "Connectors are not in the Microsoft Store edition; the direct download from the website has them.");
  EXPECT_EQ(s.at("left_out").at("market_data").as_string(),
            "Live quotes are not in this version: their only source does not allow use in a paid app. Enter prices "
            "yourself.");
  EXPECT_EQ(s.at("left_out").at("ai_research").as_string(), "Ticker Intelligence is not in this version.");
}

}  // namespace
}  // namespace marrowkit::app
