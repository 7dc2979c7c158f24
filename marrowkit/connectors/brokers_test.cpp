// Alpaca, IBKR Flex and Tradier against recorded replies in each broker's
// wire format: the exact addresses asked, paging, the rows made, and the
// broker's refusals.

#include "marrowkit/connectors/brokers.h"

#include <chrono>
#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include "marrowkit/connectors/common.h"
#include "marrowkit/connectors/messages.h"
#include "tests/support/recorded_transport.h"
#include "tests/support/scripted_transport.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::connectors {
namespace {

// The address of a first page when there is no cursor. The replies are keyed by method and full
// address, so the order of the parameters and the %2C between activity types must match what the
// connector builds. Tests with a cursor or a later page append "&after=" and then "&page_token="
// to it.
const std::string ALPACA_ACTIVITIES =
    "https://api.alpaca.markets/v2/account/activities?activity_types=FILL%2COPEXP%2COPASN&direction=asc&page_size=100";

// Builds one page of `count` put sales with consecutive ids from "act<first>". The ids make the
// next page token predictable: activities(100) ends with act99, and activities(99, 100) carries on
// from act100. The fills name no order, and the test that uses them expects one row for each.
std::string activities(int count, int first = 0) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    out += R"({"id":"act)" + std::to_string(first + i) +
           R"(","activity_type":"FILL","transaction_time":"2025-03-05T10:00:00Z","symbol":"AAPL250117P00150000",)"
           R"("side":"sell_short","qty":"1","price":"2.5"})";
  }
  return out + "]";
}

// Only a ConnectorError is turned into text; an exception of another type escapes and fails the
// test. A call that returns normally gives "(no error)", so a missing refusal shows up as a plain
// mismatch against the expected sentence.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ConnectorError& error) {
    return error.what();
  }
  return "(no error)";
}

// A page of 100 is full, so the connector has to ask again with the last id it saw. The second
// page holds 99, which is short and ends the paging: 100 + 99 = 199 rows from three requests, the
// positions and two pages.
TEST(AlpacaConnector, AsksFromTheCursorAndPagesByTheLastId) {
  RecordedTransport transport;
  // The cursor's day is sent as midnight UTC with its colons encoded, so fills made during that
  // day are asked for again and a day that was only partly read is not lost.
  const std::string base = ALPACA_ACTIVITIES + "&after=2025-03-04T00%3A00%3A00Z";
  // The positions reply is an object where a list is the usual shape. The fetch must take it as no
  // positions and still go on to the activities.
  transport.responses[{"GET", "https://paper-api.alpaca.markets/v2/positions"}] = "{}";
  // Cuts the live origin off the front and puts the paper one in its place, so path and query stay
  // the same for both accounts. A request to the live host would find no recorded reply under
  // these keys.
  const std::string paper = "https://paper-api.alpaca.markets" + base.substr(std::string("https://api.alpaca.markets").size());
  transport.responses[{"GET", paper}] = activities(100);
  transport.responses[{"GET", paper + "&page_token=act99"}] = activities(99, 100);
  const ConnectorPage page = AlpacaConnector(true).fetch({{"key_id", "KID"}, {"secret_key", "SEC"}},
                                                         JsonObject{{"through", "2025-03-04"}}, transport, platform::system_env());
  ASSERT_EQ(page.rows.size(), 199u);
  EXPECT_EQ(page.rows[0].at("event_type"), "sell_put");
  EXPECT_EQ(page.rows[0].at("account_id"), "alpaca_paper");
  EXPECT_EQ(page.rows[0].at("option_ref"), "AAPL250117P00150000");
  // The cursor moves from the day asked for to the day of the last fill read, from 2025-03-04 to
  // 2025-03-05.
  EXPECT_EQ(page.next_cursor.at("through"), Json("2025-03-05"));
  const auto calls = transport.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].headers, (HeaderList{{"APCA-API-KEY-ID", "KID"}, {"APCA-API-SECRET-KEY", "SEC"}}));
  EXPECT_TRUE(page.positions.empty());
}

// Covers how single activities become event types, then how failures of the service become
// sentences. The connector is built with `false` here, so the live origin is the one asked.
TEST(AlpacaConnector, MapsActivitiesAndRefusals) {
  RecordedTransport transport;
  transport.responses[{"GET", "https://api.alpaca.markets/v2/positions"}] = "[]";
  // Ids 1 to 4 each make a row: an expiration whose symbol is no option contract, an assignment of
  // a call (its type in lower case), a buy of a put, and a sale of shares. The dividend and the
  // bare string make none. The ids are JSON numbers here and must come out as text.
  transport.responses[{"GET", ALPACA_ACTIVITIES}] = R"([
    {"id":1,"activity_type":"OPEXP","date":"2025-01-17","symbol":"MSFT","qty":"1"},
    {"id":2,"activity_type":"opasn","date":"2025-01-17","symbol":"AAPL250117C00150000","qty":"1"},
    {"id":3,"activity_type":"FILL","transaction_time":"2025-01-10T10:00:00Z","symbol":"AAPL250117P00150000","side":"buy","qty":"1","price":"1"},
    {"id":4,"activity_type":"FILL","transaction_time":"2025-01-11T10:00:00Z","symbol":"AAPL","side":"sell","qty":"100","price":"150"},
    {"id":5,"activity_type":"DIV","date":"2025-01-12"}, "junk"])";
  const ConnectorPage page = AlpacaConnector(false).fetch({{"key_id", "k"}, {"secret_key", "s"}}, nullptr, transport, platform::system_env());
  std::vector<std::string> types;
  for (const auto& row : page.rows) types.push_back(row.at("event_type"));
  // Activities that cannot be mapped are kept under an "unsupported_" type instead of being
  // dropped, so they remain visible in the page. The order is that of the reply, although ids 3
  // and 4 carry earlier dates than ids 1 and 2.
  EXPECT_EQ(types, (std::vector<std::string>{"unsupported_opexp", "called_away", "buy_to_close", "unsupported_stock_sale"}));
  EXPECT_EQ(page.rows[0].at("event_id"), "1");

  // Fails every request in one chosen way. Status 0 stands for a reply that arrives but is not
  // JSON; any other status throws as a transport would, with the generic sentence and the status
  // attached, from which the connector can pick its own wording.
  struct FailingTransport : Transport {
    int status;
    explicit FailingTransport(int s) : status(s) {}
    std::string request(const std::string&, const std::string&, const HeaderList&, const std::string&) override {
      if (status == 0) return "not json";
      throw ConnectorError(service_answered_message(status), status >= 500, std::nullopt, status);
    }
    const platform::Clock& clock() const override { return platform::system_clock(); }
  };
  // 401 and 403 must be replaced by Alpaca's own sentences and the unreadable body by a third,
  // while 503 keeps the generic sentence the transport threw.
  for (auto [status, sentence] : std::vector<std::pair<int, std::string_view>>{
           {401, ALPACA_REFUSED_401}, {403, ALPACA_REFUSED_403}, {0, ALPACA_NOT_JSON_MESSAGE},
           {503, "The service answered 503."}}) {
    FailingTransport failing(status);
    EXPECT_EQ(error_of([&] { AlpacaConnector(false).fetch({{"key_id", "k"}, {"secret_key", "s"}}, nullptr, failing, platform::system_env()); }),
              sentence);
  }
}

