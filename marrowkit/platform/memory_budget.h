#pragma once
// One budget for the memory the program keeps between requests, and the one
// place that enforces it.
//
// Owns the accounting of every keeper: each keeper (the kept statuses of the
// wheel read model, the records kept for their next change, the compressed
// blocks of kept texts, the buffers kept for reuse) reports every entry it
// keeps, with its bytes, and every use of it. When the total is over the
// budget, the budget asks keepers to let entries go in the order of their
// keepers' tiers: first memory kept only to be used again (spare buffers,
// which hold nothing), then what serves one later request (a record kept
// for its next change, a kept text's compressed blocks), then what serves
// every request (the statuses every pass answers from); within a tier, the
// entries used least recently first, whichever keeper holds them. An entry
// larger than the whole budget goes at the next enforcement; a keeper that
// holds more than the budget alone is cut back the same way, oldest first.
// Once it has let go of megabytes, the heap's free pages go back to the
// system.
//
// The budget itself: QUILLMARROW_MEMORY_BUDGET (platform/env.h), a whole
// number of MiB, read at every enforcement (so it follows the environment
// as the record cache's switch does). Without it (or with a value that is
// not a positive whole number, which is logged once per value as
// "event=memory_budget_ignored" and otherwise ignored), the budget is
// MEMORY_BUDGET_RECORDS_FACTOR times the bytes of the records the last
// all-positions reading read, or MEMORY_BUDGET_LARGEST_FACTOR times the
// largest of them, whichever is more, and never less than MEMORY_BUDGET_FLOOR.
//
// Writes no file and takes no file lock. Its mutex is a leaf: it is never
// held while a keeper is called. A keeper calls `keep`, `use` and `forget`
// (under its own mutex or not), and `enforce` only while it holds no lock of
// its own, since enforce calls back into the keepers. A keeper's `let_go`
// is called without the budget's mutex; the entry it names may be gone by
// then (it does nothing for such an entry).
//
//   MemoryBudget& budget = memory_budget();
//   const auto keeper = budget.add_keeper("kept_statuses", [](std::uint64_t entry) { drop(entry); },
//                                         MemoryBudget::Tier::serves_every_request);
//   budget.keep(keeper, entry, bytes);   // kept or resized, and used now
//   budget.use(keeper, entry);           // used again
//   budget.forget(keeper, entry);        // let go by the keeper itself
//   budget.enforce();                    // with no lock of the keeper held

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "marrowkit/platform/env.h"

namespace marrowkit::platform {

// The default budget: this many times the bytes of the records last read...
inline constexpr double MEMORY_BUDGET_RECORDS_FACTOR = 2.5;
// ...or this many times the largest of them: enough to keep its status, the
// status's text and the record kept for its next change, so that one long
// history is not parsed again at every change...
inline constexpr std::size_t MEMORY_BUDGET_LARGEST_FACTOR = 8;
// ...and never less than this.
inline constexpr std::size_t MEMORY_BUDGET_FLOOR = std::size_t{64} << 20;

// The budget in bytes that `environment` (the process environment when null)
// sets, or nothing when it sets none. A value that is not a whole number of
// MiB above 0 is ignored: logged once per value (warning
// "event=memory_budget_ignored value=<text>") and taken as unset.
std::optional<std::size_t> memory_budget_setting(const Environment* environment = nullptr);

class MemoryBudget {
 public:
  using LetGo = std::function<void(std::uint64_t entry)>;
  using Keeper = std::size_t;
  // What a keeper's entries serve; the earlier tiers go first.
  enum class Tier { spare_memory, serves_one_request, serves_every_request };

  // `limit`: the budget in bytes at each enforcement.
  explicit MemoryBudget(std::function<std::size_t()> limit);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A keeper, named for the log, with how it lets go of one of its entries.
  Keeper add_keeper(std::string_view name, LetGo let_go, Tier tier);

