#pragma once
// The launcher's side of the local HTTP service: what it starts, how it
// learns that the service answers, and the session token it guards it with.
//
// The service binds 127.0.0.1 port 0 once, when it is made, and serves that
// very socket (no port is picked and released first, so nothing else can
// take it in between). The session token reaches it in memory only: it is
// never written into the environment that child processes inherit.
//
// make_local_api_service runs the program's local API (service/server.h)
// behind this interface.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "marrowkit/core/errors.h"
#include "marrowkit/service/connection_limits.h"
#include "marrowkit/service/wiring.h"

namespace marrowkit::launcher {

namespace fs = std::filesystem;

inline constexpr std::string_view LOOPBACK_HOST = "127.0.0.1";
inline constexpr std::chrono::milliseconds READY_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds READY_TRY_TIMEOUT{500};
inline constexpr std::chrono::milliseconds READY_PAUSE{100};
// How long a stopping service gives the requests in progress.
inline constexpr std::chrono::milliseconds SERVICE_STOP_GRACE = service::ConnectionLimits{}.stop_grace;
inline constexpr std::string_view SERVICE_NOT_READY_MESSAGE =
    "quillmarrow could not start its private local service. Open the diagnostic log from the Recovery screen or "
    "reinstall the app.";

class ServiceNotReadyError : public std::runtime_error, public KindedError {
 public:
  ServiceNotReadyError(std::string last_error)
      : std::runtime_error(std::string(SERVICE_NOT_READY_MESSAGE)), last_error_(std::move(last_error)) {}
  const char* kind() const noexcept override { return "ServiceNotReadyError"; }
  // What the last try met (a refused connection, a status, a time-out).
  const std::string& last_error() const { return last_error_; }

 private:
  std::string last_error_;
};

struct ServiceConfig {
  std::string token;      // the session token, in memory only
  fs::path static_dir;    // the front-end folder
  bool packaged = false;
  // What the routers take from outside (service/wiring.h), built by the
  // start point; make_local_api_service refuses none (std::logic_error).
  service::WiringPtr wiring = nullptr;
};

class LocalService {
 public:
  virtual ~LocalService() = default;
  // The port bound when the service was made.
  virtual int port() const = 0;
  // Serves until stop(); runs on the thread "quillmarrow-local-api".
  virtual void serve() = 0;
  // Asks serve() to return after the requests in progress (answered whole,
  // at most SERVICE_STOP_GRACE, then the listener closes); the service's
  // shutdown hook runs before serve() returns. Does not wait: the caller
  // joins the thread that runs serve(). Any thread, more than once.
  virtual void stop() = 0;
};

using ServiceFactory = std::function<std::unique_ptr<LocalService>(const ServiceConfig&)>;

// The local API on 127.0.0.1, its socket bound once here; the expected Host
// is 127.0.0.1:<that port>.
std::unique_ptr<LocalService> make_local_api_service(const ServiceConfig& config);

// GET http://127.0.0.1:<port>/api/health (Host exactly 127.0.0.1:<port>, 0.5 s
// per try, 0.1 s apart on `clock`) until it answers 200;
// ServiceNotReadyError when `timeout` passes first on `clock`.
void wait_until_ready(int port, const platform::Clock& clock, std::chrono::milliseconds timeout = READY_TIMEOUT);

// "http://127.0.0.1:<port>/?session=<token>".
std::string window_address(int port, std::string_view token);

}  // namespace marrowkit::launcher
