/*
 * Turns a tastytrade account's open positions and transactions into one ConnectorPage. fetch reads
 * the positions first and then pages through the transactions, sending each request through get,
 * which obtains its bearer token from access_token and may replace it once. The tokens sit in a
 * cache shared between threads, so the mutex is taken around each use of it and released before a
 * request goes out. Transactions are collected in full before they are classified into rows,
 * because reaching the page limit changes which rows are kept and where the next fetch begins.
 */
#include "marrowkit/connectors/tastytrade.h"

#include "marrowkit/connectors/brokers.h"
#include "marrowkit/connectors/common.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/http_transport.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::connectors {

namespace {

// The event type of one transaction; nothing when it gives no row.
std::optional<std::string> tastytrade_event(const JsonObject& item) {
  const std::string type = text_or_value_text(item, "transaction-type");
  const std::string sub_type = text_or_value_text(item, "transaction-sub-type");
  std::string action = text_or_value_text(item, "action");
  if (action.empty()) action = sub_type;
  action = ascii_lower(action);
  // Empty when the symbol is not an option's, which is how the share side of an event is told from
  // the option side below.
  const auto occ = parse_occ(text_or_value_text(item, "symbol"));
  const bool put = occ && occ->option_type == "put";
  if (type == "Receive Deliver") {
    // The share side of an exercise or assignment is skipped, since the option side gives the row
    // and counting both would double the event.
    if ((sub_type == "Exercise" || sub_type == "Assignment") && !occ) return std::nullopt;
    if (occ && sub_type == "Expiration") return "expired";
    if (occ && sub_type == "Assignment") return put ? "assigned" : "called_away";
    if (sub_type.empty()) return "unsupported_delivery";
    // Keeps an unknown delivery visible under its own name: "Symbol Change" becomes
    // unsupported_symbol_change.
    std::string kind = ascii_lower(sub_type);
    for (char& c : kind)
      if (c == ' ') c = '_';
    return "unsupported_" + kind;
  }
  if (type == "Trade") {
    if (occ) {
      if (action == "sell to open") return put ? "sell_put" : "sell_call";
      if (action == "buy to close") return "buy_to_close";
      if (action == "buy to open") return "unsupported_long_option";
      return "unsupported_option_trade";
    }
    // For shares, an action that does not start with "buy" counts as a sale, an empty one
    // included.
    return action.starts_with("buy") ? "buy_shares" : "unsupported_stock_sale";
  }
  return std::nullopt;
}


}  // namespace

// Counts expired tokens too, as entries leave the cache only when a 401 clears it.
std::size_t TastytradeConnector::cached_tokens() const {
  std::lock_guard guard(mutex_);
  return cache_.size();
}

std::string TastytradeConnector::access_token(const Credentials& credentials, Transport& transport) const {
  const std::string key = sha256_hex(credentials.at("refresh_token"));
  {
    // The lock ends with this block, before the request. Two threads may therefore both miss and
    // both ask for a token; the later answer simply overwrites the earlier.
    std::lock_guard guard(mutex_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.second > clock(transport).monotonic()) return it->second.first;
  }
  const std::string form = platform::form_encode({{"grant_type", "refresh_token"},
                                                  {"refresh_token", credentials.at("refresh_token")},
                                                  {"client_secret", credentials.at("client_secret")}});
  std::string body;
  try {
    body = transport.request("POST", std::string(TASTYTRADE_ORIGIN) + "/oauth/token",
                             {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"},
                              user_agent_header()},
                             form);
  } catch (const ConnectorError& error) {
    const auto status = error.status();
    if (status == 400 || status == 401 || status == 403) throw ConnectorError(std::string(TASTYTRADE_GRANT_REFUSED));
    throw;
  }
  const std::string unreadable(TASTYTRADE_UNREADABLE_TOKEN_MESSAGE);
  const Json reply = parse_reply(body, unreadable);
  const Json* token = member_at(reply, {"access_token"});
  // A missing member or one that is null, an object or an array cannot be a token, so the reply
  // counts as unreadable.
  if (!token || token->is_null() || token->is_object() || token->is_array()) throw ConnectorError(unreadable);
  std::chrono::seconds lifetime = TASTYTRADE_DEFAULT_LIFETIME;
  const Json* expires = member_at(reply, {"expires_in"});
  if (expires && !expires->is_null()) {
    const auto seconds = finite_number(*expires);
    if (!seconds || expires->is_bool()) throw ConnectorError(unreadable);
    // Zero keeps the default. The clamp keeps the cast and the later time arithmetic in range: 1e9
    // seconds is 1e18 nanoseconds, which still fits in 64 bits.
    if (*seconds != 0) lifetime = std::chrono::seconds(static_cast<long long>(std::clamp(*seconds, -1e9, 1e9)));
  }
  const std::string access = trim(text_or_value_text(token));
  if (access.empty()) throw ConnectorError(std::string(TASTYTRADE_GRANT_REFUSED));
  const Instant now = clock(transport).monotonic();
  // A 900 second lifetime is cached for 840. One of 30 would end before it began, so it is raised
  // to now, and the strict comparison above then treats it as expired on the next call.
  const Instant expiry = std::max(now, now + lifetime - REFRESH_MARGIN);
  std::lock_guard guard(mutex_);
  cache_[key] = {access, expiry};
  return access;
}

