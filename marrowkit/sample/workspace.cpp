/*
 * Seeds the demonstration position and undoes a seeding that fails part-way. After its checks,
 * seed_sample_workspace writes an empty tagged record, lets the wheel operations build on it, tags
 * the result and writes the marker last. The record id from the first write links these steps:
 * tagging and removal both compare it before touching the file, so a record that replaced the
 * sample is left alone. The first-launch hook and the command-line entry wrap this one path and
 * differ in how they report a refusal.
 */
#include "marrowkit/sample/workspace.h"

#include <chrono>
#include <ostream>
#include <system_error>
#include <vector>

#include "marrowkit/app/environment.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/journal/trades.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/rolls.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/wheel/store.h"
#include "marrowkit/app/validation.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::sample {

using namespace marrowkit::wheel;

namespace {

namespace fs = std::filesystem;

// A function-local static is built on first use, so logging does not depend on the order in which
// globals are initialised.
const Logger& sample_log() {
  static const Logger logger("sample_workspace");
  return logger;
}

// Case matters, and nothing is required between prefix and suffix: "wheel_.json" passes with its
// 11 characters, "Wheel_A.json" does not.
bool is_wheel_file_name(const std::string& name) {
  constexpr std::string_view prefix = "wheel_";
  constexpr std::string_view suffix = ".json";
  return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every `wheel_*.json` entry of the records directory (folders left out), in
// code-point order of the names. Operating-system errors reach the caller.
std::vector<fs::path> wheel_files(const fs::path& directory, const platform::Env& env) {
  std::vector<fs::path> files;
  for (fs::path& entry : sorted_entries(directory, *env.fs)) {
    if (followed_kind(entry, *env.fs) == EntryKind::directory) continue;
    if (is_wheel_file_name(entry.filename().string())) files.push_back(std::move(entry));
  }
  return files;
}

// Answers nothing for a non-object or a missing text id. Since an empty optional never equals a
// string, callers that compare the result with the seeded id treat such a record as not theirs.
std::optional<std::string> record_id_of(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto id = find_string(record.as_object(), "record_id");
  if (!id) return std::nullopt;
  return std::string(*id);
}

// Goes through sys_days so that month and year ends carry over: 2026-01-29 plus 5 days is
// 2026-02-03. The day must be a valid date, which the seeding checks beforehand.
Date add_days(Date day, int days) {
  return Date{std::chrono::sys_days{day} + std::chrono::days{days}};
}

// The id of the first open leg of a scenario context, when there is one.
std::optional<std::string> first_open_leg_id(const Json& context) {
  const JsonArray& legs = wheel::WheelRecordView::over(context).open_options_or_empty();
  if (legs.empty()) return std::nullopt;
  const Json& leg = legs.front();
  if (!leg.is_object()) return std::nullopt;
  auto id = find_string(leg.as_object(), "id");
  if (!id) return std::nullopt;
  return std::string(*id);
}

// The sample tag on the record, on each share lot and on each open leg; the
// derived `open_option` copy follows the first leg. Events and cycles keep
// what the operations wrote.
void tag_record(JsonObject& record) {
  record["provenance"] = sample_provenance();
  wheel::WheelRecord tagged(record);
  for (JsonArray* entries : {tagged.share_lots_if_listed(), tagged.open_options_if_listed()}) {
    // Null stands for a list the record does not have.
    if (entries == nullptr) continue;
    for (Json& entry : *entries)
      if (entry.is_object()) entry.as_object()["provenance"] = sample_provenance();
  }
  // Must follow the loop, or the copy would miss the tag just put on the first leg.
  tagged.copy_first_leg_to_open_option();
}

// First write: a new, empty DEMO-CO record that already carries the sample
// tag, so that every version of the record on disk is tagged. Refused when a
// record appeared meanwhile. Answers the new record's id.
std::string write_tagged_empty_record(const fs::path& path, const platform::Env& env) {
  // Both locks stay held until the function returns, so the check for an existing record and the
  // save cannot be separated by another writer that takes them.
  FileLock directory = state_lock(records_dir(env), env);
  FileLock lock = file_lock(path, env);
  // Repeats the caller's check because that one ran without a lock, and a record may have appeared
  // since.
  if (followed_kind(path, *env.fs) != EntryKind::none) throw SampleWorkspaceError(std::string(FOREIGN_SAMPLE_RECORD_MESSAGE));
  Json record = new_record(SAMPLE_TICKER);
  record.as_object()["provenance"] = sample_provenance();
  // Relies on new_record having set a text record_id, as the optional is dereferenced without a
  // test.
  std::string record_id = *record_id_of(record);
  save_unlocked(record, path, env);
  return record_id;
}

// Removes the partly written sample record, but only while it is still the
// record this seeding created (tagged, same record id): anything else is left
// alone. A failure here is logged; the caller raises the original error.
void remove_partial_record(const fs::path& path, const std::string& record_id, const platform::Env& env) noexcept {
  // Nothing may escape this block: the function is noexcept, so an exception leaving it would end
  // the process before the caller could rethrow its own error.
  try {
    FileLock directory = state_lock(records_dir(env), env);
    FileLock lock = file_lock(path, env);
    if (followed_kind(path, *env.fs) == EntryKind::none) return;
    const Json stored = safe_load_json(path, Json(nullptr), boost::json::kind::object, {}, env);
    // Checked under the locks, right before the removal. A record that lost its tag or carries
    // another id is no longer this seeding's to delete.
    if (!record_is_sample(stored) || record_id_of(stored) != record_id) return;
    env.fs->remove(path);
    // Flushes the directory so that the removal itself survives a crash.
    env.fs->sync_directory(path.parent_path());
    sample_log().info(event_line("sample_seed_rolled_back"));
  } catch (const std::exception& error) {
    sample_log().error(event_line("sample_seed_rollback_failed"), error);
  } catch (...) {
    sample_log().error(event_line("sample_seed_rollback_failed", {{"type", "Exception"}}));
  }
}

// Step 7: the final tag, under the record's own lock, on the raw file.
void tag_written_record(const fs::path& path, const std::string& record_id, const platform::Env& env) {
  // Held from the load to the write, so that no other holder of this lock can change the record in
  // between and have its change overwritten.
  FileLock lock = file_lock(path, env);
  Json stored = safe_load_json(path, Json(nullptr), boost::json::kind::object, {}, env);
  // Covers a missing file as well as a different record at the same path. The removal that follows
  // this error compares the id too, so it leaves a replacement in place.
  if (!stored.is_object() || record_id_of(stored) != record_id)
    throw SampleWorkspaceError(std::string(SAMPLE_VANISHED_MESSAGE));
  // The roll request is given no provenance of its own, so this pass makes sure that the
  // replacement leg is tagged as well.
  tag_record(stored.as_object());
  atomic_write_json(path, stored, env);
}

// The first-launch hook looks only for the marker's existence, not its content, so it must not be
// written before the record is complete.
void write_marker(const std::string& seeded_on, const platform::Env& env) {
  const fs::path path = marker_path(env);
  FileLock lock = file_lock(path, env);  // creates the folder when missing
  JsonObject marker;
  marker["ticker"] = SAMPLE_TICKER;
  marker["seeded_on"] = seeded_on;
  atomic_write_json(path, marker, env);
}

// Step 6: the wheel ledger's own operations, in order.
void record_sample_position(const std::string& expiry, const std::string& replacement_expiry,
                            const platform::Env& env) {
  OwnOptions own_options;
  own_options.provenance = sample_provenance();
  // The shares come first because the call is written against them: 3 contracts of 100 shares each
  // cover exactly the 300 shares.
  own(SAMPLE_TICKER, Json(sample::SHARES), Json(sample::RAW_BASIS), own_options, env);

  SellOptions sell_options;
  sell_options.provenance = sample_provenance();
  sell_call(SAMPLE_TICKER, Json(sample::CALL_STRIKE), Json(sample::CALL_CREDIT),
            Json(sample::CONTRACTS), Json(expiry), sell_options, env);

  // Read after the sale, since the roll has to name the open leg by the id it was given there.
  const Json context = scenario_context(SAMPLE_TICKER, env);

  RollRequest roll;
  roll.option_id = first_open_leg_id(context);
  // Buying back all 3 contracts at 0.10 per share costs 0.10 × 300 = 30.00. As many contracts are
  // sold again, so the shares stay fully covered.
  roll.close_price = sample::CLOSE_DEBIT_PER_SHARE;
  roll.close_contracts = sample::CONTRACTS;
  roll.replacement_strike = sample::ROLL_STRIKE;
  roll.replacement_expiry = Json(replacement_expiry);
  roll.replacement_premium = sample::ROLL_CREDIT;
  roll.replacement_contracts = sample::CONTRACTS;
  roll_option(SAMPLE_TICKER, roll, env);
}

// Members are added in the order in which the command line prints them, because it writes reports
// unsorted.
Json already_present_report() {
  JsonObject report;
  report["seeded"] = false;
  report["ticker"] = SAMPLE_TICKER;
  report["reason"] = ALREADY_PRESENT_REASON;
  return report;
}

}  // namespace

Json sample_provenance() {
  JsonObject provenance;
  provenance["source"] = SAMPLE_SOURCE;
  return provenance;
}

std::string sample_not_written_message(std::string_view sentence) {
  std::string message(SAMPLE_NOT_WRITTEN_PREFIX);
  message.append(sentence);
  return message;
}

// Each missing or wrongly typed step answers false, so a record that cannot be read counts as the
// user's own and is never removed as a sample.
bool record_is_sample(const Json& record) {
  if (!record.is_object()) return false;
  const Json* provenance = find_member(record.as_object(), "provenance");
  if (provenance == nullptr || !provenance->is_object()) return false;
  auto source = find_string(provenance->as_object(), "source");
  return source && *source == SAMPLE_SOURCE;
}

std::set<std::string> sample_tickers(const platform::Env& env) {
  std::set<std::string> tickers;
  const fs::path directory = records_dir(env);
  if (followed_kind(directory, *env.fs) != EntryKind::directory) return tickers;
  for (const fs::path& path : wheel_files(directory, env)) {
    const Json record = safe_load_json(path, Json(nullptr), boost::json::kind::object, {}, env);
    if (!record_is_sample(record)) continue;
    // The ticker is taken from the record's content, not from the file name; a tagged record
    // without a text ticker adds nothing.
    if (auto ticker = find_string(record.as_object(), "ticker")) tickers.emplace(*ticker);
  }
  return tickers;
}

bool workspace_has_records(const platform::Env& env) {
  const fs::path directory = records_dir(env);
  if (followed_kind(directory, *env.fs) != EntryKind::directory) return false;
  // Names are enough here, so no wheel file is opened, and the journal is read only when there is
  // none.
  if (!wheel_files(directory, env).empty()) return true;
  const Json journal = safe_load_json(journal::journal_path(env), JsonObject{}, boost::json::kind::object, {}, env);
  return journal::journal_lists_trades(journal);
}

fs::path marker_path(const platform::Env& env) { return product_dir(env) / SEED_MARKER; }

Json seed_sample_workspace(std::optional<Date> today, bool force, const platform::Env& env) {
  const Date day = today.value_or(local_today(*env.clock));
  // Comes before any date arithmetic, which needs a valid calendar date.
  if (!day.ok()) throw InvalidValueError(std::string(INVALID_SEED_DAY_MESSAGE));

  const std::set<std::string> samples = sample_tickers(env);
  // Must precede the emptiness check: the sample is itself a wheel record, so in the other order a
  // second run would be refused instead of answering "already present".
  if (samples.count(std::string(SAMPLE_TICKER))) return already_present_report();
  if (!force && workspace_has_records(env)) throw SampleWorkspaceError(std::string(WORKSPACE_NOT_EMPTY_MESSAGE));
  const fs::path path = record_path(SAMPLE_TICKER, env);
  // Outside the `force` condition on purpose: a file here is not a recognised sample, and even a
  // forced seeding must not overwrite it.
  if (followed_kind(path, *env.fs) != EntryKind::none) throw SampleWorkspaceError(std::string(FOREIGN_SAMPLE_RECORD_MESSAGE));

  // Every date is checked with the operations' own rules before anything is
  // written: the first call may lie in the past (as a sale may), its
  // replacement may not (as a roll may not).
  std::string expiry;
  std::string replacement_expiry;
  try {
    // A seed day of 2026-06-01 gives 2026-06-06 for the first call and 2026-07-06 for its
    // replacement. Seeding that day with a clock at 2026-07-07 is refused here, because the
    // replacement would already have expired.
    expiry = validate_expiry(add_days(day, sample::DAYS_TO_EXPIRY), /*allow_past=*/true, *env.clock);
    replacement_expiry =
        validate_expiry(add_days(add_days(day, sample::DAYS_TO_EXPIRY), sample::ROLL_DAYS_ADDED),
                        /*allow_past=*/false, *env.clock);
  } catch (const FinancialValidationError& refusal) {
    throw SampleWorkspaceError(sample_not_written_message(refusal.message()));
  }
  const std::string seeded_on = iso_date(day);

  // Stays outside the try block: if this step throws, there is no record id by which a removal
  // could recognise its file.
  const std::string record_id = write_tagged_empty_record(path, env);
  try {
    // The inner block only rewords a refusal; the outer one then sees the new error like any
    // other, so a refused operation is rolled back too.
    try {
      record_sample_position(expiry, replacement_expiry, env);
    } catch (const FinancialValidationError& refusal) {
      throw SampleWorkspaceError(sample_not_written_message(refusal.message()));
    }
    tag_written_record(path, record_id, env);
    // Inside the try block, so a marker that cannot be written takes the finished record with it,
    // and the next attempt finds neither.
    write_marker(seeded_on, env);
  } catch (...) {
    remove_partial_record(path, record_id, env);
    // Rethrows the same exception with its type intact, which is how callers tell a refusal from a
    // system error.
    throw;
  }

  JsonObject report;
  report["seeded"] = true;
  report["ticker"] = SAMPLE_TICKER;
  report["seeded_on"] = seeded_on;
  return report;
}

std::optional<Json> seed_sample_on_first_launch(const platform::Env& env) {
  // The marker outlives the record, so a user who deletes the sample does not get it back at the
  // next launch. The explicit seeding does not consult the marker.
  if (followed_kind(marker_path(env), *env.fs) != EntryKind::none || workspace_has_records(env)) return std::nullopt;
  try {
    return seed_sample_workspace(std::nullopt, false, env);
  } catch (const SampleWorkspaceError& refusal) {
    sample_log().warning(event_line("sample_seed_skipped", {{"reason", refusal.what()}}));
    return std::nullopt;
  }
}

int run_seed_sample(std::ostream& out, std::ostream& err, bool force, const platform::Env& env) {
  try {
    const Json report = seed_sample_workspace(std::nullopt, force, env);
    JsonWriteOptions one_line;
    // Keeps the order of insertion, as in {"seeded": false, "ticker": "DEMO-CO", "reason":
    // "already present"}. That report also ends with status 0.
    one_line.sort_keys = false;
    one_line.item_separator = ", ";
    one_line.key_separator = ": ";
    out << write_json(report, one_line) << '\n';
    return 0;
  } catch (const SampleWorkspaceError& refusal) {
    // This handler has to stand before the general one: the refusal derives from
    // std::runtime_error and would otherwise be printed with the failure prefix.
    err << refusal.what() << '\n';
  } catch (const std::exception& error) {
    err << SEED_FAILED_PREFIX << error.what() << '\n';
  }
  return 1;
}

}  // namespace marrowkit::sample
