/*
 * Answers what-if questions about a book of positions without changing it. revalue_book prices
 * each position under price, sector and volatility shocks, and price_scenario_curve calls it once
 * per point with a shock on a single ticker. compare_what_if instead edits a copy of the book and
 * sets the exposure snapshots of both side by side. Input that cannot be used is refused by an
 * exception, which ends the whole call, so no partial result is returned.
 */
#include "marrowkit/portfolio/revaluation.h"

#include <algorithm>
#include <cstdint>

#include "marrowkit/app/validation.h"
#include "marrowkit/calc/option_math.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/text.h"
#include "marrowkit/portfolio/book.h"
#include "marrowkit/portfolio/figures.h"
#include "marrowkit/portfolio/reading.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::portfolio {

std::string missing_valuation_message(std::string_view description) {
  return "Position " + std::string(description) + " is missing its current valuation input.";
}
std::string volatility_shift_message(std::string_view ticker) {
  return std::string(ticker) + " requires a manual implied volatility mark before applying a volatility shift.";
}
std::string implied_volatility_message(std::string_view ticker) {
  return std::string(ticker) + " requires a manual implied volatility mark for option revaluation.";
}

namespace {

// A missing date and one that does not parse get the same refusal. Since refuse does not return,
// the day is set at the end.
Date book_date(const JsonObject& book) {
  const auto text = find_string(book, "as_of_date");
  std::optional<Date> day;
  if (text) day = app::parse_iso_date(*text);
  if (!day) refuse("as_of_date", BOOK_DATE_MESSAGE);
  return *day;
}

// The per-share price of an option re-estimated at `days` to expiry.
Decimal option_price(bool call, const Decimal& spot, const Decimal& strike, const Decimal& volatility,
                     std::int64_t days) {
  // At expiry only intrinsic value is left, and the model is not asked to price zero time. A call
  // with spot 104 and strike 100 gives 4; with spot 96 it gives 0.
  if (days <= 0) return std::max(call ? spot - strike : strike - spot, Decimal(0));
  // The model works in doubles, so the decimals are converted on the way in and the price on the
  // way out; callers round the product afterwards.
  const calc::Greeks greeks =
      calc::bs_greeks(spot.to_double(), strike.to_double(), calc::years_to_expiry(static_cast<double>(days)),
                      volatility.to_double(), calc::RISK_FREE_RATE,
                      call ? calc::OptionSide::call : calc::OptionSide::put);
  // A strike at or below zero leaves nothing to price.
  if (!greeks.priced()) refuse("strike", finite_number_message("strike"));
  return Decimal::from_double(greeks.price);
}

}  // namespace

