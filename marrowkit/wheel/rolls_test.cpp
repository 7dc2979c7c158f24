/*
 * Runs single and multi-leg option rolls against record files in a sandbox, with the clock held at
 * one moment. The tests build a position through the ordinary sale calls, roll it, then load the
 * record again and read legs, totals and the last event from it. Legs are found by their place in
 * `open_options`, which follows the order of opening, so the order of the sales in a test matters.
 * Refusal tests keep the file's text from before and compare it afterwards, so anything a refused
 * roll had saved would show. Amounts come back as decimal text without trailing zeros, hence "0.1"
 * for an input of "0.10", and one contract stands for 100 shares.
 */
#include "marrowkit/wheel/rolls.h"

#include <functional>

#include <gtest/gtest.h>

#include "marrowkit/platform/clock.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/store.h"
#include "marrowkit/app/validation.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::wheel {
namespace {

namespace fs = std::filesystem;
using testing::load_wheel_record;
using testing::refusal;
using testing::last_event;
using testing::read_file;
using testing::write_file;

// Ids are not known in advance, so tests look them up by position. The result is a string of its
// own, which lets callers pass a freshly loaded temporary record.
std::string leg_id(const Json& record, std::size_t index) {
  return OpenOptionLegView(WheelRecordView(record).open_options().at(index)).id();
}

Json parse(std::string_view text) { return parse_json_or_throw(text); }

// Google Test builds a new fixture object for each test, so the clock starts again at the same
// moment every time and no roll request carries over.
class WheelRollTest : public testing::SandboxTest {
 protected:
  // The clock stands at 2026-10-05, 15:00 UTC. That makes an expiry of 2026-10-02 a past one and
  // leaves 2026-10-16 and the November dates ahead; moving the clock would change which expiries
  // are refused.
  WheelRollTest()
      : clock_(SysTime(std::chrono::sys_days(std::chrono::year{2026} / 10 / 5)) +
               std::chrono::hours(15)),
        env_(in_sandbox({.clock = &clock_})) {}

  // The ticker goes into the name as given, so callers pass it in upper case, the form the record
  // carries even when a roll was asked for in lower case.
  fs::path file(std::string_view ticker) const {
    return data() / ("wheel_" + std::string(ticker) + ".json");
  }

  // 300 shares at 20 and three covered calls at 1.00 (credit 300).
  void covered_calls(std::string_view ticker, std::int64_t contracts = 3) {
    // The shares come first because the calls need them as cover. Three contracts use all 300
    // shares, so with the default there is no room for one more call.
    own(ticker, 300, "20", {}, env_);
    sell_call(ticker, "25", "1.00", contracts, "2026-10-16", {}, env_);
  }

  // Rewrites the stored record through `edit` (a record an earlier build wrote).
  void edit_file(std::string_view ticker, const std::function<void(Json&)>& edit) {
    // Writes past the gate, so none of its checks run. It suits only states that the ordinary
    // calls would not produce, and a file comparison needs its starting text read after the edit.
    Json record = parse(read_file(file(ticker)));
    edit(record);
    write_file(file(ticker), store_text(record));
  }

  // A request that passes the argument checks as it stands; tests then spoil or extend single
  // fields. With the defaults it pays 0.10 × 300 = 30 to close and takes in 0.80 × 300 = 240.
  // `option_id` and `close_contracts` stay unset, so it closes the whole of the one open leg and
  // is refused when several are open.
  RollRequest request(std::string_view premium = "0.80", std::int64_t contracts = 3) const {
    RollRequest roll;
    roll.close_price = "0.10";
    roll.replacement_strike = "26";
    roll.replacement_expiry = "2026-11-20";
    roll.replacement_premium = premium;
    roll.replacement_contracts = contracts;
    return roll;
  }

