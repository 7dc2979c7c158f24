/*
 * Stores the last fetched quotes in a JSON file and grades their age when they are read. A write
 * takes the file lock, loads the document, merges or flags entries, stamps it and replaces the
 * file; a read locks only the load and grades copies. The recursive helpers descend through
 * objects and, for flagging and grading, arrays until they meet a value leaf, so they do not
 * depend on an entry's member names. Loading turns an unusable document into an empty one, which
 * lets the callers take "tickers" as an object without checking.
 */
#include "marrowkit/market/quote_cache.h"

#include <set>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/market/messages.h"
#include "marrowkit/market/service_answers.h"
#include "marrowkit/market/values.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::market {

namespace {

// These are the three members that same_contract reads with at(), which throws on a missing key,
// so both objects must pass this test before they are compared.
bool is_snapshot_like(const JsonObject& object) {
  return object.contains("option_type") && object.contains("strike") && object.contains("expiry");
}

// Same type, strike and expiry.
bool same_contract(const JsonObject& a, const JsonObject& b) {
  auto type = [](const JsonObject& o) { return ascii_lower(find_string(o, "option_type").value_or("")); };
  // Two types without text would both come out as "" and look equal, so each must also be a
  // string. Case is ignored: "PUT" matches "put".
  if (type(a) != type(b) || !a.at("option_type").is_string() || !b.at("option_type").is_string()) return false;
  // Strikes are compared as numbers, so 50 and 50.0 are the same contract. A strike that gives no
  // finite number matches nothing, not even an identical one.
  auto strike_a = finite_number(a.at("strike"));
  auto strike_b = finite_number(b.at("strike"));
  if (!strike_a || !strike_b || *strike_a != *strike_b) return false;
  return a.at("expiry") == b.at("expiry");
}

// Works in place and leaves the value and its retrieval time alone, so a flagged price still tells
// when it was really fetched. It stops at a leaf and does not look inside it.
void flag_leaves(Json& item, std::string_view reason) {
  if (is_value_leaf(item)) {
    JsonObject& leaf = item.as_object();
    leaf["failure_state"] = reason;
    leaf["staleness_status"] = STALE;
    return;
  }
  if (item.is_object()) {
    for (auto& member : item.as_object()) flag_leaves(member.value(), reason);
  } else if (item.is_array()) {
    for (auto& element : item.as_array()) flag_leaves(element, reason);
  }
}

void grade_in_place(Json& item, SysTime now, std::chrono::seconds ttl) {
  if (is_value_leaf(item)) {
    JsonObject& leaf = item.as_object();
    std::optional<SysTime> retrieved;
    if (auto text = find_string(leaf, "retrieval_timestamp")) retrieved = parse_timestamp(*text);
    // Without a readable time there is no age to judge, so this comes before the failure state:
    // even a failed value is "unknown" here, not "stale".
    if (!retrieved) {
      leaf["staleness_status"] = UNKNOWN;
      return;
    }
    // A leaf without a failure state counts as not ok, because an empty optional never equals OK.
    const bool ok = find_string(leaf, "failure_state") == OK;
    // The limit is inclusive: with 1200 seconds, a value retrieved at 10:00:00 is fresh at
    // 10:20:00 and stale at 10:20:01.
    leaf["staleness_status"] = (ok && now - *retrieved <= ttl) ? FRESH : STALE;
    return;
  }
  if (item.is_object()) {
    for (auto& member : item.as_object()) grade_in_place(member.value(), now, ttl);
  } else if (item.is_array()) {
    for (auto& element : item.as_array()) grade_in_place(element, now, ttl);
  }
}

// Has the members of a fetched entry, so a reader finds the same keys for a ticker that has never
// been fetched. The timestamp is the time of marking.
Json placeholder_entry(std::string_view reason, const std::string& timestamp) {
  Json missing = absent_value(YAHOO_PROVIDER_NAME, timestamp, reason).to_json();
  JsonObject entry;
  entry["spot"] = missing;
  entry["earnings_date"] = missing;
  entry["ex_dividend_date"] = missing;
  entry["option"] = nullptr;
  entry["chain"] = JsonArray();
  return entry;
}

}  // namespace

JsonObject market_data_capabilities() {
  JsonObject capabilities;
  capabilities["spot"] = MARKET_DATA_CAPABILITIES.spot;
  capabilities["option_chains"] = MARKET_DATA_CAPABILITIES.option_chains;
  capabilities["status"] = MARKET_DATA_CAPABILITIES.status;
  capabilities["reason"] = MARKET_DATA_CAPABILITIES.reason;
  return capabilities;
}

std::filesystem::path market_data_cache_path(const platform::Env& env) { return product_dir(env) / "market-data" / "cache.json"; }

JsonObject empty_quote_cache() {
  JsonObject document;
  document["schema_version"] = MARKET_DATA_CACHE_SCHEMA_VERSION;
  document["updated_at"] = nullptr;
  document["tickers"] = JsonObject();
  return document;
}

