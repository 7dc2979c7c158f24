/*
 * Wraps the POSIX file calls in FileSystem's virtual methods and builds folder creation, tree
 * removal and path helpers on top of them. Errors travel as exceptions carrying errno, which is
 * saved first wherever a clean-up call could overwrite it. Methods that open a descriptor for
 * their own use close it on success and failure alike, while those handed a descriptor leave it
 * open for the caller. The helpers take a FileSystem and work through its methods, so a
 * replacement sees their operations too.
 */
#include "marrowkit/platform/fs.h"

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marrowkit { using namespace core; }

namespace marrowkit::platform {

FileSystem& system_file_system() {
  static FileSystem instance;
  return instance;
}

namespace {

// Takes the code as an argument so that callers can save errno before a close or unlink changes
// it.
[[noreturn]] void throw_code(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

}  // namespace

void throw_errno(const std::string& what) { throw_code(errno, what); }

namespace {

bool has_errno(const std::system_error& error, int code) {
  // Comparing with a condition rather than a code also matches system-category errors that map to
  // the same errno value.
  return error.code() == std::error_condition(code, std::generic_category());
}

}  // namespace

bool write_refused(const std::system_error& error) {
  return has_errno(error, EROFS) || has_errno(error, EACCES) || has_errno(error, EPERM);
}

bool out_of_space(const std::system_error& error) { return has_errno(error, ENOSPC) || has_errno(error, EDQUOT); }

LinkedEntryError::LinkedEntryError(const std::filesystem::path& entry)
    : std::runtime_error([&] {
        std::string message(LINKED_ENTRY_MESSAGE);
        message.replace(message.find("{path}"), 6, entry.string());
        return message;
      }()),
      entry_(entry) {}

void FileSystem::read_file_into(const std::filesystem::path& path, std::string& bytes, Links links) {
  // Without waiting: a FIFO would otherwise hold the open until a writer came.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // With O_NOFOLLOW, ELOOP means that the last part of the path is a link. When links are
    // followed it means a chain that never ends, and is reported as an ordinary system error.
    if (errno == ELOOP && links == Links::refuse) {
      bytes.clear();
      throw UnreadableFileError(UnreadableFileError::Reason::link, path.string() + " is a link");
    }
    throw_errno("open " + path.string());
  }
  // Only a regular file is read, as the descriptor shows it (a link to a
  // device or a FIFO is opened, looked at and closed).
  struct stat info {};
  // Asks the descriptor, not the path, so the file that is checked is the one that is read even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    throw_code(code, "fstat " + path.string());
  }
  // Closes the descriptor and empties the caller's buffer before throwing, so a reused buffer
  // never passes for this file's content. It does not return, which is why the checks below need
  // no else.
  const auto refuse = [&](UnreadableFileError::Reason reason, const std::string& what) {
    ::close(fd);
    bytes.clear();
    throw UnreadableFileError(reason, path.string() + what);
  };
  if (!S_ISREG(info.st_mode)) refuse(UnreadableFileError::Reason::not_regular, " is not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > MAX_READ_BYTES) {
    refuse(UnreadableFileError::Reason::too_large, " is larger than a store may be");
  }
  // Read straight into the string, sized by fstat and grown if the file
  // grows meanwhile (never beyond the limit).
  std::size_t capacity = 65536;
  // The extra byte lets the end be seen without growing: a 100-byte file gets 101, the first read
  // takes 100 and the second returns 0. A file reporting size 0 starts with 65536, as its content
  // may not show in its size.
  if (info.st_size > 0) capacity = static_cast<std::size_t>(info.st_size) + 1;
  if (bytes.capacity() < capacity) {
    // A buffer read into again and again (a record that grows a little with
    // every change) gets room to grow, its old bytes not copied over; a new
    // one room for this file.
    const bool reused = bytes.capacity() > std::string().capacity();
    bytes.clear();
    bytes.reserve(reused ? capacity + capacity / 16 : capacity);
  }
  bytes.resize(capacity);
  std::size_t used = 0;
  for (;;) {
    // Catches a file that grew past the limit after fstat. Exactly MAX_READ_BYTES still passes;
    // one byte more is refused.
    if (used > MAX_READ_BYTES) refuse(UnreadableFileError::Reason::too_large, " is larger than a store may be");
    // Growing when full also keeps the read length above zero; a read of length zero would return
    // 0 and look like the end of the file.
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
  // Cuts off the spare room, and also covers a file that became shorter since fstat.
  bytes.resize(used);
}

std::string FileSystem::read_file(const std::filesystem::path& path, Links links) {
  std::string bytes;
  read_file_into(path, bytes, links);
  return bytes;
}

void FileSystem::write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // write may take fewer bytes than asked, so the pointer and the count move on by what was
  // accepted. After a failure, part of the bytes may already be in the file.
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
  // Only these three codes, which a file system or kernel without the flag returns, lead to the
  // fallback. Others, such as EEXIST for a taken name, are thrown at once.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    throw_errno("rename " + from.string() + " to " + to.string());
  }
  // The file system cannot refuse to replace in one call: a hard link is
  // created exclusively, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) throw_errno("link " + from.string() + " to " + to.string());
  if (::unlink(from.c_str()) != 0) {
    // The old name could not be removed, so the new one is taken back, leaving the file where it
    // was. The errno to report is that of the first unlink.
    const int code = errno;
    ::unlink(to.c_str());
    throw_code(code, "unlink " + from.string());
  }
}

