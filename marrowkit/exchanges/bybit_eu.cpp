/*
 * Reads an account at Bybit: spot markets, balances, own trades, deposits and withdrawals, as the
 * program's exchange-neutral records. Every request, the market list included, goes through one
 * signed step that turns the answer's result code into a typed error. Trades and transfers add a
 * windowed reader on top of it, which pages each time window to its end. The trade path also needs
 * the map from exchange market ids to symbols, which it loads itself when it is still empty.
 */
#include "marrowkit/exchanges/bybit_eu.h"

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
  // Refilled by each load_markets call; fetch_my_trades searches it by symbol to find the id the
  // exchange expects.
  std::map<std::string, ExchangeMarket> by_id_;  // BTCUSDT → BTC/USDT
};

// The host is worked out from the `config` parameter, since the base class that holds config_ is
// not built yet. A missing, non-text or empty option falls back to the default host.
BybitClient::BybitClient(const ClientConfig& config)
    : RestAdapter(config, "https://" + [&] {
        const Json* host = find_member(config.options, "hostname");
        return host && host->is_string() && !host->as_string().empty() ? std::string(host->as_string())
                                                                       : std::string("api.bybit.eu");
      }(), std::chrono::milliseconds(100)) {
  // signed_get dereferences the optional secret without a check, so no client may exist without
  // one.
  if (!config.secret || config.secret->empty()) throw AuthenticationError("the API secret is missing");
}

// The per-market flag matches fetch_my_trades, which refuses a call without a symbol.
std::optional<std::map<std::string, bool>> BybitClient::capabilities() const {
  return std::map<std::string, bool>{{"deposits", true}, {"withdrawals", true}, {"my_trades_per_market", true}};
}

// Signs and sends one GET and answers the `result` object of the reply. Callers see only answers
// with result code 0; any other code, or a reply of the wrong shape, ends in an exception.
JsonObject BybitClient::signed_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query) {
  // The signature covers the query exactly as sent; it is sent in key order.
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Encoded once and used for both the signature and the URL: encoding or ordering it differently
  // in either place would make the signature fail.
  const std::string query_text = platform::form_encode(query);
  // Read once, because the header must carry the very timestamp that was signed.
  const std::string timestamp = std::to_string(now_millis());
  const std::string window = "5000";
  const std::string signature = hex_lower(hmac_sha256(*config_.secret, timestamp + config_.api_key + window + query_text));
  const Json answer = send("GET", path + (query_text.empty() ? "" : "?" + query_text),
                           {{"X-BAPI-API-KEY", config_.api_key},
                            {"X-BAPI-TIMESTAMP", timestamp},
                            {"X-BAPI-RECV-WINDOW", window},
                            {"X-BAPI-SIGN", signature}});
  if (!answer.is_object()) throw BadResponse("the exchange's answer is not a map");
  const JsonObject& object = answer.as_object();
  const Json* code = find_member(object, "retCode");
  if (!code || !code->is_int64()) throw BadResponse("the exchange's answer has no result code");
  // refuse never returns, so the grouped cases need no break and cannot run into the next group.
  switch (code->as_int64()) {
    case 0:
      break;
    case 10003:
    case 10004:
    case 33004:
      refuse(Refusal::key);
    case 10005:
    case 10010:
      refuse(Refusal::permission);
    case 10006:
    case 10018:
      refuse(Refusal::rate);
    case 10016:
      refuse(Refusal::unavailable);
    default:
      refuse(Refusal::other);
  }
  const Json* result = find_member(object, "result");
  if (!result || !result->is_object()) throw BadResponse("the exchange's answer has no result");
  return result->as_object();
}

