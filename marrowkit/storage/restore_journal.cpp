#include "marrowkit/storage/restore_journal.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "marrowkit/platform/clock.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit::storage {

namespace {

constexpr std::string_view kPreservedNames[] = {"backups", "recovery", "quarantine"};

bool is_directory_entry(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// A token may only become part of one file name: no separators.
bool safe_token(std::string_view token) {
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
    std::string name = path.filename().string();
    if (!allowed_name(*folder, name)) return std::nullopt;
    return folder->folder / name;
  }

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
  void add(const fs::path& folder, bool records) {
    AllowedFolder allowed{fs::absolute(folder).lexically_normal(), resolved_path(folder), records};
    for (const auto& existing : folders_)
      if (existing.canonical == allowed.canonical) return;
    folders_.push_back(std::move(allowed));
  }

  std::vector<AllowedFolder> folders_;
};

void move_entry(const fs::path& from, const fs::path& to) { file_system().rename(from, to); }

std::string displaced_message(const std::string& name) {
  return name + std::string(RESTORE_DISPLACED_MESSAGE_TAIL);
}

// Puts `held` back at `target`, isolating whatever stands there first.
void put_back(const fs::path& held, const fs::path& target) {
  if (entry_exists(target)) {
    std::string name = target.filename().string();
    quarantine_file(target, RECOVERY_DISPLACED_CODE, displaced_message(name));
  }
  move_entry(held, target);
}

// Reads a journal: the object, or an empty object when it is not readable
// JSON. An operating-system failure (other than the file being gone) reaches
// the caller. Nothing when the file is gone.
std::optional<JsonObject> read_journal(const fs::path& path) {
  std::string bytes;
  try {
    bytes = file_system().read_file(path);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
  auto parsed = parse_json(bytes);
  if (parsed && parsed->is_object()) return std::move(parsed->as_object());
  return JsonObject{};
}

void recover_one(const fs::path& data_directory, const fs::path& journal_path,
                 const Confinement& confinement) {
  auto journal = read_journal(journal_path);
  if (!journal) return;  // gone meanwhile
  const std::string file_name = journal_path.filename().string();

  std::string token;
  if (auto stored = find_string(*journal, "token"); stored && safe_token(*stored))
    token = std::string(*stored);
  else
    token = file_name.substr(RESTORE_JOURNAL_PREFIX.size(),
                             file_name.size() - RESTORE_JOURNAL_PREFIX.size() -
                                 RESTORE_JOURNAL_SUFFIX.size());
  if (!safe_token(token)) {
    // Nothing can be tied to this journal; it names no file we could follow.
    remove_entry(journal_path);
    return;
  }

  std::string phase(find_string(*journal, "phase").value_or(""));
  std::optional<std::string> pre_restore_backup;
  if (auto backup = find_string(*journal, "pre_restore_backup"); backup && !backup->empty())
    pre_restore_backup = *backup;

  // Folders: the journal's parents that lie in the allowed folders, the
  // records directory always among them.
  std::vector<const AllowedFolder*> folders;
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

  if (phase == RESTORE_PHASE_RENAMING) {
    if (const Json* destinations = find_member(*journal, "destinations");
        destinations && destinations->is_array()) {
      for (const auto& value : destinations->as_array()) {
        auto destination = confinement.destination(value);
        if (!destination) continue;
        fs::path held = restore_holding_folder(destination->parent_path(), token) /
                        destination->filename();
        if (entry_exists(held)) {
          put_back(held, *destination);
        } else if (entry_exists(*destination)) {
          // It was new: the backup brought it. It is isolated, not deleted,
          // since something may have been recorded in it since the crash.
          const std::string name = destination->filename().string();
          quarantine_file(*destination, RECOVERY_UNPLACED_CODE,
                          name + std::string(RESTORE_UNPLACED_MESSAGE_TAIL));
        }
      }
    }
  }

  const std::string staged_suffix = std::string(RESTORE_STAGED_INFIX) + token;
  for (const AllowedFolder* folder : folders) {
    fs::path holding = restore_holding_folder(folder->folder, token);
    if (is_directory_entry(holding)) {
      if (phase == RESTORE_PHASE_PLACED) {
        remove_entry(holding);  // the restored state stands; the old one is in the backup
      } else {
        for (const auto& entry : sorted_entries(holding)) {
          std::string name = entry.filename().string();
          if (!Confinement::allowed_name(*folder, name)) continue;  // never ours to move
          put_back(entry, folder->folder / name);
        }
        // Held entries are never deleted unseen: only an emptied folder goes.
        std::error_code ec;
        fs::remove(holding, ec);
      }
    }
    for (const auto& entry : sorted_entries(folder->folder)) {
      std::string name = entry.filename().string();
      if (name.size() > staged_suffix.size() + 1 && name.front() == '.' &&
          name.ends_with(staged_suffix))
        remove_entry(entry);
    }
  }

  if (phase != RESTORE_PHASE_PLACED)
    register_recovery_issue(RESTORE_INTERRUPTED_CODE, RESTORE_ISSUE_RECORD,
                            restore_interrupted_message(pre_restore_backup), pre_restore_backup);
  remove_entry(journal_path);
}

}  // namespace

std::string restore_interrupted_message(const std::optional<std::string>& pre_restore_backup) {
  std::string message(RESTORE_INTERRUPTED_MESSAGE_HEAD);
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
  object["phase"] = phase;
  return object;
}

std::string new_restore_token() {
  std::string token = new_uuid();
  std::erase(token, '-');
  return token;
}

fs::path restore_journal_path(const fs::path& data_directory, std::string_view token) {
  return data_directory / (std::string(RESTORE_JOURNAL_PREFIX) + std::string(token) +
                           std::string(RESTORE_JOURNAL_SUFFIX));
}

fs::path restore_staged_path(const fs::path& destination, std::string_view token) {
  std::string name(1, '.');
  name.append(destination.filename().string()).append(RESTORE_STAGED_INFIX).append(token);
  return destination.parent_path() / name;
}

fs::path restore_holding_folder(const fs::path& folder, std::string_view token) {
  return folder / (std::string(RESTORE_HOLDING_PREFIX) + std::string(token));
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

void write_restore_journal(const fs::path& data_directory, const RestoreJournal& journal) {
  atomic_write_text(restore_journal_path(data_directory, journal.token),
                    restore_journal_text(journal));
}

void remove_entry(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return;
  if (fs::is_directory(status)) {
    fs::remove_all(path, ec);  // failures inside the folder are ignored
    return;
  }
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    throw std::system_error(ec, "removing " + path.string());
}

bool recover_interrupted_restore(const fs::path& data_directory,
                                 const std::optional<fs::path>& product_directory) {
  Confinement confinement(data_directory, product_directory);
  std::vector<fs::path> journals;
  for (const auto& entry : sorted_entries(data_directory)) {
    std::string name = entry.filename().string();
    if (name.size() > RESTORE_JOURNAL_PREFIX.size() + RESTORE_JOURNAL_SUFFIX.size() &&
        name.starts_with(RESTORE_JOURNAL_PREFIX) && name.ends_with(RESTORE_JOURNAL_SUFFIX) &&
        !is_directory_entry(entry))
      journals.push_back(entry);
  }
  for (const auto& journal : journals) recover_one(data_directory, journal, confinement);
  return !journals.empty();
}

bool recover_interrupted_restore(const fs::path& data_directory) {
  return recover_interrupted_restore(data_directory, product_data_dir());
}

}  // namespace marrowkit::storage
