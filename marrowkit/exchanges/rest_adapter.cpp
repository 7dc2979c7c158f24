#include "marrowkit/exchanges/rest_adapter.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "marrowkit/core/json_io.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::exchanges {

// ------------------------------------------------------------------ shared steps

std::string member_string(const JsonObject& object, std::string_view key) { return amount_text(find_member(object, key)); }

std::optional<std::int64_t> millis_of(const std::string& text) {
  std::int64_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> lowest_of(const std::vector<JsonObject>& rows, std::string_view key) {
  std::optional<std::int64_t> lowest;
  for (const JsonObject& row : rows)
    if (auto value = millis_of(member_string(row, key)); value && (!lowest || *value < *lowest)) lowest = value;
  return lowest;
}

void refuse(Refusal kind) {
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

ListingRows read_listing(const ListingPage& page) {
  ListingRows out;
  std::string cursor;
  for (int read = 0; read < MAX_LISTING_PAGES; ++read) {
    auto [rows, next] = page(cursor);
    const bool empty = rows.empty();
    for (auto& row : rows) out.rows.push_back(std::move(row));
    if (next.empty() || next == cursor || empty) return out;
    cursor = std::move(next);
  }
  out.complete = false;
  return out;
}

std::vector<JsonObject> objects_of(const Json* list) {
  std::vector<JsonObject> rows;
  if (list && list->is_array())
    for (const Json& row : list->as_array())
      if (row.is_object()) rows.push_back(row.as_object());
  return rows;
}

std::vector<ExchangeTrade> oldest_first(std::vector<ExchangeTrade> trades, int limit) {
  std::stable_sort(trades.begin(), trades.end(),
                   [](const auto& a, const auto& b) { return a.timestamp.value_or(0) < b.timestamp.value_or(0); });
  if (static_cast<int>(trades.size()) > limit) trades.resize(static_cast<std::size_t>(std::max(limit, 0)));
  return trades;
}

std::vector<ExchangeTrade> trades_of(const std::vector<JsonObject>& rows, const TradeFields& fields,
                                     const std::string& symbol, int limit) {
  std::vector<ExchangeTrade> trades;
  std::set<std::string> seen;
  for (const JsonObject& row : rows) {
    ExchangeTrade trade;
    trade.id = member_string(row, fields.id);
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
    if (fields.signed_fee && !fee.empty() && fee.front() != '-') fee.clear();
    if (!fee.empty() && (fee.front() == '-' || fee.front() == '+')) fee.erase(0, 1);
    if (!fee.empty()) trade.fee = ExchangeFee{fee, ascii_upper(member_string(row, fields.fee_currency))};
    trades.push_back(std::move(trade));
  }
  return oldest_first(std::move(trades), limit);
}

// ------------------------------------------------------------------ RestAdapter

RestAdapter::RestAdapter(const ClientConfig& config, std::string origin, std::chrono::milliseconds spacing)
    : config_(config), origin_(std::move(origin)), pacer_(spacing, config.rate_limit, config.clock) {
  if (!config_.http) throw std::invalid_argument("an exchange client needs the HTTP client it sends through");
}

std::int64_t RestAdapter::now_millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(config_.clock.now().time_since_epoch()).count();
}

ListingRows RestAdapter::read_windows(std::optional<std::int64_t> since, std::int64_t window, std::size_t enough,
                                      const std::function<ListingRows(std::int64_t, std::int64_t)>& read) {
  const std::int64_t now = now_millis();
  std::int64_t start = since.value_or(now - HISTORY_DAYS * DAY_MS);
  ListingRows rows;
  while (start <= now) {
    const std::int64_t end = std::min(start + window - 1, now);
    ListingRows window_rows = read(start, end);
    rows.complete = rows.complete && window_rows.complete;
    for (auto& row : window_rows.rows) rows.rows.push_back(std::move(row));
    // Later windows hold only later rows: the oldest `enough` are in hand.
    if (rows.rows.size() >= enough) break;
    start = end + 1;
  }
  return rows;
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
  request.send_once = true;  // one request per attempt: the retries are counted here
  platform::HttpTransport& http = *config_.http;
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

}  // namespace marrowkit::exchanges
