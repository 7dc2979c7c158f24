/*
 * Reads, builds and repairs the JSON documents that hold option wheel positions. Views wrap a JSON
 * object and look a field up on each call, while their mutable counterparts hand out references
 * into the same JSON, so writes land directly in the record. Strict getters go through one shared
 * reader whose failures become MalformedWheelRecord. Share lots and open option legs are the
 * source data: the share count, share cost, state and single open option are derived from them and
 * must be synced again after either list changes. Snapshots copy a fixed set of core fields, so
 * that a record can later be put back.
 */
#include "marrowkit/wheel/record.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "marrowkit/core/ids.h"
#include "marrowkit/core/json_fields.h"

#include "marrowkit/platform/clock.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::wheel {

namespace {

// Static storage lets a const getter return a reference that outlives the call, without adding a
// list to the record it reads.
const JsonArray& empty_array() {
  static const JsonArray empty;
  return empty;
}

const JsonObject& empty_object() {
  static const JsonObject empty;
  return empty;
}

// Builds one sentence from both parts and throws, so callers can use it as the last step of a
// failed check. With "reasons" and "is not a list of text" the message reads: The wheel record's
// field 'reasons' is not a list of text.
[[noreturn]] void malformed(std::string_view field, std::string_view problem) {
  std::string message = "The wheel record's field '";
  message += field;
  message += "' ";
  message += problem;
  message += ".";
  throw MalformedWheelRecord(std::string(field), message);
}

bool is_null_or_absent(const Json* value) { return value == nullptr || value->is_null(); }

// The value must already be known to hold a string; there is no type check here.
std::string as_text(const Json& value) {
  const auto& s = value.get_string();
  return std::string(s.data(), s.size());
}

// Whether `text` is exactly YYYY-MM-DD and a real calendar day.
bool is_plain_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // The indexes leave out 4 and 7, where the hyphens stand. Checking for digits first matters
  // because stoi would otherwise accept a sign or leading blanks, and throw on letters.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  const int y = std::stoi(std::string(text.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  // The calendar type carries the month lengths and leap years: 2024-02-29 passes, while
  // 2023-02-29 and 2024-13-01 do not.
  return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m},
                                     std::chrono::day{d}}
      .ok();
}

// Falls back to "manual" both when there is no provenance and when it names no source.
// normalize_v3 writes the same word into lots and legs that lack a provenance, so reading before
// or after normalising gives the same answer.
std::string provenance_source_of(const JsonObject& object) {
  const JsonObject* provenance = optional_object_field(object, "provenance");
  if (provenance == nullptr) return "manual";
  auto source = optional_text_field(*provenance, "source");
  return source.value_or("manual");
}

// Returns a position instead of a view, so that const and mutable lookups can share the search and
// each wrap the item in their own type. Items whose id is absent or not text are passed over, and
// the first match wins if an id occurs twice.
template <class View>
std::optional<std::size_t> index_with_id(const JsonArray& items, std::string_view id) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    View view(items[i]);
    if (auto found = view.find("id"); found != nullptr && found->is_string() &&
                                      std::string_view(found->get_string()) == id)
      return i;
  }
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------------ readers

namespace {

// The error policy handed to the shared FieldReader. It must not return, because it ends in the
// throw of malformed; this is what ties the generic reader to this record's own exception type.
struct RaiseMalformed {
  [[noreturn]] void operator()(std::string_view field, std::string_view problem) const {
    malformed(field, problem);
  }
};
constexpr FieldReader<RaiseMalformed> fields{};

}  // namespace

Decimal read_decimal(const Json* value, std::string_view field) { return fields.decimal(value, field); }

Decimal read_decimal(const Json& value, std::string_view field) { return fields.decimal(&value, field); }

Decimal decimal_field(const JsonObject& object, std::string_view key) {
  return fields.decimal_field(object, key);
}

Decimal required_decimal_field(const JsonObject& object, std::string_view key) {
  return fields.required_decimal_field(object, key);
}

std::string text_field(const JsonObject& object, std::string_view key) {
  return fields.text_field(object, key);
}

std::optional<std::string> optional_text_field(const JsonObject& object, std::string_view key) {
  return fields.optional_text_field(object, key);
}

std::int64_t int_field(const JsonObject& object, std::string_view key, std::int64_t absent) {
  return fields.int_field(object, key, absent);
}

bool bool_field(const JsonObject& object, std::string_view key) { return fields.bool_field(object, key); }

const JsonObject* optional_object_field(const JsonObject& object, std::string_view key) {
  return fields.optional_object_field(object, key);
}

JsonObject* optional_object_field(JsonObject& object, std::string_view key) {
  return fields.optional_object_field(object, key);
}

const JsonObject& object_field(const JsonObject& object, std::string_view key) {
  return fields.object_field(object, key);
}

JsonObject& object_field(JsonObject& object, std::string_view key) { return fields.object_field(object, key); }

// A list that is not found reads as the shared empty one, so reading never changes the record.
const JsonArray& array_field(const JsonObject& object, std::string_view key) {
  const JsonArray* list = fields.optional_array_field(object, key);
  return list != nullptr ? *list : empty_array();
}

