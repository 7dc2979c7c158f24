/*
 * Replays hand-built history rows into in-memory wheel records and checks the accounting, the
 * events and the refusals that result. Two builders make the rows, and a fixture supplies an
 * environment with a fixed clock. The tests walk one full put-to-called-away cycle, then cash
 * amounts and multipliers, refusals, duplicate skipping and replay on a copy. Within a test the
 * rows build on one another: a closing row finds its leg through the option reference an earlier
 * row opened, so their order matters.
 */
#include "marrowkit/wheel/history.h"

#include <functional>

#include <gtest/gtest.h>

#include "marrowkit/platform/clock.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/app/validation.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::wheel {
namespace {

using testing::refusal;
using testing::last_event;

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// Pairs a field with its message in the form refusal() results are compared to below, so a case
// fails if either the blamed field or the wording changes.
std::pair<std::string, std::string> expect(std::string_view field, std::string_view message) {
  return {std::string(field), std::string(message)};
}

// Fills in what the tests rarely vary. Account U1, source history.csv and row number 2 reappear in
// the expected account and provenance values, so changing them here breaks those comparisons. The
// account name and the multiplier are left at their defaults; tests that need others set them on
// the returned row.
ImportedHistoryEvent row(std::string event_id, std::string type, std::string day,
                         std::int64_t quantity, std::string price, std::string fees = "0") {
  ImportedHistoryEvent event;
  event.event_id = std::move(event_id);
  event.account_id = "U1";
  event.broker = "ibkr";
  event.event_type = std::move(type);
  event.event_date = std::move(day);
  event.quantity = quantity;
  event.price = std::move(price);
  event.fees = std::move(fees);
  event.source_name = "history.csv";
  event.row_number = 2;
  return event;
}

// Adds the contract terms to a plain row. The reference is what ties a closing row to the leg an
// earlier row opened, so both must be built with the same ref.
ImportedHistoryEvent option_row(std::string event_id, std::string type, std::string day,
                                std::int64_t quantity, std::string price, std::string ref,
                                std::string strike, std::string expiry, std::string fees = "0") {
  ImportedHistoryEvent event = row(std::move(event_id), std::move(type), std::move(day), quantity,
                                   std::move(price), std::move(fees));
  event.option_ref = std::move(ref);
  event.strike = std::move(strike);
  event.expiry = std::move(expiry);
  return event;
}

// The clock stands at 2026-10-05 15:00 UTC, later than every row day used here. A date taken from
// the clock instead of from the row would therefore show up as a mismatch.
class WheelHistoryTest : public testing::SandboxTest {
 protected:
  WheelHistoryTest()
      : clock_(SysTime(std::chrono::sys_days(std::chrono::year{2026} / 10 / 5)) +
               std::chrono::hours(15)),
        env_(in_sandbox({.clock = &clock_})) {}