// An Alpaca stand-in holding `count` share fills, 50 a day from 2024-01-01,
// answering /v2/account/activities oldest first: `after` (exclusive) and
// `page_token` (the id after which to go on), 100 a page.
struct AlpacaHistory {
  int count;
  std::map<std::string, int> served;  // activity id → times sent
  // Fifty consecutive numbers share a day: 0 to 49 give 2024-01-01, 50 gives 2024-01-02, and 11999
  // gives 2024-08-27, 239 days after the start. The buffer holds the ten characters of the date
  // and the closing zero. Zero padding makes the text sort in date order, which the filter on
  // `after` relies on.
  static std::string day_of(int i) {
    const auto day = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1) + std::chrono::days(i / 50);
    const std::chrono::year_month_day ymd(day);
    char text[11];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return text;
  }
  // Finds "&key=" and returns the still encoded value up to the next "&". The added 2 steps over
  // the "&" and the "=". For the last parameter the second find gives npos, and substr cuts the
  // oversized length at the end of the address. The first parameter, which follows "?", would not
  // be found.
  static std::string param(const std::string& url, const std::string& key) {
    const auto at = url.find("&" + key + "=");
    if (at == std::string::npos) return "";
    const auto from = at + key.size() + 2;
    return url.substr(from, url.find('&', from) - from);
  }
  // The lambda holds `this` to reach `count` and `served`, so the object has to stay where it was
  // made: a copy would carry a function that still points at the first one.
  testing::ScriptedTransport transport{[this](const testing::ScriptedTransport::Call& call) {
    if (call.url.ends_with("/v2/positions")) return testing::ScriptedTransport::Answer{200, "[]"};
    std::string after = param(call.url, "after");  // 2024-03-01T00%3A00%3A00Z
    // Keeps the day alone, "2024-03-01" from the encoded timestamp. With no `after` the text is
    // empty, and substr(0, 10) of an empty string is just empty again.
    after = after.substr(0, 10);
    const std::string token = param(call.url, "page_token");
    // Skips the days before `after` but keeps that day itself: the parameter names midnight and
    // the fills happen at 15:00, so they lie after it.
    int i = 0;
    while (i < count && !after.empty() && day_of(i) < after) ++i;
    // A token names the last fill sent, so "f99" goes on at 100. It replaces the position found
    // from `after`, which the first page has already honoured.
    if (!token.empty()) i = std::stoi(token.substr(1)) + 1;
    std::string out = "[";
    // Sends at most 100 fills, and an empty list once `i` has reached `count`, which ends the
    // paging when the history fills its last page exactly. Every fill names its own order, so no
    // two of them belong together.
    for (int n = 0; n < 100 && i < count; ++n, ++i) {
      if (n) out += ",";
      const std::string id = "f" + std::to_string(i);
      ++served[id];
      out += R"({"id":")" + id + R"(","activity_type":"FILL","transaction_time":")" + day_of(i) +
             R"(T15:00:00Z","symbol":"MSFT","side":"buy","qty":"1","price":"300","order_id":"o)" + std::to_string(i) +
             "\"}";
    }
    return testing::ScriptedTransport::Answer{200, out + "]"};
  }};
};

// The first fetch reads fills 0 to 4999 and gives up the fifty of its last day, leaving 4,950
// rows. The second starts again at 4950, reads to 9949 and gives up 9900 to 9949. The third starts
// at 9900 and reaches the end with 2,100 rows.
TEST(AlpacaConnector, ALongHistoryComesInWholeOverSuccessiveFetches) {
  // 12,000 fills: more than one fetch reads (50 pages of 100). Each fetch
  // stops without an error, leaves its last (maybe partly read) day to the
  // next one and says that more remains.
  AlpacaHistory broker{12000, {}};
  Json cursor = nullptr;
  std::map<std::string, int> staged;
  int fetches = 0;
  // The bound of ten only keeps a cursor that never advances from looping for ever; the normal way
  // out is the break on a page without notes.
  for (; fetches < 10; ++fetches) {
    const ConnectorPage page = AlpacaConnector(false).fetch({{"key_id", "k"}, {"secret_key", "s"}}, cursor, broker.transport, platform::system_env());
    // Counts how often each id is handed over across all fetches, so both a gap and an overlap
    // between two fetches can be seen afterwards.
    for (const auto& row : page.rows) ++staged[row.at("event_id")];
    const bool more = !page.notes.empty();
    if (more) {
      EXPECT_NE(page.notes[0].find("Alpaca holds more history than one fetch reads."), std::string::npos);
      EXPECT_NE(page.notes[0].find("more fetch"), std::string::npos) << page.notes[0];
    }
    cursor = page.next_cursor;  // as a confirmation stores it
    if (!more) break;
  }
  // The break comes before the increment, so 2 means that the third fetch was the last.
  EXPECT_EQ(fetches, 2);  // 4,950 + 4,950 + 2,100
  ASSERT_EQ(staged.size(), 12000u);
  // Each id exactly once shows that the day given up by one fetch was truly left out of its rows.
  // Had it been kept, the fifty fills of that day would have come in twice.
  for (const auto& [id, times] : staged) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(cursor.at("through"), Json(AlpacaHistory::day_of(11999)));

  // A page limit reached within one day cannot move on: that fetch refuses.
  testing::ScriptedTransport one_day([](const testing::ScriptedTransport::Call& call) {
    if (call.url.ends_with("/v2/positions")) return testing::ScriptedTransport::Answer{200, "[]"};
    std::string out = "[";
    // Every request for activities gets the same full page whatever token it carries, so the page
    // limit is reached with all fills on 2025-01-02. Giving up the last day would leave no rows
    // and put the next fetch back at the same place.
    for (int n = 0; n < 100; ++n)
      out += std::string(n ? "," : "") + R"({"id":"x)" + std::to_string(n) +
             R"(","activity_type":"FILL","transaction_time":"2025-01-02T15:00:00Z","symbol":"MSFT","side":"buy","qty":"1","price":"1"})";
    return testing::ScriptedTransport::Answer{200, out + "]"};
  });
  EXPECT_EQ(error_of([&] { AlpacaConnector(false).fetch({{"key_id", "k"}, {"secret_key", "s"}}, nullptr, one_day, platform::system_env()); }),
            page_limit_message("Alpaca"));
}

