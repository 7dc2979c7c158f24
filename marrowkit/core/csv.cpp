/*
 * Writes cells as CSV text and reads CSV text back through one state machine that looks at a
 * character at a time. The whole-text and first-record readers are both thin sinks on
 * for_each_csv_record, so a change to the quoting or line-end rules there reaches both. Each
 * finished record goes to the sink, which may empty it and decides whether reading goes on.
 */
#include "marrowkit/core/csv.h"

#include <functional>

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

std::string csv_cell(std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    // An inner quote is written twice: a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// No cells give just the line end.
std::string csv_line(const std::vector<std::string>& cells, std::string_view line_end) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out.push_back(',');
    out += csv_cell(cells[i]);
  }
  out += line_end;
  return out;
}

}  // namespace marrowkit::core

namespace marrowkit::core {

CsvError for_each_csv_record(std::string_view text, char separator,
                             const std::function<bool(CsvRecord&)>& sink) {
  // quote_in_quoted means that a quote was seen inside a quoted cell; the next character tells
  // whether it was half of a doubled quote or the closing one.
  enum class State { start_record, start_field, in_field, in_quoted, quote_in_quoted };
  State state = State::start_record;
  CsvRecord record;
  std::string field;
  bool eat_lf = false;
  bool stopped = false;
  auto end_field = [&] {
    record.cells.push_back(std::move(field));
    // A moved-from string has no guaranteed content, so it is cleared before the next cell.
    field.clear();
  };
  auto end_record = [&](bool terminated) {
    record.terminated = terminated;
    if (!sink(record)) stopped = true;
    // The sink may have moved the cells out, so the next record starts from a fresh one.
    record = CsvRecord{};
  };
  // A line break ends the field and the record; a CR may be followed by LF.
  auto end_line = [&](char c) {
    end_field();
    end_record(true);
    eat_lf = c == '\r';
    state = State::start_record;
  };
  for (std::size_t i = 0; i < text.size() && !stopped; ++i) {
    char c = text[i];
    // Swallows the LF of a CRLF pair, which would otherwise count as a blank line.
    if (eat_lf) {
      eat_lf = false;
      if (c == '\n') continue;
    }
    if (c == '\0') return CsvError::nul_character;
    bool line_break = c == '\n' || c == '\r';
    switch (state) {
      case State::start_record:
        if (line_break) {
          // Skips end_line, which would add an empty cell and make the blank line look like a
          // record of one cell.
          end_record(true);  // a blank line: an empty record
          eat_lf = c == '\r';
          break;
        }
        [[fallthrough]];
      case State::start_field:
        if (c == '"') {
          state = State::in_quoted;
        } else if (c == separator) {
          end_field();
          // Needed when the separator opens the record: "," and a line break must give two empty
          // cells.
          state = State::start_field;
        } else if (line_break) {
          end_line(c);
        } else {
          field.push_back(c);
          state = State::in_field;
        }
        break;
      case State::in_field:
        if (c == separator) {
          end_field();
          state = State::start_field;
        } else if (line_break) {
          end_line(c);
        } else {
          field.push_back(c);
        }
        break;
      case State::in_quoted:
        if (c == '"') {
          state = State::quote_in_quoted;
        } else {
          field.push_back(c);
        }
        break;
      case State::quote_in_quoted:
        if (c == '"') {
          field.push_back('"');
          state = State::in_quoted;
        } else if (c == separator) {
          end_field();
          state = State::start_field;
        } else if (line_break) {
          end_line(c);
        } else {
          // The cell goes on unquoted: "ab"c gives abc.
          field.push_back(c);
          state = State::in_field;
        }
        break;
    }
  }
  if (stopped) return CsvError::none;
  // A text ending right after a closing quote is in quote_in_quoted and counts as complete.
  const CsvError error = state == State::in_quoted ? CsvError::unterminated_quote : CsvError::none;
  // Also covers a text ending on a separator: "a," gives the cells "a" and "".
  if (state != State::start_record) {
    end_field();
    end_record(false);
  }
  return error;
}

CsvReading read_csv(std::string_view text, char separator) {
  CsvReading reading;
  reading.error = for_each_csv_record(text, separator, [&](CsvRecord& record) {
    reading.records.push_back(std::move(record));
    return true;
  });
  return reading;
}

// Stops after the first record. The error is dropped, and an empty text gives no cells because the
// sink is not called.
std::vector<std::string> read_csv_record(std::string_view line, char separator) {
  std::vector<std::string> cells;
  for_each_csv_record(line, separator, [&](CsvRecord& record) {
    cells = std::move(record.cells);
    return false;
  });
  return cells;
}

}  // namespace marrowkit::core
