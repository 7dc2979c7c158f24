/*
 * Keeps account of the bytes that registered keepers hold and makes them drop entries when the
 * total passes a limit. A keeper gets its number from add_keeper, reports entries through keep,
 * use and forget, and is called back by enforce. One mutex guards the entries, their order and the
 * sums; the callbacks run without it. The process-wide budget takes its limit from the environment
 * setting or, without a valid one, from the figures last given to note_records_read.
 */
#include "marrowkit/platform/memory_budget.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <limits>
#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include "marrowkit/platform/logging.h"

namespace marrowkit::platform {

namespace {

// One line per value ignored, once per process.
void note_ignored(std::string_view value) {
  static auto* mutex = new std::mutex;  // never destroyed: used during exit
  static auto* logged = new std::set<std::string, std::less<>>;
  {
    // The lock ends before the warning is logged, so sinks do not run under it.
    std::lock_guard lock(*mutex);
    if (!logged->emplace(value).second) return;
  }
  Logger().warning(event_line("memory_budget_ignored", {{"value", value}}));
}

std::atomic<std::size_t> records_read{0};
std::atomic<std::size_t> largest_record{0};

// Letting go of at least this much at once gives the heap's free pages back.
constexpr std::size_t GIVE_BACK_AFTER = std::size_t{8} << 20;

}  // namespace

std::optional<std::size_t> memory_budget_setting(const Environment* environment) {
  const std::optional<std::string> raw = env_raw(MEMORY_BUDGET_ENV, environment);
  if (!raw || raw->empty()) return std::nullopt;
  std::size_t mib = 0;
  const char* end = raw->data() + raw->size();
  const auto [stop, error] = std::from_chars(raw->data(), end, mib);
  // The whole text must be a positive number: "512" gives 536870912 bytes, while "512M" stops at
  // the M and is ignored. The upper bound keeps the shift by 20 from overflowing.
  if (error != std::errc() || stop != end || mib == 0 || mib > (std::numeric_limits<std::size_t>::max() >> 20)) {
    note_ignored(*raw);
    return std::nullopt;
  }
  return mib << 20;
}

MemoryBudget::MemoryBudget(std::function<std::size_t()> limit) : limit_(std::move(limit)) {}

MemoryBudget::Keeper MemoryBudget::add_keeper(std::string_view name, LetGo let_go, Tier tier) {
  std::lock_guard lock(mutex_);
  keepers_.push_back(KeeperInfo{std::string(name), std::move(let_go), tier});
  // The number is the index into keepers_, so removing or reordering keepers would make existing
  // numbers wrong.
  return keepers_.size() - 1;
}

// Needs the mutex, and the key must not be present: otherwise its old bytes would stay in the sums
// and its old place in order_.
void MemoryBudget::place_locked(const Key& key, std::size_t bytes) {
  KeeperInfo& info = keepers_[key.first];
  Entry& kept = entries_[key];
  kept.bytes = bytes;
  kept.used = ++uses_;
  total_ += bytes;
  info.kept += bytes;
  order_.insert(Place{info.tier, kept.used, key});
}

std::size_t MemoryBudget::take_off_locked(const Key& key) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return 0;
  KeeperInfo& info = keepers_[key.first];
  const std::size_t bytes = found->second.bytes;
  // The place must be rebuilt with the stored use number to be found, so this comes before the
  // entry is erased.
  order_.erase(Place{info.tier, found->second.used, key});
  total_ -= bytes;
  info.kept -= bytes;
  entries_.erase(found);
  return bytes;
}

void MemoryBudget::keep(Keeper keeper, std::uint64_t entry, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Removing first makes a repeated keep replace the size: an entry going from 10 to 30 bytes
  // raises the total by 20.
  take_off_locked({keeper, entry});
  place_locked({keeper, entry}, bytes);
}

void MemoryBudget::use(Keeper keeper, std::uint64_t entry) {
  std::lock_guard lock(mutex_);
  const Key key{keeper, entry};
  // Without this check an unknown entry would be added with zero bytes.
  if (!entries_.count(key)) return;
  place_locked(key, take_off_locked(key));
}

void MemoryBudget::forget(Keeper keeper, std::uint64_t entry) {
  std::lock_guard lock(mutex_);
  take_off_locked({keeper, entry});
}

void MemoryBudget::enforce() {
  // Called before the mutex is taken, because the limit function may log a warning.
  const std::size_t limit = limit_();
  // Taken off the accounts under the mutex, let go of without it.
  std::vector<std::pair<LetGo*, std::uint64_t>> going;
  std::size_t bytes_going = 0;
  {
    std::lock_guard lock(mutex_);
    // With a limit of 100 and a total of 130, front entries of 20 and 15 bytes both go, leaving
    // 95. An empty order ends the loop even when the limit is zero.
    while (total_ > limit && !order_.empty()) {
      const Key key = std::get<2>(*order_.begin());
      bytes_going += take_off_locked(key);
      going.emplace_back(&keepers_[key.first].let_go, key.second);
    }
  }
  // A keeper's function stays where it is: keepers are only ever added.
  for (auto& [let_go, entry] : going) (*let_go)(entry);
  // What went is mostly megabytes of the heap, which would otherwise stay
  // in the process.
  if (bytes_going >= GIVE_BACK_AFTER) give_back_free_memory();
}

std::size_t MemoryBudget::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t MemoryBudget::kept_by(Keeper keeper) const {
  std::lock_guard lock(mutex_);
  return keeper < keepers_.size() ? keepers_[keeper].kept : 0;
}

bool MemoryBudget::holds(Keeper keeper, std::uint64_t entry) const {
  std::lock_guard lock(mutex_);
  return entries_.count({keeper, entry}) > 0;
}

MemoryBudget& memory_budget() {
  static MemoryBudget* budget = new MemoryBudget([] {  // never destroyed: buffers go back during exit
    // Worked out anew at each enforce. Without a setting, the largest of the floor and the two
    // scaled figures wins.
    if (const auto set = memory_budget_setting()) return *set;
    const auto scaled = static_cast<std::size_t>(MEMORY_BUDGET_RECORDS_FACTOR *
                                                 static_cast<double>(records_read.load(std::memory_order_relaxed)));
    const std::size_t largest = MEMORY_BUDGET_LARGEST_FACTOR * largest_record.load(std::memory_order_relaxed);
    return std::max({MEMORY_BUDGET_FLOOR, scaled, largest});
  });
  return *budget;
}

void note_records_read(std::size_t bytes, std::size_t largest) {
  // Replaces the earlier figures and does not add to them. The two stores are independent, so a
  // reader may briefly pair a new value with an old one.
  records_read.store(bytes, std::memory_order_relaxed);
  largest_record.store(largest, std::memory_order_relaxed);
}

std::uint64_t machine_memory_bytes() {
  std::uint64_t bytes = 0;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  // A control group's limit ("max" when there is none).
  std::ifstream limit("/sys/fs/cgroup/memory.max");
  std::string text;
  if (limit >> text) {
    std::uint64_t value = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "max" is not a number and leaves the physical size in place. A smaller group limit wins: 16
    // GiB of memory with a 2 GiB limit gives 2 GiB. The result is 0 when neither source can be
    // read.
    if (error == std::errc() && stop == text.data() + text.size() && value > 0 && (bytes == 0 || value < bytes))
      bytes = value;
  }
  return bytes;
}

void give_back_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// Caps glibc's malloc at four arenas; with other C libraries it does nothing.
void use_few_heap_arenas() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 4);
#endif
}

}  // namespace marrowkit::platform
