#pragma once
// Storage primitives: locks, crash-safe writes, safe reads with quarantine,
// recovery issues and per-file backups. Every store of the program is one
// JSON document read whole and written whole through these functions.
//
// Files it writes:
//   <folder>/.<name>.lock                      lock files (created empty, 0600, never deleted)
//   <folder>/.<name>.<random>.tmp              temporaries of a replacement (never outlive it)
//   <folder>/quarantine/<stamp>-<name>.corrupt (+ .corrupt.json sidecar)
//   <records>/quarantine/<stamp>-<source>-rows.csv (+ .csv.json sidecar)
//   <folder>/backups/files/<name>.<label>.<stamp>.bak
//   <records>/recovery/issues.json             the recovery-issue store
// A quarantine or backup target never replaces an existing file: it is
// created exclusively, with a "-2", "-3", ... suffix before the extension
// when the name is taken.
//
// Locks: file_lock = an in-process mutex per lock-file path plus an exclusive
// flock on that file, both taken inside a shared hold of the restore gate
// (restore_gate.h), so that no store lock is granted while a restore swaps
// files in. A thread that asks again for a lock it already holds
// gets LockReentryError at once. In a folder that refuses writes (EROFS,
// EACCES) the lock file is opened for reading, or, when it is missing, only
// the in-process mutex is taken: such a folder's stores can be read, and
// every write refuses at its own write. Lock order of the program: state_lock, then
// at most one record's lock, then the decision store's lock; the recovery
// store's lock is innermost (quarantine and registration take it inside any
// store lock; nothing is locked inside it).
//
// Nothing here starts a thread or keeps store contents between calls.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/restore_gate.h"

namespace marrowkit::storage {

namespace fs = std::filesystem;

// A thread asked for a lock that it already holds.
class LockReentryError : public std::logic_error, public KindedError {
 public:
  explicit LockReentryError(const std::string& what) : std::logic_error(what) {}
  const char* kind() const noexcept override { return "LockReentryError"; }
};

// Recovery issue codes registered here, and their sentences ({name} is a
// file name, {source} a CSV source name).
inline constexpr std::string_view CORRUPT_JSON_CODE = "corrupt_json";
inline constexpr std::string_view UNSUPPORTED_SCHEMA_CODE = "unsupported_schema";
inline constexpr std::string_view MALFORMED_CSV_ROWS_CODE = "malformed_csv_rows";
inline constexpr std::string_view CORRUPT_JSON_MESSAGE = "{name} could not be read and was isolated for recovery.";
inline constexpr std::string_view MALFORMED_CSV_ROWS_MESSAGE =
    "Some rows in {source} were isolated because they were malformed.";
// The recovery store itself, when it is of a version this program does not
// read (or has no list of issues): it is isolated, never overwritten.
inline constexpr std::string_view UNSUPPORTED_RECOVERY_STORE_MESSAGE =
    "{name} was written in a form this version of quillmarrow does not read and was isolated for recovery.";
// A store that is not a regular file, or larger than the smaller bound of a
// small store (versioned_store.h), is isolated under one of these
// ("corrupt_json"), never read or waited on.
inline constexpr std::string_view NOT_A_FILE_MESSAGE = "{name} is not a plain file and was isolated for recovery.";
// A store that is a symbolic link is never read through it: the link itself
// is isolated ("corrupt_json"), and what it points to is left untouched.
inline constexpr std::string_view LINKED_STORE_MESSAGE =
    "{name} is a link to another place, and quillmarrow does not follow links among its own files. The link "
    "itself was isolated for recovery; the place it points to was not read or changed. Put the plain file back "
    "in its place to use it again.";
inline constexpr std::string_view TOO_LARGE_MESSAGE =
    "{name} is larger than quillmarrow reads as one store and was isolated for recovery.";
// A store larger than MAX_READ_BYTES is neither read nor isolated: every
// read of it is refused with StoreTooLargeError (an UnreadableRecordError,
// so the local service answers it as a record it cannot open) and the file
// stays where it is, untouched. {size} is the file's size, {limit} the bound.
inline constexpr std::string_view TOO_LARGE_TO_OPEN_MESSAGE =
    "{name} is too large to open: it is {size}, and quillmarrow opens at most {limit} as one record. "
    "The file was left as it is; nothing in it was changed or lost.";
std::string too_large_to_open_message(std::string_view name, std::uint64_t size);
class StoreTooLargeError : public UnreadableRecordError {
 public:
  StoreTooLargeError(const fs::path& path, std::uint64_t size);
  std::uint64_t size() const noexcept { return size_; }
  const char* kind() const noexcept override { return "StoreTooLargeError"; }

