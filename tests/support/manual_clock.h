#pragma once
// The tests' clock: it stands still until a test moves it, and its sleeps
// advance it, so that no test waits on the wall clock. Handed in wherever the
// program takes a Clock (an Env's, a cache's, a transport's).
//
//   platform::ManualClock manual(*platform::parse_timestamp("2026-01-05T09:00:00+00:00"));
//   manual.advance(std::chrono::hours(1));

#include <chrono>
#include <mutex>

#include "marrowkit/platform/clock.h"

namespace marrowkit::platform {

class ManualClock : public Clock {
 public:
  explicit ManualClock(SysTime start);
  SysTime now() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  void sleep_for(std::chrono::microseconds duration) const override;
  void advance(std::chrono::microseconds duration);
  void set(SysTime when);
  // Total time asked of sleep_for so far.
  std::chrono::microseconds slept() const;

 private:
  mutable std::mutex mutex_;
  mutable SysTime now_;
  mutable std::chrono::microseconds offset_{0};
  mutable std::chrono::microseconds slept_{0};
};

}  // namespace marrowkit::platform
