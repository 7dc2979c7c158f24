#pragma once
// The journaled swap: how a group of files is put in place all or nothing,
// and how a swap that a crash cut off is finished or undone. The restore of
// a backup (restore_journal.h) and the confirmation of a history import
// (wheel/import_recovery.h) are both such swaps; they differ only in their
// names, their journal's fields and what they report.
//
// On disk, for one swap with token <token> (every name built by SwapNames):
//   <dir>/<journal prefix><token>.json     the journal, rewritten at each phase
//   <folder>/<holding prefix><token>/      current entries moved aside
//   <folder>/.<name><staged infix><token>  the new entry, written before it is renamed into place
//
// The swap runs: write the journal ("holding"), move each current entry into
// the holding folder, rewrite the journal ("renaming"), rename each staged
// entry into place, rewrite the journal with the swap's closing phase, then
// remove the holding folder and the journal.
//
// Recovery, for each journal in name order (the caller holds the lock that
// keeps swaps out):
//   * a swap that reached its closing phase is finished: its holding folder,
//     staged entries and journal are removed;
//   * any other is undone, destination by destination (undo_destination): a
//     held entry goes back in its place, isolating whatever stands there
//     ("recovery_displaced"); a destination that the swap placed without a
//     held copy is isolated ("recovery_unplaced"), never deleted, since a
//     change may have been recorded in it since the crash. Staged entries are
//     removed; a holding folder goes only once it is empty (drop_holding).
// Nothing here decides which destinations a journal may name: the caller
// confines them to its own folders before it passes them in.
//
// Usage (the import's recovery, in outline):
//   const SwapNames names{".import-journal-", ".import-previous-", ".import-"};
//   for (const fs::path& journal : find_swap_journals(dir, names)) {
//     SwapJournal read = read_swap_journal(journal);
//     if (read.gone) continue;
//     const std::string token = names.token_of(journal.filename().string());
//     const fs::path holding = names.holding(dir, token);
//     if (complete) { drop_holding(holding, true); remove_staged(dir, names, token); remove_entry(journal); continue; }
//     for (name : destinations)
//       undo_destination(dir / name, holding / name, phase == "renaming", DISPLACED_TAIL, UNPLACED_TAIL);
//     remove_staged(dir, names, token);
//     drop_holding(holding, false);
//     register_recovery_issue(...);
//     remove_entry(journal);
//   }

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"

namespace marrowkit::storage {

namespace fs = std::filesystem;

// Recovery issue of an entry isolated because a held entry was put back in
// its place (record: the entry's name).
inline constexpr std::string_view RECOVERY_DISPLACED_CODE = "recovery_displaced";
// Recovery issue of an entry that only the interrupted swap had put in place
// (no held copy to put back), isolated instead of deleted (record: the name).
inline constexpr std::string_view RECOVERY_UNPLACED_CODE = "recovery_unplaced";

struct SwapNames {
  std::string_view journal_prefix;
  std::string_view holding_prefix;
  std::string_view staged_infix;
  std::string_view journal_suffix = ".json";

  fs::path journal(const fs::path& directory, std::string_view token) const;
  fs::path holding(const fs::path& folder, std::string_view token) const;
  // <folder>/.<name><staged infix><token> beside `destination`.
  fs::path staged(const fs::path& destination, std::string_view token) const;
  // The token in a journal's file name (the part between prefix and suffix).
  std::string token_of(std::string_view journal_file_name) const;
};

// The journals in `directory` (entries that are not folders), sorted by name.
std::vector<fs::path> find_swap_journals(const fs::path& directory, const SwapNames& names);

struct SwapJournal {
  bool gone = false;                // removed meanwhile
  std::optional<JsonObject> object;  // nothing when it is not a readable JSON object
};
// An operating-system failure other than the file being gone reaches the caller.
SwapJournal read_swap_journal(const fs::path& path);

// Deletes an entry: a folder with all its contents (failures inside it
// ignored), a file or symbolic link unlinked; a missing entry is no error.
void remove_entry(const fs::path& path);

// Moves `held` back to `target`, isolating whatever stands there first
// ("recovery_displaced", message: the target's name followed by `displaced_tail`).
void put_back(const fs::path& held, const fs::path& target, std::string_view displaced_tail);

// Undoes one destination: its held copy put back when there is one; else,
// when `placed_by_swap`, an entry standing at the destination is isolated
// ("recovery_unplaced", message: its name followed by `unplaced_tail`).
void undo_destination(const fs::path& destination, const fs::path& held, bool placed_by_swap,
                      std::string_view displaced_tail, std::string_view unplaced_tail);

// Removes the staged entries of `token` in `folder`: names
// ".<name_prefix>...<staged infix><token>".
void remove_staged(const fs::path& folder, const SwapNames& names, std::string_view token,
                   std::string_view name_prefix = "");

// A finished swap's holding folder is removed with what it holds; an undone
// one's only when it is empty (held entries are never deleted unseen).
void drop_holding(const fs::path& holding, bool finished);

}  // namespace marrowkit::storage

namespace marrowkit { using namespace storage; }
