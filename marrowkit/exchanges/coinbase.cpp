/*
 * Reads an account's fills and its coin transfers from Coinbase and recasts them as the client
 * layer's trades and transfers. Each request goes through one signing step, which makes a fresh
 * token for that method and path. Fills are fetched whole, filtered, grouped by market and only
 * then sorted and cut to the caller's limit. Transfers are found by walking the coin accounts one
 * after another; a single walk yields both deposits and withdrawals and is remembered, so asking
 * for the second list with the same start time sends no requests.
 */
#include "marrowkit/exchanges/coinbase.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/text.h"
#include "marrowkit/exchanges/import.h"
#include "marrowkit/exchanges/messages.h"
#include "marrowkit/exchanges/rest_adapter.h"
#include "marrowkit/exchanges/signing.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::exchanges {

class CoinbaseClient : public RestAdapter {
 public:
  explicit CoinbaseClient(const ClientConfig& config);
  std::vector<ExchangeMarket> load_markets() override;
  std::map<std::string, std::string> fetch_balance_totals() override;
  std::vector<ExchangeTrade> fetch_my_trades(const std::optional<std::string>& symbol,
                                             std::optional<std::int64_t> since, int limit) override;
  TransferList fetch_deposits(std::optional<std::int64_t> since) override;
  TransferList fetch_withdrawals(std::optional<std::int64_t> since) override;
  std::optional<std::map<std::string, bool>> capabilities() const override;

 private:
  // The bearer token of one request (path without its query).
  std::string token(const std::string& method, const std::string& path) const;
  core::JsonObject signed_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query);
  // Every coin account's transactions since `since`, read once a fetch and
  // split into deposits and withdrawals.
  const std::pair<TransferList, TransferList>& transfers(std::optional<std::int64_t> since);

  // The PEM text rebuilt from the one-line secret, already proven able to sign by the constructor.
  std::string key_pem_;
  // The last transfer walk: first the `since` it was made for, then its deposits and withdrawals.
  // The outer optional says whether a walk was made at all, because an absent `since` is itself a
  // valid request to remember.
  std::optional<std::pair<std::optional<std::int64_t>, std::pair<TransferList, TransferList>>> transfers_;
};

namespace {

constexpr std::string_view COINBASE_HOST = "api.coinbase.com";
constexpr std::int64_t COINBASE_TOKEN_SECONDS = 120;

}  // namespace

// The key's secret is its EC private key, kept on one line in the keystore.
CoinbaseClient::CoinbaseClient(const ClientConfig& config)
    : RestAdapter(config, "https://" + std::string(COINBASE_HOST), std::chrono::milliseconds(100)) {
  if (config.api_key.empty()) throw AuthenticationError("the key name is missing");
  if (!config.secret || config.secret->empty()) throw AuthenticationError("the private key is missing");
  key_pem_ = pem_from_line(*config.secret);
  // A trial signature, thrown away: a key of the wrong kind fails here, when the client is built,
  // instead of at its first request.
  if (!es256_sign(key_pem_, "check")) throw AuthenticationError("the private key is not a P-256 EC key");
}

std::optional<std::map<std::string, bool>> CoinbaseClient::capabilities() const {
  // Fills cannot be asked for market by market, so callers should make one call without a symbol;
  // the table tells them so, and load_markets has no list to offer.
  return std::map<std::string, bool>{{"deposits", true}, {"withdrawals", true}, {"my_trades_per_market", false}};
}

// Builds header.claims.signature, each part in base64url, with the signature taken over the first
// two parts exactly as they are sent. The claim times are whole seconds: a clock at 1735691400500
// ms gives nbf 1735691400 and exp 1735691520. Since the uri claim names the method and path, a
// token fits only that one endpoint and must be made anew for another.
std::string CoinbaseClient::token(const std::string& method, const std::string& path) const {
  const std::int64_t now = now_millis() / 1000;
  const JsonWriteOptions compact{.sort_keys = false};
  const std::string header = write_json(
      JsonObject{{"alg", "ES256"}, {"kid", config_.api_key}, {"nonce", random_hex(16)}, {"typ", "JWT"}}, compact);
  const std::string claims = write_json(JsonObject{{"iss", "cdp"},
                                                   {"sub", config_.api_key},
                                                   {"nbf", now},
                                                   {"exp", now + COINBASE_TOKEN_SECONDS},
                                                   {"uri", method + " " + std::string(COINBASE_HOST) + path}},
                                        compact);
  const std::string signed_part = base64url_encode(header) + "." + base64url_encode(claims);
  const auto signature = es256_sign(key_pem_, signed_part);
  if (!signature) throw AuthenticationError("the private key is not a P-256 EC key");
  return signed_part + "." + base64url_encode(*signature);
}

