#pragma once
// The wheel record: one ticker's wheel ledger, its parts, its constants, the
// constructors every wheel operation uses, the normalisation that derives the
// summary fields, and the core snapshot taken before and after every event.
//
// Owns: the in-memory form of `wheel_<TICKER>.json` (schema version 3).
// Writes: no file. Locks: none. Every function works on the record it is
// given; the caller holds the records-directory lock and then the record's
// file lock (the mutation gate, the status read model, import and
// phone-capture confirmation). Loading, migrating and saving the file live in
// store.h; the per-account premium figures live in basis.h; the event kinds
// in event_kinds.h; the history row that imports pass in import_row.h.
//
// ---------------------------------------------------------------------------
// Why records stay Json, with typed views over them
//
// A record is a `Json` object shaped exactly as the file is. The C++ types
// below (`WheelRecord`, `WheelAccount`, `ShareLot`, `OpenOptionLeg`,
// `WheelCycle`, `WheelEvent`) are thin, non-owning views over one object of
// that Json: they read fields with the right type and raise
// MalformedWheelRecord when a field is missing, of the wrong kind or not a
// readable number; the mutable views write back into the same object. There
// are no value structs on purpose:
//   - unknown keys (written by a newer build, or by hand) survive every
//     load/change/save untouched, because nothing copies fields in and out;
//   - a record read and written without a change gives the same bytes, and
//     `before`/`after` snapshots are exactly what was there: stored decimal
//     texts are never re-rendered, except the summary fields that
//     normalisation derives (`shares`, `share_cost_total`, `open_option`,
//     `state`) and the amounts an operation changes;
//   - events carry whole copies of the record's core fields, and readers of
//     those snapshots (undo, history replay, reports) use the same views.
// Each view comes twice: `XView` over a const object (getters only) and `X`
// over a mutable one (getters, plus setters and mutable sub-objects).
//
// View lifetime: a view points into its parent container. Adding a key to
// the object that holds it, or an element to the list that holds it, may move
// it in memory (Boost.JSON relocates on growth), so take views again after
// such a change. Remove keys with `stable_erase` (plain `erase` reorders the
// object's keys, and key order is visible in answers and in `by_account`).
//
// A deep copy is the plain Json copy (`Json copy = record;`): copying the 15
// core fields and a new list of the same events, as a trial copy for a
// capture rehearsal, is just that.
//
// Amounts are Decimal, stored as "text(x)": decimal_text, half up to at most
// 4 places, trailing zeros dropped, "0" for zero. An absent, null, empty or
// zero amount reads as 0 (`read_decimal`). Counts are JSON integers.
// ---------------------------------------------------------------------------

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/wheel/event_kinds.h"
#include "marrowkit/wheel/messages.h"

namespace marrowkit::wheel {

// ----------------------------------------------------------------- constants

inline constexpr std::int64_t SCHEMA_VERSION = 3;
// DEFAULT_ACCOUNT_ID ("default") is marrowkit::app::DEFAULT_ACCOUNT_ID of validation.h.
using marrowkit::app::DEFAULT_ACCOUNT_ID;
inline constexpr std::string_view DEFAULT_ACCOUNT_NAME = "Default account";

// The 15 fields whose deep copies form an event's `before` and `after`, in order.
inline constexpr std::array<std::string_view, 15> CORE_FIELDS = {
    "state",         "archived",         "shares",
    "share_cost_total", "gross_premium_collected", "realized_option_pnl",
    "realized_stock_pnl", "fees_paid",   "accounts",
    "share_lots",    "open_options",     "open_option",
    "current_cycle", "completed_cycles", "review"};

// The key of the event list in a record and in its status, for code that
// copies every other member as it stands.
inline constexpr std::string_view EVENTS_KEY = "events";

// Keys of the active cycle's per-account premium figures (basis.h).
inline constexpr std::string_view ADJUSTMENT = "basis_adjustment_remaining";
inline constexpr std::string_view UNALLOCATED = "unallocated_option_pnl";
inline constexpr std::string_view LEDGER_STAMP = "by_account_as_of";

// Recovery-issue code of a per-account conversion that could not be saved.
inline constexpr std::string_view UNSAVED_CONVERSION = "per_account_basis_unsaved";
inline constexpr std::int64_t SPLIT_LIMIT = 1'000'000'000;
// Limits of the lifecycle operations.
inline constexpr std::int64_t MAX_SHARES_PER_PURCHASE = 10'000'000;
inline constexpr std::int64_t MAX_CONTRACTS_PER_LEG = 100'000;
inline constexpr std::int64_t OPTION_MULTIPLIER = 100;

// Position states (derived, never set by hand).
namespace position_state {
inline constexpr std::string_view flat = "flat";
inline constexpr std::string_view holding_shares = "holding_shares";
inline constexpr std::string_view short_put = "short_put";
inline constexpr std::string_view covered_call = "covered_call";
inline constexpr std::string_view multi_leg = "multi_leg";
}  // namespace position_state

// ------------------------------------------------------------------- errors

// A record that lacks a field that is read, holds a value of the wrong kind or
// a number that cannot be read, or leads to a division by zero. The status of
// all positions reports such a record as unreadable instead of failing; the
// restore check refuses a backup holding one. `field` names what was wrong.
class MalformedWheelRecord : public InvalidValueError {
 public:
  MalformedWheelRecord(std::string field, const std::string& message)
      : InvalidValueError(message), field_(std::move(field)) {}
  const std::string& field() const noexcept { return field_; }
  const char* kind() const noexcept override { return "MalformedWheelRecord"; }