// Unlike the const overload, this puts an empty list under the key when none is found, so merely
// asking for it can change the record. Adding a key may move the object's other members, so fetch
// the lists that are needed before keeping references to any of them.
JsonArray& array_field(JsonObject& object, std::string_view key) {
  JsonArray* list = fields.optional_array_field(object, key);
  return list != nullptr ? *list : object[key].emplace_array();
}

const JsonObject& as_object(const Json& value, std::string_view what) { return fields.as_object(value, what); }

JsonObject& as_object(Json& value, std::string_view what) { return fields.as_object(value, what); }

std::optional<std::string> text_of(const Json& value, std::string_view field) {
  return fields.text_of(value, field);
}

// Amounts are stored in the form decimal_text gives, in line with the "0" texts that new records
// and cycles start from, and not as JSON numbers.
void set_decimal(JsonObject& object, std::string_view key, const Decimal& value) {
  object[key] = decimal_text(value);
}

void add_decimal(JsonObject& object, std::string_view key, const Decimal& amount) {
  // The sum is finished before the key is written, so a failure while reading the old amount
  // leaves the object as it was. An old "12.50" and an amount of -2.50 give 10 as the new value.
  const Decimal sum = decimal_field(object, key) + amount;
  object[key] = decimal_text(sum);
}

// An item with no account_id, no text in it or an empty text belongs to the default account.
// Comparing raw account_id values instead would split such items from those that name the default
// account outright.
std::string account_of(const JsonObject& item) {
  const Json* value = item.if_contains("account_id");
  if (value == nullptr) return std::string(DEFAULT_ACCOUNT_ID);
  auto text = text_of(*value, "account_id");
  if (!text || text->empty()) return std::string(DEFAULT_ACCOUNT_ID);
  return *text;
}

std::string account_of(const Json& item) { return account_of(as_object(item, "account item")); }

// -------------------------------------------------------------------- views

std::string WheelAccountView::id() const { return text_field(json(), "id"); }
// An empty name counts as no name: an account with id "ira" and name "" is shown as "ira".
std::string WheelAccountView::name() const {
  auto name = optional_text_field(json(), "name");
  if (!name || name->empty()) return id();
  return *name;
}
std::optional<std::string> WheelAccountView::broker() const {
  return optional_text_field(json(), "broker");
}
std::optional<std::string> WheelAccountView::external_id() const {
  return optional_text_field(json(), "external_id");
}

std::string ShareLotView::id() const { return text_field(json(), "id"); }
std::string ShareLotView::account_id() const { return account_of(json()); }
std::int64_t ShareLotView::quantity() const { return int_field(json(), "quantity"); }
// A lot without an original quantity reads as one that has not been reduced. The fallback is an
// argument, so quantity() is evaluated even when the original is present, and a malformed quantity
// raises in both cases.
std::int64_t ShareLotView::original_quantity() const {
  return int_field(json(), "original_quantity", quantity());
}
std::int64_t ShareLotView::multiplier() const { return int_field(json(), "multiplier", 1); }
Decimal ShareLotView::cost_total() const { return decimal_field(json(), "cost_total"); }
Decimal ShareLotView::fees() const { return decimal_field(json(), "fees"); }
std::optional<std::string> ShareLotView::acquired_at() const {
  return optional_text_field(json(), "acquired_at");
}
std::string ShareLotView::provenance_source() const { return provenance_source_of(json()); }

std::string OpenOptionLegView::id() const { return text_field(json(), "id"); }
std::string OpenOptionLegView::account_id() const { return account_of(json()); }
std::optional<std::string> OpenOptionLegView::leg_group_id() const {
  return optional_text_field(json(), "leg_group_id");
}
std::optional<std::string> OpenOptionLegView::type() const {
  return optional_text_field(json(), "type");
}
// Legs fall back to the option constant, whereas share lots fall back to 1; mixing the two up
// would scale amounts wrongly.
std::int64_t OpenOptionLegView::multiplier() const {
  return int_field(json(), "multiplier", OPTION_MULTIPLIER);
}
Decimal OpenOptionLegView::strike() const { return decimal_field(json(), "strike"); }
Decimal OpenOptionLegView::premium() const { return decimal_field(json(), "premium"); }
std::int64_t OpenOptionLegView::contracts() const { return int_field(json(), "contracts"); }
// Works like the original quantity of a lot: the current count stands in, and it is read in either
// case.
std::int64_t OpenOptionLegView::original_contracts() const {
  return int_field(json(), "original_contracts", contracts());
}
std::optional<std::string> OpenOptionLegView::expiry() const {
  return optional_text_field(json(), "expiry");
}
Decimal OpenOptionLegView::opening_credit() const {
  return decimal_field(json(), "opening_credit");
}
Decimal OpenOptionLegView::opening_fees() const { return decimal_field(json(), "opening_fees"); }
std::optional<std::string> OpenOptionLegView::opened_at() const {
  return optional_text_field(json(), "opened_at");
}
std::optional<std::string> OpenOptionLegView::source_reference() const {
  return optional_text_field(json(), "source_reference");
}
std::optional<std::string> OpenOptionLegView::rolled_from_option_id() const {
  return optional_text_field(json(), "rolled_from_option_id");
}
std::optional<std::string> OpenOptionLegView::import_id() const {
  return optional_text_field(json(), "import_id");
}
std::string OpenOptionLegView::provenance_source() const { return provenance_source_of(json()); }

