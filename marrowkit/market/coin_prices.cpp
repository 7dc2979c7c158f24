/*
 * Fetches coin prices, first in one batch request and then coin by coin from an exchange, and
 * keeps the last good ones in a JSON file. refresh_crypto_prices ties the parts together: the
 * consent check, a limit taken from the holdings, spot_prices, then the cache's update and read.
 * Failed fetches travel as values with a failure state, so one coin's failure leaves the others
 * alone. The caller gets the cache's view and not the raw fetch, and so may see an older price
 * marked stale.
 */
#include "marrowkit/market/coin_prices.h"

#include <cmath>
#include <map>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/app/settings.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/float_round.h"
#include "marrowkit/core/text.h"
#include "marrowkit/crypto/assets.h"
#include "marrowkit/crypto/ledger.h"
#include "marrowkit/market/messages.h"
#include "marrowkit/market/service_answers.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::market {

namespace {

std::chrono::milliseconds request_timeout() {
  return std::chrono::milliseconds(static_cast<std::int64_t>(CRYPTO_REQUEST_TIMEOUT * 1000));
}

// Takes number text as well as a JSON number, because the exchange sends its prices as strings.
// Zero and negative numbers give nothing.
std::optional<double> positive_finite(const Json& item) {
  std::optional<double> number = finite_number(item);
  if (!number && item.is_string()) number = read_double(item.as_string());
  if (number && *number > 0) return number;
  return std::nullopt;
}

JsonObject empty_coin_cache() {
  JsonObject document;
  document["schema_version"] = CRYPTO_CACHE_SCHEMA_VERSION;
  document["coins"] = JsonObject();
  return document;
}

Json missing_coin() {
  return JsonObject{{"value", nullptr}, {"failure_state", MISSING}, {"staleness_status", UNKNOWN}};
}

// Normalising comes before the comparison, so two spellings of one symbol share the first one's
// place. The asked order is kept because it decides which coins fall inside the fetch limit.
std::vector<std::string> distinct_symbols(const std::vector<std::string>& symbols) {
  std::vector<std::string> out;
  for (const auto& symbol : symbols) {
    std::string normal = normalize_crypto_symbol(std::string_view(symbol));
    if (std::find(out.begin(), out.end(), normal) == out.end()) out.push_back(std::move(normal));
  }
  return out;
}

}  // namespace

std::string kraken_base(std::string_view symbol) {
  if (symbol == "BTC") return "XBT";
  if (symbol == "DOGE") return "XDG";
  return std::string(symbol);
}

bool crypto_prices_allowed(const std::optional<JsonObject>& settings, const platform::Env& env) {
  const JsonObject loaded = settings ? *settings : load_settings(env);
  const app::SettingsView switches(loaded);
  return switches.feature_truthy("crypto") && switches.crypto_market_data_consented();
}

CryptoMarketDataOff::CryptoMarketDataOff() : std::runtime_error(std::string(CRYPTO_PRICES_OFF_MESSAGE)) {}

// The transport and the clock are held as plain pointers and must outlive the provider. The clock
// stamps the values and, unless the bounds bring their own, times the deadline.
CoinGeckoIdProvider::CoinGeckoIdProvider(Settings settings, const platform::Env& env)
    : transport_(env.transport),
      clock_(settings.clock ? settings.clock : env.clock),
      endpoints_(std::move(settings.endpoints)),
      env_(env) {}

std::string CoinGeckoIdProvider::now_text() const {
  return format_audit_timestamp(clock_->now());
}

// A failure leaves here as an exception. Both callers catch it: exchange_price answers
// "unavailable", and spot_prices turns to the exchange.
JsonObject CoinGeckoIdProvider::get_object(const std::string& url) {
  HttpResponse answer =
      transport_->get(url, {{"User-Agent", std::string(COIN_PRICE_USER_AGENT)}}, request_timeout(), true);
  return json_object_answer(answer);
}

