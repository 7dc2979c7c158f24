// Trading 212 against scripted replies in its wire format: the Basic header,
// the 3 s spacing through the injected wait, the endpoint fallbacks, paging
// newest first down to the cursor's day (and the page limit), the next-page
// check, split fills, currencies and the flat shape of the earlier API.

#include "marrowkit/connectors/trading212.h"

#include <chrono>
#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include "marrowkit/connectors/messages.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::connectors {
namespace {

using testing::ScriptedTransport;

// Every fetch in these tests signs in with this pair. Joined by a colon, "key-1:s3cret" is what
// the Basic header asserted in the first test encodes in base64, so changing either value changes
// that literal too.
const Credentials KEYS{{"api_key", "key-1"}, {"api_secret", "s3cret"}};
const std::string ORDERS = "https://live.trading212.com/api/v0/equity/history/orders";

// Builds one order item in the nested shape, an "order" object beside a "fill" object. The ids go
// in unquoted, so they must be valid JSON numbers, and `day` must be a bare date such as
// 2025-05-04, because the time 14:00 UTC is appended to it.
std::string fill(const std::string& order, const std::string& fill_id, const std::string& day,
                 const std::string& extra = "") {
  return R"({"order":{"id":)" + order + R"(,"ticker":"AAPL_US_EQ","side":"BUY","instrument":{"currency":"USD"}},
    "fill":{"id":)" + fill_id + R"(,"quantity":1,"price":150.5,"filledAt":")" + day + R"(T14:00:00Z","type":"TRADE")" +
         extra + "}}";
}

// Joins the items into one reply of the order history. An empty `next` leaves nextPagePath out
// altogether, which is how a scripted history ends.
std::string orders_page(const std::vector<std::string>& items, const std::string& next) {
  std::string out = R"({"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  out += "]";
  if (!next.empty()) out += R"(,"nextPagePath":")" + next + "\"";
  return out + "}";
}

// A scripted account whose answers depend on the URL. The transport's lambda holds `this` and
// reads both maps at the time of the call, so a test may fill them after construction, but a
// Broker must stay where it was built: a copy would still answer from the first one's maps.
struct Broker {
  std::map<std::string, std::string> pages;  // url → body
  std::map<std::string, int> statuses;       // path part → status
  ScriptedTransport transport{[this](const ScriptedTransport::Call& call) -> ScriptedTransport::Answer {
    // Forced statuses come before the regular answers, so an entry overrides an endpoint that
    // would otherwise succeed. The key is matched as any part of the URL.
    for (const auto& [part, status] : statuses)
      if (call.url.find(part) != std::string::npos) return {status, "{}"};
    if (call.url.ends_with("/equity/account/summary")) return {200, R"({"id":12345678,"currency":"USD"})"};
    if (call.url.ends_with("/equity/positions"))
      return {200, R"([{"instrument":{"ticker":"VODl_EQ"},"quantity":10,"averagePricePaid":0.72}])"};
    // Order pages are matched on the whole URL, query included. A URL with no script gets a 200
    // with an empty list, so a mistake in a page's URL shows up as missing orders and not as a
    // failed request. The earlier account and portfolio endpoints are answered by this default as
    // well.
    auto page = pages.find(call.url);
    return page == pages.end() ? ScriptedTransport::Answer{200, R"({"items":[]})"} : ScriptedTransport::Answer{200, page->second};
  }};
};

// A walk kept in memory, as the cursor file keeps it between fetches.
struct MemoryWalk {
  // Null stands for no walk kept yet.
  Json walk = nullptr;
  // Both callbacks point back to this object, so it has to outlive the connector that is given the
  // store. The reader hands out a copy, and the writer replaces the whole walk.
  WalkStore store() {
    return WalkStore{[this] { return walk; }, [this](const Json& value) { walk = value; }};
  }
};

