/*
 * Supports swaps of files and folders whose journal, holding folder and staged entries carry a
 * common token in their names. A journal is found and read, and its name gives back the token.
 * Undoing a destination then returns the held entry or takes away what the swap placed, with
 * content digests deciding whether an entry standing there is deleted or quarantined. Staged
 * entries, stray leftovers and the holding folder are cleaned up by separate calls.
 */
#include "marrowkit/storage/journaled_swap.h"

#include <algorithm>
#include <system_error>

#include "marrowkit/core/digest.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/temporaries.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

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

// The staged entry is a hidden sibling of its destination. With infix ".new-" and token "t",
// /a/b.json is staged as /a/.b.json.new-t.
fs::path SwapNames::staged(const fs::path& destination, std::string_view token) const {
  std::string name(1, '.');
  name.append(destination.filename().string()).append(staged_infix).append(token);
  return destination.parent_path() / name;
}

std::string SwapNames::token_of(std::string_view journal_file_name) const {
  // Without this check the length below would wrap around for a short name. The prefix and suffix
  // themselves are not compared, so callers pass names that find_swap_journals accepted.
  if (journal_file_name.size() < journal_prefix.size() + journal_suffix.size()) return {};
  return std::string(journal_file_name.substr(
      journal_prefix.size(), journal_file_name.size() - journal_prefix.size() - journal_suffix.size()));
}

std::vector<fs::path> find_swap_journals(const fs::path& directory, const SwapNames& names, const platform::Env& env) {
  std::vector<fs::path> journals;
  for (const auto& entry : sorted_entries(directory, *env.fs)) {
    const std::string name = entry.filename().string();
    // The strict comparison demands at least one token character and rejects names in which prefix
    // and suffix overlap.
    if (name.size() > names.journal_prefix.size() + names.journal_suffix.size() &&
        name.starts_with(names.journal_prefix) && name.ends_with(names.journal_suffix) &&
        entry_kind(entry, *env.fs) != EntryKind::directory)
      journals.push_back(entry);
  }
  return journals;
}

SwapJournal read_swap_journal(const fs::path& path, const platform::Env& env) {
  std::string bytes;
  try {
    bytes = env.fs->read_file(path, platform::Links::refuse);
  } catch (const std::system_error& error) {
    // Only absence is reported as gone. Other system errors travel on, so a failed read is not
    // mistaken for a journal that no longer exists.
    if (error.code() != std::errc::no_such_file_or_directory) throw;
    SwapJournal gone;
    gone.gone = true;
    return gone;
  } catch (const UnreadableFileError&) {
    return {};  // a link, FIFO or device in a journal's name: not read through, never waited on
  }
  SwapJournal journal;
  // Bytes that do not parse, or parse to something other than an object, leave object unset
  // without marking the journal gone, so the caller can tell damage from absence.
  if (auto parsed = parse_json(bytes); parsed && parsed->is_object()) journal.object = std::move(parsed->as_object());
  return journal;
}

// An absent entry is no error. A folder may be left partly in place because its failures are
// swallowed, whereas an error from removing any other entry reaches the caller.
void remove_entry(const fs::path& path, const platform::Env& env) {
  const EntryKind kind = entry_kind(path, *env.fs);
  if (kind == EntryKind::none) return;
  if (kind == EntryKind::directory) {
    try {
      remove_tree(path, *env.fs);
    } catch (const std::system_error&) {
      // failures inside the folder are ignored
    }
    return;
  }
  env.fs->remove(path);
}

// The prefixes keep kinds apart: a file gives bare hex, a link its target text without being
// followed, a folder a hash over its sorted entries. Only an absent entry gives an empty string;
// even an empty folder gives "tree:" and a hash.
std::string entry_digest(const fs::path& path, const platform::Env& env) {
  switch (entry_kind(path, *env.fs)) {
    case EntryKind::none:
      return {};
    case EntryKind::regular:
      return sha256_hex(env.fs->read_file(path));
    case EntryKind::symlink: {
      std::error_code ec;
      const fs::path target = fs::read_symlink(path, ec);
      return ec ? std::string("other") : "link:" + target.string();
    }
    case EntryKind::directory: {
      std::string listing;
      for (const fs::path& entry : sorted_entries(path, *env.fs)) {
        const std::string name = entry.filename().string();
        // The length before the name keeps entry boundaries unambiguous even when a name contains
        // "=" or a newline. A file named "ab" adds "2:ab=", its digest and a newline.
        listing += std::to_string(name.size()) + ":" + name + "=" + entry_digest(entry, env) + "\n";
      }
      return "tree:" + sha256_hex(listing);
    }
    default:
      return "other";
  }
}

void put_back(const fs::path& held, const fs::path& target, std::string_view displaced_tail,
              std::string_view placed_digest, const platform::Env& env) {
  if (entry_exists(target, *env.fs)) {
    const std::string standing = entry_digest(target, env);
    // An empty placed_digest means the swap's content is unknown, so it must not count as a match.
    // The entry is then deleted only if it equals the held one, and otherwise quarantined.
    if ((!placed_digest.empty() && standing == placed_digest) || standing == entry_digest(held, env)) {
      remove_entry(target, env);  // the swap's own entry, or the same as the held one
    } else {
      const std::string name = target.filename().string();
      quarantine_file(target, RECOVERY_DISPLACED_CODE, name + std::string(displaced_tail), env);
    }
  }
  // The rename comes last, once the target has been cleared. If an earlier step throws, the held
  // entry is still in its holding place for another attempt.
  env.fs->rename(held, target);
}

