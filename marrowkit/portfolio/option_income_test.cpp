/*
 * Checks the option income context end to end: each test writes wheel records into a sandbox,
 * through the ledger's operations or directly, then builds the context and compares the written
 * figures. A manual clock fixes the day, so day counts are exact. The cases cover a plain put,
 * calls across several accounts, odd terms, manual marks and the local day of a timestamp.
 */
#include "marrowkit/portfolio/option_income.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "marrowkit/app/validation.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/marks.h"
#include "marrowkit/wheel/record.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::portfolio {
namespace {

using namespace std::chrono;
using testing::refusal;

// Holds the clock and the Env that writing and reading share, so a leg written by a test is found
// by the context it then builds.
class OptionIncomeTest : public testing::SandboxTest {
 protected:
  // Noon UTC keeps the local day on July 10 for zones less than twelve hours from UTC; midnight
  // would slip to the 9th anywhere west of it.
  OptionIncomeTest() : clock_(SysTime(sys_days(year{2026} / 7 / 10)) + hours(12)) {}

  static wheel::SellOptions opened(std::string_view day, std::string_view account = "default",
                                   std::string_view fees = "0") {
    wheel::SellOptions options;
    options.opened_at = day;
    options.account_id = std::string(account);
    options.fees = fees;
    return options;
  }
  // A leg written as it stands, for states the lifecycle refuses to make
  // (a call in an account without shares, a leg without an expiry).
  void add_leg(std::string_view ticker, JsonObject leg) {
    // Syncs after appending, so the sync works on a record that already holds the new leg. The
    // event kind is sell_call for put legs too.
    wheel::mutate(ticker, wheel::event_kind::sell_call, [&](Json& record) -> Json {
      wheel::ensure_cycle(record, std::nullopt, env_);
      wheel::WheelRecord(record).open_options().emplace_back(leg);
      wheel::sync_compatibility(record);
      return JsonObject();
    }, std::nullopt, std::nullopt, env_);
  }
  // Returns a reference into the context, so callers keep the context in a named variable first; a
  // temporary would be gone before the first check. An ASSERT cannot be used in a function that
  // returns a value, so an empty list fails the check and then throws at the access.
  static const JsonObject& only_leg(const Json& context) {
    EXPECT_EQ(context.at("legs").as_array().size(), 1u);
    return context.at("legs").as_array().at(0).as_object();
  }

