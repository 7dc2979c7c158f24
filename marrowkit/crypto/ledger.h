#pragma once
// The crypto ledger: one record per coin with its open lots and the cost they
// carry, realised profit or loss, fees, and an audit trail of events with
// before/after snapshots of the six core fields.
//
// Owns: crypto_<SYMBOL>.json in the records directory (records_dir(env)), SYMBOL as
// normalize_crypto_symbol gives it. Written only through atomic_write_json.
// A damaged file is quarantined by safe_load_json ("corrupt_json"); a file of
// another schema_version is copied with backup_file (label
// "unsupported-crypto") and quarantined ("unsupported_schema"); either way the
// coin then reads as having no record and the next transaction starts afresh.
//
// Locks: every transaction, undo, one-coin status and raw_state take
// state_lock(records_dir(env)) and then the record's file_lock, held from the load
// to the write. The all-holdings status holds state_lock throughout and each
// record's lock in turn. Nothing here takes another store's lock (quarantine
// and recovery issues take the recovery store's lock, innermost).
//
// Transactions validate their amounts (and dates) before any lock is taken,
// then run one operation inside the mutation gate; a refusal raises
// FinancialValidationError and writes nothing. A mutation id already carried
// by any event of the coin's record makes the call change nothing and return
// the current status, whatever its arguments (checked and applied inside one
// critical section; scope: one coin's record; compared as exact text; an
// empty id counts as none).
//
// Coins leave the lots first in, first out in the order the lots were
// recorded, unless lot ids are named (specific identification). A lot taken
// whole hands over exactly the cost it still carries, so lots consumed in
// several steps leave no rounding residue. Amounts are held to 8 places.
//
// Answers are CryptoStatus objects (keys in this order): schema_version,
// record_id, symbol, archived, quantity (text), cost_total, realized_pnl,
// fees_paid, average_cost (numbers in cents; average_cost null at quantity 0),
// lots [{id, quantity, original_quantity, cost_total, unit_cost, acquired_at,
// origin, provenance}], events (a count), last_event (kind or null).
//
// Every entry point works through the Env it is handed:
// the records and their locks through its file system, the
// events' timestamps and a transaction's default date (the local today)
// from its clock.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/core/outcome.h"
#include "marrowkit/crypto/messages.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::crypto {

// A record that parses as JSON but holds a value that cannot be read (a lot
// list that is not a list, an amount that is not a number). The file is left
// in place untouched; the message (MALFORMED_RECORD_MESSAGE) names it.
class MalformedCryptoRecordError : public UnreadableRecordError {
 public:
  using UnreadableRecordError::UnreadableRecordError;
  const char* kind() const noexcept override { return "MalformedCryptoRecordError"; }
};

inline constexpr int SCHEMA_VERSION = 1;
inline constexpr int QUANTITY_PLACES = 8;
inline constexpr int COST_PLACES = 8;
extern const Decimal MAX_QUANTITY;        // 10^9
extern const Decimal MAX_PRICE;           // 10^8, also the bound of fees
extern const Decimal MAX_TRANSFER_COST;   // MAX_PRICE × MAX_QUANTITY = 10^17

inline constexpr std::array<std::string_view, 6> CORE_FIELDS = {
    "archived", "quantity", "cost_total", "realized_pnl", "fees_paid", "lots"};
inline constexpr std::array<std::string_view, 6> EVENT_KINDS = {
    "buy", "sell", "transfer_in", "transfer_out", "fee", "undo"};
inline constexpr std::string_view ARCHIVE_EVENT = "archive_record";

inline constexpr std::string_view UNSUPPORTED_BACKUP_LABEL = "unsupported-crypto";
inline constexpr std::string_view UNSUPPORTED_ISSUE_CODE = "unsupported_schema";

// Amounts may be decimal text, integers or decimal numbers (a Json); dates
// are ISO calendar dates (YYYY-MM-DD) or nothing (then today's local date);
// texts and the provenance are stored as given.
struct BuyRequest {
  Json quantity = nullptr;
  Json price = nullptr;
  Json fees = 0;
  std::optional<std::string> acquired_at = std::nullopt;
  std::optional<std::string> venue = std::nullopt;
  std::optional<JsonObject> provenance = std::nullopt;  // {"source": "manual"} when none
  std::optional<std::string> mutation_id = std::nullopt;
};

