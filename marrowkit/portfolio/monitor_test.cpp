/*
 * Runs the monitor on tiny books whose weights and losses can be worked out by hand. The tests
 * cover drift rows and their rule, zero gross, the worst loss against several budgets, books where
 * nothing can be valued, and refused input. Scenarios are read through the fixture's env(), and
 * the expected ids and losses rest on the three starter scenarios being present there. One test
 * archives those starters to reach the case with no scenarios.
 */
#include "marrowkit/portfolio/monitor.h"

#include <string>

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/portfolio/book.h"
#include "marrowkit/portfolio/classifications.h"
#include "marrowkit/portfolio/scenario_library.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::portfolio {
namespace {

// AAPL 600 and MSFT 400 of gross, both Technology.
Json book() {
  return parse_json_or_throw(R"({"as_of_date": "2026-07-01", "positions": [
      {"id": "a", "kind": "shares", "ticker": "AAPL", "quantity": "6", "unit_price": "100", "sector": "Technology"},
      {"id": "m", "kind": "shares", "ticker": "MSFT", "quantity": "4", "unit_price": "100", "sector": "Technology"}]})");
}

// Takes the ticker targets as JSON text, with no sector targets and a threshold of 0.05. Leaving
// out the budget stores null, which the monitor reads as no budget.
Json targets(std::string_view tickers, Json budget = nullptr) {
  JsonObject out = parse_json_or_throw(R"({"ticker": {}, "sector": {}, "drift_threshold": "0.050000"})").as_object();
  out["ticker"] = parse_json_or_throw(tickers);
  out["loss_tolerance_budget"] = std::move(budget);
  return out;
}

class MonitorTest : public testing::SandboxTest {};

// Only AAPL has a target, yet MSFT gets a row as well, because held names without a target are
// measured against 0. Both drift by 0.4, well over 0.05, hence the count of 2.
TEST_F(MonitorTest, DriftExample) {
  const Json monitor = build_portfolio_monitor(book(), targets(R"({"AAPL": "1.000000"})"), std::nullopt, env());
  const JsonObject& drift = monitor.at("allocation_drift").as_object();
  EXPECT_EQ(drift.at("status"), "configured");
  EXPECT_EQ(drift.at("denominator").at("amount"), "1000.00");
  EXPECT_EQ(drift.at("ticker"), parse_json_or_throw(R"([
      {"identity": "AAPL", "current_exposure": "600.00", "current_weight": "0.600000", "target_weight": "1.000000",
       "drift": "-0.400000", "absolute_drift": "0.400000", "flagged": true},
      {"identity": "MSFT", "current_exposure": "400.00", "current_weight": "0.400000", "target_weight": "0.000000",
       "drift": "0.400000", "absolute_drift": "0.400000", "flagged": true}])"));
  // Both holdings have a sector, but without sector targets that dimension builds no rows.
  EXPECT_EQ(drift.at("sector"), JsonArray());
  EXPECT_EQ(drift.at("max_absolute_drift"), "0.400000");
  EXPECT_EQ(drift.at("flagged_count"), 2);
  const JsonObject& rule = monitor.at("rules").at(0).as_object();
  EXPECT_EQ(rule.at("id"), "allocation_drift_ceiling");
  EXPECT_TRUE(rule.at("enabled").as_bool());
  EXPECT_EQ(rule.at("predicate"), parse_json_or_throw(R"({"field": "max_allocation_drift", "operator": "lte", "value": "0.050000"})"));
  EXPECT_EQ(monitor.at("financial_ledger_effect"), "none");
  // The same book without targets: the rule is still listed at index 0 but not enabled.
  EXPECT_FALSE(build_portfolio_monitor(book(), targets("{}"), std::nullopt, env()).at("rules").at(0).at("enabled").as_bool());
}

TEST_F(MonitorTest, ZeroGrossIsUnavailableAndSwitchesTheDriftRuleOff) {
  const Json zero = parse_json_or_throw(R"({"as_of_date": "2026-07-01", "positions": [
      {"id": "a", "kind": "shares", "ticker": "AAPL", "quantity": "6", "unit_price": "0"}]})");
  // Six shares at price 0 give zero gross while a target is set, so the test shows which of the
  // two decides the status. The AAPL row has weight 0 against target 1.
  const Json monitor = build_portfolio_monitor(zero, targets(R"({"AAPL": "1.000000"})"), std::nullopt, env());
  EXPECT_EQ(monitor.at("allocation_drift").at("status"), "unavailable");
  EXPECT_EQ(monitor.at("allocation_drift").at("ticker").as_array().size(), 1u);  // rows still built
  EXPECT_FALSE(monitor.at("rules").at(0).at("enabled").as_bool());
}

