#pragma once
// Imported history replay: one validated broker history row
// (ImportedHistoryEvent, import_row.h) replayed into a wheel record in
// memory, with the accounting of the lifecycle operations
// (lifecycle.h), appending one event `import_<event type>`:
//
//   buy_shares                a lot (cost in cents: cents(price × quantity + fees))
//   sell_put, sell_call       a leg carrying the broker's option reference
//   buy_to_close, expired     the leg of that reference in that account settles
//   assigned                  the put settles and its shares arrive
//   called_away               the call settles and its shares leave; the last
//                             shares complete the cycle
//
// Cycles started or completed here carry midnight UTC of the row's day, not
// the moment of the import. The event's mutation id is "<import id>:<event
// id>"; it is dated by the row's day and is reversible. Every lot, leg and
// event detail made here carries the provenance {source
// "transaction-history-import", import_id, event_id, source_name, row_number}.
//
// Writes nothing and takes no lock: import confirmation (and the phone-
// capture review, on a trial copy) holds the records-directory lock and the
// record's lock, replays the rows of one ticker in order into the record it
// loaded once, runs ledger_before_save (basis.h) and writes every
// record all or nothing. A refusal (FinancialValidationError) can leave the
// record half changed in memory; the caller drops it. No idempotency test
// happens here: replaying a row twice records it twice, so the caller skips
// rows already recorded (history_row_recorded, replay_imported_history).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/wheel/import_row.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/messages.h"

namespace marrowkit::wheel {

inline constexpr std::string_view HISTORY_IMPORT_SOURCE = "transaction-history-import";

// Replays one row into `record` in memory and appends its event. The row's
// amounts, counts and days are checked as they are read (a refusal names
// the row's field).
void apply_imported_history_event(Json& record, const ImportedHistoryEvent& event,
                                  std::string_view import_id, const platform::Env& env);

// Whether the record's events already hold the row: an event whose details
// carry this account (trimmed; "default" when empty) as `account_id` and
// this broker event id as provenance `event_id`.
bool history_row_recorded(const Json& record, std::string_view account_id,
                          std::string_view event_id);

struct HistoryReplayCounts {
  std::size_t applied = 0;
  std::size_t skipped = 0;  // already recorded, here or earlier in the same list
};
// Replays the rows in order, skipping every row history_row_recorded finds
// (rows replayed earlier in the same list included). Stops at the first
// refusal, which reaches the caller; the record is then to be dropped. Does
// not run ledger_before_save.
HistoryReplayCounts replay_imported_history(Json& record,
                                            const std::vector<ImportedHistoryEvent>& rows,
                                            std::string_view import_id, const platform::Env& env);

}  // namespace marrowkit::wheel
