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
// flock on that file. A thread that asks again for a lock it already holds
// gets LockReentryError at once. Lock order of the program: state_lock, then
// at most one record's lock, then the decision store's lock; the recovery
// store's lock is innermost (quarantine and registration take it inside any
// store lock; nothing is locked inside it).
//
// Nothing here starts a thread or keeps store contents between calls.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/clock.h"
#include "marrowkit/json_io.h"

namespace marrowkit {

namespace fs = std::filesystem;

// A thread asked for a lock that it already holds.
class LockReentryError : public std::logic_error {
 public:
  explicit LockReentryError(const std::string& what) : std::logic_error(what) {}
};

// The records directory: MARROWKIT_DATA_DIR (a leading ~ expanded, made
// absolute, links resolved) when set and not empty, else the development
// tree's data/options. Computes only; creates nothing.
fs::path data_dir();

// The lock of one store file (which need not exist). Blocking, no time-out.
class [[nodiscard]] FileLock {
 public:
  explicit FileLock(const fs::path& store_path);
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
};

// `<folder>/.<name>.lock` for a store `<folder>/<name>`.
fs::path lock_file_path(const fs::path& store_path);
FileLock file_lock(const fs::path& store_path);
// The records-directory lock: file_lock of <data_directory>/.state.
FileLock state_lock(const fs::path& data_directory);

// Crash-safe replacement of `path` (parent created if missing). Takes no
// lock: the caller holds the store's lock. The file ends with mode 0600.
void atomic_write_bytes(const fs::path& path, std::string_view payload);
void atomic_write_text(const fs::path& path, std::string_view payload);
void atomic_write_json(const fs::path& path, const Json& payload);

// The parsed store, or `default_value` when the file is missing or damaged
// (damage is quarantined with a "corrupt_json" recovery issue first). Only
// operating-system failures reach the caller. Takes no lock.
Json safe_load_json(const fs::path& path, const Json& default_value,
                    boost::json::kind expected_type = boost::json::kind::object);

// Moves the file into <folder>/quarantine/, writes its sidecar note and
// registers the recovery issue. Returns the isolated file's path.
fs::path quarantine_file(const fs::path& path, std::string_view code, std::string_view message);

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
RecoveryIssue register_recovery_issue(std::string_view code, std::string_view record,
                                      std::string_view message,
                                      std::optional<std::string> quarantined_path = std::nullopt);
std::vector<RecoveryIssue> recovery_issues();
bool clear_recovery_issue(std::string_view issue_id);

// Byte copy (with modification time and permission bits) into
// <folder>/backups/files/<name>.<label>.<stamp>.bak, on disk when it returns.
// Nothing when the file does not exist.
std::optional<fs::path> backup_file(const fs::path& path, std::string_view label = "pre-migration");

// Malformed CSV rows isolated as CRLF CSV with a sidecar note and a
// "malformed_csv_rows" issue. Nothing when `rows` is empty. The file name
// carries `source_name` reduced to one safe file-name component; the note and
// the issue keep the original text.
using CsvRow = std::map<std::string, std::string>;
std::optional<fs::path> write_quarantined_csv_rows(std::string_view source_name,
                                                   const std::vector<std::string>& fieldnames,
                                                   const std::vector<CsvRow>& rows,
                                                   const fs::path& data_directory);

}  // namespace marrowkit
