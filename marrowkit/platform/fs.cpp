#include "marrowkit/platform/fs.h"

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marrowkit::platform {

namespace {

FileSystem& real_file_system() {
  static FileSystem instance;
  return instance;
}

std::atomic<FileSystem*>& current_file_system() {
  static std::atomic<FileSystem*> current{&real_file_system()};
  return current;
}

[[noreturn]] void throw_code(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

}  // namespace

void throw_errno(const std::string& what) { throw_code(errno, what); }

void FileSystem::read_file_into(const std::filesystem::path& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("open " + path.string());
  // Read straight into the string, sized by fstat and grown if the file
  // grows meanwhile.
  struct stat info {};
  std::size_t capacity = 65536;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) capacity = static_cast<std::size_t>(info.st_size) + 1;
  bytes.resize(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      bytes.clear();
      throw_code(code, "read " + path.string());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(used);
}

std::string FileSystem::read_file(const std::filesystem::path& path) {
  std::string bytes;
  read_file_into(path, bytes);
  return bytes;
}

void FileSystem::write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write " + path.string());
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void FileSystem::sync(int fd, const std::filesystem::path& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw_errno("fsync " + path.string());
  }
}

void FileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno("rename " + from.string() + " to " + to.string());
}

void FileSystem::rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    throw_errno("rename " + from.string() + " to " + to.string());
  }
  // The file system cannot refuse to replace in one call: a hard link is
  // created exclusively, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) throw_errno("link " + from.string() + " to " + to.string());
  if (::unlink(from.c_str()) != 0) {
    const int code = errno;
    ::unlink(to.c_str());
    throw_code(code, "unlink " + from.string());
  }
}

void FileSystem::sync_directory(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno("open " + folder.string());
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot sync a folder at all; there is nothing more to
    // make durable then.
    if (errno == EINVAL) break;
    const int code = errno;
    ::close(fd);
    throw_code(code, "fsync " + folder.string());
  }
  ::close(fd);
}

FileSystem& file_system() { return *current_file_system().load(std::memory_order_acquire); }

ScopedFileSystem::ScopedFileSystem(FileSystem& fs)
    : previous_(current_file_system().exchange(&fs, std::memory_order_acq_rel)) {}

ScopedFileSystem::~ScopedFileSystem() { current_file_system().store(previous_, std::memory_order_release); }

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw std::system_error(ec, "status of " + path.string());
  return std::filesystem::exists(status);
}

std::vector<std::filesystem::path> sorted_entries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
      return entries;
    throw std::system_error(ec, "listing " + folder.string());
  }
  for (const auto& entry : it) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  return entries;
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path result = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
  if (ec) return std::filesystem::absolute(path).lexically_normal();
  return result;
}

}  // namespace marrowkit::platform
