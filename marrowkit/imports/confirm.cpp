/*
 * Turns a previewed stage into record files and one audit entry, written together or not at all. A
 * confirmation first recovers work a crash cut off, lets the origin check the stage, and answers a
 * repeat from its earlier audit before it looks at expiry. Then, by the stage's mode, it either
 * replays history rows onto loaded records or builds new current-state records, in memory and
 * under the records-directory lock. The earlier audit is looked up again under that lock, since
 * another confirmation may have finished in between. Placement takes the prepared records and a
 * callback that appends the audit; usage counters come last, after the lock is released.
 */
#include "marrowkit/imports/confirm.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "marrowkit/app/diagnostics.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/imports/audit.h"
#include "marrowkit/imports/current_state.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/imports/placement.h"
#include "marrowkit/imports/record_size.h"
#include "marrowkit/imports/stage.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/history.h"
#include "marrowkit/wheel/import_recovery.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/store.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::imports {

namespace fs = std::filesystem;

namespace {

// Returns a reference into the stage, or to a shared empty array when "rows" is absent or not an
// array, so callers can loop without a check. The stage must outlive the reference.
const JsonArray& rows_of(const JsonObject& stage) {
  static const JsonArray none;
  const Json* rows = stage.if_contains("rows");
  return rows && rows->is_array() ? rows->as_array() : none;
}

// A missing summary, a missing key or a value that is not a signed integer counts as 0, so the
// audit still gets a number.
std::int64_t summary_count(const JsonObject& stage, std::string_view key) {
  const Json* summary = stage.if_contains("summary");
  if (!summary || !summary->is_object()) return 0;
  const Json* count = summary->as_object().if_contains(key);
  return count && count->is_int64() ? count->as_int64() : 0;
}

// The `parsed` object of a valid row, or nothing.
const Json* parsed_of_valid(const Json& row) {
  // The pointer handed back aims into the row itself, so it is good only while the stage lives.
  const JsonObject& object = object_or_empty(row);
  if (text_or_empty(object, "status") != "valid") return nullptr;
  const Json* parsed = object.if_contains("parsed");
  return parsed && parsed->is_object() ? parsed : nullptr;
}

// The record's last event day: the latest of the first ten characters of
// each event's `effective_date`, else `date`.
std::optional<std::string> last_event_day(const Json& record) {
  std::optional<std::string> last;
  for (const auto& event : wheel::WheelRecordView::over(record).events_or_empty()) {
    const JsonObject& object = object_or_empty(event);
    auto day = find_string(object, "effective_date");
    if (!day || day->empty()) day = find_string(object, "date");
    if (!day) continue;
    // Days written as YYYY-MM-DD sort as text in date order, so a plain string comparison finds
    // the latest; a time after the tenth character is cut off first.
    std::string ten(day->substr(0, 10));
    if (!last || ten > *last) last = std::move(ten);
  }
  return last;
}

// Whether any event of the record was recorded after `moment`.
bool recorded_since(const Json& record, SysTime moment) {
  const JsonArray& events = wheel::WheelRecordView::over(record).events_or_empty();
  return std::any_of(events.begin(), events.end(), [&](const Json& event) {
    auto stamp = find_string(object_or_empty(event), "timestamp");
    // An event without a readable timestamp does not count as newer, and neither does one stamped
    // exactly at `moment`.
    if (!stamp) return false;
    auto when = parse_timestamp(*stamp);
    return when && *when > moment;
  });
}

JsonArray sorted_tickers(const std::vector<PreparedRecord>& prepared) {
  std::vector<std::string> tickers;
  // A file name that yields no ticker is passed over, so the list can be shorter than the number
  // of prepared records.
  for (const auto& item : prepared)
    if (auto ticker = wheel::ticker_of_file_name(item.destination.filename().string()))
      tickers.push_back(*ticker);
  std::sort(tickers.begin(), tickers.end());
  JsonArray out;
  for (auto& ticker : tickers) out.emplace_back(ticker);
  return out;
}

// The fields both kinds of audit share.
JsonObject audit_base(const JsonObject& stage, std::string_view audit_id, std::string_view mutation_id,
                      std::string_view import_id, const std::vector<PreparedRecord>& prepared, const Env& env) {
  // Call it before `prepared` is moved into the placement, as the count and the tickers are read
  // from it. Stage texts go through text_or_null, which keeps their keys in the audit.
  JsonObject audit;
  audit["schema_version"] = IMPORT_AUDIT_SCHEMA_VERSION;
  audit["audit_id"] = audit_id;
  audit["mutation_id"] = mutation_id;
  audit["import_id"] = import_id;
  audit["stage_id"] = text_or_null(stage, "stage_id");
  audit["stage_checksum"] = text_or_null(stage, "checksum");
  audit["source_name"] = text_or_null(stage, "source_name");
  audit["confirmed_at"] = utc_now(*env.clock);
  // Counts records, not rows: five rows for one ticker in a history import make 1.
  audit["imported"] = static_cast<std::int64_t>(prepared.size());
  audit["tickers"] = sorted_tickers(prepared);
  return audit;
}

// The records and the audit are written by now: a counter that cannot be
// written is logged and never fails the confirmation.
void count_usage(std::size_t records, std::string_view key_prefix, const JsonObject& stage, const Env& env) {
  if (records == 0) return;
  // The key joins the prefix and the stage's checksum, so the same stage gives the same key, and
  // history and current-state imports have different ones.
  const std::string key = std::string(key_prefix) + text_or_empty(stage, "checksum");
  (void)increment_diagnostic_quietly(CSV_COUNTER_NAME, static_cast<std::int64_t>(records), key, std::nullopt, env);
  (void)increment_diagnostic_quietly(ONBOARDING_COUNTER_NAME, 1, std::nullopt, ONBOARDING_COUNTER_NAME, env);
}

// Journals found under the records-directory lock are left by work a crash
// (or a failed put-back) cut off: recovered before anything is looked at.
void recover_cut_off_work(const fs::path& directory, const Env& env) {
  // The caller must already hold the records-directory lock, because recovery changes the very
  // files a running placement works on.
  if (wheel::interrupted_work_present(directory, env)) wheel::recover_interrupted_work(directory, std::nullopt, env);
}

// Once recorded, an import clears the notice of the same import that a crash
// or a full disk cut off before: what it reports is made good. The import
// is recorded whatever this meets; a failure here is logged, not answered.
void resolve_cut_off(const ImportLabel& label, const Env& env) {
  try {
    wheel::resolve_interrupted_import(label.kind, label.source_name, env);
  } catch (const std::exception& error) {
    // Swallowed on purpose: the audit is already stored, and an exception here would report a
    // finished import as failed.
    Logger().warning(event_line("import_interrupted_issue_kept", {}), error);
  }
}

// `fresh` lets confirm_import run the origin's follow-up only for an import this call recorded
// itself.
struct Recorded {
  Json audit;
  bool fresh = false;  // false: an earlier audit answered under the lock
};

// check_set_asides: the stage's set-aside rows against the origin's log as
// it stands now.
void check_set_asides(const Json& stage_json, const ImportOrigin& origin, const Env& env) {
  const JsonObject& stage = stage_json.as_object();
  // Account id and event id together name an event, so the same event id under two accounts stays
  // two entries.
  std::set<std::pair<std::string, std::string>> marked;
  for (const auto& row : rows_of(stage)) {
    const JsonObject& object = object_or_empty(row);
    if (text_or_empty(object, "status") == "set_aside")
      marked.emplace(text_or_empty(object, "account_id"), text_or_empty(object, "event_id"));
  }
  // With no answer from the origin there is nothing to compare with: a stage that has set-aside
  // rows is refused, and one without them passes.
  const std::optional<SetAsides> in_force = origin.set_asides_in_force(stage_json, env);
  if (!in_force) {
    if (!marked.empty()) throw FinancialValidationError("import", std::string(SET_ASIDE_MOVED));
    return;
  }
  const SetAsides& current = *in_force;
  // First direction: a row the preview set aside must still be set aside now, or its event would
  // be left out on an outdated decision.
  for (const auto& pair : marked)
    if (!current.count(pair)) throw FinancialValidationError("import", std::string(SET_ASIDE_MOVED));
  for (const auto& row : rows_of(stage)) {
    const Json* parsed = parsed_of_valid(row);
    if (!parsed) continue;
    const auto found = current.find({text_or_empty(parsed->as_object(), "account_id"),
                                     text_or_empty(parsed->as_object(), "event_id")});
    // Second direction: a row previewed as valid must not have been set aside since, unless that
    // entry is flagged as a repeat.
    if (found != current.end() && !found->second.repeat)
      throw FinancialValidationError("import", std::string(SET_ASIDE_MOVED));
  }
}

// One ticker's record as the history recording holds it.
struct HistoryRecord {
  fs::path path;
  Json record;
  // Stays fixed while rows are replayed. It is empty for a record without a dated event, and then
  // no row can be too early.
  std::optional<std::string> baseline;  // last event day as loaded
  // The zero start is a placeholder, replaced as soon as the record is loaded.
  RecordGrowth growth{0, Json()};
};

// The bytes of a record's file as it stands (0 when there is none).
std::uint64_t bytes_on_disk(const fs::path& path, const Env& env) {
  const EntryInfo info = env.fs->entry_info(path, false);
  return info.kind == EntryKind::regular ? info.size : 0;
}

// Replays the valid rows in stage order onto in-memory copies of the records, then places the
// results in one go. A refusal in the replay loop leaves the files unwritten by this import, since
// placement starts only after the last row has passed.
Recorded confirm_history_stage(const Json& stage_json, std::string_view mutation_id,
                               const ImportOrigin& origin, const Env& env) {
  const JsonObject& stage = stage_json.as_object();
  const std::string import_id = new_uuid();
  const std::string audit_id = new_uuid();
  // Tickers the preview expected to have a record already; compared below with what is on disk.
  std::set<std::string> appends_to;
  if (const Json* listed = stage.if_contains("appends_to"); listed && listed->is_array())
    for (const auto& ticker : listed->as_array())
      if (ticker.is_string()) appends_to.emplace(ticker.as_string());
  const std::optional<SysTime> previewed_at = parse_timestamp(text_or_empty(stage, "created_at"));

  // Pointers into the stage, in its own row order, which is also the order of replay.
  std::vector<const Json*> rows;
  for (const auto& row : rows_of(stage))
    if (const Json* parsed = parsed_of_valid(row)) rows.push_back(parsed);

  const fs::path directory = records_dir(env);
  std::vector<PreparedRecord> prepared;
  Json audit;
  {
    // Held to the end of the block, so the checks, the replay and the placement all see the same
    // set of records.
    auto directory_lock = state_lock(directory, env);
    recover_cut_off_work(directory, env);
    // A confirmation of the same stage may have finished while this one waited for the lock; its
    // audit is the answer and nothing is written twice.
    if (auto prior = prior_audit(stage_json, mutation_id, env)) return {std::move(*prior), false};
    check_set_asides(stage_json, origin, env);

    // Each record grows as its rows are replayed; none may pass what can be
    // opened again, nor all of them together what this import may hold in
    // memory. Both are refused before anything is written.
    const ImportLimits limits = import_limits(*env.environment);
    std::uint64_t held_bytes = 0;
    // Keyed by the normalised ticker, so a record is loaded once and later rows of the same ticker
    // build on the copy that earlier rows changed.
    std::map<std::string, HistoryRecord> records;
    for (const Json* parsed : rows) {
      const std::string ticker = normalize_ticker(text_or_empty(parsed->as_object(), "ticker"));
      auto found = records.find(ticker);
      if (found == records.end()) {
        HistoryRecord loaded;
        loaded.path = wheel::record_path(ticker, env);
        const bool exists = entry_exists(loaded.path, *env.fs);
        const bool seen = appends_to.count(ticker) > 0;
        // Works both ways: a record that has appeared since the preview is refused just like one
        // that has gone. If the stage lists AAPL only, a missing AAPL file and an existing MSFT
        // file each stop the import.
        if (exists != seen) throw FinancialValidationError("import", history_changed_message(ticker));
        {
          // Needed only for the load and released right after it; the directory lock stays in
          // force for the rest.
          auto record_lock = file_lock(loaded.path, env);
          auto record = wheel::load_unlocked(ticker, true, {}, env);
          if (!record) throw FinancialValidationError("import", history_changed_message(ticker));
          loaded.record = std::move(*record);
        }
        // A file the load isolated (damaged since) is gone now, too.
        if (seen && (!entry_exists(loaded.path, *env.fs) || wheel::WheelRecordView(loaded.record).archived() ||
                     (previewed_at && recorded_since(loaded.record, *previewed_at))))
          throw FinancialValidationError("import", history_changed_message(ticker));
        // Taken before any row is replayed, so rows are measured against the record as it stood
        // and not against each other.
        loaded.baseline = last_event_day(loaded.record);
        // Growth starts from the size of the file on disk, 0 for a new record, and that start also
        // counts toward the total for the whole import.
        loaded.growth = RecordGrowth(bytes_on_disk(loaded.path, env), loaded.record);
        held_bytes += loaded.growth.bytes();
        found = records.emplace(ticker, std::move(loaded)).first;
      }
      HistoryRecord& held = found->second;

      wheel::ImportedHistoryEvent event = wheel::ImportedHistoryEvent::from_json(*parsed);
      // The source name comes from the stage, replacing whatever the parsed row may carry.
      event.source_name = text_or_empty(stage, "source_name");
      // Comes before the date check, because a row the record already holds may well lie before
      // its last day and must not count as a change.
      if (wheel::history_row_recorded(held.record, event.account_id, event.event_id)) continue;
      // The preview let no row before the record's last day through; a later
      // day now means the record moved on since.
      if (held.baseline && event.event_date < *held.baseline)
        throw FinancialValidationError("import", history_changed_message(ticker));
      // Runs while the record does not yet hold this event; swapping it with the next call would
      // show the origin the record after the change.
      origin.before_replay(held.record, event, import_id, held.baseline, env);
      wheel::apply_imported_history_event(held.record, event, import_id, env);
      // The total already includes the old size, so only the difference is added: a record that
      // grows from 4000 to 4600 bytes adds 600.
      const std::uint64_t before = held.growth.bytes();
      held.growth.count_new_events(held.record);
      held_bytes += held.growth.bytes() - before;
      // Checked after each replayed row, so the import stops at the row that crosses a limit
      // instead of building up the rest in memory. A size exactly at the limit still passes.
      if (held.growth.bytes() > limits.record_bytes)
        throw FinancialValidationError("import", record_too_large_message(ticker, limits.record_bytes));
      if (held_bytes > limits.confirmation_bytes)
        throw FinancialValidationError("import", import_memory_message(ticker, limits.confirmation_bytes));
    }
    // The records are moved out in ticker order, and the map's entries must not be read for their
    // contents after this. A record whose rows were all skipped as already recorded goes in as
    // well.
    for (auto& [ticker, held] : records) prepared.push_back({held.path, std::move(held.record)});

    JsonObject built = audit_base(stage, audit_id, mutation_id, import_id, prepared, env);
    built["adapter"] = text_or_null(stage, "adapter");
    built["mode"] = MODE_TRANSACTION_HISTORY;
    // Counts the stage's valid rows, while `imported` counts records: 12 rows over 2 tickers give
    // 12 and 2.
    built["imported_events"] = static_cast<std::int64_t>(rows.size());
    // These counts are taken from the preview's summary. Only "duplicate" changes its name, to the
    // plural key that current-state audits use as well.
    for (std::string_view key : {"duplicate", "invalid", "needs_input"})
      built[key == "duplicate" ? "duplicates" : key] = summary_count(stage, key);
    // Written after the shared fields, so a key of the same name from the origin replaces the
    // earlier value.
    for (const auto& member : origin.audit_keys(stage_json)) built[member.key()] = member.value();
    JsonArray set_aside;
    // The rows left out are kept in the audit with their reason, so it shows what was skipped as
    // well as what was imported.
    for (const auto& row : rows_of(stage)) {
      const JsonObject& object = object_or_empty(row);
      if (text_or_empty(object, "status") != "set_aside") continue;
      JsonObject entry;
      for (std::string_view key : {"account_id", "event_id", "ticker", "event_type", "event_date", "reason"})
        entry[key] = text_or_null(object, key);
      set_aside.emplace_back(std::move(entry));
    }
    if (!set_aside.empty()) built["set_aside"] = std::move(set_aside);
    // The callback below captures it by reference, so it has to stay alive until the placement
    // returns.
    const Json audit_value(std::move(built));
    // Mode and source name identify the import; resolve_cut_off uses the same pair to find the
    // notice to clear.
    const ImportLabel label{std::string(MODE_TRANSACTION_HISTORY), text_or_empty(stage, "source_name")};
    audit = place_all_or_nothing(
        directory, std::move(prepared), audit_id, [&] { return append_import_audit(audit_value, env); }, label,
        env);
    resolve_cut_off(label, env);
  }
  // Read from the audit, because `prepared` has been moved away by now.
  const std::int64_t written = audit.as_object().at("imported").as_int64();
  count_usage(static_cast<std::size_t>(written), "history:", stage, env);
  return {std::move(audit), true};
}

// Each valid row makes a whole new record and never adds to an existing one. A ticker that already
// has a record must match the row exactly, or the confirmation is refused.
Recorded confirm_current_state_stage(const Json& stage_json, std::string_view mutation_id, const Env& env) {
  const JsonObject& stage = stage_json.as_object();
  const std::string import_id = new_uuid();
  const std::string audit_id = new_uuid();
  const fs::path directory = records_dir(env);
  std::vector<PreparedRecord> prepared;
  Json audit;
  {
    auto directory_lock = state_lock(directory, env);
    recover_cut_off_work(directory, env);
    if (auto prior = prior_audit(stage_json, mutation_id, env)) return {std::move(*prior), false};
    // Counted again from the rows instead of taken from the summary, because a valid row can turn
    // into a duplicate below. With 2 previewed duplicates and one record created meanwhile, the
    // audit says 3.
    std::int64_t duplicates = 0, invalid = 0, needs_input = 0;
    for (const auto& row : rows_of(stage)) {
      const std::string status = text_or_empty(object_or_empty(row), "status");
      if (status == "duplicate") ++duplicates;
      if (status == "invalid") ++invalid;
      if (status == "needs_input") ++needs_input;
      const Json* parsed = parsed_of_valid(row);
      if (!parsed) continue;
      const std::string ticker = normalize_ticker(text_or_empty(parsed->as_object(), "ticker"));
      const fs::path path = wheel::record_path(ticker, env);
      const Json existing = safe_load_json(path, JsonObject{}, boost::json::kind::object, {}, env);
      // An empty object counts as no record, and the row is imported.
      if (existing.is_object() && !existing.as_object().empty()) {
        // One differing record refuses the whole stage, and as placement comes after the loop, the
        // rows before it have not been written either.
        if (!matches_existing(*parsed, existing))
          throw FinancialValidationError("import", current_state_changed_message(ticker));
        ++duplicates;  // recorded meanwhile, exactly as the row says
        continue;
      }
      // Built in memory only; the file is written later, together with the others.
      prepared.push_back({path, build_imported_state(*parsed, import_id, env)});
    }
    JsonObject built = audit_base(stage, audit_id, mutation_id, import_id, prepared, env);
    built["duplicates"] = duplicates;
    built["invalid"] = invalid;
    built["needs_input"] = needs_input;
    const Json audit_value(std::move(built));
    const ImportLabel label{std::string(MODE_CURRENT_STATE), text_or_empty(stage, "source_name")};
    audit = place_all_or_nothing(
        directory, std::move(prepared), audit_id, [&] { return append_import_audit(audit_value, env); }, label,
        env);
    resolve_cut_off(label, env);
  }
  const std::int64_t written = audit.as_object().at("imported").as_int64();
  count_usage(static_cast<std::size_t>(written), "csv:", stage, env);
  return {std::move(audit), true};
}

// The earlier audit that answers this confirmation, looked up under the
// records-directory lock once any import or restore that a crash cut off is
// finished or put back: its audit may already stand in the decision store
// while its records are still to be put back, and must never answer a
// repeat. Under the lock no placement runs, so only an audit whose
// placement is complete can be found.
std::optional<Json> settled_prior_audit(const Json& stage, std::string_view mutation_id, const Env& env) {
  const fs::path directory = records_dir(env);
  auto directory_lock = state_lock(directory, env);
  recover_cut_off_work(directory, env);
  return prior_audit(stage, mutation_id, env);
}

}  // namespace