  // Must stay declared before env_, whose initialiser takes its address; members are built in
  // declaration order.
  ManualClock clock_;
  // The context's day and the wheel ledger's operations and statuses go
  // through this Env.
  Env env_ = in_sandbox(in_sandbox({.clock = &clock_}));
};

// Worked through: 1.50 * 100 is 150 gross, less 1.30 in fees is 148.70, or 1.487 per share.
// Break-even is 50 - 1.487 = 48.513, and the simple return is 148.70 / 5000 = 0.02974.
TEST_F(OptionIncomeTest, PutExample) {
  wheel::sell_put("ACME", "50", "1.50", 1, "2026-07-29", opened("2026-07-01", "default", "1.30"), env_);
  const Json context = build_option_income_context(std::nullopt, std::nullopt, env_);
  EXPECT_EQ(context.at("as_of_date"), "2026-07-10");
  EXPECT_TRUE(context.at("recommendation").is_null());
  const JsonObject& leg = only_leg(context);
  EXPECT_EQ(leg.at("strike"), "50.00");
  EXPECT_EQ(leg.at("quantity"), 100);
  // Counted from the clock's July 10, whereas the term of 28 below starts at the opening on July
  // 1.
  EXPECT_EQ(leg.at("dte"), 19);
  EXPECT_EQ(leg.at("gross_opening_credit"), "150.00");
  EXPECT_EQ(leg.at("net_opening_credit"), "148.70");
  EXPECT_EQ(leg.at("break_even_at_expiry"), "48.51");
  const JsonObject& ret = leg.at("return_context").as_object();
  EXPECT_EQ(ret.at("denominator"), "5000.00");
  EXPECT_EQ(ret.at("denominator_definition"), "Gross strike assignment obligation for 1 contract(s).");
  EXPECT_EQ(ret.at("term_days"), 28);
  EXPECT_EQ(ret.at("simple_return"), "0.029740");
  EXPECT_EQ(ret.at("annualized_term_repetitions"), "13.04");
  // Tells the exact rate from a rounded one: 0.02974 * 365 / 28 is 0.387682, while multiplying by
  // the displayed 13.04 would give 0.387810.
  EXPECT_EQ(ret.at("annualized_return"), "0.387682");
  EXPECT_TRUE(ret.at("annualized_is_hypothetical").as_bool());
  EXPECT_EQ(ret.at("annualized_disclosure"), Json(annualized_disclosure(28, "13.04")));
  // No mark: the mark's figures stay missing.
  EXPECT_EQ(leg.at("missing_inputs"), parse_json_or_throw(R"(["Manual mark required for intrinsic value, time value, and open unrealized P&L."])"));
  EXPECT_TRUE(leg.at("intrinsic_value_per_share").is_null());
  EXPECT_TRUE(leg.at("open_unrealized_option_pnl").is_null());
  EXPECT_EQ(leg.at("fee_impact").at("estimated_close_fees"), "0.00");
  EXPECT_TRUE(leg.at("provenance").at("manual_mark").is_null());
  // Both consequences are filled; only the put's applies.
  EXPECT_TRUE(leg.at("assignment_consequence").at("applicable").as_bool());
  // Stays at the strike although break-even is 48.51, because the raw basis leaves the credit out.
  EXPECT_EQ(leg.at("assignment_consequence").at("raw_basis_per_share"), "50.00");
  EXPECT_FALSE(leg.at("called_away_consequence").at("applicable").as_bool());
  EXPECT_EQ(leg.at("called_away_consequence").at("shares_sold"), 0);
  EXPECT_EQ(leg.at("called_away_consequence").at("gross_stock_proceeds"), "5000.00");
}

// BRK shares sit in two accounts at different costs, so pooling them would show: the average would
// be 45 and the denominator 4500 instead of the 4000 expected for the ira leg.
TEST_F(OptionIncomeTest, CallsUseTheirOwnAccountsSharesInTickerOrder) {
  wheel::OwnOptions ira;
  ira.account_id = "ira";
  wheel::own("BRK", 100, "40", ira, env_);
  wheel::own("BRK", 100, "50", {}, env_);
  wheel::sell_call("BRK", "45", "1", 1, "2026-08-07", opened("2026-07-10", "ira"), env_);
  // The account "taxable" owns no lots, which gives this call a zero denominator.
  add_leg("BRK", parse_json_or_throw(R"({"id": "bare", "account_id": "taxable", "type": "call",
      "strike": "45", "contracts": 1, "multiplier": 100, "opening_credit": "80", "opening_fees": "0",
      "expiry": "2026-08-07", "opened_at": "2026-07-10"})").as_object());
  wheel::sell_put("BRK.B", "300", "2", 1, "2026-08-07", opened("2026-07-10"), env_);

  const Json context = build_option_income_context(std::nullopt, std::nullopt, env_);
  const JsonArray& legs = context.at("legs").as_array();
  // Asserted, since the lines below index the list and must not run on a shorter one.
  ASSERT_EQ(legs.size(), 3u);
  EXPECT_EQ(legs[0].at("ticker"), "BRK");
  EXPECT_EQ(legs[2].at("ticker"), "BRK.B");
  // The ira call was written before the bare one, and legs keep their stored order within a
  // position.
  const JsonObject& covered = legs[0].as_object();
  EXPECT_EQ(covered.at("return_context").at("denominator"), "4000.00");
  EXPECT_EQ(covered.at("return_context").at("denominator_definition"),
            "Raw recorded cost of the covered shares in account ira.");
  // The account's basis of 40 less the 1.00 credit per share.
  EXPECT_EQ(covered.at("break_even_at_expiry"), "39.00");
  EXPECT_EQ(covered.at("called_away_consequence").at("raw_cost_removed"), "4000.00");
  EXPECT_EQ(covered.at("called_away_consequence").at("realized_stock_pnl"), "500.00");
  const JsonObject& bare = legs[1].as_object();
  EXPECT_EQ(bare.at("return_context").at("denominator"), "0.00");
  // With nothing to divide by, the return and the break-even are null rather than zero.
  EXPECT_TRUE(bare.at("return_context").at("simple_return").is_null());
  EXPECT_TRUE(bare.at("return_context").at("annualized_return").is_null());
  EXPECT_TRUE(bare.at("break_even_at_expiry").is_null());
  EXPECT_EQ(bare.at("return_context").at("annualized_disclosure"), Json(NO_ANNUALIZED_DISCLOSURE));

  // Filters: ticker normalised, account compared as given.
  const Json ira_only = build_option_income_context("brk", "ira", env_);
  EXPECT_EQ(ira_only.at("filters"), parse_json_or_throw(R"({"ticker": "BRK", "account_id": "ira"})"));
  EXPECT_EQ(only_leg(ira_only).at("option_id"), covered.at("option_id"));
  const Json none = build_option_income_context(std::nullopt, "roth", env_);
  // An account that matches no leg gives an empty list, not a refusal.
  EXPECT_EQ(none.at("legs"), JsonArray());
  EXPECT_EQ(none.at("filters"), parse_json_or_throw(R"({"ticker": null, "account_id": "roth"})"));
  // The first member of what refusal returns is the field that was refused.
  EXPECT_EQ(refusal([this] { (void)build_option_income_context("not a ticker", std::nullopt, env_); }).first, "ticker");
}

// A term is at least one day once the expiry is readable, and 0 when it is not. The simple return
// does not depend on it and is the same in every case.
TEST_F(OptionIncomeTest, TermEdges) {
  // The expected values are Json, so one comparison handles numbers, text and null alike.
  struct Case {
    const char* opened_at;
    Json expiry;
    Json term, repetitions, dte;
  };
  const Case cases[] = {
      {"2026-07-29", "2026-07-29", 1, "365.00", 19},   // opened on the expiry day
      {"2026-07-30", "2026-07-29", 1, "365.00", 19},   // recorded after it
      {"2026-07-01", "someday", 0, nullptr, nullptr},  // no readable expiry
  };
  for (const Case& c : cases) {
    testing::TempDir fresh;
    env_.records_dir = fresh.path();  // each case on a records folder of its own
    // Leaves the multiplier out on purpose or not, the context then assumes 100, so the
    // denominator is 50 * 100 = 5000 and the return 150 / 5000 = 0.03.
    JsonObject leg = parse_json_or_throw(R"({"id": "p1", "type": "put", "strike": "50", "contracts": 1,
        "opening_credit": "150", "opening_fees": "0"})").as_object();
    leg["opened_at"] = c.opened_at;
    leg["expiry"] = c.expiry;
    add_leg("ACME", leg);
    const Json context_of_out = build_option_income_context(std::nullopt, std::nullopt, env_);
    const JsonObject& out = only_leg(context_of_out);
    EXPECT_EQ(out.at("dte"), c.dte) << c.opened_at;
    EXPECT_EQ(out.at("return_context").at("term_days"), c.term) << c.opened_at;
    EXPECT_EQ(out.at("return_context").at("annualized_term_repetitions"), c.repetitions) << c.opened_at;
    EXPECT_EQ(out.at("return_context").at("simple_return"), "0.030000") << c.opened_at;
  }
}