  // `env_` keeps a pointer to `clock_`, and members are built in the order they are declared and
  // destroyed in reverse. The clock must therefore stay above the environment.
  ManualClock clock_;
  Env env_;  // the real file system, the test's clock
};

// Follows one roll through all it leaves behind: the answer, the event details, the new leg and
// the money totals of record, cycle and account.
TEST_F(WheelRollTest, SingleRollSettlesTheOldLegAndOpensItsReplacement) {
  covered_calls("XYZ");
  // Read before the roll, because the old leg is closed wholly and its id can no longer be found
  // among the open legs afterwards.
  const std::string old_id = leg_id(load_wheel_record("XYZ", env_), 0);
  RollRequest roll = request();
  roll.close_fees = "1.50";
  roll.replacement_fees = 2;
  // Three days before the clock's date, so the dates checked below can only come from this field
  // and not from today.
  roll.rolled_at = "2026-10-02";
  // The blanks around the reason are there to be trimmed. The reason is stored even though no
  // policy evaluation came with the roll.
  roll.override_reason = "  keeps the wheel turning ";
  Json status = roll_option("xyz", roll, env_);
  EXPECT_EQ(status.at("ticker"), "XYZ");

  Json record = load_wheel_record("XYZ", env_);
  const JsonObject& event = last_event(record);
  EXPECT_EQ(event.at("event"), "roll_option");
  // Dated by rolled_at; the replacement opens on that day too (midnight UTC).
  EXPECT_EQ(event.at("effective_date"), "2026-10-02");
  const JsonObject& details = event.at("details").as_object();
  // The answer keeps the order in which the details were written (the file sorts them).
  std::vector<std::string> keys;
  for (const auto& entry : status.at("events").as_array().back().at("details").as_object())
    keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "old_contract", "new_contract", "closing_price", "closing_debit",
                      "closing_fees", "old_leg_realized_option_pnl", "replacement_opening_credit",
                      "replacement_opening_fees", "net_cash_movement", "days_added", "policy",
                      "policy_override_reason"}));
  EXPECT_EQ(details.at("old_contract").at("id"), Json(old_id));
  EXPECT_EQ(details.at("old_contract").at("contracts"), 3);
  EXPECT_EQ(details.at("closing_price"), "0.1");
  EXPECT_EQ(details.at("closing_debit"), "30");
  EXPECT_EQ(details.at("closing_fees"), "1.5");
  EXPECT_EQ(details.at("old_leg_realized_option_pnl"), "268.5");  // 300 − 30 − 1.50
  EXPECT_EQ(details.at("replacement_opening_credit"), "240");
  EXPECT_EQ(details.at("replacement_opening_fees"), "2");
  EXPECT_EQ(details.at("net_cash_movement"), "206.5");  // 240 − 2 − 30 − 1.50
  // Counted from the old expiry to the new one, not from the day of the roll: 16 October to 20
  // November is 15 + 20 = 35 days.
  EXPECT_EQ(details.at("days_added"), 35);
  EXPECT_EQ(details.at("policy"), nullptr);
  EXPECT_EQ(details.at("policy_override_reason"), "keeps the wheel turning");

  const JsonArray& legs = WheelRecordView(record).open_options();
  ASSERT_EQ(legs.size(), 1u);
  const JsonObject& replacement = legs[0].as_object();
  // The event holds the new leg exactly as it is stored in the record, so the checks on the leg
  // below hold for the event as well.
  EXPECT_EQ(Json(replacement), details.at("new_contract"));
  EXPECT_EQ(replacement.at("type"), "call");
  EXPECT_EQ(replacement.at("account_id"), "default");
  EXPECT_EQ(replacement.at("strike"), "26");
  EXPECT_EQ(replacement.at("premium"), "0.8");
  EXPECT_EQ(replacement.at("contracts"), 3);
  EXPECT_EQ(replacement.at("original_contracts"), 3);
  EXPECT_EQ(replacement.at("multiplier"), 100);
  // The opening credit is gross: 0.80 × 3 × 100 = 240, with the fee of 2 kept beside it and not
  // taken off.
  EXPECT_EQ(replacement.at("opening_credit"), "240");
  EXPECT_EQ(replacement.at("opening_fees"), "2");
  EXPECT_EQ(replacement.at("opened_at"), "2026-10-02T00:00:00+00:00");
  EXPECT_EQ(replacement.at("rolled_from_option_id"), Json(old_id));
  EXPECT_EQ(replacement.at("provenance"),
            parse(R"({"source":"roll","prior_option_id":")" + old_id + R"("})"));
  // The old leg had no group: the replacement gets a new one.
  ASSERT_TRUE(replacement.at("leg_group_id").is_string());
  EXPECT_EQ(replacement.at("leg_group_id").as_string().size(), 36u);

  // Money: the gross grows by the new credit; only the closed part realises.
  EXPECT_EQ(record.at("gross_premium_collected"), "540");
  // The replacement's fee of 2 is not part of the realised 268.5, yet `fees_paid` takes it at
  // once: 1.50 + 2 = 3.5.
  EXPECT_EQ(record.at("realized_option_pnl"), "268.5");
  EXPECT_EQ(record.at("fees_paid"), "3.5");
  const Json& cycle = record.at("current_cycle");
  EXPECT_EQ(cycle.at("realized_option_pnl"), "268.5");
  EXPECT_EQ(cycle.at("fees_paid"), "3.5");
  // The account holds shares, so the realised net goes to the adjustment of their basis. Without
  // shares it would wait as unallocated, as the put roll below shows.
  EXPECT_EQ(cycle.at("basis_adjustment_remaining"), "268.5");
  EXPECT_EQ(cycle.at("by_account").at("default").at("basis_adjustment_remaining"), "268.5");
  EXPECT_EQ(record.at("state"), "covered_call");
}

