/*
 * Checks the CSV reader against small texts, one table row per rule, then its error reporting, and
 * finally that the writer's output reads back unchanged.
 */
#include "marrowkit/core/csv.h"

#include <gtest/gtest.h>

namespace marrowkit { using namespace core; }

namespace marrowkit {
namespace {

using Cells = std::vector<std::string>;

// Reduces a reading to its cells so that it compares with a literal table. The terminated flags
// are dropped here and tested separately.
std::vector<Cells> cells_of(const CsvReading& reading) {
  std::vector<Cells> out;
  for (const auto& record : reading.records) out.push_back(record.cells);
  return out;
}

TEST(CsvReader, SeparatorsQuotingAndLineEnds) {
  struct Case {
    const char* name;
    std::string text;
    char separator;
    std::vector<Cells> records;
  };
  // In the expected records {} is a blank line without cells, while {"", "", ""} is a record of
  // three empty ones.
  const std::vector<Case> cases = {
      {"comma, LF", "a,b\n1,2\n", ',', {{"a", "b"}, {"1", "2"}}},
      {"semicolon keeps commas in cells", "a;b\n185,50;1\n", ';', {{"a", "b"}, {"185,50", "1"}}},
      {"tab", "a\tb\r\n1,5\t2\r\n", '\t', {{"a", "b"}, {"1,5", "2"}}},
      {"CRLF", "a,b\r\n1,2\r\n", ',', {{"a", "b"}, {"1", "2"}}},
      {"lone CR ends a record", "a,b\r1,2\r3,4", ',', {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
      {"quoted separator and doubled quote", "\"x,y\",\"say \"\"hi\"\"\"\n", ',', {{"x,y", "say \"hi\""}}},
      {"quoted line breaks are kept", "\"one\r\ntwo\",3\n4,5\n", ',', {{"one\r\ntwo", "3"}, {"4", "5"}}},
      {"quote inside an unquoted cell is literal", "ab\"c,d\n", ',', {{"ab\"c", "d"}}},
      {"text after a closing quote is kept", "\"ab\"c,d\n", ',', {{"abc", "d"}}},
      {"blank lines are empty records", "\n\r\na,b\n\n1,2", ',', {{}, {}, {"a", "b"}, {}, {"1", "2"}}},
      {"empty cells", ",,\n", ',', {{"", "", ""}}},
      {"last record without a line end", "a,b", ',', {{"a", "b"}}},
  };
  for (const Case& c : cases) {
    const CsvReading reading = read_csv(c.text, c.separator);
    EXPECT_EQ(reading.error, CsvError::none) << c.name;
    EXPECT_EQ(cells_of(reading), c.records) << c.name;
  }
}

TEST(CsvReader, TerminationAndErrors) {
  CsvReading ended = read_csv("a,b\n1,2");
  ASSERT_EQ(ended.records.size(), 2u);
  EXPECT_TRUE(ended.records[0].terminated);
  EXPECT_FALSE(ended.records[1].terminated);

  // The line break after 2 belongs to the open cell, so the text ends as two records and not
  // three.
  CsvReading open_quote = read_csv("a,b\n1,\"2\n3");
  EXPECT_EQ(open_quote.error, CsvError::unterminated_quote);
  ASSERT_EQ(open_quote.records.size(), 2u);
  EXPECT_EQ(open_quote.records[1].cells, (Cells{"1", "2\n3"}));
  EXPECT_FALSE(open_quote.records[1].terminated);

  // The length is given because the text holds a NUL, at which a plain C string would end. The
  // escape takes three octal digits, so the 2 after it is a character of its own: nine in total.
  CsvReading nul = read_csv(std::string("a,b\n1,\0002\n", 9));
  EXPECT_EQ(nul.error, CsvError::nul_character);
  EXPECT_EQ(cells_of(nul), (std::vector<Cells>{{"a", "b"}})) << "the interrupted record is dropped";
}

TEST(CsvReader, WriterOutputReadsBack) {
  // One cell for each reason to quote, plus a last empty cell, which the reader has to recover
  // from the trailing comma.
  const Cells cells = {"plain", "with,comma", "with \"quote\"", "two\nlines", ""};
  EXPECT_EQ(read_csv_record(csv_line(cells)), cells);
  EXPECT_TRUE(read_csv_record("").empty());
}

}  // namespace
}  // namespace marrowkit
