#include "marrowkit/storage/journaled_swap.h"

#include <system_error>

#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit::storage {

fs::path SwapNames::journal(const fs::path& directory, std::string_view token) const {
  std::string name(journal_prefix);
  name.append(token).append(journal_suffix);
  return directory / name;
}

fs::path SwapNames::holding(const fs::path& folder, std::string_view token) const {
  std::string name(holding_prefix);
  name.append(token);
  return folder / name;
}

fs::path SwapNames::staged(const fs::path& destination, std::string_view token) const {
  std::string name(1, '.');
  name.append(destination.filename().string()).append(staged_infix).append(token);
  return destination.parent_path() / name;
}

std::string SwapNames::token_of(std::string_view journal_file_name) const {
  if (journal_file_name.size() < journal_prefix.size() + journal_suffix.size()) return {};
  return std::string(journal_file_name.substr(
      journal_prefix.size(), journal_file_name.size() - journal_prefix.size() - journal_suffix.size()));
}

std::vector<fs::path> find_swap_journals(const fs::path& directory, const SwapNames& names) {
  std::vector<fs::path> journals;
  for (const auto& entry : sorted_entries(directory)) {
    const std::string name = entry.filename().string();
    if (name.size() > names.journal_prefix.size() + names.journal_suffix.size() &&
        name.starts_with(names.journal_prefix) && name.ends_with(names.journal_suffix) &&
        entry_kind(entry) != EntryKind::directory)
      journals.push_back(entry);
  }
  return journals;
}

SwapJournal read_swap_journal(const fs::path& path) {
  std::string bytes;
  try {
    bytes = file_system().read_file(path);
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::no_such_file_or_directory) throw;
    SwapJournal gone;
    gone.gone = true;
    return gone;
  } catch (const UnreadableFileError&) {
    return {};  // a FIFO or device in a journal's name: not readable, never waited on
  }
  SwapJournal journal;
  if (auto parsed = parse_json(bytes); parsed && parsed->is_object()) journal.object = std::move(parsed->as_object());
  return journal;
}

void remove_entry(const fs::path& path) {
  const EntryKind kind = entry_kind(path);
  if (kind == EntryKind::none) return;
  if (kind == EntryKind::directory) {
    std::error_code ec;
    fs::remove_all(path, ec);  // failures inside the folder are ignored
    return;
  }
  file_system().remove(path);
}

void put_back(const fs::path& held, const fs::path& target, std::string_view displaced_tail) {
  if (entry_exists(target)) {
    const std::string name = target.filename().string();
    quarantine_file(target, RECOVERY_DISPLACED_CODE, name + std::string(displaced_tail));
  }
  file_system().rename(held, target);
}

void undo_destination(const fs::path& destination, const fs::path& held, bool placed_by_swap,
                      std::string_view displaced_tail, std::string_view unplaced_tail) {
  if (entry_exists(held)) {
    put_back(held, destination, displaced_tail);
  } else if (placed_by_swap && entry_exists(destination)) {
    const std::string name = destination.filename().string();
    quarantine_file(destination, RECOVERY_UNPLACED_CODE, name + std::string(unplaced_tail));
  }
}

void remove_staged(const fs::path& folder, const SwapNames& names, std::string_view token,
                   std::string_view name_prefix) {
  std::string suffix(names.staged_infix);
  suffix.append(token);
  const std::string prefix = "." + std::string(name_prefix);
  for (const auto& entry : sorted_entries(folder)) {
    const std::string name = entry.filename().string();
    if (name.size() > suffix.size() + prefix.size() && name.starts_with(prefix) && name.ends_with(suffix))
      remove_entry(entry);
  }
}

void drop_holding(const fs::path& holding, bool finished) {
  if (finished) {
    remove_entry(holding);
    return;
  }
  try {
    file_system().remove(holding);
  } catch (const std::system_error&) {
    // A folder that still holds entries stays.
  }
}

}  // namespace marrowkit::storage
