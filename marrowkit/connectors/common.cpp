/*
 * Turns broker replies into uniform text rows of trading history. A reply is fetched and parsed as
 * JSON, numbers and option symbols are normalised to text, and history_row lays them out under a
 * fixed set of keys. settle_openings then works on a whole batch of rows, merging the fills of an
 * order and tying closings to the openings they close. It does no sorting of its own and matches
 * in the order it receives, so an opening has to come before its closings. The functions keep no
 * state between calls.
 */
#include "marrowkit/connectors/common.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <tuple>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::connectors {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// Reads from the right, because the tail has a fixed width and the root does not. For example "XYZ
// 240119P00042500" gives root XYZ, expiry 2024-01-19, a put, and a strike of 42500 thousandths,
// which is 42.5. Whatever does not fit this shape returns nullopt, which history_row takes to mean
// that the symbol is not an option.
std::optional<OccSymbol> parse_occ(std::string_view symbol) {
  const std::string text = ascii_upper(trim(symbol));
  // The tail is fixed: 6 date digits, C or P, 8 strike digits.
  if (text.size() < 16) return std::nullopt;
  // The size check above guarantees at least one character before the 15 of the tail, so neither
  // substr can run out of range.
  const std::string tail = text.substr(text.size() - 15);
  for (int i = 0; i < 6; ++i)
    if (!is_digit(tail[i])) return std::nullopt;
  if (tail[6] != 'C' && tail[6] != 'P') return std::nullopt;
  for (int i = 7; i < 15; ++i)
    if (!is_digit(tail[i])) return std::nullopt;
  std::string head = text.substr(0, text.size() - 15);
  while (!head.empty() && is_ascii_space(head.back())) head.pop_back();
  if (head.empty() || head.size() > 6 || !is_letter(head[0])) return std::nullopt;
  for (char c : head)
    if (!is_letter(c) && !is_digit(c) && c != '.') return std::nullopt;
  OccSymbol occ;
  occ.root = head;
  occ.expiry = "20" + tail.substr(0, 2) + "-" + tail.substr(2, 2) + "-" + tail.substr(4, 2);
  occ.option_type = tail[6] == 'C' ? "call" : "put";
  occ.strike = number_text((Decimal::parse(tail.substr(7)) / Decimal(1000)).to_string());
  // The reference leaves out the padding between root and tail, so padded and unpadded spellings
  // of one contract give the same option_ref.
  occ.option_ref = head + tail;
  return occ;
}

// Drops the sign: "-12.5" becomes "12.5". Callers that need direction must take it from elsewhere,
// as signed_text does. Text that does not parse gives an empty string, which keeps it distinct
// from a real zero, "0".
std::string number_text(std::string_view value) {
  Decimal parsed;
  if (Decimal::try_parse(trim(value), parsed) != Decimal::ParseStatus::ok) return "";
  parsed = parsed.abs().trimmed();
  if (parsed.is_zero()) return "0";
  return parsed.to_string();
}

std::string number_text(const Json& value) {
  if (value.is_null()) return "";
  return number_text(text_or_value_text(&value));
}

// The same prefix and parts in the same order always give the same id, so a row fetched twice can
// be recognised. Changing the separator, the part order or the length cut would change ids already
// handed out.
std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Without a separator, the parts "ab","c" and "a","bc" would hash alike.
    if (i) joined.push_back('|');
    joined += parts[i];
  }
  return std::string(prefix) + "-" + sha256_hex(joined).substr(0, 16);
}

std::string first10(std::string_view text) { return std::string(text.substr(0, std::min<std::size_t>(10, text.size()))); }

Json parse_reply(const std::string& body, std::string_view not_json) {
  auto parsed = parse_json(body);
  if (!parsed) throw ConnectorError(std::string(not_json));
  return std::move(*parsed);
}

// Swaps the transport's error for the caller's wording on 401 and 403, provided that wording is
// not empty. Other failures are rethrown unchanged. Parsing sits outside the try block, so a body
// that is not JSON is reported with the not_json text.
Json request_json(Transport& transport, const std::string& method, const std::string& url, const HeaderList& headers,
                  const Refusals& refusals, const std::string& body) {
  std::string answer;
  try {
    answer = transport.request(method, url, headers, body);
  } catch (const ConnectorError& error) {
    if (error.status() == 401 && !refusals.unauthorized.empty()) throw ConnectorError(std::string(refusals.unauthorized));
    if (error.status() == 403 && !refusals.forbidden.empty()) throw ConnectorError(std::string(refusals.forbidden));
    throw;
  }
  return parse_reply(answer, refusals.not_json);
}

