#include "marrowkit/wheel/status.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/wheel/import_recovery.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/record_cache.h"
#include "marrowkit/storage/restore_journal.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/temporaries.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/offers.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/store.h"
#include "marrowkit/app/validation.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::wheel {

namespace {

Json optional_money(const std::optional<Decimal>& value) {
  return value ? money_float(*value) : Json(nullptr);
}

Json info_answer() {
  JsonObject answer;
  answer["info"] = NO_POSITIONS_INFO;
  return answer;
}

Json definitions() {
  JsonObject object;
  object["gross_premium_collected"] = DEFINITION_GROSS_PREMIUM;
  object["open_premium_at_risk"] = DEFINITION_OPEN_PREMIUM_AT_RISK;
  object["realized_option_pnl"] = DEFINITION_REALIZED_OPTION_PNL;
  object["realized_stock_pnl"] = DEFINITION_REALIZED_STOCK_PNL;
  object["current_lot_raw_basis"] = DEFINITION_RAW_BASIS;
  object["current_lot_premium_adjusted_basis"] = DEFINITION_ADJUSTED_BASIS;
  object["lifetime_strategy_pnl"] = DEFINITION_LIFETIME_PNL;
  return object;
}

Decimal per_share(const Decimal& amount, std::int64_t shares) {
  return amount / Decimal(static_cast<long long>(shares));
}

Json status_lot(const Json& stored) {
  ShareLotView lot(stored);
  Json copy = stored;
  JsonObject& object = copy.as_object();
  const Decimal cost = money(lot.cost_total());
  const std::int64_t quantity = lot.quantity();
  object["cost_total"] = money_float(cost);
  object["raw_basis"] = quantity == 0 ? Json(nullptr) : money_float(per_share(cost, quantity));
  return copy;
}

Json status_leg(const Json& stored) {
  OpenOptionLegView leg(stored);
  Json copy = stored;
  JsonObject& object = copy.as_object();
  object["strike"] = leg.strike().to_double();
  object["premium"] = leg.premium().to_double();
  object["opening_credit"] = leg.opening_credit().to_double();
  object["opening_fees"] = leg.opening_fees().to_double();
  return copy;
}

// A figure of the note when one is given, as money; null otherwise.
Json conversion_figure(const JsonObject& note, std::string_view key) {
  const Json* value = given_member(note, key);
  return value ? money_float(read_decimal(value, key)) : Json(nullptr);
}

Json per_account_conversion(const JsonObject& note) {
  JsonObject object;
  object["method"] = copy_or_null(note, "method");
  object["converted_at"] = copy_or_null(note, "converted_at");
  object["combined_before"] = conversion_figure(note, "combined_before");
  object["combined_after"] = conversion_figure(note, "combined_after");
  return object;
}

Json premium_allocation_for_status(const JsonObject& offer) {
  JsonObject object;
  for (std::string_view key : {"unallocated_option_pnl", "moved_into_basis_adjustment",
                               "left_with_called_away_shares", "premium_adjusted_basis_after"})
    object[key] = money_float(read_decimal(offer.if_contains(key), key));
  const Json* since = offer.if_contains("since");
  object["since"] = since ? *since : Json(nullptr);
  return object;
}

// The status of a record in memory. With `consume`, the record's event list
// is moved into the answer (the all-positions pass is done with the record).
Json build_status(Json& record, bool consume, const boost::json::storage_ptr* into = nullptr) {
  normalize_v3(record);
  ensure_account_ledgers(record);

  // The offers first: they read the record before anything is moved out.
  std::optional<Json> split_offer = account_split_offer(record);
  std::optional<Json> dates_offer = event_dates_offer(record);
  std::optional<Json> premium_offer = premium_allocation_correction(record);

  WheelRecordView view(record);
  const JsonObject& stored = view.json();
  const std::int64_t shares = view.shares();
  const Decimal share_cost = view.share_cost_total();
  auto cycle = view.current_cycle();
  const Decimal adjustment = cycle ? cycle->basis_adjustment_remaining() : Decimal();
  std::optional<Decimal> raw_basis, adjusted_basis;
  if (shares > 0) {
    raw_basis = money(per_share(share_cost, shares));
    adjusted_basis = money(per_share(share_cost - adjustment, shares));
  }
  const Decimal option_pnl = view.realized_option_pnl();
  const Decimal stock_pnl = view.realized_stock_pnl();
  const Decimal gross_premium = view.gross_premium_collected();

  // Built in the record's storage, so that the event list moves into it.
  JsonObject status(into ? *into : record.storage());
  const Json* schema = stored.if_contains("schema_version");
  status["schema_version"] = schema ? *schema : Json(SCHEMA_VERSION);
  status["record_id"] = view.record_id();
  status["ticker"] = view.ticker();
  status["state"] = view.state();
  status["archived"] = view.archived();
  const Json* provenance = stored.if_contains("provenance");
  if (provenance && provenance->is_object() && !provenance->as_object().empty()) {
    status["provenance"] = *provenance;
  } else {
    JsonObject manual;
    manual["source"] = "manual";
    status["provenance"] = std::move(manual);
  }
  status["shares"] = shares;
  status["instrument"] = shares > 0 ? Json("stock") : Json(nullptr);
  status["stock_multiplier"] = 1;
  status["accounts"] = view.accounts();

  JsonArray lots;
  for (const auto& lot : view.share_lots()) lots.push_back(status_lot(lot));
  status["share_lots"] = std::move(lots);

  JsonArray legs;
  Decimal open_premium;
  for (const auto& leg : view.open_options()) {
    open_premium += OpenOptionLegView(leg).opening_credit();
    legs.push_back(status_leg(leg));
  }
  const std::int64_t leg_count = static_cast<std::int64_t>(legs.size());
  Json first_leg = legs.empty() ? Json(nullptr) : legs.front();
  status["open_options"] = std::move(legs);
  status["open_option_count"] = leg_count;
  status["current_lot_raw_basis"] = optional_money(raw_basis);
  status["current_lot_premium_adjusted_basis"] = optional_money(adjusted_basis);
  status["account_bases"] = account_bases(record);
  status["raw_avg_basis"] = optional_money(raw_basis);
  status["adjusted_basis_after_premiums"] = optional_money(adjusted_basis);
  status["gross_premium_collected"] = money_float(gross_premium);
  status["open_premium_at_risk"] = money_float(open_premium);
  status["realized_option_pnl"] = money_float(option_pnl);
  status["realized_stock_pnl"] = money_float(stock_pnl);
  status["total_realized_pnl"] = money_float(option_pnl + stock_pnl);
  status["lifetime_strategy_pnl"] = money_float(option_pnl + stock_pnl);
  status["fees_paid"] = money_float(view.fees_paid());
  status["total_premium_collected"] = money_float(gross_premium);
  status["realized_pnl"] = money_float(option_pnl + stock_pnl);
  status["open_option"] = std::move(first_leg);
  if (cycle) {
    status["current_cycle_id"] = cycle->id();
    status["current_cycle_realized_pnl"] =
        money_float(cycle->realized_option_pnl() + cycle->realized_stock_pnl());
    status["current_cycle_realized_option_pnl"] = decimal_text(cycle->realized_option_pnl());
  } else {
    status["current_cycle_id"] = nullptr;
    status["current_cycle_realized_pnl"] = money_float(Decimal());
    status["current_cycle_realized_option_pnl"] = "0";
  }
  status["completed_cycles"] = static_cast<std::int64_t>(view.completed_cycles().size());
  const JsonObject* review = optional_object_field(stored, "review");
  Json review_copy = review ? Json(*review) : empty_review();
  if (consume) {
    // Read through the typed accessor first, so that an event log that is
    // not a list is malformed here exactly as on the copying path.
    JsonArray& events = WheelRecord(record).events();
    status["events"] = std::move(events);
    record.as_object()["events"] = JsonArray();
  } else {
    status["events"] = view.events();
  }
  status["review"] = std::move(review_copy);
  status["definitions"] = definitions();
  if (const JsonObject* note = optional_object_field(record.as_object(), "per_account_basis"))
    status["per_account_conversion"] = per_account_conversion(*note);
  if (split_offer) status["account_split"] = std::move(*split_offer);
  if (dates_offer) status["event_dates_correction"] = std::move(*dates_offer);
  if (premium_offer)
    status["premium_allocation_correction"] =
        premium_allocation_for_status(premium_offer->as_object());
  return status;
}

Outcome not_loaded(std::string_view ticker, const Env& env) {
  JsonArray issues;
  for (const auto& issue : recovery_issues(env)) issues.push_back(issue.to_json());
  JsonObject more;
  more["recovery"] = std::move(issues);
  return Outcome::conflict(record_not_loaded_message(ticker), std::move(more));
}

void note_unreadable(const fs::path& path, const std::exception& error, const Env& env) {
  const std::string_view kind = unreadable_reason(error);
  const std::string name = path.filename().string();
  const SysTime noted = env.clock->now();
  bool first_time = true;
  try {
    RecoveryIssue issue = register_recovery_issue(UNREADABLE_RECORD_CODE, name, unreadable_record_message(name, kind),
                                                  std::nullopt, env);
    auto detected = parse_timestamp(issue.detected_at);
    first_time = !detected || *detected >= noted;
  } catch (const std::system_error&) {
    // The record is still left out; the notice comes at the next pass.
  }
  // One log line when the record is first found unreadable, not at every pass.
  if (first_time) Logger("wheel").warning(event_line("wheel_record_unreadable"), error);
}

// A record too large to open is left out the same way, under its own
// sentence (how large it is); the file is never touched.
void note_too_large(const fs::path& path, const StoreTooLargeError& error, const Env& env) {
  const SysTime noted = env.clock->now();
  bool first_time = true;
  try {
    RecoveryIssue issue =
        register_recovery_issue(UNREADABLE_RECORD_CODE, path.filename().string(), error.what(), std::nullopt, env);
    auto detected = parse_timestamp(issue.detected_at);
    first_time = !detected || *detected >= noted;
  } catch (const std::system_error&) {
  }
  if (first_time) Logger("wheel").warning(event_line("wheel_record_too_large"), error);
}

// Whether a link among the records leads to a folder. One that cannot be
// followed is no folder: it is listed, and its reading refuses it.
bool links_to_folder(const fs::path& path, platform::FileSystem& files) {
  try {
    return files.entry_info(path, true).kind == platform::EntryKind::directory;
  } catch (const std::system_error&) {
    return false;
  }
}

// The wheel_*.json files directly in `directory`, in code-point order,
// listed through the Env's file system (a missing folder lists none; a
// listing that fails throws).
std::vector<std::string> record_file_names(const fs::path& directory, const Env& env) {
  std::vector<std::string> names;
  for (platform::FolderEntry& entry : env.fs->list_folder(directory)) {
    if (!ticker_of_file_name(entry.name)) continue;
    if (entry.kind == platform::EntryKind::directory) continue;
    if (entry.kind == platform::EntryKind::symlink && links_to_folder(directory / entry.name, *env.fs)) continue;
    names.push_back(std::move(entry.name));
  }
  return names;
}

// What one reading of the records gives: the statuses not archived and the
// archived ones, each in file-name order.
struct Reading {
  std::shared_ptr<Statuses> active = std::make_shared<Statuses>();
  std::shared_ptr<Statuses> archived = std::make_shared<Statuses>();
  std::vector<std::string> verified;  // file names whose kept bytes are the file's, sorted
  std::vector<std::string> active_files;  // file names of positions not archived, sorted
};

}  // namespace