// Rolls one contract of three. The old leg shrinks and keeps its id and group, and the replacement
// joins that group instead of getting a new one.
TEST_F(WheelRollTest, ReplacementKeepsTheOldGroupAndAPartialRollLeavesTheRestOpen) {
  own("XYZ", 300, "20", {}, env_);
  SellOptions grouped;
  grouped.leg_group_id = "group-1";
  sell_call("XYZ", "25", "1.00", 3, "2026-10-16", grouped, env_);
  const std::string old_id = leg_id(load_wheel_record("XYZ", env_), 0);

  RollRequest roll = request("0.80", 1);
  // The number closed and the number opened are separate values. Without this line all three
  // contracts would be closed and only one opened.
  roll.close_contracts = 1;
  roll_option("XYZ", roll, env_);
  Json record = load_wheel_record("XYZ", env_);
  const JsonArray& legs = WheelRecordView(record).open_options();
  ASSERT_EQ(legs.size(), 2u);
  EXPECT_EQ(legs[0].at("id"), Json(old_id));
  EXPECT_EQ(legs[0].at("contracts"), 2);
  // The credit is split by contracts: of 300 for three, the two left keep 200 and the closed one
  // takes 100.
  EXPECT_EQ(legs[0].at("opening_credit"), "200");
  EXPECT_EQ(legs[0].at("leg_group_id"), "group-1");
  EXPECT_EQ(legs[1].at("leg_group_id"), "group-1");
  EXPECT_EQ(legs[1].at("contracts"), 1);
  // Still the whole leg in old_contract, even for a partial close.
  EXPECT_EQ(last_event(record).at("details").at("old_contract").at("contracts"), 3);
  // The closed contract's share of the credit less its closing cost: 100 − 10 = 90.
  EXPECT_EQ(last_event(record).at("details").at("old_leg_realized_option_pnl"), "90");

  // 2 old + 1 replacement cover all 300 shares: rolling 1 of the old into 2
  // would need 400 and is refused, with nothing written.
  const std::string bytes = read_file(file("XYZ"));
  RollRequest wider = request("0.80", 2);
  // Two legs are open by now, so the request has to name one; otherwise it would be refused for
  // the missing choice before cover came into question.
  wider.option_id = old_id;
  wider.close_contracts = 1;
  EXPECT_EQ(refusal([&] { roll_option("XYZ", wider, env_); }),
            std::make_pair(std::string("replacement_contracts"),
                           std::string(ROLL_UNCOVERED_MESSAGE)));
  EXPECT_EQ(read_file(file("XYZ")), bytes);
}

// The expiry moves from 20 back to 13 November, which gives −7 days and is no ground for refusal.
// Two puts become five with no shares held, since the cover rule concerns calls only. The realised
// part is 200 − 20 = 180.
TEST_F(WheelRollTest, PutRollNeedsNoSharesAndAnEarlierExpiryCountsBackwards) {
  sell_put("PUT", "20", "1.00", 2, "2026-11-20", {}, env_);
  RollRequest roll = request("0.50", 5);
  roll.replacement_expiry = "2026-11-13";
  roll_option("PUT", roll, env_);
  Json record = load_wheel_record("PUT", env_);
  EXPECT_EQ(last_event(record).at("details").at("days_added"), -7);
  EXPECT_EQ(WheelRecordView(record).open_options().at(0).at("contracts"), 5);
  // No shares: the closed part's net waits in the account.
  EXPECT_EQ(record.at("current_cycle").at("unallocated_option_pnl"), "180");
  EXPECT_EQ(record.at("state"), "short_put");
}

