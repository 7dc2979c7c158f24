// The connector framework against a scripted connector and the real stores
// of a sandbox: backoff, the page → rows conversion, fetch → preview →
// cursor, the switches, the set-aside log and the shared helpers.

#include "marrowkit/connectors/framework.h"

#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "marrowkit/app/settings.h"
#include "marrowkit/connectors/common.h"
#include "marrowkit/connectors/cursor_store.h"
#include "marrowkit/connectors/set_asides.h"
#include "marrowkit/core/csv.h"
#include "marrowkit/imports/history.h"
#include "marrowkit/imports/preview.h"
#include "marrowkit/imports/record_size.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/imports/stage.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/memory_keystore.h"
#include "tests/support/recorded_transport.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace storage; }

namespace marrowkit::connectors {
namespace {

// A connector whose fetch answers the scripted steps in turn (the last repeats).
class ScriptedConnector : public Connector {
 public:
  std::vector<std::function<ConnectorPage()>> steps;
  // Mutable because `fetch` is const. It goes up before the step runs, so an attempt that throws
  // is counted as well as one that answers.
  mutable int calls = 0;
  std::string id() const override { return "alpaca"; }
  std::string name() const override { return "Alpaca"; }
  std::vector<std::string> secret_fields() const override { return {"key_id", "secret_key"}; }
  ConnectorPage fetch(const Credentials&, const Json&, Transport&, const platform::Env&) const override {
    // The index stops at the last step: with two steps, calls 0, 1 and 2 pick steps 0, 1 and 1.
    // `steps` must hold at least one entry, since `size() - 1` of an empty vector wraps round to a
    // huge number.
    const auto& step = steps[std::min<std::size_t>(calls++, steps.size() - 1)];
    return step();
  }
};

// The error is captured by value, so the step stays usable after the caller's variable has gone,
// and a repeated step throws the same error afresh.
std::function<ConnectorPage()> failing(ConnectorError error) {
  return [error]() -> ConnectorPage { throw error; };
}

// A buy of 10 shares at 300 with no fee; the tests vary just the event id and the day, then change
// single cells where they need a special case.
HistoryRowMap share_row(std::string id, std::string day) {
  return history_row(id, "alpaca", "Alpaca", "buy_shares", day, "MSFT", "10", "300", "0", "USD");
}

// Holds what a fetch touches from outside: the keystore, the scripted answers and the pauses. A
// test switches the connector on, stores its secrets and records its answers before it calls
// `fetch_preview`, because a fetch stops at the first of these that is lacking.
class FrameworkTest : public testing::SandboxTest {
 protected:
  // A stage file's bytes with its id written as "<stage>".
  std::string stage_bytes(std::string_view stage_id) {
    // Two stages written by separate calls have different ids; masking the id lets them be
    // compared byte for byte.
    return testing::read_file_masking(imports::stage_path(stage_id, env()), stage_id, "<stage>");
  }
  void switch_on(std::string_view id, bool master = true, bool own = true) {
    // Both switches are written in one update. They default to on, and a test that wants a refusal
    // turns off one of the two to show that either is enough.
    app::update_settings({.features = JsonObject{{"connectors", master}},
                          .connector_switches = JsonObject{{std::string(id), own}}}, env());
  }
  // The Alpaca answers of one fetch: open positions and account activities.
  void alpaca_answers(std::string positions, std::string activities) {
    transport.responses[{"GET", "https://api.alpaca.markets/v2/positions"}] = std::move(positions);
    // The key is the full address with its query, commas encoded as %2C, and has to match the
    // request exactly; an address without an answer makes the fetch fail with "was not recorded".
    // This is the query sent when the cursor file holds no cursor yet.
    transport.responses[{"GET",
                         "https://api.alpaca.markets/v2/account/activities?activity_types=FILL%2COPEXP%2COPASN&"
                         "direction=asc&page_size=100"}] = std::move(activities);
  }
  // The secrets outlive this local store: a test opens its own with `keys.store()` afterwards and
  // finds them there, since both work on the fixture's `keys`.
  void store_keys() {
    auto store = keys.store();
    store->set_connector_secrets("alpaca", {{"key_id", "AKTESTKEY01"}, {"secret_key", "secretsecret01"}});
  }
  // Trading 212 switched on with `held` one-share buys, newest first, 50 a
  // page, each of the ticker `ticker_of` gives for its number.
  void trading212_orders(int held, const std::function<std::string(int)>& ticker_of) {
    // `held` has to be a multiple of 50, because the page count is an integer division and a
    // remainder would lose the oldest orders. It must also stay within 12,000, as the dates below
    // put 1,000 orders in a month of 2025.
    switch_on("trading212");
    keys.store()->set_connector_secrets("trading212", {{"api_key", "k"}, {"api_secret", "s"}});
    const std::string orders = "https://live.trading212.com/api/v0/equity/history/orders";
    transport.responses[{"GET", "https://live.trading212.com/api/v0/equity/account/summary"}] = R"({"id":77})";
    transport.responses[{"GET", "https://live.trading212.com/api/v0/equity/positions"}] = "[]";
    for (int n = 0; n < held / 50; ++n) {
      std::string items;
      for (int k = 0; k < 50; ++k) {
        // Numbers run downwards so that the newest order comes first: with 7,500 held, page 0
        // carries 7499 to 7450 and the last page carries 49 to 0.
        const int i = held - 1 - (n * 50 + k);
        // A month takes 1,000 numbers and a day 40, so days run from 1 to 25 and exist in each
        // month. Order 7499 falls in month 7 + 1 and on day 499 / 40 + 1, which is 2025-08-13. The
        // added zero keeps months and days at two digits.
        const std::string day = "2025-" + std::string(i / 1000 + 1 < 10 ? "0" : "") + std::to_string(i / 1000 + 1) +
                                "-" + std::string(i % 1000 / 40 + 1 < 10 ? "0" : "") + std::to_string(i % 1000 / 40 + 1);
        // The fill id is the bare number and the order id is 10,000 higher, so the two cannot be
        // mistaken for one another while fewer than 10,000 orders are held.
        items += std::string(k ? "," : "") + R"({"order":{"id":)" + std::to_string(10000 + i) + R"(,"ticker":")" +
                 ticker_of(i) + R"(_US_EQ","side":"BUY","instrument":{"currency":"USD"}},"fill":{"id":)" +
                 std::to_string(i) + R"(,"quantity":1,"price":300,"filledAt":")" + day +
                 R"(T14:00:00Z","type":"TRADE"}})";
      }
      // The last page has no `nextPagePath`, which ends the walk. The other pages name page n + 1
      // in the same form as the key recorded for it below, so that following the path finds an
      // answer.
      const std::string next = n + 1 == held / 50 ? ""
                                                  : R"(,"nextPagePath":"/api/v0/equity/history/orders?cursor=)" +
                                                        std::to_string(n + 1) + R"(&limit=50")";
      transport.responses[{"GET", n == 0 ? orders + "?limit=50" : orders + "?cursor=" + std::to_string(n) + "&limit=50"}] =
          R"({"items":[)" + items + "]" + next + "}";
    }
  }
  testing::MemoryKeystore keys;
  RecordedTransport transport;
  std::vector<double> waits;
  // Notes the seconds and returns at once, so the tests can check the backoff without spending the
  // time.
  Sleep sleep = [this](double seconds) { waits.push_back(seconds); };
};