// The pass's one reading (once read), and both its lists in file-name order,
// made on first need.
struct StatusPass::State {
  bool read = false;
  Reading reading;
  std::shared_ptr<const Statuses> all;
};

namespace {

thread_local StatusPass::State* current_pass = nullptr;

// One status of a record read under its lock, or nothing (no file, a damaged
// one isolated, or not the file of any ticker). The status is built in
// `storage`.
std::optional<storage::BuiltValue> build_from_bytes(const std::string& ticker, const fs::path& path,
                                                    const std::string* bytes, const boost::json::storage_ptr& storage,
                                                    bool include_archived, storage::EarlierItems* earlier,
                                                    const Env& env) {
  std::shared_ptr<const RecordText> from_kept;
  std::optional<Json> record = load_unlocked_from(ticker, bytes, false, storage, &from_kept, earlier, env);
  if (!record) return std::nullopt;
  const bool archived = WheelRecordView(*record).archived();
  if (archived && !include_archived) return std::nullopt;
  bool unsaved = false;
  if (const JsonObject* note = optional_object_field(record->as_object(), "per_account_basis")) {
    const Json* saved = note->if_contains("saved");
    unsaved = saved && saved->is_bool() && !saved->get_bool();
  }
  // Constructed from the status, not assigned to: an assignment would copy
  // it into the target's storage (the heap) out of the reading's.
  std::optional<storage::BuiltValue> built(std::in_place,
                                           storage::BuiltValue{build_status(*record, true), std::string(), archived,
                                                               !unsaved, nullptr, {}});
  built->key = std::string(built->value.as_object().at("ticker").as_string());
  if (from_kept) {
    // The same status as the answer of the change that kept the record.
    built->answer_text = kept_changes().answer_text(path, from_kept.get());
    built->from_kept = std::move(from_kept);
  }
  return built;
}

// every_record: the lock of the records folder for the whole
// reading, the crash recoveries and the sweep of the records' orphaned
// temporaries, then every record under its own lock. With `keeping`,
// statuses of records whose bytes are unchanged come from the last reading
// and the new reading is kept in their place.
Reading every_record(bool include_archived, bool keeping, const Env& env) {
  const fs::path directory = records_dir(env);
  ensure_folder(directory, *env.fs);  // made 0700 when missing
  auto directory_lock = state_lock(directory, env);
  recover_interrupted_work(directory, std::nullopt, env);
  // The records' own and the decision store's (taken after them in the lock order).
  sweep_orphaned_temporaries_in(
      directory,
      [](std::string_view store) {
        return store == "decision_desk.json" || ticker_of_file_name(store).has_value();
      },
      env);

  storage::KeptReadings::Reading kept = kept_statuses().reading(directory, keeping);
  Reading reading;
  for (const auto& name : record_file_names(directory, env)) {
    const std::string ticker_part = *ticker_of_file_name(name);
    const fs::path path = directory / name;
    try {
      const std::string ticker = normalize_ticker(ticker_part);
      if (record_file_name(ticker) != name) continue;  // not the file of any ticker
      std::optional<storage::FoundValue> found;
      {
        auto record_lock = file_lock(path, env);
        found = kept.read(
            path,
            [&](const std::string* bytes, const boost::json::storage_ptr& storage, storage::EarlierItems* earlier) {
              return build_from_bytes(ticker, path, bytes, storage, include_archived || keeping, earlier, env);
            },
            env);
      }
      if (!found) continue;
      (found->archived ? reading.archived : reading.active)->rows.push_back({std::move(found->key), std::move(found->value)});
      if (!found->archived) reading.active_files.push_back(name);
    } catch (const FinancialValidationError&) {
      continue;
    } catch (const MalformedWheelRecord& error) {
      note_unreadable(path, error, env);
    } catch (const ArithmeticError& error) {
      note_unreadable(path, error, env);
    } catch (const StoreTooLargeError& error) {
      note_too_large(path, error, env);
    } catch (const LinkedEntryError&) {
      // Its lock file (or the quarantine folder its damage needed) is a
      // link: refused and noted where it was met; the others are answered.
    } catch (const std::system_error& error) {
      // A record whose reading must write (its damage isolated, an older
      // version migrated) in a folder that refuses writes or on a full
      // disk: left out and logged; the others can still be read.
      const auto cause = write_failure_cause(error);
      // (Refused access is not told apart from a refused read, so only
      // what a read cannot cause is passed over.)
      if (!cause || *cause == WriteFailureCause::not_writable) throw;
      Logger("wheel").warning(
          event_line("wheel_record_not_read", {{"cause", write_failure_cause_name(*cause)}}),
          error);
    }
  }
  reading.verified = kept.finish();
  std::sort(reading.active_files.begin(), reading.active_files.end());
  return reading;
}

// The statuses of a reading: active ones, and archived ones with
// `include_archived`, in file-name order.
std::shared_ptr<const Statuses> merged_answer(const Reading& reading, bool include_archived) {
  if (!include_archived || reading.archived->empty()) return reading.active;
  if (reading.active->empty()) return reading.archived;
  auto merged = std::make_shared<Statuses>(*reading.active);
  merged->rows.insert(merged->rows.end(), reading.archived->rows.begin(), reading.archived->rows.end());
  // File-name order is the tickers' order (wheel_<TICKER>.json).
  std::stable_sort(merged->rows.begin(), merged->rows.end(), [](const StatusRow& a, const StatusRow& b) {
    return record_file_name(a.ticker) < record_file_name(b.ticker);
  });
  return merged;
}

// The answer of all_status from a reading no one else holds, its statuses
// moved into it (in the storage they share, when they share one).
Json owned_answer(const Statuses& statuses) {
  if (statuses.empty()) return info_answer();
  JsonObject answer(statuses.rows.front().status->storage());
  for (const StatusRow& row : statuses) answer[row.ticker] = std::move(const_cast<Json&>(*row.status));
  return answer;
}

}  // namespace

