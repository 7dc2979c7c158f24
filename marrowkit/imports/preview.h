#pragma once
// The import preview: the one entry of every import. An origin hands in its
// rows and what it contributes; the preview gives every row a status against
// the records and the rest of the rows, and writes one stage (stage.h), once,
// without touching any record.
//
// Origins, and where a new one plugs in:
//  - a file: its text (`FileText`), read once into rows by the reader given
//    or detected (adapters.h). A new export format is a new ImportAdapter.
//  - rows an origin already holds (`HeldRows`): the history columns in order
//    and one text cell per column, as a file of them would hold them, e.g. a
//    broker fetch's page or entries a person typed elsewhere. Such an origin
//    names its reader (`adapter`: the stage's `adapter` and the reader's
//    capabilities, the history template when none), may hand in the
//    set-aside entries in force, and may add keys of its own to the stage
//    (`stage_keys`). A new origin of rows converts them to cells and calls
//    preview_import; it touches no stage file itself. An origin that has
//    read its rows into events and rehearsed them itself (the phone's
//    entries) hands those in beside the cells (`rehearsed`): the preview
//    then neither reads the cells again nor replays the rows.
//  - rows an origin has already given their statuses against a ledger of
//    its own (`LedgerRows`, e.g. an exchange fetch's events against the
//    crypto ledger): the stage's members as the origin makes them, kept in
//    the origin's stage store. The preview sweeps that store, gives the
//    stage a new id of the store's form and its `created_at`, adds the
//    origin's keys and writes it. A new exchange is a client of the exchange
//    fetch (exchanges/), not a new origin.
// Every origin names itself (`origin`, its ImportOrigin's name; a file's
// when a file's text names none): the stage carries the name in its `origin`
// member, left out of the answer. What a confirmation does for an origin is
// the ImportOrigin of that name, which the service finds in the table it
// builds where the routes are wired (origin.h).
//
// Held rows are read exactly as a file holding them would be: the text
// that file would hold (header and rows as CSV lines) is what the checksum
// covers and what the intake checks look at, rows are numbered from 2, and
// each cell is taken as written (invalid UTF-8 read as U+FFFD).
//
// Intake, in order: a blank text is refused; one leading byte-order mark is
// dropped; a workbook (zip or compound file) is refused as one, a text with
// NULs as UTF-16 read as UTF-8 when every other byte is one, else as no text
// file; a replacement character (also what an invalid UTF-8 byte becomes)
// adds the UNREADABLE_LETTERS notice; the checksum is SHA-256 over the text followed
// by the enrichments as canonical JSON; the reader is the one given or the
// detected one (adapters.h). History readers go to the history preview
// (history.h), every other reader to the current-state preview.
//
// A current-state row that still asks for values but whose ticker the
// records hold is told apart as already recorded (or differing) at once, the
// record's values standing in for the missing ones; a row whose entered
// value is refused keeps its missing fields, prefilled values and hints.
//
// Reads: the display currency (settings), the local day, and each ticker's
// wheel record through the ledger's loader under the records-directory lock
// and then the record's lock, one ticker at a time. Writes: one stage file;
// a history preview first sweeps expired and unreadable stages. The stage's
// `created_at`, the local day, the sweep's moment and the settings, locks
// and stage file come from the Env the preview is handed.
//
//   Json stage = preview_csv_import(text, "positions.csv", nullptr, nullptr, {}, env);
//   Json fetched = preview_import({.content = HeldRows{columns, cells}, .origin = "x-fetch",
//                                  .source_name = "x-fetch.csv", .stage_keys = {{"origin_key", value}}}, env);

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/adapters.h"
#include "marrowkit/imports/staged.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/stage_store.h"

