// Alpaca and Tradier: the two JSON connectors and their one request step.

#include <algorithm>
#include <chrono>
#include <map>

#include "marrowkit/connectors/brokers.h"
#include "marrowkit/connectors/common.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/http_transport.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::connectors {

namespace {

constexpr Refusals ALPACA{ALPACA_REFUSED_401, ALPACA_REFUSED_403, ALPACA_NOT_JSON_MESSAGE};
constexpr Refusals TRADIER{TRADIER_REFUSED_401, TRADIER_REFUSED_403, TRADIER_NOT_JSON_MESSAGE};

// A map → one item; a list of maps → its items; anything else → none.
std::vector<const JsonObject*> items_of(const Json* value) {
  std::vector<const JsonObject*> items;
  if (!value) return items;
  if (value->is_object()) {
    items.push_back(&value->as_object());
  } else if (value->is_array()) {
    for (const Json& item : value->as_array()) {
      if (!item.is_object()) return {};
      items.push_back(&item.as_object());
    }
  }
  return items;
}

}  // namespace

std::string cursor_day(const Json& cursor) {
  if (!cursor.is_object()) return "";
  return std::string(find_string(cursor.as_object(), "through").value_or(""));
}

std::string page_limit_message(std::string_view name, int pages, int size) {
  std::string text = replace_placeholder(PAGE_LIMIT_MESSAGE, "{name}", name);
  text = replace_placeholder(text, "{pages}", std::to_string(pages));
  return replace_placeholder(text, "{size}", std::to_string(size));
}

// ------------------------------------------------------------------ Alpaca

ConnectorPage AlpacaConnector::fetch(const Credentials& credentials, const Json& cursor, Transport& transport, const platform::Env&) const {
  const std::string origin(paper_ ? ALPACA_PAPER_ORIGIN : ALPACA_ORIGIN);
  const HeaderList headers{{"APCA-API-KEY-ID", credentials.at("key_id")},
                           {"APCA-API-SECRET-KEY", credentials.at("secret_key")}};
  ConnectorPage page;
  const Json held = get_json(transport, origin + "/v2/positions", headers, ALPACA);
  if (held.is_array()) {
    for (const Json& item : held.as_array()) {
      if (!item.is_object()) continue;
      const JsonObject& p = item.as_object();
      page.positions.push_back(position(text_or_value_text(p, "symbol"), text_or_value_text(p, "qty"), text_or_value_text(p, "cost_basis"),
                                        text_or_value_text(p, "asset_class")));
    }
  }
  std::vector<std::pair<std::string, std::string>> query{
      {"activity_types", "FILL,OPEXP,OPASN"}, {"direction", "asc"}, {"page_size", std::to_string(PAGE_SIZE)}};
  const std::string through = cursor_day(cursor);
  if (!through.empty()) query.emplace_back("after", through + "T00:00:00Z");
  const std::string address = origin + "/v2/account/activities?" + platform::form_encode(query);

  std::vector<JsonObject> activities;
  std::string token;
  bool last_seen = false;
  for (int number = 1; number <= MOST_PAGES; ++number) {
    const std::string url =
        token.empty() ? address : address + "&" + platform::form_encode({{"page_token", token}});
    const Json answer = get_json(transport, url, headers, ALPACA);
    std::vector<JsonObject> items;
    if (answer.is_array())
      for (const Json& item : answer.as_array())
        if (item.is_object()) items.push_back(item.as_object());
    for (const auto& item : items) activities.push_back(item);
    if (static_cast<int>(items.size()) < PAGE_SIZE) {
      last_seen = true;
      break;
    }
    token = text_or_value_text(items.back(), "id");
  }
  std::vector<OrderedRow> rows;
  for (const JsonObject& activity : activities) {
    const std::string kind = ascii_upper(text_or_value_text(activity, "activity_type"));
    const std::string symbol = text_or_value_text(activity, "symbol");
    const auto occ = parse_occ(symbol);
    std::string date, type, price = "0";
    if (kind == "FILL") {
      date = first10(text_or_value_text(activity, "transaction_time"));
      type = trade_kind(occ.has_value(), occ ? occ->option_type : "", ascii_lower(text_or_value_text(activity, "side")));
      price = text_or_value_text(activity, "price");
    } else if (kind == "OPEXP") {
      date = first10(text_or_value_text(activity, "date"));
      type = occ ? "expired" : "unsupported_opexp";
    } else if (kind == "OPASN") {
      date = first10(text_or_value_text(activity, "date"));
      type = occ ? (occ->option_type == "put" ? "assigned" : "called_away") : "unsupported_opasn";
    } else {
      continue;
    }
    rows.push_back({history_row(text_or_value_text(activity, "id"), id(), "Alpaca", type, date, symbol,
                                text_or_value_text(activity, "qty"), price, "0", US_DOLLARS),
                    text_or_value_text(activity, "order_id")});
  }
  if (!last_seen) {
    // Oldest first: what the page limit left is newer than everything read.
    // The last day read may go on past the limit, so it is left whole to the
    // next fetch, which starts on it.
    std::string first_day, last_day;
    for (const auto& entry : rows) {
      const std::string& day = entry.row.at("event_date");
      if (day.empty()) continue;
      if (first_day.empty() || day < first_day) first_day = day;
      if (day > last_day) last_day = day;
    }
    if (last_day.empty() || first_day == last_day) throw ConnectorError(page_limit_message(name()));
    std::erase_if(rows, [&](const OrderedRow& entry) { return entry.row.at("event_date") >= last_day; });
    page.rows = settle_openings(std::move(rows));
    page.next_cursor = JsonObject{{"through", last_day}};
    page.notes.push_back(more_remains_note(name(), page.rows.size(), first_day, last_day, transport.clock().now()));
    return page;
  }
  page.rows = settle_openings(std::move(rows));
  page.next_cursor = next_cursor_of(page.rows, cursor);
  return page;
}

