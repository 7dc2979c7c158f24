/*
 * Runs the five wheel corrections against real record files in a sandbox directory and checks the
 * saved record, the event each one appends and the state an undo brings back. Records are first
 * built with the ordinary lifecycle calls such as own and sell_put; edit_file then rewrites the
 * JSON directly where a case needs figures from an older or damaged file. Refusals are compared as
 * a pair of field and message, and where a record already exists the file's bytes are often
 * compared too, to show that nothing was saved. The fixed clock in the fixture gives today's date
 * to the corrections and to the past-expiry check.
 */
#include "marrowkit/wheel/corrections.h"

#include <functional>

#include <gtest/gtest.h>

#include "marrowkit/platform/clock.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/offers.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/store.h"
#include "marrowkit/app/validation.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace app; }

namespace marrowkit::wheel {
namespace {

namespace fs = std::filesystem;
using testing::load_wheel_record;
using testing::refusal;
using testing::last_event;
using testing::read_file;
using testing::write_file;

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// Builds the pair in the order refusal() reports it, field first and then sentence, so one
// EXPECT_EQ checks both.
std::pair<std::string, std::string> expect(std::string_view field, std::string_view message) {
  return {std::string(field), std::string(message)};
}

// The core fields of a record, the active cycle without the ids of the
// events it files (an undo files its own event there too).
Json core_without_filing(const Json& record) {
  // Works on its own snapshot, so the caller's record keeps its filing fields. by_account_as_of
  // has to go together with event_ids, because it holds the number of filed events and the id of
  // the last one, and both change when the undo files its event.
  Json core = core_snapshot(record);
  if (Json* cycle = core.as_object().if_contains("current_cycle"); cycle && cycle->is_object()) {
    cycle->as_object().erase("event_ids");
    cycle->as_object().erase("by_account_as_of");
  }
  return core;
}

// Shared ground for the correction tests: a sandboxed environment under a clock that stands still,
// plus helpers to damage a record file and to check an undo.
class WheelCorrectionTest : public testing::SandboxTest {
 protected:
  // The clock stands at 15:00 UTC on 2026-10-05. Events dated today therefore expect "2026-10-05",
  // which is the local day in zones from UTC−12 up to, but not including, UTC+9. An expiry of
  // 2026-10-02 counts as past.
  WheelCorrectionTest()
      : clock_(SysTime(std::chrono::sys_days(std::chrono::year{2026} / 10 / 5)) +
               std::chrono::hours(15)),
        env_(in_sandbox({.clock = &clock_})) {}

  fs::path file(std::string_view ticker) const {
    return data() / ("wheel_" + std::string(ticker) + ".json");
  }

  // Changes the file without going through the gate, so no event is filed for the change and an
  // undo cannot reverse it. The ticker's file must already exist. The next load reads the edited
  // JSON as if an earlier program had written it.
  void edit_file(std::string_view ticker, const std::function<void(Json&)>& edit) {
    Json record = parse(read_file(file(ticker)));
    edit(record);
    write_file(file(ticker), store_text(record));
  }

  // Undoes the newest event and checks that the core fields are back.
  void expect_undo_restores(std::string_view ticker, const Json& before) {
    // Goes through the real undo and then loads the file again, so the comparison is with what was
    // saved. `before` must be taken just before the one correction being undone. The ASSERT leaves
    // this helper alone on a conflict; the calling test carries on with its next line.
    const Outcome answer = undo_last_event(ticker, "entered by mistake", std::nullopt, env_);
    ASSERT_FALSE(answer.is_conflict()) << answer.json();
    EXPECT_EQ(core_without_filing(load_wheel_record(ticker, env_)), core_without_filing(before));
  }

