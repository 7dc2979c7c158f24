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

// A plain HTTP/1.1 client on one kept-alive loopback connection. Each
// answer's bytes are read in large reads into one buffer that every request
// reuses, as a browser's network stack reads them: the time measured is the
// service's, to the last byte, not a client's own small reads or the growing
// of a fresh string for each answer.
class LoopbackClient {
 public:
  explicit LoopbackClient(int port) : port_(port) {}
  ~LoopbackClient() { disconnect(); }

  // Sends one request and reads its whole answer: {status, body bytes}.
  std::pair<int, std::size_t> request(const std::string& method, const std::string& path,
                                      const std::vector<std::string>& headers, const std::string& body) {
    if (fd_ < 0) connect();
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (const auto& header : headers) head += header + "\r\n";
    if (!body.empty()) head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n" + body;
    for (std::size_t sent = 0; sent < head.size();) {
      const ssize_t n = ::send(fd_, head.data() + sent, head.size() - sent, 0);
      if (n <= 0) fail("send");
      sent += static_cast<std::size_t>(n);
    }
    // The head of the answer, and whatever of the body came with it.
    std::string answer_head;
    std::size_t end = std::string::npos;
    char chunk[16384];
    while ((end = answer_head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) fail("recv");
      answer_head.append(chunk, static_cast<std::size_t>(n));
    }
    const int status = std::atoi(answer_head.c_str() + answer_head.find(' ') + 1);
    std::string lowered = answer_head.substr(0, end);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lowered.find("\r\ncontent-length:");
    if (at == std::string::npos) fail("an answer without Content-Length");
    const std::size_t length = std::strtoull(lowered.c_str() + at + 17, nullptr, 10);
    if (buffer_.size() < length) buffer_.resize(length);
    std::size_t have = std::min(length, answer_head.size() - (end + 4));
    std::memcpy(buffer_.data(), answer_head.data() + end + 4, have);
    while (have < length) {
      const ssize_t n = ::recv(fd_, buffer_.data() + have, length - have, 0);
      if (n <= 0) fail("recv");
      have += static_cast<std::size_t>(n);
    }
    // The server ends a kept-alive connection after so many requests.
    if (lowered.find("\r\nconnection: close") != std::string::npos) disconnect();
    return {status, length};
  }
  std::string_view body(std::size_t length) const { return {buffer_.data(), length}; }

 private:
  void connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  }
  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "loopback client: %s failed\n", what);
    std::exit(1);
  }
  int port_;
  int fd_ = -1;
  std::vector<char> buffer_;
};

struct Running {
  LoopbackClient* client = nullptr;
  std::vector<std::string> auth, gzip;
  int rounds = 7;
  double cold = 0, write = 0, room = 0, zipped = 0;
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
    std::vector<double> cold, writes, rooms, zipped;
    for (int round = 0; round < running.rounds; ++round) {
      wheel::forget_kept_records();
      auto start = Steady::now();
      {
        auto pass = wheel::one_status_pass();
        auto all = wheel::all_positions_status();
        benchmark::DoNotOptimize(all);
      }
      cold.push_back(ms_since(start));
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
  }
  state.counters["cold_pass_ms"] = running.cold;
  state.counters["write_ms"] = running.write;
  state.counters["control_room_ms"] = running.room;
  state.counters["control_room_gzip_ms"] = running.zipped;
}

BENCHMARK(BM_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = marrowkit::source_tree() / "bench" / "out" / "control-room";
  int rounds = 7;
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

  LoopbackClient client(port);
  running.client = &client;
  running.rounds = rounds;
  running.auth = {"Authorization: Bearer " + TOKEN};
  running.gzip = running.auth;
  running.gzip.push_back("Accept-Encoding: gzip");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  server.stop();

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
  return 0;
}