JsonObject CoinbaseClient::signed_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query) {
  const std::string query_text = platform::form_encode(query);
  // The query goes into the address but not into the token, which is made from the bare path;
  // adding the query there would change the uri claim. An empty query leaves no trailing question
  // mark.
  const Json answer = send("GET", path + (query_text.empty() ? "" : "?" + query_text),
                           {{"Authorization", "Bearer " + token("GET", path)}});
  if (!answer.is_object()) throw BadResponse("the exchange's answer is not a map");
  return answer.as_object();
}

std::vector<ExchangeMarket> CoinbaseClient::load_markets() {
  throw NotSupported("Coinbase lists fills over all markets");
}

std::map<std::string, std::string> CoinbaseClient::fetch_balance_totals() {
  throw NotSupported("Coinbase lists fills over all markets");
}

// Reads every page from `since` before anything is cut, because the limit must apply to the oldest
// fills across all markets. A symbol narrows the result only after the read, so it saves no
// requests.
std::vector<ExchangeTrade> CoinbaseClient::fetch_my_trades(const std::optional<std::string>& symbol,
                                                           std::optional<std::int64_t> since, int limit) {
  const ListingRows listed = read_listing([&](const std::string& cursor) {
    std::vector<std::pair<std::string, std::string>> query{{"limit", "100"}};
    if (since) query.emplace_back("start_sequence_timestamp", iso_from_millis(*since));
    if (!cursor.empty()) query.emplace_back("cursor", cursor);
    const JsonObject answer = signed_get("/api/v3/brokerage/orders/historical/fills", query);
    const Json* fills = find_member(answer, "fills");
    if (!fills || !fills->is_array()) throw BadResponse("the fill list is not a list");
    return std::pair{objects_of(fills), std::string(find_string(answer, "cursor").value_or(""))};
  });
  // A plain list of trades has no flag for being incomplete, so a cut listing is an error here
  // rather than a result that looks whole.
  if (!listed.complete) throw BadResponse("the exchange's fill listing did not end");
  // Each market's fills, with their times in milliseconds and their fee in
  // the market's quote currency, read as any other exchange's trade rows.
  std::map<std::string, std::vector<JsonObject>> by_market;
  std::vector<ExchangeTrade> trades;
  // Each row is copied because helper fields (trade_ms, fill_id, fee_currency, quote_cost) are
  // added to it for the field table below.
  for (JsonObject row : listed.rows) {
    const auto at = millis_from_iso(member_string(row, "trade_time"));
    // Checks the start time again on this side. A fill whose time cannot be read is kept, since it
    // cannot be shown to be too old.
    if (since && at && *at < *since) continue;
    std::string market = ascii_upper(member_string(row, "product_id"));
    // BTC-EUR becomes BTC/EUR, the form that symbols have in the client layer and that the
    // caller's symbol is compared with.
    std::replace(market.begin(), market.end(), '-', '/');
    if (symbol && market != *symbol) continue;
    row["trade_ms"] = at ? std::to_string(*at) : std::string();
    std::string id = member_string(row, "trade_id");
    // The entry id stands in when the trade id is missing, so that the row can still be told
    // apart.
    row["fill_id"] = id.empty() ? member_string(row, "entry_id") : id;
    const auto slash = market.find('/');
    const std::string base = slash == std::string::npos ? market : market.substr(0, slash);
    const std::string quote = slash == std::string::npos ? std::string() : market.substr(slash + 1);
    row["fee_currency"] = quote;
    const Json* in_quote = find_member(row, "size_in_quote");
    if (in_quote && in_quote->is_bool() && in_quote->as_bool()) {
      // The size is then the amount of the quote currency spent or received:
      // the coins are that amount divided by the price.
      Decimal size, price;
      // Both numbers must parse and the price must be above zero, which also keeps the division
      // below from dividing by zero.
      const bool readable = Decimal::try_parse(member_string(row, "size"), size) == Decimal::ParseStatus::ok &&
                            Decimal::try_parse(member_string(row, "price"), price) == Decimal::ParseStatus::ok &&
                            price.sign() > 0;
      if (!readable) {
        // Built by hand instead of through the field table, because amount, price and cost must
        // stay empty: the size is known only as quote money. The sentence falls back to the raw
        // time text and to general words where a part is missing.
        ExchangeTrade trade;
        trade.id = member_string(row, "fill_id");
        trade.timestamp = at;
        if (at) trade.datetime = iso_from_millis(*at);
        trade.symbol = market;
        trade.side = ascii_lower(member_string(row, "side"));
        trade.unreadable = replace_placeholder(
            replace_placeholder(
                replace_placeholder(
                    replace_placeholder(replace_placeholder(QUOTE_SIZED_FILL_MESSAGE, "{id}", trade.id), "{market}",
                                        market),
                    "{time}", trade.datetime.empty() ? member_string(row, "trade_time") : trade.datetime),
                "{quote}", quote.empty() ? std::string("its quote currency") : quote),
            "{base}", base.empty() ? std::string("coins") : base);
        trades.push_back(std::move(trade));
        continue;
      }
      // The quote amount is kept as the cost before the size is overwritten with coins. A size of
      // 100 at a price of 50000 gives a cost of 100 and a size of 0.002. Rows already sized in
      // coins get no quote_cost.
      row["quote_cost"] = size.abs().trimmed().to_string();
      row["size"] = (size.abs() / price).trimmed().to_string();
    }
    by_market[market].push_back(std::move(row));
  }
  // The groups come in alphabetical order of market, not in time order, and no limit is set on
  // them: cutting one market early could drop fills that belong in the final answer.
  for (const auto& [market, rows] : by_market)
    for (auto& trade : trades_of(rows,
                                 {.id = "fill_id", .time = "trade_ms", .side = "side", .amount = "size", .price = "price",
                                  .cost = "quote_cost", .fee = "commission", .fee_currency = "fee_currency"},
                                 market, INT32_MAX))
      trades.push_back(std::move(trade));
  // Merges the markets' trades with the unreadable ones set aside above, then applies the caller's
  // limit once to the whole.
  return oldest_first(std::move(trades), limit);
}

