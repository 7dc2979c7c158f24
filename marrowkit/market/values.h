#pragma once
// Market values with their provenance, and the protocol every source of
// decision market data offers.
//
// Owns:
//   MarketDataValue        one price or date with provider, retrieval time,
//                          market time, freshness, failure state and currency;
//                          an absent figure is a value with a null `value`
//                          and a failure state, never an error.
//   OptionMarketSnapshot   bid, ask, mark and implied volatility of one contract.
//   OptionChainRow         one contract of an expiry's chain.
//   DecisionMarketDataProvider and the three in-memory providers (manual,
//   imported, static-test), which never reach the network.
// Writes no file and takes no lock.
//
//   ManualDecisionMarketDataProvider manual(*env.clock, {.underlying = {{"aapl", value}}});
//   MarketDataValue spot = manual.underlying_quote("AAPL");
//   Json stored = spot.to_json();   // the seven-key stored form

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit::market {

// Freshness.
inline constexpr std::string_view FRESH = "fresh";
inline constexpr std::string_view STALE = "stale";
inline constexpr std::string_view UNKNOWN = "unknown";
// Failure states.
inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view MISSING = "missing";
inline constexpr std::string_view INVALID = "invalid";
inline constexpr std::string_view UNAVAILABLE = "unavailable";

// Provider names.
inline constexpr std::string_view YAHOO_PROVIDER_NAME = "yahoo-direct";
inline constexpr std::string_view DEFILLAMA_PROVIDER_NAME = "defillama";
inline constexpr std::string_view KRAKEN_PROVIDER_NAME = "kraken";
inline constexpr std::string_view COINGECKO_ID_PROVIDER_NAME = "coingecko-id";
inline constexpr std::string_view MANUAL_PROVIDER_NAME = "manual";
inline constexpr std::string_view IMPORTED_PROVIDER_NAME = "imported";
inline constexpr std::string_view STATIC_PROVIDER_NAME = "static-test";

struct MarketDataValue {
  Json value = nullptr;  // a price as a double, a date as ISO text, or null
  std::string provider;
  std::string retrieval_timestamp;
  std::optional<std::string> market_timestamp = std::nullopt;
  std::string staleness_status = std::string(UNKNOWN);
  std::string failure_state = std::string(OK);
  std::optional<std::string> currency = std::nullopt;

  // The stored form: the seven keys, null for absent.
  Json to_json() const;
  // Reads a stored form; absent or mistyped members take their defaults.
  static MarketDataValue from_json(const Json& stored);
  // The value as a number, when it is one.
  std::optional<double> number() const;
};

// A value as a provider makes it: "fresh" when the state is "ok", else
// "unknown".
MarketDataValue provider_value(Json value, std::string_view provider, std::string_view failure_state,
                               std::string retrieval_timestamp,
                               std::optional<std::string> market_timestamp = std::nullopt,
                               std::optional<std::string> currency = std::nullopt);
// value null, the given state (default "missing"), "unknown", no times but the retrieval.
MarketDataValue absent_value(std::string_view provider, std::string retrieval_timestamp,
                             std::string_view failure_state = MISSING);

// The test by which the caches recognise a stored value: an object holding
// at least value, provider, failure_state, staleness_status and
// retrieval_timestamp.
bool is_value_leaf(const Json& item);
// Seconds since 1970-01-01 UTC as audit text (+00:00); nothing when the item
// is not a finite number (core::finite_number) or lies outside the years 1 to 9999.
std::optional<std::string> epoch_timestamp(const Json& seconds);

struct OptionMarketSnapshot {
  std::string ticker;
  std::string option_type;  // "put" or "call"
  double strike = 0.0;
  std::string expiry;
  MarketDataValue bid;
  MarketDataValue ask;
  MarketDataValue mark;
  std::optional<MarketDataValue> implied_volatility = std::nullopt;

  Json to_json() const;
};

struct OptionChainRow {
  std::string ticker;
  std::string option_type;
  double strike = 0.0;
  std::string expiry;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> mark;
  std::optional<double> implied_volatility;
  std::optional<std::string> market_timestamp;

  Json to_json() const;
};

// Every source of decision market data. An operation never throws because a
// figure is absent; it answers a value with a null `value` and a failure
// state. Providers with option chains also offer the two chain operations
// (offers_option_chains() true); the others answer empty lists.
class DecisionMarketDataProvider {
 public:
  virtual ~DecisionMarketDataProvider() = default;
  virtual MarketDataValue underlying_quote(std::string_view ticker) = 0;
  virtual OptionMarketSnapshot option_snapshot(std::string_view ticker, std::string_view option_type,
                                               double strike, std::string_view expiry) = 0;
  virtual MarketDataValue earnings_date(std::string_view ticker) = 0;
  virtual MarketDataValue ex_dividend_date(std::string_view ticker) = 0;

  virtual bool offers_option_chains() const { return false; }
  virtual std::vector<std::string> available_expiries(std::string_view) { return {}; }
  virtual std::vector<OptionChainRow> option_chain(std::string_view, std::string_view) { return {}; }
};

// The key of one contract: upper-case ticker, lower-case type, the strike as
// a number (50 and 50.0 are one key), the expiry text unchanged.
struct OptionKey {
  std::string ticker;
  std::string option_type;
  double strike = 0.0;
  std::string expiry;
  auto operator<=>(const OptionKey&) const = default;
};
OptionKey option_key(std::string_view ticker, std::string_view option_type, double strike, std::string_view expiry);

struct InMemoryMarketData {
  std::map<std::string, MarketDataValue> underlying = {};
  std::map<OptionKey, OptionMarketSnapshot> options = {};
  std::map<std::string, MarketDataValue> earnings = {};
  std::map<std::string, MarketDataValue> dividends = {};
};

// Manual inputs held in memory; a lookup that finds nothing answers the
// missing value under the provider's name with the time of `clock`.
class ManualDecisionMarketDataProvider : public DecisionMarketDataProvider {
 public:
  explicit ManualDecisionMarketDataProvider(const platform::Clock& clock, InMemoryMarketData data = {},
                                            std::string provider_name = std::string(MANUAL_PROVIDER_NAME));
  MarketDataValue underlying_quote(std::string_view ticker) override;
  OptionMarketSnapshot option_snapshot(std::string_view ticker, std::string_view option_type, double strike,
                                       std::string_view expiry) override;
  MarketDataValue earnings_date(std::string_view ticker) override;
  MarketDataValue ex_dividend_date(std::string_view ticker) override;
  const std::string& provider_name() const { return provider_name_; }

 private:
  MarketDataValue lookup(const std::map<std::string, MarketDataValue>& table, std::string_view ticker) const;
  InMemoryMarketData data_;
  std::string provider_name_;
  const platform::Clock* clock_;
};

// Snapshots imported from a file.
class ImportedDecisionMarketDataProvider : public ManualDecisionMarketDataProvider {
 public:
  explicit ImportedDecisionMarketDataProvider(const platform::Clock& clock, InMemoryMarketData data = {},
                                              std::string provider_name = std::string(IMPORTED_PROVIDER_NAME))
      : ManualDecisionMarketDataProvider(clock, std::move(data), std::move(provider_name)) {}
};

// Deterministic fixtures and demonstrations.
class StaticDecisionMarketDataProvider : public ManualDecisionMarketDataProvider {
 public:
  explicit StaticDecisionMarketDataProvider(const platform::Clock& clock, InMemoryMarketData data = {},
                                            std::string provider_name = std::string(STATIC_PROVIDER_NAME))
      : ManualDecisionMarketDataProvider(clock, std::move(data), std::move(provider_name)) {}
};

}  // namespace marrowkit::market
