/*
 * Loads, upgrades and saves one JSON record per ticker, bringing older layouts up to schema
 * version 3 on the way in. A load turns the ticker into a path, parses the file, sorts it by
 * schema version, and then migrates it, sets it aside, or normalizes it and fills in defaults. For
 * a change, load_for_change hands out a record with its text, save_for_change writes the record
 * with that text at hand, and keep_record passes both to the process-wide kept_changes(), from
 * which a later load can take a copy instead of parsing. Parsed and kept version-3 records must go
 * through the same steps in the same order: normalize_v3, defaults, per-account conversion.
 */
#include "marrowkit/wheel/store.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/storage/record_cache.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/core/text.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/app/validation.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::wheel {

namespace {

// Decides the load's route: v1 and v2 are migrated and written back, v3 is completed in memory,
// and unsupported is backed up and quarantined.
enum class FileVersion { v1, v2, v3, unsupported };

FileVersion version_of(const JsonObject& record) {
  const Json* version = record.if_contains("schema_version");
  // A record with no version, or a null one, counts as version 1, so it goes to migrate_legacy and
  // is not refused.
  if (version == nullptr || version->is_null()) return FileVersion::v1;
  // Only JSON integers name a version; "3", 3.0 or true do not.
  std::int64_t number = 0;
  // Boost.JSON parses an integer as int64 when it fits, so the unsigned branch serves values built
  // in code or too big for int64. Its bound of 3 keeps the cast from overflowing: 3 passes, while
  // 18446744073709551615 is unsupported. Signed values such as 0, -1 or 4 reach the switch and end
  // in its default.
  if (version->is_int64())
    number = version->get_int64();
  else if (version->is_uint64() && version->get_uint64() <= 3)
    number = static_cast<std::int64_t>(version->get_uint64());
  else
    return FileVersion::unsupported;
  switch (number) {
    case 1:
      return FileVersion::v1;
    case 2:
      return FileVersion::v2;
    case 3:
      return FileVersion::v3;
    default:
      return FileVersion::unsupported;
  }
}

[[noreturn]] void ticker_mismatch(std::string_view file_name) {
  std::string message = "The wheel record's field 'ticker' does not match its file ";
  message += file_name;
  message += ".";
  throw MalformedWheelRecord("ticker", message);
}

// A file's `ticker`, when it has one, must be the ticker its name stands for:
// a record is never read, migrated or saved under another ticker's name.
void check_file_ticker(const JsonObject& record, std::string_view ticker,
                       std::string_view file_name) {
  const Json* value = record.if_contains("ticker");
  if (value == nullptr) return;
  // The comparison is exact, against the normalized ticker the path was built from; a null or
  // numeric ticker is a mismatch too, and only an absent field passes.
  if (!value->is_string() || std::string_view(value->get_string()) != ticker)
    ticker_mismatch(file_name);
}

// Tests presence, not content: a member that is there but null stays null. Running it again on a
// filled object changes nothing.
void fill_if_absent(JsonObject& object, std::string_view key, Json value) {
  if (!object.contains(key)) object[key] = std::move(value);
}

void fill_cycle_defaults(Json& cycle, std::string_view what) {
  JsonObject& object = as_object(cycle, what);
  fill_if_absent(object, "fees_paid", "0");
  fill_if_absent(object, "capital_basis", "0");
  fill_if_absent(object, "event_ids", JsonArray());
}

Json provenance(std::string_view source) {
  JsonObject map;
  map["source"] = source;
  return map;
}

// The one share lot a migrated record gets for the shares it held.
Json migrated_lot(std::int64_t shares, Json cost_total, std::string_view source) {
  JsonObject lot;
  // The id is drawn afresh on each call, so migrating the same old file twice gives lots with
  // different ids.
  lot["id"] = new_uuid();
  lot["account_id"] = DEFAULT_ACCOUNT_ID;
  lot["instrument"] = "stock";
  lot["multiplier"] = 1;
  lot["quantity"] = shares;
  lot["original_quantity"] = shares;
  lot["cost_total"] = std::move(cost_total);
  lot["fees"] = "0";
  // Null because the callers have just a share count and a total cost to build from, not a day of
  // purchase.
  lot["acquired_at"] = nullptr;
  lot["provenance"] = provenance(source);
  return lot;
}

// The v1 event's day: a readable trade day, or the text as it was (with the
// timestamp on 1970-01-01), or 1970-01-01 when there is none.
std::pair<std::string, std::string> legacy_day(const JsonObject& entry) {
  constexpr std::string_view epoch = "1970-01-01";
  const Json* date = entry.if_contains("date");
  if (date == nullptr || date->is_null() || (date->is_string() && date->get_string().empty()))
    return {std::string(epoch), history_moment(epoch)};
  if (date->is_string()) {
    try {
      // An unreadable day may show up as an InvalidValueError or as an empty optional; both fall
      // through to the return that keeps the original text. A date of "n/a" that trade_day can't
      // read thus gives the day "n/a" with the timestamp of 1970-01-01, and the migration goes on.
      if (auto day = trade_day(date, "date")) return {*day, history_moment(*day)};
    } catch (const InvalidValueError&) {
    }
    return {std::string(date->get_string()), history_moment(epoch)};
  }
  // For dates that are not strings, such as a number: the day is whatever text text_of makes of
  // it, or 1970-01-01 when it makes none.
  auto text = text_of(*date, "date");
  return {text.value_or(std::string(epoch)), history_moment(epoch)};
}

// The defaults of the fields a record of the current version may lack: a
// version-2 record gets them too, before it is first written. (A version-1
// migration starts from new_record and new_cycle, which set them all.)
void fill_record_defaults(Json& record) {
  // Safe to repeat, since existing members are left as they are; load_for_change relies on this
  // when it fills a record that was filled before.
  JsonObject& object = as_object(record, "wheel record");
  fill_if_absent(object, "archived", false);
  fill_if_absent(object, "fees_paid", "0");
  fill_if_absent(object, "completed_cycles", JsonArray());
  fill_if_absent(object, "events", JsonArray());
  fill_if_absent(object, "review", empty_review());
  // A null current_cycle is left null and is not turned into a cycle of defaults.
  if (Json* cycle = object.if_contains("current_cycle"); cycle != nullptr && !cycle->is_null())
    fill_cycle_defaults(*cycle, "current_cycle");
  // Comes after completed_cycles was given its default above, so the array is there to loop over
  // even in a record that lacked it.
  for (Json& cycle : array_field(object, "completed_cycles")) fill_cycle_defaults(cycle, "completed_cycles");
}

}  // namespace

