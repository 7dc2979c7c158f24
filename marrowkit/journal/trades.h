#pragma once
// Trade journal: standalone stock and option trades that are not part of a
// wheel position. Each trade has a stable id, an explicit instrument, its
// opening and closing prices and fees, and a P&L worked out at close.
// Corrections are audited with the public record before and after; nothing
// is deleted (a trade is archived). `stats` gives expectancy statistics over
// reviewed, closed, standalone trades; which rows count in any total is the
// rule of selectors.h.
//
// Files it writes (all in the records directory, records_dir(env)):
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
//
// Every operation works through the Env it is handed:
// the journal, the older CSV, the backups and the isolated
// rows through its file system; opening, closing, correction and migration
// stamps from its clock.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/core/outcome.h"
#include "marrowkit/journal/messages.h"
#include "marrowkit/platform/seams.h"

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

// A stored trade holding an amount that cannot be read (close works out the
// P&L from them); the message names the trade and the field. Nothing is written.
class MalformedJournalRecord : public UnreadableRecordError {
 public:
  using UnreadableRecordError::UnreadableRecordError;
  const char* kind() const noexcept override { return "MalformedJournalRecord"; }
};

// The journal file in the records directory.
std::filesystem::path journal_path(const platform::Env& env);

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
JsonArray list_trades(const std::optional<std::string>& status, bool include_archived,
                      const platform::Env& env);
// The new public record, or the record already created with this mutation id.
Json add_trade(const NewTrade& trade, const platform::Env& env);
// The closed public record, or a conflict: no such trade, already closed, a
// side that needs a correction first.
core::Outcome close_trade(std::string_view trade_id, const Json& close_price, const Json& close_fees,
                          const std::optional<std::string>& mutation_id,
                          const platform::Env& env);
// The corrected public record, or a conflict (no such trade).
core::Outcome edit_trade(std::string_view trade_id, const TradeCorrection& correction,
                         const platform::Env& env);
// Archives: {"archived": id}, or a conflict (no such trade).
core::Outcome delete_trade(std::string_view trade_id, std::string_view reason,
                           const std::optional<std::string>& mutation_id,
                           const platform::Env& env);

// Statistics over the journal's closed records (creation order).
Json stats(const std::optional<std::string>& strategy, const platform::Env& env);
// Statistics over the given public rows, in their order; touches no file.
// Counted: status "closed", review_status "ok", no linked wheel event, source
// other than "wheel", the strategy when given, and a readable finite pnl.
Json stats(const JsonArray& rows, const std::optional<std::string>& strategy = std::nullopt);

// The public form of one stored record: the FIELDS in order, each a copy, a
// missing one as empty text.
Json public_record(const JsonObject& record);

// Whether a journal as its file holds it lists any trade (under `records`, or
// the older `trades`); a value that is not a map, or lists of another kind,
// list none.
bool journal_lists_trades(const Json& journal);

}  // namespace marrowkit::journal
