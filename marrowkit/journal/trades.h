#pragma once
// Trade journal: standalone stock and option trades that are not part of a
// wheel position. Each trade has a stable id, an explicit instrument, its
// opening and closing prices and fees, and a P&L worked out at close.
// Corrections are audited with the public record before and after; nothing
// is deleted (a trade is archived). `stats` gives expectancy statistics over
// reviewed, closed, standalone trades; which rows count in any total is the
// rule of ledger_selectors.h.
//
// Files it writes (all in the records directory, data_dir()):
//   journal.json                 the journal {schema_version 2, records, migrations}
//   trades.csv.migrated.json     note that the older trades.csv has been migrated,
//                                so that it is never migrated a second time
//   backups/files/...            copies made before a migration or an isolation
//   quarantine/...               an isolated journal, malformed CSV rows
// The older journal trades.csv is read, never changed.
//
// Locks: every operation, listing included (a load may migrate), holds the
// file lock of journal.json from its load to its write, and no other lock of
// its own (the recovery store's lock is taken inside it by quarantine and
// backup). The records-directory lock is never taken. `stats` over given rows
// touches no file.
//
// Refused input raises FinancialValidationError (field, sentence) before the
// lock is taken, except the closing price that a correction of a closed trade
// must keep. State conflicts are answered as an Outcome conflict.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/core/outcome.h"

