// The research views over a large ledger (5,000 sources and 500 theses),
// through the real routes on loopback, side by side with the cold
// control-room snapshot of the 200-ticker workspace (200 records of 100
// events) in the same process:
//
//   cold control room  GET /api/control-room with nothing kept
//   inbox              GET /api/research/inbox, to the last byte
//   source page        GET /api/research/sources filtered by asset and status
//
// Each round runs the three once, in turn, so that all meet the same
// machine; the medians over the rounds give the ratios (target: the inbox
// and the filtered page each at most 0.2x the cold control room).
//
//   build/release/bin/bench_research [--dir=FOLDER] [--rounds=N]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/local_service.h"
#include "bench/loopback_client.h"
#include "bench/wheel_records.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/source_tree.h"
#include "marrowkit/research/store.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/wheel/store.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace storage; }

namespace {

namespace fs = std::filesystem;
using namespace marrowkit;
using Steady = std::chrono::steady_clock;
using marrowkit::bench::LoopbackClient;
using marrowkit::bench::median;

// The records and the research ledger are written through the stores first, and only then does the
// service start, so its requests meet a finished workspace. main hands the client, the auth
// headers and the round count to the benchmark body through the global running, and the body
// leaves its medians and answer sizes there for main to print. Service and client share this
// process, which is why clearing the kept statuses here makes the next control-room request a cold
// one.
constexpr int kSources = 5000;
constexpr int kTheses = 500;

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

const char* const kStatuses[] = {"unreviewed", "reviewed", "needs_more_data", "operator_review"};
const char* const kGrades[] = {"strong", "moderate", "weak"};

// Parses one common template, then overwrites the fields that vary with i. The url ends in i
// itself, so no two sources share one.
Json source_fields(int i) {
  Json fields = parse_json_or_throw(R"({"title":"Quarterly letter","publisher":"Publisher","source_type":"other",
    "url":"https://research.example/letters","claim":"Margins hold through the cycle","thesis_delta":"what changed",
    "risk_delta":"what could break","next_action":"read the next filing","corroboration_state":"single_source"})");
  JsonObject& f = fields.as_object();
  f["url"] = "https://research.example/letters/" + std::to_string(i);
  f["evidence_grade"] = kGrades[i % 3];
  f["workflow_status"] = kStatuses[i % 4];
  // Months run from 01 to 12 and need two digits: i = 8 gives 2026-09-15, while i = 9 drops the
  // added zero and gives 2026-10-15.
  f["published_at"] = "2026-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) + "-15T12:00:00Z";
  // The 5,000 sources go round the 200 tickers, 25 to each; source 207 names the same ticker as
  // source 7.
  f["linked_assets"] = JsonArray{Json(bench::wheel_records::ticker_name(i % 200))};
  return fields;
}

// Each thesis gets an asset name of its own, BX000 to BX499, while the caller picks source_ids by
// i % 200. Thesis 207 is therefore about BX207 but links the sources of ticker 7.
Json thesis_fields(int i, const std::vector<std::string>& source_ids) {
  Json fields = parse_json_or_throw(R"({"portfolio_role":"core","current_state":"held","one_sentence_thesis":"Cash flows compound",
    "time_horizon":"3y","drivers":["pricing"],"assumptions":["demand holds"],
    "bull_case":{"summary":"s","trigger":"t","risk":"r"},"base_case":{"summary":"s","trigger":"t","risk":"r"},
    "bear_case":{"summary":"s","trigger":"t","risk":"r"},"risk_gates":["g"],"invalidation_events":["e"],
    "next_evidence":["n"],"decision_state":"operator_review","last_reviewed_at":"2026-11-30T12:00:00Z"})");
  JsonObject& f = fields.as_object();
  // Sixteen bytes hold the two letters, the digits and sign of any int and the closing null.
  char asset[16];
  std::snprintf(asset, sizeof asset, "BX%03d", i);
  f["asset_identity"] = std::string(asset);
  JsonArray ids;
  // Ten of the sources that name the asset's position (BX000 … BX199).
  for (std::size_t k = 0; k < source_ids.size() && k < 10; ++k) ids.push_back(Json(source_ids[k]));
  f["linked_source_ids"] = ids;
  return fields;
}

// Works in two batches because a thesis must name its sources by the ids the store gave them: the
// sources go in, a snapshot is read back for their ids, and then the theses go in. A refused
// record leaves as RecordRefused, which main prints.
void write_research_ledger() {
  // The benchmark is a start point: its folders come from the environment once.
  const platform::Env env = storage::with_folders(marrowkit::bench::bench_env());
  research::ResearchLedgerStore store(storage::product_dir(env), env);
  std::vector<research::ImportOperation> sources;
  for (int i = 0; i < kSources; ++i)
    sources.push_back({"create", "sources", source_fields(i), "row-" + std::to_string(i), "", std::nullopt});
  store.apply_import_batch(sources, "bench-sources", "bench-sources-checksum", "bench-sources-stage");
  // Each asset's source ids, as the ledger assigned them.
  const Json document = store.snapshot();
  // Ids are grouped in the order the snapshot lists them, and thesis_fields takes the first ten of
  // each group.
  std::map<std::string, std::vector<std::string>> by_asset;
  for (const auto& member : document.at("sources").as_object())
    for (const auto& asset : member.value().at("current").at("linked_assets").as_array())
      by_asset[std::string(asset.as_string())].push_back(std::string(member.key()));
  std::vector<research::ImportOperation> theses;
  // The 500 theses share 200 lists: the first 100 tickers serve three theses each (0, 200 and 400
  // for the first), the others two.
  for (int i = 0; i < kTheses; ++i)
    theses.push_back({"create", "theses", thesis_fields(i, by_asset[bench::wheel_records::ticker_name(i % 200)]), "thesis-" + std::to_string(i), "", std::nullopt});
  store.apply_import_batch(theses, "bench-theses", "bench-theses-checksum", "bench-theses-stage");
  std::printf("research ledger: %d sources, %d theses, %.1f MB\n", kSources, kTheses,
              static_cast<double>(fs::file_size(store.ledger_path())) / 1e6);
}