 private:
  std::uint64_t size_;
};
std::string corrupt_json_message(std::string_view name);

// A link found where the program keeps a file or folder of its own (a lock
// file, quarantine/, backups/, recovery/) refuses what needed it with
// platform::LinkedEntryError (never followed, nothing changed). Before the
// error goes on, note_linked_entry logs `event=linked_entry_refused
// type=LinkedEntryError` (no path) and registers a "linked_entry" recovery
// issue: record = the link's own name, message = the error's sentence, which
// names the link's path. Never throws; a registration that fails (the
// recovery store's own folder or lock is the link) is logged.
inline constexpr std::string_view LINKED_ENTRY_CODE = "linked_entry";
inline constexpr std::string_view LINKED_ENTRY_EVENT = "linked_entry_refused";
inline constexpr std::string_view LINKED_ENTRY_UNREGISTERED_EVENT = "linked_entry_issue_unregistered";
void note_linked_entry(const platform::LinkedEntryError& error, const platform::Env& env) noexcept;
std::string unreadable_file_message(std::string_view name, const platform::UnreadableFileError& error);
std::string malformed_csv_rows_message(std::string_view source);


// A write that the operating system refused for a cause the user can act
// on, and its sentence: a full disk (ENOSPC, EDQUOT), a read-only disk or
// folder (EROFS), a folder this user may not write (EACCES, EPERM). The
// Recovery screen has nothing to show for these, so the sentence says what
// to do. nullopt for any other failure.
enum class WriteFailureCause { disk_full, read_only, not_writable };
inline constexpr std::string_view DISK_FULL_MESSAGE =
    "The disk is full, so quillmarrow could not write to it. Your records are as they were before. Free some "
    "space on the disk that holds quillmarrow's folder, then try again.";
inline constexpr std::string_view READ_ONLY_FOLDER_MESSAGE =
    "The records folder is read-only, so quillmarrow could not write to it and changed nothing. Your records can "
    "still be viewed. Make the disk or folder writable again, then try again.";
inline constexpr std::string_view UNWRITABLE_FOLDER_MESSAGE =
    "Your user account may not write to the records folder, so quillmarrow could not write to it and changed "
    "nothing. Your records can still be viewed. Give your account write permission on the folder, then try "
    "again.";
std::optional<WriteFailureCause> write_failure_cause(const std::system_error& error);
// "disk_full", "read_only", "not_writable" (for log lines).
std::string_view write_failure_cause_name(WriteFailureCause cause);
std::string_view write_failure_message(WriteFailureCause cause);

// The lock of one store file (which need not exist). Blocking, no time-out.
// Creates the store's folder when missing. Released by the thread that took
// it, when the scope ends (also by an exception).
class [[nodiscard]] FileLock {
 public:
  explicit FileLock(const fs::path& store_path, const platform::Env& env);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  const fs::path& lock_path() const { return lock_path_; }