std::string unsupported_schema_message(std::string_view file_name) {
  return replace_placeholder(UNSUPPORTED_WHEEL_MESSAGE, "{file}", file_name);
}

// -------------------------------------------------------------------- load

namespace {

// The load after the file was read: `loaded` is its parsed object, or null
// for a missing or damaged (already isolated) file.
std::optional<Json> finish_load(const std::string& normalized, const std::filesystem::path& path, Json loaded,
                                bool create, const WheelWarningSink& warn, const platform::Env& env) {
  const std::string file_name = path.filename().string();
  // With `create`, the caller gets a new record that exists just in memory; nothing is written
  // here. Without it, the result is nullopt.
  auto missing = [&]() -> std::optional<Json> {
    if (create) return new_record(normalized);
    return std::nullopt;
  };
  if (!loaded.is_object()) return missing();
  JsonObject& object = loaded.get_object();

  const FileVersion version = version_of(object);
  if (version == FileVersion::unsupported) {
    // Both calls come before missing(), so with `create` the new record stands in for a file that
    // has already been set aside.
    backup_file(path, UNSUPPORTED_BACKUP_LABEL, env);
    quarantine_file(path, UNSUPPORTED_SCHEMA_CODE, unsupported_schema_message(file_name), env);
    return missing();
  }
  // Must precede the migrations, which write to `path`: a mismatch throws while the file is still
  // as it was read.
  check_file_ticker(object, normalized, file_name);
  // The migrations return a finished record that is already on disk, and skip the per-account
  // conversion below, which takes records read as version 3.
  if (version == FileVersion::v1) return migrate_legacy(normalized, loaded, path, env);
  if (version == FileVersion::v2) return migrate_v2(normalized, loaded, path, env);

  normalize_v3(loaded);
  fill_record_defaults(loaded);

  convert_to_per_account(loaded, path, warn, env);
  return loaded;
}

}  // namespace

