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
// included, so records grow with the number of cycles. The records are made
// in memory with the ledger's own lifecycle steps and event append, so they
// hold what the ledger would write, and each is saved once. After the
// runs it prints the two ratios that matter: all positions against reading
// and parsing (target at most 3), one mutation against a bare atomic write of
// the same record (target at most 2).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "bench/wheel_records.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/platform/source_tree.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/wheel/store.h"

namespace {

namespace fs = std::filesystem;
using namespace marrowkit;
using namespace marrowkit::wheel;
using namespace marrowkit::bench::wheel_records;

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

void generate(const fs::path& folder) {
  Setup& s = setup();
  s.records = fresh_bench_folder(folder);
  s.files = write_wheel_records(kTickers, kEvents);
  for (const fs::path& path : s.files) s.bytes += fs::file_size(path);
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
    Json answer = all_status();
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

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = source_tree() / "bench" / "out" / "wheel-records";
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

  marrowkit::bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  std::printf("\n");
  marrowkit::bench::print_ratio(recorder.millis, "BM_AllPositions", "BM_ReadParse",
                                "all-positions status / reading and parsing", 3.0);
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
