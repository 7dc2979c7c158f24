/*
 * Pins compare_scenarios to exact figures for two small records: a short put with no shares, and a
 * covered call whose account holds part of a position spread over two accounts. The builders
 * return a fresh JSON record on each call, so a test can edit its own copy before comparing.
 * roll_inputs supplies a complete roll that tests extend or spoil, and expect_figures compares
 * chosen keys of the answer with JSON text. Each comparison gets an explicit day, so results do
 * not move with the calendar. Changing an amount or date in a builder shifts expected values in
 * several tests at once.
 */
#include "marrowkit/portfolio/scenario_comparison.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/wheel/lifecycle.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::portfolio {
namespace {

using testing::refusal;

// Must stay a valid ISO date, because the parse result is dereferenced at once. The day counts
// hang on it: 10 days since the legs opened, 20 to their expiry on 2026-07-21, and 51 to the
// replacement expiry on 2026-08-21.
const Date kToday = *app::parse_iso_date("2026-07-01");

// One short put: 1 contract at 50, credit 150, fees 1, opened 10 days ago,
// expiring in 20 (a term of 30 days), no shares.
Json put_position() {
  // Amounts are decimal text while quantities are JSON numbers. The net opening credit of 150 - 1
  // = 149 is the starting point for the put's break-even, returns and realized option figures.
  return parse_json_or_throw(R"({
    "ticker": "ACME", "record_id": "rec-1", "position_version": "evt-9",
    "shares": 0, "share_cost_total": "0", "gross_premium_collected": "150",
    "realized_option_pnl": "0", "realized_stock_pnl": "0", "fees_paid": "1",
    "share_lots": [],
    "open_options": [{"id": "leg-1", "account_id": "default", "type": "put", "strike": "50",
                      "contracts": 1, "multiplier": 100, "opening_credit": "150",
                      "opening_fees": "1", "expiry": "2026-07-21", "opened_at": "2026-06-21"}],
    "current_cycle": {"id": "c1", "basis_adjustment_remaining": "0",
                      "unallocated_option_pnl": "0", "by_account": {}}})");
}

// A call in account "ira", which holds two lots (100 shares for 4000, then
// 100 for 4600); "default" holds 100 more for 5000.
Json call_position(bool by_account = true) {
  // The leg carries no multiplier, and the expected 5000.00 for one contract at 50 relies on 100
  // being used in its place. The three lots have different costs so that a wrong scope shows: the
  // account averages 8600 / 200 = 43 a share, the whole position 13600 / 300 = 45.33.
  Json position = parse_json_or_throw(R"({
    "ticker": "ACME", "record_id": "rec-2", "position_version": "evt-3",
    "shares": 300, "share_cost_total": "13600", "gross_premium_collected": "200",
    "realized_option_pnl": "0", "realized_stock_pnl": "0", "fees_paid": "0",
    "share_lots": [{"id": "l1", "account_id": "ira", "quantity": 100, "cost_total": "4000"},
                   {"id": "l0", "account_id": "default", "quantity": 100, "cost_total": "5000"},
                   {"id": "l2", "account_id": "ira", "quantity": 100, "cost_total": "4600"}],
    "open_options": [{"id": "call-1", "account_id": "ira", "type": "call", "strike": "50",
                      "contracts": 1, "opening_credit": "200", "opening_fees": "0",
                      "expiry": "2026-07-21", "opened_at": "2026-06-21"}],
    "current_cycle": {"id": "c1", "basis_adjustment_remaining": "400", "unallocated_option_pnl": "0",
                      "by_account": {"ira": {"basis_adjustment_remaining": "300", "unallocated_option_pnl": "0"},
                                     "default": {"basis_adjustment_remaining": "100", "unallocated_option_pnl": "0"}}}})");
  // Dropping the split leaves just the cycle-wide adjustment of 400, which makes the comparison
  // fall back to position-wide figures.
  if (!by_account) position.as_object()["current_cycle"].as_object().erase("by_account");
  return position;
}

