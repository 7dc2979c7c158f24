#include "marrowkit/exchanges/revolut_x.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "marrowkit/core/text.h"
#include "marrowkit/exchanges/rest_adapter.h"
#include "marrowkit/exchanges/signing.h"

namespace marrowkit { using namespace core; }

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

RevolutXClient::RevolutXClient(const ClientConfig& config)
    : RestAdapter(config, "https://revx.revolut.com", std::chrono::milliseconds(100)) {
  if (!config.private_key || !ed25519_sign(*config.private_key, "check"))
    throw AuthenticationError("the private key is not an Ed25519 key");
}

std::optional<std::map<std::string, bool>> RevolutXClient::capabilities() const {
  return std::map<std::string, bool>{{"deposits", false}, {"withdrawals", false}, {"my_trades_per_market", true}};
}

Json RevolutXClient::signed_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query) {
  // The signature covers the query exactly as sent; it is sent in key order.
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string query_text = platform::form_encode(query);
  const std::string timestamp = std::to_string(now_millis());
  const auto signature = ed25519_sign(*config_.private_key, timestamp + "GET" + path + query_text);
  if (!signature) throw AuthenticationError("the private key is not an Ed25519 key");
  return send("GET", path + (query_text.empty() ? "" : "?" + query_text),
              {{"X-Revx-API-Key", config_.api_key},
               {"X-Revx-Timestamp", timestamp},
               {"X-Revx-Signature", base64_encode(*signature)}});
}

std::vector<ExchangeMarket> RevolutXClient::load_markets() {
  const Json pairs = signed_get("/api/1.0/configuration/pairs");
  if (!pairs.is_object()) throw BadResponse("the market list is not a map");
  std::vector<ExchangeMarket> markets;
  for (const auto& entry : pairs.as_object()) {
    if (!entry.value().is_object()) continue;
    const JsonObject& row = entry.value().as_object();
    ExchangeMarket market;
    market.base = ascii_upper(member_string(row, "base"));
    market.quote = ascii_upper(member_string(row, "quote"));
    if (market.base.empty() || market.quote.empty()) continue;
    market.symbol = market.base + "/" + market.quote;
    markets.push_back(market);
  }
  return markets;
}

std::map<std::string, std::string> RevolutXClient::fetch_balance_totals() {
  const Json balances = signed_get("/api/1.0/balances");
  if (!balances.is_array()) throw BadResponse("the balance list is not a list");
  std::map<std::string, std::string> totals;
  for (const JsonObject& row : objects_of(&balances)) {
    const std::string code = ascii_upper(member_string(row, "currency"));
    if (!code.empty()) totals[code] = member_string(row, "total");
  }
  return totals;
}

std::vector<ExchangeTrade> RevolutXClient::fetch_my_trades(const std::optional<std::string>& symbol,
                                                           std::optional<std::int64_t> since, int limit) {
  if (!symbol) throw NotSupported("Revolut X lists trades per market");
  std::string market_id = *symbol;
  std::replace(market_id.begin(), market_id.end(), '/', '-');
  const std::string path = "/api/1.0/trades/private/" + platform::percent_encode(market_id);
  const ListingRows rows =
      read_windows(since, 7 * DAY_MS, static_cast<std::size_t>(std::max(limit, 1)), [&](std::int64_t start, std::int64_t end) {
        return read_listing([&](const std::string& cursor) {
          std::vector<std::pair<std::string, std::string>> query{
              {"start_date", std::to_string(start)}, {"end_date", std::to_string(end)}, {"limit", "100"}};
          if (!cursor.empty()) query.emplace_back("cursor", cursor);
          const Json answer = signed_get(path, query);
          if (!answer.is_object()) throw BadResponse("the trade list is not a map");
          const Json* data = find_member(answer.as_object(), "data");
          if (!data || !data->is_array()) throw BadResponse("the trade list is not a list");
          std::string next;
          if (const Json* metadata = find_member(answer.as_object(), "metadata"); metadata && metadata->is_object())
            next = std::string(find_string(metadata->as_object(), "next_cursor").value_or(""));
          return std::pair{objects_of(data), next};
        });
      });
  if (!rows.complete) throw BadResponse("the exchange's trade listing did not end");
  return trades_of(rows.rows, {.id = "tid", .time = "tdt", .side = "s", .amount = "q", .price = "p"}, *symbol, limit);
}

TransferList RevolutXClient::fetch_deposits(std::optional<std::int64_t>) {
  throw NotSupported("Revolut X lists no deposits");
}

TransferList RevolutXClient::fetch_withdrawals(std::optional<std::int64_t>) {
  throw NotSupported("Revolut X lists no withdrawals");
}

std::unique_ptr<ExchangeClient> make_revolut_x_client(const ClientConfig& config) { return std::make_unique<RevolutXClient>(config); }

}  // namespace marrowkit::exchanges