// Spoils one valid request in many ways and checks the field and message of each refusal. The
// second case carries two faults and pins that the roll date is judged before the closing price.
TEST_F(WheelRollTest, ArgumentRefusalsComeBeforeAnyLockInTheirOrder) {
  covered_calls("XYZ");
  const std::string bytes = read_file(file("XYZ"));
  // `field` is the name the refusal reports, which can differ from the member that was changed:
  // the premium is reported as `replacement_credit`, the expiry as `expiry`, and both kinds of
  // fees as `fees`.
  struct Case {
    std::function<void(RollRequest&)> change;
    std::string field;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](RollRequest& r) { r.rolled_at = "03/02/2026"; }, "rolled_at",
       "Enter the date as YYYY-MM-DD."},
      {[](RollRequest& r) { r.rolled_at = "bad"; r.close_price = -1; }, "rolled_at",
       "Enter the date as YYYY-MM-DD."},
      {[](RollRequest& r) { r.close_price = -1; }, "close_price", "Enter a value zero or greater."},
      {[](RollRequest& r) { r.replacement_strike = 0; }, "replacement_strike",
       "Enter a value greater than zero."},
      {[](RollRequest& r) { r.replacement_premium = "abc"; }, "replacement_credit",
       "Enter a numeric value."},
      {[](RollRequest& r) { r.replacement_contracts = 100001; }, "replacement_contracts",
       "Enter no more than 100,000."},
      {[](RollRequest& r) { r.replacement_expiry = "2026-10-02"; }, "expiry",
       std::string(PAST_EXPIRY_MESSAGE)},
      {[](RollRequest& r) { r.replacement_expiry = "someday"; }, "expiry",
       std::string(EXPIRY_MESSAGE)},
      {[](RollRequest& r) { r.close_fees = -1; }, "fees", "Enter a value zero or greater."},
      {[](RollRequest& r) { r.replacement_fees = "x"; }, "fees", "Enter a numeric value."},
      {[](RollRequest& r) { r.policy_evaluation = parse(R"({"status":"blocked"})"); }, "policy",
       "This replacement is blocked by the recorded operating policy."},
      {[](RollRequest& r) {
         // A warning, unlike a block, can be overridden, but " ok " does not count as a recorded
         // reason.
         r.policy_evaluation = parse(R"({"status":"warning"})");
         r.override_reason = " ok ";
       },
       "override_reason", "Record why you are overriding the policy warning."},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that a fault from one case cannot trigger the refusal expected
    // in the next.
    RollRequest roll = request();
    c.change(roll);
    EXPECT_EQ(refusal([&] { roll_option("XYZ", roll, env_); }), std::make_pair(c.field, c.message))
        << c.field << ": " << c.message;
  }
  // One comparison after the loop covers all the cases, since a write by any of them would still
  // show here.
  EXPECT_EQ(read_file(file("XYZ")), bytes);

  // A past expiry is taken when the caller allows it.
  RollRequest past = request();
  past.replacement_expiry = "2026-10-02";
  past.allow_past_expiry = true;
  roll_option("XYZ", past, env_);
  EXPECT_EQ(WheelRecordView(load_wheel_record("XYZ", env_)).open_options().at(0).at("expiry"), "2026-10-02");
}

