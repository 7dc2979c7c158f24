#pragma once
// The local service of the benchmarks: the program's own routes on a
// loopback port behind a session token, started on construction and stopped
// on destruction. Header-only: every bench/*.cpp is its own program.
//
//   LocalService service;
//   LoopbackClient client(service.port);
//   client.request("GET", "/api/control-room", service.auth());

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/server.h"

namespace marrowkit::bench {

struct LocalService {
  static constexpr const char* TOKEN = "bench-session-token-0123456789";
  std::unique_ptr<service::ApiServer> server;
  int port = 0;

  LocalService() {
    const auto wiring = std::make_shared<service::Wiring>(marrowkit::bench::bench_env());
    service::ApiServerOptions options;
    options.api_token = TOKEN;
    options.env = service::wiring_env(wiring);
    server = std::make_unique<service::ApiServer>(options, service::api_routers(wiring));
    port = server->bind();
    server->set_expected_host("127.0.0.1:" + std::to_string(port));
    server->start();
  }
  ~LocalService() { server->stop(); }
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // The request header that carries the token.
  static std::vector<std::string> auth() { return {std::string("Authorization: Bearer ") + TOKEN}; }
};

}  // namespace marrowkit::bench
