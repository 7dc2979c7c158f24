// The local service over the benchmark's workspace of long wheel records
// (200 tickers × 100 events, every event with its snapshots), on loopback
// through the real routes, side by side with a cold all-positions status
// pass in the same process:
//
//   BM_ColdStatusPass   kept statuses forgotten, then one all-positions pass
//   BM_WheelWrite       POST /api/portfolio/shares on one ticker, from the
//                       request to the last byte of its answer (the write's
//                       result and a fresh control-room snapshot)
//   BM_ControlRoom      GET /api/control-room, to the last byte
//   BM_ControlRoomGzip  the same asking for gzip (the front end does)
//   cold snapshot       GET /api/control-room with nothing kept, through the
//                       service's own wiring (book, exposure, monitor, plans,
//                       findings; target: at most 1.5× the cold pass)
//
// BM_SideBySide: each round runs the four once, in turn, so that all meet the same machine;
// the medians over the rounds give the ratios (targets: a write at most 0.5×
// the cold pass, the control room at most 0.3×).
//
//   build/release/bin/bench_control_room [--dir=FOLDER] [--rounds=N]

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/local_service.h"
#include "bench/loopback_client.h"
#include "bench/bench_support.h"
#include "bench/wheel_records.h"
#include "marrowkit/platform/source_tree.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/wheel/store.h"

namespace marrowkit { using namespace core; }

namespace {

namespace fs = std::filesystem;
using namespace marrowkit;
using Steady = std::chrono::steady_clock;
using marrowkit::bench::LoopbackClient;


double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

using marrowkit::bench::median;

struct Running {
  LoopbackClient* client = nullptr;
  std::vector<std::string> auth, gzip;
  int rounds = 7;
  double cold = 0, write = 0, room = 0, zipped = 0, cold_room = 0;
  std::size_t write_bytes = 0, room_bytes = 0, zipped_bytes = 0;
};
Running running;

std::size_t request(const char* method, const char* path, const std::vector<std::string>& headers,
                    const std::string& body = {}) {
  const auto [status, length] = running.client->request(method, path, headers, body);
  if (status != 200) {
    std::fprintf(stderr, "%s %s failed: %d %.*s\n", method, path, status, static_cast<int>(std::min<std::size_t>(length, 300)),
                 running.client->body(length).data());
    std::exit(1);
  }
  return length;
}

void BM_SideBySide(benchmark::State& state) {
  long long key = 0;
  auto write = [&] {
    std::vector<std::string> headers = running.auth;
    headers.push_back("Idempotency-Key: bench-write-" + std::to_string(++key));
    return request("POST", "/api/portfolio/shares", headers, R"({"ticker":"BX007","shares":1,"basis":10})");
  };
  for (auto _ : state) {
    write();  // warm: the first reading and the first answer
    request("GET", "/api/control-room", running.auth);
    std::vector<double> cold, writes, rooms, zipped, cold_rooms;
    for (int round = 0; round < running.rounds; ++round) {
      wheel::kept_statuses().clear();
      wheel::kept_changes().clear();
      auto start = Steady::now();
      {
        auto pass = wheel::one_status_pass();
        auto all = wheel::all_positions_status(false, marrowkit::bench::bench_env());
        benchmark::DoNotOptimize(all);
      }
      cold.push_back(ms_since(start));
      wheel::kept_statuses().clear();
      wheel::kept_changes().clear();
      start = Steady::now();
      request("GET", "/api/control-room", running.auth);
      cold_rooms.push_back(ms_since(start));
      // Kept statuses, texts and compressed texts again, as a running service has them.
      request("GET", "/api/control-room", running.auth);
      request("GET", "/api/control-room", running.gzip);

      start = Steady::now();
      running.write_bytes = write();
      writes.push_back(ms_since(start));

      start = Steady::now();
      running.room_bytes = request("GET", "/api/control-room", running.auth);
      rooms.push_back(ms_since(start));

      start = Steady::now();
      running.zipped_bytes = request("GET", "/api/control-room", running.gzip);
      zipped.push_back(ms_since(start));
    }
    running.cold = median(cold);
    running.write = median(writes);
    running.room = median(rooms);
    running.zipped = median(zipped);
    running.cold_room = median(cold_rooms);
  }
  state.counters["cold_pass_ms"] = running.cold;
  state.counters["write_ms"] = running.write;
  state.counters["control_room_ms"] = running.room;
  state.counters["control_room_gzip_ms"] = running.zipped;
  state.counters["cold_control_room_ms"] = running.cold_room;
}

BENCHMARK(BM_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const auto [folder, rounds] =
      bench::initialize_side_by_side(argc, argv, marrowkit::platform::source_tree() / "bench" / "out" / "control-room");
  using namespace marrowkit::bench::wheel_records;
  fresh_bench_folder(folder);
  setenv("QUILLMARROW_SUPPORT_DIR", (folder / "support").c_str(), 1);
  unsetenv("QUILLMARROW_REQUEST_LEDGER_PATH");
  const auto files = write_wheel_records(200, 100);
  std::size_t bytes = 0;
  for (const auto& path : files) bytes += fs::file_size(path);
  std::printf("200 records of 100 events, %.1f MB in %s\n", static_cast<double>(bytes) / 1e6, folder.c_str());

  auto service = std::make_unique<bench::LocalService>();
  LoopbackClient client(service->port);
  running.client = &client;
  running.rounds = rounds;
  running.auth = bench::LocalService::auth();
  running.gzip = running.auth;
  running.gzip.push_back("Accept-Encoding: gzip");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  service.reset();

  const double c = running.cold, w = running.write, r = running.room, z = running.zipped;
  std::printf("\nmedians over %d rounds; answers: write %.1f MB, control room %.1f MB (%.1f MB gzip)\n", rounds,
              static_cast<double>(running.write_bytes) / 1e6,
              static_cast<double>(running.room_bytes) / 1e6, static_cast<double>(running.zipped_bytes) / 1e6);
  auto line = [&](const char* label, double value, double target) {
    std::printf("%-44s %6.2f  (%.0f ms / %.0f ms; target at most %.1f: %s)\n", label, value / c, value, c, target,
                value / c <= target ? "met" : "MISSED");
  };
  line("wheel write, to the answer's last byte / cold pass", w, 0.5);
  line("GET /api/control-room / cold pass", r, 0.3);
  line("GET /api/control-room, gzip / cold pass", z, 0.3);
  line("cold GET /api/control-room / cold pass", running.cold_room, 1.5);
  return 0;
}
