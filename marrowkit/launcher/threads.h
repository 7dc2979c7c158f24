#pragma once
// The launcher's thread helpers: a named background thread that can be
// joined with a time limit, the stop signal of a periodic loop, and the
// once-only shutdown.
//
// Thread names: the operating system keeps 15 bytes of a thread's name, so
// the OS name is the first 15 bytes of the full name; the full name and the
// OS name are logged when the thread starts ("event=thread_started").

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "marrowkit/platform/logging.h"

namespace marrowkit::launcher {

inline constexpr std::size_t OS_THREAD_NAME_BYTES = 15;

// The first 15 bytes of `name` (never cutting a UTF-8 sequence).
std::string os_thread_name(std::string_view name);
// Names the calling thread (OS name as above).
void name_current_thread(std::string_view name);

// A background thread that does not keep the program alive: when it has not
// ended within join_for's limit it is detached and left to end with the process.
class DaemonThread {
 public:
  DaemonThread() = default;
  DaemonThread(std::string name, std::function<void()> body, const platform::Logger& logger);
  ~DaemonThread();
  DaemonThread(DaemonThread&&) = default;
  DaemonThread& operator=(DaemonThread&&) = default;

  const std::string& name() const { return name_; }
  bool started() const { return thread_.joinable(); }
  // True when the thread ended within `limit` (it is joined); false when it
  // is still running (it is detached).
  bool join_for(std::chrono::milliseconds limit);

 private:
  std::string name_;
  std::thread thread_;
  std::future<void> ended_;
};

// A flag a loop waits on between rounds.
class StopSignal {
 public:
  void set();
  bool is_set() const;
  // Waits up to `limit` for the signal; true when it was set.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// Runs `steps` for the first caller only. A caller that finds it taken
// returns at once, without waiting for the first caller to finish. The
// steps run outside the lock.
class ShutdownOnce {
 public:
  explicit ShutdownOnce(std::function<void()> steps) : steps_(std::move(steps)) {}
  void operator()();
  bool taken() const;

 private:
  mutable std::mutex mutex_;
  bool taken_ = false;
  std::function<void()> steps_;
};

}  // namespace marrowkit::launcher
