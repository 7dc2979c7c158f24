#pragma once
// The record cache: what the program keeps between requests (a record's
// parsed values kept for its next change, its status and the texts answers
// share with their compressed blocks, the held snapshot, the research
// ledger's checked copy), looked up
// by the record's identity and the state of its file, and counted against
// the one memory budget (platform/memory_budget.h).
//
// A cache holds entries of one kind. Each entry is an identity (a record's
// path, say), the state its value was made from (the file's bytes, its
// size and times, the text this process wrote, a tag) and the value, with
// its charge: the bytes the value holds. A look-up answers the value only
// while the state it is asked with is the one it was kept with, so a change
// of the file under it is a miss, never a stale answer. Inserting under an
// identity replaces what was kept there.
//
// Capacity and eviction live in one place, the budget: every cache is one of
// its keepers, and when the total charge of all of them is over the budget,
// entries go least recently used first, in the order of their tiers (what is
// kept only to be reused, then what serves one later request, then what
// serves every request). A value in use stays alive while a handle to it is
// held (a handle is a shared pointer: dropping it is the release), even once
// it is erased or evicted; its charge leaves the accounts when it leaves the
// cache. What leaves the cache is let go of on the thread that takes values
// apart (json_arena.h), not on the request that evicted it; or, for a cache
// made with Release::at_once (values whose memory goes whole, as a record's
// storage does), at once, so that the budget gives the pages back to the
// system right after.
//
// Thread-safe. The cache's mutex is a leaf but for the budget's accounts
// (whose mutex is a leaf): it is held only to find, place, change or take
// out an entry, never while a value is built or a file is read; the
// caller's `matches`, `visit` and `erases` run under it, so they must be
// quick and take no lock. Writes no file and takes no file lock.
//
//   RecordCache<Json, std::string> cache("research_ledger", RecordCache<Json, std::string>::Tier::serves_every_request);
//   if (auto kept = cache.lookup(path, bytes)) return kept;       // the same bytes: the kept value
//   auto kept = cache.insert(path, std::move(bytes), std::move(value), charge);
//   cache.erase(path);                                             // forgotten
//
// A cache lives as long as the process (the budget may call on it while the
// program exits): make it once, `static auto* cache = new RecordCache<…>(…)`.
// Tests hand in a budget of their own.
//
// A ledger keeps its records through two components made of it: the records
// kept for their next change (kept_changes.h) and the values built from
// records kept between readings of the records folder (kept_readings.h).
//
// What the values it keeps are built in, for the ledgers (how that memory is
// had and given back lives in json_arena.h, json_text.h and
// platform/large_blocks.h):
//
//   RecordBytes held;                                // a record's bytes
//   RecordValues values = values_for_record(size);   // a record's parsed values
//   values_built(values);                            // built: holds what it took
//   SharedText text = kept_text_of(status, "events"); // kept, shared by every answer

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "marrowkit/core/text_pieces.h"
#include "marrowkit/platform/large_blocks.h"
#include "marrowkit/platform/memory_budget.h"
#include "marrowkit/storage/json_arena.h"
#include "marrowkit/storage/json_text.h"

namespace marrowkit::storage {

// The state of an entry that is looked up by its identity alone.
struct AnyState {
  bool operator==(const AnyState&) const = default;
};

// Where what leaves a cache is let go of.
enum class Release { off_request, at_once };

// When an insert lets the budget evict: at once, or at the caller's
// evict_to_capacity (a pass that keeps many entries keeps them all first).
enum class Eviction { now, later };

template <class Value, class State = AnyState>
class RecordCache {
 public:
  using Tier = platform::MemoryBudget::Tier;
  using Handle = std::shared_ptr<Value>;

  RecordCache(std::string_view name, Tier tier, platform::MemoryBudget& budget = platform::memory_budget(),
              Release release = Release::off_request)
      : budget_(budget),
        keeper_(budget.add_keeper(name, [this](std::uint64_t number) { evict(number); }, tier)),
        release_(release) {}
  RecordCache(std::string_view name, Tier tier, Release release)
      : RecordCache(name, tier, platform::memory_budget(), release) {}
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;
  ~RecordCache() { erase_all(); }