namespace marrowkit::imports {

inline constexpr std::string_view DEFAULT_SOURCE_NAME = "quillmarrow-import.csv";

// A set-aside entry in force for one (account id, event id), from the log
// of an origin that keeps one.
struct SetAsideEntry {
  std::string reason;
  bool repeat = false;
};
using SetAsides = std::map<std::pair<std::string, std::string>, SetAsideEntry>;

// Rows a fetch left for its next fetch (ImportIntake::leave_over).
struct LeftOver {
  std::map<std::string, std::size_t> rows_by_ticker;
  std::optional<std::string> first_day;  // the earliest event day among them
  std::vector<std::pair<std::string, std::string>> identities;  // [account id, event id] per row
};

// A file's text (enrichments: row number as text → column → text, null for
// none; a history text refuses any non-empty enrichments).
struct FileText {
  std::string_view text;
  const JsonObject* enrichments = nullptr;
};

// A row an origin has already read into its validated event and rehearsed
// on a copy of its record: `parsed` in the stage row's `parsed` form (its
// `row_number` is the preview's to set), and `replayed_bytes`, what that
// rehearsal added to the record (RecordGrowth, record_size.h), counted as
// the confirmation counts it.
struct RehearsedRow {
  Json parsed;
  std::uint64_t replayed_bytes = 0;
};

// History rows an origin holds: the header cells and, per row, its cells in
// header order (missing trailing cells are blank, cells beyond the header
// are dropped).
//
// `rehearsed` is empty, or holds one entry per row, in order, for an origin
// that has read its rows itself (none of them blank): the cells then stand
// only for the text a file of them would hold (the checksum, the intake's
// checks, the row's identity and replay order) and are not read again, and
// the rows are not replayed again to size their records: the history
// preview's own checks take the events and the measures as they are.
struct HeldRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::vector<RehearsedRow> rehearsed = {};
};

// Rows an origin has given their statuses: the stage's members after its
// `stage_id` and `created_at`, in their order, and the store the stage is
// kept in. `at` is the stage's `created_at` and the moment its store is
// swept against.
struct LedgerRows {
  JsonObject members;
  const storage::StageStore* store = nullptr;
  platform::SysTime at;
};

// What an origin hands the preview.
struct ImportIntake {
  std::variant<FileText, HeldRows, LedgerRows> content;
  // The origin's name (ImportOrigin::name), written as the stage's `origin`
  // member and left out of the answer. Empty: a file's (FILE_ORIGIN_NAME);
  // rows an origin holds or has given their statuses must name theirs.
  std::string_view origin = {};
  std::string_view source_name = DEFAULT_SOURCE_NAME;
  // The reader: for a file null means detected, for held rows the history
  // template; held rows take only a history reader. Ledger rows take none.
  const ImportAdapter* adapter = nullptr;
  SetAsides set_aside = {};
  // Keys the origin adds to the stage: written with it, left out of the
  // answer. None may be a key the preview writes itself, nor `origin`.
  JsonObject stage_keys = {};
  // A fetch: rows of a ticker past what one confirmation can place are left
  // for the next fetch (history.h), each ticker named in a notice, their
  // identities folded into the checksum; `left_over` is then called on the
  // stage about to be written with what was left out, so that the origin
  // resumes from there (it may change only the origin's own keys).
  bool leave_over = false;
  std::function<void(JsonObject& stage, const LeftOver& left)> left_over = {};
  // Where preview_import builds the stage it answers: the default heap
  // unless the caller hands in its own (a request's arena, say).
  boost::json::storage_ptr storage = {};
};

// `preview_import_staged`: the written stage as it was written (staged.h),
// the origin's keys among its written-only members. The stage is never one
// JSON value: each row is kept as its text once it has its status, and the
// stage file is written from those a row at a time. Whole-text refusals are
// FinancialValidationError and write nothing.
StagedPreview preview_import_staged(const ImportIntake& intake, const platform::Env& env);
// `preview_import`: a copy of the written stage without the origin's keys,
// as one value.
Json preview_import(const ImportIntake& intake, const platform::Env& env);

// preview_import of a file's text.
Json preview_csv_import(std::string_view csv_text,
                        std::string_view source_name,
                        const ImportAdapter* adapter,
                        const JsonObject* enrichments,
                        const SetAsides& set_aside,
                        const platform::Env& env,
                        boost::json::storage_ptr storage = {});

// The checksum of an intake: lower-case hex SHA-256 of the text (byte-order
// mark already dropped) followed by canonical JSON of the enrichments ({}
// for none).
std::string intake_checksum(std::string_view text, const JsonObject* enrichments);

// The display currency: the settings' `currency` trimmed and upper-cased,
// "USD" when unset.
std::string display_currency(const platform::Env& env);

// The template texts served for download.
std::string history_import_template();
std::string import_template();

}  // namespace marrowkit::imports