  // Must stay declared before env_: members are initialised in declaration order, and env_ is
  // built with this clock's address.
  ManualClock clock_;
  Env env_;  // the real file system, the test's clock
};

TEST_F(WheelHistoryTest, AWholeWheelReplaysOnTheDaysOfItsEvents) {
  Json record = new_record("xyz");
  apply_imported_history_event(
      record, option_row("E1", "sell_put", "2026-01-02", 1, "1.50", "P1", "20", "2026-01-16"),
      "imp-1", env_);
  // This reference, like sale and leg below, points into the record and is read only before the
  // next row is replayed, since a replay changes the record underneath it.
  const Json& cycle = record.at("current_cycle");
  EXPECT_EQ(cycle.at("started_at"), "2026-01-02T00:00:00+00:00");
  // 1.50 × 1 contract × 100 = 150; amounts are stored as text without trailing zeros.
  EXPECT_EQ(record.at("gross_premium_collected"), "150");
  const JsonObject& sale = last_event(record);
  EXPECT_EQ(sale.at("event"), "import_sell_put");
  EXPECT_EQ(sale.at("mutation_id"), "imp-1:E1");
  EXPECT_EQ(sale.at("effective_date"), "2026-01-02");
  EXPECT_EQ(sale.at("reversible"), true);
  const Json provenance = parse(
      R"({"source":"transaction-history-import","import_id":"imp-1","event_id":"E1",)"
      R"("source_name":"history.csv","row_number":2})");
  const JsonObject& leg = record.at("open_options").at(0).as_object();
  // Compares the details as a whole, so an extra or missing member fails too. The option id is not
  // known beforehand and is taken from the leg, which also proves that event and leg name the same
  // option. The row's "1.50" is expected back as "1.5".
  EXPECT_EQ(sale.at("details"),
            parse(R"({"account_id":"U1","quantity":1,"price":"1.5","fees":"0","provenance":)" +
                  std::string(store_text(provenance)) + R"(,"option_id":")" +
                  std::string(leg.at("id").as_string()) +
                  R"(","option_ref":"P1","type":"put","contracts":1,"premium":"1.5",)"
                  R"("strike":"20","expiry":"2026-01-16","multiplier":100,"gross_credit":"150"})"));
  EXPECT_EQ(leg.at("source_reference"), "P1");
  EXPECT_EQ(leg.at("opened_at"), "2026-01-02");
  EXPECT_EQ(leg.at("provenance"), provenance);
  // The row's account is added behind the entry already at index 0. The row carries no account
  // name, so the id serves as the name.
  EXPECT_EQ(record.at("accounts").at(1),
            parse(R"({"id":"U1","name":"U1","broker":"ibkr","external_id":null})"));

  // The assignment brings the shares; the put's net, which waited without
  // shares, then lowers their basis.
  apply_imported_history_event(
      record, option_row("E2", "assigned", "2026-01-16", 1, "0", "P1", "20", "2026-01-16", "1"),
      "imp-1", env_);
  // Strike 20 × 100 shares + 1 fee = 2001: the assignment fee becomes part of the lot's cost.
  EXPECT_EQ(record.at("share_lots").at(0).at("cost_total"), "2001");
  EXPECT_EQ(record.at("share_lots").at(0).at("acquired_at"), "2026-01-16");
  // The 150 moves from one field to the other: once the shares are there nothing is left
  // unallocated, and the lot's raw cost stays at 2001.
  EXPECT_EQ(record.at("current_cycle").at("basis_adjustment_remaining"), "150");
  EXPECT_EQ(record.at("current_cycle").at("unallocated_option_pnl"), "0");
  EXPECT_EQ(last_event(record).at("details").at("raw_share_cost"), "2001");
  EXPECT_EQ(last_event(record).at("details").at("shares"), 100);
  EXPECT_EQ(last_event(record).at("event"), "import_assigned");
  // Premium-adjusted basis (2001.00 − 150.00) ÷ 100.
  EXPECT_EQ(combined_basis(record), Decimal::parse("18.51"));

  apply_imported_history_event(
      record, option_row("E3", "sell_call", "2026-01-20", 1, "1.00", "C1", "22", "2026-02-20"),
      "imp-1", env_);
  apply_imported_history_event(
      record, option_row("E4", "called_away", "2026-02-20", 1, "0", "C1", "22", "2026-02-20"),
      "imp-1", env_);
  const JsonObject& away = last_event(record);
  EXPECT_EQ(away.at("event"), "import_called_away");
  const JsonObject& details = away.at("details").as_object();
  // The shares are sold at the call's strike; the row's own price is 0.
  EXPECT_EQ(details.at("sale_price"), "22");
  EXPECT_EQ(details.at("raw_cost_removed"), "2001");
  // Only the call's own premium, 1.00 × 100. The put's 150 was realized by the earlier assignment
  // and joins it in the cycle totals below.
  EXPECT_EQ(details.at("realized_option_pnl"), "100");
  EXPECT_EQ(details.at("realized_stock_pnl"), "199");  // 2200 − 2001
  EXPECT_EQ(record.at("current_cycle"), nullptr);
  // Asserted rather than expected, because the next line indexes the first completed cycle.
  ASSERT_EQ(record.at("completed_cycles").as_array().size(), 1u);
  const JsonObject& done = record.at("completed_cycles").at(0).as_object();
  EXPECT_EQ(details.at("completed_cycle_id"), done.at("id"));
  EXPECT_EQ(done.at("started_at"), "2026-01-02T00:00:00+00:00");
  EXPECT_EQ(done.at("completed_at"), "2026-02-20T00:00:00+00:00");
  // 150 from the put + 100 from the call.
  EXPECT_EQ(done.at("realized_option_pnl"), "250");
  EXPECT_EQ(done.at("realized_stock_pnl"), "199");
  // 250 + 199. The fee of 1 is already inside the 2001 cost, so fees_paid reports it without it
  // being deducted a second time.
  EXPECT_EQ(done.at("total_realized_pnl"), "449");
  EXPECT_EQ(done.at("fees_paid"), "1");
  // One id for each of the four rows. The called_away event that completes the cycle belongs to it
  // and comes last.
  EXPECT_EQ(done.at("event_ids").as_array().size(), 4u);
  EXPECT_EQ(done.at("event_ids").as_array().back(), away.at("id"));
  EXPECT_EQ(record.at("state"), "flat");
}

