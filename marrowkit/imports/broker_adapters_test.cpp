#include "marrowkit/imports/broker_adapters.h"

#include <gtest/gtest.h>

#include "marrowkit/app/settings.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/imports/current_state.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/imports/preview.h"
#include "marrowkit/platform/source_tree.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::imports {
namespace {

std::string fixture(std::string_view name) {
  return testing::read_file(source_tree() / "testdata" / "imports" / std::string(name));
}

// A reader's rows by row number, side keys and all.
std::map<std::int64_t, JsonObject> rows_of(const ImportAdapter& reader, std::string_view text,
                                           const JsonObject& enrichments = {}) {
  std::map<std::int64_t, JsonObject> out;
  std::int64_t last = 0;
  for (auto& [number, row] : reader.rows(text, &enrichments)) {
    EXPECT_GE(number, last) << "rows come in row-number order";
    last = number;
    EXPECT_TRUE(out.emplace(number, row).second) << number;
  }
  return out;
}

std::string cells(const JsonObject& row) {
  std::string out;
  for (std::string_view column : IMPORT_COLUMNS) out += (column == "ticker" ? "" : ",") + row_cell(row, column);
  return out;
}

Json missing(const JsonObject& row) {
  const Json* fields = row.if_contains(MISSING_FIELDS_KEY);
  return fields ? *fields : Json(JsonArray{});
}

TEST(IBKRReader, ActivityStatementPairsStocksWithTheirCalls) {
  auto rows = rows_of(IBKRActivityAdapter(), fixture("ibkr-activity.csv"));
  ASSERT_EQ(rows.size(), 3u);
  // The stock section and the option section have their own headers.
  EXPECT_EQ(cells(rows.at(4)), "AAPL,200,185.5,,call,195,1.25,2,2026-08-21,");
  EXPECT_EQ(missing(rows.at(4)), (JsonArray{"share_fees", "option_fees"})) << "the statement has no commissions";
  EXPECT_EQ(rows.at(4).at(CURRENCY_KEY),
            (JsonObject{{"raw_basis", "USD"}, {"share_fees", "USD"}, {"premium", "USD"}, {"option_fees", "USD"}}));
  // US thousands in a comma file.
  EXPECT_EQ(cells(rows.at(5)), "MSFT,1200,1100.25,,,,,,,0");
  // A short option whose symbol reads as no contract asks for it.
  const JsonObject& spx = rows.at(10);
  EXPECT_EQ(missing(spx), (JsonArray{"ticker", "option_type", "strike", "expiry", "option_fees"}));
  EXPECT_EQ(spx.at("premium"), "4.2");
  EXPECT_EQ(spx.at("contracts"), "1");
  EXPECT_EQ(spx.at(HINTS_KEY).at("ticker").at("message"),
            "IBKR row \"SPX WEEKLY\" could not be read as an option symbol; enter the underlying ticker, type, "
            "strike, and expiry.");
  EXPECT_TRUE(spx.at(HINTS_KEY).at("ticker").at("suggested").is_null());
  // The long put (row 9) and the forex row (row 11) leave no trace.
}

TEST(IBKRReader, FlexQueryUnderSemicolons) {
  const std::string text = fixture("ibkr-flex-semicolon.csv");
  std::unique_ptr<ImportAdapter> reader = detect_adapter(text);
  ASSERT_EQ(reader->name(), IBKR_ADAPTER_NAME);
  auto rows = rows_of(*reader, text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(cells(rows.at(2)), "KO,100,60.25,1,call,65,0.85,1,2026-09-18,0.7");
  EXPECT_FALSE(rows.at(2).contains(MISSING_FIELDS_KEY));
  EXPECT_EQ(rows.at(2).at(ISIN_KEY), "US1912161007");
  // "BRK B" is IBKR's way of writing BRK.B; 10.5 shares are no whole holding.
  const JsonObject& brk = rows.at(4);
  EXPECT_EQ(brk.at("ticker"), "BRK.B");
  EXPECT_EQ(missing(brk), (JsonArray{"shares"}));
  EXPECT_FALSE(brk.at(HINTS_KEY).as_object().contains("ticker"));
  EXPECT_EQ(brk.at(HINTS_KEY).at("shares").at("net"), "10.5");
  EXPECT_EQ(brk.at(PREFILLED_KEY).at("raw_basis"), "400");

  // A long option is passed over; a short one with a readable symbol is a leg.
  const std::string header = "Symbol,AssetClass,Quantity,CostPrice,IBCommission\n";
  EXPECT_TRUE(rows_of(IBKRActivityAdapter(), header + "AAPL 21AUG26 195 P,OPT,2,1.5,-1\n").empty());
  auto short_put = rows_of(IBKRActivityAdapter(), header + "AAPL 21AUG26 195 P,OPT,-2,1.5,-1\n");
  EXPECT_EQ(cells(short_put.at(2)), "AAPL,0,0,0,put,195,1.5,2,2026-08-21,1");
  // An unreadable number refuses the whole text.
  try {
    IBKRActivityAdapter().rows(header + "AAPL,STK,ten,1,0\n");
    ADD_FAILURE() << "no refusal";
  } catch (const FinancialValidationError& error) {
    EXPECT_EQ(error.field(), "import");
    EXPECT_EQ(error.message(), "Could not parse broker number: ten.");
  }
}

TEST(DEGIROReader, NetsTransactionsPerProduct) {
  auto rows = rows_of(DEGIROTransactionsAdapter(), fixture("degiro-nl.csv"));
  ASSERT_EQ(rows.size(), 2u);
  // ASML: bought 10 and 5 (fees 2 and 1), sold 3 (fee 1): the 12 shares
  // still held carry 12/15 of the purchases' fees, none of the sale's; its
  // call sold 2 at 1,50 and 1 at 1,20.
  const JsonObject& asml = rows.at(2);
  EXPECT_EQ(cells(asml), ",12,110,2.4,call,700,1.4,3,2026-08-21,1.5");
  EXPECT_EQ(missing(asml), (JsonArray{"ticker"}));
  EXPECT_EQ(asml.at(HINTS_KEY).at("ticker").at("suggested"), "ASML");
  EXPECT_EQ(asml.at(HINTS_KEY).at("ticker").at("message"),
            "Confirm the ticker for DEGIRO product \"ASML HOLDING\" (ISIN NL0010273215). \"ASML\" is only a guess "
            "from the first word of the product name; DEGIRO exports name the product, not the ticker. Its share "
            "fees, 2.4, are the fees of its purchases in proportion to the 12 of the 15 shares bought that are still "
            "held; the fees of its sales belong to the sales.");
  EXPECT_EQ(asml.at(CURRENCY_KEY), (JsonObject{{"raw_basis", "EUR"}, {"share_fees", "EUR"}, {"premium", "EUR"},
                                               {"option_fees", "EUR"}}));
  // Philips was bought 5 and sold 5, and the ING call was bought: nothing.
  // Apple: one record lacks its fee cell, so the fees are unknown.
  const JsonObject& apple = rows.at(9);
  EXPECT_EQ(missing(apple), (JsonArray{"ticker", "share_fees"}));
  EXPECT_EQ(apple.at(PREFILLED_KEY).at("shares"), "25");
  EXPECT_EQ(apple.at(PREFILLED_KEY).at("raw_basis"), "186.4");
  EXPECT_EQ(apple.at(HINTS_KEY).at("ticker").at("suggested"), "APPLE");
  EXPECT_EQ(apple.at(CURRENCY_KEY), (JsonObject{{"raw_basis", "USD"}, {"share_fees", "EUR"}}));

  // The ticker the user confirms, not the guess, is the pair key: named
  // otherwise, the holding no longer takes the ASML call.
  const JsonObject confirmed{{"2", JsonObject{{"ticker", "asml.as"}}}};
  auto named = rows_of(DEGIROTransactionsAdapter(), fixture("degiro-nl.csv"), confirmed);
  EXPECT_EQ(row_cell(named.at(2), "option_type"), "");
  EXPECT_EQ(row_cell(named.at(5), "option_type"), "call");

  // Without a guess the hint says so.
  auto unguessed = rows_of(DEGIROTransactionsAdapter(), "Product,ISIN,Quantity,Price,Fees\n3M CO,US88579Y1010,4,100,0\n");
  EXPECT_EQ(unguessed.at(2).at(HINTS_KEY).at("ticker").at("message"),
            "Enter the ticker for DEGIRO product \"3M CO\" (ISIN US88579Y1010). DEGIRO exports name the product, not "
            "the ticker, and no usable guess could be made from the product name.");
}

TEST(DEGIROReader, ATabExportIsReadWithTabs) {
  const std::string text = fixture("degiro-en-tab.csv");
  std::unique_ptr<ImportAdapter> reader = detect_adapter(text);
  ASSERT_EQ(reader->name(), DEGIRO_ADAPTER_NAME);
  auto rows = rows_of(*reader, text);
  ASSERT_EQ(rows.size(), 1u);
  // Bought 150 (fee 2), sold 50 (fee 2): 100/150 of the purchase's fee, in cents.
  EXPECT_EQ(cells(rows.at(2)), ",100,60,1.33,call,65,0.85,1,2026-09-18,0.7");
  EXPECT_EQ(rows.at(2).at(HINTS_KEY).at("ticker").at("suggested"), "KO");
}

TEST(DEGIROReader, FeesByTheFilesOwnArithmeticInEveryLanguage) {
  // One order filled on two venues charges its fee on one fill and leaves the
  // other's cell empty; each fill's Total is its Value plus its AutoFX fee
  // plus its transaction fee, so the empty cell is no fee. The sale's fees are
  // the sale's: the 5 shares still held carry half the purchases' fees. SAP's
  // Total is not its Value plus its fees, so it asks.
  for (const char* language : {"en", "nl", "de", "fr", "es", "it", "pt", "cs", "pl", "sv", "da", "no", "fi"}) {
    const std::string name = std::string("degiro-") + language + "-2025.csv";
    const std::string text = fixture(name);
    std::unique_ptr<ImportAdapter> reader = detect_adapter(text);
    ASSERT_EQ(reader->name(), DEGIRO_ADAPTER_NAME) << name;
    auto rows = rows_of(*reader, text);
    ASSERT_EQ(rows.size(), 2u) << name;
    const JsonObject& apple = rows.at(2);
    EXPECT_EQ(cells(apple), ",5,200,2.79,,,,,,0") << name;
    EXPECT_EQ(missing(apple), (JsonArray{"ticker"})) << name;
    EXPECT_EQ(apple.at(CURRENCY_KEY), (JsonObject{{"raw_basis", "USD"}, {"share_fees", "EUR"}})) << name;
    EXPECT_TRUE(apple.at(HINTS_KEY).at("ticker").at("message").as_string().ends_with(
        "Its share fees, 2.79, are the fees of its purchases in proportion to the 5 of the 10 shares bought that "
        "are still held; the fees of its sales belong to the sales."))
        << name;
    const JsonObject& sap = rows.at(5);
    EXPECT_EQ(missing(sap), (JsonArray{"ticker", "share_fees"})) << name;
    EXPECT_EQ(sap.at(HINTS_KEY).at("share_fees").at("message"),
              "DEGIRO product \"SAP SE\" (ISIN DE0007164600) has a purchase whose Total is not its Value plus its "
              "AutoFX fee and transaction fee, so the file does not say what it paid in fees; enter the share fees.")
        << name;
  }

  // A sale's missing fee leaves the holding's fees known; a purchase's does not.
  const std::string head = "Product,ISIN,Quantity,Price,Fees\n";
  EXPECT_EQ(cells(rows_of(DEGIROTransactionsAdapter(), head + "KO,US1912161007,10,60,-1\nKO,US1912161007,-4,62,\n")
                      .at(2)),
            ",6,60,0.6,,,,,,0");
  EXPECT_EQ(missing(rows_of(DEGIROTransactionsAdapter(), head + "KO,US1912161007,10,60,\nKO,US1912161007,-4,62,-1\n")
                        .at(2)),
            (JsonArray{"ticker", "share_fees"}));

  // A fill without its price asks for the cost, or the premium, instead of
  // taking 0.
  auto unpriced = rows_of(DEGIROTransactionsAdapter(),
                          head + "KO,US1912161007,10,,-1\nKO 18SEP26 65 C,,-1,,-0.7\n");
  ASSERT_EQ(unpriced.size(), 1u);
  const JsonObject& ko = unpriced.at(2);
  EXPECT_EQ(missing(ko), (JsonArray{"ticker", "raw_basis", "premium"}));
  EXPECT_EQ(ko.at(HINTS_KEY).at("raw_basis").at("message"),
            "DEGIRO product \"KO\" (ISIN US1912161007) gives no cost per share (a purchase of the export has no "
            "price); enter the cost per share.");
  EXPECT_EQ(ko.at(HINTS_KEY).at("premium").at("message"),
            "DEGIRO product \"KO 18SEP26 65 C\" gives no premium (a sale of the export has no price); enter the "
            "premium per share received.");
}

TEST(Trading212Reader, NetsOrdersPerInstrument) {
  const std::string text = fixture("trading212.csv");
  auto rows = rows_of(Trading212Adapter(), text);
  ASSERT_EQ(rows.size(), 4u);
  // Bought 100 and 50, sold 30; only the non-zero fee of the buys counts.
  EXPECT_EQ(cells(rows.at(3)), "AAPL,120,187,0.15,,,,,,0");
  EXPECT_FALSE(rows.at(3).contains(MISSING_FIELDS_KEY));
  EXPECT_EQ(rows.at(3).at(ISIN_KEY), "US0378331005");
  // Pence, with its "1,000" read as a thousand in a comma file.
  EXPECT_EQ(cells(rows.at(6)), "VOD,1000,70.1,4.55,,,,,,0");
  EXPECT_EQ(rows.at(6).at(CURRENCY_KEY), (JsonObject{{"raw_basis", "GBX"}, {"share_fees", "GBP"}}));
  // A fractional holding asks for its whole-share count.
  const JsonObject& vwrl = rows.at(7);
  EXPECT_EQ(missing(vwrl), (JsonArray{"shares"}));
  EXPECT_EQ(vwrl.at("shares"), "");
  EXPECT_EQ(vwrl.at(HINTS_KEY).at("shares").at("message"),
            "Trading 212 holds 10.5 shares of \"Vanguard FTSE All-World\" (ISIN IE00B3RBWM25); enter the "
            "whole-share count to track (fractional shares cannot back a covered call).");
  // A ticker written in a form we cannot use.
  const JsonObject& brk = rows.at(8);
  EXPECT_EQ(missing(brk), (JsonArray{"ticker"}));
  EXPECT_EQ(brk.at(HINTS_KEY).at("ticker").at("message"),
            "Enter the ticker for Trading 212 row for \"Berkshire Hathaway\" (ISIN US0846707026). Trading 212 lists "
            "it as \"BRK_B\", which quillmarrow cannot use as written.");

  // Without fee columns every holding asks for its fees.
  auto nofees = rows_of(Trading212Adapter(), fixture("trading212-nofees.csv"));
  EXPECT_EQ(missing(nofees.at(2)), (JsonArray{"share_fees"}));
  EXPECT_EQ(nofees.at(2).at(PREFILLED_KEY).at("shares"), "100") << "a whole holding written with places";
}

TEST(Trading212Reader, ColumnsAreReadByTheirNamesInAnyOrder) {
  // The same orders under two layouts: the older one, and a newer one whose
  // columns come in another order, with more fee columns, each summed.
  const std::string older =
      "Action,Time,ISIN,Ticker,Name,No. of shares,Price / share,Currency (Price / share),Exchange rate,Total,"
      "Currency (Total),Stamp duty reserve tax,Currency (Stamp duty reserve tax),Currency conversion fee,"
      "Currency (Currency conversion fee),ID\n"
      "Market buy,2025-01-02 10:00:00,US0378331005,AAPL,Apple,10,185.00,USD,1.27,1460.00,GBP,,,0.30,GBP,t1\n"
      "Market sell,2025-01-03 10:00:00,US0378331005,AAPL,Apple,2,190.00,USD,1.27,299.00,GBP,,,0.10,GBP,t2\n"
      "Limit buy,2025-01-04 10:00:00,GB00BH4HKS39,VOD,Vodafone,100,0.70,GBP,1.00,70.35,GBP,0.35,GBP,,,t3\n";
  const std::string newer =
      "Action,Time,ID,Ticker,Name,ISIN,Notes,Currency (Price / share),Price / share,No. of shares,Currency (Total),"
      "Total,Exchange rate,Currency (Result),Result,Currency (Currency conversion fee),Currency conversion fee,"
      "Transaction fee,Currency (Transaction fee),Finra fee,Currency (Finra fee),Stamp duty reserve tax,"
      "Currency (Stamp duty reserve tax),French transaction tax,Currency (French transaction tax)\n"
      "Market buy,2025-01-02 10:00:00,t1,AAPL,Apple,US0378331005,,USD,185.00,10,GBP,1460.50,1.27,,,GBP,0.30,0.20,GBP,"
      ",,,,,\n"
      "Market sell,2025-01-03 10:00:00,t2,AAPL,Apple,US0378331005,,USD,190.00,2,GBP,299.00,1.27,GBP,7.87,GBP,0.10,"
      ",,0.01,USD,,,,\n"
      "Limit buy,2025-01-04 10:00:00,t3,VOD,Vodafone,GB00BH4HKS39,,GBP,0.70,100,GBP,70.35,1.00,,,,,,,,,0.35,GBP,,\n";
  struct Case {
    std::string text, apple;
  };
  for (const auto& c : std::vector<Case>{{older, "AAPL,8,185,0.3,,,,,,0"}, {newer, "AAPL,8,185,0.5,,,,,,0"}}) {
    std::unique_ptr<ImportAdapter> reader = detect_adapter(c.text);
    ASSERT_EQ(reader->name(), TRADING212_ADAPTER_NAME);
    auto rows = rows_of(*reader, c.text);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(cells(rows.at(2)), c.apple);
    EXPECT_FALSE(rows.at(2).contains(MISSING_FIELDS_KEY));
    EXPECT_EQ(rows.at(2).at(CURRENCY_KEY), (JsonObject{{"raw_basis", "USD"}, {"share_fees", "GBP"}}));
    EXPECT_EQ(cells(rows.at(4)), "VOD,100,0.7,0.35,,,,,,0");
    EXPECT_FALSE(rows.at(4).contains(MISSING_FIELDS_KEY));
  }
}

TEST(TradeRepublicReader, NetsTradesAndSavingsPlansPerIsin) {
  const std::string text = fixture("trade-republic-de.csv");
  auto rows = rows_of(TradeRepublicAdapter(), text);
  ASSERT_EQ(rows.size(), 3u);
  // Bought 10 for 1001 with a fee of 1 (cost 1000), sold 2: 8 at 100. The
  // row whose shares read as nothing is left out.
  const JsonObject& apple = rows.at(2);
  EXPECT_EQ(cells(apple), ",8,100,1,,,,,,0");
  EXPECT_EQ(missing(apple), (JsonArray{"ticker"}));
  EXPECT_EQ(apple.at(HINTS_KEY).at("ticker").at("message"),
            "Enter the ticker for Trade Republic \"Apple Inc.\" (ISIN US0378331005). Trade Republic exports name "
            "the instrument and its ISIN, never the ticker; look the ISIN up at your broker or an ISIN search and "
            "type the ticker here.");
  EXPECT_FALSE(apple.contains(CURRENCY_KEY));
  const JsonObject& etf = rows.at(3);
  EXPECT_EQ(missing(etf), (JsonArray{"ticker", "shares"}));
  EXPECT_EQ(etf.at(PREFILLED_KEY).at("raw_basis"), "110.8156");
  EXPECT_EQ(etf.at(HINTS_KEY).at("shares").at("message"),
            "Trade Republic holds 0.4512 shares of Trade Republic \"Vanguard FTSE All-World\"; enter the "
            "whole-share count to track (fractional shares cannot back a covered call).");
  EXPECT_EQ(cells(rows.at(7)), ",5,400,0,,,,,,0");

  // A tab export is read with tabs: its decimal commas stay in their cells.
  const std::string tabbed = fixture("trade-republic-en-tab.csv");
  std::unique_ptr<ImportAdapter> reader = detect_adapter(tabbed);
  ASSERT_EQ(reader->name(), TRADE_REPUBLIC_ADAPTER_NAME);
  auto tab_rows = rows_of(*reader, tabbed);
  ASSERT_EQ(tab_rows.size(), 1u);
  // Sold 10 without a value: told by its note.
  EXPECT_EQ(cells(tab_rows.at(2)), ",90,15,1.5,,,,,,0");
  EXPECT_EQ(tab_rows.at(2).at(HINTS_KEY).at("ticker").at("product"), "Coca-Cola");
}

// ------------------------------------------------------------ exports as brokers write them

TEST(IBKRReader, LotDetailCountsEachPositionOnceUnderEverySectionName) {
  // "Long/Short Open Positions" sections, each position as its Summary row
  // and its Lot rows.
  const std::string text = fixture("ibkr-activity-lots.csv");
  std::unique_ptr<ImportAdapter> reader = detect_adapter(text);
  ASSERT_EQ(reader->name(), IBKR_ADAPTER_NAME);
  auto rows = rows_of(*reader, text);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(cells(rows.at(4)), "AAPL,300,180,,call,195,1.25,3,2026-08-21,");

  // Flex header and trailer records, LevelOfDetail, the cost as
  // CostBasisPrice alone, and a trades section that holds no positions.
  const std::string records = fixture("ibkr-flex-records.csv");
  reader = detect_adapter(records);
  ASSERT_EQ(reader->name(), IBKR_ADAPTER_NAME);
  rows = rows_of(*reader, records);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(cells(rows.at(5)), "KO,200,58.1,,call,65,0.85,2,2026-09-18,");
  EXPECT_EQ(rows.at(5).at(ISIN_KEY), "US1912161007");

  // Lots alone cannot be counted without a guess.
  try {
    IBKRActivityAdapter().rows(
        "Symbol,AssetClass,Quantity,CostPrice,LevelOfDetail\nKO,STK,120,57,LOT\nKO,STK,80,59.75,LOT\n");
    FAIL();
  } catch (const FinancialValidationError& error) {
    EXPECT_EQ(error.field(), "import");
    EXPECT_EQ(error.message(), IBKR_LOTS_WITHOUT_SUMMARY_MESSAGE);
  }
}

TEST(IBKRReader, AFlexQueryOfSeveralSectionsReadsEachUnderItsOwnHeader) {
  const std::string text = fixture("ibkr-flex-sections.csv");
  std::unique_ptr<ImportAdapter> reader = detect_adapter(text);
  ASSERT_EQ(reader->name(), IBKR_ADAPTER_NAME);
  auto rows = rows_of(*reader, text);
  ASSERT_EQ(rows.size(), 2u);  // the MSFT trade is no holding
  EXPECT_EQ(cells(rows.at(4)), "PEP,50,171.2,,,,,,,0");
  EXPECT_EQ(missing(rows.at(4)), (JsonArray{"share_fees"}));
  // A holding without any cost column asks for it instead of disappearing.
  const JsonObject& att = rows.at(5);
  EXPECT_EQ(missing(att), (JsonArray{"raw_basis", "share_fees"}));
  EXPECT_EQ(att.at(PREFILLED_KEY).at("ticker"), "T");
  EXPECT_EQ(att.at(PREFILLED_KEY).at("shares"), "100");
  EXPECT_EQ(att.at(HINTS_KEY).at("raw_basis").at("message"),
            "IBKR row \"T\" gives no cost per share (no Cost Price, CostBasisPrice or OpenPrice); enter the cost per "
            "share.");

  // A short call without its cost asks for the premium instead of taking 0,
  // and still pairs with its shares.
  auto call = rows_of(IBKRActivityAdapter(), "Symbol,AssetClass,Quantity,CostBasisPrice,IBCommission\n"
                                             "KO,STK,100,60,-1\nKO  260918C00065000,OPT,-1,,-0.7\n");
  ASSERT_EQ(call.size(), 1u);
  EXPECT_EQ(cells(call.at(2)), "KO,100,60,1,call,65,,1,2026-09-18,0.7");
  EXPECT_EQ(missing(call.at(2)), (JsonArray{"premium"}));
  EXPECT_EQ(call.at(2).at(HINTS_KEY).at("premium").at("message"),
            "IBKR row \"KO  260918C00065000\" gives no premium (no Cost Price, CostBasisPrice or OpenPrice); enter "
            "the premium per share received.");
}

TEST(DEGIROReader, FeeColumnsOfEveryLayoutAndFillsOfOneOrder) {
  // The layout naming its currency in the header: AutoFX counts, the fee
  // currency is the header's, and the second fill's empty fee cell belongs to
  // an order whose fee the first fill carries.
  auto rows = rows_of(DEGIROTransactionsAdapter(), fixture("degiro-en-fees-eur.csv"));
  ASSERT_EQ(rows.size(), 2u);
  const JsonObject& apple = rows.at(2);
  EXPECT_EQ(cells(apple), ",10,200,5.58,,,,,,0");
  EXPECT_EQ(missing(apple), (JsonArray{"ticker"}));
  EXPECT_EQ(apple.at(CURRENCY_KEY), (JsonObject{{"raw_basis", "USD"}, {"share_fees", "EUR"}}));
  // A fill with an empty fee cell whose total is its value paid no fee.
  EXPECT_EQ(cells(rows.at(4)), ",10,230,0,,,,,,0");
  EXPECT_EQ(missing(rows.at(4)), (JsonArray{"ticker"}));
  // Without a total that says so, an empty fee stays unknown.
  auto unknown = rows_of(DEGIROTransactionsAdapter(), "Product,ISIN,Quantity,Price,Fees,Value,Total\n"
                                                      "SAP SE,DE0007164600,10,230,,-2300,\n");
  EXPECT_EQ(missing(unknown.at(2)), (JsonArray{"ticker", "share_fees"}));

  struct Case {
    std::string fixture, cells, fee_currency;
  };
  for (const auto& c : std::vector<Case>{{"degiro-de-alt.csv", ",4,250,3.9,,,,,,0", "EUR"},
                                         {"degiro-en-old.csv", ",20,4500,4.9,,,,,,0", "EUR"}}) {
    const std::string text = fixture(c.fixture);
    std::unique_ptr<ImportAdapter> reader = detect_adapter(text);
    ASSERT_EQ(reader->name(), DEGIRO_ADAPTER_NAME) << c.fixture;
    auto read = rows_of(*reader, text);
    ASSERT_EQ(read.size(), 1u) << c.fixture;
    EXPECT_EQ(cells(read.at(2)), c.cells) << c.fixture;
    EXPECT_EQ(read.at(2).at(CURRENCY_KEY).at("share_fees"), Json(c.fee_currency)) << c.fixture;
  }
}

TEST(Trading212Reader, EveryFeeColumnPenceAndStockSplits) {
  auto rows = rows_of(Trading212Adapter(), fixture("trading212-all-fees.csv"));
  ASSERT_EQ(rows.size(), 5u);
  // Transaction fee of the buy (the sale's fees are not the holding's).
  EXPECT_EQ(cells(rows.at(2)), "AAPL,8,185,0.5,,,,,,0");
  EXPECT_EQ(rows.at(2).at(CURRENCY_KEY), (JsonObject{{"raw_basis", "USD"}, {"share_fees", "GBP"}}));
  // French transaction tax.
  EXPECT_EQ(cells(rows.at(4)), "TTE,20,60,0.36,,,,,,0");
  EXPECT_EQ(rows.at(4).at(CURRENCY_KEY), (JsonObject{{"raw_basis", "EUR"}, {"share_fees", "EUR"}}));
  // Stamp duty under the older "(GBP)" name; "GBp" is pence, never pounds.
  EXPECT_EQ(cells(rows.at(5)), "VOD,1000,70.1,3.51,,,,,,0");
  EXPECT_EQ(rows.at(5).at(CURRENCY_KEY), (JsonObject{{"raw_basis", "GBX"}, {"share_fees", "GBP"}}));
  // A 4-for-1 split: 40 shares at a quarter of the cost.
  EXPECT_EQ(cells(rows.at(6)), "SPLT,40,25,0,,,,,,0");
  // A stock distribution adds shares that spread the holding's cost.
  EXPECT_EQ(cells(rows.at(9)), "KO,12,50,0,,,,,,0");

  // The open may come before the close.
  const std::string head = "Action,ISIN,Ticker,Name,No. of shares,Price / share,Transaction fee\n";
  auto reversed = rows_of(Trading212Adapter(), head + "Market buy,US00000SPLT1,SPLT,SplitCo,10,100.00,0\n"
                                                      "Stock split open,US00000SPLT1,SPLT,SplitCo,40,25.00,\n"
                                                      "Stock split close,US00000SPLT1,SPLT,SplitCo,10,100.00,\n");
  EXPECT_EQ(cells(reversed.at(2)), "SPLT,40,25,0,,,,,,0");
  // A split's open without its close asks for the cost; a close without its
  // open asks for the count too, rather than let the holding disappear.
  auto opened = rows_of(Trading212Adapter(), head + "Stock split open,US00000SPLT1,SPLT,SplitCo,40,25.00,\n");
  EXPECT_EQ(missing(opened.at(2)), (JsonArray{"raw_basis"}));
  EXPECT_EQ(opened.at(2).at(HINTS_KEY).at("raw_basis").at("message"),
            "Trading 212 row for \"SplitCo\" (ISIN US00000SPLT1) has a stock split whose open and close do not both "
            "appear, so the holding after the split cannot be read; enter the cost per share (and the share count "
            "when it is asked for).");
  auto closed = rows_of(Trading212Adapter(), head + "Market buy,US00000SPLT1,SPLT,SplitCo,10,100.00,0\n"
                                                    "Stock split close,US00000SPLT1,SPLT,SplitCo,10,100.00,\n");
  EXPECT_EQ(missing(closed.at(2)), (JsonArray{"raw_basis", "shares"}));
}

TEST(TradeRepublicReader, OrderTypesFeeHeadersAndGroupedThousands) {
  // English and Dutch order types and the "Fees" header.
  auto rows = rows_of(TradeRepublicAdapter(), fixture("trade-republic-en-orders.csv"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(cells(rows.at(2)), ",8,100,1,,,,,,0");
  EXPECT_EQ(rows.at(2).at(HINTS_KEY).at("ticker").at("product"), "Apple Inc.");
  EXPECT_EQ(cells(rows.at(5)), ",1,600,1,,,,,,0");  // sold by its type, without a value

  // "2.000" in a file whose numbers use a decimal comma is two thousand.
  auto grouped = rows_of(TradeRepublicAdapter(), fixture("trade-republic-de-thousands.csv"));
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(cells(grouped.at(2)), ",2000,10,1,,,,,,0");

  // Where no number shows the mark, the row asks with both readings rather
  // than read 2 or 2000.
  auto unshown = rows_of(TradeRepublicAdapter(),
                         "Datum;Typ;Wert;Notiz;ISIN;Stück\n2025-01-02;Kauf;-20.000;Kauf X;IE00B4L5Y983;2.000\n");
  ASSERT_EQ(unshown.size(), 1u);
  EXPECT_EQ(missing(unshown.at(2)), (JsonArray{"ticker", "shares", "raw_basis"}));
  EXPECT_EQ(unshown.at(2).at(HINTS_KEY).at("shares").at("message"),
            "Trade Republic \"X\" writes \"2.000\" on row 2, which is 2 if \".\" is the decimal mark and 2000 if it "
            "groups thousands, and the file does not show which; enter the whole-share count to track.");
  // Rows of instruments none of which is an order: a sentence, not an empty preview.
  try {
    TradeRepublicAdapter().rows("Date,Type,Value,Note,ISIN,Shares\n2025-01-04,Dividend,5.00,Apple,US0378331005,\n");
    FAIL();
  } catch (const FinancialValidationError& error) {
    EXPECT_EQ(error.message(),
              "None of the rows of this Trade Republic file is a purchase or sale quillmarrow reads (order types "
              "found: Dividend). Export the transactions with their orders (Buy, Sell, Kauf, Verkauf, Sparplan, "
              "Aankoop, Verkoop) and choose the file again.");
  }
}

class BrokerPreviewTest : public testing::SandboxTest {};

TEST_F(BrokerPreviewTest, ForeignAmountsAskForTheDisplayCurrency) {
  SettingsUpdate update;
  update.currency = "GBP";
  update_settings(update, env());
  const Json stage = preview_csv_import(fixture("trading212.csv"), "from-t212.csv", nullptr, nullptr, {}, env());
  EXPECT_EQ(stage.at("adapter"), Json(TRADING212_ADAPTER_NAME));
  const Json* vod = nullptr;
  for (const Json& row : stage.at("rows").as_array())
    if (row.at("row_number") == 6) vod = &row;
  ASSERT_TRUE(vod);
  EXPECT_EQ(vod->at("status"), "needs_input");
  EXPECT_EQ(vod->at("missing_fields"), (JsonArray{"raw_basis"}));
  EXPECT_EQ(vod->at("hints").at("raw_basis").at("message"),
            "The export gives the cost per share as 70.1 GBX. GBX is pence: 70.1 GBX is 0.701 GBP. quillmarrow "
            "shows every amount in GBP and converts nothing: enter the cost per share in GBP.");

  // A price Trading 212 writes in "GBp" asks the same way instead of being read as pounds.
  const Json pence = preview_csv_import(fixture("trading212-all-fees.csv"), "all-fees.csv", nullptr, nullptr, {}, env());
  const Json* vodafone = nullptr;
  for (const Json& row : pence.at("rows").as_array())
    if (row.at("row_number") == 5) vodafone = &row;
  ASSERT_TRUE(vodafone);
  EXPECT_EQ(vodafone->at("status"), "needs_input");
  EXPECT_EQ(vodafone->at("missing_fields"), (JsonArray{"raw_basis"}));
}

TEST(TradeRepublicReader, APurchaseWithoutItsAmountAsksForTheCost) {
  // An English Trade Republic export whose purchase has no amount asks for
  // the cost per share instead of taking it as 0.
  auto rows = rows_of(TradeRepublicAdapter(), fixture("trade-republic-en-no-amount.csv"));
  ASSERT_EQ(rows.size(), 2u);
  const JsonObject& apple = rows.at(2);
  EXPECT_EQ(cells(apple), ",10,,0,,,,,,0");
  EXPECT_EQ(missing(apple), (JsonArray{"ticker", "raw_basis"}));
  EXPECT_EQ(apple.at(HINTS_KEY).at("raw_basis").at("message"),
            "Trade Republic \"Apple Inc.\" gives no cost per share (a purchase row of the export has no amount); "
            "enter the cost per share.");
  EXPECT_EQ(cells(rows.at(3)), ",2,24.5,1,,,,,,0") << "a purchase with its amount keeps its cost";
}

TEST(TradeRepublicReader, ADutchExportIsRecognisedAndRead) {
  // A Dutch Trade Republic export is recognised and read.
  const std::string text = fixture("trade-republic-nl.csv");
  std::unique_ptr<ImportAdapter> reader = detect_adapter(text);
  ASSERT_EQ(reader->name(), TRADE_REPUBLIC_ADAPTER_NAME);
  auto rows = rows_of(*reader, text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(cells(rows.at(2)), ",8,100,1,,,,,,0");
  EXPECT_EQ(rows.at(2).at(ISIN_KEY), "US0378331005");
  EXPECT_EQ(cells(rows.at(3)), ",2,25,0.5,,,,,,0");
}

TEST(TradeRepublicReader, ADutchExportMixingNumberFormsReadsEachAmountByItsOwnForm) {
  // "1.234,56", "1234.56" and plain integers in one file: each amount is read
  // by its own form, and one that reads two ways asks with both readings.
  const std::string text = fixture("trade-republic-nl-mixed.csv");
  std::unique_ptr<ImportAdapter> reader = detect_adapter(text);
  ASSERT_EQ(reader->name(), TRADE_REPUBLIC_ADAPTER_NAME);
  auto rows = rows_of(*reader, text);
  ASSERT_EQ(rows.size(), 4u);
  // Bought 10 for 1.234,56 with a fee of 1,00, sold 2 for 250.
  EXPECT_EQ(cells(rows.at(2)), ",8,123.356,1,,,,,,0");
  EXPECT_EQ(missing(rows.at(2)), (JsonArray{"ticker"}));
  // Bought 2 for 1001.50 with a fee of 1.50.
  EXPECT_EQ(cells(rows.at(3)), ",2,500,1.5,,,,,,0");
  // -2.000 is -2 or -2000 in a file that writes both marks.
  const JsonObject& etf = rows.at(5);
  EXPECT_EQ(missing(etf), (JsonArray{"ticker", "raw_basis"}));
  EXPECT_EQ(etf.at(PREFILLED_KEY).at("shares"), "20");
  EXPECT_EQ(etf.at(PREFILLED_KEY).at("raw_basis"), "");
  EXPECT_EQ(etf.at(HINTS_KEY).at("raw_basis").at("message"),
            "Trade Republic \"Vanguard FTSE All-World\" writes \"-2.000\" on row 5, which is -2 if \".\" is the "
            "decimal mark and -2000 if it groups thousands, and the file does not show which; enter the cost per "
            "share.");
  // 1,500 shares are 1.5 or 1500: the count and the cost per share both ask.
  const JsonObject& msft = rows.at(6);
  EXPECT_EQ(missing(msft), (JsonArray{"ticker", "shares", "raw_basis"}));
  EXPECT_EQ(msft.at(HINTS_KEY).at("shares").at("message"),
            "Trade Republic \"Microsoft\" writes \"1,500\" on row 6, which is 1.5 if \",\" is the decimal mark and "
            "1500 if it groups thousands, and the file does not show which; enter the whole-share count to track.");
}

TEST(Trading212Reader, ColumnsInAnotherOrderMoreFeesAndABuyWithoutItsPrice) {
  // A Trading 212 export with its columns in another order and more fee
  // columns: every fee of the buys is summed; a buy without its price asks
  // for the cost instead of a cost of 0 the preview would refuse.
  const std::string text = fixture("trading212-2026.csv");
  std::unique_ptr<ImportAdapter> reader = detect_adapter(text);
  ASSERT_EQ(reader->name(), TRADING212_ADAPTER_NAME);
  auto rows = rows_of(*reader, text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(cells(rows.at(2)), "AAPL,8,200,0.8,,,,,,0");
  EXPECT_FALSE(rows.at(2).contains(MISSING_FIELDS_KEY));
  const JsonObject& msft = rows.at(5);
  EXPECT_EQ(missing(msft), (JsonArray{"raw_basis"}));
  EXPECT_EQ(msft.at(PREFILLED_KEY).at("shares"), "5");
  EXPECT_EQ(msft.at(HINTS_KEY).at("raw_basis").at("message"),
            "Trading 212 row for \"Microsoft\" (ISIN US5949181045) gives no cost per share (a buy of the export "
            "has no Price / share); enter the cost per share.");
}

TEST(DEGIROReader, LegacyDutchAnd2024GermanFees) {
  // DEGIRO: the legacy Dutch layout sums the fees of each fill; the 2024
  // German layout reads its fee and AutoFX columns, and an empty fee cell
  // whose total is the value is no fee.
  struct Case {
    std::string fixture;
    std::int64_t row;
    std::string cells;
  };
  for (const auto& c : std::vector<Case>{{"degiro-nl-legacy.csv", 2, ",10,93,1.25,,,,,,0"},
                                         {"degiro-de-2024.csv", 2, ",5,180,3.06,,,,,,0"},
                                         {"degiro-de-2024.csv", 3, ",3,170,0,,,,,,0"}}) {
    const std::string text = fixture(c.fixture);
    std::unique_ptr<ImportAdapter> reader = detect_adapter(text);
    ASSERT_EQ(reader->name(), DEGIRO_ADAPTER_NAME) << c.fixture;
    auto rows = rows_of(*reader, text);
    ASSERT_TRUE(rows.contains(c.row)) << c.fixture;
    EXPECT_EQ(cells(rows.at(c.row)), c.cells) << c.fixture << " row " << c.row;
    EXPECT_EQ(missing(rows.at(c.row)), (JsonArray{"ticker"})) << c.fixture << " row " << c.row;
  }
}

TEST(IBKRReader, ClassSharesAndContractsOfAnotherSize) {
  // IBKR: a class share written with a blank is its ticker with a point, as
  // stock and as an option's root; a contract of 5 units asks for the
  // contracts instead of counting them as contracts of 100 shares.
  auto rows = rows_of(IBKRActivityAdapter(), fixture("ibkr-activity-mult.csv"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(cells(rows.at(3)), "BRK.B,100,450,,call,500,4.5,1,2026-09-18,");
  EXPECT_EQ(missing(rows.at(3)), (JsonArray{"share_fees", "option_fees"}));
  const JsonObject& xsp = rows.at(6);
  EXPECT_EQ(cells(xsp), "XSP,0,0,0,put,500,2.5,,2026-08-21,");
  EXPECT_EQ(missing(xsp), (JsonArray{"contracts", "option_fees"}));
  auto odd = rows_of(IBKRActivityAdapter(), "Symbol,AssetClass,Quantity,CostPrice,IBCommission\n1234 HK,STK,100,5,-1\n");
  EXPECT_EQ(missing(odd.at(2)), (JsonArray{"ticker"}));
  EXPECT_EQ(odd.at(2).at(HINTS_KEY).at("ticker").at("message"),
            "IBKR symbol \"1234 HK\" is not a usable ticker; enter the ticker to record this position under.");
  EXPECT_EQ(xsp.at(HINTS_KEY).at("contracts").at("message"),
            "IBKR row \"XSP 21AUG26 500 P\" holds 4 contracts of 5 units each (Mult 5), and quillmarrow counts "
            "option contracts of 100 shares; enter the number of 100-share contracts to track, or leave this row "
            "open to keep it out of the import.");
}

}  // namespace
}  // namespace marrowkit::imports
