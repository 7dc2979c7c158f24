// IBKR's Flex Web Service: a SendRequest, statement polls, and the rows of
// the statement's Trade elements.

#include <pugixml.hpp>

#include <set>

#include "marrowkit/connectors/brokers.h"
#include "marrowkit/connectors/common.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/http_transport.h"

namespace marrowkit::connectors {

namespace {

struct FlexError {
  int code;
  std::string_view sentence;
  bool retryable;
};

constexpr FlexError ERRORS[] = {
    {1003, "IBKR has no statement for this period yet.", true},
    {1009, "IBKR's Flex service is under heavy load; try again in a few minutes.", true},
    {1010, "This is a legacy Flex query. Create an Activity Flex query in Client Portal and use its id.", false},
    {1011, "IBKR reports the account behind this Flex token as inactive.", false},
    {1012, "The Flex token has expired. Create a new token in Client Portal → Flex Web Service and paste it.", false},
    {1013,
     "IBKR refused the request because of the token's IP restriction. Allow this computer's address or remove the "
     "restriction.",
     false},
    {1014, "IBKR does not recognise this Flex query id.", false},
    {1015, "IBKR does not recognise this Flex token.", false},
    {1018, "Too many Flex requests; IBKR asks to wait before the next one.", true},
    {1019, "IBKR is still generating the statement.", true},
};

// A statement poll that meets this code waits and polls again.
const std::set<int> POLL_AGAIN = {1019};

std::string child_text(const pugi::xml_node& node, const char* name) {
  return trim(node.child(name).child_value());
}

pugi::xml_document parse_reply(const std::string& body) {
  pugi::xml_document document;
  if (!document.load_buffer(body.data(), body.size()) || !document.document_element())
    throw ConnectorError(std::string(IBKR_NOT_XML_MESSAGE));
  return document;
}

std::optional<int> code_of(const pugi::xml_node& root) {
  const std::string text = child_text(root, "ErrorCode");
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoi(text);
}

ConnectorError flex_error(const pugi::xml_node& root) {
  const std::string code = child_text(root, "ErrorCode");
  const auto number = code_of(root);
  for (const auto& known : ERRORS)
    if (number && known.code == *number) return ConnectorError(std::string(known.sentence), known.retryable);
  std::string text = replace_placeholder(IBKR_GENERIC_ERROR_MESSAGE, "{code}", code);
  text = replace_placeholder(text, "{message}", child_text(root, "ErrorMessage"));
  return ConnectorError(text);
}

// Whether the statement address is the Flex service's own: https, one of
// its hosts, the default port, no user part.
bool flex_address(const std::string& url) {
  if (!url.starts_with("https://")) return false;
  const std::string rest = url.substr(8);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string authority = ascii_lower(rest.substr(0, end));
  for (std::string_view host : IBKR_FLEX_HOSTS)
    if (authority == host) return true;
  return false;
}

std::string with_query(const std::string& address, const std::string& token, const std::string& q) {
  const std::string query = platform::form_encode({{"t", token}, {"q", q}, {"v", std::string(IBKR_API_VERSION)}});
  return address + (address.find('?') == std::string::npos ? "?" : "&") + query;
}

std::string ibkr_number(std::string_view value) {
  std::string text = trim(value);
  std::size_t minus = 0;
  while (minus < text.size() && text[minus] == '-') ++minus;
  text.erase(0, minus);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The part before ";", as YYYY-MM-DD when it starts with 8 digits; kept as
// it is otherwise (the preview refuses a day it cannot read).
std::string ibkr_day(std::string_view value) {
  std::string text = trim(value.substr(0, std::min(value.find(';'), value.size())));
  if (text.size() >= 8 && digits(std::string_view(text).substr(0, 8)))
    return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2);
  return text;
}

bool charged(const std::string& commission) {
  if (commission.empty()) return false;
  Decimal value;
  if (Decimal::try_parse(commission, value) != Decimal::ParseStatus::ok) return true;
  return !value.is_zero();
}

std::optional<HistoryRowMap> trade_row(const pugi::xml_node& trade) {
  auto attr = [&](const char* name) { return std::string(trade.attribute(name).value()); };
  const std::string category = trim(attr("assetCategory"));
  const bool option = category == "OPT";
  const std::string side = ascii_upper(trim(attr("buySell")));
  const std::string open_close = ascii_upper(trim(attr("openCloseIndicator")));
  const std::string put_call = ascii_upper(trim(attr("putCall")));
  std::set<std::string> notes;
  {
    const std::string all = attr("notes");
    std::size_t at = 0;
    while (at <= all.size()) {
      const std::size_t end = std::min(all.find(';', at), all.size());
      std::string code = trim(std::string_view(all).substr(at, end - at));
      if (!code.empty()) notes.insert(code);
      at = end + 1;
    }
  }
  if (category == "STK" && (notes.contains("A") || notes.contains("Ex"))) return std::nullopt;

  std::string type;
  if (!option) {
    type = side == "BUY" ? "buy_shares" : "unsupported_stock_sale";
  } else if (notes.contains("Ep")) {
    type = "expired";
  } else if (notes.contains("A")) {
    type = put_call == "P" ? "assigned" : "called_away";
  } else if (side == "SELL" && open_close.starts_with("O")) {
    type = put_call == "C" ? "sell_call" : "sell_put";
  } else if (side == "BUY" && open_close.starts_with("C")) {
    type = "buy_to_close";
  } else if (side == "BUY") {
    type = "unsupported_long_option";
  } else {
    type = "unsupported_option_trade";
  }

  HistoryRowMap row;
  std::string event_id = attr("tradeID");
  if (event_id.empty()) event_id = attr("transactionID");
  row["event_id"] = event_id;
  row["account_id"] = attr("accountId");
  row["broker"] = "IBKR";
  std::string ticker = attr("underlyingSymbol");
  if (ticker.empty()) ticker = attr("symbol");
  row["ticker"] = ticker;
  row["event_type"] = type;
  row["event_date"] = ibkr_day(attr("tradeDate"));
  row["quantity"] = ibkr_number(attr("quantity"));
  row["price"] = ibkr_number(attr("tradePrice"));
  const std::string commission = ibkr_number(attr("ibCommission"));
  row["fees"] = commission.empty() ? "0" : commission;
  row["option_type"] = option ? (put_call == "C" ? "call" : put_call == "P" ? "put" : "") : "";
  row["strike"] = option ? ibkr_number(attr("strike")) : "";
  row["expiry"] = option ? ibkr_day(attr("expiry")) : "";
  const std::string multiplier = ibkr_number(attr("multiplier"));
  row["multiplier"] = !multiplier.empty() ? multiplier : option ? "100" : "1";
  row["option_ref"] = option ? attr("symbol") : "";
  row["leg_group_id"] = "";

  const std::string currency = ascii_upper(trim(attr("currency")));
  const std::string fee_currency = ascii_upper(trim(attr("ibCommissionCurrency")));
  const bool fee_charged = charged(commission);
  if (currency.empty() || (fee_charged && fee_currency.empty())) {
    row["currency"] = "";
  } else if (fee_charged && fee_currency != currency) {
    row["currency"] = std::min(currency, fee_currency) + "/" + std::max(currency, fee_currency);
  } else {
    row["currency"] = currency;
  }
  return row;
}

void collect_trades(const pugi::xml_node& node, std::vector<pugi::xml_node>& out) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string_view(child.name()) == "Trade") out.push_back(child);
    collect_trades(child, out);
  }
}

}  // namespace