// Fills the closing debit and all four replacement fields, since a roll applies only when they are
// all present. Tests that need an incomplete or invalid roll overwrite single keys afterwards. The
// contract count is passed as text, as the other figures are.
Json roll_inputs(std::string_view strike, std::string_view contracts) {
  JsonObject inputs;
  inputs["current_option_closing_debit"] = "0.50";
  inputs["closing_fees"] = "1";
  inputs["replacement_strike"] = strike;
  inputs["replacement_expiry"] = "2026-08-21";
  inputs["replacement_credit"] = "1.20";
  inputs["replacement_contracts"] = contracts;
  inputs["replacement_fees"] = "1";
  return inputs;
}

// Checks each listed key of one scenario against the JSON text expected.
void expect_figures(const Json& scenario, const std::vector<std::pair<std::string, std::string>>& expected,
                    const std::string& name) {
  // Keys that are not listed go unchecked, so each caller names only the figures it cares about. A
  // missing key ends this helper through ASSERT_NE, but the calling test carries on with its next
  // scenario.
  for (const auto& [key, text] : expected) {
    const Json* value = scenario.as_object().if_contains(key);
    ASSERT_NE(value, nullptr) << name << "." << key;
    // The expected text is itself parsed as JSON, so money has to be written with its own quotes,
    // as in "0.00", while day counts and booleans go without. Both sides pass through
    // canonical_text, so layout and line breaks in the expected literal do not matter.
    EXPECT_EQ(canonical_text(*value), canonical_text(parse_json_or_throw(text))) << name << "." << key;
  }
}

