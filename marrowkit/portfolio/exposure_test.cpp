/*
 * Checks the snapshot that build_exposure_snapshot makes from small books written as JSON text.
 * Each test parses a book, builds the snapshot and compares its figures as exact strings, so the
 * number of decimals is tested along with the value. The cases run from one marked short put,
 * through the same put without its mark, to a mixed book with partly covered calls, and end with
 * zero, empty and refused input. The tests share only book_of and kMarkedPut and keep no state
 * between them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/portfolio/book.h"
#include "tests/support/wheel_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::portfolio {
namespace {

using testing::refusal;

// Wraps a JSON array of positions in a book with a fixed date, so a test spells out only its
// positions. Malformed text throws here, before a snapshot is built.
Json book_of(std::string_view positions) {
  return parse_json_or_throw(R"({"as_of_date": "2026-07-01", "positions": )" + std::string(positions) + "}");
}

// The ticker is lower case on purpose: the first test expects it back as "ACME". The second test
// reuses this put and blanks its mark.
constexpr std::string_view kMarkedPut = R"({"id": "p1", "kind": "option", "ticker": "acme", "option_type": "put",
    "position_side": "short", "contracts": "1", "multiplier": "100", "strike": "50", "expiry": "2026-07-17",
    "underlying_price": "52", "option_mark": "2.00", "implied_volatility": null, "sector": "Technology",
    "asset_class": "option", "mark_source": "manual", "mark_timestamp": "2026-07-01"})";

// One short contract at 2.00 with multiplier 100 is worth -200.00, which gives gross 200.00 and
// net -200.00. Assignment would cost 50 x 100 x 1 = 5000.00, reported beside those sums and not
// inside them.
TEST(ExposureSnapshot, MarkedShortPut) {
  const Json book = book_of("[" + std::string(kMarkedPut) + "]");
  // A copy taken before the call, to show that building the snapshot leaves the caller's book
  // unchanged.
  const Json before = book;
  const Json snapshot = build_exposure_snapshot(book);
  EXPECT_EQ(book, before);
  EXPECT_EQ(snapshot.at("summary"), parse_json_or_throw(R"({"gross_exposure": "200.00", "net_exposure": "-200.00",
      "assignment_obligation": "5000.00", "covered_share_exposure": "0.00", "valued_positions": 1, "unvalued_positions": 0})"));
  const JsonArray& rows = snapshot.at("rows").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("value"), "-200.00");
  EXPECT_EQ(rows[0].at("ticker"), "ACME");
  EXPECT_TRUE(rows[0].at("estimate").as_bool());
  EXPECT_EQ(rows[0].at("source"), "manual");
  // The obligation gets its own row after the position's row. Its included_in_gross_net flag is
  // false, which is why gross stays at 200.00 and not 5200.00.
  EXPECT_EQ(rows[1], parse_json_or_throw(R"({"row_type": "assignment_obligation", "position_id": "p1",
      "ticker": "ACME", "value": "5000.00", "included_in_gross_net": false})"));
  EXPECT_EQ(snapshot.at("by_asset_class"), parse_json_or_throw(R"([{"asset_class": "option", "gross_exposure": "200.00", "net_exposure": "-200.00"}])"));
  EXPECT_EQ(snapshot.at("concentration").at(0).at("gross_weight"), "1.000000");
  EXPECT_TRUE(snapshot.at("recommendation").is_null());
  // Searches the whole serialized snapshot, so one of these words would be found at whatever depth
  // it appeared, as a key or inside a value.
  for (std::string_view banned : {"value_at_risk", "margin_requirement", "beta_weight"})
    EXPECT_EQ(canonical_text(snapshot).find(banned), std::string::npos);
}

TEST(ExposureSnapshot, UnvaluedPutAddsNoObligation) {
  Json book = book_of("[" + std::string(kMarkedPut) + "]");
  // Only the mark is removed. Strike, contracts and multiplier are still there, so the 5000.00
  // could be computed, yet the summary must show 0.00 and no second row.
  book.as_object()["positions"].as_array()[0].as_object()["option_mark"] = nullptr;
  const Json snapshot = build_exposure_snapshot(book);
  EXPECT_EQ(snapshot.at("summary").at("assignment_obligation"), "0.00");
  EXPECT_EQ(snapshot.at("summary").at("unvalued_positions"), 1);
  EXPECT_EQ(snapshot.at("rows").as_array().size(), 1u);
  EXPECT_EQ(snapshot.at("rows").at(0).at("missing_inputs"), parse_json_or_throw(R"(["option_mark"])"));
  // A position without a value opens no bucket, so the slice is an empty array and not an ACME
  // entry at zero.
  EXPECT_EQ(snapshot.at("by_underlying"), JsonArray());
}

// The calls give neither side nor multiplier, and the expected figures treat them as short with
// 100 shares a contract: c1 is worth -(2 x 100 x 1) = -200.00. A covered_shares row follows each
// call's own row, so the five positions make seven rows.
TEST(ExposureSnapshot, CoveredCallsAndSlices) {
  const Json snapshot = build_exposure_snapshot(book_of(R"([
      {"id": "s1", "kind": "shares", "ticker": "ACME", "quantity": "100", "unit_price": "40", "sector": "Tech", "asset_class": "equity"},
      {"id": "c1", "kind": "option", "ticker": "ACME", "option_type": "call", "contracts": "2", "strike": "45",
       "underlying_price": "42", "option_mark": "1", "sector": "Tech", "asset_class": "option"},
      {"id": "c2", "kind": "option", "ticker": "BOLT", "option_type": "call", "contracts": "1", "strike": "45",
       "option_mark": "4", "sector": "Energy", "asset_class": "option"},
      {"id": "b1", "kind": "shares", "ticker": "BOLT", "quantity": "10", "unit_price": null, "sector": "Energy"},
      {"id": "x1", "kind": "crypto", "ticker": "BTC", "quantity": "0.5", "unit_price": "400", "sector": "Crypto", "asset_class": "equity"}])"));
  const JsonArray& rows = snapshot.at("rows").as_array();
  // Two calls would need 200 shares but only 100 are held, so 100 are covered, valued at the spot
  // price: 100 x 42 = 4200.00. The shares' own unit price of 40 is not used here.
  EXPECT_EQ(rows[2], parse_json_or_throw(R"({"row_type": "covered_shares", "position_id": "c1", "ticker": "ACME",
      "covered_quantity": "100.000000", "value": "4200.00", "included_in_gross_net": false})"));
  // The BOLT shares come after the call in the book and have no price, yet their 10 shares still
  // count as cover.
  EXPECT_EQ(rows[4].at("covered_quantity"), "10.000000");
  EXPECT_TRUE(rows[4].at("value").is_null());  // no spot for BOLT
  EXPECT_EQ(snapshot.at("summary").at("covered_share_exposure"), "4200.00");
  // The input calls this coin "equity"; its kind decides the class instead.
  EXPECT_EQ(rows[6].at("asset_class"), "crypto");
  // 4000 + 200 on ACME, 400 on BTC and BOLT each: equal buckets by key.
  EXPECT_EQ(snapshot.at("by_underlying"), parse_json_or_throw(R"([
      {"ticker": "ACME", "gross_exposure": "4200.00", "net_exposure": "3800.00"},
      {"ticker": "BOLT", "gross_exposure": "400.00", "net_exposure": "-400.00"},
      {"ticker": "BTC", "gross_exposure": "200.00", "net_exposure": "200.00"}])"));
  // ACME has the largest gross and comes first: 4200 / (4200 + 400 + 200) = 0.875.
  EXPECT_EQ(snapshot.at("concentration").at(0).at("gross_weight"), "0.875000");
}

TEST(ExposureSnapshot, ZeroGrossAndRefusals) {
  // The only position is worth 10 x 0 = 0, so the weight would be 0 / 0; it is reported as zero
  // instead.
  const Json zero = build_exposure_snapshot(book_of(R"([{"id": "s", "kind": "shares", "ticker": "Z", "quantity": "10", "unit_price": "0"}])"));
  EXPECT_EQ(zero.at("concentration").at(0).at("gross_weight"), "0.000000");
  const Json empty = build_exposure_snapshot(book_of("[]"));
  EXPECT_EQ(empty.at("summary").at("gross_exposure"), "0.00");
  EXPECT_EQ(empty.at("rows"), JsonArray());

  // Each case pairs a positions array with the field and message its refusal must carry. A missing
  // quantity is refused even when the price is null too, and a boolean does not pass for a number.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {R"([{"id": "b", "kind": "bond"}])", {"kind", std::string(KIND_ERROR)}},
      {R"([{"id": "s", "kind": "shares", "ticker": "A", "unit_price": null}])", {"quantity", "quantity requires a finite numeric value."}},
      {R"([{"id": "s", "kind": "shares", "ticker": "A", "quantity": true, "unit_price": "1"}])", {"quantity", "quantity requires a finite numeric value."}},
      {R"([{"id": "o", "kind": "option", "contracts": "1", "multiplier": "1e999999999", "option_mark": "1"}])",
       {"multiplier", "multiplier requires a finite numeric value."}},
      {R"([{"id": "o", "kind": "option", "contracts": "NaN", "option_mark": "1"}])", {"contracts", "contracts requires a finite numeric value."}},
  };
  // The positions text is printed on failure, since the loop alone would not tell which case
  // broke.
  for (const auto& [positions, expected] : cases)
    EXPECT_EQ(refusal([&] { (void)build_exposure_snapshot(book_of(positions)); }), expected) << positions;
}

}  // namespace
}  // namespace marrowkit::portfolio