  // Declared ahead of env_, which receives its address: members are built in the order of
  // declaration and destroyed in reverse, so the clock exists for as long as env_ does.
  ManualClock clock_;
  Env env_;  // the real file system, the test's clock
};

// ---------------------------------------------------------------- share lots

TEST_F(WheelCorrectionTest, EditSharesMovesTheCapitalBasisByTheCostChange) {
  own("XYZ", 100, "20", {}, env_);
  Json before = load_wheel_record("XYZ", env_);
  // The lot cost 100 × 20 = 2000 and now costs 100 × 21 = 2100, so the cycle's capital basis rises
  // by 100. The spaces around the reason are there to show that it is trimmed before it is stored.
  edit_shares("XYZ", 100, "21", "  broker statement shows 21 ", std::nullopt, std::nullopt, env_);
  Json record = load_wheel_record("XYZ", env_);
  const JsonObject& lot = record.at("share_lots").at(0).as_object();
  EXPECT_EQ(lot.at("cost_total"), "2100");
  EXPECT_EQ(lot.at("quantity"), 100);
  EXPECT_EQ(lot.at("original_quantity"), 100);
  EXPECT_EQ(record.at("current_cycle").at("capital_basis"), "2100");
  EXPECT_EQ(record.at("share_cost_total"), "2100");
  const JsonObject& event = last_event(record);
  EXPECT_EQ(event.at("event"), "correct_share_lot");
  EXPECT_EQ(event.at("effective_date"), "2026-10-05");
  // The whole details object is compared, so a field added to this event or renamed in it fails
  // here. The lot id is made at run time and has to be spliced into the expected text.
  EXPECT_EQ(event.at("details"),
            parse(R"({"correction":"share_lot","reason":"broker statement shows 21",)"
                  R"("before":{"lot_id":")" +
                  std::string(lot.at("id").as_string()) +
                  R"(","shares":100,"basis":"20"},"after":{"shares":100,"basis":"21"},)"
                  R"("capital_basis_change":"100"})"));
  // Also puts the lot back to 100 shares at 20, which the next step relies on for its change of
  // 400.
  expect_undo_restores("XYZ", before);

  // More shares at the same basis: 20 × 20 more, and the original quantity follows.
  edit_shares("XYZ", 120, "20", "missed a fill", std::nullopt, std::nullopt, env_);
  record = load_wheel_record("XYZ", env_);
  EXPECT_EQ(record.at("share_lots").at(0).at("original_quantity"), 120);
  EXPECT_EQ(record.at("share_lots").at(0).at("cost_total"), "2400");
  EXPECT_EQ(last_event(record).at("details").at("capital_basis_change"), "400");
  EXPECT_EQ(record.at("current_cycle").at("capital_basis"), "2400");
  EXPECT_EQ(record.at("shares"), 120);
}

TEST_F(WheelCorrectionTest, EditSharesRefusals) {
  // No record exists yet, so these argument refusals cannot depend on one. The last call has valid
  // arguments and gets as far as finding no lot; the file must still not exist afterwards.
  EXPECT_EQ(refusal([&] { edit_shares("XYZ", 0, "20", "reason", std::nullopt, std::nullopt, env_); }),
            expect("shares", WHOLE_NUMBER_MESSAGE));
  EXPECT_EQ(refusal([&] { edit_shares("XYZ", 10000001, "20", "reason", std::nullopt, std::nullopt, env_); }),
            expect("shares", "Enter no more than 10,000,000."));
  EXPECT_EQ(refusal([&] { edit_shares("XYZ", 10, 0, "reason", std::nullopt, std::nullopt, env_); }),
            expect("basis", GREATER_THAN_ZERO_MESSAGE));
  // Three or more characters surround the text, but after trimming only two are left, which is too
  // short for a reason.
  EXPECT_EQ(refusal([&] { edit_shares("XYZ", 10, "20", " ab ", std::nullopt, std::nullopt, env_); }),
            expect("reason", CORRECTION_REASON_MESSAGE));
  EXPECT_EQ(refusal([&] { edit_shares("XYZ", 10, "20", "reason", std::nullopt, std::nullopt, env_); }),
            expect("shares", NO_SHARE_LOT_MESSAGE));
  EXPECT_FALSE(fs::exists(file("XYZ")));

  own("XYZ", 100, "20", {}, env_);
  OwnOptions ira;
  ira.account_id = "ira";
  own("XYZ", 50, "30", ira, env_);
  sell_call("XYZ", "25", "1", 1, "2026-11-20", {}, env_);
  // Taken once the two lots and the call are in place; the refusals that follow must leave the
  // file the same byte for byte.
  const std::string bytes = read_file(file("XYZ"));
  const std::string first = std::string(load_wheel_record("XYZ", env_).at("share_lots").at(0).at("id").as_string());
  // With two lots the id can no longer be left out. An unknown id gets the same answer as a
  // missing one, so the user is asked to choose in both cases.
  EXPECT_EQ(refusal([&] { edit_shares("XYZ", 90, "20", "reason", std::nullopt, std::nullopt, env_); }),
            expect("lot_id", CHOOSE_SHARE_LOT_MESSAGE));
  EXPECT_EQ(refusal([&] { edit_shares("XYZ", 90, "20", "reason", std::string("nope"), std::nullopt, env_); }),
            expect("lot_id", CHOOSE_SHARE_LOT_MESSAGE));
  // The call in "default" needs its 100 shares; the other account's do not count.
  EXPECT_EQ(refusal([&] { edit_shares("XYZ", 99, "20", "reason", first, std::nullopt, env_); }),
            expect("shares", "The open calls require at least 100 shares in this account."));
  EXPECT_EQ(read_file(file("XYZ")), bytes);
  // Keeps the 100 shares the call needs and changes the basis alone, which shows that an open call
  // does not block a correction of the cost: 100 × 19.5 = 1950.
  edit_shares("XYZ", 100, "19.5", "reason", first, std::nullopt, env_);
  EXPECT_EQ(load_wheel_record("XYZ", env_).at("share_lots").at(0).at("cost_total"), "1950");
}