// Nests two loops: read_windows picks the time spans and read_listing follows the cursor inside
// each. The page cap therefore counts per window: at 100 rows a page, one window can hold 200 ×
// 100 = 20,000 rows before it is reported incomplete.
ListingRows BybitClient::windowed(const std::string& path, std::vector<std::pair<std::string, std::string>> query,
                                  std::string_view list_key, std::optional<std::int64_t> since, std::int64_t window,
                                  int page_size, std::size_t enough) {
  return read_windows(since, window, enough, [&](std::int64_t start, std::int64_t end) {
    return read_listing([&](const std::string& cursor) {
      // A fresh copy for each page keeps the times and cursor of an earlier page from piling up in
      // the query.
      auto asked = query;
      asked.emplace_back("startTime", std::to_string(start));
      asked.emplace_back("endTime", std::to_string(end));
      asked.emplace_back("limit", std::to_string(page_size));
      if (!cursor.empty()) asked.emplace_back("cursor", cursor);
      const JsonObject result = signed_get(path, asked);
      const Json* list = find_member(result, list_key);
      // An absent list counts as an empty page, which ends the window; a value of another type is
      // an error.
      if (list && !list->is_array()) throw BadResponse("the exchange's list is not a list");
      return std::pair{objects_of(list), std::string(find_string(result, "nextPageCursor").value_or(""))};
    });
  });
}

std::vector<ExchangeMarket> BybitClient::load_markets() {
  std::vector<ExchangeMarket> markets;
  // Cleared before the request, so after a failed load the map is empty and the next
  // fetch_my_trades loads it again.
  by_id_.clear();
  const ListingRows listed = read_listing([&](const std::string& cursor) {
    std::vector<std::pair<std::string, std::string>> query{{"category", "spot"}};
    if (!cursor.empty()) query.emplace_back("cursor", cursor);
    const JsonObject result = signed_get("/v5/market/instruments-info", query);
    const Json* list = find_member(result, "list");
    if (!list || !list->is_array()) throw BadResponse("the market list is not a list");
    return std::pair{objects_of(list), std::string(find_string(result, "nextPageCursor").value_or(""))};
  });
  // A cut list is refused, since a market missing from it would later look as if it were not
  // listed.
  if (!listed.complete) throw BadResponse("the market list did not end");
  for (const JsonObject& row : listed.rows) {
    ExchangeMarket market;
    market.base = ascii_upper(member_string(row, "baseCoin"));
    market.quote = ascii_upper(member_string(row, "quoteCoin"));
    if (market.base.empty() || market.quote.empty()) continue;
    market.symbol = market.base + "/" + market.quote;
    by_id_[member_string(row, "symbol")] = market;
    markets.push_back(market);
  }
  return markets;
}

// Amounts stay the exchange's own text, so no digits are lost to a floating-point number.
std::map<std::string, std::string> BybitClient::fetch_balance_totals() {
  const JsonObject result = signed_get("/v5/account/wallet-balance", {{"accountType", "UNIFIED"}});
  std::map<std::string, std::string> totals;
  const Json* list = find_member(result, "list");
  if (!list || !list->is_array()) throw BadResponse("the balance list is not a list");
  for (const Json& account : list->as_array()) {
    if (!account.is_object()) continue;
    const Json* coins = find_member(account.as_object(), "coin");
    if (!coins || !coins->is_array()) continue;
    for (const Json& coin : coins->as_array()) {
      if (!coin.is_object()) continue;
      const std::string code = ascii_upper(member_string(coin.as_object(), "coin"));
      if (!code.empty()) totals[code] = member_string(coin.as_object(), "walletBalance");
    }
  }
  return totals;
}