// Covers the fixed order of a fetch (account, positions, orders), the waits between requests and
// the reaction to failing statuses. A 404 leads to the earlier endpoint, while 500, 401 and 403
// end the fetch with an error.
TEST(Trading212Connector, SpacesItsRequestsAndFallsBackToTheEarlierEndpoints) {
  const testing::TempFolders folders;
  std::vector<double> waits;
  // The injected wait records the seconds and returns at once, so the test can check the spacing
  // without sleeping.
  Trading212Connector t212(false, [&](double seconds) { waits.push_back(seconds); });
  Broker broker;
  const ConnectorPage page = t212.fetch(KEYS, nullptr, broker.transport, folders.env());
  EXPECT_EQ(waits, (std::vector<double>{3, 3}));  // three requests, the first at once
  const auto calls = broker.transport.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].header("Authorization"), "Basic a2V5LTE6czNjcmV0");
  EXPECT_EQ(calls[2].url, ORDERS + "?limit=50");
  ASSERT_EQ(page.positions.size(), 1u);
  EXPECT_EQ(page.positions[0].symbol, "VOD");
  // The reply gives an average price per share and the position carries the total: 10 × 0.72 =
  // 7.2.
  EXPECT_EQ(page.positions[0].cost_basis, "7.2");

  waits.clear();
  Broker old;
  // With both current endpoints missing, the fetch makes five requests: summary, info, positions,
  // portfolio, orders. That gives the four waits expected below.
  old.statuses = {{"/equity/account/summary", 404}, {"/equity/positions", 404}};
  t212.fetch(KEYS, nullptr, old.transport, folders.env());
  EXPECT_EQ(old.transport.count("/equity/account/info"), 1u);
  EXPECT_EQ(old.transport.count("/equity/portfolio"), 1u);
  EXPECT_EQ(waits.size(), 4u);  // a new fetch starts a new count

  Broker failing;
  // A server error is no sign of a missing endpoint. It must surface as retryable, and the check
  // after the catch makes sure that the earlier endpoint was not tried in its place.
  failing.statuses = {{"/equity/account/summary", 500}};
  try {
    t212.fetch(KEYS, nullptr, failing.transport, folders.env());
    FAIL();
  } catch (const ConnectorError& error) {
    EXPECT_EQ(error.status(), 500);
    EXPECT_TRUE(error.retryable());
  }
  EXPECT_EQ(failing.transport.count("/equity/account/info"), 0u);

  // The two refusals carry different sentences, and neither is retryable, since repeating the
  // request with the same keys would be refused again.
  for (const auto& [status, sentence] : std::vector<std::pair<int, std::string_view>>{
           {401, TRADING212_REFUSED_401}, {403, TRADING212_REFUSED_403}}) {
    Broker refused;
    refused.statuses = {{"/equity/account/summary", status}};
    try {
      t212.fetch(KEYS, nullptr, refused.transport, folders.env());
      FAIL();
    } catch (const ConnectorError& error) {
      EXPECT_EQ(error.what(), sentence);
      EXPECT_FALSE(error.retryable());
    }
  }
}

