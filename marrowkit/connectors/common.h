#pragma once
// Helpers the JSON connectors share: OCC option symbols, plain decimal text,
// hashed event ids, history rows, positions and the wheel event of a fill
// that carries no open or close flag. Pure functions; any thread may call them.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/connectors/connector.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/json_io.h"

namespace marrowkit::connectors {

struct OccSymbol {
  std::string root;
  std::string expiry;       // 20YY-MM-DD (not checked as a calendar day)
  std::string option_type;  // "call" or "put"
  std::string strike;       // the 8 digits / 1000, as number_text
  std::string option_ref;   // root, date, letter and digits without blanks
};

// The symbol trimmed and upper-cased, read as a whole: a root of 1 to 6
// characters (a letter, then letters, digits or dots), optional blanks, six
// date digits, C or P, eight strike digits. Nothing otherwise.
std::optional<OccSymbol> parse_occ(std::string_view symbol);

// The value's text trimmed, read as a decimal, made absolute and written
// plainly without exponent or trailing zeros (-2.0 → 2, 1E+2 → 100); text
// that is not a decimal gives "". A JSON value is read from its text (a
// number from its shortest round-trip form; null → "").
std::string number_text(std::string_view value);
std::string number_text(const Json& value);

// "<prefix>-" and the first 16 hex digits of SHA-256 over the parts joined by "|".
std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts);

HistoryRowMap history_row(std::string_view event_id, std::string_view account_id, std::string_view broker,
                          std::string_view event_type, std::string_view event_date, std::string_view symbol,
                          const std::string& quantity, const std::string& price, const std::string& fees = "0",
                          std::string_view currency = US_DOLLARS);

// buy_shares, unsupported_stock_sale, buy_to_close, sell_call or sell_put.
std::string trade_kind(bool option, std::string_view put_call, std::string_view side);

BrokerPosition position(std::string_view symbol, std::string quantity, std::string cost_basis,
                        std::string asset_class);

// The first 10 characters (the day of an ISO timestamp).
std::string first10(std::string_view text);

// A broker's own sentences for a refused request and a body that is not
// JSON; an empty sentence leaves that status's transport error as it is.
struct Refusals {
  std::string_view unauthorized, forbidden, not_json;
};
// The body parsed as JSON; ConnectorError(not_json) otherwise.
Json parse_reply(const std::string& body, std::string_view not_json);
// One request; a 401 or 403 becomes the broker's sentence (not retryable),
// any other failure passes as it is; the body is parsed as JSON.
Json request_json(Transport& transport, const std::string& method, const std::string& url, const HeaderList& headers,
                  const Refusals& refusals, const std::string& body = {});
inline Json get_json(Transport& transport, const std::string& url, const HeaderList& headers,
                     const Refusals& refusals) {
  return request_json(transport, "GET", url, headers, refusals);
}

// Members of brokers' answers, one or down a path of keys, are read with
// core/json_fields.h (text_or_value_text, object_or_empty, member_at, ...).

// Sorts rows by (event_date, event_id) as text.
void sort_by_day_and_id(std::vector<HistoryRowMap>& rows);
// The maps in a list (non-maps skipped); none for anything but a list.
std::vector<const JsonObject*> maps_in(const Json* list);

// A broker's number read as a decimal: text as written, a JSON number only
// when finite (core::finite_number) through its shortest text. Nothing for
// absent, null or anything unreadable.
std::optional<Decimal> decimal_of(const Json* value);
// decimal_of, 0 when there is none.
Decimal decimal_or_zero(const Json* value);
// number_text of the value with "-" before it when negative.
std::string signed_text(const Decimal& value);

// Whole days from `from` to `to` (both YYYY-MM-DD); nothing when either is
// not a calendar day.
std::optional<int> days_between(const std::string& from, const std::string& to);

// The sentence of a fetch that stopped at its page limit with the history
// read from `from` to `to` (rows of `to` left for the next fetch, which
// starts there): how many events it brings and about how many more fetches
// reach today (the day of `now`) at the pace of this one.
std::string more_remains_note(std::string_view name, std::size_t events, const std::string& from,
                              const std::string& to, platform::SysTime now);

// A page row with the broker's order it was filled on ("" when the broker
// names none).
struct OrderedRow {
  HistoryRowMap row;
  std::string order;
};

// The openings of a page as the wheel records them, rows in replay order:
// - the fills of one order that open one contract become one row: the first
//   fill's id and day, contracts summed, the price weighted by contracts
//   (to 4 places, half up), fees summed;
// - an opening of a contract that this page opened before on another order
//   gets its own reference, "<reference>-2", "-3", …;
// - a closing row (bought back, expired, assigned, called away) of such a
//   contract names the references it closes, oldest opening first; one that
//   closes more than the oldest holds is split, the later parts with ids
//   "<id>-2", "-3", …; what no opening of this page holds keeps the plain
//   reference (an opening of an earlier fetch).
std::vector<HistoryRowMap> settle_openings(std::vector<OrderedRow> rows);

// "Basic " and the Base64 of the UTF-8 text "<user>:<secret>".
std::string basic_authorization(std::string_view user, std::string_view secret);

}  // namespace marrowkit::connectors
