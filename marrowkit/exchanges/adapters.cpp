/*
 * Reads markets, balances, trades and transfers from six exchanges and turns their different
 * answers into common types. The library object makes a client by id; the client signs a request
 * in its exchange's way and hands it to RestAdapter::send, which paces it and turns failures into
 * typed exceptions. Long listings go page by page through read_listing, for some exchanges inside
 * the time windows of read_windows, while Kraken's trades are read from both ends by offset.
 * Trades come back oldest first and cut to the caller's limit. A trade listing that hits the page
 * limit is an exception, whereas transfer lists carry a complete flag.
 */
#include "marrowkit/exchanges/adapters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/core/text.h"
#include "marrowkit/exchanges/import.h"
#include "marrowkit/exchanges/messages.h"
#include "marrowkit/exchanges/signing.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit::exchanges {

namespace {

// Being 64 bits wide, it keeps products such as 30 * DAY_MS = 2,592,000,000 from overflowing an
// int.
constexpr std::int64_t DAY_MS = 24LL * 60 * 60 * 1000;

// Maps class ids to client types. A transport in the caller's config wins over the library's own;
// if both are null, send falls back to the shared one. The library holds a plain pointer and does
// not delete it, so the transport has to outlive its use by the clients.
class BuiltinLibrary : public ExchangeLibrary {
 public:
  explicit BuiltinLibrary(platform::HttpTransport* http) : http_(http) {}
  std::unique_ptr<ExchangeClient> create(std::string_view class_id, const ClientConfig& config) const override {
    ClientConfig own = config;
    if (!own.http) own.http = http_;
    if (class_id == "bybit") return std::make_unique<BybitClient>(own);
    if (class_id == "kraken") return std::make_unique<KrakenClient>(own);
    if (class_id == "revolutx") return std::make_unique<RevolutXClient>(own);
    if (class_id == "cryptocom") return std::make_unique<CryptoComClient>(own);
    if (class_id == "myokx") return std::make_unique<OkxClient>(own);
    if (class_id == "coinbase") return std::make_unique<CoinbaseClient>(own);
    throw LibraryMissing("no client class " + std::string(class_id));
  }

 private:
  platform::HttpTransport* http_;
};

// The clients below treat an empty result as a missing value, which is why so many of them test
// for empty before using one.
std::string member_string(const JsonObject& object, std::string_view key) { return amount_text(find_member(object, key)); }

// A whole non-negative number that fits 64 bits (a time in milli- or
// nanoseconds); nothing for any other text.
std::optional<std::int64_t> millis_of(const std::string& text) {
  std::int64_t value = 0;
  // The first character is tested because from_chars would accept a minus sign. The end test below
  // turns away trailing text, so "12.5" gives nothing rather than 12, and a number too big for 64
  // bits fails through the error code.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The lowest whole number among the rows' `key` (a time or an id).
std::optional<std::int64_t> lowest_of(const std::vector<JsonObject>& rows, std::string_view key) {
  // Rows whose value can't be read are passed over. If no row has a readable one the result is
  // empty, and the paging code then names no next page.
  std::optional<std::int64_t> lowest;
  for (const JsonObject& row : rows)
    if (auto value = millis_of(member_string(row, key)); value && (!lowest || *value < *lowest)) lowest = value;
  return lowest;
}

}  // namespace

std::shared_ptr<const ExchangeLibrary> builtin_exchange_library(platform::HttpTransport* http) {
  return std::make_shared<BuiltinLibrary>(http);
}

// ------------------------------------------------------------------ shared steps

void refuse(Refusal kind) {
  // No path returns: the kinds that break out, and a value outside the list, reach the throw at
  // the end. Bybit's switch over result codes depends on this, since its groups have no break
  // after calling refuse.
  switch (kind) {
    case Refusal::key:
      throw AuthenticationError("the exchange refused the key");
    case Refusal::permission:
      throw PermissionDenied("the key may not read this");
    case Refusal::rate:
      throw RateLimitExceeded("the exchange asked to slow down");
    case Refusal::unavailable:
      throw ExchangeNotAvailable("the exchange is not available");
    case Refusal::other:
      break;
  }
  throw ExchangeError("the exchange refused the request");
}

// Calls `page` with an empty cursor first, then with the cursor that the previous page named. A
// listing that runs out of pages is complete. One that still names a next page after
// MAX_LISTING_PAGES keeps its rows but is marked incomplete, and the caller decides whether that
// is an error.
ListingRows read_listing(const ListingPage& page) {
  ListingRows out;
  std::string cursor;
  for (int read = 0; read < MAX_LISTING_PAGES; ++read) {
    auto [rows, next] = page(cursor);
    const bool empty = rows.empty();
    for (auto& row : rows) out.rows.push_back(std::move(row));
    // The page's rows are already stored when this test runs. A cursor equal to the one just used
    // would fetch the same page again, and an empty page that still names a cursor could go on
    // without end, so both stop the loop.
    if (next.empty() || next == cursor || empty) return out;
    cursor = std::move(next);
  }
  out.complete = false;
  return out;
}

// A null pointer or a value that is not an array gives no rows, and entries that are not objects
// are dropped. Callers that must tell a malformed answer from an empty list check is_array before
// calling this.
std::vector<JsonObject> objects_of(const Json* list) {
  std::vector<JsonObject> rows;
  if (list && list->is_array())
    for (const Json& row : list->as_array())
      if (row.is_object()) rows.push_back(row.as_object());
  return rows;
}

// Sorting comes before cutting, so the trades kept are the oldest: times 30, 10, 20 with limit 2
// give 10, 20, and a later call can go on from 20. Trades without a time sort as 0 and come first,
// equal times keep their order, and a negative limit gives an empty list.
std::vector<ExchangeTrade> oldest_first(std::vector<ExchangeTrade> trades, int limit) {
  std::stable_sort(trades.begin(), trades.end(),
                   [](const auto& a, const auto& b) { return a.timestamp.value_or(0) < b.timestamp.value_or(0); });
  if (static_cast<int>(trades.size()) > limit) trades.resize(static_cast<std::size_t>(std::max(limit, 0)));
  return trades;
}

// Turns raw rows into trades, with `fields` naming the members that hold each part. An empty name
// for cost or fee means the exchange's rows are not asked for it. The caller's symbol is put on
// every trade, so the rows must all belong to one market.
std::vector<ExchangeTrade> trades_of(const std::vector<JsonObject>& rows, const TradeFields& fields,
                                     const std::string& symbol, int limit) {
  std::vector<ExchangeTrade> trades;
  std::set<std::string> seen;
  for (const JsonObject& row : rows) {
    ExchangeTrade trade;
    trade.id = member_string(row, fields.id);
    // Some listings read the row at a page boundary twice, so a repeated id has to be dropped here
    // or the trade would be counted double.
    if (!seen.insert(trade.id).second) continue;
    trade.timestamp = millis_of(member_string(row, fields.time));
    if (trade.timestamp) trade.datetime = iso_from_millis(*trade.timestamp);
    trade.symbol = symbol;
    trade.side = ascii_lower(member_string(row, fields.side));
    trade.amount = member_string(row, fields.amount);
    trade.price = member_string(row, fields.price);
    if (!fields.cost.empty()) trade.cost = member_string(row, fields.cost);
    // A fee may be written as a deduction (negative); its size is the cost.
    // Where the sign tells a rebate (positive), nothing was charged.
    std::string fee = fields.fee.empty() ? "" : member_string(row, fields.fee);
    // With signed_fee, "-0.25" goes on and becomes "0.25" below, while "0.25" is cleared and no
    // fee is set. Without it, "0.25" and "-0.25" both end up as "0.25".
    if (fields.signed_fee && !fee.empty() && fee.front() != '-') fee.clear();
    if (!fee.empty() && (fee.front() == '-' || fee.front() == '+')) fee.erase(0, 1);
    if (!fee.empty()) trade.fee = ExchangeFee{fee, ascii_upper(member_string(row, fields.fee_currency))};
    trades.push_back(std::move(trade));
  }
  return oldest_first(std::move(trades), limit);
}

// ------------------------------------------------------------------ RestAdapter

RestAdapter::RestAdapter(const ClientConfig& config, std::string origin, std::chrono::milliseconds spacing)
    : config_(config), origin_(std::move(origin)), pacer_(spacing, config.rate_limit) {}

std::int64_t RestAdapter::now_millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().now().time_since_epoch()).count();
}

