/*
 * Takes and frees the lock file that admits one running copy per support directory. The state is
 * fd_ alone: acquire() stores the descriptor only after the process id is on disk, and a step that
 * fails closes it first, so fd_ >= 0 means the lock is held and the id written. release() and the
 * destructor lead back to -1.
 */
#include "marrowkit/launcher/instance_lock.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "marrowkit/platform/fs.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::launcher {

SingleInstanceGuard::SingleInstanceGuard(fs::path support)
    : support_(std::move(support)), lock_path_(support_ / INSTANCE_LOCK_NAME) {}

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

void SingleInstanceGuard::acquire() {
  // A second open would make its own open file, and its flock would be refused by the lock this
  // guard already holds.
  if (fd_ >= 0) return;
  platform::ensure_folder(support_);
  int fd = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) platform::throw_errno("open " + lock_path_.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) throw SingleInstanceError();
    throw std::system_error(error, std::generic_category(), "flock " + lock_path_.string());
  }
  try {
    // Truncated only under the lock, so a refused copy leaves the holder's id alone. Without it,
    // "812" written over "40975" would read "81275".
    if (::ftruncate(fd, 0) != 0) platform::throw_errno("truncate " + lock_path_.string());
    const std::string pid = std::to_string(::getpid());
    if (::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      platform::throw_errno("write " + lock_path_.string());
    }
    if (::fsync(fd) != 0) platform::throw_errno("fsync " + lock_path_.string());
  } catch (...) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    throw;
  }
  fd_ = fd;
}

void SingleInstanceGuard::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace marrowkit::launcher