std::string WheelCycleView::id() const { return text_field(json(), "id"); }
std::optional<std::string> WheelCycleView::started_at() const {
  return optional_text_field(json(), "started_at");
}
std::optional<std::string> WheelCycleView::completed_at() const {
  return optional_text_field(json(), "completed_at");
}
Decimal WheelCycleView::realized_option_pnl() const {
  return decimal_field(json(), "realized_option_pnl");
}
Decimal WheelCycleView::realized_stock_pnl() const {
  return decimal_field(json(), "realized_stock_pnl");
}
Decimal WheelCycleView::fees_paid() const { return decimal_field(json(), "fees_paid"); }
Decimal WheelCycleView::capital_basis() const { return decimal_field(json(), "capital_basis"); }
// The key is a shared constant because new_cycle writes it both on the cycle itself and inside the
// entries of by_account. This getter reads the cycle's own figure, as does the one for the
// unallocated result.
Decimal WheelCycleView::basis_adjustment_remaining() const {
  return decimal_field(json(), ADJUSTMENT);
}
Decimal WheelCycleView::unallocated_option_pnl() const {
  return decimal_field(json(), UNALLOCATED);
}
// Checks the type itself instead of using the strict reader: a missing key, a null or a value of
// another type gives nullptr, without an error raised here.
const JsonObject* WheelCycleView::by_account() const {
  const Json* value = find("by_account");
  return value != nullptr && value->is_object() ? &value->get_object() : nullptr;
}
const JsonArray& WheelCycleView::event_ids() const { return array_field(json(), "event_ids"); }
// Entries for which text_of gives nothing are left out, so the result can be shorter than
// event_ids() and positions in the two need not match.
std::vector<std::string> WheelCycleView::event_id_list() const {
  std::vector<std::string> ids;
  for (const Json& id : event_ids())
    if (auto text = text_of(id, "event_ids")) ids.push_back(*text);
  return ids;
}
const JsonObject* WheelCycleView::carried() const {
  return optional_object_field(json(), "carried");
}

// Does not create the map, in contrast to event_ids() below, which goes through the creating
// array_field. Callers have to handle nullptr.
JsonObject* WheelCycle::by_account() {
  Json* value = json().if_contains("by_account");
  return value != nullptr && value->is_object() ? &value->get_object() : nullptr;
}
JsonArray& WheelCycle::event_ids() { return array_field(json(), "event_ids"); }

std::string WheelEventView::id() const { return text_field(json(), "id"); }
std::string WheelEventView::kind() const { return text_field(json(), "event"); }
std::optional<std::string> WheelEventView::timestamp() const {
  return optional_text_field(json(), "timestamp");
}
std::optional<std::string> WheelEventView::date() const {
  return optional_text_field(json(), "date");
}
std::optional<std::string> WheelEventView::effective_date() const {
  return optional_text_field(json(), "effective_date");
}
// The effective date wins over the plain date, and a longer value is cut to its day:
// "2024-03-05T14:30:00" gives "2024-03-05". The test is for presence, not content, so an empty
// effective date is returned as empty text and the plain date is not tried; shown_day() differs in
// this.
std::optional<std::string> WheelEventView::day() const {
  auto day = effective_date();
  if (!day) day = date();
  if (!day) return std::nullopt;
  return day->substr(0, 10);
}
std::optional<std::string> WheelEventView::mutation_id() const {
  return optional_text_field(json(), "mutation_id");
}
bool WheelEventView::reversible() const { return bool_field(json(), "reversible"); }
const JsonObject* WheelEventView::before() const {
  return optional_object_field(json(), "before");
}
const JsonObject* WheelEventView::after() const { return optional_object_field(json(), "after"); }
// Gives a shared empty object when there are no details, so callers can look up keys without a
// null check.
const JsonObject& WheelEventView::details() const {
  const JsonObject* details = optional_object_field(json(), "details");
  return details != nullptr ? *details : empty_object();
}
std::optional<std::string> WheelEventView::recorded_on() const {
  return optional_text_field(json(), "recorded_on");
}
std::optional<std::string> WheelEventView::reversed_by() const {
  return optional_text_field(json(), "reversed_by");
}