// Order A sold 1 at 2.00 and 2 at 2.30, which is 6.60 over 3, so one row of 3 at 2.2 under the
// first fill's id. Order B opens the same contract again and gets the suffix "-2". The buy of 4
// then closes the oldest opening first, 3 of it, and the remaining 1 goes to the second.
TEST(AlpacaConnector, SplitFillsAreOneOpeningAndASecondOpeningGetsItsOwnReference) {
  RecordedTransport transport;
  transport.responses[{"GET", "https://api.alpaca.markets/v2/positions"}] = "[]";
  transport.responses[{"GET", ALPACA_ACTIVITIES}] = R"([
    {"id":"f1","order_id":"A","activity_type":"FILL","transaction_time":"2025-01-02T15:00:00Z","symbol":"AAPL250117P00150000","side":"sell_short","qty":"1","price":"2.00"},
    {"id":"f2","order_id":"A","activity_type":"FILL","transaction_time":"2025-01-02T15:00:01Z","symbol":"AAPL250117P00150000","side":"sell_short","qty":"2","price":"2.30"},
    {"id":"f3","order_id":"B","activity_type":"FILL","transaction_time":"2025-01-03T15:00:00Z","symbol":"AAPL250117P00150000","side":"sell_short","qty":"1","price":"1.90"},
    {"id":"f4","order_id":"C","activity_type":"FILL","transaction_time":"2025-01-06T15:00:00Z","symbol":"AAPL250117P00150000","side":"buy","qty":"4","price":"1.00"}])";
  const ConnectorPage page = AlpacaConnector(false).fetch({{"key_id", "k"}, {"secret_key", "s"}}, nullptr, transport, platform::system_env());
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : page.rows)
    rows.push_back({row.at("event_id"), row.at("event_type"), row.at("quantity"), row.at("price"), row.at("option_ref")});
  // One fill that closes two openings becomes two rows, and the second needs an id of its own,
  // "f4-2". Each closing row carries the reference of the opening it closes, and the quantities 3
  // and 1 add up to the 4 bought.
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                      {"f1", "sell_put", "3", "2.2", "AAPL250117P00150000"},
                      {"f3", "sell_put", "1", "1.9", "AAPL250117P00150000-2"},
                      {"f4", "buy_to_close", "3", "1", "AAPL250117P00150000"},
                      {"f4-2", "buy_to_close", "1", "1", "AAPL250117P00150000-2"}}));
}

// ------------------------------------------------------------------ IBKR

const std::string SEND =
    "https://ndcdyn.interactivebrokers.com/AccountManagement/FlexWebService/SendRequest?t=tok123456&q=987&v=3";
// The poll puts the reference code of the SendRequest answer in `q`, where the first request had
// the query id. REF1 here must therefore agree with send_reply, and the token with FLEX_KEYS.
const std::string STATEMENT =
    "https://ndcdyn.interactivebrokers.com/AccountManagement/FlexWebService/GetStatement?t=tok123456&q=REF1&v=3";

// A successful SendRequest answer. The address to poll is a parameter so that the refusal tests
// can have the service name another place; the default is the one STATEMENT is built on.
std::string send_reply(std::string_view url = "https://ndcdyn.interactivebrokers.com/AccountManagement/FlexWebService/GetStatement") {
  return "<FlexStatementResponse timestamp='x'><Status>Success</Status><ReferenceCode>REF1</ReferenceCode><Url>" +
         std::string(url) + "</Url></FlexStatementResponse>";
}

// Five trades, each with a point: t1 opens a short put; t2 closes it at price 0 with note "A" and
// a time after its date; t3 is the share side of that assignment; t4 buys an option to open and
// pays commission in another currency; the last has a transactionID but no tradeID, and a
// commission that names no currency.
const std::string FLEX_STATEMENT = R"(<FlexQueryResponse queryName="q" type="AF"><FlexStatements count="1">
<FlexStatement accountId="U1"><Trades>
<Trade accountId="U1" assetCategory="OPT" symbol="AAPL  250117P00150000" underlyingSymbol="AAPL" tradeID="t1"
  tradeDate="20250110" quantity="-1" tradePrice="2.50" ibCommission="-1.0" ibCommissionCurrency="USD" currency="USD"
  putCall="P" strike="150" expiry="20250117" multiplier="100" buySell="SELL" openCloseIndicator="O" notes=""/>
<Trade accountId="U1" assetCategory="OPT" symbol="AAPL  250117P00150000" underlyingSymbol="AAPL" tradeID="t2"
  tradeDate="20250117;160000" quantity="1" tradePrice="0" ibCommission="0" currency="USD" putCall="P" strike="150"
  expiry="20250117" buySell="BUY" openCloseIndicator="C" notes="A"/>
<Trade accountId="U1" assetCategory="STK" symbol="AAPL" tradeID="t3" tradeDate="20250117" quantity="100"
  tradePrice="150" ibCommission="0" currency="USD" buySell="BUY" notes="A"/>
<Trade accountId="U1" assetCategory="OPT" symbol="MSFT  250221C00400000" underlyingSymbol="MSFT" tradeID="t4"
  tradeDate="20250109" quantity="1" tradePrice="3" ibCommission="-1" ibCommissionCurrency="EUR" currency="USD"
  putCall="C" buySell="BUY" openCloseIndicator="O"/>
<Trade accountId="U1" assetCategory="STK" symbol="MSFT" transactionID="x5" tradeDate="20250112" quantity="10"
  tradePrice="400" ibCommission="-1" currency="USD" buySell="BUY"/>
</Trades></FlexStatement></FlexStatements></FlexQueryResponse>)";

// The service's answer while a statement is still being made, with the code left to the caller.
// The text asks to try again shortly, as the real busy answers further down do.
std::string flex_warning(int code) {
  return "<FlexStatementResponse><Status>Warn</Status><ErrorCode>" + std::to_string(code) +
         "</ErrorCode><ErrorMessage>Please try again shortly.</ErrorMessage></FlexStatementResponse>";
}

