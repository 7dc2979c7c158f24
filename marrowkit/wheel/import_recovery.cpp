#include "marrowkit/wheel/import_recovery.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/restore_journal.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/record.h"

namespace marrowkit::wheel {

namespace {

// A bare record file name: "wheel_<something>.json" and no separators.
bool is_record_file_name(std::string_view name) {
  return wheel::ticker_of_file_name(name) && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// A destination as a bare record name inside `directory`, or nothing.
std::optional<std::string> destination_name(const Json& value, const fs::path& directory) {
  if (!value.is_string()) return std::nullopt;
  std::string text(value.as_string());
  if (text.empty()) return std::nullopt;
  fs::path path(text);
  std::string name = path.filename().string();
  if (path.has_parent_path()) {
    // A full path is followed only when it names a file directly in the
    // directory being recovered.
    if (!path.is_absolute() || resolved_path(path.parent_path()) != resolved_path(directory))
      return std::nullopt;
  }
  if (!is_record_file_name(name)) return std::nullopt;
  return name;
}

void remove_temporaries(const fs::path& directory, std::string_view token) {
  const std::string suffix = std::string(IMPORT_TEMPORARY_INFIX) + std::string(token);
  for (const auto& entry : sorted_entries(directory)) {
    std::string name = entry.filename().string();
    if (name.starts_with(".wheel_") && name.ends_with(suffix) &&
        name.size() > suffix.size() + 7)
      remove_entry(entry);
  }
}

// Removes the holding folder only when nothing is left in it.
void remove_if_empty(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder, ec);  // fails, harmlessly, on a folder that still holds entries
}

void recover_one(const fs::path& directory, const fs::path& journal_path) {
  const std::string file_name = journal_path.filename().string();
  const std::string token = file_name.substr(
      IMPORT_JOURNAL_PREFIX.size(),
      file_name.size() - IMPORT_JOURNAL_PREFIX.size() - IMPORT_JOURNAL_SUFFIX.size());
  const fs::path holding = import_holding_folder(directory, token);

  std::string bytes;
  try {
    bytes = file_system().read_file(journal_path);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return;  // gone meanwhile
    throw;
  }
  auto parsed = parse_json(bytes);

  if (!parsed || !parsed->is_object()) {
    // Nothing tells which records were set aside or placed: the held
    // records stay where they are, and the journal is isolated for support.
    remove_temporaries(directory, token);
    remove_if_empty(holding);
    quarantine_file(journal_path, IMPORT_INTERRUPTED_CODE, IMPORT_JOURNAL_UNREADABLE_MESSAGE);
    return;
  }
  const JsonObject& journal = parsed->as_object();
  const std::string phase(find_string(journal, "phase").value_or(""));

  if (phase == IMPORT_PHASE_RECORDED) {
    // The import is complete; what was set aside is the state before it.
    remove_entry(holding);
    remove_temporaries(directory, token);
    remove_entry(journal_path);
    return;
  }

  std::vector<std::string> names;
  if (const Json* destinations = find_member(journal, "destinations");
      destinations && destinations->is_array()) {
    for (const auto& value : destinations->as_array())
      if (auto name = destination_name(value, directory);
          name && std::find(names.begin(), names.end(), *name) == names.end())
        names.push_back(*name);
  }

  for (const auto& name : names) {
    const fs::path destination = directory / name;
    const fs::path held = holding / name;
    if (entry_exists(held)) {
      if (entry_exists(destination))
        quarantine_file(destination, RECOVERY_DISPLACED_CODE,
                        name + std::string(IMPORT_DISPLACED_MESSAGE_TAIL));
      file_system().rename(held, destination);
    } else if (phase == IMPORT_PHASE_RENAMING && entry_exists(destination)) {
      // The import had created it. Isolated, not deleted: a single-ticker
      // change (which runs no recovery) may have been recorded in it since.
      quarantine_file(destination, RECOVERY_UNPLACED_CODE,
                      name + std::string(IMPORT_UNPLACED_MESSAGE_TAIL));
    }
  }
  // Every named record's temporary (.<name>.import-<token>) goes with the rest.
  remove_temporaries(directory, token);
  // Held records that the journal does not name stay in the folder.
  remove_if_empty(holding);
  std::optional<std::string> kept;
  if (entry_exists(holding)) kept = holding.string();
  register_recovery_issue(IMPORT_INTERRUPTED_CODE, IMPORT_ISSUE_RECORD, IMPORT_INTERRUPTED_MESSAGE,
                          kept);
  remove_entry(journal_path);
}

}  // namespace

Json ImportJournal::to_json() const {
  JsonObject object;
  object["token"] = token;
  object["started_at"] = started_at;
  object["phase"] = phase;
  JsonArray names;
  for (const auto& name : destinations) names.emplace_back(name);
  object["destinations"] = std::move(names);
  return object;
}

fs::path import_journal_path(const fs::path& directory, std::string_view token) {
  return directory / (std::string(IMPORT_JOURNAL_PREFIX) + std::string(token) +
                      std::string(IMPORT_JOURNAL_SUFFIX));
}

fs::path import_holding_folder(const fs::path& directory, std::string_view token) {
  return directory / (std::string(IMPORT_HOLDING_PREFIX) + std::string(token));
}

fs::path import_temporary_path(const fs::path& directory, std::string_view record_file,
                               std::string_view token) {
  std::string name(1, '.');
  name.append(record_file).append(IMPORT_TEMPORARY_INFIX).append(token);
  return directory / name;
}

void write_import_journal(const fs::path& directory, const ImportJournal& journal) {
  atomic_write_json(import_journal_path(directory, journal.token), journal.to_json());
}

bool recover_interrupted_import(const fs::path& directory) {
  std::vector<fs::path> journals;
  for (const auto& entry : sorted_entries(directory)) {
    std::string name = entry.filename().string();
    std::error_code ec;
    if (name.size() > IMPORT_JOURNAL_PREFIX.size() + IMPORT_JOURNAL_SUFFIX.size() &&
        name.starts_with(IMPORT_JOURNAL_PREFIX) && name.ends_with(IMPORT_JOURNAL_SUFFIX) &&
        !fs::is_directory(fs::symlink_status(entry, ec)))
      journals.push_back(entry);
  }
  for (const auto& journal : journals) recover_one(directory, journal);
  return !journals.empty();
}

}  // namespace marrowkit::wheel