Json TastytradeConnector::get(const Credentials& credentials, Transport& transport, const std::string& url) const {
  for (int attempt = 1;; ++attempt) {
    // Asked for inside the loop so that the second attempt gets a new token after the clear. It
    // stands outside the try, so a refused grant passes straight to the caller.
    const std::string token = access_token(credentials, transport);
    std::string body;
    try {
      body = transport.request("GET", url, {{"Authorization", "Bearer " + token}, {"Accept", "application/json"},
                                           user_agent_header()});
    } catch (const ConnectorError& error) {
      if (error.status() == 401 && attempt == 1) {
        std::lock_guard guard(mutex_);
        cache_.clear();
        continue;
      }
      if (error.status() == 401 || error.status() == 403) throw ConnectorError(std::string(TASTYTRADE_ACCESS_REFUSED));
      throw;
    }
    return parse_reply(body, TASTYTRADE_NOT_JSON_MESSAGE);
  }
}

ConnectorPage TastytradeConnector::fetch(const Credentials& credentials, const Json& cursor,
                                         Transport& transport, const platform::Env&) const {
  const std::string account = trim(credentials.at("account_number"));
  const std::string base = std::string(TASTYTRADE_ORIGIN) + "/accounts/" + platform::percent_encode(account);
  ConnectorPage page;
  const Json held = get(credentials, transport, base + "/positions");
  for (const JsonObject* item : maps_in(member_at(held, {"data", "items"}))) {
    Decimal quantity = decimal_or_zero(find_member(*item, "quantity"));
    // Taking the absolute value first makes a short position negative whether the reply gives 1 or
    // -1.
    if (ascii_lower(text_or_value_text(*item, "quantity-direction")) == "short") quantity = -quantity.abs();
    const Decimal multiplier = decimal_of(find_member(*item, "multiplier")).value_or(Decimal(1));
    // One short option at 2.5 with multiplier 100 costs -1 * 2.5 * 100 = -250; without a
    // multiplier 1 is used.
    const Decimal cost = quantity * decimal_or_zero(find_member(*item, "average-open-price")) * multiplier;
    const std::string symbol = text_or_value_text(*item, "symbol");
    const auto occ = parse_occ(symbol);
    page.positions.push_back(position(occ ? occ->option_ref : symbol, signed_text(quantity), signed_text(cost),
                                      text_or_value_text(*item, "instrument-type")));
  }

  const std::string through = cursor_day(cursor);
  std::vector<JsonObject> transactions;
  bool cut = false;
  for (int offset = 0; offset < TASTYTRADE_MOST_PAGES; ++offset) {
    std::vector<std::pair<std::string, std::string>> query{
        {"sort", "Asc"}, {"per-page", std::to_string(TASTYTRADE_PAGE_SIZE)}, {"page-offset", std::to_string(offset)}};
    if (!through.empty()) query.emplace_back("start-date", through);
    const Json answer = get(credentials, transport, base + "/transactions?" + platform::form_encode(query));
    // Copied, because the pointers refer into answer, which is gone after this pass.
    for (const JsonObject* item : maps_in(member_at(answer, {"data", "items"}))) transactions.push_back(*item);
    // A missing, unreadable or zero page count means one page, so the loop stops after the first.
    std::int64_t total = 1;
    if (auto pages = decimal_of(member_at(answer, {"pagination", "total-pages"}))) {
      if (auto whole = pages->to_int64(); whole && *whole != 0) total = *whole;
    }
    if (offset + 1 >= total) break;
    // True only when the last allowed page was read and more exist: with 50 pages the break above
    // comes first, with 51 this is set.
    cut = offset + 1 == TASTYTRADE_MOST_PAGES;
  }

  for (const JsonObject& item : transactions) {
    const auto type = tastytrade_event(item);
    if (!type) continue;
    std::string date = text_or_value_text(item, "transaction-date");
    if (date.empty()) date = text_or_value_text(item, "executed-at");
    Decimal fees;
    for (std::string_view field : FEE_FIELDS) fees += decimal_or_zero(find_member(item, field)).abs();
    page.rows.push_back(history_row(text_or_value_text(item, "id"), account, "tastytrade", *type, first10(date),
                                    text_or_value_text(item, "symbol"), given_text(item, "quantity").value_or("0"),
                                    given_text(item, "price").value_or("0"), fees.to_string(), US_DOLLARS));
  }
  if (cut) {
    // Oldest first: the page limit left only later days. The last day read
    // may go on past it, so it is left whole to the next fetch, which starts
    // on it; the preview says more remains.
    std::string first_day, last_day;
    // Days are compared as text, which follows the calendar for year-month-day dates.
    for (const auto& row : page.rows) {
      const std::string& day = row.at("event_date");
      if (day.empty()) continue;
      if (first_day.empty() || day < first_day) first_day = day;
      last_day = std::max(last_day, day);
    }
    // If all rows share one day, holding that day back would leave nothing and the next fetch
    // would start at the same place.
    if (!last_day.empty() && first_day != last_day) {
      // With rows from 2025-01-03 to 2025-01-20, those of the 20th go and the cursor becomes that
      // day. Erasing comes first so that the note counts only the rows kept.
      std::erase_if(page.rows, [&](const HistoryRowMap& row) { return row.at("event_date") >= last_day; });
      page.next_cursor = JsonObject{{"through", last_day}};
      page.notes.push_back(more_remains_note(name(), page.rows.size(), first_day, last_day, transport.clock().now()));
      return page;
    }
  }
  page.next_cursor = next_cursor_of(page.rows, cursor);
  return page;
}

}  // namespace marrowkit::connectors