MarketDataValue CoinGeckoIdProvider::exchange_price(const std::string& symbol) {
  JsonObject answer;
  try {
    answer = get_object(endpoints_.exchange_base + "/0/public/Ticker?pair=" + kraken_base(symbol) + "USD");
  } catch (const std::exception&) {
    return absent_value(KRAKEN_PROVIDER_NAME, now_text(), UNAVAILABLE);
  }
  const Json* error = find_member(answer, "error");
  const Json* result = find_member(answer, "result");
  // Kraken sends an error array with its normal answers too, so an empty one is no failure. A
  // missing or null error also passes, but a missing or empty result does not.
  if ((error && !(error->is_array() && error->as_array().empty()) && !error->is_null()) || !result ||
      !result->is_object() || result->as_object().empty()) {
    return absent_value(KRAKEN_PROVIDER_NAME, now_text(), UNAVAILABLE);
  }
  // The first member is taken whatever its key, because Kraken may answer under its own pair name:
  // XBTUSD comes back as XXBTZUSD. Only one pair was asked for.
  const Json& pair = result->as_object().begin()->value();
  const Json* last = pair.is_object() ? find_member(pair.as_object(), "c") : nullptr;
  std::optional<double> price;
  if (last && last->is_array() && !last->as_array().empty()) price = positive_finite(last->as_array().front());
  if (!price) return absent_value(KRAKEN_PROVIDER_NAME, now_text(), INVALID);
  return provider_value(*price, KRAKEN_PROVIDER_NAME, OK, now_text(), std::nullopt, "USD");
}

std::vector<std::pair<std::string, MarketDataValue>> CoinGeckoIdProvider::spot_prices(
    const std::vector<std::string>& symbols, const CoinFetchBounds& bounds) {
  const std::vector<std::string> coins = distinct_symbols(symbols);
  const Clock& monotonic = bounds.monotonic ? *bounds.monotonic : *clock_;
  // Read before the batch request, so the time that request takes counts against the deadline.
  const auto started = monotonic.monotonic();
  // With a limit of 7 and 9 distinct coins, the last two are not looked up at all and come back
  // "unavailable".
  const std::size_t limit = bounds.coin_limit ? std::min(*bounds.coin_limit, coins.size()) : coins.size();

  std::map<std::string, std::string> ids;
  std::string keys;
  for (std::size_t i = 0; i < limit; ++i) {
    // A coin without a curated id stays out of the batch and of the exchange fallback; the loop
    // below answers it as "missing" with no request.
    if (auto id = crypto::coingecko_id(coins[i], env_)) {
      ids[coins[i]] = *id;
      if (!keys.empty()) keys += ",";
      keys += "coingecko:" + *id;
    }
  }
  std::map<std::string, MarketDataValue> from_service;
  if (!keys.empty()) {
    try {
      JsonObject answer = get_object(endpoints_.price_base + "/prices/current/" + percent_encode(keys, ":,"));
      const Json* listed = find_member(answer, "coins");
      if (listed && listed->is_object()) {
        for (const auto& [symbol, id] : ids) {
          const Json* entry = find_member(listed->as_object(), "coingecko:" + id);
          // A coin the service left out gets no entry, while an unusable price gets an "invalid"
          // one. The choice after the exchange attempt rests on that difference.
          if (!entry || !entry->is_object()) continue;
          const Json* price = find_member(entry->as_object(), "price");
          // The service sends numbers; text is not a usable price here.
          std::optional<double> figure = price && !price->is_string() ? positive_finite(*price) : std::nullopt;
          if (!figure) {
            from_service.emplace(symbol, absent_value(DEFILLAMA_PROVIDER_NAME, now_text(), INVALID));
            continue;
          }
          const Json* stamp = find_member(entry->as_object(), "timestamp");
          from_service.emplace(symbol, provider_value(*figure, DEFILLAMA_PROVIDER_NAME, OK, now_text(),
                                                      stamp ? epoch_timestamp(*stamp) : std::nullopt, "USD"));
        }
      }
    } catch (const std::exception&) {
      // An exception partway through drops the coins already read, so the batch counts whole or
      // not at all and the fallback covers every coin with an id.
      from_service.clear();
    }
  }

  const auto deadline = std::chrono::duration<double>(bounds.deadline_seconds);
  std::vector<std::pair<std::string, MarketDataValue>> out;
  for (std::size_t i = 0; i < coins.size(); ++i) {
    const std::string& symbol = coins[i];
    if (i >= limit) {
      out.emplace_back(symbol, absent_value(DEFILLAMA_PROVIDER_NAME, now_text(), UNAVAILABLE));
      continue;
    }
    if (!ids.contains(symbol)) {
      out.emplace_back(symbol, absent_value(COINGECKO_ID_PROVIDER_NAME, now_text(), MISSING));
      continue;
    }
    auto service = from_service.find(symbol);
    if (service != from_service.end() && service->second.failure_state == OK) {
      out.emplace_back(symbol, service->second);
      continue;
    }
    // Checked before each exchange request, not during one: a request begun at 29 s of 30 may
    // still use its own timeout. Coins the batch priced were taken above and are not affected.
    if (monotonic.monotonic() - started >= deadline) {
      // Not fetched: the deadline stopped the fallback.
      out.emplace_back(symbol, absent_value(KRAKEN_PROVIDER_NAME, now_text(), UNAVAILABLE));
      continue;
    }
    MarketDataValue exchange = exchange_price(symbol);
    // The exchange's value is used when it is good or when the service said nothing of the coin.
    // Otherwise both failed, and the service's "invalid" is the state reported.
    if (exchange.failure_state == OK || service == from_service.end()) {
      out.emplace_back(symbol, std::move(exchange));
    } else {
      out.emplace_back(symbol, service->second);
    }
  }
  return out;
}

