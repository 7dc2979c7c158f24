#pragma once
// The journal of an import's placement, its put-back, and the recovery of an
// import that a crash cut off.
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
// Journal fields: `token` (32 lower-case hex digits), `phase`, `destinations`
// (the full paths of the record files the import places, sorted as text),
// `digests` (destination → SHA-256 of the record the import writes there, so
// that a recovery knows the import's own records), `audit_id` (the import
// audit the placement writes into the decision store), `started_at` (audit
// timestamp, for support) and, where the confirmation gives them, `kind`
// (the stage's mode, "transaction_history" or "current_state") and
// `source_name` (the stage's), which name the import in its recovery issue. Phases: "holding" (current
// records are being moved aside), "renaming" (new records are being renamed
// into place), "recorded" (every record is in place and the audit is
// written). Journals written before the audit id existed named their
// destinations as bare "wheel_<TICKER>.json" names; those are still read.
//
// put_back_import undoes a placement: held records go back over their
// destinations, records the import created go (once the renaming began), the
// temporaries are deleted and an emptied holding folder removed. The
// placement calls it when one of its own steps fails; the recovery calls it
// for a journal a crash left behind. The recovery is the more careful of the
// two, since records may have been changed between the crash and the next
// start: what stands where a held record is put back, and a record the
// import had placed without a held copy, is removed only when it is the
// import's own record unchanged (its digest is the journal's); anything else
// is isolated into <records>/quarantine/ with a recovery issue, never
// deleted. A clean put-back thus leaves the one import_interrupted notice.
//
// recover_interrupted_import puts an import back unless its journal says
// "recorded"; then only its holding folder is left to remove. Afterwards it
// sweeps what cut-off imports leave without a journal: staged records
// (.<file>.import-<token>) and the atomic writer's temporaries of those and
// of journals; and no placement runs meanwhile, since every placement holds
// the records-directory lock. Before it
// touches a record it removes the journal's audit from the decision store,
// so that no key or checksum answers "imported" for an import that was put
// back. A journal that cannot be read is isolated and its holding folder
// kept unless it is empty. Only wheel_*.json files directly inside the
// directory being recovered are followed: a destination elsewhere is ignored.
//
// recover_interrupted_work runs both recoveries in the program's order
// (restores first, then imports); every reading of all records, the
// start-up of the local service and an import confirmation run it before
// they look at records or audits.
//
// Locks: none of its own. The all-records wheel status calls the recovery
// right after the restore recovery, with the records-directory lock held;
// the placement holds the same lock. The decision store's lock is taken
// inside it, as the program's lock order has it.
//
// Seams: every function here works through the Env it is handed (its file
// system for the journal, the moves and removals, its clock for the stamps
// of what it isolates). The restore recovery that recover_interrupted_work
// runs first, and the decision store that remove_import_audit changes, go
// through the same Env.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"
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
// The record an interrupted import's issue names: "history import" or
// "current-state import" by its kind ("import" for a journal that does not
// say), then " of <source name>" when the journal names its source.
std::string import_issue_record(std::optional<std::string_view> kind, std::optional<std::string_view> source_name);

struct ImportJournal {
  std::string token;
  std::string started_at;
  std::string phase;
  std::vector<std::string> destinations;  // full paths of the record files, sorted
  std::map<std::string, std::string> digests = {};  // destination → SHA-256 of its new record
  std::optional<std::string> audit_id = std::nullopt;  // the audit this placement writes
  std::optional<std::string> kind = std::nullopt;      // the stage's mode
  std::optional<std::string> source_name = std::nullopt;

  Json to_json() const;
};

// A new token: 32 random lower-case hex digits.
std::string new_import_token();

fs::path import_journal_path(const fs::path& directory, std::string_view token);
fs::path import_holding_folder(const fs::path& directory, std::string_view token);
// <directory>/.<record file>.import-<token>
fs::path import_temporary_path(const fs::path& directory, std::string_view record_file,
                               std::string_view token);
// Writes (or rewrites) the journal with the atomic writer.
void write_import_journal(const fs::path& directory, const ImportJournal& journal,
                          const platform::Env& env);

// Who puts an import back: the placement itself after one of its steps
// failed (the records are exactly as it left them, so what it placed is
// deleted), or the recovery of a journal a crash left behind (what stands
// in the way is isolated, never deleted).
enum class PutBackBy { placement, recovery };

// put_back_import: for each destination (a full path inside `directory`,
// or a bare record file name): its held copy, when the holding folder has
// one, goes back over it; otherwise, once `renaming_begun`, a record standing
// there (one the import created) is removed. Every temporary of the token
// goes, and the holding folder once it is empty. Destinations that are not
// record files directly inside `directory` are passed over.
// `digests` (the journal's) tells the recovery which records are the
// import's own.
void put_back_import(const fs::path& directory, std::string_view token,
                     const std::vector<std::string>& destinations, bool renaming_begun,
                     PutBackBy by, const std::map<std::string, std::string>& digests,
                     const platform::Env& env);

// Removes the audit with this `audit_id` from the decision store's
// `import_audits`; the store is written only when it held one. True when
// one was removed.
bool remove_import_audit(std::string_view audit_id, const platform::Env& env);

// Finishes or puts back every interrupted import whose journal lies in
// `directory`, in name order. True when any journal was found. The caller
// holds the records-directory lock. A failure reaches the caller and leaves
// the journal for the next attempt.
bool recover_interrupted_import(const fs::path& directory, const platform::Env& env);

// Once an import of this kind and source is recorded, the issue of an
// interrupted one of the same (what a crash cut off has been recorded
// after all) is cleared. True when there was one.
bool resolve_interrupted_import(std::optional<std::string_view> kind, std::optional<std::string_view> source_name,
                                const platform::Env& env);

// Whether a journal of an import or of a restore lies in `directory`: work
// that a crash cut off (or, without the records-directory lock, one running
// now) waits for its recovery.
bool interrupted_work_present(const fs::path& directory, const platform::Env& env);

// Interrupted restores (storage/restore_journal.h; `product_directory` as
// there, the pinned one when nothing is given), then interrupted imports,
// finished or put back. The caller holds the records-directory lock.
void recover_interrupted_work(const fs::path& directory,
                              const std::optional<fs::path>& product_directory,
                              const platform::Env& env);

}  // namespace marrowkit::wheel