std::string record_not_loaded_message(std::string_view ticker) {
  return "Wheel record " + std::string(ticker) + " could not be loaded.";
}

std::string_view unreadable_reason(const std::exception& error) {
  if (dynamic_cast<const ArithmeticError*>(&error)) return UNWORKABLE_AMOUNT_REASON;
  return UNUSABLE_VALUE_REASON;
}

std::string unreadable_record_message(std::string_view file_name, std::string_view kind) {
  return std::string(file_name) + " could not be read (" + std::string(kind) +
         "), so it is not shown; the other positions are. The file is left as it is. Restore a "
         "backup that has it, or send the diagnostics from Help to support.";
}

std::string restored_record_unreadable_message(std::string_view kind) {
  return "it cannot be read (" + std::string(kind) + ")";
}

void refuse_if_unreadable(std::string_view ticker, const fs::path& path, const Env& env) {
  try {
    throw;
  } catch (const MalformedWheelRecord&) {
  } catch (const ArithmeticError&) {
  } catch (...) {
    return;
  }
  // The failure may come from the change itself (an amount it computes), so
  // the stored record is read again on its own: only a record whose status
  // cannot be built is refused as unreadable.
  try {
    std::optional<Json> stored = load_unlocked(ticker, false, {}, env);
    if (stored) build_status(*stored, true);
  } catch (const MalformedWheelRecord& error) {
    note_unreadable(path, error, env);
    throw UnreadableRecordError(record_not_loaded_message(ticker));
  } catch (const ArithmeticError& error) {
    note_unreadable(path, error, env);
    throw UnreadableRecordError(record_not_loaded_message(ticker));
  }
}

