/*
 * Keeps the life of analysis runs in one JSON file and their drafts in another, each change being
 * a callback that edits a loaded document under with_store. A run enters as "running" through
 * record_started and later becomes completed, failed, cancelled or discarded; the recording
 * methods find it by request id through run_of and call write.skip() when there is nothing to
 * change. Completion, cancellation and discard open the drafts store inside the runs callback, so
 * run status and drafts are settled under the runs lock. Old runs are folded into an aggregate
 * kept in the same document, which the summaries receive along with the remaining runs.
 */
#include "marrowkit/intelligence/run_store.h"

#include <algorithm>
#include <vector>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/intelligence/accounting.h"
#include "marrowkit/intelligence/errors.h"
#include "marrowkit/intelligence/messages.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/versioned_store.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::intelligence {

namespace {

namespace fs = std::filesystem;

std::string unsupported(std::string_view name) { return replace_placeholder(STORE_UNSUPPORTED_VERSION, "{name}", name); }

// A member that must be a map when present; anything else is damage, set
// aside rather than overwritten.
storage::Shape maps_or_missing(const JsonObject& document, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* value = find_member(document, key);
    // An absent key passes, because map_member creates it later. A key that is present with a JSON
    // null is not an object and counts as damage.
    if (value && !value->is_object()) return storage::Shape::damaged;
  }
  return storage::Shape::ok;
}

// The shape check looks only at "runs" itself, not at the entries in it, so code that reads a run
// must still cope with an entry that is not an object, as run_of and prune_document do.
const storage::StorePolicy& runs_policy() {
  static const storage::StorePolicy policy{
      .version = 1,
      .make_default = [] { return JsonObject{{"schema_version", 1}, {"runs", JsonObject{}}}; },
      .other_version = storage::OtherVersion::quarantine,
      .unsupported_message = unsupported,
      .unsupported_backup_label = STORE_UNSUPPORTED_BACKUP_LABEL,
      .check_shape = [](const JsonObject& d) { return maps_or_missing(d, {"runs"}); }};
  return policy;
}

// One bad map condemns the whole file: {"drafts": {}, "refreshes": []} is damaged even though its
// drafts are well formed.
const storage::StorePolicy& drafts_policy() {
  static const storage::StorePolicy policy{
      .version = 1,
      .make_default =
          [] {
            return JsonObject{{"schema_version", 1}, {"drafts", JsonObject{}}, {"refreshes", JsonObject{}}};
          },
      .other_version = storage::OtherVersion::quarantine,
      .unsupported_message = unsupported,
      .unsupported_backup_label = STORE_UNSUPPORTED_BACKUP_LABEL,
      .check_shape = [](const JsonObject& d) { return maps_or_missing(d, {"drafts", "refreshes"}); }};
  return policy;
}

// Creates the member as an empty map when it is missing, so a call made only for its side effect
// guarantees that the key exists. The reference points into the document and must not be used once
// that member is replaced.
JsonObject& map_member(JsonObject& document, std::string_view key) {
  Json& value = document[key];
  if (!value.is_object()) value = JsonObject{};
  return value.get_object();
}

// A failed or completed run is not stopped, nor is one without a status string.
bool stopped(const JsonObject& run) {
  auto status = find_string(run, "status");
  return status && (*status == "cancelled" || *status == "discarded");
}

// Gives a pointer into the document for editing in place, or nullptr when the id is unknown or its
// entry is not an object.
JsonObject* run_of(JsonObject& document, std::string_view request_id) {
  Json* run = map_member(document, "runs").if_contains(request_id);
  return run && run->is_object() ? &run->get_object() : nullptr;
}

