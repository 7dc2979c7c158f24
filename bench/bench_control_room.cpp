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
//
// Each round runs the four once, in turn, so that all meet the same machine;
// the medians over the rounds give the ratios (targets: a write at most 0.5×
// the cold pass, the control room at most 0.3×).
//
//   build/release/bin/bench_control_room [--dir=FOLDER] [--rounds=N]

#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/wheel_records.h"
#include "marrowkit/platform/source_tree.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/server.h"
#include "marrowkit/wheel/status.h"

namespace {

namespace fs = std::filesystem;
using namespace marrowkit;
using Steady = std::chrono::steady_clock;

const std::string TOKEN = "bench-session-token-0123456789";

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = marrowkit::source_tree() / "bench" / "out" / "control-room";
  int rounds = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--dir=", 0) == 0) folder = arg.substr(6);
    if (arg.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(arg.c_str() + 9));
  }
  using namespace marrowkit::bench::wheel_records;
  fresh_bench_folder(fs::absolute(folder));
  setenv("QUILLMARROW_SUPPORT_DIR", (fs::absolute(folder) / "support").c_str(), 1);
  unsetenv("QUILLMARROW_REQUEST_LEDGER_PATH");
  const auto files = write_wheel_records(200, 100);
  std::size_t bytes = 0;
  for (const auto& path : files) bytes += fs::file_size(path);
  std::printf("200 records of 100 events, %.1f MB in %s\n", static_cast<double>(bytes) / 1e6, folder.c_str());

  service::ApiServerOptions options;
  options.api_token = TOKEN;
  service::ApiServer server(options, service::api_routers());
  const int port = server.bind();
  server.set_expected_host("127.0.0.1:" + std::to_string(port));
  server.start();

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(600, 0);
  client.set_decompress(false);
  const httplib::Headers auth = {{"Authorization", "Bearer " + TOKEN}};
  httplib::Headers gzip = auth;
  gzip.emplace("Accept-Encoding", "gzip");

  long long key = 0;
  auto write = [&]() -> std::size_t {
    httplib::Headers headers = auth;
    headers.emplace("Idempotency-Key", "bench-write-" + std::to_string(++key));
    auto result = client.Post("/api/portfolio/shares", headers, R"({"ticker":"BX007","shares":1,"basis":10})",
                              "application/json");
    if (!result || result->status != 200) {
      std::fprintf(stderr, "the write failed: %d %s\n", result ? result->status : -1,
                   result ? result->body.substr(0, 300).c_str() : "");
      std::exit(1);
    }
    return result->body.size();
  };
  auto get = [&](const httplib::Headers& headers) -> std::size_t {
    auto result = client.Get("/api/control-room", headers);
    if (!result || result->status != 200) {
      std::fprintf(stderr, "the control room failed\n");
      std::exit(1);
    }
    return result->body.size();
  };

  // Warm: the first reading and the first answer.
  write();
  get(auth);
  std::vector<double> cold, writes, rooms, zipped;
  std::size_t write_bytes = 0, room_bytes = 0, zipped_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    wheel::forget_kept_records();
    auto start = Steady::now();
    {
      auto pass = wheel::one_status_pass();
      auto all = wheel::all_positions_status();
      if (!all) return 1;
    }
    cold.push_back(ms_since(start));
    get(auth);  // kept statuses again, as a running service has them

    start = Steady::now();
    write_bytes = write();
    writes.push_back(ms_since(start));

    start = Steady::now();
    room_bytes = get(auth);
    rooms.push_back(ms_since(start));

    start = Steady::now();
    zipped_bytes = get(gzip);
    zipped.push_back(ms_since(start));
    std::printf("round %d: cold pass %.0f ms, write %.0f ms, control room %.0f ms, gzip %.0f ms\n", round + 1,
                cold.back(), writes.back(), rooms.back(), zipped.back());
  }
  server.stop();

  const double c = median(cold), w = median(writes), r = median(rooms), z = median(zipped);
  std::printf("\nmedians over %d rounds; answers: write %.1f MB, control room %.1f MB (%.1f MB gzip)\n", rounds,
              static_cast<double>(write_bytes) / 1e6, static_cast<double>(room_bytes) / 1e6,
              static_cast<double>(zipped_bytes) / 1e6);
  auto line = [&](const char* label, double value, double target) {
    std::printf("%-44s %6.2f  (%.0f ms / %.0f ms; target at most %.1f: %s)\n", label, value / c, value, c, target,
                value / c <= target ? "met" : "MISSED");
  };
  line("wheel write, to the answer's last byte / cold pass", w, 0.5);
  line("GET /api/control-room / cold pass", r, 0.3);
  line("GET /api/control-room, gzip / cold pass", z, 0.3);
  return 0;
}
