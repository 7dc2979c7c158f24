/*
 * Reads, replaces or changes one JSON file while holding that file's lock. The private load takes
 * no lock itself, so its callers acquire it first and hold it until they return.
 */
#include "marrowkit/desk/store_files.h"

#include "marrowkit/storage/primitives.h"

namespace marrowkit::desk {

namespace {
LoadedFile load(const std::filesystem::path& path, const Json& fallback) {
  LoadedFile loaded{safe_load_json(path, fallback), std::nullopt};
  // Taken from what was loaded, so a missing file reports the fallback's version.
  loaded.version = stored_version(loaded.document);
  return loaded;
}
}  // namespace

std::optional<std::int64_t> stored_version(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  const Json* version = document.get_object().if_contains("schema_version");
  // A version written as 1.0 or "1" counts as none.
  if (!version || !version->is_int64()) return std::nullopt;
  return version->get_int64();
}

LoadedFile read_store_file(const std::filesystem::path& path, const Json& fallback) {
  auto lock = file_lock(path);
  return load(path, fallback);
}

void write_store_file(const std::filesystem::path& path, const Json& document) {
  auto lock = file_lock(path);
  atomic_write_json(path, document);
}

void change_store_file(const std::filesystem::path& path, const Json& fallback,
                       const std::function<bool(LoadedFile&)>& change) {
  auto lock = file_lock(path);
  LoadedFile loaded = load(path, fallback);
  // An exception from change leaves before this write and releases the lock.
  if (change(loaded)) atomic_write_json(path, loaded.document);
}

}  // namespace marrowkit::desk
