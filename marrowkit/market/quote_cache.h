#pragma once
// The quote cache: the last fetched market values per ticker, on disk, so
// that every read path works without the network.
//
// File it writes: <product data dir>/market-data/cache.json
//   {schema_version: 1, updated_at: <UTC ISO text or null>, tickers: {TICKER: entry}}
// An entry as the quote refresh writes it: {spot, earnings_date,
// ex_dividend_date, option, chain}; the cache itself walks entries
// generically and grades, merges or flags only value leaves (is_value_leaf),
// carrying every other member unchanged.
// Locks: the file lock of cache.json around each update's and each marking's
// whole read-modify-write; a read holds it only while loading. Nothing is
// kept in memory between calls.
//
// Rules: a failed fetch never erases a good value (the last good value stays,
// marked "stale", with the new failure state); an option snapshot keeps
// stale figures only while it is the same contract (type, strike, expiry);
// freshness is graded again on every read against the time-to-live (20
// minutes, inclusive). A file of another schema version reads as empty and
// is replaced at the next write; a damaged file is quarantined
// ("corrupt_json") and the cache continues empty.
//
//   MarketDataCache cache;
//   cache.update(entries);                 // ticker → entry
//   cache.mark_unfetched({"MSFT"});        // flagged "unavailable", "stale"
//   Json context = cache.read({"AAPL", "MSFT"});

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::market {

inline constexpr int MARKET_DATA_CACHE_SCHEMA_VERSION = 1;
inline constexpr std::chrono::seconds MARKET_DATA_TTL{20 * 60};

// MARKET_DATA_CAPABILITIES (messages.h) as {spot, option_chains, status, reason}.
JsonObject market_data_capabilities();

// <product data dir>/market-data/cache.json, as the environment names it now.
std::filesystem::path market_data_cache_path(const platform::Env& env);

// {schema_version: 1, updated_at: null, tickers: {}}.
JsonObject empty_quote_cache();

// The merge of a newly fetched item into the stored one (see the header's
// rules): a failed leaf over a stored leaf with a value keeps the stored
// value, flagged "stale" with the new state; objects keep exactly the new
// keys; an option snapshot of another contract replaces the stored one whole;
// anything else replaces.
Json merge_market_item(const Json* stored, const Json& incoming);

// A copy of `item` with every value leaf graded against `now` and `ttl`.
Json grade_market_item(const Json& item, platform::SysTime now, std::chrono::seconds ttl);

class MarketDataCache {
 public:
  // Default path: market_data_cache_path() at the time of each call. The
  // file is read and written, and its values graded and stamped, through
  // `env`.
  explicit MarketDataCache(std::optional<std::filesystem::path> path,
                           const platform::Env& env,
                           std::chrono::seconds ttl = MARKET_DATA_TTL);

  // Merges each entry (ticker already normalised) into the stored one, sets
  // updated_at and writes the file, also for no entries.
  void update(const JsonObject& entries) const;
  // Flags every value leaf of the stored entries ("stale", the reason), or
  // stores a placeholder for a ticker never stored. Nothing for an empty list.
  void mark_unfetched(const std::vector<std::string>& tickers, std::string_view reason = "unavailable") const;
  // {capabilities, cache: {updated_at, ttl_seconds}, tickers}: the requested
  // tickers the file holds, in request order, each once, graded now.
  JsonObject read(const std::vector<std::string>& tickers) const;

  std::filesystem::path path() const;
  std::chrono::seconds ttl() const { return ttl_; }
  // The clock it grades and stamps with (what a refresh over it also reads).
  const platform::Clock& clock() const { return *env_.clock; }
  // The seams it works through (what a refresh over it also reads the
  // settings through).
  const platform::Env& env() const { return env_; }

 private:
  JsonObject load() const;
  platform::SysTime now() const;

  std::optional<std::filesystem::path> path_;
  platform::Env env_;
  std::chrono::seconds ttl_;
};

}  // namespace marrowkit::market