// Walks from `since` to now in consecutive windows and stops early once `enough` rows are in hand.
// Both ends of a window are inclusive, hence the minus one here and the plus one for the next
// start: from 0 with a window of 10 and now at 24, the calls are [0, 9], [10, 19] and [20, 24].
// Without `since` it begins HISTORY_DAYS back, and a `since` later than now makes no call at all.
ListingRows RestAdapter::read_windows(std::optional<std::int64_t> since, std::int64_t window, std::size_t enough,
                                      const std::function<ListingRows(std::int64_t, std::int64_t)>& read) {
  // Read once, so the range stays fixed although pacing and requests take time between windows.
  const std::int64_t now = now_millis();
  std::int64_t start = since.value_or(now - HISTORY_DAYS * DAY_MS);
  ListingRows rows;
  while (start <= now) {
    const std::int64_t end = std::min(start + window - 1, now);
    ListingRows window_rows = read(start, end);
    // One incomplete window marks the whole result, and later complete windows can't clear the
    // mark.
    rows.complete = rows.complete && window_rows.complete;
    for (auto& row : window_rows.rows) rows.rows.push_back(std::move(row));
    // Later windows hold only later rows: the oldest `enough` are in hand.
    if (rows.rows.size() >= enough) break;
    start = end + 1;
  }
  return rows;
}

// The common way out for every client's requests. It waits for a turn, sends, and returns parsed
// JSON if the HTTP status is a success. Refusals that an exchange writes into the body of a
// successful answer are not seen here; the calling client has to check for them.
Json RestAdapter::send(const std::string& method, const std::string& target, const platform::HttpHeaders& headers,
                       const std::string& body) {
  pacer_.wait_turn();
  platform::HttpRequest request;
  request.method = method;
  request.url = origin_ + target;
  request.headers = {{"User-Agent", "quillmarrow"}};
  for (const auto& header : headers) request.headers.push_back(header);
  request.body = body;
  request.timeout = EXCHANGE_REQUEST_TIMEOUT;
  // The headers may carry a key and a signature, so they are not sent on to whatever address a
  // redirect names.
  request.follow_redirects = false;
  request.https_only = true;
  request.send_once = true;  // one request per attempt: the retries are counted here
  platform::HttpTransport& http = config_.http ? *config_.http : platform::shared_http_transport();
  platform::HttpResponse answer;
  try {
    answer = http.send(request);
  } catch (const platform::HttpTransportError&) {
    // Transport failures become the same exception family as the other errors, with a fixed text
    // in place of the transport's own message.
    throw NetworkError("the exchange could not be reached");
  }
  // The particular statuses come before the general test, which would otherwise turn them all into
  // a plain ExchangeError and lose the difference between a bad key, a missing permission, a rate
  // limit and an outage. The body of a failed answer is not read.
  if (answer.status == 401) throw AuthenticationError("the exchange refused the key");
  if (answer.status == 403) throw PermissionDenied("the exchange refused the request");
  if (answer.status == 429) throw RateLimitExceeded("the exchange asked to slow down");
  if (answer.status >= 500) throw ExchangeNotAvailable("the exchange is not available");
  if (!answer.ok()) throw ExchangeError("the exchange answered " + std::to_string(answer.status));
  auto parsed = parse_json(answer.body);
  if (!parsed) throw BadResponse("the exchange's answer is not JSON");
  return std::move(*parsed);
}

// ------------------------------------------------------------------ Bybit

BybitClient::BybitClient(const ClientConfig& config)
    : RestAdapter(config, "https://" + [&] {
        // This runs while the base class is still being built, so it must read the constructor's
        // parameter and not config_. A non-empty "hostname" option replaces the default host; a
        // missing, empty or non-text one is ignored.
        const Json* host = find_member(config.options, "hostname");
        return host && host->is_string() && !host->as_string().empty() ? std::string(host->as_string())
                                                                       : std::string("api.bybit.eu");
      }(), std::chrono::milliseconds(100)) {
  // signed_get dereferences the secret without testing it again, so a client must not come into
  // being without one.
  if (!config.secret || config.secret->empty()) throw AuthenticationError("the API secret is missing");
}

// These flags have to agree with the methods below: trades are per market because fetch_my_trades
// refuses a call without a symbol.
std::optional<std::map<std::string, bool>> BybitClient::capabilities() const {
  return std::map<std::string, bool>{{"deposits", true}, {"withdrawals", true}, {"my_trades_per_market", true}};
}