TEST_F(WheelHistoryTest, CashAmountsAndMultipliersFollowTheRows) {
  Json record = new_record("XYZ");
  // Share costs are in cents: 3 × 0.3333 costs 1.00.
  apply_imported_history_event(record, row("B1", "buy_shares", "2026-03-02", 3, "0.3333"), "imp", env_);
  // 3 × 0.3333 = 0.9999, which rounds to 1.00 and is stored as "1".
  EXPECT_EQ(record.at("share_lots").at(0).at("cost_total"), "1");
  EXPECT_EQ(last_event(record).at("details").at("cost_total"), "1");
  EXPECT_EQ(last_event(record).at("event"), "import_buy_shares");
  EXPECT_EQ(record.at("share_lots").at(0).at("multiplier"), 1);

  // A closing row's multiplier is its own, not the leg's.
  apply_imported_history_event(
      record, option_row("S1", "sell_put", "2026-03-02", 2, "1", "P1", "10", "2026-03-20"), "imp", env_);
  // Closes one of the two contracts sold, so half of the 200 premium, 100, is realized against
  // this row's debit and fee.
  ImportedHistoryEvent close =
      option_row("X1", "buy_to_close", "2026-03-05", 1, "0.2", "P1", "10", "2026-03-20", "0.5");
  close.multiplier = 10;
  apply_imported_history_event(record, close, "imp", env_);
  const JsonObject& details = last_event(record).at("details").as_object();
  EXPECT_EQ(details.at("closing_debit"), "2");               // 0.20 × 1 × 10
  EXPECT_EQ(details.at("realized_option_pnl"), "97.5");      // 100 − 2 − 0.50
  // A partial close leaves the leg open with the remaining 2 − 1 contracts.
  EXPECT_EQ(record.at("open_options").at(0).at("contracts"), 1);

  // An assignment's shares are quantity × the row's multiplier.
  ImportedHistoryEvent assignment =
      option_row("A1", "assigned", "2026-03-20", 1, "0", "P1", "10", "2026-03-20");
  assignment.multiplier = 50;
  apply_imported_history_event(record, assignment, "imp", env_);
  EXPECT_EQ(last_event(record).at("details").at("shares"), 50);
  // 3 bought + 1 × 50 assigned.
  EXPECT_EQ(record.at("shares"), 53);

  // An expiry a week after the expiry day is taken and dated by its own day.
  apply_imported_history_event(
      record, option_row("S2", "sell_put", "2026-03-23", 1, "1", "P2", "10", "2026-04-17"), "imp", env_);
  apply_imported_history_event(
      record, option_row("X2", "expired", "2026-04-24", 1, "0", "P2", "10", "2026-04-17"), "imp", env_);
  EXPECT_EQ(last_event(record).at("event"), "import_expired");
  EXPECT_EQ(last_event(record).at("effective_date"), "2026-04-24");
  // The assignment used up the last P1 contract and the expiry settled P2, so neither leg remains.
  EXPECT_TRUE(record.at("open_options").as_array().empty());
}