Json status_from_state(Json& record) { return build_status(record, false); }

Json status_consuming(Json& record) { return build_status(record, true); }

Json status_copied(Json& record) {
  // Built by one thread at a time, then handed over.
  const boost::json::storage_ptr storage = values_for_record().storage;
  return build_status(record, false, &storage);
}

Json account_bases(const Json& record) {
  WheelRecordView view(record);
  struct Holding {
    std::string account_id;
    std::int64_t shares = 0;
    Decimal cost;
  };
  std::vector<Holding> holdings;
  for (const auto& value : view.share_lots()) {
    ShareLotView lot(value);
    const std::int64_t quantity = lot.quantity();
    if (quantity <= 0) continue;
    const std::string account = lot.account_id();
    auto it = std::find_if(holdings.begin(), holdings.end(),
                           [&](const Holding& h) { return h.account_id == account; });
    if (it == holdings.end()) {
      holdings.push_back({account, 0, Decimal()});
      it = holdings.end() - 1;
    }
    it->shares += quantity;
    it->cost += lot.cost_total();
  }
  const Json* cycle = nullptr;
  if (view.current_cycle()) cycle = &record.as_object().at("current_cycle");
  JsonArray bases;
  for (const auto& holding : holdings) {
    JsonObject entry;
    entry["account_id"] = holding.account_id;
    auto account = view.account(holding.account_id);
    entry["name"] = account ? account->name() : holding.account_id;
    entry["shares"] = holding.shares;
    entry["raw_basis"] = money_float(money(per_share(holding.cost, holding.shares)));
    const Decimal adjustment =
        cycle ? account_figure(*cycle, holding.account_id, ADJUSTMENT) : Decimal();
    entry["premium_adjusted_basis"] =
        money_float(money(per_share(holding.cost - adjustment, holding.shares)));
    bases.emplace_back(std::move(entry));
  }
  return bases;
}

