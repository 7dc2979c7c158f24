#pragma once
// Wheel record load, save and migrations.
//
// How a wheel record is read from `<records>/wheel_<TICKER>.json` and written
// back: the load (with the isolation of damaged or unsupported files and the
// migrations from schema versions 1 and 2), the save, and the projection of a
// record back to version 2.
//
// Locks: none taken here. The caller holds the records-directory lock
// (state_lock) and then the record's file_lock of exactly the path it loads
// and saves (the mutation gate, the status read model, import and
// phone-capture confirmation). No record is ever loaded without its lock,
// since a load may write it.
//
// Files written, always the one record file that was asked for:
//   wheel_<TICKER>.json    a migrated record at once; a per-account
//                          conversion on load (basis.h); every save
//   backups/files/wheel_<TICKER>.json.<label>.<stamp>.bak   before such a
//                          write: "schema-v1", "schema-v2", "per-account-basis";
//                          before isolating an unsupported file: "unsupported-wheel"
//   quarantine/…           a damaged file (corrupt_json) or one of an
//                          unsupported version (unsupported_schema)
//
// A record whose `ticker` differs from the name of its file is malformed:
// the load raises MalformedWheelRecord and leaves the file as it is (the
// status reports it as unreadable), and the save refuses it the same way.
// A save writes only to the path it is given, the one that was loaded and
// locked; it never builds a path from the record's contents.
//
// Every load and save works through the Env it is handed (its file system
// for the reads, writes, backups and isolations; its clock for the
// migrations' and conversions' stamps).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/storage/kept_changes.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/store_text.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/record.h"

