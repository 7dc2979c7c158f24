/*
 * Checks the income summary and its CSV against figures worked out by hand. Most tests build a
 * wheel record in memory, from snapshot to event to wheels_of, and pass it through summary_of,
 * which replaces the stored wheels, trades and coins; the others record through the wheel ledger
 * in the sandbox and let the summary read that back. Snapshots hold running totals, so an event is
 * worth the difference between its two snapshots, and one event's `before` has to repeat the
 * previous event's `after`. Amounts are compared as text, which pins the rounding and the number
 * of places as well as the value.
 */
#include "marrowkit/desk/income.h"

#include <gtest/gtest.h>

#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/independent_readers.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::desk {
namespace {

// A core snapshot with the four figures the summary reads.
JsonObject snapshot(std::string_view option, std::string_view stock = "0", std::string_view fees = "0",
                    std::string_view gross = "0") {
  // The figures are running totals, not amounts of one event: fees going from 5.44 to 6.44 mean a
  // fee of 1.00. Fees come before gross premium in the arguments, and a swap would still compile.
  return JsonObject{{"realized_option_pnl", option},
                    {"realized_stock_pnl", stock},
                    {"fees_paid", fees},
                    {"gross_premium_collected", gross}};
}

// The timestamp is noon UTC of the same date, so date and timestamp name the same day in zones
// less than twelve hours from UTC.
JsonObject event(std::string_view id, std::string_view kind, std::string_view date, JsonObject before,
                 JsonObject after, JsonObject details = {}) {
  return JsonObject{{"id", id},         {"event", kind},       {"date", date},
                    {"timestamp", std::string(date) + "T12:00:00+00:00"},
                    {"before", before}, {"after", after},      {"details", details}};
}

// No current cycle, open options or share lots are set, so what the summary shows can come only
// from the events and completed cycles passed in.
JsonObject wheels_of(std::string_view ticker, JsonArray events, JsonArray completed = {}) {
  JsonObject record{{"ticker", ticker},          {"events", events},       {"completed_cycles", completed},
                    {"current_cycle", nullptr}, {"open_options", JsonArray{}}, {"share_lots", JsonArray{}},
                    {"accounts", JsonArray{}}};
  return JsonObject{{ticker, record}};
}

// Returns the text as rendered, so "0.00" and "0" count as different. The key must exist and hold
// a string; a null ratio has to be tested with is_null instead.
std::string at(const Json& value, std::string_view key) { return std::string(value.as_object().at(key).as_string()); }
// Returns a reference into `value`: the summary must outlive it and must not be reassigned while
// it is in use.
const JsonArray& list(const Json& value, std::string_view key) { return value.as_object().at(key).as_array(); }

// A coin whose one event is a fee paid in coins on `date`.
JsonObject coin_fee_of(std::string_view date, std::string_view fee) {
  // Realised profit stays at 0 in both snapshots, so the fee is the one figure that moves. The
  // event has no timestamp; its day comes from `date`.
  return JsonObject{{"symbol", "BTC"},
                    {"events", JsonArray{JsonObject{{"id", "c1"},
                                                    {"event", "fee"},
                                                    {"date", date},
                                                    {"before", JsonObject{{"realized_pnl", "0"}, {"fees_paid", "0"}}},
                                                    {"after", JsonObject{{"realized_pnl", "0"}, {"fees_paid", fee}}}}}}};
}

class IncomeTest : public testing::SandboxTest {
 protected:
  // All three stores are set even when the argument is empty, because an empty object still
  // replaces the stored data, while an unset option would have the summary read the sandbox. The
  // account stays unset by default, which means no filter.
  Json summary_of(JsonObject wheels, JsonArray trades = {}, JsonObject crypto = {},
                  std::optional<std::string> account = {}) const {
    IncomeOptions options;
    options.wheels = std::move(wheels);
    options.trades = std::move(trades);
    options.crypto = std::move(crypto);
    options.account_id = std::move(account);
    return build_income_summary(options, env());
  }
};

TEST_F(IncomeTest, NoRecordsGiveAnEmptyReconciledSummary) {
  // With no option set, the summary reads the sandbox's own stores, which hold nothing yet.
  const Json summary = build_income_summary({}, env());
  for (std::string_view key : {"monthly", "annual", "cycle_returns", "ledger_rows", "calendar"}) {
    EXPECT_TRUE(list(summary, key).empty()) << key;
  }
  for (const auto& [key, value] : summary.as_object().at("lifetime").as_object()) EXPECT_EQ(value.as_string(), "0.00");
  // With no premium there is nothing to divide by, so the ratio is null rather than zero.
  EXPECT_TRUE(summary.as_object().at("fee_drag").as_object().at("ratio").is_null());
  EXPECT_EQ(at(summary.as_object().at("reconciliation"), "difference"), "0.00");
  EXPECT_TRUE(summary.as_object().at("reconciliation").as_object().at("reconciles").as_bool());
  EXPECT_EQ(summary.as_object().at("excluded_count").as_int64(), 0);
  EXPECT_EQ(summary.as_object().at("definitions").as_object().size(), 10u);
}

TEST_F(IncomeTest, RecordedCallAndItsUndoThroughTheLedger) {
  wheel::own("AMD", 100, "150", {}, env());
  wheel::SellOptions sell;
  sell.fees = "1.30";
  // One contract covers 100 shares, so 1.80 a share is 180.00 of premium.
  wheel::sell_call("AMD", "175", "1.80", 1, "2027-01-15", sell, env());
  Json summary = build_income_summary({}, env());
  ASSERT_EQ(list(summary, "monthly").size(), 1u);
  const Json& month = list(summary, "monthly")[0];
  EXPECT_EQ(at(month, "premium_collected"), "180.00");
  EXPECT_EQ(at(month, "fees"), "1.30");
  const JsonArray& rows = list(summary, "ledger_rows");
  // Looked up by kind, since recording the shares leaves a ledger row of its own beside the sale.
  const auto found = std::find_if(rows.begin(), rows.end(), [](const Json& row) { return at(row, "event") == "sell_call"; });
  ASSERT_NE(found, rows.end());
  const Json& sale = *found;
  EXPECT_EQ(at(sale, "premium_collected"), "180.00");
  EXPECT_EQ(at(sale, "fees"), "1.30");
  // Selling the call collects premium but realises nothing while the call is open.
  EXPECT_EQ(at(sale, "total_realized_pnl"), "0.00");
  EXPECT_EQ(at(sale, "account_id"), "default");
  EXPECT_EQ(at(sale.as_object().at("provenance"), "source"), "wheel-ledger-event");
  EXPECT_EQ(list(summary, "calendar").back().as_object().at("kind").as_string(), "open_expiry");

  // The figures below depend on the undo having gone through, so a conflict ends the test here.
  ASSERT_FALSE(wheel::undo_last_event("AMD", "entered twice", std::nullopt, env()).is_conflict());
  // Assigning the new summary invalidates `month`, `rows` and `sale`, which point into the old
  // one; the lines below fetch what they need again.
  summary = build_income_summary({}, env());
  const Json& netted = list(summary, "monthly")[0];
  EXPECT_EQ(at(netted, "premium_collected"), "0.00");
  EXPECT_EQ(at(netted, "fees"), "0.00");
  // The undo is a row of its own with negated amounts and the sale's row stays: shares, sale and
  // undo make three, while the month nets to zero.
  EXPECT_EQ(list(summary, "ledger_rows").size(), 3u);
}

TEST_F(IncomeTest, ImportedOpenLegsCountTheirPremiumBesideTheirFees) {
  // A current-state import of 100 shares with an open call (745.00 of
  // opening credit, 5.44 of fees in all), then a call sold for 170.00 with
  // 1.00 of fees: the premium matches the position's gross premium, and the
  // fee drag divides the fees by that same premium.
  JsonArray events;
  // The import has no gross_credit in its details; its 745.00 comes from gross premium rising from
  // 0 to 745 between the snapshots.
  events.emplace_back(event("imp", "import_current_state", "2026-12-10", snapshot("0"),
                            snapshot("0", "0", "5.44", "745"), JsonObject{{"scope", "current_state_only"}}));
  events.emplace_back(event("sale", "sell_call", "2026-12-11", snapshot("0", "0", "5.44", "745"),
                            snapshot("0", "0", "6.44", "915"), JsonObject{{"gross_credit", "170"}}));
  // `events` is copied into the record, so the same array can take the undo later and be
  // summarised again.
  Json summary = summary_of(wheels_of("AAPL", events));
  const Json& lifetime = summary.as_object().at("lifetime");
  EXPECT_EQ(at(lifetime, "premium_collected"), "915.00");
  EXPECT_EQ(at(lifetime, "fees"), "6.44");
  const Json& drag = summary.as_object().at("fee_drag");
  EXPECT_EQ(at(drag, "gross_premium_denominator"), "915.00");
  // 6.44 / 915 = 0.0070383, rounded to six places.
  EXPECT_EQ(at(drag, "ratio"), "0.007038");
  EXPECT_EQ(at(list(summary, "ledger_rows")[0], "premium_collected"), "745.00");

  // Undoing the import takes its premium back out.
  events.emplace_back(event("undo", "undo", "2026-12-12", snapshot("0", "0", "6.44", "915"),
                            snapshot("0", "0", "1.00", "170"), JsonObject{{"reversed_event_id", "imp"}}));
  // The undo moves gross premium from 915 to 170, which is -745, and fees from 6.44 to 1.00. What
  // remains is the sale alone: 1.00 / 170 = 0.005882.
  summary = summary_of(wheels_of("AAPL", events));
  EXPECT_EQ(at(summary.as_object().at("lifetime"), "premium_collected"), "170.00");
  EXPECT_EQ(at(summary.as_object().at("fee_drag"), "ratio"), "0.005882");
}

TEST_F(IncomeTest, MonthsRoundSeparatelyAndYearsAddTheRoundedMonths) {
  JsonArray events;
  const char* days[] = {"2026-01-10", "2026-02-10", "2026-03-10"};
  std::string before = "0";
  for (int i = 0; i < 3; ++i) {
    // The running total goes 0, 0.005, 0.010, 0.015, so each month gains exactly half a cent, the
    // case where half-up rounding shows.
    const std::string after = Decimal::parse(before) == Decimal() ? "0.005" : (Decimal::parse(before) + Decimal::parse("0.005")).to_string();
    events.emplace_back(event("e" + std::to_string(i), "buy_to_close", days[i], snapshot(before), snapshot(after)));
    before = after;
  }
  const Json summary = summary_of(wheels_of("AAPL", events));
  for (const Json& month : list(summary, "monthly")) EXPECT_EQ(at(month, "realized_option_pnl"), "0.01");
  ASSERT_EQ(list(summary, "annual").size(), 1u);
  // The year adds the rounded months, 3 × 0.01 = 0.03. Rounding the year's own 0.015 would give
  // 0.02.
  EXPECT_EQ(at(list(summary, "annual")[0], "realized_option_pnl"), "0.03");
  EXPECT_EQ(at(summary.as_object().at("lifetime"), "realized_option_pnl"), "0.02");  // 0.015 unrounded
  // The rows round to 0.01 each against an unrounded 0.015.
  EXPECT_FALSE(summary.as_object().at("reconciliation").as_object().at("reconciles").as_bool());
}

TEST_F(IncomeTest, MultiLegRollSplitsClosingFeesByContractsAndItsUndoNegatesEachPart) {
  // The legs have to add up to the event's snapshots: 10 + 20 is the realised 30 and 50 + 70 the
  // premium of 120. The contracts, 1 and 2, set the shares of the closing fees.
  JsonObject leg_a{{"realized_option_pnl", "10"}, {"closed_contracts", 1},
                   {"replacement", JsonObject{{"account_id", "A"}, {"opening_credit", "50"}, {"opening_fees", "0.50"}}}};
  JsonObject leg_b{{"realized_option_pnl", "20"}, {"closed_contracts", 2},
                   {"replacement", JsonObject{{"account_id", "B"}, {"opening_credit", "70"}, {"opening_fees", "0.70"}}}};
  // Event fees 2.20: 1.20 of replacement fees and 1.00 of closing fees.
  JsonArray events{event("roll", "roll_option_legs", "2026-05-04", snapshot("0", "0", "0", "0"),
                         snapshot("30", "0", "2.20", "120"), JsonObject{{"legs", JsonArray{leg_a, leg_b}}}),
                   event("undo", "undo", "2026-05-05", snapshot("30", "0", "2.20", "120"), snapshot("0", "0", "0", "0"),
                         JsonObject{{"reversed_event_id", "roll"}})};
  const Json summary = summary_of(wheels_of("SPY", events));
  const JsonArray& rows = list(summary, "ledger_rows");
  // Two rows for the roll, one a leg, and two for its undo, in the same leg order.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(at(rows[0], "account_id"), "A");
  EXPECT_EQ(at(rows[0], "fees"), "0.83");  // 0.50 + 1.00 × 1/3
  EXPECT_EQ(at(rows[0], "premium_collected"), "50.00");
  EXPECT_EQ(at(rows[1], "account_id"), "B");
  EXPECT_EQ(at(rows[1], "fees"), "1.37");  // 0.70 + the remaining 0.67
  // The undo's details name no legs; its split follows from the reversed roll, so both accounts
  // get back exactly what they were charged and the month's fees end at 0.00.
  EXPECT_EQ(at(rows[2], "fees"), "-0.83");
  EXPECT_EQ(at(rows[3], "fees"), "-1.37");
  EXPECT_EQ(at(rows[3], "realized_option_pnl"), "-20.00");
  EXPECT_EQ(at(list(summary, "monthly")[0], "fees"), "0.00");
  EXPECT_EQ(list(summary.as_object().at("available_filters"), "accounts").size(), 2u);
}

TEST_F(IncomeTest, JournalCloseCountsInTheLocalMonthAndAccountFiltersApply) {
  // Must be in place before the summary is built. In Prague, 23:30 UTC on 31 December is 00:30 on
  // 1 January, so the trade belongs to 2026-01, not 2025-12.
  testing::ScopedEnv zone("TZ", "Europe/Prague");
  JsonArray trades{JsonObject{{"id", "t1"},
                              {"ticker", "KO"},
                              {"instrument", "stock"},
                              {"status", "closed"},
                              {"side", "long"},
                              {"closed_at", "2025-12-31T23:30:00Z"},
                              {"pnl", "12.50"},
                              {"open_fees", "1"},
                              {"close_fees", "0.5"},
                              {"review_status", "ok"}}};
  const JsonObject coin = coin_fee_of("2026-02-01", "2");
  Json summary = summary_of({}, trades, JsonObject{{"BTC", coin}});
  ASSERT_EQ(list(summary, "monthly").size(), 2u);
  EXPECT_EQ(at(list(summary, "monthly")[0], "month"), "2026-01");
  // The journal's pnl is taken as it stands; the 1.50 of fees is not subtracted from it.
  EXPECT_EQ(at(list(summary, "monthly")[0], "realized_stock_pnl"), "12.50");
  EXPECT_EQ(at(list(summary, "monthly")[1], "fees"), "2.00");
  // The trade names no account and is filed under "standalone", the name the filter below has to
  // use.
  EXPECT_EQ(at(list(summary, "ledger_rows")[0], "account_id"), "standalone");
  // The fee drag sets the wheel's fees against the wheel's premium: journal
  // and crypto fees stay out of it, as their premium does.
  EXPECT_EQ(at(summary.as_object().at("fee_drag"), "fees"), "0.00");
  EXPECT_TRUE(summary.as_object().at("fee_drag").as_object().at("ratio").is_null());

  summary = summary_of({}, trades, JsonObject{{"BTC", coin}}, std::string("standalone"));
  EXPECT_EQ(list(summary, "ledger_rows").size(), 1u);  // coins never under an account filter
  summary = summary_of({}, trades, JsonObject{{"BTC", coin}}, std::string("ira"));
  EXPECT_TRUE(list(summary, "ledger_rows").empty());
}

TEST_F(IncomeTest, FeeDragSetsTheWheelsFeesAgainstTheWheelsPremium) {
  // A put sold for 100.00 with 1.00 of fees, a journal trade with 1.50 of
  // fees and a coin fee of 2.00: all of them are fees paid, but only the
  // wheel's have premium beside them.
  JsonArray events;
  events.emplace_back(event("sale", "sell_put", "2026-03-02", snapshot("0"), snapshot("0", "0", "1", "100"),
                            JsonObject{{"gross_credit", "100"}}));
  JsonArray trades{JsonObject{{"id", "t1"},         {"ticker", "KO"},       {"instrument", "stock"},
                              {"status", "closed"}, {"side", "long"},       {"closed_at", "2026-03-05T12:00:00Z"},
                              {"pnl", "12.50"},     {"open_fees", "1"},     {"close_fees", "0.5"},
                              {"review_status", "ok"}}};
  const JsonObject coin = coin_fee_of("2026-03-06", "2");
  const Json summary = summary_of(wheels_of("ACME", events), trades, JsonObject{{"BTC", coin}});
  // 1.00 from the wheel, 1.00 + 0.50 from the journal and 2.00 from the coin.
  EXPECT_EQ(at(summary.as_object().at("lifetime"), "fees"), "4.50");
  const Json& drag = summary.as_object().at("fee_drag");
  EXPECT_EQ(at(drag, "fees"), "1.00");
  EXPECT_EQ(at(drag, "gross_premium_denominator"), "100.00");
  EXPECT_EQ(at(drag, "ratio"), "0.010000");
}

TEST_F(IncomeTest, MalformedEventsAndCyclesAddNothingAndAreCounted) {
  // "oops" is not a decimal, so the difference cannot be taken and the whole event is dropped, its
  // valid figures included.
  JsonObject broken = event("bad", "buy_to_close", "2026-04-01", snapshot("0"), snapshot("oops"));
  JsonObject no_snapshots{{"id", "none"}, {"event", "sell_put"}, {"date", "2026-04-02"}};
  // c0 opens and closes on one day and has a zero capital basis; c1 is an ordinary cycle; c2 has
  // no dates and cannot be placed in time.
  JsonArray cycles{JsonObject{{"id", "c0"}, {"started_at", "2026-04-01T10:00:00Z"}, {"completed_at", "2026-04-01T15:00:00Z"},
                              {"realized_option_pnl", "5"}, {"capital_basis", "0"}},
                   JsonObject{{"id", "c1"}, {"started_at", "2026-01-01"}, {"completed_at", "2026-01-31"},
                              {"realized_option_pnl", "30"}, {"realized_stock_pnl", "0"}, {"capital_basis", "1000"}},
                   JsonObject{{"id", "c2"}, {"realized_option_pnl", "1"}}};
  const Json summary = summary_of(wheels_of("T", JsonArray{broken, no_snapshots}, cycles));
  EXPECT_TRUE(list(summary, "ledger_rows").empty());
  EXPECT_TRUE(list(summary, "monthly").empty());
  // The two events and c2. A zero capital basis does not make c0 malformed: it keeps its row,
  // without a return.
  EXPECT_EQ(summary.as_object().at("excluded_count").as_int64(), 3);
  const JsonArray& returns = list(summary, "cycle_returns");
  ASSERT_EQ(returns.size(), 2u);
  // c1 comes first although c0 is first in the input; c1 was completed earlier.
  EXPECT_EQ(at(returns[0], "cycle_id"), "c1");
  EXPECT_EQ(returns[0].as_object().at("duration_days").as_int64(), 30);
  EXPECT_EQ(at(returns[0], "simple_return"), "0.030000");
  // 30 / 1000 = 0.03 over 30 days, and 0.03 × 365 / 30 = 0.365.
  EXPECT_EQ(at(returns[0], "annualized_return"), "0.365000");
  // Five hours within one day count as one day, so a duration is not zero here.
  EXPECT_EQ(returns[1].as_object().at("duration_days").as_int64(), 1);
  EXPECT_TRUE(returns[1].as_object().at("simple_return").is_null());
}

// A put sold on 1 December and called away on 16 December, all entered on
// 16 December, is a 15-day cycle; its annualised return is over those days.
TEST_F(IncomeTest, ABackdatedCycleReturnRunsFromTheDayItOpened) {
  // The clock stands at 15:00 UTC on 16 December, the day of entry, while the earlier steps carry
  // their own dates. It is declared before `env`, which keeps a pointer to it.
  ManualClock clock(SysTime(std::chrono::sys_days(std::chrono::year{2026} / 12 / 16)) + std::chrono::hours(15));
  const Env env = in_sandbox({.clock = &clock});
  wheel::SellOptions put;
  put.opened_at = "2026-12-01";
  wheel::sell_put("AAPL", "50", "1.00", 1, "2026-12-19", put, env);
  wheel::AssignOptions assignment;
  assignment.assigned_at = "2026-12-05";
  wheel::assigned("AAPL", assignment, env);
  wheel::SellOptions call;
  call.opened_at = "2026-12-08";
  wheel::sell_call("AAPL", "55", "0.50", 1, "2026-12-19", call, env);
  // No date is given, so the cycle completes at the clock's moment.
  wheel::called_away("AAPL", {}, env);

  const Json summary = build_income_summary({}, env);
  const JsonArray& returns = list(summary, "cycle_returns");
  ASSERT_EQ(returns.size(), 1u);
  EXPECT_EQ(at(returns[0], "started_at"), "2026-12-01T00:00:00+00:00");
  EXPECT_EQ(at(returns[0], "completed_at"), "2026-12-16T15:00:00+00:00");
  EXPECT_EQ(returns[0].as_object().at("duration_days").as_int64(), 15);
  // The strike of 50 for 100 shares. Below, 150 is the premium of the put and the call, 100 + 50,
  // and 500 the gain from 50 to 55 on 100 shares.
  EXPECT_EQ(at(returns[0], "capital_basis"), "5000.00");
  EXPECT_EQ(at(returns[0], "simple_return"), "0.130000");    // (150 + 500) / 5000
  EXPECT_EQ(at(returns[0], "annualized_return"), "3.163333");  // × 365 / 15
}

TEST_F(IncomeTest, CsvHasTheSevenColumnsAndLineFeeds) {
  JsonArray events{event("e1", "buy_to_close", "2026-06-01", snapshot("0"), snapshot("-1.5", "0", "0.65"))};
  const Json summary = summary_of(wheels_of("X", events));
  // Comparing the whole text fixes column order, line ends and the closing line feed. Fees have
  // their own column and are not taken off the total, which stays at -1.50.
  EXPECT_EQ(render_income_csv(summary, "monthly"),
            "month,realized_option_pnl,realized_stock_pnl,realized_crypto_pnl,total_realized_pnl,fees,premium_collected\n"
            "2026-06,-1.50,0.00,0.00,-1.50,0.65,0.00\n");
  EXPECT_EQ(render_income_csv(summary, "annual").substr(0, 5), "year,");
  EXPECT_THROW(render_income_csv(summary, "weekly"), InvalidValueError);
}

TEST_F(IncomeTest, PythonsCsvReaderReadsBothPeriodsBack) {
  // The events fall in different years, so the monthly and the annual CSV both have a header and
  // two rows, and the same checks serve both.
  JsonArray events{
      event("e1", "buy_to_close", "2025-12-01", snapshot("0"), snapshot("-1.5", "0", "0.65")),
      event("e2", "called_away", "2026-06-01", snapshot("-1.5", "0", "0.65"), snapshot("98.5", "1234.56", "1.65"))};
  const Json summary = summary_of(wheels_of("X", events));
  for (const auto& [period, header] : {std::pair<std::string_view, std::string_view>{"monthly", "month"},
                                       {"annual", "year"}}) {
    const Json rows = testing::read_csv(render_income_csv(summary, period));
    ASSERT_TRUE(rows.is_array()) << period;
    ASSERT_EQ(rows.as_array().size(), 3u) << period;
    EXPECT_EQ(rows.at(0), parse_json_or_throw(R"([")" + std::string(header) +
                                              R"(", "realized_option_pnl", "realized_stock_pnl", "realized_crypto_pnl",)"
                                              R"( "total_realized_pnl", "fees", "premium_collected"])"));
    // Row 2 is the later period: 98.5 - (-1.5) = 100.00 of option profit, which with 1234.56 of
    // stock profit makes the total of 1334.56.
    EXPECT_EQ(rows.at(2).at(1), "100.00") << period;
    EXPECT_EQ(rows.at(2).at(2), "1234.56") << period;
    EXPECT_EQ(rows.at(2).at(4), "1334.56") << period;
  }
}

}  // namespace
}  // namespace marrowkit::desk