// The same two calculations are tried with budgets above, at and below the loss they produce,
// since usage and breach follow different rules at the edges.
TEST_F(MonitorTest, WorstLossUsageAndBreach) {
  // The three starters each take 10-15 % off Technology: 150, 0 (Financials) and 100.
  Json monitor = build_portfolio_monitor(book(), targets("{}", "150.00"), std::nullopt, env());
  JsonObject loss = monitor.at("loss_tolerance").as_object();
  EXPECT_EQ(loss.at("worst_scenario_loss"), "150.00");
  // The 15 % shock on the 1000 of Technology loses 150, more than the other two starters do.
  EXPECT_EQ(loss.at("worst_scenario_id"), "starter-technology-direct-down-15");
  EXPECT_EQ(loss.at("budget_usage"), "1.000000");
  // The loss equals the budget: usage is exactly 1, and that is not yet a breach.
  EXPECT_FALSE(loss.at("breached").as_bool());
  EXPECT_EQ(loss.at("valued_scenarios"), 3);
  EXPECT_TRUE(monitor.at("rules").at(1).at("enabled").as_bool());
  EXPECT_EQ(monitor.at("rules").at(1).at("predicate").at("value"), "150.00");

  // A budget of 0: no usage, breached by any loss.
  loss = build_portfolio_monitor(book(), targets("{}", "0.00"), std::nullopt, env()).at("loss_tolerance").as_object();
  // Dividing by the zero budget is avoided with a null, while 150 > 0 still counts as a breach.
  EXPECT_TRUE(loss.at("budget_usage").is_null());
  EXPECT_TRUE(loss.at("breached").as_bool());

  // Every scenario gains nothing: a tie at 0.00, the greatest id wins.
  const Json unclassified = parse_json_or_throw(R"({"as_of_date": "2026-07-01", "positions": [
      {"id": "a", "kind": "shares", "ticker": "AAPL", "quantity": "6", "unit_price": "100"}]})");
  loss = build_portfolio_monitor(unclassified, targets("{}", "0.00"), std::nullopt, env()).at("loss_tolerance").as_object();
  EXPECT_EQ(loss.at("worst_scenario_loss"), "0.00");
  // All three losses are 0.00, and "starter-technology..." sorts after "starter-financials..." and
  // "starter-book...".
  EXPECT_EQ(loss.at("worst_scenario_id"), "starter-technology-direct-down-15");
  // Zero loss against a zero budget: 0 > 0 is false.
  EXPECT_FALSE(loss.at("breached").as_bool());
}

TEST_F(MonitorTest, NothingValuedIsNeverShownAsSafe) {
  // The coin has no price, so the three scenario runs are refused one after another. The monitor
  // itself still returns, with a row for each refusal.
  const Json coin = parse_json_or_throw(R"({"as_of_date": "2026-07-01", "positions": [
      {"id": "x:crypto", "kind": "crypto", "ticker": "BTC", "quantity": "1", "unit_price": null, "sector": "Crypto"}]})");
  const Json monitor = build_portfolio_monitor(coin, targets("{}", "500.00"), std::nullopt, env());
  const JsonObject& loss = monitor.at("loss_tolerance").as_object();
  EXPECT_EQ(loss.at("missing_input_scenarios"), 3);
  EXPECT_EQ(loss.at("scenarios").at(0).at("status"), "missing_input");
  // The row repeats the refusal's own message, which tells the user which position lacks its
  // input.
  EXPECT_EQ(loss.at("scenarios").at(0).at("error"), "Position BTC coins is missing its current valuation input.");
  EXPECT_TRUE(loss.at("scenarios").at(0).at("pnl").is_null());
  // Null and not false: with a budget set but no loss measured, false would read as a budget that
  // was kept.
  EXPECT_TRUE(loss.at("breached").is_null());
  EXPECT_EQ(loss.at("notice"), Json(NO_SCENARIO_VALUED_NOTICE));
  const JsonObject& rule = monitor.at("rules").at(1).as_object();
  EXPECT_FALSE(rule.at("enabled").as_bool());
  EXPECT_EQ(rule.at("unavailable_reason"), Json(NO_SCENARIO_VALUED_NOTICE));

  // No active scenario at all: nothing to measure, nothing breached.
  for (const char* id : {"starter-technology-direct-down-15", "starter-financials-direct-down-10",
                         "starter-book-direct-down-10"})
    archive_scenario(id, 1, env());
  // Here valued and missing are both 0. That is not the unmeasured case, so breached is false and
  // no notice is given, in contrast to the coin above.
  const JsonObject none = build_portfolio_monitor(book(), targets("{}", "500.00"), std::nullopt, env()).at("loss_tolerance").as_object();
  EXPECT_TRUE(none.at("worst_scenario_loss").is_null());
  EXPECT_FALSE(none.at("breached").as_bool());
  EXPECT_TRUE(none.at("notice").is_null());
}

TEST_F(MonitorTest, UnreadableFiguresAreRefused) {
  // The bad target is reached through build_allocation_drift directly, so no scenario takes part
  // in this refusal.
  EXPECT_THROW((void)build_allocation_drift(build_exposure_snapshot(book()), targets(R"({"AAPL": "lots"})")),
               FinancialValidationError);
  // Replaces the library file with one that is refused as a whole. The exception must leave the
  // monitor and not be turned into a "missing_input" row.
  testing::write_file(scenarios_path(env()), R"({"schema_version": 5, "scenarios": []})");
  EXPECT_THROW((void)build_portfolio_monitor(book(), targets("{}"), std::nullopt, env()), FinancialValidationError);
}

}  // namespace
}  // namespace marrowkit::portfolio
