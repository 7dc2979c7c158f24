// IBKR's Flex Web Service: a SendRequest, statement polls, and the rows of
// the statement's Trade elements.

#include <pugixml.hpp>

#include <algorithm>
#include <set>

#include "marrowkit/connectors/brokers.h"
#include "marrowkit/connectors/common.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/http_transport.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::connectors {

namespace {

// Fetches an IBKR Flex statement in two steps and turns its trades into history rows. fetch sends
// the query id, gets back a reference code, then asks for the statement with that code until it
// arrives, pausing on busy answers and throwing a ConnectorError on others. The trades of an
// arrived statement are read in a fixed order: its dates go through StatementDays::note, check
// refuses an unreadable set, and after that day may convert them. match_cancellations then pairs
// cancelled trades over the whole statement, before trade_row maps what is left and the cursor's
// day cuts off older rows. Nodes are handles into the parsed document, which has to outlive them.
struct FlexError {
  int code;
  std::string_view sentence;
  bool retryable;
};

// A code listed here gets its own sentence in place of the service's message, and its flag decides
// whether the error can be retried. Listing a code also turns off the message check in transient,
// so adding a busy code here stops its polling unless POLL_AGAIN holds it too, as it does 1019.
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

// Codes the service answers while it is busy ("... Please try again
// shortly."): a statement poll that meets one waits and polls again, and a
// SendRequest that meets one is retried by the framework's backoff. 1001 is
// "Statement could not be generated at this time"; any other code whose
// message asks to try again shortly counts the same.
const std::set<int> POLL_AGAIN = {1001, 1019};

// The message is lowered first, so the phrase searched for has to stay in lower case.
bool asks_to_try_again(std::string_view message) {
  return ascii_lower(message).find("try again shortly") != std::string::npos;
}

// pugixml answers a missing child with an empty string, so an absent element and an empty one look
// the same to callers.
std::string child_text(const pugi::xml_node& node, const char* name) {
  return trim(node.child(name).child_value());
}

pugi::xml_document parse_reply(const std::string& body) {
  pugi::xml_document document;
  // A body that parses but holds no root element is refused too, so callers can use
  // document_element() without a null check.
  if (!document.load_buffer(body.data(), body.size()) || !document.document_element())
    throw ConnectorError(std::string(IBKR_NOT_XML_MESSAGE));
  // load_buffer works on its own copy of the body, so the document stays valid after the response
  // string is gone.
  return document;
}

std::optional<int> code_of(const pugi::xml_node& root) {
  const std::string text = child_text(root, "ErrorCode");
  // Nine digits at most keep std::stoi in range: 999999999 fits a 32-bit int, while ten digits
  // might overflow and throw.
  if (text.empty() || text.size() > 9) return std::nullopt;
  // Digits alone count, so a signed or mixed text such as "-1" or "10a" gives no code rather than
  // a partly read number.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoi(text);
}

bool known_code(const std::optional<int>& number) {
  // An absent or unreadable code counts as unknown, which lets transient fall back on the message
  // text.
  return number && std::any_of(std::begin(ERRORS), std::end(ERRORS), [&](const FlexError& e) { return e.code == *number; });
}

// Whether the reply is one of the service's busy answers. Codes of the table
// keep their own handling: a rate limit (1018) or heavy load (1009) waits
// for the framework's longer backoff rather than the 5 s poll.
bool transient(const pugi::xml_node& root) {
  const auto number = code_of(root);
  if (number && POLL_AGAIN.contains(*number)) return true;
  // With code 1018 and a message saying "try again shortly" this is false, because 1018 is in the
  // table; an unlisted 1099 with the same message is true.
  return !known_code(number) && asks_to_try_again(child_text(root, "ErrorMessage"));
}

// Looks the code up in the table first and builds the generic message for the rest. The raw code
// text goes into that message, so a code that is not a number still shows.
ConnectorError flex_error(const pugi::xml_node& root) {
  const std::string code = child_text(root, "ErrorCode");
  const auto number = code_of(root);
  for (const auto& known : ERRORS)
    if (number && known.code == *number) return ConnectorError(std::string(known.sentence), known.retryable);
  std::string text = replace_placeholder(IBKR_GENERIC_ERROR_MESSAGE, "{code}", code);
  // The service's message goes in last, so a "{code}" that happens to stand inside it is left as
  // it is.
  text = replace_placeholder(text, "{message}", child_text(root, "ErrorMessage"));
  // 1001 has no table row and ends here; transient makes it retryable, so running out of polls on
  // it can still be retried later.
  return ConnectorError(text, transient(root));
}

// Whether the statement address is the Flex service's own: https, one of
// its hosts, the default port, no user part.
bool flex_address(const std::string& url) {
  // The address comes out of a reply and the next request sends the token to it, so it is checked
  // before use. The scheme is matched in lower case as written.
  if (!url.starts_with("https://")) return false;
  const std::string rest = url.substr(8);
  const std::size_t end = rest.find_first_of("/?#");
  // The whole authority is compared, so a host followed by ":8443" or preceded by "user@" equals
  // no entry and is refused.
  const std::string authority = ascii_lower(rest.substr(0, end));
  for (std::string_view host : IBKR_FLEX_HOSTS)
    if (authority == host) return true;
  return false;
}

// `q` carries the query id in the SendRequest and the reference code in the statement request.
std::string with_query(const std::string& address, const std::string& token, const std::string& q) {
  const std::string query = platform::form_encode({{"t", token}, {"q", q}, {"v", std::string(IBKR_API_VERSION)}});
  // The service's own address may already have a query: "…?a=1" is continued with "&t=…", a bare
  // path with "?t=…".
  return address + (address.find('?') == std::string::npos ? "?" : "&") + query;
}

// Gives the magnitude as text, since the direction of a trade is held by its event type: "-2.0"
// becomes "2" and "-1.05" becomes "1.05". An empty value stays empty, which trade_row uses to
// choose its defaults.
std::string ibkr_number(std::string_view value) {
  std::string text = trim(value);
  std::size_t minus = 0;
  while (minus < text.size() && text[minus] == '-') ++minus;
  text.erase(0, minus);
  // Exactly ".0" is cut, so "1.50" and "100.00" keep their digits.
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}


// ------------------------------------------------------------ statement days

// The Flex query's date format is the user's choice: yyyyMMdd (the default),
// yyyy-MM-dd, dd-MMM-yy, or day and month with slashes in either order. A
// statement is read in one format, decided from every date it holds; slashed
// dates whose order no date settles, and forms of any other kind, refuse the
// fetch rather than guess.
class StatementDays {
 public:
  // Notes one date of the statement (a date-time keeps only its date part).
  void note(std::string_view value) {
    const std::string text = date_part(value);
    if (text.empty()) return;
    // These forms show their own order, so they add nothing to the day or month question.
    if (compact(text) || dashed(text) || month_named(text)) return;
    int first = 0, second = 0;
    if (!slashed(text, first, second)) {
      // The first unreadable value is kept whole, time included, as the example for the refusal.
      if (unknown_.empty()) unknown_ = trim(value);
      return;
    }
    if (slash_example_.empty()) slash_example_ = text;
    // No month is above 12, so 25/01/2025 proves day first and 01/25/2025 proves month first;
    // 03/04/2025 proves nothing.
    if (first > 12) day_first_ = true;
    if (second > 12) month_first_ = true;
  }

