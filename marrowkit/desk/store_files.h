#pragma once
// The decision desk's own files in the product directory, each read and
// written whole under its own file lock (nothing else is locked meanwhile):
// the operating policy, the override ledger and the findings file. Internal
// to the desk; the components above say what each file holds.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "marrowkit/core/json_io.h"

namespace marrowkit::desk {

// The version a document names: its JSON integer `schema_version`, else nothing.
std::optional<std::int64_t> stored_version(const Json& document);

struct LoadedFile {
  Json document;
  std::optional<std::int64_t> version;
};

// Under the file's lock: the document (safe reader; `fallback` when the
// file is missing or damaged, damage isolated with a recovery issue).
LoadedFile read_store_file(const std::filesystem::path& path, const Json& fallback);
// Under the file's lock: the document replaced atomically.
void write_store_file(const std::filesystem::path& path, const Json& document);
// Under the file's lock, from the read to the end of the write: the loaded
// document (as read_store_file) is handed to `change`, which may refuse by
// throwing (nothing is written) and answers whether to write it.
void change_store_file(const std::filesystem::path& path, const Json& fallback,
                       const std::function<bool(LoadedFile&)>& change);

}  // namespace marrowkit::desk
