#pragma once
// Kill points for crash sweeps.
//
// A sweep that kills a writer at each of its file operations is thorough but
// slow under sanitizers on a busy machine, so by default it kills at a
// seeded sample: every point of the ranges a test always wants (the start,
// the last steps) and a number of others drawn from the rest. The seed is
// printed, and
//   QUILLMARROW_CRASH_SEED=<seed>   replays that sample,
//   QUILLMARROW_CRASH_SWEEP=full    kills at every point instead.
//
//   CrashPoints sweep(operations, {.sampled = 40, .tail = 30});
//   for (int n : sweep.points()) { ... }

#include <cstdint>
#include <vector>

namespace marrowkit::testing {

struct CrashSample {
  int sampled = 40;  // points drawn from the middle
  int head = 0;      // points 1..head, always
  int tail = 0;      // the last `tail` points, always
};

class CrashPoints {
 public:
  // Points 1..operations (each the n-th file operation to kill at).
  CrashPoints(int operations, CrashSample sample);
  const std::vector<int>& points() const { return points_; }
  bool full() const { return full_; }
  std::uint64_t seed() const { return seed_; }

 private:
  std::vector<int> points_;
  bool full_ = false;
  std::uint64_t seed_ = 0;
};

}  // namespace marrowkit::testing
