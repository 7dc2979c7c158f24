/*
 * Gives a background loop a bounded stop: StopSignal wakes it from its wait, and join_for waits a
 * limited time for it to end. std::thread has no timed join, so the body's wrapper fulfils a
 * promise as its last act and join_for waits on the matching future. ShutdownOnce lets a single
 * caller through to the steps.
 */
#include "marrowkit/launcher/threads.h"

#include <pthread.h>

namespace marrowkit::launcher {

std::string os_thread_name(std::string_view name) {
  if (name.size() <= OS_THREAD_NAME_BYTES) return std::string(name);
  // Continuation bytes have the form 10xxxxxx, so the cut moves back to a character's start: 14
  // ASCII letters and a two-byte letter, 16 bytes in all, are cut to 14.
  std::size_t cut = OS_THREAD_NAME_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void name_current_thread(std::string_view name) {
#if defined(__APPLE__)
  pthread_setname_np(os_thread_name(name).c_str());
#elif !defined(_WIN32)
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
#else
  (void)name;
#endif
}

DaemonThread::DaemonThread(std::string name, std::function<void()> body, const platform::Logger& logger)
    : name_(std::move(name)) {
  std::promise<void> ended;
  ended_ = ended.get_future();
  logger.info(platform::event_line("thread_started", {{"thread", name_}, {"os_name", os_thread_name(name_)}}));
  thread_ = std::thread([name = name_, body = std::move(body), ended = std::move(ended)]() mutable {
    name_current_thread(name);
    try {
      body();
    } catch (...) {
      // the body logs its own failures; a thread never ends the process
    }
    ended.set_value();
  });
}

DaemonThread::~DaemonThread() {
  // Destroying a std::thread that is still joinable would terminate the process.
  if (thread_.joinable()) thread_.detach();
}

bool DaemonThread::join_for(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  if (ended_.wait_for(limit) == std::future_status::ready) {
    thread_.join();
    return true;
  }
  thread_.detach();
  return false;
}

void StopSignal::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool StopSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StopSignal::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting too, so a signal set earlier returns at once.
  return changed_.wait_for(lock, limit, [&] { return set_; });
}

void ShutdownOnce::operator()() {
  {
    std::lock_guard lock(mutex_);
    if (taken_) return;
    taken_ = true;
  }
  if (steps_) steps_();
}

bool ShutdownOnce::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

}  // namespace marrowkit::launcher