  // The keeper keeps `entry` with `bytes` (new, or its size changed), used now.
  void keep(Keeper keeper, std::uint64_t entry, std::size_t bytes);
  // The entry was used now (nothing when it is not kept).
  void use(Keeper keeper, std::uint64_t entry);
  // The keeper has let go of the entry itself (nothing when it is not kept).
  void forget(Keeper keeper, std::uint64_t entry);
  // Lets go of entries, least recently used first, until the total is
  // within the budget. Call it holding no lock of any keeper.
  void enforce();

  std::size_t limit() const { return limit_(); }
  std::size_t total() const;
  std::size_t kept_by(Keeper keeper) const;
  bool holds(Keeper keeper, std::uint64_t entry) const;

 private:
  struct Entry {
    std::size_t bytes = 0;
    std::uint64_t used = 0;
  };
  using Key = std::pair<Keeper, std::uint64_t>;

  // Under the mutex: puts the entry on the accounts as used now; takes it
  // off them (its bytes, 0 when it is not there).
  void place_locked(const Key& key, std::size_t bytes);
  std::size_t take_off_locked(const Key& key);

  std::function<std::size_t()> limit_;
  mutable std::mutex mutex_;  // a leaf
  struct KeeperInfo {
    std::string name;
    LetGo let_go;
    Tier tier;
    std::size_t kept = 0;
  };
  std::deque<KeeperInfo> keepers_;  // stable: only ever added to
  std::map<Key, Entry> entries_;
  // (tier, last use, entry): the order entries go in.
  using Place = std::tuple<Tier, std::uint64_t, Key>;
  std::set<Place> order_;
  std::uint64_t uses_ = 0;
  std::size_t total_ = 0;
};

// For a keeper's let_go: the element of `entries` that `entry_of` gives
// `entry` for, taken out under `mutex` (nothing when it is gone already),
// for the caller to destroy once the mutex is released.
template <class Entries, class EntryOf>
std::optional<typename Entries::value_type> take_entry_under(std::mutex& mutex, Entries& entries, std::uint64_t entry,
                                                             EntryOf entry_of) {
  std::lock_guard lock(mutex);
  auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& item) { return entry_of(item) == entry; });
  if (found == entries.end()) return std::nullopt;
  std::optional<typename Entries::value_type> taken(std::move(*found));
  entries.erase(found);
  return taken;
}

// The program's one budget (the keepers of every folder report to it): its
// limit is memory_budget_setting(), else the default from the records last
// read (note_records_read).
MemoryBudget& memory_budget();

// The process's one keeper of type `Kept` (a struct with a `keeper` member),
// made at its first use with its keeper added to the budget, and never
// destroyed (the budget may call on it during exit). A plain function for
// `let_go`, so that a call after the first builds nothing.
template <class Kept>
Kept& one_keeper(std::string_view name, MemoryBudget::Tier tier, void (*let_go)(std::uint64_t entry)) {
  static Kept* kept = [&] {
    auto* made = new Kept;
    made->keeper = memory_budget().add_keeper(name, let_go, tier);
    return made;
  }();
  return *kept;
}
// The bytes of the records the last all-positions reading read, and of the
// largest of them, for the default budget.
void note_records_read(std::size_t bytes, std::size_t largest);

// The memory this process can have at most: the machine's physical memory,
// or the control group's limit (memory.max) where that is lower. Read from
// the system at each call; 0 when neither can be read.
std::uint64_t machine_memory_bytes();

// Gives the free pages of the heap back to the system (glibc's malloc_trim;
// nothing where there is none): after large transient work, so that what
// it freed does not stay in the process. Takes the allocator's locks for a
// few milliseconds: for a thread that answers no request.
void give_back_free_memory();

// Lets the heap keep at most four arenas for all threads (glibc's
// M_ARENA_MAX; nothing where there is none): each thread that frees large
// texts otherwise keeps their pages in an arena of its own. First thing in
// a program's main, before it starts a thread.
void use_few_heap_arenas();

}  // namespace marrowkit::platform