  // Refuses a statement whose dates cannot be read without a guess.
  void check() const {
    if (!unknown_.empty()) throw ConnectorError(replace_placeholder(IBKR_DATE_FORMAT_MESSAGE, "{example}", unknown_));
    // Equal flags mean either no proof (both false) or a contradiction (both true), and neither
    // leaves one order to read by. Without slashed dates the flags don't matter.
    if (!slash_example_.empty() && day_first_ == month_first_)
      throw ConnectorError(replace_placeholder(IBKR_DATE_ORDER_MESSAGE, "{example}", slash_example_));
  }

  // The day as YYYY-MM-DD; "" for an empty value.
  std::string day(std::string_view value) const {
    const std::string text = date_part(value);
    if (text.empty()) return "";
    // The first eight digits are the date, so "20250117" and "20250117093000" both give
    // "2025-01-17".
    if (compact(text)) return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2);
    if (dashed(text)) return text.substr(0, 10);
    if (month_named(text)) {
      const std::string month = ascii_upper(text.substr(3, 3));
      // "17-Jan-25" matches index 0 and gives "2025-01-17"; two-digit years are placed in the
      // 2000s.
      for (int m = 0; m < 12; ++m)
        if (month == MONTHS[m]) return "20" + text.substr(7, 2) + "-" + two(m + 1) + "-" + text.substr(0, 2);
    }
    int first = 0, second = 0;
    if (slashed(text, first, second)) {
      const std::size_t last = text.rfind('/');
      std::string year = text.substr(last + 1);
      if (year.size() == 2) year = "20" + year;
      // With month first, "1/7/25" has first 1 and second 7 and gives "2025-01-07"; with day first
      // the same text gives "2025-07-01".
      return year + "-" + two(day_first_ ? second : first) + "-" + two(day_first_ ? first : second);
    }
    // fetch notes each date that trade_row converts, so check refuses an unknown form before it
    // can come through here unchanged.
    return text;
  }