TEST(CompareScenarios, PutExampleSixScenariosToTheCent) {
  // Starts from a complete roll and adds an assignment fee, plus a key the comparison does not
  // know, which must still turn up in the input snapshot.
  JsonObject inputs = roll_inputs("48", "1").as_object();
  inputs["assignment_fees"] = "2";
  inputs["input_provider"] = "desk";
  // Copied before the call so that a change to the caller's inputs would show up; the position is
  // checked against a newly built one for the same reason.
  const Json inputs_before = inputs;
  const Json position = put_position();
  const Json result = compare_scenarios(position, inputs, kToday, platform::system_env());
  EXPECT_EQ(position, put_position());
  EXPECT_EQ(Json(inputs), inputs_before);

  const JsonObject& out = result.as_object();
  // Keys are gathered in iteration order and compared as a vector, so a reordered answer fails
  // even when its contents are right.
  std::vector<std::string> keys;
  for (const auto& item : out) keys.emplace_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "ticker", "position_id", "position_version",
                                            "option_id", "as_of_date", "input_snapshot", "context",
                                            "rounding", "scenarios"}));
  std::vector<std::string> scenario_keys;
  for (const auto& item : out.at("scenarios").as_object()) scenario_keys.emplace_back(item.key());
  EXPECT_EQ(scenario_keys, (std::vector<std::string>{"hold", "close", "expire", "assignment", "called_away", "roll"}));
  EXPECT_EQ(out.at("position_version"), "evt-9");
  EXPECT_EQ(out.at("as_of_date"), "2026-07-01");
  const JsonObject& snapshot = out.at("input_snapshot").as_object();
  EXPECT_EQ(snapshot.at("input_provider"), "desk");
  // Neither key was supplied, so these are the defaults: the source falls back to "manual", and an
  // absent timestamp or price is recorded as null instead of being left out.
  EXPECT_EQ(snapshot.at("source"), "manual");
  EXPECT_TRUE(snapshot.at("input_timestamp").is_null());
  EXPECT_TRUE(snapshot.at("underlying_price").is_null());

  // Break-even is the strike less the net credit per share: 50 - 149 / 100 = 48.51. The
  // denominator is 50 × 100 × 1 = 5000. Intrinsic value stays null because no underlying price was
  // given.
  expect_figures(out.at("context"), {{"expiry", R"("2026-07-21")"}, {"dte", "20"},
                                     {"break_even_at_expiry", R"("48.51")"},
                                     {"return_denominator", R"("5000.00")"},
                                     {"return_denominator_definition",
                                      R"("Gross strike assignment obligation for 1 contract(s).")"},
                                     {"intrinsic_value_per_share", "null"}},
                 "context");

  const JsonObject& s = out.at("scenarios").as_object();
  // Holding earns the net credit over the leg's full term, from opening to expiry: 149 / 5000 =
  // 0.029800, and 0.029800 × 365 / 30 = 0.362567. The raw basis is null because the position has
  // no shares.
  expect_figures(s.at("hold"),
                 {{"applicable", "true"}, {"cash_movement_now", R"("0.00")"}, {"gross_premium_after", R"("150.00")"},
                  {"open_premium_after", R"("150.00")"}, {"realized_option_pnl_after", R"("0.00")"},
                  {"fees_after", R"("1.00")"}, {"current_lot_raw_basis_after", "null"},
                  {"gross_assignment_obligation", R"("5000.00")"}, {"break_even", R"("48.51")"},
                  {"capital_committed", R"("5000.00")"}, {"days_added", "null"},
                  {"return", R"({"simple": "0.029800", "annualized": "0.362567",
                     "formula": "net opening credit ÷ recorded capital committed; annualized as simple return × 365 ÷ calendar days",
                     "numerator": "149.00", "denominator": "5000.00", "interval_days": 30})"},
                  {"warnings", "[]"}},
                 "hold");
  // Closing costs 0.50 × 100 + 1 = 51, so the realized result is 149 - 51 = 98. Fees go from 1 to
  // 2, and the deltas compare each after-figure with today's record.
  expect_figures(s.at("close"),
                 {{"applicable", "true"}, {"cash_movement_now", R"("-51.00")"}, {"open_premium_after", R"("0.00")"},
                  {"realized_option_pnl_after", R"("98.00")"}, {"fees_after", R"("2.00")"},
                  {"gross_assignment_obligation", R"("0.00")"}, {"break_even", "null"},
                  {"deltas", R"({"cash_movement_now": "-51.00", "open_premium": "-150.00",
                     "realized_option_pnl": "98.00", "realized_stock_pnl": "0.00", "fees": "1.00"})"}},
                 "close");
  // The interval of a close ends on the comparison day and not at expiry: 98 / 5000 = 0.019600
  // over 10 days gives 0.019600 × 365 / 10 = 0.715400.
  EXPECT_EQ(s.at("close").at("return").at("interval_days"), 10);
  EXPECT_EQ(s.at("close").at("return").at("simple"), "0.019600");
  EXPECT_EQ(s.at("close").at("return").at("annualized"), "0.715400");
  // No settlement fee was entered, so the closing fee of 1 is charged: 149 - 1 = 148 realized.
  // Over the full 30 days that annualizes to 0.029600 × 365 / 30 = 0.360133.
  expect_figures(s.at("expire"),
                 {{"applicable", "true"}, {"cash_movement_now", R"("-1.00")"}, {"realized_option_pnl_after", R"("148.00")"},
                  {"fees_after", R"("2.00")"}, {"break_even", R"("48.51")"},
                  {"warnings", R"(["This is hypothetical until the recorded expiry 2026-07-21."])"}},
                 "expire");
  EXPECT_EQ(s.at("expire").at("return").at("annualized"), "0.360133");
  // The assignment fee goes into the raw basis, (5000 + 2) / 100 = 50.02, and the realized 148
  // then lowers it by 1.48 a share to 48.54. Fees add up to 1 opening + 1 settlement + 2
  // assignment = 4.
  expect_figures(s.at("assignment"),
                 {{"applicable", "true"}, {"cash_movement_now", R"("-5002.00")"},
                  {"realized_option_pnl_after", R"("148.00")"}, {"fees_after", R"("4.00")"},
                  {"current_lot_raw_basis_after", R"("50.02")"},
                  {"current_lot_premium_adjusted_basis_after", R"("48.54")"},
                  {"gross_assignment_obligation", R"("5000.00")"}, {"break_even", R"("48.54")"},
                  {"capital_committed", R"("5000.00")"},
                  {"assumptions", R"(["The entire short put quantity is assigned.",
                     "Raw basis is 50.02 and premium-adjusted basis is 48.54 after recorded fees."])"}},
                 "assignment");
  // A scenario that does not apply still carries its keys: cash movement is zero, return and
  // break-even are null, and the capital stays at the recorded 5000.00. Readers must look at
  // "applicable" before using the figures.
  expect_figures(s.at("called_away"),
                 {{"applicable", "false"}, {"cash_movement_now", R"("0.00")"}, {"break_even", "null"},
                  {"return", "null"}, {"capital_committed", R"("5000.00")"},
                  {"warnings", R"(["Called-away settlement applies only to a fully covered short call."])"}},
                 "called_away");
  // Cash is the closing cost against the new net credit: -51 + 120 - 1 = 68. Realized P&L takes in
  // the old leg alone (98), while break-even counts both legs: 48 - (98 + 119) / 100 = 45.83. Days
  // added run from the old expiry to the new one.
  expect_figures(s.at("roll"),
                 {{"applicable", "true"}, {"cash_movement_now", R"("68.00")"}, {"gross_premium_after", R"("270.00")"},
                  {"open_premium_after", R"("120.00")"}, {"realized_option_pnl_after", R"("98.00")"},
                  {"fees_after", R"("3.00")"}, {"gross_assignment_obligation", R"("4800.00")"},
                  {"break_even", R"("45.83")"}, {"days_added", "31"}, {"net_roll_credit_debit", R"("68.00")"},
                  {"capital_committed", R"("4800.00")"}, {"warnings", "[]"},
                  {"deltas", R"({"cash_movement_now": "68.00", "open_premium": "-30.00",
                     "realized_option_pnl": "98.00", "realized_stock_pnl": "0.00", "fees": "2.00"})"}},
                 "roll");
  // The return covers the new leg alone, 119 / 4800, over the 51 days from the comparison day to
  // the new expiry. It also pins the rounding order: 0.024792 × 365 / 51 gives 0.177433, whereas
  // the unrounded ratio would give 0.177431.
  EXPECT_EQ(s.at("roll").at("return").at("simple"), "0.024792");
  EXPECT_EQ(s.at("roll").at("return").at("annualized"), "0.177433");
  EXPECT_EQ(s.at("roll").at("return").at("interval_days"), 51);
}

