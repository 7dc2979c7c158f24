#pragma once
// Shared test fixtures: fresh temporary folders, environment variables set
// for one scope, and a sandbox that pins the program's directories.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/platform/process.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::storage {
struct RecoveryIssue;  // marrowkit/storage/primitives.h
}

namespace marrowkit::testing {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Fresh records and product folders, and the system's seams over them, for
// a test that needs the folders without a whole sandbox.
class TempFolders {
 public:
  TempFolders();
  const platform::Env& env() const { return env_; }

 private:
  TempDir root_;
  platform::Env env_;
};

// Sets (or, with nullopt, unsets) one environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A test whose records, product and support directories are fresh folders,
// with TZ set to UTC. The folders reach the program in this process through
// the Env the test hands in (env(), or in_sandbox() over the test's own
// seams), never through the process environment; a program the test starts
// is told them in its own environment (folder_variables(), run_program()).
class SandboxTest : public ::testing::Test {
 protected:
  SandboxTest();
  fs::path data() const { return root_.path() / "data"; }
  fs::path product() const { return root_.path() / "product"; }
  fs::path support() const { return root_.path() / "support"; }
  // The system's seams over the sandbox's records and product folders.
  const platform::Env& env() const { return env_; }
  // `seams` (a test's clock, file system, transport, ...) over the sandbox's folders.
  platform::Env in_sandbox(platform::Env seams) const;
  // The sandbox's registered recovery issues with that code.
  std::vector<storage::RecoveryIssue> issues_with(std::string_view code) const;
  // The variables that pin the sandbox's records, product and support
  // folders, for the environment of a program the test starts.
  platform::Environment folder_variables() const;
  // run_built_program with the sandbox's folders in the program's environment.
  platform::ProcessResult run_program(std::string_view name, const std::vector<std::string>& args) const;

  TempDir root_;

 private:
  ScopedEnv tz_env_;
  platform::Env env_;
};

std::string read_file(const fs::path& path);
// The file's bytes with every `text` in them written as `mask` (a stage file
// without its fresh id, say).
std::string read_file_masking(const fs::path& path, std::string_view text, std::string_view mask);
void write_file(const fs::path& path, std::string_view bytes);
// Names of the entries of a folder, sorted; empty when it does not exist.
std::vector<std::string> list_dir(const fs::path& folder);
// The recovery issues registered under `env`'s records folder with that
// code, in the store's order.
std::vector<storage::RecoveryIssue> issues_with(std::string_view code, const platform::Env& env);

// The folder of the built executables: MARROWKIT_BIN_DIR (set by CTest), else
// the test's own folder.
fs::path bin_dir();
// Runs one built executable of the program with `args` (60 s time-out), with
// `variables` added to its environment. A program that is not built fails
// the test.
platform::ProcessResult run_built_program(std::string_view name, const std::vector<std::string>& args,
                                          const platform::Environment& variables = {});
// Runs a command line's `int run_<name>(arguments, out, err)` in this process,
// with its output captured as run_built_program captures a program's.
using CommandLineMain = std::function<int(const std::vector<std::string>&, std::ostream&, std::ostream&)>;
platform::ProcessResult run_in_process(const CommandLineMain& main, const std::vector<std::string>& args);

}  // namespace marrowkit::testing
