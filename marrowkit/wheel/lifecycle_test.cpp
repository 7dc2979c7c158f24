/*
 * Checks the wheel operations by their stored results: a test calls a public operation with a
 * clock it sets by hand, parses the record file again and compares exact decimal texts, event days
 * and cycle entries. The returned status is checked beside the file where its rounded figures
 * matter. Two tests skip the files and run the record-level steps on a record in memory, to reach
 * rounding cases directly. The record is a snapshot, so it has to be loaded again after an
 * operation before its new figures can be read. Refusals are compared by field and sentence, and
 * in several tests the data is compared before and after them.
 */
#include "marrowkit/wheel/lifecycle.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/platform/clock.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/store.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::wheel {
namespace {

using testing::last_event;
using testing::read_file;
using testing::refusal;

// A refusal's field and sentence, as testing::refusal gives them.
using Refused = std::pair<std::string, std::string>;

// The default hour puts the clock at 15:00 UTC. The backdating test relies on this to tell the
// recording moment (15:00) from the midnight given to an earlier day.
SysTime at(int year, unsigned month, unsigned day, int hour = 15) {
  return SysTime(std::chrono::sys_days(std::chrono::year{year} / month / day)) +
         std::chrono::hours(hour);
}

// Amounts are held in the record as decimal text, so the tests compare strings and not
// floating-point numbers. The stored form drops trailing zeros: a premium entered as "1.50" is
// expected back as "1.5".
std::string text(const Json& value) { return std::string(value.as_string()); }

const JsonObject& obj(const Json& value) { return value.as_object(); }

// Gives each test its own sandboxed data directory and a clock that stands at 5 January 2026 until
// the test moves it. The readers return references into the record they are handed, so that record
// must outlive whatever is read from it.
class WheelLifecycleTest : public testing::SandboxTest {
 protected:
  // env_ holds the address of clock_, so moving the clock later changes what the operations see as
  // today without building a new Env.
  WheelLifecycleTest() : clock_(at(2026, 1, 5)), env_(in_sandbox({.clock = &clock_})) {}

  // The name is built from the ticker exactly as given, so callers must pass it in capitals. A
  // sale entered as "aapl" is looked up here as "AAPL".
  fs::path file(std::string_view ticker) const {
    return data() / ("wheel_" + std::string(ticker) + ".json");
  }
  // The record as stored.
  Json stored(std::string_view ticker) const {
    // Parses the file anew on each call and returns a separate value, so a record read earlier
    // does not follow later operations. Keep the result in a local before taking references into
    // it.
    return parse_json_or_throw(read_file(file(ticker)));
  }
  const Json& cycle(const Json& record) const { return obj(record).at("current_cycle"); }
  // Reads the per-account figures of the active cycle, so it suits only a record that still has
  // one. Once a call-away has ended the cycle with nothing carried over, the completed entry must
  // be read instead.
  std::string figure(const Json& record, std::string_view account, std::string_view key) const {
    return decimal_text(account_figure(cycle(record), account, key));
  }
  const JsonObject& last_details(const Json& record) const {
    return obj(last_event(record).at("details"));
  }
  std::string only_leg_id(const Json& record) const {
    const auto& legs = WheelRecordView(record).open_options();
    // A non-fatal check is needed here because the fatal ASSERT forms of GoogleTest cannot be used
    // in a function that returns a value.
    EXPECT_EQ(legs.size(), 1u);
    return text(obj(legs.at(0)).at("id"));
  }
  void set_day(int year, unsigned month, unsigned day) { clock_.set(at(year, month, day)); }

  // Fees are passed as text, as a caller's input may be, so "0.65" reaches the validators without
  // passing through a binary floating-point number.
  static SellOptions sale(std::string_view fees = "0", std::string account = "default") {
    SellOptions options;
    options.fees = Json(fees);
    options.account_id = std::move(account);
    return options;
  }
  static OwnOptions purchase(std::string_view fees = "0", std::string account = "default") {
    OwnOptions options;
    options.fees = Json(fees);
    options.account_id = std::move(account);
    return options;
  }

