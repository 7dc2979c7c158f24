/*
 * Writes the journal of a restore swap and settles swaps that were cut off. Recovery lists the
 * journals in the records directory and handles them one by one: the token ties a journal to its
 * holding folders and staged copies, and the phase decides whether the swap stands or is undone.
 * Paths read from a journal pass through Confinement before anything is done with them. The
 * journal is removed as the last step, so an exception on the way leaves it for another run. A
 * sweep of the allowed folders follows once every journal is settled.
 */
#include "marrowkit/storage/restore_journal.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "marrowkit/platform/clock.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/storage/journaled_swap.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::storage {

namespace {

// Entries of the records directory that a journal can neither name as a destination nor have put
// back from a holding folder.
constexpr std::string_view kPreservedNames[] = {"backups", "recovery", "quarantine"};

const SwapNames& restore_names() {
  static const SwapNames names{RESTORE_JOURNAL_PREFIX, RESTORE_HOLDING_PREFIX, RESTORE_STAGED_INFIX,
                               RESTORE_JOURNAL_SUFFIX};
  return names;
}

// A token may only become part of one file name: no separators.
bool safe_token(std::string_view token) {
  // The token ends up inside names such as ".restore-previous-<token>", so a separator in it would
  // lead the path into another folder. Dots are accepted because the prefix in front keeps a token
  // like ".." from standing as a path component of its own.
  if (token.empty() || token.size() > 128) return false;
  for (char c : token)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

// A folder the recovery may touch, with the names it may place or remove there.
struct AllowedFolder {
  fs::path folder;     // as the caller gave it (absolute)
  fs::path canonical;  // for comparison
  bool records = false;
};

// Holds the folders a journal may reach and turns journal paths into paths inside them. The
// pointers folder_of returns point into folders_, so they are good only while this object lives;
// the list is filled in the constructor and not changed afterwards.
class Confinement {
 public:
  Confinement(const fs::path& data_directory, const std::optional<fs::path>& product_directory) {
    add(data_directory, true);
    if (product_directory) {
      add(*product_directory, false);
      add(*product_directory / "research", false);
    }
  }

  // The allowed folder matching `path`, or nullptr.
  const AllowedFolder* folder_of(const fs::path& path) const {
    fs::path canonical = resolved_path(path);
    for (const auto& allowed : folders_)
      if (allowed.canonical == canonical) return &allowed;
    return nullptr;
  }

  // A destination the swap could have placed: a plain, visible name directly
  // in an allowed folder (records: anything but the preserved folders;
  // product folders: JSON files).
  std::optional<fs::path> destination(const Json& value) const {
    if (!value.is_string()) return std::nullopt;
    fs::path path(std::string(value.as_string()));
    if (!path.is_absolute()) return std::nullopt;
    const AllowedFolder* folder = folder_of(path.parent_path());
    if (!folder) return std::nullopt;
    // A path ending in a separator has an empty filename here, which allowed_name refuses.
    std::string name = path.filename().string();
    if (!allowed_name(*folder, name)) return std::nullopt;
    // Rebuilt from the caller's spelling of the folder rather than the journal's, so the same
    // entry gets the same key in the digest map whether it is looked up by destination or by
    // folder and name.
    return folder->folder / name;
  }

  // The leading-dot rule also keeps journals, staged copies and holding folders, all hidden names,
  // from being treated as records.
  static bool allowed_name(const AllowedFolder& folder, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.front() == '.') return false;
    if (folder.records) {
      for (auto preserved : kPreservedNames)
        if (name == preserved) return false;
      return true;
    }
    return name.size() > 5 && name.ends_with(".json");
  }

  const std::vector<AllowedFolder>& folders() const { return folders_; }

 private:
  // The first folder added wins when two resolve to the same place. The records directory goes in
  // first, so a product directory equal to it keeps the records rules instead of the JSON-only
  // ones.
  void add(const fs::path& folder, bool records) {
    AllowedFolder allowed{fs::absolute(folder).lexically_normal(), resolved_path(folder), records};
    for (const auto& existing : folders_)
      if (existing.canonical == allowed.canonical) return;
    folders_.push_back(std::move(allowed));
  }

  std::vector<AllowedFolder> folders_;
};

void recover_one(const fs::path& data_directory, const fs::path& journal_path,
                 const Confinement& confinement, const Env& env) {
  SwapJournal read = read_swap_journal(journal_path, env);
  if (read.gone) return;  // gone meanwhile
  // A journal that is not readable JSON is taken as empty: the swap is undone.
  const JsonObject empty;
  // Points into `read` or at `empty`, so both must outlive every use of `journal` below.
  const JsonObject* journal = read.object ? &*read.object : &empty;
  const std::string file_name = journal_path.filename().string();

  std::string token;
  // A missing or unsafe stored token falls back to the one in the file name, so a damaged journal
  // can still be matched to its holding folder.
  if (auto stored = find_string(*journal, "token"); stored && safe_token(*stored))
    token = std::string(*stored);
  else
    token = restore_names().token_of(file_name);
  if (!safe_token(token)) {
    // Nothing can be tied to this journal; it names no file we could follow.
    remove_entry(journal_path, env);
    return;
  }

  // A missing phase becomes an empty string, which is neither renaming nor placed: held entries go
  // back, but no destination is undone.
  std::string phase(find_string(*journal, "phase").value_or(""));
  std::optional<std::string> pre_restore_backup;
  if (auto backup = find_string(*journal, "pre_restore_backup"); backup && !backup->empty())
    pre_restore_backup = *backup;

  // Folders: the journal's parents that lie in the allowed folders, the
  // records directory always among them.
  std::vector<const AllowedFolder*> folders;
  // Comparing pointers is enough to drop duplicates, since each allowed folder exists once in the
  // confinement. A null pointer, meaning a folder outside it, is ignored.
  auto add_folder = [&](const AllowedFolder* folder) {
    if (folder && std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  };
  add_folder(confinement.folder_of(data_directory));
  if (const Json* parents = find_member(*journal, "parents"); parents && parents->is_array()) {
    for (const auto& parent : parents->as_array()) {
      if (!parent.is_string()) continue;
      fs::path path(std::string(parent.as_string()));
      if (path.is_absolute()) add_folder(confinement.folder_of(path));
    }
  }

  // What the swap placed, by destination: known by its digest.
  std::map<fs::path, std::string> digests;
  if (const Json* listed = find_member(*journal, "digests"); listed && listed->is_object()) {
    for (const auto& item : listed->as_object()) {
      auto destination = confinement.destination(Json(item.key()));
      if (destination && item.value().is_string()) digests.emplace(*destination, std::string(item.value().as_string()));
    }
  }
  // An empty view means the journal recorded no usable digest for that destination.
  auto digest_of = [&](const fs::path& destination) -> std::string_view {
    auto found = digests.find(destination);
    return found == digests.end() ? std::string_view() : std::string_view(found->second);
  };

  // Destinations are undone before the holding folders are walked, while the held copies are still
  // at the paths computed here. For "/data/a.json" and token "t" that path is
  // "/data/.restore-previous-t/a.json".
  if (phase == RESTORE_PHASE_RENAMING) {
    if (const Json* destinations = find_member(*journal, "destinations");
        destinations && destinations->is_array()) {
      for (const auto& value : destinations->as_array()) {
        auto destination = confinement.destination(value);
        if (!destination) continue;
        fs::path held = restore_holding_folder(destination->parent_path(), token) /
                        destination->filename();
        // One that was new (the backup brought it) goes as the swap placed
        // it; changed since the crash, it is isolated instead.
        undo_destination(*destination, held, true, RESTORE_DISPLACED_MESSAGE_TAIL,
                         RESTORE_UNPLACED_MESSAGE_TAIL, digest_of(*destination), env);
      }
    }
  }

  // With an unreadable journal no parents are known, so this loop covers the records directory
  // alone.
  for (const AllowedFolder* folder : folders) {
    fs::path holding = restore_holding_folder(folder->folder, token);
    if (entry_kind(holding, *env.fs) == EntryKind::directory) {
      // A placed swap stands (the old state is in the pre-restore backup);
      // any other gets every held entry back.
      const bool placed = phase == RESTORE_PHASE_PLACED;
      if (!placed) {
        for (const auto& entry : sorted_entries(holding, *env.fs)) {
          std::string name = entry.filename().string();
          if (!Confinement::allowed_name(*folder, name)) continue;  // never ours to move
          put_back(entry, folder->folder / name, RESTORE_DISPLACED_MESSAGE_TAIL, digest_of(folder->folder / name),
                   env);
        }
      }
      drop_holding(holding, placed, env);
    }
    remove_staged(folder->folder, restore_names(), token, "", env);
  }

  // Registered before the journal is removed, so a failure here keeps the journal and the next run
  // tries again.
  if (phase != RESTORE_PHASE_PLACED)
    register_recovery_issue(RESTORE_INTERRUPTED_CODE, RESTORE_ISSUE_RECORD,
                            restore_interrupted_message(pre_restore_backup), pre_restore_backup, env);
  remove_entry(journal_path, env);
}

}  // namespace

std::string restore_interrupted_message(const std::optional<std::string>& pre_restore_backup) {
  std::string message(RESTORE_INTERRUPTED_MESSAGE_HEAD);
  // Only the file name is shown: "/x/backups/b1.zip" ends the sentence with " (b1.zip).".
  if (pre_restore_backup && !pre_restore_backup->empty())
    message += " (" + fs::path(*pre_restore_backup).filename().string() + ").";
  else
    message += ".";
  return message;
}

Json RestoreJournal::to_json() const {
  JsonObject object;
  object["token"] = token;
  object["pre_restore_backup"] =
      pre_restore_backup ? Json(JsonString(*pre_restore_backup)) : Json(nullptr);
  object["started_at"] = started_at;
  JsonArray parent_list;
  for (const auto& parent : parents) parent_list.emplace_back(parent);
  object["parents"] = std::move(parent_list);
  JsonArray destination_list;
  for (const auto& destination : destinations) destination_list.emplace_back(destination);
  object["destinations"] = std::move(destination_list);
  // Left out when empty; recovery then finds no digest for any destination.
  if (!digests.empty()) {
    JsonObject listed;
    for (const auto& [destination, digest] : digests) listed[destination] = digest;
    object["digests"] = std::move(listed);
  }
  object["phase"] = phase;
  return object;
}

std::string new_restore_token() {
  // The 36-character UUID loses its four hyphens, leaving 32 characters.
  std::string token = new_uuid();
  std::erase(token, '-');
  return token;
}

fs::path restore_journal_path(const fs::path& data_directory, std::string_view token) {
  return restore_names().journal(data_directory, token);
}

fs::path restore_staged_path(const fs::path& destination, std::string_view token) {
  return restore_names().staged(destination, token);
}

fs::path restore_holding_folder(const fs::path& folder, std::string_view token) {
  return restore_names().holding(folder, token);
}

std::string restore_journal_text(const RestoreJournal& journal) {
  JsonWriteOptions options;
  options.sort_keys = true;
  options.indent = -1;
  options.ensure_ascii = true;
  options.item_separator = ", ";
  options.key_separator = ": ";
  options.final_newline = false;
  return write_json(journal.to_json(), options);
}

// The path depends only on the directory and token, so writing a later phase replaces the earlier
// journal instead of adding a second one.
void write_restore_journal(const fs::path& data_directory, const RestoreJournal& journal, const Env& env) {
  atomic_write_text(restore_journal_path(data_directory, journal.token), restore_journal_text(journal), env);
}

bool recover_interrupted_restore(const fs::path& data_directory, const std::optional<fs::path>& product_directory,
                                 const Env& env) {
  Confinement confinement(data_directory, product_directory);
  const std::vector<fs::path> journals = find_swap_journals(data_directory, restore_names(), env);
  // An exception from one journal ends the call, leaving the later journals and the sweep to the
  // next run.
  for (const auto& journal : journals) recover_one(data_directory, journal, confinement, env);
  for (const AllowedFolder& folder : confinement.folders())
    if (entry_kind(folder.folder, *env.fs) == EntryKind::directory)
      sweep_swap_leftovers(folder.folder, restore_names(), env);
  // Tells that journals were found, not that something was undone: a swap already in the placed
  // phase also gives true.
  return !journals.empty();
}

bool recover_interrupted_restore(const fs::path& data_directory, const Env& env) {
  return recover_interrupted_restore(data_directory, product_dir(env), env);
}

}  // namespace marrowkit::storage
