/*
 * Checks that the shared-out runner runs each item once, with no, a few or many helpers, and
 * passes an item's exception back to its caller.
 */
#include "marrowkit/core/in_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace marrowkit { using namespace core; }

namespace marrowkit::core {
namespace {

TEST(RunInTurn, EveryItemRunsOnceAndAFailureReachesTheCaller) {
  for (const std::size_t helpers : {std::size_t{0}, std::size_t{3}, std::size_t{64}}) {
    // Each item has its own atomic counter, so an item run twice would show as 2 even if two
    // threads ran it at once.
    std::vector<std::atomic<int>> runs(500);
    run_in_turn(runs.size(), helpers, [&](std::size_t i) { ++runs[i]; });
    for (const auto& count : runs) ASSERT_EQ(count.load(), 1) << helpers;
  }
  run_in_turn(0, 3, [](std::size_t) { FAIL() << "no item to run"; });

  EXPECT_THROW(run_in_turn(1000, 3,
                           [](std::size_t i) {
                             if (i == 5) throw std::runtime_error("item 5");
                           }),
               std::runtime_error);
}

}  // namespace
}  // namespace marrowkit::core
