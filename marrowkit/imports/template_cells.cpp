/*
 * Turns the text of a CSV template into rows of named cells and reads single cells as numbers,
 * amounts and dates. `for_each_template_row` drives the reading: it settles the separator, takes
 * the first non-blank record as header, refuses one that lacks a column, then builds a row per
 * record and hands it to the caller's sink. In files not separated by commas the number cells pass
 * through `spreadsheet_row` on the way, which notes an ambiguous cell in the row instead of
 * stopping the import. The value readers at the end are called separately and throw on the field
 * they are given.
 */
#include "marrowkit/imports/template_cells.h"

#include <algorithm>
#include <regex>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/csv.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/imports/messages.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace app; }

namespace marrowkit::imports {

namespace {

// Compares plain ASCII ranges, so the bytes of a letter such as "ü" end a run: "Zürich" gives the
// runs "Z" and "rich".
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

struct Run {
  std::size_t begin;
  std::size_t end;
};

// The runs of letters, digits and "_" in a cell.
std::vector<Run> word_runs(std::string_view cell) {
  std::vector<Run> runs;
  std::size_t i = 0;
  while (i < cell.size()) {
    if (!is_word_char(cell[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < cell.size() && is_word_char(cell[i])) ++i;
    runs.push_back({start, i});
  }
  return runs;
}

// The comparison is exact, with case and surrounding blanks counting; callers that want it looser
// trim first.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The runs of a cell that equal a required name.
std::vector<std::size_t> required_runs(std::string_view cell, const std::vector<Run>& runs,
                                       const std::vector<std::string>& required) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // The whole run must match: "my_ticker" is one run and does not count as "ticker", while "my
    // ticker" holds it as its second run.
    if (contains(required, cell.substr(runs[i].begin, runs[i].end - runs[i].begin))) {
      found.push_back(i);
    }
  }
  return found;
}

char separator_char(std::string_view separator) { return separator.empty() ? ',' : separator.front(); }

// Removes every occurrence of `what` from `text`.
void erase_all(std::string& text, std::string_view what) {
  // The search goes on at the place of the removal, so text that closes up there is looked at
  // again. `what` must not be empty, or the loop would never advance.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

std::string without(std::string text, char mark) {
  text.erase(std::remove(text.begin(), text.end(), mark), text.end());
  return text;
}

std::string replaced(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// One comma with exactly three digits after it and no leading zero, the shape that may be a
// thousands group or a decimal: "1,234" matches, "0,234" and "1,2345" do not.
const std::regex& comma_group() {
  static const std::regex pattern(R"(^[+-]?[1-9][0-9]{0,2},[0-9]{3}$)");
  return pattern;
}
// Needs at least two groups of three: "1.234.567" can only be grouped, since a number has one
// decimal point. A single group is left to `lone_group`.
const std::regex& dot_groups() {
  static const std::regex pattern(R"(^[+-]?[0-9]{1,3}(\.[0-9]{3}){2,}$)");
  return pattern;
}
const std::regex& lone_group() {
  static const std::regex pattern(R"(^[+-]?[1-9][0-9]{0,2}\.[0-9]{3}$)");
  return pattern;
}

// A record without cells counts as blank too.
bool blank_record(const CsvRecord& record) {
  for (const auto& cell : record.cells) {
    if (!trim_view(cell).empty()) return false;
  }
  return true;
}

}  // namespace

std::string first_non_blank_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    // CRLF needs no case of its own: the CR ends the line, and the LF after it ends an empty one,
    // which is passed over.
    std::size_t end = text.find_first_of("\r\n", start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!trim_view(line).empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::string header_separator(std::string_view csv_text, const std::vector<std::string>& columns) {
  const std::string line = first_non_blank_line(csv_text);
  // The order decides when more than one separator would fit. For "a,b;c" with the names a and b
  // none does, since comma gives "a" and "b;c", and semicolon gives "a,b" and "c"; the result is
  // then the comma at the end.
  for (std::string_view separator : CELL_SEPARATORS) {
    std::vector<std::string> cells = read_csv_record(line, separator_char(separator));
    // Trimming applies to this search only. The header check in `for_each_template_row` compares
    // the cells as written, so "ticker; shares" is found to use ";" and then refused for lacking
    // "shares".
    for (auto& cell : cells) cell = trim(cell);
    bool all = std::all_of(columns.begin(), columns.end(),
                           [&](const std::string& name) { return contains(cells, name); });
    if (all) return std::string(separator);
  }
  return ",";
}

bool header_reads_as_one_cell(const std::vector<std::string>& fieldnames,
                              const std::vector<std::string>& required) {
  for (const auto& cell : fieldnames) {
    if (required_runs(cell, word_runs(cell), required).size() > 1) return true;
  }
  return false;
}

std::string header_problem(const std::vector<std::string>& fieldnames,
                           const std::vector<std::string>& required, std::string_view kind) {
  for (const auto& cell : fieldnames) {
    const std::vector<Run> runs = word_runs(cell);
    const std::vector<std::size_t> found = required_runs(cell, runs, required);
    // A single required name beside other words is no sign of a wrong separator, so such a cell
    // goes on to the missing-columns sentence.
    if (found.size() < 2) continue;
    const std::size_t gap_begin = runs[found[0]].end;
    // The gap runs from the first required name to the next word, whether or not that word is
    // required. In "ticker | shares | raw_basis" it is " | ", shown as '|'.
    const std::size_t gap_end = found[0] + 1 < runs.size() ? runs[found[0] + 1].begin : cell.size();
    const std::string_view gap = std::string_view(cell).substr(gap_begin, gap_end - gap_begin);
    std::string shown;
    // Tabs are looked for before blankness, so a tab with spaces around it is named as tabs and
    // not as spaces.
    if (gap.find('\t') != std::string_view::npos) {
      shown = "tabs";
    } else if (trim_view(gap).empty()) {
      shown = "spaces";
    } else {
      shown = "'" + trim(gap) + "'";
    }
    return one_cell_header_message(shown);
  }
  std::vector<std::string> missing;
  for (const auto& name : required) {
    if (!contains(fieldnames, name)) missing.push_back(name);
  }
  return missing_columns_message(kind, missing);
}

std::string spreadsheet_number(std::string_view value, std::string_view separator) {
  std::string text = trim(value);
  // The marks that group digits without ever being a decimal sign: space, no-break space, narrow
  // no-break space, apostrophe and right single quote. They go first, so that "1 234,5" reaches
  // the rules below as "1234,5".
  for (std::string_view mark : {std::string_view(" "), std::string_view("\xC2\xA0"),
                                std::string_view("\xE2\x80\xAF"), std::string_view("'"),
                                std::string_view("\xE2\x80\x99")}) {
    erase_all(text, mark);
  }
  if (text.empty()) return text;
  const std::size_t comma = text.rfind(',');
  const std::size_t point = text.rfind('.');
  const bool has_comma = comma != std::string::npos;
  const bool has_point = point != std::string::npos;
  if (has_comma && has_point) {
    // With both marks present the later one is the decimal: the comma in "1.234,56", the point in
    // "1,234.56".
    const char decimal = comma > point ? ',' : '.';
    const char grouping = decimal == ',' ? '.' : ',';
    // The grouping mark must go before the decimal is rewritten; otherwise "1.234,56" would become
    // "1.234.56" and lose both points.
    return replaced(without(text, grouping), decimal, '.');
  }
  if (has_comma) {
    // Several commas, as in "1,2,3", are not taken as grouping; the text goes back for the row's
    // own check to judge.
    if (std::count(text.begin(), text.end(), ',') > 1) return text;
    // Only a tab file leaves "1,234" open. Under ";" the comma is read as the decimal, giving
    // "1.234".
    if (separator == "\t" && std::regex_match(text, comma_group())) {
      throw InvalidValueError(
          ambiguous_comma_message(value, without(text, ','), replaced(text, ',', '.')));
    }
    return replaced(text, ',', '.');
  }
  if (has_point) {
    if (std::regex_match(text, dot_groups())) return without(text, '.');
    // "1.234" is refused under either separator, while "0.234" and "12.5" do not have the shape of
    // a group and pass as decimals.
    if (std::regex_match(text, lone_group())) {
      throw InvalidValueError(
          ambiguous_point_message(value, without(text, '.'), replaced(text, '.', ',')));
    }
  }
  return text;
}

JsonObject spreadsheet_row(JsonObject row, const std::vector<std::string>& columns,
                           std::string_view separator) {
  // A problem the row already carries is kept, and later ones in this call are not recorded over
  // it.
  bool problem = row.contains(NUMBER_PROBLEM_KEY);
  for (const auto& column : columns) {
    Json* cell = row.if_contains(column);
    if (!cell || !cell->is_string()) continue;
    // The copy outlives the assignment to the cell. When the call throws, nothing has been
    // assigned yet, so the cell stays as written.
    const std::string written(cell->get_string());
    try {
      *cell = spreadsheet_number(written, separator);
    } catch (const InvalidValueError& error) {
      if (!problem) {
        // Adding a member may move the row's storage, so `cell` must not be used after this; the
        // next column looks its own cell up again.
        row[NUMBER_PROBLEM_KEY] = JsonObject{{"field", column}, {"message", error.what()}};
        problem = true;
      }
    }
  }
  return row;
}

void for_each_template_row(std::string_view csv_text, const std::vector<std::string>& columns,
                           const std::vector<std::string>& number_columns, std::string_view kind,
                           std::string_view delimiter, const RowSink& take, std::vector<std::string>* header_out) {
  const std::string separator =
      delimiter.empty() ? header_separator(csv_text, columns) : std::string(delimiter);
  std::optional<std::vector<std::string>> header;
  // Counts the header as 1, and the increment before each row makes the first one 2. Empty lines
  // return before it, so these are not line numbers of the file.
  std::int64_t row_number = 1;
  // One record at a time: a long file is never held as records beside its rows.
  for_each_csv_record(csv_text, separator_char(separator), [&](CsvRecord& record) {
    if (!header) {
      // Blank lines before the header are skipped: the header is the line
      // the detection and the separator search read.
      if (blank_record(record)) return true;
      header = std::move(record.cells);
      for (const auto& name : columns) {
        // Checked before any row reaches `take`, so a refused header leaves the caller with no
        // rows.
        if (!contains(*header, name)) {
          throw FinancialValidationError("import", header_problem(*header, columns, kind));
        }
      }
      return true;
    }
    // Only a record without cells is skipped; one whose cells are all blank still becomes a
    // numbered row.
    if (record.cells.empty()) return true;  // an empty line
    JsonObject row;
    row.reserve(header->size());
    for (std::size_t i = 0; i < header->size(); ++i) {
      // Looping over the header gives a short record "" for its missing cells and ignores surplus
      // ones. If a header name occurs twice, the later cell wins.
      row[(*header)[i]] = i < record.cells.size() ? std::string_view(record.cells[i]) : std::string_view();
    }
    if (separator != ",") row = spreadsheet_row(std::move(row), number_columns, separator);
    ReaderRow read(++row_number, std::move(row));
    take(read);
    return true;
  });
  if (!header) throw FinancialValidationError("import", std::string(HEADER_MISSING_MESSAGE));
  // Filled only after the last row: `take` cannot rely on it while reading, and it stays untouched
  // when anything throws.
  if (header_out) *header_out = *header;
}

std::vector<ReaderRow> read_template_rows(std::string_view csv_text,
                                          const std::vector<std::string>& columns,
                                          const std::vector<std::string>& number_columns,
                                          std::string_view kind, std::string_view delimiter,
                                          std::vector<std::string>* header_out) {
  std::vector<ReaderRow> rows;
  for_each_template_row(csv_text, columns, number_columns, kind, delimiter,
                        [&rows](ReaderRow& row) { rows.push_back(std::move(row)); }, header_out);
  return rows;
}

}  // namespace marrowkit::imports

namespace marrowkit::imports {

std::int64_t read_whole_number(std::string_view cell, std::string_view field, std::int64_t minimum) {
  const std::string text = trim(cell);
  // Steps over one leading sign. A lone "+" leaves i equal to the size, so it is refused like an
  // empty cell.
  std::size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  const bool digits = i < text.size() && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i),
                                                     text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) throw FinancialValidationError(std::string(field), std::string(WHOLE_NUMBER_TEXT_MESSAGE));
  const Decimal value = Decimal::parse(text);
  // Compared as a Decimal before narrowing to 64 bits, so a negative number too large for them
  // still gets the sentence about the minimum.
  if (value < Decimal(minimum)) {
    throw FinancialValidationError(std::string(field), std::string(minimum > 0 ? WHOLE_ABOVE_ZERO_MESSAGE
                                                                               : WHOLE_ZERO_OR_MORE_MESSAGE));
  }
  std::optional<std::int64_t> whole = value.to_int64();
  // Beyond 64 bits no count of shares or contracts is meant.
  if (!whole) throw FinancialValidationError(std::string(field), std::string(WHOLE_NUMBER_TEXT_MESSAGE));
  return *whole;
}

Decimal read_amount(std::string_view cell, std::string_view field) {
  Decimal value;
  switch (Decimal::try_parse(trim(cell), value)) {
    case Decimal::ParseStatus::ok:
      break;
    case Decimal::ParseStatus::not_finite:
      throw FinancialValidationError(std::string(field), std::string(NOT_FINITE_VALUE_MESSAGE));
    case Decimal::ParseStatus::invalid:
      throw FinancialValidationError(std::string(field), std::string(FINITE_VALUE_MESSAGE));
  }
  // Comes before the bound, which only limits from above.
  if (value.sign() < 0) throw FinancialValidationError(std::string(field), std::string(NEGATIVE_VALUE_MESSAGE));
  // Amounts share the ledger's bound; a value above it (29 digits among
  // them, which four places could not even hold) gets the bound's sentence.
  const Decimal& bound = field.find("fees") != std::string_view::npos ? MAX_FEES : MAX_PRICE;
  // Tested on the unrounded value, so a number just above the bound is refused even if rounding to
  // four places would bring it back to it.
  if (value > bound) {
    throw FinancialValidationError(std::string(field), std::string(NO_GREATER_THAN_PREFIX) + bound.to_string() + ".");
  }
  // Trimming after the rounding drops padding zeros: "1.23456" gives 1.2346, and "2.5e1" gives 25.
  return value.round_places(4).trimmed();
}

std::string row_cell(const JsonObject& row, std::string_view column) { return text_or_value_text(row, column); }

std::optional<std::string> read_iso_day(std::string_view cell) {
  // Goes through a date and back, so that different spellings of a day give one text: "20260105"
  // and "2026-01-05" both come out as the latter.
  std::optional<Date> day = parse_iso_date(trim(cell));
  if (!day) return std::nullopt;
  return iso_date(*day);
}

}  // namespace marrowkit::imports
