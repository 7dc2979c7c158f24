// One ticker with a long history (200, 500 and 1,000 events by default),
// measured side by side with the floors of what each step must do:
//
//   mutation        one change through the gate on the ticker (its answer
//                   handed to the drop thread, as the write routes hand it),
//                   against a bare atomic write of the bytes it wrote
//                   (targets: at most 1.3× on 200 events, 1.5× on 1,000)
//   http_write      POST /api/portfolio/shares on the ticker through the
//                   real service on loopback, after one such write before it,
//                   to the last byte of its answer,
//                   against that mutation plus sending an answer of the same
//                   size from a bare handler (target: at most 1.3×)
//   cold_snapshot   GET /api/control-room with nothing kept, through the
//                   service's own wiring (book, exposure, monitor, plans,
//                   findings), against a cold all-positions status pass
//                   (target: at most 1.5×)
//   first_snapshot  the first GET /api/control-room of a freshly started
//                   service, in a fresh process of this program (whose
//                   client has made room for the answer before), against
//                   the same status pass (target: at most 2×)
//
// and prints, per history length, the record's size, the medians, the
// answer's size and the ratios.
//
//   build/release/bin/bench_long_history [--dir=FOLDER] [--events=200,500,1000] [--rounds=N]

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/local_service.h"
#include "bench/loopback_client.h"
#include "bench/bench_support.h"
#include "bench/wheel_records.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/memory_budget.h"
#include "marrowkit/platform/source_tree.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/server.h"
#include "marrowkit/storage/json_arena.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/wheel/store.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; using namespace storage; }

