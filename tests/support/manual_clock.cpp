/*
 * Keeps a wall time and a monotonic offset that move only on request, under one mutex so that
 * threads see each change whole. Sleeping returns at once and moves both.
 */
#include "tests/support/manual_clock.h"

namespace marrowkit::platform {

using std::chrono::microseconds;

ManualClock::ManualClock(SysTime start) : now_(start) {}

SysTime ManualClock::now() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return now_;
}

std::chrono::steady_clock::time_point ManualClock::monotonic() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::chrono::steady_clock::time_point{} + offset_;
}

void ManualClock::sleep_for(microseconds duration) const {
  if (duration.count() <= 0) return;
  std::lock_guard<std::mutex> guard(mutex_);
  now_ += duration;
  offset_ += duration;
  slept_ += duration;
}

// A negative duration sets only the wall time back, as a corrected system clock would; monotonic
// time must not decrease.
void ManualClock::advance(microseconds duration) {
  std::lock_guard<std::mutex> guard(mutex_);
  now_ += duration;
  if (duration.count() > 0) offset_ += duration;
}

void ManualClock::set(SysTime when) {
  std::lock_guard<std::mutex> guard(mutex_);
  now_ = when;
}

microseconds ManualClock::slept() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return slept_;
}

}  // namespace marrowkit::platform