// ------------------------------------------------------------ open options

TEST_F(WheelCorrectionTest, EditOpenOptionSetsTheTermsAndMovesPremiumAndFees) {
  SellOptions fees;
  fees.fees = 1;
  // Opens with a credit of 1.00 × 100 × 1 = 100 and fees of 1, the figures from which the record's
  // totals have to move.
  sell_put("XYZ", "20", "1.00", 1, "2026-11-20", fees, env_);
  Json before = load_wheel_record("XYZ", env_);
  const Json leg_before = before.at("open_options").at(0);

  OpenOptionCorrection correction;
  correction.strike = "19.5";
  correction.premium = "1.50";
  correction.contracts = 2;
  correction.expiry = "2026-11-27";
  correction.fees = "2.00";
  correction.reason = "typed the wrong fill";
  // The ticker is given in lower case on purpose; the record is found and saved as XYZ.
  edit_open_option("xyz", correction, std::nullopt, env_);

  Json record = load_wheel_record("XYZ", env_);
  const JsonObject& leg = record.at("open_options").at(0).as_object();
  EXPECT_EQ(leg.at("id"), leg_before.at("id"));
  EXPECT_EQ(leg.at("strike"), "19.5");
  // Decimals are stored without trailing zeros, so "1.50" comes back as "1.5" and fees of "2.00"
  // as "2".
  EXPECT_EQ(leg.at("premium"), "1.5");
  EXPECT_EQ(leg.at("contracts"), 2);
  EXPECT_EQ(leg.at("original_contracts"), 1);  // stays
  EXPECT_EQ(leg.at("expiry"), "2026-11-27");
  // 1.50 × 100 × 2 contracts = 300. The gross premium checked below goes from 100 to 300, a move
  // by the difference of 200; adding the new credit on top of the old one would give 400.
  EXPECT_EQ(leg.at("opening_credit"), "300");
  EXPECT_EQ(leg.at("opening_fees"), "2");
  EXPECT_EQ(leg.at("opened_at"), leg_before.at("opened_at"));
  EXPECT_EQ(record.at("gross_premium_collected"), "300");
  EXPECT_EQ(record.at("fees_paid"), "2");
  EXPECT_EQ(record.at("current_cycle").at("fees_paid"), "2");
  // With a single leg open, the record also carries it under open_option. That copy must be
  // corrected along with the list entry, or readers of the two would see different terms.
  EXPECT_EQ(record.at("open_option"), Json(leg));
  const JsonObject& details = last_event(record).at("details").as_object();
  EXPECT_EQ(last_event(record).at("event"), "correct_open_option");
  EXPECT_EQ(details.at("correction"), "open_option");
  EXPECT_EQ(details.at("reason"), "typed the wrong fill");
  EXPECT_EQ(details.at("before"), leg_before);
  EXPECT_EQ(details.at("after"), Json(leg));
  expect_undo_restores("XYZ", before);
}