// Answers each poll from the list in turn.
struct PollingTransport : RecordedTransport {
  std::vector<std::string> polls;
  std::size_t next = 0;
  std::string request(const std::string& method, const std::string& url, const HeaderList& headers,
                      const std::string& body) override {
    // Only the exact statement address takes the next reply. It is stored as the recorded response
    // and then served by the base class, so polls go through the same path as other requests and
    // appear in calls().
    if (url == STATEMENT) {
      // Once the list is used up its last entry repeats, so a single busy reply means busy for
      // ever. The list must not be empty: size() - 1 would wrap round and the index would fall
      // outside the vector.
      RecordedTransport::responses[{method, url}] = polls[std::min(next++, polls.size() - 1)];
    }
    return RecordedTransport::request(method, url, headers, body);
  }
};

// These values appear in SEND as `t` and `q`; changing one means changing the recorded addresses
// too.
const Credentials FLEX_KEYS{{"token", "tok123456"}, {"query_id", "987"}};

// Both fills carry order 900, so they make one row under the first trade's id: 1 at 2.00 and 3 at
// 2.40 are 9.20 over 4, a price of 2.3. The commissions of -0.5 each add up to a fee of 1, with
// the sign turned.
TEST(IbkrFlexConnector, TheFillsOfOneOrderAreOneOpening) {
  PollingTransport transport;
  transport.responses[{"GET", SEND}] = send_reply();
  const std::string trade =
      R"(<Trade accountId="U1" assetCategory="OPT" symbol="AAPL  250117P00150000" underlyingSymbol="AAPL" )"
      R"(tradeDate="20250110" ibCommission="-0.5" ibCommissionCurrency="USD" currency="USD" putCall="P" strike="150" )"
      R"(expiry="20250117" multiplier="100" buySell="SELL" openCloseIndicator="O" notes="P" )";
  transport.polls = {R"(<FlexQueryResponse queryName="q" type="AF"><FlexStatements count="1"><FlexStatement accountId="U1"><Trades>)" +
                     trade + R"(tradeID="p1" ibOrderID="900" quantity="-1" tradePrice="2.00"/>)" +
                     trade + R"(tradeID="p2" ibOrderID="900" quantity="-3" tradePrice="2.40"/>)" +
                     "</Trades></FlexStatement></FlexStatements></FlexQueryResponse>"};
  // The empty sleep keeps the test from waiting; without one the connector would use the
  // transport's pauses.
  IbkrFlexConnector connector([](double) {});
  const ConnectorPage page = connector.fetch(FLEX_KEYS, nullptr, transport, platform::system_env());
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].at("event_id"), "p1");
  EXPECT_EQ(page.rows[0].at("quantity"), "4");
  EXPECT_EQ(page.rows[0].at("price"), "2.3");
  EXPECT_EQ(page.rows[0].at("fees"), "1");
}

// Two busy answers and then the statement: the connector pauses once after each busy answer and
// not after the good one, hence two waits of five seconds. The cursor's own day is included, so
// t1, dated 2025-01-10, stays while t4 of the day before goes.
TEST(IbkrFlexConnector, PollsWhileTheStatementIsMadeAndReadsItsTrades) {
  PollingTransport transport;
  transport.responses[{"GET", SEND}] = send_reply();
  transport.polls = {flex_warning(1019), flex_warning(1019), FLEX_STATEMENT};
  std::vector<double> waits;
  IbkrFlexConnector connector([&](double s) { waits.push_back(s); });
  const ConnectorPage page = connector.fetch(FLEX_KEYS, JsonObject{{"through", "2025-01-10"}}, transport, platform::system_env());
  EXPECT_EQ(waits, (std::vector<double>{5, 5}));
  ASSERT_EQ(page.rows.size(), 3u);  // t4 (before the cursor) dropped, t3 is the share leg of t2
  const auto& sold = page.rows[0];
  EXPECT_EQ(sold.at("event_type"), "sell_put");
  EXPECT_EQ(sold.at("quantity"), "1");
  // The statement writes a commission paid as a negative number, and the row holds it as a
  // positive fee.
  EXPECT_EQ(sold.at("fees"), "1");
  EXPECT_EQ(sold.at("currency"), "USD");
  EXPECT_EQ(sold.at("event_date"), "2025-01-10");
  EXPECT_EQ(sold.at("option_ref"), "AAPL  250117P00150000");
  EXPECT_EQ(sold.at("expiry"), "2025-01-17");
  // The closing trade with note "A" becomes an assignment, and the share purchase t3 that came
  // with it makes no row of its own. Reporting both would count the same shares twice.
  EXPECT_EQ(page.rows[1].at("event_type"), "assigned");
  EXPECT_EQ(page.rows[1].at("event_date"), "2025-01-17");
  // With no tradeID on the trade, its transactionID serves as the event id.
  EXPECT_EQ(page.rows[2].at("event_id"), "x5");
  EXPECT_EQ(page.rows[2].at("currency"), "");  // a commission without its currency
  // The cursor takes the latest day in the statement, not that of the last row: the last row is
  // dated 2025-01-12, the assignment 2025-01-17.
  EXPECT_EQ(page.next_cursor.at("through"), Json("2025-01-17"));

  // The same statement without a cursor keeps t4 as a fourth row. It is an option bought to open,
  // so its type is unsupported, and its two differing currencies are written together as "EUR/USD"
  // so that neither is silently chosen.
  PollingTransport everything;
  everything.responses[{"GET", SEND}] = send_reply();
  everything.polls = {FLEX_STATEMENT};
  const ConnectorPage all = IbkrFlexConnector([](double) {}).fetch(FLEX_KEYS, nullptr, everything, platform::system_env());
  ASSERT_EQ(all.rows.size(), 4u);
  EXPECT_EQ(all.rows[2].at("event_type"), "unsupported_long_option");
  EXPECT_EQ(all.rows[2].at("currency"), "EUR/USD");
}