int FileSystem::open(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    // Close-on-exec is added whatever the caller passes, so child processes started later do not
    // inherit the descriptor.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    // O_NOFOLLOW met a link where the program keeps a file of its own.
    if (errno == ELOOP && (flags & O_NOFOLLOW)) throw LinkedEntryError(path);
    throw_errno("open " + path.string());
  }
}

void FileSystem::set_mode(int fd, mode_t mode, const std::filesystem::path& path) {
  if (::fchmod(fd, mode) != 0) throw_errno("chmod " + path.string());
}

void FileSystem::set_times(int fd, const struct timespec times[2], const std::filesystem::path& path) {
  if (::futimens(fd, times) != 0) throw_errno("set times of " + path.string());
}

namespace {

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::regular;
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISLNK(mode)) return EntryKind::symlink;
  return EntryKind::other;
}

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

bool same_file_state(const EntryInfo& a, const EntryInfo& b) {
  // Both must be regular files; two looks that found nothing have equal fields but do not count as
  // the same state.
  return a.kind == EntryKind::regular && b.kind == EntryKind::regular && a.device == b.device &&
         a.inode == b.inode && a.size == b.size && nanoseconds(a.modified) == nanoseconds(b.modified) &&
         nanoseconds(a.changed) == nanoseconds(b.changed);
}

bool vouches_for_bytes(const EntryInfo& entry, std::int64_t taken_at_ns) {
  // With bytes read at 10 s and a margin of 2 s, both times must lie before 8 s. A file changed at
  // 7 s is vouched for; one changed at 8 s or 9 s is not.
  return entry.kind == EntryKind::regular && nanoseconds(entry.changed) < taken_at_ns - FILE_TIME_MARGIN_NS &&
         nanoseconds(entry.modified) < taken_at_ns - FILE_TIME_MARGIN_NS;
}

std::int64_t FileSystem::file_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

EntryInfo FileSystem::entry_info(const std::filesystem::path& path, bool follow_links) {
  struct stat info {};
  const int result = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (result != 0) {
    // A missing entry, or a plain file standing where a folder on the way should be, gives the
    // default EntryInfo with kind none. Other errors are thrown, so a place that may not be looked
    // at is not reported as empty. When links are followed, a link to nothing also ends here.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw_errno("status of " + path.string());
  }
  EntryInfo entry;
  entry.kind = kind_of(info.st_mode);
  // Keeps the permission, set-id and sticky bits and drops the file type, which `kind` already
  // holds.
  entry.mode = info.st_mode & 07777;
  entry.size = static_cast<std::uint64_t>(info.st_size);
  entry.accessed = info.st_atim;
  entry.modified = info.st_mtim;
  entry.changed = info.st_ctim;
  entry.device = static_cast<std::uint64_t>(info.st_dev);
  entry.inode = static_cast<std::uint64_t>(info.st_ino);
  return entry;
}

bool FileSystem::make_directory(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Whatever stands there gives false, a file as well as a folder, and its mode is left alone.
    if (errno == EEXIST) return false;
    throw_errno("create folder " + folder.string());
  }
  // The umask may have taken bits away; the folder is the owner's alone.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_errno("open " + folder.string());
  const int result = ::fchmod(fd, 0700);
  const int code = errno;
  ::close(fd);
  if (result != 0) throw_code(code, "chmod " + folder.string());
  return true;
}

bool FileSystem::remove(const std::filesystem::path& path) {
  if (::remove(path.c_str()) == 0) return true;
  // Only a missing entry is quiet; a folder that still has entries throws.
  if (errno == ENOENT) return false;
  throw_errno("remove " + path.string());
}

