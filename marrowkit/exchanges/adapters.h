#pragma once
// The exchange adapters of the built-in library, each reading one
// exchange's documented read-only REST interface over the program's one
// HTTP client (https only, 20 s, no redirect followed, certificates always
// verified), signing every private request itself, pacing its own requests
// and never retrying.
//
// - Bybit (class "bybit", host from the `hostname` option, default
//   api.bybit.eu): v5 API, HMAC-SHA256 hex over timestamp + key + receive
//   window + query in X-BAPI-* headers. Executions are listed per market in
//   windows of 7 days, deposits and withdrawals in windows of 30 days, each
//   window paged by its cursor to the end, from `since` (or two years back)
//   to now.
// Every failure is an ExchangeError of a named type; HTTP failures map to
// NetworkError (no answer), AuthenticationError (401, or a refused key),
// PermissionDenied (403), RateLimitExceeded (429), ExchangeNotAvailable
// (5xx), BadResponse (a body that is not the expected JSON) and
// ExchangeError (anything else). No error text holds a key, a signature or
// a request.

#include <chrono>
#include <string>
#include <vector>

#include "marrowkit/exchanges/client.h"

namespace marrowkit::exchanges {

inline constexpr std::chrono::milliseconds EXCHANGE_REQUEST_TIMEOUT{20000};
inline constexpr std::int64_t HISTORY_DAYS = 730;

// The shared request step of the adapters.
class RestAdapter : public ExchangeClient {
 protected:
  RestAdapter(const ClientConfig& config, std::string origin, std::chrono::milliseconds spacing);
  // Sends one request to origin + target; answers the parsed JSON body.
  Json send(const std::string& method, const std::string& target, const platform::HttpHeaders& headers,
            const std::string& body = "");
  std::int64_t now_millis() const;

  ClientConfig config_;
  std::string origin_;
  RequestPacer pacer_;
};

class BybitClient : public RestAdapter {
 public:
  explicit BybitClient(const ClientConfig& config);
  std::vector<ExchangeMarket> load_markets() override;
  std::map<std::string, std::string> fetch_balance_totals() override;
  std::vector<ExchangeTrade> fetch_my_trades(const std::optional<std::string>& symbol,
                                             std::optional<std::int64_t> since, int limit) override;
  TransferList fetch_deposits(std::optional<std::int64_t> since) override;
  TransferList fetch_withdrawals(std::optional<std::int64_t> since) override;
  std::optional<std::map<std::string, bool>> capabilities() const override;

 private:
  JsonObject signed_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query);
  // Every row of `list_key` of a windowed, cursor-paged listing.
  std::vector<JsonObject> windowed(const std::string& path, std::vector<std::pair<std::string, std::string>> query,
                                   std::string_view list_key, std::optional<std::int64_t> since, std::int64_t window,
                                   int page_size);
  std::map<std::string, ExchangeMarket> by_id_;  // BTCUSDT → BTC/USDT
};

}  // namespace marrowkit::exchanges