TEST_F(FrameworkTest, BackoffWaitsDoubleAndHonourRetryAfterUpToTheCap) {
  struct Case {
    std::string name;
    std::vector<ConnectorError> errors;
    std::vector<double> waits;
    int calls;
  };
  // The arguments after the message are whether a retry makes sense, the Retry-After seconds if
  // the service sent them, and the HTTP status.
  const ConnectorError busy("The service answered 503.", true, std::nullopt, 503);
  // Four attempts have three waits between them and none after the last. A Retry-After replaces
  // the wait it belongs to, cut from 120 to 60 seconds, and does not shift the doubling: the next
  // waits are still 4 and 8, counted by attempt and not from the previous wait.
  const std::vector<Case> cases = {
      {"every attempt fails", {busy}, {2, 4, 8}, 4},
      {"Retry-After 120 is capped", {ConnectorError("The service answered 429.", true, 120.0, 429), busy}, {60, 4, 8}, 4},
      {"not retryable", {ConnectorError("The service answered 404.", false, std::nullopt, 404)}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConnector connector;
    // One error is enough for four failing attempts, because the scripted connector repeats its
    // last step.
    for (const auto& error : c.errors) connector.steps.push_back(failing(error));
    waits.clear();
    EXPECT_THROW(fetch_with_backoff(connector, {}, nullptr, transport, sleep, env()), ConnectorError);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(connector.calls, c.calls);
  }
  // A success ends the loop: the first attempt fails, one wait of 2 seconds follows, and the
  // second attempt returns its page.
  ScriptedConnector recovers;
  recovers.steps = {failing(busy), [] { return ConnectorPage{}; }};
  waits.clear();
  fetch_with_backoff(recovers, {}, nullptr, transport, sleep, env());
  EXPECT_EQ(waits, std::vector<double>{2});
}

TEST_F(FrameworkTest, RowsBecomeHistoryCellsAndAnUnknownKeyStagesNothing) {
  HistoryRowMap row = share_row("a,1", "2025-03-04");
  row["ticker"] = "say \"hi\"";
  // Removing the key, rather than blanking its value, tests that a missing column becomes an empty
  // cell.
  row.erase("fees");
  // The columns do not depend on the rows: an empty page still gives the full heading with
  // `currency` after the 15 history columns.
  const imports::HeldRows none = history_rows({});
  EXPECT_EQ(csv_line(none.columns),
            "event_id,account_id,broker,ticker,event_type,event_date,quantity,price,fees,option_type,strike,expiry,"
            "multiplier,option_ref,leg_group_id,currency\n");
  EXPECT_TRUE(none.rows.empty());
  const imports::HeldRows held = history_rows({row});
  ASSERT_EQ(held.rows.size(), 1u);
  // Cells are held as plain text, so the comma and the quotes appear without CSV quoting. The
  // blank after 300 is the erased fee, and the "1" further on is the multiplier that `history_row`
  // filled in for shares.
  EXPECT_EQ(held.rows[0], (std::vector<std::string>{"a,1", "alpaca", "Alpaca", "say \"hi\"", "buy_shares",
                                                    "2025-03-04", "10", "300", "", "", "", "", "1", "", "", "USD"}));
  // One key outside the known columns refuses the whole call, so a value that has no column is
  // reported instead of being dropped silently.
  row["surprise"] = "x";
  try {
    history_rows({row});
    FAIL();
  } catch (const ConnectorError& error) {
    EXPECT_STREQ(error.what(), "The connector returned unexpected fields; nothing was staged.");
  }
}

TEST_F(FrameworkTest, ASwitchedOffConnectorReadsNoKeystore) {
  for (auto [master, own] : {std::pair{true, false}, std::pair{false, true}}) {
    switch_on("alpaca", master, own);
    // The count is taken after the switches are written and compared after the three refusals,
    // which shows that the switch is tested before secrets are looked up.
    const int before = keys.connectors().read_count();
    auto store = keys.store();
    EXPECT_THROW(fetch_preview("alpaca", *store, transport, sleep, env()), ConnectorOff);
    // No stage "x" exists here, yet the answer is ConnectorOff and not a complaint about the
    // stage: the switch is checked first. The same goes for the unknown event in the next call.
    EXPECT_THROW(set_aside_row("alpaca", "x", 2, "not_needed", platform::system_clock().now(), env()), ConnectorOff);
    EXPECT_THROW(put_back_row("alpaca", "a", "b", platform::system_clock().now(), env()), ConnectorOff);
    EXPECT_EQ(keys.connectors().read_count(), before);
  }
  // Both switches are on for this id, but the table has no such connector, and that is answered as
  // switched off too. The feature name joins "connectors." and the id.
  switch_on("nosuch");
  auto store = keys.store();
  try {
    fetch_preview("nosuch", *store, transport, sleep, env());
    FAIL();
  } catch (const ConnectorOff& off) {
    EXPECT_EQ(off.feature(), "connectors.nosuch");
  }
}

TEST_F(FrameworkTest, MissingSecretsAreNamedInDeclaredOrder) {
  switch_on("alpaca");
  auto store = keys.store();
  try {
    fetch_preview("alpaca", *store, transport, sleep, env());
    FAIL();
  } catch (const ConnectorNotConfigured& error) {
    // The message uses the connector's display name and lists the missing fields in the order the
    // connector declares them, not in that of a sorted map.
    EXPECT_STREQ(error.what(), "Alpaca needs key_id, secret_key in Settings → Connectors first.");
  }
  // The secrets are checked before the first request, so an unconfigured connector sends nothing.
  EXPECT_TRUE(transport.calls().empty());
}

TEST_F(FrameworkTest, AFetchIsStagedAndOnlyAConfirmationMovesTheCursor) {
  switch_on("alpaca");
  store_keys();
  // The symbol is in lower case here and expected as MSFT in the answer, so the connector
  // normalises positions as well as rows.
  transport.responses[{"GET", "https://api.alpaca.markets/v2/positions"}] =
      R"([{"symbol":"msft","qty":"10","cost_basis":"3000","asset_class":"us_equity"}])";
  transport.responses[{"GET",
                       "https://api.alpaca.markets/v2/account/activities?activity_types=FILL%2COPEXP%2COPASN&"
                       "direction=asc&page_size=100"}] =
      R"([{"id":"a1","activity_type":"FILL","transaction_time":"2025-03-04T15:00:00Z","symbol":"MSFT","side":"buy",
           "qty":"10","price":"300"},
          {"id":"a2","activity_type":"FILL","transaction_time":"2025-03-05T15:00:00Z","symbol":"MSFT","side":"sell",
           "qty":"10","price":"310"}])";
  auto store = keys.store();
  Json preview = fetch_preview("alpaca", *store, transport, sleep, env());
  const JsonObject& answer = preview.as_object();
  // The answer and the stage differ on purpose: the open positions go to the caller and are not
  // stored, while `connector` with its next cursor is stored and not shown.
  EXPECT_FALSE(answer.contains("connector"));
  EXPECT_FALSE(answer.contains("broker_notes")) << "only a connector with something to say adds notes";
  ASSERT_EQ(answer.at("broker_positions").as_array().size(), 1u);
  EXPECT_EQ(answer.at("broker_positions").as_array()[0].at("symbol"), Json("MSFT"));
  const std::string stage_id(answer.at("stage_id").as_string());
  const Json stage = imports::read_stage(stage_id, env());
  // The next cursor is the later of the two event dates, 2025-03-05, although that row is the sale
  // which blocks the page.
  EXPECT_EQ(stage.at("connector").at("next_cursor").at("through"), Json("2025-03-05"));
  EXPECT_FALSE(stage.as_object().contains("broker_positions"));
  // Staging records the outcome of the fetch and nothing more; the cursor stays null until the
  // confirmation, so rows that are staged but not confirmed can be fetched again.
  const JsonObject file = CursorStore("alpaca", env()).read();
  EXPECT_TRUE(file.at("cursor").is_null());
  EXPECT_EQ(file.at("last_fetch").at("status"), Json("staged"));
  EXPECT_EQ(file.at("last_fetch").at("rows"), Json(2));

  // The share sale blocks the page; it can be set aside.
  std::int64_t blocked = 0;
  // Zero stands for "none found", and the assertion after the loop stops the test before a
  // meaningless row number is used.
  for (const Json& row : stage.at("rows").as_array())
    if (row.at("status") == Json("invalid")) blocked = row.at("row_number").as_int64();
  ASSERT_NE(blocked, 0);
  const platform::SysTime at = *platform::parse_timestamp("2026-03-10T00:00:00+00:00");
  // The reason must be one the log knows; free text such as "because" is refused.
  EXPECT_THROW(set_aside_row("alpaca", stage_id, blocked, "because", at, env()), FinancialValidationError);
  const JsonObject first = set_aside_row("alpaca", stage_id, blocked, "not_needed", at, env());
  EXPECT_EQ(first.at("event_id"), Json("a2"));
  EXPECT_EQ(first.at("at"), Json("2026-03-10T00:00:00+00:00"));
  // Setting the same row aside again for the same reason gives back the existing entry, so a
  // repeated request is harmless.
  EXPECT_EQ(set_aside_row("alpaca", stage_id, blocked, "not_needed", at, env()), first);
  EXPECT_EQ(current("alpaca", env()).size(), 1u);

  advance_after_confirm(stage, at + std::chrono::hours(1), env());
  EXPECT_EQ(CursorStore("alpaca", env()).read().at("cursor").at("through"), Json("2025-03-05"));
  EXPECT_EQ(CursorStore("alpaca", env()).read().at("last_confirmed_at"), Json("2026-03-10T01:00:00+00:00"));
  // A stage without `connector`, as an uploaded file leaves it, must not touch the cursor of a
  // connector.
  advance_after_confirm(JsonObject{{"rows", JsonArray{}}}, at, env());
  EXPECT_EQ(CursorStore("alpaca", env()).read().at("cursor").at("through"), Json("2025-03-05"));
  // A null next cursor is stored like another value and not skipped: it replaces 2025-03-05, and
  // the connector starts from the beginning again.
  advance_after_confirm(JsonObject{{"connector", JsonObject{{"id", "alpaca"}, {"next_cursor", nullptr}}}}, at, env());
  EXPECT_TRUE(CursorStore("alpaca", env()).read().at("cursor").is_null());
}

