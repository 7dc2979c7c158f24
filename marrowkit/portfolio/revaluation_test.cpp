/*
 * Checks the revaluation, what-if and price curve functions against one small fixture whose
 * figures can be worked out by hand. Each test builds a fresh book, runs it through the function
 * under test and compares the text of the figures in the answer, so a change in rounding or in the
 * number of decimals fails here too. Refusals are caught by a helper that gives back the field and
 * the sentence as a pair. The two dates decide which path the option takes: on the book date an
 * unshocked option keeps its mark, a day later it is estimated again.
 */
#include "marrowkit/portfolio/revaluation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/app/validation.h"
#include "tests/support/wheel_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::portfolio {
namespace {

using testing::refusal;

// Equal to the `as_of_date` inside the fixture. The two must change together, or the tests that
// expect an unchanged mark would get an estimate.
const Date kBookDay = *app::parse_iso_date("2026-07-01");
const Date kNextDay = *app::parse_iso_date("2026-07-02");

// 100 ACME shares at 50, a short ACME put with a manual mark and IV, and a coin.
Json book() {
  // The order of the positions matters, since the tests address rows by index: 0 is the shares, 1
  // the put, 2 the coin. The put's ticker is in lower case, which lets the shock tests prove that
  // "ACME" still reaches it.
  return parse_json_or_throw(R"({"as_of_date": "2026-07-01", "positions": [
      {"id": "s1", "kind": "shares", "ticker": "ACME", "quantity": "100", "unit_price": "50", "sector": "Technology"},
      {"id": "p1", "kind": "option", "ticker": "acme", "option_type": "put", "position_side": "short",
       "contracts": "1", "multiplier": "100", "strike": "50", "expiry": "2026-07-17", "underlying_price": "52",
       "option_mark": "0.50", "implied_volatility": "0.3", "sector": "Technology", "asset_class": "option",
       "mark_source": "manual", "mark_timestamp": "2026-07-01T15:00:00Z"},
      {"id": "x1", "kind": "crypto", "ticker": "BTC", "quantity": "0.5", "unit_price": "60000", "sector": "Crypto"}]})");
}

Json shocks(std::string_view text) { return parse_json_or_throw(text); }

// The reference points into `revaluation`, so the argument has to be a named value that outlives
// every use of the row.
const JsonObject& row(const Json& revaluation, std::size_t index) {
  return revaluation.at("positions").at(index).as_object();
}

TEST(RevalueBook, NothingMovesOnTheBookDate) {
  const Json result = revalue_book(book(), JsonObject(), kBookDay);
  EXPECT_EQ(result.at("baseline_value"), "34950.00");  // 5000 − 50 + 30000
  EXPECT_EQ(result.at("pnl"), "0.00");
  // The put kept its mark, so no model price entered the answer and the flag stays down. For the
  // same reason `iv_source` below is null although the position carries a manual volatility.
  EXPECT_FALSE(result.at("estimate").as_bool());
  EXPECT_EQ(row(result, 1).at("valuation_method"), "unchanged_current_mark");
  EXPECT_TRUE(row(result, 1).at("iv_source").is_null());
  EXPECT_EQ(row(result, 0).at("valuation_method"), "direct_price_shock");
  EXPECT_EQ(result.at("disclosure"), Json(REVALUATION_DISCLOSURE));
}

TEST(RevalueBook, ShareShocksAndTheirPrecedence) {
  // The Technology shock of -0.5 would give 2500.00 for the shares; the ticker shock of -0.10 wins
  // and gives 5000 × 0.9 = 4500.00. One shock is text and the other a number, so both forms are
  // read.
  const Json result = revalue_book(
      book(), shocks(R"({"ticker_shocks": {"ACME": "-0.10", "BTC": 0.5}, "sector_shocks": {"Technology": "-0.5"}})"),
      kBookDay);
  EXPECT_EQ(row(result, 0).at("scenario_value"), "4500.00");
  EXPECT_EQ(row(result, 0).at("pnl"), "-500.00");
  EXPECT_EQ(row(result, 0).at("applied_price_shock"), "-0.100000");
  EXPECT_EQ(row(result, 2).at("scenario_value"), "45000.00");
  // The sector shock moves only what has no ticker shock; "acme" upper-cases to ACME.
  EXPECT_EQ(row(result, 1).at("applied_price_shock"), "-0.100000");
  // A shock of -1 is accepted for a coin and leaves it worth zero, while the refusal table shows
  // the same shock refused once it brings an option's spot to zero.
  const Json wiped = revalue_book(book(), shocks(R"({"ticker_shocks": {"BTC": "-1"}})"), kBookDay);
  EXPECT_EQ(row(wiped, 2).at("scenario_value"), "0.00");
}