// Follows the paging in four situations: stopping at the cursor's day, running into the page
// limit, reaching the end of a longer history, and meeting a next link that leads elsewhere.
TEST(Trading212Connector, ReadsBackToTheCursorDayAndNeverStopsShortSilently) {
  const testing::TempFolders folders;
  std::vector<double> waits;
  Trading212Connector t212(false, [&](double seconds) { waits.push_back(seconds); });
  Broker broker;
  // Two pages, newest first, that together span 2025-05-04 back to 2025-05-01. The second one also
  // links to a third page, so it is the dates and not a missing link that must end the reading.
  broker.pages[ORDERS + "?limit=50"] =
      orders_page({fill("9", "91", "2025-05-04"), fill("8", "81", "2025-05-03")}, "/api/v0/equity/history/orders?cursor=2&limit=50");
  broker.pages[ORDERS + "?cursor=2&limit=50"] =
      orders_page({fill("7", "71", "2025-05-02"), fill("6", "61", "2025-05-01")}, "/api/v0/equity/history/orders?cursor=3&limit=50");
  // The cursor's own day is read again, because more orders may have been filled on it after the
  // last fetch. Order 7 of 2025-05-02 is therefore kept, while order 6 of 2025-05-01 is older than
  // the cursor and left out.
  const ConnectorPage page = t212.fetch(KEYS, JsonObject{{"through", "2025-05-02"}}, broker.transport, folders.env());
  EXPECT_EQ(broker.transport.count("cursor=3"), 0u);  // the page reaching 2025-05-01 was the last
  // The order history answers 6 requests a minute: its second page waits 10 s,
  // and the page says how long the paced read took.
  EXPECT_EQ(waits, (std::vector<double>{3, 3, 10}));
  ASSERT_EQ(page.notes.size(), 1u);
  EXPECT_EQ(page.notes[0],
            "Trading 212 answers at most 6 order-history requests a minute, so reading 2 pages of 50 orders took about "
            "1 min. Later fetches read only the days since the last confirmed fetch.");
  std::vector<std::string> ids;
  for (const auto& row : page.rows) ids.push_back(row.at("event_id"));
  // The pages came newest first and the rows leave oldest first. An order with one fill is
  // identified by its order id alone, so the fill ids 71, 81 and 91 do not appear.
  EXPECT_EQ(ids, (std::vector<std::string>{"7", "8", "9"}));
  EXPECT_EQ(page.rows[0].at("account_id"), "12345678");
  EXPECT_EQ(page.rows[0].at("ticker"), "AAPL");
  EXPECT_EQ(page.rows[0].at("currency"), "USD");
  // The new cursor is the newest day among the orders read, from which the next fetch goes on.
  EXPECT_EQ(page.next_cursor.at("through"), Json("2025-05-04"));

  // 100 full pages that never reach the cursor's day (or, on a first fetch,
  // the end): the fetch stages nothing yet, keeps the walk and says so.
  for (const Json& cursor : {Json(JsonObject{{"through", "2024-01-01"}}), Json(nullptr)}) {
    Broker endless;
    // The pages link on without end: page 99 points to cursor=100. The fills share the id 1, but
    // the order ids run from 1000 down to 901, so the orders stay distinct.
    for (int n = 0; n < 100; ++n) {
      const std::string url = n == 0 ? ORDERS + "?limit=50" : ORDERS + "?cursor=" + std::to_string(n) + "&limit=50";
      endless.pages[url] = orders_page({fill(std::to_string(1000 - n), "1", "2025-05-04")},
                                       "/api/v0/equity/history/orders?cursor=" + std::to_string(n + 1) + "&limit=50");
    }
    MemoryWalk kept;
    Trading212Connector walker(false, [](double) {}, kept.store());
    const ConnectorPage walked = walker.fetch(KEYS, cursor, endless.transport, folders.env());
    EXPECT_TRUE(walked.rows.empty());
    // The cursor comes back as it was given. Moving it before the walk is complete would skip the
    // older orders that have not been read yet.
    EXPECT_EQ(walked.next_cursor, cursor);
    ASSERT_EQ(walked.notes.size(), 2u);
    EXPECT_NE(walked.notes[1].find("this fetch stages nothing yet: it has read 100 orders back to 2025-05-04"),
              std::string::npos)
        << walked.notes[1];
    EXPECT_EQ(endless.transport.count("/equity/history/orders"), 100u);
    // The kept walk remembers the link of the first unread page, where a later fetch resumes.
    EXPECT_EQ(kept.walk.at("next"), Json("/api/v0/equity/history/orders?cursor=100&limit=50"));
  }
  // 100 pages at 6 a minute: 99 waits of 10 s, all through the injected wait.
  waits.clear();
  Broker long_history;
  // Sixty pages stay below the limit of 100, and the last has no next link, so one fetch reaches
  // the end. The 59 waits of 10 s lie between order pages; the first order page comes after a 3 s
  // wait like the requests before it.
  for (int n = 0; n < 60; ++n) {
    const std::string url = n == 0 ? ORDERS + "?limit=50" : ORDERS + "?cursor=" + std::to_string(n) + "&limit=50";
    long_history.pages[url] = orders_page({fill(std::to_string(1000 - n), "1", "2025-05-04")},
                                          n == 59 ? "" : "/api/v0/equity/history/orders?cursor=" + std::to_string(n + 1) + "&limit=50");
  }
  const ConnectorPage first = t212.fetch(KEYS, nullptr, long_history.transport, folders.env());
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 10.0), 59);
  ASSERT_EQ(first.notes.size(), 1u);
  // 60 pages at 6 a minute make the 10 minutes of the note.
  EXPECT_NE(first.notes[0].find("reading 60 pages of 50 orders took about 10 min"), std::string::npos) << first.notes[0];

  Broker foreign;
  // The next link stays on the same host but names another endpoint. The fetch has to refuse it
  // with an error and not follow it, nor take the page as the last one.
  foreign.pages[ORDERS + "?limit=50"] = orders_page({fill("9", "91", "2025-05-04")}, "/api/v0/equity/account/cash");
  try {
    t212.fetch(KEYS, nullptr, foreign.transport, folders.env());
    FAIL();
  } catch (const ConnectorError& error) {
    EXPECT_EQ(error.what(), TRADING212_BAD_NEXT_PAGE_MESSAGE);
  }
}