// This getter and the ones after it use the general JSON lookup helpers in place of the strict
// reader, so they do not share its error policy. Choose between the two families by whether a
// damaged event should stop the work.
const JsonObject* WheelEventView::before_or_nothing() const { return object_or_nothing(json(), "before"); }
const JsonObject* WheelEventView::after_or_nothing() const { return object_or_nothing(json(), "after"); }
const JsonObject* WheelEventView::details_or_nothing() const { return object_or_nothing(json(), "details"); }
std::optional<std::string_view> WheelEventView::id_if_text() const { return find_string(json(), "id"); }
std::string_view WheelEventView::timestamp_or_empty() const { return text_view_or_empty(json(), "timestamp"); }
const Json& WheelEventView::timestamp_or_null() const { return member_or_null(json(), "timestamp"); }
bool WheelEventView::is_reversed() const { return is_set(json(), "reversed_by"); }
std::optional<std::string_view> WheelEventView::reversed_by_if_text() const {
  return find_string(json(), "reversed_by");
}
// Tries the effective date, then the date, then the start of the timestamp, and skips empty texts
// on the way. The result points into the event's own JSON, so it must not be kept after that text
// is changed or the event is removed.
std::string_view WheelEventView::shown_day() const {
  for (std::string_view key : {"effective_date", "date"}) {
    if (const auto text = find_string(json(), key); text && !text->empty()) return *text;
  }
  return timestamp_or_empty().substr(0, 10);
}
// Copies the members one by one, so the stored event keeps its snapshots and changes to the result
// do not reach it.
JsonObject WheelEventView::without_snapshots() const {
  JsonObject shown;
  for (const auto& member : json()) {
    if (member.key() == "before" || member.key() == "after") continue;
    shown.emplace(member.key(), member.value());
  }
  return shown;
}

// Creates the details when there are none. That may add a key to the event, after which references
// taken earlier to its members may no longer hold.
JsonObject& WheelEvent::details() {
  JsonObject* details = optional_object_field(json(), "details");
  if (details != nullptr) return *details;
  return json()["details"].emplace_object();
}

std::string WheelRecordView::record_id() const { return text_field(json(), "record_id"); }
std::string WheelRecordView::ticker() const { return text_field(json(), "ticker"); }
// A record without a state reads as flat, the state that new_record gives and that derive_state
// finds when there are no legs and no shares.
std::string WheelRecordView::state() const {
  return optional_text_field(json(), "state").value_or(std::string(position_state::flat));
}
bool WheelRecordView::archived() const { return bool_field(json(), "archived"); }
std::int64_t WheelRecordView::shares() const { return int_field(json(), "shares"); }
Decimal WheelRecordView::share_cost_total() const {
  return decimal_field(json(), "share_cost_total");
}
// Goes through the required reader, as do the two realized totals below, while share cost and fees
// use the plain one. sync_compatibility cannot rebuild these three from lots and legs, whereas it
// does rebuild the share cost.
Decimal WheelRecordView::gross_premium_collected() const {
  return required_decimal_field(json(), "gross_premium_collected");
}
Decimal WheelRecordView::realized_option_pnl() const {
  return required_decimal_field(json(), "realized_option_pnl");
}
Decimal WheelRecordView::realized_stock_pnl() const {
  return required_decimal_field(json(), "realized_stock_pnl");
}
Decimal WheelRecordView::fees_paid() const { return decimal_field(json(), "fees_paid"); }
const JsonArray& WheelRecordView::accounts() const { return array_field(json(), "accounts"); }
const JsonArray& WheelRecordView::share_lots() const { return array_field(json(), "share_lots"); }
const JsonArray& WheelRecordView::open_options() const {
  return array_field(json(), "open_options");
}
const JsonObject* WheelRecordView::open_option() const {
  return optional_object_field(json(), "open_option");
}
// The view refers to the cycle inside the record and copies nothing, so it lasts only as long as
// that object stays in place.
std::optional<WheelCycleView> WheelRecordView::current_cycle() const {
  const JsonObject* cycle = optional_object_field(json(), "current_cycle");
  if (cycle == nullptr) return std::nullopt;
  return WheelCycleView(*cycle);
}
const JsonArray& WheelRecordView::completed_cycles() const {
  return array_field(json(), "completed_cycles");
}
const JsonArray& WheelRecordView::events() const { return array_field(json(), "events"); }
bool WheelRecordView::review_required() const {
  const JsonObject* review = optional_object_field(json(), "review");
  return review != nullptr && bool_field(*review, "required");
}
// A reason that is not text raises an error instead of being dropped, so a reader of the list
// cannot miss that an entry was damaged. The type check must come before as_text, which relies on
// it.
std::vector<std::string> WheelRecordView::review_reasons() const {
  std::vector<std::string> reasons;
  const JsonObject* review = optional_object_field(json(), "review");
  if (review == nullptr) return reasons;
  for (const Json& reason : array_field(*review, "reasons")) {
    if (!reason.is_string()) malformed("reasons", "is not a list of text");
    reasons.push_back(as_text(reason));
  }
  return reasons;
}
std::string WheelRecordView::provenance_source() const { return provenance_source_of(json()); }
const JsonObject* WheelRecordView::per_account_basis() const {
  return optional_object_field(json(), "per_account_basis");
}
const JsonObject* WheelRecordView::migration() const {
  return optional_object_field(json(), "migration");
}
// The returned view points at an element of the accounts list. Adding to that list can move its
// elements, so look the account up again afterwards.
std::optional<WheelAccountView> WheelRecordView::account(std::string_view account_id) const {
  const JsonArray& list = accounts();
  if (auto i = index_with_id<WheelAccountView>(list, account_id)) return WheelAccountView(list[*i]);
  return std::nullopt;
}
std::optional<OpenOptionLegView> WheelRecordView::open_leg(std::string_view option_id) const {
  const JsonArray& list = open_options();
  if (auto i = index_with_id<OpenOptionLegView>(list, option_id))
    return OpenOptionLegView(list[*i]);
  return std::nullopt;
}
std::optional<ShareLotView> WheelRecordView::lot(std::string_view lot_id) const {
  const JsonArray& list = share_lots();
  if (auto i = index_with_id<ShareLotView>(list, lot_id)) return ShareLotView(list[*i]);
  return std::nullopt;
}