StatusPass::StatusPass() : state_(new State()), previous_(current_pass) { current_pass = state_; }

StatusPass::~StatusPass() {
  current_pass = previous_;
  delete state_;
}

StatusPass one_status_pass() { return StatusPass(); }

const Json* Statuses::if_contains(std::string_view ticker) const {
  for (const StatusRow& row : rows)
    if (row.ticker == ticker) return row.status.get();
  return nullptr;
}

Json Statuses::to_json() const {
  if (rows.empty()) return info_answer();
  JsonObject answer;
  for (const StatusRow& row : rows) answer[row.ticker] = Json(*row.status, answer.storage());
  return answer;
}

std::shared_ptr<const Statuses> all_positions_status(bool include_archived, const Env& env) {
  StatusPass::State* pass = current_pass;
  if (!pass) return merged_answer(every_record(include_archived, false, env), include_archived);
  if (!pass->read) {
    pass->reading = every_record(true, storage::keeping_records(*env.environment), env);
    pass->read = true;
  }
  if (!include_archived) return pass->reading.active;
  if (!pass->all) pass->all = merged_answer(pass->reading, true);
  return pass->all;
}

Json all_status(bool include_archived, const Env& env) {
  // The copy goes to the heap, not into the storage of the kept statuses.
  if (current_pass) return all_positions_status(include_archived, env)->to_json();
  return owned_answer(*merged_answer(every_record(include_archived, false, env), include_archived));
}

