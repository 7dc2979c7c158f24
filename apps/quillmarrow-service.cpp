// quillmarrow-service: the local API alone, for development. Starts the
// service on 127.0.0.1 (a free port chosen by the system), prints its port
// and session token, and serves until interrupted (Ctrl-C or SIGTERM);
// then the requests in progress are answered whole before it ends. Its directories are resolved and pinned exactly as the launcher's are
// (QUILLMARROW_SUPPORT_DIR and the rest, launcher/directories.h); switches
// come from the environment as for the launcher; QUILLMARROW_API_TOKEN is
// used when set, else a fresh token is made. Before it serves, it runs the
// records' start-up (interrupted restores and imports recovered) as every
// start of the service does.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <thread>

#include "marrowkit/launcher/directories.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/platform/memory_budget.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/security.h"
#include "marrowkit/service/server.h"

int main() {
  using namespace marrowkit::service;
  marrowkit::platform::use_few_heap_arenas();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The seams of the run: the system's, over the folders resolved here.
  marrowkit::platform::Env env = marrowkit::platform::system_env();
  try {
    const auto directories = marrowkit::launcher::configure_state_directories(env);
    env.records_dir = directories.records;
    env.product_dir = directories.product;
    marrowkit::launcher::recover_records_at_start(directories, marrowkit::platform::Logger(), env);
  } catch (const std::exception& error) {
    std::cerr << "quillmarrow-service: " << error.what() << std::endl;
    return 1;
  }

  ApiServerOptions options = options_from_environment(*env.environment);
  if (!options.api_token || options.api_token->empty()) options.api_token = new_session_token();
  std::string token = *options.api_token;
  marrowkit::platform::register_secret(token);
  // The composition root of the standalone service: the default wiring over
  // the system's seams.
  auto wiring = std::make_shared<marrowkit::service::Wiring>(env);
  options.env = marrowkit::service::wiring_env(wiring);
  ApiServer server(options, api_routers(wiring));
  int port = server.bind();
  if (!options.expected_host) server.set_expected_host("127.0.0.1:" + std::to_string(port));
  server.start();
  std::cout << "port " << port << "\ntoken " << token << "\nhttp://127.0.0.1:" << port << "/?session=" << token
            << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  // The requests in progress are answered whole before the listener closes;
  // one that runs on past the grace is not waited for without end.
  std::promise<void> stopped;
  std::future<void> done = stopped.get_future();
  std::thread stopper([&] {
    server.stop();
    stopped.set_value();
  });
  if (done.wait_for(options.connections.stop_grace + std::chrono::seconds(5)) != std::future_status::ready) {
    std::cerr << "quillmarrow-service: a request was still running; stopping without its answer" << std::endl;
    std::_Exit(1);
  }
  stopper.join();
  return 0;
}