 private:
  fs::path lock_path_;
  int fd_ = -1;
  void* mutex_ = nullptr;  // the in-process mutex of lock_path_
  bool gate_ = false;      // a shared hold of the restore gate is counted for this lock
};

// `<folder>/.<name>.lock` for a store `<folder>/<name>`.
fs::path lock_file_path(const fs::path& store_path);
FileLock file_lock(const fs::path& store_path, const platform::Env& env);
// The records-directory lock: file_lock of <data_directory>/.state.
FileLock state_lock(const fs::path& data_directory, const platform::Env& env);

// Crash-safe replacement of `path` (parent created if missing). Takes no
// lock: the caller holds the store's lock. The file ends with mode 0600.
// A rename refused with access denied (EACCES/EPERM) is tried four more
// times, 0.05, 0.1, 0.2 and 0.4 s apart (env's clock); any other
// failure reaches the caller at once. On failure the target is untouched
// and the temporary file is gone. atomic_write_text refuses text that is not
// UTF-8 (InvalidValueError), atomic_write_json a value whose strings are not.
//
// Every function here works through the Env it is given: its file system
// for every file operation, its clock for the waits between retries and the
// quarantine, backup and issue stamps.
void atomic_write_bytes(const fs::path& path, std::string_view payload,
                        const platform::Env& env);
// The same for a text held in pieces, written one after the other into the
// same temporary file (a long text that is mostly kept pieces of an earlier
// one is not put together in memory first).
void atomic_write_pieces(const fs::path& path, std::span<const std::string_view> pieces,
                         const platform::Env& env);
void atomic_write_text(const fs::path& path, std::string_view payload,
                       const platform::Env& env);
void atomic_write_json(const fs::path& path, const Json& payload, const platform::Env& env);
// The same for a text made a piece at a time: `write` appends the text to
// the buffer it is given and hands the pieces it has made so far to the
// sink whenever it likes (emptying the buffer after each); what the buffer
// holds at the end is the last piece. A text handed over in pieces is never
// held whole.
using TextWriter = std::function<void(std::string& buffer, const core::TextSink& sink)>;
void atomic_write_written(const fs::path& path, const TextWriter& write, const platform::Env& env);

// The parsed store, or `default_value` when the file is missing or damaged
// (damage is quarantined with a "corrupt_json" recovery issue first; so is
// anything that is not a regular file). A file of more than MAX_READ_BYTES
// throws StoreTooLargeError and is left where it is. Otherwise only
// operating-system failures reach the caller (a failing read is tried three
// more times, 0.05, 0.1 and 0.2 s apart). Takes no lock. An expected type of
// int64, uint64 or double accepts any number. The parsed value is built in
// `storage` (the default: the heap).
Json safe_load_json(const fs::path& path, const Json& default_value, boost::json::kind expected_type,
                    boost::json::storage_ptr storage, const platform::Env& env);

// safe_load_json in two halves, for a reader that keeps what it parsed and
// reads the bytes first to see whether they changed. The bytes of the store
// into `out` (its content replaced, its capacity reused), false when the file
// is missing; a file that is not regular or too large is quarantined as
// safe_load_json quarantines it, and answers false too.
bool read_store_bytes_into(const fs::path& path, std::string& out,
                           const platform::Env& env);
// Those bytes, read from `path`, parsed into `storage`; or `default_value`
// when they are not a store of the expected type (the file is quarantined).
Json parse_store_bytes(const fs::path& path, std::string_view bytes, const Json& default_value,
                       boost::json::kind expected_type, boost::json::storage_ptr storage,
                       const platform::Env& env);

// The bytes of a store, or nothing when it is missing (a failing read is
// tried three more times, 0.05, 0.1 and 0.2 s apart). Takes no lock. A file
// that is not regular throws UnreadableFileError at once, one larger than
// MAX_READ_BYTES StoreTooLargeError.
std::optional<std::string> read_store_bytes(const fs::path& path, const platform::Env& env);

// Whether the file at `path` is a regular file holding exactly the bytes of
// `pieces`, one after the other: read a chunk at a time and compared, never
// read whole into memory. False on any failure to open or read it (a caller
// that then needs the bytes reads them with read_store_bytes_into, which
// reports what went wrong). Takes no lock; changes nothing.
bool store_holds(const fs::path& path, std::span<const std::string_view> pieces,
                 const platform::Env& env);

// Moves the file into <folder>/quarantine/, writes its sidecar note and
// registers the recovery issue (record = the file's name). Returns the
// isolated file's absolute path. Takes the recovery store's lock.
fs::path quarantine_file(const fs::path& path, std::string_view code, std::string_view message,
                         const platform::Env& env);
// The same without registering the issue (for the recovery store itself,
// whose lock the registration would take again).
fs::path isolate_file(const fs::path& path, std::string_view code, std::string_view message,
                      const platform::Env& env);

struct RecoveryIssue {
  std::string id;  // first 16 hex digits of sha256("<code>:<record>")
  std::string code;
  std::string record;
  std::string message;
  std::optional<std::string> quarantined_path;
  std::string detected_at;

  Json to_json() const;
};

std::string recovery_issue_id(std::string_view code, std::string_view record);
// Each of these takes the recovery store's lock, reads the store fresh and
// writes it back when it changed. A store that cannot be parsed, is of
// another version or has no list of issues is never overwritten: it is moved
// to recovery/quarantine/ with a sidecar note and a "corrupt_json" or
// "unsupported_schema" issue for it opens a fresh list.
RecoveryIssue register_recovery_issue(std::string_view code, std::string_view record, std::string_view message,
                                      std::optional<std::string> quarantined_path, const platform::Env& env);
std::vector<RecoveryIssue> recovery_issues(const platform::Env& env);
bool clear_recovery_issue(std::string_view issue_id, const platform::Env& env);

// Byte copy (with modification time and permission bits) into
// <folder>/backups/files/<name>.<label>.<stamp>.bak, on disk when it returns.
// Nothing when the file does not exist.
std::optional<fs::path> backup_file(const fs::path& path, std::string_view label, const platform::Env& env);

// Malformed CSV rows isolated as CRLF CSV with a sidecar note and a
// "malformed_csv_rows" issue. Nothing when `rows` is empty. The file name
// carries `source_name` reduced to one safe file-name component; the note and
// the issue keep the original text.
using CsvRow = std::map<std::string, std::string>;
std::optional<fs::path> write_quarantined_csv_rows(std::string_view source_name,
                                                   const std::vector<std::string>& fieldnames,
                                                   const std::vector<CsvRow>& rows, const fs::path& data_directory,
                                                   const platform::Env& env);

}  // namespace marrowkit::storage
