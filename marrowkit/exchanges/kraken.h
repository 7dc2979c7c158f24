#pragma once
// Kraken (class "kraken", api.kraken.com): spot REST API, private calls
// POSTed form-encoded with a growing nonce and signed in API-Key/API-Sign
// (base64 HMAC-SHA512, keyed by the base64-decoded secret, over the path
// and SHA-256 of nonce + body). Own trades come over all markets, newest
// first 50 at a time by offset, within a start and end fixed per call, so
// the oldest ones after `since` are read from the far end; deposits and
// withdrawals are read by their cursor from `since`. Asset codes (XXBT,
// ZEUR) become the usual ones (BTC, EUR) through the asset list.
// Its requests and their failures are RestAdapter's (rest_adapter.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "marrowkit/exchanges/rest_adapter.h"

namespace marrowkit::exchanges {

class KrakenClient : public RestAdapter {
 public:
  explicit KrakenClient(const ClientConfig& config);
  std::vector<ExchangeMarket> load_markets() override;
  std::map<std::string, std::string> fetch_balance_totals() override;
  std::vector<ExchangeTrade> fetch_my_trades(const std::optional<std::string>& symbol,
                                             std::optional<std::int64_t> since, int limit) override;
  TransferList fetch_deposits(std::optional<std::int64_t> since) override;
  TransferList fetch_withdrawals(std::optional<std::int64_t> since) override;
  std::optional<std::map<std::string, bool>> capabilities() const override;

 private:
  core::Json public_get(const std::string& method);
  core::Json private_post(const std::string& method, std::vector<std::pair<std::string, std::string>> fields,
                          int weight = 1);
  static core::Json result_of(const core::Json& answer);
  std::string asset(std::string_view code);
  TransferList transfers(const std::string& method, std::optional<std::int64_t> since);

  std::string secret_;  // the decoded secret
  std::int64_t last_nonce_ = 0;
  std::map<std::string, std::string> assets_;            // XXBT → BTC
  std::map<std::string, ExchangeMarket> pairs_;          // XXBTZEUR, XBTEUR → BTC/EUR
};

}  // namespace marrowkit::exchanges