// Each block checks one way a Flex fetch ends. Whether the error is retryable matters as much as
// its sentence, because it decides if another attempt can follow.
TEST(IbkrFlexConnector, RefusalsEndTheFetchWithTheirSentence) {
  {
    RecordedTransport transport;
    transport.responses[{"GET", SEND}] =
        "<FlexStatementResponse><Status>Fail</Status><ErrorCode>1012</ErrorCode><ErrorMessage>Token has "
        "expired.</ErrorMessage></FlexStatementResponse>";
    try {
      IbkrFlexConnector([](double) {}).fetch(FLEX_KEYS, nullptr, transport, platform::system_env());
      FAIL();
    } catch (const ConnectorError& error) {
      EXPECT_EQ(error.message(), "The Flex token has expired. Create a new token in Client Portal → Flex Web Service and paste it.");
      EXPECT_FALSE(error.retryable());
    }
  }
  {
    // The service never finishes. Five polls have four pauses between them, since there is no
    // point in waiting after the last one. The error is retryable because the statement may be
    // ready later.
    PollingTransport transport;
    transport.responses[{"GET", SEND}] = send_reply();
    transport.polls = {flex_warning(1019)};
    int waits = 0;
    try {
      IbkrFlexConnector([&](double) { ++waits; }).fetch(FLEX_KEYS, nullptr, transport, platform::system_env());
      FAIL();
    } catch (const ConnectorError& error) {
      EXPECT_EQ(error.message(), "IBKR is still generating the statement.");
      EXPECT_TRUE(error.retryable());
    }
    EXPECT_EQ(waits, 4);
  }
  // Three addresses that must not be polled: the right host without https, a different host, and a
  // host that merely begins with the right name. A check by prefix would let the third one pass.
  for (std::string_view url : {"http://ndcdyn.interactivebrokers.com/GetStatement", "https://evil.example/GetStatement",
                               "https://ndcdyn.interactivebrokers.com.evil.example/x"}) {
    RecordedTransport transport;
    transport.responses[{"GET", SEND}] = send_reply(url);
    EXPECT_EQ(error_of([&] { IbkrFlexConnector([](double) {}).fetch(FLEX_KEYS, nullptr, transport, platform::system_env()); }),
              IBKR_NO_REFERENCE_MESSAGE);
    // One call means that only SendRequest went out. The poll carries the token in its address, so
    // the refusal has to come before that request and not after it.
    EXPECT_EQ(transport.calls().size(), 1u) << url;
  }
  RecordedTransport html;
  html.responses[{"GET", SEND}] = "<html><body>oops";
  EXPECT_EQ(error_of([&] { IbkrFlexConnector([](double) {}).fetch(FLEX_KEYS, nullptr, html, platform::system_env()); }), IBKR_NOT_XML_MESSAGE);
}

// Wraps trades in the smallest complete statement. The second argument lands inside the
// FlexStatement tag, which lets a test give the statement a period through fromDate and toDate.
std::string flex_statement(const std::string& trades, const std::string& statement_attributes = "") {
  return R"(<FlexQueryResponse queryName="q" type="AF"><FlexStatements count="1"><FlexStatement accountId="U1" )" +
         statement_attributes + "><Trades>" + trades + "</Trades></FlexStatement></FlexStatements></FlexQueryResponse>";
}

// Sells one put to open, with both dates written just as given. The symbol always spells 250117,
// so a test that passes another expiry can tell that the row's expiry is read from the attribute
// and not from the symbol.
std::string option_trade(const std::string& id, const std::string& day, const std::string& expiry) {
  return R"(<Trade accountId="U1" assetCategory="OPT" symbol="AAPL  250117P00150000" underlyingSymbol="AAPL" tradeID=")" +
         id + R"(" tradeDate=")" + day + R"(" quantity="-1" tradePrice="2.50" ibCommission="0" currency="USD"
         putCall="P" strike="150" expiry=")" + expiry + R"(" multiplier="100" buySell="SELL" openCloseIndicator="O"/>)";
}

// Runs a whole fetch in which the first poll already returns the statement, so tests of its
// content need no busy answers. Errors pass through to the caller, which is what error_of needs.
ConnectorPage fetch_flex(const std::string& statement, const Json& cursor = nullptr) {
  PollingTransport transport;
  transport.responses[{"GET", SEND}] = send_reply();
  transport.polls = {statement};
  return IbkrFlexConnector([](double) {}).fetch(FLEX_KEYS, cursor, transport, platform::system_env());
}

// Busy answers differ in code and even in status: these say Fail and not Warn. 1001 and 1021 are
// both polled again, which gives two waits before the statement arrives.
TEST(IbkrFlexConnector, BusyAnswersAreRetriedAndEveryRequestNamesTheProgram) {
  const std::string busy =
      "<FlexStatementResponse><Status>Fail</Status><ErrorCode>1001</ErrorCode><ErrorMessage>Statement could not be "
      "generated at this time. Please try again shortly.</ErrorMessage></FlexStatementResponse>";
  const std::string not_retrieved =
      "<FlexStatementResponse><Status>Fail</Status><ErrorCode>1021</ErrorCode><ErrorMessage>Statement could not be "
      "retrieved at this time. Please try again shortly.</ErrorMessage></FlexStatementResponse>";
  PollingTransport transport;
  transport.responses[{"GET", SEND}] = send_reply();
  transport.polls = {busy, not_retrieved, FLEX_STATEMENT};
  std::vector<double> waits;
  const ConnectorPage page =
      IbkrFlexConnector([&](double s) { waits.push_back(s); }).fetch(FLEX_KEYS, nullptr, transport, platform::system_env());
  EXPECT_EQ(waits, (std::vector<double>{5, 5}));
  EXPECT_EQ(page.rows.size(), 4u);
  // Checks the SendRequest and all three polls, since each request is built with its own headers.
  // It compares the whole list, so an extra header would fail as well.
  for (const auto& call : transport.calls()) {
    EXPECT_EQ(call.headers, (HeaderList{{"User-Agent", user_agent()}})) << call.url;
  }
  // The loop above compares against the function itself and would accept any text. This line pins
  // the text, so it has to change together with the program's version.
  EXPECT_EQ(user_agent(), "quillmarrow/1.19");

  // A busy SendRequest is retried by the framework's backoff.
  RecordedTransport sending;
  // Here the busy answer comes before there is any reference to poll, so the connector throws at
  // once. The sentence carries the code and the service's own words.
  sending.responses[{"GET", SEND}] = busy;
  try {
    IbkrFlexConnector([](double) {}).fetch(FLEX_KEYS, nullptr, sending, platform::system_env());
    FAIL();
  } catch (const ConnectorError& error) {
    EXPECT_TRUE(error.retryable());
    EXPECT_EQ(error.message(),
              "IBKR Flex error 1001: Statement could not be generated at this time. Please try again shortly.");
  }
  // A rate limit is left to the framework's longer backoff, not polled every 5 s.
  PollingTransport limited;
  limited.responses[{"GET", SEND}] = send_reply();
  // The message asks to try again shortly, just like the busy ones, but code 1018 has a meaning of
  // its own that takes precedence over the wording. Not a single pause may happen here.
  limited.polls = {"<FlexStatementResponse><Status>Fail</Status><ErrorCode>1018</ErrorCode><ErrorMessage>Too many "
                   "requests have been made from this token. Please try again shortly.</ErrorMessage>"
                   "</FlexStatementResponse>"};
  int polls_waited = 0;
  try {
    IbkrFlexConnector([&](double) { ++polls_waited; }).fetch(FLEX_KEYS, nullptr, limited, platform::system_env());
    FAIL();
  } catch (const ConnectorError& error) {
    EXPECT_EQ(error.message(), "Too many Flex requests; IBKR asks to wait before the next one.");
    EXPECT_TRUE(error.retryable());
  }
  EXPECT_EQ(polls_waited, 0);
  // An error that is no busy answer still ends the fetch for good.
  RecordedTransport invalid;
  // Code 1020 has no request to try again in its message, so repeating the same request is not
  // offered.
  invalid.responses[{"GET", SEND}] =
      "<FlexStatementResponse><Status>Fail</Status><ErrorCode>1020</ErrorCode><ErrorMessage>Invalid request or unable "
      "to validate request.</ErrorMessage></FlexStatementResponse>";
  try {
    IbkrFlexConnector([](double) {}).fetch(FLEX_KEYS, nullptr, invalid, platform::system_env());
    FAIL();
  } catch (const ConnectorError& error) {
    EXPECT_FALSE(error.retryable());
  }
}