storage::KeptReadings& kept_statuses() {
  static auto* kept = new storage::KeptReadings("kept_statuses", "events");  // lives as long as the process
  return *kept;
}

SharedText status_text(const Json& status) { return kept_text_of(status, "events"); }

SharedText change_answer_text(const Json& answer) {
  SharedText text = status_text(answer);
  kept_changes().note_answer_text(answer, text);
  return text;
}

namespace {

// Where the status of key `ticker` is kept, when it may be kept: its record
// in the records directory of `env`.
fs::path kept_path_of(std::string_view ticker, const Env& env) {
  try {
    return record_path(ticker, env);
  } catch (const InvalidValueError&) {
    return {};  // no record's key: never kept
  }
}

}  // namespace

std::optional<SharedText> kept_status_text(std::string_view ticker, const Json& status, const Env& env) {
  return kept_statuses().kept_text(kept_path_of(ticker, env), ticker, status);
}

SharedText compact_status_text(std::string_view ticker, const Json& status, const Env& env) {
  return kept_statuses().text_of(kept_path_of(ticker, env), ticker, status, status_text);
}

Outcome status(std::string_view ticker, const Env& env) {
  const std::string normalized = normalize_ticker(ticker);
  const fs::path path = record_path(normalized, env);
  auto directory_lock = state_lock(records_dir(env), env);
  auto record_lock = file_lock(path, env);
  try {
    std::optional<Json> record = load_unlocked(normalized, false, {}, env);
    if (!record) return not_loaded(normalized, env);
    return build_status(*record, true);
  } catch (const MalformedWheelRecord&) {
    return not_loaded(normalized, env);
  } catch (const ArithmeticError&) {
    return not_loaded(normalized, env);
  } catch (const StoreTooLargeError& error) {
    note_too_large(path, error, env);
    return not_loaded(normalized, env);
  }
}