namespace {

// A v2 list's rows and the cursor of its next page: the id of the last row
// while the list names a next page.
std::pair<std::vector<JsonObject>, std::string> v2_page(const JsonObject& answer) {
  const Json* data = find_member(answer, "data");
  if (!data || !data->is_array()) throw BadResponse("the list is not a list");
  std::vector<JsonObject> rows = objects_of(data);
  std::string next;
  if (const Json* pagination = find_member(answer, "pagination"); pagination && pagination->is_object()) {
    const Json* uri = find_member(pagination->as_object(), "next_uri");
    // Needs both a next page and a last row to continue from; otherwise the cursor stays empty,
    // which ends the paging. The id is read before the rows are moved out.
    if (uri && uri->is_string() && !uri->as_string().empty() && !rows.empty()) next = member_string(rows.back(), "id");
  }
  return {std::move(rows), next};
}

// A money value of v2 ({amount, currency}).
std::pair<std::string, std::string> money_of(const JsonObject& row, std::string_view key) {
  // A missing value, or one that is not a map, gives two empty strings, which callers must expect.
  const Json* money = find_member(row, key);
  if (!money || !money->is_object()) return {};
  return {member_string(money->as_object(), "amount"), ascii_upper(member_string(money->as_object(), "currency"))};
}

std::string coinbase_status(const std::string& status) {
  if (status == "completed") return "ok";
  if (status == "pending" || status.starts_with("waiting_for_")) return "pending";
  // Every status not named above lands here, an empty one included.
  return "failed";
}

}  // namespace

