/*
 * Checks that shared-out items each run exactly once, that a failing item's exception reaches the
 * caller, and that work run beside the caller delivers its value or error through the future.
 */
#include "marrowkit/platform/in_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace marrowkit { using namespace platform; }

namespace marrowkit::platform {
namespace {

TEST(RunInTurn, EveryItemRunsOnceAndAFailureReachesTheCaller) {
  // With 0 helpers the caller does everything alone; 64 is capped by the machine's cores.
  for (const std::size_t helpers : {std::size_t{0}, std::size_t{3}, std::size_t{64}}) {
    std::vector<std::atomic<int>> runs(500);
    run_in_turn(runs.size(), helpers, [&](std::size_t i) { ++runs[i]; });
    for (const auto& count : runs) ASSERT_EQ(count.load(), 1) << helpers;
  }
  // An empty range must return without calling the work.
  run_in_turn(0, 3, [](std::size_t) { FAIL() << "no item to run"; });

  EXPECT_THROW(run_in_turn(1000, 3,
                           [](std::size_t i) {
                             if (i == 5) throw std::runtime_error("item 5");
                           }),
               std::runtime_error);
}

TEST(RunBeside, TheFutureAnswersTheWorkOrMeetsItsError) {
  std::future<int> answer = run_beside([] { return 42; });
  ASSERT_TRUE(answer.valid());
  EXPECT_EQ(answer.get(), 42);
  // The exception is held in the future and surfaces only at get().
  std::future<void> failing = run_beside([] { throw std::runtime_error("no"); });
  ASSERT_TRUE(failing.valid());
  EXPECT_THROW(failing.get(), std::runtime_error);
}

}  // namespace
}  // namespace marrowkit::platform
