#pragma once
// The review of phone entries waiting in the capture inbox, and what the
// import confirmation does for a stage of phone entries.
//
// The review reads each waiting entry once, in adding order, into one
// transaction-history row (event id "phone-<capture id>") and its validated
// event, and rehearses the import's own replay of it on a throw-away copy
// of its wheel record, saving nothing: an entry the import could not record
// with the figures a hand-made entry would give is held back with a
// sentence saying why. The rehearsal is the one replay before the
// confirmation: only it can tell whether the ledger takes the row, what
// premium an account then still has waiting beside its shares, and which
// legs and accounts the later entries of the ticker find. A preview stages
// the ready entries from that same reading: their events and the bytes
// their rehearsal added go to `imports::preview_import` beside the rows'
// cells, so the preview checks them with its own checks, once, without
// reading the cells again or replaying them, and writes the stage (adapter
// PHONE_CAPTURE_ADAPTER, origin PHONE_ORIGIN_NAME). The entries are
// replayed into the records at the confirmation, once. The inbox view's
// reviews are the same reading without choices, so an entry it shows ready
// is one a preview stages. The only record content added beyond the replayed
// rows is the `link_option_reference` event, which gives an open leg entered
// on the desk the reference "leg:<option id>" that the row closes, and
// moves no money.
//
// Reads: the inbox (no lock), the decision store, each ticker's record once
// through the wheel ledger's read-only copy (its locks). Writes: a
// preview's stage file only (through the import preview). The capture
// origin's steps run inside the import confirmation under its
// records-directory lock and write nothing themselves. The inbox, today's
// date (unless one is given) and the preview's stage are read through the
// Env each entry point is handed,
// and so are the wheel records and the trial replays of the review.
//
// Usage
//   Json view = inbox_view(env);                             // every entry, reviews of waiting ones
//   Json staged = preview_captures({"n0123456789abcdef"}, {}, env);
//   auto origin = capture_import_origin(check_switch, env);  // handed to imports::confirm_import

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/origin.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::phone {

inline constexpr std::string_view LEG_PREFIX = "leg:";
inline constexpr std::string_view CAPTURE_SOURCE_NAME = "phone-captures.csv";
// The stage's `adapter` of a preview of phone entries.
inline constexpr std::string_view PHONE_CAPTURE_ADAPTER = "quillmarrow-phone-capture-v1";
// The stage's `origin` of a preview of phone entries: the confirmation finds
// capture_import_origin() by it.
inline constexpr std::string_view PHONE_ORIGIN_NAME = "phone";
inline constexpr std::size_t MAX_PREVIEW = 200;

// A person's choice for one entry: {account_id} or {option_id} (at most one
// member, absent ones dropped).
using CaptureChoices = std::map<std::string, JsonObject>;

// One CaptureReview per waiting entry (only the named ones when ids are
// given), in adding order. `captures` may hand in a listing of the inbox
// (id → CaptureView) already made. A choice that was not offered is
// refused (FinancialValidationError on `choices`).
std::vector<Json> review_waiting(const CaptureChoices& choices,
                                 const std::optional<std::vector<std::string>>& capture_ids,
                                 std::optional<platform::Date> today,
                                 const JsonObject* captures, const platform::Env& env);
// The review without capture_id, ticker and row.
Json public_review(const Json& review);

// {preview (the import stage or null), rows [{row_number, capture_id}],
// held [{capture_id, code, message}]}. Refused on `capture_ids` unless 1
// to 200 ids of the capture-id form (repeats counted once).
Json preview_captures(const std::vector<std::string>& capture_ids, const CaptureChoices& choices,
                      const platform::Env& env);

// {captures: every CaptureView sorted by date, createdAt and id, each with
// `review` (a waiting entry's public review, else null), counts: per state}.
Json inbox_view(const platform::Env& env);

// (capture id, HistoryRow) for each ready review, in order.
std::vector<std::pair<std::string, JsonObject>> captures_to_rows(const std::vector<Json>& reviews);

// --- The import confirmation's steps for phone-capture stages -----------------------
// Refuses (on `import`) a stage with no rows, invalid rows or rows needing
// input, and one whose entries are no longer all waiting; quiet when an
// earlier audit answers the stage.
void check_capture_stage(const Json& stage, std::string_view mutation_id, const platform::Env& env);
// Before each row's replay: the baseline check, the account's name and
// broker from the record, and the link of a "leg:" reference (its event
// stamped by `env`'s clock).
void before_capture_replay(Json& record, wheel::ImportedHistoryEvent& event, std::string_view import_id,
                           const std::optional<std::string>& baseline,
                           const platform::Env& env);
// Gives the open leg of a "leg:<id>" reference that reference and appends
// the `link_option_reference` event; false when it carried it already.
// Refuses with the changed sentence when the leg is gone or taken.
bool link_option_reference(Json& record, const wheel::ImportedHistoryEvent& event, std::string_view import_id,
                           const platform::Env& env);

// The steps above as the import confirmation takes them, for a stage named
// PHONE_ORIGIN_NAME (its `adapter` PHONE_CAPTURE_ADAPTER); `check_switch` runs first in the stage
// check (the service's switched-off refusal). The stage check, the switch
// and the replay read through the Env the confirmation hands its hooks.
std::shared_ptr<const imports::ImportOrigin> capture_import_origin(
    std::function<void(const platform::Env&)> check_switch);

}  // namespace marrowkit::phone