TEST(IbkrFlexConnector, ReadsTheDateFormatsAQueryCanBeSetToOrRefusesToGuess) {
  struct Case {
    std::string trade_day, expiry, statement;
  };
  // A slashed date is settled by any part above 12. In "01/17/2025" the 17 stands second, so the
  // month comes first; in "17/01/2025" it stands first, so the day does. The order found there
  // then applies to "01/10/2025" as well. In the last case only the 28 in the statement's fromDate
  // settles it.
  for (const auto& c : std::vector<Case>{{"20250110", "20250117", ""},
                                         {"2025-01-10", "2025-01-17", ""},
                                         {"01/10/2025", "01/17/2025", ""},  // 17 can only be a day: month first
                                         {"10/01/2025", "17/01/2025", ""},
                                         {"10-Jan-25", "17-Jan-25", ""},
                                         {"01/10/2025;103000", "01/17/2025", ""},
                                         // no trade settles the order, the statement's period does
                                         {"01/10/2025", "01/11/2025", R"(fromDate="12/28/2024" toDate="01/10/2025")"}}) {
    const ConnectorPage page = fetch_flex(flex_statement(option_trade("t1", c.trade_day, c.expiry), c.statement));
    ASSERT_EQ(page.rows.size(), 1u) << c.trade_day;
    EXPECT_EQ(page.rows[0].at("event_date"), "2025-01-10") << c.trade_day;
    // The last case is the only one whose expiry is the 11th; read day first it would have been 1
    // November.
    EXPECT_EQ(page.rows[0].at("expiry"), c.expiry == "01/11/2025" ? "2025-01-11" : "2025-01-17") << c.trade_day;
  }
  // Slashed dates that no date of the statement settles, and forms of any
  // other kind, refuse the fetch with the way out.
  EXPECT_EQ(error_of([] { fetch_flex(flex_statement(option_trade("t1", "01/10/2025", "02/11/2025"))); }),
            "IBKR's statement writes dates as \"01/10/2025\", and none of them shows whether the day or the month "
            "comes first. In Client Portal, set the Flex query's date format to yyyyMMdd or yyyy-MM-dd, then fetch "
            "again.");
  // The expiry is in a readable form, yet the one unreadable trade date is enough to refuse the
  // whole fetch.
  EXPECT_EQ(error_of([] { fetch_flex(flex_statement(option_trade("t1", "Jan 10 2025", "20250117"))); }),
            "IBKR's statement writes a date as \"Jan 10 2025\", a form quillmarrow does not read. In Client Portal, "
            "set the Flex query's date format to yyyyMMdd or yyyy-MM-dd, then fetch again.");
}

// A cancellation names its trade through origTradeID, or, without it, is matched by its terms:
// same symbol and price, opposite quantity. It is dated a day after the buy, so the day cannot be
// part of the match.
TEST(IbkrFlexConnector, ACancellationReversesItsTrade) {
  const std::string buy = R"(<Trade accountId="U1" assetCategory="STK" symbol="MSFT" tradeID="b1" tradeDate="20250110"
    quantity="10" tradePrice="400" ibCommission="-1" ibCommissionCurrency="USD" currency="USD" buySell="BUY"/>)";
  const std::string cancel_by_id = R"(<Trade accountId="U1" assetCategory="STK" symbol="MSFT" tradeID="c1"
    origTradeID="b1" tradeDate="20250111" quantity="-10" tradePrice="400" ibCommission="1" ibCommissionCurrency="USD"
    currency="USD" buySell="SELL" notes="Ca"/>)";
  const std::string cancel_by_terms = R"(<Trade accountId="U1" assetCategory="STK" symbol="MSFT" tradeID="c1"
    tradeDate="20250111" quantity="-10" tradePrice="400" ibCommission="1" ibCommissionCurrency="USD" currency="USD"
    buySell="SELL" notes="Ca"/>)";
  // Both the buy and its cancellation must go, leaving the unrelated option sale. Dropping only
  // one of them would leave ten shares bought or sold that were not.
  for (const std::string& cancel : {cancel_by_id, cancel_by_terms}) {
    const ConnectorPage page = fetch_flex(flex_statement(buy + cancel + option_trade("t1", "20250112", "20250117")));
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0].at("event_id"), "t1");
  }
  // A cancellation of a trade an earlier import recorded (before the cursor),
  // or of one the statement does not hold, stays as a row the preview stops.
  const ConnectorPage later = fetch_flex(flex_statement(buy + cancel_by_id), JsonObject{{"through", "2025-01-11"}});
  ASSERT_EQ(later.rows.size(), 1u);
  EXPECT_EQ(later.rows[0].at("event_type"), "unsupported_trade_cancellation");
  const ConnectorPage alone = fetch_flex(flex_statement(cancel_by_terms));
  ASSERT_EQ(alone.rows.size(), 1u);
  EXPECT_EQ(alone.rows[0].at("event_type"), "unsupported_trade_cancellation");
}

// ------------------------------------------------------------------ Tradier

const std::string TRADIER = "https://api.tradier.com/v1/accounts/6YA%2F0001";

