#pragma once
// The curated coin list: the coins the crypto view offers by default, each
// with the CoinGecko identifier under which coin prices are looked up and a
// stablecoin flag.
//
// Owns: nothing on disk. It reads marrowkit/crypto/crypto_assets.json, the one
// source of the list, and never writes or fetches it. The file is found at
// the source tree's path fixed at build time (platform/source_tree.h), else as
// crypto_assets.json beside the running executable (a packaged build ships it
// there).
// Locks: none on disk; one in-process mutex guards the cache.
//
// The file is read once per process: the first successful read is kept and
// shared by every thread for every later call. A read that fails (missing or
// unreadable file, text that is not JSON, a schema_version other than 1) is
// not kept, so the next call tries again; its error reaches the caller. The
// read goes through the file system of the Env a call is handed.
//
// Form of the file: {"schema_version": 1, "assets": [...], "exclusions": [...]}.
// Each asset has `symbol` (as normalize_crypto_symbol gives it),
// `coingecko_id` (text), `stablecoin` (boolean, absent = false) and `name`;
// every key is handed on as it stands. Each exclusion names a coin left off
// the list and is handed on as it stands.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/crypto/messages.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::crypto {

// The number of coins the shipped list names (informational; nothing checks it).
inline constexpr int CURATED_COUNT = 20;
inline constexpr int ASSETS_SCHEMA_VERSION = 1;
inline constexpr std::string_view ASSETS_FILE_NAME = "crypto_assets.json";

// The whole document, read on the first call and shared afterwards.
// Throws std::system_error when the file cannot be read, InvalidValueError
// when it is not JSON, has another schema_version (UNSUPPORTED_SCHEMA_MESSAGE)
// or its `assets` / `exclusions` are not lists of objects.
std::shared_ptr<const JsonObject> load_assets(const platform::Env& env);

// Copies of every `assets` entry, in file order.
JsonArray curated_assets(const platform::Env& env);
// A copy of the first entry whose `symbol` equals the normalised symbol, or
// nothing. An invalid symbol is refused (FinancialValidationError on "symbol").
std::optional<JsonObject> asset_for(std::string_view symbol, const platform::Env& env);
// The listed coin's `coingecko_id`, or nothing when it is not listed.
std::optional<std::string> coingecko_id(std::string_view symbol, const platform::Env& env);
// True only when the coin is listed and its `stablecoin` is true.
bool is_stablecoin(std::string_view symbol, const platform::Env& env);
// Copies of every `exclusions` entry.
JsonArray exclusions(const platform::Env& env);

// Where the list is read from (see the top of this header), looked for
// through `env`'s file system.
std::filesystem::path assets_path(const platform::Env& env);

// Tests only: forget the cached list; with a path, read that file instead of
// the shipped one from now on (nullopt returns to the shipped file).
void reset_assets_cache_for_testing(std::optional<std::filesystem::path> path = std::nullopt);

}  // namespace marrowkit::crypto