ConnectorPage IbkrFlexConnector::fetch(const Credentials& credentials, const Json& cursor, Transport& transport) const {
  const std::string& token = credentials.at("token");
  const std::string send_address = std::string(IBKR_FLEX_ORIGIN) + std::string(IBKR_SEND_REQUEST_PATH);
  const pugi::xml_document sent = parse_reply(transport.request("GET", with_query(send_address, token, credentials.at("query_id"))));
  const pugi::xml_node root = sent.document_element();
  if (child_text(root, "Status") != "Success") throw flex_error(root);
  const std::string reference = child_text(root, "ReferenceCode");
  std::string address = child_text(root, "Url");
  if (address.empty()) address = std::string(IBKR_FLEX_ORIGIN) + std::string(IBKR_GET_STATEMENT_PATH);
  if (reference.empty() || !flex_address(address)) throw ConnectorError(std::string(IBKR_NO_REFERENCE_MESSAGE));
  const std::string statement_request = with_query(address, token, reference);

  for (int poll = 1;; ++poll) {
    const pugi::xml_document reply = parse_reply(transport.request("GET", statement_request));
    const pugi::xml_node statement = reply.document_element();
    if (std::string_view(statement.name()) == "FlexQueryResponse") {
      std::vector<pugi::xml_node> trades;
      collect_trades(statement, trades);
      ConnectorPage page;
      const std::string through = cursor_day(cursor);
      for (const auto& trade : trades) {
        auto row = trade_row(trade);
        if (!row) continue;
        if (!through.empty() && row->at("event_date") < through) continue;
        page.rows.push_back(std::move(*row));
      }
      page.next_cursor = next_cursor_of(page.rows, cursor);
      return page;
    }
    const auto code = code_of(statement);
    if (!code || !POLL_AGAIN.contains(*code) || poll >= IBKR_POLL_ATTEMPTS) throw flex_error(statement);
    (sleep_ ? sleep_ : connector_sleep())(IBKR_POLL_DELAY);
  }
}

}  // namespace marrowkit::connectors