TEST_F(WheelHistoryTest, Refusals) {
  // Shared starting point: 100 shares in U1, all of them covering the one call C1, and one open
  // put P1. The call is opened first, so it is leg 0 and the put leg 1.
  Json base = new_record("XYZ");
  apply_imported_history_event(base, row("B1", "buy_shares", "2026-01-02", 100, "20"), "imp", env_);
  apply_imported_history_event(
      base, option_row("S1", "sell_call", "2026-01-05", 1, "1", "C1", "25", "2026-02-20"), "imp", env_);
  apply_imported_history_event(
      base, option_row("S2", "sell_put", "2026-01-05", 1, "1", "P1", "18", "2026-02-20"), "imp", env_);

  ImportedHistoryEvent other_account =
      option_row("S3", "sell_put", "2026-01-06", 1, "1", "P1", "18", "2026-02-20");
  // P1 is open in U1, yet a sale under the same reference in U2 is refused: opening looks for the
  // reference across accounts, while closing looks only in the row's own account, as the next row
  // shows.
  other_account.account_id = "U2";
  ImportedHistoryEvent closing_elsewhere =
      option_row("X1", "buy_to_close", "2026-01-07", 1, "0.1", "P1", "18", "2026-02-20");
  closing_elsewhere.account_id = "U2";
  ImportedHistoryEvent oversized_away =
      option_row("X9", "called_away", "2026-02-20", 1, "0", "C1", "25", "2026-02-20");
  // 1 contract × 200 asks for 200 shares where 100 are held.
  oversized_away.multiplier = 200;
  // Built with row() so that the option reference stays empty; strike and expiry are filled in,
  // leaving the reference as the only missing term.
  ImportedHistoryEvent no_reference = row("S9", "sell_put", "2026-01-06", 1, "1");
  no_reference.strike = "18";
  no_reference.expiry = "2026-02-20";
  ImportedHistoryEvent bad_day = row("B9", "buy_shares", "01/02/2026", 1, "1");
  ImportedHistoryEvent no_quantity = row("B9", "buy_shares", "2026-01-02", 0, "1");
  ImportedHistoryEvent bad_price = row("B9", "buy_shares", "2026-01-02", 1, "one");

  struct Case {
    ImportedHistoryEvent event;
    std::pair<std::string, std::string> refused;
  };
  // Some cases also fix the order of the checks. X7 and X8 share the unsupported type dividend:
  // with the open reference P1 the type is refused, with the unknown P9 the reference is refused
  // first. S4 fails because C1 already takes up all 100 shares, and X4 is dated one day before its
  // expiry.
  const std::vector<Case> cases = {
      {other_account, expect("option_ref", "Option reference P1 is already open.")},
      {option_row("S4", "sell_call", "2026-01-06", 1, "1", "C2", "26", "2026-02-20"),
       expect("quantity", IMPORTED_CALLS_UNCOVERED_MESSAGE)},
      {closing_elsewhere, expect("option_ref", "Option reference P1 is not open in account U2.")},
      {option_row("X2", "buy_to_close", "2026-01-07", 1, "0.1", "P9", "18", "2026-02-20"),
       expect("option_ref", "Option reference P9 is not open in account U1.")},
      {option_row("X3", "buy_to_close", "2026-01-07", 2, "0.1", "P1", "18", "2026-02-20"),
       expect("quantity", EVENT_QUANTITY_EXCEEDS_MESSAGE)},
      {option_row("X4", "expired", "2026-02-19", 1, "0", "P1", "18", "2026-02-20"),
       expect("event_date",
              "This option expires on 2026-02-20; it can't be marked expired before then.")},
      {option_row("X5", "assigned", "2026-02-20", 1, "0", "C1", "25", "2026-02-20"),
       expect("event_type", ONLY_PUT_ASSIGNED_MESSAGE)},
      {option_row("X6", "called_away", "2026-02-20", 1, "0", "P1", "18", "2026-02-20"),
       expect("event_type", ONLY_CALL_CALLED_AWAY_MESSAGE)},
      {option_row("X7", "dividend", "2026-02-20", 1, "0", "P1", "18", "2026-02-20"),
       expect("event_type", "Unsupported history event: dividend.")},
      {option_row("X8", "dividend", "2026-02-20", 1, "0", "P9", "18", "2026-02-20"),
       expect("option_ref", "Option reference P9 is not open in account U1.")},
      {oversized_away, expect("shares", NOT_ENOUGH_SHARES_MESSAGE)},
      {no_reference, expect("option_ref", HISTORY_OPTION_TERMS_MESSAGE)},
      {bad_day, expect("event_date", DATE_FORMAT_MESSAGE)},
      {no_quantity, expect("quantity", WHOLE_NUMBER_MESSAGE)},
      {bad_price, expect("price", NUMERIC_VALUE_MESSAGE)},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, because a refused replay may leave its record half
    // changed and would distort the next case.
    Json record = base;
    EXPECT_EQ(refusal([&] { apply_imported_history_event(record, c.event, "imp", env_); }), c.refused)
        << c.event.event_id << " " << c.refused.second;
  }

  // A leg whose expiry is no date cannot be expired.
  Json record = base;
  // Leg 1 is the put P1. The row's own expiry is valid, so the refusal shows that the leg's stored
  // expiry is the one read.
  record.at("open_options").at(1).as_object()["expiry"] = "someday";
  EXPECT_EQ(refusal([&] {
              apply_imported_history_event(
                  record,
                  option_row("X10", "expired", "2026-02-20", 1, "0", "P1", "18", "2026-02-20"),
                  "imp", env_);
            }),
            expect("expiry", INVALID_EXPIRY_MESSAGE));
}

