/*
 * Runs the local API behind the LocalService interface and lets the launcher wait for its first
 * good answer. Making the service binds its socket, so port() is known before serve() starts the
 * server; serve() then blocks on stopped_, and stop() only sets that signal. wait_until_ready()
 * polls the health route from the caller's thread while serve() runs on another.
 */
#include "marrowkit/launcher/local_service.h"

#include <httplib.h>

#include <stdexcept>

#include "marrowkit/launcher/threads.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/server.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; }

namespace marrowkit::launcher {

// The token is joined as it is, without percent-encoding, so it must consist of characters a query
// string may carry.
std::string window_address(int port, std::string_view token) {
  return "http://" + std::string(LOOPBACK_HOST) + ":" + std::to_string(port) + "/?session=" + std::string(token);
}

namespace {

// The API server serves on a thread of its own; serve() holds the
// launcher's service thread until stop() asks it to end, and then stops the
// server there (requests in progress answered, the shutdown hook run), so
// that the launcher's join of that thread bounds the wait.
class LocalApiService : public LocalService {
 public:
  // Delegates so that wiring_of() throws on missing wiring before a server is built or a socket
  // bound.
  explicit LocalApiService(const ServiceConfig& config) : LocalApiService(config, wiring_of(config)) {}
  LocalApiService(const ServiceConfig& config, const service::WiringPtr& wiring)
      : server_(options(config, wiring), service::api_routers(wiring)) {
    // Port 0 in the options lets the system choose a free port, so the expected host can be set
    // only after bind() has answered with the real number.
    port_ = server_.bind();
    server_.set_expected_host(std::string(LOOPBACK_HOST) + ":" + std::to_string(port_));
  }
  ~LocalApiService() override { stop(); }

  int port() const override { return port_; }
  void serve() override {
    server_.start();
    // The 24 hours are no limit: a wait that runs out is simply begun again, and only the signal
    // ends the loop.
    while (!stopped_.wait_for(std::chrono::hours(24))) {
    }
    server_.stop();
  }
  void stop() override { stopped_.set(); }

 private:
  static service::WiringPtr wiring_of(const ServiceConfig& config) {
    if (!config.wiring) throw std::logic_error("The local service is made without its wiring.");
    return config.wiring;
  }

  // The frame stamps its request ledger with the wiring's clock.
  static service::ApiServerOptions options(const ServiceConfig& config, const service::WiringPtr& wiring) {
    service::ApiServerOptions options;
    options.env = service::wiring_env(wiring);
    options.packaged = config.packaged;
    options.api_token = config.token;
    options.static_dir = config.static_dir;
    options.host = std::string(LOOPBACK_HOST);
    options.port = 0;
    return options;
  }

  service::ApiServer server_;
  int port_ = 0;
  StopSignal stopped_;
};

}  // namespace

std::unique_ptr<LocalService> make_local_api_service(const ServiceConfig& config) {
  return std::make_unique<LocalApiService>(config);
}

// The deadline is checked between tries, so the last try may end after it. With a zero timeout no
// request is sent and the error carries "no answer".
void wait_until_ready(int port, const platform::Clock& clock, std::chrono::milliseconds timeout) {
  const auto deadline = clock.monotonic() + timeout;
  std::string last_error = "no answer";
  // The client takes whole seconds and microseconds separately: 500 ms becomes 0 s and 500000 µs.
  const auto try_seconds = READY_TRY_TIMEOUT.count() / 1000;
  const auto try_micros = (READY_TRY_TIMEOUT.count() % 1000) * 1000;
  while (clock.monotonic() < deadline) {
    httplib::Client client(std::string(LOOPBACK_HOST), port);
    client.set_connection_timeout(try_seconds, try_micros);
    client.set_read_timeout(try_seconds, try_micros);
    client.set_write_timeout(try_seconds, try_micros);
    client.set_keep_alive(false);
    httplib::Headers headers{{"Host", std::string(LOOPBACK_HOST) + ":" + std::to_string(port)}};
    auto result = client.Get("/api/health", headers);
    if (result && result->status == 200) return;
    // No response at all gives the transport error; a response other than 200 gives its status.
    // The last one goes into the exception.
    last_error = result ? "status " + std::to_string(result->status) : httplib::to_string(result.error());
    clock.sleep_for(READY_PAUSE);
  }
  throw ServiceNotReadyError(last_error);
}

}  // namespace marrowkit::launcher
