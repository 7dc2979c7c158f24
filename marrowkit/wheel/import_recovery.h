#pragma once
// Recovery of a history import that a crash cut off, and the journal that
// makes it possible.
//
// Import confirmation places the wheel records of one import all or nothing,
// under the records-directory lock, keeping a journal in the records
// directory while it does:
//
//   <records>/.import-journal-<token>.json      the journal
//   <records>/.import-previous-<token>/<file>   current records moved aside
//   <records>/.<file>.import-<token>            the new record, written before
//                                               it is renamed into place
//
// Journal fields: `token`, `started_at` (audit timestamp), `phase` and
// `destinations` (the record files the import places, as bare
// "wheel_<TICKER>.json" names). Phases: "holding" (current records are being
// moved aside), "renaming" (new records are being renamed into place),
// "recorded" (every record is in place and the audit is written).
//
// recover_interrupted_import puts an import back unless its journal says
// "recorded"; then only its holding folder is left to remove. Files it writes:
// held records moved back; anything standing where a held record is put back,
// and a record the import had placed without a held copy, is isolated into
// <records>/quarantine/ with a recovery issue, never deleted; temporaries, emptied holding folders and journals are removed; a
// journal that cannot be read is isolated and its holding folder kept unless
// it is empty. Only bare wheel_*.json names inside the directory being
// recovered are followed: a destination outside it is ignored.
//
// Locks: none of its own. The all-records wheel status calls it right after
// the restore recovery, with the records-directory lock held.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/wheel/messages.h"

namespace marrowkit::wheel {

namespace fs = std::filesystem;

inline constexpr std::string_view IMPORT_JOURNAL_PREFIX = ".import-journal-";
inline constexpr std::string_view IMPORT_JOURNAL_SUFFIX = ".json";
inline constexpr std::string_view IMPORT_HOLDING_PREFIX = ".import-previous-";
inline constexpr std::string_view IMPORT_TEMPORARY_INFIX = ".import-";

inline constexpr std::string_view IMPORT_PHASE_HOLDING = "holding";
inline constexpr std::string_view IMPORT_PHASE_RENAMING = "renaming";
inline constexpr std::string_view IMPORT_PHASE_RECORDED = "recorded";

inline constexpr std::string_view IMPORT_INTERRUPTED_CODE = "import_interrupted";
inline constexpr std::string_view IMPORT_ISSUE_RECORD = "history import";

struct ImportJournal {
  std::string token;
  std::string started_at;
  std::string phase;
  std::vector<std::string> destinations;  // bare wheel_<TICKER>.json names

  Json to_json() const;
};

fs::path import_journal_path(const fs::path& directory, std::string_view token);
fs::path import_holding_folder(const fs::path& directory, std::string_view token);
// <directory>/.<record file>.import-<token>
fs::path import_temporary_path(const fs::path& directory, std::string_view record_file,
                               std::string_view token);
// Writes (or rewrites) the journal with the atomic writer.
void write_import_journal(const fs::path& directory, const ImportJournal& journal);

// Finishes or puts back every interrupted import whose journal lies in
// `directory`, in name order. True when any journal was found. The caller
// holds the records-directory lock. A failure reaches the caller and leaves
// the journal for the next attempt.
bool recover_interrupted_import(const fs::path& directory);

}  // namespace marrowkit::wheel