// Plays a user who fetches and confirms repeatedly until a history too long for one fetch is in.
// The kept walk carries the reading from one fetch to the next, and the cursor carries what has
// been confirmed.
TEST(Trading212Connector, ALongHistoryComesInWholeOldestFirstOverSuccessiveFetches) {
  const testing::TempFolders folders;
  // 12,000 orders, 40 a day, newest first 50 a page: 240 pages, where one
  // fetch reads 100. The wheel takes no event before a later one, so the
  // walk reads back to the start first, then the orders come oldest first.
  constexpr int ORDERS_HELD = 12000;
  // Order i falls on day i / 40 counted from 2024-01-01, so 12,000 orders fill 300 days and the
  // newest, 11999, falls on 2024-10-26. The buffer holds the ten characters of the date and the
  // closing NUL.
  auto day_of = [](int i) {
    const std::chrono::year_month_day ymd(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1) + std::chrono::days(i / 40));
    char text[11];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return std::string(text);
  };
  Broker broker;
  const int pages = ORDERS_HELD / 50;
  for (int n = 0; n < pages; ++n) {
    std::vector<std::string> items;
    for (int k = 0; k < 50; ++k) {
      // Counts down from the newest order: page 0 starts at 11999 and page 239 ends at 0. The
      // order id is 100000 + i, so the oldest order is 100000.
      const int i = ORDERS_HELD - 1 - (n * 50 + k);
      items.push_back(fill(std::to_string(100000 + i), std::to_string(i), day_of(i)));
    }
    const std::string url = n == 0 ? ORDERS + "?limit=50" : ORDERS + "?cursor=" + std::to_string(n) + "&limit=50";
    broker.pages[url] = orders_page(items, n + 1 == pages ? "" : "/api/v0/equity/history/orders?cursor=" +
                                                                     std::to_string(n + 1) + "&limit=50");
  }
  MemoryWalk kept;
  Trading212Connector t212(false, [](double) {}, kept.store());
  Json cursor = nullptr;
  std::map<std::string, int> staged;
  std::string last_day_staged;
  std::vector<std::string> notes;
  int previews_with_rows = 0;
  // Five fetches are expected. The first two read 100 pages each and stage nothing; the third
  // reads the last 40 pages and brings orders 1 to 5000; the fourth brings 5001 to 10000 and the
  // fifth the remaining 2000. The bound of 8 just keeps a walk that fails to finish from looping
  // on.
  for (int fetch = 0; fetch < 8; ++fetch) {
    const ConnectorPage page = t212.fetch(KEYS, cursor, broker.transport, folders.env());
    notes.push_back(page.notes.empty() ? "" : page.notes.back());
    // Without rows there is nothing to confirm, so the cursor stays as it was and progress rests
    // on the kept walk alone.
    if (page.rows.empty()) continue;  // nothing to confirm yet
    ++previews_with_rows;
    // ISO dates sort as text, and the empty starting value sorts before any of them. Equal days
    // are allowed, since a preview may end in the middle of a day.
    EXPECT_GE(page.rows.front().at("event_date"), last_day_staged);  // oldest first across previews
    for (const auto& row : page.rows) ++staged[row.at("event_id")];
    last_day_staged = page.rows.back().at("event_date");
    cursor = page.next_cursor;  // as the confirmation stores it
    // While a walk is being delivered the cursor names it. A cursor with a day and no walk means
    // that everything has been handed over.
    if (cursor.as_object().contains("through") && !cursor.as_object().contains("walk")) break;
  }
  EXPECT_EQ(previews_with_rows, 3);
  ASSERT_EQ(staged.size(), static_cast<std::size_t>(ORDERS_HELD));
  for (const auto& [id, times] : staged) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(cursor, Json(JsonObject{{"through", day_of(ORDERS_HELD - 1)}}));
  // This must run before the same broker serves another walk below, which requests these pages a
  // second time.
  for (const auto& [url, body] : broker.pages) EXPECT_EQ(broker.transport.count(url), 1u) << url;  // no page twice
  ASSERT_EQ(notes.size(), 5u);
  EXPECT_NE(notes[0].find("stages nothing yet"), std::string::npos) << notes[0];
  EXPECT_EQ(notes[2],
            "Trading 212 holds more orders than one preview brings: this one brings orders 1 to 5000 of 12000, oldest "
            "first. Confirm it, then fetch again for the next ones: 2 more fetches.");
  EXPECT_NE(notes[3].find("orders 5001 to 10000 of 12000"), std::string::npos) << notes[3];

  // A cursor naming a walk that is no longer kept counts nothing as taken in
  // by a new walk: its first preview starts at the oldest order.
  MemoryWalk fresh;
  Trading212Connector again(false, [](double) {}, fresh.store());
  // The cursor claims 5000 delivered orders of a walk called "gone", which the empty store does
  // not hold. If that count were applied to the new walk, its oldest 5000 orders would be skipped.
  const Json stale = JsonObject{{"walk", "gone"}, {"delivered", 5000}};
  // Two fetches of 100 pages are needed before the third can read the last 40 and stage the first
  // preview.
  EXPECT_TRUE(again.fetch(KEYS, stale, broker.transport, folders.env()).rows.empty());
  again.fetch(KEYS, stale, broker.transport, folders.env());
  const ConnectorPage restarted = again.fetch(KEYS, stale, broker.transport, folders.env());
  ASSERT_EQ(restarted.rows.size(), 5000u);
  EXPECT_EQ(restarted.rows.front().at("event_id"), "100000");

  // Then the next fetch reads from the newest day of the walk on, as ever.
  const ConnectorPage after = t212.fetch(KEYS, cursor, broker.transport, folders.env());
  // The first page has now been requested by the first walk, by the restarted one and by this
  // fetch. Its 50 orders are the 40 of the newest day and 10 of the day before, so this one page
  // is enough to pass the cursor's day.
  EXPECT_EQ(broker.transport.count(ORDERS + "?limit=50"), 3u);
  EXPECT_EQ(after.rows.size(), 40u);  // the newest day, read again: the preview marks it recorded
}

