#pragma once
// The signals that ask the desktop program to stop (SIGTERM of a session
// logout or a `kill`, SIGINT of Ctrl-C, SIGHUP of a closed terminal): while
// a StopSignals lives, each of them runs `on_stop` once, on a thread of its
// own ("quillmarrow-stop-signal"), in place of ending the process at once;
// the launcher answers with the same once-only shutdown as a window close.
// The previous dispositions are put back when it goes.
//
// The handler only writes the signal's number to a pipe (the one thing a
// handler may safely do); the thread reads it and calls `on_stop` with the
// signal's name ("SIGTERM"). One StopSignals at a time in a process.
//
//   StopSignals watch([&](std::string_view name) { log; close the window; });

#include <functional>
#include <string_view>
#include <thread>

#include <signal.h>

namespace marrowkit::launcher {

inline constexpr std::string_view STOP_SIGNAL_THREAD_NAME = "quillmarrow-stop-signal";

class StopSignals {
 public:
  using OnStop = std::function<void(std::string_view signal_name)>;
  explicit StopSignals(OnStop on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void watch();
  OnStop on_stop_;
  int pipe_[2] = {-1, -1};
  struct sigaction former_[3] = {};
  bool installed_ = false;
  std::thread thread_;
};

}  // namespace marrowkit::launcher