// ------------------------------------------------------------------ Tradier

namespace {

bool occ_word(std::string_view word) {
  // A root of 1 to 6 characters beginning with a letter, 6 digits, C or P, 8 digits.
  if (word.size() < 16 || word.size() > 21) return false;
  const std::size_t root = word.size() - 15;
  if (!std::isalpha(static_cast<unsigned char>(word[0]))) return false;
  for (std::size_t i = 0; i < root; ++i)
    if (!std::isalnum(static_cast<unsigned char>(word[i])) && word[i] != '.') return false;
  for (std::size_t i = root; i < root + 6; ++i)
    if (!std::isdigit(static_cast<unsigned char>(word[i]))) return false;
  if (word[root + 6] != 'C' && word[root + 6] != 'P') return false;
  for (std::size_t i = root + 7; i < word.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(word[i]))) return false;
  return true;
}

std::string first_occ_word(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_ascii_space(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !is_ascii_space(text[end])) ++end;
    if (end > at && occ_word(text.substr(at, end - at))) return std::string(text.substr(at, end - at));
    at = end;
  }
  return "";
}

// An expiration reaches the account on the expiry day or within a few days
// after it (a weekend, a holiday).
constexpr int EXPIRATION_LAG_DAYS = 7;

// The short option legs the fetched history holds open, by OCC symbol, as
// signed contract counts (negative: short).
class OpenLegs {
 public:
  void trade(const std::string& symbol, const std::string& quantity) {
    if (!parse_occ(symbol)) return;
    Decimal amount;
    if (Decimal::try_parse(quantity, amount) != Decimal::ParseStatus::ok) return;
    held_[symbol] += amount;
  }
  void closed(const std::string& symbol) { held_.erase(symbol); }

  // The one open short leg an expiration without a symbol can be: expired on
  // or shortly before `day`, held short at least `quantity` contracts, and
  // named in the event's description when that names an underlying. Nothing
  // when no leg or more than one fits.
  std::string only_match(const std::string& day, const std::string& quantity, const std::string& description) const {
    Decimal wanted;
    if (Decimal::try_parse(quantity, wanted) != Decimal::ParseStatus::ok) wanted = Decimal(0);
    wanted = wanted.abs();
    const std::string words = " " + ascii_upper(description) + " ";
    std::vector<std::string> fits;
    for (const auto& [symbol, held] : held_) {
      if (held.sign() >= 0 || held.abs() < wanted) continue;
      const auto occ = parse_occ(symbol);
      const auto lag = days_between(occ->expiry, day);
      if (!lag || *lag < 0 || *lag > EXPIRATION_LAG_DAYS) continue;
      fits.push_back(symbol);
    }
    if (fits.size() > 1) {
      // The description may name the underlying ("AAPL Jan 17 2025 $150.00 Put").
      std::vector<std::string> named;
      for (const auto& symbol : fits)
        if (words.find(" " + parse_occ(symbol)->root + " ") != std::string::npos) named.push_back(symbol);
      fits = named;
    }
    return fits.size() == 1 ? fits.front() : std::string();
  }

 private:
  std::map<std::string, Decimal> held_;
};

}  // namespace

