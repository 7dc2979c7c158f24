#pragma once
// The transaction-history preview: validation of one history row into an
// `ImportedHistoryEvent`, the replay order, the currency check and the walk
// that gives every row its status against the records and the rest of the
// file.
//
// Rows are JSON objects: header cell → text, plus NUMBER_PROBLEM_KEY. A
// validated row's JSON form (the stage row's `parsed`) holds row_number,
// event_id, account_id, broker, ticker, event_type, event_date, quantity,
// price, fees, option_type, strike, expiry, multiplier, option_ref and
// leg_group_id, which wheel::ImportedHistoryEvent::from_json reads.
//
// Reads each ticker's record once, under the records-directory lock and then
// the record's lock, taken through the Env it is handed (whose clock gives
// today); writes nothing (the stage is written by preview.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/preview.h"
#include "marrowkit/imports/staged.h"
#include "marrowkit/imports/template_cells.h"

namespace marrowkit::imports {

inline constexpr std::array<std::string_view, 15> HISTORY_COLUMNS = {
    "event_id", "account_id", "broker",      "ticker", "event_type",
    "event_date", "quantity", "price",       "fees",   "option_type",
    "strike",   "expiry",     "multiplier",  "option_ref", "leg_group_id"};
inline constexpr std::array<std::string_view, 1> HISTORY_OPTIONAL_COLUMNS = {"currency"};
inline constexpr std::array<std::string_view, 5> HISTORY_NUMBER_COLUMNS = {
    "quantity", "price", "fees", "strike", "multiplier"};
inline constexpr std::array<std::string_view, 7> HISTORY_EVENT_TYPES = {
    "buy_shares", "sell_put", "sell_call", "buy_to_close", "expired", "assigned", "called_away"};

// parse_history_row: the validated row in its JSON form, or
// FinancialValidationError naming the field (`needs_input` for blank cells).
Json parse_history_row(const JsonObject& row, std::int64_t row_number);

// replay_order: the rows sorted stably by event day, each
// covered call moved directly behind the same-day shares (same ticker and
// account) that cover it.
std::vector<ReaderRow> replay_order(std::vector<ReaderRow> rows);
// What the replay order reads of a row.
struct ReplayKey {
  std::string day;        // the event day (ISO when readable, else the cell)
  bool sells_call = false;
  bool covers = false;    // buy_shares or assigned
  std::string ticker;     // upper-cased
  std::string account;
  std::string reference;  // option_ref
};
ReplayKey replay_key(const JsonObject& row);
// The replay order of rows given by their keys: the positions of the rows,
// first to last.
std::vector<std::size_t> replay_positions(const std::vector<ReplayKey>& keys);

// history_currency_problem: the sentence for a row whose currency differs
// from `display`, or nothing. Only called when the header has `currency`.
std::optional<std::string> history_currency_problem(const JsonObject& row, std::string_view display);

// What the history preview produced, before the stage is written.
struct HistoryPreview {
  StagedRows rows;                      // the stage rows, in replay order
  JsonObject summary;                   // valid, duplicate, invalid, needs_input[, set_aside]
  std::vector<std::string> appends_to;  // sorted tickers whose record existed
  // One [account id, event id] per set-aside row, for the checksum.
  std::vector<std::pair<std::string, std::string>> set_aside_identities;
  LeftOver left_over;
};

// preview_history_rows: the statuses of the rows, taken one at a time from
// `rows` (already in replay order; nothing once all are taken), so that a
// long file's cells are not held beside its stage. `has_currency` switches
// the currency check on.
//
// Then the sizes (record_size.h): the valid rows are replayed, in order, on
// copies of their records' state, each new event measured and its copies of
// the state dropped at once. From the row on which a ticker's record would
// pass what can be opened again, that ticker's valid rows are `invalid`
// (field `import`); from the row on which all records together would pass
// what one confirmation may hold, every later valid row is. A row the replay
// refuses ends the sizing of its ticker (the confirmation refuses it).
// With `leave_over` (a fetch), such rows are left out of the preview
// instead, counted in `left_over`, so that the stage holds only what one
// confirmation can place; only when none of a ticker's rows fits its record
// do they stay, `invalid`, so that the fetch shows why it cannot move on.
//
// `rehearsed` (by row number) holds the rows an origin has read and
// rehearsed itself (preview.h, RehearsedRow): such a row's event is taken as
// validated, and a ticker whose valid rows are all rehearsed is sized from
// their measures instead of a replay.
using RowSource = std::function<std::optional<ReaderRow>()>;
using RehearsedRows = std::map<std::int64_t, const RehearsedRow*>;
HistoryPreview preview_history_rows(const RowSource& rows, bool has_currency, bool offers_unreferenced_legs,
                                    const SetAsides& set_aside, std::string_view display,
                                    std::string_view source_name, const platform::Env& env,
                                    bool leave_over = false, const RehearsedRows& rehearsed = {});

// The checksum with the set-aside identities folded in: SHA-256 of the
// checksum followed by their sorted list as compact ASCII JSON.
std::string checksum_with_set_asides(
    std::string_view checksum, std::vector<std::pair<std::string, std::string>> identities);
// The checksum with the identities of rows left for the next fetch folded
// in the same way (after "left:"); unchanged when there are none.
std::string checksum_with_left_over(std::string_view checksum,
                                    std::vector<std::pair<std::string, std::string>> identities);

}  // namespace marrowkit::imports