TEST_F(FrameworkTest, AFetchStagesWhatAFileOfItsRowsWouldWithItsConnectorBesideThem) {
  // Cells as a broker may send them: separators, quotes and line breaks in
  // them, padding, decimal text of every kind and empty cells.
  platform::ManualClock still(platform::SysTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10)));
  // This local name hides the fixture's `env()` for the rest of the test, which is why the later
  // calls are written `this->env()`.
  const platform::Env env = in_sandbox({.clock = &still});
  switch_on("alpaca");
  store_keys();
  alpaca_answers("[]", R"([
    {"id":"a,1","activity_type":"FILL","transaction_time":"2025-03-04T15:00:00Z","symbol":" msft ","side":"buy","qty":"10.50","price":"3e2"},
    {"id":"a\"2","activity_type":"FILL","transaction_time":"2025-03-05T15:00:00Z","symbol":"MS\r\nFT","side":"buy","qty":"","price":"310.0"},
    {"id":"a3 ","activity_type":"FILL","transaction_time":"2025-03-06T15:00:00Z","symbol":"MSFT","side":"buy","qty":" 2 ","price":"0300.1000"},
    {"id":"a4","activity_type":"FILL","transaction_time":"2025-03-06T16:00:00Z","symbol":"Soci\u00e9t\u00e9","side":"buy","qty":"1","price":"1,5"}])");
  const Credentials secrets{{"key_id", "AKTESTKEY01"}, {"secret_key", "secretsecret01"}};
  // The connector is asked directly, with the null cursor that the first `fetch_preview` also
  // starts from, to get the rows before staging. They are then written as a CSV file and uploaded
  // for comparison.
  const ConnectorPage page = find_connector("alpaca")->fetch(secrets, nullptr, transport, this->env());
  ASSERT_EQ(page.rows.size(), 4u);
  std::vector<std::string> columns(imports::HISTORY_COLUMNS.begin(), imports::HISTORY_COLUMNS.end());
  columns.emplace_back("currency");
  std::string file = csv_line(columns);
  for (const HistoryRowMap& row : page.rows) {
    std::vector<std::string> cells;
    // A key the row lacks becomes an empty cell, as it does in `history_rows`; otherwise the file
    // would not match the held rows.
    for (const auto& column : columns) cells.push_back(row.count(column) ? row.at(column) : "");
    file += csv_line(cells);
  }

  auto store = keys.store();
  const Json fetched = fetch_preview("alpaca", *store, transport, sleep, env);
  const Json uploaded = imports::preview_csv_import(file, "alpaca-fetch.csv", nullptr, nullptr, {}, env);
  const std::string fetched_id(fetched.at("stage_id").as_string());
  const std::string uploaded_id(uploaded.at("stage_id").as_string());

  Json expected = imports::read_stage(uploaded_id, this->env());
  // These two fields are the whole difference allowed between a fetched stage and an uploaded one.
  // They are added to the uploaded stage and written back, so that the two files can be compared
  // as bytes.
  expected.as_object()["connector"] = JsonObject{{"id", "alpaca"}, {"next_cursor", page.next_cursor}};
  expected.as_object()["origin"] = IMPORT_ORIGIN_NAME;
  atomic_write_json(imports::stage_path(uploaded_id, this->env()), expected, this->env());
  EXPECT_EQ(stage_bytes(fetched_id), stage_bytes(uploaded_id));

  JsonObject answer = fetched.as_object();
  EXPECT_EQ(answer.at("broker_positions"), Json(JsonArray{}));
  // What a fetch adds to the answer is taken out and the stage id aligned; the remaining text has
  // to equal the answer to an upload.
  answer.erase("broker_positions");
  answer["stage_id"] = uploaded_id;
  EXPECT_EQ(answer_text(answer), answer_text(uploaded)) << "the answer leaves the connector out";
}