 private:
  static constexpr std::string_view MONTHS[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

  static std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }
  static bool digits_at(std::string_view text, std::size_t from, std::size_t count) {
    // A text too short for the range is a plain no, so callers may ask without measuring first.
    if (text.size() < from + count) return false;
    for (std::size_t i = from; i < from + count; ++i)
      if (text[i] < '0' || text[i] > '9') return false;
    return true;
  }
  // The part before the date-time separator (";", "," or a blank).
  static std::string date_part(std::string_view value) {
    const std::string text = trim(value);
    // "2025-01-17;09:30:00" is cut to "2025-01-17"; a value without a separator is taken whole.
    return trim(std::string_view(text).substr(0, std::min(text.find_first_of(";, "), text.size())));
  }
  // yyyyMMdd, alone or run into its time (yyyyMMddHHmmss).
  static bool compact(std::string_view t) { return digits_at(t, 0, 8) && digits_at(t, 0, t.size()); }
  static bool dashed(std::string_view t) {
    return t.size() == 10 && digits_at(t, 0, 4) && t[4] == '-' && digits_at(t, 5, 2) && t[7] == '-' &&
           digits_at(t, 8, 2);
  }
  static bool month_named(std::string_view t) {
    // The length test comes first because the fixed positions 2 and 6 are read straight after it.
    if (t.size() != 9 || !digits_at(t, 0, 2) || t[2] != '-' || t[6] != '-' || !digits_at(t, 7, 2)) return false;
    const std::string month = ascii_upper(t.substr(3, 3));
    return std::find(std::begin(MONTHS), std::end(MONTHS), month) != std::end(MONTHS);
  }
  static bool slashed(std::string_view t, int& first, int& second) {
    const std::size_t a = t.find('/');
    // Without a first slash the second search is skipped and b stays npos, which the next line
    // rejects together with a third slash.
    const std::size_t b = a == std::string_view::npos ? a : t.find('/', a + 1);
    if (b == std::string_view::npos || t.find('/', b + 1) != std::string_view::npos) return false;
    const std::string_view x = t.substr(0, a), y = t.substr(a + 1, b - a - 1), z = t.substr(b + 1);
    auto number = [](std::string_view part, std::size_t low, std::size_t high) {
      return part.size() >= low && part.size() <= high && digits_at(part, 0, part.size());
    };
    // The year must have two or four digits; the range 2 to 4 alone would let three through.
    if (!number(x, 1, 2) || !number(y, 1, 2) || !(z.size() == 2 || z.size() == 4) || !number(z, 2, 4)) return false;
    first = std::stoi(std::string(x));
    second = std::stoi(std::string(y));
    // Both parts may reach 31 because the order is still open here. A date such as 14/15/2025
    // passes, sets both flags in note and is refused by check.
    return first >= 1 && second >= 1 && first <= 31 && second <= 31;
  }

