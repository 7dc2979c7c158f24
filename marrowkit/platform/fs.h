#pragma once
// The file-system seam: the few operations through which stores are read and
// replaced (storage.cpp is its main caller). Production uses the real calls;
// tests install a FileSystem that fails on demand (root ignores read-only folders, so permissions cannot
// simulate a full disk or a held file). Failures are std::system_error with
// the errno of the operation.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace marrowkit::platform {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Whole file as bytes into `out` (its content replaced, its capacity reused,
  // so a reader that keeps one buffer does not fault in fresh pages for
  // every read). A missing file throws std::system_error with ENOENT.
  virtual void read_file_into(const std::filesystem::path& path, std::string& out);
  // The same into a new string.
  std::string read_file(const std::filesystem::path& path);
  // Writes all bytes to an open descriptor (retrying short writes).
  virtual void write_all(int fd, std::string_view bytes, const std::filesystem::path& path);
  // fsync of an open descriptor.
  virtual void sync(int fd, const std::filesystem::path& path);
  // One atomic rename(2) attempt (replaces `to` when it exists).
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // One atomic move that never replaces: throws std::system_error with EEXIST
  // when `to` is taken (renameat2 RENAME_NOREPLACE; link + unlink where the
  // file system lacks it).
  virtual void rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
  // Opens the folder read-only, fsyncs it and closes it.
  virtual void sync_directory(const std::filesystem::path& folder);
};

// The seam in force for the process.
FileSystem& file_system();

// Installs a seam for the lifetime of the scope (tests).
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// Whether anything (a file, folder or link) stands at `path`; an error other
// than "not there" is thrown as std::system_error.
bool entry_exists(const std::filesystem::path& path);
// The entries of a folder sorted by name; empty when the folder does not exist.
std::vector<std::filesystem::path> sorted_entries(const std::filesystem::path& folder);
// The absolute, normalised form of a path with the links of its existing part
// resolved, for comparing locations.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// Throws std::system_error for the current errno, naming the operation.
[[noreturn]] void throw_errno(const std::string& what);

}  // namespace marrowkit::platform

namespace marrowkit { using namespace platform; }
