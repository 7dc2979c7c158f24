/*
 * Measures a book against targets in two passes and turns the results into two policy rules.
 * build_portfolio_monitor first takes the exposure snapshot and hands it to
 * build_allocation_drift, which compares ticker and sector weights with their targets. It then
 * runs the listed scenarios one by one, keeping the worst loss and a row for each. The rules come
 * last because they read the threshold, budget and status from the finished blocks, which are then
 * moved into the result.
 */
#include "marrowkit/portfolio/monitor.h"

#include <map>
#include <set>
#include <string>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/portfolio/book.h"
#include "marrowkit/portfolio/figures.h"
#include "marrowkit/portfolio/reading.h"
#include "marrowkit/portfolio/scenario_library.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::portfolio {

namespace {

// A figure the monitor reads: refused with its field when unreadable.
Decimal monitor_figure(const Json& value, std::string_view field) {
  // A boolean is refused before the decimal reader is asked. The field name travels with the
  // refusal, and the scenario loop in build_portfolio_monitor relies on it to choose between a row
  // and a rethrow.
  Decimal out;
  if (value.is_bool() || app::read_json_decimal(value, out) != Decimal::ParseStatus::ok)
    throw FinancialValidationError(std::string(field), std::string(MONITOR_DECIMAL_MESSAGE));
  return out;
}

// The result of one dimension. max_absolute is held at ratio precision and stays empty when no row
// was built, which is different from a largest drift of zero.
struct DriftRows {
  JsonArray rows;
  std::optional<Decimal> max_absolute;
  long long flagged = 0;
};

// Adds one row for each name that is held or targeted. With AAPL at 600 and MSFT at 400 of 1000
// and a sole target of AAPL 1.0, AAPL drifts by 0.6 - 1.0 = -0.4 and MSFT, whose target counts as
// 0, by +0.4.
void add_dimension(DriftRows& out, const Json& exposure, std::string_view slice, std::string_view key,
                   const JsonObject& targets, std::string_view field, const Decimal& denominator,
                   const Decimal& threshold) {
  // Without this return, a dimension with no targets would report its holdings as drift from zero.
  if (targets.empty()) return;
  std::map<std::string, Decimal> current;
  if (const Json* rows = exposure.is_object() ? exposure.get_object().if_contains(slice) : nullptr;
      rows != nullptr && rows->is_array())
    for (const Json& row : rows->get_array())
      if (row.is_object())
        if (const auto identity = find_string(row.get_object(), key))
          current[std::string(*identity)] = monitor_figure(row.at("gross_exposure"), "gross_exposure");
  // The union of both name lists, so a target with no holding still shows up. The set also drops
  // duplicates and fixes the row order by name.
  std::set<std::string> identities;
  for (const auto& item : current) identities.insert(item.first);
  for (const auto& item : targets) identities.insert(std::string(item.key()));
  for (const std::string& identity : identities) {
    const Decimal exposure_amount = current.count(identity) ? current.at(identity) : Decimal(0);
    // With zero gross the weight is taken as 0, which avoids the division and still yields rows to
    // show.
    const Decimal weight = denominator.is_zero() ? Decimal(0) : exposure_amount / denominator;
    const Json* target_value = targets.if_contains(identity);
    const Decimal target =
        target_value != nullptr ? monitor_figure(*target_value, std::string(field) + "." + identity) : Decimal(0);
    const Decimal drift = weight - target;
    // Compared before rounding and strictly: a drift of exactly 0.05 passes a 0.05 threshold,
    // while 0.0500001 is flagged although it is written as "0.050000".
    const bool flagged = drift.abs() > threshold;
    const Decimal absolute = ratio_rounded(drift.abs());
    if (!out.max_absolute || absolute > *out.max_absolute) out.max_absolute = absolute;
    if (flagged) ++out.flagged;
    JsonObject row;
    row["identity"] = identity;
    row["current_exposure"] = money_figure(exposure_amount);
    row["current_weight"] = ratio_figure(weight);
    row["target_weight"] = ratio_figure(target);
    row["drift"] = ratio_figure(drift);
    row["absolute_drift"] = ratio_figure(absolute);
    row["flagged"] = flagged;
    out.rows.emplace_back(std::move(row));
  }
}

// Builds a warning rule that holds while the named field is at most the value. The value is passed
// on as the figure already written in its block, so rule and block show the same text; it is null
// when no budget is set.
JsonObject rule(std::string_view id, std::string_view name, std::string_view field, const Json& value,
                std::string_view rationale, bool enabled) {
  JsonObject predicate;
  predicate["field"] = field;
  predicate["operator"] = "lte";
  predicate["value"] = value;
  JsonObject out;
  out["id"] = id;
  out["name"] = name;
  out["scope"] = "global";
  out["scope_value"] = nullptr;
  out["injection_points"] = JsonArray{"continuous"};
  out["predicate"] = std::move(predicate);
  out["severity"] = "warn";
  out["rationale"] = rationale;
  out["enabled"] = enabled;
  return out;
}

}  // namespace