// These requests have valid arguments and fail only against the record: no open leg, no clear
// choice, an unknown id, too many contracts, or a leg type that cannot be rolled.
TEST_F(WheelRollTest, RefusalsInsideTheGateLeaveTheFileAsItWas) {
  sell_put("NONE", "20", "1.00", 1, "2026-11-20", {}, env_);
  RollRequest roll = request("0.80", 1);
  // The first roll names its leg and the second leaves the id out, so both ways of choosing the
  // only open leg are used before the position is emptied.
  roll.option_id = leg_id(load_wheel_record("NONE", env_), 0);
  roll_option("NONE", roll, env_);  // closes the put wholly
  roll.option_id = std::nullopt;
  roll_option("NONE", roll, env_);  // the only leg is the replacement
  // Closes the last open leg. The next roll then has nothing to match and is refused under
  // `action`, not `option_id`.
  buy_to_close("NONE", "0.05", {}, env_);
  EXPECT_EQ(refusal([&] { roll_option("NONE", roll, env_); }),
            std::make_pair(std::string("action"), std::string(NO_MATCHING_OPTION_MESSAGE)));

  covered_calls("XYZ");
  sell_put("XYZ", "20", "1.00", 1, "2026-11-20", {}, env_);
  const std::string bytes = read_file(file("XYZ"));
  // The call leg and the put leg are both open, so a request without an id is refused rather than
  // settled by a guess.
  EXPECT_EQ(refusal([&] { roll_option("XYZ", request(), env_); }),
            std::make_pair(std::string("option_id"), std::string(CHOOSE_OPTION_MESSAGE)));
  RollRequest unknown = request();
  unknown.option_id = "no-such-leg";
  EXPECT_EQ(refusal([&] { roll_option("XYZ", unknown, env_); }),
            std::make_pair(std::string("option_id"), std::string(OPTION_NOT_FOUND_MESSAGE)));
  RollRequest too_many = request();
  too_many.option_id = leg_id(load_wheel_record("XYZ", env_), 0);
  // One more than the three contracts of the leg; the message names the number still open as the
  // limit.
  too_many.close_contracts = 4;
  EXPECT_EQ(refusal([&] { roll_option("XYZ", too_many, env_); }),
            std::make_pair(std::string("close_contracts"), std::string("Enter no more than 3.")));
  EXPECT_EQ(read_file(file("XYZ")), bytes);

  // A leg of another kind cannot be rolled; a leg whose expiry is no date can,
  // with no day count.
  edit_file("XYZ", [](Json& record) {
    // Leg 0 is the call and leg 1 the put. Their ids stay as they were, so both can still be
    // looked up after the edit.
    record.at("open_options").at(0).as_object()["type"] = "straddle";
    record.at("open_options").at(1).as_object()["expiry"] = "soon";
  });
  // The edit itself changed the file, so the comparison needs this new starting text.
  const std::string edited = read_file(file("XYZ"));
  RollRequest odd = request();
  odd.option_id = leg_id(load_wheel_record("XYZ", env_), 0);
  EXPECT_EQ(refusal([&] { roll_option("XYZ", odd, env_); }),
            std::make_pair(std::string("option"), std::string(ROLL_TYPE_MESSAGE)));
  EXPECT_EQ(read_file(file("XYZ")), edited);
  RollRequest undated = request("0.80", 1);
  undated.option_id = leg_id(load_wheel_record("XYZ", env_), 1);
  roll_option("XYZ", undated, env_);
  EXPECT_EQ(last_event(load_wheel_record("XYZ", env_)).at("details").at("days_added"), nullptr);
}

// The same request is sent twice. After the first roll the replacement is the only open leg, so
// without the recorded key the second call would roll that one in turn.
TEST_F(WheelRollTest, RepeatedKeyAnswersTheStatusWithoutASecondRoll) {
  covered_calls("XYZ");
  RollRequest roll = request();
  roll.mutation_id = "roll-1";
  roll_option("XYZ", roll, env_);
  const std::string bytes = read_file(file("XYZ"));
  Json again = roll_option("XYZ", roll, env_);
  EXPECT_EQ(again.at("ticker"), "XYZ");
  EXPECT_EQ(read_file(file("XYZ")), bytes);
  // Arguments are still checked first.
  roll.replacement_strike = 0;
  EXPECT_EQ(refusal([&] { roll_option("XYZ", roll, env_); }).first, "replacement_strike");
}

// Undoing a roll must bring back the old leg and take back all money totals, not merely remove the
// replacement.
TEST_F(WheelRollTest, RollAndItsUndo) {
  covered_calls("XYZ");
  Json before = load_wheel_record("XYZ", env_);
  roll_option("XYZ", request(), env_);
  undo_last_event("XYZ", "rolled the wrong leg", std::nullopt, env_).answer();
  Json after = load_wheel_record("XYZ", env_);
  // Everything is as before the roll; the cycle only files the undo event too.
  const JsonArray& ids = after.at("current_cycle").at("event_ids").as_array();
  // Two ids from the sale of the covered position and the undo's own; the undone roll's id is not
  // among them.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.back(), last_event(after).at("id"));
  // Takes both fields out of the two loaded copies, not out of the file, so the loop below can
  // compare all the rest of the cycle.
  for (Json* record : {&after, &before}) {
    record->at("current_cycle").as_object().erase("event_ids");
    record->at("current_cycle").as_object().erase("by_account_as_of");
  }
  // The comparison goes field by field because the whole records cannot be equal: the later one
  // ends in the undo event.
  for (std::string_view field : CORE_FIELDS)
    EXPECT_EQ(after.at(field), before.at(field)) << field;
}