  // The value kept under `identity` when it was kept with `state`, used now;
  // nothing otherwise.
  Handle lookup(std::string_view identity, const State& state) {
    return lookup_if(identity, [&](const State& kept) { return kept == state; });
  }
  // The same with the caller's test of the kept state (called under the
  // cache's mutex: it must be quick and call nothing that locks).
  template <class Matches>
  Handle lookup_if(std::string_view identity, Matches&& matches) {
    std::lock_guard lock(mutex_);
    auto found = slots_.find(identity);
    if (found == slots_.end() || !matches(std::as_const(found->second.state))) return nullptr;
    budget_.use(keeper_, found->second.number);
    return found->second.value;
  }
  // The value kept under `identity`, taken out of the cache, when it was
  // kept with a state `matches` accepts (called under the cache's mutex):
  // the caller holds it alone when no other handle to it is held.
  template <class Matches>
  Handle take_if(std::string_view identity, Matches&& matches) {
    Handle taken;
    {
      std::lock_guard lock(mutex_);
      auto found = slots_.find(identity);
      if (found == slots_.end() || !matches(std::as_const(found->second.state))) return nullptr;
      taken = std::move(found->second.value);
      forget_locked(found);
    }
    return taken;
  }

  // Keeps `value` under `identity` with `state` and `charge`, in place of
  // what was kept there, and lets the budget evict down to its capacity.
  Handle insert(std::string identity, State state, std::remove_const_t<Value>&& value, std::size_t charge,
                Eviction eviction = Eviction::now) {
    return insert_shared(std::move(identity), std::move(state), std::make_shared<Value>(std::move(value)), charge,
                         eviction);
  }
  Handle insert_shared(std::string identity, State state, Handle value, std::size_t charge,
                       Eviction eviction = Eviction::now) {
    Handle replaced;
    {
      std::lock_guard lock(mutex_);
      const std::uint64_t number = ++numbers_;
      auto found = slots_.find(identity);
      if (found != slots_.end()) {
        replaced = std::move(found->second.value);
        by_number_.erase(found->second.number);
        budget_.forget(keeper_, found->second.number);
        found->second = Slot{std::move(state), value, number, charge};
        by_number_.emplace(number, found->first);
      } else {
        auto placed = slots_.emplace(std::move(identity), Slot{std::move(state), value, number, charge}).first;
        by_number_.emplace(number, placed->first);
      }
      budget_.keep(keeper_, number, charge);
    }
    let_go(std::move(replaced));
    if (eviction == Eviction::now) budget_.enforce();
    return value;
  }

  // Lets the budget evict down to its capacity (after inserts made with
  // Eviction::later). Call it holding no lock of any cache.
  void evict_to_capacity() { budget_.enforce(); }

  // The kept value's charge is now `charge` (nothing when `value` is no
  // longer what `identity` keeps); the budget evicts down to its capacity.
  void recharge(std::string_view identity, const Handle& value, std::size_t charge) {
    {
      std::lock_guard lock(mutex_);
      auto found = slots_.find(identity);
      if (found == slots_.end() || found->second.value != value) return;
      found->second.charge = charge;
      budget_.keep(keeper_, found->second.number, charge);
    }
    budget_.enforce();
  }

  // Calls `visit` with the value kept under `identity`, under the cache's
  // mutex, when it was kept with a state `matches` accepts; not a use. For a
  // quick read or change of a member that other holders read the same way.
  // A `visit` that answers a charge (std::optional<std::size_t>) changes the
  // value's charge to it, and the budget then evicts down to its capacity.
  template <class Matches, class Visit>
  bool visit_if(std::string_view identity, Matches&& matches, Visit&& visit) {
    bool recharged = false;
    {
      std::lock_guard lock(mutex_);
      auto found = slots_.find(identity);
      if (found == slots_.end() || !found->second.value || !matches(std::as_const(found->second.state))) return false;
      if constexpr (std::is_void_v<decltype(visit(*found->second.value))>) {
        visit(*found->second.value);
      } else {
        const std::optional<std::size_t> charge = visit(*found->second.value);
        if (charge) {
          found->second.charge = *charge;
          budget_.keep(keeper_, found->second.number, *charge);
          recharged = true;
        }
      }
    }
    if (recharged) budget_.enforce();
    return true;
  }

