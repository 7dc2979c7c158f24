#pragma once
// The platform seams a component uses, bundled as one value that is handed
// in (as LevelDB hands its Env in through Options::env): the clock and the
// file system. Nothing here is process-wide state; the composition roots
// (the launcher, the command lines, release verification, the service's
// Wiring) start from `system_env()`, and tests hand in their doubles the
// same way.
//
//   platform::ManualClock manual(*platform::parse_timestamp("2026-01-05T09:00:00+00:00"));
//   platform::Env env{.clock = &manual};        // the real file system, a stopped clock
//   wiring->env = env;                          // or: SomeStore store(folder, env);
//
// The pointers never own; whoever builds an Env keeps its seams alive for as
// long as the Env is used. Never null.

#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/fs.h"

namespace marrowkit::platform {

struct Env {
  Clock* clock = &system_clock();
  FileSystem* fs = &system_file_system();
};

// The operating system's seams: the system clock and the real file system.
const Env& system_env();

}  // namespace marrowkit::platform
