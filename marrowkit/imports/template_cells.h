#pragma once
// Reading the cells of the program's two CSV templates, shared by the
// history reader, the current-state reader and the format detection: the
// separator a header is written with, the sentence for a header that lacks
// columns, and the spreadsheet-number rule that turns number cells of ";" and
// tab files ("185,50", "1.234.567") into plain numbers without guessing.
//
// Pure functions of their arguments; no file, no lock.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"

namespace marrowkit::imports {

// The separators a template may use, in the order they are tried.
inline constexpr std::array<std::string_view, 3> CELL_SEPARATORS = {",", ";", "\t"};

// The side key a reader sets on a row whose number cell cannot be read
// without guessing: {field, message}.
inline constexpr std::string_view NUMBER_PROBLEM_KEY = "__number_problem";

// One row of a reader: its row number and the row (column → text, plus side
// keys such as NUMBER_PROBLEM_KEY).
using ReaderRow = std::pair<std::int64_t, JsonObject>;
// Takes each row as it is read (its object may be moved out).
using RowSink = std::function<void(ReaderRow&)>;

// The first line of the text that is not blank after trimming (empty when
// none). Lines are split at LF, CRLF and a lone CR.
std::string first_non_blank_line(std::string_view text);

// ",", ";" or "\t": the first separator under which the first non-blank line,
// read as one CSV record, has a cell (trimmed) equal to every required name;
// "," when none does.
std::string header_separator(std::string_view csv_text, const std::vector<std::string>& columns);

// The sentence for a header lacking some of `required` (kind "history" or
// "template"): the one-cell sentence when one header cell holds more than one
// required name as a whole word, else "Missing <kind> columns: <names>.".
std::string header_problem(const std::vector<std::string>& fieldnames,
                           const std::vector<std::string>& required, std::string_view kind);
// Whether some cell of `fieldnames` holds more than one of `required` as
// whole words (runs of letters, digits and "_").
bool header_reads_as_one_cell(const std::vector<std::string>& fieldnames,
                              const std::vector<std::string>& required);

// The plain number text of a number cell of a ";" or tab file ("," files are
// never passed here): "1.234,56" → "1234.56", "185,50" → "185.50" (";"),
// "1.234.567" → "1234567". A cell that could be read two ways throws
// InvalidValueError with the sentence naming both readings; anything else
// that is not a number comes back unchanged for the row's own check.
std::string spreadsheet_number(std::string_view value, std::string_view separator);

// The row with the listed number cells in plain form. The first cell that
// cannot be read stays as written and the row gains NUMBER_PROBLEM_KEY
// {field: the column, message}; later cells are still converted.
JsonObject spreadsheet_row(JsonObject row, const std::vector<std::string>& columns,
                           std::string_view separator);

// Reads a template text: separator `delimiter` (or header_separator over
// `columns` when empty), header = the first line, all of `columns` required
// exactly among its cells (else FinancialValidationError on `import`:
// HEADER_MISSING_MESSAGE or header_problem(kind)), rows numbered from 2 with
// blank lines skipped, missing trailing cells blank, cells beyond the header
// dropped, and in a ";" or tab file the `number_columns` through
// spreadsheet_row. Returns the header cells through `header` when given.
std::vector<ReaderRow> read_template_rows(std::string_view csv_text,
                                          const std::vector<std::string>& columns,
                                          const std::vector<std::string>& number_columns,
                                          std::string_view kind, std::string_view delimiter,
                                          std::vector<std::string>* header = nullptr);
// The same reading, each row handed to `take` as it is read, so that a long
// text is never held as all its rows at once; the header's refusals come
// before any row.
void for_each_template_row(std::string_view csv_text, const std::vector<std::string>& columns,
                           const std::vector<std::string>& number_columns, std::string_view kind,
                           std::string_view delimiter, const RowSink& take,
                           std::vector<std::string>* header = nullptr);

// A row's cell as text: "" when absent or null; a number or other value in
// its printed form (enrichments may carry them).
std::string row_cell(const JsonObject& row, std::string_view column);

// Reading the values of template cells; each refusal is a
// FinancialValidationError on `field`.
// A whole number: optional sign and decimal digits ("1.0" is not one), else
// "Enter a whole number."; below `minimum` (1 or 0) "Enter a whole number
// greater than zero." / "Enter a whole number zero or greater.".
std::int64_t read_whole_number(std::string_view cell, std::string_view field, std::int64_t minimum = 1);
// An amount: a finite decimal number (plain or exponent notation) of zero or
// more, rounded half up to 4 places.
Decimal read_amount(std::string_view cell, std::string_view field);
// An ISO 8601 date (calendar or week form) as YYYY-MM-DD, or nothing.
std::optional<std::string> read_iso_day(std::string_view cell);

}  // namespace marrowkit::imports