  void erase(std::string_view identity) {
    Handle erased;
    {
      std::lock_guard lock(mutex_);
      auto found = slots_.find(identity);
      if (found == slots_.end()) return;
      erased = std::move(found->second.value);
      forget_locked(found);
    }
    let_go(std::move(erased));
  }
  // Erases every entry that `erases` accepts, given its identity (and, when
  // it takes two arguments, the state it was kept with); called under the
  // cache's mutex.
  template <class Erases>
  void erase_if(Erases&& erases) {
    std::vector<Handle> erased;
    {
      std::lock_guard lock(mutex_);
      for (auto at = slots_.begin(); at != slots_.end();) {
        bool goes = false;
        if constexpr (std::is_invocable_v<Erases&, std::string_view, const State&>)
          goes = erases(std::string_view(at->first), std::as_const(at->second.state));
        else
          goes = erases(std::string_view(at->first));
        if (!goes) {
          ++at;
          continue;
        }
        erased.push_back(std::move(at->second.value));
        forget_locked(at++);
      }
    }
    for (Handle& value : erased) let_go(std::move(value));
  }
  void erase_all() {
    std::vector<Handle> erased;
    {
      std::lock_guard lock(mutex_);
      for (auto& [identity, slot] : slots_) {
        budget_.forget(keeper_, slot.number);
        erased.push_back(std::move(slot.value));
      }
      slots_.clear();
      by_number_.clear();
    }
    for (Handle& value : erased) let_go(std::move(value));
  }

  // Lets go of a handle the caller is done with (a value taken out, say)
  // where values leaving the cache go, instead of on the caller's thread.
  void release(Handle&& value) const { let_go(std::move(value)); }

  // The budget's capacity, shared by every cache, and this cache's charge.
  std::size_t capacity() const { return budget_.limit(); }
  std::size_t total_charge() const { return budget_.kept_by(keeper_); }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

 private:
  struct Slot {
    State state;
    Handle value;
    std::uint64_t number = 0;  // its entry in the budget
    std::size_t charge = 0;
  };
  using Slots = std::map<std::string, Slot, std::less<>>;

  void forget_locked(typename Slots::iterator found) {
    budget_.forget(keeper_, found->second.number);
    by_number_.erase(found->second.number);
    slots_.erase(found);
  }
  // The budget lets go of an entry (nothing when it is gone already).
  void evict(std::uint64_t number) {
    Handle evicted;
    {
      std::lock_guard lock(mutex_);
      auto named = by_number_.find(number);
      if (named == by_number_.end()) return;
      auto found = slots_.find(named->second);
      by_number_.erase(named);
      if (found == slots_.end()) return;
      evicted = std::move(found->second.value);
      slots_.erase(found);
    }
    let_go(std::move(evicted));
  }
  void let_go(Handle&& value) const {
    if (!value) return;
    if (release_ == Release::at_once)
      value.reset();
    else
      drop_later(std::shared_ptr<const void>(std::move(value)));
  }

  platform::MemoryBudget& budget_;
  const platform::MemoryBudget::Keeper keeper_;
  const Release release_;
  mutable std::mutex mutex_;  // a leaf but for the budget's accounts
  Slots slots_;
  std::unordered_map<std::uint64_t, std::string> by_number_;
  std::uint64_t numbers_ = 0;
};

// The storage one record's values (or a status built from it) are built in;
// it goes with the last value that uses it.
using RecordValues = JsonStorage;
// For a record read or changed by one thread at a time, about `record_bytes`
// long (0: not known).
inline RecordValues values_for_record(std::size_t record_bytes = 0) {
  return new_json_storage(StorageThreads::one, record_bytes);
}
// For a status to be kept, built from a record of `record_bytes` by one
// thread: twice its bytes, room for the record's values and its status
// (about 1.5 times), faulted in ahead while the record is read (from a
// megabyte on); shared from values_built on.
inline RecordValues values_for_status(std::size_t record_bytes) {
  return new_json_storage(StorageThreads::one, record_bytes * 2);
}
// For values that several threads may build into at once.
inline RecordValues values_for_many_threads() { return new_json_storage(); }
// The values are built: what the storage took and did not use goes back.
inline void values_built(const RecordValues& values) { trim_json_storage(values); }

// A string for a record's bytes, in memory a read before used.
using RecordBytes = platform::LentBuffer;

// The compact text of `value`, kept to be shared by every answer that
// carries it; `long_list` names a member whose long list is written on a
// few threads (json_text.h).
inline core::SharedText kept_text_of(const boost::json::value& value, std::string_view long_list) {
  return shared_json_text(value, long_list);
}

}  // namespace marrowkit::storage