namespace {

struct ArchivedRow {
  std::string archived_on;  // empty: none
  std::string ticker;
  Json value;
};

// The row of a stored record (as its file holds it) when it is archived; null otherwise.
Json archived_row_of(const Json& raw, const std::string& name) {
  if (!raw.is_object()) return nullptr;
  const JsonObject& record = raw.as_object();
  const Json* archived = record.if_contains("archived");
  if (!archived || !archived->is_bool() || !archived->as_bool()) return nullptr;
  try {
    std::string ticker;
    if (auto stored = find_string(record, "ticker"))
      ticker = std::string(*stored);
    else
      ticker = *ticker_of_file_name(name);
    std::optional<std::string> archived_on;
    const JsonArray& events = array_field(record, "events");
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (!it->is_object()) continue;
      const JsonObject& event = it->as_object();
      auto kind = find_string(event, "event");
      if (!kind || *kind != event_kind::archive_record) continue;
      if (auto day = WheelEventView(event).day()) archived_on = *day;
      break;
    }
    std::int64_t legs = 0;
    if (const Json* open = record.if_contains("open_options"); open && open->is_array())
      legs = static_cast<std::int64_t>(open->as_array().size());
    else if (const Json* one = record.if_contains("open_option"); one && one->is_object())
      legs = 1;
    JsonObject row;
    row["ticker"] = ticker;
    row["archived_on"] = archived_on ? Json(JsonString(*archived_on)) : Json(nullptr);
    row["shares"] = int_field(record, "shares");
    row["open_options"] = legs;
    row["lifetime_strategy_pnl"] = money_float(decimal_field(record, "realized_option_pnl") +
                                                decimal_field(record, "realized_stock_pnl"));
    return row;
  } catch (const MalformedWheelRecord&) {
    return nullptr;  // its figures cannot be read; the all-positions pass reports it
  } catch (const ArithmeticError&) {
    return nullptr;
  }
}

}  // namespace