TEST(CompareScenarios, PutWithoutClosingDebit) {
  JsonObject inputs;
  inputs["closing_fees"] = "1";
  // Empty text must count as absent here; read as a number, it would be refused instead of merely
  // switching off close and roll.
  inputs["current_option_closing_debit"] = "";
  // Held by value, because the comparison it is taken from is a temporary that ends with this
  // statement.
  const JsonObject s = compare_scenarios(put_position(), inputs, kToday, platform::system_env()).at("scenarios").as_object();
  EXPECT_FALSE(s.at("close").at("applicable").as_bool());
  EXPECT_EQ(s.at("close").at("warnings"),
            parse_json_or_throw(R"(["Enter the current option closing debit to calculate this scenario."])"));
  // The two inapplicable scenarios differ on purpose in this figure: close reports no remaining
  // obligation, while the roll further down keeps the 5000.00 of the leg still open.
  EXPECT_EQ(s.at("close").at("gross_assignment_obligation"), "0.00");
  EXPECT_FALSE(s.at("roll").at("applicable").as_bool());
  EXPECT_EQ(s.at("roll").at("warnings"),
            parse_json_or_throw(R"(["Enter the closing debit and every replacement-contract field to calculate a roll."])"));
  EXPECT_EQ(s.at("roll").at("gross_assignment_obligation"), "5000.00");
  EXPECT_TRUE(s.at("expire").at("applicable").as_bool());
  EXPECT_EQ(s.at("expire").at("cash_movement_now"), "-1.00");  // settlement fees default to closing fees
  EXPECT_TRUE(s.at("assignment").at("applicable").as_bool());
}

