// The local service frame against a bare cpp-httplib handler, side by side
// on loopback: the same small JSON answer, the same client, keep-alive
// connections. The frame adds the Host and token checks, path resolution,
// routing, the request lock and the envelope machinery; the request ledger
// is off, as it is outside verification runs.
//
// Target: the frame costs at most 1.5× the bare handler per request.

#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "marrowkit/service/server.h"

namespace marrowkit { using namespace core; }

namespace {

using namespace marrowkit::service;

// Both servers answer the probe path with the same bytes, so the gap between their times is the
// cost of the frame. main starts the pair, lends it to the benchmark bodies through the servers
// pointer and turns the recorded times into ratios after the runs. The bodies all go through run
// and differ only in port and path.
const std::string TOKEN = "bench-session-token-0123456789";
const std::string BODY = R"({"status":"ok","product":"quillmarrow"})";

struct Servers {
  httplib::Server bare;
  std::thread bare_thread;
  int bare_port = 0;
  std::unique_ptr<ApiServer> frame;
  int frame_port = 0;

  Servers() {
    // httplib keeps a worker on a connection while it stays alive, so eight clients need eight
    // workers at once; sixteen leaves room. The server takes ownership of the pool.
    bare.new_task_queue = [] { return new httplib::ThreadPool(16); };
    bare.set_tcp_nodelay(true);
    bare.Get("/api/probe", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(BODY, "application/json");
    });
    bare_port = bare.bind_to_any_port("127.0.0.1");
    bare_thread = std::thread([this] { bare.listen_after_bind(); });

    const auto seams = std::make_shared<const marrowkit::platform::Env>(marrowkit::bench::bench_env());
    Router router(seams);
    router.add({.method = "GET", .pattern = "/api/probe", .handler = [](RequestContext&) {
                  return Answer::bytes(BODY, "application/json");
                }});
    ApiServerOptions options;
    options.api_token = TOKEN;
    options.env = seams;
    frame = std::make_unique<ApiServer>(options, std::vector<Router>{router});
    frame_port = frame->bind();
    frame->set_expected_host("127.0.0.1:" + std::to_string(frame_port));
    frame->start();
  }

  ~Servers() {
    // Stopping makes listen_after_bind return, without which the join would wait for ever. The
    // thread uses this object, so it has to end before the members go.
    bare.stop();
    bare_thread.join();
    frame->stop();
  }
};

Servers* servers = nullptr;

// Each benchmark thread calls this for itself, so the eight-client runs hold eight separate
// connections. The bare handler gets the token header too, which keeps the requests alike.
void run(benchmark::State& state, int port, const char* path) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  httplib::Headers headers = {{"Authorization", "Bearer " + TOKEN}};
  for (auto _ : state) {
    auto result = client.Get(path, headers);
    if (!result || result->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(result->body.data());
  }
  // One item is one request, so the items rate reads as requests per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_BareHandler(benchmark::State& state) { run(state, servers->bare_port, "/api/probe"); }
void BM_Frame(benchmark::State& state) { run(state, servers->frame_port, "/api/probe"); }
// The router above has no route for this path; the ApiServer answers it itself.
void BM_FrameHealth(benchmark::State& state) { run(state, servers->frame_port, "/api/health"); }
void BM_BareHandler8(benchmark::State& state) { run(state, servers->bare_port, "/api/probe"); }
void BM_Frame8(benchmark::State& state) { run(state, servers->frame_port, "/api/probe"); }

// Wall time is what counts, because the work is done on server threads that the client thread's
// CPU time would not show.
BENCHMARK(BM_BareHandler)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Frame)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FrameHealth)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareHandler8)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Frame8)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // Settings (read by the health check) in a fresh folder.
  std::string folder = (std::filesystem::temp_directory_path() / "marrowkit-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so folder holds the real path
  // afterwards.
  if (!mkdtemp(folder.data())) return 1;
  marrowkit::bench::pin_folders(folder + "/data", folder);
  unsetenv("QUILLMARROW_REQUEST_LEDGER_PATH");

  benchmark::Initialize(&argc, argv);
  int code = 0;
  {
    // The inner block ends both servers before the folder they were given is removed.
    Servers running;
    servers = &running;
    marrowkit::bench::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    const auto& ms = recorder.millis;
    marrowkit::bench::print_ratio(ms, "BM_Frame", "BM_BareHandler", "frame / bare handler, per request", 1.5);
    marrowkit::bench::print_ratio(ms, "BM_Frame8", "BM_BareHandler8", "frame / bare handler, 8 clients", 1.5);
    marrowkit::bench::print_ratio(ms, "BM_FrameHealth", "BM_BareHandler", "health (reads settings) / bare handler",
                                  3.0);
    servers = nullptr;
  }
  std::filesystem::remove_all(folder);
  return code;
}