namespace marrowkit::wheel {

// A record's text in the store form, made from the text written before
// (storage/store_text.h): the events whose days and reversal mark are as
// they were keep the text they had.
using RecordText = storage::StoreText;

// Backup labels.
inline constexpr std::string_view SCHEMA_V1_BACKUP_LABEL = "schema-v1";
inline constexpr std::string_view SCHEMA_V2_BACKUP_LABEL = "schema-v2";
inline constexpr std::string_view UNSUPPORTED_BACKUP_LABEL = "unsupported-wheel";
// Recovery message of an unsupported file (code UNSUPPORTED_SCHEMA_CODE of
// storage/primitives.h); {file} is its name (unsupported_schema_message fills it in).
inline constexpr std::string_view UNSUPPORTED_WHEEL_MESSAGE =
    "{file} uses an unsupported state version and was isolated. Restore a compatible quillmarrow "
    "backup to recover it.";
std::string unsupported_schema_message(std::string_view file_name);
// Review reasons of a version-1 migration.
inline constexpr std::string_view LEGACY_REVIEW_REASON =
    "Legacy record migrated from pre-v2 cash-basis accounting.";
inline constexpr std::string_view LEGACY_VERIFY_REASON =
    "Verify historical totals and current-lot premium attribution before relying on them.";
// The refusal of v2_projection (field `schema`).
inline constexpr std::string_view V2_PROJECTION_MESSAGE =
    "This record uses multiple accounts, lots, or option legs and cannot be represented by "
    "schema v2.";

// load_unlocked: the normalised schema-3 record of the ticker, or nothing.
//  - an invalid ticker is refused (field `ticker`) before any file is read;
//  - no file, or a damaged file (isolated as corrupt_json by the safe load):
//    a new, unsaved record when `create`, else nothing;
//  - version absent, null or 1 / version 2: migrated, backed up and written;
//  - any other version: backed up, isolated (unsupported_schema), then as a
//    missing file — the file is never overwritten by a record it cannot read;
//  - version 3: defaults filled, then convert_to_per_account (may write).
// Throws MalformedWheelRecord (nothing written) when the file's `ticker` is
// not the ticker asked for; operating-system errors of a migration reach the
// caller with the file as it was. The conversion's warning goes to `warn`.
std::optional<Json> load_unlocked(std::string_view ticker, bool create, const WheelWarningSink& warn,
                                  const platform::Env& env);
// The same from the bytes the caller has just read from the record's file
// under its lock (read_store_bytes_into; nullptr: there is no file), the
// record built in `storage`. Damaged bytes are isolated as the load isolates
// a damaged file.
// `from_kept`, when given, is set to the kept text of a change (see below)
// when the record is a copy of the record kept with it; `earlier`, when
// given, names the events of the status the caller built from the record's
// previous version, in `storage`, which that copy takes where they are as
// they were (storage/kept_changes.h).
std::optional<Json> load_unlocked_from(std::string_view ticker, const std::string* bytes, bool create,
                                       boost::json::storage_ptr storage,
                                       std::shared_ptr<const RecordText>* from_kept,
                                       storage::EarlierItems* earlier,
                                       const platform::Env& env);

// save_unlocked: writes the record to `path`, the file that was loaded and
// locked (record_path of its ticker). Completes an unsaved conversion first
// ("per-account-basis" copy, `saved` removed, the issue cleared after the
// write); sets schema 3, normalises and runs ledger_before_save on the record
// in memory. MalformedWheelRecord (nothing written) when the record's
// `ticker` is missing or is not the ticker of `path`.
void save_unlocked(Json& record, const std::filesystem::path& path,
                   const platform::Env& env);

// --- Changes that cost what writing their bytes costs -----------------------
//
// A record's events are appended and never removed; afterwards only their
// days (`date`, `effective_date`, `recorded_on`) and their `reversed_by`
// mark change. So the text of a record in the store form (store_text of
// core/json_io.h: sorted keys, two-space indent, final newline) is put
// together from the text of its other members, written afresh, and the text
// each event had the last time, for every event whose id, member count and
// those four members are as they were; only new and re-marked events are
// written. The result is byte for byte what atomic_write_json writes (builds
// with assertions check every such text against the whole serialiser).
//
// The mutation gate (gate.h) loads with load_for_change and saves with
// save_for_change; after its answer keep_record keeps the record as saved
// and the text it was written as (storage/kept_changes.h), so that the next
// change of the record does not parse it again. The load's checks,
// migrations and conversions run as without it.

// The text of `record` (a JSON object) in the store form, made from
// `previous` (of the same record) where its events are as they were.
RecordText record_text(const Json& record, const RecordText* previous = nullptr);

// A record loaded for a change: the record (nothing: no record), and the
// text its file holds when this process wrote that text (else null).
using RecordInHand = storage::RecordInHand;
// load_unlocked for a change: the kept record when the file's bytes are its
// kept text (taken out of the keeping: a failed change leaves nothing kept),
// else the file parsed as load_unlocked parses it.
RecordInHand load_for_change(std::string_view ticker, bool create,
                             const platform::Env& env);
// save_unlocked, writing the text made from the kept text when there is
// one; afterwards `hand.text` is the text written. `after_write`, when
// given, runs once the record's text is made and before this returns: for
// a large record on a thread of its own while the text is written (it may
// read and bring the record up to date in memory, as a status does; the
// write does not look at the record), else after the write. A failure of
// the write is what reaches the caller; one of `after_write`, only when
// the write succeeded.
void save_for_change(RecordInHand& hand, const std::filesystem::path& path,
                     const std::function<void()>& after_write, const platform::Env& env);
// Keeps the record (as saved, not changed since) with the text it was
// written as, for the next load_for_change of `path`. `answer`, when given,
// is the change's answer (its status, built from the record as kept);
// whether records are kept is read through `env`.
void keep_record(const std::filesystem::path& path, RecordInHand&& hand, const Json* answer, const platform::Env& env);
// The wheel records kept for their next change. A change's answer text,
// noted there by the caller that wrote it (the local service), is taken by
// a status pass that builds the same status from the kept record.
storage::KeptChanges& kept_changes();

// migrate_legacy / migrate_v2: the migrated record, already written to
// `path` after its backup copy. Only the load calls them.
Json migrate_legacy(std::string_view ticker, const Json& legacy, const std::filesystem::path& path,
                    const platform::Env& env);
Json migrate_v2(std::string_view ticker, const Json& legacy, const std::filesystem::path& path,
                const platform::Env& env);

// `v2_projection`: the record in schema-2 form (a normalised copy without
// accounts, lots, legs, migration, per-account note, and without `by_account`
// and `carried` in the active cycle), or FinancialValidationError on `schema`
// when it holds more than one account, lot or open leg. Writes nothing.
Json v2_projection(const Json& record);

}  // namespace marrowkit::wheel
