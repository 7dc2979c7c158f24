// The wheel status and the mutation gate over a generated records directory
// of 200 tickers with 100 events each, side by side with the floor of what
// they must do:
//
//   BM_ReadParse          read and parse every record file (the floor)
//   BM_AllPositions       the all-positions status: lock, recoveries, load
//                         (with its checks), status of every record
//   BM_MutationAndBareWrite
//                         in each iteration, side by side on the same record:
//                         one mutation through the gate (locks, load, change,
//                         event, atomic write with fsync, status of the
//                         position) and one bare atomic write of the record
//                         (temporary file, fsync, rename, directory fsync)
//
//   build/release/bin/bench_wheel [--dir=FOLDER] [--cycle=EVENTS] [benchmark flags]
//
// The records are written under FOLDER/data (default bench/out/wheel-records,
// on the same disk as the source tree), made fresh at every run. Each record
// is a wheel whose cycles complete every EVENTS events (default 24: six puts,
// the last assigned, then calls until one is called away); every event
// carries its two core snapshots, completed cycles and their event ids
// included, so records grow with the number of cycles. After the
// runs it prints the two ratios that matter: all positions against reading
// and parsing (target at most 3), one mutation against a bare atomic write of
// the same record (target at most 2).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "marrowkit/fs.h"
#include "marrowkit/json_io.h"
#include "marrowkit/storage.h"
#include "marrowkit/tools/wheel_basis.h"
#include "marrowkit/tools/wheel_gate.h"
#include "marrowkit/tools/wheel_record.h"
#include "marrowkit/tools/wheel_status.h"
#include "marrowkit/tools/wheel_store.h"

