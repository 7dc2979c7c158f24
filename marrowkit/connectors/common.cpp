#include "marrowkit/connectors/common.h"

#include <cctype>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/digest.h"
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
