#pragma once
// Quote refresh, market context and decision signals.
//
// `refresh_market_data` is the only road by which stock quotes enter the
// program. It refuses in a build whose edition leaves market data out
// (MarketDataLeftOutError) and while the market_data switch is off
// (MarketDataOffError), before validating anything or touching any file. It
// is bounded twice: at most (active wheel positions + 5) tickers, and no new
// ticker once the deadline (30 s on the injected monotonic clock) has passed,
// the first excepted; each request has 5 s. Tickers it does not reach keep
// their cached values and are flagged, never reported fresh.
//
// `read_market_context` never touches the network: it reads the quote cache
// and the wheel positions and adds, for each position with an open option,
// `build_decision_signals`: days to expiry, moneyness, delta and premium
// captured, with the facts raised in a fixed order. Signals state facts and
// never tell the user what to do. Cached option figures feed them only while
// they belong to the leg's own contract (type, strike, expiry).
//
// Files: writes the quote cache (quote_cache.h) in one update and one marking
// per refresh; reads the wheel records through the status pass (wheel/status.h),
// both through the Env of the cache it is given (or of the default cache).
//
//   const MarketDataCache cache(std::nullopt, env);
//   Json context = refresh_market_data({"AAPL", "msft"}, cache);
//   Json cached = read_market_context({"AAPL"}, cache);

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/market/quote_cache.h"
#include "marrowkit/market/values.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit::market {

inline constexpr double REFRESH_DEADLINE_SECONDS = 30.0;
inline constexpr double REFRESH_REQUEST_TIMEOUT = 5.0;
inline constexpr int REFRESH_TICKER_HEADROOM = 5;
inline constexpr double DELTA_TRIGGER = 0.5;
inline constexpr int DTE_TRIGGER = 21;
inline constexpr double PROFIT_TAKE = 0.75;

// A refresh in a build whose edition leaves market data out; the message is
// the edition's reason.
class MarketDataLeftOutError : public std::runtime_error, public KindedError {
 public:
  explicit MarketDataLeftOutError(const std::string& reason) : std::runtime_error(reason) {}
  const char* kind() const noexcept override { return "MarketDataLeftOutError"; }
};

// A refresh while the market_data switch is off.
class MarketDataOffError : public std::runtime_error, public KindedError {
 public:
  MarketDataOffError();
  const std::string& feature() const noexcept { return feature_; }
  const char* kind() const noexcept override { return "MarketDataOffError"; }
  ErrorKind failure_kind() const noexcept override { return ErrorKind::feature_off; }
  std::optional<ErrorWords> words() const override { return ErrorWords{.feature = feature_}; }

 private:
  std::string feature_ = "market_data";
};

// max(count, 0) + 5.
int refresh_ticker_limit(int open_position_count);

struct RefreshOptions {
  DecisionMarketDataProvider* provider = nullptr;  // null: a new quote provider with a 5 s time-out
  double deadline_seconds = REFRESH_DEADLINE_SECONDS;
  const platform::Clock* monotonic = nullptr;      // the deadline's; null: the cache's clock
  std::optional<JsonObject> settings = std::nullopt;  // null: load_settings() through the cache's env
};

// MarketContext with `refresh`: {requested, refreshed, skipped_over_limit,
// skipped_deadline, ticker_limit, deadline_seconds, partial}. Throws the
// two refusals above, then the ticker refusal (field "ticker").
JsonObject refresh_market_data(const std::vector<std::string>& tickers, const MarketDataCache& cache,
                               const RefreshOptions& options = {});

// {capabilities, cache, tickers: ticker → cached entry + signals}; only the
// tickers the cache holds. Throws the ticker refusal.
JsonObject read_market_context(const std::vector<std::string>& tickers, const MarketDataCache& cache);

struct SignalInputs {
  std::optional<double> spot = std::nullopt;
  std::optional<double> option_mid = std::nullopt;
  std::optional<double> implied_volatility = std::nullopt;
};

// {itm, moneyness_pct, premium_captured_pct, delta, dte, triggers} on the
// local day `today`. Pure.
JsonObject build_decision_signals(const Json& position, const SignalInputs& market, platform::Date today);

// The facts the triggers are raised from.
struct SignalFacts {
  std::string option_type;
  std::optional<double> spot = std::nullopt;
  std::optional<double> strike = std::nullopt;
  std::optional<double> option_mid = std::nullopt;
  std::optional<double> delta = std::nullopt;
  std::optional<double> premium_captured_pct = std::nullopt;
  std::optional<std::int64_t> dte = std::nullopt;
  std::optional<bool> itm = std::nullopt;
};
// [{code, detail}] in order: delta_threat (delta ≥ 0.5), gamma_window
// (dte ≤ 21), profit_capture (captured ≥ 0.75, as a whole percent rounded
// half up), itm.
JsonArray signal_triggers(const SignalFacts& facts);

// The formulas; any type other than "call" counts as a put.
bool itm(std::string_view option_type, double spot, double strike);
std::optional<double> moneyness_pct(std::string_view option_type, double spot, double strike);
std::optional<double> premium_captured_pct(double premium, double current_mid);

}  // namespace marrowkit::market
