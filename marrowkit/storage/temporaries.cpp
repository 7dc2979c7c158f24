/*
 * Finds leftover temporaries by the shape of their file names alone and deletes them, store by
 * store. The entry points differ in scope and locking: two rely on a lock the caller already
 * holds, for one store or for a whole folder, while the sweep takes each store's lock itself. Each
 * lists the folder, passes the names through temporary_store_name and hands the matches to
 * remove_listed, which deletes, counts and logs.
 */
#include "marrowkit/storage/temporaries.h"

#include <algorithm>
#include <map>
#include <vector>

#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; }

namespace marrowkit::storage {

namespace {

constexpr std::string_view SUFFIX = ".tmp";
constexpr std::size_t TOKEN_LENGTH = 12;

bool is_hex_token(std::string_view text) {
  return text.size() == TOKEN_LENGTH && std::all_of(text.begin(), text.end(), [](char c) {
           // Lowercase only: a token with "A" to "F" in it does not match, so that file is left
           // alone.
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Removes the listed temporaries (those still there and not folders).
std::size_t remove_listed(const std::vector<fs::path>& entries, FileSystem& files) {
  std::size_t removed = 0;
  for (const fs::path& entry : entries) {
    if (entry_kind(entry, files) == EntryKind::directory) continue;
    if (files.remove(entry)) ++removed;
  }
  if (removed > 0) {
    const std::string count = std::to_string(removed);
    // No store name: a wheel record's names its ticker.
    Logger("storage").info(event_line("orphaned_temporary_removed", {{"count", count}}));
  }
  return removed;
}

}  // namespace

std::optional<std::string> temporary_store_name(std::string_view file_name) {
  // "." + store (at least one character) + "." + token + ".tmp"
  if (file_name.size() < 3 + TOKEN_LENGTH + SUFFIX.size() || file_name.front() != '.' ||
      !file_name.ends_with(SUFFIX))
    return std::nullopt;
  // Measured from the end, so a store name may hold dots itself: ".a.json.0123456789ab.tmp" has 24
  // characters, token_at is 24 - 4 - 12 = 8, and the 6 characters from index 1 give "a.json".
  const std::size_t token_at = file_name.size() - SUFFIX.size() - TOKEN_LENGTH;
  if (file_name[token_at - 1] != '.' || !is_hex_token(file_name.substr(token_at, TOKEN_LENGTH)))
    return std::nullopt;
  return std::string(file_name.substr(1, token_at - 2));
}

std::size_t remove_orphaned_temporaries(const fs::path& folder, std::string_view store, FileSystem& files) {
  std::vector<fs::path> found;
  // A name of another form gives nullopt, which equals no store name, so such files are skipped.
  for (const fs::path& entry : sorted_entries(folder, files))
    if (temporary_store_name(entry.filename().string()) == store) found.push_back(entry);
  return remove_listed(found, files);
}

std::size_t sweep_orphaned_temporaries_in(const fs::path& folder,
                                          const std::function<bool(std::string_view)>& is_store, const Env& env) {
  // The listing is made before any lock is held, so it may include the temporary of a writer still
  // at work; nothing may be removed until that store's lock is taken. Grouping lets one lock cover
  // all of a store's entries.
  std::map<std::string, std::vector<fs::path>> by_store;
  for (const fs::path& entry : sorted_entries(folder, *env.fs)) {
    std::optional<std::string> store = temporary_store_name(entry.filename().string());
    if (store && is_store(*store)) by_store[*store].push_back(entry);
  }
  std::size_t removed = 0;
  for (const auto& [store, entries] : by_store) {
    // Under the store's lock no writer of it is running: whatever of the
    // listed temporaries is still there was left by a writer that died.
    auto lock = file_lock(folder / store, env);
    removed += remove_listed(entries, *env.fs);
  }
  return removed;
}

std::size_t remove_orphaned_temporaries_in(const fs::path& folder, FileSystem& files) {
  std::map<std::string, std::vector<fs::path>> by_store;
  for (const fs::path& entry : sorted_entries(folder, files))
    if (std::optional<std::string> store = temporary_store_name(entry.filename().string()))
      by_store[*store].push_back(entry);
  std::size_t removed = 0;
  // No lock depends on the grouping here; it keeps the logged counts per store, since
  // remove_listed logs once a call.
  for (const auto& [store, entries] : by_store) removed += remove_listed(entries, files);
  return removed;
}

}  // namespace marrowkit::storage