// Walks the positions once, taking the current value as baseline and working out a scenario value
// for each, then sums both. The day defaults to the book's own.
Json revalue_book(const Json& book_value, const Json& shocks_value, std::optional<Date> as_of_date) {
  const JsonObject& book = object_or_empty(book_value);
  const Date base_day = book_date(book);
  const Date day = as_of_date.value_or(base_day);
  // The same day is allowed and matters below: only then can an option keep its current mark.
  if (day < base_day) refuse("as_of_date", SCENARIO_DATE_MESSAGE);
  const JsonObject& shocks = object_or_empty(shocks_value);
  const JsonObject& ticker_shocks = object_or_empty(shocks, "ticker_shocks");
  const JsonObject& sector_shocks = object_or_empty(shocks, "sector_shocks");
  const JsonObject& volatility_shifts = object_or_empty(shocks, "volatility_shifts");

  Decimal baseline_total, scenario_total;
  bool any_estimate = false;
  JsonArray rows;
  for (const Json& item : find_list_or_empty(book, "positions")) {
    if (!item.is_object()) refuse("kind", KIND_ERROR);
    const JsonObject& position = item.get_object();
    const std::string_view kind = position_kind(position);
    const std::string id = position_id(position);
    const std::string ticker = position_ticker(position);
    const std::optional<Decimal> current = position_value(position);
    // The baseline is required of every position, even where the scenario value is worked out from
    // other inputs.
    if (!current) refuse("book", missing_valuation_message(position_description(position)));

    Decimal shock;
    // A ticker shock replaces the sector shock and is not added to it. An entry of 0 for the
    // ticker therefore shields it from a sector shock of -0.2.
    if (const Json* entry = ticker_shocks.if_contains(ticker))
      shock = book_number(entry, "ticker_shocks." + ticker);
    else if (const Json* entry = sector_shocks.if_contains(position_sector(position)))
      shock = book_number(entry, "sector_shocks." + position_sector(position));

    Decimal scenario;
    std::string_view method = DIRECT_PRICE_SHOCK;
    bool estimate = false;
    if (kind != KIND_OPTION) {
      // Rounded per position before summing, so the scenario total adds up the same amounts as the
      // rows. For 10 units at 50 and a shock of -0.1 this is 450.
      scenario = money_rounded(position_number(position, "quantity") * position_number(position, "unit_price") *
                               (Decimal(1) + shock));
    } else {
      Decimal shift;
      if (const Json* entry = volatility_shifts.if_contains(ticker)) {
        const auto source = find_string(position, "mark_source");
        // Checked before the shift is read, so listing a ticker here needs a manual volatility
        // even for a shift of 0. A position without any mark_source counts as not manual.
        if (is_blank(position.if_contains("implied_volatility")) || source != MANUAL_SOURCE)
          refuse("volatility_shifts", volatility_shift_message(ticker));
        shift = book_number(entry, "volatility_shifts." + ticker);
      }
      // With nothing changed the mark itself is kept. Pricing it again by the model would show a
      // gain or loss that comes only from the model differing from the mark.
      if (shock.is_zero() && shift.is_zero() && day == base_day) {
        scenario = *current;
        method = UNCHANGED_CURRENT_MARK;
      } else {
        estimate = true;
        // Needed for any estimate, even when the scenario falls on expiry and the price turns out
        // not to use it.
        if (is_blank(position.if_contains("implied_volatility")))
          refuse("implied_volatility",
                 implied_volatility_message(find_string(position, "ticker").value_or("")));
        // The price shock is relative and the volatility shift absolute: a volatility of 0.30 with
        // a shift of 0.05 becomes 0.35, not 0.315.
        const Decimal spot = position_number(position, "underlying_price") * (Decimal(1) + shock);
        const Decimal volatility = position_number(position, "implied_volatility") + shift;
        // A shock of -1 brings the spot to zero, which the model cannot price.
        if (spot.sign() <= 0 || volatility.sign() <= 0) refuse("scenario", POSITIVE_SPOT_IV_MESSAGE);
        const auto expiry_text = find_string(position, "expiry");
        const std::optional<Date> expiry = expiry_text ? app::parse_iso_date(*expiry_text) : std::nullopt;
        if (!expiry) refuse("expiry", OPTION_EXPIRY_MESSAGE);
        // A scenario day after the expiry counts as expiry day, so the option is valued at its
        // intrinsic value for the shocked spot.
        const std::int64_t days = std::max<std::int64_t>(days_between(day, *expiry), 0);
        method = days == 0 ? EXPIRY_INTRINSIC_ESTIMATE : BLACK_SCHOLES_ESTIMATE;
        const bool call = find_string(position, "option_type") == "call";
        const Decimal price = option_price(call, spot, position_number(position, "strike"), volatility, days);
        // The direction carries the sign: with -1, one contract, a multiplier of 100 and a price
        // of 4 the value is -400, so a rising price lowers it.
        scenario = money_rounded(Decimal(option_direction(position)) * position_number(position, "contracts") *
                                 position_number(position, "multiplier", Decimal(100)) * price);
      }
    }
    // Once one row is an estimate, the whole result is labelled as one.
    any_estimate = any_estimate || estimate;
    baseline_total += *current;
    scenario_total += scenario;

    JsonObject row;
    row["position_id"] = id;
    row["ticker"] = ticker;
    row["kind"] = kind;
    row["baseline_value"] = money_figure(*current);
    row["scenario_value"] = money_figure(scenario);
    row["pnl"] = money_figure(money_rounded(scenario - *current));
    row["applied_price_shock"] = ratio_figure(shock);
    row["valuation_method"] = method;
    row["estimate"] = estimate;
    row["iv_source"] = estimate ? Json(MANUAL_SOURCE) : Json(nullptr);
    const Json* mark_time = position.if_contains("mark_timestamp");
    // The mark's time is given only where its volatility went into an estimate, and is null when
    // the position records none.
    row["iv_timestamp"] = estimate && mark_time != nullptr ? *mark_time : Json(nullptr);
    rows.emplace_back(std::move(row));
  }

  JsonObject out;
  out["schema_version"] = REVALUATION_SCHEMA_VERSION;
  out["book_as_of_date"] = iso_date(base_day);
  out["scenario_as_of_date"] = iso_date(day);
  out["baseline_value"] = money_figure(baseline_total);
  out["scenario_value"] = money_figure(scenario_total);
  out["pnl"] = money_figure(scenario_total - baseline_total);
  out["estimate"] = any_estimate;
  out["positions"] = std::move(rows);
  out["recommendation"] = nullptr;
  out["disclosure"] = REVALUATION_DISCLOSURE;
  return out;
}

