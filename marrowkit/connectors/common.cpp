#include "marrowkit/connectors/common.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"

namespace marrowkit::connectors {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::optional<OccSymbol> parse_occ(std::string_view symbol) {
  const std::string text = ascii_upper(trim(symbol));
  // The tail is fixed: 6 date digits, C or P, 8 strike digits.
  if (text.size() < 16) return std::nullopt;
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
  occ.option_ref = head + tail;
  return occ;
}

std::string number_text(std::string_view value) {
  Decimal parsed;
  if (Decimal::try_parse(trim(value), parsed) != Decimal::ParseStatus::ok) return "";
  parsed = parsed.abs().trimmed();
  if (parsed.is_zero()) return "0";
  return parsed.to_string();
}

std::string number_text(const Json& value) {
  if (value.is_null()) return "";
  return number_text(json_text(&value));
}

std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined.push_back('|');
    joined += parts[i];
  }
  return std::string(prefix) + "-" + sha256_hex(joined).substr(0, 16);
}

std::string json_text(const Json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return std::string(value->as_string());
  return value_text(*value);
}

std::string member_text(const JsonObject& object, std::string_view key) { return json_text(find_member(object, key)); }

std::string first10(std::string_view text) { return std::string(text.substr(0, std::min<std::size_t>(10, text.size()))); }

Json parse_reply(const std::string& body, std::string_view not_json) {
  auto parsed = parse_json(body);
  if (!parsed) throw ConnectorError(std::string(not_json));
  return std::move(*parsed);
}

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

const Json* member_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* at = &value;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    at = find_member(at->as_object(), key);
    if (!at) return nullptr;
  }
  return at;
}

const JsonObject& map_member(const JsonObject& object, std::string_view key) {
  static const JsonObject empty;
  const Json* value = find_member(object, key);
  return value && value->is_object() ? value->as_object() : empty;
}

void sort_by_day_and_id(std::vector<HistoryRowMap>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const HistoryRowMap& a, const HistoryRowMap& b) {
    return std::tie(a.at("event_date"), a.at("event_id")) < std::tie(b.at("event_date"), b.at("event_id"));
  });
}

std::vector<const JsonObject*> maps_in(const Json* list) {
  std::vector<const JsonObject*> maps;
  if (!list || !list->is_array()) return maps;
  for (const Json& item : list->as_array())
    if (item.is_object()) maps.push_back(&item.as_object());
  return maps;
}

std::optional<Decimal> decimal_of(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  std::string text;
  if (value->is_string()) {
    text = trim(std::string_view(value->as_string()));
  } else if (value->is_int64() || value->is_uint64()) {
    text = json_text(value);
  } else if (value->is_double()) {
    if (!finite_number(*value)) return std::nullopt;
    text = json_text(value);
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
  return value.sign() < 0 && text != "0" ? "-" + text : text;
}

std::string basic_authorization(std::string_view user, std::string_view secret) {
  return "Basic " + base64_text(std::string(user) + ":" + std::string(secret));
}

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
    row["multiplier"] = "100";
  } else {
    row["ticker"] = ascii_upper(trim(symbol));
    row["option_type"] = row["strike"] = row["expiry"] = row["option_ref"] = "";
    row["multiplier"] = "1";
  }
  return row;
}

std::string trade_kind(bool option, std::string_view put_call, std::string_view side) {
  const bool buy = ascii_lower(side).starts_with("buy");
  if (!option) return buy ? "buy_shares" : "unsupported_stock_sale";
  if (buy) return "buy_to_close";
  return put_call == "call" ? "sell_call" : "sell_put";
}

BrokerPosition position(std::string_view symbol, std::string quantity, std::string cost_basis,
                        std::string asset_class) {
  return BrokerPosition{ascii_upper(trim(symbol)), std::move(quantity), std::move(cost_basis), std::move(asset_class)};
}

}  // namespace marrowkit::connectors
