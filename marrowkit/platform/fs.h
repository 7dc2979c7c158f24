#pragma once
// The file-system seam: every operation through which stores are listed, read,
// replaced, locked, isolated and backed up (storage/ is its main caller).
// Production uses the real calls (system_file_system(), what an Env of
// seams.h carries). Tests hand in a FileSystem that fails on demand (root
// ignores read-only folders, so permissions cannot simulate a full disk or a
// held file) through the Env a component or a storage call takes; there is
// no file system of the process to install. Failures are std::system_error
// with the errno of the operation, except the two refusals below.
//
// Folders made through it are 0700 and the files the program creates 0600,
// whatever the umask. Reads take only regular files, checked on the open
// descriptor (a FIFO is opened without waiting, a device is never read), and
// at most MAX_READ_BYTES; a store's read (Links::refuse) is opened with
// O_NOFOLLOW and never goes through a symbolic link.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/errors.h"

namespace marrowkit::platform {

// The most any read of a store takes.
inline constexpr std::uint64_t MAX_READ_BYTES = std::uint64_t{1} << 30;

// A file that is not read: not a regular file (a FIFO, a device, a folder),
// larger than the reader takes, or a symbolic link where links are refused.
class UnreadableFileError : public std::runtime_error, public KindedError {
 public:
  enum class Reason { not_regular, too_large, link };
  UnreadableFileError(Reason reason, const std::string& what) : std::runtime_error(what), reason_(reason) {}
  const char* kind() const noexcept override { return "UnreadableFileError"; }
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// A folder or file of the program (a store's folder, quarantine/, a lock
// file, a temporary) that is a symbolic link: refused, never followed.
class LinkedEntryError : public std::runtime_error, public KindedError {
 public:
  explicit LinkedEntryError(const std::filesystem::path& entry);
  const char* kind() const noexcept override { return "LinkedEntryError"; }
  // The record that needed it is refused, the sentence naming the link.
  ErrorKind failure_kind() const noexcept override { return ErrorKind::conflict; }
  // The entry that is a link.
  const std::filesystem::path& entry() const noexcept { return entry_; }