// The client is borrowed from main and must outlive the benchmark run. Times are medians in
// milliseconds; the byte counts are those of the last round.
struct Running {
  LoopbackClient* client = nullptr;
  std::vector<std::string> auth;
  int rounds = 7;
  double cold_room = 0, inbox = 0, page = 0;
  std::size_t inbox_bytes = 0, page_bytes = 0;
};
Running running;

// Ends the process on any status but 200, so that a failed answer never enters a median. The body
// is looked at only on that path; otherwise just its length is returned.
std::size_t request(const char* path) {
  const auto [status, length] = running.client->request("GET", path, running.auth, {});
  if (status != 200) {
    // At most 300 bytes of the answer are printed. The precision also bounds the read, so the body
    // needs no closing null.
    std::fprintf(stderr, "GET %s failed: %d %.*s\n", path, status, static_cast<int>(std::min<std::size_t>(length, 300)),
                 running.client->body(length).data());
    std::exit(1);
  }
  return length;
}

const char* const kInbox = "/api/research/inbox";
const char* const kPage = "/api/research/sources?asset=BX007&status=reviewed";

// The rounds run inside a single iteration, so the time the library reports covers the warm
// requests and every round together. The figures to read are the counters.
void BM_SideBySide(benchmark::State& state) {
  for (auto _ : state) {
    request("/api/control-room");  // warm: the first reading and the first answer
    request(kInbox);
    request(kPage);
    std::vector<double> cold_rooms, inboxes, pages;
    for (int round = 0; round < running.rounds; ++round) {
      // Forgetting happens before the clock starts and only ahead of the control room. The inbox
      // and the page then run with whatever that request has kept again.
      wheel::kept_statuses().clear();
      wheel::kept_changes().clear();
      auto start = Steady::now();
      request("/api/control-room");
      cold_rooms.push_back(ms_since(start));

      start = Steady::now();
      running.inbox_bytes = request(kInbox);
      inboxes.push_back(ms_since(start));

      start = Steady::now();
      running.page_bytes = request(kPage);
      pages.push_back(ms_since(start));
    }
    running.cold_room = median(cold_rooms);
    running.inbox = median(inboxes);
    running.page = median(pages);
  }
  state.counters["cold_control_room_ms"] = running.cold_room;
  state.counters["inbox_ms"] = running.inbox;
  state.counters["source_page_ms"] = running.page;
}

// Without the fixed count the library could repeat the whole body to fill its minimum time, and
// each repeat would overwrite the medians of the one before.
BENCHMARK(BM_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const auto [folder, rounds] =
      bench::initialize_side_by_side(argc, argv, marrowkit::platform::source_tree() / "bench" / "out" / "research");
  using namespace marrowkit::bench::wheel_records;
  fresh_bench_folder(folder);
  // The environment is settled before the stores are used and before the service starts its
  // threads, since setenv must not run beside a getenv in another thread.
  setenv("QUILLMARROW_SUPPORT_DIR", (folder / "support").c_str(), 1);
  unsetenv("QUILLMARROW_REQUEST_LEDGER_PATH");
  write_wheel_records(200, 100);
  try {
    write_research_ledger();
  } catch (const research::RecordRefused& refused) {
    for (const auto& issue : refused.issues()) {
      std::string where;
      // A step is either a name or a number, and both are joined into one path: "sources", 3,
      // "url" prints as /sources/3/url.
      for (const auto& step : issue.location)
        where += "/" + (step.index() == 0 ? std::get<0>(step) : std::to_string(std::get<1>(step)));
      std::fprintf(stderr, "%s: %s\n", where.c_str(), issue.message.c_str());
    }
    return 1;
  }

  auto service = std::make_unique<bench::LocalService>();
  LoopbackClient client(service->port);
  running.client = &client;
  running.rounds = rounds;
  running.auth = bench::LocalService::auth();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The service stops before the figures are printed. The client is still in scope but has no one
  // to talk to, so no request may follow this line.
  service.reset();

  std::printf("\nmedians over %d rounds; answers: inbox %.2f MB, source page %.2f MB\n", rounds,
              static_cast<double>(running.inbox_bytes) / 1e6, static_cast<double>(running.page_bytes) / 1e6);
  bench::print_ratio("GET /api/research/inbox / cold control room", running.inbox, running.cold_room, 0.2);
  bench::print_ratio("filtered source page / cold control room", running.page, running.cold_room, 0.2);
  return 0;
}