TEST_F(OptionIncomeTest, ManualMarkGivesIntrinsicAndTimeValue) {
  wheel::own("ACME", 100, "90", {}, env_);
  const Json status = wheel::sell_call("ACME", "100", "6", 1, "2026-08-07", opened("2026-07-10"), env_);
  // The mark is stored under ticker and option id, and the id is only known from the status that
  // the sale returns.
  const std::string option_id(status.at("open_options").at(0).at("id").as_string());
  wheel::ManualMarkInput input;
  input.underlying_price = "104";
  input.option_mark = "5.20";
  input.marked_at = "2026-07-10T15:00:00Z";
  input.estimated_close_fees = "1.30";
  input.estimated_sale_fees = "2";
  wheel::upsert_manual_mark("ACME", option_id, input, env_);

  const Json context_of_leg = build_option_income_context(std::nullopt, std::nullopt, env_);
    const JsonObject& leg = only_leg(context_of_leg);
  // The underlying at 104 is 4 above the strike of 100; the remaining 1.20 of the 5.20 mark is
  // time value.
  EXPECT_EQ(leg.at("intrinsic_value_per_share"), "4.00");
  EXPECT_EQ(leg.at("time_value_per_share"), "1.20");
  EXPECT_EQ(leg.at("open_unrealized_option_pnl"), "78.70");  // 600 − 520 − 1.30
  // The opening carried no fee, so the sum is the estimated 1.30 alone.
  EXPECT_EQ(leg.at("fee_impact").at("opening_plus_estimated_close"), "1.30");
  EXPECT_EQ(leg.at("called_away_consequence").at("estimated_sale_fees"), "2.00");
  EXPECT_EQ(leg.at("missing_inputs"), JsonArray());
  EXPECT_EQ(leg.at("provenance").at("manual_mark"),
            parse_json_or_throw(R"({"marked_at": "2026-07-10T15:00:00Z", "source": "manual", "network_used": false})"));

  // A marks store this build does not read refuses the whole context.
  testing::write_file(wheel::manual_marks_path(env()), R"({"schema_version": 9, "marks": []})");
  EXPECT_EQ(refusal([this] { (void)build_option_income_context(std::nullopt, std::nullopt, env_); }).first, "manual_marks");
}

// Opening and clock are both 03:00 UTC on July 2, which is 20:00 on July 1 in Los Angeles.
// Counting from July 1 gives 28 days to July 29; taking the UTC date for either one would give 27.
TEST_F(OptionIncomeTest, OpeningTimestampCountsOnTheLocalDay) {
  testing::ScopedEnv tz("TZ", "America/Los_Angeles");
  clock_.set(SysTime(sys_days(year{2026} / 7 / 2)) + hours(3));  // evening of 07-01 in Los Angeles
  wheel::sell_put("ACME", "50", "1.50", 1, "2026-07-29", opened("2026-07-02T03:00:00+00:00"), env_);
  const Json context_of_leg = build_option_income_context(std::nullopt, std::nullopt, env_);
    const JsonObject& leg = only_leg(context_of_leg);
  EXPECT_EQ(leg.at("return_context").at("term_days"), 28);
  EXPECT_EQ(leg.at("dte"), 28);
}

}  // namespace
}  // namespace marrowkit::portfolio
