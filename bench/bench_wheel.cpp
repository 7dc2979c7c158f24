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

// A wheel in 24 steps (by default), repeated: six puts (five expire, the last is
// assigned), six calls (five expire, the last is called away, completing the
// cycle); 100 events make four cycles and the start of a fifth. A longer
// cycle adds call pairs.
int cycle_length = 24;  // --cycle=N: a longer wheel per cycle (even, at least 24)

std::string_view kind_of_step(int step) {
  const int n = step % cycle_length;
  const int last = cycle_length - 1;
  if (n < 12)
    return n % 2 == 0 ? event_kind::sell_put
                      : (n == 11 ? event_kind::put_assigned : event_kind::expired_otm);
  if (n % 2 == 0) return event_kind::sell_call;
  return n == last ? event_kind::called_away : event_kind::expired_otm;
}

// The terms of every leg of the generated wheel.
const Decimal kStrike = Decimal::parse("47.5");
const Decimal kPremium = Decimal::parse("1.35");
const Decimal kOpeningFees = Decimal::parse("0.65");
constexpr std::int64_t kContracts = 1;
constexpr const char* kExpiry = "2025-12-19";

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(JsonString(*text)) : Json(nullptr);
}

// A sale, as sell_option changes the record: the leg opens in the default
// account, dated `date`.
JsonObject sell(Json& record, std::string_view type, const std::string& date) {
  const std::string account = ensure_account(record, std::nullopt).id();
  WheelRecord(record).set_archived(false);
  NewLeg leg;
  leg.account_id = account;
  leg.type = std::string(type);
  leg.strike = kStrike;
  leg.premium = kPremium;
  leg.contracts = kContracts;
  leg.expiry = kExpiry;
  leg.opening_credit = option_amount(kPremium, kContracts, OPTION_MULTIPLIER);
  leg.opening_fees = kOpeningFees;
  leg.opened_at = Json(JsonString(date));
  leg.provenance = provenance_or(nullptr, MANUAL_SOURCE);
  JsonObject details = sale_details(open_option_leg(record, leg));
  details["policy"] = nullptr;
  details["policy_override_reason"] = nullptr;
  return details;
}

// The only open leg expires worthless, as expired settles it.
JsonObject expire(Json& record) {
  const std::size_t index = select_option(record, std::nullopt);
  const std::string type = OpenOptionLegView(open_leg_at(record, index)).type().value_or("");
  const SettledPart part = settle_option(record, std::nullopt, nullptr);
  JsonObject details;
  details["option_id"] = part.option_id;
  details["account_id"] = part.account_id;
  details["contracts"] = part.contracts;
  details["type"] = type;
  details["settlement"] = EXPIRED_WORTHLESS;
  details["settlement_fees"] = "0";
  details["realized_option_pnl"] = decimal_text(part.net);
  return details;
}

// The open put is assigned on `date`, as assigned records it.
JsonObject assign(Json& record, const std::string& date) {
  const std::size_t index = select_option(record, std::nullopt, "put");
  const AssignmentResult result =
      apply_put_assignment(record, index, nullptr, Decimal(0), Json(JsonString(date)), nullptr);
  JsonObject details;
  details["option_id"] = result.settled.option_id;
  details["account_id"] = result.settled.account_id;
  details["lot_id"] = result.lot_id;
  details["contracts"] = result.settled.contracts;
  details["shares"] = result.shares;
  details["assignment_price"] = decimal_text(result.strike);
  details["assignment_fees"] = "0";
  details["raw_share_cost"] = decimal_text(result.cost);
  details["realized_option_pnl"] = decimal_text(result.settled.net);
  details["assigned_at"] = date;
  details["basis_definition"] = ASSIGNMENT_BASIS_DEFINITION;
  return details;
}

// The open call takes the shares away on `date`, as called_away records it;
// with no shares left the cycle completes.
JsonObject call_away(Json& record, const std::string& date) {
  const std::size_t index = select_option(record, std::nullopt, "call");
  const CallAwayResult result = apply_call_away(record, index, nullptr, Decimal(0), std::nullopt);
  JsonObject details;
  details["option_id"] = result.settled.option_id;
  details["account_id"] = result.settled.account_id;
  details["contracts"] = result.settled.contracts;
  details["shares"] = result.shares;
  details["sale_price"] = decimal_text(result.strike);
  details["sale_fees"] = "0";
  details["raw_cost_removed"] = decimal_text(result.consumed.cost_removed);
  details["realized_option_pnl"] = decimal_text(result.settled.net);
  details["realized_stock_pnl"] = decimal_text(result.stock_pnl);
  details["basis_adjustment_removed"] = decimal_text(result.basis_adjustment_removed);
  details["lot_allocations"] = result.consumed.allocations;
  details["called_at"] = date;
  details["provenance"] =
      provenance_or(nullptr, CALL_ASSIGNMENT_SOURCE, result.settled.option_id);
  details["completed_cycle_id"] = text_or_null(result.completed_cycle_id);
  return details;
}

// One event of the wheel, made in memory the way the gate makes it: the core
// snapshot, the lifecycle step, then the one event with both snapshots.
void wheel_step(Json& record, int step, int day) {
  const std::string_view kind = kind_of_step(step);
  char text[16];
  std::snprintf(text, sizeof text, "2025-%02d-%02d", 1 + (day / 28) % 12, 1 + day % 28);
  const std::string date = text;
  Json before = core_snapshot(record);
  JsonObject details;
  if (kind == event_kind::sell_put)
    details = sell(record, "put", date);
  else if (kind == event_kind::sell_call)
    details = sell(record, "call", date);
  else if (kind == event_kind::put_assigned)
    details = assign(record, date);
  else if (kind == event_kind::called_away)
    details = call_away(record, date);
  else
    details = expire(record);
  make_event(record, kind, std::move(before), std::move(details), "bench-" + std::to_string(day),
             true, date);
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