Json build_allocation_drift(const Json& exposure, const Json& targets) {
  const JsonObject& summary = object_or_empty(object_or_empty(exposure), "summary");
  const Json* gross_value = summary.if_contains("gross_exposure");
  const Decimal denominator = monitor_figure(gross_value != nullptr ? *gross_value : Json(nullptr), "gross_exposure");
  const Json* threshold_value = targets.is_object() ? targets.get_object().if_contains("drift_threshold") : nullptr;
  // The default applies only when the key is absent; a threshold that is present but unreadable is
  // refused.
  const Decimal threshold =
      threshold_value != nullptr ? monitor_figure(*threshold_value, "drift_threshold") : Decimal::parse("0.05");
  const JsonObject& ticker_targets = object_or_empty(object_or_empty(targets), "ticker");
  const JsonObject& sector_targets = object_or_empty(object_or_empty(targets), "sector");

  // Both dimensions divide by the same total gross, so a position counts in full under its ticker
  // and again under its sector.
  DriftRows tickers, sectors;
  add_dimension(tickers, exposure, "by_underlying", "ticker", ticker_targets, "ticker", denominator, threshold);
  add_dimension(sectors, exposure, "by_sector", "sector", sector_targets, "sector", denominator, threshold);
  std::optional<Decimal> max_absolute = tickers.max_absolute;
  if (sectors.max_absolute && (!max_absolute || *sectors.max_absolute > *max_absolute))
    max_absolute = sectors.max_absolute;

  JsonObject out;
  // Zero gross outranks the targets: the status is "unavailable" even when targets exist, and this
  // also keeps the drift rule disabled later on.
  out["status"] = denominator.is_zero() ? "unavailable"
                  : (!ticker_targets.empty() || !sector_targets.empty()) ? "configured"
                                                                         : "not_configured";
  JsonObject denominator_block;
  denominator_block["kind"] = "gross_valued_exposure";
  denominator_block["amount"] = money_figure(denominator);
  out["denominator"] = std::move(denominator_block);
  out["threshold"] = ratio_figure(threshold);
  out["ticker"] = std::move(tickers.rows);
  out["sector"] = std::move(sectors.rows);
  out["max_absolute_drift"] = ratio_json(max_absolute);
  out["flagged_count"] = tickers.flagged + sectors.flagged;
  out["definition"] = DRIFT_DEFINITION;
  return out;
}

