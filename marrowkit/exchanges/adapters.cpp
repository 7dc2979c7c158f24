#include "marrowkit/exchanges/adapters.h"

#include <algorithm>

#include "marrowkit/core/text.h"
#include "marrowkit/exchanges/signing.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit::exchanges {

namespace {

constexpr std::int64_t DAY_MS = 24LL * 60 * 60 * 1000;

class BuiltinLibrary : public ExchangeLibrary {
 public:
  explicit BuiltinLibrary(platform::HttpTransport* http) : http_(http) {}
  std::unique_ptr<ExchangeClient> create(std::string_view class_id, const ClientConfig& config) const override {
    ClientConfig own = config;
    if (!own.http) own.http = http_;
    if (class_id == "bybit") return std::make_unique<BybitClient>(own);
    throw LibraryMissing("no client class " + std::string(class_id));
  }

 private:
  platform::HttpTransport* http_;
};

std::string member_string(const JsonObject& object, std::string_view key) { return amount_text(find_member(object, key)); }

std::optional<std::int64_t> millis_of(const std::string& text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(text);
}

}  // namespace

std::shared_ptr<const ExchangeLibrary> builtin_exchange_library(platform::HttpTransport* http) {
  return std::make_shared<BuiltinLibrary>(http);
}

// ------------------------------------------------------------------ RestAdapter

RestAdapter::RestAdapter(const ClientConfig& config, std::string origin, std::chrono::milliseconds spacing)
    : config_(config), origin_(std::move(origin)), pacer_(spacing, config.rate_limit) {}

std::int64_t RestAdapter::now_millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().now().time_since_epoch()).count();
}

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
  request.follow_redirects = false;
  request.https_only = true;
  platform::HttpTransport& http = config_.http ? *config_.http : platform::shared_http_transport();
  platform::HttpResponse answer;
  try {
    answer = http.send(request);
  } catch (const platform::HttpTransportError&) {
    throw NetworkError("the exchange could not be reached");
  }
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
        const Json* host = find_member(config.options, "hostname");
        return host && host->is_string() && !host->as_string().empty() ? std::string(host->as_string())
                                                                       : std::string("api.bybit.eu");
      }(), std::chrono::milliseconds(100)) {
  if (!config.secret || config.secret->empty()) throw AuthenticationError("the API secret is missing");
}

std::optional<std::map<std::string, bool>> BybitClient::capabilities() const {
  return std::map<std::string, bool>{{"deposits", true}, {"withdrawals", true}, {"my_trades_per_market", true}};
}

JsonObject BybitClient::signed_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query) {
  // The signature covers the query exactly as sent; it is sent in key order.
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string query_text = platform::form_encode(query);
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
  switch (code->as_int64()) {
    case 0:
      break;
    case 10003:
    case 10004:
    case 33004:
      throw AuthenticationError("the exchange refused the key");
    case 10005:
    case 10010:
      throw PermissionDenied("the key may not read this");
    case 10006:
    case 10018:
      throw RateLimitExceeded("the exchange asked to slow down");
    case 10016:
      throw ExchangeNotAvailable("the exchange is not available");
    default:
      throw ExchangeError("the exchange refused the request");
  }
  const Json* result = find_member(object, "result");
  if (!result || !result->is_object()) throw BadResponse("the exchange's answer has no result");
  return result->as_object();
}

std::vector<JsonObject> BybitClient::windowed(const std::string& path,
                                              std::vector<std::pair<std::string, std::string>> query,
                                              std::string_view list_key, std::optional<std::int64_t> since,
                                              std::int64_t window, int page_size) {
  const std::int64_t now = now_millis();
  std::int64_t start = since.value_or(now - HISTORY_DAYS * DAY_MS);
  std::vector<JsonObject> rows;
  while (start <= now) {
    const std::int64_t end = std::min(start + window - 1, now);
    std::string cursor;
    for (;;) {
      auto asked = query;
      asked.emplace_back("startTime", std::to_string(start));
      asked.emplace_back("endTime", std::to_string(end));
      asked.emplace_back("limit", std::to_string(page_size));
      if (!cursor.empty()) asked.emplace_back("cursor", cursor);
      const JsonObject result = signed_get(path, asked);
      const Json* list = find_member(result, list_key);
      if (list && !list->is_array()) throw BadResponse("the exchange's list is not a list");
      if (list)
        for (const Json& row : list->as_array())
          if (row.is_object()) rows.push_back(row.as_object());
      const std::string next(find_string(result, "nextPageCursor").value_or(""));
      if (next.empty() || next == cursor || !list || list->as_array().empty()) break;
      cursor = next;
    }
    start = end + 1;
  }
  return rows;
}

