/*
 * Loads and writes small JSON state files that carry an integer `version`. A load returns either a
 * document of the wanted version or the caller's fallback, so callers need no error branch for a
 * file of another version. Isolating such a file changes the disk, which is why the unlocked load
 * takes the lock first and hands over to load_state_file.
 */
#include "marrowkit/phone/state_file.h"

#include "marrowkit/core/text.h"
#include "marrowkit/phone/messages.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::phone {
namespace {

// The number may be held as signed or unsigned, so both are compared. A missing version, a string
// or a floating-point 1.0 does not match.
bool of_version(const JsonObject& document, std::int64_t version) {
  const Json* stored = document.if_contains("version");
  return stored != nullptr && ((stored->is_int64() && stored->get_int64() == version) ||
                               (stored->is_uint64() && stored->get_uint64() == static_cast<std::uint64_t>(version)));
}

}  // namespace

JsonObject load_state_file(const std::filesystem::path& path, std::int64_t version, const JsonObject& fallback,
                           const platform::Env& env) {
  Json loaded = storage::safe_load_json(path, fallback, boost::json::kind::object, {}, env);
  if (!loaded.is_object()) return fallback;
  if (of_version(loaded.get_object(), version)) return std::move(loaded.get_object());
  // With no file on disk, the document just checked was the fallback itself, which need not carry
  // a version; there is nothing to isolate.
  if (platform::followed_kind(path, *env.fs) == platform::EntryKind::none) return fallback;
  // The backup comes before the quarantine, while the file is still at `path`.
  storage::backup_file(path, UNSUPPORTED_BACKUP_LABEL, env);
  const std::string name = path.filename().string();
  storage::quarantine_file(path, storage::UNSUPPORTED_SCHEMA_CODE,
                           replace_placeholder(UNSUPPORTED_STATE_MESSAGE, "{name}", name), env);
  return fallback;
}

JsonObject load_state_file_unlocked(const std::filesystem::path& path, std::int64_t version,
                                    const JsonObject& fallback, const platform::Env& env) {
  Json loaded = storage::safe_load_json(path, fallback, boost::json::kind::object, {}, env);
  // The common case returns here without taking the lock.
  if (loaded.is_object() && of_version(loaded.get_object(), version)) return std::move(loaded.get_object());
  if (!loaded.is_object() || platform::followed_kind(path, *env.fs) == platform::EntryKind::none) return fallback;
  storage::FileLock lock(path, env);
  // Reads again under the lock instead of using `loaded`: another holder may have written a good
  // file since the first read, and that one must not be quarantined.
  return load_state_file(path, version, fallback, env);
}

void write_state_file(const std::filesystem::path& path, const JsonObject& document, const platform::Env& env) {
  storage::atomic_write_json(path, document, env);
}

}  // namespace marrowkit::phone