// The account id is given with blanks around it and a slash inside. It is trimmed for both address
// and rows, and the slash is sent as %2F so that it does not split the path.
TEST(TradierConnector, ReadsNullBareAndListShapesAndCountsIdenticalEvents) {
  const Credentials keys{{"token", "tradier-token"}, {"account_id", " 6YA/0001 "}};
  const std::string history = TRADIER + "/history?type=trade%2Coption&limit=100&page=1";
  struct Case {
    std::string positions;
    std::size_t held;
  };
  // An empty list arrives as the text "null", a single item as a bare object and several as an
  // array. All three must be read, giving 0, 1 and 2 positions; the contract symbol in the last
  // marks its position as an option.
  for (const auto& c : std::vector<Case>{{R"({"positions":"null"})", 0},
                                         {R"({"positions":{"position":{"symbol":"spy","quantity":10.0,"cost_basis":4000}}})", 1},
                                         {R"({"positions":{"position":[{"symbol":"SPY250117P00400000","quantity":-1,"cost_basis":-300},{"symbol":"QQQ","quantity":1,"cost_basis":1}]}})", 2}}) {
    RecordedTransport transport;
    transport.responses[{"GET", TRADIER + "/positions"}] = c.positions;
    transport.responses[{"GET", history}] = R"({"history":"null"})";
    const ConnectorPage page = TradierConnector().fetch(keys, nullptr, transport, platform::system_env());
    EXPECT_EQ(page.positions.size(), c.held) << c.positions;
    if (c.held == 2) {
      EXPECT_EQ(page.positions[0].asset_class, "option");
    }
    EXPECT_TRUE(page.rows.empty());
    EXPECT_EQ(transport.calls()[0].headers,
              (HeaderList{{"Authorization", "Bearer tradier-token"}, {"Accept", "application/json"}}));
  }

  RecordedTransport transport;
  transport.responses[{"GET", TRADIER + "/positions"}] = R"({"positions":"null"})";
  // The cursor's day goes out as `start`. The events come neither oldest nor newest first: the two
  // purchases of the 3rd stand before the sale of the 2nd. The expiration has an empty symbol and
  // names its contract only in the description, and the journal entry makes no row.
  transport.responses[{"GET", TRADIER + "/history?type=trade%2Coption&limit=100&page=1&start=2025-01-01"}] = R"({"history":{"event":[
    {"amount":-1500.0,"date":"2025-01-03T00:00:00Z","type":"trade","trade":{"commission":0.0,"price":150.0,"quantity":10.0,"symbol":"AAPL"}},
    {"amount":-1500.0,"date":"2025-01-03T00:00:00Z","type":"trade","trade":{"commission":0.0,"price":150.0,"quantity":10.0,"symbol":"AAPL"}},
    {"amount":250,"date":"2025-01-02T00:00:00Z","type":"trade","trade":{"commission":1,"price":2.5,"quantity":-1.0,"symbol":"AAPL250117P00150000"}},
    {"date":"2025-01-17T00:00:00Z","type":"option","option":{"option_type":"OPTEXP","quantity":1,"symbol":"","description":"Expired AAPL250117P00150000 put"}},
    {"date":"2025-01-17T00:00:00Z","type":"journal","journal":{}}]}})";
  const Json cursor = JsonObject{{"through", "2025-01-01"}};
  const ConnectorPage page = TradierConnector().fetch(keys, cursor, transport, platform::system_env());
  ASSERT_EQ(page.rows.size(), 4u);
  // The rows are put in date order, so the sale of the 2nd leads although it was third in the
  // reply.
  EXPECT_EQ(page.rows[0].at("event_type"), "sell_put");
  EXPECT_EQ(page.rows[0].at("account_id"), "6YA/0001");
  EXPECT_EQ(page.rows[0].at("fees"), "1");
  EXPECT_EQ(page.rows[1].at("event_type"), "buy_shares");
  EXPECT_EQ(page.rows[3].at("event_type"), "expired");
  EXPECT_EQ(page.rows[3].at("option_ref"), "AAPL250117P00150000");
  // Two identical purchases are two real events, so the id ends with the place among equals, "1"
  // and "2". The numbers enter as the reply wrote them, "10.0" and not "10"; a change in that text
  // form would give every known event a new id.
  EXPECT_EQ(page.rows[1].at("event_id"), stable_id("tradier", {"6YA/0001", "2025-01-03", "trade", "AAPL", "10.0", "150.0", "-1500.0", "1"}));
  EXPECT_EQ(page.rows[2].at("event_id"), stable_id("tradier", {"6YA/0001", "2025-01-03", "trade", "AAPL", "10.0", "150.0", "-1500.0", "2"}));
  // Reading the same history again must give the same ids, or events already recorded would look
  // new.
  const ConnectorPage again = TradierConnector().fetch(keys, cursor, transport, platform::system_env());
  EXPECT_EQ(again.rows[1].at("event_id"), page.rows[1].at("event_id"));
  EXPECT_EQ(again.rows[2].at("event_id"), page.rows[2].at("event_id"));
}

// On the 2nd, 1 sold at 2.5 and 2 at 2.8 are 8.1 over 3, a price of 2.7, with fees of 1 + 1.5. The
// sale on the 3rd opens the contract again and gets the suffix "-2".
TEST(TradierConnector, OneDaysFillsOfAContractAreOneOpening) {
  // Tradier's history names no orders: two fills selling the same put on one
  // day are one opening; the same put sold again on a later day is another.
  const Credentials keys{{"token", "t"}, {"account_id", "6YA0001"}};
  const std::string base = "https://api.tradier.com/v1/accounts/6YA0001";
  RecordedTransport transport;
  transport.responses[{"GET", base + "/positions"}] = R"({"positions":"null"})";
  transport.responses[{"GET", base + "/history?type=trade%2Coption&limit=100&page=1"}] = R"({"history":{"event":[
    {"amount":250,"date":"2025-01-02T00:00:00Z","type":"trade","trade":{"commission":1,"price":2.5,"quantity":-1.0,"symbol":"AAPL250117P00150000"}},
    {"amount":560,"date":"2025-01-02T00:00:00Z","type":"trade","trade":{"commission":1.5,"price":2.8,"quantity":-2.0,"symbol":"AAPL250117P00150000"}},
    {"amount":200,"date":"2025-01-03T00:00:00Z","type":"trade","trade":{"commission":1,"price":2,"quantity":-1.0,"symbol":"AAPL250117P00150000"}}]}})";
  const ConnectorPage page = TradierConnector().fetch(keys, nullptr, transport, platform::system_env());
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.rows[0].at("quantity"), "3");
  EXPECT_EQ(page.rows[0].at("price"), "2.7");
  EXPECT_EQ(page.rows[0].at("fees"), "2.5");
  EXPECT_EQ(page.rows[0].at("option_ref"), "AAPL250117P00150000");
  EXPECT_EQ(page.rows[1].at("option_ref"), "AAPL250117P00150000-2");
}

