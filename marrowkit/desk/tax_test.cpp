/*
 * Runs hand-built ledgers through build_tax_export and compares the resulting cells as text, with
 * two tests going on to the CSV. The two event builders make the stored events for called-away
 * shares and for coins, and the fixture's export_of hands them over in place of stored data. The
 * row and cell readers then pick the values to compare. Expected figures are worked out by hand,
 * so a change to rounding, cost splitting or holding-period rules shows up as a different literal.
 */
#include "marrowkit/desk/tax.h"

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "tests/support/independent_readers.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::desk {
namespace {

// Builds one sale of shares that draws on several lots. Each allocation is tied to its acquisition
// day only through the lot id, which must match an entry in the share_lots of the `before` state.
// The option result is the same before and after, so the event brings no option gain of its own.
JsonObject call_away(std::string_view id, std::string_view date, std::vector<std::pair<std::string, std::string>> lots,
                     std::string_view fees) {
  JsonArray allocations, stored_lots;
  int i = 0;
  for (const auto& [acquired, quantity] : lots) {
    // Ids are numbered by position, so two lots with the same day and quantity still stay
    // distinct.
    const std::string lot_id = "lot" + std::to_string(i++);
    allocations.emplace_back(JsonObject{{"lot_id", lot_id}, {"quantity", quantity}, {"cost_removed", "1000"}});
    stored_lots.emplace_back(JsonObject{{"id", lot_id}, {"acquired_at", acquired}});
  }
  return JsonObject{{"id", id},
                    {"event", "called_away"},
                    {"date", date},
                    {"details", JsonObject{{"lot_allocations", allocations}, {"sale_price", "12"}, {"sale_fees", fees}}},
                    {"before", JsonObject{{"share_lots", stored_lots}, {"realized_option_pnl", "0"}}},
                    {"after", JsonObject{{"realized_option_pnl", "0"}}}};
}

// The lots that a coin sale draws on belong in `before`, because the acquisition days are looked
// up there by lot id. Without `details` the event carries an empty object.
JsonObject coin_event(std::string_view id, std::string_view kind, std::string_view date, JsonObject before,
                      JsonObject after, JsonObject details = {}) {
  return JsonObject{{"id", id},         {"event", kind},  {"date", date},
                    {"before", before}, {"after", after}, {"details", details}};
}

// Returns a reference into `exported`, so the export must be a named value that outlives the use
// of its rows.
const JsonArray& rows(const Json& exported) { return exported.as_object().at("rows").as_array(); }
// Reads the value as a string, amounts and day counts included. A column that does not apply must
// therefore be present as an empty string, not absent or null.
std::string cell(const Json& row, std::string_view key) { return std::string(row.as_object().at(key).as_string()); }

class TaxExportTest : public testing::SandboxTest {
 protected:
  // Sets all three stores even when they are empty. An empty object still counts as given, so the
  // export works on nothing instead of falling back to the stored records.
  Json export_of(std::string_view country, int year, JsonObject wheels, JsonObject crypto = {},
                 JsonArray trades = {}) const {
    TaxOptions options;
    options.country = std::string(country);
    options.year = year;
    options.wheels = std::move(wheels);
    options.crypto = std::move(crypto);
    options.trades = std::move(trades);
    return build_tax_export(options, env());
  }
};

// Three lots of 100 shares sold at 12 give 1200.00 each. The second has a full timestamp as its
// acquisition day and the third has none, and neither may cost the lot its row or its share of the
// fees.
TEST_F(TaxExportTest, ShareLotsCarryTheirHoldingPeriodAndTheFeesAddUp) {
  JsonObject wheels{{"AAPL", JsonObject{{"events", JsonArray{call_away("e1", "2023-02-28",
                                                                       {{"2020-02-29", "100"},
                                                                        {"2020-02-29T10:00:00Z", "100"},
                                                                        {"", "100"}},
                                                                       "1.00")}}}}};
  Json exported = export_of("cz", 2023, wheels);
  ASSERT_EQ(rows(exported).size(), 3u);
  const Json& first = rows(exported)[0];
  EXPECT_EQ(cell(first, "country"), "CZ");
  EXPECT_EQ(cell(first, "threshold"), "3 years");
  EXPECT_EQ(cell(first, "held_over_threshold"), "no");  // 29 February moves to 28 February
  EXPECT_EQ(cell(first, "fees"), "0.33");
  EXPECT_EQ(cell(rows(exported)[1], "fees"), "0.33");
  // The last lot takes what rounding left over: 1.00 less 0.33 twice is 0.34, so the three fees
  // add up to the fee on record.
  EXPECT_EQ(cell(rows(exported)[2], "fees"), "0.34");
  EXPECT_EQ(cell(first, "proceeds"), "1200.00");
  // 1200.00 proceeds less 1000 cost less this lot's 0.33 of the fees.
  EXPECT_EQ(cell(first, "gain"), "199.67");
  EXPECT_EQ(cell(first, "form_hint"), "Příjem z prodeje cenných papírů (§10)");
  // No acquisition day: no days held, and the holding-period flag says why.
  EXPECT_EQ(cell(rows(exported)[2], "held_days"), "");
  EXPECT_EQ(cell(rows(exported)[2], "threshold"), "3 years");
  EXPECT_EQ(cell(rows(exported)[2], "held_over_threshold"), "unknown: the lot has no acquisition date");

  // The same purchase day sold one day later. Three years from 29 February 2020 end on 28 February
  // 2023, and the lot counts as held over the threshold only after that day.
  wheels["AAPL"].as_object()["events"] = JsonArray{call_away("e1", "2023-03-01", {{"2020-02-29", "100"}}, "0")};
  exported = export_of("cz", 2023, wheels);
  EXPECT_EQ(cell(rows(exported)[0], "held_over_threshold"), "yes");
  // Germany has no holding threshold for shares, so that cell is blank while the days held are
  // still reported.
  exported = export_of("de", 2023, wheels);
  EXPECT_NE(cell(rows(exported)[0], "held_days"), "");
  EXPECT_EQ(cell(rows(exported)[0], "threshold"), "");
}

// Three equal lots share proceeds of 100, which does not divide evenly into cents. The sale day is
// the only thing that varies between the first two exports, which isolates the one-year limit.
TEST_F(TaxExportTest, CoinsSplitProceedsToTheCentAndDeCountsOneYear) {
  const JsonObject lots{{"lots", JsonArray{JsonObject{{"id", "a"}, {"acquired_at", "2023-03-15"}},
                                           JsonObject{{"id", "b"}, {"acquired_at", "2023-03-15"}},
                                           JsonObject{{"id", "c"}, {"acquired_at", "2023-03-15"}}}}};
  auto sale = [&](std::string_view date) {
    return coin_event("s", "sell", date, lots, JsonObject{},
                      JsonObject{{"quantity", "3"},
                                 {"proceeds", "100"},
                                 {"lots", JsonArray{JsonObject{{"lot_id", "a"}, {"quantity", "1"}, {"cost", "10"}},
                                                    JsonObject{{"lot_id", "b"}, {"quantity", "1"}, {"cost", "10"}},
                                                    JsonObject{{"lot_id", "c"}, {"quantity", "1"}, {"cost", "10"}}}}});
  };
  Json exported = export_of("de", 2024, {}, JsonObject{{"BTC", JsonObject{{"events", JsonArray{sale("2024-03-15")}}}}});
  ASSERT_EQ(rows(exported).size(), 3u);
  // The span contains 29 February 2024, so it is 366 days and still exactly one calendar year.
  // Comparing the day count with 365 would wrongly answer "yes" on the next checked cell.
  EXPECT_EQ(cell(rows(exported)[0], "held_days"), "366");
  EXPECT_EQ(cell(rows(exported)[0], "threshold"), "1 year");
  EXPECT_EQ(cell(rows(exported)[0], "held_over_threshold"), "no");
  EXPECT_EQ(cell(rows(exported)[0], "proceeds"), "33.33");
  EXPECT_EQ(cell(rows(exported)[2], "proceeds"), "33.34");  // the parts add up to the whole
  // The sale records no fee, so the cell is blank rather than 0.00.
  EXPECT_EQ(cell(rows(exported)[0], "fees"), "");
  exported = export_of("de", 2024, {}, JsonObject{{"BTC", JsonObject{{"events", JsonArray{sale("2024-03-16")}}}}});
  EXPECT_EQ(cell(rows(exported)[0], "held_over_threshold"), "yes");

  // A coin bought without a day: its sale names the missing date where the
  // one-year rule would be decided.
  const JsonObject undated{{"lots", JsonArray{JsonObject{{"id", "a"}, {"acquired_at", nullptr}}}}};
  // The lot is found by its id but its acquisition day is null, which must lead to the same answer
  // as the empty text used for shares above.
  const JsonObject undated_sale = coin_event(
      "s", "sell", "2024-03-16", undated, JsonObject{},
      JsonObject{{"quantity", "1"},
                 {"proceeds", "40"},
                 {"lots", JsonArray{JsonObject{{"lot_id", "a"}, {"quantity", "1"}, {"cost", "10"}}}}});
  exported = export_of("de", 2024, {}, JsonObject{{"BTC", JsonObject{{"events", JsonArray{undated_sale}}}}});
  ASSERT_EQ(rows(exported).size(), 1u);
  EXPECT_EQ(cell(rows(exported)[0], "acquired_on"), "");
  EXPECT_EQ(cell(rows(exported)[0], "held_days"), "");
  EXPECT_EQ(cell(rows(exported)[0], "threshold"), "1 year");
  EXPECT_EQ(cell(rows(exported)[0], "held_over_threshold"), "unknown: the lot has no acquisition date");
}

// Both readable credits lie exactly between two cents. 0.125 goes down to 0.12 and 0.135 goes up
// to 0.14, as the last digit has to end up even; rounding half up would give 0.13 for the first.
TEST_F(TaxExportTest, MoneyRoundsHalfEvenAndUnreadableAmountsLeaveTheirRowOut) {
  auto premium = [](std::string_view id, std::string_view credit) {
    return JsonObject{{"id", id},
                      {"event", "sell_put"},
                      {"date", "2026-05-01"},
                      {"details", JsonObject{{"gross_credit", credit}}},
                      {"before", JsonObject{{"fees_paid", "0"}}},
                      {"after", JsonObject{{"fees_paid", "0"}}}};
  };
  JsonObject wheels{{"X", JsonObject{{"events", JsonArray{premium("a", "0.125"), premium("b", "0.135"),
                                                          premium("c", "not a number")}}}}};
  const Json exported = export_of("de", 2026, wheels);
  ASSERT_EQ(rows(exported).size(), 2u);
  EXPECT_EQ(cell(rows(exported)[0], "premium_received"), "0.12");
  EXPECT_EQ(cell(rows(exported)[1], "premium_received"), "0.14");
  // A premium has no lot behind it, so there is no holding period to report.
  EXPECT_EQ(cell(rows(exported)[0], "held_days"), "");
  EXPECT_EQ(exported.as_object().at("excluded_rows").as_int64(), 1);
}

TEST_F(TaxExportTest, JournalShortCallShowsItsPremium) {
  JsonArray trades{JsonObject{{"id", "t1"},          {"ticker", "KO"},      {"instrument", "option"},
                              {"side", "short_call"}, {"status", "closed"},  {"qty", "1"},
                              {"multiplier", "100"},  {"open_price", "2.00"}, {"close_price", "0.50"},
                              {"pnl", "150"},         {"open_fees", "0"},    {"close_fees", "0"},
                              {"opened_at", "2026-01-05T15:00:00Z"},         {"closed_at", "2026-02-05T15:00:00Z"},
                              {"strike", "60"},       {"expiry", "2026-03-20"}, {"review_status", "ok"}}};
  // Holds the process at UTC, so that the outcome cannot vary with the time zone of the machine
  // that runs the test.
  testing::ScopedEnv zone("TZ", "UTC");
  const Json exported = export_of("cz", 2026, {}, {}, trades);
  ASSERT_EQ(rows(exported).size(), 1u);
  EXPECT_EQ(cell(rows(exported)[0], "premium_received"), "200.00");
  EXPECT_EQ(cell(rows(exported)[0], "option_result"), "150.00");
  EXPECT_EQ(cell(rows(exported)[0], "event"), "journal_close");
}

// Each event carries the state before and after it, and the list is in order of recording, not of
// date. Holdings therefore have to be summed from the differences between the two states.
TEST_F(TaxExportTest, HoldingsOnTheFirstOfJanuaryAddTheChangesDatedBeforeIt) {
  auto change = [](std::string_view id, std::string_view date, std::string_view shares_before,
                   std::string_view shares_after, std::string_view cost_before, std::string_view cost_after) {
    return JsonObject{{"id", id},
                      {"event", "own_shares"},
                      {"date", date},
                      {"before", JsonObject{{"shares", shares_before}, {"share_cost_total", cost_before}}},
                      {"after", JsonObject{{"shares", shares_after}, {"share_cost_total", cost_after}}}};
  };
  // The second purchase is backdated: recorded after the January sale, dated in December.
  JsonObject wheels{{"MSFT", JsonObject{{"events", JsonArray{change("a", "2025-06-01", "0", "100", "0", "30000"),
                                                             change("b", "2026-01-10", "100", "0", "30000", "0"),
                                                             change("c", "2025-12-20", "0", "50", "0", "16000")}}}}};
  JsonObject coin_buy = coin_event("buy", "buy", "2025-12-30", JsonObject{{"quantity", "0"}, {"cost_total", "0"}},
                                   JsonObject{{"quantity", "1"}, {"cost_total", "40000"}});
  // Dated before 1 January, but marked as reversed, so it must not produce a holding. The single
  // row expected below is the shares.
  coin_buy["reversed_by"] = "undo-1";
  JsonObject coins{{"BTC", JsonObject{{"events", JsonArray{coin_buy}}}}};
  const Json exported = export_of("nl", 2026, wheels, coins);
  ASSERT_EQ(rows(exported).size(), 1u);
  // Event a adds 100 shares for 30000 and c adds 50 for 16000, while b is dated after 1 January
  // and is ignored. Taking the `after` state of the last qualifying event would give only 50
  // shares and 16000.
  EXPECT_EQ(cell(rows(exported)[0], "quantity"), "150");
  EXPECT_EQ(cell(rows(exported)[0], "cost"), "46000.00");
  EXPECT_EQ(cell(rows(exported)[0], "date"), "2026-01-01");
  EXPECT_EQ(cell(rows(exported)[0], "form_hint"), "Box 3 — bezittingen op 1 januari");
}

// An unknown country must throw with the exact message, and FAIL catches the case where the call
// returns normally.
TEST_F(TaxExportTest, RefusesOtherCountriesAndAnEmptyYearIsTheHeaderOnly) {
  try {
    export_of("fr", 2026, {});
    FAIL() << "accepted fr";
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(), "Tax exports cover de, nl, cz.");
  }
  // The country is given in capitals here, so this also requires that its case does not matter.
  // The header line keeps its line break even with no rows below it.
  const std::string csv = render_tax_csv(export_of("DE", 2031, {}));
  EXPECT_EQ(csv,
            "country,tax_year,date,category,ticker,event,quantity,acquired_on,held_days,threshold,held_over_threshold,"
            "proceeds,cost,fees,gain,premium_received,option_result,value_on_1_january,currency,form_hint,event_id\n");
}

