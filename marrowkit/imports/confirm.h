#pragma once
// Import confirmation: the one step by which a stage (an uploaded file, a
// fetch, entries typed elsewhere) reaches the wheel records. It answers an
// earlier confirmation of the same stage bytes or key with that
// confirmation's audit, and otherwise writes every wheel record the stage
// touches and one import audit all or nothing (placement.h), under the
// records-directory lock.
//
// What the stage's origin adds is the ImportOrigin the caller hands in
// (origin.h); the caller picks it for the stage (the service by the name
// the stage gives in its `origin` member, in the table it builds).
//
// Order of confirm_import: the origin's stage check (by default a history
// stage must be acceptable, BLOCKED_HISTORY otherwise); an earlier audit
// answers (also after expiry); an expired stage is refused; then the
// history or current-state recording. Both recordings look for an earlier
// audit again under the lock, so two confirmations of one stage sent
// together record it once.
//
// An earlier audit answers only for an import whose placement is complete:
// every look-up of one is made under the records-directory lock, after the
// journals of any import or restore that a crash cut off are recovered
// (wheel/import_recovery.h; an import put back loses its audit). So a repeat
// sent after a crash, to a service that has not read all records since,
// records the import again instead of answering for records that the next
// reading would put back.
//
// A record that changed after the preview refuses the whole stage, in the
// system's own "<TICKER> changed after preview" sentence:
//  - history: a record created since (a file the preview did not see), one
//    the preview saw and that is gone, one archived, one holding an event
//    recorded after the stage was written, or one whose last event day now
//    lies after a row to record;
//  - current state: a record that no longer matches its row (a matching one
//    counts the row as a duplicate).
//
// A history stage whose replay would grow a record past what can be opened
// again, or all its records past what one import may hold in memory
// (record_size.h), is refused as the rows are replayed, naming the ticker,
// before anything is written.
//
// Writes: wheel records and the audit (placement), then the usage counters
// `positions_imported_csv` ("history:<checksum>" or "csv:<checksum>") and
// `onboarding_completed` (once) after the lock is released, and then
// whatever the origin's after_confirm writes. The stage file is never
// rewritten. The locks, the stage's read, the records' files, the audit's
// `confirmed_at` and the expiry check's moment come from the Env the
// confirmation is handed; the wheel's loads and journals, the decision store
// and the usage counters are read as those components read them.
//
//   const Json stage = read_stage(stage_id, env);
//   Json audit = confirm_import(stage, key, origin_named_by(stage), env);

#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/origin.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::imports {

inline constexpr std::string_view BLOCKED_HISTORY =
    "Some rows need attention; nothing was imported. A history is recorded whole: sort those rows "
    "out and preview the file again.";
inline constexpr std::string_view SET_ASIDE_MOVED =
    "A row of this fetch was set aside or put back after the preview. Nothing was recorded; fetch "
    "again.";
inline constexpr std::string_view STAGE_EXPIRED_MESSAGE =
    "This import preview has expired. Preview the file again; nothing was imported.";
inline constexpr std::string_view CONFIRM_KEY_REQUIRED_MESSAGE =
    "Import confirmation requires an idempotency key.";
// "<TICKER> changed after preview. Nothing was imported; preview the file again."
std::string history_changed_message(std::string_view ticker);
// "<TICKER> changed after preview. Nothing was imported; preview the CSV again."
std::string current_state_changed_message(std::string_view ticker);

inline constexpr std::string_view CSV_COUNTER_NAME = "positions_imported_csv";
inline constexpr std::string_view ONBOARDING_COUNTER_NAME = "onboarding_completed";

// `confirm_import(stage, mutation_id, origin)`: the new audit, or the
// earlier one that answers. `stage` is as read_stage answered it;
// `mutation_id` is the client's key, already checked.
Json confirm_import(const Json& stage, std::string_view mutation_id, const ImportOrigin& origin,
                    const platform::Env& env);
// The confirmation of a request: the origin's own placement when it places
// its rows itself (it checks the stage there; `after_placed` follows when
// nothing was left waiting), else confirm_import of the request's key.
Json confirm_import(const Json& stage, const ConfirmRequest& request, const ImportOrigin& origin,
                    const platform::Env& env);
// confirm_import of the stored stage; an uploaded file's stage needs no
// origin of its own.
Json confirm_csv_import(std::string_view stage_id, std::string_view mutation_id,
                        const platform::Env& env);
Json confirm_csv_import(std::string_view stage_id, std::string_view mutation_id, const ImportOrigin& origin,
                        const platform::Env& env);

// history_stage_acceptable: at least one row, and every row `valid` with
// a `parsed` event, `duplicate` or `set_aside`.
bool history_stage_acceptable(const Json& stage);

}  // namespace marrowkit::imports
