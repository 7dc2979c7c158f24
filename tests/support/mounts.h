#pragma once
// Real file-system faults for tests, made with mounts (we run as root, where
// permission bits cannot make a folder unwritable):
//
//   ScopedTmpfs disk(folder, 2 << 20);   // a 2 MiB tmpfs over `folder`
//   if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
//   disk.remount_read_only();            // the folder now refuses every write
//
// The mount goes when the scope ends. Where mounting is refused (no
// privilege, a container without mount rights), mounted() is false and
// refusal() says why, so the test can skip with that reason.

#include <filesystem>
#include <string>

namespace marrowkit::testing {

class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::filesystem::path& folder, std::size_t bytes);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& refusal() const { return refusal_; }
  // Remounts the tmpfs read-only (true) or writable again (false); false
  // when the kernel refused.
  bool remount_read_only(bool read_only = true);

 private:
  std::filesystem::path folder_;
  std::size_t bytes_;
  bool mounted_ = false;
  std::string refusal_;
};

}  // namespace marrowkit::testing
