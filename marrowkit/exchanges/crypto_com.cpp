/*
 * Turns the exchange's REST answers into the market, balance, trade and transfer records that
 * users of ExchangeClient work with. Requests go through call(), which signs the private ones,
 * checks the result code and hands back the inner result object. load_markets() fills the map from
 * unified symbols to instrument names, and fetch_my_trades() reads that map, loading it first when
 * it is empty. Deposits and withdrawals share paged() and cryptocom_transfer() and differ in how
 * they read the status number. The request counter and the map belong to one client object and are
 * changed without a lock.
 */
#include "marrowkit/exchanges/crypto_com.h"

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

  // Counts private requests. The same value goes into the signature and the body, so call() takes
  // it once and uses that copy for both.
  std::int64_t next_id_ = 1;
  // Holds spot markets alone, so fetch_my_trades() answers a symbol of another kind as not listed.
  std::map<std::string, std::string> instruments_;  // BTC/USD → BTC_USD
};

namespace {

// A parameter's value as it enters the signature and the body alike.
std::string param_text(const Json& value) { return value.is_string() ? std::string(value.as_string()) : amount_text(&value); }

}  // namespace

// One request a second keeps within the exchange's slowest private limits.
CryptoComClient::CryptoComClient(const ClientConfig& config)
    : RestAdapter(config, "https://api.crypto.com", std::chrono::milliseconds(1000)) {
  // call() dereferences config_.secret without testing it, so construction has to fail when the
  // secret is absent or empty.
  if (!config.secret || config.secret->empty()) throw AuthenticationError("the API secret is missing");
}

std::optional<std::map<std::string, bool>> CryptoComClient::capabilities() const {
  // transfers() in the import reads this table: a kind that is absent or false is noted as unread
  // and not asked for.
  return std::map<std::string, bool>{{"deposits", true}, {"withdrawals", true}, {"my_trades_per_market", true}};
}

JsonObject CryptoComClient::call(const std::string& method, const JsonObject& params) {
  // The prefix decides the road. A public/ method goes out as an unsigned GET and its params are
  // not sent.
  const bool open = method.starts_with("public/");
  Json answer;
  if (open) {
    answer = send("GET", "/exchange/v1/" + method, {});
  } else {
    const std::int64_t id = next_id_++;
    // The time is taken once, as text: that text is signed, and the body carries the number read
    // back from it. Two readings of the clock could differ, and the signature would then not match
    // the body.
    const std::string nonce = std::to_string(now_millis());
    std::vector<std::pair<std::string, std::string>> sorted;
    for (const auto& member : params) sorted.emplace_back(std::string(member.key()), param_text(member.value()));
    // The signature needs key order, while the body may keep the params in their own. Members b =
    // "2" and a = "1" are signed as "a1b2"; without params, as in the balance call, this part is
    // empty.
    std::sort(sorted.begin(), sorted.end());
    std::string param_string;
    for (const auto& [key, value] : sorted) param_string += key + value;
    const std::string signature =
        hex_lower(hmac_sha256(*config_.secret, method + std::to_string(id) + config_.api_key + param_string + nonce));
    const JsonObject body{{"id", id},     {"method", method}, {"api_key", config_.api_key},
                          {"params", params}, {"nonce", std::stoll(nonce)}, {"sig", signature}};
    answer = send("POST", "/exchange/v1/" + method, {{"Content-Type", "application/json"}}, write_json(body, {}));
  }
  if (!answer.is_object()) throw BadResponse("the exchange's answer is not a map");
  const JsonObject& object = answer.as_object();
  const std::string code = member_string(object, "code");
  if (code.empty()) throw BadResponse("the exchange's answer has no result code");
  if (code != "0") {
    // Codes are told apart by their leading digits, so "40101" concerns the key and "42901" the
    // rate. No code fits two of these prefixes, so their order does not matter, and the last call
    // takes whatever is left.
    if (code.starts_with("401")) refuse(Refusal::key);
    if (code.starts_with("403")) refuse(Refusal::permission);
    if (code.starts_with("429")) refuse(Refusal::rate);
    if (code.starts_with("5")) refuse(Refusal::unavailable);
    refuse(Refusal::other);
  }
  const Json* result = find_member(object, "result");
  if (!result || !result->is_object()) throw BadResponse("the exchange's answer has no result");
  return result->as_object();
}

