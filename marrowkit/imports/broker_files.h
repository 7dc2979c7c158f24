#pragma once
// What the broker export readers share: broker numbers with decimal commas
// and grouping marks, cells found by a loosely written header name, option
// contracts read from broker text, the legs a reader collects, and turning
// legs into current-state rows, with rows that ask the user for what an
// export cannot say (with hints) and held shares paired with the calls they
// cover.
//
// Usage sketch (inside a reader's rows()):
//   HeaderIndex header(header_cells);
//   Decimal quantity = broker_decimal(header.field(cells, {"Quantity"})).value_or(0);
//   stocks.push_back(StockLeg{...});  options.push_back(OptionLeg{...});
//   return paired_rows(stocks, options, needs);
//
// Pure functions of their arguments; no file, no lock. An unreadable broker
// number is a FinancialValidationError on `import`, which refuses the whole
// preview.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/template_cells.h"

namespace marrowkit::imports {

// Lower-cased, everything but a-z and 0-9 dropped ("Asset Category" and
// "asset_category" read alike).
std::string normalized_header_name(std::string_view text);

// A broker number: blanks and no-break spaces dropped; with both "," and "."
// the right-most is the decimal mark; a lone-comma grouped number
// (1,234,567 or, with `thousands_comma`, 1,200) loses its commas, any other
// comma is the decimal mark. Nothing for an empty cell. Not a finite number:
// FinancialValidationError on `import`, "Could not parse broker number:
// <cell>.".
std::optional<Decimal> broker_decimal(std::string_view cell, bool thousands_comma = false);

// A Trade Republic number: like a broker number, but any comma without a
// point is the decimal mark, and what does not read as a finite number is
// nothing instead of a refusal. Where the export's decimal mark is ","
// (`decimal_mark`), a point without a comma groups thousands (2.000 is 2000).
std::optional<Decimal> trade_republic_decimal(std::string_view cell, char decimal_mark = 0);
// The decimal marks the numbers of a file show.
struct DecimalMarks {
  bool comma = false;
  bool point = false;
};
// A Trade Republic amount read by its own form, in a file that may mix
// "1.234,56", "1234.56" and plain integers: with both marks the right-most
// is the decimal mark, a comma alone is the decimal mark, and points that
// can only group (1.234.567) group. A single point before exactly three
// digits (2.000) reads two ways, and so does a single comma so placed
// (1,500) in a file that writes decimals with a point: where the file
// writes its decimals with one mark only, that mark decides; otherwise
// `readings` holds both (the mark as decimal mark, then as grouping) and
// `value` nothing.
struct TradeRepublicNumber {
  std::optional<Decimal> value;
  std::optional<std::pair<Decimal, Decimal>> readings;
  char mark = 0;  // the mark that reads two ways
  bool ambiguous() const { return readings.has_value(); }
};
TradeRepublicNumber trade_republic_number(std::string_view cell, DecimalMarks file);
// Whether the cell is a number grouped with points only (2.000, 1.234.567),
// which reads differently under the two decimal marks.
bool point_grouped(std::string_view cell);
// The decimal mark a number cell shows ("," or "."), or 0 when it shows none
// (no mark, or a mark that may be grouping: 2.000, 1,500).
char decimal_mark_of(std::string_view cell);

// The ticker normalised, or nothing when it is not a usable ticker.
std::optional<std::string> usable_ticker(std::string_view text);

// The header of an export, for finding cells by a loosely written name.
class HeaderIndex {
 public:
  HeaderIndex() = default;
  explicit HeaderIndex(std::vector<std::string> cells);

  const std::vector<std::string>& cells() const { return cells_; }
  // The first non-blank cell among the given names, compared normalised
  // (when two headers normalise alike, the later column wins); "" when none.
  std::string field(const std::vector<std::string>& row, std::initializer_list<std::string_view> names) const;
  std::string field(const std::vector<std::string>& row, const std::vector<std::string_view>& names) const;
  // The left-most column whose normalised name is one of `names`.
  std::optional<std::size_t> first_column(const std::vector<std::string_view>& names) const;
  // Whether some header cell normalises to one of `names`.
  bool has_any(const std::vector<std::string_view>& names) const { return first_column(names).has_value(); }

