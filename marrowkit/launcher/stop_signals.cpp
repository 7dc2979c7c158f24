/*
 * Turns three process signals into an ordinary function call by way of a pipe. The handler writes
 * one byte; the watcher thread, asleep in poll, reads it and runs the callback for the first
 * signal it sees. The handler finds the pipe through a global atomic, since a signal handler is
 * given no object. The destructor ends the watch with a zero byte, which no signal number equals,
 * and joins before closing the pipe.
 */
#include "marrowkit/launcher/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "marrowkit/launcher/threads.h"

namespace marrowkit::launcher {

namespace {

constexpr int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};
// What a stop-signal byte means: the end of the watch.
constexpr unsigned char kEndOfWatch = 0;

std::atomic<int> g_write_end{-1};

void on_signal(int number) {
  // The write may change errno, which the interrupted code might be about to read.
  const int saved = errno;
  const int fd = g_write_end.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(number);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

std::string_view signal_name(int number) {
  switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace

StopSignals::StopSignals(OnStop on_stop) : on_stop_(std::move(on_stop)) {
  // Non-blocking, so the handler can't hang on a full pipe and watch's inner read loop ends once
  // the pipe is empty.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Set before the handlers go in, so an immediate signal's byte waits in the pipe for the thread.
  g_write_end.store(pipe_[1]);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &former_[i]);
  installed_ = true;
  thread_ = std::thread([this] {
    name_current_thread(STOP_SIGNAL_THREAD_NAME);
    watch();
  });
}

StopSignals::~StopSignals() {
  if (!installed_) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &former_[i], nullptr);
  g_write_end.store(-1);
  const unsigned char end = kEndOfWatch;
  (void)!::write(pipe_[1], &end, 1);
  if (thread_.joinable()) thread_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void StopSignals::watch() {
  bool stopping = false;
  while (true) {
    pollfd item{pipe_[0], POLLIN, 0};
    if (::poll(&item, 1, -1) < 0 && errno != EINTR) return;
    unsigned char byte = 0;
    while (::read(pipe_[0], &byte, 1) == 1) {
      if (byte == kEndOfWatch) return;
      // A second signal while stopping changes nothing: the stop is under way.
      if (stopping) continue;
      stopping = true;
      try {
        if (on_stop_) on_stop_(signal_name(byte));
      } catch (...) {
        // the shutdown logs its own failures
      }
    }
  }
}

}  // namespace marrowkit::launcher
