#pragma once
// One running copy of the desktop program per support directory.
//
// The guard holds an exclusive advisory lock (flock) on
// <support>/.instance.lock through a descriptor of its own, opened fresh
// with O_CLOEXEC: the lock belongs to that open file, so a second guard in
// the same process is refused as well, and no child process inherits it.
// The file holds the process id of the last holder as ASCII digits and is
// never deleted. Only "would block" means another copy holds it; any other
// operating-system error reaches the caller as std::system_error.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "marrowkit/core/errors.h"

namespace marrowkit::launcher {

namespace fs = std::filesystem;

inline constexpr std::string_view INSTANCE_LOCK_NAME = ".instance.lock";
inline constexpr std::string_view ALREADY_OPEN_MESSAGE =
    "quillmarrow is already open. Use the existing window before launching another copy.";

// Another copy holds the lock. Its text is shown to the user unchanged.
class SingleInstanceError : public std::runtime_error, public KindedError {
 public:
  SingleInstanceError() : std::runtime_error(std::string(ALREADY_OPEN_MESSAGE)) {}
  const char* kind() const noexcept override { return "SingleInstanceError"; }
};

class SingleInstanceGuard {
 public:
  explicit SingleInstanceGuard(fs::path support);
  ~SingleInstanceGuard();  // release()
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  const fs::path& lock_path() const { return lock_path_; }
  bool held() const { return fd_ >= 0; }

  // Creates the support directory if needed, opens the lock file (0600) and
  // locks it without waiting; then writes the process id and fsyncs.
  // Throws SingleInstanceError when another holder has it.
  void acquire();
  // Unlocks and closes; the file and its process id stay. Nothing when not held.
  void release();

 private:
  fs::path support_;
  fs::path lock_path_;
  int fd_ = -1;
};

// Acquires on construction and releases at the end of the scope, also when
// it ends by an error.
class ScopedInstanceLock {
 public:
  explicit ScopedInstanceLock(const fs::path& support) : guard_(support) { guard_.acquire(); }
  SingleInstanceGuard& guard() { return guard_; }

 private:
  SingleInstanceGuard guard_;
};

}  // namespace marrowkit::launcher
