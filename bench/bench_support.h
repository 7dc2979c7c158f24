#pragma once
// What the benchmark programs share: the seams of the run over the folders
// it pinned, a console reporter that keeps each benchmark's mean time, and
// the printed ratio of two of them against a target. Header-only: every
// bench/*.cpp is its own program.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "marrowkit/platform/env.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::bench {

// The run's seams: the system's, over the records and product folders last
// pinned (each benchmark program is its own start point).
inline platform::Env& bench_env() {
  static platform::Env env = platform::system_env();
  return env;
}

// Pins the records and product folders: into the run's seams, and into the
// environment for what the run starts.
inline void pin_folders(const std::filesystem::path& records, const std::filesystem::path& product) {
  ::setenv("MARROWKIT_DATA_DIR", records.c_str(), 1);
  ::setenv("QUILLMARROW_PRODUCT_DATA_DIR", product.c_str(), 1);
  bench_env().records_dir = platform::resolve_user_path(records.string());
  bench_env().product_dir = platform::resolve_user_path(product.string());
}

// Console output as usual, keeping each benchmark's mean time per iteration
// (milliseconds, by function name) for the summary.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> millis;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      millis[run.run_name.function_name] = seconds * 1e3;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Prints `label`, the ratio of `a` milliseconds to `b` and whether it meets
// `target`; nothing when `b` was not measured.
inline void print_ratio(const char* label, double a, double b, double target, int width = 58) {
  if (b <= 0) return;
  const double r = a / b;
  std::printf("%-*s %6.2f  (%.1f ms / %.1f ms; target at most %.1f: %s)\n", width, label, r, a, b, target,
              r <= target ? "met" : "MISSED");
}

// Prints `label`, the ratio of a's time to b's and whether it meets `target`;
// nothing when either did not run.
inline void print_ratio(const std::map<std::string, double>& millis, const char* a, const char* b,
                        const char* label, double target) {
  if (!millis.count(a) || !millis.count(b)) return;
  const double r = millis.at(a) / millis.at(b);
  std::printf("%-52s %6.2f  (%.2f ms / %.2f ms; target at most %.1f: %s)\n", label, r,
              millis.at(a), millis.at(b), target, r <= target ? "met" : "MISSED");
}

// The command line of a side-by-side benchmark: --dir=FOLDER and --rounds=N
// are taken out, the rest is handed to Google Benchmark.
struct SideBySideOptions {
  std::filesystem::path folder;
  int rounds = 7;
};
inline SideBySideOptions initialize_side_by_side(int argc, char** argv, std::filesystem::path folder, int rounds = 7) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--dir=", 0) == 0)
      folder = arg.substr(6);
    else if (arg.rfind("--rounds=", 0) == 0)
      rounds = std::max(1, std::atoi(arg.c_str() + 9));
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  return {std::filesystem::absolute(folder), rounds};
}

}  // namespace marrowkit::bench