TEST_F(FrameworkTest, SplitFillsAndASecondOpeningOfAContractDoNotBlockThePage) {
  // One order filled in two parts, a second order for the same contract and
  // one buy-back of all four contracts: every row of the preview is ready.
  switch_on("alpaca");
  store_keys();
  alpaca_answers("[]", R"([
    {"id":"f1","order_id":"A","activity_type":"FILL","transaction_time":"2025-01-02T15:00:00Z","symbol":"AAPL250117P00150000","side":"sell_short","qty":"1","price":"2.00"},
    {"id":"f2","order_id":"A","activity_type":"FILL","transaction_time":"2025-01-02T15:00:01Z","symbol":"AAPL250117P00150000","side":"sell_short","qty":"2","price":"2.30"},
    {"id":"f3","order_id":"B","activity_type":"FILL","transaction_time":"2025-01-03T15:00:00Z","symbol":"AAPL250117P00150000","side":"sell_short","qty":"1","price":"1.90"},
    {"id":"f4","order_id":"C","activity_type":"FILL","transaction_time":"2025-01-06T15:00:00Z","symbol":"AAPL250117P00150000","side":"buy","qty":"4","price":"1.00"}])");
  auto store = keys.store();
  const Json preview = fetch_preview("alpaca", *store, transport, sleep, env());
  const Json stage = imports::read_stage(std::string(preview.at("stage_id").as_string()), env());
  const JsonArray& rows = stage.at("rows").as_array();
  ASSERT_EQ(rows.size(), 4u);
  for (const Json& row : rows) EXPECT_EQ(row.at("status"), Json("valid")) << row.at("message");
  // None of the fills has a quantity of 3: the first row joins the 1 and the 2 of order A. The
  // four rows are therefore not simply the four fills.
  EXPECT_EQ(rows[0].at("parsed").at("quantity"), Json(3));
}

