/*
 * Carries every change of a wheel record through one path: the record is loaded under the locks,
 * checked for a repeated key, snapshotted, changed in memory, given one event and saved, and the
 * position's status is answered. The helpers at the top supply the load, save and failure steps
 * that LedgerGate runs, and file each event under a cycle. Archiving and unarchiving are
 * operations handed to `mutate`, while undo drives the gate itself because it can answer conflicts
 * and must rewrite older events. A local `status` links the save step, which may fill it, to the
 * answer step, which takes it.
 */
#include "marrowkit/wheel/gate.h"


#include <cerrno>
#include <system_error>

#include "marrowkit/platform/clock.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/ledger_gate.h"
#include "marrowkit/core/text.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/wheel/store.h"
#include "marrowkit/app/validation.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::wheel {

namespace {

namespace fs = std::filesystem;

bool has_key(const std::optional<std::string>& mutation_id) {
  return mutation_id && !mutation_id->empty();
}

// Whether some event of the record already carries the key.
bool carries_key(const Json& record, const std::optional<std::string>& mutation_id) {
  // Without this return the comparison below would dereference an absent key.
  if (!has_key(mutation_id)) return false;
  const Json* events = record.as_object().if_contains("events");
  if (!events || !events->is_array()) return false;
  for (const auto& event : events->as_array()) {
    if (!event.is_object()) continue;
    auto stored = find_string(event.as_object(), "mutation_id");
    if (stored && *stored == *mutation_id) return true;
  }
  return false;
}

// The cycle an event is filed under: the completed cycle it names, else the
// active cycle; found among the completed cycles first, then the active one.
void file_event(Json& record, const std::string& event_id, const JsonObject& details) {
  JsonObject& object = record.as_object();
  std::string target;
  if (auto completed = find_string(details, "completed_cycle_id"); completed && !completed->empty())
    target = std::string(*completed);
  Json* active = object.if_contains("current_cycle");
  // A `current_cycle` that is not an object counts as no active cycle, so the event may end up
  // filed nowhere.
  if (active && !active->is_object()) active = nullptr;
  if (target.empty()) {
    if (!active) return;
    target = WheelCycleView(*active).id();
  }
  Json* cycle = nullptr;
  if (Json* completed = object.if_contains("completed_cycles"); completed && completed->is_array()) {
    for (auto& candidate : completed->as_array()) {
      if (!candidate.is_object()) continue;
      auto id = find_string(candidate.as_object(), "id");
      if (id && *id == target) {
        cycle = &candidate;
        break;
      }
    }
  }
  if (!cycle && active) {
    auto id = find_string(active->as_object(), "id");
    if (id && *id == target) cycle = active;
  }
  // Reached when the details name a cycle the record does not hold. The event stays in the
  // record's event list but no cycle lists its id.
  if (!cycle) return;
  const bool is_active = cycle == active;
  // Asked before the id is added, so it speaks of the figures as the change left them. Figures
  // that were already out of date are not stamped as current merely because an event was filed.
  const bool was_current = is_active && ledger_current(*cycle);
  array_field(cycle->as_object(), "event_ids").emplace_back(event_id);
  if (was_current) stamp_ledger(*cycle);
}

// The wheel record of `ticker` as the gate reads and writes it. A failed
// change that leaves an unreadable record behind is answered as that record's
// refusal.
//
// The answer of a change that was saved is the position's status, built in
// storage of its own (the events copied, since the record is kept), while
// the record's text is written: `status` holds it then.
LedgerFile<RecordInHand> record_file(const std::string& ticker, const fs::path& path, bool create,
                                     std::optional<Json>& status, const Env& env) {
  // These callbacks hold `ticker`, `path`, `status` and `env` by reference, so the caller's
  // variables must outlive the gate's `change` call. Only `create` is copied.
  return {.load = [&ticker, create, &env] { return load_for_change(ticker, create, env); },
          .save =
              [&path, &status, &env](RecordInHand& hand) {
                save_for_change(
                    hand, path,
                    [&hand, &status] { status.emplace(status_copied(*hand.record)); },
                    env);
              },
          .after_failure = [&ticker, &path, &env] { refuse_if_unreadable(ticker, path, env); }};
}

// The answer of a change that was saved, and the record kept as saved for
// its next change.
Json answer_and_keep(RecordInHand& hand, const fs::path& path, std::optional<Json>& status, const Env& env) {
  // When the save did not fill `status`, the answer is built here. Either way it must exist before
  // the next line, which moves the record away.
  Json answer = status ? std::move(*status) : status_copied(*hand.record);
  keep_record(path, std::move(hand), &answer, env);
  return answer;
}

// True for the two methods that undo notes on the record as a conversion. No method, or any other
// one, leaves no note.
bool is_conversion(const std::optional<LedgerMethod>& method) {
  return method && (*method == LedgerMethod::replayed || *method == LedgerMethod::split_by_shares);
}

}  // namespace