 private:
  std::string field_;
};

// --------------------------------------------------------- reading fields
//
// The one way to read a field of a record: kinds checked, MalformedWheelRecord
// otherwise. `field` is the key (used in the error).

// `d`: 0 for an absent (nullptr), null, empty or zero value; otherwise the
// decimal read from the value's text (a double through its shortest
// round-trip text). A bool, a container, NaN, infinity or unreadable text is
// malformed.
Decimal read_decimal(const Json* value, std::string_view field);
Decimal read_decimal(const Json& value, std::string_view field);

// Members of an object (`object` is the record or one of its parts).
// decimal_field: absent counts 0. required_decimal_field: absent is malformed.
Decimal decimal_field(const JsonObject& object, std::string_view key);
Decimal required_decimal_field(const JsonObject& object, std::string_view key);
// Required text (absent, null or not text is malformed).
std::string text_field(const JsonObject& object, std::string_view key);
// Text or nothing: absent or null give nothing; another kind is malformed.
std::optional<std::string> optional_text_field(const JsonObject& object, std::string_view key);
// A count: a JSON integer (or a double holding a whole number); absent or
// null give `absent`; anything else is malformed.
std::int64_t int_field(const JsonObject& object, std::string_view key, std::int64_t absent = 0);
// A flag: absent or null give false; a non-boolean is malformed.
bool bool_field(const JsonObject& object, std::string_view key);
// An object member that may be absent or null (nullptr then); another kind is malformed.
const JsonObject* optional_object_field(const JsonObject& object, std::string_view key);
JsonObject* optional_object_field(JsonObject& object, std::string_view key);
// An object member that must be there.
const JsonObject& object_field(const JsonObject& object, std::string_view key);
JsonObject& object_field(JsonObject& object, std::string_view key);
// A list member; absent or null read as empty (const) or are created empty
// (mutable); another kind is malformed.
const JsonArray& array_field(const JsonObject& object, std::string_view key);
JsonArray& array_field(JsonObject& object, std::string_view key);
// The object a value holds, or malformed.
const JsonObject& as_object(const Json& value, std::string_view what);
JsonObject& as_object(Json& value, std::string_view what);
// Text of a value that is "taken as text": a string as it is, an integer in
// decimal; null gives nothing; anything else is malformed.
std::optional<std::string> text_of(const Json& value, std::string_view field);

// `account_of`: the item's `account_id` (a lot, a leg or an event's
// details) taken as text, "default" when absent, null or empty.
std::string account_of(const JsonObject& item);
std::string account_of(const Json& item);

// `set_decimal`: stores text(value) under key.
void set_decimal(JsonObject& object, std::string_view key, const Decimal& value);
// `add_decimal`: stores text(current value + amount); absent counts 0. Every
// stored amount is therefore rounded to 4 places at each step.
void add_decimal(JsonObject& object, std::string_view key, const Decimal& amount);

// -------------------------------------------------------------------- views
//
// Every getter documents what an absent value gives. Account ids read through
// `account_id()` are "default" when absent or empty.

// Shared readers of every view.
class RecordPartView {
 public:
  const JsonObject& json() const { return *object_; }
  bool has(std::string_view key) const { return object_->if_contains(key) != nullptr; }
  const Json* find(std::string_view key) const { return object_->if_contains(key); }