// Compares the dates as text, which is chronological for YYYY-MM-DD. Both keys must be present,
// since at() throws on a missing one. Rows equal in both keep their relative order.
void sort_by_day_and_id(std::vector<HistoryRowMap>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const HistoryRowMap& a, const HistoryRowMap& b) {
    return std::tie(a.at("event_date"), a.at("event_id")) < std::tie(b.at("event_date"), b.at("event_id"));
  });
}

// The pointers refer into the given list, so they are valid only while that JSON value lives
// unchanged. A null pointer or a non-array gives an empty result, and items that are not objects
// are skipped.
std::vector<const JsonObject*> maps_in(const Json* list) {
  std::vector<const JsonObject*> maps;
  if (!list || !list->is_array()) return maps;
  for (const Json& item : list->as_array())
    if (item.is_object()) maps.push_back(&item.as_object());
  return maps;
}

// Keeps the sign, unlike number_text, and returns nullopt for absent, non-numeric or non-finite
// values so that a caller can tell "no value" from zero. Booleans, arrays and objects count as no
// value.
std::optional<Decimal> decimal_of(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  std::string text;
  if (value->is_string()) {
    text = trim(std::string_view(value->as_string()));
  } else if (value->is_int64() || value->is_uint64()) {
    text = text_or_value_text(value);
  } else if (value->is_double()) {
    if (!finite_number(*value)) return std::nullopt;
    text = text_or_value_text(value);
  } else {
    return std::nullopt;
  }
  Decimal parsed;
  if (Decimal::try_parse(text, parsed) != Decimal::ParseStatus::ok) return std::nullopt;
  return parsed;
}

Decimal decimal_or_zero(const Json* value) { return decimal_of(value).value_or(Decimal()); }

std::string signed_text(const Decimal& value) {
  const std::string text = number_text(value.to_string());
  // The check against "0" keeps a negative zero from being written as "-0".
  return value.sign() < 0 && text != "0" ? "-" + text : text;
}