MarketDataValue CoinGeckoIdProvider::underlying_quote(std::string_view ticker) {
  // One symbol in gives exactly one value out, so front() has an element; an invalid ticker throws
  // before that.
  return spot_prices({std::string(ticker)}).front().second;
}

OptionMarketSnapshot CoinGeckoIdProvider::option_snapshot(std::string_view ticker, std::string_view option_type,
                                                          double strike, std::string_view expiry) {
  MarketDataValue missing = absent_value(COINGECKO_ID_PROVIDER_NAME, now_text());
  return OptionMarketSnapshot{ascii_upper(ticker), ascii_lower(option_type), strike, std::string(expiry), missing,
                              missing, missing, std::nullopt};
}

MarketDataValue CoinGeckoIdProvider::earnings_date(std::string_view) {
  return absent_value(COINGECKO_ID_PROVIDER_NAME, now_text());
}

MarketDataValue CoinGeckoIdProvider::ex_dividend_date(std::string_view) {
  return absent_value(COINGECKO_ID_PROVIDER_NAME, now_text());
}

std::filesystem::path crypto_price_cache_path(const platform::Env& env) {
  return product_dir(env) / "market-data" / "crypto-cache.json";
}

CryptoPriceCache::CryptoPriceCache(std::optional<std::filesystem::path> path, const platform::Env& env,
                                   std::chrono::seconds ttl)
    : path_(std::move(path)), env_(env), ttl_(ttl) {}

std::filesystem::path CryptoPriceCache::path() const { return path_ ? *path_ : crypto_price_cache_path(env_); }

// Takes no lock itself; update and read hold it around the call. The returned document always has
// a coins object, which lets both use as_object() without a check.
JsonObject CryptoPriceCache::load() const {
  Json document = safe_load_json(path(), empty_coin_cache(), boost::json::kind::object, {}, env_);
  if (!document.is_object()) return empty_coin_cache();
  JsonObject& object = document.as_object();
  if (!is_schema_version(object, CRYPTO_CACHE_SCHEMA_VERSION)) return empty_coin_cache();
  // A version-1 document without a coins object reads as empty.
  if (const Json* coins = object.if_contains("coins"); !coins || !coins->is_object()) object["coins"] = JsonObject();
  return std::move(object);
}