 protected:
  RecordPartView(const Json& value, std::string_view what) : object_(&as_object(value, what)) {}
  explicit RecordPartView(const JsonObject& object) : object_(&object) {}
  // Only mutable views (built from a mutable object) call this.
  JsonObject& mutable_json() const { return const_cast<JsonObject&>(*object_); }

  const JsonObject* object_;
};

// Setters shared by the mutable views.
template <class View>
class Mutable : public View {
 public:
  using View::View;
  using View::json;
  JsonObject& json() { return this->mutable_json(); }
  void set(std::string_view key, Json value) { json()[key] = std::move(value); }
  void set_decimal(std::string_view key, const Decimal& value) {
    wheel::set_decimal(json(), key, value);
  }
  void add_decimal(std::string_view key, const Decimal& amount) {
    wheel::add_decimal(json(), key, amount);
  }
  void set_int(std::string_view key, std::int64_t value) { json()[key] = value; }
  // Removes the key, keeping the order of the others.
  void remove(std::string_view key) { json().stable_erase(key); }
};

// `WheelAccount`: {id, name, broker (text or null), external_id (text or null)}.
class WheelAccountView : public RecordPartView {
 public:
  explicit WheelAccountView(const Json& value) : RecordPartView(value, "account") {}
  explicit WheelAccountView(const JsonObject& object) : RecordPartView(object) {}
  std::string id() const;                          // required
  std::string name() const;                        // the id when absent or empty
  std::optional<std::string> broker() const;
  std::optional<std::string> external_id() const;

};
class WheelAccount : public Mutable<WheelAccountView> {
 public:
  explicit WheelAccount(Json& value) : Mutable(as_object(value, "account")) {}
  explicit WheelAccount(JsonObject& object) : Mutable(object) {}
};

// `ShareLot`: shares held in one account.
class ShareLotView : public RecordPartView {
 public:
  explicit ShareLotView(const Json& value) : RecordPartView(value, "share lot") {}
  explicit ShareLotView(const JsonObject& object) : RecordPartView(object) {}
  std::string id() const;                          // required
  std::string account_id() const;                  // "default" when absent or empty
  std::int64_t quantity() const;                   // 0 when absent
  std::int64_t original_quantity() const;          // quantity when absent
  std::int64_t multiplier() const;                 // 1 when absent
  Decimal cost_total() const;                      // raw cost incl. purchase fees
  Decimal fees() const;
  std::optional<std::string> acquired_at() const;
  std::string provenance_source() const;           // "manual" when absent

};
class ShareLot : public Mutable<ShareLotView> {
 public:
  explicit ShareLot(Json& value) : Mutable(as_object(value, "share lot")) {}
  explicit ShareLot(JsonObject& object) : Mutable(object) {}
};

// `OpenOptionLeg`: one open short option leg.
class OpenOptionLegView : public RecordPartView {
 public:
  explicit OpenOptionLegView(const Json& value) : RecordPartView(value, "open option") {}
  explicit OpenOptionLegView(const JsonObject& object) : RecordPartView(object) {}
  std::string id() const;                          // the option_id; required
  std::string account_id() const;                  // "default" when absent or empty
  std::optional<std::string> leg_group_id() const;
  std::optional<std::string> type() const;         // "put" / "call"; nothing when absent
  std::int64_t multiplier() const;                 // 100 when absent
  Decimal strike() const;
  Decimal premium() const;
  std::int64_t contracts() const;                  // 0 when absent
  std::int64_t original_contracts() const;         // contracts when absent
  std::optional<std::string> expiry() const;       // ISO day as stored
  Decimal opening_credit() const;
  Decimal opening_fees() const;
  std::optional<std::string> opened_at() const;
  std::optional<std::string> source_reference() const;
  std::optional<std::string> rolled_from_option_id() const;
  std::optional<std::string> import_id() const;
  std::string provenance_source() const;           // "manual" when absent

};
class OpenOptionLeg : public Mutable<OpenOptionLegView> {
 public:
  explicit OpenOptionLeg(Json& value) : Mutable(as_object(value, "open option")) {}
  explicit OpenOptionLeg(JsonObject& object) : Mutable(object) {}
};

// `WheelCycle`: the active cycle (`current_cycle`) or a completed one.
class WheelCycleView : public RecordPartView {
 public:
  explicit WheelCycleView(const Json& value) : RecordPartView(value, "cycle") {}
  explicit WheelCycleView(const JsonObject& object) : RecordPartView(object) {}
  std::string id() const;                          // required
  std::optional<std::string> started_at() const;
  std::optional<std::string> completed_at() const; // completed cycles only
  Decimal realized_option_pnl() const;
  Decimal realized_stock_pnl() const;
  Decimal fees_paid() const;
  Decimal capital_basis() const;
  Decimal basis_adjustment_remaining() const;      // ADJUSTMENT
  Decimal unallocated_option_pnl() const;          // UNALLOCATED
  // `by_account` when it is a map, else nullptr (a cycle without one is never current).
  const JsonObject* by_account() const;
  const JsonArray& event_ids() const;              // empty when absent
  std::vector<std::string> event_id_list() const;  // the ids as text
  const JsonObject* carried() const;               // nullptr when absent

};
class WheelCycle : public Mutable<WheelCycleView> {
 public:
  explicit WheelCycle(Json& value) : Mutable(as_object(value, "cycle")) {}
  explicit WheelCycle(JsonObject& object) : Mutable(object) {}
  using WheelCycleView::by_account;
  using WheelCycleView::event_ids;
  JsonObject* by_account();
  JsonArray& event_ids();                          // created empty when absent
};

// `WheelEvent`: one entry of the audit log.
class WheelEventView : public RecordPartView {
 public:
  explicit WheelEventView(const Json& value) : RecordPartView(value, "event") {}
  explicit WheelEventView(const JsonObject& object) : RecordPartView(object) {}
  std::string id() const;                          // required
  std::string kind() const;                        // `event`; required
  std::optional<std::string> timestamp() const;
  std::optional<std::string> date() const;
  std::optional<std::string> effective_date() const;
  // The event's day: the first ten characters of `effective_date`, or of `date`
  // when that is absent; nothing when both are.
  std::optional<std::string> day() const;
  std::optional<std::string> mutation_id() const;
  bool reversible() const;
  const JsonObject* before() const;                // nullptr when absent or null
  const JsonObject* after() const;
  const JsonObject& details() const;               // empty when absent
  std::optional<std::string> recorded_on() const;
  std::optional<std::string> reversed_by() const;

