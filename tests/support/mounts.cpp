/*
 * Mounts a size-limited tmpfs over a folder and detaches it at the end of the scope. A failed
 * mount leaves mounted_ false, and the later steps then do nothing.
 */
#include "tests/support/mounts.h"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

namespace marrowkit::testing {

namespace {

std::string size_option(std::size_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0700"; }

}  // namespace

ScopedTmpfs::ScopedTmpfs(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder), bytes_(bytes) {
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  const std::string options = size_option(bytes_);
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    refusal_ = "mounting a tmpfs was refused here (" + std::string(std::strerror(errno)) + ")";
  }
}

ScopedTmpfs::~ScopedTmpfs() {
  // A plain unmount fails as busy while a file in the mount is open; detaching takes the folder
  // back at once.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

bool ScopedTmpfs::remount_read_only(bool read_only) {
  if (!mounted_) return false;
  const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  const std::string options = size_option(bytes_);
  return ::mount("tmpfs", folder_.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

}  // namespace marrowkit::testing