TEST_F(WheelCorrectionTest, EditOpenOptionRefusals) {
  // A correction that is valid in itself. The cases below each spoil a copy of it, so the refusal
  // can be traced to the part that was changed.
  OpenOptionCorrection correction;
  correction.strike = "25";
  correction.premium = "1";
  correction.contracts = 1;
  correction.expiry = "2026-11-20";
  correction.reason = "reason";
  const std::vector<std::pair<std::function<void(OpenOptionCorrection&)>,
                              std::pair<std::string, std::string>>>
      cases = {
          {[](auto& c) { c.strike = -1; }, expect("strike", GREATER_THAN_ZERO_MESSAGE)},
          {[](auto& c) { c.premium = "x"; }, expect("premium", NUMERIC_VALUE_MESSAGE)},
          {[](auto& c) { c.contracts = 100001; }, expect("contracts", "Enter no more than 100,000.")},
          {[](auto& c) { c.expiry = "11/20/2026"; }, expect("expiry", EXPIRY_MESSAGE)},
          {[](auto& c) {
             // Both lines are needed: allow_past_expiry starts out true, so an expiry of
             // 2026-10-02, three days before the clock's day, is refused as past only once the
             // flag is turned off.
             c.expiry = "2026-10-02";
             c.allow_past_expiry = false;
           },
           expect("expiry", PAST_EXPIRY_MESSAGE)},
          {[](auto& c) { c.fees = -1; }, expect("fees", ZERO_OR_GREATER_MESSAGE)},
          {[](auto& c) { c.reason = "  "; }, expect("reason", CORRECTION_REASON_MESSAGE)},
      };
  // XYZ has no record at this point, so these refusals come from the argument checks and not from
  // the state of a position.
  for (const auto& [change, refused] : cases) {
    OpenOptionCorrection broken = correction;
    change(broken);
    EXPECT_EQ(refusal([&] { edit_open_option("XYZ", broken, std::nullopt, env_); }), refused) << refused.second;
  }

  // Without open legs nothing can be corrected, whatever leg is named.
  own("XYZ", 150, "20", {}, env_);
  OpenOptionCorrection named = correction;
  // The same made-up id gets two different answers: with no leg open the refusal is on "option",
  // and once a call is open it is on "option_id".
  named.option_id = "some-leg";
  EXPECT_EQ(refusal([&] { edit_open_option("XYZ", named, std::nullopt, env_); }),
            expect("option", SETTLED_OPTION_MESSAGE));

  sell_call("XYZ", "25", "1", 1, "2026-11-20", {}, env_);
  EXPECT_EQ(refusal([&] { edit_open_option("XYZ", named, std::nullopt, env_); }),
            expect("option_id", OPTION_NOT_FOUND_MESSAGE));
  // 150 shares cover one call of 100, not two.
  OpenOptionCorrection wider = correction;
  // Leaves out option_id, which is accepted while the call is the one open leg, so the refusal
  // reached is the cover limit: 150 shares ÷ 100 per contract gives 1 whole contract.
  wider.contracts = 2;
  const std::string bytes = read_file(file("XYZ"));
  EXPECT_EQ(refusal([&] { edit_open_option("XYZ", wider, std::nullopt, env_); }),
            expect("contracts", "This account can cover at most 1 contracts on this leg."));
  EXPECT_EQ(read_file(file("XYZ")), bytes);
  // A second open leg, even of the other kind, makes leaving out option_id ambiguous, so the
  // otherwise valid correction is refused with a request to choose.
  sell_put("XYZ", "20", "1", 1, "2026-11-20", {}, env_);
  EXPECT_EQ(refusal([&] { edit_open_option("XYZ", correction, std::nullopt, env_); }),
            expect("option_id", CHOOSE_OPTION_MESSAGE));
}

// A call whose stored multiplier is 0 (a hand-edited file) is a malformed
// record: the cover test would otherwise divide by zero.
TEST_F(WheelCorrectionTest, EditOpenOptionOfACallWithoutAMultiplierIsAMalformedRecord) {
  own("XYZ", 200, "20", {}, env_);
  sell_call("XYZ", "25", "1", 1, "2026-11-20", {}, env_);
  sell_call("XYZ", "26", "1", 1, "2026-11-20", {}, env_);
  // The other call now needs more shares than the lot holds, so the cover
  // test refuses, and its sentence would divide by the multiplier.
  edit_file("XYZ", [](Json& record) {
    // Zeroes the multiplier of the leg about to be corrected. The second call keeps its own and
    // still needs 100 shares, while the lot is cut to 50, so no shares are left uncovered for the
    // first.
    record.at("open_options").at(0).as_object()["multiplier"] = 0;
    record.at("share_lots").at(0).as_object()["quantity"] = 50;
  });
  // Read before the load below, so the final comparison covers the load as well as the failed
  // correction: neither may rewrite the damaged file.
  const std::string bytes = read_file(file("XYZ"));
  OpenOptionCorrection correction;
  correction.option_id = std::string(load_wheel_record("XYZ", env_).at("open_options").at(0).at("id").as_string());
  correction.strike = "25";
  correction.premium = "1";
  correction.contracts = 2;
  correction.expiry = "2026-11-20";
  correction.reason = "reason";
  EXPECT_THROW(edit_open_option("XYZ", correction, std::nullopt, env_), MalformedWheelRecord);
  EXPECT_EQ(read_file(file("XYZ")), bytes);
}

// -------------------------------------------------------------- event dates