  // Lenient reading, for read models and checks outside the ledger that show
  // an event and must not fail on it; nothing is raised. The maps are nullptr
  // when absent or not a map; the texts read only text.
  const JsonObject* before_or_nothing() const;
  const JsonObject* after_or_nothing() const;
  const JsonObject* details_or_nothing() const;
  std::optional<std::string_view> id_if_text() const;
  std::string_view timestamp_or_empty() const;
  const Json& timestamp_or_null() const;           // as stored; null when absent
  bool is_reversed() const;                        // `reversed_by` there and not null
  std::optional<std::string_view> reversed_by_if_text() const;
  // The day an event shows: `effective_date`, else `date` (each when it is
  // text that is not empty, as stored), else the first ten characters of a
  // text `timestamp`; "" when none is.
  std::string_view shown_day() const;
  // A copy of the event without the record's figures before and after it.
  JsonObject without_snapshots() const;
};
class WheelEvent : public Mutable<WheelEventView> {
 public:
  explicit WheelEvent(Json& value) : Mutable(as_object(value, "event")) {}
  explicit WheelEvent(JsonObject& object) : Mutable(object) {}
  using WheelEventView::details;
  JsonObject& details();                           // created empty when absent
};

// `WheelRecord`: the whole per-ticker ledger.
//
// | field                   | kind              | absent reads as                   |
// |-------------------------|-------------------|-----------------------------------|
// | schema_version          | integer           | (load's business)                 |
// | record_id, ticker       | text              | malformed                         |
// | state                   | text              | "flat"                            |
// | archived                | bool              | false                             |
// | shares                  | integer           | 0                                 |
// | share_cost_total        | decimal text      | 0                                 |
// | gross_premium_collected | decimal text      | malformed                         |
// | realized_option_pnl     | decimal text      | malformed                         |
// | realized_stock_pnl      | decimal text      | malformed                         |
// | fees_paid               | decimal text      | 0                                 |
// | accounts, share_lots, open_options, completed_cycles, events | lists | empty |
// | open_option             | leg or null       | null                              |
// | current_cycle           | cycle or null     | no active cycle (the snapshot needs it) |
// | review                  | {required, reasons} | {false, []}                     |
// | migration, per_account_basis, provenance | optional maps | nothing           |
class WheelRecordView : public RecordPartView {
 public:
  explicit WheelRecordView(const Json& value) : RecordPartView(value, "wheel record") {}
  explicit WheelRecordView(const JsonObject& object) : RecordPartView(object) {}
  std::string record_id() const;
  std::string ticker() const;
  std::string state() const;
  bool archived() const;
  std::int64_t shares() const;
  Decimal share_cost_total() const;
  Decimal gross_premium_collected() const;
  Decimal realized_option_pnl() const;
  Decimal realized_stock_pnl() const;
  Decimal fees_paid() const;
  const JsonArray& accounts() const;
  const JsonArray& share_lots() const;
  const JsonArray& open_options() const;
  const JsonObject* open_option() const;
  std::optional<WheelCycleView> current_cycle() const;
  const JsonArray& completed_cycles() const;
  const JsonArray& events() const;
  bool review_required() const;
  std::vector<std::string> review_reasons() const;
  std::string provenance_source() const;           // "manual" when absent
  const JsonObject* per_account_basis() const;
  const JsonObject* migration() const;
  // The account with that id, if listed.
  std::optional<WheelAccountView> account(std::string_view account_id) const;
  // The open leg with that id, if open.
  std::optional<OpenOptionLegView> open_leg(std::string_view option_id) const;
  // The share lot with that id, if held.
  std::optional<ShareLotView> lot(std::string_view lot_id) const;

