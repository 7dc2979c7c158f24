/*
 * Chooses the operation numbers at which a crash test kills: all of them in a full sweep,
 * otherwise a fixed head and tail plus a random sample of the middle. The seed is printed and
 * recorded so that the same choice can be drawn again.
 */
#include "tests/support/crash_points.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace marrowkit::testing {

CrashPoints::CrashPoints(int operations, CrashSample sample) {
  const char* sweep = std::getenv("QUILLMARROW_CRASH_SWEEP");
  full_ = sweep != nullptr && std::string_view(sweep) == "full";
  if (const char* given = std::getenv("QUILLMARROW_CRASH_SEED"); given != nullptr && *given != '\0') {
    seed_ = std::strtoull(given, nullptr, 10);
  } else {
    seed_ = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
  }

  std::vector<int> middle;
  for (int n = 1; n <= operations; ++n) {
    // With 10 operations, a head of 2 and a tail of 2, points 1, 2, 9 and 10 are kept and 3 to 8
    // go to the draw.
    if (full_ || n <= sample.head || n > operations - sample.tail) {
      points_.push_back(n);
    } else {
      middle.push_back(n);
    }
  }
  if (!full_) {
    std::mt19937_64 random(seed_);
    // A negative sample counts as zero, and one larger than the middle takes all of it.
    const auto take = std::min(middle.size(), static_cast<std::size_t>(std::max(0, sample.sampled)));
    // A partial Fisher–Yates shuffle draws `take` distinct points.
    for (std::size_t i = 0; i < take; ++i) {
      // Picking from i onwards leaves out the points already drawn.
      std::uniform_int_distribution<std::size_t> pick(i, middle.size() - 1);
      std::swap(middle[i], middle[pick(random)]);
      points_.push_back(middle[i]);
    }
    std::sort(points_.begin(), points_.end());
  }

  const std::string said = full_ ? "crash sweep: every one of " + std::to_string(operations) + " points"
                                 : "crash sweep: " + std::to_string(points_.size()) + " of " +
                                       std::to_string(operations) + " points, seed " + std::to_string(seed_) +
                                       " (QUILLMARROW_CRASH_SEED=" + std::to_string(seed_) +
                                       " replays it; QUILLMARROW_CRASH_SWEEP=full kills at every point)";
  std::printf("%s\n", said.c_str());
  std::fflush(stdout);
  ::testing::Test::RecordProperty("crash_seed", std::to_string(seed_));
}

}  // namespace marrowkit::testing