// Windows are read oldest first and reading stops once `limit` rows are in hand, so a short limit
// gives the oldest trades after `since`, not the latest. Without `since`, a quiet market costs
// about 105 requests (730 days / 7).
std::vector<ExchangeTrade> BybitClient::fetch_my_trades(const std::optional<std::string>& symbol,
                                                        std::optional<std::int64_t> since, int limit) {
  if (!symbol) throw NotSupported("Bybit lists trades per market");
  if (by_id_.empty()) load_markets();
  std::string market_id;
  for (const auto& [id, market] : by_id_)
    if (market.symbol == *symbol) market_id = id;
  if (market_id.empty()) throw ExchangeError("the market is not listed");
  // The floor of 1 matters for a negative limit: -1 cast to size_t would become the largest value
  // and never stop the reading early.
  const ListingRows rows = windowed("/v5/execution/list", {{"category", "spot"}, {"symbol", market_id}}, "list",
                                    since, 7 * DAY_MS, 100, static_cast<std::size_t>(std::max(limit, 1)));
  // A plain vector of trades has no way to say it is incomplete, unlike a TransferList, so a cut
  // listing must throw.
  if (!rows.complete) throw BadResponse("the exchange's trade listing did not end");
  return trades_of(rows.rows,
                   {.id = "execId", .time = "execTime", .side = "side", .amount = "execQty", .price = "execPrice",
                    .cost = "execValue", .fee = "execFee", .fee_currency = "feeCurrency"},
                   *symbol, limit);
}

TransferList BybitClient::fetch_deposits(std::optional<std::int64_t> since) {
  TransferList list;
  const ListingRows rows = windowed("/v5/asset/deposit/query-record", {}, "rows", since, 30 * DAY_MS, 50);
  list.complete = rows.complete;
  for (const JsonObject& row : rows.rows) {
    ExchangeTransfer transfer;
    transfer.id = member_string(row, "id");
    // Rows without an id of their own are identified by their transaction id.
    if (transfer.id.empty()) transfer.id = member_string(row, "txID");
    transfer.currency = ascii_upper(member_string(row, "coin"));
    transfer.amount = member_string(row, "amount");
    transfer.timestamp = millis_of(member_string(row, "successAt"));
    // Without a readable success time, both time fields stay unset and the deposit is still
    // listed.
    if (transfer.timestamp) transfer.datetime = iso_from_millis(*transfer.timestamp);
    const std::string status = member_string(row, "status");
    // Any status other than these two, an absent one included, counts as pending, so an unfamiliar
    // code is never reported as done.
    transfer.status = status == "3" ? "ok" : (status == "4" ? "failed" : "pending");
    list.items.push_back(std::move(transfer));
  }
  return list;
}

// Works like fetch_deposits, but statuses are words here and a row may carry a fee. An incomplete
// listing is passed on with its flag rather than thrown.
TransferList BybitClient::fetch_withdrawals(std::optional<std::int64_t> since) {
  TransferList list;
  const ListingRows rows =
      windowed("/v5/asset/withdraw/query-record", {{"withdrawType", "0"}}, "rows", since, 30 * DAY_MS, 50);
  list.complete = rows.complete;
  for (const JsonObject& row : rows.rows) {
    ExchangeTransfer transfer;
    transfer.id = member_string(row, "withdrawId");
    transfer.currency = ascii_upper(member_string(row, "coin"));
    transfer.amount = member_string(row, "amount");
    // The last update is preferred as the time of the withdrawal; its creation time stands in when
    // that is empty.
    std::string time = member_string(row, "updateTime");
    if (time.empty()) time = member_string(row, "createTime");
    transfer.timestamp = millis_of(time);
    if (transfer.timestamp) transfer.datetime = iso_from_millis(*transfer.timestamp);
    const std::string status = member_string(row, "status");
    if (status == "success") {
      transfer.status = "ok";
    } else if (status == "Reject" || status == "Fail" || status == "CancelByUser") {
      transfer.status = "failed";
    } else {
      transfer.status = "pending";
    }
    const std::string fee = member_string(row, "withdrawFee");
    // The fee is taken to be in the withdrawn coin. An empty fee leaves the field unset, while "0"
    // is recorded as a fee of zero.
    if (!fee.empty()) transfer.fee = ExchangeFee{fee, transfer.currency};
    list.items.push_back(std::move(transfer));
  }
  return list;
}

// The class is defined only in this source file, so other code gets it through this function, as
// the general ExchangeClient. A missing secret throws here, from the constructor.
std::unique_ptr<ExchangeClient> make_bybit_client(const ClientConfig& config) { return std::make_unique<BybitClient>(config); }

}  // namespace marrowkit::exchanges