ConnectorPage TradierConnector::fetch(const Credentials& credentials, const Json& cursor, Transport& transport, const platform::Env&) const {
  const std::string account = trim(credentials.at("account_id"));
  const std::string base = std::string(TRADIER_ORIGIN) + "/v1/accounts/" + platform::percent_encode(account);
  const HeaderList headers{{"Authorization", "Bearer " + credentials.at("token")}, {"Accept", "application/json"}};
  ConnectorPage page;
  const Json held = get_json(transport, base + "/positions", headers, TRADIER);
  for (const JsonObject* p : items_of(member_at(held, {"positions", "position"}))) {
    const std::string symbol = text_or_value_text(*p, "symbol");
    page.positions.push_back(position(symbol, text_or_value_text(*p, "quantity"), text_or_value_text(*p, "cost_basis"),
                                      parse_occ(symbol) ? "option" : "equity"));
  }

  std::vector<JsonObject> events;
  bool last_seen = false;
  const std::string through = cursor_day(cursor);
  for (int number = 1; number <= MOST_PAGES; ++number) {
    std::vector<std::pair<std::string, std::string>> query{
        {"type", "trade,option"}, {"limit", std::to_string(PAGE_SIZE)}, {"page", std::to_string(number)}};
    if (!through.empty()) query.emplace_back("start", through);
    const Json answer = get_json(transport, base + "/history?" + platform::form_encode(query), headers, TRADIER);
    const auto items = items_of(member_at(answer, {"history", "event"}));
    for (const JsonObject* item : items) events.push_back(*item);
    if (static_cast<int>(items.size()) < PAGE_SIZE) {
      last_seen = true;
      break;
    }
  }
  // At the page limit, what was left depends on the order the history came
  // in, which Tradier does not document: read oldest first, the rest is
  // later and the next fetch goes on from the last day read; read newest
  // first (or in no telling order), the rest is earlier, which the wheel
  // could not take behind what is read, so the fetch refuses.
  std::string cut_day;
  if (!last_seen) {
    const std::string first_day = first10(text_or_value_text(events.front(), "date"));
    const std::string last_day = first10(text_or_value_text(events.back(), "date"));
    bool ascending = first_day < last_day;
    for (std::size_t i = 1; i < events.size() && ascending; ++i)
      ascending = text_or_value_text(events[i - 1], "date") <= text_or_value_text(events[i], "date");
    if (!ascending) throw ConnectorError(page_limit_message(name()));
    cut_day = last_day;
  }

  std::stable_sort(events.begin(), events.end(), [](const JsonObject& a, const JsonObject& b) {
    return text_or_value_text(a, "date") < text_or_value_text(b, "date");
  });
  std::map<std::vector<std::string>, int> seen;
  OpenLegs open;
  std::vector<OrderedRow> rows;
  for (const JsonObject& event : events) {
    const std::string day = first10(text_or_value_text(event, "date"));
    const std::string kind = text_or_value_text(event, "type");
    const Json* detail_value = find_member(event, kind);
    static const JsonObject empty;
    const JsonObject& detail = detail_value && detail_value->is_object() ? detail_value->as_object() : empty;
    std::string symbol, type, quantity, price, fees;
    if (kind == "trade") {
      symbol = text_or_value_text(detail, "symbol");
      quantity = detail.contains("quantity") ? text_or_value_text(detail, "quantity") : "0";
      const bool sell = quantity.starts_with("-");
      const auto occ = parse_occ(symbol);
      type = trade_kind(occ.has_value(), occ ? occ->option_type : "", sell ? "sell" : "buy");
      price = detail.contains("price") ? text_or_value_text(detail, "price") : "";
      fees = detail.contains("commission") ? text_or_value_text(detail, "commission") : "0";
      open.trade(symbol, quantity);
    } else if (kind == "option") {
      symbol = first_occ_word(text_or_value_text(detail, "symbol"));
      if (text_or_value_text(detail, "symbol").empty()) symbol = first_occ_word(text_or_value_text(detail, "description"));
      const std::string action = ascii_upper(text_or_value_text(detail, "option_type"));
      quantity = detail.contains("quantity") ? text_or_value_text(detail, "quantity") : "0";
      const bool expiration = action == "OPTEXP" || action == "EXPIRATION";
      // An expiration that names no contract: the open leg it can only be,
      // else a row that asks for the contract (and stops nothing else).
      if (expiration && symbol.empty())
        symbol = open.only_match(day, quantity, text_or_value_text(detail, "description"));
      const auto occ = parse_occ(symbol);
      if (occ) open.closed(symbol);
      if (expiration && (occ || symbol.empty())) {
        type = "expired";
      } else if ((action == "OPTASGN" || action == "ASSIGNMENT") && occ) {
        type = occ->option_type == "put" ? "assigned" : "called_away";
      } else {
        type = action.empty() ? "unsupported_option_event" : "unsupported_option_" + ascii_lower(action);
      }
      price = "0";
      fees = "0";
    } else {
      continue;
    }
    std::vector<std::string> key{account, day, kind, symbol, quantity, price, text_or_value_text(event, "amount")};
    const int counter = ++seen[key];
    key.push_back(std::to_string(counter));
    // Tradier's history names no orders: the fills of one day that open one
    // contract are taken as one order.
    rows.push_back({history_row(stable_id("tradier", key), account, "Tradier", type, day, symbol, quantity, price,
                                fees, US_DOLLARS),
                    day});
  }
  if (!cut_day.empty()) {
    // The last day read may go on past the limit: it is left whole to the
    // next fetch, which starts on it.
    std::erase_if(rows, [&](const OrderedRow& entry) { return entry.row.at("event_date") >= cut_day; });
    page.rows = settle_openings(std::move(rows));
    page.next_cursor = JsonObject{{"through", cut_day}};
    page.notes.push_back(more_remains_note(name(), page.rows.size(),
                                           page.rows.empty() ? cut_day : page.rows.front().at("event_date"), cut_day,
                                           transport.clock().now()));
    return page;
  }
  page.rows = settle_openings(std::move(rows));
  page.next_cursor = next_cursor_of(page.rows, cursor);
  return page;
}

}  // namespace marrowkit::connectors