// Recurses along the incoming item and returns a new one, leaving the stored item unchanged; a
// null `stored` means there is no earlier item. For example, 190.5 "ok" followed by a null
// "unavailable" gives 190.5, "unavailable", "stale".
Json merge_market_item(const Json* stored, const Json& incoming) {
  if (is_value_leaf(incoming)) {
    const bool failed = find_string(incoming.as_object(), "failure_state") != OK;
    // A stored null is not worth keeping: the new failure then replaces it whole, with its own
    // state and time.
    if (failed && stored && is_value_leaf(*stored) && !stored->as_object().at("value").is_null()) {
      // Copying the stored leaf also keeps its retrieval time, so the age stays that of the value.
      Json kept = *stored;
      kept.as_object()["failure_state"] = incoming.as_object().at("failure_state");
      kept.as_object()["staleness_status"] = STALE;
      return kept;
    }
    return incoming;
  }
  if (incoming.is_object()) {
    const JsonObject* old = stored && stored->is_object() ? &stored->as_object() : nullptr;
    const JsonObject& fresh = incoming.as_object();
    // Figures of another contract never carry over to this one.
    if (old && is_snapshot_like(fresh) && is_snapshot_like(*old) && !same_contract(fresh, *old)) return incoming;
    JsonObject merged;
    // Walks only the new keys, so a member the new entry lacks disappears. A new key, or a stored
    // item that is not an object, simply has no previous value.
    for (const auto& member : fresh) {
      const Json* previous = old ? old->if_contains(member.key()) : nullptr;
      merged[member.key()] = merge_market_item(previous, member.value());
    }
    return merged;
  }
  // Arrays and plain values are taken as they come. Chain elements are not matched with the old
  // ones, so a failed leaf inside a chain inherits nothing.
  return incoming;
}

Json grade_market_item(const Json& item, SysTime now, std::chrono::seconds ttl) {
  Json copy = item;
  grade_in_place(copy, now, ttl);
  return copy;
}

MarketDataCache::MarketDataCache(std::optional<std::filesystem::path> path, const platform::Env& env,
                                 std::chrono::seconds ttl)
    : path_(std::move(path)), env_(env), ttl_(ttl) {}

std::filesystem::path MarketDataCache::path() const { return path_ ? *path_ : market_data_cache_path(env_); }

SysTime MarketDataCache::now() const { return clock().now(); }

// Takes no lock itself; callers must hold the file lock.
JsonObject MarketDataCache::load() const {
  Json document = safe_load_json(path(), empty_quote_cache(), boost::json::kind::object, {}, env_);
  if (!document.is_object()) return empty_quote_cache();
  JsonObject& object = document.as_object();
  const Json* tickers = object.if_contains("tickers");
  if (!is_schema_version(object, MARKET_DATA_CACHE_SCHEMA_VERSION) || !tickers || !tickers->is_object())
    return empty_quote_cache();
  // `object` refers into the local document, so without the move this return would copy the whole
  // cache.
  return std::move(object);
}

void MarketDataCache::update(const JsonObject& entries) const {
  // The path is worked out once, so the lock and the write concern the same file even if the
  // default path changes meanwhile.
  const auto file = path();
  // Must come before the load. Otherwise two writers could start from the same document, and the
  // later write would drop the earlier one's tickers.
  auto lock = file_lock(file, env_);
  JsonObject document = load();
  JsonObject& tickers = document["tickers"].as_object();
  for (const auto& entry : entries) {
    const Json* stored = tickers.if_contains(entry.key());
    // The merge is complete before the slot is written, because `stored` points into the same
    // object.
    Json merged = merge_market_item(stored, entry.value());
    tickers[entry.key()] = std::move(merged);
  }
  document["updated_at"] = format_audit_timestamp(now());
  atomic_write_json(file, document, env_);
}

void MarketDataCache::mark_unfetched(const std::vector<std::string>& tickers, std::string_view reason) const {
  // Returns before locking, so the file and its updated_at stay untouched, unlike an update
  // without entries.
  if (tickers.empty()) return;
  const auto file = path();
  auto lock = file_lock(file, env_);
  JsonObject document = load();
  const std::string stamp = format_audit_timestamp(now());
  JsonObject& stored = document["tickers"].as_object();
  for (const auto& ticker : tickers) {
    // A new ticker listed twice gets its placeholder first and is then flagged "stale" on the
    // second pass.
    if (Json* entry = stored.if_contains(ticker)) {
      flag_leaves(*entry, reason);
    } else {
      stored[ticker] = placeholder_entry(reason, stamp);
    }
  }
  document["updated_at"] = stamp;
  atomic_write_json(file, document, env_);
}

JsonObject MarketDataCache::read(const std::vector<std::string>& tickers) const {
  JsonObject document;
  {
    // Loading can move a damaged file away, so a read needs the lock as well. Grading works on the
    // loaded document and runs after the lock is released.
    auto lock = file_lock(path(), env_);
    document = load();
  }
  // Taken once, so the tickers of one answer are graded against the same moment.
  const SysTime at = now();
  const JsonObject& stored = document.at("tickers").as_object();
  JsonObject answer_tickers;
  std::set<std::string> seen;
  for (const auto& ticker : tickers) {
    if (!seen.insert(ticker).second) continue;
    // A ticker the file does not hold is left out of the answer, not returned as null.
    if (const Json* entry = stored.if_contains(ticker)) answer_tickers[ticker] = grade_market_item(*entry, at, ttl_);
  }
  JsonObject cache;
  const Json* updated = document.if_contains("updated_at");
  cache["updated_at"] = updated ? *updated : Json(nullptr);
  cache["ttl_seconds"] = static_cast<std::int64_t>(ttl_.count());
  JsonObject answer;
  answer["capabilities"] = market_data_capabilities();
  answer["cache"] = std::move(cache);
  answer["tickers"] = std::move(answer_tickers);
  return answer;
}

}  // namespace marrowkit::market