// Counts UTF-8 characters, not bytes, so a cut never splits one. Continuation bytes (10xxxxxx) are
// not counted; the cut falls at the lead byte of the first character too many. With "aéb" and
// count 2, "a" and "é" raise the count to 2, the second byte of "é" is passed over, and "b" at
// byte 3 ends the text as "aé".
std::string cut_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == count) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// Prunes the runs map of the document in place; the number removed.
std::size_t prune_document(JsonObject& document, std::size_t max_runs) {
  JsonObject& runs = map_member(document, "runs");
  // Besides saving work, this keeps the subtraction below from wrapping around, as both sizes are
  // unsigned.
  if (runs.size() <= max_runs) return 0;
  struct Entry {
    std::string started, id;
    Json run;
  };
  std::vector<Entry> entries;
  for (auto& member : runs) {
    std::string started;
    if (member.value().is_object()) {
      // A run without a started_at string keeps the empty text, which sorts before any timestamp,
      // so such runs are folded first.
      if (auto text = find_string(member.value().get_object(), "started_at")) started = *text;
    }
    // The values are moved out, leaving the runs map hollow until it is replaced at the end;
    // nothing may read a run from the document in between.
    entries.push_back({std::move(started), std::string(member.key()), std::move(member.value())});
  }
  // Timestamps are compared as text. Equal start times fall back to the id, which is unique in the
  // map, so the choice of runs to fold is deterministic.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.started, a.id) < std::tie(b.started, b.id); });
  // With 503 runs and a limit of 500, removed is 3: entries 0 to 2 are folded and 3 to 502 are
  // kept.
  const std::size_t removed = entries.size() - max_runs;
  JsonArray pruned;
  for (std::size_t i = 0; i < removed; ++i) pruned.push_back(entries[i].run);
  // The pruned runs go in as a separate argument because the copied document no longer holds their
  // contents. Adding this member may also move the document's storage, so `runs` is not used from
  // here on.
  document["pruned_aggregate"] = fold_runs_into_aggregate(Json(document), pruned);
  JsonObject kept;
  for (std::size_t i = removed; i < entries.size(); ++i) kept[entries[i].id] = std::move(entries[i].run);
  document["runs"] = std::move(kept);
  return removed;
}

// The first outcome of the ticker in a completed run stamped confirmed; false when none.
bool confirm_first_outcome(JsonObject* run, std::string_view ticker, const std::string& confirmed_at) {
  // Accepts null so that callers can pass the result of run_of straight in.
  if (!run) return false;
  auto status = find_string(*run, "status");
  Json* outcomes = run->if_contains("task_outcomes");
  if (!status || *status != "completed" || !outcomes || !outcomes->is_array()) return false;
  for (Json& outcome : outcomes->get_array()) {
    if (!outcome.is_object()) continue;
    auto given = find_string(outcome.get_object(), "ticker");
    // The match is exact. If a ticker occurs twice, the later outcome is never reached; confirming
    // again only renews the time on the first.
    if (!given || *given != ticker) continue;
    outcome.get_object()["quality"] = "operator_confirmed";
    outcome.get_object()["confirmed_at"] = confirmed_at;
    return true;
  }
  return false;
}

// Callers already hold the runs lock, so this must never open the runs store itself.
void remove_drafts(const fs::path& path, std::string_view request_id, const platform::Env& env) {
  storage::with_store(path, drafts_policy(), [&](JsonObject& document) {
    map_member(document, "drafts").erase(request_id);
    map_member(document, "refreshes");
  }, env);
}

}  // namespace

TickerIntelligenceRunStore::TickerIntelligenceRunStore(const platform::Env& env)
    : TickerIntelligenceRunStore(storage::product_dir(env) / "ticker-intelligence", env) {}

TickerIntelligenceRunStore::TickerIntelligenceRunStore(fs::path root, const platform::Env& env)
    : root_(std::move(root)), env_(env) {}

std::string TickerIntelligenceRunStore::now_text() const { return format_audit_timestamp(env_.clock->now()); }

