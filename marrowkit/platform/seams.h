#pragma once
// The platform seams a component uses, bundled as one value that is handed
// in (as LevelDB hands its Env in through Options::env): the clock, the file
// system, the records and product folders, the outbound HTTP transport, the
// keystore and the environment-variable reader. Nothing here is process-wide
// state; the start points (the desktop program, the standalone service,
// release verification, the command lines, the test host) build one Env
// once, with the folders they resolved, and hand it down; tests hand in their
// doubles and their folders the same way.
//
//   platform::ManualClock manual(*platform::parse_timestamp("2026-01-05T09:00:00+00:00"));
//   platform::Env env{.clock = &manual, .records_dir = folder / "data", .product_dir = folder / "product"};
//   wiring->env = env;                          // or: SomeStore store(folder, env);
//
// The pointers never own; whoever builds an Env keeps its seams alive for as
// long as the Env is used. Never null. The folders are empty only in an Env
// that no start point filled in (`system_env()`): a component that needs a
// folder takes it through storage/directories.h, which refuses an Env
// without it.

#include <filesystem>

#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/platform/fs.h"

namespace marrowkit::platform {

class HttpTransport;  // platform/http_transport.h
class Keystore;       // platform/keystore.h

// The process-wide outbound client (shared_http_transport()).
HttpTransport& system_http_transport();
// This platform's keystore layer (make_keystore(build_platform()) over the
// system's process runner), made once for the process.
Keystore& system_keystore();

struct Env {
  Clock* clock = &system_clock();
  FileSystem* fs = &system_file_system();
  // The records directory (financial ledgers) and the product directory
  // (settings and every other store).
  std::filesystem::path records_dir{};
  std::filesystem::path product_dir{};
  HttpTransport* transport = &system_http_transport();
  Keystore* keystore = &system_keystore();
  const EnvironmentReader* environment = &process_environment();
};

// The operating system's seams: the system clock, the real file system, the
// shared HTTP client, the platform's keystore and the process environment;
// no folders.
const Env& system_env();

}  // namespace marrowkit::platform
