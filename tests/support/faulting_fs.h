#pragma once
// File-system seams for tests that stop a writer part-way or make a call fail.
//
// KillAt, for crash tests: counts the operations that change
// something (before and after each rename, every folder made, file removed,
// write and flush) and kills the process with SIGKILL at the n-th; 0 never
// kills, so a first run can count the points. run_killed_at runs a piece of
// work in a forked child, handing it a KillAt to work through, and tells how
// the child ended.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "marrowkit/platform/fs.h"

namespace marrowkit::testing {

class KillAt : public platform::FileSystem {
 public:
  // A kill, unlike a power cut, loses nothing written: a test that needs no
  // file to reach the disk may skip the flushes to stay fast.
  enum class Flushes { real, skipped };

  explicit KillAt(int n, Flushes flushes = Flushes::real) : n_(n), flushes_(flushes) {}
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    tick();
    platform::FileSystem::rename(from, to);
    tick();
  }
  void rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    tick();
    platform::FileSystem::rename_noreplace(from, to);
    tick();
  }
  bool make_directory(const std::filesystem::path& folder) override {
    tick();
    return platform::FileSystem::make_directory(folder);
  }
  bool remove(const std::filesystem::path& path) override {
    tick();
    return platform::FileSystem::remove(path);
  }
  void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) override {
    tick();
    platform::FileSystem::write_all(fd, bytes, path);
  }
  void sync(int fd, const std::filesystem::path& path) override {
    tick();
    if (flushes_ == Flushes::real) platform::FileSystem::sync(fd, path);
  }
  void sync_directory(const std::filesystem::path& folder) override {
    if (flushes_ == Flushes::real) platform::FileSystem::sync_directory(folder);
  }
  int seen() const { return seen_; }

 private:
  void tick() {
    if (++seen_ == n_) ::kill(::getpid(), SIGKILL);
  }
  int n_;
  Flushes flushes_;
  int seen_ = 0;
};

// How a child of run_killed_at ended.
enum class ChildEnd { killed, ran_through, failed };

// Runs `work` in a forked child, handing it a KillAt(n, flushes) to work
// through, and waits for it: killed at its n-th operation, ran through, or
// failed (`work` threw, or the child ended otherwise).
using FileSystemWork = std::function<void(platform::FileSystem&)>;
inline ChildEnd run_killed_at(int n, KillAt::Flushes flushes, const FileSystemWork& work) {
  const pid_t pid = ::fork();
  if (pid < 0) return ChildEnd::failed;
  if (pid == 0) {
    KillAt seam(n, flushes);
    try {
      work(seam);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return ChildEnd::failed;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ChildEnd::killed;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::ran_through : ChildEnd::failed;
}

// The atomic writer's temporaries (.<name>.<12 hex>.tmp) lying in `folder`.
inline std::vector<std::string> temporaries_in(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

// Runs `work` killed at its 1st, 2nd, … operation until a kill leaves one
// of the atomic writer's temporaries in `folder` (at most `limit` tries):
// whether one did.
inline bool kill_until_temporary_left(const std::filesystem::path& folder, const FileSystemWork& work,
                                      int limit = 60) {
  for (int n = 1; n <= limit; ++n) {
    if (run_killed_at(n, KillAt::Flushes::skipped, work) != ChildEnd::killed) return false;
    if (!temporaries_in(folder).empty()) return true;
  }
  return false;
}

// Fails the listing of `folder` (of every folder when none is given) with
// `code`, as a disk that cannot be read does, once the first `spared`
// listings of it went through; everything else is real.
class FailingListing : public platform::FileSystem {
 public:
  explicit FailingListing(std::filesystem::path folder = {}, int spared = 0, int code = EIO)
      : folder_(std::move(folder)), spared_(spared), code_(code) {}
  std::vector<platform::FolderEntry> list_folder(const std::filesystem::path& folder) override {
    if ((folder_.empty() || folder == folder_) && spared_-- <= 0) {
      ++failed_;
      throw std::system_error(code_, std::generic_category(), "list " + folder.string());
    }
    return platform::FileSystem::list_folder(folder);
  }
  // How many listings failed.
  int failed() const { return failed_; }

 private:
  std::filesystem::path folder_;
  int spared_;
  int code_;
  int failed_ = 0;
};

// Holds the first no-replace move (the first move of a restore's swap)
// until released, so a test can act while a restore is half-way.
class PausingMoves : public platform::FileSystem {
 public:
  void rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    {
      std::unique_lock lock(mutex_);
      if (!paused_once_) {
        paused_once_ = true;
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
    }
    platform::FileSystem::rename_noreplace(from, to);
  }
  void wait_reached() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_once_ = false, reached_ = false, released_ = false;
};

}  // namespace marrowkit::testing