  // An empty string means that no such date was seen, so these two hold both the example and the
  // fact that one exists.
  std::string unknown_, slash_example_;
  bool day_first_ = false, month_first_ = false;
};

bool charged(const std::string& commission) {
  if (commission.empty()) return false;
  Decimal value;
  // A commission that is not a number counts as charged, so its currency still has to be known.
  if (Decimal::try_parse(commission, value) != Decimal::ParseStatus::ok) return true;
  return !value.is_zero();
}

// The trade's note codes ("A;O" → {A, O}).
std::set<std::string> note_codes(const pugi::xml_node& trade) {
  std::set<std::string> notes;
  const std::string all = trade.attribute("notes").value();
  std::size_t at = 0;
  // "A;O" is read in two rounds: 0 to 1 gives A, 2 to 3 gives O, then at is 4, past the size of 3,
  // and the loop ends.
  while (at <= all.size()) {
    const std::size_t end = std::min(all.find(';', at), all.size());
    std::string code = trim(std::string_view(all).substr(at, end - at));
    if (!code.empty()) notes.insert(code);
    at = end + 1;
  }
  return notes;
}

// Returns nothing for a trade that should leave no row. Kinds that have no supported event keep a
// row with an "unsupported_" type, so they stay visible on the page.
std::optional<HistoryRowMap> trade_row(const pugi::xml_node& trade, const StatementDays& days) {
  auto attr = [&](const char* name) { return std::string(trade.attribute(name).value()); };
  const std::string category = trim(attr("assetCategory"));
  const bool option = category == "OPT";
  const std::string side = ascii_upper(trim(attr("buySell")));
  const std::string open_close = ascii_upper(trim(attr("openCloseIndicator")));
  const std::string put_call = ascii_upper(trim(attr("putCall")));
  const std::set<std::string> notes = note_codes(trade);
  // The share side of an assignment is left out because the option trade with note A already gives
  // an assigned or called_away row; a second row would count the shares twice.
  if (category == "STK" && (notes.contains("A") || notes.contains("Ex"))) return std::nullopt;

  std::string type;
  if (!option) {
    type = side == "BUY" ? "buy_shares" : "unsupported_stock_sale";
  } else if (notes.contains("Ep")) {
    // The note codes are tested before side and open/close, since an expired or assigned short
    // booked as a closing BUY would otherwise read as buy_to_close.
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
  row["event_date"] = days.day(attr("tradeDate"));
  row["quantity"] = ibkr_number(attr("quantity"));
  row["price"] = ibkr_number(attr("tradePrice"));
  const std::string commission = ibkr_number(attr("ibCommission"));
  row["fees"] = commission.empty() ? "0" : commission;
  row["option_type"] = option ? (put_call == "C" ? "call" : put_call == "P" ? "put" : "") : "";
  row["strike"] = option ? ibkr_number(attr("strike")) : "";
  row["expiry"] = option ? days.day(attr("expiry")) : "";
  const std::string multiplier = ibkr_number(attr("multiplier"));
  // A multiplier from the statement wins; without one an option counts 100 and shares 1.
  row["multiplier"] = !multiplier.empty() ? multiplier : option ? "100" : "1";
  row["option_ref"] = option ? attr("symbol") : "";
  row["leg_group_id"] = "";

  const std::string currency = ascii_upper(trim(attr("currency")));
  const std::string fee_currency = ascii_upper(trim(attr("ibCommissionCurrency")));
  const bool fee_charged = charged(commission);
  // A currency that can't be told leaves the field empty. The fee's currency matters only when a
  // fee was charged, so a zero commission without one does no harm.
  if (currency.empty() || (fee_charged && fee_currency.empty())) {
    row["currency"] = "";
  } else if (fee_charged && fee_currency != currency) {
    // The smaller code comes first, so a USD trade with a EUR fee and a EUR trade with a USD fee
    // both give "EUR/USD".
    row["currency"] = std::min(currency, fee_currency) + "/" + std::max(currency, fee_currency);
  } else {
    row["currency"] = currency;
  }
  return row;
}

// A cancellation (note "Ca") undoes the trade it names: by `origTradeID`
// when the statement sends it, else the earliest trade of the same contract
// with the opposite quantity at the same price. Both leave the page; a
// cancellation whose trade is not in the statement, or whose trade was
// recorded by an earlier import (before the cursor's day), stays as a row the
// preview stops.
struct Cancellations {
  // The keys are pugixml's node addresses: two trades with equal attributes stay apart, and a key
  // means something only while the statement's document is alive.
  std::set<const void*> dropped;   // trades that leave the page
  std::set<const void*> unmatched; // cancellations that stay as a row
};

Cancellations match_cancellations(const std::vector<pugi::xml_node>& trades, const StatementDays& days,
                                  const std::string& through) {
  auto attr = [](const pugi::xml_node& trade, const char* name) { return trim(trade.attribute(name).value()); };
  auto id_of = [&](const pugi::xml_node& trade) { return trade.internal_object(); };
  Cancellations out;
  // Trades already taken by a cancellation, so that two equal cancellations undo two equal trades
  // rather than the same one twice.
  std::set<const void*> used;
  for (const auto& cancel : trades) {
    if (!note_codes(cancel).contains("Ca")) continue;
    const pugi::xml_node* original = nullptr;
    const std::string named = attr(cancel, "origTradeID");
    for (const auto& trade : trades) {
      // A cancellation can match neither itself nor another cancellation.
      if (id_of(trade) == id_of(cancel) || used.contains(id_of(trade)) || note_codes(trade).contains("Ca")) continue;
      bool same;
      if (!named.empty()) {
        same = attr(trade, "tradeID") == named;
      } else {
        Decimal a, b;
        // Quantities are opposite when they sum to zero, as 2 and -2 do. Zero is excluded because
        // 0 and 0 would pass the same test.
        same = attr(trade, "symbol") == attr(cancel, "symbol") &&
               attr(trade, "tradePrice") == attr(cancel, "tradePrice") &&
               Decimal::try_parse(attr(trade, "quantity"), a) == Decimal::ParseStatus::ok &&
               Decimal::try_parse(attr(cancel, "quantity"), b) == Decimal::ParseStatus::ok && !a.is_zero() &&
               (a + b).is_zero();
      }
      if (same) {
        original = &trade;
        break;
      }
    }
    // YYYY-MM-DD texts sort by date, so a plain comparison works. A trade on the cursor's own day
    // is not earlier and can still be paired, as fetch reads that day again.
    const bool earlier_import =
        original && !through.empty() && days.day(original->attribute("tradeDate").value()) < through;
    if (!original || earlier_import) {
      out.unmatched.insert(id_of(cancel));
      continue;
    }
    used.insert(id_of(*original));
    out.dropped.insert(id_of(*original));
    out.dropped.insert(id_of(cancel));
  }
  return out;
}

// Walks depth first, so trades come out in document order, the order by which match_cancellations
// takes the first fit.
void collect_trades(const pugi::xml_node& node, std::vector<pugi::xml_node>& out) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string_view(child.name()) == "Trade") out.push_back(child);
    collect_trades(child, out);
  }
}

}  // namespace

