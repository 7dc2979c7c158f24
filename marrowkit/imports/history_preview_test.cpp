/*
 * Checks the transaction-history import from single cells up to whole previews. Most rows are
 * written as CSV text and read by HistoryTemplateAdapter, so validation, replay order and previews
 * are tested on what the reader really yields; only the currency test builds its rows by hand. The
 * plain tests call one function against a table of cases. The fixture tests first seed ticker
 * records through the wheel functions, then preview a file and compare the stage with them. They
 * share one Env whose clock stands still at 2026-03-02, which decides what counts as already
 * expired.
 */
#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/imports/origin.h"
#include "marrowkit/imports/history.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/imports/preview.h"
#include "marrowkit/imports/stage.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/history.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/store.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::imports {
namespace {

// Holds the fifteen required columns in the order the test rows fill them, without the optional
// currency. It ends in a newline so that rows can be appended directly; a test that adds a column
// has to cut that newline off first.
const std::string HEADER =
    "event_id,account_id,broker,ticker,event_type,event_date,quantity,price,fees,option_type,strike,expiry,"
    "multiplier,option_ref,leg_group_id\n";

// The rows of one history text, as the template reader yields them.
std::vector<ReaderRow> rows_of(std::string_view lines, std::string_view header = HEADER) {
  // The header counts as row 1, so the first line given here is numbered 2. Lines are joined as
  // they stand, so a caller passing several must end each with its own newline.
  return HistoryTemplateAdapter().rows(std::string(header) + std::string(lines));
}

// Takes one line without a newline and keeps only its cells, dropping the row number. The
// bounds-checked access throws if the reader yields no row at all.
JsonObject row_of(std::string_view line) { return rows_of(std::string(line) + "\n").at(0).second; }

// Turns a refusal into "field: message" so that a table can hold both in one string. Only
// FinancialValidationError is caught; another exception escapes and fails the test.
std::string refusal_of(std::string_view line) {
  try {
    parse_history_row(row_of(line), 2);
    // An accepted row gives the empty string, which matches none of the expected refusals, so a
    // row that wrongly passes is reported.
    return "";
  } catch (const FinancialValidationError& error) {
    return error.field() + ": " + error.message();
  }
}

// Each line is meant to reach one particular check, so the cells ahead of it must be acceptable. A
// blank broker and strike are reported together in one needs_input sentence, whereas a bad value
// is reported under its own field.
TEST(HistoryRow, Refusals) {
  struct Case {
    const char* line;
    const char* refusal;
  };
  // Some cases fix less obvious rules. A blank event_type also asks for the option cells, while
  // buy_shares may leave them blank. Quantity 1.0 is refused although its value is whole. CALL on
  // a sell_put gets the mismatch sentence and not "must be call or put", so case is ignored before
  // the type is compared.
  const std::vector<Case> cases = {
      {"e,a,IBKR,AAPL,unsupported_stock_sale,2026-01-05,1,1,0,,,,,,",
       "event_type: The wheel does not record this kind of trade (stock sale)."},
      {"e,a,IBKR,AAPL,unsupported_,2026-01-05,1,1,0,,,,,,",
       "event_type: The wheel does not record this kind of trade (trade)."},
      {"e,a,IBKR,AAPL,dividend,2026-01-05,1,1,0,,,,,,",
       "event_type: Choose a supported transaction-history event type."},
      {"e,a,,AAPL,sell_put,2026-01-05,1,1,0,put,,2026-02-20,100,p1,",
       "needs_input: Explicit values are required for: broker, strike."},
      {"e,a,IBKR,AAPL,,2026-01-05,1,1,0,,,,,,",
       "needs_input: Explicit values are required for: event_type, option_type, strike, expiry, multiplier, "
       "option_ref."},
      {"e,a,IBKR,1AB,buy_shares,2026-01-05,1,1,0,,,,,,",
       "ticker: Use 1–12 characters: a leading letter followed by letters, numbers, . or -."},
      {"e,a,IBKR,AAPL,buy_shares,5 Jan 2026,1,1,0,,,,,,", "event_date: Use an ISO transaction date."},
      {"e,a,IBKR,AAPL,buy_shares,2026-01-05,1.0,1,0,,,,,,", "quantity: Enter a whole number."},
      {"e,a,IBKR,AAPL,buy_shares,2026-01-05,0,1,0,,,,,,", "quantity: Enter a whole number greater than zero."},
      {"e,a,IBKR,AAPL,buy_shares,2026-01-05,1,abc,0,,,,,,", "price: Enter a finite numeric value."},
      {"e,a,IBKR,AAPL,buy_shares,2026-01-05,1,1,-1,,,,,,", "fees: Negative values are not valid here."},
      {"e,a,IBKR,AAPL,sell_put,2026-01-05,1,1,0,straddle,100,2026-02-20,100,p1,",
       "needs_input: Option type must be call or put."},
      {"e,a,IBKR,AAPL,sell_put,2026-01-05,1,1,0,CALL,100,2026-02-20,100,p1,",
       "option_type: sell_put requires option_type=put."},
      {"e,a,IBKR,AAPL,called_away,2026-01-05,1,1,0,put,100,2026-02-20,100,p1,",
       "option_type: called_away requires option_type=call."},
      {"e,a,IBKR,AAPL,sell_put,2026-01-05,1,1,0,put,0,2026-02-20,100,p1,",
       "strike: Option strike must be greater than zero."},
      {"e,a,IBKR,AAPL,sell_put,2026-01-05,1,1,0,put,100,soon,100,p1,", "expiry: Use an ISO option expiry."},
      {"e,a,IBKR,AAPL,sell_put,2026-01-05,1,1,0,put,100,2026-02-20,0,p1,",
       "multiplier: Enter a whole number greater than zero."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.line), c.refusal) << c.line;
}

TEST(HistoryRow, ValidatedForm) {
  // Cells are trimmed and case is normalised. The ISO week date 2026-W02-1 is Monday 2026-01-05.
  // For a share row the strike, expiry, multiplier and reference are discarded unread: expiry "x"
  // causes no refusal, and multiplier 7 becomes 1.
  Json shares = parse_history_row(row_of(" e1 , acc-1 ,IBKR, aapl ,Buy_Shares,2026-W02-1,100,185.50,1.00,Call,9,x,7,r,"), 2);
  // The whole object is compared, so an added or missing key fails too. Money stays as text with
  // trailing zeros removed, 185.50 becoming "185.5", while counts are numbers.
  EXPECT_EQ(shares, (JsonObject{{"row_number", 2}, {"event_id", "e1"}, {"account_id", "acc-1"}, {"broker", "IBKR"},
                                {"ticker", "AAPL"}, {"event_type", "buy_shares"}, {"event_date", "2026-01-05"},
                                {"quantity", 100}, {"price", "185.5"}, {"fees", "1"}, {"option_type", "call"},
                                {"strike", nullptr}, {"expiry", nullptr}, {"multiplier", 1},
                                {"option_ref", nullptr}, {"leg_group_id", nullptr}}));
  // An option row keeps the cells that a share row loses. The compact date 20260112 is read as
  // 2026-01-12, and the padded reference is trimmed, which matters because later rows find the leg
  // by that text.
  Json call = parse_history_row(
      row_of("e2,acc-1,IBKR,AAPL,sell_call,20260112,1,2.25,0.65,call,195.00,2026-08-21,100, aapl-1 , g1 "), 3);
  EXPECT_EQ(call.at("strike"), "195");
  EXPECT_EQ(call.at("expiry"), "2026-08-21");
  EXPECT_EQ(call.at("event_date"), "2026-01-12");
  EXPECT_EQ(call.at("option_ref"), "aapl-1");
  EXPECT_EQ(call.at("leg_group_id"), "g1");
  // The ledger reads the same form.
  const wheel::ImportedHistoryEvent event = wheel::ImportedHistoryEvent::from_json(call);
  EXPECT_EQ(event.option_ref, "aapl-1");
  EXPECT_EQ(event.multiplier, 100);
}

// Covers the exception to plain day order: a call listed above the shares that cover it would
// otherwise be replayed before they exist.
TEST(HistoryReplayOrder, CoveredCallsFollowTheirShares) {
  struct Case {
    const char* name;
    std::string lines;
    std::vector<std::int64_t> order;
  };
  // In most cases this call comes first in the file and is therefore row 2, with the row after it
  // as 3. Each case changes one thing about the other rows: account, ticker, day, event type or
  // reference.
  const std::string call = "c,acc-1,IBKR,AAPL,sell_call,2026-02-02,1,2,0,call,200,2026-03-20,100,c1,\n";
  // The expected orders are file row numbers. With two lots of 50 shares in rows 4 and 5 the call
  // goes behind the second, giving 3, 4, 5, 2. A row with the call's own reference blocks the
  // move, since the call would otherwise land behind its own close. In the last case 2026-W06-2 is
  // 3 February, so row 2 sorts last; comparing the raw text would give 3, 2, 4.
  const std::vector<Case> cases = {
      {"moves behind same-day shares", call + "s,acc-1,IBKR,AAPL,buy_shares,2026-02-02,100,180,0,,,,1,,\n", {3, 2}},
      {"an assignment covers too",
       call + "s,acc-1,IBKR,AAPL,assigned,2026-02-02,1,0,0,put,180,2026-02-02,100,p1,\n", {3, 2}},
      {"another account's shares do not cover",
       call + "s,acc-2,IBKR,AAPL,buy_shares,2026-02-02,100,180,0,,,,1,,\n", {2, 3}},
      {"another ticker's shares do not cover", call + "s,acc-1,IBKR,MSFT,buy_shares,2026-02-02,100,180,0,,,,1,,\n",
       {2, 3}},
      {"an earlier day's shares stay first",
       "s,acc-1,IBKR,AAPL,buy_shares,2026-02-01,100,180,0,,,,1,,\n" + call, {2, 3}},
      {"shares of a later day do not pull the call", call + "s,acc-1,IBKR,AAPL,buy_shares,2026-02-03,100,180,0,,,,1,,\n",
       {2, 3}},
      {"behind the last covering row, past other tickers",
       call + "m,acc-1,IBKR,MSFT,buy_shares,2026-02-02,100,1,0,,,,1,,\n"
              "s,acc-1,IBKR,AAPL,buy_shares,2026-02-02,50,180,0,,,,1,,\n"
              "t,acc-1,IBKR,AAPL,buy_shares,2026-02-02,50,180,0,,,,1,,\n",
       {3, 4, 5, 2}},
      {"stops at a row of its own reference",
       call + "b,acc-1,IBKR,AAPL,buy_to_close,2026-02-02,1,1,0,call,200,2026-03-20,100,c1,\n"
              "s,acc-1,IBKR,AAPL,buy_shares,2026-02-02,100,180,0,,,,1,,\n",
       {2, 3, 4}},
      {"sorted by day first, one day keeping the file's order",
       "x,acc-1,IBKR,AAPL,buy_shares,2026-W06-2,1,1,0,,,,1,,\n"
       "y,acc-1,IBKR,AAPL,buy_shares,2026-02-02,1,1,0,,,,1,,\n"
       "z,acc-1,IBKR,AAPL,buy_shares,20260202,1,1,0,,,,1,,\n",
       {3, 4, 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> order;
    // The first member of a reader row is its number in the file, which stays with the row when it
    // moves.
    for (const auto& row : replay_order(rows_of(c.lines))) order.push_back(row.first);
    EXPECT_EQ(order, c.order) << c.name;
  }
}

TEST(HistoryCurrency, Sentences) {
  // The shared ending of the sentences for a foreign or mixed currency. A blank currency from IBKR
  // ends in CURRENCY_FIELD_HINTS instead.
  const std::string tail =
      "quillmarrow shows every amount in USD and converts nothing: record this trade by hand in USD and set this "
      "row aside as recorded by hand.";
  struct Case {
    const char* broker;
    const char* currency;
    const char* price;
    std::optional<std::string> problem;
  };
  // Currency codes are trimmed and upper-cased before they are compared or shown, so " eur " reads
  // EUR and "usd" matches the display currency. A slash separates several currencies. A blank
  // broker cell becomes "The broker". The GBX row with price 0 passes because it carries no amount
  // to convert.
  const std::vector<Case> cases = {
      {"LSE", "GBX", "1", "LSE gives this trade in GBX (GBX is pence). " + tail},
      {"Degiro", " eur ", "1", "Degiro gives this trade in EUR. " + tail},
      {"X", "usd/eur", "1", "X gives this trade's amounts in more than one currency (USD, EUR). " + tail},
      {"", "", "1", "The broker did not say which currency this trade is in. " + tail},
      {"IBKR", "", "1",
       std::string("IBKR did not say which currency this trade is in. ") + std::string(CURRENCY_FIELD_HINTS)},
      {"LSE", "GBX", "0", std::nullopt},
      {"LSE", "usd", "1", std::nullopt},
  };
  for (const Case& c : cases) {
    // Fees are fixed at 0, so the price alone decides whether the row has an amount.
    JsonObject row{{"broker", c.broker}, {"currency", c.currency}, {"price", c.price}, {"fees", "0"}};
    EXPECT_EQ(history_currency_problem(row, "USD"), c.problem) << c.broker << " " << c.currency;
  }
}

// Gives each test a sandbox with its own records and a fixed clock. Records have to be seeded
// before the preview, because the statuses are judged against what is on disk at that moment.
class HistoryPreviewTest : public testing::SandboxTest {
 protected:
  // The date lies between the expiries used below: options expiring 2026-02-20 can already be
  // marked expired, those expiring 2026-04-17 cannot.
  HistoryPreviewTest() : clock_(*parse_timestamp("2026-03-02T12:00:00Z")) {}

  // A file's preview, handed the test's clock.
  Json preview(std::string_view text, std::string_view source_name = DEFAULT_SOURCE_NAME,
               const ImportAdapter* adapter = nullptr, const JsonObject* enrichments = nullptr,
               const SetAsides& set_aside = {}) const {
    // With a null adapter the import chooses one from the file itself; the tests that need
    // particular reader behaviour pass their own.
    return preview_csv_import(text, source_name, adapter, enrichments, set_aside, env_);
  }

  // Records the rows into the ticker's file as a confirmed import would.
  void record_history(std::string_view ticker, std::string_view lines) {
    const auto path = wheel::record_path(ticker, env());
    // The records-directory lock is taken before the record's lock, the same order the preview
    // uses; reversing it could deadlock two callers. Both stay held until the function returns,
    // because the unlocked load and save leave locking to the caller.
    FileLock records = state_lock(data(), env_);
    FileLock record_lock = file_lock(path, env_);
    Json record = *wheel::load_unlocked(ticker, true, {}, env_);
    // Rows are applied in the order written, without replay_order, so a caller must list them as
    // they happened, an opening before its close.
    for (const auto& [number, row] : rows_of(lines)) {
      wheel::apply_imported_history_event(record, wheel::ImportedHistoryEvent::from_json(parse_history_row(row, number)),
                                          "earlier-import", env_);
    }
    wheel::save_unlocked(record, path, env_);
  }

  // Looks a row up by its file number, since stage rows stand in replay order and their index says
  // nothing about the file. The returned reference points into the stage, which must outlive it.
  static const JsonObject& row_numbered(const Json& stage, std::int64_t number) {
    for (const Json& row : stage.at("rows").get_array()) {
      if (row.at("row_number").as_int64() == number) return row.get_object();
    }
    throw std::runtime_error("no row " + std::to_string(number));
  }

  // Folds status, message and field into one string: "valid" alone, or "invalid: message [field]".
  // The brackets are left out when a row names no field, as with a duplicate.
  static std::string status_of(const Json& stage, std::int64_t number) {
    const JsonObject& row = row_numbered(stage, number);
    std::string out(row.at("status").get_string());
    if (out != "valid") out += ": " + std::string(row.at("message").get_string());
    if (const Json* field = row.if_contains("field")) out += " [" + std::string(field->get_string()) + "]";
    return out;
  }

  // Declared before env_, which stores its address, so the clock is built first and destroyed
  // last.
  ManualClock clock_;
  Env env_ = in_sandbox({.clock = &clock_});
};

// One file exercises the walk as a whole: a row's status depends on the rows before it in replay
// order as well as on the records seeded here.
TEST_F(HistoryPreviewTest, StatusesAgainstTheFileAndTheRecords) {
  record_history("TSLA", "t1,acc-1,IBKR,TSLA,buy_shares,2026-02-10,10,200,0,,,,1,,\n");
  // Leaves the call amd-c open in the record, so that row 15 can close a leg which the file itself
  // never opens.
  record_history("AMD",
                 "a1,acc-1,IBKR,AMD,buy_shares,2026-02-01,100,100,0,,,,1,,\n"
                 "a2,acc-1,IBKR,AMD,sell_call,2026-02-01,1,2,0,call,120,2026-03-20,100,amd-c,\n");
  // The archived ticker still has a record, so NFLX appears in appends_to although its only row is
  // not accepted.
  wheel::archive("NFLX", wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env_);
  // The trailing numbers are the file row numbers used in the checks below. Rows 4 to 9 mostly
  // concern reference c1, which row 4 opens with a quantity of 1.
  const std::string text = HEADER +
      "e1,acc-1,IBKR,AAPL,buy_shares,2026-02-02,100,180,1,,,,1,,\n"                          // 2
      "e1,acc-2,IBKR,MSFT,buy_shares,2026-02-02,10,300,0,,,,1,,\n"                           // 3
      "e2,acc-1,IBKR,AAPL,sell_call,2026-02-03,1,2,0.5,call,200,2026-02-20,100,c1,\n"        // 4
      "e3,acc-1,IBKR,AAPL,sell_call,2026-02-04,1,2,0.5,call,210,2026-03-20,100,c1,\n"        // 5
      "e4,acc-1,IBKR,AAPL,buy_to_close,2026-02-05,2,1,0,call,200,2026-02-20,100,c1,\n"       // 6
      "e5,acc-1,IBKR,AAPL,buy_to_close,2026-02-05,1,1,0,call,200,2026-02-20,100,nope,\n"     // 7
      "e6,acc-1,IBKR,AAPL,expired,2026-02-19,1,0,0,call,200,2026-02-10,100,c1,\n"            // 8
      "e7,acc-1,IBKR,AAPL,expired,2026-02-20,1,0,0,call,200,2026-02-20,100,c1,\n"            // 9
      "e8,acc-1,IBKR,AAPL,sell_put,2026-02-06,1,3,0,put,170,2026-04-17,100,p1,\n"            // 10
      "e9,acc-1,IBKR,AAPL,expired,2026-04-17,1,0,0,put,170,2026-04-17,100,p1,\n"             // 11
      "t1,acc-1,IBKR,TSLA,buy_shares,2026-02-10,10,200,0,,,,1,,\n"                           // 12
      "t2,acc-1,IBKR,TSLA,buy_shares,2026-02-09,10,200,0,,,,1,,\n"                           // 13
      "t3,acc-1,IBKR,TSLA,buy_shares,2026-02-10,10,200,0,,,,1,,\n"                           // 14
      "a3,acc-1,IBKR,AMD,buy_to_close,2026-02-11,1,1,0,call,120,2026-03-20,100,amd-c,\n"     // 15
      "n1,acc-1,IBKR,NFLX,buy_shares,2026-02-01,1,1,0,,,,1,,\n"                              // 16
      "e10,acc-1,IBKR,AAPL,buy_shares,2026-02-02,1.5,1,0,,,,1,,\n";                          // 17
  Json stage = preview(text, "history.csv", nullptr);

  EXPECT_EQ(stage.at("adapter"), "quillmarrow-history-v1");
  EXPECT_EQ(stage.at("mode"), "transaction_history");
  EXPECT_EQ(status_of(stage, 2), "valid");
  // The ID alone decides: row 3 has another ticker and account than row 2, yet reusing e1 refuses
  // it.
  EXPECT_EQ(status_of(stage, 3), "invalid: Duplicate event IDs are not imported. [event_id]");
  EXPECT_EQ(status_of(stage, 4), "valid");
  EXPECT_EQ(status_of(stage, 5),
            "invalid: An option reference is a unique leg identifier and cannot be reused. [option_ref]");
  // Row 6 closes 2 where 1 is open. A refused row uses up nothing, so c1 still has 1 left when row
  // 9 expires it.
  EXPECT_EQ(status_of(stage, 6),
            "invalid: The event quantity exceeds the quantity remaining on this option reference. [quantity]");
  EXPECT_EQ(status_of(stage, 7),
            "needs_input: The option reference must identify an earlier supported opening row. [needs_input]");
  // Row 8 is dated 2026-02-19 and claims expiry 2026-02-10, which alone would let it pass; the leg
  // opened by row 4 runs to 2026-02-20.
  EXPECT_EQ(status_of(stage, 8),
            "invalid: This option expires on 2026-02-20; it can't be marked expired before then. [event_date]")
      << "the reference's expiry counts, not the row's";
  EXPECT_EQ(status_of(stage, 9), "valid");
  EXPECT_EQ(status_of(stage, 10), "valid");
  // The event day equals the expiry here, so only the clock, still at 2026-03-02, refuses the row.
  EXPECT_EQ(status_of(stage, 11),
            "invalid: This option expires on 2026-04-17; it can't be marked expired before then. [event_date]")
      << "not before its day has come";
  EXPECT_EQ(status_of(stage, 12), "duplicate: Event t1 is already recorded; skipped.");
  // The record's last day is 2026-02-10 and this row is dated the 9th. It asks for input instead
  // of being invalid, because the event may be real and can be recorded by hand.
  EXPECT_EQ(status_of(stage, 13),
            "needs_input: TSLA already has events up to 2026-02-10; an earlier event is never inserted "
            "mid-history. Record it by hand if it belongs. [needs_input]");
  EXPECT_EQ(status_of(stage, 14), "valid") << "the record's own last day is accepted";
  EXPECT_EQ(status_of(stage, 15), "valid") << "a reference the record holds open can be closed";
  EXPECT_EQ(status_of(stage, 16),
            "needs_input: NFLX is archived in your records, where imported events would stay hidden. If it "
            "belongs, record it in Positions, which reopens it. [needs_input]");
  EXPECT_EQ(status_of(stage, 17), "invalid: Enter a whole number. [quantity]");

  // The counts cover all sixteen rows: 6 valid, 1 duplicate, 6 invalid and 3 needing input. There
  // is no set_aside key, since nothing was set aside.
  EXPECT_EQ(stage.at("summary"),
            (JsonObject{{"valid", 6}, {"duplicate", 1}, {"invalid", 6}, {"needs_input", 3}}));
  // AAPL is missing although it has valid rows, because it had no record before this import.
  EXPECT_EQ(stage.at("appends_to"), (JsonArray{"AMD", "NFLX", "TSLA"}));
  EXPECT_EQ(stage.at("enrichments"), JsonObject{});
  EXPECT_FALSE(stage.as_object().contains("notices"));

  // Rows stand in replay order, each with its file row number.
  std::vector<std::int64_t> order;
  for (const Json& row : stage.at("rows").get_array()) order.push_back(row.at("row_number").as_int64());
  // Refused rows keep their place by date: row 17, with its bad quantity, still sorts among the
  // rows of 2 February. Row 12 follows row 13 because it is dated a day later.
  EXPECT_EQ(order, (std::vector<std::int64_t>{16, 2, 3, 17, 4, 5, 6, 7, 10, 13, 12, 14, 15, 8, 9, 11}));

  // A refused row keeps the file's identities for a connector's set-aside.
  const JsonObject& refused = row_numbered(stage, 3);
  EXPECT_EQ(refused.at("ticker"), "MSFT");
  EXPECT_EQ(refused.at("account_id"), "acc-2");
  EXPECT_EQ(refused.at("event_id"), "e1");
  EXPECT_EQ(refused.at("event_type"), "buy_shares");
  EXPECT_EQ(refused.at("event_date"), "2026-02-02");
  // Nothing was validated, so the identities above have to stand on the stage row itself.
  EXPECT_TRUE(refused.at("parsed").is_null());
  EXPECT_EQ(row_numbered(stage, 2).at("parsed").at("price"), "180");

  // The stage on disk is what the preview answered, and names its origin.
  Json on_disk = read_stage(std::string(stage.at("stage_id").get_string()), env_);
  EXPECT_EQ(on_disk.at(ORIGIN_KEY), Json(FILE_ORIGIN_NAME));
  // The origin is stored only on disk and is not part of the answer, so it is removed before the
  // two are compared.
  on_disk.as_object().erase(ORIGIN_KEY);
  EXPECT_EQ(on_disk, stage);
}

TEST_F(HistoryPreviewTest, CurrencyColumnSwitchesTheCheckOn) {
  // Has no newline, so that a currency cell can still be appended.
  const std::string row = "e1,acc-1,Degiro,AAPL,buy_shares,2026-02-02,1,1,0,,,,1,,";
  // Without a currency column the broker's currency is never questioned, and the same row is
  // valid.
  Json without = preview(HEADER + row + "\n");
  EXPECT_EQ(without.at("rows").at(0).at("status"), "valid");

  const std::string header = HEADER.substr(0, HEADER.size() - 1) + ",currency\n";
  // The second row has price 0 and fees 0, so its EUR is of no consequence. Both rows share a day
  // and keep the file's order, which makes the indexes below reliable.
  Json with = preview(header + row + ",EUR\n" + "e2,acc-1,Degiro,MSFT,buy_shares,2026-02-02,1,0,0,,,,1,,,EUR\n");
  EXPECT_EQ(with.at("rows").at(0).at("status"), "needs_input");
  EXPECT_EQ(with.at("rows").at(0).at("message"),
            "Degiro gives this trade in EUR. quillmarrow shows every amount in USD and converts nothing: record "
            "this trade by hand in USD and set this row aside as recorded by hand.");
  EXPECT_EQ(with.at("rows").at(1).at("status"), "valid") << "no amount, no currency";
}

TEST_F(HistoryPreviewTest, SetAsidesAndTheChecksum) {
  const std::string text = HEADER +
                           "e1,acc-1,IBKR,AAPL,buy_shares,2026-02-02,100,180,1,,,,1,,\n"
                           "e2,acc-1,IBKR,AAPL,buy_shares,2026-02-03,1,180,0,,,,1,,\n"
                           "e2,acc-1,IBKR,AAPL,buy_shares,2026-02-03,1,180,0,,,,1,,\n"
                           "e3,acc-1,IBKR,AAPL,buy_shares,2026-02-04,1,180,0,,,,1,,\n";
  const HistoryTemplateAdapter reader;
  // Keys pair account and event ID. The flag tells whether the first matching row is still
  // recorded: with true for e2 only its second row is set aside, with false the row itself is.
  const SetAsides set_aside = {{{"acc-1", "e1"}, {"recorded_by_hand", false}},
                               {{"acc-1", "e2"}, {"repeat", true}},
                               {{"acc-1", "e3"}, {"mine", false}}};
  Json stage = preview(text, "f.csv", &reader, nullptr, set_aside);
  const JsonArray& rows = stage.at("rows").get_array();
  EXPECT_EQ(rows.at(0).at("status"), "set_aside");
  EXPECT_EQ(rows.at(0).at("message"), "Set aside: recorded by hand.");
  EXPECT_EQ(rows.at(0).at("reason"), "recorded_by_hand");
  EXPECT_EQ(rows.at(0).at("account_id"), "acc-1");
  EXPECT_EQ(rows.at(1).at("status"), "valid") << "the first row of a repeat is recorded";
  EXPECT_EQ(rows.at(2).at("status"), "set_aside");
  EXPECT_EQ(rows.at(2).at("message"), "Set aside: a repeat of an event this fetch records once.");
  // The reason "mine" has no wording of its own, so the message stays bare.
  EXPECT_EQ(rows.at(3).at("message"), "Set aside.");
  // Counts e1, the second e2 and e3.
  EXPECT_EQ(stage.at("summary").at("set_aside"), 3);

  // Each call runs a complete preview, so the sums compared are those a stage would really carry.
  auto checksum = [&](std::string_view body, const SetAsides& asides) {
    return std::string(preview(body, "f.csv", &reader, nullptr, asides).at("checksum").get_string());
  };
  const std::string plain = checksum(text, {});
  EXPECT_EQ(checksum("\xEF\xBB\xBF" + text, {}), plain) << "a byte-order mark changes nothing";
  EXPECT_EQ(std::string(stage.at("checksum").get_string()), checksum(text, set_aside)) << "same set-asides, same sum";
  EXPECT_NE(std::string(stage.at("checksum").get_string()), plain);
  // Dropping one of three set-asides must give a third sum, different both from none and from the
  // full set, so that a changed choice shows in the checksum.
  SetAsides fewer = set_aside;
  fewer.erase({"acc-1", "e3"});
  EXPECT_NE(checksum(text, fewer), plain);
  EXPECT_NE(checksum(text, fewer), std::string(stage.at("checksum").get_string()));
  // Ties the preview's sum to its parts: the intake checksum of the text, then the fold with an
  // empty identity list.
  EXPECT_EQ(plain, checksum_with_set_asides(intake_checksum(text, nullptr), {}));
}

TEST_F(HistoryPreviewTest, AReaderMayOfferUnreferencedLegs) {
  // A leg the user opened by hand carries no broker reference; a reader that
  // offers such legs may close it under "leg:<option id>".
  wheel::own("COIN", 100, 150, {}, env_);
  wheel::sell_call("COIN", 180, 2, 1, "2026-03-20", {}, env_);
  // The leg's ID is assigned when the call is recorded, so it has to be read back from the record
  // before the closing row can name it.
  const Json record = *wheel::load_unlocked("COIN", false, {}, env_);
  const std::string leg_id(record.at("open_options").at(0).at("id").get_string());
  const std::string line = "p1,default,Phone,COIN,buy_to_close,2026-03-02,1,1,0,call,180,2026-03-20,100,leg:" +
                           leg_id + ",\n";
  // The second argument switches the offering on; the reader below leaves it at its default.
  const HistoryTemplateAdapter offering("entries-v1", true);
  EXPECT_EQ(preview(HEADER + line, "entries.csv", &offering).at("rows").at(0).at("status"), "valid");
  const HistoryTemplateAdapter upload;
  // The first preview left the record untouched, so the leg is still open here. Only the reader
  // differs, and without the offering the reference matches no known opening.
  EXPECT_EQ(preview(HEADER + line, "x.csv", &upload).at("rows").at(0).at("status"), "needs_input");
}

}  // namespace
}  // namespace marrowkit::imports