// Applies the mutations in list order to a copy, so each one sees the effect of those before it,
// then compares exposures. The caller's book stays as it was even when a later mutation is
// refused.
Json compare_what_if(const Json& book_value, const Json& mutations_value) {
  Json changed = book_value.is_object() ? book_value : Json(JsonObject());
  JsonObject& copy = changed.as_object();
  // Puts an empty list where there is none, so that the as_array below does not throw.
  if (const Json* listed = copy.if_contains("positions"); listed == nullptr || !listed->is_array())
    copy["positions"] = JsonArray();
  JsonArray& positions = copy["positions"].as_array();
  const JsonArray none;
  const JsonArray& mutations = mutations_value.is_array() ? mutations_value.get_array() : none;

  for (const Json& item : mutations) {
    const JsonObject& mutation = object_or_empty(item);
    const auto operation = find_string(mutation, "operation");
    if (operation == "add") {
      const Json* position = mutation.if_contains("position");
      if (position == nullptr || !position->is_object() || position_id(position->get_object()).empty())
        refuse("position", ADD_ID_MESSAGE);
      const std::string id = position_id(position->get_object());
      // Checked against the list as it now stands, so an id closed by an earlier mutation can be
      // added again.
      for (const Json& existing : positions)
        if (existing.is_object() && position_id(existing.get_object()) == id) refuse("position_id", UNIQUE_ID_MESSAGE);
      positions.push_back(*position);
      continue;
    }
    // Wrapped as an object with an "id" so that position_id reads the wanted id by the same rules
    // as those in the book.
    JsonObject target_holder;
    if (const Json* wanted = mutation.if_contains("position_id")) target_holder["id"] = *wanted;
    const std::string wanted_id = position_id(target_holder);
    auto target = std::find_if(positions.begin(), positions.end(), [&](const Json& p) {
      return p.is_object() && position_id(p.get_object()) == wanted_id;
    });
    // The second test keeps a mutation without position_id from matching a position that has no id
    // either. The target is checked before the operation, so an unknown operation on an unknown id
    // is refused for the id.
    if (target == positions.end() || !target_holder.contains("id")) refuse("position_id", TARGET_NOT_FOUND_MESSAGE);
    if (operation == "close") {
      // Erasing invalidates the iterator, which is why each mutation searches again.
      positions.erase(target);
    } else if (operation == "reduce" || operation == "increase") {
      JsonObject& position = target->as_object();
      const std::string_view field = position_kind(position) == KIND_OPTION ? "contracts" : "quantity";
      const Decimal amount = book_number(mutation.if_contains("quantity"), "quantity");
      // The amount is always positive; the operation alone decides the direction.
      if (amount.sign() <= 0) refuse("quantity", QUANTITY_POSITIVE_MESSAGE);
      const Decimal current = position_number(position, field);
      const Decimal after = operation == "reduce" ? current - amount : current + amount;
      // Reducing 10 by 10 is refused: taking a position to nothing is the job of "close".
      if (after.sign() <= 0) refuse("quantity", REDUCE_LEAVES_MESSAGE);
      // Written as a ratio because a quantity may have more than two decimals; as money, 0.125
      // would become 0.13.
      position[field] = ratio_figure(after);
    } else {
      refuse("operation", OPERATION_MESSAGE);
    }
  }

  const Json actual = build_exposure_snapshot(book_value);
  const Json hypothetical = build_exposure_snapshot(changed);
  JsonObject deltas;
  for (std::string_view key : {"gross_exposure", "net_exposure", "assignment_obligation", "covered_share_exposure"}) {
    // Read back from the written summaries, so each delta equals the difference between the two
    // figures shown.
    const Decimal before = Decimal::parse(std::string_view(actual.at("summary").at(key).as_string()));
    const Decimal after = Decimal::parse(std::string_view(hypothetical.at("summary").at(key).as_string()));
    deltas[key] = money_figure(after - before);
  }
  JsonObject out;
  out["actual"] = actual;
  out["hypothetical"] = hypothetical;
  out["deltas"] = std::move(deltas);
  out["persisted"] = false;
  out["recommendation"] = nullptr;
  return out;
}