std::optional<Json> load_unlocked(std::string_view ticker, bool create, const WheelWarningSink& warn,
                                  const platform::Env& env) {
  const std::string normalized = normalize_ticker(ticker);
  // The path and the later check of the `ticker` field both use the normalized ticker, so the
  // caller's spelling does not matter beyond this point.
  const std::filesystem::path path = record_path(normalized, env);
  // A missing file and a damaged one (isolated as corrupt_json) both give null.
  // Parsed into storage of its own: a record of a megabyte is millions of
  // small values, and a status built from it (in the same storage) takes its
  // events without copying them.
  return finish_load(normalized, path,
                     safe_load_json(path, Json(nullptr), boost::json::kind::object, values_for_many_threads().storage, env),
                     create, warn, env);
}

std::optional<Json> load_unlocked_from(std::string_view ticker, const std::string* bytes, bool create,
                                       boost::json::storage_ptr storage,
                                       std::shared_ptr<const RecordText>* from_kept, storage::EarlierItems* earlier,
                                       const platform::Env& env) {
  // Works from bytes the caller has read; null `bytes` means there is no file and ends in a new
  // record or nullopt. `from_kept` and `earlier` are just handed to the kept copy, so this
  // function leaves them alone when it parses. The warning sink is empty on both routes.
  const std::string normalized = normalize_ticker(ticker);
  const std::filesystem::path path = record_path(normalized, env);
  // The bytes this process last wrote for the record, whose record it kept:
  // a copy of that record, not a parse.
  if (bytes) {
    // A kept copy skips finish_load, and with it the version and ticker checks, and gets just the
    // steps of a version-3 record. `storage` is passed here without a move because the parse below
    // still needs it when there is no copy.
    if (std::optional<Json> copy = kept_changes().copy(path, *bytes, storage, env, from_kept, earlier)) {
      normalize_v3(*copy);
      fill_record_defaults(*copy);
      convert_to_per_account(*copy, path, {}, env);
      return copy;
    }
  }
  Json loaded = bytes ? parse_store_bytes(path, *bytes, Json(nullptr), boost::json::kind::object, std::move(storage),
                                          env)
                      : Json(nullptr);
  return finish_load(normalized, path, std::move(loaded), create, {}, env);
}

// ------------------------------------------------------------ record text

namespace {

// What of an event may change once it is recorded: its days and its
// reversal mark (with its id).
const storage::ListOfItems EVENTS{"events", {"id", "date", "effective_date", "recorded_on", "reversed_by"}};

}  // namespace

// `previous` may be null, as it is for save_unlocked; a text made from an earlier state of the
// record is passed on so that store_text_of can work from it.
RecordText record_text(const Json& record, const RecordText* previous) {
  return store_text_of(as_object(record, "wheel record"), EVENTS, previous);
}

// -------------------------------------------------------------------- save

namespace {

// The save of save_unlocked; `previous`, the text the record's events had.

RecordText save_record(Json& record, const std::filesystem::path& path, const RecordText* previous,
                       const std::function<void()>& after_write, const platform::Env& env) {
  JsonObject& object = as_object(record, "wheel record");
  const std::string ticker = text_field(object, "ticker");
  const std::string file_name = path.filename().string();
  // Checked before the backup and before the record is touched, so a refused save leaves both file
  // and record unchanged.
  if (record_file_name(ticker) != file_name) ticker_mismatch(file_name);

  // A conversion that could not be written on load is completed now.
  bool completes_conversion = false;
  if (JsonObject* note = optional_object_field(object, "per_account_basis")) {
    const Json* saved = note->if_contains("saved");
    // Just a literal false marks a conversion that still has to reach the disk; an absent flag or
    // true needs no extra work.
    if (saved != nullptr && saved->is_bool() && !saved->get_bool()) {
      // Has to run before the write below, while `path` still holds the contents from before the
      // conversion.
      backup_file(path, PER_ACCOUNT_BASIS_BACKUP_LABEL, env);
      // The flag must be gone before the text is made, or the file would call its own conversion
      // unsaved. stable_erase keeps the order of the remaining members, where a plain erase would
      // move the last one into the gap.
      note->stable_erase("saved");
      completes_conversion = true;
    }
  }
  object["schema_version"] = SCHEMA_VERSION;
  // The ledger step gets the normalized record, and the text is made after both, so what they
  // change in the record is part of what is written.
  normalize_v3(record);
  ledger_before_save(record, env);
  RecordText text;
  try {
    text = record_text(record, previous);
    // The record is no longer read by the write (its text is made), so
    // what follows may read it meanwhile. Its failure reaches the caller
    // once the write succeeded.
    write_store_text(path, text, after_write, env);
  } catch (...) {
    // Not written: the record in memory keeps saying so.
    if (completes_conversion)
      if (JsonObject* note = optional_object_field(object, "per_account_basis"))
        (*note)["saved"] = false;
    // The caller sees the original exception. In save_for_change this skips hand.written, so the
    // hand is not told of a text that never reached the file.
    throw;
  }
  // Reached just after a successful write; clearing earlier would forget a conversion that the
  // file does not hold yet.
  if (completes_conversion) clear_unsaved_conversion(path, env);
  return text;
}

}  // namespace

