#pragma once
// The cursor file of one connector: `<product data dir>/connectors/<id>.json`,
// {schema_version 1, cursor, last_fetch, last_confirmed_at?, refresh_expires_at?}.
// It holds nothing that cannot be fetched again, so it is not carried in
// backups, and a file of another version is replaced by a fresh one on the
// next write (and reads as the defaults until then). A damaged file is
// isolated with its recovery issue by the store reader. Reads take no lock;
// a write merges the given top-level keys under the file's lock.

#include <filesystem>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::connectors {

inline constexpr std::int64_t CURSOR_SCHEMA_VERSION = 1;
inline constexpr std::string_view CURSOR_FOLDER = "connectors";

// Whether the text is a connector id (2 to 32 lowercase letters, digits or underscores).
bool is_connector_id(std::string_view id);

class CursorStore {
 public:
  // InvalidValueError "Invalid connector id." for an id outside the pattern.
  // The file is read and written through `env`.
  explicit CursorStore(std::string_view connector_id, const platform::Env& env);
  const std::filesystem::path& path() const { return path_; }
  JsonObject read() const;
  // Merges the keys into the file; answers the file as written.
  JsonObject write(const JsonObject& changes) const;

 private:
  std::filesystem::path path_;
  platform::Env env_;
};

}  // namespace marrowkit::connectors