void FileSystem::sync_directory(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno("open " + folder.string());
  // Syncing the folder makes its entries durable, such as a new name after a rename; syncing a
  // file alone does not promise that.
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

bool entry_exists(const std::filesystem::path& path, FileSystem& fs) { return entry_kind(path, fs) != EntryKind::none; }

EntryKind entry_kind(const std::filesystem::path& path, FileSystem& fs) { return fs.entry_info(path, false).kind; }

EntryKind followed_kind(const std::filesystem::path& path, FileSystem& fs) { return fs.entry_info(path, true).kind; }

bool remove_if_possible(const std::filesystem::path& path, FileSystem& fs) {
  try {
    return fs.remove(path);
  } catch (const std::system_error&) {
    // False therefore means either that nothing was there or that the removal failed.
    return false;
  }
}

void remove_tree(const std::filesystem::path& path, FileSystem& fs) {
  // Works from the bottom up, as a folder can be removed only once it is empty. Links are listed
  // as symlink, not directory, so they are removed themselves and their targets stay. A missing
  // path, or an entry that vanishes after the listing, raises no error.
  if (entry_kind(path, fs) == EntryKind::directory) {
    for (const FolderEntry& entry : fs.list_folder(path)) {
      if (entry.kind == EntryKind::directory) remove_tree(path / entry.name, fs);
      else fs.remove(path / entry.name);
    }
  }
  fs.remove(path);
}

namespace {

// `refuse_link` covers only the folder asked for; the recursion for parents passes false. For
// a/b/c where only a exists, the call for c first makes b and then c.
void make_folder(const std::filesystem::path& folder, bool refuse_link, FileSystem& files) {
  // An empty path means the current folder; mkdir and lstat would fail on an empty name.
  const std::filesystem::path path = folder.empty() ? std::filesystem::path(".") : folder;
  EntryKind kind = files.entry_info(path, false).kind;
  if (kind == EntryKind::symlink) {
    if (refuse_link) throw LinkedEntryError(path);
    kind = files.entry_info(path, true).kind;
    if (kind == EntryKind::none) throw LinkedEntryError(path);  // a link to nothing: not made through it
  }
  switch (kind) {
    case EntryKind::directory:
      return;
    case EntryKind::none:
      break;
    case EntryKind::symlink:
    case EntryKind::regular:
    case EntryKind::other:
      // Something other than a folder is in the way, directly or behind a followed link. The
      // symlink case is listed so that the switch names each kind.
      throw_code(ENOTDIR, "create folder " + path.string());
  }
  // Missing parents are made the same way; a parent that is a link (a home
  // folder moved to another disk) is the user's own and is followed.
  const std::filesystem::path parent = path.parent_path();
  // A one-part relative path has an empty parent and the root is its own parent; these two tests
  // end the climb there.
  if (!parent.empty() && parent != path && files.entry_info(parent, true).kind == EntryKind::none) {
    make_folder(parent, false, files);
  }
  // A false answer is not an error here: if another process made the folder since the check, the
  // aim is met.
  files.make_directory(path);
}

}  // namespace

void ensure_folder(const std::filesystem::path& folder, FileSystem& fs) { make_folder(folder, false, fs); }

void ensure_program_folder(const std::filesystem::path& folder, FileSystem& fs) { make_folder(folder, true, fs); }

std::vector<FolderEntry> FileSystem::list_folder(const std::filesystem::path& folder) {
  std::vector<FolderEntry> entries;
  // Owning the handle closes the folder on each way out, including the throws inside the loop.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return entries;
    throw_errno("list " + folder.string());
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    const struct dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0) throw_errno("list " + folder.string());
      break;
    }
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    FolderEntry entry{std::string(name), EntryKind::other};
    switch (item->d_type) {
      case DT_REG:
        entry.kind = EntryKind::regular;
        break;
      case DT_DIR:
        entry.kind = EntryKind::directory;
        break;
      case DT_LNK:
        entry.kind = EntryKind::symlink;
        break;
      case DT_UNKNOWN: {
        // Some file systems do not tell the kind in the listing.
        struct stat info {};
        if (::fstatat(::dirfd(dir.get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // gone since it was listed
          throw_errno("status of " + (folder / entry.name).string());
        }
        entry.kind = kind_of(info.st_mode);
        break;
      }
      // Devices, FIFOs and sockets keep the kind `other` set above.
      default:
        break;
    }
    entries.push_back(std::move(entry));
  }
  // readdir gives no particular order. Strings compare byte by byte, so "B" comes before "a" in
  // every locale.
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

std::vector<std::filesystem::path> sorted_entries(const std::filesystem::path& folder, FileSystem& fs) {
  std::vector<std::filesystem::path> paths;
  std::vector<FolderEntry> entries = fs.list_folder(folder);
  paths.reserve(entries.size());
  for (const FolderEntry& entry : entries) paths.push_back(folder / entry.name);
  return paths;
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  std::error_code ec;
  // Links are resolved in the part that exists and the remainder is appended in normalised form,
  // so a path not yet created works too.
  std::filesystem::path result = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
  // When resolving fails, as on a loop of links, the path is tidied as text only: "a/../b" becomes
  // "b" without asking whether a is a link.
  if (ec) return std::filesystem::absolute(path).lexically_normal();
  return result;
}

}  // namespace marrowkit::platform