TEST_F(WheelCorrectionTest, EventDatesMoveToTheirOwnDayAndUndoPutsThemBack) {
  // A ticker without a record is refused like one whose dates are already right.
  EXPECT_EQ(refusal([&] { correct_event_dates("XYZ", std::nullopt, env_); }),
            expect("event_dates", EVENT_DATES_NOTHING_MESSAGE));

  OwnOptions bought;
  // Gives the purchase a day of its own, apart from the clock's day. The put below likewise
  // expires on 2026-01-16, and that is the day its expiry event belongs to.
  bought.acquired_at = "2026-09-01";
  own("XYZ", 100, "20", bought, env_);
  sell_put("XYZ", "20", "1", 1, "2026-01-16", {}, env_);
  ExpireOptions expiry;
  expired("XYZ", expiry, env_);
  // An earlier build dated the purchase and the expiry by their recording day.
  edit_file("XYZ", [](Json& record) {
    // Index 0 is the purchase and 2 the expiry; 1, the sale of the put, is left as it was
    // recorded. Both date fields are set, since the correction and its undo have to move them
    // together.
    for (std::size_t index : {0u, 2u}) {
      JsonObject& event = record.at("events").at(index).as_object();
      event["date"] = "2026-01-20";
      event["effective_date"] = "2026-01-20";
    }
  });
  Json before = load_wheel_record("XYZ", env_);
  const std::string purchase_id(before.at("events").at(0).at("id").as_string());
  const std::string expiry_id(before.at("events").at(2).at("id").as_string());

  correct_event_dates("XYZ", std::string("dates-1"), env_);
  Json record = load_wheel_record("XYZ", env_);
  const JsonArray& events = record.at("events").as_array();
  // The purchase moves forward, from 2026-01-20 to 2026-09-01, and the expiry back, from
  // 2026-01-20 to 2026-01-16, so both directions are covered.
  EXPECT_EQ(events[0].at("effective_date"), "2026-09-01");
  EXPECT_EQ(events[0].at("date"), "2026-09-01");
  EXPECT_EQ(events[0].at("recorded_on"), "2026-01-20");
  EXPECT_EQ(events[2].at("effective_date"), "2026-01-16");
  EXPECT_EQ(events[2].at("recorded_on"), "2026-01-20");
  // An event that was not misdated must not gain recorded_on, because that field marks the ones
  // the correction moved.
  EXPECT_FALSE(events[1].as_object().contains("recorded_on"));
  EXPECT_EQ(last_event(record).at("event"), "correct_event_dates");
  EXPECT_EQ(last_event(record).at("details"),
            parse(R"({"correction":"event_dates","changed":[)"
                  R"({"event_id":")" + purchase_id +
                  R"(","event":"own_shares","from":"2026-01-20","to":"2026-09-01"},)"
                  R"({"event_id":")" + expiry_id +
                  R"(","event":"expired_otm","from":"2026-01-20","to":"2026-01-16"}]})"));
  // The file was copied before it changed.
  bool copied = false;
  // Looks for the copy by the start of its name, since what follows the label is not fixed here.
  for (const std::string& name : testing::list_dir(data() / "backups" / "files"))
    copied = copied || name.find("wheel_XYZ.json.event-dates.") == 0;
  EXPECT_TRUE(copied);
  EXPECT_EQ(refusal([&] { correct_event_dates("XYZ", std::nullopt, env_); }),
            expect("event_dates", EVENT_DATES_NOTHING_MESSAGE));

  undo_last_event("XYZ", "dates were right", std::nullopt, env_).answer();
  record = load_wheel_record("XYZ", env_);
  for (std::size_t index : {0u, 2u}) {
    EXPECT_EQ(record.at("events").at(index).at("effective_date"), "2026-01-20");
    EXPECT_EQ(record.at("events").at(index).at("date"), "2026-01-20");
    // The undo has to remove recorded_on and not merely reset the dates, so that the event looks
    // as it did before the correction.
    EXPECT_FALSE(record.at("events").at(index).as_object().contains("recorded_on"));
  }
  // Misdated again, so offered again.
  EXPECT_TRUE(event_dates_offer(record).has_value());
}

// ------------------------------------------------------- premium allocation