const std::pair<TransferList, TransferList>& CoinbaseClient::transfers(std::optional<std::int64_t> since) {
  // The remembered walk is reused only for an equal `since`, two absent ones counting as equal. It
  // has no expiry, so transfers made after the walk are not seen by this client until it is asked
  // with a different start time.
  if (transfers_ && transfers_->first == since) return transfers_->second;
  const ListingRows accounts = read_listing([&](const std::string& cursor) {
    std::vector<std::pair<std::string, std::string>> query{{"limit", "100"}};
    if (!cursor.empty()) query.emplace_back("starting_after", cursor);
    return v2_page(signed_get("/v2/accounts", query));
  });
  // A missing account would hide all of its transactions, so this is an error; a cut transaction
  // list further down only clears the `complete` flags.
  if (!accounts.complete) throw BadResponse("the account list did not end");
  TransferList deposits, withdrawals;
  std::set<std::string> unread;
  for (const JsonObject& account : accounts.rows) {
    // The currency is a map with its code (a bare code is read too).
    std::string currency = member_string(account, "currency");
    if (const Json* code = find_member(account, "currency"); code && code->is_object())
      currency = member_string(code->as_object(), "code");
    currency = ascii_upper(currency);
    const std::string id = member_string(account, "id");
    // Without an id no transaction path can be built, and fiat accounts hold no coins.
    if (id.empty() || currency.empty() || is_fiat(currency)) continue;
    const std::string path = "/v2/accounts/" + platform::percent_encode(id) + "/transactions";
    const ListingRows rows = read_listing([&](const std::string& cursor) {
      std::vector<std::pair<std::string, std::string>> query{{"limit", "100"}, {"order", "desc"}};
      if (!cursor.empty()) query.emplace_back("starting_after", cursor);
      auto [page, next] = v2_page(signed_get(path, query));
      // Newest first: a page that reaches back past `since` is the last.
      if (since && !page.empty()) {
        const auto oldest = millis_from_iso(member_string(page.back(), "created_at"));
        // Only a row strictly older than `since` ends the paging. If the page's last row falls
        // exactly on `since`, the next page is still read, as it may hold more rows of that same
        // moment.
        if (oldest && *oldest < *since) next.clear();
      }
      return std::pair{std::move(page), next};
    });
    // One cut account marks both lists, because the unread rows could have been of either
    // direction.
    deposits.complete = deposits.complete && rows.complete;
    withdrawals.complete = withdrawals.complete && rows.complete;
    for (const JsonObject& row : rows.rows) {
      ExchangeTransfer transfer;
      transfer.timestamp = millis_from_iso(member_string(row, "created_at"));
      // The last page read can reach back past `since`, so its older rows are dropped here; a row
      // without a readable time is kept.
      if (since && transfer.timestamp && *transfer.timestamp < *since) continue;
      const std::string type = member_string(row, "type");
      if (type == "advanced_trade_fill") continue;  // read among the fills
      auto [amount, amount_currency] = money_of(row, "amount");
      // The sign decides the direction: "0.5" is a deposit and "-0.5" a withdrawal. The amount is
      // passed on with its sign, so withdrawals can carry negative text.
      const bool credit = !amount.empty() && amount.front() != '-';
      if (type != "receive" && type != "send") {
        // The set names each type once, in sorted order, however many rows had it; a row without a
        // type is noted as "?".
        unread.insert(type.empty() ? "?" : type);
        continue;
      }
      transfer.id = member_string(row, "id");
      // The amount's own currency comes first, and the account's is used only when the amount
      // names none.
      transfer.currency = amount_currency.empty() ? currency : amount_currency;
      transfer.amount = amount;
      if (transfer.timestamp) transfer.datetime = iso_from_millis(*transfer.timestamp);
      transfer.status = coinbase_status(member_string(row, "status"));
      (credit ? deposits : withdrawals).items.push_back(std::move(transfer));
    }
  }
  // The unread types travel with the deposits alone; the withdrawal list leaves its own empty.
  deposits.unread_types.assign(unread.begin(), unread.end());
  // Stored only once the whole walk has succeeded, so a failure midway leaves the earlier result
  // in place. A walk for another `since` replaces it, which ends the life of references returned
  // before; the two fetch methods return copies.
  transfers_.emplace(since, std::pair{std::move(deposits), std::move(withdrawals)});
  return transfers_->second;
}

TransferList CoinbaseClient::fetch_deposits(std::optional<std::int64_t> since) { return transfers(since).first; }

TransferList CoinbaseClient::fetch_withdrawals(std::optional<std::int64_t> since) { return transfers(since).second; }

std::unique_ptr<ExchangeClient> make_coinbase_client(const ClientConfig& config) { return std::make_unique<CoinbaseClient>(config); }

}  // namespace marrowkit::exchanges
