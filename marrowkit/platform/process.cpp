/*
 * Runs a program with pipes on its three standard streams and gathers what it prints. The run
 * method makes the pipes, spawns the child, closes the child's ends in the parent, then turns a
 * poll loop that feeds input and drains both outputs until they close or the deadline passes.
 * After the loop it reaps the child and turns its wait status into the result. Failing system
 * calls that end a run surface as std::system_error through one helper.
 */
#include "marrowkit/platform/process.h"

#include <cerrno>
#include <system_error>

#include "marrowkit/platform/clock.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;
#endif

namespace marrowkit::platform {

namespace {

#ifndef _WIN32

[[noreturn]] void fail(int error, const std::string& what) { throw std::system_error(error, std::generic_category(), what); }

// Owns both ends of one pipe; -1 marks an end as closed, so closing twice is harmless and the
// destructor cleans up when run throws.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
#ifdef __linux__
    // Close-on-exec keeps the original descriptors out of the child; the dup2 copies on 0, 1 and 2
    // lack the flag and survive. Otherwise the child would hold a write end of its own input and
    // never see end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) fail(errno, "pipe");
#else
    if (pipe(fds) != 0) fail(errno, "pipe");
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Writes to a pipe whose reader may have gone away without the process
// receiving SIGPIPE: the signal is blocked on this thread for the write and
// a pending one is taken off again.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
#ifdef __APPLE__
  fcntl(fd, F_SETNOSIGPIPE, 1);
  return ::write(fd, data, size);
#else
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t written = ::write(fd, data, size);
  // The later signal calls may change errno, and the caller decides from it whether to close the
  // pipe.
  int saved = errno;
  if (written < 0 && saved == EPIPE) {
    // A zero time-out takes the pending SIGPIPE without waiting; left pending, it would be
    // delivered once the old mask returns.
    struct timespec zero {0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return written;
#endif
}

#endif

}  // namespace

#ifndef _WIN32

ProcessResult SystemProcessRunner::run(const ProcessRequest& request) {
  if (request.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty argument vector");
  Pipe in, out, err;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever this thread has set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // The pointers borrow the request's strings, which outlive the spawn call.
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) fail(spawned, "cannot start " + request.argv[0]);

  // With the parent's copies of the write ends open, the reads below would never reach end of
  // file.
  in.close_read();
  out.close_write();
  err.close_write();

  std::string input = request.stdin_text.value_or("");
  std::size_t input_done = 0;
  // Closing at once gives the child end of file. Otherwise the write end must not block: a child
  // stuck on a full output pipe would stop reading, and both sides would wait forever.
  if (input.empty()) in.close_write();
  if (in.write >= 0) fcntl(in.write, F_SETFL, fcntl(in.write, F_GETFL) | O_NONBLOCK);

  ProcessResult result;
  auto deadline = system_clock().monotonic() + request.timeout;
  char buffer[8192];
  while (out.read >= 0 || err.read >= 0) {
    // Truncates to whole milliseconds, so less than one left counts as timed out.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - system_clock().monotonic());
    if (remaining.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int count = 0;
    int out_index = -1, err_index = -1, in_index = -1;
    if (out.read >= 0) { fds[count] = {out.read, POLLIN, 0}; out_index = count++; }
    if (err.read >= 0) { fds[count] = {err.read, POLLIN, 0}; err_index = count++; }
    if (in.write >= 0) { fds[count] = {in.write, POLLOUT, 0}; in_index = count++; }
    // Waits at most a second per turn: 30000 ms left gives 1000, 250 left gives 250.
    int wait_ms = static_cast<int>(std::min<long long>(remaining.count(), 1000));
    int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      fail(saved, "poll");
    }
    // Any event counts, errors included, so a closed reader is noticed by the failing write.
    if (in_index >= 0 && fds[in_index].revents) {
      ssize_t n = write_without_sigpipe(in.write, input.data() + input_done, input.size() - input_done);
      if (n > 0) input_done += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_done >= input.size()) in.close_write();
    }
    // Reads at most one buffer per turn. A hang-up also lands here, and the read of 0 bytes then
    // closes the pipe, which is what ends the loop.
    auto drain = [&](Pipe& pipe, int index, std::string& sink) {
      if (index < 0 || !fds[index].revents) return;
      ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipe.close_read();
      }
    };
    drain(out, out_index, result.stdout_text);
    drain(err, err_index, result.stderr_text);
  }
  in.close_write();

  int status = 0;
  // Also reaps a child killed at the deadline, so no zombie is left.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail(errno, "waitpid");
  }
  if (!result.timed_out && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.exit_code = -1;
  }
  return result;
}

#else

ProcessResult SystemProcessRunner::run(const ProcessRequest&) {
  throw std::system_error(ENOSYS, std::generic_category(), "process runner");
}

#endif

ProcessRunner& system_process_runner() {
  static SystemProcessRunner system_runner;
  return system_runner;
}

}  // namespace marrowkit::platform