std::string position_not_found_message(std::string_view ticker) {
  return "Wheel position " + std::string(ticker) + " was not found.";
}

// Builds the held part from the counts that are not zero: 300 and 1 give "300 shares and 1 open
// option", 0 and 2 give "2 open options". At least one count must be non-zero, or the sentence
// names nothing; `archive` calls it only then.
std::string archive_with_open_message(std::string_view ticker, std::int64_t shares,
                                      std::int64_t open_legs) {
  std::string held;
  if (shares != 0) held = std::to_string(shares) + (shares == 1 ? " share" : " shares");
  if (open_legs != 0) {
    if (!held.empty()) held += " and ";
    held += std::to_string(open_legs) + (open_legs == 1 ? " open option" : " open options");
  }
  return std::string(ticker) + " still holds " + held +
         ". Archived, they would leave the desk, the weekly review and the totals while still "
         "open. Record how they ended first, or confirm archiving with them open.";
}

std::string not_archived_message(std::string_view ticker) {
  return std::string(ticker) + " is not archived.";
}

Json& make_event(Json& record, std::string_view kind, Json before, Json details,
                 const std::optional<std::string>& mutation_id, bool reversible,
                 const std::optional<std::string>& effective_date, const Env& env) {
  const std::string day = effective_date && !effective_date->empty()
                              ? *effective_date
                              : iso_date(local_today(*env.clock));
  // Kept as a string of its own because the event is moved into the list before its id is filed.
  const std::string event_id = new_uuid();
  JsonObject event;
  event["id"] = event_id;
  event["timestamp"] = utc_now(*env.clock);
  event["date"] = day;
  event["effective_date"] = day;
  event["event"] = kind;
  event["mutation_id"] = has_key(mutation_id) ? Json(JsonString(*mutation_id)) : Json(nullptr);
  event["reversible"] = reversible;
  event["before"] = std::move(before);
  // Taken before the event is appended and filed, so the snapshot's cycle does not list this
  // event's own id.
  event["after"] = core_snapshot(record);
  event["details"] = std::move(details);

  JsonArray& events = WheelRecord(record).events();
  events.emplace_back(std::move(event));
  // `details` has been moved from by now, so the cycle is looked up in the stored copy. The
  // pointer stays good through `file_event`, which adds to a cycle's `event_ids` and not to the
  // record's events. Details that are not an object name no cycle, which leads to the active one.
  const JsonObject* stored_details = nullptr;
  if (const Json* value = events.back().as_object().if_contains("details"); value && value->is_object())
    stored_details = &value->as_object();
  static const JsonObject no_details;
  file_event(record, event_id, stored_details ? *stored_details : no_details);
  return WheelRecord(record).events().back();
}

namespace {
// The innermost living watch of this thread, or null when there is none. Each watch remembers the
// one before it, which makes a stack.
thread_local RepeatWatch* repeat_watch = nullptr;
}  // namespace

RepeatWatch::RepeatWatch() : outer_(repeat_watch) { repeat_watch = this; }

// Watches must end in the reverse order of their start, on the thread that made them, or this
// pointer would be set to the wrong watch. A repeat seen by an inner watch is handed outwards
// here.
RepeatWatch::~RepeatWatch() {
  repeat_watch = outer_;
  if (seen_ && outer_) outer_->seen_ = true;
}

// Marks the innermost watch only. An outer watch learns of the repeat when the inner one ends, so
// asking it earlier can still give false.
void note_repeat() {
  if (repeat_watch) repeat_watch->seen_ = true;
}