// Samples the profit and loss of the whole book at evenly spaced shocks to one ticker, both ends
// included. Positions in other tickers get no shock but still count in each point's totals.
Json price_scenario_curve(const Json& book, std::string_view ticker_input, const Json& start_return,
                          const Json& end_return, const Json& steps_value, std::optional<Date> as_of_date) {
  Decimal steps_decimal;
  // The tests run left to right, so the number is looked at only once it has been read. They also
  // make sure that the integer conversion below has a value and that steps - 1 is at least 1.
  if (steps_value.is_bool() || app::read_json_decimal(steps_value, steps_decimal) != Decimal::ParseStatus::ok ||
      !steps_decimal.is_integer() || steps_decimal < Decimal(2) || steps_decimal > Decimal(101))
    refuse("steps", STEPS_MESSAGE);
  const std::int64_t steps = *steps_decimal.to_int64();
  const Decimal start = book_number(&start_return, "start_return");
  const Decimal end = book_number(&end_return, "end_return");
  if (start >= end) refuse("range", RANGE_MESSAGE);
  // revalue_book looks the shock up by position_ticker, so this text has to equal it; if no
  // position matches, every point has the same value.
  const std::string ticker = ascii_upper(ticker_input);
  // There is one gap fewer than points: from -0.2 to 0.2 in 5 steps the interval is 0.1.
  const Decimal interval = (end - start) / Decimal(static_cast<long long>(steps - 1));

  JsonArray points;
  std::optional<std::string> day;
  for (std::int64_t index = 0; index < steps; ++index) {
    // Worked out from the index rather than by adding up, so division remainders do not pile up.
    // From 0 to 1 in 4 steps the last point is three times 0.333..., which rounds back to 1. The
    // same rounded shock is applied and reported.
    const Decimal shock = ratio_rounded(start + interval * Decimal(static_cast<long long>(index)));
    JsonObject ticker_shocks;
    ticker_shocks[ticker] = ratio_figure(shock);
    JsonObject shocks;
    shocks["ticker_shocks"] = std::move(ticker_shocks);
    const Json revaluation = revalue_book(book, shocks, as_of_date);
    // The day is the same for every point, so the first answer is kept; with at least two steps it
    // is set by the time it is read.
    if (!day) day = std::string(revaluation.at("scenario_as_of_date").as_string());
    JsonObject point;
    point["shock"] = ratio_figure(shock);
    point["pnl"] = revaluation.at("pnl");
    point["scenario_value"] = revaluation.at("scenario_value");
    point["estimate"] = revaluation.at("estimate");
    points.emplace_back(std::move(point));
  }
  JsonObject out;
  out["ticker"] = ticker;
  out["as_of_date"] = *day;
  out["points"] = std::move(points);
  out["recommendation"] = nullptr;
  return out;
}

}  // namespace marrowkit::portfolio
