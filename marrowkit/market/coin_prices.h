#pragma once
// Coin prices: a second opt-in, separate from stock quotes. Nothing here
// reaches the network unless the crypto switch and the coin-price consent
// are both on (crypto_prices_allowed); otherwise the refresh refuses before
// any request or file access.
//
// What is sent: the curated CoinGecko ids of the asked coins, in one batch,
// to the price service (/prices/current/coingecko:<id>,...), and for a coin
// it does not answer with a usable price, the pair name <BASE>USD to the
// exchange's public ticker (/0/public/Ticker?pair=XBTUSD). No quantity, cost
// or other record. Every request: GET, `User-Agent: quillmarrow`, 5 s,
// redirects followed; base addresses are settings (CoinPriceEndpoints).
//
// A refresh is bounded: at most the held coins plus five coins, and no
// exchange request once its deadline (30 s on the injected monotonic clock)
// has passed; the coins it skips come back "unavailable" (not fetched).
//
// File it writes: <product data dir>/market-data/crypto-cache.json
//   {schema_version: 1, coins: {SYMBOL: stored MarketDataValue}}
// Locks: the file lock of crypto-cache.json for each update's whole
// read-modify-write; a read holds it only while loading. A failed fetch
// never erases a good price: it stays, flagged "stale" with the new state.
//
//   const CryptoPriceCache cache(std::nullopt, env);
//   if (crypto_prices_allowed(std::nullopt, env)) Json prices = refresh_crypto_prices({"BTC", "ETH"}, cache);
//   JsonObject cached = CryptoPriceCache().read({"BTC"});

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/market/values.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::market {

inline constexpr std::chrono::seconds CRYPTO_PRICE_TTL{10 * 60};
inline constexpr int CRYPTO_CACHE_SCHEMA_VERSION = 1;
inline constexpr double CRYPTO_REQUEST_TIMEOUT = 5.0;
inline constexpr double CRYPTO_REFRESH_DEADLINE_SECONDS = 30.0;
inline constexpr int CRYPTO_REFRESH_HEADROOM = 5;
inline constexpr std::string_view COIN_PRICE_USER_AGENT = "quillmarrow";
inline constexpr std::string_view DEFILLAMA_BASE_URL = "https://coins.llama.fi";
inline constexpr std::string_view KRAKEN_BASE_URL = "https://api.kraken.com";

struct CoinPriceEndpoints {
  std::string price_base = std::string(DEFILLAMA_BASE_URL);
  std::string exchange_base = std::string(KRAKEN_BASE_URL);
};

// The exchange's base name of a coin: BTC → XBT, DOGE → XDG, else the symbol.
std::string kraken_base(std::string_view symbol);

// True only when the settings (given, else load_settings(env)) have the crypto
// switch on and crypto_market_data_enabled on.
bool crypto_prices_allowed(const std::optional<JsonObject>& settings,
                           const platform::Env& env);

// Coin prices asked for while either switch is off: a state of the
// settings the request meets, refused with its sentence alone.
class CryptoMarketDataOff : public std::runtime_error, public KindedError {
 public:
  CryptoMarketDataOff();
  const char* kind() const noexcept override { return "CryptoMarketDataOff"; }
  ErrorKind failure_kind() const noexcept override { return ErrorKind::conflict; }
};

// Bounds of one spot_prices pass.
struct CoinFetchBounds {
  std::optional<std::size_t> coin_limit = std::nullopt;  // none: every coin
  double deadline_seconds = CRYPTO_REFRESH_DEADLINE_SECONDS;
  const platform::Clock* monotonic = nullptr;  // null: the provider's clock
};

class CoinGeckoIdProvider : public DecisionMarketDataProvider {
 public:
  struct Settings {
    const platform::Clock* clock = nullptr;  // null: the Env's clock
    CoinPriceEndpoints endpoints = {};
  };
  // Sends through the Env's transport; the curated coin list is read through `env`.
  CoinGeckoIdProvider(Settings settings, const platform::Env& env);

  // One value per distinct normalised symbol, in first-seen order. An invalid
  // symbol is refused (field "symbol") before any request.
  std::vector<std::pair<std::string, MarketDataValue>> spot_prices(const std::vector<std::string>& symbols,
                                                                   const CoinFetchBounds& bounds = {});

  MarketDataValue underlying_quote(std::string_view ticker) override;
  OptionMarketSnapshot option_snapshot(std::string_view ticker, std::string_view option_type, double strike,
                                       std::string_view expiry) override;
  MarketDataValue earnings_date(std::string_view ticker) override;
  MarketDataValue ex_dividend_date(std::string_view ticker) override;

 private:
  std::string now_text() const;
  JsonObject get_object(const std::string& url);
  MarketDataValue exchange_price(const std::string& symbol);

  platform::HttpTransport* transport_;
  const platform::Clock* clock_;
  CoinPriceEndpoints endpoints_;
  platform::Env env_;
};

// <product data dir>/market-data/crypto-cache.json, as the environment names it now.
std::filesystem::path crypto_price_cache_path(const platform::Env& env);

class CryptoPriceCache {
 public:
  // The file is read and written, and its prices graded, through `env`
  // (no path: crypto_price_cache_path()).
  explicit CryptoPriceCache(std::optional<std::filesystem::path> path,
                            const platform::Env& env,
                            std::chrono::seconds ttl = CRYPTO_PRICE_TTL);
  // Merges the values into the file (a failure over a stored value with a
  // value keeps it, "stale", with the new state); rewrites the file also
  // for no prices.
  void update(const std::vector<std::pair<std::string, MarketDataValue>>& prices) const;
  // Normalised symbol → the stored value, a stored "fresh" graded again (stale
  // when unreadable or older than the time-to-live); a coin never stored
  // reads {value: null, failure_state: "missing", staleness_status: "unknown"}.
  JsonObject read(const std::vector<std::string>& symbols) const;
  std::filesystem::path path() const;
  // The clock it grades with; a refresh over it fetches on the same clock.
  const platform::Clock& clock() const { return *env_.clock; }
  // The seams it works through; a refresh over it reads the settings and the
  // crypto ledger through them.
  const platform::Env& env() const { return env_; }

 private:
  JsonObject load() const;

  std::optional<std::filesystem::path> path_;
  platform::Env env_;
  std::chrono::seconds ttl_;
};

struct CryptoRefreshOptions {
  CoinGeckoIdProvider* provider = nullptr;  // null: a new one
  std::optional<JsonObject> settings = std::nullopt;  // null: load_settings() through the cache's env
  // The coins held; none: the crypto ledger's active records (through the cache's env).
  std::optional<std::size_t> held_coins = std::nullopt;
  double deadline_seconds = CRYPTO_REFRESH_DEADLINE_SECONDS;
  const platform::Clock* monotonic = nullptr;  // null: the cache's clock
};

// Refuses with CryptoMarketDataOff (nothing sent, no file touched) unless
// crypto_prices_allowed; else fetches (within the bounds), updates the cache
// and answers its read for the same symbols.
JsonObject refresh_crypto_prices(const std::vector<std::string>& symbols, const CryptoPriceCache& cache,
                                 const CryptoRefreshOptions& options = {});

}  // namespace marrowkit::market