TEST(CompareScenarios, CallAwayTakesTheOldestLotsOfTheAccount) {
  JsonObject inputs;
  inputs["underlying_price"] = "52";
  inputs["manual_option_mark"] = "2.5";
  const Json with = compare_scenarios(call_position(true), inputs, kToday, platform::system_env());
  const JsonObject& called = with.at("scenarios").at("called_away").as_object();
  // The account's first lot leaves at its own cost: 5000 - 4000 = 1000 stock P&L. The remaining
  // 9600 over 200 shares gives a raw basis of 48.00. Half of the account's 300 adjustment goes
  // with the shares, so 150 + 100 = 250 remains, or 1.25 a share, giving 46.75. Capital uses the
  // account's average cost instead: 43 × 100 = 4300.
  expect_figures(called, {{"applicable", "true"}, {"cash_movement_now", R"("5000.00")"},
                          {"realized_stock_pnl_after", R"("1000.00")"}, {"called_away_stock_pnl", R"("1000.00")"},
                          {"realized_option_pnl_after", R"("200.00")"},
                          {"current_lot_raw_basis_after", R"("48.00")"},
                          {"current_lot_premium_adjusted_basis_after", R"("46.75")"},
                          {"break_even", R"("44.00")"}, {"capital_committed", R"("4300.00")"}},
                 "called_away");
  // Stock and option results count together: (1000 + 200) / 4300 = 0.279070. Annualizing that
  // rounded value over 30 days gives 3.395352; the unrounded ratio would end in 349.
  EXPECT_EQ(called.at("return").at("simple"), "0.279070");
  EXPECT_EQ(called.at("return").at("annualized"), "3.395352");
  // Break-even is the account's average cost less the premium, 43 - 2 = 41. The underlying at 52
  // is 2 above the strike, which leaves 0.50 of the 2.50 mark as time value.
  const JsonObject& context = with.at("context").as_object();
  EXPECT_EQ(context.at("return_denominator"), "4300.00");
  EXPECT_EQ(context.at("break_even_at_expiry"), "41.00");
  EXPECT_EQ(context.at("return_denominator_definition"), "Raw recorded cost of the covered shares in account ira.");
  EXPECT_EQ(context.at("intrinsic_value_per_share"), "2.00");
  EXPECT_EQ(context.at("time_value_per_share"), "0.50");
  const JsonObject& assignment = with.at("scenarios").at("assignment").as_object();
  EXPECT_FALSE(assignment.at("applicable").as_bool());
  EXPECT_EQ(assignment.at("cash_movement_now"), "0.00");
  EXPECT_EQ(assignment.at("assumptions"), JsonArray());

  // Without per-account figures the whole position's adjustment and shares count.
  const Json without = compare_scenarios(call_position(false), inputs, kToday, platform::system_env());
  // The cycle's 400 is now spread over all 300 shares, so the 200 that stay keep 266.67 of it, or
  // 1.33 a share: 48 - 1.33 = 46.67, against 46.75 with the split.
  EXPECT_EQ(without.at("scenarios").at("called_away").at("current_lot_premium_adjusted_basis_after"), "46.67");
}