TEST_F(WheelCorrectionTest, PremiumAllocationMovesWaitingPremiumIntoTheBasis) {
  own("XYZ", 100, "20", {}, env_);
  EXPECT_EQ(refusal([&] { correct_premium_allocation("XYZ", std::nullopt, env_); }),
            expect("correction", PREMIUM_ALLOCATION_NOTHING_MESSAGE));
  // An older import left 50.00 waiting beside the shares.
  edit_file("XYZ", [](Json& record) {
    JsonObject& cycle = record.at("current_cycle").as_object();
    // The pooled figure and the one for the account are set to the same 50, so the cycle and its
    // split by account agree before the correction runs.
    cycle["unallocated_option_pnl"] = "50";
    cycle["by_account"] = parse(
        R"({"default":{"basis_adjustment_remaining":"0","unallocated_option_pnl":"50"}})");
  });
  Json before = load_wheel_record("XYZ", env_);
  correct_premium_allocation("XYZ", std::nullopt, env_);
  Json record = load_wheel_record("XYZ", env_);
  const Json& cycle = record.at("current_cycle");
  EXPECT_EQ(cycle.at("basis_adjustment_remaining"), "50");
  EXPECT_EQ(cycle.at("unallocated_option_pnl"), "0");
  EXPECT_EQ(cycle.at("by_account").at("default"),
            parse(R"({"basis_adjustment_remaining":"50","unallocated_option_pnl":"0"})"));
  const JsonObject& details = last_event(record).at("details").as_object();
  EXPECT_EQ(details.at("correction"), "premium_allocation");
  EXPECT_EQ(details.at("reason"), Json(PREMIUM_ALLOCATION_REASON));
  EXPECT_EQ(details.at("account"), "default");
  EXPECT_EQ(details.at("moved_into_basis_adjustment"), "50");
  EXPECT_EQ(details.at("replayed"), false);
  // The shares cost 2000; less the 50 moved into the adjustment that is 1950, or 19.5 for each of
  // the 100 shares.
  EXPECT_EQ(details.at("premium_adjusted_basis_after"), "19.5");
  // Nothing else moves.
  for (std::string_view field : {"realized_option_pnl", "gross_premium_collected", "fees_paid",
                                 "share_cost_total", "shares"})
    EXPECT_EQ(record.at(field), before.at(field)) << field;
  EXPECT_EQ(refusal([&] { correct_premium_allocation("XYZ", std::nullopt, env_); }).second,
            PREMIUM_ALLOCATION_NOTHING_MESSAGE);
  expect_undo_restores("XYZ", before);
  // Works on the record in memory from before the correction, and shows that the restored state is
  // one the offer applies to again.
  EXPECT_TRUE(premium_allocation_correction(before).has_value());
}

TEST_F(WheelCorrectionTest, PremiumAllocationMovesEachAccountsWaitingAmountWhole) {
  own("XYZ", 100, "20", {}, env_);
  OwnOptions ira;
  ira.account_id = "ira";
  own("XYZ", 100, "30", ira, env_);
  edit_file("XYZ", [](Json& record) {
    JsonObject& cycle = record.at("current_cycle").as_object();
    cycle["basis_adjustment_remaining"] = "10";
    // The pooled figures are the sums of the two accounts: 10 + 0 adjusted and 40 + 30.5 = 70.5
    // waiting. They have to match by_account for the case to make sense.
    cycle["unallocated_option_pnl"] = "70.5";
    cycle["by_account"] = parse(
        R"({"default":{"basis_adjustment_remaining":"10","unallocated_option_pnl":"40"},)"
        R"("ira":{"basis_adjustment_remaining":"0","unallocated_option_pnl":"30.5"}})");
    // Stamped as current, so that the load keeps these figures.
    const std::size_t count = cycle.at("event_ids").as_array().size();
    cycle["by_account_as_of"] = JsonObject{{"events", static_cast<std::int64_t>(count)},
                                           {"last_event_id", cycle.at("event_ids").as_array().back()}};
  });
  correct_premium_allocation("XYZ", std::nullopt, env_);
  Json record = load_wheel_record("XYZ", env_);
  const Json& cycle = record.at("current_cycle");
  // 10 + 70.5 = 80.5. Each account keeps its own premium: default ends at 10 + 40 = 50 and ira at
  // 0 + 30.5, although both hold 100 shares and a split by shares would have given them equal
  // parts.
  EXPECT_EQ(cycle.at("basis_adjustment_remaining"), "80.5");
  EXPECT_EQ(cycle.at("unallocated_option_pnl"), "0");
  EXPECT_EQ(cycle.at("by_account").at("default").at("basis_adjustment_remaining"), "50");
  EXPECT_EQ(cycle.at("by_account").at("ira").at("basis_adjustment_remaining"), "30.5");
  // With more than one account the details carry a map of the amounts moved, where the
  // single-account case above names one account and one amount.
  EXPECT_EQ(last_event(record).at("details").at("accounts"),
            parse(R"({"default":"40","ira":"30.5"})"));
}

// ------------------------------------------------------------ account split

