#include "marrowkit/wheel/store.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/storage/record_cache.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/core/text.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/app/validation.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::wheel {

namespace {

enum class FileVersion { v1, v2, v3, unsupported };

FileVersion version_of(const JsonObject& record) {
  const Json* version = record.if_contains("schema_version");
  if (version == nullptr || version->is_null()) return FileVersion::v1;
  // Only JSON integers name a version; "3", 3.0 or true do not.
  std::int64_t number = 0;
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
  if (!value->is_string() || std::string_view(value->get_string()) != ticker)
    ticker_mismatch(file_name);
}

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
  lot["id"] = new_uuid();
  lot["account_id"] = DEFAULT_ACCOUNT_ID;
  lot["instrument"] = "stock";
  lot["multiplier"] = 1;
  lot["quantity"] = shares;
  lot["original_quantity"] = shares;
  lot["cost_total"] = std::move(cost_total);
  lot["fees"] = "0";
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
      if (auto day = trade_day(date, "date")) return {*day, history_moment(*day)};
    } catch (const InvalidValueError&) {
    }
    return {std::string(date->get_string()), history_moment(epoch)};
  }
  auto text = text_of(*date, "date");
  return {text.value_or(std::string(epoch)), history_moment(epoch)};
}

// The defaults of the fields a record of the current version may lack: a
// version-2 record gets them too, before it is first written. (A version-1
// migration starts from new_record and new_cycle, which set them all.)
void fill_record_defaults(Json& record) {
  JsonObject& object = as_object(record, "wheel record");
  fill_if_absent(object, "archived", false);
  fill_if_absent(object, "fees_paid", "0");
  fill_if_absent(object, "completed_cycles", JsonArray());
  fill_if_absent(object, "events", JsonArray());
  fill_if_absent(object, "review", empty_review());
  if (Json* cycle = object.if_contains("current_cycle"); cycle != nullptr && !cycle->is_null())
    fill_cycle_defaults(*cycle, "current_cycle");
  for (Json& cycle : array_field(object, "completed_cycles")) fill_cycle_defaults(cycle, "completed_cycles");
}

}  // namespace

bool keeping_in_memory() {
  const auto value = env_raw(RECORD_CACHE_ENV);
  return !value || (*value != "off" && *value != "0");
}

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
  auto missing = [&]() -> std::optional<Json> {
    if (create) return new_record(normalized);
    return std::nullopt;
  };
  if (!loaded.is_object()) return missing();
  JsonObject& object = loaded.get_object();

  const FileVersion version = version_of(object);
  if (version == FileVersion::unsupported) {
    backup_file(path, UNSUPPORTED_BACKUP_LABEL, env);
    quarantine_file(path, UNSUPPORTED_SCHEMA_CODE, unsupported_schema_message(file_name), env);
    return missing();
  }
  check_file_ticker(object, normalized, file_name);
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
  const std::filesystem::path path = record_path(normalized);
  // A missing file and a damaged one (isolated as corrupt_json) both give null.
  // Parsed into storage of its own: a record of a megabyte is millions of
  // small values, and a status built from it (in the same storage) takes its
  // events without copying them.
  return finish_load(normalized, path,
                     safe_load_json(path, Json(nullptr), boost::json::kind::object, values_for_many_threads().storage, env),
                     create, warn, env);
}

namespace {
std::optional<Json> kept_copy(const std::filesystem::path& path, std::string_view bytes,
                              const boost::json::storage_ptr& storage, std::shared_ptr<const RecordText>* text,
                              ReusableEvents* reuse);
}  // namespace

std::optional<Json> load_unlocked_from(std::string_view ticker, const std::string* bytes, bool create,
                                       boost::json::storage_ptr storage,
                                       std::shared_ptr<const RecordText>* from_kept, ReusableEvents* reuse,
                                       const platform::Env& env) {
  const std::string normalized = normalize_ticker(ticker);
  const std::filesystem::path path = record_path(normalized);
  // The bytes this process last wrote for the record, whose record it kept:
  // a copy of that record, not a parse.
  if (bytes) {
    if (std::optional<Json> copy = kept_copy(path, *bytes, storage, from_kept, reuse)) {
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

std::string event_marks(const Json& event) { return storage::item_marks(event, EVENTS); }

}  // namespace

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
  if (record_file_name(ticker) != file_name) ticker_mismatch(file_name);

  // A conversion that could not be written on load is completed now.
  bool completes_conversion = false;
  if (JsonObject* note = optional_object_field(object, "per_account_basis")) {
    const Json* saved = note->if_contains("saved");
    if (saved != nullptr && saved->is_bool() && !saved->get_bool()) {
      backup_file(path, PER_ACCOUNT_BASIS_BACKUP_LABEL, env);
      note->stable_erase("saved");
      completes_conversion = true;
    }
  }
  object["schema_version"] = SCHEMA_VERSION;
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
    throw;
  }
  if (completes_conversion) clear_unsaved_conversion(path, env);
  return text;
}

}  // namespace

