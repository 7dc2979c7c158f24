/*
 * Reads a Trading 212 account, its positions and its filled orders, and turns the orders into
 * history rows. fetch sends its GETs one by one through a pacing helper and picks one of two row
 * builders by the JSON shape of each order. A history read to its end in one go is returned sorted
 * at once. A longer one is gathered over several fetches in a stored walk, while the caller's
 * cursor stays unchanged, and is then delivered in chunks. The walk must match the cursor, by its
 * id or by the cursor it started from; otherwise reading starts anew.
 */
#include "marrowkit/connectors/trading212.h"

#include <algorithm>
#include <set>

#include "marrowkit/connectors/brokers.h"
#include "marrowkit/connectors/common.h"
#include "marrowkit/connectors/cursor_store.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace app; }

namespace marrowkit::connectors {

namespace {

constexpr Refusals TRADING212{TRADING212_REFUSED_401, TRADING212_REFUSED_403, TRADING212_NOT_JSON_MESSAGE};
// 60.0 keeps the division in floating point: 60 / 20 = 3 s here and 60 / 6 = 10 s below.
constexpr double SPACING_SECONDS = 60.0 / REQUESTS_PER_MINUTE;
constexpr double HISTORY_SPACING_SECONDS = 60.0 / ORDER_HISTORY_REQUESTS_PER_MINUTE;

// The requests of one fetch: every one after the first waits its turn.
class PacedGets {
 public:
  // The transport and the wait are held by reference, so both must outlive this object; fetch
  // therefore keeps its wait in a local declared before it.
  PacedGets(Transport& transport, HeaderList headers, const Sleep& wait)
      : transport_(transport), headers_(std::move(headers)), wait_(wait) {}

  // Waits `spacing` seconds first unless this is the fetch's first request.
  Json get(const std::string& url, double spacing = SPACING_SECONDS) {
    // Counted before the request goes out, so a request that fails still makes the next one wait.
    if (sent_++ > 0) wait_(spacing);
    return get_json(transport_, url, headers_, TRADING212);
  }
  // The first path, or the second where the first answers 404.
  Json get_either(const std::string& base, const std::string_view (&paths)[2]) {
    // Only a 404 leads to the second path. Any other error passes through, as does any error of
    // the second path, which waits its turn like every later request.
    try {
      return get(base + std::string(paths[0]));
    } catch (const ConnectorError& error) {
      if (error.status() != 404) throw;
    }
    return get(base + std::string(paths[1]));
  }