void save_unlocked(Json& record, const std::filesystem::path& path, const platform::Env& env) {
  // Passes no previous text and drops the new one, so a caller that saves this way has nothing to
  // give to a later save.
  save_record(record, path, nullptr, {}, env);
}

// ------------------------------------------------------------ kept records

storage::KeptChanges& kept_changes() {
  // Built on the first call, which C++ guards against concurrent callers. It is never destroyed,
  // so code that runs during static destruction can still use the reference.
  static auto* changes = new storage::KeptChanges("kept_changes", EVENTS, "ticker");  // lives as long as the process
  return *changes;
}

// Gives kept_changes() two callbacks: the first finishes a record it already holds, the second
// builds one from the file's bytes, or from null when there is no file. Both end in the same
// version-3 steps, so the caller need not know which one ran.
RecordInHand load_for_change(std::string_view ticker, bool create, const platform::Env& env) {
  const std::string normalized = normalize_ticker(ticker);
  const std::filesystem::path path = record_path(normalized, env);
  return kept_changes().load(
      path,
      [&](Json& record, const RecordText& text) {
#ifndef NDEBUG
        // Debug builds parse the text again and compare the result with the kept record before
        // that record is normalized below. A record therefore has to be kept in normalized and
        // filled form, or this throws.
        Json parsed = parse_json_or_throw(text.flat());
        normalize_v3(parsed);
        fill_record_defaults(parsed);
        if (parsed != record) throw std::logic_error("a kept wheel record differs from its file");
#else
        (void)text;
#endif
        // The load's own steps, as on a parsed version-3 record.
        normalize_v3(record);
        fill_record_defaults(record);
        convert_to_per_account(record, path, {}, env);
      },
      [&](const std::string* bytes, const boost::json::storage_ptr& storage) {
        return load_unlocked_from(normalized, bytes, create, storage, nullptr, nullptr, env);
      },
      env);
}

void save_for_change(RecordInHand& hand, const std::filesystem::path& path, const std::function<void()>& after_write,
                     const platform::Env& env) {
  // The save runs first and its text goes to the hand afterwards, so the hand's text moves on just
  // when the file did. The text held until then serves as `previous`.
  hand.written(save_record(*hand.record, path, hand.text.get(), after_write, env));
}

void keep_record(const std::filesystem::path& path, RecordInHand&& hand, const Json* answer, const platform::Env& env) {
  // The hand is given up here: callers should treat it as spent after this call.
  kept_changes().keep(path, std::move(hand), answer, env);
}

// -------------------------------------------------------------- migrations

