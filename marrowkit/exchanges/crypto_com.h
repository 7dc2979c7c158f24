#pragma once
// Crypto.com Exchange (class "cryptocom", api.crypto.com/exchange/v1):
// private methods POSTed as JSON with id, api_key, params, nonce and sig
// (hex HMAC-SHA256 over method + id + api_key + the params' keys and
// values in key order + nonce). Own trades are listed per market in
// windows of 7 days, each read newest first 100 at a time by moving its
// end back; deposits and withdrawals by page number, 200 a page.
// Its requests and their failures are RestAdapter's (rest_adapter.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "marrowkit/exchanges/rest_adapter.h"

namespace marrowkit::exchanges {

class CryptoComClient : public RestAdapter {
 public:
  explicit CryptoComClient(const ClientConfig& config);
  std::vector<ExchangeMarket> load_markets() override;
  std::map<std::string, std::string> fetch_balance_totals() override;
  std::vector<ExchangeTrade> fetch_my_trades(const std::optional<std::string>& symbol,
                                             std::optional<std::int64_t> since, int limit) override;
  TransferList fetch_deposits(std::optional<std::int64_t> since) override;
  TransferList fetch_withdrawals(std::optional<std::int64_t> since) override;
  std::optional<std::map<std::string, bool>> capabilities() const override;

 private:
  core::JsonObject call(const std::string& method, const core::JsonObject& params);
  ListingRows paged(const std::string& method, std::string_view list_key, std::optional<std::int64_t> since);

  std::int64_t next_id_ = 1;
  std::map<std::string, std::string> instruments_;  // BTC/USD → BTC_USD
};

}  // namespace marrowkit::exchanges