ConnectorPage IbkrFlexConnector::fetch(const Credentials& credentials, const Json& cursor, Transport& transport, const platform::Env&) const {
  const std::string& token = credentials.at("token");
  const std::string send_address = std::string(IBKR_FLEX_ORIGIN) + std::string(IBKR_SEND_REQUEST_PATH);
  const HeaderList headers{user_agent_header()};
  const pugi::xml_document sent =
      parse_reply(transport.request("GET", with_query(send_address, token, credentials.at("query_id")), headers));
  const pugi::xml_node root = sent.document_element();
  // A busy answer here is thrown as well; waiting in place is done for statement polls alone.
  if (child_text(root, "Status") != "Success") throw flex_error(root);
  const std::string reference = child_text(root, "ReferenceCode");
  std::string address = child_text(root, "Url");
  if (address.empty()) address = std::string(IBKR_FLEX_ORIGIN) + std::string(IBKR_GET_STATEMENT_PATH);
  // This has to come before the next line, which puts the token into the address.
  if (reference.empty() || !flex_address(address)) throw ConnectorError(std::string(IBKR_NO_REFERENCE_MESSAGE));
  const std::string statement_request = with_query(address, token, reference);

  for (int poll = 1;; ++poll) {
    const pugi::xml_document reply = parse_reply(transport.request("GET", statement_request, headers));
    const pugi::xml_node statement = reply.document_element();
    if (std::string_view(statement.name()) == "FlexQueryResponse") {
      std::vector<pugi::xml_node> trades;
      collect_trades(statement, trades);
      StatementDays days;
      // The statement's own dates can settle the order when its trades can't: trades on 03/04/2025
      // are ambiguous, but a toDate of 03/31/2025 proves month first.
      for (pugi::xml_node part : statement.child("FlexStatements").children("FlexStatement")) {
        days.note(part.attribute("fromDate").value());
        days.note(part.attribute("toDate").value());
        days.note(part.attribute("whenGenerated").value());
      }
      for (const auto& trade : trades) {
        days.note(trade.attribute("tradeDate").value());
        // trade_row converts the expiry of options alone, so an odd value on another kind of trade
        // does not refuse the statement.
        if (trim(trade.attribute("assetCategory").value()) == "OPT") days.note(trade.attribute("expiry").value());
      }
      days.check();
      ConnectorPage page;
      const std::string through = cursor_day(cursor);
      // Matching sees trades from before the cursor's day too; filtering first would hide that a
      // cancelled trade belongs to an earlier import.
      const Cancellations cancellations = match_cancellations(trades, days, through);
      std::vector<OrderedRow> rows;
      for (const auto& trade : trades) {
        if (cancellations.dropped.contains(trade.internal_object())) continue;
        auto row = trade_row(trade, days);
        if (!row) continue;
        if (cancellations.unmatched.contains(trade.internal_object())) (*row)["event_type"] = "unsupported_trade_cancellation";
        // The cursor's day itself is kept, so its trades are fetched again.
        if (!through.empty() && row->at("event_date") < through) continue;
        // The fills of one order share its IB order id.
        std::string order = trim(trade.attribute("ibOrderID").value());
        if (order.empty()) order = trim(trade.attribute("orderID").value());
        rows.push_back({std::move(*row), order});
      }
      page.rows = settle_openings(std::move(rows));
      page.next_cursor = next_cursor_of(page.rows, cursor);
      return page;
    }
    // The last allowed poll throws instead of pausing: with a limit of 3, polls 1 and 2 wait and a
    // busy third ends the fetch with a retryable error.
    if (!transient(statement) || poll >= IBKR_POLL_ATTEMPTS) throw flex_error(statement);
    // A sleep_ that is set replaces the transport's pause.
    if (sleep_) sleep_(IBKR_POLL_DELAY);
    else transport.pause(IBKR_POLL_DELAY);
  }
}

}  // namespace marrowkit::connectors