 private:
  Transport& transport_;
  HeaderList headers_;
  const Sleep& wait_;
  int sent_ = 0;
};

// The UTC day of an order-history item, "" when it names none.
std::string item_day(const JsonObject& item) {
  // An item with an "order" member is of the nested shape and has its time in the fill; the flat
  // shape has it on the item. An item without a time gives "", which the caller leaves out when it
  // looks for a page's earliest day.
  if (item.contains("order")) return first10(text_or_value_text(object_or_empty(item, "fill"), "filledAt"));
  return first10(text_or_value_text(item, "dateExecuted"));
}

bool is_zero(const Json* value) {
  // A missing or null figure counts as zero, so an order without a filled quantity makes no row.
  if (!value || value->is_null()) return true;
  const auto number = decimal_of(value);
  return number && number->is_zero();  // an unreadable figure is not zero: its row goes to the preview
}

// The set gives each code once and in alphabetical order, so USD and GBP always join to "GBP/USD".
std::string join_sorted(const std::set<std::string>& codes) {
  std::string joined;
  for (const auto& code : codes) joined += (joined.empty() ? "" : "/") + code;
  return joined;
}

// The row's event_id is the bare order id until name_split_fills has seen all rows; the fill's id
// travels beside it for that step and is empty for flat items.
struct BuiltRow {
  HistoryRowMap row;
  std::string fill_id;
};

// Builds the row of a nested item from its order, fill and instrument; nothing comes back when the
// fill has no quantity or no time.
std::optional<BuiltRow> current_row(const JsonObject& item, const std::string& account) {
  const JsonObject& order = object_or_empty(item, "order");
  const JsonObject& fill = object_or_empty(item, "fill");
  const JsonObject& instrument = object_or_empty(order, "instrument");
  const Json* quantity = find_member(fill, "quantity");
  const std::string filled_at = text_or_value_text(fill, "filledAt");
  if (is_zero(quantity) || filled_at.empty()) return std::nullopt;

  const JsonObject& impact = object_or_empty(fill, "walletImpact");
  const std::string impact_currency = ascii_upper(trim(text_or_value_text(impact, "currency")));
  Decimal fees;
  std::set<std::string> codes;
  bool unnamed_fee = false;
  for (const JsonObject* tax : maps_in(find_member(impact, "taxes"))) {
    const Json* amount = find_member(*tax, "quantity");
    // Skipped before its currency is looked at, so a zero charge cannot add a code to the row's
    // currency.
    if (is_zero(amount)) continue;
    // Only the size of a charge counts, whatever its sign: -0.15 and 0.10 add up to 0.25.
    fees += decimal_or_zero(amount).abs();
    std::string code = ascii_upper(trim(text_or_value_text(*tax, "currency")));
    // A charge without a currency of its own takes that of the wallet impact. If that is missing
    // too, the row's currency stays empty.
    if (code.empty()) code = impact_currency;
    if (code.empty()) unnamed_fee = true;
    codes.insert(code);
  }
  const std::string price_currency = ascii_upper(trim(text_or_value_text(instrument, "currency")));
  std::string currency;
  // The price's currency joins those of the charges: a USD price with a GBP charge gives
  // "GBP/USD", showing that the figures are not all in one currency.
  if (!price_currency.empty() && !unnamed_fee) {
    codes.insert(price_currency);
    currency = join_sorted(codes);
  }

  std::string fill_type = ascii_upper(text_or_value_text(fill, "type"));
  if (fill_type.empty()) fill_type = "TRADE";
  const auto amount = decimal_of(quantity);
  std::string type;
  // The fill type is judged before the side, so a fill that is no trade keeps its own name even
  // when it is a sale. A missing type counts as a trade, and a negative quantity as a sale even
  // where the side does not say so.
  if (fill_type != "TRADE") {
    type = "unsupported_" + ascii_lower(fill_type);
  } else if (ascii_upper(text_or_value_text(order, "side")) == "SELL" || (amount && amount->sign() < 0)) {
    type = "unsupported_stock_sale";
  } else {
    type = "buy_shares";
  }
  std::string code = text_or_value_text(order, "ticker");
  if (code.empty()) code = text_or_value_text(instrument, "ticker");
  const std::string price = text_or_value_text(fill, "price");
  // The quantity goes in as the text received, not as the parsed number, so an unreadable figure
  // stays visible in the row.
  return BuiltRow{history_row(text_or_value_text(order, "id"), account, "Trading 212", type, first10(filled_at),
                              trading212_ticker(code), text_or_value_text(fill, "quantity"), price.empty() ? "0" : price,
                              fees.to_string(), currency),
                  text_or_value_text(fill, "id")};
}

// The flat shape has everything on the item itself. It names no fill and no currency here, so both
// stay empty, and name_split_fills leaves its id as it is.
std::optional<BuiltRow> flat_row(const JsonObject& item, const std::string& account) {
  const Json* filled = find_member(item, "filledQuantity");
  const std::string executed = text_or_value_text(item, "dateExecuted");
  if (ascii_upper(text_or_value_text(item, "status")) != "FILLED" || is_zero(filled) || executed.empty()) return std::nullopt;
  Decimal fees;
  for (const JsonObject* tax : maps_in(find_member(item, "taxes")))
    fees += decimal_or_zero(find_member(*tax, "quantity")).abs();
  const auto amount = decimal_of(filled);
  // Only a readable quantity above zero is a purchase; an unreadable one ends up as unsupported,
  // not as shares bought.
  const std::string type = amount && amount->sign() > 0 ? "buy_shares" : "unsupported_stock_sale";
  const std::string price = text_or_value_text(item, "fillPrice");
  return BuiltRow{history_row(text_or_value_text(item, "id"), account, "Trading 212", type, first10(executed),
                              trading212_ticker(text_or_value_text(item, "ticker")), text_or_value_text(item, "filledQuantity"),
                              price.empty() ? "0" : price, fees.to_string(), ""),
                  ""};
}

// How long the paced read of the order history took, in whole minutes (at
// least one).
std::string paced_history_note(const std::string& name, int pages) {
  // Pauses lie between pages, hence one fewer than pages. 7 pages take 60 s, which rounds to 1
  // minute; 8 take 70 s, which rounds up to 2.
  const int seconds = static_cast<int>((pages - 1) * HISTORY_SPACING_SECONDS);
  const int minutes = std::max(1, (seconds + 59) / 60);
  std::string text = replace_placeholder(TRADING212_PACED_NOTE, "{name}", name);
  text = replace_placeholder(text, "{per_minute}", std::to_string(ORDER_HISTORY_REQUESTS_PER_MINUTE));
  text = replace_placeholder(text, "{pages}", std::to_string(pages));
  text = replace_placeholder(text, "{size}", std::to_string(TRADING212_PAGE_SIZE));
  return replace_placeholder(text, "{minutes}", std::to_string(minutes));
}

// One event per fill: an order filled in parts names each row by its fill too.
void name_split_fills(std::vector<BuiltRow>& built) {
  // The ids are counted in full before any is changed. Order 7 with fills a and b becomes 7-a and
  // 7-b, while an order with one fill keeps its bare id. The list must therefore hold all fills of
  // an order, or a part of it would pass for the whole.
  std::map<std::string, int> uses;
  for (const auto& entry : built) ++uses[entry.row.at("event_id")];
  for (auto& entry : built) {
    if (uses[entry.row.at("event_id")] > 1 && !entry.fill_id.empty())
      entry.row["event_id"] = entry.row.at("event_id") + "-" + entry.fill_id;
  }
}

std::string fill_note(std::string_view pattern, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string text(pattern);
  // The values go in one after another, each into the text the one before has left.
  for (const auto& [name, value] : values) text = replace_placeholder(text, name, value);
  return text;
}

// The key of a kept row that holds its fill's id.
constexpr std::string_view FILL_KEY = "__fill_id";
// The most kept orders one preview brings: what one fetch reads.
constexpr std::size_t WALK_CHUNK = static_cast<std::size_t>(TRADING212_MOST_PAGES) * TRADING212_PAGE_SIZE;

}  // namespace

// Takes the leading capitals, digits and dots, allows lower-case letters after them, and accepts
// the result only if an underscore follows. BRK.B_US_EQ gives BRK.B; a code without an underscore,
// or one that starts in lower case, is upper-cased whole.
std::string trading212_ticker(std::string_view code) {
  std::size_t run = 0;
  while (run < code.size() && ((code[run] >= 'A' && code[run] <= 'Z') || (code[run] >= '0' && code[run] <= '9') ||
                               code[run] == '.'))
    ++run;
  std::size_t at = run;
  while (at < code.size() && code[at] >= 'a' && code[at] <= 'z') ++at;
  if (run > 0 && at < code.size() && code[at] == '_') return std::string(code.substr(0, run));
  return ascii_upper(code);
}

ConnectorPage Trading212Connector::fetch(const Credentials& credentials, const Json& cursor,
                                         Transport& transport, const platform::Env& env) const {
  const std::string origin(practice_ ? TRADING212_DEMO_ORIGIN : TRADING212_LIVE_ORIGIN);
  const std::string base = origin + "/api/v0";
  // An empty wait_ means none was injected.
  const Sleep wait = wait_ ? wait_ : pauses_of(transport);
  PacedGets gets(transport, {{"Authorization", basic_authorization(credentials.at("api_key"), credentials.at("api_secret"))}},
                 wait);
  ConnectorPage page;

  const Json summary = gets.get_either(base, ACCOUNT_PATHS);
  // An answer that is no object leaves the account id empty instead of failing the fetch.
  const std::string account = summary.is_object() ? text_or_value_text(summary.as_object(), "id") : "";

  const Json held = gets.get_either(base, POSITION_PATHS);
  for (const JsonObject* item : maps_in(&held)) {
    const JsonObject& instrument = object_or_empty(*item, "instrument");
    std::string code = text_or_value_text(instrument, "ticker");
    if (code.empty()) code = text_or_value_text(*item, "ticker");
    const Decimal quantity = decimal_or_zero(find_member(*item, "quantity"));
    // averagePrice is read only where averagePricePaid is missing or unreadable. With neither, the
    // cost basis below comes out as 0; otherwise 10 shares at 150.5 give 1505.
    auto price = decimal_of(find_member(*item, "averagePricePaid"));
    if (!price) price = decimal_of(find_member(*item, "averagePrice"));
    page.positions.push_back(position(trading212_ticker(code), number_text(quantity.to_string()),
                                      number_text((quantity * price.value_or(Decimal())).to_string()), "equity"));
  }

  // A walk through a long history goes on where the last fetch stopped;
  // the cursor names the walk it is delivering, or is the one the walk
  // started from.
  const WalkStore walks = walk_ ? *walk_ : cursor_file_walk(id(), env);
  Json walk = walks.load();
  // The stored value may be null or of another shape. The code below reads these members without
  // further checks, so each is tested here, its presence before its type.
  const bool well_formed = walk.is_object() && walk.as_object().contains("id") && walk.as_object().contains("base") &&
                          walk.as_object().contains("next") && walk.at("next").is_string() &&
                          walk.as_object().contains("top") && walk.at("top").is_string() &&
                          walk.as_object().contains("rows") && walk.at("rows").is_array();
  // While a walk is gathered the cursor is still the one it started from; once delivery has begun,
  // the cursor names the walk by id. A walk that matches neither way belongs to another cursor.
  const bool in_use = well_formed &&
                      ((cursor.is_object() && cursor.as_object().contains("walk") &&
                        cursor.at("walk") == walk.at("id")) ||
                       walk.at("base") == cursor);
  if (!in_use) walk = nullptr;

  // Newest first: read back until a page reaches before the cursor's day, or to the end.
  const std::string through = cursor_day(cursor);
  std::vector<JsonObject> items;
  bool reached = false;
  int pages = 0;
  std::string next;
  const bool walking = walk.is_object() && walk.at("next").is_string() && !walk.at("next").as_string().empty();
  // False only for a walk that has been read to its end: such a fetch asks for no order history
  // and just delivers what is kept.
  const bool read_now = !walk.is_object() || walking;
  if (read_now) {
    std::string address = base + "/equity/history/orders?limit=" + std::to_string(TRADING212_PAGE_SIZE);
    // The stored path already starts with /api/v0, so only the origin is put before it.
    if (walking) address = base.substr(0, base.find("/api/")) + std::string(walk.at("next").as_string());
    for (int number = 1; number <= TRADING212_MOST_PAGES && !reached; ++number) {
      // The first history page follows a request of another kind, so the shorter spacing is enough
      // for it.
      const Json answer = gets.get(address, number == 1 ? SPACING_SECONDS : HISTORY_SPACING_SECONDS);
      ++pages;
      std::string earliest;
      if (answer.is_object()) {
        for (const JsonObject* item : maps_in(find_member(answer.as_object(), "items"))) {
          items.push_back(*item);
          const std::string day = item_day(*item);
          // Days are compared as text, which works for the year-month-day form. The smallest is
          // sought, not the last, so the order within a page does not matter.
          if (!day.empty() && (earliest.empty() || day < earliest)) earliest = day;
        }
      }
      next = answer.is_object() ? text_or_value_text(answer.as_object(), "nextPagePath") : "";
      // The page must reach before the cursor's day, not just to it, since more orders of that day
      // may stand on the next page. With a cursor at 2025-03-10, a page ending on the 10th reads
      // on and one ending on the 9th stops.
      if (next.empty() || (!through.empty() && !earliest.empty() && earliest < through)) {
        reached = true;
        break;
      }
      // Checked on the last page allowed as well, where the path is not requested now but kept in
      // the walk for the next fetch.
      if (!next.starts_with(ORDER_HISTORY_PATH)) throw ConnectorError(std::string(TRADING212_BAD_NEXT_PAGE_MESSAGE));
      address = base.substr(0, base.find("/api/")) + next;
    }
    if (pages > 1) page.notes.push_back(paced_history_note(name(), pages));
  }

  std::vector<BuiltRow> built;
  for (const JsonObject& item : items) {
    auto row = item.contains("order") ? current_row(item, account) : flat_row(item, account);
    // Rows of the cursor's day itself stay in; only earlier ones are dropped.
    if (!row || (!through.empty() && row->row.at("event_date") < through)) continue;
    built.push_back(std::move(*row));
  }

  if (!walk.is_object() && reached) {
    // The whole span in one fetch.
    name_split_fills(built);
    for (auto& entry : built) page.rows.push_back(std::move(entry.row));
    sort_by_day_and_id(page.rows);
    page.next_cursor = next_cursor_of(page.rows, cursor);
    return page;
  }

  // A walk: keep what this fetch read and where it stopped.
  if (!walk.is_object()) {
    // The newest day is taken from the first fetch of the walk alone: reading runs from new to
    // old, so later fetches only bring older orders. It becomes the cursor when the walk is done.
    std::string top;
    for (const auto& entry : built) top = std::max(top, entry.row.at("event_date"));
    const std::string started = platform::format_audit_timestamp(transport.clock().now());
    // The start time is part of the id, which tells a new walk from an earlier one that a cursor
    // may still name. "next" is added below, before the walk is saved.
    walk = JsonObject{{"id", stable_id("walk", {id(), started, top, next})},
                      {"base", cursor},
                      {"top", top},
                      {"rows", JsonArray{}}};
  }
  if (read_now) {
    JsonArray& kept = walk.as_object()["rows"].as_array();
    for (const auto& entry : built) {
      JsonObject row;
      for (const auto& [key, value] : entry.row) row[key] = value;
      // The fill's id is kept beside the bare order id, because the fills of one order may be read
      // in different fetches and can be named only when all are there.
      row[FILL_KEY] = entry.fill_id;
      kept.push_back(std::move(row));
    }
    // An empty "next" marks the walk as read to its end. The save comes after all requests, so a
    // fetch that fails midway leaves the stored walk where it was.
    walk.as_object()["next"] = reached ? std::string() : next;
    walks.save(walk);
  }
  const JsonArray& kept = walk.at("rows").as_array();
  if (!std::string(walk.at("next").as_string()).empty()) {
    std::string oldest;
    for (const Json& row : kept) {
      if (!row.is_object()) continue;
      const std::string day = text_or_value_text(row.as_object(), "event_date");
      if (oldest.empty() || day < oldest) oldest = day;
    }
    page.notes.push_back(fill_note(TRADING212_WALKING_NOTE, {{"{name}", name()},
                                                             {"{count}", std::to_string(kept.size())},
                                                             {"{day}", oldest.empty() ? "?" : oldest}}));
    // The unchanged cursor is what lets the next fetch find this walk again through its base. No
    // rows are returned yet, only positions and notes.
    page.next_cursor = cursor;
    return page;
  }

  // The start is reached: the kept orders, oldest first, a fetch's worth a preview.
  std::vector<BuiltRow> all;
  for (const Json& row : kept) {
    if (!row.is_object()) continue;
    BuiltRow entry;
    for (const auto& member : row.as_object())
      if (member.key() != FILL_KEY) entry.row[std::string(member.key())] = text_or_value_text(&member.value());
    entry.fill_id = text_or_value_text(find_member(row.as_object(), FILL_KEY));
    all.push_back(std::move(entry));
  }
  name_split_fills(all);
  std::vector<HistoryRowMap> ordered;
  for (auto& entry : all) ordered.push_back(std::move(entry.row));
  // A finished walk no longer changes, so each fetch sorts the same rows and the delivered count
  // in the cursor can serve as an index into them.
  sort_by_day_and_id(ordered);
  std::size_t delivered = 0;
  // What the confirmations of this walk took in (none for a walk the cursor
  // does not name yet).
  if (cursor.is_object() && cursor.as_object().contains("walk") && cursor.at("walk") == walk.at("id") &&
      cursor.as_object().contains("delivered") && cursor.at("delivered").is_int64())
    delivered = static_cast<std::size_t>(std::max<std::int64_t>(cursor.at("delivered").as_int64(), 0));
  // Keeps a count larger than the walk from running past its end; the page then has no rows and
  // the walk closes.
  delivered = std::min(delivered, ordered.size());
  // 12,000 kept orders come as 1 to 5000, 5001 to 10,000 and 10,001 to 12,000.
  const std::size_t end = std::min(ordered.size(), delivered + WALK_CHUNK);
  for (std::size_t i = delivered; i < end; ++i) page.rows.push_back(std::move(ordered[i]));
  if (end >= ordered.size()) {
    const std::string top(walk.at("top").as_string());
    // top is empty when the walk's first fetch gave no rows; the cursor is then worked out from
    // this page and the walk's starting cursor.
    page.next_cursor = top.empty() ? next_cursor_of(page.rows, walk.at("base")) : Json(JsonObject{{"through", top}});
    return page;
  }
  JsonObject next_cursor{{"walk", walk.at("id")}, {"delivered", static_cast<std::int64_t>(end)}};
  // Carried along from cursor to cursor, so the day the walk was bounded by is not lost during
  // delivery.
  if (!through.empty()) next_cursor["through"] = through;
  page.next_cursor = std::move(next_cursor);
  const std::size_t left = ordered.size() - end;
  // Rounded up: 7000 orders left take (7000 + 4999) / 5000 = 2 fetches.
  const std::size_t fetches = (left + WALK_CHUNK - 1) / WALK_CHUNK;
  page.notes.push_back(fill_note(TRADING212_DELIVERING_NOTE, {{"{name}", name()},
                                                              {"{first}", std::to_string(delivered + 1)},
                                                              {"{last}", std::to_string(end)},
                                                              {"{total}", std::to_string(ordered.size())},
                                                              {"{fetches}", std::to_string(fetches)},
                                                              {"{fetch_word}", fetches == 1 ? "fetch" : "fetches"}}));
  return page;
}

WalkStore cursor_file_walk(std::string connector_id, const platform::Env& env) {
  // The Env is copied: the walk store outlives the call that made it.
  return WalkStore{[connector_id, env] {
                     // The store is opened anew at each load and save, so no state is held between
                     // them. A missing walk, or one that is no object, loads as null, which fetch
                     // takes as no walk.
                     const JsonObject file = CursorStore(connector_id, env).read();
                     const Json* walk = find_member(file, "walk");
                     return walk && walk->is_object() ? *walk : Json(nullptr);
                   },
                   [connector_id, env](const Json& walk) { CursorStore(connector_id, env).write(JsonObject{{"walk", walk}}); }};
}

}  // namespace marrowkit::connectors