TEST_F(FrameworkTest, ATrading212WalkIsKeptInTheCursorFileAndItsOrdersComeOldestFirst) {
  // 7,500 orders newest first, 50 a page: the first fetch walks 100 pages
  // and stages nothing; the second reaches the start and stages the oldest
  // 5,000; once that is confirmed the third stages the rest. The orders are
  // spread over 250 tickers, each record staying small.
  constexpr int HELD = 7500;
  // The remainder of i by 250 is spelt as two letters, the first from its remainder by 26 and the
  // second from its quotient, so 27 gives "BB". The 250 pairs differ, which leaves 30 orders to a
  // ticker.
  trading212_orders(HELD, [](int i) {
    return std::string{static_cast<char>('A' + i % 250 % 26), static_cast<char>('A' + i % 250 / 26)};
  });
  auto store = keys.store();
  const Json walked = fetch_preview("trading212", *store, transport, sleep, env());
  EXPECT_TRUE(walked.at("rows").as_array().empty());
  EXPECT_NE(std::string(walked.at("broker_notes").as_array().back().as_string()).find("stages nothing yet"),
            std::string::npos);
  // 100 pages of 50 orders make the 5,000 rows kept in the cursor file. They have to survive there
  // because the next fetch continues the walk from them.
  EXPECT_EQ(CursorStore("trading212", env()).read().at("walk").at("rows").as_array().size(), 5000u);

  // Collecting event ids in a set shows up repeats: a row delivered twice would leave the total
  // below 7,500.
  std::set<std::string> staged;
  for (int fetch = 0; fetch < 2; ++fetch) {
    const Json preview = fetch_preview("trading212", *store, transport, sleep, env());
    const Json stage = imports::read_stage(std::string(preview.at("stage_id").as_string()), env());
    for (const Json& row : stage.at("rows").as_array()) {
      EXPECT_EQ(row.at("status"), Json("valid")) << row.at("message");
      staged.insert(std::string(row.at("parsed").at("event_id").as_string()));
    }
    EXPECT_EQ(stage.at("rows").as_array().size(), fetch == 0 ? 5000u : 2500u);
    // The confirmation between the fetches is what moves the delivery on; without it the next
    // fetch would offer the same 5,000 rows.
    advance_after_confirm(stage, platform::system_clock().now(), env());
  }
  EXPECT_EQ(staged.size(), static_cast<std::size_t>(HELD));
  // With the walk finished, the cursor is a plain date again, that of the newest order 7499.
  EXPECT_EQ(CursorStore("trading212", env()).read().at("cursor"), Json(JsonObject{{"through", "2025-08-13"}}));
}

