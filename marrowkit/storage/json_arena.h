#pragma once
// Arenas for JSON values that are built and dropped together: a record read
// for one change, the records and statuses of one reading. Allocation is a
// bump in the arena's current block; nothing is given back one value at a
// time; the blocks go when the last value that uses the arena goes (every
// value holds its storage). The blocks grow to many megabytes and those are
// mapped whole (platform/large_blocks.h), so fresh memory costs few page
// faults. Allocations are serialised (values of one arena may be copied
// into on several threads) unless the arena is made for one thread at a
// time: StorageThreads::one, for a value that only the thread holding it
// changes (a record under its lock, a change's answer).

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/json.hpp>

namespace marrowkit::storage {

// An arena's storage and how much it has taken from the system.
struct JsonStorage {
  boost::json::storage_ptr storage;
  std::shared_ptr<const std::atomic<std::size_t>> size;
  void* arena = nullptr;  // behind `storage`, for trim_json_storage
  std::size_t bytes() const { return size ? size->load(std::memory_order_relaxed) : 0; }
};

enum class StorageThreads { many, one };

// `expected`: about what the values will take, for the first block.
JsonStorage new_json_storage(StorageThreads threads = StorageThreads::many, std::size_t expected = 0);
// Gives back what the arena has taken from the system and not yet handed
// out (the end of its current block), so that a value built once and read
// from then on (a kept status) holds what it took and no more. From then on
// its allocations are serialised, whatever it was made for: a value built
// on one thread and then shared may be copied into on any.
void trim_json_storage(const JsonStorage& storage);

// Takes `value` apart on a thread kept for that, instead of on the caller's:
// a status that carries every event is millions of values, each visited as
// it goes. For a value the caller is done with; what it shares its storage
// with may go on being used meanwhile.
void drop_later(boost::json::value&& value);
void drop_later(std::shared_ptr<boost::json::value>&& value);
// Lets go of `held` on that thread: for a holder whose last reference may
// free many megabytes.
void drop_later(std::shared_ptr<const void>&& held);
// Closes `fd` on that thread. Closing the last descriptor of a file that a
// rename has replaced frees the old file's pages and blocks: milliseconds
// for a large record, which the caller need not wait for.
void close_later(int fd);
// Returns once everything handed over before the call is taken apart (or
// closed): for a measurement or a test that must not share the machine
// with that work.
void wait_for_drops();

}  // namespace marrowkit::storage