Json migrate_legacy(std::string_view ticker, const Json& legacy, const std::filesystem::path& path,
                    const platform::Env& env) {
  // Builds a new record and carries the old figures over, deriving those that version 1 did not
  // split. `legacy` is only read; old events survive whole inside their new ones, while other
  // unknown members of the old record are not copied.
  const JsonObject& old = as_object(legacy, "wheel record");
  Json record = new_record(ticker);
  JsonObject& object = record.get_object();

  // A negative count becomes 0, which then yields no share lot.
  const std::int64_t shares = std::max<std::int64_t>(0, int_field(old, "shares"));
  const Decimal cost = decimal_field(old, "share_cost_total");
  const Decimal net_premium = decimal_field(old, "premium_collected");
  const Decimal realized = decimal_field(old, "realized_pnl");
  object["shares"] = shares;
  object["share_cost_total"] = decimal_text(cost);

  Decimal gross;
  JsonArray& events = object["events"].get_array();
  for (const Json& entry_value : array_field(old, "events")) {
    const JsonObject& entry = as_object(entry_value, "events");
    std::optional<std::string> kind;
    if (const Json* value = entry.if_contains("event")) kind = text_of(*value, "event");
    // An event without a kind is an empty optional and equals neither constant, so its credit is
    // not counted.
    if (kind == event_kind::sell_put || kind == event_kind::sell_call)
      gross += decimal_field(entry, "credit");
    const auto [day, timestamp] = legacy_day(entry);
    JsonObject details;
    // The complete old entry is kept here, so text that could not be read as a day or a kind is
    // not lost.
    details["legacy"] = entry;
    JsonObject event;
    event["id"] = new_uuid();
    event["timestamp"] = timestamp;
    event["date"] = day;
    event["event"] = kind && !kind->empty() ? *kind : std::string(event_kind::legacy_event);
    event["mutation_id"] = nullptr;
    // There is no before or after state to go back to, so a migrated event is marked as not
    // reversible.
    event["reversible"] = false;
    event["before"] = nullptr;
    event["after"] = nullptr;
    event["details"] = std::move(details);
    events.push_back(std::move(event));
  }

  Decimal open_credit;
  const JsonObject* old_option = optional_object_field(old, "open_option");
  if (old_option != nullptr) {
    const std::int64_t contracts = std::max<std::int64_t>(0, int_field(*old_option, "contracts"));
    const Decimal premium = decimal_field(*old_option, "premium");
    // With a premium of 1.25 and 2 contracts this is 1.25 * 2 * 100 = 250. It stays zero when
    // there is no open option.
    open_credit = premium * Decimal(static_cast<long long>(contracts)) * Decimal(100);
    JsonObject leg;
    leg["id"] = new_uuid();
    leg["instrument"] = "option";
    leg["multiplier"] = OPTION_MULTIPLIER;
    const Json* type = old_option->if_contains("type");
    leg["type"] = type != nullptr ? *type : Json(nullptr);
    leg["strike"] = decimal_text(decimal_field(*old_option, "strike"));
    leg["premium"] = decimal_text(premium);
    leg["contracts"] = contracts;
    const Json* expiry = old_option->if_contains("expiry");
    // An absent, null or unreadable expiry becomes an empty string, so the field is a string in
    // each case.
    leg["expiry"] = expiry == nullptr || expiry->is_null()
                        ? std::string()
                        : text_of(*expiry, "expiry").value_or(std::string());
    leg["opening_credit"] = decimal_text(open_credit);
    leg["opening_fees"] = "0";
    leg["opened_at"] = utc_now(*env.clock);
    leg["account_id"] = DEFAULT_ACCOUNT_ID;
    leg["leg_group_id"] = nullptr;
    leg["original_contracts"] = contracts;
    leg["provenance"] = provenance("schema-v1-migration");
    // The leg is copied into the array first and moved into open_option second; the other way
    // round, the array would get an emptied object. Both places hold the same id.
    object["open_options"] = JsonArray{leg};
    object["open_option"] = std::move(leg);
  }

  // The open option's credit is not realized yet, so it is taken out. With premium_collected 400,
  // an open credit of 250 and realized_pnl 520, the option part is 400 - 250 = 150 and the stock
  // part is 520 - 400 = 120.
  object["realized_option_pnl"] = decimal_text(net_premium - open_credit);
  object["realized_stock_pnl"] = decimal_text(realized - net_premium);
  // When the sell events add up to zero, for instance because there are none, the net premium is
  // the best figure at hand.
  object["gross_premium_collected"] = decimal_text(gross.is_zero() ? net_premium : gross);
  // The presence of open_option counts, not its size: an option with 0 contracts still opens a
  // cycle.
  if (shares > 0 || old_option != nullptr) object["current_cycle"] = new_cycle(std::nullopt, {}, env);
  JsonObject review;
  // The split figures above are derived, not recorded, so the record asks for a review with its
  // reasons.
  review["required"] = true;
  review["reasons"] = JsonArray{Json(LEGACY_REVIEW_REASON), Json(LEGACY_VERIFY_REASON)};
  object["review"] = std::move(review);
  if (shares > 0) {
    object["share_lots"] =
        JsonArray{migrated_lot(shares, object["share_cost_total"], "schema-v1-migration")};
  }
  normalize_v3(record);

  // The backup must come before the write, which replaces the old file. If it throws, the write is
  // not reached and the next load finds version 1 again.
  backup_file(path, SCHEMA_V1_BACKUP_LABEL, env);
  atomic_write_json(path, record, env);
  return record;
}