// Counts from the first date to the second, so the result is negative when the second is earlier.
// Both must be real calendar dates in YYYY-MM-DD form: 2024-02-30 passes the digit checks but
// fails day.ok() and gives nullopt.
std::optional<int> days_between(const std::string& from, const std::string& to) {
  auto parse = [](const std::string& text) -> std::optional<std::chrono::sys_days> {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
      if (!is_digit(text[i])) return std::nullopt;
    const std::chrono::year_month_day day{std::chrono::year(std::stoi(text.substr(0, 4))),
                                          std::chrono::month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
                                          std::chrono::day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
    if (!day.ok()) return std::nullopt;
    return std::chrono::sys_days(day);
  };
  const auto a = parse(from), b = parse(to);
  if (!a || !b) return std::nullopt;
  return static_cast<int>((*b - *a).count());
}

std::string more_remains_note(std::string_view name, std::size_t events, const std::string& from,
                              const std::string& to, platform::SysTime now) {
  // At the pace of this fetch: the days it covered against the days still
  // ahead of it.
  const int covered = std::max(1, days_between(from, to).value_or(1));
  // Both spans are held to at least one day, which covers unreadable dates and equal or reversed
  // ones, and keeps the division below from dividing by zero. That division rounds up: 100 days
  // ahead at 30 per fetch is (100 + 29) / 30 = 4 fetches.
  const int ahead = std::max(1, days_between(to, first10(platform::format_audit_timestamp(now))).value_or(1));
  const int fetches = std::max(1, (ahead + covered - 1) / covered);
  std::string text = replace_placeholder(MORE_REMAINS_NOTE, "{name}", name);
  text = replace_placeholder(text, "{events}", std::to_string(events));
  text = replace_placeholder(text, "{from}", from);
  text = replace_placeholder(text, "{to}", to);
  text = replace_placeholder(text, "{to}", to);
  text = replace_placeholder(text, "{fetches}", std::to_string(fetches));
  return replace_placeholder(text, "{fetch_word}", fetches == 1 ? "fetch" : "fetches");
}

namespace {

bool opens(const std::string& type) { return type == "sell_put" || type == "sell_call"; }
bool closes(const std::string& type) {
  return type == "buy_to_close" || type == "expired" || type == "assigned" || type == "called_away";
}
// A missing or unreadable cell counts as zero. Using find rather than operator[] leaves the row
// without an extra empty cell.
Decimal cell_decimal(const HistoryRowMap& row, const std::string& key) {
  auto it = row.find(key);
  Decimal value;
  if (it == row.end() || Decimal::try_parse(it->second, value) != Decimal::ParseStatus::ok) return Decimal(0);
  return value;
}

}  // namespace

std::vector<HistoryRowMap> settle_openings(std::vector<OrderedRow> rows) {
  // 1. One row per order and contract opened.
  struct Merged {
    Decimal quantity, amount, fees;
    int fills = 0;
  };
  // kept and sums run in parallel: sums[i] holds the totals for kept[i], and by_order stores that
  // shared index. Anything pushed to one must be pushed to the other.
  std::vector<OrderedRow> kept;
  std::vector<Merged> sums;
  std::map<std::vector<std::string>, std::size_t> by_order;
  for (auto& entry : rows) {
    const std::string type = entry.row["event_type"];
    const std::string ref = entry.row["option_ref"];
    const Decimal quantity = cell_decimal(entry.row, "quantity");
    // Only openings with both a contract and an order id are merged. Without an order id,
    // unrelated trades in the same contract would collapse into one row.
    if (opens(type) && !ref.empty() && !entry.order.empty()) {
      const std::vector<std::string> key{entry.row["account_id"], entry.order, type, ref};
      auto found = by_order.find(key);
      if (found != by_order.end()) {
        Merged& sum = sums[found->second];
        sum.quantity += quantity;
        // Summing quantity times price allows a weighted average later. Fills of 2 at 1.00 and 1
        // at 1.30 total 3.30 over 3, a price of 1.10. The merged row keeps the other cells of its
        // first fill, event_id and date included.
        sum.amount += quantity * cell_decimal(entry.row, "price");
        sum.fees += cell_decimal(entry.row, "fees");
        ++sum.fills;
        continue;
      }
      by_order.emplace(key, kept.size());
    }
    // The cells must be read before the move on the next line empties the entry.
    sums.push_back(Merged{quantity, quantity * cell_decimal(entry.row, "price"), cell_decimal(entry.row, "fees"), 1});
    kept.push_back(std::move(entry));
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Rows with a single fill keep their original text untouched.
    if (sums[i].fills < 2) continue;
    HistoryRowMap& row = kept[i].row;
    row["quantity"] = number_text(sums[i].quantity.to_string());
    if (!sums[i].quantity.is_zero())
      row["price"] = number_text((sums[i].amount / sums[i].quantity).quantize(Decimal::parse("0.0001")).to_string());
    row["fees"] = number_text(sums[i].fees.to_string());
    if (row["fees"].empty()) row["fees"] = "0";
  }

  // 2. One reference per opening; closings name the openings they close.
  struct Open {
    std::string ref;
    Decimal remaining;
  };
  // openings counts every opening seen for a key and never goes down, so a suffix is not reused
  // after a position closes. open holds the quantities still to be closed, oldest first.
  std::map<std::vector<std::string>, int> openings;
  std::map<std::vector<std::string>, std::deque<Open>> open;
  std::vector<HistoryRowMap> out;
  out.reserve(kept.size());
  for (auto& entry : kept) {
    HistoryRowMap& row = entry.row;
    const std::string type = row["event_type"];
    const std::string base = row["option_ref"];
    if (base.empty() || (!opens(type) && !closes(type))) {
      out.push_back(std::move(row));
      continue;
    }
    const std::vector<std::string> key{row["account_id"], row["ticker"], base};
    if (opens(type)) {
      const int n = ++openings[key];
      // The first opening keeps the plain contract reference, and later ones get "-2", "-3" and so
      // on.
      if (n > 1) row["option_ref"] = base + "-" + std::to_string(n);
      open[key].push_back(Open{row["option_ref"], cell_decimal(row, "quantity")});
      out.push_back(std::move(row));
      continue;
    }
    auto& legs = open[key];
    Decimal left = cell_decimal(row, "quantity");
    const std::string id = row["event_id"];
    int part = 0;
    // Consumes the oldest openings first and emits one piece per opening touched. With openings of
    // 2 and 3, a closing of 4 becomes a piece of 2 against the first and a piece of 2 against the
    // second, leaving 1 open there.
    while (!legs.empty() && left.sign() > 0) {
      Open& leg = legs.front();
      const Decimal taken = left < leg.remaining ? left : leg.remaining;
      HistoryRowMap piece = row;
      piece["option_ref"] = leg.ref;
      piece["quantity"] = number_text(taken.to_string());
      // The first piece keeps the original event_id and later ones get a numbered suffix, so the
      // pieces of one closing stay distinct.
      if (++part > 1) piece["event_id"] = id + "-" + std::to_string(part);
      leg.remaining -= taken;
      left -= taken;
      // leg refers to the front of the queue and must not be used after this pop.
      if (leg.remaining.sign() <= 0) legs.pop_front();
      out.push_back(std::move(piece));
    }
    // Nothing was open for this contract, so the closing passes through whole with its plain
    // reference.
    if (part == 0) {
      out.push_back(std::move(row));
    } else if (left.sign() > 0) {
      // More was closed than was open. The excess becomes a last row with the plain reference:
      // closing 6 against 2 and 3 leaves 1, with the id suffix "-3".
      row["quantity"] = number_text(left.to_string());
      row["event_id"] = id + "-" + std::to_string(++part);
      out.push_back(std::move(row));
    }
  }
  return out;
}

// The receiver splits the decoded text at the first colon, so user must not contain one.
std::string basic_authorization(std::string_view user, std::string_view secret) {
  return "Basic " + base64_text(std::string(user) + ":" + std::string(secret));
}

// Quantity, price and fees lose their sign here, so direction is carried by event_type alone. An
// unreadable quantity or price stays empty, while unreadable fees become "0". Both branches fill
// the same keys, so later code can rely on them being there.
HistoryRowMap history_row(std::string_view event_id, std::string_view account_id, std::string_view broker,
                          std::string_view event_type, std::string_view event_date, std::string_view symbol,
                          const std::string& quantity, const std::string& price, const std::string& fees,
                          std::string_view currency) {
  HistoryRowMap row;
  row["event_id"] = std::string(event_id);
  row["account_id"] = std::string(account_id);
  row["broker"] = std::string(broker);
  row["event_type"] = std::string(event_type);
  row["event_date"] = std::string(event_date);
  row["currency"] = std::string(currency);
  row["quantity"] = number_text(quantity);
  row["price"] = number_text(price);
  const std::string fee = number_text(fees);
  row["fees"] = fee.empty() ? "0" : fee;
  row["leg_group_id"] = "";
  if (auto occ = parse_occ(symbol)) {
    row["ticker"] = occ->root;
    row["option_type"] = occ->option_type;
    row["strike"] = occ->strike;
    row["expiry"] = occ->expiry;
    row["option_ref"] = occ->option_ref;
    // An option row counts contracts of 100 shares, while a share row uses a multiplier of 1.
    row["multiplier"] = "100";
  } else {
    row["ticker"] = ascii_upper(trim(symbol));
    row["option_type"] = row["strike"] = row["expiry"] = row["option_ref"] = "";
    row["multiplier"] = "1";
  }
  return row;
}

// Matches side by its "buy" prefix in either case, but put_call must be the exact lowercase
// "call", the spelling parse_occ produces. Sales of shares get their own marker, which
// settle_openings treats as neither opening nor closing.
std::string trade_kind(bool option, std::string_view put_call, std::string_view side) {
  const bool buy = ascii_lower(side).starts_with("buy");
  if (!option) return buy ? "buy_shares" : "unsupported_stock_sale";
  if (buy) return "buy_to_close";
  return put_call == "call" ? "sell_call" : "sell_put";
}

// Only the symbol is normalised, in the same way as the ticker of a share row. Quantity and cost
// basis pass through as given, sign included.
BrokerPosition position(std::string_view symbol, std::string quantity, std::string cost_basis,
                        std::string asset_class) {
  return BrokerPosition{ascii_upper(trim(symbol)), std::move(quantity), std::move(cost_basis), std::move(asset_class)};
}

}  // namespace marrowkit::connectors
