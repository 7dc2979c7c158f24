/*
 * Shares item numbers among the caller and its helpers through one atomic counter, from which each
 * thread takes the next number until the count is reached. The first exception is stored and
 * rethrown on the caller after every helper has been joined.
 */
#include "marrowkit/platform/in_turn.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace marrowkit { using namespace platform; }

namespace marrowkit::platform {

void run_in_turn(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& work) {
  run_in_turn_by_thread(count, helpers, [&work](std::size_t item, std::size_t) { work(item); });
}

void run_in_turn_by_thread(std::size_t count, std::size_t helpers,
                           const std::function<void(std::size_t item, std::size_t thread)>& work) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;  // the first item that failed
  auto take = [&](std::size_t thread) {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        work(i, thread);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        // Later takes now get count or more, so every loop ends; items already running still
        // finish.
        next = count;
      }
    }
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // With 64 helpers asked for, 8 cores and 3 items this gives min(64, 7, 2) = 2, as the caller
  // works too. The test on count keeps 0 - 1 from wrapping round.
  helpers = std::min({helpers, cores - 1, count > 0 ? count - 1 : 0});
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(take, t + 1);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the others (and this one) do the work
    }
  }
  take(0);
  // The helpers use this function's locals by reference, so they must end before it returns or
  // throws.
  for (auto& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace marrowkit::platform