void TickerIntelligenceRunStore::record_started(const JsonObject& request) {
  // Requests without an id share the "pending" entry, so a second one is refused while the first
  // is still running.
  const std::string id(find_string(request, "request_id").value_or("pending"));
  JsonObject run;
  run["request_id"] = id;
  // Some members change name on the way in: "model" becomes requested_model and
  // "include_position_context" becomes position_context_included. Missing ones get the default
  // given here.
  run["tickers"] = copy_or(request, "tickers", JsonArray{});
  run["analysis_provider"] = copy_or(request, "analysis_provider", nullptr);
  run["requested_model"] = copy_or(request, "model", nullptr);
  run["public_web_enabled"] = copy_or(request, "public_web_enabled", false);
  run["web_provider"] = copy_or(request, "web_provider", nullptr);
  run["web_model"] = copy_or(request, "web_model", nullptr);
  run["live_market_data_enabled"] = copy_or(request, "live_market_data_enabled", false);
  run["position_context_included"] = copy_or(request, "include_position_context", false);
  run["status"] = "running";
  run["started_at"] = now_text();
  run["completed_at"] = nullptr;
  run["returned_models"] = JsonArray{};
  run["usage"] = JsonArray{};
  run["error_code"] = nullptr;
  storage::with_store(runs_path(), runs_policy(), [&](JsonObject& document) {
    JsonObject& runs = map_member(document, "runs");
    // The check runs under the same lock as the insertion, so two simultaneous starts with one id
    // cannot both pass.
    if (const JsonObject* earlier = run_of(document, id); earlier && find_string(*earlier, "status") == "running") {
      throw TickerIntelligenceError(RUN_ALREADY_RUNNING);
    }
    runs.erase(id);
    runs[id] = std::move(run);
    // Pruning follows the insertion, so the new run counts towards the limit: with 500 runs
    // already stored under other ids, adding one folds one.
    prune_document(document, MAX_KEPT_RUNS);
  }, env_);
}

bool TickerIntelligenceRunStore::record_completed(std::string_view request_id, const JsonArray& drafts) {
  auto stored = storage::with_store(runs_path(), runs_policy(), [&](JsonObject& document, storage::StoreWrite& write) {
    JsonObject* run = run_of(document, request_id);
    // Checked under the runs lock, which stays held while the drafts are written, so a
    // cancellation cannot slip in between. A failed run passes and can still be completed.
    if (!run || stopped(*run)) {
      write.skip();
      return false;
    }
    // Drafts are stored before the run is touched: if this throws, the run has not been marked
    // completed without its drafts.
    storage::with_store(drafts_path(), drafts_policy(), [&](JsonObject& kept) {
      map_member(kept, "drafts")[request_id] = drafts;
      map_member(kept, "refreshes");
    }, env_);
    // The three arrays run parallel to the drafts, index by index. A draft that is not an object
    // still takes its place, with nulls: for two drafts of which the second is the number 7,
    // returned_models has two elements and the second is null.
    JsonArray models, usage, outcomes;
    for (const Json& draft : drafts) {
      const JsonObject* fields = draft.is_object() ? &draft.get_object() : nullptr;
      static const JsonObject empty;
      if (!fields) fields = &empty;
      models.push_back(copy_or(*fields, "returned_model", nullptr));
      usage.push_back(copy_or(*fields, "usage", nullptr));
      outcomes.emplace_back(JsonObject{{"ticker", copy_or(*fields, "ticker", nullptr)},
                                       {"quality", "unreviewed"},
                                       {"confirmed_at", nullptr},
                                       {"provider_attempt_count", 1},
                                       {"retry_count", 0},
                                       {"paid_tool_spend_usd", nullptr}});
    }
    (*run)["status"] = "completed";
    (*run)["completed_at"] = now_text();
    (*run)["returned_models"] = std::move(models);
    (*run)["usage"] = std::move(usage);
    (*run)["error_code"] = nullptr;
    (*run)["task_outcomes"] = std::move(outcomes);
    return true;
  }, env_);
  return stored.result;
}

std::optional<std::string> TickerIntelligenceRunStore::run_status(std::string_view request_id) {
  // Reads a snapshot; whatever run_of adds to it is not written back.
  storage::LoadedStore loaded = storage::read_store(runs_path(), runs_policy(), env_);
  JsonObject* run = run_of(loaded.document, request_id);
  if (!run) return std::nullopt;
  auto status = find_string(*run, "status");
  if (!status) return std::nullopt;
  // Copied into an owned string, since the loaded document ends with this function.
  return std::string(*status);
}