// One wording for several causes: a record that appeared, vanished, was archived or gained events
// since the preview.
std::string history_changed_message(std::string_view ticker) {
  return std::string(ticker) + " changed after preview. Nothing was imported; preview the file again.";
}

std::string current_state_changed_message(std::string_view ticker) {
  return std::string(ticker) + " changed after preview. Nothing was imported; preview the CSV again.";
}

// True only for a stage with rows that are all valid, duplicate or set aside; a single invalid row
// or one that needs input makes it false, and so does a valid row without a parsed object. The
// answer does not refuse a confirmation, it only decides whether the origin's follow-up runs.
bool history_stage_acceptable(const Json& stage) {
  const JsonArray& rows = rows_of(object_or_empty(stage));
  if (rows.empty()) return false;
  return std::all_of(rows.begin(), rows.end(), [](const Json& row) {
    const std::string status = text_or_empty(object_or_empty(row), "status");
    if (status == "valid") return parsed_of_valid(row) != nullptr;
    return status == "duplicate" || status == "set_aside";
  });
}

Json confirm_import(const Json& stage, std::string_view mutation_id, const ImportOrigin& origin, const Env& env) {
  // The origin's check looks for an earlier audit too.
  if (const fs::path directory = records_dir(env); wheel::interrupted_work_present(directory, env)) {
    // Taken only when cut-off work was seen, and released before the origin's check; the locked
    // lookups further down look for such work again.
    auto directory_lock = state_lock(directory, env);
    recover_cut_off_work(directory, env);
  }
  const JsonObject& object = object_or_empty(stage);
  const bool history = text_or_empty(object, "mode") == MODE_TRANSACTION_HISTORY;
  const bool acceptable = history && history_stage_acceptable(stage);
  origin.check_stage(stage, mutation_id, env);

  // Comes before the expiry check, so repeating a confirmation that succeeded still returns its
  // audit after the stage has expired.
  if (auto prior = settled_prior_audit(stage, mutation_id, env)) return std::move(*prior);
  if (stage_expired(stage, env.clock->now(), env))
    throw FinancialValidationError("stage_id", std::string(STAGE_EXPIRED_MESSAGE));

  if (!history) return confirm_current_state_stage(stage, mutation_id, env).audit;
  Recorded recorded = confirm_history_stage(stage, mutation_id, origin, env);
  // Skipped when an earlier audit gave the answer. The import is already recorded at this point,
  // so an exception from the follow-up does not undo it.
  if (recorded.fresh && acceptable) origin.after_confirm(stage, env);
  return std::move(recorded.audit);
}

// The origin gets the first chance to place the stage itself. If it returns nothing, the ordinary
// path above runs; if it returns a placement, that answer is handed back, and the follow-up runs
// only when the placement is complete.
Json confirm_import(const Json& stage, const ConfirmRequest& request, const ImportOrigin& origin, const Env& env) {
  std::optional<Placement> placed = origin.place(stage, request, env);
  if (!placed) return confirm_import(stage, request.mutation_id, origin, env);
  if (placed->complete) origin.after_placed(stage, request, env);
  return std::move(placed->answer);
}

Json confirm_csv_import(std::string_view stage_id, std::string_view mutation_id, const Env& env) {
  return confirm_csv_import(stage_id, mutation_id, file_origin(), env);
}

Json confirm_csv_import(std::string_view stage_id, std::string_view mutation_id, const ImportOrigin& origin,
                        const Env& env) {
  // The stage read here lives until the call returns, which the pointers into its rows depend on.
  return confirm_import(read_stage(stage_id, env), mutation_id, origin, env);
}

}  // namespace marrowkit::imports