 private:
  std::filesystem::path entry_;
};
inline constexpr std::string_view LINKED_ENTRY_MESSAGE =
    "{path} is a link to another place. quillmarrow does not follow links among its own folders and files and "
    "changed nothing; put a plain folder or file in place of the link.";

enum class EntryKind { none, regular, directory, symlink, other };

struct EntryInfo {
  EntryKind kind = EntryKind::none;
  mode_t mode = 0;  // permission bits
  std::uint64_t size = 0;
  struct timespec accessed {};
  struct timespec modified {};
  struct timespec changed {};  // any change of the file, its contents or its metadata; never set back
  std::uint64_t device = 0;  // with `inode`, which file this is: a rename over it makes another
  std::uint64_t inode = 0;
};

// One entry of a folder's listing: its name and what it is, links not
// followed.
struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::none;
};

// Whether two looks at a regular file found it as it was: the same file (device
// and inode), size, modification and change times.
bool same_file_state(const EntryInfo& a, const EntryInfo& b);
// Whether `entry`, taken at `taken_at` just before the file's bytes were read,
// vouches for those bytes for as long as the file's state stays `entry`: its
// times lie so far before `taken_at` (FILE_TIME_MARGIN_NS, well past the
// coarseness of file times) that any later change of the file, which stamps
// its change time with the time of the change, moves it. A file changed
// within that margin of being read is compared by its bytes.
inline constexpr std::int64_t FILE_TIME_MARGIN_NS = 2'000'000'000;
bool vouches_for_bytes(const EntryInfo& entry, std::int64_t taken_at_ns);

// Whether a read goes through a symbolic link at the path's last part. The
// stores refuse links (a record that is a link is never read through it);
// files the user names (an import file) or the program ships are followed.
enum class Links { follow, refuse };

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Whole file as bytes into `out` (its content replaced, its capacity reused,
  // so a reader that keeps one buffer does not fault in fresh pages for
  // every read). A missing file throws std::system_error with ENOENT; a file
  // that is not regular or holds more than MAX_READ_BYTES throws
  // UnreadableFileError without being read, and so does a link with
  // Links::refuse (opened with O_NOFOLLOW, so never followed).
  virtual void read_file_into(const std::filesystem::path& path, std::string& out, Links links);
  // open(2): the descriptor, or std::system_error. Callers pass O_NOFOLLOW
  // and O_EXCL where a link must not be followed or the file must be new.
  virtual int open(const std::filesystem::path& path, int flags, mode_t mode = 0);
  // fchmod(2) and futimens(2) of an open descriptor.
  virtual void set_mode(int fd, mode_t mode, const std::filesystem::path& path);
  virtual void set_times(int fd, const struct timespec times[2], const std::filesystem::path& path);
  // stat(2) (following links) or lstat(2); kind none when nothing is there.
  virtual EntryInfo entry_info(const std::filesystem::path& path, bool follow_links);
  // mkdir(2) of one folder with mode 0700 (set again after, against the
  // umask). False when something already stands there.
  virtual bool make_directory(const std::filesystem::path& folder);
  // Removes a file, a link or an empty folder (remove(3)). False when nothing was there.
  virtual bool remove(const std::filesystem::path& path);
  // The entries of a folder ("." and ".." left out) sorted by name, byte by
  // byte. A folder that is not there (nor a folder on its way) lists empty;
  // any other failure, on opening or part-way, throws std::system_error, so
  // a folder that cannot be read is never taken for an empty one.
  virtual std::vector<FolderEntry> list_folder(const std::filesystem::path& folder);
  // The same into a new string.
  std::string read_file(const std::filesystem::path& path, Links links = Links::follow);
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
  // The wall clock file times are stamped with, in nanoseconds since the
  // epoch (never the program's injectable clock).
  virtual std::int64_t file_clock_ns();
};

// The real calls (what `system_env()` hands in).
FileSystem& system_file_system();

// Each helper below works through `fs` (the real calls when none is given).
//
// Whether anything (a file, folder or link) stands at `path`; an error other
// than "not there" is thrown as std::system_error.
bool entry_exists(const std::filesystem::path& path, FileSystem& fs = system_file_system());
// What stands at `path`, links not followed.
EntryKind entry_kind(const std::filesystem::path& path, FileSystem& fs = system_file_system());
// What stands at `path` with links followed: none for a link to nothing.
EntryKind followed_kind(const std::filesystem::path& path, FileSystem& fs);
// Removes a file, a link or an empty folder as housekeeping that a later
// round does again: a failure is left unsaid. Whether something was removed.
bool remove_if_possible(const std::filesystem::path& path, FileSystem& fs);
// Removes `path` and, where it is a folder, everything in it; links are
// removed, never followed. The first failure is thrown.
void remove_tree(const std::filesystem::path& path, FileSystem& fs);
// Creates `folder` and its missing parents, each 0700; one that is there
// already (also through a link the user made) is left as it is.
void ensure_folder(const std::filesystem::path& folder, FileSystem& fs = system_file_system());
// The same for a folder that only the program makes and uses (quarantine/,
// backups/, recovery/): one that is a symbolic link is refused with
// LinkedEntryError, changing nothing.
void ensure_program_folder(const std::filesystem::path& folder, FileSystem& fs = system_file_system());
// The paths of the entries of a folder, as `list_folder` of `fs` lists them.
std::vector<std::filesystem::path> sorted_entries(const std::filesystem::path& folder, FileSystem& fs);
// The absolute, normalised form of a path with the links of its existing part
// resolved, for comparing locations.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// Whether a failure is the folder refusing to be written: a read-only file
// system (EROFS) or one this user may not write (EACCES, EPERM).
bool write_refused(const std::system_error& error);
// Whether a failure is the disk (or the user's quota) being full.
bool out_of_space(const std::system_error& error);

// Throws std::system_error for the current errno, naming the operation.
[[noreturn]] void throw_errno(const std::string& what);

}  // namespace marrowkit::platform