Json migrate_v2(std::string_view ticker, const Json& legacy, const std::filesystem::path& path,
                const platform::Env& env) {
  (void)ticker;  // a version-2 record keeps its own `ticker` (checked against the file by the load)
  // Unlike the version-1 route this edits a copy of the old record, so members not named below are
  // carried over, subject to normalize_v3.
  Json record = legacy;
  JsonObject& object = as_object(record, "wheel record");
  object["schema_version"] = SCHEMA_VERSION;
  object["accounts"] = JsonArray{default_account()};

  const std::int64_t shares = std::max<std::int64_t>(0, int_field(object, "shares"));
  JsonArray lots;
  if (shares > 0) {
    lots.push_back(migrated_lot(shares, Json(decimal_text(decimal_field(object, "share_cost_total"))),
                                "schema-v2-migration"));
  }
  // Assigned even when empty, so a record without shares still has the array; a share_lots member
  // the old record happened to have is replaced.
  object["share_lots"] = std::move(lots);

  JsonArray legs;
  if (const JsonObject* old_option = optional_object_field(object, "open_option")) {
    JsonObject leg = *old_option;
    const Json* id = leg.if_contains("id");
    // A usable id is kept, so whatever refers to the option by it still matches; an absent, null
    // or empty one is replaced by a new id.
    if (id == nullptr || id->is_null() || (id->is_string() && id->get_string().empty()))
      leg["id"] = new_uuid();
    leg["account_id"] = DEFAULT_ACCOUNT_ID;
    leg["leg_group_id"] = nullptr;
    // The old contract count is the starting point, so a leg of 3 contracts gets
    // original_contracts 3.
    leg["original_contracts"] = int_field(leg, "contracts");
    leg["provenance"] = provenance("schema-v2-migration");
    legs.push_back(std::move(leg));
  }
  object["open_options"] = std::move(legs);

  Json* review = object.if_contains("review");
  // Needed in addition to fill_record_defaults, which tests presence alone and would leave a null
  // or otherwise malformed review in place. A review that is an object keeps its values and gains
  // just the missing members.
  if (review == nullptr || !review->is_object()) {
    object["review"] = empty_review();
  } else {
    JsonObject& review_object = review->get_object();
    fill_if_absent(review_object, "required", false);
    fill_if_absent(review_object, "reasons", JsonArray());
  }
  JsonObject migration;
  migration["from_schema"] = 2;
  migration["to_schema"] = 3;
  migration["migrated_at"] = utc_now(*env.clock);
  // Set in memory ahead of the backup, but the write comes after backup_file returns, so the claim
  // does not reach the disk if the backup throws.
  migration["reversible_from_backup"] = true;
  object["migration"] = std::move(migration);
  normalize_v3(record);
  // Runs before the write so that the file itself holds the defaults, not just the record
  // returned.
  fill_record_defaults(record);

  backup_file(path, SCHEMA_V2_BACKUP_LABEL, env);
  atomic_write_json(path, record, env);
  return record;
}

// -------------------------------------------------------------- projection

Json v2_projection(const Json& record) {
  // Works on a copy, so the caller's record stays at the current version; nothing is written.
  Json copy = record;
  normalize_v3(copy);
  const WheelRecordView view(copy);
  // Version 2 has room for one lot and one open option and knows no accounts, so a record with two
  // of any of these is refused and not cut down. Counting comes after normalize_v3, on the lists
  // as they will be used.
  if (view.accounts().size() > 1 || view.share_lots().size() > 1 || view.open_options().size() > 1)
    throw FinancialValidationError("schema", std::string(V2_PROJECTION_MESSAGE));
  JsonObject& object = copy.get_object();
  object["schema_version"] = 2;
  // Removes the top-level members that came after version 2. Erasing a key that is not there does
  // nothing, so a record without `migration` passes as well.
  for (std::string_view key : {"accounts", "share_lots", "open_options", "migration", "per_account_basis"})
    object.stable_erase(key);
  if (JsonObject* cycle = optional_object_field(object, "current_cycle")) {
    cycle->stable_erase("by_account");
    cycle->stable_erase("carried");
  }
  return copy;
}

}  // namespace marrowkit::wheel
