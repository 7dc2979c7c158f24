#pragma once
// Manual option marks: values the user enters by hand for an open short
// option leg of a wheel position (the underlying price, the option's mark,
// optionally the implied volatility, when the mark was taken, estimated
// closing, assignment and sale fees, and a note). Marks are local values that
// never come from a network; the valuations read them beside cached quotes
// and match each one to its leg by ticker and leg id. Pricing with a mark's
// figures goes through option_math.h (Decimal::to_double of the stored text).
//
// Owns: the `ManualMark` record and its store.
//
// Files it writes (product directory, product_dir(env)):
//   manual-option-marks.json   {"schema_version": 1, "marks": [ManualMark, ...]},
//                              marks sorted by ticker, then option id (as text),
//                              at most one per (ticker, option id); created by
//                              the first save, written only through
//                              atomic_write_json.
//   quarantine/…               a damaged file (not JSON, not an object), with a
//                              "corrupt_json" recovery issue; the store then
//                              reads as empty.
// A file of another schema version, or whose `marks` is not a list of
// objects, is refused (field `manual_marks`) by reading, saving and deleting
// alike, and is left exactly where and as it is.
//
// Locks: reading, saving and deleting each take the marks file's own
// file_lock around their file access, and nothing else. A save first checks
// the leg through the wheel status of the ticker (the wheel ledger's locks,
// released again) before it takes the marks lock; the two are never held
// together, so a leg that closes in between still gets its mark.
//
// Reading, saving and deleting work through the Env they are handed: its
// file system for the marks file and the wheel status, its clock for
// `updated_at`.
//
// A mark lives until it is deleted (the one financial value that is deleted
// outright); a mark whose leg closed, rolled or expired stays in the file and
// matches no open leg.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/wheel/messages.h"

namespace marrowkit::wheel {

inline constexpr int MANUAL_MARK_SCHEMA_VERSION = 1;
inline constexpr std::string_view MANUAL_MARKS_FILE_NAME = "manual-option-marks.json";
inline constexpr std::string_view MANUAL_MARKS_FIELD = "manual_marks";
inline constexpr std::size_t MANUAL_MARK_NOTE_LIMIT = 500;  // characters

// The provenance every mark carries.
inline constexpr std::string_view MANUAL_MARK_SOURCE = "manual";
inline constexpr std::string_view MANUAL_MARK_DEFINITION =
    "User-entered local mark; not a broker order or live-chain quote.";

// <product_dir(env)>/manual-option-marks.json.
std::filesystem::path manual_marks_path(const platform::Env& env);

// `read_manual_marks`: {schema_version 1, marks: copies of the stored marks};
// the empty store when the file is missing or was damaged (and isolated).
Json read_manual_marks(const platform::Env& env);

// The named arguments of a save. Numbers are given as JSON (text or a
// number); a number that is not finite, negative, not a number at all, or
// (for the optional ones) null where a value is needed is refused on its own
// field. `implied_volatility` null or empty text (blanks only) stores null;
// fees null store "0".
struct ManualMarkInput {
  Json underlying_price = nullptr;   // required
  Json option_mark = nullptr;        // required
  Json implied_volatility = nullptr; // a fraction: 0.25 is 25 %
  std::string marked_at;             // required: an ISO 8601 date or date-time ("Z" allowed)
  Json estimated_close_fees = 0;
  Json estimated_assignment_fees = 0;
  Json estimated_sale_fees = 0;
  std::string note;
};

// `upsert_manual_mark`: validates (ticker, option id, the open leg through the
// wheel status of the ticker, marked_at, note, then each number in the order
// of ManualMarkInput), then replaces the mark of that leg whole. Returns a
// copy of the saved mark:
//   {ticker, option_id, underlying_price, option_mark (decimal text, 4 places),
//    implied_volatility (6 places, or null), marked_at (trimmed, as given),
//    estimated_close_fees, estimated_assignment_fees, estimated_sale_fees
//    (4 places), note (trimmed), updated_at (utc_now), provenance}.
Json upsert_manual_mark(std::string_view ticker, std::string_view option_id, const ManualMarkInput& input,
                        const platform::Env& env);

// `delete_manual_mark`: true when the mark of (ticker, option id) was removed,
// false (and nothing written) when there was none. Does not ask whether the
// leg is still open. An invalid ticker is refused (field `ticker`).
bool delete_manual_mark(std::string_view ticker, std::string_view option_id,
                        const platform::Env& env);

// The mark of one leg in a store answered by read_manual_marks (or its
// `marks` list), or nullptr.
const JsonObject* find_manual_mark(const Json& store, std::string_view ticker, std::string_view option_id);

// Typed reading of a stored mark for the valuations. A field that is missing
// or unreadable raises FinancialValidationError(manual_marks, malformed).
class ManualMarkView {
 public:
  explicit ManualMarkView(const Json& mark);
  explicit ManualMarkView(const JsonObject& mark) : mark_(&mark) {}
  std::string ticker() const;
  std::string option_id() const;
  Decimal underlying_price() const;
  Decimal option_mark() const;
  std::optional<Decimal> implied_volatility() const;  // nothing when null
  std::string marked_at() const;
  Decimal estimated_close_fees() const;
  Decimal estimated_assignment_fees() const;
  Decimal estimated_sale_fees() const;
  std::string note() const;  // empty when absent
  std::optional<std::string> updated_at() const;

 private:
  const JsonObject* mark_;
};

}  // namespace marrowkit::wheel