std::vector<ExchangeMarket> BybitClient::load_markets() {
  std::vector<ExchangeMarket> markets;
  by_id_.clear();
  std::string cursor;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> query{{"category", "spot"}};
    if (!cursor.empty()) query.emplace_back("cursor", cursor);
    const JsonObject result = signed_get("/v5/market/instruments-info", query);
    const Json* list = find_member(result, "list");
    if (!list || !list->is_array()) throw BadResponse("the market list is not a list");
    for (const Json& item : list->as_array()) {
      if (!item.is_object()) continue;
      const JsonObject& row = item.as_object();
      ExchangeMarket market;
      market.base = ascii_upper(member_string(row, "baseCoin"));
      market.quote = ascii_upper(member_string(row, "quoteCoin"));
      if (market.base.empty() || market.quote.empty()) continue;
      market.symbol = market.base + "/" + market.quote;
      by_id_[member_string(row, "symbol")] = market;
      markets.push_back(market);
    }
    const std::string next(find_string(result, "nextPageCursor").value_or(""));
    if (next.empty() || next == cursor) break;
    cursor = next;
  }
  return markets;
}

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

std::vector<ExchangeTrade> BybitClient::fetch_my_trades(const std::optional<std::string>& symbol,
                                                        std::optional<std::int64_t> since, int limit) {
  if (!symbol) throw NotSupported("Bybit lists trades per market");
  if (by_id_.empty()) load_markets();
  std::string market_id;
  for (const auto& [id, market] : by_id_)
    if (market.symbol == *symbol) market_id = id;
  if (market_id.empty()) throw ExchangeError("the market is not listed");
  const auto rows = windowed("/v5/execution/list", {{"category", "spot"}, {"symbol", market_id}}, "list", since,
                             7 * DAY_MS, 100);
  std::vector<ExchangeTrade> trades;
  for (const JsonObject& row : rows) {
    ExchangeTrade trade;
    trade.id = member_string(row, "execId");
    trade.timestamp = millis_of(member_string(row, "execTime"));
    if (trade.timestamp) trade.datetime = iso_from_millis(*trade.timestamp);
    trade.symbol = *symbol;
    trade.side = ascii_lower(member_string(row, "side"));
    trade.amount = member_string(row, "execQty");
    trade.price = member_string(row, "execPrice");
    trade.cost = member_string(row, "execValue");
    const std::string fee = member_string(row, "execFee");
    if (!fee.empty()) trade.fee = ExchangeFee{fee, ascii_upper(member_string(row, "feeCurrency"))};
    trades.push_back(std::move(trade));
  }
  std::stable_sort(trades.begin(), trades.end(),
                   [](const auto& a, const auto& b) { return a.timestamp.value_or(0) < b.timestamp.value_or(0); });
  if (static_cast<int>(trades.size()) > limit) trades.resize(static_cast<std::size_t>(limit));
  return trades;
}

TransferList BybitClient::fetch_deposits(std::optional<std::int64_t> since) {
  TransferList list;
  for (const JsonObject& row : windowed("/v5/asset/deposit/query-record", {}, "rows", since, 30 * DAY_MS, 50)) {
    ExchangeTransfer transfer;
    transfer.id = member_string(row, "id");
    if (transfer.id.empty()) transfer.id = member_string(row, "txID");
    transfer.currency = ascii_upper(member_string(row, "coin"));
    transfer.amount = member_string(row, "amount");
    transfer.timestamp = millis_of(member_string(row, "successAt"));
    if (transfer.timestamp) transfer.datetime = iso_from_millis(*transfer.timestamp);
    const std::string status = member_string(row, "status");
    transfer.status = status == "3" ? "ok" : (status == "4" ? "failed" : "pending");
    list.items.push_back(std::move(transfer));
  }
  return list;
}

TransferList BybitClient::fetch_withdrawals(std::optional<std::int64_t> since) {
  TransferList list;
  for (const JsonObject& row :
       windowed("/v5/asset/withdraw/query-record", {{"withdrawType", "0"}}, "rows", since, 30 * DAY_MS, 50)) {
    ExchangeTransfer transfer;
    transfer.id = member_string(row, "withdrawId");
    transfer.currency = ascii_upper(member_string(row, "coin"));
    transfer.amount = member_string(row, "amount");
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
    if (!fee.empty()) transfer.fee = ExchangeFee{fee, transfer.currency};
    list.items.push_back(std::move(transfer));
  }
  return list;
}

}  // namespace marrowkit::exchanges