TEST(CompareScenarios, CallAwayNeedsTheSharesInTheLegsOwnAccount) {
  Json position = call_position();
  JsonObject& leg = position.as_object()["open_options"].as_array()[0].as_object();
  leg["contracts"] = 3;  // 300 shares; the account holds 200
  // The position's 300 shares would cover the three contracts exactly, so only a check limited to
  // the leg's own account can turn this down.
  Json result = compare_scenarios(position, JsonObject(), kToday, platform::system_env());
  EXPECT_FALSE(result.at("scenarios").at("called_away").at("applicable").as_bool());
  EXPECT_EQ(result.at("scenarios").at("called_away").at("warnings").as_array()[0],
            Json(CALLED_AWAY_UNCOVERED_WARNING));

  // Back to one contract, so that quantity is no longer the obstacle. An account without lots
  // answers with the wheel's own shares message and not the coverage warning above.
  leg["contracts"] = 1;
  leg["account_id"] = "taxable";  // no lots at all
  result = compare_scenarios(position, JsonObject(), kToday, platform::system_env());
  EXPECT_FALSE(result.at("scenarios").at("called_away").at("applicable").as_bool());
  EXPECT_EQ(result.at("scenarios").at("called_away").at("warnings").as_array()[0],
            Json(wheel::NOT_ENOUGH_SHARES_MESSAGE));
}

TEST(CompareScenarios, CallRollIsCoveredAndPricedByTheAccount) {
  // Two contracts need all 200 shares of the account. They fit only because the call being rolled
  // gives up its own 100 and does not count against the replacement.
  const Json applicable = compare_scenarios(call_position(), roll_inputs("55", "2"), kToday, platform::system_env());
  const JsonObject& roll = applicable.at("scenarios").at("roll").as_object();
  EXPECT_TRUE(roll.at("applicable").as_bool());
  // The account's lot cost: 8600 / 200 × 200, not the position's 13600 / 300.
  EXPECT_EQ(roll.at("capital_committed"), "8600.00");
  EXPECT_EQ(roll.at("gross_assignment_obligation"), "0.00");
  EXPECT_EQ(roll.at("assumptions").as_array().size(), 2u);

  // Another open call in the account leaves 100 uncovered shares: the ledger
  // would refuse 2 replacement contracts, though the position holds 300.
  Json position = call_position();
  JsonArray& legs = position.as_object()["open_options"].as_array();
  // Copied before the id is changed, so the first leg stays as it was and remains the one
  // compared, since no option_id is given.
  Json other = legs[0];
  other.as_object()["id"] = "call-2";
  legs.push_back(other);
  const JsonObject refused = compare_scenarios(position, roll_inputs("55", "2"), kToday, platform::system_env()).at("scenarios").at("roll").as_object();
  EXPECT_FALSE(refused.at("applicable").as_bool());
  EXPECT_EQ(refused.at("warnings").as_array()[0], Json(ROLL_COVERAGE_WARNING));
  EXPECT_EQ(refused.at("cash_movement_now"), "0.00");
  EXPECT_EQ(refused.at("return"), Json(nullptr));
  // With the same second call still open, one contract needs just the 100 shares left over. This
  // shows that the refusal came from the quantity and not from the mere presence of another call.
  EXPECT_TRUE(compare_scenarios(position, roll_inputs("55", "1"), kToday, platform::system_env()).at("scenarios").at("roll").at("applicable").as_bool());
}