Json build_portfolio_monitor(const Json& book, const Json& targets, std::optional<Date> as_of_date,
                             const platform::Env& env) {
  const Json exposure = build_exposure_snapshot(book);
  Json drift = build_allocation_drift(exposure, targets);

  const Json* budget_value = targets.is_object() ? targets.get_object().if_contains("loss_tolerance_budget") : nullptr;
  std::optional<Decimal> budget;
  // A blank budget means none was set. A budget of 0.00 is a real one and is breached by a
  // positive loss.
  if (!is_blank(budget_value)) budget = monitor_figure(*budget_value, "loss_tolerance_budget");

  const Json library = list_scenarios(false, env);
  JsonArray rows;
  long long valued = 0, missing = 0;
  std::optional<Decimal> worst;
  std::optional<std::string> worst_id;
  for (const Json& scenario : library.at("scenarios").as_array()) {
    const std::string id(find_string(scenario.get_object(), "id").value_or(""));
    JsonObject row;
    row["scenario_id"] = id;
    row["scenario_name"] = scenario.at("name");
    row["scenario_version"] = scenario.at("current_version");
    try {
      // The run and its figure are read before the row is marked valued. A refusal from either
      // lands in the catch below, which fills in the same keys, so the rows have one shape.
      const Json run = run_scenario(book, id, as_of_date, env);
      const Decimal pnl = monitor_figure(run.at("result").at("pnl"), "pnl");
      // Gains count as no loss: a pnl of -150 gives 150, a pnl of 30 gives 0.
      const Decimal loss = std::max(-pnl, Decimal(0));
      row["status"] = "valued";
      row["pnl"] = money_figure(pnl);
      row["loss"] = money_figure(loss);
      row["estimate"] = run.at("result").at("estimate");
      row["error"] = nullptr;
      ++valued;
      // On equal losses the greater id wins, so the result does not depend on the order of the
      // library. worst and worst_id are set together, which is what makes reading *worst_id valid
      // here.
      if (!worst || loss > *worst || (loss == *worst && id > *worst_id)) {
        worst = loss;
        worst_id = id;
      }
    } catch (const FinancialValidationError& refusal) {
      if (refusal.field() == "scenarios") throw;  // the library itself, not this scenario
      row["status"] = "missing_input";
      row["pnl"] = nullptr;
      row["loss"] = nullptr;
      row["estimate"] = nullptr;
      row["error"] = refusal.message();
      ++missing;
    }
    rows.emplace_back(std::move(row));
  }

  // Nothing measured: the budget is neither respected nor breached.
  const bool unmeasured = valued == 0 && missing > 0;
  JsonObject loss;
  loss["budget"] = money_json(budget);
  loss["worst_scenario_loss"] = money_json(worst);
  loss["worst_scenario_id"] = worst_id ? Json(*worst_id) : Json(nullptr);
  // A zero budget has no meaningful ratio, so usage is null, though breached is still decided
  // below. A loss of 150 against a budget of 150 gives "1.000000".
  loss["budget_usage"] = budget && worst && !budget->is_zero() ? Json(ratio_figure(*worst / *budget)) : Json(nullptr);
  // Strictly greater, so a loss equal to the budget is not a breach. Without a budget the answer
  // is false.
  if (unmeasured) loss["breached"] = nullptr;
  else loss["breached"] = budget && worst && *worst > *budget;
  loss["scenarios"] = std::move(rows);
  loss["valued_scenarios"] = valued;
  loss["missing_input_scenarios"] = missing;
  loss["definition"] = LOSS_DEFINITION;
  loss["notice"] = unmeasured ? Json(NO_SCENARIO_VALUED_NOTICE) : Json(nullptr);

  const bool drift_enabled = drift.at("status") == "configured" && !drift.at("max_absolute_drift").is_null();
  JsonArray rules;
  // The rules copy their values out of drift and loss here; both are moved into the result further
  // down, so this must stay ahead of those moves.
  rules.emplace_back(rule("allocation_drift_ceiling", "Allocation drift ceiling", "max_allocation_drift",
                          drift.at("threshold"), DRIFT_RULE_RATIONALE, drift_enabled));
  // Needs both a budget and at least one valued scenario; otherwise the rule is listed but
  // disabled.
  JsonObject loss_rule = rule("loss_tolerance_budget", "Worst saved-scenario loss budget", "worst_scenario_loss",
                              loss.at("budget"), LOSS_RULE_RATIONALE, budget && worst);
  loss_rule["unavailable_reason"] = unmeasured ? Json(NO_SCENARIO_VALUED_NOTICE) : Json(nullptr);
  rules.emplace_back(std::move(loss_rule));

  JsonObject out;
  out["schema_version"] = MONITOR_SCHEMA_VERSION;
  out["allocation_drift"] = std::move(drift);
  out["loss_tolerance"] = std::move(loss);
  out["financial_ledger_effect"] = "none";
  out["recommendation"] = nullptr;
  out["rules"] = std::move(rules);
  return out;
}

}  // namespace marrowkit::portfolio