class WheelAccountSplitTest : public WheelCorrectionTest {
 protected:
  // Two accounts with 100 shares each and a third with an open put; the
  // cycle's premium, written by an older build, could not be replayed and
  // was split by shares when the record was loaded.
  void split_record(std::string_view total) {
    // Leaves XYZ with `total` as the cycle's option P&L and a review pending. Removing by_account
    // is what makes the load work the split out again. Callers should take their `before` copy or
    // file bytes after this returns, because the load inside it rewrites the file.
    OwnOptions a, b;
    a.account_id = "A";
    b.account_id = "B";
    own("XYZ", 100, "20", a, env_);
    own("XYZ", 100, "20", b, env_);
    SellOptions c;
    c.account_id = "C";
    sell_put("XYZ", "18", "0.5", 1, "2026-11-20", c, env_);
    edit_file("XYZ", [&](Json& record) {
      JsonObject& cycle = record.at("current_cycle").as_object();
      cycle["basis_adjustment_remaining"] = std::string(total);
      cycle.erase("by_account");
    });
    Json loaded = load_wheel_record("XYZ", env_);  // the load converts and writes
    ASSERT_EQ(loaded.at("per_account_basis").at("method"), "split-by-shares");
  }
};

TEST_F(WheelAccountSplitTest, AmountsInCentsAddUpToATotalWithSubCentDigits) {
  split_record("100.005");
  Json before = load_wheel_record("XYZ", env_);
  ASSERT_TRUE(before.at("review").at("required").as_bool());

  // Cents can never make 100.005; they are taken when they make it in cents.
  JsonObject premium{{"A", "60"}, {"C", 40}};
  EXPECT_EQ(refusal([&] { correct_account_split("XYZ", premium, "from the statements", std::nullopt, env_); }),
            expect("premium", "The accounts must add up to this cycle's option P&L, 100.01."));
  // 60.01 + 40 = 100.01 matches the total in cents. The rest, 100.005 − 100.01 = −0.005, goes to A
  // as the first account given, which leaves it 60.005.
  premium = JsonObject{{"A", "60.01"}, {"C", 40}};
  correct_account_split("XYZ", premium, "  from the statements ", std::nullopt, env_);

  Json record = load_wheel_record("XYZ", env_);
  const Json& cycle = record.at("current_cycle");
  // The sub-cent rest stays with the first account given; B, left out, gets
  // 0; C holds no shares, so its amount waits.
  EXPECT_EQ(cycle.at("by_account"),
            parse(R"({"A":{"basis_adjustment_remaining":"60.005","unallocated_option_pnl":"0"},)"
                  R"("B":{"basis_adjustment_remaining":"0","unallocated_option_pnl":"0"},)"
                  R"("C":{"basis_adjustment_remaining":"0","unallocated_option_pnl":"40"}})"));
  EXPECT_EQ(cycle.at("basis_adjustment_remaining"), "60.005");
  EXPECT_EQ(cycle.at("unallocated_option_pnl"), "40");
  // Added as exact decimals: 60.005 + 40 = 100.005, so rounding the input to cents has not changed
  // the cycle's total.
  EXPECT_EQ(read_decimal(cycle.at("basis_adjustment_remaining"), "") +
                read_decimal(cycle.at("unallocated_option_pnl"), ""),
            Decimal::parse("100.005"));
  EXPECT_TRUE(ledger_current(cycle));
  EXPECT_EQ(record.at("review"), parse(R"({"required":false,"reasons":[]})"));
  EXPECT_FALSE(account_split_offer(record).has_value());

  const JsonObject& details = last_event(record).at("details").as_object();
  EXPECT_EQ(last_event(record).at("event"), "correct_account_split");
  EXPECT_EQ(details.at("correction"), "account_split");
  EXPECT_EQ(details.at("reason"), "from the statements");
  EXPECT_EQ(details.at("before"), before.at("current_cycle").at("by_account"));
  EXPECT_EQ(details.at("after"), cycle.at("by_account"));

  // The replay of the cycle takes the correction's figures from now on.
  auto replayed = replay_account_figures(record);
  // Stops here if there is no replay, since the next line reads through the optional.
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(replayed->pooled.adjustment + replayed->pooled.waiting, Decimal::parse("100.005"));

  expect_undo_restores("XYZ", before);
  // The correction had removed the split-by-shares reason, so the undo must bring the review back
  // as well as the figures.
  EXPECT_TRUE(load_wheel_record("XYZ", env_).at("review").at("required").as_bool());
}