// Sends a signed request and returns the "result" object from the exchange's envelope. Sorting is
// stable, so parameters with the same name would keep their given order.
JsonObject BybitClient::signed_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query) {
  // The signature covers the query exactly as sent; it is sent in key order.
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string query_text = platform::form_encode(query);
  const std::string timestamp = std::to_string(now_millis());
  const std::string window = "5000";
  // The signed text is timestamp, key, window and query joined without separators. The same
  // strings go into the headers and the URL, so none of them may be built a second time: a fresh
  // timestamp or another encoding would no longer match the signature.
  const std::string signature = hex_lower(hmac_sha256(*config_.secret, timestamp + config_.api_key + window + query_text));
  const Json answer = send("GET", path + (query_text.empty() ? "" : "?" + query_text),
                           {{"X-BAPI-API-KEY", config_.api_key},
                            {"X-BAPI-TIMESTAMP", timestamp},
                            {"X-BAPI-RECV-WINDOW", window},
                            {"X-BAPI-SIGN", signature}});
  if (!answer.is_object()) throw BadResponse("the exchange's answer is not a map");
  const JsonObject& object = answer.as_object();
  // An answer that passed the HTTP checks can still be a refusal, and retCode says so. An answer
  // without a whole-number code is rejected instead of being taken as success.
  const Json* code = find_member(object, "retCode");
  if (!code || !code->is_int64()) throw BadResponse("the exchange's answer has no result code");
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

// Two loops nested: time windows outside, cursor pages inside. A cursor belongs to its window, so
// each window starts again without one. A missing list counts as no rows, while a list member of
// another type is an error.
ListingRows BybitClient::windowed(const std::string& path, std::vector<std::pair<std::string, std::string>> query,
                                  std::string_view list_key, std::optional<std::int64_t> since, std::int64_t window,
                                  int page_size, std::size_t enough) {
  return read_windows(since, window, enough, [&](std::int64_t start, std::int64_t end) {
    return read_listing([&](const std::string& cursor) {
      // Copied for each page, because the time range and cursor are added to it and must not pile
      // up in the shared query.
      auto asked = query;
      asked.emplace_back("startTime", std::to_string(start));
      asked.emplace_back("endTime", std::to_string(end));
      asked.emplace_back("limit", std::to_string(page_size));
      if (!cursor.empty()) asked.emplace_back("cursor", cursor);
      const JsonObject result = signed_get(path, asked);
      const Json* list = find_member(result, list_key);
      if (list && !list->is_array()) throw BadResponse("the exchange's list is not a list");
      return std::pair{objects_of(list), std::string(find_string(result, "nextPageCursor").value_or(""))};
    });
  });
}

std::vector<ExchangeMarket> BybitClient::load_markets() {
  std::vector<ExchangeMarket> markets;
  // The table is refilled only after the full listing has arrived. If a request throws, it stays
  // empty, and the next fetch_my_trades loads the markets again.
  by_id_.clear();
  const ListingRows listed = read_listing([&](const std::string& cursor) {
    std::vector<std::pair<std::string, std::string>> query{{"category", "spot"}};
    if (!cursor.empty()) query.emplace_back("cursor", cursor);
    const JsonObject result = signed_get("/v5/market/instruments-info", query);
    const Json* list = find_member(result, "list");
    if (!list || !list->is_array()) throw BadResponse("the market list is not a list");
    return std::pair{objects_of(list), std::string(find_string(result, "nextPageCursor").value_or(""))};
  });
  // With part of the list missing, a real market would later be reported as not listed, so a
  // cut-off listing is refused.
  if (!listed.complete) throw BadResponse("the market list did not end");
  for (const JsonObject& row : listed.rows) {
    ExchangeMarket market;
    market.base = ascii_upper(member_string(row, "baseCoin"));
    market.quote = ascii_upper(member_string(row, "quoteCoin"));
    if (market.base.empty() || market.quote.empty()) continue;
    market.symbol = market.base + "/" + market.quote;
    // Keyed by the exchange's own id: "BTCUSDT" has no separator to split at, so the pair BTC/USDT
    // has to come from the row's coin members. fetch_my_trades searches the table the other way,
    // from symbol to id.
    by_id_[member_string(row, "symbol")] = market;
    markets.push_back(market);
  }
  return markets;
}

std::map<std::string, std::string> BybitClient::fetch_balance_totals() {
  const JsonObject result = signed_get("/v5/account/wallet-balance", {{"accountType", "UNIFIED"}});
  std::map<std::string, std::string> totals;
  const Json* list = find_member(result, "list");
  // Without this check a malformed answer would look like an account that holds nothing.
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

std::vector<ExchangeTrade> BybitClient::fetch_my_trades(const std::optional<std::string>& symbol,
                                                        std::optional<std::int64_t> since, int limit) {
  // The exchange wants its own market id, so the symbol is looked up in the table that
  // load_markets fills, which is loaded on first use.
  if (!symbol) throw NotSupported("Bybit lists trades per market");
  if (by_id_.empty()) load_markets();
  std::string market_id;
  for (const auto& [id, market] : by_id_)
    if (market.symbol == *symbol) market_id = id;
  if (market_id.empty()) throw ExchangeError("the market is not listed");
  // The limit is raised to at least 1 because a negative number would become a huge count when
  // cast to size_t, and with 0 the reading would end after the first window whether or not it held
  // a trade.
  const ListingRows rows = windowed("/v5/execution/list", {{"category", "spot"}, {"symbol", market_id}}, "list",
                                    since, 7 * DAY_MS, 100, static_cast<std::size_t>(std::max(limit, 1)));
  // The returned vector has no place for a complete flag, so a cut-off listing must be an
  // exception; otherwise the caller could go on from a later trade and miss the unread ones.
  if (!rows.complete) throw BadResponse("the exchange's trade listing did not end");
  return trades_of(rows.rows,
                   {.id = "execId", .time = "execTime", .side = "side", .amount = "execQty", .price = "execPrice",
                    .cost = "execValue", .fee = "execFee", .fee_currency = "feeCurrency"},
                   *symbol, limit);
}

TransferList BybitClient::fetch_deposits(std::optional<std::int64_t> since) {
  TransferList list;
  const ListingRows rows = windowed("/v5/asset/deposit/query-record", {}, "rows", since, 30 * DAY_MS, 50);
  // Unlike trades, a transfer list that hit the page limit is still returned, with this flag
  // telling the caller that rows may be missing.
  list.complete = rows.complete;
  for (const JsonObject& row : rows.rows) {
    ExchangeTransfer transfer;
    transfer.id = member_string(row, "id");
    if (transfer.id.empty()) transfer.id = member_string(row, "txID");
    transfer.currency = ascii_upper(member_string(row, "coin"));
    transfer.amount = member_string(row, "amount");
    transfer.timestamp = millis_of(member_string(row, "successAt"));
    if (transfer.timestamp) transfer.datetime = iso_from_millis(*transfer.timestamp);
    const std::string status = member_string(row, "status");
    // Every code other than these two, an absent one included, is reported as pending, so an
    // unknown state is not taken for a finished deposit.
    transfer.status = status == "3" ? "ok" : (status == "4" ? "failed" : "pending");
    list.items.push_back(std::move(transfer));
  }
  return list;
}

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
    // The last update is preferred as the transfer's time; the creation time stands in when the
    // row has none.
    std::string time = member_string(row, "updateTime");
    if (time.empty()) time = member_string(row, "createTime");
    transfer.timestamp = millis_of(time);
    if (transfer.timestamp) transfer.datetime = iso_from_millis(*transfer.timestamp);
    const std::string status = member_string(row, "status");
    // States not named here stay pending, so a state this code doesn't know is taken neither as
    // paid out nor as failed.
    if (status == "success") {
      transfer.status = "ok";
    } else if (status == "Reject" || status == "Fail" || status == "CancelByUser") {
      transfer.status = "failed";
    } else {
      transfer.status = "pending";
    }
    // The fee is taken to be in the withdrawn coin.
    const std::string fee = member_string(row, "withdrawFee");
    if (!fee.empty()) transfer.fee = ExchangeFee{fee, transfer.currency};
    list.items.push_back(std::move(transfer));
  }
  return list;
}

// ------------------------------------------------------------------ Kraken