namespace {

namespace fs = std::filesystem;
using namespace marrowkit;
using namespace marrowkit::wheel;
using namespace marrowkit::bench::wheel_records;
using Steady = std::chrono::steady_clock;
using marrowkit::bench::LoopbackClient;

const std::string TICKER = "BX000";

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

using marrowkit::bench::median;

std::size_t ok(std::pair<int, std::size_t> answer, const char* what) {
  if (answer.first != 200) {
    std::fprintf(stderr, "%s answered %d\n", what, answer.first);
    std::exit(1);
  }
  return answer.second;
}

// The change the mutations make: a fee on the record, as a purchase of
// one share would add its own.
Json small_change(const std::string& key) {
  return mutate(TICKER, event_kind::own_shares, [](Json& record) -> Json {
    WheelRecord view(record);
    view.add_decimal("fees_paid", Decimal(1));
    JsonObject details;
    details["fees"] = "1";
    return details;
  }, key, std::nullopt, marrowkit::bench::bench_env());
}

using Service = bench::LocalService;

// A bare handler that sends a body of a given size: the floor of sending an answer.
struct BareSender {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string body;
  BareSender() {
    server.Get("/answer", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BareSender() {
    server.stop();
    thread.join();
  }
};

const std::vector<std::string>& auth() {
  static const std::vector<std::string> headers = Service::auth();
  return headers;
}

// The cold all-positions status pass.
double cold_pass_ms() {
  kept_statuses().clear();
  kept_changes().clear();
  wait_for_drops();
  const auto start = Steady::now();
  {
    auto pass = one_status_pass();
    auto all = all_positions_status(false, marrowkit::bench::bench_env());
    if (!all) std::exit(1);
  }
  return ms_since(start);
}

// In a fresh process: the first control-room snapshot of a service just started.
int first_snapshot_sample(std::size_t answer_bytes) {
  Service service;
  LoopbackClient client(service.port);
  client.make_room(answer_bytes);
  const auto start = Steady::now();
  ok(client.request("GET", "/api/control-room", auth()), "GET /api/control-room");
  std::printf("%f\n", ms_since(start));
  return 0;
}

double run_first_snapshot(const std::string& self, const fs::path& folder, std::size_t answer_bytes) {
  const std::string command = self + " --dir=" + folder.string() + " --sample=first-snapshot --room=" +
                              std::to_string(answer_bytes);
  FILE* pipe = ::popen(command.c_str(), "r");
  double ms = 0;
  if (!pipe || std::fscanf(pipe, "%lf", &ms) != 1) ms = 0;
  if (pipe) ::pclose(pipe);
  return ms;
}

struct Figures {
  int events = 0;
  double record_mb = 0, mutation = 0, bare = 0, http = 0, send = 0, answer_mb = 0, cold_pass = 0,
         cold_snapshot = 0, first_snapshot = 0;
};

Figures measure(int events, const fs::path& folder, const std::string& self, int rounds) {
  fresh_bench_folder(folder);
  setenv("QUILLMARROW_SUPPORT_DIR", (folder / "support").c_str(), 1);
  unsetenv("QUILLMARROW_REQUEST_LEDGER_PATH");
  kept_statuses().clear();
  kept_changes().clear();
  const fs::path path = write_wheel_records(1, events).front();
  Figures f;
  f.events = events;
  f.record_mb = static_cast<double>(fs::file_size(path)) / 1e6;

  long long key = 0;
  std::vector<double> mutations, bares, https, sends, colds, snapshots, firsts;
  Service service;
  LoopbackClient client(service.port);
  BareSender bare_sender;
  LoopbackClient bare_client(bare_sender.port);
  // Warm: the first reading, the first answer. A change here follows the
  // change before it, as in a running service.
  ok(client.request("GET", "/api/control-room", auth()), "GET /api/control-room");
  small_change("bench-warm-" + std::to_string(++key));
  for (int round = 0; round < rounds; ++round) {
    auto start = Steady::now();
    {
      Json answer = small_change("bench-mutation-" + std::to_string(++key));
      benchmark::DoNotOptimize(answer);
      // As the service's write routes hand it over once answered.
      drop_later(std::move(answer));
    }
    mutations.push_back(ms_since(start));
    const std::string written = system_file_system().read_file(path);
    // What the change left to the drop thread is done before the next figure.
    wait_for_drops();
    start = Steady::now();
    atomic_write_bytes(path, written, marrowkit::bench::bench_env());
    bares.push_back(ms_since(start));

    // The service as it runs: the snapshot read once after the change above,
    // and a write through the service before the one measured, as a user's
    // clicks come one after another.
    ok(client.request("GET", "/api/control-room", auth()), "GET /api/control-room");
    const std::string share_body = R"({"ticker":")" + TICKER + R"(","shares":1,"basis":10})";
    std::vector<std::string> headers = auth();
    headers.push_back("Idempotency-Key: bench-write-" + std::to_string(++key));
    ok(client.request("POST", "/api/portfolio/shares", headers, share_body), "POST /api/portfolio/shares");
    headers.back() = "Idempotency-Key: bench-write-" + std::to_string(++key);
    wait_for_drops();
    start = Steady::now();
    const std::size_t answer =
        ok(client.request("POST", "/api/portfolio/shares", headers, share_body), "POST /api/portfolio/shares");
    https.push_back(ms_since(start));
    f.answer_mb = static_cast<double>(answer) / 1e6;
    if (bare_sender.body.size() != answer) bare_sender.body.assign(answer, ' ');
    wait_for_drops();
    start = Steady::now();
    ok(bare_client.request("GET", "/answer", std::vector<std::string>{}), "the bare handler");
    sends.push_back(ms_since(start));
  }
  // The cold figures after the warm ones: each forgets what this process
  // keeps, which would make the next change a first one.
  for (int round = 0; round < rounds; ++round) {
    colds.push_back(cold_pass_ms());
    kept_statuses().clear();
    kept_changes().clear();
    wait_for_drops();
    const auto start = Steady::now();
    const std::size_t snapshot_bytes = ok(client.request("GET", "/api/control-room", auth()), "GET /api/control-room");
    snapshots.push_back(ms_since(start));
    // The fresh process does not share the machine with what this one's
    // snapshot left to its drop thread.
    wait_for_drops();
    firsts.push_back(run_first_snapshot(self, folder, snapshot_bytes));
  }
  f.mutation = median(mutations);
  f.bare = median(bares);
  f.http = median(https);
  f.send = median(sends);
  f.cold_pass = median(colds);
  f.cold_snapshot = median(snapshots);
  f.first_snapshot = median(firsts);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  use_few_heap_arenas();  // as the service's own programs do
  fs::path folder = source_tree() / "bench" / "out" / "long-history";
  std::vector<int> lengths = {200, 500, 1000};
  int rounds = 7;
  std::optional<std::string> sample;
  std::size_t room = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--dir=", 0) == 0) {
      folder = arg.substr(6);
    } else if (arg.rfind("--events=", 0) == 0) {
      lengths.clear();
      std::string list = arg.substr(9);
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        lengths.push_back(std::max(1, std::atoi(list.substr(at, comma - at).c_str())));
        at = comma + 1;
      }
    } else if (arg.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(arg.c_str() + 9));
    } else if (arg.rfind("--room=", 0) == 0) {
      room = static_cast<std::size_t>(std::strtoull(arg.c_str() + 7, nullptr, 10));
    } else if (arg == "--sample=first-snapshot") {
      sample = arg.substr(9);
    }
  }
  folder = fs::absolute(folder);
  if (sample) {
    marrowkit::bench::pin_folders(folder / "data", folder / "product");
    setenv("QUILLMARROW_SUPPORT_DIR", (folder / "support").c_str(), 1);
    unsetenv("QUILLMARROW_REQUEST_LEDGER_PATH");
    setenv("TZ", "UTC", 1);
    return first_snapshot_sample(room);
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  std::vector<Figures> all;
  for (int events : lengths) {
    all.push_back(measure(events, folder, self, rounds));
    const Figures& f = all.back();
    std::printf("\n%d events: record %.1f MB, write answer %.1f MB (medians over %d rounds)\n", f.events, f.record_mb,
                f.answer_mb, rounds);
    marrowkit::bench::print_ratio("mutation / bare atomic write of its bytes", f.mutation, f.bare, f.events <= 200 ? 1.3 : 1.5);
    marrowkit::bench::print_ratio("HTTP write / (mutation + sending its answer)", f.http, f.mutation + f.send, 1.3);
    marrowkit::bench::print_ratio("cold control-room snapshot / cold status pass", f.cold_snapshot, f.cold_pass, 1.5);
    marrowkit::bench::print_ratio("first snapshot after start / cold status pass", f.first_snapshot, f.cold_pass, 2.0);
    std::fflush(stdout);
  }
  std::printf("\n| one ticker | record | one mutation | HTTP write | its answer |\n|---|---|---|---|---|\n");
  for (const Figures& f : all)
    std::printf("| %d events | %.1f MB | %.0f ms | %.0f ms | %.1f MB |\n", f.events, f.record_mb, f.mutation, f.http,
                f.answer_mb);
  return 0;
}