TEST_F(WheelHistoryTest, ReplaySkipsRowsAlreadyRecorded) {
  Json record = new_record("XYZ");
  std::vector<ImportedHistoryEvent> rows = {
      row("B1", "buy_shares", "2026-01-02", 100, "20"),
      option_row("S1", "sell_call", "2026-01-05", 1, "1", "C1", "25", "2026-02-20"),
      row("B1", "buy_shares", "2026-01-02", 100, "20"),  // the same row twice in one file
  };
  ImportedHistoryEvent elsewhere = row("B1", "buy_shares", "2026-01-02", 100, "20");
  // The padding checks trimming: the account is expected below as "U2", and the lookup under "U2"
  // has to find the row.
  elsewhere.account_id = "  U2 ";
  elsewhere.account_name = "Second account";
  rows.push_back(elsewhere);  // the same broker id in another account is another row

  HistoryReplayCounts counts = replay_imported_history(record, rows, "imp-1", env_);
  // Applied are B1 and S1 in U1 and B1 in U2; the repeated B1 in U1 is the one skipped.
  EXPECT_EQ(counts.applied, 3u);
  EXPECT_EQ(counts.skipped, 1u);
  // 100 shares from each of the two accounts; the duplicate would have made it 300.
  EXPECT_EQ(record.at("shares"), 200);
  EXPECT_EQ(record.at("accounts").at(2),
            parse(R"({"id":"U2","name":"Second account","broker":"ibkr","external_id":null})"));
  EXPECT_TRUE(history_row_recorded(record, "U1", "S1"));
  EXPECT_TRUE(history_row_recorded(record, "U2", "B1"));
  // Both U2 and S1 occur in the record, but not in the same event: account and event id have to
  // match together.
  EXPECT_FALSE(history_row_recorded(record, "U2", "S1"));

  // A later import of the same file, under another import id, adds nothing.
  const std::size_t events = WheelRecordView(record).events().size();
  // Only the import id differs from the first run, so skipping all four rows shows that it plays
  // no part in recognising a row.
  counts = replay_imported_history(record, rows, "imp-2", env_);
  EXPECT_EQ(counts.applied, 0u);
  EXPECT_EQ(counts.skipped, 4u);
  EXPECT_EQ(WheelRecordView(record).events().size(), events);

  // Without that check a row replays twice: the replay itself tests no key.
  apply_imported_history_event(record, rows[0], "imp-1", env_);
  EXPECT_EQ(record.at("shares"), 300);
}

TEST_F(WheelHistoryTest, ReplayRunsOnATrialCopyWithoutTouchingTheOriginal) {
  Json record = new_record("XYZ");
  apply_imported_history_event(
      record, option_row("S1", "sell_put", "2026-01-02", 1, "1.00", "P1", "20", "2026-01-16"),
      "imp", env_);
  // Copying a Json value copies the whole tree, so nothing replayed into trial can reach record.
  Json trial = record;
  apply_imported_history_event(
      trial, option_row("A1", "assigned", "2026-01-16", 1, "0", "P1", "20", "2026-01-16"), "cap", env_);
  // The put's 100 premium waited while there were no shares; after the assignment none of it may
  // still be waiting.
  EXPECT_TRUE(premium_waiting_with_shares(trial, "U1").is_zero());
  EXPECT_EQ(trial.at("shares"), 100);
  EXPECT_EQ(record.at("shares"), 0);
  // Only the original sale: neither the shares nor the event of the trial's assignment shows up
  // here.
  EXPECT_EQ(WheelRecordView(record).events().size(), 1u);
}

}  // namespace
}  // namespace marrowkit::wheel