 private:
  std::vector<std::string> cells_;
  std::vector<std::string> normalized_;
  std::map<std::string, std::size_t, std::less<>> last_;  // normalised name → its last column
};

// The cell of a row at `column`, "" when absent.
std::string cell_at(const std::vector<std::string>& row, std::optional<std::size_t> column);

// An option contract read from broker text.
struct OptionContract {
  std::string ticker;       // normalised
  std::string option_type;  // "call" or "put"
  Decimal strike;           // above 0
  std::string expiry;       // YYYY-MM-DD
};
// "AAPL 21AUG26 195 C", "AAPL C 21AUG26 195" or the OCC "AAPL 260821C00195000"
// (any case, runs of white space as one blank); nothing when the text is none
// of these, names no real day, or has a zero strike or an unusable ticker.
std::optional<OptionContract> option_metadata(std::string_view text);

// Row number (as text) → the valid ticker the user entered for that row.
std::map<std::string, std::string> confirmed_tickers(const JsonObject* enrichments);

// The distinct codes trimmed and upper-cased ("GBp" and "GBx", pence, read
// GBX), blanks dropped, sorted and joined by "/"; "" when none.
std::string one_currency(const std::vector<std::string>& codes);

// {"ticker": {suggested, product, isin, message}}.
JsonObject ticker_hint(std::optional<std::string> suggested, std::string message, std::string product,
                       std::string isin);
// {"shares": {net, message}} for a holding that is not whole; below one share
// the message says the row stays out.
JsonObject fraction_hint(std::string_view broker, const Decimal& held, std::string_view source);
// The exact text of a holding (no rounding, trailing zeros dropped).
std::string holding_text(const Decimal& held);

// One stock holding a reader found.
struct StockLeg {
  std::int64_t row_number = 0;
  std::string ticker;            // blank when the export names no usable ticker
  Decimal shares;                // whole (a fractional holding cut toward zero)
  Decimal basis;                 // cost per share
  std::optional<Decimal> fees;   // nothing when the export cannot say
  std::string isin;
  JsonObject hints;              // column → hint
  std::string pair_key;          // blank: the ticker, or "?<row>" when that is blank too
  std::string currency;
  std::string fee_currency;
  std::optional<Decimal> held;   // the exact holding when it is not whole
  // Whether the export gives the cost per share; without it the row asks,
  // with the hint under "raw_basis" in `hints`.
  bool basis_known = true;
};

// One open short option a reader found.
struct OptionLeg {
  std::int64_t row_number = 0;
  std::string ticker;
  std::string option_type;
  Decimal strike;
  std::string expiry;
  Decimal contracts;             // whole
  Decimal premium;               // per share
  std::optional<Decimal> fees;
  std::string isin;
  std::string currency;
  std::string fee_currency;
  // Whether the export gives the premium; without it the row asks, with the
  // hint under "premium" in `hints`.
  bool premium_known = true;
  JsonObject hints;
  // Whether the contracts count as contracts of 100 shares; a contract of
  // another size asks, with the hint under "contracts" in `hints`.
  bool contracts_known = true;
};

// The holding cut toward zero to a whole number.
Decimal whole_part(const Decimal& value);

// A row that asks for values: the prefilled columns plus the side keys
// (missing fields, a copy of the prefilled columns, and hints, ISIN and
// currencies when not empty).
JsonObject needs_row(const JsonObject& prefilled, const std::vector<std::string>& missing, const JsonObject& hints,
                     std::string_view isin, const JsonObject& currencies);
// The row of an option whose contract could not be read.
JsonObject option_needs_row(const Decimal& premium, const Decimal& contracts, const std::optional<Decimal>& fees,
                            const JsonObject& hints, std::string_view isin, std::string_view currency,
                            std::string_view fee_currency);
// column → code for each code that is not blank.
JsonObject currency_fields(std::initializer_list<std::pair<std::string_view, std::string_view>> codes);

// The row of a stock and/or option leg (one of them at least).
ReaderRow template_row(const StockLeg* stock, const OptionLeg* option, std::int64_t fallback_row);

// The reader's rows in row-number order: the rows that ask for values, then
// each stock paired with the first unpaired call of its pair key, then the
// options left over; rows of one number keep that order.
std::vector<ReaderRow> paired_rows(const std::vector<StockLeg>& stocks, const std::vector<OptionLeg>& options,
                                   std::vector<ReaderRow> needs);

}  // namespace marrowkit::imports