struct SellRequest {
  Json quantity = nullptr;
  Json price = nullptr;
  Json fees = 0;
  std::optional<std::vector<std::string>> lot_ids = std::nullopt;  // empty or none: first in, first out
  std::optional<std::string> sold_at = std::nullopt;
  std::optional<std::string> venue = std::nullopt;
  std::optional<std::string> mutation_id = std::nullopt;
};

struct TransferInRequest {
  Json quantity = nullptr;
  Json cost_total = nullptr;
  std::optional<std::string> acquired_at = std::nullopt;
  std::optional<std::string> source = std::nullopt;
  std::optional<JsonObject> provenance = std::nullopt;
  std::optional<std::string> mutation_id = std::nullopt;
};

struct TransferOutRequest {
  Json quantity = nullptr;
  std::optional<std::vector<std::string>> lot_ids = std::nullopt;
  std::optional<std::string> destination = std::nullopt;
  std::optional<std::string> sent_at = std::nullopt;
  std::optional<std::string> mutation_id = std::nullopt;
};

struct FeeRequest {
  Json quantity = nullptr;
  std::optional<std::vector<std::string>> lot_ids = std::nullopt;
  std::optional<std::string> reason = std::nullopt;
  std::optional<std::string> paid_at = std::nullopt;
  std::optional<std::string> mutation_id = std::nullopt;
};

// Transactions: each returns the coin's CryptoStatus after the change.
Json buy(std::string_view symbol, const BuyRequest& request, const platform::Env& env);
Json sell(std::string_view symbol, const SellRequest& request, const platform::Env& env);
Json transfer_in(std::string_view symbol, const TransferInRequest& request, const platform::Env& env);
Json transfer_out(std::string_view symbol, const TransferOutRequest& request, const platform::Env& env);
Json fee(std::string_view symbol, const FeeRequest& request, const platform::Env& env);
// Sets `archived` (a coin without a record gets a new, empty, archived one).
Json archive(std::string_view symbol, std::string_view reason,
             std::optional<std::string> mutation_id, const platform::Env& env);
// Reverses the newest event by restoring its `before` snapshot, one level
// deep. Returns the status, or a conflict when there is no record, no event,
// or the newest event cannot be reversed.
core::Outcome undo_last_event(std::string_view symbol, std::string_view reason,
                              std::optional<std::string> mutation_id,
                              const platform::Env& env);

// That coin's CryptoStatus, or the conflict NOT_FOUND_MESSAGE.
core::Outcome status(std::string_view symbol, const platform::Env& env);
// {SYMBOL: CryptoStatus} for every non-archived record in sorted file-name
// order, or {"info": NO_HOLDINGS_INFO}.
Json status(const platform::Env& env);
// The stored record after load defaults and recomputed totals, or nothing
// when there is no readable record. Read-only for the caller.
std::optional<JsonObject> raw_state(std::string_view symbol, const platform::Env& env);

// Amount helpers (decimal_value at 8 places): quantity above zero up to
// 10^9; price and fees zero or more up to 10^8; transfer cost zero or more up
// to 10^17.
Decimal quantity_value(const Json& value, std::string_view field = "quantity");
Decimal price_value(const Json& value, std::string_view field = "price");
Decimal fee_value(const Json& value, std::string_view field = "fees");
Decimal transfer_cost_value(const Json& value, std::string_view field = "cost_total");

// text8: half up to 8 places, trailing zeros and point removed ("1.5", "0").
std::string text8(const Decimal& value);

// A stored record (or an event's before/after snapshot of it) read leniently,
// for read models and reports outside the ledger that must not fail on a
// record they only show: a list that is absent or not a list reads empty;
// nothing is raised.
class CryptoRecordView {
 public:
  explicit CryptoRecordView(const JsonObject& record) : record_(&record) {}
  const JsonObject& json() const { return *record_; }
  const JsonArray& lots_or_empty() const;
  const JsonArray& events_or_empty() const;
  // The first listed lot whose `id` is that text, or nullptr.
  const JsonObject* listed_lot(std::string_view lot_id) const;

 private:
  const JsonObject* record_;
};

}  // namespace marrowkit::crypto
