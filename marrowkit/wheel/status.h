#pragma once
// The wheel status read model: how the rest of the program reads the wheel
// ledger.
//
// Owns: `WheelStatus` (the read model of one position, built from a record in
// memory), the status of one ticker or of every position, the per-request
// status pass, the report of records that cannot be read, the archived list,
// the check of a wheel record taken from a backup, and the scenario context.
//
// Writes nothing itself. What may be written while it reads: the load's own
// writes (migration, isolation, per-account conversion; store.h), the
// recoveries of an interrupted restore and import (restore_journal.h,
// import_recovery.h), recovery issues (`unreadable_record`), and the removal
// of the orphaned temporaries of the wheel records and the decision store
// (temporaries.h), which the all-positions pass sweeps after the recoveries,
// each store's under its lock.
//
// Locks:
//   status(ticker), scenario_context   records-directory lock, then the record's lock;
//   all positions                      records-directory lock for the whole pass,
//                                      each record's lock while it is loaded;
//   archived_positions                 each record's own lock only, one at a time.
//
// The all-positions pass runs the crash recoveries first, before any record
// is read (restore, then import), so it never reads a directory in which a
// restore or an import is half done. A record that cannot be read is left
// out, reported once as `unreadable_record`, and the others are answered.
//
// Inside a `one_status_pass()` scope (per thread: each request has its own)
// every all-positions answer comes from one reading of the records and one
// run of the recoveries. Answers are shared there: treat them as read-only.
//
// Every reading works through the Env it is handed (the last parameter):
// the records' locks, reads, loads and recoveries go through its file
// system, the stamps of what it notes through its clock. Inside a pass the
// first reading's Env is the one the pass read with.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/core/outcome.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/kept_readings.h"

namespace marrowkit::wheel {

inline constexpr std::string_view NO_POSITIONS_INFO = "no wheel positions tracked yet";
inline constexpr std::string_view UNREADABLE_RECORD_CODE = "unreadable_record";
// "Wheel record <TICKER> could not be loaded."
std::string record_not_loaded_message(std::string_view ticker);
// "<file> could not be read (<reason>), so it is not shown; ..."
std::string unreadable_record_message(std::string_view file_name, std::string_view kind);
// What is wrong with a record that parses but cannot be used, in words for
// the user (never the error's class name): a malformed value, or an amount
// that cannot be worked out (ArithmeticError).
inline constexpr std::string_view UNUSABLE_VALUE_REASON = "a value in it is missing or cannot be used";
inline constexpr std::string_view UNWORKABLE_AMOUNT_REASON = "an amount in it cannot be worked out";
std::string_view unreadable_reason(const std::exception& error);

// Called, with the records-directory and record locks held, while a change
// of `ticker`'s record is failing with the exception in flight: when that is
// a malformed record or a decimal with no answer and the stored record's own
// status cannot be built either, notes the record as unreadable (recovery
// issue, one log line) and throws UnreadableRecordError with
// record_not_loaded_message; returns otherwise, and the caller rethrows.
void refuse_if_unreadable(std::string_view ticker, const std::filesystem::path& path,
                          const platform::Env& env);
// Refuses a use of `ticker`'s record that met the record's own malformed
// value (MalformedWheelRecord, ArithmeticError) outside a change: notes the
// record as unreadable (recovery issue, one log line) and throws
// UnreadableRecordError with record_not_loaded_message. Takes no record lock.
[[noreturn]] void refuse_unreadable_record(std::string_view ticker, const std::exception& error,
                                           const platform::Env& env);
// The refusal of a restored record that cannot be read: "it cannot be read (<reason>)".
std::string restored_record_unreadable_message(std::string_view kind);

// The seven definitions a status carries, keyed by the field they explain.
inline constexpr std::string_view DEFINITION_GROSS_PREMIUM =
    "All opening option credits before debits or fees.";
inline constexpr std::string_view DEFINITION_OPEN_PREMIUM_AT_RISK =
    "Gross credit on the currently open short option; not realized P&L.";
inline constexpr std::string_view DEFINITION_REALIZED_OPTION_PNL =
    "Settled option credits minus closing debits and option fees.";
inline constexpr std::string_view DEFINITION_REALIZED_STOCK_PNL =
    "Sale proceeds minus raw share cost and stock-sale fees.";
inline constexpr std::string_view DEFINITION_RAW_BASIS =
    "Broker-style average cost of shares currently held.";
inline constexpr std::string_view DEFINITION_ADJUSTED_BASIS =
    "Current raw share cost less net realized option P&L allocated to the active cycle, divided "
    "by current shares. Option P&L lowers the basis of the shares in the account it was earned "
    "in; with shares in several accounts this is their combined figure, and account_bases gives "
    "each account's own.";
inline constexpr std::string_view DEFINITION_LIFETIME_PNL =
    "Cumulative realized option plus realized stock P&L.";

// status_from_state: the WheelStatus of a record in memory. Brings the
// record's summary and per-account figures up to date in memory; writes
// nothing. MalformedWheelRecord when the record cannot be read.
Json status_from_state(Json& record);
// The same, moving the record's event list into the answer instead of
// copying it: for a caller that is done with the record (the gate's answer).
// The record is left with an empty event list.
Json status_consuming(Json& record);
// The same with the event list copied, in storage of its own that it shares
// with no other status: for a caller that keeps the record (the gate keeps
// it for the record's next change).
Json status_copied(Json& record);

// That position's WheelStatus (archived or not), or the conflict
// "Wheel record <TICKER> could not be loaded." with the key "recovery" (the
// recovery issues). An invalid ticker is refused (field `ticker`).
core::Outcome status(std::string_view ticker, const platform::Env& env);
// Ticker → WheelStatus for every position (archived ones only with
// `include_archived`), in file-name order, or {"info": NO_POSITIONS_INFO}.
Json all_status(bool include_archived, const platform::Env& env);

// One position's status in an all-positions answer.
struct StatusRow {
  std::string ticker;  // its key in the answer
  std::shared_ptr<const Json> status;
  const Json& value() const { return *status; }
};
// The statuses of one reading, in file-name order; each status lives in
// storage of its own, so that it is kept and let go of by itself.
struct Statuses {
  std::vector<StatusRow> rows;
  bool empty() const { return rows.empty(); }
  std::size_t size() const { return rows.size(); }
  auto begin() const { return rows.begin(); }
  auto end() const { return rows.end(); }
  const Json* if_contains(std::string_view ticker) const;
  // A copy on the heap, as all_status answers it: ticker → status, or
  // {"info": NO_POSITIONS_INFO} without any.
  Json to_json() const;
};

// The statuses of all_status without copying them: inside a pass they are
// the pass's shared answer. Read-only.
std::shared_ptr<const Statuses> all_positions_status(bool include_archived,
                                                     const platform::Env& env);

// The per-request pass scope (not copyable); hides an outer pass while it lives.
class [[nodiscard]] StatusPass {
 public:
  StatusPass();
  ~StatusPass();
  StatusPass(const StatusPass&) = delete;
  StatusPass& operator=(const StatusPass&) = delete;

