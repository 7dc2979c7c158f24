// The wheel status, the control-room snapshot and the mutation gate over a
// generated records directory of 200 tickers with 100 events each, side by
// side with the floors of what they must do.
//
// BM_SideBySide runs, in every round and in turn, so that all meet the same
// machine:
//   read_parse        read and parse every record file (the floor)
//   cpython           CPython's json.load of the same files (a child process
//                     timing itself)
//   cold_pass         the all-positions status with nothing kept: lock,
//                     recoveries, load (with its checks), status of every
//                     record, the answer freed
//   kept_pass         the same with the statuses kept from the last reading
//   cold_snapshot     the control-room snapshot's text with nothing kept
//   snapshot_after_write
//                     the same right after one wheel write (the write itself
//                     not counted)
// and prints the medians and their ratios.
//
// BM_Mutation runs each sample in a fresh process of this program, so that
// no earlier benchmark has shaped its heap: on the same record, one mutation
// through the gate (its answer freed) and one bare atomic write of the
// record; in another fresh process, the first mutation after an
// all-positions pass; and in a third, the floor: the record's parse and its
// serialisation, on fresh memory as the mutations are. Medians over the
// samples.
//
//   build/release/bin/bench_wheel [--dir=FOLDER] [--cycle=EVENTS] [--rounds=N] [benchmark flags]
//
// The records are written under FOLDER/data (default bench/out/wheel-records,
// on the same disk as the source tree), made fresh at every run. Each record
// is a wheel whose cycles complete every EVENTS events (default 24: six puts,
// the last assigned, then calls until one is called away); every event
// carries its two core snapshots, completed cycles and their event ids
// included, so records grow with the number of cycles. The records are made
// in memory with the ledger's own lifecycle steps and event append, so they
// hold what the ledger would write, and each is saved once.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/wheel_records.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/desk/control_room.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/source_tree.h"
#include "marrowkit/service/held_snapshot.h"
#include "marrowkit/storage/json_arena.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/wheel/store.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; }