std::vector<ExchangeMarket> CryptoComClient::load_markets() {
  const JsonObject result = call("public/get-instruments", {});
  const Json* data = find_member(result, "data");
  if (!data || !data->is_array()) throw BadResponse("the market list is not a list");
  std::vector<ExchangeMarket> markets;
  // The old map is dropped only once the new list is known to be an array, so an answer refused
  // above leaves the previous instruments in place.
  instruments_.clear();
  for (const JsonObject& row : objects_of(data)) {
    ExchangeMarket market;
    market.base = ascii_upper(member_string(row, "base_ccy"));
    market.quote = ascii_upper(member_string(row, "quote_ccy"));
    if (market.base.empty() || market.quote.empty()) continue;
    market.symbol = market.base + "/" + market.quote;
    market.spot = member_string(row, "inst_type") == "CCY_PAIR";
    if (market.spot) instruments_[market.symbol] = member_string(row, "symbol");
    markets.push_back(market);
  }
  return markets;
}

std::map<std::string, std::string> CryptoComClient::fetch_balance_totals() {
  const JsonObject result = call("private/user-balance", {});
  const Json* data = find_member(result, "data");
  if (!data || !data->is_array()) throw BadResponse("the balance list is not a list");
  std::map<std::string, std::string> totals;
  for (const JsonObject& account : objects_of(data))
    for (const JsonObject& row : objects_of(find_member(account, "position_balances"))) {
      const std::string code = ascii_upper(member_string(row, "instrument_name"));
      if (!code.empty()) totals[code] = member_string(row, "quantity");
    }
  return totals;
}

std::vector<ExchangeTrade> CryptoComClient::fetch_my_trades(const std::optional<std::string>& symbol,
                                                            std::optional<std::int64_t> since, int limit) {
  if (!symbol) throw NotSupported("Crypto.com lists trades per market");
  // Loading on demand lets this method work without an earlier load_markets(). The iterator found
  // next is used by the requests of each window; it stays valid because call() does not touch
  // instruments_.
  if (instruments_.empty()) load_markets();
  auto instrument = instruments_.find(*symbol);
  if (instrument == instruments_.end()) throw ExchangeError("the market is not listed");
  constexpr int PAGE = 100;
  constexpr std::int64_t NS = 1'000'000;
  // max(limit, 1) keeps a negative limit from turning into a huge count in the cast to size_t.
  const ListingRows rows =
      read_windows(since, 7 * DAY_MS, static_cast<std::size_t>(std::max(limit, 1)), [&](std::int64_t start, std::int64_t end) {
        // Newest first before an exclusive end: each further page ends where
        // the oldest trade read so far began (that trade read again, once).
        return read_listing([&](const std::string& cursor) {
          // Windows are in milliseconds, the exchange's times in nanoseconds. With end = 1999 the
          // first request ends at 2000000000, exclusive, so a trade anywhere within millisecond
          // 1999 is still inside.
          const std::string until = cursor.empty() ? std::to_string((end + 1) * NS) : cursor;
          const JsonObject result = call("private/get-trades", JsonObject{{"instrument_name", instrument->second},
                                                                         {"start_time", std::to_string(start * NS)},
                                                                         {"end_time", until},
                                                                         {"limit", PAGE}});
          const Json* data = find_member(result, "data");
          if (!data || !data->is_array()) throw BadResponse("the trade list is not a list");
          std::vector<JsonObject> page = objects_of(data);
          std::string next;
          if (static_cast<int>(page.size()) >= PAGE) {
            // The end is exclusive, hence the added nanosecond: with the oldest trade at 5000 the
            // next page ends at 5001 and can still bring other trades of that same nanosecond. In
            // the import, page_trades() drops repeats by trade id.
            if (auto oldest = lowest_of(page, "create_time_ns")) next = std::to_string(*oldest + 1);
          }
          return std::pair{std::move(page), next};
        });
      });
  // A listing cut short would pass for the whole span, and the import's cursor could then move
  // beyond trades that were not read.
  if (!rows.complete) throw BadResponse("the exchange's trade listing did not end");
  return trades_of(rows.rows,
                   {.id = "trade_id", .time = "create_time", .side = "side", .amount = "traded_quantity",
                    .price = "traded_price", .fee = "fees", .fee_currency = "fee_instrument_name", .signed_fee = true},
                   *symbol, limit);
}