WheelRecordView WheelRecordView::over(const Json& value) { return WheelRecordView(object_or_empty(value)); }
const JsonArray& WheelRecordView::accounts_or_empty() const { return find_list_or_empty(json(), "accounts"); }
const JsonArray& WheelRecordView::share_lots_or_empty() const { return find_list_or_empty(json(), "share_lots"); }
const JsonArray& WheelRecordView::open_options_or_empty() const { return find_list_or_empty(json(), "open_options"); }
const JsonArray& WheelRecordView::completed_cycles_or_empty() const {
  return find_list_or_empty(json(), "completed_cycles");
}
const JsonArray& WheelRecordView::events_or_empty() const { return find_list_or_empty(json(), "events"); }
const JsonObject* WheelRecordView::open_option_or_nothing() const { return object_or_nothing(json(), "open_option"); }
const JsonObject* WheelRecordView::current_cycle_or_nothing() const {
  return object_or_nothing(json(), "current_cycle");
}

// Prefers the list and turns to the single open option only when the list yields no object.
// sync_compatibility mirrors the first leg into that field, so with two listed legs the result has
// two entries; reading both places would count the first leg twice. The pointers refer into the
// record.
std::vector<const JsonObject*> WheelRecordView::open_legs() const {
  std::vector<const JsonObject*> legs;
  for (const Json& leg : open_options_or_empty())
    if (leg.is_object()) legs.push_back(&leg.get_object());
  if (legs.empty())
    if (const JsonObject* single = open_option_or_nothing()) legs.push_back(single);
  return legs;
}

const JsonObject* WheelRecordView::listed_lot(std::string_view lot_id) const {
  return item_with_id(share_lots_or_empty(), lot_id);
}
const JsonObject* WheelRecordView::listed_leg(std::string_view option_id) const {
  return item_with_id(open_options_or_empty(), option_id);
}

// Assigns each of these keys in the target, so whatever the target held under them before is
// replaced.
void WheelRecordView::copy_position_parts(JsonObject& into) const {
  for (std::string_view key : {"completed_cycles", "current_cycle", "open_options", "share_lots", "accounts"})
    into[key] = copy_or_null(json(), key);
}

// For callers that must not alter the record by looking: unlike share_lots(), it neither adds a
// missing list nor raises on a wrong type, but gives nullptr.
JsonArray* WheelRecord::share_lots_if_listed() {
  Json* list = json().if_contains("share_lots");
  return list != nullptr && list->is_array() ? &list->get_array() : nullptr;
}
JsonArray* WheelRecord::open_options_if_listed() {
  Json* list = json().if_contains("open_options");
  return list != nullptr && list->is_array() ? &list->get_array() : nullptr;
}
// Keeps the single open option in step after the list of legs has changed. It does nothing if the
// record has no such key, so it does not introduce the field; an empty list turns it into null.
// The leg is copied, so later edits to the listed leg need another call.
void WheelRecord::copy_first_leg_to_open_option() {
  const JsonArray* legs = open_options_if_listed();
  if (legs == nullptr || !json().contains("open_option")) return;
  json()["open_option"] = legs->empty() ? Json(nullptr) : legs->front();
}

// These mutable getters use the creating overload of array_field, so each one may add its list to
// the record.
JsonArray& WheelRecord::accounts() { return array_field(json(), "accounts"); }
JsonArray& WheelRecord::share_lots() { return array_field(json(), "share_lots"); }
JsonArray& WheelRecord::open_options() { return array_field(json(), "open_options"); }
JsonArray& WheelRecord::completed_cycles() { return array_field(json(), "completed_cycles"); }
JsonArray& WheelRecord::events() { return array_field(json(), "events"); }
// The handle wraps the record's own cycle object, so changes made through it are changes to the
// record.
std::optional<WheelCycle> WheelRecord::current_cycle() {
  JsonObject* cycle = optional_object_field(json(), "current_cycle");
  if (cycle == nullptr) return std::nullopt;
  return WheelCycle(*cycle);
}
std::optional<WheelAccount> WheelRecord::account(std::string_view account_id) {
  JsonArray& list = accounts();
  // The search uses the read-only view type, and only the item found is wrapped in the mutable
  // one.
  if (auto i = index_with_id<WheelAccountView>(list, account_id)) return WheelAccount(list[*i]);
  return std::nullopt;
}
std::optional<OpenOptionLeg> WheelRecord::open_leg(std::string_view option_id) {
  JsonArray& list = open_options();
  if (auto i = index_with_id<OpenOptionLegView>(list, option_id)) return OpenOptionLeg(list[*i]);
  return std::nullopt;
}
std::optional<ShareLot> WheelRecord::lot(std::string_view lot_id) {
  JsonArray& list = share_lots();
  if (auto i = index_with_id<ShareLotView>(list, lot_id)) return ShareLot(list[*i]);
  return std::nullopt;
}

// ------------------------------------------------------------ constructors