namespace {

// Kraken's own names of two coins.
std::string usual_code(std::string code) {
  // Upper case comes first, so that "xbt" is matched too. Other codes come back in upper case and
  // otherwise unchanged.
  code = ascii_upper(code);
  if (code == "XBT") return "BTC";
  if (code == "XDG") return "DOGE";
  return code;
}

// A time in seconds (a JSON number or decimal text, fraction allowed) as
// epoch milliseconds.
std::optional<std::int64_t> millis_from_seconds(const Json* value) {
  if (!value) return std::nullopt;
  double seconds = 0;
  if (value->is_int64()) {
    seconds = static_cast<double>(value->as_int64());
  } else if (value->is_uint64()) {
    seconds = static_cast<double>(value->as_uint64());
  } else if (value->is_double()) {
    seconds = value->as_double();
  } else if (value->is_string()) {
    const std::string text(value->as_string());
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it can't use, so anything but the end of the text means
    // trailing characters, and the whole value is refused.
    if (text.empty() || *end != '\0') return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The upper bound keeps the product at or below 1e14, which fits 64 bits and which a double
  // holds to the millisecond. Infinity and NaN are refused before rounding. For example,
  // "1700000000.5" becomes 1700000000500.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e11) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(seconds * 1000));
}

std::string kraken_status(std::string_view status) {
  if (status == "Success") return "ok";
  if (status == "Failure") return "failed";
  return "pending";  // Initial, Pending, Settled: still under way
}

}  // namespace

KrakenClient::KrakenClient(const ClientConfig& config)
    : RestAdapter(config, "https://api.kraken.com", std::chrono::milliseconds(3000)) {
  if (!config.secret || config.secret->empty()) throw AuthenticationError("the API secret is missing");
  // The secret comes as base64, and the decoded bytes are the signing key. Decoding it here makes
  // a malformed secret fail when the client is made, not at the first private call.
  auto decoded = base64_decode(*config.secret);
  if (!decoded || decoded->empty()) throw AuthenticationError("the API secret is not in the exchange's form");
  secret_ = std::move(*decoded);
}

// Trades are listed over all markets together, so fetch_my_trades accepts a call without a symbol
// and filters by one only at the end.
std::optional<std::map<std::string, bool>> KrakenClient::capabilities() const {
  return std::map<std::string, bool>{{"deposits", true}, {"withdrawals", true}, {"my_trades_per_market", false}};
}

// Unwraps the exchange's envelope for public and private calls alike. Errors are looked at before
// the result, so an answer that carries both counts as a refusal.
Json KrakenClient::result_of(const Json& answer) {
  if (!answer.is_object()) throw BadResponse("the exchange's answer is not a map");
  const JsonObject& object = answer.as_object();
  const Json* errors = find_member(object, "error");
  if (errors && !errors->is_array()) throw BadResponse("the exchange's error list is not a list");
  if (errors) {
    for (const Json& error : errors->as_array()) {
      if (!error.is_string()) continue;
      const std::string_view text = error.as_string();
      if (!text.starts_with("E")) continue;  // a warning
      // Matching is by prefix, so a longer text with details after it still falls into its group.
      // The first error in the list decides, as refuse leaves the function, and an error that fits
      // no group ends as a general refusal.
      if (text.starts_with("EAPI:Invalid key") || text.starts_with("EAPI:Invalid signature") ||
          text.starts_with("EAPI:Invalid nonce") || text.starts_with("EGeneral:Temporary lockout"))
        refuse(Refusal::key);
      if (text.starts_with("EGeneral:Permission denied") || text.starts_with("EAPI:Feature disabled"))
        refuse(Refusal::permission);
      if (text.starts_with("EAPI:Rate limit exceeded") || text.starts_with("EGeneral:Too many requests"))
        refuse(Refusal::rate);
      if (text.starts_with("EService:")) refuse(Refusal::unavailable);
      refuse(Refusal::other);
    }
  }
  const Json* result = find_member(object, "result");
  if (!result) throw BadResponse("the exchange's answer has no result");
  return *result;
}

Json KrakenClient::public_get(const std::string& method) { return result_of(send("GET", "/0/public/" + method, {})); }

// send waits one turn for every request, so the loop adds only the turns beyond the first: weight
// 1 adds none and weight 2 adds one.
Json KrakenClient::private_post(const std::string& method, std::vector<std::pair<std::string, std::string>> fields,
                                int weight) {
  // Heavier calls count more against the exchange's call counter: they wait
  // more turns.
  for (int turn = 1; turn < weight; ++turn) pacer_.wait_turn();
  const std::string path = "/0/private/" + method;
  // Each nonce must be higher than the one before. The clock gives the starting point, and adding
  // one covers two calls in the same millisecond or a clock set back: after 1000, a clock still at
  // 1000 gives 1001.
  last_nonce_ = std::max(last_nonce_ + 1, now_millis());
  const std::string nonce = std::to_string(last_nonce_);
  fields.insert(fields.begin(), {"nonce", nonce});
  const std::string body = platform::form_encode(fields);
  // The inner SHA-256 covers the nonce followed by the body, which itself begins with the nonce
  // field. The path goes in front of that digest, and the HMAC-SHA512 of both, keyed with the
  // decoded secret, is sent as base64. The body is encoded once because the bytes sent must be the
  // bytes signed.
  const std::string signature = base64_encode(hmac_sha512(secret_, path + sha256_bytes(nonce + body)));
  return result_of(send("POST", path,
                        {{"API-Key", config_.api_key},
                         {"API-Sign", signature},
                         {"Content-Type", "application/x-www-form-urlencoded"}},
                        body));
}

// Translates the exchange's asset code into the usual one. The table is fetched on first use and
// then kept, so a call may send a request of its own. An entry "XXBT" with altname "XBT" is stored
// as "BTC"; a code not in the table goes through usual_code alone.
std::string KrakenClient::asset(std::string_view code) {
  if (assets_.empty()) {
    const Json listed = public_get("Assets");
    if (!listed.is_object()) throw BadResponse("the asset list is not a map");
    for (const auto& entry : listed.as_object()) {
      const std::string key(entry.key());
      std::string alt = entry.value().is_object() ? member_string(entry.value().as_object(), "altname") : "";
      assets_[key] = usual_code(alt.empty() ? key : alt);
    }
  }
  auto it = assets_.find(std::string(code));
  return it != assets_.end() ? it->second : usual_code(std::string(code));
}

std::vector<ExchangeMarket> KrakenClient::load_markets() {
  const Json listed = public_get("AssetPairs");
  if (!listed.is_object()) throw BadResponse("the market list is not a map");
  std::vector<ExchangeMarket> markets;
  // Cleared after the answer is in hand, so a failed AssetPairs request leaves the earlier table
  // as it was.
  pairs_.clear();
  for (const auto& entry : listed.as_object()) {
    if (!entry.value().is_object()) continue;
    const JsonObject& row = entry.value().as_object();
    ExchangeMarket market;
    market.base = asset(member_string(row, "base"));
    market.quote = asset(member_string(row, "quote"));
    if (market.base.empty() || market.quote.empty()) continue;
    market.symbol = market.base + "/" + market.quote;
    pairs_[std::string(entry.key())] = market;
    // The market is stored under both its key and its altname, so a trade row may name the pair in
    // either form. The returned list still holds it once.
    if (const std::string alt = member_string(row, "altname"); !alt.empty()) pairs_[alt] = market;
    markets.push_back(market);
  }
  return markets;
}

std::map<std::string, std::string> KrakenClient::fetch_balance_totals() {
  const Json balances = private_post("Balance", {});
  if (!balances.is_object()) throw BadResponse("the balance list is not a map");
  std::map<std::string, std::string> totals;
  // Balance keys are the exchange's asset codes, so they need the same translation as the market
  // list, or the two would not match.
  for (const auto& entry : balances.as_object()) totals[asset(entry.key())] = amount_text(&entry.value());
  return totals;
}

std::vector<ExchangeTrade> KrakenClient::fetch_my_trades(const std::optional<std::string>& symbol,
                                                         std::optional<std::int64_t> since, int limit) {
  if (pairs_.empty()) load_markets();
  // The step for walking back through the listing. It has to match the size of a full page: a
  // larger step would leave trades between two pages unread.
  constexpr int PAGE = 50;
  // A fixed end keeps the offsets of one call's listing still while it is read.
  const std::string end = std::to_string(now_millis() / 1000 + 1);
  std::map<std::string, ExchangeTrade> read;
  int count = 0;
  // Reads one page into `read` and refreshes `count` with the total that the exchange states. It
  // returns the number of rows in the page, not of new trades, so zero means that the offset holds
  // nothing.
  auto page = [&](int offset) {
    std::vector<std::pair<std::string, std::string>> fields;
    // The start is exclusive and in whole seconds: start a second early and
    // drop what comes before `since` below.
    if (since) fields.emplace_back("start", std::to_string(std::max<std::int64_t>(*since / 1000 - 1, 0)));
    fields.emplace_back("end", end);
    fields.emplace_back("ofs", std::to_string(offset));
    const Json result = private_post("TradesHistory", fields, 2);
    if (!result.is_object()) throw BadResponse("the trade history is not a map");
    const Json* total = find_member(result.as_object(), "count");
    if (!total || !total->is_int64() || total->as_int64() < 0) throw BadResponse("the trade history has no count");
    // Capped before the cast, so that the total and the offsets worked out from it fit an int.
    count = static_cast<int>(std::min<std::int64_t>(total->as_int64(), 1'000'000'000));
    const Json* trades = find_member(result.as_object(), "trades");
    if (trades && !trades->is_object()) throw BadResponse("the trade list is not a map");
    int rows = 0;
    if (trades) {
      for (const auto& entry : trades->as_object()) {
        if (!entry.value().is_object()) continue;
        ++rows;
        const JsonObject& row = entry.value().as_object();
        ExchangeTrade trade;
        trade.id = std::string(entry.key());
        trade.timestamp = millis_from_seconds(find_member(row, "time"));
        if (trade.timestamp) trade.datetime = iso_from_millis(*trade.timestamp);
        const std::string pair = member_string(row, "pair");
        // For a pair missing from the table, the exchange's own text serves as the symbol and no
        // fee is set, because the currency of the fee isn't known.
        auto market = pairs_.find(pair);
        trade.symbol = market != pairs_.end() ? market->second.symbol : pair;
        trade.side = ascii_lower(member_string(row, "type"));
        trade.amount = member_string(row, "vol");
        trade.price = member_string(row, "price");
        trade.cost = member_string(row, "cost");
        const std::string fee = member_string(row, "fee");
        // The fee of a Kraken trade is stated in the pair's quote currency.
        if (!fee.empty() && market != pairs_.end()) trade.fee = ExchangeFee{fee, market->second.quote};
        // Pages read back from the far end can overlap, and emplace leaves a trade that is already
        // there untouched.
        read.emplace(trade.id, std::move(trade));
      }
    }
    return rows;
  };
  // Counts only trades at or after `since`: the request starts a second early, and those extra
  // trades must not use up the limit.
  auto after_since = [&] {
    int kept = 0;
    for (const auto& [id, trade] : read)
      if (!since || trade.timestamp.value_or(0) >= *since) ++kept;
    return kept;
  };
  const int first = page(0);
  // Newest first: offsets [0, first) are read. The oldest trades lie at the
  // far end: read back from there until `limit` trades after `since` are in
  // hand or the two parts meet. Until they meet, the newest page is not
  // next to what the far end gave (the trades between are unread), so it is
  // left out: the next call goes on from the newest trade answered.
  std::map<std::string, ExchangeTrade> newest;
  // The newest page is set aside so that after_since counts only what the far end gives.
  newest.swap(read);
  int low = count;
  // With 120 trades, the first page covers offsets 0 to 49. The loop then reads from 70, giving 70
  // to 119; a limit of 40 is now met and it stops. With a limit of 60 it reads from 50 as well,
  // where 70 to 99 repeat, and `low` reaches `first`: the two parts have met.
  for (int pages = 1; low > first && after_since() < limit; ++pages) {
    if (pages > MAX_LISTING_PAGES) throw BadResponse("the exchange's trade listing did not end");
    low = std::max(first, low - PAGE);
    if (page(low) == 0) break;
  }
  // Also true when the first page held everything: with 30 trades `low` and `first` are both 30,
  // the loop doesn't run, and the page set aside is put back.
  if (low <= first) read.merge(newest);
  std::vector<ExchangeTrade> trades;
  for (auto& [id, trade] : read)
    if ((!since || trade.timestamp.value_or(0) >= *since) && (!symbol || trade.symbol == *symbol))
      trades.push_back(std::move(trade));
  return oldest_first(std::move(trades), limit);
}

// Deposits and withdrawals differ only in the method name. Pages are collected first and then
// converted, since converting may itself call the exchange for its asset names.
TransferList KrakenClient::transfers(const std::string& method, std::optional<std::int64_t> since) {
  const ListingRows listed = read_listing([&](const std::string& cursor) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (since) fields.emplace_back("start", std::to_string(*since / 1000));
    // The text "true" asks for the paged form on the first call; later calls pass on the cursor
    // from the page before.
    fields.emplace_back("cursor", cursor.empty() ? "true" : cursor);
    const Json result = private_post(method, fields);
    // Unpaged, the answer is the list; paged, a map of the list and the
    // cursor of the next page.
    if (result.is_array()) return std::pair{objects_of(&result), std::string()};
    if (!result.is_object()) throw BadResponse("the transfer list is not a list");
    std::vector<JsonObject> rows;
    // The list is found by its type instead of its member name, so the same code reads both
    // methods' answers.
    for (const auto& member : result.as_object())
      if (member.value().is_array()) rows = objects_of(&member.value());
    return std::pair{std::move(rows), std::string(find_string(result.as_object(), "next_cursor").value_or(""))};
  });
  TransferList list;
  list.complete = listed.complete;
  for (const JsonObject& row : listed.rows) {
    ExchangeTransfer transfer;
    transfer.timestamp = millis_from_seconds(find_member(row, "time"));
    // The start is in whole seconds: what came before `since` is dropped here.
    if (since && transfer.timestamp && *transfer.timestamp < *since) continue;
    transfer.id = member_string(row, "refid");
    transfer.currency = asset(member_string(row, "asset"));
    transfer.amount = member_string(row, "amount");
    if (transfer.timestamp) transfer.datetime = iso_from_millis(*transfer.timestamp);
    transfer.status = kraken_status(member_string(row, "status"));
    const std::string fee = member_string(row, "fee");
    if (!fee.empty()) transfer.fee = ExchangeFee{fee, transfer.currency};
    list.items.push_back(std::move(transfer));
  }
  return list;
}

TransferList KrakenClient::fetch_deposits(std::optional<std::int64_t> since) { return transfers("DepositStatus", since); }

TransferList KrakenClient::fetch_withdrawals(std::optional<std::int64_t> since) {
  return transfers("WithdrawStatus", since);
}

// ------------------------------------------------------------------ Revolut X

RevolutXClient::RevolutXClient(const ClientConfig& config)
    : RestAdapter(config, "https://revx.revolut.com", std::chrono::milliseconds(100)) {
  // A trial signature shows at construction whether the key can be used, so a bad one doesn't
  // surface first in the middle of a listing.
  if (!config.private_key || !ed25519_sign(*config.private_key, "check"))
    throw AuthenticationError("the private key is not an Ed25519 key");
}

// The two false flags match fetch_deposits and fetch_withdrawals below, which throw NotSupported.
std::optional<std::map<std::string, bool>> RevolutXClient::capabilities() const {
  return std::map<std::string, bool>{{"deposits", false}, {"withdrawals", false}, {"my_trades_per_market", true}};
}

Json RevolutXClient::signed_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query) {
  // The signature covers the query exactly as sent; it is sent in key order.
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string query_text = platform::form_encode(query);
  const std::string timestamp = std::to_string(now_millis());
  // The query is signed without the "?" that stands before it in the URL. Timestamp and query text
  // are each built once and used for both the signature and the request.
  const auto signature = ed25519_sign(*config_.private_key, timestamp + "GET" + path + query_text);
  if (!signature) throw AuthenticationError("the private key is not an Ed25519 key");
  return send("GET", path + (query_text.empty() ? "" : "?" + query_text),
              {{"X-Revx-API-Key", config_.api_key},
               {"X-Revx-Timestamp", timestamp},
               {"X-Revx-Signature", base64_encode(*signature)}});
}

// Returns the markets without keeping a table, as fetch_my_trades can work out the exchange's
// market id from the symbol.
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
    // A row that lacks one of its two coins can't form a symbol and is left out.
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
  // "BTC/EUR" becomes "BTC-EUR". It then goes into the path, not the query, so it is
  // percent-encoded separately, and the encoded path is what gets signed.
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
          // Missing metadata, or metadata without a cursor, leaves `next` empty and so ends this
          // window's listing.
          if (const Json* metadata = find_member(answer.as_object(), "metadata"); metadata && metadata->is_object())
            next = std::string(find_string(metadata->as_object(), "next_cursor").value_or(""));
          return std::pair{objects_of(data), next};
        });
      });
  if (!rows.complete) throw BadResponse("the exchange's trade listing did not end");
  // No cost or fee member is named for this exchange, so trades_of has none to read from its rows.
  return trades_of(rows.rows, {.id = "tid", .time = "tdt", .side = "s", .amount = "q", .price = "p"}, *symbol, limit);
}