void save_unlocked(Json& record, const std::filesystem::path& path, const platform::Env& env) {
  save_record(record, path, nullptr, {}, env);
}

// ------------------------------------------------------------ kept records

namespace {

struct KeptChange {
  std::shared_ptr<const RecordText> text;
  Json record;
  RecordValues storage;
  SharedText answer_text;  // the text of the answer of the change that kept it
  // What it holds: the text (its pieces may share the memory of earlier
  // texts), the storage of the record, and the answer texts that no kept
  // status shares.
  std::size_t held() const {
    const auto alone = [](const SharedText& text) { return text.holder.use_count() == 1 ? text.text.size() : 0; };
    return (text ? text->size : 0) + storage.bytes() + alone(answer_text);
  }
};

// The records kept for their next change, by path, each with the text it
// was written as (storage/record_cache.h).
using KeptChanges = storage::RecordCache<KeptChange, std::shared_ptr<const RecordText>>;

KeptChanges& kept_changes() {
  // A record's values go with their storage, whole: let go of at once.
  static auto* cache =
      new KeptChanges("kept_changes", KeptChanges::Tier::serves_one_request, storage::Release::at_once);
  return *cache;
}

// Takes the record kept for `path` out of the cache (a change that fails
// leaves nothing kept); nothing when another holder still reads it.
std::shared_ptr<KeptChange> take_kept(const std::filesystem::path& path) {
  std::shared_ptr<KeptChange> taken =
      kept_changes().take_if(path.string(), [](const std::shared_ptr<const RecordText>& text) { return bool(text); });
  if (!taken || taken.use_count() != 1 || !taken->text) return nullptr;
  return taken;
}

// A copy of `record` (a kept record of text `text`) in `storage`, taking
// the events `reuse` names where they are as they were (see
// load_unlocked_from): where the marks `text` has for an event are those
// the text of the earlier status's version had for it.
Json copy_reusing(const Json& record, const RecordText& text, const boost::json::storage_ptr& storage,
                  ReusableEvents& reuse) {
  const JsonObject& object = record.get_object();
  const Json* events = object.if_contains("events");
  JsonArray& earlier = *reuse.events;
  // The marks each earlier event had: noted with its text, or read from it.
  std::vector<std::string> read;
  if (!reuse.built_from) {
    read.reserve(earlier.size());
    for (const Json& event : earlier) read.push_back(event_marks(event));
  }
  const auto marks_before = [&](std::size_t i) -> const std::string& {
    static const std::string none;
    if (!reuse.built_from) return i < read.size() ? read[i] : none;
    return i < reuse.built_from->items.size() ? reuse.built_from->items[i].marks : none;
  };
  JsonObject copy(storage);
  copy.reserve(object.size());
  for (const auto& member : object) {
    if (&member.value() != events) {
      copy.emplace(member.key(), member.value());
      continue;
    }
    const JsonArray& now = events->get_array();
    JsonArray list(storage);
    list.reserve(now.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      const std::string& marks = text.items[i].marks;
      if (i < earlier.size() && !marks.empty() && marks_before(i) == marks)
        list.emplace_back(std::move(earlier[i]));  // the same storage: moved, not copied
      else
        list.emplace_back(now[i]);
    }
    copy.emplace(member.key(), std::move(list));
  }
#ifndef NDEBUG
  if (copy != object) throw std::logic_error("a kept record copied with earlier events differs from it");
#endif
  return copy;
}

std::optional<Json> kept_copy(const std::filesystem::path& path, std::string_view bytes,
                              const boost::json::storage_ptr& storage, std::shared_ptr<const RecordText>* text,
                              ReusableEvents* reuse) {
  if (!keeping_in_memory()) return std::nullopt;
  // Read under the record's lock, which every change of it holds too.
  const std::shared_ptr<KeptChange> found = kept_changes().lookup_if(
      path.string(), [&](const std::shared_ptr<const RecordText>& kept) { return kept && kept->equals(bytes); });
  if (!found) return std::nullopt;
  const RecordText& kept_text = *found->text;
  if (text) *text = found->text;
  const Json& record = found->record;
  // Only from the status of the version this one was made from, whose
  // events a change leaves as they were unless it marks them.
  const Json* events = record.is_object() ? record.get_object().if_contains("events") : nullptr;
  const bool made_from_built =
      reuse && (reuse->built_from ? kept_text.previous_serial != 0 &&
                                        reuse->built_from->serial == kept_text.previous_serial
                                  : !reuse->built_from_digest.empty() && kept_text.previous_serial == 0 &&
                                        kept_text.previous_digest == reuse->built_from_digest);
  if (made_from_built && reuse->events && reuse->events->storage() == storage && events && events->is_array() &&
      kept_text.items.size() == events->get_array().size())
    return copy_reusing(record, kept_text, storage, *reuse);
  return Json(record, storage);
}

// The last change this thread made: the text it kept its record with, the
// event list of its answer (which a move leaves where it is) and the
// position it names (memory freed and taken again by another position's
// status must not pass for that answer).
struct LastAnswer {
  std::string path;
  std::weak_ptr<const RecordText> text;
  const Json* events = nullptr;
  std::string ticker;
};
thread_local LastAnswer last_answer;

const Json* event_list_of(const Json& answer) {
  if (!answer.is_object()) return nullptr;
  const Json* events = answer.get_object().if_contains("events");
  return events && events->is_array() && !events->get_array().empty() ? events->get_array().data() : nullptr;
}

std::string_view ticker_of(const Json& answer) {
  const Json* ticker = answer.is_object() ? answer.get_object().if_contains("ticker") : nullptr;
  return ticker && ticker->is_string() ? std::string_view(ticker->get_string()) : std::string_view();
}

}  // namespace