TEST_F(FrameworkTest, AFetchStagesNoMoreOfATickerThanOneConfirmationCanPlaceAndResumesWhereItStopped) {
  // 28 one-share fills of MSFT, a day apart, and one of KO after them;
  // an import may use 1 MiB, so MSFT's record may take 64 KiB, a few lots.
  testing::ScopedEnv narrow(std::string(imports::IMPORT_MEMORY_ENV), "1");
  switch_on("alpaca");
  store_keys();
  auto day = [](int i) { return "2025-03-" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  std::string activities;
  for (int i = 1; i <= 28; ++i)
    activities += std::string(i > 1 ? "," : "") + R"({"id":"m)" + std::to_string(i) + R"(","order_id":"o)" +
                  std::to_string(i) + R"(","activity_type":"FILL","transaction_time":")" + day(i) +
                  R"(T15:00:00Z","symbol":"MSFT","side":"buy","qty":"1","price":"300"})";
  // KO comes after the MSFT fills and is still staged, which shows that the limit holds per ticker
  // and does not cut the page off at the first row left out.
  activities += R"(,{"id":"k1","order_id":"ko","activity_type":"FILL","transaction_time":"2025-03-31T16:00:00Z",)"
                R"("symbol":"KO","side":"buy","qty":"1","price":"60"})";
  alpaca_answers("[]", "[" + activities + "]");
  auto store = keys.store();
  const Json preview = fetch_preview("alpaca", *store, transport, sleep, env());
  const Json stage = imports::read_stage(std::string(preview.at("stage_id").as_string()), env());
  std::vector<std::string> msft;
  for (const Json& row : stage.at("rows").as_array()) {
    ASSERT_EQ(row.at("status"), Json("valid")) << row.at("message");
    if (row.at("ticker") == Json("MSFT")) msft.emplace_back(row.at("parsed").at("event_date").as_string());
  }
  ASSERT_FALSE(msft.empty());
  ASSERT_LT(msft.size(), 28u);
  EXPECT_EQ(stage.at("rows").as_array().size(), msft.size() + 1);
  // If 5 MSFT rows were staged, the notice would report 23 left out and the cursor would be
  // 2025-03-06. The exact number that fits is left open, since it depends on the record size.
  EXPECT_EQ(stage.at("notices"),
            Json(JsonArray{Json(imports::left_for_next_fetch_notice("MSFT", 28 - msft.size()))}));
  // The cursor, once confirmed, resumes on the first day left out, not past it.
  const std::string first_left = day(static_cast<int>(msft.size()) + 1);
  EXPECT_EQ(stage.at("connector").at("next_cursor"), Json(JsonObject{{"through", first_left}}));
  // `last_fetch` counts the 28 + 1 rows read from the broker, not the smaller number that reached
  // the stage.
  EXPECT_EQ(CursorStore("alpaca", env()).read().at("last_fetch").at("rows"), Json(29));
}

