#include "marrowkit/platform/large_blocks.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <memory>
#include <mutex>
#include <new>

#include "marrowkit/platform/memory_budget.h"

#if defined(__linux__)
#include <sys/mman.h>

#include <cstdint>
#endif

namespace marrowkit::platform {

#if defined(__linux__)

namespace {

// A block is mapped whole pages.
std::size_t mapped_size(std::size_t bytes) { return (bytes + 4095) / 4096 * 4096; }

// Faulting memory in is done a step at a time, on a few threads at once.
constexpr std::size_t FAULT_STEP = std::size_t{4} << 20;
constexpr std::size_t FAULT_HELPERS = 2;

// 0, or the errno of a refusal (EINVAL where the system has no such advice).
int fault_in_step(char* start, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  // Never changes what the pages hold.
  return ::madvise(start, bytes, MADV_POPULATE_WRITE) == 0 ? 0 : errno;
#else
  (void)start;
  (void)bytes;
  return EINVAL;
#endif
}

// Fresh blocks are faulted in ahead of their use by threads kept for that,
// while the thread that asked for the block fills it from its start. The
// first touch of memory the system has not handed out for a while is slow
// (a virtual machine that gives freed memory back to its host waits for the
// host at every one), and several threads take those faults at once where
// the one filling the block would take them one after another. A block
// given back stops being faulted in before it goes anywhere.
class FaultAhead {
 public:
  void add(char* block, std::size_t size) {
    std::lock_guard lock(mutex_);
    if (unsupported_) return;
    try {
      if (helpers_ == 0) start_helpers();
      if (helpers_ == 0) return;
      jobs_.push_back(Job{block, size, 0});
    } catch (const std::exception&) {
      return;  // only a head start: the block is faulted in as it is filled
    }
    wake_.notify_all();
  }

  // Returns once no step of `block` is left to do or being done.
  void forget(const char* block) {
    std::unique_lock lock(mutex_);
    if (jobs_.empty() && busy_.empty()) return;
    jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [&](const Job& job) { return job.block == block; }),
                jobs_.end());
    step_done_.wait(lock, [&] { return std::find(busy_.begin(), busy_.end(), block) == busy_.end(); });
  }

 private:
  struct Job {
    char* block;
    std::size_t size;
    std::size_t next;  // the first byte not yet taken
  };

  // Under the mutex.
  void start_helpers() {
    for (std::size_t i = 0; i < FAULT_HELPERS; ++i) {
      try {
        std::thread([this] { help(); }).detach();
        ++helpers_;
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  void help() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job& job = jobs_.front();
      char* const block = job.block;
      char* const start = block + job.next;
      const std::size_t bytes = std::min(FAULT_STEP, job.size - job.next);
      job.next += bytes;
      if (job.next >= job.size) jobs_.pop_front();
      busy_.push_back(block);
      lock.unlock();
      const int refused = fault_in_step(start, bytes);
      lock.lock();
      busy_.erase(std::find(busy_.begin(), busy_.end(), block));
      if (refused == EINVAL) {
        unsupported_ = true;  // an older system: nothing more is asked of it
        jobs_.clear();
      }
      step_done_.notify_all();
    }
  }

  std::mutex mutex_;  // a leaf
  std::condition_variable wake_, step_done_;
  std::deque<Job> jobs_;
  std::vector<const char*> busy_;  // the block of each step being done, one entry a step
  std::size_t helpers_ = 0;
  bool unsupported_ = false;
};

FaultAhead& fault_ahead() {
  static FaultAhead* ahead = new FaultAhead;  // never destroyed: its threads outlive exit's destructors
  return *ahead;
}

}  // namespace

void* allocate_large_block(std::size_t bytes) {
  const std::size_t size = mapped_size(bytes);
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  fault_ahead().add(static_cast<char*>(block), size);
  return block;
}

void free_large_block(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  const std::size_t size = mapped_size(bytes);
  fault_ahead().forget(static_cast<const char*>(block));
  ::munmap(block, size);
}

std::size_t shrink_large_block(void* block, std::size_t bytes, std::size_t keep) noexcept {
  const std::size_t size = mapped_size(bytes), kept = mapped_size(keep);
  if (kept >= size) return bytes;
  fault_ahead().forget(static_cast<const char*>(block));
  ::munmap(static_cast<char*>(block) + kept, size - kept);
  return kept;
}

#else

void* allocate_large_block(std::size_t bytes) { return ::operator new(bytes, std::align_val_t(4096)); }

void free_large_block(void* block, std::size_t) noexcept { ::operator delete(block, std::align_val_t(4096)); }

std::size_t shrink_large_block(void*, std::size_t bytes, std::size_t) noexcept { return bytes; }

#endif

namespace {

constexpr std::size_t KEPT_BUFFERS = 4;

// Buffers not lent out, each an entry of the memory budget. Its mutex is a leaf.
struct SpareBuffers {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::string>> buffers;  // entry, buffer
  std::uint64_t entries = 0;
  MemoryBudget::Keeper keeper = 0;
};

// The budget lets go of a spare buffer (nothing when it is lent out meanwhile).
SpareBuffers& spare_buffers() {
  return one_keeper<SpareBuffers>("lent_buffers", MemoryBudget::Tier::spare_memory, [](std::uint64_t entry) {
    SpareBuffers& spare = spare_buffers();
    take_entry_under(spare.mutex, spare.buffers, entry, [](const auto& buffer) { return buffer.first; });
  });
}

}  // namespace

LentBuffer::LentBuffer() {
  SpareBuffers& spare = spare_buffers();
  std::uint64_t entry = 0;
  {
    std::lock_guard lock(spare.mutex);
    if (spare.buffers.empty()) return;
    auto most = std::max_element(spare.buffers.begin(), spare.buffers.end(), [](const auto& a, const auto& b) {
      return a.second.capacity() < b.second.capacity();
    });
    text_.swap(most->second);
    entry = most->first;
    spare.buffers.erase(most);
  }
  memory_budget().forget(spare.keeper, entry);
}

LentBuffer::~LentBuffer() {
  text_.clear();
  if (text_.capacity() <= std::string().capacity()) return;
  SpareBuffers& spare = spare_buffers();
  const std::size_t bytes = text_.capacity();
  std::string smaller;  // freed after the mutex is released
  std::uint64_t entry = 0, replaced = 0;
  {
    std::lock_guard lock(spare.mutex);
    try {
      if (spare.buffers.size() >= KEPT_BUFFERS) {
        // The one with the least room goes, if it has less than this one.
        auto least = std::min_element(spare.buffers.begin(), spare.buffers.end(), [](const auto& a, const auto& b) {
          return a.second.capacity() < b.second.capacity();
        });
        if (least->second.capacity() >= text_.capacity()) return;
        replaced = least->first;
        smaller.swap(least->second);
        spare.buffers.erase(least);
      }
      entry = ++spare.entries;
      spare.buffers.emplace_back(entry, std::move(text_));
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  MemoryBudget& budget = memory_budget();
  if (replaced) budget.forget(spare.keeper, replaced);
  try {
    budget.keep(spare.keeper, entry, bytes);
  } catch (const std::bad_alloc&) {
    take_entry_under(spare.mutex, spare.buffers, entry, [](const auto& buffer) { return buffer.first; });
    return;
  }
  budget.enforce();
}

}  // namespace marrowkit::platform