TransferList RevolutXClient::fetch_deposits(std::optional<std::int64_t>) {
  throw NotSupported("Revolut X lists no deposits");
}

TransferList RevolutXClient::fetch_withdrawals(std::optional<std::int64_t>) {
  throw NotSupported("Revolut X lists no withdrawals");
}

// ------------------------------------------------------------------ Crypto.com

namespace {

// A parameter's value as it enters the signature and the body alike.
std::string param_text(const Json& value) { return value.is_string() ? std::string(value.as_string()) : amount_text(&value); }

}  // namespace

// One request a second keeps within the exchange's slowest private limits.
CryptoComClient::CryptoComClient(const ClientConfig& config)
    : RestAdapter(config, "https://api.crypto.com", std::chrono::milliseconds(1000)) {
  // call() dereferences the secret for every private method and relies on this check.
  if (!config.secret || config.secret->empty()) throw AuthenticationError("the API secret is missing");
}

std::optional<std::map<std::string, bool>> CryptoComClient::capabilities() const {
  return std::map<std::string, bool>{{"deposits", true}, {"withdrawals", true}, {"my_trades_per_market", true}};
}

// Methods starting with "public/" go out as an unsigned GET, and `params` is not sent for them;
// the one such call here passes none. All others become a signed POST whose JSON body carries the
// key, the parameters and the signature.
JsonObject CryptoComClient::call(const std::string& method, const JsonObject& params) {
  const bool open = method.starts_with("public/");
  Json answer;
  if (open) {
    answer = send("GET", "/exchange/v1/" + method, {});
  } else {
    const std::int64_t id = next_id_++;
    const std::string nonce = std::to_string(now_millis());
    std::vector<std::pair<std::string, std::string>> sorted;
    for (const auto& member : params) sorted.emplace_back(std::string(member.key()), param_text(member.value()));
    // The signature needs the parameters in key order, joined without separators: a start_time of
    // "1" and an end_time of "2" give "end_time2start_time1". The body may keep its own order, as
    // only this text is signed.
    std::sort(sorted.begin(), sorted.end());
    std::string param_string;
    for (const auto& [key, value] : sorted) param_string += key + value;
    const std::string signature =
        hex_lower(hmac_sha256(*config_.secret, method + std::to_string(id) + config_.api_key + param_string + nonce));
    // id and nonce must be the values that went into the signature. The nonce was signed as text
    // and is sent as a number with the same digits.
    const JsonObject body{{"id", id},     {"method", method}, {"api_key", config_.api_key},
                          {"params", params}, {"nonce", std::stoll(nonce)}, {"sig", signature}};
    answer = send("POST", "/exchange/v1/" + method, {{"Content-Type", "application/json"}}, write_json(body, {}));
  }
  if (!answer.is_object()) throw BadResponse("the exchange's answer is not a map");
  const JsonObject& object = answer.as_object();
  // Read as text so that codes can be grouped by their first digits: 40101 counts as a refused
  // key, 42901 as the rate limit and 50001 as an outage.
  const std::string code = member_string(object, "code");
  if (code.empty()) throw BadResponse("the exchange's answer has no result code");
  if (code != "0") {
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
  instruments_.clear();
  for (const JsonObject& row : objects_of(data)) {
    ExchangeMarket market;
    market.base = ascii_upper(member_string(row, "base_ccy"));
    market.quote = ascii_upper(member_string(row, "quote_ccy"));
    if (market.base.empty() || market.quote.empty()) continue;
    market.symbol = market.base + "/" + market.quote;
    market.spot = member_string(row, "inst_type") == "CCY_PAIR";
    // Other instruments are returned with spot set to false but kept out of the table, so one with
    // the same two coins can't replace the spot market's id.
    if (market.spot) instruments_[market.symbol] = member_string(row, "symbol");
    markets.push_back(market);
  }
  return markets;
}

std::map<std::string, std::string> CryptoComClient::fetch_balance_totals() {
  const JsonObject result = call("private/user-balance", {});
  const Json* data = find_member(result, "data");
  // Here too, a missing list is an error and not an empty account.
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
  // The exchange's instrument name comes from the table and isn't worked out from the symbol, so
  // the markets must be loaded before the lookup.
  if (instruments_.empty()) load_markets();
  auto instrument = instruments_.find(*symbol);
  if (instrument == instruments_.end()) throw ExchangeError("the market is not listed");
  constexpr int PAGE = 100;
  constexpr std::int64_t NS = 1'000'000;
  const ListingRows rows =
      read_windows(since, 7 * DAY_MS, static_cast<std::size_t>(std::max(limit, 1)), [&](std::int64_t start, std::int64_t end) {
        // Newest first before an exclusive end: each further page ends where
        // the oldest trade read so far began (that trade read again, once).
        return read_listing([&](const std::string& cursor) {
          // The window's end is an inclusive millisecond and the exchange's end an exclusive
          // nanosecond, hence the plus one: end 9 becomes 10,000,000, which still takes in
          // 9,999,999.
          const std::string until = cursor.empty() ? std::to_string((end + 1) * NS) : cursor;
          const JsonObject result = call("private/get-trades", JsonObject{{"instrument_name", instrument->second},
                                                                         {"start_time", std::to_string(start * NS)},
                                                                         {"end_time", until},
                                                                         {"limit", PAGE}});
          const Json* data = find_member(result, "data");
          if (!data || !data->is_array()) throw BadResponse("the trade list is not a list");
          std::vector<JsonObject> page = objects_of(data);
          std::string next;
          // A page that isn't full is the last. After a full one, the oldest time plus one becomes
          // the next exclusive end, so other trades of that same nanosecond aren't skipped;
          // trades_of drops the row that comes twice.
          if (static_cast<int>(page.size()) >= PAGE) {
            if (auto oldest = lowest_of(page, "create_time_ns")) next = std::to_string(*oldest + 1);
          }
          return std::pair{std::move(page), next};
        });
      });
  if (!rows.complete) throw BadResponse("the exchange's trade listing did not end");
  // Paging works on the nanosecond member, while the trade's own time is taken from create_time,
  // which is read as milliseconds.
  return trades_of(rows.rows,
                   {.id = "trade_id", .time = "create_time", .side = "side", .amount = "traded_quantity",
                    .price = "traded_price", .fee = "fees", .fee_currency = "fee_instrument_name", .signed_fee = true},
                   *symbol, limit);
}

// Transfers are paged by number over a single time range. The number travels as the cursor text,
// with empty standing for page 0. A full page suggests another: 450 rows come as 200, 200 and 50
// from pages 0, 1 and 2, while with 400 rows page 2 is empty and read_listing stops there.
ListingRows CryptoComClient::paged(const std::string& method, std::string_view list_key,
                                   std::optional<std::int64_t> since) {
  constexpr int PAGE = 200;
  // Kept the same for all pages, since a moving end would shift rows from one page number to the
  // next.
  const std::int64_t now = now_millis();
  const std::int64_t start = since.value_or(now - HISTORY_DAYS * DAY_MS);
  return read_listing([&](const std::string& cursor) {
    const int page = cursor.empty() ? 0 : std::stoi(cursor);
    const JsonObject result = call(method, JsonObject{{"start_ts", start}, {"end_ts", now}, {"page_size", PAGE}, {"page", page}});
    const Json* list = find_member(result, list_key);
    if (list && !list->is_array()) throw BadResponse("the transfer list is not a list");
    std::vector<JsonObject> rows = objects_of(list);
    return std::pair{rows, static_cast<int>(rows.size()) >= PAGE ? std::to_string(page + 1) : std::string()};
  });
}

namespace {

// Fills in what deposits and withdrawals share. The status is left to the callers because the same
// number means different things in the two lists: 2 is a failed deposit but a rejected withdrawal,
// and 5 has a meaning for withdrawals alone.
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
    // A code outside the known ones falls to pending.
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
    if (!fee.empty()) transfer.fee = ExchangeFee{fee, transfer.currency};
    list.items.push_back(std::move(transfer));
  }
  return list;
}

