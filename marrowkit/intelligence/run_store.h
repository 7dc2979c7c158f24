#pragma once
// The run and draft store of Ticker Intelligence: a metadata-only history of
// analysis runs and the drafts they produced, in two files of its folder
// (by default <product data directory>/ticker-intelligence):
//
//   runs.json    {schema_version: 1, runs: {<request id>: run}, pruned_aggregate?}
//   drafts.json  {schema_version: 1, drafts: {<request id>: [draft, ...]}, refreshes: {<refresh id>: comparison}}
//
// A run holds no draft text, evidence or prompt: request_id, tickers,
// analysis_provider, requested_model, public_web_enabled, web_provider,
// web_model, live_market_data_enabled, position_context_included, status
// ("running", "completed", "failed", "cancelled", "discarded"), started_at,
// completed_at, returned_models, usage, error_code and, once completed,
// task_outcomes. Times are UTC ISO text with "+00:00".
//
// Runs beyond the newest 500 (by started_at, then request id) are folded
// into `pruned_aggregate` (accounting.h). A cancelled or discarded run is
// stopped: completion and failure never change it.
//
// Files go through the versioned store (storage/versioned_store.h): a
// missing file reads as the empty document; a damaged one is quarantined
// with a "corrupt_json" recovery issue and read as empty; one of another
// schema_version is backed up, quarantined with an "unsupported_schema"
// recovery issue and read as empty, never overwritten unseen.
//
// Locks: each file its own (storage::FileLock). Order: the runs lock, then
// the drafts lock (completion, cancellation, discard); saving a refresh
// takes the drafts lock alone; nothing takes the runs lock inside the drafts
// lock. Status reads take the runs lock, so a cancellation committed by
// another request is seen. Disk failures reach the caller.
//
//   TickerIntelligenceRunStore store;                 // or store(root) in tests
//   store.record_started(request);                    // validated AnalysisRequest JSON
//   if (store.run_status(id) == "cancelled") ...
//   bool kept = store.record_completed(id, drafts);   // false: stopped meanwhile, drafts not stored
//   Json summary = store.inference_summary();

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/platform/seams.h"
#include "marrowkit/core/json_io.h"

namespace marrowkit::intelligence {

inline constexpr std::size_t MAX_KEPT_RUNS = 500;
inline constexpr std::size_t ERROR_CODE_MAX_CHARS = 80;
inline constexpr std::string_view RUNS_FILE = "runs.json";
inline constexpr std::string_view DRAFTS_FILE = "drafts.json";

class TickerIntelligenceRunStore {
 public:
  // <product data directory>/ticker-intelligence, as the environment says
  // now. `env`'s clock stamps the runs (started, completed, confirmed); both
  // files are read and written through its file system.
  explicit TickerIntelligenceRunStore(const platform::Env& env);
  explicit TickerIntelligenceRunStore(std::filesystem::path root, const platform::Env& env);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path runs_path() const { return root_ / RUNS_FILE; }
  std::filesystem::path drafts_path() const { return root_ / DRAFTS_FILE; }

  // A new running run for the request (replacing a stopped, completed or
  // failed run of the same id), then pruning. An id whose run is still
  // running is refused (TickerIntelligenceError), nothing written: two
  // analyses never share one run, so a cancellation stops only its own.
  void record_started(const JsonObject& request);
  // Stores the drafts and completes the run; false (nothing written) when
  // the run is unknown or stopped.
  bool record_completed(std::string_view request_id, const JsonArray& drafts);
  std::optional<std::string> run_status(std::string_view request_id);
  void record_failed(std::string_view request_id, std::string_view error_code);
  void record_cancelled(std::string_view request_id);
  void discard(std::string_view request_id);
  void save_refresh(std::string_view refresh_id, const Json& comparison);
  Json inference_summary();
  Json task_value_summary();
  // Marks the first outcome of that ticker of a completed run confirmed.
  void record_task_confirmed(std::string_view request_id, std::string_view ticker);
  // Folds the oldest runs beyond `max_runs` into the aggregate; how many.
  std::size_t prune(std::size_t max_runs = MAX_KEPT_RUNS);

  // The runs document as stored (under its lock), for readers of history.
  JsonObject runs_document();

 private:
  std::string now_text() const;

  std::filesystem::path root_;
  platform::Env env_;
};

}  // namespace marrowkit::intelligence