// -------------------------------------------------------------- several legs

Json roll_leg(std::string_view option_id, std::string_view close_price, std::int64_t contracts,
              std::string_view premium = "0.90") {
  // Holds only the required keys. The missing `close_contracts` means the whole leg, and fees
  // count as none. `contracts` is the size of the replacement, not the number closed.
  JsonObject leg;
  leg["option_id"] = option_id;
  leg["close_price"] = close_price;
  leg["replacement_strike"] = "27";
  leg["replacement_expiry"] = "2026-11-20";
  leg["replacement_premium"] = premium;
  leg["replacement_contracts"] = contracts;
  return leg;
}

// Two calls are rolled in one event. Each closed leg realises its own net, while both replacements
// carry the group id that the event names.
TEST_F(WheelRollTest, MultiLegRollSharesOneNewGroupAndRealisesEachClosedPart) {
  own("XYZ", 200, "20", {}, env_);
  sell_call("XYZ", "25", "1.00", 1, "2026-10-16", {}, env_);
  sell_call("XYZ", "26", "1.20", 1, "2026-10-16", {}, env_);
  Json record = load_wheel_record("XYZ", env_);
  const std::string a = leg_id(record, 0), b = leg_id(record, 1);

  JsonArray legs;
  legs.push_back(roll_leg(a, "0.10", 1));
  Json second = roll_leg(b, "0.20", 1, "1.10");
  second.as_object()["close_fees"] = "0.65";
  second.as_object()["replacement_fees"] = "0.65";
  // Zero stands for a value left out here, so it closes the one contract instead of being refused
  // as too small.
  second.as_object()["close_contracts"] = 0;  // the whole leg
  legs.push_back(second);
  MultiLegRollOptions options;
  options.rolled_at = "2026-10-01";
  options.policy_evaluations = parse(R"([{"status":"pass"},{"status":"pass"}])");
  // A reason of blanks only is taken and stored as null, as the check on `policy_override_reason`
  // shows.
  options.override_reason = "   ";
  roll_option_legs("XYZ", legs, options, env_);

  record = load_wheel_record("XYZ", env_);
  const JsonObject& event = last_event(record);
  EXPECT_EQ(event.at("event"), "roll_option_legs");
  EXPECT_EQ(event.at("effective_date"), "2026-10-01");
  const JsonObject& details = event.at("details").as_object();
  // The group id is made during the roll, so the test can only compare the legs with what the
  // event says.
  const Json group = details.at("leg_group_id");
  EXPECT_EQ(details.at("atomic"), true);
  EXPECT_EQ(details.at("policy"), options.policy_evaluations);
  EXPECT_EQ(details.at("policy_override_reason"), nullptr);
  const JsonArray& entries = details.at("legs").as_array();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("closed_option_id"), Json(a));
  EXPECT_EQ(entries[0].at("closed_contracts"), 1);
  EXPECT_EQ(entries[0].at("realized_option_pnl"), "90");     // 100 − 10
  EXPECT_EQ(entries[1].at("closed_option_id"), Json(b));
  EXPECT_EQ(entries[1].at("realized_option_pnl"), "99.35");  // 120 − 20 − 0.65

  const JsonArray& open = WheelRecordView(record).open_options();
  ASSERT_EQ(open.size(), 2u);
  // Both old legs are gone and the replacements stand in the order of the request, so the same
  // index pairs an open leg with its entry in the event.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(open[i].at("leg_group_id"), group);
    EXPECT_EQ(open[i].at("provenance").at("source"), "multi-leg-roll");
    EXPECT_EQ(open[i].at("opened_at"), "2026-10-01T00:00:00+00:00");
    EXPECT_EQ(Json(open[i]), entries[i].at("replacement"));
  }
  EXPECT_EQ(open[1].at("opening_credit"), "110");
  EXPECT_EQ(open[1].at("rolled_from_option_id"), Json(b));
  EXPECT_EQ(record.at("gross_premium_collected"), "420");  // 220 + 90 + 110
  // 90 + 99.35. The second leg's replacement fee of 0.65 is left out of this sum but counts in
  // `fees_paid`: 0.65 + 0.65 = 1.3.
  EXPECT_EQ(record.at("realized_option_pnl"), "189.35");
  EXPECT_EQ(record.at("fees_paid"), "1.3");
  EXPECT_EQ(record.at("current_cycle").at("basis_adjustment_remaining"), "189.35");
}

