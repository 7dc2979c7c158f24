#pragma once
// Import readers: what turns a CSV text into rows for a preview.
//
// `ImportAdapter` is the seam every reader plugs into: the program's two
// templates here, broker export readers, and the readers origins of held
// rows name (preview.h). A reader of mode "transaction_history" yields history rows
// (column → text); any other reader yields current-state rows (the ten
// template columns plus the side keys of current_state.h).
//
// `detect_adapter` picks a reader from a text's first non-blank line, trying
// the separators ",", ";" and tab in that order, and under each, in order:
// all fifteen history columns → the history template; all ten current-state
// columns → the current-state template; the DEGIRO, Trading 212 and Trade
// Republic headers → their readers (broker_adapters.h); Symbol, Quantity and
// AssetClass → the IBKR reader (a Flex query). Names are compared
// lower-cased with everything but letters and digits dropped. The reader it
// answers carries the separator it matched under. A text with a line that
// begins "Open Positions," is an IBKR Activity statement (read with ",").
//
// Readers hold no state beyond their attributes; no file, no lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/template_cells.h"

namespace marrowkit::imports {

inline constexpr std::string_view HISTORY_ADAPTER_NAME = "quillmarrow-history-v1";
inline constexpr std::string_view LEGACY_TEMPLATE_ADAPTER_NAME = "quillmarrow-current-state-v1";

class ImportAdapter {
 public:
  virtual ~ImportAdapter() = default;
  // Stored as the stage's `adapter`.
  virtual std::string name() const = 0;
  // "transaction_history" sends the text to the history preview; anything
  // else (the default) to the current-state preview.
  virtual std::string mode() const { return "current_state"; }
  // When true, rows() is given a copy of the preview's enrichments.
  virtual bool accepts_enrichments() const { return false; }
  // History readers only: whether open legs without a reference are offered
  // under "leg:<option id>" (rows a person typed against the records).
  virtual bool offers_unreferenced_legs() const { return false; }
  // The rows in the reader's order. `enrichments` is null unless the reader
  // accepts them. Whole-text refusals are FinancialValidationError.
  virtual std::vector<ReaderRow> rows(std::string_view csv_text,
                                      const JsonObject* enrichments = nullptr) const = 0;
  // The same rows in the same order, each handed to `take` as it is read:
  // a reader that can read a row at a time overrides it, so that a long
  // text is never held as all its rows at once; any other hands on rows().
  virtual void for_each_row(std::string_view csv_text, const JsonObject* enrichments, const RowSink& take) const;

  // The separator found by the detection; empty: the reader finds it.
  std::string delimiter;
};

// The canonical transaction-history CSV (fifteen columns, optional 16th
// `currency`). An origin of held rows may name this reader with its own
// name and `offers_unreferenced_legs`.
class HistoryTemplateAdapter : public ImportAdapter {
 public:
  explicit HistoryTemplateAdapter(std::string name = std::string(HISTORY_ADAPTER_NAME),
                                  bool offers_unreferenced_legs = false)
      : name_(std::move(name)), offers_unreferenced_legs_(offers_unreferenced_legs) {}
  std::string name() const override { return name_; }
  std::string mode() const override { return "transaction_history"; }
  bool offers_unreferenced_legs() const override { return offers_unreferenced_legs_; }
  std::vector<ReaderRow> rows(std::string_view csv_text,
                              const JsonObject* enrichments = nullptr) const override;
  void for_each_row(std::string_view csv_text, const JsonObject* enrichments, const RowSink& take) const override;
  // Whether the text's header holds the optional `currency` column (the
  // switch of the currency check).
  bool has_currency_column(std::string_view csv_text) const;

 private:
  std::string name_;
  bool offers_unreferenced_legs_;
};

// The program's current-state template (ten columns).
class LegacyTemplateAdapter : public ImportAdapter {
 public:
  std::string name() const override { return std::string(LEGACY_TEMPLATE_ADAPTER_NAME); }
  std::vector<ReaderRow> rows(std::string_view csv_text,
                              const JsonObject* enrichments = nullptr) const override;
  void for_each_row(std::string_view csv_text, const JsonObject* enrichments, const RowSink& take) const override;
};

// The reader for a text, with its `delimiter` set, or FinancialValidationError
// on `import`: the one-cell header sentence for a template header written
// with another separator, else UNRECOGNISED_FORMAT_MESSAGE.
std::unique_ptr<ImportAdapter> detect_adapter(std::string_view csv_text);

}  // namespace marrowkit::imports