std::string record_file_name(std::string_view normalized_ticker) {
  // Expects a ticker that is already normalised, and both record_path overloads see to that. "XYZ"
  // gives "wheel_XYZ.json", which ticker_of_file_name turns back into "XYZ".
  std::string name = "wheel_";
  name += normalized_ticker;
  name += ".json";
  return name;
}

std::filesystem::path record_path(std::string_view ticker, const platform::Env& env) {
  // Normalising first makes different spellings of one ticker lead to the same file, provided
  // normalize_ticker maps them together.
  const std::string normalized = normalize_ticker(ticker);
  return records_dir(env) / record_file_name(normalized);
}

std::filesystem::path record_path(const Json& ticker, const platform::Env& env) {
  const std::string normalized = normalize_ticker(ticker);
  return records_dir(env) / record_file_name(normalized);
}

std::optional<std::string> ticker_of_file_name(std::string_view file_name) {
  constexpr std::string_view prefix = "wheel_";
  constexpr std::string_view suffix = ".json";
  // Requires at least one character between prefix and suffix: "wheel_.json" has 11 characters,
  // exactly 6 + 5, and is refused. The test also has to come first because the size subtraction
  // below would wrap around for a shorter name.
  if (file_name.size() <= prefix.size() + suffix.size()) return std::nullopt;
  if (file_name.substr(0, prefix.size()) != prefix) return std::nullopt;
  if (file_name.substr(file_name.size() - suffix.size()) != suffix) return std::nullopt;
  return std::string(file_name.substr(prefix.size(),
                                      file_name.size() - prefix.size() - suffix.size()));
}

// Has the same four keys as the accounts that ensure_account appends, so readers meet one shape.
Json default_account() {
  JsonObject account;
  account["id"] = DEFAULT_ACCOUNT_ID;
  account["name"] = DEFAULT_ACCOUNT_NAME;
  account["broker"] = nullptr;
  account["external_id"] = nullptr;
  return account;
}

Json empty_review() {
  JsonObject review;
  review["required"] = false;
  review["reasons"] = JsonArray();
  return review;
}

// Starts in the condition that sync_compatibility would derive from empty lists: no shares, flat
// and a null open option. Counts are numbers and amounts are texts. The premium and realized
// totals have to be written here, since their getters use the required reader.
Json new_record(std::string_view ticker) {
  JsonObject record;
  record["schema_version"] = SCHEMA_VERSION;
  record["record_id"] = new_uuid();
  record["ticker"] = normalize_ticker(ticker);
  record["state"] = position_state::flat;
  record["archived"] = false;
  record["shares"] = 0;
  record["share_cost_total"] = "0";
  record["gross_premium_collected"] = "0";
  record["realized_option_pnl"] = "0";
  record["realized_stock_pnl"] = "0";
  record["fees_paid"] = "0";
  record["accounts"] = JsonArray{default_account()};
  record["share_lots"] = JsonArray();
  record["open_options"] = JsonArray();
  record["open_option"] = nullptr;
  record["current_cycle"] = nullptr;
  record["completed_cycles"] = JsonArray();
  record["events"] = JsonArray();
  record["review"] = empty_review();
  return record;
}

// Amounts carried in are recorded at three levels: as given under "carried", per account as
// unallocated, and summed as unallocated on the cycle. With 5 for account a and 0 for account b,
// "carried" lists both, by_account holds only a, and the cycle's unallocated figure is 5. If
// nothing is carried, the "carried" key is left out altogether.
Json new_cycle(std::optional<std::string> started_at, const AccountAmounts& carried, const platform::Env& env) {
  JsonObject cycle;
  cycle["id"] = new_uuid();
  // An absent or empty start is now: a cycle never starts at an empty moment.
  cycle["started_at"] = started_at && !started_at->empty() ? *started_at : utc_now(*env.clock);
  cycle["realized_option_pnl"] = "0";
  cycle["realized_stock_pnl"] = "0";
  cycle["fees_paid"] = "0";
  cycle["capital_basis"] = "0";
  cycle[ADJUSTMENT] = "0";
  cycle[UNALLOCATED] = "0";
  cycle["by_account"] = JsonObject();
  cycle["event_ids"] = JsonArray();
  // The stamp starts with a count of zero and no last event, in line with the empty event_ids
  // above.
  JsonObject stamp;
  stamp["events"] = 0;
  stamp["last_event_id"] = nullptr;
  cycle[LEDGER_STAMP] = std::move(stamp);
  if (!carried.empty()) {
    JsonObject carried_map;
    for (const auto& [account, amount] : carried) carried_map[account] = decimal_text(amount);
    // This reference into the cycle has to survive the loop. It does because add_decimal writes to
    // a key that the cycle already has, and "carried" is added only after the loop; inserting a
    // new key in between could move the map away.
    JsonObject& by_account = cycle["by_account"].get_object();
    for (const auto& [account, amount] : carried) {
      if (amount.is_zero()) continue;
      // Creates the entry only once, so a further amount for the same account would be added to it
      // instead of starting again from zero.
      if (by_account.if_contains(account) == nullptr) {
        JsonObject entry;
        entry[ADJUSTMENT] = "0";
        entry[UNALLOCATED] = "0";
        by_account[account] = std::move(entry);
      }
      add_decimal(by_account[account].get_object(), UNALLOCATED, amount);
      add_decimal(cycle, UNALLOCATED, amount);
    }
    cycle["carried"] = std::move(carried_map);
  }
  return cycle;
}

