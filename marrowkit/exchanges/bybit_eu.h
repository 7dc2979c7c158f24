#pragma once
// Bybit (class "bybit", host from the `hostname` option, default
// api.bybit.eu): v5 API, HMAC-SHA256 hex over timestamp + key + receive
// window + query in X-BAPI-* headers. Executions are listed per market in
// windows of 7 days, deposits and withdrawals in windows of 30 days, each
// window paged by its cursor to the end, from `since` (or two years back)
// to now.
// Its requests and their failures are RestAdapter's (rest_adapter.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "marrowkit/exchanges/rest_adapter.h"

namespace marrowkit::exchanges {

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
  core::JsonObject signed_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query);
  // Every row of `list_key` of a windowed, cursor-paged listing.
  ListingRows windowed(const std::string& path, std::vector<std::pair<std::string, std::string>> query,
                       std::string_view list_key, std::optional<std::int64_t> since, std::int64_t window, int page_size,
                       std::size_t enough = SIZE_MAX);
  std::map<std::string, ExchangeMarket> by_id_;  // BTCUSDT → BTC/USDT
};

}  // namespace marrowkit::exchanges