void CryptoPriceCache::update(const std::vector<std::pair<std::string, MarketDataValue>>& prices) const {
  const auto file = path();
  auto lock = file_lock(file, env_);
  JsonObject document = load();
  JsonObject& coins = document["coins"].as_object();
  for (const auto& [symbol, value] : prices) {
    Json incoming = value.to_json();
    const Json* stored = coins.if_contains(symbol);
    if (value.failure_state != OK && stored && stored->is_object()) {
      const Json* old_value = stored->as_object().if_contains("value");
      // With 60000 stored and an "unavailable" fetch, the copy keeps 60000 and its old retrieval
      // time; only the failure state and the staleness change. With no stored value to keep, the
      // failure itself is stored.
      if (old_value && !old_value->is_null()) {
        Json kept = *stored;
        kept.as_object()["failure_state"] = value.failure_state;
        kept.as_object()["staleness_status"] = STALE;
        coins[symbol] = std::move(kept);
        continue;
      }
    }
    coins[symbol] = std::move(incoming);
  }
  atomic_write_json(file, document, env_);
}

JsonObject CryptoPriceCache::read(const std::vector<std::string>& symbols) const {
  JsonObject document;
  {
    auto lock = file_lock(path(), env_);
    document = load();
  }
  const SysTime now = clock().now();
  const JsonObject& coins = document.at("coins").as_object();
  JsonObject answer;
  for (const auto& raw : symbols) {
    const std::string symbol = normalize_crypto_symbol(std::string_view(raw));
    const Json* stored = coins.if_contains(symbol);
    if (!stored || !stored->is_object()) {
      answer[symbol] = missing_coin();
      continue;
    }
    // Graded on a copy, so staleness found here is not written back to the file.
    Json copy = *stored;
    JsonObject& value = copy.as_object();
    if (find_string(value, "staleness_status") == FRESH) {
      std::optional<SysTime> retrieved;
      if (auto text = find_string(value, "retrieval_timestamp")) retrieved = parse_timestamp(*text);
      // At the default 600 s, a price retrieved at 12:00:00 is still fresh at exactly 12:10:00 and
      // stale a second later. Only "fresh" is graded again, so the stale mark of a failed fetch
      // stays.
      if (!retrieved || now - *retrieved > ttl_) value["staleness_status"] = STALE;
    }
    answer[symbol] = std::move(copy);
  }
  return answer;
}

JsonObject refresh_crypto_prices(const std::vector<std::string>& symbols, const CryptoPriceCache& cache,
                                 const CryptoRefreshOptions& options) {
  if (!crypto_prices_allowed(options.settings, cache.env())) throw CryptoMarketDataOff();
  CoinGeckoIdProvider fallback_provider(CoinGeckoIdProvider::Settings{.clock = &cache.clock()}, cache.env());
  CoinGeckoIdProvider& provider = options.provider ? *options.provider : fallback_provider;
  std::size_t held = 0;
  if (options.held_coins) {
    held = *options.held_coins;
  } else {
    Json holdings = crypto::status(cache.env());
    // An answer with an info member counts as no coins held, which leaves a limit of 5. Three held
    // coins give 3 + 5 = 8.
    if (holdings.is_object() && !holdings.as_object().contains("info")) held = holdings.as_object().size();
  }
  CoinFetchBounds bounds{held + CRYPTO_REFRESH_HEADROOM, options.deadline_seconds,
                         options.monotonic ? options.monotonic : &cache.clock()};
  // An invalid symbol throws inside spot_prices, before update runs, so the cache file keeps its
  // contents.
  cache.update(provider.spot_prices(symbols, bounds));
  return cache.read(symbols);
}

}  // namespace marrowkit::market