// A held entry takes precedence, since it is what stood here before. With nothing held, the
// destination is touched only if the swap placed it; otherwise it stays as it is.
void undo_destination(const fs::path& destination, const fs::path& held, bool placed_by_swap,
                      std::string_view displaced_tail, std::string_view unplaced_tail,
                      std::string_view placed_digest, const platform::Env& env) {
  if (entry_exists(held, *env.fs)) {
    put_back(held, destination, displaced_tail, placed_digest, env);
  } else if (placed_by_swap && entry_exists(destination, *env.fs)) {
    // Without a recorded digest nothing proves the entry is unchanged, so it goes to quarantine
    // instead of being deleted.
    if (!placed_digest.empty() && entry_digest(destination, env) == placed_digest) {
      remove_entry(destination, env);  // only the swap had put it there, unchanged since
      return;
    }
    const std::string name = destination.filename().string();
    quarantine_file(destination, RECOVERY_UNPLACED_CODE, name + std::string(unplaced_tail), env);
  }
}

void remove_staged(const fs::path& folder, const SwapNames& names, std::string_view token,
                   std::string_view name_prefix, const platform::Env& env) {
  std::string suffix(names.staged_infix);
  suffix.append(token);
  const std::string prefix = "." + std::string(name_prefix);
  for (const auto& entry : sorted_entries(folder, *env.fs)) {
    const std::string name = entry.filename().string();
    // The length check keeps prefix and suffix from overlapping and requires at least one
    // character between them, even when name_prefix is empty.
    if (name.size() > suffix.size() + prefix.size() && name.starts_with(prefix) && name.ends_with(suffix))
      remove_entry(entry, env);
  }
}

namespace {

constexpr std::size_t SWAP_TOKEN_LENGTH = 32;

bool is_swap_token(std::string_view text) {
  return text.size() == SWAP_TOKEN_LENGTH && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ".<name><staged infix><token>"
bool is_staged_name(std::string_view name, const SwapNames& names) {
  const std::size_t tail = names.staged_infix.size() + SWAP_TOKEN_LENGTH;
  // At least one character must stand between the dot and the infix. With an 8-character infix the
  // tail is 40, so the shortest accepted name has 42 characters and its infix starts at index 2.
  if (name.size() <= tail + 1 || name.front() != '.') return false;
  const std::size_t infix_at = name.size() - tail;
  return name.substr(infix_at, names.staged_infix.size()) == names.staged_infix &&
         is_swap_token(name.substr(infix_at + names.staged_infix.size()));
}

// "<journal prefix><token><suffix>"
bool is_journal_name(std::string_view name, const SwapNames& names) {
  if (!name.starts_with(names.journal_prefix) || !name.ends_with(names.journal_suffix)) return false;
  // This wraps around when prefix and suffix overlap in a short name. The size test below must
  // therefore stay ahead of the substr that uses the length.
  const std::size_t length = name.size() - names.journal_prefix.size() - names.journal_suffix.size();
  return name.size() > names.journal_prefix.size() + names.journal_suffix.size() &&
         is_swap_token(name.substr(names.journal_prefix.size(), length));
}

}  // namespace

// Tokens are checked for shape but not matched to a particular swap, so staged entries of a swap
// still under way in this folder would be removed too.
std::size_t sweep_swap_leftovers(const fs::path& folder, const SwapNames& names, const platform::Env& env) {
  std::size_t removed = 0;
  for (const fs::path& entry : sorted_entries(folder, *env.fs)) {
    const std::string name = entry.filename().string();
    bool leftover = is_staged_name(name, names);
    if (!leftover) {
      // A temporary counts when the store name it was made for is a staged or journal name. A
      // journal under its own name is not matched, so it stays available for recovery.
      if (std::optional<std::string> store = temporary_store_name(name))
        leftover = entry_kind(entry, *env.fs) != EntryKind::directory &&
                   (is_staged_name(*store, names) || is_journal_name(*store, names));
    }
    if (!leftover) continue;
    remove_entry(entry, env);
    ++removed;
  }
  if (removed > 0) {
    const std::string count = std::to_string(removed);
    Logger("storage").info(event_line("swap_leftovers_removed", {{"swap", names.journal_prefix}, {"count", count}}));
  }
  return removed;
}

// A finished swap no longer needs the held entries, so the whole tree goes. Otherwise a plain
// remove takes only an empty folder, which protects entries not yet put back.
void drop_holding(const fs::path& holding, bool finished, const platform::Env& env) {
  if (finished) {
    remove_tree(holding, *env.fs);
    return;
  }
  try {
    env.fs->remove(holding);
  } catch (const std::system_error&) {
    // A folder that still holds entries stays.
  }
}

}  // namespace marrowkit::storage