TEST_F(TaxExportTest, PythonsCsvReaderReadsEveryCellBack) {
  // A key the ledger would never write, so that cells need quoting.
  const std::string ticker = "BRK,B \"X\"";
  JsonObject wheels{{ticker, JsonObject{{"events", JsonArray{call_away("e1", "2023-02-28", {{"2020-02-29", "100"}},
                                                                       "1.00")}}}}};
  const Json exported = export_of("cz", 2023, wheels);
  const std::string csv = render_tax_csv(exported);
  // Parses the text with a separate reader, so that a quoting mistake in the renderer cannot be
  // cancelled out by the same mistake in the parser.
  const Json read = testing::read_csv(csv);
  ASSERT_TRUE(read.is_array());
  const JsonArray& lines = read.as_array();
  ASSERT_EQ(lines.size(), rows(exported).size() + 1);
  JsonArray header;
  for (std::string_view column : TAX_COLUMNS) header.emplace_back(column);
  EXPECT_EQ(lines.at(0), Json(header));
  for (std::size_t r = 0; r < rows(exported).size(); ++r) {
    for (std::size_t c = 0; c < TAX_COLUMNS.size(); ++c) {
      // Compares JSON values, not converted text, so a cell exported as a number would not equal
      // the text read back.
      EXPECT_EQ(lines.at(r + 1).at(c), rows(exported)[r].at(TAX_COLUMNS[c])) << TAX_COLUMNS[c];
    }
  }
  // Checks column 4, the ticker, against the original text. The loop above only shows that the CSV
  // and the export agree, which they would also do if both had altered the ticker.
  EXPECT_EQ(lines.at(1).at(4), Json(ticker));
}

}  // namespace
}  // namespace marrowkit::desk