// ------------------------------------------------------------------ OKX

// Ten requests each two seconds is the tightest limit of the calls made.
OkxClient::OkxClient(const ClientConfig& config)
    : RestAdapter(config, "https://eea.okx.com", std::chrono::milliseconds(250)) {
  // signed_get uses both the secret and the passphrase without testing them, so both must be
  // present from the start.
  if (!config.secret || config.secret->empty()) throw AuthenticationError("the API secret is missing");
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
  // The signed text includes the "?" and the query, so the target is put together once and used
  // for both the signature and the request.
  const std::string target = path + (query.empty() ? "" : "?" + platform::form_encode(query));
  // This exchange takes an ISO time where the others here sign a number. The header must repeat
  // the very text that was signed.
  const std::string timestamp = iso_from_millis(now_millis());
  const std::string signature = base64_encode(hmac_sha256(*config_.secret, timestamp + "GET" + target));
  const Json answer = send("GET", target,
                           {{"OK-ACCESS-KEY", config_.api_key},
                            {"OK-ACCESS-SIGN", signature},
                            {"OK-ACCESS-TIMESTAMP", timestamp},
                            {"OK-ACCESS-PASSPHRASE", *config_.password}});
  if (!answer.is_object()) throw BadResponse("the exchange's answer is not a map");
  const std::string code = member_string(answer.as_object(), "code");
  // Success is the text "0", so a missing code has to be told apart from it before the refusals
  // are sorted.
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

// No table is kept: the market id that fetch_my_trades needs is the symbol with a dash in place of
// the slash.
std::vector<ExchangeMarket> OkxClient::load_markets() {
  std::vector<ExchangeMarket> markets;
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
  if (!symbol) throw NotSupported("OKX lists fills per market");
  std::string market_id = *symbol;
  std::replace(market_id.begin(), market_id.end(), '/', '-');
  const ListingRows rows =
      read_windows(since, 30 * DAY_MS, static_cast<std::size_t>(std::max(limit, 1)), [&](std::int64_t start, std::int64_t end) {
        return read_listing([&](const std::string& cursor) {
          // The time range stays the same for all pages of a window, and only the bill id in
          // "after" moves on towards older fills.
          std::vector<std::pair<std::string, std::string>> query{
              {"instType", "SPOT"}, {"instId", market_id}, {"begin", std::to_string(start)},
              {"end", std::to_string(end)}, {"limit", "100"}};
          if (!cursor.empty()) query.emplace_back("after", cursor);  // older than that bill
          std::vector<JsonObject> page = signed_get("/api/v5/trade/fills-history", query);
          // The next page: older than the page's lowest bill id.
          const auto lowest = lowest_of(page, "billId");
          // A page of fewer than 100 rows is the last one. Bill ids serve both as the cursor and
          // as the trades' ids.
          std::string next = page.size() >= 100 && lowest ? std::to_string(*lowest) : "";
          return std::pair{std::move(page), next};
        });
      });
  if (!rows.complete) throw BadResponse("the exchange's trade listing did not end");
  return trades_of(rows.rows,
                   {.id = "billId", .time = "fillTime", .side = "side", .amount = "fillSz", .price = "fillPx",
                    .fee = "fee", .fee_currency = "feeCcy", .signed_fee = true},
                   *symbol, limit);
}

// In these listings "before" and "after" carry times and select the opposite of what they seem to:
// newer than and older than. Both are exclusive, so `since` 1000 is sent as 999, and an oldest row
// at 500 is sent as 501. That row then comes again, and okx_transfers drops the copy.
ListingRows OkxClient::by_time(const std::string& path, std::optional<std::int64_t> since) {
  return read_listing([&](const std::string& cursor) {
    std::vector<std::pair<std::string, std::string>> query{{"limit", "100"}};
    if (since) query.emplace_back("before", std::to_string(*since - 1));  // newer than
    // Older than the oldest of the last page, that one read again (once).
    if (!cursor.empty()) query.emplace_back("after", cursor);
    std::vector<JsonObject> page = signed_get(path, query);
    std::string next;
    if (page.size() >= 100) {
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

// Converts rows for both directions. `read` returns the status and may also fill in the transfer,
// for instance its fee. It runs after the common members are set, because the withdrawal reader
// falls back on the transfer's currency.
TransferList okx_transfers(const ListingRows& rows, std::string_view id_key,
                           const std::function<std::string(const JsonObject&, ExchangeTransfer&)>& read) {
  TransferList list;
  list.complete = rows.complete;
  std::set<std::string> seen;
  for (const JsonObject& row : rows.rows) {
    ExchangeTransfer transfer = okx_transfer(row, id_key);
    // by_time reads the row at a page boundary twice, so the second copy is dropped by its id.
    if (!seen.insert(transfer.id).second) continue;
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
                         return "failed";
                       });
}

TransferList OkxClient::fetch_withdrawals(std::optional<std::int64_t> since) {
  return okx_transfers(by_time("/api/v5/asset/withdrawal-history", since), "wdId",
                       [](const JsonObject& row, ExchangeTransfer& transfer) -> std::string {
                         const std::string fee = member_string(row, "fee");
                         if (!fee.empty()) {
                           // A fee without a currency of its own is taken to be in the withdrawn
                           // coin.
                           std::string currency = ascii_upper(member_string(row, "feeCcy"));
                           transfer.fee = ExchangeFee{fee, currency.empty() ? transfer.currency : currency};
                         }
                         // 2 success; -1 failed, -2 cancelled; every other state is under way
                         const std::string state = member_string(row, "state");
                         if (state == "2") return "ok";
                         if (state == "-1" || state == "-2") return "failed";
                         return "pending";
                       });
}

// ------------------------------------------------------------------ Coinbase

namespace {

// Used for the connection and inside the signed token alike; the two have to name the same host.
constexpr std::string_view COINBASE_HOST = "api.coinbase.com";
// Each request gets a new token, so this has to outlast one request, not a whole listing.
constexpr std::int64_t COINBASE_TOKEN_SECONDS = 120;

}  // namespace

// The key's secret is its EC private key, kept on one line in the keystore.
CoinbaseClient::CoinbaseClient(const ClientConfig& config)
    : RestAdapter(config, "https://" + std::string(COINBASE_HOST), std::chrono::milliseconds(100)) {
  if (config.api_key.empty()) throw AuthenticationError("the key name is missing");
  if (!config.secret || config.secret->empty()) throw AuthenticationError("the private key is missing");
  // The one-line form is turned back into PEM text and kept, and the trial signature then shows
  // whether the key can be used at all.
  key_pem_ = pem_from_line(*config.secret);
  if (!es256_sign(key_pem_, "check")) throw AuthenticationError("the private key is not a P-256 EC key");
}

std::optional<std::map<std::string, bool>> CoinbaseClient::capabilities() const {
  return std::map<std::string, bool>{{"deposits", true}, {"withdrawals", true}, {"my_trades_per_market", false}};
}

// Builds a JWT: header and claims are written as JSON, each base64url-encoded and joined with a
// dot, and the signature over that text is added as the third part. The uri claim ties the token
// to one method and path, as in "GET api.coinbase.com/v2/accounts", so it can't be reused for
// another call.
std::string CoinbaseClient::token(const std::string& method, const std::string& path) const {
  // The token's times are in whole seconds.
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

// The query is neither sorted nor signed, unlike at the other exchanges: the token covers the
// method, host and path, so token() is given the path alone.
JsonObject CoinbaseClient::signed_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query) {
  const std::string query_text = platform::form_encode(query);
  const Json answer = send("GET", path + (query_text.empty() ? "" : "?" + query_text),
                           {{"Authorization", "Bearer " + token("GET", path)}});
  if (!answer.is_object()) throw BadResponse("the exchange's answer is not a map");
  return answer.as_object();
}

// Not needed for trades: fetch_my_trades takes each market from the fill's own product id, and
// capabilities says that trades are not listed per market.
std::vector<ExchangeMarket> CoinbaseClient::load_markets() {
  throw NotSupported("Coinbase lists fills over all markets");
}

std::map<std::string, std::string> CoinbaseClient::fetch_balance_totals() {
  throw NotSupported("Coinbase lists fills over all markets");
}

// Reads the fills of all markets, adds members of its own to each row so that the rows fit
// trades_of, groups them by market and converts each group. The symbol and the time are checked
// here, on the rows, and the limit is applied once at the very end.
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
  if (!listed.complete) throw BadResponse("the exchange's fill listing did not end");
  // Each market's fills, with their times in milliseconds and their fee in
  // the market's quote currency, read as any other exchange's trade rows.
  std::map<std::string, std::vector<JsonObject>> by_market;
  std::vector<ExchangeTrade> trades;
  // Taken by value, because members are added to and replaced in the row below.
  for (JsonObject row : listed.rows) {
    const auto at = millis_from_iso(member_string(row, "trade_time"));
    // A fill whose time can't be read is kept.
    if (since && at && *at < *since) continue;
    std::string market = ascii_upper(member_string(row, "product_id"));
    std::replace(market.begin(), market.end(), '-', '/');
    if (symbol && market != *symbol) continue;
    row["trade_ms"] = at ? std::to_string(*at) : std::string();
    std::string id = member_string(row, "trade_id");
    // trades_of drops repeated ids, so a fill without a trade_id is given its entry_id to stay
    // distinct.
    row["fill_id"] = id.empty() ? member_string(row, "entry_id") : id;
    // "BTC/EUR" splits into BTC and EUR. Without a slash the whole text counts as the base and the
    // quote stays empty.
    const auto slash = market.find('/');
    const std::string base = slash == std::string::npos ? market : market.substr(0, slash);
    const std::string quote = slash == std::string::npos ? std::string() : market.substr(slash + 1);
    row["fee_currency"] = quote;
    const Json* in_quote = find_member(row, "size_in_quote");
    if (in_quote && in_quote->is_bool() && in_quote->as_bool()) {
      // The size is then the amount of the quote currency spent or received:
      // the coins are that amount divided by the price.
      Decimal size, price;
      // All three conditions are needed before the division below, and the positive price also
      // rules out dividing by zero.
      const bool readable = Decimal::try_parse(member_string(row, "size"), size) == Decimal::ParseStatus::ok &&
                            Decimal::try_parse(member_string(row, "price"), price) == Decimal::ParseStatus::ok &&
                            price.sign() > 0;
      if (!readable) {
        // A fill that can't be converted isn't dropped silently. It is returned with its id, time,
        // market and side, no amount or price, and a message in `unreadable` that says which fill
        // it was.
        ExchangeTrade trade;
        trade.id = member_string(row, "fill_id");
        trade.timestamp = at;
        if (at) trade.datetime = iso_from_millis(*at);
        trade.symbol = market;
        trade.side = ascii_lower(member_string(row, "side"));
        // The innermost call fills in the id and the outermost the base coin. Where a part is
        // missing, the raw time text or a general word stands in, so no placeholder is left open.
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
      // A size of 50 at a price of 20000 gives a cost of 50 and 0.0025 coins. The cost has to be
      // taken before "size" is overwritten, and a sign is dropped because the side already tells
      // the direction.
      row["quote_cost"] = size.abs().trimmed().to_string();
      row["size"] = (size.abs() / price).trimmed().to_string();
    }
    by_market[market].push_back(std::move(row));
  }
  // No limit applies inside a market, because the oldest trades can only be chosen once all
  // markets are together; oldest_first does that below.
  for (const auto& [market, rows] : by_market)
    for (auto& trade : trades_of(rows,
                                 {.id = "fill_id", .time = "trade_ms", .side = "side", .amount = "size", .price = "price",
                                  .cost = "quote_cost", .fee = "commission", .fee_currency = "fee_currency"},
                                 market, INT32_MAX))
      trades.push_back(std::move(trade));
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
    // The address itself isn't followed; it only shows that more rows exist. The test for rows
    // also guards the call to back().
    if (uri && uri->is_string() && !uri->as_string().empty() && !rows.empty()) next = member_string(rows.back(), "id");
  }
  return {std::move(rows), next};
}

// A money value of v2 ({amount, currency}).
std::pair<std::string, std::string> money_of(const JsonObject& row, std::string_view key) {
  // Two empty texts stand for a missing value, and the caller then falls back on the account's own
  // currency.
  const Json* money = find_member(row, key);
  if (!money || !money->is_object()) return {};
  return {member_string(money->as_object(), "amount"), ascii_upper(member_string(money->as_object(), "currency"))};
}

// Here an unknown state counts as failed, not as pending: only "pending" and states such as
// "waiting_for_clearing" are still under way.
std::string coinbase_status(const std::string& status) {
  if (status == "completed") return "ok";
  if (status == "pending" || status.starts_with("waiting_for_")) return "pending";
  return "failed";
}

}  // namespace

// One pass over the accounts yields both directions, so the result is kept, and asking for
// deposits and then withdrawals with the same `since` sends the requests once. Two calls without a
// `since` match as well. The kept answer isn't refreshed for an equal `since`, and the returned
// reference holds until a call with a different one replaces it.
const std::pair<TransferList, TransferList>& CoinbaseClient::transfers(std::optional<std::int64_t> since) {
  if (transfers_ && transfers_->first == since) return transfers_->second;
  const ListingRows accounts = read_listing([&](const std::string& cursor) {
    std::vector<std::pair<std::string, std::string>> query{{"limit", "100"}};
    if (!cursor.empty()) query.emplace_back("starting_after", cursor);
    return v2_page(signed_get("/v2/accounts", query));
  });
  // A missing account would leave no trace in the transfer lists, so this is an exception, whereas
  // a cut-off transaction list below only clears the complete flags.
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
    // Accounts in ordinary money are passed over, as is one without the id needed for its path.
    if (id.empty() || currency.empty() || is_fiat(currency)) continue;
    const std::string path = "/v2/accounts/" + platform::percent_encode(id) + "/transactions";
    const ListingRows rows = read_listing([&](const std::string& cursor) {
      std::vector<std::pair<std::string, std::string>> query{{"limit", "100"}, {"order", "desc"}};
      if (!cursor.empty()) query.emplace_back("starting_after", cursor);
      auto [page, next] = v2_page(signed_get(path, query));
      // Newest first: a page that reaches back past `since` is the last.
      if (since && !page.empty()) {
        // The last row is the page's oldest. Clearing the cursor ends the listing as complete, and
        // the rows of this page that are older than `since` are dropped one by one below.
        const auto oldest = millis_from_iso(member_string(page.back(), "created_at"));
        if (oldest && *oldest < *since) next.clear();
      }
      return std::pair{std::move(page), next};
    });
    // An account's transactions mix both directions, so a cut-off list may lack rows of either.
    deposits.complete = deposits.complete && rows.complete;
    withdrawals.complete = withdrawals.complete && rows.complete;
    for (const JsonObject& row : rows.rows) {
      ExchangeTransfer transfer;
      transfer.timestamp = millis_from_iso(member_string(row, "created_at"));
      if (since && transfer.timestamp && *transfer.timestamp < *since) continue;
      const std::string type = member_string(row, "type");
      if (type == "advanced_trade_fill") continue;  // read among the fills
      auto [amount, amount_currency] = money_of(row, "amount");
      // The direction comes from the sign of the amount and not from the type: "-0.5" goes to the
      // withdrawals, "0.5" to the deposits. The sign stays in the transfer's amount.
      const bool credit = !amount.empty() && amount.front() != '-';
      if (type != "receive" && type != "send") {
        // Types this code doesn't convert are collected by name, so the caller can tell that
        // something was left out. The set keeps each name once.
        unread.insert(type.empty() ? "?" : type);
        continue;
      }
      transfer.id = member_string(row, "id");
      transfer.currency = amount_currency.empty() ? currency : amount_currency;
      transfer.amount = amount;
      if (transfer.timestamp) transfer.datetime = iso_from_millis(*transfer.timestamp);
      transfer.status = coinbase_status(member_string(row, "status"));
      (credit ? deposits : withdrawals).items.push_back(std::move(transfer));
    }
  }
  // Reported with the deposits only, although the types come from rows of both directions.
  deposits.unread_types.assign(unread.begin(), unread.end());
  // Stored after all accounts have been read, so an exception on the way leaves the earlier answer
  // in place and nothing half-read is kept.
  transfers_.emplace(since, std::pair{std::move(deposits), std::move(withdrawals)});
  return transfers_->second;
}

TransferList CoinbaseClient::fetch_deposits(std::optional<std::int64_t> since) { return transfers(since).first; }

TransferList CoinbaseClient::fetch_withdrawals(std::optional<std::int64_t> since) { return transfers(since).second; }

}  // namespace marrowkit::exchanges