ListingRows CryptoComClient::paged(const std::string& method, std::string_view list_key,
                                   std::optional<std::int64_t> since) {
  constexpr int PAGE = 200;
  // The end of the span is fixed before the first page. If it moved between requests, new rows
  // could shift others from one page to the next.
  const std::int64_t now = now_millis();
  const std::int64_t start = since.value_or(now - HISTORY_DAYS * DAY_MS);
  return read_listing([&](const std::string& cursor) {
    // The cursor is the next page's number as text, empty for page 0. A first page of 200 rows
    // gives "1"; one of 137 rows ends the listing. When the total is an exact multiple of 200, one
    // more request is made and comes back empty.
    const int page = cursor.empty() ? 0 : std::stoi(cursor);
    const JsonObject result = call(method, JsonObject{{"start_ts", start}, {"end_ts", now}, {"page_size", PAGE}, {"page", page}});
    const Json* list = find_member(result, list_key);
    if (list && !list->is_array()) throw BadResponse("the transfer list is not a list");
    std::vector<JsonObject> rows = objects_of(list);
    return std::pair{rows, static_cast<int>(rows.size()) >= PAGE ? std::to_string(page + 1) : std::string()};
  });
}

namespace {

// Fills what both kinds of transfer share. The status is left to the callers because one number
// means different things in the two listings: 1 is an arrived deposit but a withdrawal still being
// processed.
ExchangeTransfer cryptocom_transfer(const JsonObject& row) {
  ExchangeTransfer transfer;
  transfer.id = member_string(row, "id");
  transfer.currency = ascii_upper(member_string(row, "currency"));
  transfer.amount = member_string(row, "amount");
  transfer.timestamp = millis_of(member_string(row, "create_time"));
  if (transfer.timestamp) transfer.datetime = iso_from_millis(*transfer.timestamp);
  return transfer;
}

}  // namespace

TransferList CryptoComClient::fetch_deposits(std::optional<std::int64_t> since) {
  const ListingRows rows = paged("private/get-deposit-history", "deposit_list", since);
  TransferList list;
  list.complete = rows.complete;
  for (const JsonObject& row : rows.rows) {
    ExchangeTransfer transfer = cryptocom_transfer(row);
    const std::string status = member_string(row, "status");  // 0 not arrived, 1 arrived, 2 failed, 3 pending
    // A status outside the known ones counts as pending. The import then holds its cursor at that
    // transfer's time, if it has one, and reads it again.
    transfer.status = status == "1" ? "ok" : (status == "2" ? "failed" : "pending");
    list.items.push_back(std::move(transfer));
  }
  return list;
}

TransferList CryptoComClient::fetch_withdrawals(std::optional<std::int64_t> since) {
  const ListingRows rows = paged("private/get-withdrawal-history", "withdrawal_list", since);
  TransferList list;
  list.complete = rows.complete;
  for (const JsonObject& row : rows.rows) {
    ExchangeTransfer transfer = cryptocom_transfer(row);
    // 0 pending, 1 processing, 2 rejected, 3 payment in progress, 4 payment
    // failed, 5 completed, 6 cancelled
    const std::string status = member_string(row, "status");
    transfer.status = status == "5" ? "ok" : (status == "2" || status == "4" || status == "6" ? "failed" : "pending");
    const std::string fee = member_string(row, "fee");
    // The fee is taken to be in the withdrawn coin. An empty fee stays unset, and the import then
    // makes no fee event.
    if (!fee.empty()) transfer.fee = ExchangeFee{fee, transfer.currency};
    list.items.push_back(std::move(transfer));
  }
  return list;
}

std::unique_ptr<ExchangeClient> make_crypto_com_client(const ClientConfig& config) { return std::make_unique<CryptoComClient>(config); }

}  // namespace marrowkit::exchanges