  struct State;

 private:
  State* state_;
  State* previous_;
};
// `one_status_pass()`: `auto pass = one_status_pass();` for the scope.
StatusPass one_status_pass();

// --- Statuses kept between passes -------------------------------------------
//
// The all-positions pass keeps every record's status between passes
// (storage/kept_readings.h): a later pass still reads each file, under its
// lock, and answers the kept status only while the file's bytes are the ones
// it was built from. The load's writes, isolations and recoveries happen as
// without them, since a file they change no longer matches. Answers inside
// a pass refer to the kept statuses without copying them; the answer of one
// pass is never changed by a later one.
storage::KeptReadings& kept_statuses();
// The text of a status as write_json(status, {sort_keys = false}) writes
// it, kept for sharing (storage/record_cache.h). A long event list is
// written in parts on a few threads at once. Any other value is written
// whole as well.
core::SharedText status_text(const Json& status);
// status_text of a change's answer, for the caller that sends it, noted for
// the next reading (kept_changes, store.h), whose row of that position then
// shares it.
core::SharedText change_answer_text(const Json& answer);
// The text of a status of the pass's answer (ticker → status) as
// write_json(status, {sort_keys = false}) writes it, made once and kept with
// the record (in the records directory of `env`) while its bytes are unchanged.
core::SharedText compact_status_text(std::string_view ticker, const Json& status, const platform::Env& env);
// The text compact_status_text would give, when it is kept already.
std::optional<core::SharedText> kept_status_text(std::string_view ticker, const Json& status, const platform::Env& env);

// `archived_positions`: {ticker, archived_on, shares, open_options,
// lifetime_strategy_pnl} per archived record, newest archive day first.
Json archived_positions(const platform::Env& env);

// `validate_restored_record`: FinancialValidationError (field `backup`,
// "it cannot be read (<kind>)") when a schema-3 record cannot be read into a
// status; a refusal raised by the status passes through; other versions pass.
// Works on a copy; writes nothing.
void validate_restored_record(const Json& payload);

// `scenario_context`: a deep copy of the ticker's record (a new unsaved one
// when it has no file) plus `position_version` (the newest event's id, or
// the record_id without events).
Json scenario_context(std::string_view ticker, const platform::Env& env);

// The read model's `remove`: archives the position through the gate with the
// default reason and without open positions (a position still holding shares
// or legs is refused as archive refuses it) and answers {archived: the
// normalised ticker, status: its WheelStatus}.
// Nothing in the program calls it; it is kept for callers of the ledger API.
Json remove_position(std::string_view ticker,
                     const std::optional<std::string>& mutation_id,
                     const platform::Env& env);

// account_bases: one entry per account holding shares, in lot order.
Json account_bases(const Json& record);

}  // namespace marrowkit::wheel