// One page of eleven items, each showing a different trait of the wire format, of which nine
// become rows. The first constructor argument is true here, which sends the requests to the demo
// host.
TEST(Trading212Connector, SplitFillsCurrenciesAndTheFlatShape) {
  const testing::TempFolders folders;
  Trading212Connector t212(true, [](double) {});
  Broker broker;
  const std::string orders = "https://demo.trading212.com/api/v0/equity/history/orders?limit=50";
  // This text stops inside the open "taxes" array. The item that uses it below supplies the tax
  // entry and the closing brackets.
  const std::string gbp = R"({"order":{"id":30,"ticker":"VODl_EQ","instrument":{"currency":"GBP"}},"fill":{"id":31,
    "quantity":5,"price":0.7,"filledAt":"2025-05-05T09:00:00Z","walletImpact":{"currency":"GBP","taxes":[)";
  // Order 20 has two fills, so both rows need the fill id to stay apart (20-11 and 20-12), while
  // order 21 keeps its plain id. Order 38 has a quantity of zero and order 41 was cancelled, so
  // neither gives a row.
  broker.pages[orders] = orders_page(
      {fill("20", "11", "2025-05-04"), fill("20", "12", "2025-05-04"), fill("21", "13", "2025-05-04"),
       gbp + R"({"quantity":-0.5}]}}})",
       R"({"order":{"id":32,"instrument":{"ticker":"VODl_EQ","currency":"GBP"}},"fill":{"id":33,"quantity":1,
          "filledAt":"2025-05-05T09:00:00Z","walletImpact":{"currency":"GBP","taxes":[{"quantity":-0.1,"currency":"eur"}]}}})",
       R"({"order":{"id":34,"instrument":{"currency":"GBP"}},"fill":{"id":35,"quantity":1,
          "filledAt":"2025-05-05T09:00:00Z","walletImpact":{"taxes":[{"quantity":-0.1},{"quantity":0,"currency":"USD"}]}}})",
       R"({"order":{"id":36,"side":"SELL","instrument":{"currency":"USD"}},"fill":{"quantity":-2,"filledAt":"2025-05-06T09:00:00Z"}})",
       R"({"order":{"id":37},"fill":{"quantity":1,"type":"DIVIDEND","filledAt":"2025-05-06T09:00:00Z"}})",
       R"({"order":{"id":38},"fill":{"quantity":0,"filledAt":"2025-05-06T09:00:00Z"}})",
       R"({"id":40,"status":"FILLED","ticker":"TSLA_US_EQ","filledQuantity":-3,"fillPrice":200,
          "dateExecuted":"2025-05-06T10:00:00Z","taxes":[{"quantity":-0.2},{"quantity":0.1}]})",
       R"({"id":41,"status":"CANCELLED","filledQuantity":1,"dateExecuted":"2025-05-06T10:00:00Z"})"},
      "");
  const ConnectorPage page = t212.fetch(KEYS, nullptr, broker.transport, folders.env());
  std::map<std::string, HistoryRowMap> rows;
  // Indexed by event id so that the checks can name an order regardless of the row order.
  for (const auto& row : page.rows) rows[row.at("event_id")] = row;
  std::vector<std::string> ids;
  for (const auto& [id, row] : rows) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"20-11", "20-12", "21", "30", "32", "34", "36", "37", "40"}));
  // The tax entry of order 30 names no currency and takes that of the wallet, here the same GBP as
  // the instrument's.
  EXPECT_EQ(rows["30"].at("currency"), "GBP");
  EXPECT_EQ(rows["30"].at("fees"), "0.5");
  EXPECT_EQ(rows["30"].at("ticker"), "VOD");
  // The tax is in another currency than the trade, so both are shown, with "eur" in capitals, and
  // neither is passed off as the currency of the whole row.
  EXPECT_EQ(rows["32"].at("currency"), "EUR/GBP");
  // Neither the wallet nor the charged tax names a currency, so the row's is left empty and not
  // assumed to be the instrument's GBP. The USD entry has a quantity of zero and adds nothing.
  EXPECT_EQ(rows["34"].at("currency"), "");
  EXPECT_EQ(rows["36"].at("event_type"), "unsupported_stock_sale");
  EXPECT_EQ(rows["37"].at("event_type"), "unsupported_dividend");
  // The flat item has no side, so the sale is read from the negative quantity, which the row then
  // carries as a plain 3.
  EXPECT_EQ(rows["40"].at("event_type"), "unsupported_stock_sale");
  EXPECT_EQ(rows["40"].at("quantity"), "3");
  // Fees add up by size, whatever their sign: 0.2 + 0.1 = 0.3.
  EXPECT_EQ(rows["40"].at("fees"), "0.3");
  EXPECT_EQ(rows["40"].at("currency"), "");
  EXPECT_EQ(rows["40"].at("ticker"), "TSLA");
}

// The exchange part of a code is cut off, whether written as _US_EQ or as a small letter before
// _EQ, and a dot inside the ticker survives. A code of another form is kept whole, in capitals.
TEST(Trading212Connector, TickersOfInstrumentCodes) {
  EXPECT_EQ(trading212_ticker("AAPL_US_EQ"), "AAPL");
  EXPECT_EQ(trading212_ticker("VODl_EQ"), "VOD");
  EXPECT_EQ(trading212_ticker("BRK.B_US_EQ"), "BRK.B");
  EXPECT_EQ(trading212_ticker("odd-code"), "ODD-CODE");
}

}  // namespace
}  // namespace marrowkit::connectors
