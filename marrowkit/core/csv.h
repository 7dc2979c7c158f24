#pragma once
// The program's one CSV writer and one CSV reader.
//
// Writer: the program's exports, comma-separated UTF-8, one line per row
// ended by a line feed, double quotes only around a cell that holds a comma,
// a double quote or a line break (inner quotes doubled).
//
// Reader: cells separated by one character ("," ";" or a tab), double-quote
// quoting as spreadsheets write it: "" inside quotes is a quote, quoted cells
// may hold separators and line breaks (kept as written). A quote inside an
// unquoted cell, or text after a closing quote, is kept literally.
//   Line ends: LF, CRLF and a lone CR all end a record. A lone CR is what
//   older spreadsheets on the Mac write, and the format detection splits lines
//   at any break, so the reader reads such a text line by line instead of as
//   one long record.
//   Blank lines: a line with nothing on it is an empty record (no cells), so
//   that callers can tell it from a record of one empty cell. Callers skip
//   them, before the header as well as after it: the header is the first
//   record that is not empty, the same line the detection looks at.
//   Errors: a NUL character stops the reading (the records before it stand;
//   the one it interrupted is dropped); a text that ends inside a quoted cell
//   gives that last record, unterminated, with the error set.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowkit::core {

std::string csv_cell(std::string_view value);
// The cells joined by commas, with `line_end` ("\n" unless told otherwise).
std::string csv_line(const std::vector<std::string>& cells, std::string_view line_end = "\n");

struct CsvRecord {
  std::vector<std::string> cells;  // empty for a blank line
  bool terminated = false;         // ended by a line break (not by the end of the text)
};

enum class CsvError { none, nul_character, unterminated_quote };

struct CsvReading {
  std::vector<CsvRecord> records;
  CsvError error = CsvError::none;
};

// Reads the whole text with `separator` between cells.
CsvReading read_csv(std::string_view text, char separator = ',');
// The same reading one record at a time, so that a large text is never held
// a second time as records: `sink` gets each record (its cells may be moved
// out) and answers false to stop. Answers the reading's error (none when the
// sink stopped it).
CsvError for_each_csv_record(std::string_view text, char separator,
                             const std::function<bool(CsvRecord&)>& sink);
// The cells of the first record of `line` (a blank line gives no cells).
std::vector<std::string> read_csv_record(std::string_view line, char separator = ',');

}  // namespace marrowkit::core