RecordInHand load_for_change(std::string_view ticker, bool create, const platform::Env& env) {
  const std::string normalized = normalize_ticker(ticker);
  const std::filesystem::path path = record_path(normalized);
  RecordInHand hand;
  last_answer = LastAnswer();
  // The kept record when the file holds exactly its text: compared a chunk
  // at a time, never read whole.
  std::shared_ptr<KeptChange> kept;
  if (keeping_in_memory()) kept = take_kept(path);
  if (kept && !store_holds(path, kept->text->views(), env)) kept.reset();
  if (kept) {
    hand.text = std::move(kept->text);
    hand.storage = std::move(kept->storage);
    hand.record = std::move(kept->record);
    kept.reset();
#ifndef NDEBUG
    {
      Json parsed = parse_json_or_throw(hand.text->flat());
      normalize_v3(parsed);
      fill_record_defaults(parsed);
      if (parsed != *hand.record) throw std::logic_error("a kept wheel record differs from its file");
    }
#endif
    // The load's own steps, as on a parsed version-3 record.
    normalize_v3(*hand.record);
    fill_record_defaults(*hand.record);
    convert_to_per_account(*hand.record, path, {}, env);
  } else {
    RecordBytes held;  // the bytes read
    std::string& bytes = held.text();
    const bool present = read_store_bytes_into(path, bytes, env);
    // Changed only under the record's lock, one thread at a time; a kept
    // record is only copied from.
    hand.storage = values_for_record();
    const auto load = [&] {
      hand.record = load_unlocked_from(normalized, present ? &bytes : nullptr, create, hand.storage.storage, nullptr,
                                       nullptr, env);
      return true;
    };
    // The digest lets the status kept of these bytes give its events to
    // the status of the change's text (kept_copy).
    if (present && keeping_in_memory())
      hand.parsed_digest = sha256_bytes_during(bytes, load).value_or(std::string());
    else
      load();
  }
  return hand;
}

void save_for_change(RecordInHand& hand, const std::filesystem::path& path, const std::function<void()>& after_write,
                     const platform::Env& env) {
  RecordText text = save_record(*hand.record, path, hand.text.get(), after_write, env);
  if (!hand.text) text.previous_digest = std::move(hand.parsed_digest);
  hand.text = std::make_shared<const RecordText>(std::move(text));
}

void keep_record(const std::filesystem::path& path, RecordInHand&& hand, const Json* answer) {
  last_answer = LastAnswer();
  if (!hand.record || !hand.text || !keeping_in_memory()) return;
  if (answer) last_answer = {path.string(), hand.text, event_list_of(*answer), std::string(ticker_of(*answer))};
  KeptChange entry{std::move(hand.text), std::move(*hand.record), std::move(hand.storage), {}};
  hand.record.reset();
  // Storage that has taken much more than the record needs (every change
  // leaves its old values in it) is let go; the next change parses afresh.
  const std::size_t size = entry.text->size;
  if (entry.storage.bytes() > 4 * size + (std::size_t{64} << 20)) return;
  // Put in by moving it (a Json moved onto another value is copied into
  // that value's storage: the whole record again).
  std::shared_ptr<const RecordText> text = entry.text;
  const std::size_t held = entry.held();
  (void)kept_changes().insert(path.string(), std::move(text), std::move(entry), held);
}