void TickerIntelligenceRunStore::record_failed(std::string_view request_id, std::string_view error_code) {
  storage::with_store(runs_path(), runs_policy(), [&](JsonObject& document, storage::StoreWrite& write) {
    JsonObject* run = run_of(document, request_id);
    // A worker that reports an error after its run was cancelled leaves the cancellation standing.
    if (!run || stopped(*run)) return write.skip();
    (*run)["status"] = "failed";
    (*run)["completed_at"] = now_text();
    (*run)["error_code"] = cut_chars(error_code, ERROR_CODE_MAX_CHARS);
  }, env_);
}

// Unlike completion and failure, this applies whatever the present status, so even a completed run
// becomes cancelled and loses its drafts.
void TickerIntelligenceRunStore::record_cancelled(std::string_view request_id) {
  storage::with_store(runs_path(), runs_policy(), [&](JsonObject& document, storage::StoreWrite& write) {
    JsonObject* run = run_of(document, request_id);
    if (run) {
      (*run)["status"] = "cancelled";
      (*run)["completed_at"] = now_text();
      (*run)["error_code"] = nullptr;
    } else {
      write.skip();
    }
    // Runs even for an unknown id, since skip() concerns the runs file alone. Holding the runs
    // lock settles the race with completion: if completion came first, its drafts are erased here;
    // if it comes later, it finds the run stopped and stores none.
    remove_drafts(drafts_path(), request_id, env_);
  }, env_);
}

// Differs from cancellation in leaving completed_at and error_code as they were, so a discarded
// run still shows when and how it ended.
void TickerIntelligenceRunStore::discard(std::string_view request_id) {
  storage::with_store(runs_path(), runs_policy(), [&](JsonObject& document, storage::StoreWrite& write) {
    JsonObject* run = run_of(document, request_id);
    if (run) {
      (*run)["status"] = "discarded";
    } else {
      write.skip();
    }
    remove_drafts(drafts_path(), request_id, env_);
  }, env_);
}

void TickerIntelligenceRunStore::save_refresh(std::string_view refresh_id, const Json& comparison) {
  storage::with_store(drafts_path(), drafts_policy(), [&](JsonObject& document) {
    // Makes sure the file has both maps even when a refresh is the first thing saved.
    map_member(document, "drafts");
    map_member(document, "refreshes")[refresh_id] = comparison;
  }, env_);
}

JsonObject TickerIntelligenceRunStore::runs_document() {
  return storage::read_store(runs_path(), runs_policy(), env_).document;
}

// The summary is computed on a snapshot, after the store has been read, so a slow one does not
// hold up writers.
Json TickerIntelligenceRunStore::inference_summary() {
  return summarize_completed_inference_tasks(Json(runs_document()));
}

Json TickerIntelligenceRunStore::task_value_summary() { return summarize_confirmed_task_value(Json(runs_document())); }

void TickerIntelligenceRunStore::record_task_confirmed(std::string_view request_id, std::string_view ticker) {
  storage::with_store(runs_path(), runs_policy(), [&](JsonObject& document, storage::StoreWrite& write) {
    // A run that has been folded into the aggregate is no longer found, so its outcomes can no
    // longer be confirmed.
    if (!confirm_first_outcome(run_of(document, request_id), ticker, now_text())) write.skip();
  }, env_);
}

// A limit of 0 folds every run and leaves an empty map.
std::size_t TickerIntelligenceRunStore::prune(std::size_t max_runs) {
  auto stored = storage::with_store(runs_path(), runs_policy(), [&](JsonObject& document, storage::StoreWrite& write) {
    std::size_t removed = prune_document(document, max_runs);
    if (removed == 0) write.skip();
    return removed;
  }, env_);
  return stored.result;
}

}  // namespace marrowkit::intelligence