// A fault in the second entry must also keep the first from being recorded, whether it concerns
// cover, a leg already closed or too many contracts.
TEST_F(WheelRollTest, MultiLegRollIsAllOrNothing) {
  own("XYZ", 200, "20", {}, env_);
  sell_call("XYZ", "25", "1.00", 1, "2026-10-16", {}, env_);
  sell_call("XYZ", "26", "1.20", 1, "2026-10-16", {}, env_);
  Json record = load_wheel_record("XYZ", env_);
  const std::string a = leg_id(record, 0), b = leg_id(record, 1);
  const std::string bytes = read_file(file("XYZ"));

  // The first leg alone would be fine; doubling the second uncovers the account.
  JsonArray legs;
  legs.push_back(roll_leg(a, "0.10", 1));
  // One call plus two need 300 shares and the account holds 200. The refusal is reported under
  // `legs` and names the account, where a single roll reports `replacement_contracts`.
  legs.push_back(roll_leg(b, "0.10", 2));
  EXPECT_EQ(refusal([&] { roll_option_legs("XYZ", legs, {}, env_); }),
            std::make_pair(std::string("legs"),
                           std::string("The multi-leg roll would leave uncovered calls in account "
                                       "default.")));
  EXPECT_EQ(read_file(file("XYZ")), bytes);

  // A leg closed wholly by an earlier entry is gone for the next one.
  JsonArray twice;
  // The entries are worked through in order against the same record, so the second looks for a leg
  // that the first has already closed.
  twice.push_back(roll_leg(a, "0.10", 1));
  twice.push_back(roll_leg(a, "0.10", 1));
  EXPECT_EQ(refusal([&] { roll_option_legs("XYZ", twice, {}, env_); }),
            std::make_pair(std::string("option_id"), std::string(OPTION_NOT_FOUND_MESSAGE)));
  JsonArray too_many;
  Json wide = roll_leg(a, "0.10", 1);
  // The leg has one contract only, so closing two goes beyond what is open.
  wide.as_object()["close_contracts"] = 2;
  too_many.push_back(wide);
  EXPECT_EQ(refusal([&] { roll_option_legs("XYZ", too_many, {}, env_); }),
            std::make_pair(std::string("close_contracts"), std::string("Enter no more than 1.")));
  EXPECT_EQ(read_file(file("XYZ")), bytes);
}

TEST_F(WheelRollTest, MultiLegRollChecksAccountsWhoseLegsWereNotRolled) {
  // An account whose calls an earlier build left uncovered refuses every
  // multi-leg roll, also one that rolls only another account's put.
  own("XYZ", 100, "20", {}, env_);
  sell_call("XYZ", "25", "1.00", 1, "2026-10-16", {}, env_);
  SellOptions ira;
  ira.account_id = "ira";
  sell_put("XYZ", "20", "1.00", 1, "2026-10-16", ira, env_);
  edit_file("XYZ", [](Json& record) {
    // Half of the 100 shares that the one call needs. The file is edited because the call was
    // properly covered when it was sold.
    record.at("share_lots").at(0).as_object()["quantity"] = 50;
  });
  JsonArray legs;
  // Index 1 is the put of account `ira`, so the request itself touches no call at all.
  legs.push_back(roll_leg(leg_id(load_wheel_record("XYZ", env_), 1), "0.10", 1));
  EXPECT_EQ(refusal([&] { roll_option_legs("XYZ", legs, {}, env_); }).second,
            "The multi-leg roll would leave uncovered calls in account default.");
}