// Also marks the thread's watch, so callers outside the gate count as repeats too. After a hit
// with `consume` the record has lost its events and must not be saved.
std::optional<Json> idempotent_result(Json& record, const std::optional<std::string>& mutation_id,
                                      bool consume) {
  if (!carries_key(record, mutation_id)) return std::nullopt;
  note_repeat();
  return consume ? status_consuming(record) : status_from_state(record);
}

Json mutate(std::string_view ticker, std::string_view kind, const WheelOperation& operation,
            const std::optional<std::string>& mutation_id,
            const std::optional<std::string>& effective_date, const Env& env) {
  const std::string normalized = normalize_ticker(ticker);
  const fs::path path = record_path(normalized, env);
  LedgerGate gate(records_dir(env), path, "wheel", env);
  // Lives outside the callbacks because the save step may fill it and the answer step takes it
  // afterwards.
  std::optional<Json> status;
  return gate.change(
      record_file(normalized, path, /*create=*/true, status, env),
      [&](RecordInHand& hand) -> std::optional<Json> {
        Json& record = *hand.record;
        // A value returned from this step is the final answer and skips the save; the nullopt at
        // the end lets the gate go on to save. The check stands before the operation so that a
        // retry cannot be refused by the state its first run produced.
        if (auto repeat = idempotent_result(record, mutation_id, true)) return repeat;
        // Must precede the operation, since this snapshot is what undo restores.
        Json before = core_snapshot(record);
        OperationResult result = operation(record);
        // Wrong details are a fault of the calling code and not of the user's input, hence no
        // FinancialValidationError. The record has already changed in memory, but nothing of it is
        // saved.
        if (!result.details.is_object())
          throw std::logic_error("a wheel operation returns its event's details as an object");
        // With "2026-09-01" from the caller, an operation's "2026-09-18" wins, while an empty day
        // from the operation leaves "2026-09-01".
        std::optional<std::string> day = effective_date;
        if (result.effective_date && !result.effective_date->empty())
          day = std::move(result.effective_date);
        make_event(record, kind, std::move(before), std::move(result.details), mutation_id, true,
                   day, env);
        return std::nullopt;
      },
      [&path, &status, &env](RecordInHand& hand) { return answer_and_keep(hand, path, status, env); });
}

