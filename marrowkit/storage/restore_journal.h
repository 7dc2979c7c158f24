#pragma once
// Restore journal and the recovery of an interrupted restore.
//
// A restore swaps the restored files into place all or nothing and keeps a
// hidden journal of its progress in the records directory while it does:
//
//   <records>/.restore-journal-<token>.json        the journal (one line of JSON)
//   <folder>/.<name>.restore-<token>               staged copy of a destination
//   <folder>/.restore-previous-<token>/            current entries moved aside
//
// <token> is 32 lowercase hexadecimal digits shared by everything of one
// restore. It is one journaled swap (journaled_swap.h) with these names. The swap itself (backup restore) writes the journal with
// write_restore_journal at each phase; recover_interrupted_restore finishes
// (phase "placed") or undoes (any other phase) a swap that a crash, a power
// loss or an incomplete rollback cut off.
//
// Files it writes: the journal (atomic writer); during recovery it moves held
// entries back, deletes staged copies, holding folders and journals, and
// removes what the undone swap had placed (where a held entry goes back, and
// where none was held) when it is the swap's own entry unchanged: its
// digest is the one the journal recorded for that destination. Anything else
// standing there is isolated into <folder>/quarantine/ with a recovery issue,
// never deleted; a clean put-back leaves only the restore_interrupted notice.
// It also sweeps what cut-off restores leave without a journal: staged
// copies (.<name>.restore-<token>) and the atomic writer's temporaries of
// those and of journals, in every folder it may follow (a restore runs
// under the records-directory lock, so none is live meanwhile).
//
// Safety of the recovery: the journal's folders and destinations are only
// followed inside the records directory being recovered and the product
// directory given to it (and its research/ folder); anything else a journal
// names is ignored, so a journal carried over from another machine or folder
// can never touch files elsewhere. A holding folder that still holds entries
// after the recovery is kept, never deleted unseen.
//
// Every file operation (the journal's writes, the recovery's moves,
// removals, isolations and its recovery issue) goes through the Env handed
// in.
//
// Locks: none of its own. recover_interrupted_restore runs under the caller's
// records-directory lock (the all-records wheel status), which also keeps it
// from running during a swap.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/journaled_swap.h"

namespace marrowkit::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view RESTORE_JOURNAL_PREFIX = ".restore-journal-";
inline constexpr std::string_view RESTORE_JOURNAL_SUFFIX = ".json";
inline constexpr std::string_view RESTORE_HOLDING_PREFIX = ".restore-previous-";
inline constexpr std::string_view RESTORE_STAGED_INFIX = ".restore-";

inline constexpr std::string_view RESTORE_PHASE_HOLDING = "holding";
inline constexpr std::string_view RESTORE_PHASE_RENAMING = "renaming";
inline constexpr std::string_view RESTORE_PHASE_PLACED = "placed";

// Recovery issue of an undone swap.
inline constexpr std::string_view RESTORE_INTERRUPTED_CODE = "restore_interrupted";
inline constexpr std::string_view RESTORE_ISSUE_RECORD = "backup restore";
// "...the copy made just before it (<file name>)." / "...just before it."
inline constexpr std::string_view RESTORE_INTERRUPTED_MESSAGE_HEAD =
    "A restore was cut off (quillmarrow or the computer stopped during it). Your records are "
    "back as they were before it; the backup you chose was not applied. Restore it again, or "
    "restore the copy made just before it";
// "<name>" + this.
inline constexpr std::string_view RESTORE_DISPLACED_MESSAGE_TAIL =
    " stood where a file from before an interrupted restore was put back, so it was isolated "
    "for recovery instead of being deleted.";
// An entry that only the interrupted swap had put in place (no held copy to
// put back) is isolated instead of being deleted ("recovery_unplaced",
// journaled_swap.h): the program may have written to it between the crash
// and the recovery (a single-ticker change does not run the recovery), and
// deleting it would lose that entry.
// "<name>" + this.
inline constexpr std::string_view RESTORE_UNPLACED_MESSAGE_TAIL =
    " had been put in place by a restore that was cut off, so it was isolated for recovery "
    "instead of being deleted, with anything recorded in it since. Your records are as they "
    "were before the restore; if something you recorded after it is missing, send the "
    "diagnostics from Help to support.";

// The restore_interrupted sentence, naming the pre-restore backup's file name
// when there is one.
std::string restore_interrupted_message(const std::optional<std::string>& pre_restore_backup);

struct RestoreJournal {
  std::string token;
  std::optional<std::string> pre_restore_backup;  // full path
  std::string started_at;                         // audit timestamp
  std::vector<std::string> parents;               // sorted, distinct full paths
  std::vector<std::string> destinations;          // full paths, in placing order
  std::map<std::string, std::string> digests;     // destination → entry_digest of its staged copy
  std::string phase;                              // holding | renaming | placed

  Json to_json() const;
};

// A new token: a random UUID without hyphens (32 lowercase hex digits).
std::string new_restore_token();
fs::path restore_journal_path(const fs::path& data_directory, std::string_view token);
// <folder>/.<name>.restore-<token> beside `destination`.
fs::path restore_staged_path(const fs::path& destination, std::string_view token);
// <folder>/.restore-previous-<token>/.
fs::path restore_holding_folder(const fs::path& folder, std::string_view token);
// The journal's text: one line, keys sorted, ", " and ": " separators,
// non-ASCII escaped, no final newline.
std::string restore_journal_text(const RestoreJournal& journal);
// Writes (or rewrites) the journal with the atomic writer.
void write_restore_journal(const fs::path& data_directory, const RestoreJournal& journal,
                           const platform::Env& env);

// Finishes or undoes every interrupted swap whose journal lies in the records
// directory, in name order. True when at least one journal was found. The
// caller holds the records-directory lock. `product_directory` is the product
// directory whose files a restore also places; only it (and its research/
// folder) and the records directory are followed. A failure reaches the
// caller and leaves the journal for the next attempt.
bool recover_interrupted_restore(const fs::path& data_directory,
                                 const std::optional<fs::path>& product_directory,
                                 const platform::Env& env);
// The same with the product directory the Env carries.
bool recover_interrupted_restore(const fs::path& data_directory, const platform::Env& env);

}  // namespace marrowkit::storage
