// The current-state preview of a 5,000-holding broker export against the
// program's own current-state template of the same holdings, side by side:
// a Trading 212 export (one buy per holding, with fees and currencies, netted
// per instrument) and the template text. Both previews run the whole way
// (reading, validation, the record look-ups, the stage written) in a fresh
// temporary workspace. Target: the broker export at most 2x the template.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "bench/bench_support.h"
#include "marrowkit/imports/broker_adapters.h"
#include "marrowkit/imports/preview.h"

namespace marrowkit { using namespace core; }

namespace {

namespace fs = std::filesystem;

constexpr int kHoldings = 5000;

// Tickers of letters only, distinct: A, B, …, AA, AB, …
std::string ticker(int i) {
  std::string out;
  for (int n = i + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

std::string template_text() {
  std::string text = "ticker,shares,raw_basis,share_fees,option_type,strike,premium,contracts,expiry,option_fees\n";
  for (int i = 0; i < kHoldings; ++i) text += ticker(i) + ",100,185.50,1.25,,,,,,0\n";
  return text;
}

std::string trading212_text() {
  std::string text =
      "Action,Time,ISIN,Ticker,Name,No. of shares,Price / share,Currency (Price / share),Exchange rate,Total,"
      "Currency (Total),Currency conversion fee,Currency (Currency conversion fee),ID\n";
  for (int i = 0; i < kHoldings; ++i) {
    const std::string isin = "US" + std::to_string(1000000000 + i);
    text += "Market buy,2025-01-02 10:00:00," + isin + "," + ticker(i) + ",\"Company " + ticker(i) +
            ", Inc.\",100,185.50,USD,1,18550,USD,1.25,USD,id" + std::to_string(i) + "\n";
  }
  return text;
}

void BM_TemplatePreview(benchmark::State& state) {
  const std::string text = template_text();
  for (auto _ : state) benchmark::DoNotOptimize(marrowkit::imports::preview_csv_import(text, "template.csv", nullptr, nullptr, {}, marrowkit::bench::bench_env()));
}

void BM_Trading212Preview(benchmark::State& state) {
  const std::string text = trading212_text();
  for (auto _ : state) benchmark::DoNotOptimize(marrowkit::imports::preview_csv_import(text, "trading212.csv", nullptr, nullptr, {}, marrowkit::bench::bench_env()));
}

BENCHMARK(BM_TemplatePreview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trading212Preview)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = fs::temp_directory_path() / ("bench-imports-" + std::to_string(::getpid()));
  fs::create_directories(root / "data");
  fs::create_directories(root / "product");
  fs::create_directories(root / "support");
  marrowkit::bench::pin_folders(root / "data", root / "product");
  ::setenv("QUILLMARROW_SUPPORT_DIR", (root / "support").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  marrowkit::bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  std::printf("\n");
  marrowkit::bench::print_ratio(recorder.millis, "BM_Trading212Preview", "BM_TemplatePreview",
                                "5,000-holding Trading 212 export / template preview", 2.0);
  fs::remove_all(root);
  return 0;
}
