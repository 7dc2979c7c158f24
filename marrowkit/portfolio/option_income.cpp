/*
 * Turns the open option legs of the wheel status into one JSON context of credits, returns and
 * consequences. build_option_income_context settles the filters and the day, reads status and
 * manual marks, orders the positions, and hands each matching leg with its mark, if it has one, to
 * income_leg. That function does its arithmetic first on unrounded decimals and only then writes
 * the sections, so rounding happens as a figure is written and does not feed a later one. Figures
 * that cannot be worked out travel as empty optionals and end up as null.
 */
#include "marrowkit/portfolio/option_income.h"

#include <algorithm>
#include <string>
#include <vector>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/portfolio/figures.h"
#include "marrowkit/portfolio/leg_marks.h"
#include "marrowkit/wheel/marks.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::portfolio {

// Takes the repetitions as finished text, so the sentence shows the same digits income_leg writes
// in annualized_term_repetitions.
std::string annualized_disclosure(long long term_days, std::string_view repetitions) {
  return "Not a forecast: it restates the " + std::to_string(term_days) +
         "-day simple return as a 365-day rate by assuming " + std::string(repetitions) +
         " consecutive terms at the same net credit, with no assignment, no early close, and no gap "
         "between terms.";
}

namespace {

// A figure of the status that may be missing or unreadable: 0 then.
Decimal lenient(const JsonObject& object, std::string_view key) {
  const Json* value = object.if_contains(key);
  Decimal out;
  // A missing key and a failed read both give 0, so the caller cannot tell them from a recorded 0.
  // Code that needs the difference has to test the key first, as income_leg does for the
  // multiplier.
  if (value == nullptr || app::read_json_decimal(*value, out) != Decimal::ParseStatus::ok) return Decimal(0);
  return out;
}

// Counts go out as JSON integers when they are whole, so 100 compares equal to the number 100.
// Anything to_int64 does not give, such as 0.5 contracts, falls back to a double, which may lose
// digits of a long decimal.
Json whole_json(const Decimal& value) {
  if (auto whole = value.to_int64()) return Json(*whole);
  return Json(value.to_double());
}

// These texts state in words the formulas of income_leg; change both together, or the context will
// explain figures it no longer computes.
Json definitions() {
  JsonObject out;
  out["break_even_at_expiry"] =
      "Put: strike minus net opening credit per share. Covered call: raw covered-share basis minus "
      "net opening credit per share.";
  out["simple_return"] =
      "Net opening credit divided by the explicitly named capital denominator, over the recorded "
      "option term. This is the primary return figure, because it is the one the recorded term "
      "produces.";
  out["annualized_return"] =
      "The simple return restated as a 365-day rate: multiplied by 365 divided by recorded option "
      "term days. Hypothetical, never a forecast or a yield promise; it assumes the term repeats at "
      "the same net credit with no assignment, no early close, and no gap between terms.";
  out["intrinsic_value"] = "Manual underlying mark versus strike; never inferred without a manual mark.";
  out["time_value"] = "Manual option mark minus calculated intrinsic value per share.";
  out["open_unrealized_option_pnl"] =
      "Net opening credit minus manual option mark times contract quantity minus estimated close "
      "fees; not realized P&L.";
  out["fee_impact"] = "Recorded opening fees plus explicitly entered estimated event fees.";
  return out;
}

// Builds the entry of one leg. The position is needed for its share lots and record id, and a null
// mark means that none was entered: the figures that depend on it then stay empty and
// missing_inputs says so.
Json income_leg(const std::string& ticker, const JsonObject& position, const JsonObject& leg,
                const JsonObject* mark, Date today) {
  const std::string account = wheel::account_of(leg);
  const std::string type = std::string(find_string(leg, "type").value_or(""));
  // Everything other than "put", a missing type included, takes the call side for denominator,
  // break-even and intrinsic value. The cost removed and the called-away block test for "call"
  // itself.
  const bool put = type == "put";
  const Decimal contracts = lenient(leg, "contracts");
  // Only an absent multiplier means 100 shares per contract. One that is present but unreadable
  // counts as 0 and makes the quantity 0, which the divisions below check for.
  const Decimal multiplier = leg.contains("multiplier") ? lenient(leg, "multiplier") : Decimal(100);
  const Decimal quantity = contracts * multiplier;
  const Decimal strike = lenient(leg, "strike");
  const Decimal opening_fees = lenient(leg, "opening_fees");
  const Decimal credit = lenient(leg, "opening_credit");
  const Decimal net = credit - opening_fees;
  const Decimal net_per_share = quantity.is_zero() ? Decimal(0) : net / quantity;

  const std::optional<Date> expiry = expiry_day(find_string(leg, "expiry"));
  // Without a readable opening day the leg counts as opened today, so its term becomes the days
  // still left.
  const Date opened = opened_day(find_string(leg, "opened_at")).value_or(today);
  // A known expiry gives at least one day, which keeps the division by the term valid: opened on
  // the 30th and expiring on the 29th is -1, raised to 1. The value 0 is kept for an unknown
  // expiry and switches the annualized figures off.
  const long long term_days = expiry ? std::max<long long>(days_between(opened, *expiry), 1) : 0;

  Decimal account_shares, account_cost;
  // Adds up the lots of the leg's own account only; shares of the same ticker held in another
  // account must not change this leg's basis.
  for (const Json& lot : wheel::WheelRecordView(position).share_lots_or_empty()) {
      if (!lot.is_object() || wheel::account_of(lot.get_object()) != account) continue;
      account_shares += lenient(lot.get_object(), "quantity");
      account_cost += lenient(lot.get_object(), "cost_total");
    }

  Decimal denominator;
  std::optional<Decimal> break_even;
  if (put) {
    denominator = strike * quantity;
    break_even = strike - net_per_share;
  } else {
    // The average covers all lots of the account, and the denominator takes just the shares this
    // leg covers. With 200 shares costing 9000 the average is 45, so one contract of 100 has a
    // denominator of 4500. Without shares the average is 0 and the break-even stays empty.
    const Decimal average = account_shares.is_zero() ? Decimal(0) : account_cost / account_shares;
    denominator = average * quantity;
    if (!average.is_zero()) break_even = average - net_per_share;
  }

  // The optionals stay empty without a mark and are written as null, while the fees start at zero
  // and are written as amounts, because the sums below use them either way.
  std::optional<Decimal> intrinsic, time_value, unrealized;
  Decimal close_fees, assignment_fees, sale_fees;
  if (mark != nullptr) {
    const wheel::ManualMarkView view(*mark);
    const Decimal underlying = view.underlying_price();
    intrinsic = std::max(Decimal(0), put ? strike - underlying : underlying - strike);
    // Can be negative when the entered option mark lies below intrinsic value; it is not raised to
    // 0.
    time_value = view.option_mark() - *intrinsic;
    close_fees = view.estimated_close_fees();
    assignment_fees = view.estimated_assignment_fees();
    sale_fees = view.estimated_sale_fees();
    // The credit is a total for the leg and the mark is per share, hence the multiplication by
    // quantity. The leg was sold, so a falling mark raises this figure.
    unrealized = net - view.option_mark() * quantity - close_fees;
  }

  const Decimal obligation = strike * quantity;
  const Decimal cost_removed = type == "call" ? denominator : Decimal(0);

  JsonObject ret;
  ret["numerator"] = money_figure(net);
  ret["numerator_definition"] = NUMERATOR_DEFINITION;
  ret["denominator"] = money_figure(denominator);
  ret["denominator_definition"] =
      put ? "Gross strike assignment obligation for " + count_text(contracts) + " contract(s)."
          : "Raw recorded cost of the covered shares in account " + account + ".";
  ret["term_days"] = term_days;
  ret["term_definition"] = TERM_DEFINITION;
  std::optional<Decimal> simple;
  // A zero or negative denominator leaves the return empty instead of dividing by it.
  if (denominator.sign() > 0) simple = net / denominator;
  ret["simple_return"] = ratio_json(simple);
  ret["simple_return_definition"] = SIMPLE_RETURN_LEG_DEFINITION;
  if (simple && term_days > 0) {
    const Decimal days(term_days);
    // Two places for display only. For 90 days, 365 / 90 is written as 4.06, while the return
    // below uses the exact days: 0.02 * 365 / 90 is 0.081111, not the 0.0812 that 4.06 would give.
    const std::string repetitions = fixed_text(Decimal(365) / days, 2);
    ret["annualized_return"] = ratio_figure(*simple * Decimal(365) / days);
    ret["annualized_is_hypothetical"] = true;
    ret["annualized_term_repetitions"] = repetitions;
    ret["annualized_disclosure"] = annualized_disclosure(term_days, repetitions);
  } else {
    // Both branches write the same four keys, so a reader finds them whether or not there is a
    // rate.
    ret["annualized_return"] = nullptr;
    ret["annualized_is_hypothetical"] = false;
    ret["annualized_term_repetitions"] = nullptr;
    ret["annualized_disclosure"] = NO_ANNUALIZED_DISCLOSURE;
  }
  ret["formula"] = RETURN_FORMULA;

  JsonObject fee_impact;
  fee_impact["opening_fees"] = money_figure(opening_fees);
  fee_impact["estimated_close_fees"] = money_figure(close_fees);
  fee_impact["opening_plus_estimated_close"] = money_figure(opening_fees + close_fees);

  JsonObject assignment;
  assignment["applicable"] = put;
  assignment["shares_received"] = put ? whole_json(quantity) : Json(0);
  assignment["gross_cash_obligation"] = money_figure(obligation);
  assignment["estimated_assignment_fees"] = money_figure(assignment_fees);
  // The opening credit is not taken off this basis; it is reported on its own as
  // option_pnl_realized, so subtracting it here would count it twice.
  assignment["raw_basis_per_share"] =
      quantity.is_zero() ? Json(nullptr) : Json(money_figure((obligation + assignment_fees) / quantity));
  assignment["option_pnl_realized"] = money_figure(net);

  JsonObject called;
  called["applicable"] = type == "call";
  called["shares_sold"] = type == "call" ? whole_json(quantity) : Json(0);
  called["gross_stock_proceeds"] = money_figure(obligation);
  called["raw_cost_removed"] = money_figure(cost_removed);
  called["estimated_sale_fees"] = money_figure(sale_fees);
  // For a call with strike 45 on 100 shares costing 4000 and no sale fees, this is 4500 - 4000 =
  // 500.
  called["realized_stock_pnl"] = money_figure(obligation - cost_removed - sale_fees);
  called["option_pnl_realized"] = money_figure(net);

  JsonObject provenance;
  JsonObject ledger;
  ledger["record_id"] = text_or_null(position, "record_id");
  ledger["option_id"] = text_or_null(leg, "id");
  ledger["definition"] = LEDGER_LEG_DEFINITION;
  provenance["ledger"] = std::move(ledger);
  if (mark != nullptr) {
    JsonObject source;
    source["marked_at"] = text_or_null(*mark, "marked_at");
    source["source"] = "manual";
    source["network_used"] = false;
    provenance["manual_mark"] = std::move(source);
  } else {
    provenance["manual_mark"] = nullptr;
  }

  JsonObject out;
  out["ticker"] = ticker;
  out["account_id"] = account;
  out["option_id"] = text_or_null(leg, "id");
  out["leg_group_id"] = text_or_null(leg, "leg_group_id");
  out["type"] = text_or_null(leg, "type");
  out["strike"] = money_figure(strike);
  out["contracts"] = whole_json(contracts);
  out["multiplier"] = whole_json(multiplier);
  out["quantity"] = whole_json(quantity);
  out["opened_at"] = text_or_null(leg, "opened_at");
  out["expiry"] = text_or_null(leg, "expiry");
  // Counted from today rather than the opening day and, unlike term_days, without a floor.
  out["dte"] = expiry ? Json(days_between(today, *expiry)) : Json(nullptr);
  out["gross_opening_credit"] = money_figure(credit);
  out["net_opening_credit"] = money_figure(net);
  out["break_even_at_expiry"] = money_json(break_even);
  out["return_context"] = std::move(ret);
  out["manual_mark"] = mark != nullptr ? Json(*mark) : Json(nullptr);
  out["intrinsic_value_per_share"] = money_json(intrinsic);
  out["time_value_per_share"] = money_json(time_value);
  out["open_unrealized_option_pnl"] = money_json(unrealized);
  out["fee_impact"] = std::move(fee_impact);
  out["assignment_consequence"] = std::move(assignment);
  out["called_away_consequence"] = std::move(called);
  JsonArray missing;
  if (mark == nullptr) missing.emplace_back(MISSING_MARK_TEXT);
  out["missing_inputs"] = std::move(missing);
  out["provenance"] = std::move(provenance);
  return out;
}

}  // namespace

