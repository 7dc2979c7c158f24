/*
 * Reads spot markets, balances, fills, deposits and withdrawals from OKX and maps them to the
 * connector's common records. Each request goes through signed_get, which signs it, judges the
 * result code and returns the rows of the data list. Fills are read in time windows and paged by
 * bill id inside each; transfers are paged by time in by_time, whose pages overlap on purpose, and
 * okx_transfers then drops the repeats. The client adds no state of its own to the adapter, so its
 * calls need no order among themselves.
 */
#include "marrowkit/exchanges/okx.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "marrowkit/core/text.h"
#include "marrowkit/exchanges/rest_adapter.h"
#include "marrowkit/exchanges/signing.h"

namespace marrowkit { using namespace core; }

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

// Ten requests each two seconds is the tightest limit of the calls made.
OkxClient::OkxClient(const ClientConfig& config)
    : RestAdapter(config, "https://eea.okx.com", std::chrono::milliseconds(250)) {
  if (!config.secret || config.secret->empty()) throw AuthenticationError("the API secret is missing");
  // signed_get dereferences both the secret and the passphrase without a test, so neither may be
  // absent once the client exists.
  if (!config.password || config.password->empty()) throw AuthenticationError("the passphrase is missing");
}

std::optional<std::map<std::string, bool>> OkxClient::capabilities() const {
  return std::map<std::string, bool>{{"deposits", true}, {"withdrawals", true}, {"my_trades_per_market", true}};
}

std::vector<JsonObject> OkxClient::signed_get(const std::string& path,
                                              std::vector<std::pair<std::string, std::string>> query) {
  // The query is part of the signed path, exactly as sent; it is sent in key
  // order.
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string target = path + (query.empty() ? "" : "?" + platform::form_encode(query));
  // Read once and used twice: the signature and the timestamp header must carry the same text, or
  // the two would not match.
  const std::string timestamp = iso_from_millis(now_millis());
  // The signed text is timestamp, method and target with nothing between them. A GET has no body,
  // so nothing follows the target.
  const std::string signature = base64_encode(hmac_sha256(*config_.secret, timestamp + "GET" + target));
  const Json answer = send("GET", target,
                           {{"OK-ACCESS-KEY", config_.api_key},
                            {"OK-ACCESS-SIGN", signature},
                            {"OK-ACCESS-TIMESTAMP", timestamp},
                            {"OK-ACCESS-PASSPHRASE", *config_.password}});
  if (!answer.is_object()) throw BadResponse("the exchange's answer is not a map");
  const std::string code = member_string(answer.as_object(), "code");
  if (code.empty()) throw BadResponse("the exchange's answer has no result code");
  if (code != "0") {
    if (code.starts_with("501")) refuse(Refusal::key);  // key, passphrase, timestamp or signature refused
    if (code == "50011" || code == "50061") refuse(Refusal::rate);
    if (code == "50001" || code == "50013" || code == "50026") refuse(Refusal::unavailable);
    if (code == "50030" || code == "50120" || code == "50121") refuse(Refusal::permission);
    refuse(Refusal::other);
  }
  const Json* data = find_member(answer.as_object(), "data");
  if (!data || !data->is_array()) throw BadResponse("the exchange's answer has no data");
  return objects_of(data);
}

std::vector<ExchangeMarket> OkxClient::load_markets() {
  std::vector<ExchangeMarket> markets;
  // The instrument list is public, but it takes the same signed way so that the result code is
  // judged in one place.
  for (const JsonObject& row : signed_get("/api/v5/public/instruments", {{"instType", "SPOT"}})) {
    ExchangeMarket market;
    market.base = ascii_upper(member_string(row, "baseCcy"));
    market.quote = ascii_upper(member_string(row, "quoteCcy"));
    if (market.base.empty() || market.quote.empty()) continue;
    market.symbol = market.base + "/" + market.quote;
    markets.push_back(market);
  }
  return markets;
}

std::map<std::string, std::string> OkxClient::fetch_balance_totals() {
  std::map<std::string, std::string> totals;
  for (const JsonObject& account : signed_get("/api/v5/account/balance", {}))
    for (const JsonObject& row : objects_of(find_member(account, "details"))) {
      const std::string code = ascii_upper(member_string(row, "ccy"));
      if (!code.empty()) totals[code] = member_string(row, "eq");
    }
  return totals;
}

