/*
 * Finds, checks and caches the curated coin list, then answers lookups from that one parsed
 * document. Under the cache mutex, a load picks the path (the override, the source tree, or beside
 * the executable), reads and validates the file if nothing is cached, and hands out a shared
 * pointer to constant data. Lookups use that pointer after the mutex is released and return copies
 * or plain values.
 */
#include "marrowkit/crypto/assets.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/platform/source_tree.h"

#include <mutex>
#include <system_error>

#include "marrowkit/core/errors.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/app/validation.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::crypto {

namespace {


std::mutex cache_mutex;
std::shared_ptr<const JsonObject> cached_list;       // guarded by cache_mutex
std::optional<std::filesystem::path> path_override;  // guarded by cache_mutex

std::filesystem::path source_tree_path() {
  const std::string root = source_tree().string();
  if (root.empty()) return {};
  return std::filesystem::path(root) / "marrowkit" / "crypto" / ASSETS_FILE_NAME;
}

std::filesystem::path beside_executable_path() {
  std::error_code error;
  // On Linux this link names the running program. If it cannot be read, the bare file name is
  // used, which resolves against the working directory.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::filesystem::path(ASSETS_FILE_NAME);
  return executable.parent_path() / ASSETS_FILE_NAME;
}

std::filesystem::path default_path(FileSystem& fs) {
  auto in_tree = source_tree_path();
  if (!in_tree.empty()) {
    // An error while looking in the source tree counts as not found, so the search moves on to the
    // executable's folder.
    try {
      if (platform::followed_kind(in_tree, fs) == platform::EntryKind::regular) return in_tree;
    } catch (const std::system_error&) {
    }
  }
  return beside_executable_path();
}

bool is_list_of_objects(const Json* value) {
  if (value == nullptr) return true;  // an absent list reads as empty
  if (!value->is_array()) return false;
  for (const auto& item : value->get_array()) {
    if (!item.is_object()) return false;
  }
  return true;
}

bool is_schema_one(const Json* value) {
  if (value == nullptr) return false;
  // The parsed number may be held as signed or unsigned, so both forms are compared; the text "1"
  // is refused.
  if (value->is_int64()) return value->get_int64() == ASSETS_SCHEMA_VERSION;
  if (value->is_uint64()) return value->get_uint64() == static_cast<std::uint64_t>(ASSETS_SCHEMA_VERSION);
  return false;
}

std::shared_ptr<const JsonObject> read_list(const std::filesystem::path& path, FileSystem& fs) {
  std::string bytes = fs.read_file(path);
  Json document = parse_json_or_throw(bytes);
  if (!document.is_object()) throw InvalidValueError(std::string(MALFORMED_LIST_MESSAGE));
  auto& object = document.get_object();
  if (!is_schema_one(object.if_contains("schema_version"))) {
    throw InvalidValueError(std::string(UNSUPPORTED_SCHEMA_MESSAGE));
  }
  if (!is_list_of_objects(object.if_contains("assets")) ||
      !is_list_of_objects(object.if_contains("exclusions"))) {
    throw InvalidValueError(std::string(MALFORMED_LIST_MESSAGE));
  }
  // Moving the object out of the parsed document avoids a deep copy.
  return std::make_shared<const JsonObject>(std::move(object));
}

}  // namespace

std::filesystem::path assets_path(const platform::Env& env) {
  std::lock_guard guard(cache_mutex);
  return path_override ? *path_override : default_path(*env.fs);
}

std::shared_ptr<const JsonObject> load_assets(const platform::Env& env) {
  // The read happens under the mutex, so concurrent first calls read once.
  std::lock_guard guard(cache_mutex);
  if (cached_list) return cached_list;
  // The path choice is repeated here because assets_path locks the same mutex, and a std::mutex
  // must not be locked twice by one thread.
  auto path = path_override ? *path_override : default_path(*env.fs);
  cached_list = read_list(path, *env.fs);  // an exception leaves the cache empty
  return cached_list;
}

// The temporary pointer from load_assets lives until the array has been copied, so the document
// cannot vanish during the copy.
JsonArray curated_assets(const platform::Env& env) { return find_list_or_empty(*load_assets(env), "assets"); }

JsonArray exclusions(const platform::Env& env) { return find_list_or_empty(*load_assets(env), "exclusions"); }

std::optional<JsonObject> asset_for(std::string_view symbol, const platform::Env& env) {
  // Normalising comes first, so an invalid symbol is refused before the file is looked for.
  std::string normalised = normalize_crypto_symbol(symbol);
  auto document = load_assets(env);
  const Json* list = document->if_contains("assets");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  for (const auto& entry : list->get_array()) {
    // read_list has refused lists with entries that are not objects, which get_object relies on.
    const auto& asset = entry.get_object();
    auto listed = find_string(asset, "symbol");
    if (listed && *listed == normalised) return asset;
  }
  return std::nullopt;
}

std::optional<std::string> coingecko_id(std::string_view symbol, const platform::Env& env) {
  auto asset = asset_for(symbol, env);
  if (!asset) return std::nullopt;
  auto id = find_string(*asset, "coingecko_id");
  if (!id) return std::nullopt;
  return std::string(*id);
}

bool is_stablecoin(std::string_view symbol, const platform::Env& env) {
  auto asset = asset_for(symbol, env);
  if (!asset) return false;
  return flag_or_false(*asset, "stablecoin");
}

void reset_assets_cache_for_testing(std::optional<std::filesystem::path> path) {
  std::lock_guard guard(cache_mutex);
  // Pointers handed out earlier keep their document alive; only later loads read again.
  cached_list.reset();
  path_override = std::move(path);
}

}  // namespace marrowkit::crypto
