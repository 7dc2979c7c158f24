#include "marrowkit/imports/adapters.h"

#include <algorithm>

#include "marrowkit/core/csv.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/text.h"
#include "marrowkit/imports/broker_adapters.h"
#include "marrowkit/imports/broker_files.h"
#include "marrowkit/imports/current_state.h"
#include "marrowkit/imports/history.h"
#include "marrowkit/imports/messages.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::imports {

namespace {

template <std::size_t N>
std::vector<std::string> names(const std::array<std::string_view, N>& columns) {
  return {columns.begin(), columns.end()};
}

template <std::size_t N>
bool all_among(const std::array<std::string_view, N>& columns, const std::vector<std::string>& cells) {
  return std::all_of(columns.begin(), columns.end(), [&](std::string_view name) {
    return std::find(cells.begin(), cells.end(), normalized_header_name(name)) != cells.end();
  });
}

constexpr std::array<std::string_view, 3> IBKR_FLEX_COLUMNS = {"symbol", "quantity", "assetclass"};

// Whether a line of the text (split at any line break) begins with `prefix`.
bool any_line_starts_with(std::string_view text, std::string_view prefix) {
  std::size_t start = 0;
  while (start < text.size()) {
    if (text.substr(start).starts_with(prefix)) return true;
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// The IBKR reader, with its separator, when some line of the text is a Flex
// header of open positions: a HEADER record's columns, or a whole line.
std::unique_ptr<ImportAdapter> later_flex_header(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (trim_view(line).empty()) continue;
    for (std::string_view separator : CELL_SEPARATORS) {
      std::vector<std::string> cells = read_csv_record(line, separator.front());
      if (cells.size() < 3) continue;
      const bool record = trim_view(cells[0]) == "HEADER";
      std::vector<std::string> names(cells.begin() + (record ? 2 : 0), cells.end());
      for (auto& cell : names) cell = normalized_header_name(cell);
      if (all_among(IBKR_FLEX_COLUMNS, names)) {
        auto reader = std::make_unique<IBKRActivityAdapter>();
        reader->delimiter = std::string(separator);
        return reader;
      }
    }
  }
  return nullptr;
}

std::string_view without_leading_marks(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace

void ImportAdapter::for_each_row(std::string_view csv_text, const JsonObject* enrichments, const RowSink& take) const {
  for (ReaderRow& row : rows(csv_text, enrichments)) take(row);
}

void HistoryTemplateAdapter::for_each_row(std::string_view csv_text, const JsonObject*, const RowSink& take) const {
  for_each_template_row(csv_text, names(HISTORY_COLUMNS), names(HISTORY_NUMBER_COLUMNS), "history", delimiter,
                        take);
}

std::vector<ReaderRow> HistoryTemplateAdapter::rows(std::string_view csv_text, const JsonObject*) const {
  return read_template_rows(csv_text, names(HISTORY_COLUMNS), names(HISTORY_NUMBER_COLUMNS), "history",
                            delimiter);
}

bool HistoryTemplateAdapter::has_currency_column(std::string_view csv_text) const {
  const std::string separator =
      delimiter.empty() ? header_separator(csv_text, names(HISTORY_COLUMNS)) : delimiter;
  std::vector<std::string> header = read_csv_record(first_non_blank_line(csv_text), separator.front());
  return std::find(header.begin(), header.end(), HISTORY_OPTIONAL_COLUMNS[0]) != header.end();
}

void LegacyTemplateAdapter::for_each_row(std::string_view csv_text, const JsonObject*, const RowSink& take) const {
  for_each_template_row(csv_text, names(IMPORT_COLUMNS), names(IMPORT_NUMBER_COLUMNS), "template", delimiter, take);
}

std::vector<ReaderRow> LegacyTemplateAdapter::rows(std::string_view csv_text, const JsonObject*) const {
  return read_template_rows(csv_text, names(IMPORT_COLUMNS), names(IMPORT_NUMBER_COLUMNS), "template",
                            delimiter);
}

std::unique_ptr<ImportAdapter> detect_adapter(std::string_view csv_text) {
  csv_text = without_leading_marks(csv_text);
  const std::string line = first_non_blank_line(csv_text);
  for (std::string_view separator : CELL_SEPARATORS) {
    std::vector<std::string> cells = read_csv_record(line, separator.front());
    for (auto& cell : cells) cell = normalized_header_name(cell);
    std::unique_ptr<ImportAdapter> reader;
    if (all_among(HISTORY_COLUMNS, cells)) {
      reader = std::make_unique<HistoryTemplateAdapter>();
    } else if (all_among(IMPORT_COLUMNS, cells)) {
      reader = std::make_unique<LegacyTemplateAdapter>();
    } else if (degiro_header(cells)) {
      reader = std::make_unique<DEGIROTransactionsAdapter>();
    } else if (trading212_header(cells)) {
      reader = std::make_unique<Trading212Adapter>();
    } else if (trade_republic_header(cells)) {
      reader = std::make_unique<TradeRepublicAdapter>();
    } else if (all_among(IBKR_FLEX_COLUMNS, cells)) {
      reader = std::make_unique<IBKRActivityAdapter>();
    }
    if (reader) {
      reader->delimiter = std::string(separator);
      return reader;
    }
  }
  // An Activity statement opens with a section of another kind.
  for (std::string_view section : {"Open Positions,", "Long Open Positions,", "Short Open Positions,"}) {
    if (any_line_starts_with(csv_text, section)) return std::make_unique<IBKRActivityAdapter>();
  }
  // A Flex query whose open positions are not its first section: with header
  // and trailer records ("HEADER",<section>,<columns>…) or a later header line.
  if (std::unique_ptr<ImportAdapter> reader = later_flex_header(csv_text)) return reader;
  // A template header written with some other separator reads as one cell
  // under all three.
  auto one_cell_everywhere = [&](const std::vector<std::string>& required) {
    return std::all_of(CELL_SEPARATORS.begin(), CELL_SEPARATORS.end(), [&](std::string_view separator) {
      return header_reads_as_one_cell(read_csv_record(line, separator.front()), required);
    });
  };
  for (const std::vector<std::string>& required : {names(HISTORY_COLUMNS), names(IMPORT_COLUMNS)}) {
    if (one_cell_everywhere(required)) {
      throw FinancialValidationError("import", header_problem({line}, required, "history"));
    }
  }
  throw FinancialValidationError("import", std::string(UNRECOGNISED_FORMAT_MESSAGE));
}

}  // namespace marrowkit::imports
