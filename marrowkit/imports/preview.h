#pragma once
// The import preview: the one entry of every import. It reads a CSV text (an
// upload, a connector's page, the phone's captures), gives every row a status
// against the records and the rest of the file, and writes one stage
// (stage.h) without touching any record.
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
// a history preview first sweeps expired and unreadable stages.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/adapters.h"

namespace marrowkit::imports {

inline constexpr std::string_view DEFAULT_SOURCE_NAME = "quillmarrow-import.csv";

// A connector's set-aside entry in force for one (account id, event id).
struct SetAsideEntry {
  std::string reason;
  bool repeat = false;
};
using SetAsides = std::map<std::pair<std::string, std::string>, SetAsideEntry>;

// `preview_csv_import`: a copy of the written stage. `enrichments` (row number
// as text → column → text) is null for none; a history text refuses any
// non-empty enrichments. `set_aside` is passed only by a connector fetch.
// Whole-text refusals are FinancialValidationError and write nothing.
Json preview_csv_import(std::string_view csv_text,
                        std::string_view source_name = DEFAULT_SOURCE_NAME,
                        const ImportAdapter* adapter = nullptr,
                        const JsonObject* enrichments = nullptr,
                        const SetAsides& set_aside = {});

// The checksum of an intake: lower-case hex SHA-256 of the text (byte-order
// mark already dropped) followed by canonical JSON of the enrichments ({}
// for none).
std::string intake_checksum(std::string_view text, const JsonObject* enrichments);

// The display currency: the settings' `currency` trimmed and upper-cased,
// "USD" when unset.
std::string display_currency();

// The template texts served for download.
std::string history_import_template();
std::string import_template();

}  // namespace marrowkit::imports