TEST_F(FrameworkTest, AWalkDeliversAgainFromTheFirstRowItLeftOut) {
  // 6,000 one-share buys of MSFT, newest first, 50 a page; an import may
  // use 1 MiB, so MSFT's record takes only a few lots per confirmation.
  testing::ScopedEnv narrow(std::string(imports::IMPORT_MEMORY_ENV), "1");
  trading212_orders(6000, [](int) { return std::string("MSFT"); });
  auto store = keys.store();
  // 6,000 orders fill 120 pages, so the first fetch stops after 100 and the second reads the
  // remaining 20. Its answer is dropped because it holds no rows yet.
  fetch_preview("trading212", *store, transport, sleep, env());  // walks, stages nothing yet
  const Json preview = fetch_preview("trading212", *store, transport, sleep, env());
  const Json stage = imports::read_stage(std::string(preview.at("stage_id").as_string()), env());
  const std::size_t staged = stage.at("rows").as_array().size();
  ASSERT_GT(staged, 0u);
  ASSERT_LT(staged, 5000u);
  for (const Json& row : stage.at("rows").as_array()) EXPECT_EQ(row.at("status"), Json("valid")) << row.at("message");
  // The walk's next delivery starts with the first row left out, not after
  // the 5,000 this fetch read.
  EXPECT_EQ(stage.at("connector").at("next_cursor").at("delivered"), Json(static_cast<std::int64_t>(staged)));
  advance_after_confirm(stage, platform::system_clock().now(), env());
  const Json again = imports::read_stage(
      std::string(fetch_preview("trading212", *store, transport, sleep, env()).at("stage_id").as_string()), env());
  std::set<std::string> first;
  for (const Json& row : stage.at("rows").as_array()) first.insert(std::string(row.at("parsed").at("event_id").as_string()));
  ASSERT_FALSE(again.at("rows").as_array().empty());
  for (const Json& row : again.at("rows").as_array())
    EXPECT_FALSE(first.count(std::string(row.at("parsed").at("event_id").as_string())));
  // The count runs on over confirmations: if 7 rows were staged first and 6 now, it stands at 13.
  EXPECT_EQ(again.at("connector").at("next_cursor").at("delivered"),
            Json(static_cast<std::int64_t>(staged + again.at("rows").as_array().size())));
}

TEST_F(FrameworkTest, AFailedFetchRecordsItsSentenceAndKeepsTheCursor) {
  switch_on("alpaca");
  store_keys();
  // A cursor from an earlier confirmation is put in place first, so the test can tell "left as it
  // was" from "not set". No answers are recorded, which makes the first request, for the
  // positions, fail.
  CursorStore("alpaca", env()).write(JsonObject{{"cursor", JsonObject{{"through", "2025-01-02"}}}});
  auto store = keys.store();
  EXPECT_THROW(fetch_preview("alpaca", *store, transport, sleep, env()), ConnectorError);
  const JsonObject file = CursorStore("alpaca", env()).read();
  EXPECT_EQ(file.at("last_fetch").at("status"), Json("failed"));
  EXPECT_EQ(file.at("last_fetch").at("message"),
            Json("GET https://api.alpaca.markets/v2/positions was not recorded."));
  EXPECT_EQ(file.at("cursor").at("through"), Json("2025-01-02"));
  // An id of the wrong form is refused when the store is made, before a file is read or written.
  EXPECT_THROW(CursorStore("Bad-Id", env()), InvalidValueError);
}

TEST_F(FrameworkTest, SetAsidesLastEntryWinsAndAPutBackEndsIt) {
  const JsonObject row{{"account_id", "acct"}, {"event_id", "e1"}, {"ticker", "MSFT"}, {"event_type", "x"}};
  // The half second checks the time text: a fraction is written with six digits, whereas whole
  // seconds are written without one.
  const platform::SysTime at = *platform::parse_timestamp("2026-03-10T12:00:00.5+00:00");
  const JsonObject first = set_aside("alpaca", row, "not_needed", at, false, env());
  EXPECT_EQ(first.at("at"), Json("2026-03-10T12:00:00.500000+00:00"));
  // The same reason a minute later returns the first entry with its first time; a new reason, as
  // below, makes a new entry that takes its place.
  EXPECT_EQ(set_aside("alpaca", row, "not_needed", at + std::chrono::minutes(1), false, env()), first);
  const JsonObject second = set_aside("alpaca", row, "recorded_by_hand", at + std::chrono::minutes(2), false, env());
  // Entries are looked up by account id and event id together, within one connector.
  EXPECT_EQ(current("alpaca", env()).at({"acct", "e1"}), second);
  EXPECT_TRUE(current("tradier", env()).empty());
  // Putting back needs an entry that is in force; an event that was not set aside is an error and
  // adds nothing to the log.
  EXPECT_THROW(put_back("alpaca", "acct", "other", at, env()), FinancialValidationError);
  const JsonObject back = put_back("alpaca", "acct", "e1", at + std::chrono::minutes(3), env());
  EXPECT_EQ(back.at("action"), Json("put_back"));
  EXPECT_EQ(back.at("at"), Json("2026-03-10T12:03:00.500000+00:00"));
  EXPECT_TRUE(current("alpaca", env()).empty());
  const Json log = storage::safe_load_json(product() / "connector_set_asides.json", nullptr, boost::json::kind::object, {}, env());
  // The log keeps its history: two set-asides with different reasons and one put-back make three
  // entries. The repeated request and the refused put-back left none.
  EXPECT_EQ(log.at("log").as_array().size(), 3u);
}