namespace marrowkit::journal {

inline constexpr int SCHEMA_VERSION = 2;
inline constexpr const char* JOURNAL_FILE = "journal.json";
inline constexpr const char* LEGACY_CSV_FILE = "trades.csv";
inline constexpr const char* LEGACY_MIGRATED_NOTE_FILE = "trades.csv.migrated.json";

// The public form of a record: exactly these fields, in this order.
inline constexpr std::array<const char*, 23> FIELDS = {
    "id",          "legacy_id",  "opened_at",  "closed_at",   "ticker",    "strategy",
    "side",        "instrument", "qty",        "multiplier",  "open_price", "strike",
    "expiry",      "close_price", "open_fees", "close_fees",  "pnl",       "status",
    "notes",       "source",     "linked_wheel_event_id",     "review_status", "review_reasons"};

// Sentences the user sees.
inline constexpr const char* CHOOSE_INSTRUMENT = "Choose whether this journal record is stock or option.";
inline constexpr const char* OPTION_QUANTITY_WHOLE = "Option quantity is a whole number of contracts.";
inline constexpr const char* ENTER_STRIKE = "Enter the option strike.";
inline constexpr const char* ENTER_EXPIRY = "Enter the option expiry.";
inline constexpr const char* INVALID_EXPIRY = "Enter a valid option expiry date.";
inline constexpr const char* ENTER_STRATEGY = "Enter a strategy label.";
inline constexpr const char* STRATEGY_TOO_LONG = "Use 80 characters or fewer.";
inline constexpr const char* NOTES_TOO_LONG = "Use 500 characters or fewer.";
inline constexpr const char* INVALID_SOURCE = "Source must be manual or wheel.";
inline constexpr const char* WHEEL_ROW_NEEDS_LINK =
    "Wheel-derived journal rows must link to their canonical wheel event.";
inline constexpr const char* EXPLAIN_CORRECTION = "Explain why this correction is needed.";
inline constexpr const char* CLOSED_NEEDS_CLOSE_PRICE = "A closed trade must keep a closing price.";
inline constexpr const char* UNSUPPORTED_JOURNAL =
    "journal.json uses an unsupported state version and was isolated. Restore a compatible quillmarrow "
    "backup to recover it.";
inline constexpr const char* DEFAULT_ARCHIVE_REASON = "Archived by user";
inline constexpr const char* NO_TRADES_MESSAGE = "No reviewed closed journal trades yet.";
// "Trade {trade_id} was not found." / "Trade {trade_id} is already closed." /
// "Trade {trade_id} needs its side corrected before it can be closed."
std::string trade_not_found(std::string_view trade_id);
std::string trade_already_closed(std::string_view trade_id);
std::string trade_side_needs_correction(std::string_view trade_id);
// "Only {count} reviewed closed trades. Treat the statistics as preliminary."
std::string preliminary_warning(std::size_t count);

// Review reasons given at migration of the older CSV journal.
inline constexpr const char* LEGACY_STOCK_MULTIPLIER_REASON =
    "Legacy stock row has a non-stock multiplier and was not reinterpreted automatically.";
inline constexpr const char* LEGACY_OPTION_MULTIPLIER_REASON =
    "Legacy option row has a non-standard multiplier and needs review.";
inline constexpr const char* LEGACY_UNKNOWN_INSTRUMENT_REASON =
    "Legacy row does not identify whether it is stock or option.";
inline constexpr const char* LEGACY_STATUS_REASON = "Legacy status is not open or closed.";
inline constexpr const char* LEGACY_CLOSE_REASON = "Legacy closing price or P&L is invalid.";
inline constexpr const char* LEGACY_SIDE_REASON =
    "Legacy side is not one of long_stock, short_stock, long_put, long_call, short_put or short_call; "
    "correct it before the trade can be closed or counted.";
inline constexpr const char* LEGACY_MISSING_PNL_REASON = "Legacy closed row has no P&L recorded.";
// Errors of malformed CSV rows (written into the quarantine CSV).
inline constexpr const char* CSV_COLUMNS_ERROR = "row has missing or extra columns";
inline constexpr const char* CSV_MULTIPLIER_ERROR = "multiplier is missing or invalid";
inline constexpr const char* CSV_MULTIPLIER_NOT_WHOLE = "multiplier is not a whole number";

// The journal file in the records directory.
std::filesystem::path journal_path();

// A new trade. Values arrive as the caller has them (text, numbers, null);
// every one is validated. `instrument` is required.
struct NewTrade {
  Json ticker = nullptr;
  Json strategy = nullptr;
  Json side = nullptr;
  Json qty = nullptr;
  Json open_price = nullptr;
  Json multiplier = nullptr;  // null: 1 for stock, 100 for an option
  Json notes = "";
  Json instrument = nullptr;
  Json open_fees = 0;
  Json strike = nullptr;
  Json expiry = nullptr;
  Json source = "manual";  // "manual" or "wheel"
  Json linked_wheel_event_id = nullptr;
  std::optional<std::string> mutation_id;
};

// A full correction: every field given anew.
struct TradeCorrection {
  Json ticker = nullptr;
  Json strategy = nullptr;
  Json side = nullptr;
  Json instrument = nullptr;
  Json qty = nullptr;
  Json multiplier = nullptr;
  Json open_price = nullptr;
  Json close_price = nullptr;  // required for a closed trade, ignored for an open one
  Json open_fees = 0;
  Json close_fees = 0;
  Json notes = "";
  Json reason = nullptr;
  Json strike = nullptr;
  Json expiry = nullptr;
  std::optional<std::string> mutation_id;
};

// Public records in stored order; archived ones only when asked; only those
// whose status equals `status` when one is given.
JsonArray list_trades(const std::optional<std::string>& status = std::nullopt, bool include_archived = false);
// The new public record, or the record already created with this mutation id.
Json add_trade(const NewTrade& trade);
// The closed public record, or a conflict: no such trade, already closed, a
// side that needs a correction first.
Outcome close_trade(std::string_view trade_id, const Json& close_price, const Json& close_fees = 0,
                 const std::optional<std::string>& mutation_id = std::nullopt);
// The corrected public record, or a conflict (no such trade).
Outcome edit_trade(std::string_view trade_id, const TradeCorrection& correction);
// Archives: {"archived": id}, or a conflict (no such trade).
Outcome delete_trade(std::string_view trade_id, std::string_view reason = DEFAULT_ARCHIVE_REASON,
                  const std::optional<std::string>& mutation_id = std::nullopt);

// Statistics over the journal's closed records (creation order).
Json stats(const std::optional<std::string>& strategy = std::nullopt);
// Statistics over the given public rows, in their order; touches no file.
// Counted: status "closed", review_status "ok", no linked wheel event, source
// other than "wheel", the strategy when given, and a readable finite pnl.
Json stats(const JsonArray& rows, const std::optional<std::string>& strategy = std::nullopt);

// The public form of one stored record: the FIELDS in order, each a copy, a
// missing one as empty text.
Json public_record(const JsonObject& record);

}  // namespace marrowkit::journal
