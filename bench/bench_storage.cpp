// The store reader and writer over a folder of wheel-like stores, side by
// side with Boost.JSON's own parse of the same texts.
//
//   python3 bench/generate_wheel_stores.py            (once: bench/out/wheel-stores)
//   build/release/bin/bench_storage [--stores=FOLDER] [benchmark flags]
//
// Every benchmark handles the whole folder per iteration. After the runs it
// prints the ratios that matter: our strict reader against Boost.JSON's parse
// (target at most 1.2), our store writer against our reader (target at most
// 2). bench/python_json_baseline.py times CPython's json module on the same
// folder and compares.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/source_tree.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/storage/json_arena.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; }

namespace {

namespace fs = std::filesystem;
using marrowkit::Json;

struct Corpus {
  fs::path folder;
  std::vector<fs::path> paths;
  std::vector<std::string> texts;
  std::vector<Json> values;
  std::size_t bytes = 0;
};

Corpus& corpus() {
  static Corpus instance;
  return instance;
}

void BM_BoostJsonParse(benchmark::State& state) {
  const Corpus& c = corpus();
  boost::json::parse_options options;
  options.max_depth = 512;
  for (auto _ : state) {
    for (const std::string& text : c.texts) {
      boost::json::error_code ec;
      Json value = boost::json::parse(text, ec, {}, options);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

void BM_StrictRead(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& text : c.texts) {
      auto value = marrowkit::core::parse_json(text);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

// Into one buffer kept across writes, as the save path keeps its own
// (atomic_write_json): what is measured is the writer, not the growth of a
// fresh string for every store.
void BM_StoreWrite(benchmark::State& state) {
  const Corpus& c = corpus();
  std::string text;
  for (auto _ : state) {
    for (const Json& value : c.values) {
      text.clear();
      marrowkit::core::store_text_into(text, value);
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

// From the files (in the page cache): read, check and parse.
void BM_SafeLoadJson(benchmark::State& state) {
  const Corpus& c = corpus();
  const Json fallback = marrowkit::JsonObject{};
  for (auto _ : state) {
    for (const fs::path& path : c.paths) {
      Json value = marrowkit::storage::safe_load_json(path, fallback, boost::json::kind::object, {}, marrowkit::bench::bench_env());
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

// The durable write of every store (render, write, fsync, rename, folder
// fsync) into a scratch folder.
void BM_AtomicWriteJson(benchmark::State& state) {
  const Corpus& c = corpus();
  const fs::path scratch = c.folder.parent_path() / "bench-scratch";
  fs::create_directories(scratch);
  for (auto _ : state) {
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      marrowkit::storage::atomic_write_json(scratch / c.paths[i].filename(), c.values[i], marrowkit::bench::bench_env());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
  fs::remove_all(scratch);
}

BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SafeLoadJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtomicWriteJson)->Unit(benchmark::kMillisecond)->Iterations(2);

bool load_corpus(const fs::path& folder) {
  Corpus& c = corpus();
  c.folder = fs::absolute(folder);
  try {
    for (const fs::path& path : marrowkit::platform::sorted_entries(c.folder, marrowkit::platform::system_file_system()))
      if (path.extension() == ".json") c.paths.push_back(path);
  } catch (const std::system_error&) {
    return false;
  }
  if (c.paths.empty()) return false;
  for (const fs::path& path : c.paths) {
    c.texts.push_back(marrowkit::platform::system_file_system().read_file(path));
    c.bytes += c.texts.back().size();
    auto value = marrowkit::core::parse_json(c.texts.back());
    if (!value) {
      std::fprintf(stderr, "bench_storage: %s is not a readable store\n", path.c_str());
      return false;
    }
    c.values.push_back(std::move(*value));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = marrowkit::platform::source_tree() / "bench" / "out" / "wheel-stores";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--stores=", 0) == 0) {
      folder = arg.substr(9);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (!load_corpus(folder)) {
    std::fprintf(stderr,
                 "bench_storage: no stores in %s; make them with\n  python3 bench/generate_wheel_stores.py %s\n",
                 folder.c_str(), folder.c_str());
    return 1;
  }
  const Corpus& c = corpus();
  std::size_t same = 0;
  for (std::size_t i = 0; i < c.texts.size(); ++i) same += marrowkit::core::store_text(c.values[i]) == c.texts[i];
  std::printf("%zu stores, %.1f MB in %s\n", c.texts.size(), static_cast<double>(c.bytes) / 1e6, c.folder.c_str());
  std::printf("store form rewritten byte for byte as CPython's json.dump wrote it: %zu of %zu\n", same,
              c.texts.size());

  marrowkit::bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  const auto& ms = recorder.millis;
  std::printf("\n");
  marrowkit::bench::print_ratio(ms, "BM_StrictRead", "BM_BoostJsonParse",
                                "strict reader / Boost.JSON parse", 1.2);
  marrowkit::bench::print_ratio(ms, "BM_StoreWrite", "BM_StrictRead", "store writer / strict reader",
                                2.0);
  if (ms.count("BM_StrictRead")) {
    std::printf("strict reader: %.1f ms for %.1f MB (%.0f MB/s)\n", ms.at("BM_StrictRead"),
                static_cast<double>(c.bytes) / 1e6, static_cast<double>(c.bytes) / 1e3 / ms.at("BM_StrictRead"));
  }
  return 0;
}