TEST(CompareScenarios, RefusalsInCheckOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Json>> inputs;
    std::string leg_type = "put";
    std::string field, message;
  };
  // Most cases plant a second fault that would be refused later, so the field that answers proves
  // the order and not just the check. The last one removes the closing debit, which switches the
  // roll off, and still expects the negative replacement fee to be refused.
  const std::vector<Case> cases = {
      {"unknown leg", {{"option_id", "nope"}, {"closing_fees", "-1"}}, "put", "option_id",
       std::string(SELECT_LEG_MESSAGE)},
      {"type before inputs", {{"current_option_closing_debit", "-1"}}, "straddle", "option",
       std::string(LEG_TYPE_MESSAGE)},
      {"debit first", {{"current_option_closing_debit", "-1"}, {"closing_fees", "-1"}, {"sale_fees", "-1"}},
       "put", "current_option_closing_debit", std::string(CLOSING_DEBIT_NEGATIVE_MESSAGE)},
      {"unreadable at its step", {{"closing_fees", "abc"}, {"settlement_fees", "-1"}}, "put", "scenario_input",
       std::string(SCENARIO_INPUT_MESSAGE)},
      {"not finite", {{"settlement_fees", "NaN"}, {"assignment_fees", "-1"}}, "put", "scenario_input",
       std::string(SCENARIO_INPUT_NOT_FINITE_MESSAGE)},
      {"settlement before assignment", {{"settlement_fees", "-1"}, {"assignment_fees", "-1"}}, "put",
       "settlement_fees", std::string(SETTLEMENT_FEES_NEGATIVE_MESSAGE)},
      {"sale fees", {{"sale_fees", "-0.01"}, {"replacement_fees", "-1"}}, "put", "sale_fees",
       std::string(SALE_FEES_NEGATIVE_MESSAGE)},
      {"replacement contracts", {{"replacement_contracts", "0"}, {"replacement_expiry", "soon"}}, "put",
       "replacement_contracts", std::string(REPLACEMENT_CONTRACTS_MESSAGE)},
      {"replacement expiry", {{"replacement_expiry", "2026-13-01"}, {"replacement_fees", "-1"}}, "put",
       "replacement_expiry", std::string(REPLACEMENT_EXPIRY_MESSAGE)},
      {"replacement fees without a roll", {{"current_option_closing_debit", nullptr}, {"replacement_fees", "-1"}},
       "put", "replacement_fees", std::string(REPLACEMENT_FEES_NEGATIVE_MESSAGE)},
  };
  for (const Case& c : cases) {
    Json position = put_position();
    position.as_object()["open_options"].as_array()[0].as_object()["type"] = c.leg_type;
    JsonObject inputs = roll_inputs("48", "1").as_object();
    // Each case overwrites keys of an otherwise complete roll. The replacement checks on contracts
    // and expiry run only when the roll inputs are complete, so those cases depend on this base.
    for (const auto& [key, value] : c.inputs) inputs[key] = value;
    EXPECT_EQ(refusal([&] { (void)compare_scenarios(position, inputs, kToday, platform::system_env()); }),
              std::make_pair(c.field, c.message))
        << c.name;
  }
  // A zero count is refused even with no inputs at all, before any scenario figure is worked out.
  Json zero = put_position();
  zero.as_object()["open_options"].as_array()[0].as_object()["contracts"] = 0;
  EXPECT_EQ(refusal([&] { (void)compare_scenarios(zero, JsonObject(), kToday, platform::system_env()); }).second, LEG_QUANTITY_MESSAGE);
  // A record without open legs (a ticker that has no record yet).
  EXPECT_EQ(refusal([&] { (void)compare_scenarios(wheel::new_record("NEW"), JsonObject(), kToday, platform::system_env()); }).first,
            "option_id");
}

TEST(CompareScenarios, OpeningTimestampCountsByTheLocalDay) {
  testing::ScopedEnv tz("TZ", "America/Los_Angeles");
  Json position = put_position();
  // 20:00 in Los Angeles on 2026-06-20 is already 2026-06-21 in UTC.
  position.as_object()["open_options"].as_array()[0].as_object()["opened_at"] = "2026-06-21T03:00:00+00:00";
  // Counting from the local day 2026-06-20 to expiry gives 31 days; taking the date straight from
  // the UTC text would give 30.
  const Json result = compare_scenarios(position, JsonObject(), kToday, platform::system_env());
  EXPECT_EQ(result.at("scenarios").at("hold").at("return").at("interval_days"), 31);
}

TEST(CompareScenarios, PastExpiryHasNegativeDaysAndNoWarning) {
  // Four days past the expiry of 2026-07-21, the count goes to -4 instead of stopping at zero. The
  // expire scenario drops its "hypothetical" warning because the recorded expiry has already
  // passed.
  const Json result = compare_scenarios(put_position(), JsonObject(), *app::parse_iso_date("2026-07-25"), platform::system_env());
  EXPECT_EQ(result.at("context").at("dte"), -4);
  EXPECT_EQ(result.at("scenarios").at("expire").at("warnings"), JsonArray());
}

}  // namespace
}  // namespace marrowkit::portfolio
