/*
 * Checks the broker helpers against tables of literal cells and the exact text each should give.
 * Small helpers turn a result, an empty answer or a refusal into one string, so a single
 * comparison covers all three outcomes. Later tests build legs by hand, run them through pairing
 * and row building, and read back the row numbers, missing fields, hints and currencies. The last
 * test feeds header lines to adapter detection and compares the chosen reader together with its
 * separator. The tests share no state and can run in any order.
 */
#include "marrowkit/imports/broker_files.h"

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/imports/adapters.h"
#include "marrowkit/imports/broker_adapters.h"
#include "marrowkit/imports/current_state.h"
#include "marrowkit/imports/messages.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::imports {
namespace {

// Three outcomes end up in one string: the number's text, "blank" for an empty cell, or "field:
// message" for a refusal. An exception of another type is not caught here and fails the test.
std::string number_of(std::string_view cell, bool thousands) {
  try {
    std::optional<Decimal> value = broker_decimal(cell, thousands);
    return value ? value->to_string() : "blank";
  } catch (const FinancialValidationError& error) {
    return error.field() + ": " + error.message();
  }
}

// The two expected columns differ only where a single comma stands before exactly three digits:
// "1,200" is 1.200 without the flag and 1200 with it. "12,3456" has four digits after the comma,
// so it stays a decimal either way. Comparison is by text, so trailing zeros count: "185,50" must
// give 185.50, not 185.5.
TEST(BrokerNumbers, WithAndWithoutThousandsComma) {
  struct Case {
    const char* cell;
    const char* plain;         // without thousands_comma
    const char* us_thousands;  // with it
  };
  const std::vector<Case> cases = {
      {"1,200", "1.200", "1200"},
      {"1,234,567", "1234567", "1234567"},
      {"185,50", "185.50", "185.50"},
      {"1.234,56", "1234.56", "1234.56"},
      {"1,234.56", "1234.56", "1234.56"},
      {" -1 000,5\xC2\xA0", "-1000.5", "-1000.5"},
      {"-1,200", "-1.200", "-1200"},
      {"12,3456", "12.3456", "12.3456"},
      {"0.0000001", "0.0000001", "0.0000001"},
      {"", "blank", "blank"},
      {"   ", "blank", "blank"},
      {"abc", "import: Could not parse broker number: abc.", "import: Could not parse broker number: abc."},
      {"NaN", "import: Could not parse broker number: NaN.", "import: Could not parse broker number: NaN."},
      {"Infinity", "import: Could not parse broker number: Infinity.",
       "import: Could not parse broker number: Infinity."},
      {"1e999999", "import: Could not parse broker number: 1e999999.",
       "import: Could not parse broker number: 1e999999."},
      {"1,2,3", "import: Could not parse broker number: 1,2,3.", "import: Could not parse broker number: 1,2,3."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_of(c.cell, false), c.plain) << c.cell;
    EXPECT_EQ(number_of(c.cell, true), c.us_thousands) << c.cell;
  }
  // Trade Republic: a lone comma is always the decimal mark, and what does
  // not read is nothing.
  EXPECT_EQ(trade_republic_decimal("1,200")->to_string(), "1.200");
  // Both marks are present, so the right-most, the comma, is the decimal mark and the point
  // groups: -1.001,00 becomes -1001.00.
  EXPECT_EQ(trade_republic_decimal("-1.001,00")->to_string(), "-1001.00");
  EXPECT_FALSE(trade_republic_decimal("zwei"));
  EXPECT_FALSE(trade_republic_decimal("Infinity"));
  EXPECT_FALSE(trade_republic_decimal(" "));

  // Each Trade Republic amount by its own form, the file's decimal marks
  // settling only what reads two ways.
  struct Form {
    const char* cell;
    DecimalMarks file;
    const char* reading;  // the value, "a|b" for two readings, "" for nothing
  };
  // The flags are in the order comma, point, so `commas` stands for a file that writes its
  // decimals with a comma only.
  const DecimalMarks none{}, commas{true, false}, points{false, true}, both{true, true};
  // "2.000" shows the rule best: 2000 in a comma file, 2.000 in a point file, and both readings
  // when the file shows both marks. Without any marks the point form stays ambiguous, while
  // "1,500" is simply 1.500. "0,500" has one reading even in a mixed file, since a group of
  // thousands does not start with a lone zero.
  const std::vector<Form> forms = {
      {"1.234,56", both, "1234.56"},  {"1234.56", both, "1234.56"},   {"-1001.50", commas, "-1001.50"},
      {"250", both, "250"},           {"1.234.567", both, "1234567"}, {"0,4512", both, "0.4512"},
      {"2.000", commas, "2000"},      {"2.000", points, "2.000"},     {"2.000", both, "2.000|2000"},
      {"-2.000", none, "-2.000|-2000"}, {"1,500", none, "1.500"},     {"1,500", commas, "1.500"},
      {"1,500", points, "1500"},      {"1,500", both, "1.500|1500"},  {"0,500", both, "0.500"},
      {"zwei", both, ""},
  };
  for (const Form& f : forms) {
    const TradeRepublicNumber number = trade_republic_number(f.cell, f.file);
    // The readings are looked at first because `value` is empty for an ambiguous number and would
    // otherwise look like an unreadable cell.
    const std::string reading = number.ambiguous()
                                    ? number.readings->first.to_string() + "|" + number.readings->second.to_string()
                                : number.value ? number.value->to_string()
                                               : "";
    // The failure text ends with the two flags as digits, so "10" means the file shows commas
    // only.
    EXPECT_EQ(reading, f.reading) << f.cell << " " << f.file.comma << f.file.point;
  }
}

TEST(BrokerOptionText, ContractForms) {
  struct Case {
    const char* text;
    const char* reading;  // "" when nothing reads
  };
  // In the OCC form the last eight digits are the strike in thousandths: 00195000 is 195 and
  // 00195500 is 195.5. The refused texts each break one rule, such as 31 February, month 13 in
  // 261321, a zero strike, a ticker that is too long, or words after the contract.
  const std::vector<Case> cases = {
      {"AAPL 21AUG26 195 C", "AAPL call 195 2026-08-21"},
      {"aapl  c 21aug26 195", "AAPL call 195 2026-08-21"},
      {"AAPL 260821C00195000", "AAPL call 195 2026-08-21"},
      {"AAPL260821P00195500", "AAPL put 195.5 2026-08-21"},
      {"KO  260918C00065000", "KO call 65 2026-09-18"},
      {"BRK.B 18SEP26 2,5 P", "BRK.B put 2.5 2026-09-18"},
      {"ASML C 21AUG26 700", "ASML call 700 2026-08-21"},
      {"AAPL 31FEB26 195 C", ""},
      {"AAPL 21AUX26 195 C", ""},
      {"AAPL 21AUG26 0 C", ""},
      {"AAPL 261321C00195000", ""},
      {"AAPL 260821C00000000", ""},
      {"TOOLONGX 260821C00195000", ""},
      {"ABCDEFGHIJKLM 21AUG26 195 C", ""},
      {"AAPL 21AUG26 195 C extra", ""},
      {"", ""},
  };
  // A cell of any length is answered, not matched character by character.
  EXPECT_FALSE(option_metadata("AAPL 21AUG26 " + std::string(200000, '9') + " C"));
  for (const Case& c : cases) {
    std::optional<OptionContract> contract = option_metadata(c.text);
    const std::string reading =
        contract ? contract->ticker + " " + contract->option_type + " " + contract->strike.to_string() + " " +
                       contract->expiry
                 : "";
    EXPECT_EQ(reading, c.reading) << c.text;
  }
}

// The values are given by position, so a field inserted in the middle of StockLeg shifts those
// after it. The empty `held` marks a whole holding, and the last `true` says the cost per share is
// known.
StockLeg stock(std::int64_t row, std::string ticker, int shares) {
  return StockLeg{row, ticker, Decimal(shares), Decimal(100), Decimal(1), "", {}, "", "", "", std::nullopt, true};
}

// Also builds puts, through `type`. Strike, expiry, premium and one contract are the same for each
// leg, so legs differ only by row, ticker and type.
OptionLeg call(std::int64_t row, std::string ticker, std::string type = "call") {
  return OptionLeg{row, ticker, type, Decimal(195), "2026-08-21", Decimal(1), Decimal(2), Decimal(0), "", "", "", true, {}, true};
}

// Stocks and options are listed out of row order, so the outcome depends on pairing by row number.
// A paired row carries the stock's number, which is why 3 and 7 vanish from the result and 9
// remains.
TEST(BrokerPairing, EachHoldingTakesTheNextCallOfItsKey) {
  const std::vector<StockLeg> stocks = {stock(5, "AAPL", 100), stock(2, "AAPL", 200)};
  const std::vector<OptionLeg> options = {call(7, "AAPL"), call(3, "AAPL"), call(9, "AAPL"), call(4, "AAPL", "put"),
                                          call(8, "MSFT")};
  std::vector<ReaderRow> needs;
  // Holds nothing but a blank ticker, so its shares and option type read as empty text and it
  // shows up as "6:/".
  needs.emplace_back(6, JsonObject{{"ticker", ""}});
  std::vector<ReaderRow> rows = paired_rows(stocks, options, std::move(needs));
  std::vector<std::string> seen;
  for (const auto& [number, row] : rows) {
    seen.push_back(std::to_string(number) + ":" + row_cell(row, "shares") + "/" + row_cell(row, "option_type"));
  }
  // Stock of row 2 with the call of row 3, stock of row 5 with the call of
  // row 7; the put, the third AAPL call (row 9) and the MSFT call come out
  // alone.
  EXPECT_EQ(seen, (std::vector<std::string>{"2:200/call", "4:0/put", "5:100/call", "6:/", "8:0/call", "9:0/call"}));
  EXPECT_EQ(row_cell(rows[0].second, "ticker"), "AAPL");
  // Index 4 is row 8, an option without stock: its stock columns hold zero, not blank.
  EXPECT_EQ(row_cell(rows[4].second, "raw_basis"), "0");
}

TEST(BrokerPairing, RowsAskForWhatTheLegsCannotSay) {
  // The list stops before `basis_known`, which keeps its default of true. The holding is 10.5 with
  // 10 whole shares, the fees are unknown and the ticker is blank, so three things have to be
  // asked for.
  StockLeg blank{4, "", Decimal(10), Decimal::parse("12.5"), std::nullopt, "NL0000009538", {}, "", "EUR", "USD", Decimal::parse("10.5")};
  blank.hints = ticker_hint(std::string("PHIA"), "enter it", "PHILIPS", "NL0000009538");
  // Merged entry by entry, because assigning the whole object would drop the ticker hint set just
  // before.
  for (const auto& entry : fraction_hint("DEGIRO", Decimal::parse("10.5"), "\"PHILIPS\"")) blank.hints[entry.key()] = entry.value();
  blank.hints["raw_basis"] = JsonObject{{"message", "not kept"}};
  // The fallback row 1 must not show, since the stock leg brings its own number, 4.
  ReaderRow row = template_row(&blank, nullptr, 1);
  EXPECT_EQ(row.first, 4);
  EXPECT_EQ(row.second.at(MISSING_FIELDS_KEY), (JsonArray{"ticker", "shares", "share_fees"}));
  // The whole part, 10, is not filled in: a fractional holding leaves the column blank for the
  // user to answer.
  EXPECT_EQ(row.second.at("shares"), "");
  EXPECT_EQ(row.second.at(PREFILLED_KEY).at("raw_basis"), "12.5");
  EXPECT_EQ(row.second.at(PREFILLED_KEY).at("option_fees"), "0");
  // Three hints went in and two come out: the cost per share is known, so its hint is dropped.
  EXPECT_EQ(row.second.at(HINTS_KEY).as_object().size(), 2u);
  EXPECT_EQ(row.second.at(HINTS_KEY).at("shares").at("message"),
            "DEGIRO holds 10.5 shares of \"PHILIPS\"; enter the whole-share count to track (fractional shares "
            "cannot back a covered call).");
  EXPECT_EQ(row.second.at(ISIN_KEY), "NL0000009538");
  EXPECT_EQ(row.second.at(CURRENCY_KEY), (JsonObject{{"raw_basis", "EUR"}, {"share_fees", "USD"}}));

  EXPECT_EQ(fraction_hint("IBKR", Decimal::parse("0.4"), "\"X\"").at("shares").at("message"),
            "IBKR holds 0.4 of a share of \"X\", less than one whole share, so there is nothing to track; this "
            "row stays out of the import.");
  EXPECT_EQ(fraction_hint("IBKR", Decimal::parse("3.1234567891"), "\"X\"").at("shares").at("net"), "3.1234567891")
      << "a holding is never rounded";

  // The premium of zero is asked for, while the two contracts are kept. The blank fee currency
  // leaves no entry of its own.
  JsonObject unreadable = option_needs_row(Decimal(0), Decimal(2), std::nullopt, {}, "", "USD", "");
  EXPECT_EQ(unreadable.at(MISSING_FIELDS_KEY),
            (JsonArray{"ticker", "option_type", "strike", "expiry", "premium", "option_fees"}));
  EXPECT_EQ(unreadable.at("contracts"), "2");
  EXPECT_EQ(unreadable.at(CURRENCY_KEY), (JsonObject{{"premium", "USD"}}));

  // " usd" and "USD" become one code after trimming and upper-casing, and the blank adds nothing.
  EXPECT_EQ(one_currency({" usd", "", "EUR", "USD"}), "EUR/USD");
  EXPECT_EQ(one_currency({"", " "}), "");
  const JsonObject enrichments{{"2", JsonObject{{"ticker", " aapl "}}}, {"3", JsonObject{{"ticker", "9X"}}},
                               {"4", "not a map"}};
  // Row 3 is left out because 9X is not a valid ticker, and row 4 because its entry is not an
  // object; neither raises an error.
  EXPECT_EQ(confirmed_tickers(&enrichments), (std::map<std::string, std::string>{{"2", "AAPL"}}));
}

// Gives the reader's name, a blank and its separator, with a tab spelled out to keep it visible in
// a failure. A reader with an empty separator leaves the trailing blank that the IBKR statement
// case expects.
std::string detected(std::string_view text) {
  try {
    std::unique_ptr<ImportAdapter> reader = detect_adapter(text);
    std::string sep = reader->delimiter == "\t" ? "tab" : reader->delimiter;
    return reader->name() + " " + sep;
  } catch (const FinancialValidationError& error) {
    return error.field() + ": " + error.message();
  }
}

TEST(BrokerDetection, FirstMatchingReaderUnderEachSeparator) {
  const std::string history =
      "event_id,account_id,broker,ticker,event_type,event_date,quantity,price,fees,option_type,strike,expiry,"
      "multiplier,option_ref,leg_group_id";
  const std::string history_spaces =
      "event_id account_id broker ticker event_type event_date quantity price fees option_type strike expiry "
      "multiplier option_ref leg_group_id";
  struct Case {
    std::string text;
    std::string answer;
  };
  // The second case puts a byte order mark and a blank line before the header, and neither may
  // hide it. The same column names are tried under different separators because the answer
  // includes the separator found.
  const std::vector<Case> cases = {
      {history + "\n", "quillmarrow-history-v1 ,"},
      {"\xEF\xBB\xBF\n  \n" + history + "\n", "quillmarrow-history-v1 ,"},
      {"ticker;shares;raw_basis;share_fees;option_type;strike;premium;contracts;expiry;option_fees\n",
       "quillmarrow-current-state-v1 ;"},
      {"Datum,Tijd,Product,ISIN,Aantal,Koers\n", "degiro-current-state-v1 ,"},
      {"Datum;Produkt;ISIN;Anzahl;Kurs\n", "degiro-current-state-v1 ;"},
      {"Date\tProduct\tISIN\tQuantity\n", "degiro-current-state-v1 tab"},
      {"Action,Time,ISIN,Ticker,Name,No. of shares\n", "trading212-current-state-v1 ,"},
      {"Datum;Typ;Wert;ISIN;Stück\n", "trade-republic-current-state-v1 ;"},
      {"Date\tType\tISIN\tShares\n", "trade-republic-current-state-v1 tab"},
      {"Symbol,Quantity,AssetClass,CostPrice\n", "ibkr-current-state-v1 ,"},
      {"Symbol;Quantity;Asset_Class\n", "ibkr-current-state-v1 ;"},
      {"Statement,Header,Field Name\r\nOpen Positions,Header,Symbol\r\n", "ibkr-current-state-v1 "},
      // A cell that holds a separator of another kind does not split.
      {"\"Date,Type\",ISIN,Shares\n", "import: " + std::string(UNRECOGNISED_FORMAT_MESSAGE)},
      {history_spaces + "\n",
       "import: This file separates its cells with spaces, so its header reads as one cell. Save it again as CSV "
       "with commas or semicolons between cells, then choose it again."},
      {"a,b\n1,2\n", "import: " + std::string(UNRECOGNISED_FORMAT_MESSAGE)},
      {"", "import: " + std::string(UNRECOGNISED_FORMAT_MESSAGE)},
  };
  for (const Case& c : cases) EXPECT_EQ(detected(c.text), c.answer) << c.text;
}

}  // namespace
}  // namespace marrowkit::imports
