#pragma once
// The wheel event log and the mutation gate: the one road by which a wheel
// record changes.
//
// Owns: the event append (`make_event`), the idempotency rule
// (`idempotent_result`), the gate (`mutate`), the undo of the newest event
// and archiving / bringing back a position.
// Writes: the record file `wheel_<TICKER>.json` of the ticker (through the
// save of store.h), plus whatever the load writes (migration,
// per-account conversion, isolation of a damaged or unsupported file).
// Locks, always in this order and never nested further: the records-
// directory lock (state_lock of records_dir(env)), then the record's file_lock.
// Both are held from the load until the answer is built (LedgerGate of
// storage/ledger_gate.h takes them and guards the record file).
//
// ---------------------------------------------------------------------------
// How an operation uses the gate
//
//   Json own(std::string_view ticker, ..., std::optional<std::string> mutation_id,
//            const platform::Env& env) {
//     // 1. Validate every argument first, before any lock: refusals of input
//     //    raise FinancialValidationError(field, sentence).
//     auto shares = positive_int(...);
//     // 2. Pass one operation to the gate. It runs on the record loaded under
//     //    the locks (a new, unsaved record for a ticker without a file),
//     //    changes it in memory, and returns the event's details (an object)
//     //    and, when it settles the event's day itself, that day.
//     return mutate(ticker, event_kind::own_shares, [&](Json& record) -> OperationResult {
//       if (/* the record's state forbids it */)
//         throw FinancialValidationError("option_id", "...");  // nothing is written
//       ... change the record ...
//       JsonObject details; ...;
//       return {details, day};  // or just `details`: the caller's day, else today
//     }, mutation_id, /*effective_date=*/std::nullopt, env);
//   }
//
// Inside the gate, in order: normalise the ticker (refused before any lock) →
// state_lock → file_lock → load with create → idempotency check → core
// snapshot `before` → operation(record) → event day (the operation's, else
// the caller's `effective_date`, else today) → make_event (one event,
// reversible) → save → the position's WheelStatus (status.h) → locks
// released in reverse order.
//
// Refusals. An operation refuses by throwing FinancialValidationError (the
// local service answers 422). Whatever the operation (or anything after it
// inside the gate) throws reaches the caller unchanged, no event is
// appended, and the record file is left exactly as it was before the
// mutation began: when the load had rewritten it (a migration, a per-account
// conversion) its earlier bytes are put back. Only the isolation of a damaged
// or unsupported file, which any read does, stands.
//
// Conflicts. State conflicts found by undo are not raised: they are answered
// as an Outcome conflict (the local service answers 409). Lifecycle
// operations have no conflicts of their own; they refuse.
//
// Idempotency. `mutation_id` is the caller's key (the request's
// Idempotency-Key, already trimmed and checked to 1–128 characters by the
// service). It is stored on the event. When any event of that one record, of
// any kind (imports and captures included), already carries exactly this key,
// the gate answers the record's current status and appends and writes
// nothing; the operation is not run. An absent or empty key is never a
// repeat. Keys are compared within one record only.
//
// The operation must not call the gate again or take the record's lock: the
// locks are not re-entrant (a nested take fails at once with LockReentryError).
//
// Seams. Every entry point takes the Env it works through as its last
// parameter: the record's lock, load, save and put-back go through its file
// system (the records-directory lock, state_lock, too), and
// the event's timestamp and today through its clock. An
// operation that needs now or today itself reads the same Env, which its
// caller captures (the operations of lifecycle.h, rolls.h and
// corrections.h do).
// ---------------------------------------------------------------------------

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/core/outcome.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/messages.h"
#include "marrowkit/wheel/event_kinds.h"

namespace marrowkit::wheel {

// What an operation returns: the event's details (a JSON object, stored as
// given) and the event's day when the operation settles it itself (an
// expiry's day, a day read from the record). An empty or absent day leaves
// the caller's `effective_date`, else today.
struct OperationResult {
  // An operation that only has details may return them alone.
  OperationResult(Json event_details, std::optional<std::string> day = std::nullopt)
      : details(std::move(event_details)), effective_date(std::move(day)) {}
  OperationResult(JsonObject event_details, std::optional<std::string> day = std::nullopt)
      : details(std::move(event_details)), effective_date(std::move(day)) {}

  Json details;
  std::optional<std::string> effective_date;
};

// The change run inside the gate: changes `record` in memory and returns the
// event's details and day. Refuses with FinancialValidationError.
using WheelOperation = std::function<OperationResult(Json& record)>;

// `event`: appends one event to the record in memory and files it under its
// cycle (the details' `completed_cycle_id` when present, else the active
// cycle; nowhere without one), re-stamping the active cycle's per-account
// figures when they were current. `before` is the core snapshot taken before
// the change; `after` is taken now. The day is `effective_date`, else today
// (local). Returns the stored event; the reference is valid until the
// record's event list next changes. Import and phone-capture confirmation
// call it directly, holding the locks of their own transaction; it writes
// nothing.
Json& make_event(Json& record, std::string_view kind, Json before, Json details,
                 const std::optional<std::string>& mutation_id, bool reversible,
                 const std::optional<std::string>& effective_date,
                 const platform::Env& env);

// `idempotent_result`: the record's current status when some event already
// carries `mutation_id`, else nothing (always nothing for an absent or empty key).
// With `consume` the record's event list is moved into the answer
// (status_consuming), for a caller that is done with the record, as the gate is.
std::optional<Json> idempotent_result(Json& record, const std::optional<std::string>& mutation_id,
                                      bool consume = false);

// Watches the changes this thread makes through the gate while it lives:
// repeated() says whether one of them met a key its record already carried
// and so answered without writing. A caller that counts only new writes
// asks it after the change, instead of reading the record once more before.
class [[nodiscard]] RepeatWatch {
 public:
  RepeatWatch();
  ~RepeatWatch();
  RepeatWatch(const RepeatWatch&) = delete;
  RepeatWatch& operator=(const RepeatWatch&) = delete;
  bool repeated() const { return seen_; }

 private:
  friend void note_repeat();
  RepeatWatch* outer_;
  bool seen_ = false;
};

// `mutate`: the gate (see above). Returns the position's WheelStatus.
Json mutate(std::string_view ticker, std::string_view kind, const WheelOperation& operation,
            const std::optional<std::string>& mutation_id,
            const std::optional<std::string>& effective_date,
            const platform::Env& env);

// Reverses the newest event, one step only. Refuses a reason shorter than 3
// characters (field `reason`) before any lock. Answers a conflict for no
// record, no event, or a newest event that cannot be reversed (an undo, a
// non-reversible or schema-1 event, or one without a complete `before`).
core::Outcome undo_last_event(std::string_view ticker, std::string_view reason,
                              const std::optional<std::string>& mutation_id,
                              const platform::Env& env);

// Takes the position off the active list (event `archive_record`). With
// shares or open legs it is refused on `archive` unless `with_open`, which
// then records the counts. A ticker without a record gets one, empty and
// archived.
Json archive(std::string_view ticker, std::string_view reason,
             bool with_open, const std::optional<std::string>& mutation_id,
             const platform::Env& env);

// Brings an archived position back (event `unarchive_record`); a position
// that is not archived (or has no record) is refused on `archive`.
Json unarchive(std::string_view ticker, const std::optional<std::string>& mutation_id,
               const platform::Env& env);

}  // namespace marrowkit::wheel