  // Lenient reading, for read models, reports and checks outside the ledger
  // that show a record (an event's snapshot of it, or its status row) and must
  // not fail on it; nothing is raised. `over` takes a value that may not be a
  // map (an empty record then). The `_or_empty` lists read empty when absent
  // or not a list; the `_or_nothing` maps are nullptr when absent or not a map.
  static WheelRecordView over(const Json& value);
  const JsonArray& accounts_or_empty() const;
  const JsonArray& share_lots_or_empty() const;
  const JsonArray& open_options_or_empty() const;
  const JsonArray& completed_cycles_or_empty() const;
  const JsonArray& events_or_empty() const;
  const JsonObject* open_option_or_nothing() const;
  const JsonObject* current_cycle_or_nothing() const;
  // The maps listed in `open_options`, or `open_option` alone when none is.
  std::vector<const JsonObject*> open_legs() const;
  // The first listed lot or leg (a map) whose `id` is that text (a missing id
  // or one that is not text reads ""), or nullptr.
  const JsonObject* listed_lot(std::string_view lot_id) const;
  const JsonObject* listed_leg(std::string_view option_id) const;
  // The cycles, legs, lots and accounts as stored (null where absent), put
  // into `into` in that order: completed_cycles, current_cycle, open_options,
  // share_lots, accounts.
  void copy_position_parts(JsonObject& into) const;
};
class WheelRecord : public Mutable<WheelRecordView> {
 public:
  explicit WheelRecord(Json& value) : Mutable(as_object(value, "wheel record")) {}
  explicit WheelRecord(JsonObject& object) : Mutable(object) {}
  using WheelRecordView::accounts;
  using WheelRecordView::share_lots;
  using WheelRecordView::open_options;
  using WheelRecordView::current_cycle;
  using WheelRecordView::completed_cycles;
  using WheelRecordView::events;
  using WheelRecordView::account;
  using WheelRecordView::open_leg;
  using WheelRecordView::lot;
  // Lists are created empty when absent.
  JsonArray& accounts();
  JsonArray& share_lots();
  JsonArray& open_options();
  JsonArray& completed_cycles();
  JsonArray& events();
  std::optional<WheelCycle> current_cycle();
  void set_archived(bool archived) { set("archived", archived); }
  std::optional<WheelAccount> account(std::string_view account_id);
  std::optional<OpenOptionLeg> open_leg(std::string_view option_id);
  std::optional<ShareLot> lot(std::string_view lot_id);
  // The lists as they stand: nullptr when absent or not a list (nothing is created).
  JsonArray* share_lots_if_listed();
  JsonArray* open_options_if_listed();
  // Where the record holds `open_option`, it becomes a copy of the first
  // listed leg (null when none is); nothing changes when `open_options` is
  // absent or not a list.
  void copy_first_leg_to_open_option();
};

// -------------------------------------------------- constructors and helpers

// `path`: <records directory of the Env>/wheel_<TICKER>.json. An invalid ticker is
// refused with the ticker error (field `ticker`) before any file is touched.
std::filesystem::path record_path(std::string_view ticker, const platform::Env& env);
std::filesystem::path record_path(const Json& ticker, const platform::Env& env);
inline std::filesystem::path record_path(const char* ticker, const platform::Env& env) {
  return record_path(std::string_view(ticker), env);
}
// "wheel_<TICKER>.json" for a normalised ticker.
std::string record_file_name(std::string_view normalized_ticker);
// The normalised ticker a record file name stands for ("wheel_AAPL.json" →
// "AAPL"), or nothing when the name is not of that form. The part between
// "wheel_" and ".json" is returned as it is, not normalised.
std::optional<std::string> ticker_of_file_name(std::string_view file_name);

// `new_record`: a complete schema-3 record for the normalised ticker, every
// core field present, ready for core_snapshot and the event append. Nothing
// is written.
Json new_record(std::string_view ticker);
// The default account {id "default", name "Default account", broker null, external_id null}.
Json default_account();
// A review that asks for nothing: {required: false, reasons: []}.
Json empty_review();

// Amounts per account, in order (an ordered map).
using AccountAmounts = std::vector<std::pair<std::string, Decimal>>;

// `new_cycle`: a complete active cycle whose per-account figures count as
// current (stamped with 0 events). `started_at` defaults to now (UTC, by
// env's clock), also when it is empty.
// Non-zero `carried` amounts wait in their accounts and in the cycle total.
Json new_cycle(std::optional<std::string> started_at,
               const AccountAmounts& carried, const platform::Env& env);
// `ensure_cycle`: the active cycle, set to a new_cycle(started_at) first when
// `current_cycle` is absent or null.
WheelCycle ensure_cycle(Json& record, std::optional<std::string> started_at,
                        const platform::Env& env);

// `account`: the account found or created. The id is the trimmed
// `account_id`, "default" when absent or empty. A found account takes a given
// name or broker (trimmed; an empty result keeps the old value, or the id for
// the name). A new account is {id, name: trimmed name or the id, broker:
// trimmed broker or null, external_id: null}, appended to `accounts`.
WheelAccount ensure_account(Json& record, std::optional<std::string_view> account_id,
                            std::optional<std::string_view> account_name = std::nullopt,
                            std::optional<std::string_view> broker = std::nullopt);

// `sync_compatibility`: re-derives `shares` (negative quantities count 0),
// `share_cost_total`, `open_option` (copy of the first open leg, or null) and
// `state` from the lots and legs; lists are created empty when absent.
void sync_compatibility(Json& record);

// `normalize_v3`: lists, and the defaults of each lot and leg, filled in when
// absent (existing values never change), then sync_compatibility.
Json& normalize_v3(Json& record);

// `core_snapshot`: deep copies of the 15 core fields in CORE_FIELDS order;
// a missing core field is malformed.
Json core_snapshot(const Json& record);
// `restore_core`: every core field becomes a deep copy of the snapshot's; the
// snapshot must hold all 15 (malformed otherwise, and nothing is changed).
// Non-core fields (schema_version, record_id, ticker, events, migration,
// per_account_basis, provenance, unknown keys) are never touched.
void restore_core(Json& record, const Json& snapshot);
// Whether a snapshot holds all 15 core fields (an undo restores only such).
bool is_complete_snapshot(const Json& snapshot);

// `trade_day`: the day a trade value counts on, as YYYY-MM-DD, or nothing for
// an absent, null or empty value. A plain date (ten characters, YYYY-MM-DD) is
// used as it is; a longer value is a moment, and its day is the user's local
// day of it (local_day: with an offset converted to the zone TZ names,
// without one taken as local already). Anything else is refused with
// FinancialValidationError(field, "Enter the date as YYYY-MM-DD.").
std::optional<std::string> trade_day(const Json* value, std::string_view field);
std::optional<std::string> trade_day(std::string_view value, std::string_view field);
// `history_moment`: "<day>T00:00:00+00:00", midnight UTC of the day.
std::string history_moment(std::string_view day);

}  // namespace marrowkit::wheel