// Returns the open cycle if there is one, in which case the given start is ignored; the start
// matters only for a cycle created here.
WheelCycle ensure_cycle(Json& record, std::optional<std::string> started_at, const platform::Env& env) {
  JsonObject& object = as_object(record, "wheel record");
  if (optional_object_field(object, "current_cycle") == nullptr)
    object["current_cycle"] = new_cycle(std::move(started_at), {}, env);
  // Looked up again after the possible insertion, so the handle refers to the cycle's final place
  // in the record.
  return WheelCycle(object["current_cycle"]);
}

// Finds an account by id or appends it. An optional left out means the stored value stays, and a
// blank broker does not clear an existing one. For an unknown id "ira" with an empty name and no
// broker, the new account gets the name "ira" and a null broker.
WheelAccount ensure_account(Json& record, std::optional<std::string_view> account_id,
                            std::optional<std::string_view> account_name,
                            std::optional<std::string_view> broker) {
  std::string id(account_id ? trim_view(*account_id) : std::string_view());
  // A missing or blank id means the default account, the same rule account_of applies when reading
  // items.
  if (id.empty()) id = DEFAULT_ACCOUNT_ID;
  WheelRecord view(record);
  if (auto found = view.account(id)) {
    if (account_name) {
      const std::string_view name = trim_view(*account_name);
      if (!name.empty()) {
        found->set("name", Json(name));
      } else {
        // A blank name never overwrites a stored one; it only causes the id to be filled in where
        // no name exists yet.
        auto old = optional_text_field(found->json(), "name");
        if (!old || old->empty()) found->set("name", Json(id));
      }
    }
    if (broker) {
      const std::string_view trimmed = trim_view(*broker);
      if (!trimmed.empty()) found->set("broker", Json(trimmed));
    }
    return *found;
  }
  JsonObject account;
  account["id"] = id;
  const std::string_view name = account_name ? trim_view(*account_name) : std::string_view();
  account["name"] = name.empty() ? std::string_view(id) : name;
  const std::string_view trimmed_broker = broker ? trim_view(*broker) : std::string_view();
  if (trimmed_broker.empty())
    account["broker"] = nullptr;
  else
    account["broker"] = trimmed_broker;
  account["external_id"] = nullptr;
  JsonArray& accounts = view.accounts();
  accounts.push_back(std::move(account));
  // Taken after push_back, because growing the list can move its elements. Account handles that
  // callers obtained earlier may be stale for the same reason.
  return WheelAccount(accounts.back());
}

// ------------------------------------------------------------ normalisation

namespace {

// The state that lots and legs give (see sync_compatibility).
std::string derive_state(const Json& record) {
  const WheelRecordView view(record);
  const JsonArray& legs = view.open_options();
  // Open legs decide first, and lots are not consulted while one exists. Only calls give
  // covered_call, only puts give short_put, and a mixture gives multi_leg. A leg with a missing or
  // unknown type sets `other`, so a single such leg also ends as multi_leg.
  if (!legs.empty()) {
    bool calls = false, puts = false, other = false;
    for (const Json& leg : legs) {
      auto type = OpenOptionLegView(leg).type();
      if (type == "call")
        calls = true;
      else if (type == "put")
        puts = true;
      else
        other = true;
    }
    if (calls && !puts && !other) return std::string(position_state::covered_call);
    if (puts && !calls && !other) return std::string(position_state::short_put);
    return std::string(position_state::multi_leg);
  }
  std::int64_t shares = 0;
  // Negative quantities count as zero, so lots of 100 and -40 give 100. sync_compatibility counts
  // the same way, which keeps the state and the stored share count in agreement.
  for (const Json& lot : view.share_lots()) shares += std::max<std::int64_t>(0, ShareLotView(lot).quantity());
  return std::string(shares > 0 ? position_state::holding_shares : position_state::flat);
}

}  // namespace

// Rebuilds the four summary fields from lots and legs; call it after changing either list. The
// values are worked out before the first of them is written, so a malformed lot or leg raises
// while the old summary is still intact.
void sync_compatibility(Json& record) {
  WheelRecord view(record);
  // Create both lists before reading, so that views below stay valid.
  view.share_lots();
  view.open_options();
  std::int64_t shares = 0;
  Decimal cost;
  for (const Json& lot : view.share_lots()) {
    const ShareLotView item(lot);
    shares += std::max<std::int64_t>(0, item.quantity());
    cost += item.cost_total();
  }
  const JsonArray& legs = view.open_options();
  // The loop is there only for the check: as_object raises if a leg is not an object, before that
  // leg could be copied into the summary.
  for (const Json& leg : legs) as_object(leg, "open option");
  // Copied now because `legs` refers into the record, and the writes below may add keys and so
  // move its members.
  Json first_leg = legs.empty() ? Json(nullptr) : legs.front();
  std::string state = derive_state(record);
  JsonObject& object = view.json();
  object["shares"] = shares;
  object["share_cost_total"] = decimal_text(cost);
  object["open_option"] = std::move(first_leg);
  object["state"] = std::move(state);
}

