#pragma once
// Backup archives of all the user's state, and the guarded restore.
//
// One zip archive (libzip, every member deflated, names with forward
// slashes) carries everything: `manifest.json` first, then
// `data/<path>` for every regular file of the records directory (sorted by
// path; not backups/, recovery/, quarantine/, lock files or the sample
// workspace's wheel records), `product/<name>` for every `.json` file
// directly in the product directory (sorted), and
// `product/research/ledger.json` when the research ledger exists.
//
// Files it writes:
//   <product>/exports/quillmarrow-backup-<YYYYMMDDTHHMMSSZ>.zip        an export
//   <product>/backups/startup/quillmarrow-startup-<stamp>.zip          start-up backups (trimmed)
//   <product>/backups/pre-restore/quillmarrow-pre-restore-<stamp>.zip  before each restore (7 kept)
//   <product>/restore-uploads/<uuid>.zip                               an upload, while its restore runs
//   $TMPDIR/quillmarrow-restore-XXXXXX/                                 staging, removed after every attempt
// Each archive is written whole beside its name and renamed into place.
//
// A restore proves the archive first (size, member count, declared and
// per-member expansion, safe names, free space, manifest, then every
// member unpacked into staging with its inflated bytes capped at its
// declared size, then the staged records and research ledger read), and
// only then touches anything: a refusal is a BackupRefused whose message
// says why, and nothing has changed (no pre-restore archive, no staging
// folder, the same tree). Then, holding the restore gate exclusive, the
// records-directory lock and inside it the decision store's lock, it writes
// a pre-restore archive and swaps the restored files in all or nothing under
// the restore journal (restore_journal.h): every entry of the records
// directory but backups/, recovery/, quarantine/ and hidden names is
// replaced, and the product files the backup holds. A failed swap is rolled
// back before its error reaches the caller; a rollback that cannot move
// everything back raises RestoreIncomplete and leaves the journal for the
// next start's recovery. Sample-tagged records are never archived, so a
// restore discards them by design.
//
// Each entry point works through the Env it is handed: every file it reads, writes, unpacks, moves and removes goes
// through its file system, and the manifest's, journal's and result's stamps
// and the archive names come from its clock. The restore journal's own
// writes (restore_journal.h) go through it too.
//
// Usage:
//   fs::path archive = create_backup_archive(records_dir(env), product_dir(env));
//   RestoreResult result = restore_backup_archive(upload, records_dir(env), product_dir(env),
//                                                 wheel::validate_restored_record);

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::storage {

namespace fs = std::filesystem;

inline constexpr int BACKUP_SCHEMA_VERSION = 1;
inline constexpr std::string_view BACKUP_PRODUCT = "quillmarrow";
inline constexpr int DEFAULT_BACKUP_RETENTION = 7;
inline constexpr int PRE_RESTORE_RETENTION = 7;
inline constexpr std::uint64_t MAX_RESTORE_BYTES = 52428800;
inline constexpr std::uint64_t MAX_RESTORE_ENTRIES = 500;
inline constexpr std::uint64_t MAX_RESTORE_EXPANDED = 2147483648ull;
inline constexpr std::uint64_t MAX_RESTORE_RATIO = 400;
inline constexpr std::uint64_t RATIO_CHECKED_ABOVE = 1048576;

inline constexpr std::string_view BACKUP_TOO_LARGE_MESSAGE = "Backup is too large to restore.";
inline constexpr std::string_view BACKUP_NOT_ZIP_MESSAGE =
    "This file is not a quillmarrow backup: it is not a zip archive.";
inline constexpr std::string_view BACKUP_TOO_MANY_FILES_MESSAGE = "Backup contains too many files.";
inline constexpr std::string_view BACKUP_EXPANDS_TOO_FAR_MESSAGE = "Backup expands beyond the safe restore limit.";
inline constexpr std::string_view BACKUP_UNSAFE_PATH_MESSAGE = "Backup contains an unsafe path.";
inline constexpr std::string_view BACKUP_MEMBER_RATIO_MESSAGE =
    "Backup has a file that expands too far; it is not a quillmarrow backup.";
inline constexpr std::string_view BACKUP_NO_SPACE_MESSAGE =
    "There is not enough free disk space to restore this backup.";
inline constexpr std::string_view BACKUP_MANIFEST_MESSAGE = "Backup manifest is missing or invalid.";
inline constexpr std::string_view BACKUP_VERSION_MESSAGE =
    "Backup version is not supported: it was made by a newer or unknown version of the app.";
inline constexpr std::string_view BACKUP_PRODUCT_MESSAGE = "Backup product is not supported.";
inline constexpr std::string_view BACKUP_ZIP_FEATURE_MESSAGE = "This backup uses a zip feature the app cannot read.";
inline constexpr std::string_view BACKUP_DAMAGED_MESSAGE = "This backup is damaged: part of it cannot be unpacked.";
// "<name>" + these.
inline constexpr std::string_view BACKUP_NOT_JSON_TAIL = " in the backup is not readable JSON.";
inline constexpr std::string_view BACKUP_NOT_WHEEL_TAIL = " is not a versioned wheel record.";
inline constexpr std::string_view BACKUP_NOT_CRYPTO_TAIL = " is not a versioned crypto record.";
// "<name> in the backup is damaged: <reason>."
inline constexpr std::string_view BACKUP_DAMAGED_RECORD_INFIX = " in the backup is damaged: ";
inline constexpr std::string_view BACKUP_JOURNAL_MESSAGE = "journal.json is not a versioned journal.";
inline constexpr std::string_view BACKUP_DECISION_STORE_MESSAGE =
    "decision_desk.json is not a versioned decision store.";
inline constexpr std::string_view BACKUP_RESEARCH_MESSAGE = "Research ledger is not a supported versioned record.";
// "Research ledger <key> collection is invalid."
inline constexpr std::string_view BACKUP_RESEARCH_COLLECTION_HEAD = "Research ledger ";
inline constexpr std::string_view BACKUP_RESEARCH_COLLECTION_TAIL = " collection is invalid.";
inline constexpr std::string_view BACKUP_RESEARCH_AUDIT_MESSAGE = "Research ledger audit collection is invalid.";

inline constexpr std::string_view RESTORE_INCOMPLETE_CODE = "restore_incomplete";
// "...some records could not be put back (<detail>). A full copy ..."
inline constexpr std::string_view RESTORE_INCOMPLETE_MESSAGE_HEAD =
    "A restore stopped part-way and some records could not be put back (";
inline constexpr std::string_view RESTORE_INCOMPLETE_MESSAGE_TAIL =
    "). A full copy from just before the restore is the pre-restore backup; restore it to go back.";

// The chosen file cannot be restored; the message says why; nothing changed.
class BackupRefused : public InvalidValueError {
 public:
  explicit BackupRefused(const std::string& message) : InvalidValueError(message) {}
  const char* kind() const noexcept override { return "BackupRefused"; }
};

// A failed restore whose rollback left some current files in holding folders:
// "<n> file(s) could not be moved back; they are kept in <folders>".
class RestoreIncomplete : public std::system_error, public KindedError {
 public:
  explicit RestoreIncomplete(const std::string& message)
      : std::system_error(std::make_error_code(std::errc::io_error)), message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const char* kind() const noexcept override { return "RestoreIncomplete"; }

 private:
  std::string message_;
};

// A file of the current state that an archive leaves out, because it cannot
// be read as one (larger than a read takes): its member name
// ("data/wheel_BIG.json"), the short kind written in the manifest's
// `unreadable` list ("too_large", "not_a_file"), and the sentence that tells
// the user (the file stays where it is, unchanged).
struct LeftOutFile {
  std::string file;
  std::string error;
  std::string message;
};

// A written archive and what it left out.
struct BackupArchive {
  fs::path path;
  std::vector<LeftOutFile> left_out;
  // Set by download_backup_archive only: the archive's bytes, and whether
  // they were also kept at `path`.
  std::string bytes;
  bool kept = true;
};

inline constexpr std::string_view NOT_A_FILE_LEFT_OUT_MESSAGE =
    "{name} is not a plain file, so it was left out of the backup; it stays where it is.";
std::string not_a_file_left_out_message(std::string_view name);

// Checks one staged wheel record (the wheel ledger's validate_restored_record):
// throws InvalidValueError (a FinancialValidationError) with the reason.
using RestoredRecordCheck = std::function<void(const Json&)>;

struct RestoreResult {
  std::string pre_restore_backup;  // full path
  std::string restored_at;         // audit timestamp
  Json before;                     // counts of the state before the swap
  Json after;                      // and after

  // {restored: true, pre_restore_backup, restored_at, summary: {before, after, changes}}
  Json to_json() const;
};

// The manifest's text (keys in their fixed order, two-space indent, non-ASCII
// escaped, final newline) for the given research ledger bytes (nothing: absent).
std::string backup_manifest_text(const fs::path& data_directory, const fs::path& product_directory,
                                 const std::optional<std::string>& research_ledger, std::string_view created_at);

// Writes an archive of the current state to `destination` (an export under
// <product>/exports/ when none is given) and returns its path. Takes no lock.
// Every file must be read: one too large to read refuses the archive with
// StoreTooLargeError (that record's sentence), so that the archive taken
// before a restore holds every record the restore moves aside.
fs::path create_backup_archive(const fs::path& data_directory, const fs::path& product_directory,
                               const std::optional<fs::path>& destination,
                               const platform::Env& env);

// The same for an export or a start-up backup, which leaves out a file too
// large to read and names it in the manifest's `unreadable` list and in the
// answer; the rest is archived.
BackupArchive export_backup_archive(const fs::path& data_directory, const fs::path& product_directory,
                                    const std::optional<fs::path>& destination,
                                    const platform::Env& env);

// The export a user downloads: as export_backup_archive under
// <product>/exports/, with the archive's bytes in the answer. A folder that
// refuses the write (a full disk, a read-only or unwritable folder) does not
// keep the user from the records: the bytes are handed over all the same,
// with `kept` false and nothing written.
BackupArchive download_backup_archive(const fs::path& data_directory, const fs::path& product_directory,
                                      const platform::Env& env);

// A start-up backup (what cannot be read left out, as an export does), then the start-up folder trimmed to the newest
// `retention` archives (at least one). Nothing when there is nothing to back
// up (no visible regular file directly in the records directory, no
// settings.json and no research ledger).
std::optional<fs::path> create_startup_backup(const fs::path& data_directory, const fs::path& product_directory,
                                              int retention,
                                              const platform::Env& env);

// Restores the archive all or nothing (header comment). Throws BackupRefused,
// RestoreIncomplete or std::system_error. `check_record` examines every
// staged wheel record; `check_research`, when given, the staged research
// ledger once it passed the shape checks (an InvalidValueError from either
// refuses the backup as "<name> in the backup is damaged: <reason>.").
RestoreResult restore_backup_archive(const fs::path& archive_path, const fs::path& data_directory,
                                     const fs::path& product_directory, const RestoredRecordCheck& check_record,
                                     const RestoredRecordCheck& check_research,
                                     const platform::Env& env);

// <product>/restore-uploads/<random UUID>.zip holding `payload`, written
// with the atomic writer. The caller removes it after the restore.
fs::path unique_temporary_archive(const fs::path& product_directory, std::string_view payload,
                                  const platform::Env& env);

// The counts of a state: {wheel_positions, open_options, journal: {open,
// closed}, crypto_holdings}. Reads only; unreadable files count nothing.
Json count_restorable_state(const fs::path& data_directory, const platform::Env& env);

}  // namespace marrowkit::storage
