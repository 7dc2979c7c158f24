#pragma once
// The static front end: files of one folder served at "/" after every API
// route. A request path (already decoded and dot-resolved) maps to a file
// inside the folder only; a path that leaves it (through a link, a NUL or a
// backslash) maps to nothing. A folder maps to its index.html. There is no
// fallback page: an unknown path is the framework's 404.
//
// Reads files only; takes no lock; holds only the folder's resolved path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace marrowkit::service {

class StaticFiles {
 public:
  // Nothing is served when `folder` is not an existing directory now.
  explicit StaticFiles(const std::optional<std::filesystem::path>& folder);
  bool mounted() const { return root_.has_value(); }

  // The file a request path names, when it lies inside the folder.
  std::optional<std::filesystem::path> resolve(std::string_view request_path) const;

 private:
  std::optional<std::filesystem::path> root_;
};

// The content type of a file, by its extension (application/octet-stream otherwise).
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace marrowkit::service