// Fills gaps in place and returns the same record for chaining. For lots and legs only a missing
// key is filled; one that is present with null stays null. Accounts differ: there null is replaced
// by the default account too. Running it again finds no gaps left.
Json& normalize_v3(Json& record) {
  JsonObject& object = as_object(record, "wheel record");
  {
    const Json* accounts = object.if_contains("accounts");
    if (is_null_or_absent(accounts)) object["accounts"] = JsonArray{default_account()};
  }
  WheelRecord view(record);
  for (Json& lot_value : view.share_lots()) {
    JsonObject& lot = as_object(lot_value, "share lot");
    if (!lot.contains("account_id")) lot["account_id"] = DEFAULT_ACCOUNT_ID;
    if (!lot.contains("instrument")) lot["instrument"] = "stock";
    if (!lot.contains("multiplier")) lot["multiplier"] = 1;
    // The current quantity is all there is to go by: a lot of 60 left from a larger purchase is
    // recorded as having started with 60. This has to be filled in before the lot is reduced
    // further, or the starting size is lost.
    if (!lot.contains("original_quantity")) lot["original_quantity"] = int_field(lot, "quantity");
    if (!lot.contains("fees")) lot["fees"] = "0";
    if (!lot.contains("acquired_at")) lot["acquired_at"] = nullptr;
    if (!lot.contains("provenance")) lot["provenance"] = JsonObject{{"source", "manual"}};
  }
  for (Json& leg_value : view.open_options()) {
    JsonObject& leg = as_object(leg_value, "open option");
    if (!leg.contains("account_id")) leg["account_id"] = DEFAULT_ACCOUNT_ID;
    if (!leg.contains("leg_group_id")) leg["leg_group_id"] = nullptr;
    if (!leg.contains("original_contracts"))
      leg["original_contracts"] = int_field(leg, "contracts");
    if (!leg.contains("provenance")) leg["provenance"] = JsonObject{{"source", "manual"}};
  }
  // Comes last because the summary is derived from the lists completed above.
  sync_compatibility(record);
  return record;
}

// ------------------------------------------------------- snapshot, restore

Json core_snapshot(const Json& record) {
  const JsonObject& object = as_object(record, "wheel record");
  JsonObject snapshot;
  for (std::string_view field : CORE_FIELDS) {
    const Json* value = object.if_contains(field);
    if (value == nullptr) malformed(field, "is missing");
    snapshot[field] = *value;
  }
  return snapshot;
}

// Answers without raising whether restore_core would find its fields. It tests presence only: a
// null or a value of the wrong type still counts.
bool is_complete_snapshot(const Json& snapshot) {
  if (!snapshot.is_object()) return false;
  for (std::string_view field : CORE_FIELDS)
    if (!snapshot.get_object().contains(field)) return false;
  return true;
}

// Puts back the core fields and leaves the record's other members as they are. The snapshot must
// not lie inside a core field of the same record, because that field is overwritten while the
// snapshot is still being read.
void restore_core(Json& record, const Json& snapshot) {
  JsonObject& object = as_object(record, "wheel record");
  const JsonObject& source = as_object(snapshot, "before");
  // Checking all fields in a pass of its own keeps an incomplete snapshot from leaving the record
  // half restored.
  for (std::string_view field : CORE_FIELDS)
    if (!source.contains(field)) malformed(field, "is missing from the snapshot");
  for (std::string_view field : CORE_FIELDS) object[field] = source.at(field);
}

// --------------------------------------------------------------------- days

std::optional<std::string> trade_day(std::string_view value, std::string_view field) {
  if (value.empty()) return std::nullopt;
  // The first ten characters must be the calendar day YYYY-MM-DD.
  if (value.size() < 10 || !is_plain_date(value.substr(0, 10)))
    throw FinancialValidationError(std::string(field), std::string(DATE_FORMAT_MESSAGE));
  if (value.size() == 10) return std::string(value);
  // A moment: the user's local day of it.
  try {
    return iso_date(local_day(value));
  } catch (const InvalidValueError&) {
    // Translates the conversion failure into the error used for a bad day above, so callers handle
    // one type and learn which field was at fault.
    throw FinancialValidationError(std::string(field), std::string(DATE_FORMAT_MESSAGE));
  }
}

// A missing or null value means no day, but a number or another type is an error and is not
// treated as missing.
std::optional<std::string> trade_day(const Json* value, std::string_view field) {
  if (is_null_or_absent(value)) return std::nullopt;
  if (!value->is_string())
    throw FinancialValidationError(std::string(field), std::string(DATE_FORMAT_MESSAGE));
  return trade_day(std::string_view(value->get_string()), field);
}

// Turns a day into midnight UTC by appending text, so the argument must already be a plain
// YYYY-MM-DD: "2024-03-05" becomes "2024-03-05T00:00:00+00:00". The first ten characters remain
// the day itself, which is what shown_day() cuts out of a timestamp.
std::string history_moment(std::string_view day) {
  std::string moment(day);
  moment += "T00:00:00+00:00";
  return moment;
}

}  // namespace marrowkit::wheel
