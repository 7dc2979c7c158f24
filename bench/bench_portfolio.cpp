// The portfolio read models over the wheel benchmark's generated records,
// side by side with the all-positions status pass they stand on:
//
//   BM_StatusPass             the all-positions wheel status (lock,
//                             recoveries, load and status of every record)
//   BM_BookExposureMonitor    in one status pass: the current book, its
//                             exposure snapshot and the portfolio monitor
//                             (the targets read, the three starter scenarios
//                             run against the book)
//
//   build/release/bin/bench_portfolio [--dir=FOLDER] [benchmark flags]
//
// The records are the wheel benchmark's (bench/wheel_records.h): 200 tickers,
// 99 wheel steps each with a cycle of 26 steps, so that every position ends
// holding 100 shares with one covered call open. Beside them in FOLDER/product:
// a cached spot for every ticker, a manual mark (with implied volatility) on
// every call, a sector for every ticker, sector targets and a loss
// budget; the scenario library is left as its three starters. After the runs
// it prints the ratio that matters: book, snapshot and monitor together
// against the status pass (target at most 1.3).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/wheel_records.h"
#include "marrowkit/market/quote_cache.h"
#include "marrowkit/market/values.h"
#include "marrowkit/platform/source_tree.h"
#include "marrowkit/portfolio/book.h"
#include "marrowkit/portfolio/classifications.h"
#include "marrowkit/portfolio/monitor.h"
#include "marrowkit/wheel/marks.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; }

namespace {

namespace fs = std::filesystem;
using namespace marrowkit;
using namespace marrowkit::bench::wheel_records;

constexpr int kTickers = 200;
constexpr int kEvents = 99;
constexpr int kCycle = 26;
const char* const kSectors[] = {"Technology", "Financials", "Healthcare", "Consumer", "Energy"};

void prepare(const fs::path& folder) {
  fresh_bench_folder(folder);
  cycle_length = kCycle;
  write_wheel_records(kTickers, kEvents);

  JsonObject entries;
  for (int t = 0; t < kTickers; ++t) {
    const std::string ticker = ticker_name(t);
    entries[ticker] = JsonObject{{"spot", market::provider_value(48.0 + t % 7, market::YAHOO_PROVIDER_NAME,
                                                                 market::OK, utc_now(system_clock()))
                                              .to_json()}};
    portfolio::update_classification(Json(ticker), Json(kSectors[t % 5]), Json("equity"), marrowkit::bench::bench_env());
  }
  market::MarketDataCache(std::nullopt, marrowkit::bench::bench_env()).update(entries);
  portfolio::update_targets(JsonObject{}, JsonObject{{"Technology", "0.3"}, {"Financials", "0.2"},
                                                     {"Healthcare", "0.2"}, {"Consumer", "0.2"}, {"Energy", "0.1"}},
                            "0.05", "25000", marrowkit::bench::bench_env());

  const Json status = wheel::all_status(false, marrowkit::bench::bench_env());
  for (const auto& item : status.as_object()) {
    for (const Json& leg : item.value().at("open_options").as_array()) {
      wheel::ManualMarkInput input;
      input.underlying_price = "49.5";
      input.option_mark = "0.85";
      input.implied_volatility = "0.32";
      input.marked_at = "2025-12-01T15:00:00Z";
      wheel::upsert_manual_mark(std::string(item.key()), std::string(leg.at("id").as_string()), input, marrowkit::bench::bench_env());
    }
  }
}

void BM_StatusPass(benchmark::State& state) {
  for (auto _ : state) {
    Json answer = wheel::all_status(false, marrowkit::bench::bench_env());
    benchmark::DoNotOptimize(answer);
  }
}

void BM_BookExposureMonitor(benchmark::State& state) {
  for (auto _ : state) {
    auto pass = wheel::one_status_pass();
    const Json book = portfolio::build_current_book(std::nullopt, marrowkit::bench::bench_env());
    Json exposure = portfolio::build_exposure_snapshot(book);
    const Json targets = portfolio::read_classifications(marrowkit::bench::bench_env()).at("targets");
    Json monitor = portfolio::build_portfolio_monitor(book, targets, std::nullopt, marrowkit::bench::bench_env());
    benchmark::DoNotOptimize(exposure);
    benchmark::DoNotOptimize(monitor);
  }
}

BENCHMARK(BM_StatusPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BookExposureMonitor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = source_tree() / "bench" / "out" / "portfolio-records";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--dir=", 0) == 0)
      folder = arg.substr(6);
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  prepare(fs::absolute(folder));
  const Json book = portfolio::build_current_book(std::nullopt, marrowkit::bench::bench_env());
  std::printf("%d records of %d events in %s; the book holds %zu positions\n", kTickers, kEvents,
              (fs::absolute(folder) / "data").c_str(), book.at("positions").as_array().size());

  marrowkit::bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  std::printf("\n");
  marrowkit::bench::print_ratio(recorder.millis, "BM_BookExposureMonitor", "BM_StatusPass",
                                "book + exposure + monitor / all-positions status", 1.3);
  return 0;
}