Json build_option_income_context(std::optional<std::string_view> ticker_filter,
                                 std::optional<std::string_view> account_filter, const platform::Env& env) {
  std::optional<std::string> ticker;
  // Comes before the clock and the stores, so a bad ticker is refused without reading them.
  if (ticker_filter) ticker = app::normalize_ticker(*ticker_filter);
  const Date today = app::local_today(*env.clock);

  const auto status = wheel::all_positions_status(false, env);
  const Json marks_store = wheel::read_manual_marks(env);
  const LegMarks marks(marks_store);

  // The pairs point into the status held above, which therefore has to stay alive until the last
  // leg is built.
  std::vector<std::pair<std::string, const JsonObject*>> positions;
  for (const auto& item : *status)
    if (item.value().is_object()) positions.emplace_back(item.ticker, &item.value().get_object());
  // Compares the ticker text alone; letting the pointers take part would make the order depend on
  // addresses.
  std::sort(positions.begin(), positions.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  JsonArray legs;
  for (const auto& [key, position] : positions) {
    // The ticker stored in the position wins over the status key, and this one name serves the
    // filter, the mark lookup and the output.
    const std::string name = std::string(find_string(*position, "ticker").value_or(key));
    if (ticker && name != *ticker) continue;
    for (const Json& leg : wheel::WheelRecordView(*position).open_options_or_empty()) {
      if (!leg.is_object()) continue;
      if (account_filter && wheel::account_of(leg.get_object()) != *account_filter) continue;
      const auto option_id = find_string(leg.get_object(), "id");
      // A leg without an id cannot be matched to a mark and is reported as unmarked.
      const JsonObject* mark = option_id ? marks.find(name, *option_id) : nullptr;
      legs.emplace_back(income_leg(name, *position, leg.get_object(), mark, today));
    }
  }

  JsonObject filters;
  // Echoes the filter after normalising, so "brk" comes back as "BRK"; the account comes back as
  // it was given.
  filters["ticker"] = ticker ? Json(*ticker) : Json(nullptr);
  filters["account_id"] = account_filter ? Json(std::string(*account_filter)) : Json(nullptr);
  JsonObject market;
  market["live_option_chains_available"] = false;
  market["manual_marks_supported"] = true;
  market["disclosure"] = MARKET_DATA_DISCLOSURE;

  JsonObject out;
  out["schema_version"] = OPTION_INCOME_SCHEMA_VERSION;
  out["as_of_date"] = iso_date(today);
  out["filters"] = std::move(filters);
  out["legs"] = std::move(legs);
  out["definitions"] = definitions();
  out["market_data"] = std::move(market);
  out["recommendation"] = nullptr;
  return out;
}

}  // namespace marrowkit::portfolio
