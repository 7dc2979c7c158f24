/*
 * Turns a request path into a regular file under one folder and picks a content type from a file's
 * extension. The constructor fixes the folder's canonical path once, and resolve() canonicalizes
 * each candidate before comparing it with that path, so both sides are free of links. Failures
 * come back as an empty optional, not as an error to the caller.
 */
#include "marrowkit/service/static_files.h"

#include <array>
#include <utility>

#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace fs = std::filesystem;

StaticFiles::StaticFiles(const std::optional<fs::path>& folder) {
  if (!folder || folder->empty()) return;
  std::error_code error;
  if (!fs::is_directory(*folder, error)) return;
  fs::path canonical = fs::canonical(*folder, error);
  if (error) return;
  root_ = canonical;
}

std::optional<fs::path> StaticFiles::resolve(std::string_view request_path) const {
  if (!root_) return std::nullopt;
  if (request_path.find('\0') != std::string_view::npos || request_path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  // Leading slashes must go because joining an absolute path with operator/ would discard the
  // root; "/assets/app.js" becomes "assets/app.js", and "/" becomes empty and so names the root
  // folder.
  std::string_view relative = request_path;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  fs::path candidate = *root_ / fs::path(relative);
  std::error_code error;
  if (fs::is_directory(candidate, error)) candidate /= "index.html";
  if (!fs::is_regular_file(candidate, error)) return std::nullopt;
  fs::path canonical = fs::canonical(candidate, error);
  if (error) return std::nullopt;
  // Inside the folder: the root is a whole-component prefix of the file's path.
  auto root_it = root_->begin();
  auto file_it = canonical.begin();
  // Compared by component, not by text: with root /srv/app, the file /srv/app2/x shares the text
  // prefix but fails at "app2".
  for (; root_it != root_->end(); ++root_it, ++file_it) {
    if (file_it == canonical.end() || *file_it != *root_it) return std::nullopt;
  }
  if (file_it == canonical.end()) return std::nullopt;
  return canonical;
}

std::string_view content_type_for(const fs::path& file) {
  // The size must equal the number of rows: a larger one would leave empty pairs, and a file
  // without an extension would match one.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".xml", "application/xml"},
      {".pdf", "application/pdf"},
  }};
  std::string extension = ascii_lower(file.extension().string());
  for (const auto& [ext, type] : types) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace marrowkit::service