namespace {

namespace fs = std::filesystem;
using namespace marrowkit;
using namespace marrowkit::tools;

constexpr int kTickers = 200;
constexpr int kEvents = 100;

struct Setup {
  fs::path records;
  std::vector<fs::path> files;
  std::size_t bytes = 0;
  fs::path mutated;             // the record the mutation benchmarks use
  std::string mutated_bytes;    // its bytes as generated
  long long next_key = 0;
};

Setup& setup() {
  static Setup s;
  return s;
}

std::string ticker_name(int i) {
  char name[8];
  std::snprintf(name, sizeof name, "BX%03d", i);
  return name;
}

JsonObject provenance_manual() {
  JsonObject p;
  p["source"] = "manual";
  return p;
}

// A wheel in 24 steps (by default), repeated: six puts (five expire, the last is
// assigned), six calls (five expire, the last is called away, completing the
// cycle); 100 events make four cycles and the start of a fifth. A longer
// cycle adds call pairs.
int cycle_length = 24;  // --cycle=N: a longer wheel per cycle (even, at least 24)

const char* kind_of_step(int step) {
  const int n = step % cycle_length;
  const int last = cycle_length - 1;
  if (n < 12) return n % 2 == 0 ? "sell_put" : (n == 11 ? "put_assigned" : "expired_otm");
  if (n % 2 == 0) return "sell_call";
  return n == last ? "called_away" : "expired_otm";
}

void wheel_step(Json& record, int step, int day) {
  const std::string kind = kind_of_step(step);
  char date[16];
  std::snprintf(date, sizeof date, "2025-%02d-%02d", 1 + (day / 28) % 12, 1 + day % 28);
  Json before = core_snapshot(record);
  ensure_cycle(record);
  JsonObject details;
  WheelRecord view(record);
  Json& cycle = record.as_object()["current_cycle"];
  if (kind == "sell_put" || kind == "sell_call") {
    JsonObject leg;
    const std::string id = new_uuid();
    leg["id"] = id;
    leg["account_id"] = "default";
    leg["leg_group_id"] = nullptr;
    leg["instrument"] = "option";
    leg["multiplier"] = 100;
    leg["type"] = kind == "sell_put" ? "put" : "call";
    leg["strike"] = "47.5";
    leg["premium"] = "1.35";
    leg["contracts"] = 1;
    leg["original_contracts"] = 1;
    leg["expiry"] = "2025-12-19";
    leg["opening_credit"] = "135";
    leg["opening_fees"] = "0.65";
    leg["opened_at"] = date;
    leg["provenance"] = provenance_manual();
    view.open_options().emplace_back(std::move(leg));
    view.add_decimal("gross_premium_collected", Decimal(135));
    view.add_decimal("fees_paid", Decimal::parse("0.65"));
    details["option_id"] = id;
    details["account_id"] = "default";
    details["type"] = kind == "sell_put" ? "put" : "call";
    details["strike"] = "47.5";
    details["premium"] = "1.35";
    details["contracts"] = 1;
    details["expiry"] = "2025-12-19";
    details["gross_credit"] = "135";
    details["fees"] = "0.65";
    details["opened_at"] = date;
    details["provenance"] = provenance_manual();
    details["policy"] = nullptr;
    details["policy_override_reason"] = nullptr;
  } else {
    JsonArray& legs = view.open_options();
    const std::string option_id(legs.back().at("id").as_string());
    legs.pop_back();
    view.add_decimal("realized_option_pnl", Decimal::parse("134.35"));
    WheelCycle(cycle).add_decimal("realized_option_pnl", Decimal::parse("134.35"));
    const bool holds = view.shares() > 0;
    add_account(cycle, "default", holds ? ADJUSTMENT : UNALLOCATED, Decimal::parse("134.35"));
    details["option_id"] = option_id;
    details["account_id"] = "default";
    details["contracts"] = 1;
    details["realized_option_pnl"] = "134.35";
    if (kind == "put_assigned") {
      JsonObject lot;
      const std::string lot_id = new_uuid();
      lot["id"] = lot_id;
      lot["account_id"] = "default";
      lot["instrument"] = "stock";
      lot["multiplier"] = 1;
      lot["quantity"] = 100;
      lot["original_quantity"] = 100;
      lot["cost_total"] = "4750";
      lot["fees"] = "0";
      lot["acquired_at"] = date;
      JsonObject p;
      p["source"] = "put-assignment";
      p["option_id"] = option_id;
      lot["provenance"] = std::move(p);
      view.share_lots().emplace_back(std::move(lot));
      allocate_unassigned_premium(record);
      details["lot_id"] = lot_id;
      details["shares"] = 100;
      details["assignment_price"] = "47.5";
    } else if (kind == "called_away") {
      WheelRecord again(record);
      again.share_lots().clear();
      Json finished = record.as_object()["current_cycle"];
      JsonObject& done = finished.as_object();
      done["completed_at"] = utc_now();
      done.erase("by_account");
      done.erase("by_account_as_of");
      details["completed_cycle_id"] = done.at("id");
      again.completed_cycles().push_back(std::move(finished));
      record.as_object()["current_cycle"] = new_cycle();
      details["shares"] = 100;
      details["sale_price"] = "47.5";
    } else {
      details["settlement"] = "expired_worthless";
    }
  }
  sync_compatibility(record);
  make_event(record, kind, std::move(before), std::move(details), "bench-" + std::to_string(day),
             true, std::string(date));
}

void generate(const fs::path& folder) {
  Setup& s = setup();
  std::error_code ec;
  fs::remove_all(folder, ec);
  s.records = folder / "data";
  fs::create_directories(s.records);
  fs::create_directories(folder / "product");
  setenv("MARROWKIT_DATA_DIR", s.records.c_str(), 1);
  setenv("QUILLMARROW_PRODUCT_DATA_DIR", (folder / "product").c_str(), 1);
  setenv("TZ", "UTC", 1);
  for (int t = 0; t < kTickers; ++t) {
    const std::string ticker = ticker_name(t);
    const fs::path path = record_path(ticker);
    auto lock = state_lock(s.records);
    auto record_lock = file_lock(path);
    Json record = new_record(ticker);
    for (int e = 0; e < kEvents; ++e) wheel_step(record, e, e);
    save_unlocked(record, path);
    s.files.push_back(path);
    s.bytes += fs::file_size(path);
  }
  s.mutated = s.files.front();
  s.mutated_bytes = file_system().read_file(s.mutated);
}

void BM_ReadParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& path : setup().files) {
      auto value = parse_json(file_system().read_file(path));
      benchmark::DoNotOptimize(value);
    }
  }
}

