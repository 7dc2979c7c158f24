#pragma once
// The process runner: starts an operating-system tool with an argument
// vector (never through a shell), feeds it a text on standard input, waits at
// most a time-out and answers its exit status with the captured standard
// output and error.
//
// Programs are looked up on PATH as the process sees it at the call, so a
// test can put a stand-in executable first on PATH. Secrets belong on
// standard input, never in the arguments (other users of the machine can
// read a process's arguments).
//
// A component that starts tools is handed its runner (a constructor or
// options member); the composition roots hand in system_process_runner()
// when nothing else is given, and tests hand in a recorder of their own
// (tests/support/recording_process_runner.h). Writes no file; takes no lock;
// keeps nothing between calls.
//
//   Component component({.runner = &system_process_runner()});   // at a composition root

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace marrowkit::platform {

struct ProcessRequest {
  std::vector<std::string> argv;            // argv[0] is the program, looked up on PATH
  std::optional<std::string> stdin_text;    // nothing: standard input is empty
  std::chrono::milliseconds timeout{30000};
  // Windows process-creation flags (134217728 starts the program without a
  // console window). Carried to the runner; the POSIX runner has no use
  // for them.
  unsigned long creation_flags = 0;
};

inline constexpr unsigned long CREATE_NO_CONSOLE_WINDOW = 134217728;

struct ProcessResult {
  int exit_code = -1;       // the exit status; -1 when killed by a signal or the time-out
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;   // the program was killed after the time-out
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program to its end (or the time-out). A program that cannot be
  // started (not found, not executable) throws std::system_error.
  virtual ProcessResult run(const ProcessRequest& request) = 0;
};

// The real runner (POSIX spawn with pipes). On a platform without it every
// call throws std::system_error (ENOSYS).
class SystemProcessRunner : public ProcessRunner {
 public:
  ProcessResult run(const ProcessRequest& request) override;
};

// The program's one SystemProcessRunner: what a composition root hands in
// when nothing else is given. Nothing can replace it; a test hands its
// recorder to the component instead.
ProcessRunner& system_process_runner();

}  // namespace marrowkit::platform
