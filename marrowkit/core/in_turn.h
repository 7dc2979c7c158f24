#pragma once
// Work shared out among a few threads: each takes the next item in turn, so
// that items of very different sizes (a long history's later events are the
// larger ones) still keep every thread busy to the end.
//
//   run_in_turn(events.size(), 3, [&](std::size_t i) { texts[i] = text_of(events[i]); });
//
// Owns no file and takes no lock of its own; `work` must be safe to run for
// different items at once.

#include <cstddef>
#include <functional>

namespace marrowkit::core {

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

}  // namespace marrowkit::core
