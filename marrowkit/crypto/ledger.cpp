/*
 * Keeps one JSON record per coin: its lots, running totals of realised result and fees, and a
 * growing list of events. Each change checks its request, then goes through `mutate`, which loads
 * the record under lock, skips a mutation id already seen, lets an operation alter the record in
 * memory and adds an event with snapshots from before and after. Undo puts back the newest event's
 * `before` snapshot and adds an event of its own. The record's quantity and cost are derived from
 * its lots at load and before each save, so the lots are what counts.
 */
#include "marrowkit/crypto/ledger.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>
#include "marrowkit/core/ids.h"

#include "marrowkit/core/outcome.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/ledger_gate.h"
#include "marrowkit/storage/versioned_store.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/text.h"
#include "marrowkit/core/json_fields.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::crypto {

const Decimal MAX_QUANTITY{1000000000};
const Decimal MAX_PRICE{100000000};
// The largest price times the largest quantity, 10^8 * 10^9 = 10^17, so a transfer can carry the
// cost of the largest purchase before fees.
const Decimal MAX_TRANSFER_COST = Decimal(100000000) * Decimal(1000000000);

namespace {

constexpr std::string_view FILE_PREFIX = "crypto_";
constexpr std::string_view FILE_SUFFIX = ".json";

// One unit in the last stored place, used as the quantum when request amounts are checked.
const Decimal& step8() {
  static const Decimal step(1, -QUANTITY_PLACES);
  return step;
}

// Products and quotients are rounded here before they enter further sums, so the value calculated
// with is the one that text8 writes.
Decimal q8(const Decimal& value) { return value.round_places(QUANTITY_PLACES, Rounding::half_up); }

std::string file_name_of(const std::string& symbol) {
  return std::string(FILE_PREFIX) + symbol + std::string(FILE_SUFFIX);
}

fs::path record_path(const fs::path& directory, const std::string& symbol) {
  return directory / file_name_of(symbol);
}

// Empty text counts as no id. Otherwise the second of two calls with an empty id would be taken
// for a repeat of the first and change nothing.
std::optional<std::string> effective_id(const std::optional<std::string>& mutation_id) {
  if (!mutation_id || mutation_id->empty()) return std::nullopt;
  return mutation_id;
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Whether a stored amount can be read (json_fields.h's decimal rule: absent,
// null or empty reads as 0).
bool readable_amount(const Json* value) {
  Decimal ignored;
  return read_decimal_value(value, ignored) == FieldProblem::none;
}

// Amounts of records already checked at load (or built here).
struct RaiseUnreadableAmount {
  [[noreturn]] void operator()(std::string_view, std::string_view) const {
    throw ArithmeticError("a stored crypto amount is not a number");
  }
};
constexpr FieldReader<RaiseUnreadableAmount> amounts{};

// Both accessors need an array under the key, which holds for a record from new_record or one that
// has been through fill_defaults and check_shape.
JsonArray& lots_of(JsonObject& record) { return record["lots"].as_array(); }
JsonArray& events_of(JsonObject& record) { return record["events"].as_array(); }

[[noreturn]] void malformed(const std::string& file_name) {
  throw MalformedCryptoRecordError(
      fmt::format(fmt::runtime(MALFORMED_RECORD_MESSAGE), fmt::arg("file_name", file_name)));
}

JsonObject manual_provenance() { return JsonObject{{"source", "manual"}}; }

// Gives a stored record the fields the rest of the code reads, before check_shape judges it. For
// the top-level fields null counts as absent, but within a lot only a missing key is filled.
// Values of the wrong type are left alone for check_shape to refuse.
void fill_defaults(JsonObject& record) {
  auto absent = [&](std::string_view key) {
    const Json* value = record.if_contains(key);
    return value == nullptr || value->is_null();
  };
  if (absent("archived")) record["archived"] = false;
  if (absent("lots")) record["lots"] = JsonArray();
  if (absent("events")) record["events"] = JsonArray();
  if (absent("realized_pnl")) record["realized_pnl"] = "0";
  if (absent("fees_paid")) record["fees_paid"] = "0";
  if (Json* lots = record.if_contains("lots"); lots != nullptr && lots->is_array()) {
    for (auto& item : lots->get_array()) {
      if (!item.is_object()) continue;
      auto& lot = item.get_object();
      if (lot.if_contains("provenance") == nullptr) lot["provenance"] = manual_provenance();
      if (lot.if_contains("original_quantity") == nullptr) {
        // A lot without an original quantity takes its present one, so a lot of "0.5" is treated
        // as if it had begun at "0.5".
        const Json* quantity = lot.if_contains("quantity");
        lot["original_quantity"] = quantity != nullptr ? *quantity : Json("0");
      }
    }
  }
}

// Everything the ledger reads of a record must be readable; otherwise the
// record is refused as a whole before anything is computed from it.
void check_shape(const JsonObject& record, const std::string& file_name) {
  // `at` finds this key, and `lots` and `events` below, because fill_defaults has run.
  if (!record.at("archived").is_bool()) malformed(file_name);
  // The record's own quantity and cost_total are not checked, since recompute_totals overwrites
  // both from the lots.
  if (!readable_amount(record.if_contains("realized_pnl")) ||
      !readable_amount(record.if_contains("fees_paid"))) {
    malformed(file_name);
  }
  const Json& lots = record.at("lots");
  if (!lots.is_array()) malformed(file_name);
  for (const auto& item : lots.get_array()) {
    if (!item.is_object()) malformed(file_name);
    const auto& lot = item.get_object();
    for (std::string_view key : {"quantity", "original_quantity", "cost_total"}) {
      if (!readable_amount(lot.if_contains(key))) malformed(file_name);
    }
  }
  const Json& events = record.at("events");
  if (!events.is_array()) malformed(file_name);
  // Events need only be objects here. Their contents are judged when used, so an event with a
  // damaged snapshot prevents its undo but does not make the whole record unreadable.
  for (const auto& item : events.get_array()) {
    if (!item.is_object()) malformed(file_name);
  }
}

// Drops emptied lots and sets quantity and cost_total from the lots.
void recompute_totals(JsonObject& record) {
  JsonArray& lots = lots_of(record);
  JsonArray kept;
  Decimal quantity = 0;
  Decimal cost = 0;
  for (auto& item : lots) {
    auto& lot = item.as_object();
    Decimal lot_quantity = amounts.decimal_field(lot, "quantity");
    // A lot at or below zero is dropped together with any cost it still carries.
    if (lot_quantity.sign() <= 0) continue;
    quantity += lot_quantity;
    cost += amounts.decimal_field(lot, "cost_total");
    // The move comes last because `lot` refers into `item`, and its amounts must be read first.
    kept.push_back(std::move(item));
  }
  lots = std::move(kept);
  // Lots of "1" costing "100", "0.5" costing "60" and an emptied one give a quantity of 1.5 and a
  // cost of 160, with two lots kept.
  record["quantity"] = text8(quantity);
  record["cost_total"] = text8(cost);
}

// load_unlocked returns this record without fill_defaults or check_shape, so it must already hold
// every field they would fill or test. It exists only in memory until a change is saved.
JsonObject new_record(const std::string& symbol) {
  JsonObject record;
  record["schema_version"] = SCHEMA_VERSION;
  record["record_id"] = new_uuid();
  record["symbol"] = symbol;
  record["archived"] = false;
  record["quantity"] = "0";
  record["cost_total"] = "0";
  record["realized_pnl"] = "0";
  record["fees_paid"] = "0";
  record["lots"] = JsonArray();
  record["events"] = JsonArray();
  return record;
}

// A coin's record file: version 1; another version is backed up and
// isolated; a file that is not a JSON object is damaged and isolated.
StorePolicy record_policy(const std::string& symbol) {
  return StorePolicy{
      .version = SCHEMA_VERSION,
      .make_default = [symbol] { return new_record(symbol); },
      .other_version = OtherVersion::quarantine,
      .unsupported_message =
          [](std::string_view file_name) {
            return fmt::format(fmt::runtime(UNSUPPORTED_RECORD_MESSAGE), fmt::arg("file_name", file_name));
          },
      .unsupported_backup_label = UNSUPPORTED_BACKUP_LABEL};
}

// The caller holds the records-directory lock and the record's lock.
std::optional<JsonObject> load_unlocked(const fs::path& directory, const std::string& symbol,
                                        bool create, const platform::Env& env) {
  const fs::path path = record_path(directory, symbol);
  LoadedStore loaded = load_store(path, record_policy(symbol), env);
  if (loaded.state == LoadState::current) {
    JsonObject& record = loaded.document;
    // The order matters: defaults first, so that check_shape finds its keys, and the check before
    // the totals, which assume readable amounts. All this happens in memory; the file stays as it
    // is until a save.
    fill_defaults(record);
    check_shape(record, file_name_of(symbol));
    recompute_totals(record);
    // `record` is a reference into `loaded`, so without the move the whole document would be
    // copied.
    return std::move(record);
  }
  // Reached for every load state but `current`. Changes ask for a new record here, while undo and
  // the readers get nothing back.
  if (create) return new_record(symbol);
  return std::nullopt;
}

void save_unlocked(const fs::path& path, JsonObject& record, const platform::Env& env) {
  record["schema_version"] = SCHEMA_VERSION;
  // `mutate` and undo have already done this for their `after` snapshot. A second run finds the
  // same lots and gives the same totals, so no path can save totals that disagree with the lots.
  recompute_totals(record);
  atomic_write_json(path, record, env);
}

// Copies the core fields only. The event list is not among them, so snapshots do not nest inside
// one another. A missing field is written as null to keep its key, because reversible_event
// demands each key and undo copies each one back.
JsonObject snapshot(const JsonObject& record) {
  JsonObject out;
  for (std::string_view field : CORE_FIELDS) {
    const Json* value = record.if_contains(field);
    out[field] = value != nullptr ? *value : Json(nullptr);
  }
  return out;
}

// Events of every kind are searched, so an id already used for a buy also turns a later sell with
// the same id into a repeat that changes nothing.
bool has_mutation(const JsonObject& record, const std::string& mutation_id) {
  const Json* events = record.if_contains("events");
  if (events == nullptr || !events->is_array()) return false;
  for (const auto& event : events->get_array()) {
    if (!event.is_object()) continue;
    auto id = find_string(event.get_object(), "mutation_id");
    if (id && *id == mutation_id) return true;
  }
  return false;
}

JsonObject make_event(std::string id, std::string_view kind, const std::optional<std::string>& mutation_id,
                      bool reversible, JsonObject before, JsonObject after, JsonObject details,
                      const std::string& day, SysTime now) {
  JsonObject event;
  event["id"] = id;
  // The timestamp tells when the event was recorded, while `day` may come from the caller. A
  // purchase entered three days late has the purchase day in both date fields and the time of
  // entry here.
  event["timestamp"] = format_audit_timestamp(now);
  event["date"] = day;
  event["effective_date"] = day;
  event["event"] = kind;
  event["mutation_id"] = optional_text(mutation_id);
  event["reversible"] = reversible;
  event["before"] = std::move(before);
  event["after"] = std::move(after);
  event["details"] = std::move(details);
  return event;
}

std::string today_text(const platform::Clock& clock) { return iso_date(local_today(clock)); }

Json cents(const Decimal& value) { return Json(money_float(value)); }

// Builds the caller's view from a record that has passed load_unlocked or came from new_record;
// `at` needs the keys those provide. Money fields go through `cents`, but quantities remain text.
// The record itself is not altered.
Json status_from_state(const JsonObject& record) {
  JsonObject out;
  out["schema_version"] = copy_or_null(record, "schema_version");
  out["record_id"] = copy_or_null(record, "record_id");
  out["symbol"] = copy_or_null(record, "symbol");
  out["archived"] = record.at("archived").as_bool();
  const Decimal quantity = amounts.decimal_field(record, "quantity");
  const Decimal cost = amounts.decimal_field(record, "cost_total");
  out["quantity"] = text8(quantity);
  out["cost_total"] = cents(cost);
  out["realized_pnl"] = cents(amounts.decimal_field(record, "realized_pnl"));
  out["fees_paid"] = cents(amounts.decimal_field(record, "fees_paid"));
  // A quantity of 1.5 with a cost of 150 shows an average of 100. With nothing held there is
  // nothing to divide by, so the average is null.
  out["average_cost"] = quantity.is_zero() ? Json(nullptr) : cents(cost / quantity);
  JsonArray lots;
  for (const auto& item : record.at("lots").as_array()) {
    const auto& lot = item.as_object();
    const Decimal lot_quantity = amounts.decimal_field(lot, "quantity");
    const Decimal lot_cost = amounts.decimal_field(lot, "cost_total");
    JsonObject view;
    view["id"] = copy_or_null(lot, "id");
    view["quantity"] = copy_or_null(lot, "quantity");
    view["original_quantity"] = copy_or_null(lot, "original_quantity");
    view["cost_total"] = cents(lot_cost);
    // Remaining cost over remaining quantity. As `consume` takes cost in proportion, selling part
    // of a lot leaves this figure the same apart from rounding.
    view["unit_cost"] = lot_quantity.is_zero() ? Json(nullptr) : cents(lot_cost / lot_quantity);
    view["acquired_at"] = copy_or_null(lot, "acquired_at");
    view["origin"] = copy_or_null(lot, "origin");
    view["provenance"] = copy_or_null(lot, "provenance");
    lots.push_back(std::move(view));
  }
  out["lots"] = std::move(lots);
  const auto& events = record.at("events").as_array();
  // Only the number of events is given here; raw_state hands out the list itself.
  out["events"] = static_cast<std::int64_t>(events.size());
  out["last_event"] = events.empty() ? Json(nullptr) : copy_or_null(events.back().as_object(), "event");
  return out;
}

std::string not_found(const std::string& symbol) {
  return fmt::format(fmt::runtime(NOT_FOUND_MESSAGE), fmt::arg("symbol", symbol));
}

// A calendar date given by the caller is kept as given; it must read as an
// ISO date so that reports can place the event on a day.
std::optional<std::string> checked_date(const std::optional<std::string>& value,
                                        std::string_view field) {
  // Empty text counts as no date, and `mutate` then places the event on today's local date.
  if (!value || value->empty()) return std::nullopt;
  if (!parse_iso_date(*value)) {
    throw FinancialValidationError(std::string(field), std::string(CRYPTO_DATE_MESSAGE));
  }
  return value;
}

std::string add_lot(JsonObject& record, const Decimal& quantity, const Decimal& cost,
                    const std::optional<std::string>& acquired_at, std::string_view origin,
                    const std::optional<JsonObject>& provenance) {
  std::string id = new_uuid();
  JsonObject lot;
  lot["id"] = id;
  lot["quantity"] = text8(quantity);
  // Stays at the opening amount, while `consume` lowers `quantity` as coins leave the lot.
  lot["original_quantity"] = text8(quantity);
  lot["cost_total"] = text8(cost);
  lot["acquired_at"] = optional_text(acquired_at);
  lot["origin"] = origin;
  lot["provenance"] = provenance ? *provenance : manual_provenance();
  // New lots go at the end, and `consume` takes them from the front by default. The order of entry
  // therefore decides which lot is used first, not `acquired_at`: a lot with an early date that is
  // entered late waits behind those already listed.
  lots_of(record).push_back(std::move(lot));
  return id;
}

// The amount may be negative: a loss of 20 on a stored "50" leaves 30.
void add_to(JsonObject& record, std::string_view key, const Decimal& amount) {
  record[key] = text8(amounts.decimal_field(record, key) + amount);
}

// What `consume` took out: the total cost that left the record, one entry for each lot used, and
// whether the caller named the lots.
struct Consumption {
  Decimal cost;
  JsonArray entries;
  bool specific = false;
};

// Takes `quantity` out of the lots and moves cost out with it in proportion. With lots of 1
// costing 100 and 2 costing 300, taking 2 uses the first whole for 100 and half of the second for
// 300 * 1 / 2 = 150. The cost is 250, and 1 coin costing 150 stays. Emptied lots remain in the
// list at zero until recompute_totals drops them.
Consumption consume(JsonObject& record, const std::string& symbol, const Decimal& quantity,
                    const std::optional<std::vector<std::string>>& lot_ids, std::string_view field) {
  JsonArray& lots = lots_of(record);
  Decimal held = 0;
  for (const auto& item : lots) held += amounts.decimal_field(item.as_object(), "quantity");
  // Tested before the named lots are looked at, so a shortage in the whole holding is reported on
  // `field` and not on `lot_ids`.
  if (quantity > held) {
    throw FinancialValidationError(
        std::string(field),
        fmt::format(fmt::runtime(OVER_HELD_MESSAGE), fmt::arg("held", text8(held)),
                    fmt::arg("symbol", symbol), fmt::arg("quantity", text8(quantity))));
  }
  Consumption out;
  std::vector<std::size_t> candidates;
  // An empty list of ids counts as none given, so the lots are then taken in list order. Named
  // lots are taken in the order the caller gives.
  if (lot_ids && !lot_ids->empty()) {
    out.specific = true;
    Decimal available = 0;
    for (const auto& id : *lot_ids) {
      auto found = std::find_if(lots.begin(), lots.end(), [&](const Json& lot) {
        auto lot_id = find_string(lot.as_object(), "id");
        return lot_id && *lot_id == id;
      });
      if (found == lots.end()) {
        throw FinancialValidationError(
            "lot_ids", fmt::format(fmt::runtime(UNKNOWN_LOT_MESSAGE), fmt::arg("id", id)));
      }
      // A lot named twice is added twice here. The check after the loop below settles whether the
      // coins were really there.
      available += amounts.decimal_field(found->as_object(), "quantity");
      candidates.push_back(static_cast<std::size_t>(found - lots.begin()));
    }
    if (quantity > available) {
      throw FinancialValidationError(
          "lot_ids", fmt::format(fmt::runtime(NAMED_LOTS_SHORT_MESSAGE),
                                 fmt::arg("available", text8(available)), fmt::arg("symbol", symbol),
                                 fmt::arg("quantity", text8(quantity))));
    }
  } else {
    for (std::size_t i = 0; i < lots.size(); ++i) candidates.push_back(i);
  }
  Decimal remaining = quantity;
  for (std::size_t index : candidates) {
    if (remaining.sign() <= 0) break;
    auto& lot = lots[index].as_object();
    const Decimal lot_quantity = amounts.decimal_field(lot, "quantity");
    // A lot named twice may have been emptied on its first turn; it then adds no entry.
    if (lot_quantity.sign() <= 0) continue;
    const Decimal lot_cost = amounts.decimal_field(lot, "cost_total");
    const Decimal take = std::min(lot_quantity, remaining);
    // A lot taken whole hands over all the cost it still carries: no residue.
    const Decimal share = take == lot_quantity ? lot_cost : q8(lot_cost * take / lot_quantity);
    lot["quantity"] = text8(lot_quantity - take);
    // The rest is found by subtraction, so the share and the cost left behind add up to the old
    // cost exactly, however the share was rounded.
    lot["cost_total"] = text8(lot_cost - share);
    out.cost += share;
    remaining -= take;
    out.entries.push_back(JsonObject{{"lot_id", copy_or_null(lot, "id")},
                                     {"quantity", text8(take)},
                                     {"cost", text8(share)}});
  }
  // Can still fail after the earlier checks. If a lot of 1 is named twice and 2 coins are asked
  // for, `available` is 2 but only 1 can be taken. The lots in memory have changed by then, but
  // the exception leaves `mutate` before the record is saved.
  if (!remaining.is_zero()) {
    throw FinancialValidationError(std::string(field), std::string(LOTS_UNCOVERED_MESSAGE));
  }
  return out;
}

// The coin's record as the gate reads and writes it.
LedgerFile<std::optional<JsonObject>> record_file(const fs::path& directory,
                                                  const std::string& symbol, const fs::path& path,
                                                  bool create, const platform::Env& env) {
  // Both functions hold references to the caller's directory, symbol, path and env, so those must
  // live until the gate has finished; the callers keep them as locals. The save dereferences the
  // record and therefore needs one that was loaded or created.
  return {.load = [&directory, &symbol, create, &env] { return load_unlocked(directory, symbol, create, env); },
          .save = [&path, &env](std::optional<JsonObject>& record) { save_unlocked(path, *record, env); }};
}

// Changes the record in memory and returns the event's details, or raises.
using Operation = std::function<JsonObject(JsonObject& record, const std::string& symbol)>;

// The mutation gate: one locked load-change-save of one coin's record.
Json mutate(std::string_view raw_symbol, std::string_view kind, const Operation& operation,
            const std::optional<std::string>& mutation_id,
            const std::optional<std::string>& effective_date, const platform::Env& env) {
  // A bad symbol is refused here, before the gate exists and before a path is built from it.
  const std::string symbol = normalize_crypto_symbol(raw_symbol);
  const auto id = effective_id(mutation_id);
  const fs::path directory = records_dir(env);
  const fs::path path = record_path(directory, symbol);
  LedgerGate gate(directory, path, "crypto", env);
  return gate.change(
      record_file(directory, symbol, path, /*create=*/true, env),
      [&](std::optional<JsonObject>& loaded) -> std::optional<Json> {
        // The file is opened with `create` set, so a record is present here even for a coin never
        // seen before.
        JsonObject& record = *loaded;
        // Comes before the snapshot and the operation, so a repeated request adds neither lot nor
        // event. The answer is the record's present status, which may differ from what the first
        // call returned if other changes came between.
        if (id && has_mutation(record, *id)) return status_from_state(record);
        // Must precede the operation, since undo can restore only what this copy holds.
        JsonObject before = snapshot(record);
        JsonObject details = operation(record, symbol);
        // The operation changes lots only, so the totals are brought up to date before the `after`
        // snapshot copies them.
        recompute_totals(record);
        events_of(record).push_back(make_event(new_uuid(), kind, id, /*reversible=*/true,
                                               std::move(before), snapshot(record),
                                               std::move(details),
                                               effective_date ? *effective_date : today_text(*env.clock), env.clock->now()));
        // No value means that the record was changed; the answer is then built by the last
        // function.
        return std::nullopt;
      },
      [](std::optional<JsonObject>& record) -> Json { return status_from_state(*record); });
}

std::string_view method_of(const Consumption& consumption) {
  return consumption.specific ? "specific_id" : "fifo";
}

// Decides from the stored JSON alone whether an event can be undone. Undo asks before it replaces
// a field, so a refusal leaves the record as it was.
bool reversible_event(const JsonObject& event) {
  auto kind = find_string(event, "event");
  // An undo is refused by its kind, whatever its flag says.
  if (kind && *kind == "undo") return false;
  const Json* reversible = event.if_contains("reversible");
  if (reversible == nullptr || !reversible->is_bool() || !reversible->get_bool()) return false;
  const Json* before = event.if_contains("before");
  if (before == nullptr || !before->is_object() || before->get_object().empty()) return false;
  // A snapshot that lacks a core field, or whose lots cannot be read, cannot
  // be restored without guessing.
  const auto& snap = before->get_object();
  for (std::string_view field : CORE_FIELDS) {
    if (snap.if_contains(field) == nullptr) return false;
  }
  // These are the same demands that check_shape makes at load, so a restored snapshot cannot
  // produce a record that the next load would refuse.
  if (!snap.at("archived").is_bool() || !snap.at("lots").is_array()) return false;
  for (const auto& lot : snap.at("lots").get_array()) {
    if (!lot.is_object()) return false;
    for (std::string_view key : {"quantity", "original_quantity", "cost_total"}) {
      if (!readable_amount(lot.get_object().if_contains(key))) return false;
    }
  }
  return readable_amount(snap.if_contains("realized_pnl")) &&
         readable_amount(snap.if_contains("fees_paid"));
}

}  // namespace

std::string text8(const Decimal& value) { return decimal_text(value, QUANTITY_PLACES); }

// Zero is refused, because recompute_totals would drop a lot of nothing straight away.
Decimal quantity_value(const Json& value, std::string_view field) {
  return decimal_value(value, field,
                       DecimalBounds{.minimum = 0, .maximum = MAX_QUANTITY, .allow_zero = false,
                                     .quantum = step8()});
}

const JsonArray& CryptoRecordView::lots_or_empty() const { return find_list_or_empty(*record_, "lots"); }
const JsonArray& CryptoRecordView::events_or_empty() const { return find_list_or_empty(*record_, "events"); }
const JsonObject* CryptoRecordView::listed_lot(std::string_view lot_id) const {
  return item_with_id(lots_or_empty(), lot_id);
}

// Zero is allowed, so coins received for nothing can be entered as a purchase without cost.
Decimal price_value(const Json& value, std::string_view field) {
  return decimal_value(value, field,
                       DecimalBounds{.minimum = 0, .maximum = MAX_PRICE, .allow_zero = true,
                                     .quantum = step8()});
}

// The bound is on the fee of the whole trade, not per coin, and equals the bound on a price.
Decimal fee_value(const Json& value, std::string_view field) {
  return decimal_value(value, field,
                       DecimalBounds{.minimum = 0, .maximum = MAX_PRICE, .allow_zero = true,
                                     .quantum = step8()});
}

// Bounds the total cost of a transfer, which can be far larger than the price of one coin.
Decimal transfer_cost_value(const Json& value, std::string_view field) {
  return decimal_value(value, field,
                       DecimalBounds{.minimum = 0, .maximum = MAX_TRANSFER_COST, .allow_zero = true,
                                     .quantum = step8()});
}

Json buy(std::string_view symbol, const BuyRequest& request, const platform::Env& env) {
  // The request is checked in full before `mutate` is called, so a bad amount or date never
  // reaches the record.
  const Decimal quantity = quantity_value(request.quantity);
  const Decimal price = price_value(request.price);
  const Decimal fees = fee_value(request.fees);
  const auto acquired_at = checked_date(request.acquired_at, "acquired_at");
  return mutate(
      symbol, "buy",
      [&](JsonObject& record, const std::string& /*coin*/) {
        // Buying an archived coin brings it back into the list of holdings.
        record["archived"] = false;
        // Fees are part of the cost: 2 coins at 100 with a fee of 5 cost 205, or 102.5 each. The
        // fee is also added to fees_paid, which is a separate running total and is not deducted
        // again.
        const Decimal cost = q8(quantity * price + fees);
        std::string lot_id = add_lot(record, quantity, cost, acquired_at, "buy", request.provenance);
        add_to(record, "fees_paid", fees);
        return JsonObject{{"lot_id", lot_id},
                          {"quantity", text8(quantity)},
                          {"price", text8(price)},
                          {"fees", text8(fees)},
                          {"cost_total", text8(cost)},
                          {"venue", optional_text(request.venue)}};
      },
      request.mutation_id, acquired_at, env);
}

Json sell(std::string_view symbol, const SellRequest& request, const platform::Env& env) {
  const Decimal quantity = quantity_value(request.quantity);
  const Decimal price = price_value(request.price);
  const Decimal fees = fee_value(request.fees);
  const auto sold_at = checked_date(request.sold_at, "sold_at");
  return mutate(
      symbol, "sell",
      [&](JsonObject& record, const std::string& coin) {
        // Nothing here looks at `archived`, so an archived coin can still be sold and stays
        // archived. If the holding is too small this throws before the totals are touched.
        Consumption consumed = consume(record, coin, quantity, request.lot_ids, "quantity");
        // Fees lower the proceeds: 2 coins sold at 150 with a fee of 5 bring 295. If they cost
        // 205, the realised result is 295 - 205 = 90. Fees larger than the sale make the proceeds
        // negative.
        const Decimal proceeds = q8(quantity * price - fees);
        const Decimal realized = q8(proceeds - consumed.cost);
        add_to(record, "realized_pnl", realized);
        add_to(record, "fees_paid", fees);
        return JsonObject{{"quantity", text8(quantity)},
                          {"price", text8(price)},
                          {"fees", text8(fees)},
                          {"proceeds", text8(proceeds)},
                          {"cost_consumed", text8(consumed.cost)},
                          {"realized_pnl", text8(realized)},
                          {"method", method_of(consumed)},
                          {"lots", std::move(consumed.entries)},
                          {"venue", optional_text(request.venue)}};
      },
      request.mutation_id, sold_at, env);
}

Json transfer_in(std::string_view symbol, const TransferInRequest& request, const platform::Env& env) {
  const Decimal quantity = quantity_value(request.quantity);
  // The caller gives the cost of the whole transfer, so it goes into the lot as it stands, with no
  // price or fee applied.
  const Decimal cost = transfer_cost_value(request.cost_total);
  const auto acquired_at = checked_date(request.acquired_at, "acquired_at");
  return mutate(
      symbol, "transfer_in",
      [&](JsonObject& record, const std::string& /*coin*/) {
        // As with a purchase, coins coming in make an archived record active again.
        record["archived"] = false;
        std::string lot_id =
            add_lot(record, quantity, cost, acquired_at, "transfer_in", request.provenance);
        return JsonObject{{"lot_id", lot_id},
                          {"quantity", text8(quantity)},
                          {"cost_total", text8(cost)},
                          {"source", optional_text(request.source)}};
      },
      request.mutation_id, acquired_at, env);
}

Json transfer_out(std::string_view symbol, const TransferOutRequest& request, const platform::Env& env) {
  const Decimal quantity = quantity_value(request.quantity);
  const auto sent_at = checked_date(request.sent_at, "sent_at");
  return mutate(
      symbol, "transfer_out",
      [&](JsonObject& record, const std::string& coin) {
        // The cost leaves with the coins and is noted in the event as transferred. No gain or loss
        // arises, so realized_pnl and fees_paid stay as they are.
        Consumption consumed = consume(record, coin, quantity, request.lot_ids, "quantity");
        return JsonObject{{"quantity", text8(quantity)},
                          {"cost_transferred", text8(consumed.cost)},
                          {"method", method_of(consumed)},
                          {"lots", std::move(consumed.entries)},
                          {"destination", optional_text(request.destination)}};
      },
      request.mutation_id, sent_at, env);
}

Json fee(std::string_view symbol, const FeeRequest& request, const platform::Env& env) {
  const Decimal quantity = quantity_value(request.quantity);
  const auto paid_at = checked_date(request.paid_at, "paid_at");
  return mutate(
      symbol, "fee",
      [&](JsonObject& record, const std::string& coin) {
        Consumption consumed = consume(record, coin, quantity, request.lot_ids, "quantity");
        // The fee is paid in the coin itself, so its worth is the cost of the coins used up.
        // Paying 0.01 from a lot of 1 costing 100 adds 1 to fees_paid and leaves 0.99 costing 99.
        // The realised result is not touched.
        add_to(record, "fees_paid", consumed.cost);
        return JsonObject{{"quantity", text8(quantity)},
                          {"cost_consumed", text8(consumed.cost)},
                          {"method", method_of(consumed)},
                          {"lots", std::move(consumed.entries)},
                          {"reason", optional_text(request.reason)}};
      },
      request.mutation_id, paid_at, env);
}

Json archive(std::string_view symbol, std::string_view reason, std::optional<std::string> mutation_id,
             const platform::Env& env) {
  const std::string reason_text(reason);
  return mutate(
      symbol, ARCHIVE_EVENT,
      [&](JsonObject& record, const std::string& /*coin*/) {
        // Only the flag changes; lots and totals are kept, and the coin drops out of the status of
        // all coins. Archiving a coin without a record creates an empty archived one.
        record["archived"] = true;
        return JsonObject{{"reason", reason_text}};
      },
      mutation_id, std::nullopt, env);
}

// Reverses the newest event only. The undo then becomes the newest event and is not reversible
// itself, so a second undo straight after it is refused and the history cannot be walked back step
// by step. A new change makes undo possible again, for that change.
Outcome undo_last_event(std::string_view raw_symbol, std::string_view reason,
                        std::optional<std::string> mutation_id, const platform::Env& env) {
  const std::string symbol = normalize_crypto_symbol(raw_symbol);
  const std::string reason_text = trim(reason);
  // The length is counted after trimming and in characters, not bytes: " ab " has two and is
  // refused, while three accented letters pass.
  if (code_points(reason_text) < 3) {
    throw FinancialValidationError("reason", std::string(UNDO_REASON_MESSAGE));
  }
  const auto id = effective_id(mutation_id);
  const fs::path directory = records_dir(env);
  const fs::path path = record_path(directory, symbol);
  LedgerGate gate(directory, path, "crypto", env);
  return gate.change(
      record_file(directory, symbol, path, /*create=*/false, env),
      [&](std::optional<JsonObject>& loaded) -> std::optional<Outcome> {
        // The file is opened without `create`, so undo on an unknown coin reports a conflict and
        // makes no record.
        if (!loaded) return Outcome::conflict(not_found(symbol));
        JsonObject& record = *loaded;
        // A retried undo with the same id must be caught here. Further down it would find its own
        // undo event as the newest and be refused.
        if (id && has_mutation(record, *id)) return status_from_state(record);
        if (events_of(record).empty()) return Outcome::conflict(NOTHING_TO_UNDO_MESSAGE);
        // Stays valid until the undo event is built: only the core fields (all
        // present after the load) are replaced before then, never the events.
        const JsonObject& newest = events_of(record).back().as_object();
        if (!reversible_event(newest)) return Outcome::conflict(NOT_REVERSIBLE_MESSAGE);

        // Holds the state about to be undone, so the undo event shows what was taken back.
        JsonObject before = snapshot(record);
        const JsonObject& restore = newest.at("before").as_object();
        for (std::string_view field : CORE_FIELDS) record[field] = restore.at(field);
        // Derives the totals from the restored lots, so the `after` snapshot below agrees with
        // them.
        recompute_totals(record);
        // Made in advance because both events carry it: the new one as its id, the reversed one as
        // `reversed_by`.
        const std::string undo_id = new_uuid();
        JsonObject details{{"reversed_event_id", copy_or_null(newest, "id")},
                           {"reversed_event", copy_or_null(newest, "event")},
                           {"reason", reason_text}};
        JsonObject event = make_event(undo_id, "undo", id, /*reversible=*/false, std::move(before),
                                      snapshot(record), std::move(details), today_text(*env.clock), env.clock->now());
        JsonArray& events = events_of(record);
        // Must come before the push, while the last entry is still the reversed event. The push
        // may also move the array's contents, after which `newest` would no longer be valid; the
        // new event is already built by then.
        events.back().as_object()["reversed_by"] = undo_id;
        events.push_back(std::move(event));
        return std::nullopt;
      },
      [](std::optional<JsonObject>& record) -> Outcome { return status_from_state(*record); });
}

Outcome status(std::string_view raw_symbol, const platform::Env& env) {
  const fs::path directory = records_dir(env);
  const std::string symbol = normalize_crypto_symbol(raw_symbol);
  // The directory lock is taken before the record lock, as in the other readers below. Keeping one
  // order prevents two calls from each holding the lock the other waits for. Reading needs the
  // locks too, because loading can set a bad file aside.
  auto directory_lock = state_lock(directory, env);
  auto record_lock = file_lock(record_path(directory, symbol), env);
  auto record = load_unlocked(directory, symbol, /*create=*/false, env);
  if (!record) return Outcome::conflict(not_found(symbol));
  return status_from_state(*record);
}

Json status(const platform::Env& env) {
  const fs::path directory = records_dir(env);
  auto directory_lock = state_lock(directory, env);  // creates the folder when missing
  std::vector<std::string> names;
  for (const fs::path& entry : sorted_entries(directory, *env.fs)) {
    std::string name = entry.filename().string();
    // The prefix has 7 characters and the suffix 5, so a name under 12 cannot hold both, and the
    // subtraction below cannot go under zero.
    if (name.size() < FILE_PREFIX.size() + FILE_SUFFIX.size()) continue;
    if (!name.starts_with(FILE_PREFIX) || !name.ends_with(FILE_SUFFIX)) continue;
    if (platform::followed_kind(entry, *env.fs) != platform::EntryKind::regular) continue;
    names.push_back(std::move(name));
  }

  JsonObject holdings;
  for (const auto& name : names) {
    // "crypto_BTC.json" has 15 characters; 15 - 7 - 5 leaves the 3 of "BTC".
    const std::string raw =
        name.substr(FILE_PREFIX.size(), name.size() - FILE_PREFIX.size() - FILE_SUFFIX.size());
    std::string symbol;
    try {
      symbol = normalize_crypto_symbol(raw);
    } catch (const FinancialValidationError&) {
      continue;  // not a coin record's name
    }
    std::optional<JsonObject> record;
    try {
      // Held only inside this block, so one record is locked at a time while the directory stays
      // locked throughout. `record` is declared outside to outlive the lock.
      auto record_lock = file_lock(record_path(directory, symbol), env);
      record = load_unlocked(directory, symbol, /*create=*/false, env);
    } catch (const platform::LinkedEntryError&) {
      continue;  // its lock file or quarantine is a link: refused and noted there; the others are listed
    }
    // A coin whose file yielded no usable record is left out just like an archived one.
    if (!record || record->at("archived").as_bool()) continue;
    auto stored_symbol = find_string(*record, "symbol");
    // The symbol stored in the record is the key; the one from the file name serves only when the
    // record has none.
    holdings[stored_symbol ? *stored_symbol : std::string_view(symbol)] = status_from_state(*record);
  }
  // With no active coin the answer is a note under "info", so callers must not read that key as a
  // symbol.
  if (holdings.empty()) return JsonObject{{"info", NO_HOLDINGS_INFO}};
  return holdings;
}

std::optional<JsonObject> raw_state(std::string_view raw_symbol, const platform::Env& env) {
  const std::string symbol = normalize_crypto_symbol(raw_symbol);
  const fs::path directory = records_dir(env);
  auto directory_lock = state_lock(directory, env);
  auto record_lock = file_lock(record_path(directory, symbol), env);
  // Returns the whole record with its events, archived or not. Defaults are filled in and totals
  // recomputed, so it can differ from the file, which this call does not rewrite.
  return load_unlocked(directory, symbol, /*create=*/false, env);
}

}  // namespace marrowkit::crypto
