/*
 * Pins down the reading of template cells through tables and small CSV texts: numbers per
 * separator, choice of separator, header refusals, row numbering and the value readers. Refusals
 * are mostly compared by their full sentence, so a change of wording in the messages shows up
 * here. Two helpers turn a thrown refusal into text, which lets accepted and refused input be
 * checked with the same kind of comparison.
 */
#include "marrowkit/imports/template_cells.h"

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/imports/current_state.h"
#include "marrowkit/imports/history.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::imports {
namespace {

// Copied into a vector of strings because the header functions take one.
std::vector<std::string> history_names() { return {HISTORY_COLUMNS.begin(), HISTORY_COLUMNS.end()}; }
std::vector<std::string> template_names() { return {IMPORT_COLUMNS.begin(), IMPORT_COLUMNS.end()}; }

// What spreadsheet_number gives: the plain number, or "!" + the refusal.
std::string read_number(std::string_view cell, std::string_view separator) {
  try {
    return spreadsheet_number(cell, separator);
  } catch (const InvalidValueError& error) {
    // The "!" tells a refusal from a returned text, so one table column can hold both.
    return std::string("!") + error.what();
  }
}

TEST(SpreadsheetNumbers, ReadPerSeparator) {
  // Holds the expected outcome for the same cell in a ";" file and in a tab file; the two differ
  // only where a single comma stands before three digits.
  struct Case {
    const char* cell;
    const char* semicolon;
    const char* tab;
  };
  // Some literals are split after an escape because a hex escape takes in the hex digits that
  // follow: without the break, "\xA0" would swallow the "234" after it.
  const std::vector<Case> cases = {
      {"185,50", "185.50", "185.50"},
      {"1.234,56", "1234.56", "1234.56"},
      {"1,234.56", "1234.56", "1234.56"},
      {" 1 234,5 ", "1234.5", "1234.5"},
      {"1\xC2\xA0" "234,5", "1234.5", "1234.5"},
      {"1\xE2\x80\xAF" "234,5", "1234.5", "1234.5"},
      {"1'234.5", "1234.5", "1234.5"},
      {"1\xE2\x80\x99" "234.5", "1234.5", "1234.5"},
      {"1.234.567", "1234567", "1234567"},
      {"1,234", "1.234",
       "!1,234 could be 1234 or 1.234: write it without the comma, or as 1.234 if that is what it is."},
      {"-1,234", "-1.234",
       "!-1,234 could be -1234 or -1.234: write it without the comma, or as -1.234 if that is what it is."},
      {"0,234", "0.234", "0.234"},
      {"1,2345", "1.2345", "1.2345"},
      {"1.234",
       "!1.234 could be 1234 or 1,234: write 1234 for the whole number, or 1,234 with a decimal comma.",
       "!1.234 could be 1234 or 1,234: write 1234 for the whole number, or 1,234 with a decimal comma."},
      {"0.234", "0.234", "0.234"},
      {"12.5", "12.5", "12.5"},
      {"1,2,3", "1,2,3", "1,2,3"},
      {"abc", "abc", "abc"},
      {"  ", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_number(c.cell, ";"), c.semicolon) << "';' " << c.cell;
    EXPECT_EQ(read_number(c.cell, "\t"), c.tab) << "tab " << c.cell;
  }
}

TEST(SpreadsheetNumbers, RefusalQuotesTheCellAsWritten) {
  EXPECT_EQ(read_number(" 1.234 ", ";"),
            "! 1.234  could be 1234 or 1,234: write 1234 for the whole number, or 1,234 with a decimal comma.");
}

TEST(SpreadsheetNumbers, RowKeepsTheFirstProblemOnly) {
  // Both "1.234" and "2.345" are ambiguous, with a readable price between them. This shows that
  // reading goes on after the first problem and that the second leaves its cell unchanged without
  // being recorded.
  JsonObject row{{"quantity", "1.234"}, {"price", "185,50"}, {"fees", "2.345"}, {"ticker", "1,5"}};
  JsonObject read = spreadsheet_row(row, {"quantity", "price", "fees"}, ";");
  EXPECT_EQ(read.at("quantity"), "1.234") << "stays as written";
  EXPECT_EQ(read.at("price"), "185.50");
  EXPECT_EQ(read.at("fees"), "2.345");
  EXPECT_EQ(read.at("ticker"), "1,5") << "only the listed columns are read";
  ASSERT_TRUE(read.contains(NUMBER_PROBLEM_KEY));
  EXPECT_EQ(read.at(NUMBER_PROBLEM_KEY).at("field"), "quantity");
}

TEST(TemplateHeaders, SeparatorFromTheFirstNonBlankLine) {
  const std::vector<std::string> names = {"a", "b"};
  // The first line is empty and the second only blanks, so the separator must come from the third.
  EXPECT_EQ(header_separator("\n  \na;b\n", names), ";");
  EXPECT_EQ(header_separator(" a \t b\n", names), "\t");
  // The comma here is the fallback, not a match: splitting at commas gives "a" and "b;c", which
  // lacks "b".
  EXPECT_EQ(header_separator("a,b;c\n", names), ",");
  EXPECT_EQ(header_separator("a|b\n", names), ",") << "none matches";
}

TEST(TemplateHeaders, ProblemSentences) {
  const auto history = history_names();
  // No cell holds two required names, so the sentence lists what is missing, in the order of the
  // required names.
  EXPECT_EQ(header_problem({"event_id", "account_id"}, {"event_id", "account_id", "broker", "ticker"}, "history"),
            "Missing history columns: broker, ticker.");
  EXPECT_EQ(header_problem({"event_id account_id broker"}, history, "history"),
            "This file separates its cells with spaces, so its header reads as one cell. Save it again as CSV "
            "with commas or semicolons between cells, then choose it again.");
  EXPECT_EQ(header_problem({"ticker | shares | raw_basis"}, template_names(), "template"),
            "This file separates its cells with '|', so its header reads as one cell. Save it again as CSV "
            "with commas or semicolons between cells, then choose it again.");
  // The first 40 characters end right after "tabs,", which is the part that depends on the gap.
  EXPECT_EQ(header_problem({"ticker \t shares"}, template_names(), "template").substr(0, 40),
            "This file separates its cells with tabs,");
  // A cell holding one name next to other words is no sign of another separator.
  EXPECT_EQ(header_problem({"my ticker", "shares"}, {"ticker", "shares"}, "template"),
            "Missing template columns: ticker.");
}

TEST(TemplateRows, NumberingBlankLinesAndShortRows) {
  // Puts several cases in one text: blank lines before the header, an empty line between rows, a
  // record with one cell too many and one with two too few. The empty delimiter leaves ";" to be
  // found from the header.
  const std::string text = "\n\nticker;shares;note\n\nAAPL;1.234.567;x;surplus\n\nMSFT\n";
  std::vector<std::string> header;
  std::vector<ReaderRow> rows = read_template_rows(text, {"ticker", "shares"}, {"shares"}, "template", "", &header);
  EXPECT_EQ(header, (std::vector<std::string>{"ticker", "shares", "note"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, 2);
  // The fourth cell has no header name and is dropped, and "1.234.567" lost its points because
  // "shares" is a listed number column.
  EXPECT_EQ(rows[0].second, (JsonObject{{"ticker", "AAPL"}, {"shares", "1234567"}, {"note", "x"}}));
  EXPECT_EQ(rows[1].first, 3) << "empty lines are not counted";
  EXPECT_EQ(rows[1].second, (JsonObject{{"ticker", "MSFT"}, {"shares", ""}, {"note", ""}}));

  // A "," file is read as it stands.
  rows = read_template_rows("ticker,shares\nAAPL,\"1,234\"\n", {"ticker", "shares"}, {"shares"}, "template", "");
  EXPECT_EQ(rows.at(0).second.at("shares"), "1,234");

  // Header cells are not trimmed: " shares" is not the column.
  try {
    // The delimiter is given, so no search with trimmed cells takes place and only the exact
    // header check decides.
    read_template_rows("ticker, shares\n", {"ticker", "shares"}, {}, "template", ",");
    ADD_FAILURE() << "not refused";
  } catch (const FinancialValidationError& error) {
    EXPECT_EQ(error.field(), "import");
    EXPECT_EQ(error.message(), "Missing template columns: shares.");
  }
}

TEST(TemplateCells, WholeNumbersAndAmounts) {
  // Returns "" when nothing is thrown, so a refusal that fails to come shows as a mismatch.
  // Exceptions of other types pass through and fail the test.
  auto refusal = [](auto read) -> std::string {
    try {
      read();
      return "";
    } catch (const FinancialValidationError& error) {
      return error.field() + ": " + error.message();
    }
  };
  EXPECT_EQ(read_whole_number(" +12 ", "quantity"), 12);
  EXPECT_EQ(refusal([] { read_whole_number("1.0", "quantity"); }), "quantity: Enter a whole number.");
  EXPECT_EQ(refusal([] { read_whole_number("1e2", "quantity"); }), "quantity: Enter a whole number.");
  EXPECT_EQ(refusal([] { read_whole_number("0", "quantity"); }),
            "quantity: Enter a whole number greater than zero.");
  // A minimum of 0 changes both the limit and the sentence; the default of 1 refuses 0 itself.
  EXPECT_EQ(refusal([] { read_whole_number("-1", "shares", 0); }),
            "shares: Enter a whole number zero or greater.");
  EXPECT_EQ(read_whole_number("0", "shares", 0), 0);

  EXPECT_EQ(read_amount("1.23456", "price").to_string(), "1.2346");
  EXPECT_EQ(read_amount("2.5e1", "price").to_string(), "25");
  EXPECT_EQ(read_amount("0", "fees").to_string(), "0");
  // An empty cell is refused, not read as zero.
  EXPECT_EQ(refusal([] { read_amount("", "price"); }), "price: Enter a finite numeric value.");
  EXPECT_EQ(refusal([] { read_amount("1,5", "price"); }), "price: Enter a finite numeric value.");
  EXPECT_EQ(refusal([] { read_amount("nan", "price"); }), "price: NaN and infinity are not valid.");
  EXPECT_EQ(refusal([] { read_amount("-0.01", "fees"); }), "fees: Negative values are not valid here.");
  // 29 digits exceed the bound and get its sentence, not the one for text that is no number.
  EXPECT_EQ(refusal([] { read_amount("12345678901234567890123456789", "fees"); }),
            "fees: Enter a value no greater than 1000000000.");
  EXPECT_EQ(refusal([] { read_amount("1000000000.01", "price"); }), "price: Enter a value no greater than 1000000000.");
  // The bound itself is accepted; the line before shows that a hundredth more is not.
  EXPECT_EQ(read_amount("1000000000", "price").to_string(), "1000000000");

  EXPECT_EQ(read_iso_day("2026-01-05"), "2026-01-05");
  EXPECT_EQ(read_iso_day("20260105"), "2026-01-05");
  // Week 2 of 2026 starts on Monday, 5 January. Without a day the Monday is taken; day 5 is Friday
  // the 9th and day 3 Wednesday the 7th.
  EXPECT_EQ(read_iso_day("2026-W02"), "2026-01-05");
  EXPECT_EQ(read_iso_day("2026W025"), "2026-01-09");
  EXPECT_EQ(read_iso_day("2026-W02-3"), "2026-01-07");
  // Well formed but not in the calendar, so it gives nothing instead of rolling over into March.
  EXPECT_EQ(read_iso_day("2026-02-30"), std::nullopt);
  EXPECT_EQ(read_iso_day("05/01/2026"), std::nullopt);
}

}  // namespace
}  // namespace marrowkit::imports