TEST(RevalueBook, OptionsAreReEstimatedThroughTheShortestDecimal) {
  // Without a shock, the later date alone is enough to have the put valued again.
  const Json next = revalue_book(book(), JsonObject(), kNextDay);
  EXPECT_TRUE(next.at("estimate").as_bool());
  const JsonObject& put = row(next, 1);
  EXPECT_EQ(put.at("valuation_method"), "black_scholes_estimate");
  // Black-Scholes put of 52 / 50, 15 days, 30 % volatility, 4.2 %: 0.46294816071566025 a share.
  EXPECT_EQ(put.at("scenario_value"), "-46.29");
  // A gain for the short side: the position went from -50.00 to -46.29, a difference of 3.71.
  EXPECT_EQ(put.at("pnl"), "3.71");
  EXPECT_EQ(put.at("iv_source"), "manual");
  EXPECT_EQ(put.at("iv_timestamp"), "2026-07-01T15:00:00Z");
  // The spot becomes 52 × 0.9 = 46.80, below the strike of 50, so the liability grows to 333.22.
  const Json shocked = revalue_book(book(), shocks(R"({"ticker_shocks": {"ACME": "-0.1"}})"), kNextDay);
  EXPECT_EQ(row(shocked, 1).at("scenario_value"), "-333.22");

  // At expiry with the spot below the strike: intrinsic value.
  const Json expiry = revalue_book(book(), shocks(R"({"ticker_shocks": {"ACME": "-0.2"}})"),
                                   *app::parse_iso_date("2026-07-20"));
  // The scenario date of 20 July lies past the expiry of 17 July, so this covers the days after
  // expiry; the spot is 52 × 0.8 = 41.60.
  EXPECT_EQ(row(expiry, 1).at("valuation_method"), "expiry_intrinsic_estimate");
  EXPECT_EQ(row(expiry, 1).at("scenario_value"), "-840.00");  // (50 − 41.60) × 100
}

TEST(RevalueBook, RefusalTable) {
  struct Case {
    std::string name;
    std::function<Json()> make_book;
    std::string shocks;
    Date day;
    std::string field, message;
  };
  // Gives back a maker of books in which one field of the put is null; the key stays present. The
  // key is kept as a view, which holds because the cases pass string literals.
  const auto without = [](std::string_view key) {
    return [key] {
      Json b = book();
      b.as_object()["positions"].as_array()[1].as_object()[key] = nullptr;
      return b;
    };
  };
  // The day of a case is part of its setup. The missing volatility and the bad expiry use the next
  // day with no shocks, because only an estimate needs those fields; on the book day the mark
  // would stand. The volatility case adds its shift to the mark: 0.3 - 0.3 = 0, which is refused
  // because zero is not positive.
  const std::vector<Case> cases = {
      {"no iv to re-estimate", without("implied_volatility"), "{}", kNextDay, "implied_volatility",
       implied_volatility_message("acme")},
      {"shift without iv", without("implied_volatility"), R"({"volatility_shifts": {"ACME": 0.05}})", kBookDay,
       "volatility_shifts", volatility_shift_message("ACME")},
      {"shift without manual source", without("mark_source"), R"({"volatility_shifts": {"ACME": 0.05}})", kBookDay,
       "volatility_shifts", volatility_shift_message("ACME")},
      {"spot to zero", book, R"({"ticker_shocks": {"ACME": -1}})", kBookDay, "scenario",
       std::string(POSITIVE_SPOT_IV_MESSAGE)},
      {"volatility to zero", book, R"({"volatility_shifts": {"ACME": "-0.3"}})", kBookDay, "scenario",
       std::string(POSITIVE_SPOT_IV_MESSAGE)},
      {"bad expiry", [] { Json b = book(); b.as_object()["positions"].as_array()[1].as_object()["expiry"] = "soon"; return b; },
       "{}", kNextDay, "expiry", std::string(OPTION_EXPIRY_MESSAGE)},
      {"unpriced position", without("option_mark"), "{}", kBookDay, "book", "Position ACME 50 put expiring 2026-07-17 is missing its current valuation input."},
      {"unreadable shock", book, R"({"sector_shocks": {"Crypto": "x"}})", kBookDay, "sector_shocks.Crypto",
       "sector_shocks.Crypto requires a finite numeric value."},
      {"date before the book", book, "{}", *app::parse_iso_date("2026-06-30"), "as_of_date",
       std::string(SCENARIO_DATE_MESSAGE)},
      {"book without a date", [] { Json b = book(); b.as_object()["as_of_date"] = "July"; return b; }, "{}", kBookDay,
       "as_of_date", std::string(BOOK_DATE_MESSAGE)},
  };
  // Field and sentence are compared as one pair, and the case name is printed on failure because
  // all the cases share this one assertion.
  for (const Case& c : cases)
    EXPECT_EQ(refusal([&] { (void)revalue_book(c.make_book(), shocks(c.shocks), c.day); }),
              std::make_pair(c.field, c.message))
        << c.name;
}

