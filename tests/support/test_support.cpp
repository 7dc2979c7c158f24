/*
 * Gives tests throwaway folders, scoped environment variables, small file helpers and ways to run
 * a command line. A sandbox keeps its folders under one temporary root and hands them on by two
 * routes: code in this process gets them in an Env, a started program gets them as variables on
 * its command. Of the test process's own environment, the sandbox changes only TZ, and its
 * destructor puts that back.
 */
#include "tests/support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <algorithm>

#include <time.h>

#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::testing {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "marrowkit-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a mutable string that is
  // read again afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // canonical needs an existing folder, hence after mkdtemp; it resolves links in the temporary
  // path, so path_ holds none.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the whole test program.
  fs::remove_all(path_, ignored);
}

TempFolders::TempFolders() : env_(platform::system_env()) {
  env_.records_dir = root_ / "data";
  env_.product_dir = root_ / "product";
  fs::create_directories(env_.records_dir);
  fs::create_directories(env_.product_dir);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, because setenv may invalidate the pointer getenv gave. An unset variable
  // leaves previous_ empty, while one set to "" is remembered as set.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
  // The C library keeps its time zone state from the last tzset, so a new TZ is applied
  // explicitly, here and again on restore.
  if (name_ == "TZ") tzset();
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
  if (name_ == "TZ") tzset();
}

SandboxTest::SandboxTest()
    : tz_env_("TZ", "UTC") {
  fs::create_directories(data());
  fs::create_directories(product());
  fs::create_directories(support());
  env_ = in_sandbox(platform::system_env());
}

// Only the two folders are replaced in the copy; a test's clock or other seams pass through
// unchanged. The support folder is not set here and travels through folder_variables().
platform::Env SandboxTest::in_sandbox(platform::Env seams) const {
  seams.records_dir = platform::resolve_user_path(data().string());
  seams.product_dir = platform::resolve_user_path(product().string());
  return seams;
}

std::vector<RecoveryIssue> SandboxTest::issues_with(std::string_view code) const {
  // Qualified because the member of the same name hides the free function inside the class.
  return marrowkit::testing::issues_with(code, env_);
}

platform::Environment SandboxTest::folder_variables() const {
  return {{"MARROWKIT_DATA_DIR", data().string()},
          {"QUILLMARROW_PRODUCT_DATA_DIR", product().string()},
          {"QUILLMARROW_SUPPORT_DIR", support().string()}};
}

ProcessResult SandboxTest::run_program(std::string_view name, const std::vector<std::string>& args) const {
  return run_built_program(name, args, folder_variables());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string read_file_masking(const fs::path& path, std::string_view text, std::string_view mask) {
  std::string bytes = read_file(path);
  // An empty text is found at every position, so the loop below would never end.
  if (text.empty()) return bytes;
  // The search resumes behind the mask, so a mask that contains the text is not replaced again:
  // "a" masked as "aa" turns "ba" into "baa" and stops.
  for (std::size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + mask.size()))
    bytes.replace(at, text.size(), mask);
  return bytes;
}

void write_file(const fs::path& path, std::string_view bytes) {
  // A bare file name has an empty parent path, which is no folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> list_dir(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing folder, or a path that is not a folder, gives an empty list instead of an exception.
  if (!fs::is_directory(folder, ec)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<RecoveryIssue> issues_with(std::string_view code, const platform::Env& env) {
  std::vector<RecoveryIssue> found;
  for (auto& issue : recovery_issues(env))
    if (issue.code == code) found.push_back(issue);
  return found;
}

fs::path bin_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("MARROWKIT_BIN_DIR"); dir != nullptr && *dir != '\0') return dir;
  return fs::read_symlink("/proc/self/exe").parent_path();
}

ProcessResult run_built_program(std::string_view name, const std::vector<std::string>& args,
                                const platform::Environment& variables) {
  const fs::path program = bin_dir() / name;
  if (!fs::exists(program)) {
    // ADD_FAILURE marks the test failed without leaving it, so the caller goes on with a default
    // result.
    ADD_FAILURE() << program << " is not built";
    return {};
  }
  ProcessRequest request;
  // env(1) adds the variables to the program's environment; no shell runs.
  if (!variables.empty()) request.argv.push_back("/usr/bin/env");
  // env takes the leading NAME=value words as variables and the first other word as the program,
  // so these must come before the program's path.
  for (const auto& [variable, value] : variables) request.argv.push_back(variable + "=" + value);
  request.argv.push_back(program.string());
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.timeout = std::chrono::seconds(60);
  return SystemProcessRunner().run(request);
}

ProcessResult run_in_process(const CommandLineMain& main, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  ProcessResult result;
  result.exit_code = main(args, out, err);
  result.stdout_text = out.str();
  result.stderr_text = err.str();
  return result;
}

}  // namespace marrowkit::testing
