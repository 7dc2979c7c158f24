#pragma once
// The local API server: one HTTP application on a loopback socket, served
// on a thread of its own. Several may run in one process (the phone's LAN
// service and the self-verification reuse it); each keeps its own options.
//
// Every request, static files included, passes in this order:
//   1. the Host check (400 envelope; a request with more than one Host
//      header is refused as well);
//   2. development only: a CORS preflight is answered here (an origin,
//      method or header that is not allowed: 400 envelope);
//   3. the session-token check on /api/ paths but /api/health (401 envelope);
//   4. routing: the first route whose pattern matches the decoded,
//      dot-resolved path and whose method matches; a path no route takes is
//      a static file (GET/HEAD) from the front-end folder, else
//      {"detail": "Not Found"} 404; a path whose routes take other methods
//      is {"detail": "Method Not Allowed"} 405;
//   5. the router's and the route's feature guards (404 feature off);
//   6. the body: refused with 413 (envelope) from its Content-Length before
//      it is read when larger than the route's limit (1 MiB unless the route
//      says otherwise), or as soon as a chunked body passes it; 408 when it
//      does not arrive in time; a request that states no length (neither
//      Content-Length nor Transfer-Encoding) has no body: 411 at once for a
//      route that reads one (router.h), none read for any other; a body a
//      route reads as JSON sent as another media type (text/plain, a form,
//      no Content-Type) is refused unread with 415 (envelope); then query
//      and body validation (422, also for a JSON body that repeats a key);
//   7. the route, under the process-wide request lock;
//   8. the exception mapping (errors.h); anything that escapes even that,
//      the checks included, is the fixed 500.
// Then the request ledger records the final status (request_ledger.h).
// Answers over 1 MB are gzip-compressed when the client accepts gzip.
// Headers are read as the client sent them (connections.h): a header that is
// present with an empty value is seen as present and empty. An answer given
// without the request's body read to its end says "Connection: close", and
// the connection lingers until the client has sent the rest (bounded).
//
// Socket: bound once, on `host` port 0 unless told otherwise, and served
// from that same socket; `port()` gives the bound port. The socket layer
// (connections.h) bounds every wait on a client, so slow or idle clients
// never hold the workers. The server writes
// no log of its own (only "Unhandled API failure" and the ledger's failure
// line, logger quillmarrow.api) and installs no signal handler. `stop()`
// finishes the requests in progress (their answers whole), then closes the
// listener and joins the serving thread.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "marrowkit/platform/seams.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/service/connection_limits.h"
#include "marrowkit/service/router.h"

namespace marrowkit::service {

inline constexpr std::string_view API_TITLE = "quillmarrow Local API";
inline constexpr std::string_view API_DESCRIPTION = "Private local accounting service for the quillmarrow desktop app.";
inline constexpr std::string_view STATIC_MOUNT_NAME = "quillmarrow-dashboard";
inline constexpr std::string_view DEFAULT_ALLOWED_ORIGINS = "http://localhost:5173,http://127.0.0.1:5173";
// Development only: "1" lets a service without a session token answer /api/.
inline constexpr std::string_view ALLOW_TOKENLESS_ENV = "QUILLMARROW_DEV_ALLOW_NO_TOKEN";
inline constexpr std::size_t GZIP_THRESHOLD = 1024 * 1024;

struct ApiServerOptions {
  bool packaged = false;                       // PACKAGED_MODE
  std::optional<std::string> api_token;        // API_TOKEN; nothing: no token configured
  std::optional<std::string> expected_host;    // EXPECTED_HOST; nothing: the loopback-name rule
  bool allow_tokenless = false;                // development switch; ignored when packaged
  std::vector<std::string> allowed_origins;    // development CORS; ignored when packaged
  std::optional<std::filesystem::path> static_dir;  // the front end, mounted when it exists now
  std::string host = "127.0.0.1";
  int port = 0;
  std::size_t threads = 16;  // workers at first (they grow while all are busy)
  ConnectionLimits connections;
  // Whether the loopback Host and token checks run (off only for a service
  // that brings its own checks, such as the phone's).
  bool loopback_checks = true;
  // The seams of the frame's own work (the request ledger's stamps, the
  // front end's files, its own routes' requests), read at each request; the
  // server refuses options without one. A route's requests see their
  // router's (RequestContext::env).
  SharedEnv env = nullptr;
};

// The options the launcher's environment gives, read through `environment`
// (a start point's Env's reader): QUILLMARROW_PACKAGED (exactly "1"),
// QUILLMARROW_API_TOKEN, QUILLMARROW_EXPECTED_HOST,
// QUILLMARROW_ALLOWED_ORIGINS (set but empty: none), QUILLMARROW_STATIC_DIR,
// each with its older twins; QUILLMARROW_DEV_ALLOW_NO_TOKEN ("1", never when packaged).
ApiServerOptions options_from_environment(const platform::EnvironmentReader& environment);

// What the frame's own /api/demo answers (development only); the route is
// registered only when one is given.
using DemoSnapshot = std::function<Json()>;

class ApiServer {
 public:
  // Builds the application: the frame's routes (/api/health, and /api/demo
  // in development when `demo` is given), then the routers in order, then the
  // static front end. std::logic_error when the options carry no Env.
  explicit ApiServer(ApiServerOptions options, std::vector<Router> routers = {}, DemoSnapshot demo = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds the socket (once); answers the bound port. std::runtime_error when
  // it cannot be bound.
  int bind();
  // Binds when not yet bound, then serves on a thread of its own.
  void start();
  // Begins no further request (new connections are answered 503), lets the
  // requests in progress be answered whole and read (up to the connection
  // limits' stop_grace), then closes the listener, joins the thread and
  // closes the shared outbound clients (the shutdown hook). A request still
  // running after the grace keeps this waiting until it ends; callers that
  // must not wait for it bound the call themselves. Idempotent.
  void stop();
  int port() const { return port_; }
  bool running() const;

  // The held security values, read on every request; they may change while
  // the server runs (release verification sets them after building).
  void set_api_token(std::optional<std::string> token);
  void set_expected_host(std::optional<std::string> host);
  bool packaged() const { return options_.packaged; }

  // One request handled in memory exactly as the socket path handles it
  // (benchmarks and tests of the frame's order).
  struct Exchange {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  Answer handle(const Exchange& exchange);

  struct Impl;

 private:
  ApiServerOptions options_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lifecycle_;
  bool stopped_ = false;
};

}  // namespace marrowkit::service