TEST(TradierConnector, APageLimitOnAHistoryReadOldestFirstLeavesTheRestToTheNextFetch) {
  // 50 full pages (5,000 trades over 20 days, 250 a day). Read oldest first,
  // the fetch stops without an error and leaves its last day to the next
  // one; read newest first it refuses, since the earlier trades left could
  // not come in behind the later ones.
  const Credentials keys{{"token", "t"}, {"account_id", "6YA0001"}};
  const std::string base = "https://api.tradier.com/v1/accounts/6YA0001";
  for (const bool oldest_first : {true, false}) {
    RecordedTransport transport;
    transport.responses[{"GET", base + "/positions"}] = R"({"positions":"null"})";
    for (int page = 1; page <= 50; ++page) {
      std::string events;
      for (int k = 0; k < 100; ++k) {
        const int at = (page - 1) * 100 + k;
        // Turns the numbering round for the second pass: the same 5,000 trades, but the first page
        // starts with 4999, the newest.
        const int i = oldest_first ? at : 4999 - at;
        // 250 trades a day: 0 to 249 fall on the 1st and 4750 to 4999 on the 20th. A day spans two
        // and a half pages, so days and pages do not end together in general.
        const int day = i / 250 + 1;
        events += std::string(k ? "," : "") + R"({"amount":-300,"date":"2025-01-)" + (day < 10 ? "0" : "") +
                  std::to_string(day) + R"(T00:00:00Z","type":"trade","trade":{"commission":0,"price":300,"quantity":1,"symbol":"MSFT","description":"n)" +
                  std::to_string(i) + R"("}})";
      }
      transport.responses[{"GET", base + "/history?type=trade%2Coption&limit=100&page=" + std::to_string(page)}] =
          R"({"history":{"event":[)" + events + "]}}";
    }
    // The same trades in the other order must be refused, as the part not yet read would be the
    // older one and a cursor can only move forward.
    if (!oldest_first) {
      EXPECT_EQ(error_of([&] { TradierConnector().fetch(keys, nullptr, transport, platform::system_env()); }), page_limit_message("Tradier"));
      continue;
    }
    const ConnectorPage page = TradierConnector().fetch(keys, nullptr, transport, platform::system_env());
    // 5,000 less the 250 of the last day. The share purchases of one day stay separate rows; only
    // option openings are joined.
    EXPECT_EQ(page.rows.size(), 4750u);
    EXPECT_EQ(page.rows.back().at("event_date"), "2025-01-19");
    // The cursor names the day that was left out, not that of the last row, so the next fetch
    // begins with it.
    EXPECT_EQ(page.next_cursor, Json(JsonObject{{"through", "2025-01-20"}}));
    ASSERT_EQ(page.notes.size(), 1u);
    EXPECT_TRUE(page.notes[0].starts_with("Tradier holds more history than one fetch reads.")) << page.notes[0];
  }
}

// The expiration is dated the 18th while both contracts expire on the 17th, so the match must
// allow for the event being booked a day late. Where one leg fits, its contract and ticker are
// filled in.
TEST(TradierConnector, AnExpirationWithoutItsContractTakesTheOnlyOpenLegItCanBe) {
  const Credentials keys{{"token", "t"}, {"account_id", "6YA0001"}};
  const std::string base = "https://api.tradier.com/v1/accounts/6YA0001";
  auto fetch = [&](const std::string& events) {
    RecordedTransport transport;
    transport.responses[{"GET", base + "/positions"}] = R"({"positions":"null"})";
    transport.responses[{"GET", base + "/history?type=trade%2Coption&limit=100&page=1"}] =
        R"({"history":{"event":[)" + events + "]}}";
    return TradierConnector().fetch(keys, nullptr, transport, platform::system_env());
  };
  const std::string sold_put =
      R"({"amount":250,"date":"2025-01-02T00:00:00Z","type":"trade","trade":{"commission":1,"price":2.5,"quantity":-1.0,"symbol":"AAPL250117P00150000"}})";
  const std::string sold_call =
      R"({"amount":300,"date":"2025-01-03T00:00:00Z","type":"trade","trade":{"commission":1,"price":3,"quantity":-1.0,"symbol":"MSFT250117C00400000"}})";
  const std::string expired =
      R"({"amount":0,"date":"2025-01-18T00:00:00Z","type":"option","option":{"option_type":"OPTEXP","description":"Expired","quantity":1}})";
  const ConnectorPage one = fetch(sold_put + "," + expired);
  ASSERT_EQ(one.rows.size(), 2u);
  EXPECT_EQ(one.rows[1].at("event_type"), "expired");
  EXPECT_EQ(one.rows[1].at("option_ref"), "AAPL250117P00150000");
  EXPECT_EQ(one.rows[1].at("ticker"), "AAPL");

  // Two legs it could be: the description's underlying decides, else the row
  // asks for the contract and the other rows stay as they are.
  const std::string named =
      R"({"amount":0,"date":"2025-01-18T00:00:00Z","type":"option","option":{"option_type":"OPTEXP","description":"MSFT Jan 17 2025 $400.00 Call","quantity":1}})";
  // Both legs are open and expire on the same day, but the description begins with MSFT, which
  // leaves only the call.
  const ConnectorPage by_name = fetch(sold_put + "," + sold_call + "," + named);
  ASSERT_EQ(by_name.rows.size(), 3u);
  EXPECT_EQ(by_name.rows[2].at("option_ref"), "MSFT250117C00400000");
  // With nothing to tell the two legs apart, ticker and reference stay empty. Guessing would close
  // the wrong position; the two sales before it are not affected.
  const ConnectorPage open_question = fetch(sold_put + "," + sold_call + "," + expired);
  ASSERT_EQ(open_question.rows.size(), 3u);
  EXPECT_EQ(open_question.rows[0].at("event_type"), "sell_put");
  EXPECT_EQ(open_question.rows[1].at("event_type"), "sell_call");
  EXPECT_EQ(open_question.rows[2].at("event_type"), "expired");
  EXPECT_EQ(open_question.rows[2].at("ticker"), "");
  EXPECT_EQ(open_question.rows[2].at("option_ref"), "");
  // A leg closed before the expiration is not a candidate.
  const std::string bought_back =
      R"({"amount":-100,"date":"2025-01-10T00:00:00Z","type":"trade","trade":{"commission":1,"price":1,"quantity":1.0,"symbol":"MSFT250117C00400000"}})";
  // The call was bought back on the 10th, so the put is again the only open leg, and the
  // expiration that was undecided just before now finds its contract.
  const ConnectorPage closed = fetch(sold_put + "," + sold_call + "," + bought_back + "," + expired);
  EXPECT_EQ(closed.rows.back().at("option_ref"), "AAPL250117P00150000");
}

}  // namespace
}  // namespace marrowkit::connectors
