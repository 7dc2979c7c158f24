#pragma once
// OKX for the EEA (class "myokx", eea.okx.com): API v5, every private
// request signed in OK-ACCESS-* headers (base64 HMAC-SHA256 over the ISO
// timestamp + method + path with its query + body) with the passphrase.
// Own fills (the exchange keeps three months of them there) are listed per
// market in windows of 30 days, each read newest first 100 at a time by
// bill id; deposits and withdrawals newest first by time, 100 a page.
// Its requests and their failures are RestAdapter's (rest_adapter.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "marrowkit/exchanges/rest_adapter.h"

namespace marrowkit::exchanges {

class OkxClient : public RestAdapter {
 public:
  explicit OkxClient(const ClientConfig& config);
  std::vector<ExchangeMarket> load_markets() override;
  std::map<std::string, std::string> fetch_balance_totals() override;
  std::vector<ExchangeTrade> fetch_my_trades(const std::optional<std::string>& symbol,
                                             std::optional<std::int64_t> since, int limit) override;
  TransferList fetch_deposits(std::optional<std::int64_t> since) override;
  TransferList fetch_withdrawals(std::optional<std::int64_t> since) override;
  std::optional<std::map<std::string, bool>> capabilities() const override;

 private:
  std::vector<core::JsonObject> signed_get(const std::string& path,
                                          std::vector<std::pair<std::string, std::string>> query);
  ListingRows by_time(const std::string& path, std::optional<std::int64_t> since);
};

}  // namespace marrowkit::exchanges