void BM_AllPositions(benchmark::State& state) {
  for (auto _ : state) {
    Json answer = status();
    benchmark::DoNotOptimize(answer);
  }
}

// The mutation and the bare write of the same record, paired in every
// iteration so that both meet the same disk (fsync latency wanders with what
// else the machine writes). Each iteration starts from the generated record.
struct Paired {
  double mutation_ms = 0;
  double bare_ms = 0;
  long long iterations = 0;
};
Paired& paired() {
  static Paired p;
  return p;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

void BM_MutationAndBareWrite(benchmark::State& state) {
  Setup& s = setup();
  const std::string ticker = ticker_name(0);
  Paired& p = paired();
  for (auto _ : state) {
    atomic_write_bytes(s.mutated, s.mutated_bytes);  // the same starting record every time
    const std::string key = "bench-mutation-" + std::to_string(s.next_key++);

    auto start = std::chrono::steady_clock::now();
    Json answer = mutate(ticker, event_kind::own_shares, [](Json& record) -> Json {
      WheelRecord view(record);
      view.add_decimal("fees_paid", Decimal(1));
      JsonObject details;
      details["fees"] = "1";
      return details;
    }, key);
    benchmark::DoNotOptimize(answer);
    const double mutation = elapsed_ms(start);

    start = std::chrono::steady_clock::now();
    atomic_write_bytes(s.mutated, s.mutated_bytes);
    const double bare = elapsed_ms(start);

    p.mutation_ms += mutation;
    p.bare_ms += bare;
    ++p.iterations;
    state.SetIterationTime(mutation / 1e3);
  }
  state.counters["mutation_ms"] = p.mutation_ms / static_cast<double>(p.iterations);
  state.counters["bare_write_ms"] = p.bare_ms / static_cast<double>(p.iterations);
}

BENCHMARK(BM_ReadParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllPositions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutationAndBareWrite)->Unit(benchmark::kMillisecond)->UseManualTime();

class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> millis;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      millis[run.run_name.function_name] =
          run.real_accumulated_time / static_cast<double>(run.iterations) * 1e3;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = fs::path(MARROWKIT_SOURCE_DIR) / "bench" / "out" / "wheel-records";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--dir=", 0) == 0)
      folder = arg.substr(6);
    else if (arg.rfind("--cycle=", 0) == 0)
      cycle_length = std::max(24, std::atoi(arg.c_str() + 8) / 2 * 2);
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  generate(fs::absolute(folder));
  const Setup& s = setup();
  std::printf("%d records of %d events, %.1f MB in %s; the mutated record is %.0f KB\n", kTickers,
              kEvents, static_cast<double>(s.bytes) / 1e6, s.records.c_str(),
              static_cast<double>(s.mutated_bytes.size()) / 1e3);

  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  const auto& ms = recorder.millis;
  const auto ratio = [&](const char* a, const char* b, const char* label, double target) {
    if (!ms.count(a) || !ms.count(b)) return;
    const double r = ms.at(a) / ms.at(b);
    std::printf("%-52s %6.2f  (%.2f ms / %.2f ms; target at most %.1f: %s)\n", label, r, ms.at(a),
                ms.at(b), target, r <= target ? "met" : "MISSED");
  };
  std::printf("\n");
  ratio("BM_AllPositions", "BM_ReadParse", "all-positions status / reading and parsing", 3.0);
  const Paired& p = paired();
  if (p.iterations > 0) {
    const double mutation = p.mutation_ms / static_cast<double>(p.iterations);
    const double bare = p.bare_ms / static_cast<double>(p.iterations);
    const double r = mutation / bare;
    std::printf("%-52s %6.2f  (%.2f ms / %.2f ms over %lld pairs; target at most 2.0: %s)\n",
                "one mutation / bare atomic write of the record", r, mutation, bare, p.iterations,
                r <= 2.0 ? "met" : "MISSED");
  }
  return 0;
}