TEST_F(WheelAccountSplitTest, OtherReviewReasonsKeepTheReviewOpen) {
  split_record("100");
  edit_file("XYZ", [](Json& record) {
    // Adds a second reason beside the one from the split. The correction may remove its own reason
    // alone, and the review stays required while another is left.
    record.at("review").at("reasons").as_array().emplace_back("Check the imported fees.");
  });
  correct_account_split("XYZ", JsonObject{{"B", "100.00"}}, "all of it was B's", std::nullopt, env_);
  Json record = load_wheel_record("XYZ", env_);
  EXPECT_EQ(record.at("review"),
            parse(R"({"required":true,"reasons":["Check the imported fees."]})"));
  EXPECT_EQ(record.at("current_cycle").at("by_account").at("B").at("basis_adjustment_remaining"),
            "100");
}

TEST_F(WheelAccountSplitTest, Refusals) {
  EXPECT_EQ(refusal([&] { correct_account_split("XYZ", JsonObject{{"A", 1}}, "no", std::nullopt, env_); }),
            expect("reason", ACCOUNT_SPLIT_REASON_MESSAGE));
  EXPECT_EQ(refusal([&] { correct_account_split("XYZ", JsonObject(), "reason", std::nullopt, env_); }),
            expect("premium", ACCOUNT_SPLIT_PREMIUM_MESSAGE));
  EXPECT_EQ(refusal([&] { correct_account_split("XYZ", Json("A"), "reason", std::nullopt, env_); }),
            expect("premium", ACCOUNT_SPLIT_PREMIUM_MESSAGE));
  EXPECT_EQ(refusal([&] { correct_account_split("XYZ", JsonObject{{"A", "x"}}, "reason", std::nullopt, env_); }),
            expect("premium", NUMERIC_VALUE_MESSAGE));
  // One cent above the limit, given as text so that the amount does not pass through a binary
  // floating-point number.
  EXPECT_EQ(
      refusal([&] { correct_account_split("XYZ", JsonObject{{"A", "1000000000.01"}}, "reason", std::nullopt, env_); }),
      expect("premium", "Enter a value no greater than 1000000000."));
  // A ticker without an active cycle.
  archive("FLAT", DEFAULT_ARCHIVE_REASON, false, std::nullopt, env_);
  EXPECT_EQ(refusal([&] { correct_account_split("FLAT", JsonObject{{"A", 1}}, "reason", std::nullopt, env_); }),
            expect("premium", ACCOUNT_SPLIT_NO_CYCLE_MESSAGE));

  split_record("100");
  const std::string bytes = read_file(file("XYZ"));
  EXPECT_EQ(refusal([&] {
              // The amounts add up to the total of 100, so the unknown account Z is the sole
              // ground for the refusal.
              correct_account_split("XYZ", JsonObject{{"A", 50}, {"Z", 50}}, "reason", std::nullopt, env_);
            }),
            expect("premium", "Z is not an account of this position."));
  // This total has no digits below the cent, so being a single cent short is enough to be refused.
  EXPECT_EQ(refusal([&] { correct_account_split("XYZ", JsonObject{{"A", "99.99"}}, "reason", std::nullopt, env_); }),
            expect("premium", "The accounts must add up to this cycle's option P&L, 100.00."));
  EXPECT_EQ(read_file(file("XYZ")), bytes);
  // Negative figures are allowed; the parts only need to add up.
  correct_account_split("XYZ", JsonObject{{"A", "-20"}, {"B", "120"}}, "a loss in A", std::nullopt, env_);
  // −20 + 120 = 100, so a loss in one account is balanced by the other and the total still holds.
  EXPECT_EQ(load_wheel_record("XYZ", env_).at("current_cycle").at("by_account").at("A").at(
                "basis_adjustment_remaining"),
            "-20");
}

TEST_F(WheelCorrectionTest, RepeatedKeyAnswersWithoutASecondCorrection) {
  own("XYZ", 100, "20", {}, env_);
  edit_shares("XYZ", 100, "21", "reason", std::nullopt, std::string("fix-1"), env_);
  const std::string bytes = read_file(file("XYZ"));
  // The basis of 25 differs from the first call's 21 on purpose: the key "fix-1" is already on
  // record, so the new value is ignored. The caller still gets the position's status, and the file
  // stays the same byte for byte.
  Json status = edit_shares("XYZ", 100, "25", "reason", std::nullopt, std::string("fix-1"), env_);
  EXPECT_EQ(status.at("ticker"), "XYZ");
  EXPECT_EQ(read_file(file("XYZ")), bytes);
}

}  // namespace
}  // namespace marrowkit::wheel
