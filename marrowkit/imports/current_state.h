#pragma once
// Current state: what a user holds now, one row per ticker (shares with their
// average cost, and at most one open short option), the validation of such a
// row into a `CurrentStatePosition`, the rule that tells whether a wheel
// record already holds it, and the new wheel record a confirmed row becomes.
//
// Rows (`CurrentStateRow`) are JSON objects: the ten IMPORT_COLUMNS as text,
// plus side keys only readers set (NUMBER_PROBLEM_KEY, PREFILLED_KEY,
// MISSING_FIELDS_KEY, HINTS_KEY, ISIN_KEY, CURRENCY_KEY).
//
// Pure functions of their arguments apart from existing_context (which reads
// one record under the records-directory lock and then its own lock, taken
// through the Env it is handed) and build_imported_state (ids, and the
// opening stamp and today's date from the clock of the Env it is handed).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::imports {

inline constexpr std::array<std::string_view, 10> IMPORT_COLUMNS = {
    "ticker", "shares", "raw_basis", "share_fees", "option_type",
    "strike", "premium", "contracts", "expiry",    "option_fees"};
inline constexpr std::array<std::string_view, 7> IMPORT_NUMBER_COLUMNS = {
    "shares", "raw_basis", "share_fees", "strike", "premium", "contracts", "option_fees"};

// Side keys of a current-state row.
inline constexpr std::string_view PREFILLED_KEY = "__prefilled";
inline constexpr std::string_view MISSING_FIELDS_KEY = "__missing_fields";
inline constexpr std::string_view HINTS_KEY = "__hints";
inline constexpr std::string_view ISIN_KEY = "__isin";
inline constexpr std::string_view CURRENCY_KEY = "__currency";

// The words the currency hints use for the four amount columns; empty for
// any other column.
std::string_view currency_field_name(std::string_view column);

// The option of a position.
struct CurrentStateOption {
  std::string type;          // "call" or "put"
  Decimal strike;            // above 0
  Decimal premium;           // per share, above 0
  std::int64_t contracts = 0;  // at least 1
  std::string expiry;        // YYYY-MM-DD
  Decimal opening_fees;
};

// `CurrentStatePosition`, a validated row. Its JSON form (the stage row's
// `parsed`) is {row_number, ticker, shares, raw_basis, share_fees, option}
// with amounts as decimal text (at most 4 places, half up, trailing zeros
// dropped) and option null or {type, strike, premium, contracts, expiry,
// opening_fees}.
struct CurrentStatePosition {
  std::int64_t row_number = 0;
  std::string ticker;
  std::int64_t shares = 0;
  Decimal raw_basis;   // 0 when no shares are held
  Decimal share_fees;
  std::optional<CurrentStateOption> option;

  Json to_json() const;
  // Reads the JSON form back (a stage row's `parsed`); InvalidValueError when
  // it is not of that shape.
  static CurrentStatePosition from_json(const Json& parsed);
};

// parse_current_state_row: the merged row validated in the documented order;
// FinancialValidationError naming the field otherwise. Every option's
// multiplier is 100.
CurrentStatePosition parse_current_state_row(const JsonObject& row, std::int64_t row_number);

// existing_context: a copy of the ticker's record (read through the wheel
// ledger under the records-directory lock and then its own lock) when its
// file exists; nothing otherwise. Archived records are answered too: the
// caller decides what an archived record means for its row. Takes the
// records-directory lock: never call it while holding that lock.
std::optional<Json> existing_context(std::string_view ticker, const platform::Env& env);

// matches_existing: whether the record already holds the position. Shares
// equal (absent reads 0); with shares, money(raw_basis × shares + share_fees)
// equals money(share_cost_total), so a row matches the record its own
// confirmation created; then neither holds an option, or both hold one with
// equal type, strike and premium in cents, contracts and expiry text (the
// record's first open leg).
bool matches_existing(const CurrentStatePosition& position, const Json& record);
bool matches_existing(const Json& parsed, const Json& record);

// filled_from_record: the merged row with each of the `missing` columns
// taken from the record it would be compared with (shares, the cost per
// share or the share fees from the record's share cost, the open option's
// terms, and 0 option fees), so a row that still asks for values can be
// told apart as already recorded, or as differing from the record, before
// anything is asked. Malformed records leave the cells blank.
JsonObject filled_from_record(const JsonObject& merged, const std::vector<std::string>& missing, const Json& record);

// foreign_currency_hints: column → hint for each amount the export quotes
// in another currency than `display` (skipping blank and zero amounts).
JsonObject foreign_currency_hints(const JsonObject& prefilled, const JsonObject& currencies,
                                  std::string_view display);

// build_imported_state: a new wheel record holding the position, with one
// reversible `import_current_state` event (mutation id `import_id`) dated
// today. Nothing is written.
Json build_imported_state(const CurrentStatePosition& position, std::string_view import_id,
                          const platform::Env& env);
Json build_imported_state(const Json& parsed, std::string_view import_id,
                          const platform::Env& env);

}  // namespace marrowkit::imports