void note_answer_text(const Json& answer, const SharedText& text) {
  const LastAnswer last = std::exchange(last_answer, LastAnswer());
  const Json* events = event_list_of(answer);
  if (!events || events != last.events || last.ticker.empty() || ticker_of(answer) != last.ticker) return;
  // The record kept by this thread's last change, when `answer` is its answer.
  const std::shared_ptr<const RecordText> kept_text = last.text.lock();
  if (!kept_text) return;
  kept_changes().visit_if(
      last.path, [&](const std::shared_ptr<const RecordText>& kept) { return kept == kept_text; },
      [&](KeptChange& entry) -> std::optional<std::size_t> {
        entry.answer_text = text;
        return entry.held();
      });
}

SharedText kept_answer_text(const std::filesystem::path& path, const RecordText* text) {
  if (!text) return {};
  SharedText answer;
  kept_changes().visit_if(
      path.string(), [&](const std::shared_ptr<const RecordText>& kept) { return kept.get() == text; },
      [&](const KeptChange& entry) { answer = entry.answer_text; });
  return answer;
}

void forget_kept_changes() { kept_changes().erase_all(); }

// -------------------------------------------------------------- migrations

Json migrate_legacy(std::string_view ticker, const Json& legacy, const std::filesystem::path& path,
                    const platform::Env& env) {
  const JsonObject& old = as_object(legacy, "wheel record");
  Json record = new_record(ticker);
  JsonObject& object = record.get_object();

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
    if (kind == event_kind::sell_put || kind == event_kind::sell_call)
      gross += decimal_field(entry, "credit");
    const auto [day, timestamp] = legacy_day(entry);
    JsonObject details;
    details["legacy"] = entry;
    JsonObject event;
    event["id"] = new_uuid();
    event["timestamp"] = timestamp;
    event["date"] = day;
    event["event"] = kind && !kind->empty() ? *kind : std::string(event_kind::legacy_event);
    event["mutation_id"] = nullptr;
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
    object["open_options"] = JsonArray{leg};
    object["open_option"] = std::move(leg);
  }

  object["realized_option_pnl"] = decimal_text(net_premium - open_credit);
  object["realized_stock_pnl"] = decimal_text(realized - net_premium);
  object["gross_premium_collected"] = decimal_text(gross.is_zero() ? net_premium : gross);
  if (shares > 0 || old_option != nullptr) object["current_cycle"] = new_cycle(std::nullopt, {}, env);
  JsonObject review;
  review["required"] = true;
  review["reasons"] = JsonArray{Json(LEGACY_REVIEW_REASON), Json(LEGACY_VERIFY_REASON)};
  object["review"] = std::move(review);
  if (shares > 0) {
    object["share_lots"] =
        JsonArray{migrated_lot(shares, object["share_cost_total"], "schema-v1-migration")};
  }
  normalize_v3(record);

  backup_file(path, SCHEMA_V1_BACKUP_LABEL, env);
  atomic_write_json(path, record, env);
  return record;
}

Json migrate_v2(std::string_view ticker, const Json& legacy, const std::filesystem::path& path,
                const platform::Env& env) {
  (void)ticker;  // a version-2 record keeps its own `ticker` (checked against the file by the load)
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
  object["share_lots"] = std::move(lots);

  JsonArray legs;
  if (const JsonObject* old_option = optional_object_field(object, "open_option")) {
    JsonObject leg = *old_option;
    const Json* id = leg.if_contains("id");
    if (id == nullptr || id->is_null() || (id->is_string() && id->get_string().empty()))
      leg["id"] = new_uuid();
    leg["account_id"] = DEFAULT_ACCOUNT_ID;
    leg["leg_group_id"] = nullptr;
    leg["original_contracts"] = int_field(leg, "contracts");
    leg["provenance"] = provenance("schema-v2-migration");
    legs.push_back(std::move(leg));
  }
  object["open_options"] = std::move(legs);

  Json* review = object.if_contains("review");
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
  migration["reversible_from_backup"] = true;
  object["migration"] = std::move(migration);
  normalize_v3(record);
  fill_record_defaults(record);

  backup_file(path, SCHEMA_V2_BACKUP_LABEL, env);
  atomic_write_json(path, record, env);
  return record;
}

// -------------------------------------------------------------- projection

Json v2_projection(const Json& record) {
  Json copy = record;
  normalize_v3(copy);
  const WheelRecordView view(copy);
  if (view.accounts().size() > 1 || view.share_lots().size() > 1 || view.open_options().size() > 1)
    throw FinancialValidationError("schema", std::string(V2_PROJECTION_MESSAGE));
  JsonObject& object = copy.get_object();
  object["schema_version"] = 2;
  for (std::string_view key : {"accounts", "share_lots", "open_options", "migration", "per_account_basis"})
    object.stable_erase(key);
  if (JsonObject* cycle = optional_object_field(object, "current_cycle")) {
    cycle->stable_erase("by_account");
    cycle->stable_erase("carried");
  }
  return copy;
}

}  // namespace marrowkit::wheel