// Naming a leg twice is allowed while contracts remain: the first entry closes one of three and
// the second the two left over. The nets of 100 − 10 = 90 and 200 − 20 = 180 add up to 270, the
// same as closing all three at once.
TEST_F(WheelRollTest, MultiLegRollSettlesALegNamedTwiceWhileContractsRemain) {
  own("XYZ", 300, "20", {}, env_);
  sell_call("XYZ", "25", "1.00", 3, "2026-10-16", {}, env_);
  const std::string a = leg_id(load_wheel_record("XYZ", env_), 0);
  JsonArray legs;
  Json first = roll_leg(a, "0.10", 1);
  // Given as text to show that a count may arrive as a number or as its text.
  first.as_object()["close_contracts"] = "1";
  legs.push_back(first);
  legs.push_back(roll_leg(a, "0.10", 2));  // no close_contracts: the rest of the leg
  roll_option_legs("XYZ", legs, {}, env_);
  Json record = load_wheel_record("XYZ", env_);
  const JsonArray& entries = last_event(record).at("details").at("legs").as_array();
  EXPECT_EQ(entries[0].at("closed_contracts"), 1);
  EXPECT_EQ(entries[1].at("closed_contracts"), 2);
  EXPECT_EQ(entries[0].at("realized_option_pnl"), "90");
  EXPECT_EQ(entries[1].at("realized_option_pnl"), "180");
  // The two replacements only; the old leg is gone once its last contracts are closed.
  EXPECT_EQ(WheelRecordView(record).open_options().size(), 2u);
}

// Whatever is wrong inside one leg, the refusal is the same: field `legs` and the leg's number,
// counted from 1. A missing list and a bad roll date have answers of their own.
TEST_F(WheelRollTest, MultiLegPreparationRefusals) {
  covered_calls("XYZ");
  const std::string a = leg_id(load_wheel_record("XYZ", env_), 0);
  const std::string bytes = read_file(file("XYZ"));
  EXPECT_EQ(refusal([&] { roll_option_legs("XYZ", JsonArray(), {}, env_); }),
            std::make_pair(std::string("legs"), std::string(ROLL_NO_LEGS_MESSAGE)));
  // Null in place of a list is answered like an empty list.
  EXPECT_EQ(refusal([&] { roll_option_legs("XYZ", Json(nullptr), {}, env_); }).second, ROLL_NO_LEGS_MESSAGE);
  MultiLegRollOptions dated;
  dated.rolled_at = "2026/10/01";
  // A closing price of zero is allowed, so the date is the only fault in this request.
  EXPECT_EQ(refusal([&] { roll_option_legs("XYZ", JsonArray{roll_leg(a, "0", 1)}, dated, env_); }).first,
            "rolled_at");

  // Needs no expected field or message, because all the cases share one answer.
  struct Case {
    std::function<void(JsonObject&)> change;
  };
  const std::vector<Case> cases = {
      {[](JsonObject& l) { l.erase("replacement_strike"); }},
      {[](JsonObject& l) { l.erase("option_id"); }},
      {[](JsonObject& l) { l.erase("close_price"); }},
      {[](JsonObject& l) { l["close_price"] = -0.1; }},
      {[](JsonObject& l) { l["close_contracts"] = "two"; }},
      {[](JsonObject& l) { l["close_fees"] = -1; }},
      {[](JsonObject& l) { l["replacement_expiry"] = "2026-10-02"; }},  // past: always refused
      {[](JsonObject& l) { l["replacement_premium"] = 0; }},
      {[](JsonObject& l) { l["replacement_contracts"] = 100001; }},
      {[](JsonObject& l) { l["replacement_fees"] = "NaN"; }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Json broken = roll_leg(a, "0.10", 1);
    cases[i].change(broken.as_object());
    // The valid leg comes first, so the answer has to name leg 2, and the file check at the end
    // shows that the valid one was not recorded either.
    JsonArray legs{roll_leg(a, "0.10", 1), broken};
    EXPECT_EQ(refusal([&] { roll_option_legs("XYZ", legs, {}, env_); }),
              std::make_pair(std::string("legs"), std::string("Roll leg 2 is incomplete.")))
        << "case " << i;
  }
  // An entry that is no map at all is refused like one with missing keys.
  EXPECT_EQ(refusal([&] { roll_option_legs("XYZ", JsonArray{Json("not a map")}, {}, env_); }).second,
            "Roll leg 1 is incomplete.");
  EXPECT_EQ(read_file(file("XYZ")), bytes);
}

}  // namespace
}  // namespace marrowkit::wheel
