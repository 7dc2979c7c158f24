#include "marrowkit/storage/directories.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/platform/source_tree.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/test_support.h"

namespace marrowkit::storage {
namespace {

namespace fs = std::filesystem;

// The current folder is a fresh one for the scope.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// An Env that no start point filled in is refused before any file is
// touched: neither the variables its reader holds, nor the current folder,
// nor the development tree stand in for the folders it lacks.
TEST(Folders, AnEnvWithoutFoldersIsRefusedAndTouchesNoFile) {
  testing::TempDir dir;
  fs::create_directories(dir / "cwd");
  const platform::FixedEnvironment variables({{"MARROWKIT_DATA_DIR", (dir / "records").string()},
                                              {"QUILLMARROW_PRODUCT_DATA_DIR", (dir / "product").string()}});
  const platform::Env without{.environment = &variables};
  const auto tree_before = testing::list_dir(platform::source_tree() / "data" / "options");
  InFolder in(dir / "cwd");

  const std::vector<std::pair<std::string, std::function<void()>>> asks = {
      {"the records folder", [&] { (void)records_dir(without); }},
      {"the product folder", [&] { (void)product_dir(without); }},
      {"the recovery issues", [&] { (void)recovery_issues(without); }},
      {"a recovery issue", [&] { (void)register_recovery_issue("corrupt_json", "x.json", "x", std::nullopt, without); }},
  };
  for (const auto& [name, ask] : asks) {
    SCOPED_TRACE(name);
    try {
      ask();
      ADD_FAILURE() << "not refused";
    } catch (const MissingFolderError& error) {
      EXPECT_EQ(core::failure_kind(error), ErrorKind::internal);
      EXPECT_EQ(core::error_kind(error), "MissingFolderError");
      EXPECT_TRUE(std::string(error.what()) == NO_RECORDS_FOLDER_MESSAGE ||
                  std::string(error.what()) == NO_PRODUCT_FOLDER_MESSAGE)
          << error.what();
    }
  }
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"cwd"});
  EXPECT_TRUE(testing::list_dir(dir / "cwd").empty());
  EXPECT_EQ(testing::list_dir(platform::source_tree() / "data" / "options"), tree_before);
}

// A start point's Env: the folders its reader names, resolved, and the
// folders already handed in kept.
TEST(Folders, AStartPointFillsOnlyTheFoldersItWasNotHandedIn) {
  testing::TempDir dir;
  const platform::FixedEnvironment variables({{"MARROWKIT_DATA_DIR", (dir / "records").string()},
                                              {"QUILLMARROW_PRODUCT_DATA_DIR", (dir / "product").string()}});
  const platform::Env filled = with_folders(platform::Env{.environment = &variables});
  EXPECT_EQ(records_dir(filled), dir / "records");
  EXPECT_EQ(product_dir(filled), dir / "product");
  const platform::Env kept = with_folders(platform::Env{.records_dir = dir / "mine", .environment = &variables});
  EXPECT_EQ(records_dir(kept), dir / "mine");
  EXPECT_EQ(product_dir(kept), dir / "product");
  EXPECT_TRUE(testing::list_dir(dir.path()).empty());  // computes only
}

}  // namespace
}  // namespace marrowkit::storage