  // Must stay declared before env_: members are initialised in declaration order, and env_ is
  // built with a pointer to this clock.
  ManualClock clock_;
  Env env_;  // the real file system, the test's clock
};

// A whole wheel on one account: put sold and assigned, a call expires, a call
// is bought back, and the last call takes the shares away and completes the
// cycle. Every figure is checked against the money rules.
TEST_F(WheelLifecycleTest, WholeWheelWithItsExactFigures) {
  // One contract at 1.50 gives 1.50 × 1 × 100 = 150 of credit. It counts as gross premium at once,
  // while realised P&L stays at 0 until the leg settles; the 0.65 fee is counted as paid on
  // opening.
  Json status = sell_put("aapl", "20", "1.50", 1, "2026-01-16", sale("0.65"), env_);
  EXPECT_EQ(text(status.at("state")), "short_put");
  Json record = stored("AAPL");
  EXPECT_EQ(text(obj(record).at("gross_premium_collected")), "150");
  EXPECT_EQ(text(obj(record).at("realized_option_pnl")), "0");
  EXPECT_EQ(text(obj(record).at("fees_paid")), "0.65");
  {
    const auto& details = last_details(record);
    EXPECT_EQ(text(details.at("gross_credit")), "150");
    EXPECT_EQ(text(details.at("strike")), "20");
    EXPECT_EQ(text(details.at("premium")), "1.5");
    EXPECT_TRUE(details.at("policy").is_null());
    EXPECT_EQ(text(last_event(record).at("date")), "2026-01-05");
  }

  set_day(2026, 1, 16);
  AssignOptions assignment;
  assignment.fees = "1";
  // The put's net is 150 − 0.65 = 149.35. The assignment fee of 1 does not reduce it but goes into
  // the shares' cost: 20 × 100 + 1 = 2001.
  status = assigned("AAPL", assignment, env_);
  record = stored("AAPL");
  {
    const auto& details = last_details(record);
    EXPECT_EQ(text(details.at("realized_option_pnl")), "149.35");
    EXPECT_EQ(text(details.at("raw_share_cost")), "2001");
    EXPECT_EQ(details.at("shares").as_int64(), 100);
    EXPECT_EQ(text(details.at("assigned_at")), "2026-01-16");
    EXPECT_EQ(text(details.at("basis_definition")), ASSIGNMENT_BASIS_DEFINITION);
    EXPECT_FALSE(details.contains("_effective_date")) << "the day is the event's, not a detail";
    EXPECT_EQ(text(last_event(record).at("effective_date")), "2026-01-16");
    EXPECT_EQ(text(last_event(record).at("date")), "2026-01-16");
    const auto& lot = obj(WheelRecordView(record).share_lots().at(0));
    EXPECT_EQ(text(lot.at("cost_total")), "2001");
    EXPECT_EQ(text(obj(lot.at("provenance")).at("source")), "put-assignment");
    EXPECT_EQ(text(obj(lot.at("provenance")).at("option_id")), text(details.at("option_id")));
  }
  // The put's net waited (no shares when it settled), then joined the shares' basis.
  EXPECT_EQ(figure(record, "default", ADJUSTMENT), "149.35");
  EXPECT_EQ(figure(record, "default", UNALLOCATED), "0");
  EXPECT_EQ(text(obj(cycle(record)).at("capital_basis")), "2001");
  EXPECT_EQ(text(obj(record).at("fees_paid")), "1.65");
  // The raw basis is 2001 ÷ 100 = 20.01 per share. The adjusted one takes off the premium first:
  // (2001 − 149.35) ÷ 100 = 18.5165, which the status shows rounded as 18.52.
  EXPECT_DOUBLE_EQ(status.at("current_lot_raw_basis").to_number<double>(), 20.01);
  EXPECT_DOUBLE_EQ(status.at("current_lot_premium_adjusted_basis").to_number<double>(), 18.52);

  sell_call("AAPL", "22", "0.80", 1, "2026-02-20", sale("0.65"), env_);
  // The clock goes three days past the expiry, so the event's day can be seen to come from the leg
  // and not from today. The net is 80 − 0.65 = 79.35, which lifts the adjustment from 149.35 to
  // 228.70.
  set_day(2026, 2, 23);
  status = expired("AAPL", {}, env_);
  record = stored("AAPL");
  EXPECT_EQ(text(last_event(record).at("date")), "2026-02-20");  // the expiry day
  EXPECT_EQ(text(last_details(record).at("realized_option_pnl")), "79.35");
  EXPECT_EQ(text(last_details(record).at("settlement")), "expired_worthless");
  EXPECT_EQ(figure(record, "default", ADJUSTMENT), "228.7");

  sell_call("AAPL", "21", "1", 1, "2026-03-20", sale("0.65"), env_);
  BuyToCloseOptions close;
  close.fees = "0.65";
  // The net is 100 credit − 0.65 opening fee − 25 debit − 0.65 closing fee = 73.70. The account
  // holds shares, so it goes straight into the adjustment: 228.70 + 73.70 = 302.40, and (2001 −
  // 302.40) ÷ 100 shows as 16.99.
  status = buy_to_close("AAPL", "0.25", close, env_);
  record = stored("AAPL");
  {
    const auto& details = last_details(record);
    EXPECT_EQ(text(details.at("closing_debit")), "25");
    EXPECT_EQ(text(details.at("realized_option_pnl")), "73.7");
    EXPECT_TRUE(details.at("closed_at").is_null());
  }
  EXPECT_EQ(figure(record, "default", ADJUSTMENT), "302.4");
  EXPECT_DOUBLE_EQ(status.at("current_lot_premium_adjusted_basis").to_number<double>(), 16.99);
  EXPECT_EQ(text(status.at("state")), "holding_shares");

  sell_call("AAPL", "22", "0.50", 1, "2026-04-17", sale("0.65"), env_);
  set_day(2026, 4, 17);
  CallAwayOptions call;
  call.fees = "1";
  // The call nets 50 − 0.65 = 49.35. The shares bring 2200, less 2001 raw cost and the sale fee of
  // 1, which leaves 198. With 100 of 100 shares sold, the whole earlier adjustment goes together
  // with the call's own net: 302.40 + 49.35 = 351.75. Premium is thus not counted a second time in
  // the stock P&L.
  status = called_away("AAPL", call, env_);
  record = stored("AAPL");
  {
    const auto& details = last_details(record);
    EXPECT_EQ(text(details.at("realized_option_pnl")), "49.35");
    EXPECT_EQ(text(details.at("raw_cost_removed")), "2001");
    EXPECT_EQ(text(details.at("realized_stock_pnl")), "198");
    EXPECT_EQ(text(details.at("basis_adjustment_removed")), "351.75");
    EXPECT_EQ(text(details.at("sale_price")), "22");
    EXPECT_EQ(text(details.at("called_at")), "2026-04-17");
    EXPECT_EQ(text(obj(details.at("provenance")).at("source")), "call-assignment");
    ASSERT_EQ(details.at("lot_allocations").as_array().size(), 1u);
    EXPECT_EQ(obj(details.at("lot_allocations").as_array()[0]).at("quantity").as_int64(), 100);
  }

  // The record over its life.
  EXPECT_EQ(text(obj(record).at("gross_premium_collected")), "380");
  // The four nets add up to this: 149.35 + 79.35 + 73.70 + 49.35. The same figure follows from the
  // gross premium of 380 less the debit of 25 and the option fees of 3.25.
  EXPECT_EQ(text(obj(record).at("realized_option_pnl")), "351.75");
  EXPECT_EQ(text(obj(record).at("realized_stock_pnl")), "198");
  // Four opening fees of 0.65, one closing fee of 0.65, the assignment fee of 1 and the sale fee
  // of 1. The last two are in the shares' cost and the stock P&L, so subtracting this total from
  // the realised figures would count fees twice.
  EXPECT_EQ(text(obj(record).at("fees_paid")), "5.25");
  EXPECT_EQ(obj(record).at("shares").as_int64(), 0);
  EXPECT_EQ(text(obj(record).at("state")), "flat");
  // No premium waited elsewhere, so no cycle follows.
  EXPECT_TRUE(obj(record).at("current_cycle").is_null());
  const auto& completed = WheelRecordView(record).completed_cycles();
  ASSERT_EQ(completed.size(), 1u);
  const auto& done = obj(completed[0]);
  EXPECT_EQ(text(done.at("realized_option_pnl")), "351.75");
  EXPECT_EQ(text(done.at("realized_stock_pnl")), "198");
  EXPECT_EQ(text(done.at("fees_paid")), "5.25");
  EXPECT_EQ(text(done.at("capital_basis")), "2001");
  // Option and stock results together: 351.75 + 198.
  EXPECT_EQ(text(done.at("total_realized_pnl")), "549.75");
  EXPECT_FALSE(done.contains("by_account"));
  EXPECT_EQ(text(done.at("id")), text(last_details(record).at("completed_cycle_id")));
  // Every event of the wheel, the completing one included, is filed under it.
  const auto& events = WheelRecordView(record).events();
  ASSERT_EQ(events.size(), 8u);
  ASSERT_EQ(done.at("event_ids").as_array().size(), 8u);
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(done.at("event_ids").as_array()[i], obj(events[i]).at("id"));
  EXPECT_DOUBLE_EQ(status.at("total_realized_pnl").to_number<double>(), 549.75);
}

// Checks the figures of a plain purchase and sale, then runs a table of bad arguments against the
// same ticker. The record already exists by then, so the test can show that its file keeps the
// same bytes.
TEST_F(WheelLifecycleTest, PurchaseAndSaleFiguresAndTheirBounds) {
  own("MSFT", 300, "21.50", {}, env_);
  Json record = stored("MSFT");
  EXPECT_EQ(text(obj(WheelRecordView(record).share_lots().at(0)).at("cost_total")), "6450");
  EXPECT_EQ(text(obj(cycle(record)).at("capital_basis")), "6450");
  // This reference points into record, so its checks have to come before record is assigned again
  // below.
  const auto& details = last_details(record);
  EXPECT_EQ(text(details.at("basis")), "21.5");
  EXPECT_TRUE(details.at("acquired_at").is_null());
  EXPECT_EQ(text(obj(details.at("provenance")).at("source")), "manual");

  // The credit is 0.60 × 3 × 100 = 180. The leg's count is part of it, unlike the stored premium,
  // which is per share.
  sell_put("MSFT", "20", "0.60", 3, "2026-02-20", {}, env_);
  record = stored("MSFT");
  EXPECT_EQ(text(obj(WheelRecordView(record).open_options().at(0)).at("opening_credit")), "180");
  EXPECT_EQ(text(obj(record).at("gross_premium_collected")), "180");
  EXPECT_EQ(text(obj(record).at("realized_option_pnl")), "0");

  // One bad call with the field and sentence it must be refused with. The calls are stored as
  // functions so that they run inside the loop, after the file's bytes have been saved for
  // comparison.
  struct Refusal {
    const char* name;
    std::function<void()> call;
    const char* field;
    const char* message;
  };
  const Refusal refusals[] = {
      {"too many shares", [&] { own("MSFT", 10'000'001, "1", {}, env_); }, "shares",
       "Enter no more than 10,000,000."},
      {"fractional shares", [&] { own("MSFT", 1.5, "1", {}, env_); }, "shares",
       "Enter a whole number greater than zero."},
      {"zero basis", [&] { own("MSFT", 1, "0", {}, env_); }, "basis", "Enter a value greater than zero."},
      {"negative fees", [&] { own("MSFT", 1, "1", OwnOptions{.fees = "-1"}, env_); }, "fees",
       "Enter a value zero or greater."},
      {"misformed day",
       [&] { own("MSFT", 1, "1", OwnOptions{.acquired_at = "03/02/2026"}, env_); }, "acquired_at",
       "Enter the date as YYYY-MM-DD."},
      {"bad ticker", [&] { own("1MSFT", 1, "1", {}, env_); }, "ticker",
       "Use 1–12 characters: a leading letter followed by letters, numbers, . or -."},
      {"too many contracts", [&] { sell_put("MSFT", "20", "1", 100'001, "2026-02-20", {}, env_); },
       "contracts", "Enter no more than 100,000."},
      {"bad expiry", [&] { sell_put("MSFT", "20", "1", 1, "2026-02-30", {}, env_); }, "expiry",
       "Use a valid expiry date."},
      {"past expiry not allowed",
       [&] { sell_put("MSFT", "20", "1", 1, "2025-02-21", SellOptions{.allow_past_expiry = false}, env_); },
       "expiry", "This expiry is in the past. Confirm the historical date before saving."},
      {"blocked by policy",
       [&] {
         // The sale is otherwise valid, so the status in the evaluation is what refuses it. No
         // override reason is offered by this call.
         sell_put("MSFT", "20", "1", 1, "2026-02-20",
                  SellOptions{.policy_evaluation = parse_json_or_throw(R"({"status":"blocked"})")}, env_);
       },
       "policy", "This option is blocked by the recorded operating policy."},
      {"warning without a reason",
       [&] {
         // The reason is trimmed before it is measured: "  ok " becomes two characters, one short
         // of the three required, so it counts as missing.
         sell_put("MSFT", "20", "1", 1, "2026-02-20",
                  SellOptions{.policy_evaluation = parse_json_or_throw(R"({"status":"warning"})"),
                              .override_reason = "  ok "}, env_);
       },
       "override_reason", "Record why you are overriding the policy warning."},
  };
  // The bytes are taken after the last successful sale and compared once after the whole table, so
  // a single refused call that wrote to this file would show.
  const std::string before = read_file(file("MSFT"));
  for (const auto& c : refusals)
    EXPECT_EQ(refusal(c.call), Refused(c.field, c.message)) << c.name;
  EXPECT_EQ(read_file(file("MSFT")), before);

  // A warning with a reason is recorded with the evaluation, unchanged.
  sell_put("MSFT", "19", "0.40", 1, "2026-02-20",
           SellOptions{.policy_evaluation = parse_json_or_throw(R"({"status":"warning","x":1})"),
                       .override_reason = "  income target  "}, env_);
  const Json warned = stored("MSFT");
  const auto& sale_details = last_details(warned);
  // The extra key "x" comes back as well, which shows that the evaluation is stored whole although
  // only its status is read.
  EXPECT_EQ(canonical_text(sale_details.at("policy")), R"({"status":"warning","x":1})");
  EXPECT_EQ(text(sale_details.at("policy_override_reason")), "income target");
}

// A call needs 100 uncovered shares per contract in its own account. Shares held elsewhere under
// the same ticker do not help.
TEST_F(WheelLifecycleTest, CallCoverageIsCountedPerAccount) {
  own("KO", 250, "60", purchase("0", "default"), env_);
  sell_call("KO", "65", "1", 1, "2026-02-20", {}, env_);
  // 250 shares, 100 covered: 150 uncovered, room for one more contract.
  EXPECT_EQ(refusal([&] { sell_call("KO", "65", "1", 2, "2026-02-20", {}, env_); }),
            Refused("contracts",
                    "Account default has 150 uncovered shares and can cover at most 1 additional "
                    "call contracts."));
  // One contract fits into the 150 uncovered shares and leaves 50, showing that the refused
  // request for two had not used up any room.
  sell_call("KO", "66", "1", 1, "2026-02-20", {}, env_);

  // Account A has room for five contracts, but the call is sold in B, which holds nothing, so the
  // sentence must report 0 and 0.
  own("PEP", 500, "150", purchase("0", "A"), env_);
  EXPECT_EQ(refusal([&] { sell_call("PEP", "160", "1", 1, "2026-02-20", sale("0", "B"), env_); }).second,
            "Account B has 0 uncovered shares and can cover at most 0 additional call contracts.");
  // The refused sale did not even create account B.
  EXPECT_EQ(WheelRecordView(stored("PEP")).accounts().size(), 2u);  // default and A
}

TEST_F(WheelLifecycleTest, OpeningMomentIsKeptAndDatesTheEvent) {
  own("T", 100, "20", {}, env_);
  SellOptions options;
  // The clock still stands at 5 January, so the March day on the event can only come from this
  // value. The full timestamp stays on the leg and in the details; the event takes just its day.
  options.opened_at = "2026-03-05T10:00:00+00:00";
  sell_call("T", "22", "0.5", 1, "2026-04-17", options, env_);
  const Json record = stored("T");
  EXPECT_EQ(text(obj(WheelRecordView(record).open_options().at(0)).at("opened_at")),
            "2026-03-05T10:00:00+00:00");
  EXPECT_EQ(text(last_details(record).at("opened_at")), "2026-03-05T10:00:00+00:00");
  EXPECT_EQ(text(last_event(record).at("date")), "2026-03-05");
  EXPECT_EQ(text(last_event(record).at("effective_date")), "2026-03-05");
}

// Closing a leg contract by contract gives back exactly its credit and fees.
TEST_F(WheelLifecycleTest, ProRataClosesAddUpToTheLegsCreditAndFees) {
  // Built in memory so that the credit can be set to 100 by hand. The product of premium,
  // contracts and multiplier would be 99.99, and 100 over three contracts forces the rounding this
  // test is about.
  Json record = new_record("F");
  NewLeg leg;
  leg.type = "put";
  leg.strike = Decimal(10);
  leg.premium = Decimal::parse("0.3333");
  leg.contracts = 3;
  leg.expiry = "2026-02-20";
  leg.opening_credit = Decimal(100);
  leg.opening_fees = Decimal(1);
  // The id is copied out because the returned leg is valid only until the list of open legs
  // changes, and the first settlement below changes it.
  const std::string id = text(open_option_leg(record, leg, std::nullopt, env_).at("id"));

  struct Step {
    std::int64_t contracts;
    const char* credit;
    const char* fees;
    const char* net;
    std::int64_t left;
    const char* credit_left;
    const char* fees_left;
  };
  // Each share is taken from what is left, not from the original amount. One of three contracts
  // takes 100 ÷ 3 = 33.33; one of the remaining two takes 66.67 ÷ 2 = 33.335, rounded to 33.34;
  // the last takes the remaining 33.33. The parts add up to 100, and the fees of 0.33, 0.34 and
  // 0.33 add up to 1 in the same way.
  const Step steps[] = {{1, "33.33", "0.33", "33", 2, "66.67", "0.67"},
                        {1, "33.34", "0.34", "33", 1, "33.33", "0.33"},
                        {1, "33.33", "0.33", "33", 0, nullptr, nullptr}};
  for (const auto& step : steps) {
    const SettledPart part = settle_option(record, id, Json(step.contracts), Decimal(0), Decimal(0), std::nullopt,
                                           env_);
    EXPECT_EQ(text(obj(part.leg).at("opening_credit")), step.credit);
    EXPECT_EQ(text(obj(part.leg).at("opening_fees")), step.fees);
    EXPECT_EQ(decimal_text(part.net), step.net);
    // The list is fetched again after each settlement, since a leg that is wholly settled is
    // removed from it.
    const auto& legs = WheelRecordView(record).open_options();
    if (step.left == 0) {
      EXPECT_TRUE(legs.empty());
    } else {
      const auto& open = obj(legs.at(0));
      EXPECT_EQ(open.at("contracts").as_int64(), step.left);
      // The original count stays at 3 while the open count falls, so the leg still tells how large
      // it was when opened.
      EXPECT_EQ(open.at("original_contracts").as_int64(), 3);
      EXPECT_EQ(text(open.at("opening_credit")), step.credit_left);
      EXPECT_EQ(text(open.at("opening_fees")), step.fees_left);
    }
  }
  // Three nets of 33, or the credit of 100 less the opening fee of 1. Nothing is lost to rounding.
  EXPECT_EQ(text(obj(record).at("realized_option_pnl")), "99");
  // No shares in the account: the whole net waits there.
  EXPECT_EQ(figure(record, "default", UNALLOCATED), "99");
  EXPECT_TRUE(ledgers_consistent(cycle(record)));
}

// Settles a three-contract put in two steps and follows the credit, the fees and the total net.
// The request for too many contracts comes first, so the later figures also show that the refusal
// took nothing off the leg.
TEST_F(WheelLifecycleTest, BuyToClosePartOfALegAndItsRefusals) {
  SellOptions fees;
  fees.fees = "1.95";
  sell_put("GM", "40", "1", 3, "2026-02-20", fees, env_);
  const std::string id = only_leg_id(stored("GM"));

  BuyToCloseOptions close;
  close.contracts = 4;
  EXPECT_EQ(refusal([&] { buy_to_close("GM", "0.10", close, env_); }),
            Refused("contracts", "Enter no more than 3."));

  close.contracts = 1;
  close.fees = "0.65";
  // This day lies before the clock's 5 January, so the event's date must come from the option
  // given and not from today.
  close.closed_at = "2026-01-02";
  buy_to_close("GM", "0.10", close, env_);
  Json record = stored("GM");
  {
    const auto& details = last_details(record);
    EXPECT_EQ(text(details.at("closing_debit")), "10");
    EXPECT_EQ(text(details.at("realized_option_pnl")), "88.7");  // 100 − 0.65 − 10 − 0.65
    EXPECT_EQ(text(details.at("closed_at")), "2026-01-02");
    EXPECT_EQ(text(last_event(record).at("date")), "2026-01-02");
    const auto& leg = obj(WheelRecordView(record).open_options().at(0));
    EXPECT_EQ(leg.at("contracts").as_int64(), 2);
    EXPECT_EQ(text(leg.at("opening_credit")), "200");
    EXPECT_EQ(text(leg.at("opening_fees")), "1.3");
  }

  // Buying back at zero is allowed: the net is the allocated credit less fees.
  close = {};
  close.option_id = id;
  // The options were reset, so the contract count is null again and both remaining contracts are
  // closed with no closing fee: 200 − 1.30 = 198.70. With the first part that makes 88.70 + 198.70
  // = 287.40.
  buy_to_close("GM", "0", close, env_);
  record = stored("GM");
  EXPECT_EQ(text(last_details(record).at("realized_option_pnl")), "198.7");
  EXPECT_EQ(text(obj(record).at("realized_option_pnl")), "287.4");
  EXPECT_EQ(text(obj(record).at("fees_paid")), "2.6");
  EXPECT_EQ(text(obj(record).at("state")), "flat");
}

// Goes through the ways an open leg can fail to be picked: none open, an unknown id, two
// candidates without an id, and an id whose leg has the wrong type.
TEST_F(WheelLifecycleTest, LegSelectionRefusals) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* field;
    const char* message;
  };
  // The 200 shares are there to cover the call sold further down; without them that sale would be
  // refused.
  own("X", 200, "10", {}, env_);
  const Case empty[] = {
      {"nothing open", [&] { expired("X", {}, env_); }, "action", "There is no matching open option to settle."},
      {"unknown id", [&] { expired("X", ExpireOptions{.option_id = "nope"}, env_); }, "option_id",
       "The selected open option was not found."},
  };
  for (const auto& c : empty) EXPECT_EQ(refusal(c.call), Refused(c.field, c.message)) << c.name;
  sell_put("X", "9", "0.5", 1, "2026-01-16", {}, env_);
  sell_call("X", "11", "0.5", 1, "2026-01-16", {}, env_);
  // Legs are appended in the order they are sold, so the put is the first entry.
  const std::string put_id = text(obj(WheelRecordView(stored("X")).open_options().at(0)).at("id"));
  // Moves past both expiry days, so the refusals below come from choosing the leg and not from its
  // date.
  set_day(2026, 1, 20);
  const Case two[] = {
      {"two legs", [&] { expired("X", {}, env_); }, "option_id",
       "Choose an option leg explicitly when more than one matching leg is open."},
      {"a put is not called away",
       [&] { called_away("X", CallAwayOptions{.option_id = put_id}, env_); }, "option_id",
       "The selected open option was not found."},
  };
  for (const auto& c : two) EXPECT_EQ(refusal(c.call), Refused(c.field, c.message)) << c.name;
  // With one put among the legs, the assignment finds it without an id.
  assigned("X", {}, env_);
  // The put is settled and gone, and the call remains open.
  EXPECT_EQ(WheelRecordView(stored("X")).open_options().size(), 1u);
}

// An expiry can be recorded once the leg's expiry day has come, and a day given by the caller must
// be that same day. Both a too early clock and a wrong day are tried before the accepted one.
TEST_F(WheelLifecycleTest, ExpiryIsRecordedOnItsDayOnly) {
  sell_put("E", "10", "0.5", 1, "2026-01-16", {}, env_);
  auto refused = [&](const ExpireOptions& options, const char* field, const char* message) {
    EXPECT_EQ(refusal([&] { expired("E", options, env_); }), Refused(field, message)) << message;
  };
  refused({}, "expiry", "This option cannot be marked expired before 2026-01-16.");
  set_day(2026, 1, 21);
  // The day given is past the expiry and not in the future, yet it is refused: the event may carry
  // no day but 16 January.
  refused(ExpireOptions{.expired_on = "2026-01-20"}, "effective_date",
          "An option expires on its expiry day, 2026-01-16.");
  refused(ExpireOptions{.expired_on = "Jan 16"}, "effective_date", "Enter the date as YYYY-MM-DD.");
  expired("E", ExpireOptions{.expired_on = "2026-01-16"}, env_);
  const Json record = stored("E");
  EXPECT_EQ(text(last_event(record).at("date")), "2026-01-16");
  EXPECT_EQ(text(last_details(record).at("realized_option_pnl")), "50");

  // A leg whose expiry is not a date cannot be expired.
  Json broken = record;
  NewLeg leg;
  leg.type = "put";
  leg.contracts = 1;
  leg.expiry = "someday";
  open_option_leg(broken, leg, std::nullopt, env_);
  {
    // save_unlocked leaves locking to its caller, so the locks are taken here in the module's
    // order, directory first and then the record. The block ends before the next operation, which
    // releases both before that operation asks for them.
    auto lock = state_lock(data(), env());
    auto record_lock = file_lock(record_path("E", env()), env());
    save_unlocked(broken, record_path("E", env()), env_);
  }
  refused({}, "expiry", "The open option expiry is invalid. Correct it before recording expiry.");
}

// The example of a partial call-away in account A, beside shares in account B.
TEST_F(WheelLifecycleTest, PartialCallAwayKeepsTheRestOfTheAdjustment) {
  own("ZZ", 200, "20", purchase("0", "A"), env_);
  sell_put("ZZ", "18", "1", 1, "2026-01-16", sale("0", "A"), env_);
  own("ZZ", 100, "30", purchase("0", "B"), env_);
  sell_put("ZZ", "28", "0.40", 1, "2026-01-16", sale("0", "B"), env_);
  set_day(2026, 1, 16);
  Json record = stored("ZZ");
  const auto& legs = WheelRecordView(record).open_options();
  const std::string put_a = text(obj(legs.at(0)).at("id"));
  const std::string put_b = text(obj(legs.at(1)).at("id"));
  // With a put open in each account, the id must be named. Both accounts hold shares already, so
  // the nets of 100 and 40 go directly into their adjustments.
  expired("ZZ", ExpireOptions{.option_id = put_a}, env_);
  expired("ZZ", ExpireOptions{.option_id = put_b}, env_);
  sell_call("ZZ", "25", "0.75", 2, "2026-02-20", sale("0", "A"), env_);
  record = stored("ZZ");
  EXPECT_EQ(figure(record, "A", ADJUSTMENT), "100");
  EXPECT_EQ(figure(record, "B", ADJUSTMENT), "40");
  const std::string call = text(obj(WheelRecordView(record).open_options().at(0)).at("id"));
  // A copy, not a reference, because record is loaded again before the lot is compared.
  const Json lot_b = WheelRecordView(record).share_lots().at(1);

  set_day(2026, 2, 20);
  // One of two calls takes 100 of A's 200 shares. The net is 75 and the stock P&L is 2500 − 2000 =
  // 500. Half of the earlier adjustment leaves with the shares, along with the call's net: 100 ×
  // 100 ÷ 200 + 75 = 125. A keeps 100 + 75 − 125 = 50.
  Json status = called_away("ZZ", CallAwayOptions{.option_id = call, .contracts = 1}, env_);
  record = stored("ZZ");
  const auto& details = last_details(record);
  EXPECT_EQ(text(details.at("realized_option_pnl")), "75");
  EXPECT_EQ(text(details.at("raw_cost_removed")), "2000");
  EXPECT_EQ(text(details.at("realized_stock_pnl")), "500");
  EXPECT_EQ(text(details.at("basis_adjustment_removed")), "125");
  // Shares remain in A and in B, so the cycle goes on.
  EXPECT_TRUE(details.at("completed_cycle_id").is_null());
  EXPECT_EQ(figure(record, "A", ADJUSTMENT), "50");
  EXPECT_EQ(figure(record, "B", ADJUSTMENT), "40");
  const auto& lots = WheelRecordView(record).share_lots();
  ASSERT_EQ(lots.size(), 2u);
  EXPECT_EQ(obj(lots[0]).at("quantity").as_int64(), 100);
  EXPECT_EQ(text(obj(lots[0]).at("cost_total")), "2000");
  EXPECT_EQ(obj(lots[0]).at("original_quantity").as_int64(), 200);
  EXPECT_EQ(lots[1], lot_b);  // the other account's lot is untouched
  const auto& leg = obj(WheelRecordView(record).open_options().at(0));
  EXPECT_EQ(leg.at("contracts").as_int64(), 1);
  EXPECT_EQ(text(leg.at("opening_credit")), "75");
  EXPECT_FALSE(obj(record).at("current_cycle").is_null());
  const auto& bases = status.at("account_bases").as_array();
  ASSERT_EQ(bases.size(), 2u);
  EXPECT_EQ(text(obj(bases[0]).at("account_id")), "A");
  // Account A has (2000 − 50) ÷ 100 = 19.50 and B has (3000 − 40) ÷ 100 = 29.60, so neither
  // account's premium lowers the other's basis.
  EXPECT_DOUBLE_EQ(obj(bases[0]).at("premium_adjusted_basis").to_number<double>(), 19.5);
  EXPECT_DOUBLE_EQ(obj(bases[1]).at("premium_adjusted_basis").to_number<double>(), 29.6);

  // Lots of another account never count for this one.
  const std::string lot_b_id = text(obj(lot_b).at("id"));
  EXPECT_EQ(refusal([&] {
              called_away("ZZ", CallAwayOptions{.option_id = call, .lot_ids = std::vector{lot_b_id}}, env_);
            }),
            Refused("shares",
                    "The selected account and lots do not contain enough shares for this event."));
}

// A cycle opened or completed by a backdated event carries that event's day
// (midnight UTC), as replayed history does; today's events keep the
// recording moment.
TEST_F(WheelLifecycleTest, BackdatedEventsDateTheCyclesTheyOpenAndComplete) {
  // The clock stays on 16 December through the whole test while the events carry earlier days, so
  // a cycle stamped from the clock would show at once.
  set_day(2026, 12, 16);
  SellOptions put = sale();
  put.opened_at = "2026-12-01";
  sell_put("BD", "50", "1.00", 1, "2026-12-19", put, env_);
  EXPECT_EQ(text(obj(cycle(stored("BD"))).at("started_at")), "2026-12-01T00:00:00+00:00");
  AssignOptions assignment;
  assignment.assigned_at = "2026-12-05";
  assigned("BD", assignment, env_);
  SellOptions call = sale();
  call.opened_at = "2026-12-08";
  sell_call("BD", "55", "0.50", 1, "2026-12-19", call, env_);
  CallAwayOptions away;
  away.called_at = "2026-12-12";
  called_away("BD", away, env_);
  Json record = stored("BD");
  const auto& completed = obj(WheelRecordView(record).completed_cycles().at(0));
  EXPECT_EQ(text(completed.at("started_at")), "2026-12-01T00:00:00+00:00");
  EXPECT_EQ(text(completed.at("completed_at")), "2026-12-12T00:00:00+00:00");
  EXPECT_TRUE(obj(record).at("current_cycle").is_null());

  // Shares bought on an earlier day start the next cycle on that day; a
  // purchase of today (or one without a day) starts it now.
  OwnOptions earlier = purchase();
  earlier.acquired_at = "2026-12-14T18:30:00+00:00";
  // The cycle starts at midnight of 14 December although the purchase gives 18:30, since the stamp
  // is made from the event's day alone.
  own("BD", 100, "52", earlier, env_);
  EXPECT_EQ(text(obj(cycle(stored("BD"))).at("started_at")), "2026-12-14T00:00:00+00:00");
  for (const char* day : {"2026-12-16", ""}) {
    SCOPED_TRACE(day);
    std::string ticker = std::string("T") + (*day ? "A" : "B");
    // Each pass buys under its own ticker, because a second purchase on one record would join the
    // running cycle instead of starting one.
    OwnOptions options = purchase();
    if (*day) options.acquired_at = day;
    own(ticker, 100, "52", options, env_);
    EXPECT_EQ(text(obj(cycle(stored(ticker))).at("started_at")), "2026-12-16T15:00:00+00:00");
  }
}

// Calling away the last shares completes the cycle; premium still waiting in
// another account starts the next one.
TEST_F(WheelLifecycleTest, LastCallAwayCompletesTheCycleAndCarriesWaitingPremium) {
  own("CC", 100, "50", purchase("0", "A"), env_);
  // The put is sold in B, which holds no shares, so its net will have no basis to reduce and must
  // wait there. It is sold before the call, which makes it the first open leg below.
  sell_put("CC", "45", "0.60", 1, "2026-01-16", sale("0", "B"), env_);
  sell_call("CC", "55", "1.20", 1, "2026-01-16", sale("0", "A"), env_);
  set_day(2026, 1, 16);
  Json record = stored("CC");
  const std::string put = text(obj(WheelRecordView(record).open_options().at(0)).at("id"));
  expired("CC", ExpireOptions{.option_id = put}, env_);
  record = stored("CC");
  EXPECT_EQ(figure(record, "B", UNALLOCATED), "60");
  EXPECT_EQ(figure(record, "A", ADJUSTMENT), "0");
  const std::string old_cycle = text(obj(cycle(record)).at("id"));

  // The one open call is found without an id. Its net of 120 joins the put's 60 to make 180, and
  // the shares add 5500 − 5000 = 500. No account holds shares afterwards, which is what completes
  // the cycle.
  called_away("CC", {}, env_);
  record = stored("CC");
  const auto& event = last_event(record);
  EXPECT_EQ(text(obj(event.at("details")).at("completed_cycle_id")), old_cycle);
  const auto& completed = obj(WheelRecordView(record).completed_cycles().at(0));
  EXPECT_EQ(text(completed.at("id")), old_cycle);
  // The call-away that ends the cycle is filed under the cycle it ended, so the new cycle begins
  // with an empty event list.
  EXPECT_EQ(completed.at("event_ids").as_array().back(), event.at("id"));
  EXPECT_EQ(text(completed.at("realized_option_pnl")), "180");
  EXPECT_EQ(text(completed.at("realized_stock_pnl")), "500");
  EXPECT_EQ(text(completed.at("total_realized_pnl")), "680");

  const auto& next = obj(cycle(record));
  EXPECT_NE(text(next.at("id")), old_cycle);
  // Both stamps are the same moment, so there is no gap between the two cycles.
  EXPECT_EQ(text(next.at("started_at")), text(completed.at("completed_at")));
  EXPECT_EQ(canonical_text(next.at("carried")), R"({"B":"60"})");
  EXPECT_EQ(text(next.at("unallocated_option_pnl")), "60");
  // The 60 is still waiting: B holds no shares yet, so there is no basis it could adjust.
  EXPECT_EQ(text(next.at("basis_adjustment_remaining")), "0");
  EXPECT_TRUE(next.at("event_ids").as_array().empty());
  EXPECT_FALSE(obj(next.at("by_account")).contains("A"));
  EXPECT_TRUE(ledger_current(cycle(record)));

  // Shares bought in B later take the carried premium into their basis.
  own("CC", 100, "40", purchase("0", "B"), env_);
  record = stored("CC");
  EXPECT_EQ(figure(record, "B", ADJUSTMENT), "60");
  EXPECT_EQ(figure(record, "B", UNALLOCATED), "0");
}

// Takes shares twice from two lots, first within one lot and then across both, and ends with
// requests that cannot be met and must leave the record unchanged.
TEST_F(WheelLifecycleTest, ConsumingLotsTakesCostProRataInStoredOrder) {
  Json record = new_record("L");
  NewLot first;
  first.quantity = 150;
  first.cost_total = Decimal::parse("3225.50");
  const std::string first_id = add_share_lot(record, first, std::nullopt, env_);
  NewLot second;
  second.quantity = 50;
  second.cost_total = Decimal(1000);
  add_share_lot(record, second, std::nullopt, env_);

  // The cost taken is 3225.50 × 100 ÷ 150 = 2150.33 after rounding. The lot keeps the difference,
  // 1075.17, so the two parts still add up to its full cost.
  ConsumedShares consumed = consume_share_lots(record, "default", 100);
  EXPECT_EQ(decimal_text(consumed.cost_removed), "2150.33");
  EXPECT_EQ(canonical_text(consumed.allocations),
            R"([{"cost_removed":"2150.33","lot_id":")" + first_id + R"(","quantity":100}])");
  const auto& lot = obj(WheelRecordView(record).share_lots().at(0));
  EXPECT_EQ(lot.at("quantity").as_int64(), 50);
  EXPECT_EQ(text(lot.at("cost_total")), "1075.17");

  // Across lots: the first empties and disappears, the second gives the rest.
  consumed = consume_share_lots(record, "default", 70);
  // The 50 shares left in the first lot give up its whole remaining cost of 1075.17, and 20 of the
  // second lot's 50 take 1000 × 20 ÷ 50 = 400.
  EXPECT_EQ(decimal_text(consumed.cost_removed), "1475.17");
  EXPECT_EQ(WheelRecordView(record).share_lots().size(), 1u);
  EXPECT_EQ(obj(record).at("shares").as_int64(), 30);
  EXPECT_EQ(text(obj(record).at("share_cost_total")), "600");

  const Json before = record;
  // Asks for one share more than the 30 left, then for a share from an account that has none.
  // Enough shares must be found before the first lot is touched, or the comparison below would
  // fail.
  EXPECT_THROW(consume_share_lots(record, "default", 31), FinancialValidationError);
  EXPECT_THROW(consume_share_lots(record, "other", 1), FinancialValidationError);
  EXPECT_EQ(record, before);
}

// Repeats a purchase under the same mutation id, as a caller might after losing the first answer.
TEST_F(WheelLifecycleTest, RepeatedKeyRecordsOneEvent) {
  OwnOptions options;
  options.mutation_id = "key-1";
  own("R", 100, "10", options, env_);
  const std::string first = read_file(file("R"));
  const Json again = own("R", 100, "10", options, env_);
  EXPECT_EQ(read_file(file("R")), first);
  // The repeat answers with the current status: 100 shares, where a second purchase would have
  // made 200.
  EXPECT_EQ(again.at("shares").as_int64(), 100);
  // Arguments are still checked first.
  options.fees = "x";
  EXPECT_THROW(own("R", 100, "10", options, env_), FinancialValidationError);
}

}  // namespace
}  // namespace marrowkit::wheel
