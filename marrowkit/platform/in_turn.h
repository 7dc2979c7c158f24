#pragma once
// Work run on other threads. Shared out among a few: each takes the next item
// in turn, so that items of very different sizes (a long history's later
// events are the larger ones) still keep every thread busy to the end. Or run
// beside the caller on a thread of its own, to be waited for later.
//
//   run_in_turn(events.size(), 3, [&](std::size_t i) { texts[i] = text_of(events[i]); });
//   auto made = run_beside([rows] { return texts_of(rows); });  // not valid: no thread
//
// Owns no file and takes no lock of its own; `work` must be safe to run for
// different items at once, and beside what the caller does meanwhile.

#include <cstddef>
#include <functional>
#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

namespace marrowkit::platform {

// Runs work(i) for every i below `count`, on this thread and at most
// `helpers` more (fewer when the machine has fewer cores, none when no thread
// can be had). The first exception any item throws stops the items not yet
// taken and is rethrown here once every thread has stopped.
void run_in_turn(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& work);
// The same, telling each item which of the threads runs it (0 for this one,
// 1 up to `helpers` for the others), for work that keeps something of its
// own per thread.
void run_in_turn_by_thread(std::size_t count, std::size_t helpers,
                           const std::function<void(std::size_t item, std::size_t thread)>& work);


// Starts `work` on a thread of its own; its future answers what `work` answers
// or meets what it throws. Not valid when no thread can be had: the caller
// then does the work itself.
template <class Work>
std::future<std::invoke_result_t<Work&>> run_beside(Work work) {
  try {
    return std::async(std::launch::async, std::move(work));
  } catch (const std::system_error&) {
    return {};
  }
}

}  // namespace marrowkit::platform
