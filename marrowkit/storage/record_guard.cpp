#include "marrowkit/storage/record_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/json_arena.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; }

namespace marrowkit::storage {

namespace fs = std::filesystem;

RecordFileGuard::RecordFileGuard(fs::path path, std::string ledger, const Env& env)
    : path_(std::move(path)), ledger_(std::move(ledger)), env_(env) {}

RecordFileGuard::~RecordFileGuard() {
  // Once a change has replaced the file, this is the old file's last
  // descriptor: closed on the drop thread, so the change's caller does not
  // wait for the old file's pages and blocks to be freed.
  if (fd_ < 0) return;
  try {
    close_later(fd_);
  } catch (...) {
    // close_later closed it itself.
  }
}

void RecordFileGuard::loaded() {
  loaded_ = true;
  try {
    fd_ = env_.fs->open(path_, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return;
    throw;
  }
  // Under the record's lock nothing else replaces the file between the open
  // and this look at it.
  const EntryInfo info = env_.fs->entry_info(path_, true);
  device_ = info.device;
  inode_ = info.inode;
  held_ = true;
}

void RecordFileGuard::roll_back() noexcept {
  try {
    const EntryInfo now = env_.fs->entry_info(path_, true);
    const bool exists = now.kind != EntryKind::none;
    if (!held_) {
      // The load left no file (or failed before the guard took hold of one):
      // what stands now was written by this change alone (we hold its lock).
      if (exists && loaded_) env_.fs->remove(path_);
      return;
    }
    if (exists && now.device == device_ && now.inode == inode_) return;  // untouched
    atomic_write_bytes(path_, original_bytes(), env_);
  } catch (const std::exception& error) {
    Logger(ledger_).error(event_line(ledger_ + "_mutation_rollback_failed"), error);
  }
}

std::string RecordFileGuard::original_bytes() const {
  std::string bytes;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("reading " + path_.string());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return bytes;
}

}  // namespace marrowkit::storage
