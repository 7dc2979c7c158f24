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
#include <vector>

#include <boost/json.hpp>

namespace marrowkit::storage {

// An arena's storage and how much it has taken from the system.
struct JsonStorage {
  boost::json::storage_ptr storage;
  std::shared_ptr<const std::atomic<std::size_t>> size;
  std::size_t bytes() const { return size ? size->load(std::memory_order_relaxed) : 0; }
};

enum class StorageThreads { many, one };

JsonStorage new_json_storage(StorageThreads threads = StorageThreads::many);

// The storage that successive readings build their values in, when each
// keeps what did not change from the one before. A reading builds in the
// last reading's storage, moving the values it keeps out of the last
// answers, while no one else holds those and they are mostly still in use;
// else it builds in fresh storage and the values it keeps are copied there,
// and the last storage goes with the last value in it. Either way nothing is
// given back one value at a time, so the storage grows by what replaced
// values leave in it: at most a quarter past what it was made with.
//
//   kept.begin(live_bytes, no_one_else_holds_the_last_answers);
//   JsonObject answers(kept.storage());
//   if (kept.reuses()) ...move the unchanged values... else ...copy them...
//   kept.note_unused(bytes_of_a_replaced_value);
//   kept.end(nothing_changed);
class ReadingStorage {
 public:
  // A reading starts. `live`: about what the values it may keep took to
  // build; `unshared`: no one but the reading holds the last answers.
  void begin(std::size_t live, bool unshared);
  // Whether the reading builds in the last one's storage.
  bool reuses() const { return reuses_; }
  const boost::json::storage_ptr& storage() const { return arena_.storage; }
  // `bytes` of the values kept before are no longer used.
  void note_unused(std::size_t bytes) { unused_ += bytes; }
  // The reading has built every value it keeps (after the copies);
  // `unchanged`: its answers are the last ones as they are, so the last
  // storage stays as it was.
  void end(bool unchanged);
  // The share of the storage's bytes that `part` out of `whole` stands for.
  std::size_t share(std::size_t part, std::size_t whole) const;
  // Copies of `values` in the storage, made a few at once.
  std::vector<boost::json::value> copies(const std::vector<const boost::json::value*>& values) const;

 private:
  JsonStorage arena_;   // this reading's, once begun; else the last one's
  JsonStorage last_;    // the last reading's, while a reading runs
  std::size_t unused_ = 0, last_unused_ = 0;
  std::size_t fresh_bytes_ = 0;  // of the storage when it was last made afresh
  bool reuses_ = false;
};

// For its scope, this thread's allocations from `storage` (an arena of many
// threads; nothing for any other storage) come from room of its own and take
// the arena's lock only for a new block, rather than once each: for threads
// copying large values into one arena at once. A scope inside another on the
// same arena and thread does nothing more.
class [[nodiscard]] StorageSession {
 public:
  explicit StorageSession(const boost::json::storage_ptr& storage);
  ~StorageSession();
  StorageSession(const StorageSession&) = delete;
  StorageSession& operator=(const StorageSession&) = delete;

 private:
  void* session_ = nullptr;
};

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
