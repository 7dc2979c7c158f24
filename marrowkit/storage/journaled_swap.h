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
//     held entry goes back in its place, and a destination that the swap
//     placed without a held copy goes. What stands in the way is the swap's
//     own entry when its content digest (entry_digest) is the one the journal
//     recorded for that destination, or the held entry's: that is removed,
//     since putting it back is clean. Anything else (a change recorded in it
//     since the crash) is isolated instead, never deleted: "recovery_displaced"
//     where a held entry goes back, "recovery_unplaced" where none was held.
//     Staged entries are removed; a holding folder goes only once it is empty
//     (drop_holding).
//   * leftovers that no journal names any more (staged entries and the
//     writers' temporaries of a swap cut off before or after its journal, and
//     the temporaries of journals) are swept (sweep_swap_leftovers).
// Nothing here decides which destinations a journal may name: the caller
// confines them to its own folders before it passes them in.
//
// Every function works through the Env it is given (its file system; its
// clock for the stamps of what it isolates).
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
//       undo_destination(dir / name, holding / name, phase == "renaming", DISPLACED_TAIL, UNPLACED_TAIL,
//                        digests[name]);
//     remove_staged(dir, names, token);
//     drop_holding(holding, false);
//     register_recovery_issue(...);
//     remove_entry(journal);
//   }
//   sweep_swap_leftovers(dir, names);

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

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
std::vector<fs::path> find_swap_journals(const fs::path& directory, const SwapNames& names,
                                        const platform::Env& env);

struct SwapJournal {
  bool gone = false;                // removed meanwhile
  std::optional<JsonObject> object;  // nothing when it is not a readable JSON object
};
// An operating-system failure other than the file being gone reaches the caller.
SwapJournal read_swap_journal(const fs::path& path, const platform::Env& env);

// Deletes an entry: a folder with all its contents (failures inside it
// ignored), a file or symbolic link unlinked; a missing entry is no error.
void remove_entry(const fs::path& path, const platform::Env& env);

// The content digest of an entry: the SHA-256 (hex) of a file's bytes; for a
// folder "tree:" and the SHA-256 of its entries' names and digests in name
// order; for a symbolic link "link:" and its target; "other" for anything
// else; empty when nothing stands there.
std::string entry_digest(const fs::path& path, const platform::Env& env);

// Moves `held` back to `target`. Whatever stands there first is removed when
// its digest is `placed_digest` (the swap's own entry; empty: unknown) or the
// held entry's, and isolated otherwise ("recovery_displaced", message: the
// target's name followed by `displaced_tail`).
void put_back(const fs::path& held, const fs::path& target, std::string_view displaced_tail,
              std::string_view placed_digest, const platform::Env& env);

// Undoes one destination: its held copy put back when there is one (put_back);
// else, when `placed_by_swap`, an entry standing at the destination is
// removed when its digest is `placed_digest`, and otherwise isolated
// ("recovery_unplaced", message: its name followed by `unplaced_tail`).
void undo_destination(const fs::path& destination, const fs::path& held, bool placed_by_swap,
                      std::string_view displaced_tail, std::string_view unplaced_tail,
                      std::string_view placed_digest, const platform::Env& env);

// Removes the staged entries of `token` in `folder`: names
// ".<name_prefix>...<staged infix><token>".
void remove_staged(const fs::path& folder, const SwapNames& names, std::string_view token,
                   std::string_view name_prefix, const platform::Env& env);

// A finished swap's holding folder is removed with what it holds, a failure
// on the way thrown (so that its journal stays and the next recovery
// finishes the removal); an undone one's only when it is empty (held
// entries are never deleted unseen).
void drop_holding(const fs::path& holding, bool finished, const platform::Env& env);

// Removes from `folder` what swaps of these names leave behind beyond their
// journals and holding folders: staged entries ".<name><staged infix><token>"
// of any 32-hex-digit token, the atomic writer's temporaries of those, and
// the temporaries of journals ("..<journal prefix><token><suffix>.<hex>.tmp").
// Only for a caller holding the lock that every such swap runs under, so
// that none of them is live. Answers how many entries it removed (logged).
std::size_t sweep_swap_leftovers(const fs::path& folder, const SwapNames& names,
                                 const platform::Env& env);

}  // namespace marrowkit::storage
