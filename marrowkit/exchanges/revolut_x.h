#pragma once
// Revolut X (class "revolutx", revx.revolut.com): REST API 1.0, every
// request signed in X-Revx-* headers (base64 Ed25519 signature, by the
// private key, of timestamp + method + path + query + body). Own trades are
// listed per market in windows of 7 days, each paged by its cursor, from
// `since` (or two years back) to now. The API lists no deposits or
// withdrawals, and states no fee on a trade.
// Its requests and their failures are RestAdapter's (rest_adapter.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "marrowkit/exchanges/rest_adapter.h"

namespace marrowkit::exchanges {

class RevolutXClient : public RestAdapter {
 public:
  explicit RevolutXClient(const ClientConfig& config);
  std::vector<ExchangeMarket> load_markets() override;
  std::map<std::string, std::string> fetch_balance_totals() override;
  std::vector<ExchangeTrade> fetch_my_trades(const std::optional<std::string>& symbol,
                                             std::optional<std::int64_t> since, int limit) override;
  TransferList fetch_deposits(std::optional<std::int64_t> since) override;
  TransferList fetch_withdrawals(std::optional<std::int64_t> since) override;
  std::optional<std::map<std::string, bool>> capabilities() const override;

 private:
  core::Json signed_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {});
};

}  // namespace marrowkit::exchanges