std::vector<ExchangeTrade> OkxClient::fetch_my_trades(const std::optional<std::string>& symbol,
                                                      std::optional<std::int64_t> since, int limit) {
  // Matches my_trades_per_market in capabilities(): the caller has to go through the markets one
  // by one.
  if (!symbol) throw NotSupported("OKX lists fills per market");
  std::string market_id = *symbol;
  // The exchange writes a market with a dash, so BTC/EUR is asked for as BTC-EUR. The trades are
  // still given the caller's own symbol further down.
  std::replace(market_id.begin(), market_id.end(), '/', '-');
  // The limit is raised to at least 1 before the cast, because a negative int would become a huge
  // unsigned count.
  const ListingRows rows =
      read_windows(since, 30 * DAY_MS, static_cast<std::size_t>(std::max(limit, 1)), [&](std::int64_t start, std::int64_t end) {
        return read_listing([&](const std::string& cursor) {
          std::vector<std::pair<std::string, std::string>> query{
              {"instType", "SPOT"}, {"instId", market_id}, {"begin", std::to_string(start)},
              {"end", std::to_string(end)}, {"limit", "100"}};
          if (!cursor.empty()) query.emplace_back("after", cursor);  // older than that bill
          std::vector<JsonObject> page = signed_get("/api/v5/trade/fills-history", query);
          // The next page: older than the page's lowest bill id.
          const auto lowest = lowest_of(page, "billId");
          // Only a full page can have more behind it. If 100 fills end at bill id 7001, the next
          // request asks for those after 7001, meaning older; a page of 40 gives an empty cursor
          // and ends the window. Both values are taken before the page is moved away below.
          std::string next = page.size() >= 100 && lowest ? std::to_string(*lowest) : "";
          return std::pair{std::move(page), next};
        });
      });
  // A listing cut short is an error here, since a list of trades has no way to say that it is
  // incomplete. The transfer lists carry a flag for that instead.
  if (!rows.complete) throw BadResponse("the exchange's trade listing did not end");
  return trades_of(rows.rows,
                   {.id = "billId", .time = "fillTime", .side = "side", .amount = "fillSz", .price = "fillPx",
                    .fee = "fee", .fee_currency = "feeCcy", .signed_fee = true},
                   *symbol, limit);
}

ListingRows OkxClient::by_time(const std::string& path, std::optional<std::int64_t> since) {
  return read_listing([&](const std::string& cursor) {
    std::vector<std::pair<std::string, std::string>> query{{"limit", "100"}};
    // The bound itself is left out by the exchange, hence the 1 taken off: a transfer exactly at
    // `since` is still listed.
    if (since) query.emplace_back("before", std::to_string(*since - 1));  // newer than
    // Older than the oldest of the last page, that one read again (once).
    if (!cursor.empty()) query.emplace_back("after", cursor);
    std::vector<JsonObject> page = signed_get(path, query);
    std::string next;
    if (page.size() >= 100) {
      // Several transfers can share one millisecond, and a page may end in the middle of them. If
      // the oldest is at 5000, the next page asks for what is older than 5001, so the rest of that
      // millisecond is not lost. The rows read twice are dropped by id in okx_transfers.
      if (auto oldest = lowest_of(page, "ts")) next = std::to_string(*oldest + 1);
    }
    return std::pair{std::move(page), next};
  });
}

namespace {

ExchangeTransfer okx_transfer(const JsonObject& row, std::string_view id_key) {
  ExchangeTransfer transfer;
  transfer.id = member_string(row, id_key);
  transfer.currency = ascii_upper(member_string(row, "ccy"));
  transfer.amount = member_string(row, "amt");
  transfer.timestamp = millis_of(member_string(row, "ts"));
  if (transfer.timestamp) transfer.datetime = iso_from_millis(*transfer.timestamp);
  return transfer;
}

// Does what deposits and withdrawals have in common. The callback returns the status and may also
// complete the transfer, as the withdrawals do with their fee.
TransferList okx_transfers(const ListingRows& rows, std::string_view id_key,
                           const std::function<std::string(const JsonObject&, ExchangeTransfer&)>& read) {
  TransferList list;
  list.complete = rows.complete;
  std::set<std::string> seen;
  for (const JsonObject& row : rows.rows) {
    ExchangeTransfer transfer = okx_transfer(row, id_key);
    // Needed because by_time reads the edge of each full page again; without it those transfers
    // would be listed twice.
    if (!seen.insert(transfer.id).second) continue;
    // Runs after the common fields are filled, since the withdrawal callback may fall back on the
    // transfer's currency.
    transfer.status = read(row, transfer);
    list.items.push_back(std::move(transfer));
  }
  return list;
}

}  // namespace

TransferList OkxClient::fetch_deposits(std::optional<std::int64_t> since) {
  return okx_transfers(by_time("/api/v5/asset/deposit-history", since), "depId",
                       [](const JsonObject& row, ExchangeTransfer&) -> std::string {
                         // 1 credited, 2 successful; 0, 8, 17 still waiting; the rest stopped
                         const std::string state = member_string(row, "state");
                         if (state == "1" || state == "2") return "ok";
                         if (state == "0" || state == "8" || state == "17") return "pending";
                         // An unknown or missing state counts as failed for a deposit, while a
                         // withdrawal in that case stays pending.
                         return "failed";
                       });
}

TransferList OkxClient::fetch_withdrawals(std::optional<std::int64_t> since) {
  return okx_transfers(by_time("/api/v5/asset/withdrawal-history", since), "wdId",
                       [](const JsonObject& row, ExchangeTransfer& transfer) -> std::string {
                         const std::string fee = member_string(row, "fee");
                         if (!fee.empty()) {
                           std::string currency = ascii_upper(member_string(row, "feeCcy"));
                           // Without a fee currency the fee is taken to be in the coin sent:
                           // 0.0004 on a BTC withdrawal becomes 0.0004 BTC.
                           transfer.fee = ExchangeFee{fee, currency.empty() ? transfer.currency : currency};
                         }
                         // 2 success; -1 failed, -2 cancelled; every other state is under way
                         const std::string state = member_string(row, "state");
                         if (state == "2") return "ok";
                         if (state == "-1" || state == "-2") return "failed";
                         return "pending";
                       });
}

std::unique_ptr<ExchangeClient> make_okx_client(const ClientConfig& config) { return std::make_unique<OkxClient>(config); }

}  // namespace marrowkit::exchanges