TEST(CompareWhatIf, ASequenceOnACopy) {
  const Json original = book();
  const Json mutations = parse_json_or_throw(R"([
      {"operation": "reduce", "position_id": "s1", "quantity": 25},
      {"operation": "reduce", "position_id": "x1", "quantity": "0.1"},
      {"operation": "close", "position_id": "p1"},
      {"operation": "add", "position": {"id": "p1", "kind": "option", "ticker": "ACME", "option_type": "put",
        "contracts": "2", "strike": "40", "option_mark": "1"}},
      {"operation": "increase", "position_id": "p1", "quantity": 1}])");
  // The steps build on each other: `p1` has to be closed before the add can use its ID again, and
  // the increase then acts on the new put. That put ends at 3 contracts × 100 × 1 = 300 of
  // exposure and 3 × 100 × 40 = 12000 of obligation, the multiplier being left to its default.
  const Json comparison = compare_what_if(original, mutations);
  // Guards the promise that the mutations work on a copy.
  EXPECT_EQ(original, book());
  const JsonArray& rows = comparison.at("hypothetical").at("rows").as_array();
  EXPECT_EQ(comparison.at("deltas").at("gross_exposure"), "-7000.00");  // −1250 − 6000 − 50 + 300
  EXPECT_EQ(comparison.at("deltas").at("assignment_obligation"), "7000.00");   // 12000 − 5000
  EXPECT_EQ(rows[0].at("value"), "3750.00");
  EXPECT_FALSE(comparison.at("persisted").as_bool());
  EXPECT_TRUE(comparison.at("recommendation").is_null());

  const auto refused = [&](std::string_view list) {
    return refusal([&] { (void)compare_what_if(original, parse_json_or_throw(list)); });
  };
  // Taking 100 from 100 would leave zero, which has to be asked for as a close.
  EXPECT_EQ(refused(R"([{"operation": "reduce", "position_id": "s1", "quantity": 100}])").second, REDUCE_LEAVES_MESSAGE);
  EXPECT_EQ(refused(R"([{"operation": "reduce", "position_id": "s1", "quantity": 0}])").second, QUANTITY_POSITIVE_MESSAGE);
  // The target is looked up before the operation is judged: an unknown operation on an unknown ID
  // reports the missing target, and the next case reaches the operation sentence because `s1`
  // exists.
  EXPECT_EQ(refused(R"([{"operation": "explode", "position_id": "nope"}])").second, TARGET_NOT_FOUND_MESSAGE);
  EXPECT_EQ(refused(R"([{"operation": "explode", "position_id": "s1"}])").second, OPERATION_MESSAGE);
  EXPECT_EQ(refused(R"([{"operation": "add", "position": {"id": "s1", "kind": "shares"}}])").second, UNIQUE_ID_MESSAGE);
  EXPECT_EQ(refused(R"([{"operation": "add", "position": {"kind": "shares"}}])").second, ADD_ID_MESSAGE);
  const Json reduced = compare_what_if(original, parse_json_or_throw(R"([{"operation": "reduce", "position_id": "s1", "quantity": 25}])"));
  EXPECT_EQ(reduced.at("deltas").at("gross_exposure"), "-1250.00");
}

TEST(PriceScenarioCurve, SeriesAndStepLimits) {
  // Thirteen points span twelve gaps, so the step is 0.60 / 12 = 0.05. Point 1 is -0.25 and point
  // 6 is exactly zero, where on the book date the put keeps its mark and the estimate flag stays
  // down.
  const Json curve = price_scenario_curve(book(), "acme", "-0.30", "0.30", 13, kBookDay);
  EXPECT_EQ(curve.at("ticker"), "ACME");
  const JsonArray& points = curve.at("points").as_array();
  ASSERT_EQ(points.size(), 13u);
  EXPECT_EQ(points[0].at("shock"), "-0.300000");
  EXPECT_EQ(points[1].at("shock"), "-0.250000");
  EXPECT_EQ(points[12].at("shock"), "0.300000");
  EXPECT_EQ(points[6].at("pnl"), "0.00");
  EXPECT_FALSE(points[6].at("estimate").as_bool());
  EXPECT_TRUE(points[0].at("estimate").as_bool());

  // Two is the lowest accepted count and gives just the two ends. At -1 the coin's 30000 is gone
  // from 34950, which leaves 4950.00.
  const Json two = price_scenario_curve(book(), "BTC", -1, 1, 2, kBookDay);
  EXPECT_EQ(two.at("points").at(0).at("scenario_value"), "4950.00");
  // The highest accepted count: 100 gaps of 0.01, with the last point landing on the end itself.
  const Json fine = price_scenario_curve(book(), "BTC", "-0.5", "0.5", 101, kBookDay);
  EXPECT_EQ(fine.at("points").at(1).at("shock"), "-0.490000");
  EXPECT_EQ(fine.at("points").at(100).at("shock"), "0.500000");
  // One below and one above the limits, then a fraction and a boolean, neither of which passes as
  // a count.
  for (const Json& steps : {Json(1), Json(102), Json("2.5"), Json(true)})
    EXPECT_EQ(refusal([&] { (void)price_scenario_curve(book(), "BTC", -1, 1, steps, kBookDay); }).second, STEPS_MESSAGE);
  // Equal ends are refused as well, since the start has to lie strictly below the end.
  EXPECT_EQ(refusal([] { (void)price_scenario_curve(book(), "BTC", 0.3, 0.3, 5, kBookDay); }).first, "range");
}

}  // namespace
}  // namespace marrowkit::portfolio