Outcome undo_last_event(std::string_view ticker, std::string_view reason,
                        const std::optional<std::string>& mutation_id, const Env& env) {
  const std::string trimmed = trim(reason);
  // Counts characters after trimming, not bytes: " a " is one character and is refused.
  if (code_points(trimmed) < 3) throw FinancialValidationError("reason", std::string(UNDO_REASON_MESSAGE));
  const std::string normalized = normalize_ticker(ticker);
  const fs::path path = record_path(normalized, env);
  LedgerGate gate(records_dir(env), path, "wheel", env);
  std::optional<Json> status;
  return gate.change(
      record_file(normalized, path, /*create=*/false, status, env),
      [&](RecordInHand& hand) -> std::optional<Outcome> {
        if (!hand.record) return Outcome::conflict(position_not_found_message(normalized));
        Json& record = *hand.record;
        // Comes before the conflict checks: on a retried undo the newest event is the undo itself,
        // which would otherwise be answered as irreversible.
        if (auto repeat = idempotent_result(record, mutation_id, true)) return std::move(*repeat);

        const JsonArray& events = WheelRecordView(record).events();
        if (events.empty()) return Outcome::conflict(NO_EVENT_TO_UNDO_MESSAGE);
        // An index is kept because appending the undo event may move the list's elements, which
        // would break a reference. The new event goes to the end, so the index still finds the
        // target.
        const std::size_t target_index = events.size() - 1;
        const WheelEventView target(events[target_index]);
        const std::string target_kind = target.kind();
        const std::string target_id = target.id();
        const Json* before = target.json().if_contains("before");
        if (target_kind == event_kind::undo || !target.reversible() || !before ||
            !before->is_object() || before->as_object().empty() || !is_complete_snapshot(*before))
          return Outcome::conflict(CANNOT_REVERSE_MESSAGE);
        // Copied because `before` points into the record that is about to be restored and appended
        // to. The kind, id and details are copied for the same reason.
        const Json snapshot = *before;
        const Json target_details = target.details();

        // Holds the state being undone, so it must be taken before the restore.
        Json before_undo = core_snapshot(record);
        restore_core(record, snapshot);

        // A date correction edits older events, and restoring the core leaves the event list in
        // place, so their days are put back one by one. If an event was moved from 2026-10-05 to
        // 2026-09-30, `from` is 2026-10-05 and goes into both day fields. An id that matches no
        // event is passed over.
        if (target_kind == event_kind::correct_event_dates) {
          const JsonArray& changed = array_field(target_details.as_object(), "changed");
          JsonArray& all_events = WheelRecord(record).events();
          for (const auto& value : changed) {
            const JsonObject& entry = as_object(value, "changed");
            const std::string event_id = text_field(entry, "event_id");
            const std::string from = text_field(entry, "from");
            for (auto& event : all_events) {
              if (!event.is_object()) continue;
              auto id = find_string(event.as_object(), "id");
              if (!id || *id != event_id) continue;
              WheelEvent moved(event);
              moved.set("date", Json(JsonString(from)));
              moved.set("effective_date", Json(JsonString(from)));
              moved.remove("recorded_on");
            }
          }
        }

        // Read before the account ledgers are ensured, because the conversion note needs the
        // combined figure from before that step.
        const std::optional<Decimal> combined = combined_basis(record);
        const std::optional<LedgerMethod> method = ensure_account_ledgers(record);
        if (is_conversion(method)) note_conversion(record, *method, combined, env);

        JsonObject details;
        details["reversed_event_id"] = target_id;
        details["reversed_event"] = target_kind;
        details["reason"] = trimmed;
        // The undo event is not reversible and takes today as its day. Its id is copied out
        // because the returned reference holds only until the event list next changes.
        const std::string undo_id(make_event(record, event_kind::undo, std::move(before_undo),
                                             std::move(details), mutation_id, false, std::nullopt, env)
                                      .as_object()
                                      .at("id")
                                      .as_string());
        // Can only be written now, as the undo's id did not exist earlier. The reversed event
        // stays in the list and carries this mark.
        WheelRecord(record).events()[target_index].as_object()["reversed_by"] = undo_id;
        return std::nullopt;
      },
      [&path, &status, &env](RecordInHand& hand) -> Outcome { return answer_and_keep(hand, path, status, env); });
}

Json archive(std::string_view ticker, std::string_view reason, bool with_open,
             const std::optional<std::string>& mutation_id, const Env& env) {
  const std::string normalized = normalize_ticker(ticker);
  std::string why = trim(reason);
  if (why.empty()) why = std::string(DEFAULT_ARCHIVE_REASON);
  // The counts are read inside the operation, from the record loaded under the locks, so they
  // cannot be out of date when the refusal is decided.
  return mutate(
      normalized, event_kind::archive_record,
      [&](Json& record) -> Json {
        WheelRecord view(record);
        const std::int64_t shares = view.shares();
        const std::int64_t legs = static_cast<std::int64_t>(view.open_options().size());
        if ((shares != 0 || legs != 0) && !with_open)
          throw FinancialValidationError("archive", archive_with_open_message(normalized, shares, legs));
        view.set_archived(true);
        JsonObject details;
        details["reason"] = why;
        // The counts are recorded whenever `with_open` is set, even if both are zero; null means
        // the caller did not confirm open holdings.
        if (with_open) {
          JsonObject held;
          held["shares"] = shares;
          held["open_options"] = legs;
          details["with_open"] = std::move(held);
        } else {
          details["with_open"] = nullptr;
        }
        return details;
      },
      mutation_id, std::nullopt, env);
}

Json unarchive(std::string_view ticker, const std::optional<std::string>& mutation_id, const Env& env) {
  // Normalised here as well because the refusal names the ticker: "zzz" is answered with "ZZZ is
  // not archived."
  const std::string normalized = normalize_ticker(ticker);
  return mutate(
      normalized, event_kind::unarchive_record,
      [&](Json& record) -> Json {
        WheelRecord view(record);
        // A ticker without a file arrives as a new record that is not archived, so it is refused
        // here and no file is created.
        if (!view.archived())
          throw FinancialValidationError("archive", not_archived_message(normalized));
        view.set_archived(false);
        JsonObject details;
        details["reason"] = UNARCHIVE_REASON;
        return details;
      },
      mutation_id, std::nullopt, env);
}

}  // namespace marrowkit::wheel