namespace {

namespace fs = std::filesystem;
using namespace marrowkit;
using namespace marrowkit::wheel;
using namespace marrowkit::bench::wheel_records;
using Steady = std::chrono::steady_clock;

constexpr int kTickers = 200;
constexpr int kEvents = 100;

struct Setup {
  fs::path folder;
  std::vector<fs::path> files;
  std::size_t bytes = 0;
  std::string self;  // this program, for the fresh processes
  int rounds = 5;
  int samples = 9;
};

Setup& setup() {
  static Setup s;
  return s;
}

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

using marrowkit::bench::median;

std::map<std::string, double>& medians() {
  static std::map<std::string, double> m;
  return m;
}

// The own_shares-like change the mutations make: a fee on the record.
Json small_change(std::string_view ticker, const std::string& key) {
  return mutate(ticker, event_kind::own_shares, [](Json& record) -> Json {
    WheelRecord view(record);
    view.add_decimal("fees_paid", Decimal(1));
    JsonObject details;
    details["fees"] = "1";
    return details;
  }, key, std::nullopt, marrowkit::bench::bench_env());
}

// The snapshot's text as the service sends it: pieces of its own and the
// statuses' kept texts.
std::size_t snapshot_text_size() {
  auto pass = one_status_pass();
  const marrowkit::platform::Env& env = marrowkit::bench::bench_env();
  const desk::ControlRoomParts parts = desk::build_control_room_parts(std::nullopt, {}, env);
  TextPieces text;
  service::write_control_room_text(text, parts, env);
  return text.size();
}

double cpython_json_load_ms() {
  std::string command = "/usr/bin/python3 -c 'import json,sys,time\n"
                        "paths=sys.argv[1:]\n"
                        "t=time.perf_counter()\n"
                        "for p in paths:\n"
                        "  with open(p,encoding=\"utf-8\") as f: json.load(f)\n"
                        "print((time.perf_counter()-t)*1e3)'";
  for (const auto& path : setup().files) command += " " + path.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  double ms = 0;
  if (std::fscanf(pipe, "%lf", &ms) != 1) ms = 0;
  ::pclose(pipe);
  return ms;
}

// Nothing kept, and what was let go of taken apart before the next figure,
// so that no figure shares the machine with the drop thread's work.
void forget_all_kept() {
  kept_statuses().clear();
  kept_changes().clear();
  wait_for_drops();
}

void BM_SideBySide(benchmark::State& state) {
  Setup& s = setup();
  std::map<std::string, std::vector<double>> times;
  long long key = 0;
  for (auto _ : state) {
    for (int round = 0; round < s.rounds; ++round) {
      wait_for_drops();
      auto start = Steady::now();
      for (const auto& path : s.files) {
        auto value = parse_json(system_file_system().read_file(path));
        benchmark::DoNotOptimize(value);
      }
      times["read_parse"].push_back(ms_since(start));

      times["cpython"].push_back(cpython_json_load_ms());

      forget_all_kept();
      start = Steady::now();
      {
        auto pass = one_status_pass();
        auto all = all_positions_status(false, marrowkit::bench::bench_env());
        benchmark::DoNotOptimize(all);
      }
      times["cold_pass"].push_back(ms_since(start));

      start = Steady::now();
      {
        auto pass = one_status_pass();
        auto all = all_positions_status(false, marrowkit::bench::bench_env());
        benchmark::DoNotOptimize(all);
      }
      times["kept_pass"].push_back(ms_since(start));

      forget_all_kept();
      start = Steady::now();
      std::size_t size = snapshot_text_size();
      times["cold_snapshot"].push_back(ms_since(start));

      small_change(ticker_name(7), "bench-side-" + std::to_string(++key));
      start = Steady::now();
      size += snapshot_text_size();
      times["snapshot_after_write"].push_back(ms_since(start));
      benchmark::DoNotOptimize(size);
    }
  }
  for (const auto& [name, values] : times) {
    medians()[name] = median(values);
    state.counters[name + "_ms"] = medians()[name];
  }
}

// One sample in this fresh process. A mutation sample prints "mutation bare"
// in ms: one mutation through the gate (its answer freed), then a bare atomic
// write of the record's bytes. A floor sample prints "parse serialise": the
// record parsed and written in the store form, in a fresh process too, so
// that the floor meets fresh memory just as the mutation does.
int mutation_sample(std::string_view kind) {
  const fs::path path = record_path(ticker_name(0), pinned_env());
  const std::string bytes = system_file_system().read_file(path);
  if (kind == "floor") {
    auto start = Steady::now();
    std::optional<Json> parsed = parse_json(bytes);
    const double parse = ms_since(start);
    std::string text;
    start = Steady::now();
    store_text_into(text, *parsed);
    const double serialise = ms_since(start);
    std::printf("%f %f\n", parse, serialise);
    return 0;
  }
  // What any first mutation of a process pays once (the zone, the first
  // locks), on a record of its own.
  small_change("WARMUP", "bench-warmup-" + std::to_string(::getpid()));
  if (kind == "after-pass") {
    auto pass = one_status_pass();
    auto all = all_positions_status(false, marrowkit::bench::bench_env());
    benchmark::DoNotOptimize(all);
  }
  auto start = Steady::now();
  {
    Json answer = small_change(ticker_name(0), "bench-sample-" + std::to_string(::getpid()));
    benchmark::DoNotOptimize(answer);
  }
  const double mutation = ms_since(start);
  start = Steady::now();
  atomic_write_bytes(path, bytes, marrowkit::bench::bench_env());
  const double bare = ms_since(start);
  std::printf("%f %f\n", mutation, bare);
  return 0;
}

// Runs this program as one sample of `kind`; the two figures it prints.
std::optional<std::pair<double, double>> run_sample(const std::string& kind) {
  Setup& s = setup();
  const std::string command = s.self + " --dir=" + s.folder.string() + " --sample=" + kind;
  FILE* pipe = ::popen(command.c_str(), "r");
  double a = 0, b = 0;
  const bool read = pipe && std::fscanf(pipe, "%lf %lf", &a, &b) == 2;
  if (pipe) ::pclose(pipe);
  if (!read) return std::nullopt;
  return std::make_pair(a, b);
}

void BM_Mutation(benchmark::State& state) {
  Setup& s = setup();
  const fs::path path = record_path(ticker_name(0), pinned_env());
  const std::string original = system_file_system().read_file(path);
  std::map<std::string, std::vector<double>> times;
  for (auto _ : state) {
    for (int sample = 0; sample < s.samples; ++sample) {
      const auto floor = run_sample("floor");
      if (!floor) {
        state.SkipWithError("a sample process failed");
        return;
      }
      for (const char* kind : {"quiet", "after-pass"}) {
        atomic_write_bytes(path, original, marrowkit::bench::bench_env());  // the same record every time
        const auto figures = run_sample(kind);
        if (!figures) {
          state.SkipWithError("a sample process failed");
          return;
        }
        const auto [mutation, bare] = *figures;
        const std::string prefix = std::string(kind) == "quiet" ? "quiet_" : "after_pass_";
        times[prefix + "mutation"].push_back(mutation);
        times[prefix + "bare_write"].push_back(bare);
        times[prefix + "parse"].push_back(floor->first);
        times[prefix + "serialise"].push_back(floor->second);
        times[prefix + "overhead"].push_back((mutation - bare) / (floor->first + floor->second));
      }
    }
  }
  atomic_write_bytes(path, original, marrowkit::bench::bench_env());
  fs::remove(record_path("WARMUP", pinned_env()));
  for (const auto& [name, values] : times) {
    medians()[name] = median(values);
    state.counters[name] = medians()[name];
  }
}

BENCHMARK(BM_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Mutation)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = marrowkit::platform::source_tree() / "bench" / "out" / "wheel-records";
  std::optional<std::string> sample;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--dir=", 0) == 0)
      folder = arg.substr(6);
    else if (arg.rfind("--cycle=", 0) == 0)
      cycle_length = std::max(24, std::atoi(arg.c_str() + 8) / 2 * 2);
    else if (arg.rfind("--rounds=", 0) == 0)
      setup().rounds = std::max(1, std::atoi(arg.c_str() + 9));
    else if (arg.rfind("--samples=", 0) == 0)
      setup().samples = std::max(1, std::atoi(arg.c_str() + 10));
    else if (arg == "--sample=quiet" || arg == "--sample=after-pass" || arg == "--sample=floor")
      sample = arg.substr(9);
    else
      args.push_back(argv[i]);
  }
  Setup& s = setup();
  s.folder = fs::absolute(folder);
  s.self = fs::canonical("/proc/self/exe").string();
  if (sample) {
    marrowkit::bench::pin_folders(s.folder / "data", s.folder / "product");
    setenv("TZ", "UTC", 1);
    return mutation_sample(*sample);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  fresh_bench_folder(s.folder);
  s.files = write_wheel_records(kTickers, kEvents);
  for (const fs::path& path : s.files) s.bytes += fs::file_size(path);
  std::printf("%d records of %d events, %.1f MB in %s; the mutated record is %.0f KB\n", kTickers, kEvents,
              static_cast<double>(s.bytes) / 1e6, (s.folder / "data").c_str(),
              static_cast<double>(fs::file_size(s.files.front())) / 1e3);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& m = medians();
  auto at = [&](const char* name) { return m.count(name) ? m.at(name) : 0.0; };
  std::printf("\nmedians over %d rounds and %d samples\n", s.rounds, s.samples);
  marrowkit::bench::print_ratio("all-positions status (nothing kept) / CPython json.load", at("cold_pass"), at("cpython"), 0.4);
  marrowkit::bench::print_ratio("all-positions status (nothing kept) / reading and parsing", at("cold_pass"), at("read_parse"), 2.5);
  marrowkit::bench::print_ratio("all-positions status (statuses kept) / reading and parsing", at("kept_pass"), at("read_parse"), 1.0);
  marrowkit::bench::print_ratio("snapshot right after one wheel write / cold snapshot", at("snapshot_after_write"), at("cold_snapshot"), 0.2);
  marrowkit::bench::print_ratio("cold snapshot / cold all-positions status", at("cold_snapshot"), at("cold_pass"), 1.5);
  if (m.count("quiet_overhead")) {
    std::printf("%-58s %6.2f  (%.2f ms - %.2f ms over %.2f + %.2f ms; target at most 1.0: %s)\n",
                "(mutation - bare write) / (parse + serialise)", at("quiet_overhead"), at("quiet_mutation"),
                at("quiet_bare_write"), at("quiet_parse"), at("quiet_serialise"),
                at("quiet_overhead") <= 1.0 ? "met" : "MISSED");
    marrowkit::bench::print_ratio("first mutation after a status pass / on a quiet heap", at("after_pass_mutation"), at("quiet_mutation"),
          1.5);
  }
  return 0;
}