Json archived_positions(const Env& env) {
  const fs::path directory = records_dir(env);
  if (env.fs->entry_info(directory, true).kind != platform::EntryKind::directory) return JsonArray();
  // The rows of records whose bytes are those of a kept status are kept with it.
  const bool keeping = storage::keeping_records(*env.environment);
  // Inside a pass that has read the records, a record whose kept bytes it
  // found unchanged is not read again: its kept row (or bytes) stand for it.
  const std::vector<std::string>* verified = current_pass && current_pass->read ? &current_pass->reading.verified : nullptr;
  // Nor is one it found to hold a position not archived, whether or not its
  // status is still kept: it has no row.
  const std::vector<std::string>* active_files =
      current_pass && current_pass->read ? &current_pass->reading.active_files : nullptr;
  std::vector<ArchivedRow> rows;
  for (const auto& name : record_file_names(directory, env)) {
    if (active_files && std::binary_search(active_files->begin(), active_files->end(), name)) continue;
    const fs::path path = directory / name;
    Json row;
    try {
      // The row kept with this record's status (null: not archived) while
      // it stands for the file, else the row of the file's bytes.
      const bool unchanged = verified && std::binary_search(verified->begin(), verified->end(), name);
      std::optional<Json> read = kept_statuses().row_of(
          path, keeping, unchanged,
          [&](std::string_view bytes) {
            return archived_row_of(parse_store_bytes(path, bytes, Json(nullptr), boost::json::kind::object, {}, env),
                                   name);
          },
          env);
      if (!read) continue;
      row = std::move(*read);
    } catch (const std::system_error&) {
      continue;
    } catch (const StoreTooLargeError&) {
      continue;  // the all-positions pass reports it
    } catch (const LinkedEntryError&) {
      continue;  // noted where the link was met
    }
    if (row.is_null()) continue;
    const JsonObject& object = row.as_object();
    const Json& day = object.at("archived_on");
    rows.push_back({day.is_string() ? std::string(day.as_string()) : std::string(),
                    std::string(object.at("ticker").as_string()), std::move(row)});
  }
  std::sort(rows.begin(), rows.end(), [](const ArchivedRow& a, const ArchivedRow& b) {
    if (a.archived_on != b.archived_on) return a.archived_on > b.archived_on;
    return a.ticker > b.ticker;
  });
  JsonArray answer;
  for (auto& row : rows) answer.push_back(std::move(row.value));
  return answer;
}

void validate_restored_record(const Json& payload) {
  if (!payload.is_object()) return;
  const Json* version = payload.as_object().if_contains("schema_version");
  if (!version) return;
  const bool current = (version->is_int64() && version->as_int64() == SCHEMA_VERSION) ||
                       (version->is_uint64() && version->as_uint64() == 3u);
  if (!current) return;
  Json copy = payload;
  try {
    build_status(copy, true);
  } catch (const MalformedWheelRecord& error) {
    throw FinancialValidationError("backup", restored_record_unreadable_message(unreadable_reason(error)));
  } catch (const ArithmeticError& error) {
    throw FinancialValidationError("backup", restored_record_unreadable_message(unreadable_reason(error)));
  }
}

Json remove_position(std::string_view ticker, const std::optional<std::string>& mutation_id, const Env& env) {
  const std::string normalized = normalize_ticker(ticker);
  Json archived = archive(normalized, DEFAULT_ARCHIVE_REASON, false, mutation_id, env);
  JsonObject answer;
  answer["archived"] = normalized;  // the ticker that was archived
  answer["status"] = std::move(archived);
  return answer;
}

Json scenario_context(std::string_view ticker, const Env& env) {
  const std::string normalized = normalize_ticker(ticker);
  const fs::path path = record_path(normalized, env);
  Json record;
  try {
    {
      auto directory_lock = state_lock(records_dir(env), env);
      auto record_lock = file_lock(path, env);
      record = *load_unlocked(normalized, true, {}, env);
    }
    WheelRecordView view(record);
    const JsonArray& events = view.events();
    std::string version = events.empty() ? view.record_id() : WheelEventView(events.back()).id();
    record.as_object()["position_version"] = std::move(version);
  } catch (const MalformedWheelRecord& error) {
    refuse_unreadable_record(normalized, error, env);
  } catch (const ArithmeticError& error) {
    refuse_unreadable_record(normalized, error, env);
  }
  return record;
}

void refuse_unreadable_record(std::string_view ticker, const std::exception& error, const Env& env) {
  const std::string normalized = normalize_ticker(ticker);
  note_unreadable(record_path(normalized, env), error, env);
  throw UnreadableRecordError(record_not_loaded_message(normalized));
}

}  // namespace marrowkit::wheel