TEST_F(FrameworkTest, ALogOfAnotherVersionIsKeptAsideNeverOverwritten) {
  const auto path = product() / "connector_set_asides.json";
  std::filesystem::create_directories(product());
  const std::string newer =
      R"({"schema_version":2,"log":[{"connector":"alpaca","action":"set_aside","account_id":"a","event_id":"e",)"
      R"("reason":"not_needed"}]})";
  storage::atomic_write_text(path, newer, env());
  // The entry inside would count as set aside in a log of the known version; here it is not
  // interpreted at all.
  EXPECT_TRUE(current("alpaca", env()).empty());
  // Writing is the critical moment, since the new log takes the path of the old one. The old bytes
  // must have been moved or copied elsewhere by then.
  set_aside("alpaca", JsonObject{{"account_id", "a"}, {"event_id", "f"}}, "not_needed", platform::system_clock().now(), false, env());
  bool kept = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(product()))
    if (entry.is_regular_file() && entry.path() != path && entry.path().filename().string().find("lock") == std::string::npos) {
      std::ifstream in(entry.path());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      kept = kept || text == newer;
    }
  EXPECT_TRUE(kept);
  bool issue = false;
  // Keeping the file is not enough: the recovery issues must also report it, so that the
  // set-asides do not vanish unnoticed.
  for (const auto& found : storage::recovery_issues(env())) issue = issue || found.code == "unsupported_schema";
  EXPECT_TRUE(issue);
}

TEST(ConnectorHelpers, OccSymbolsAndNumberText) {
  // The root is padded to six characters, then come the date as yymmdd, C or P, and the strike in
  // thousandths: 00150000 is 150. `option_ref` is the same symbol without the padding.
  auto occ = parse_occ("AAPL  250117P00150000");
  ASSERT_TRUE(occ);
  EXPECT_EQ(occ->root, "AAPL");
  EXPECT_EQ(occ->expiry, "2025-01-17");
  EXPECT_EQ(occ->option_type, "put");
  EXPECT_EQ(occ->strike, "150");
  EXPECT_EQ(occ->option_ref, "AAPL250117P00150000");
  EXPECT_EQ(parse_occ("BRK.B 250620C00412500")->strike, "412.5");
  // A root has at most six characters, so seven are refused rather than cut.
  EXPECT_FALSE(parse_occ("ABCDEFG250117P00150000"));
  EXPECT_FALSE(parse_occ("MSFT"));
  // Numbers become plain decimal text without sign, exponent, padding or trailing zeros, and text
  // that is no number becomes blank. The dropped sign means the direction of a trade must come
  // from elsewhere.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"-2.0", "2"}, {"180.1250", "180.125"}, {"1E+2", "100"}, {"0.00", "0"}, {"abc", ""}, {" 7 ", "7"}})
    EXPECT_EQ(number_text(in), out) << in;
  // The unreadable fee "abc" becomes "0" here, whereas `number_text` alone gives a blank.
  const HistoryRowMap shares = history_row("1", "a", "B", "buy_shares", "2025-01-01", "msft", "5", "10", "abc");
  EXPECT_EQ(shares.at("multiplier"), "1");
  EXPECT_EQ(shares.at("fees"), "0");
  EXPECT_EQ(shares.at("ticker"), "MSFT");
  EXPECT_EQ(stable_id("tradier", {"a", "b"}).size(), std::string("tradier-").size() + 16);
  EXPECT_EQ(trade_kind(true, "call", "sell"), "sell_call");
  EXPECT_EQ(trade_kind(true, "put", "buy"), "buy_to_close");
  // A share sale gets a kind of its own instead of an error, so the row still reaches the preview,
  // where it is marked invalid and can be set aside.
  EXPECT_EQ(trade_kind(false, "", "sell"), "unsupported_stock_sale");
}

}  // namespace
}  // namespace marrowkit::connectors
