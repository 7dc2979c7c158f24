#include "marrowkit/storage/json_arena.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "marrowkit/platform/large_blocks.h"
#include "marrowkit/platform/memory_budget.h"

namespace marrowkit { using namespace platform; }

namespace marrowkit::storage {

namespace {

using Size = std::atomic<std::size_t>;

// The largest block an arena asks for at a time (see Arena::take), and the
// first one after it is trimmed.
constexpr std::size_t BUMP_BLOCK_MOST = std::size_t{8} << 20;
constexpr std::size_t TRIMMED_BLOCK = std::size_t{64} << 10;

// The free end of a block, taken from its start.
struct Room {
  char* at = nullptr;
  char* end = nullptr;
};

// Bump allocation in blocks that double from 1 MB (or the first, from what
// the values are expected to take) up to BUMP_BLOCK_MOST: an
// arena of a few hundred megabytes wastes at most the unused ends of its
// last blocks (blocks are faulted in whole as they are filled), not the half
// of a block twice the size of the one before. A request of a quarter of
// that or more gets a block of its own, and the current room stays for what
// comes after. Nothing is given back one value at a time; every block goes
// with the arena.
class Arena : public boost::json::memory_resource {
 public:
  // `self`: where the arena's address goes (the storage holding it knows it
  // only as a memory resource).
  Arena(std::shared_ptr<Size> size, StorageThreads threads, std::size_t expected, void** self)
      : serialised_(threads == StorageThreads::many), size_(std::move(size)) {
    next_ = std::max(next_, expected);
    *self = this;
  }
  ~Arena() override {
    for (const Block& block : blocks_) {
      size_->fetch_sub(block.size, std::memory_order_relaxed);
      if (block.mapped)
        free_large_block(block.data, block.size);
      else
        ::operator delete(block.data, std::align_val_t(block.align));
    }
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  void trim() {
    std::lock_guard lock(mutex_);
    if (!serialised_) serialised_ = true;  // written only while the one thread it had holds it
    for (Block& block : blocks_) {
      char* const start = static_cast<char*>(block.data);
      if (!block.mapped || room_.end != start + block.size) continue;
      const std::size_t kept = shrink_large_block(block.data, block.size, static_cast<std::size_t>(room_.at - start));
      size_->fetch_sub(block.size - kept, std::memory_order_relaxed);
      block.size = kept;
      room_ = Room{};
      next_ = TRIMMED_BLOCK;  // what comes after is seldom much
      return;
    }
  }

 private:
  // An arena of one thread at a time takes no lock: a value of a large
  // record makes millions of allocations. The mutex is a leaf.
  void* do_allocate(std::size_t n, std::size_t align) override {
    std::unique_lock<std::mutex> lock;
    if (serialised_) lock = std::unique_lock(mutex_);
    return take(n, align);
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  // `n` bytes from the room, else from a new block.
  void* take(std::size_t n, std::size_t align) {
    if (n == 0) n = 1;
    const auto start = (reinterpret_cast<std::uintptr_t>(room_.at) + align - 1) & ~(std::uintptr_t(align) - 1);
    if (room_.at && start + n <= reinterpret_cast<std::uintptr_t>(room_.end)) {
      room_.at = reinterpret_cast<char*>(start + n);
      return reinterpret_cast<void*>(start);
    }
    if (n >= BUMP_BLOCK_MOST / 4) return new_block(n, std::max(align, alignof(std::max_align_t)));
    const std::size_t size = std::max(next_, n + align);
    next_ = std::min(2 * next_, BUMP_BLOCK_MOST);
    char* block = static_cast<char*>(new_block(size, alignof(std::max_align_t)));
    room_ = Room{block, block + size};
    return take(n, align);
  }

  // The first small blocks come from the heap, the large ones are mapped
  // whole (platform/large_blocks.h). Under the mutex, or one thread's.
  void* new_block(std::size_t n, std::size_t align) {
    const bool mapped = n >= LARGE_BLOCK_MINIMUM && align <= 4096;
    void* block = mapped ? allocate_large_block(n) : ::operator new(n, std::align_val_t(align));
    try {
      blocks_.push_back(Block{block, n, align, mapped});
    } catch (...) {
      mapped ? free_large_block(block, n) : ::operator delete(block, std::align_val_t(align));
      throw;
    }
    size_->fetch_add(n, std::memory_order_relaxed);
    return block;
  }

  struct Block {
    void* data;
    std::size_t size;
    std::size_t align;
    bool mapped;
  };
  bool serialised_;
  std::mutex mutex_;
  std::shared_ptr<Size> size_;
  std::vector<Block> blocks_;
  Room room_;
  std::size_t next_ = std::size_t{1} << 20;
};

// The values waiting to be taken apart, and the one thread that does it
// (started at the first drop; never stopped, so never destroyed).
struct Drops {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::shared_ptr<const void>> waiting;
  bool started = false;
  // Held while values are taken apart, and by a fork: no child is forked
  // while this thread is inside the allocator (a child would find the
  // allocator's lock taken for ever; AddressSanitizer's is not released
  // for a fork).
  std::mutex busy;
  // The thread is past its start (which allocates too), for a fork to wait on.
  bool ready = false;
  std::condition_variable readied;
  // Handed over and not yet taken apart, for wait_for_drops.
  std::size_t pending = 0;
  std::condition_variable idle;
};

// Never destroyed: drops may come during exit.
Drops*& kept_drops() {
  static Drops* kept = new Drops;
  return kept;
}

void drops_before_fork() {
  Drops& all = *kept_drops();
  {
    std::unique_lock lock(all.mutex);
    all.readied.wait(lock, [&all] { return !all.started || all.ready; });
  }
  all.busy.lock();
}
void drops_after_fork_in_parent() { kept_drops()->busy.unlock(); }

// A child forked from a process that drops values has no thread of the
// parent's (and one forked while that thread held the mutex would wait on
// it for ever): it starts afresh. What was waiting stays where it is.
void drops_after_fork_in_child() {
  static std::vector<Drops*>* forsaken = new std::vector<Drops*>;
  forsaken->push_back(kept_drops());
  kept_drops() = new Drops;
}

Drops& drops() {
  static const bool registered = [] {
    ::pthread_atfork(drops_before_fork, drops_after_fork_in_parent, drops_after_fork_in_child);
    return true;
  }();
  (void)registered;
  return *kept_drops();
}

void drop_held(std::shared_ptr<const void> held) {
  Drops& all = drops();
  std::vector<std::shared_ptr<const void>> here;  // taken apart here when no thread can be had
  {
    std::lock_guard lock(all.mutex);
    all.waiting.push_back(std::move(held));
    ++all.pending;
    if (!all.started) {
      all.started = true;
      try {
        std::thread([&all] {
          {
            std::lock_guard lock(all.mutex);
            all.ready = true;
          }
          all.readied.notify_all();
          std::vector<std::shared_ptr<const void>> now;
          for (;;) {
            {
              std::unique_lock lock(all.mutex);
              all.wake.wait(lock, [&all] { return !all.waiting.empty(); });
              now.swap(all.waiting);
            }
            const std::size_t count = now.size();
            {
              std::lock_guard busy(all.busy);
              now.clear();  // taken apart here, without the mutex
              // What was taken apart is mostly megabytes of the heap: given
              // back once nothing more waits.
              bool more = false;
              {
                std::lock_guard lock(all.mutex);
                more = !all.waiting.empty();
              }
              if (!more) give_back_free_memory();
            }
            {
              std::lock_guard lock(all.mutex);
              all.pending -= count;
            }
            all.idle.notify_all();
          }
        }).detach();
      } catch (const std::system_error&) {
        all.started = false;
        here.swap(all.waiting);
      }
    }
  }
  all.readied.notify_all();
  all.wake.notify_one();
  if (!here.empty()) {
    const std::size_t count = here.size();
    here.clear();
    {
      std::lock_guard lock(all.mutex);
      all.pending -= count;
    }
    all.idle.notify_all();
  }
}

// A descriptor closed when its holder goes (never copied: a copy would
// close it twice).
class LaterClose {
 public:
  explicit LaterClose(int fd) : fd_(fd) {}
  LaterClose(const LaterClose&) = delete;
  LaterClose& operator=(const LaterClose&) = delete;
  ~LaterClose() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

void drop_later(boost::json::value&& value) {
  if (value.is_primitive()) return;
  // Moved, not copied: the new value takes the parts and the storage.
  drop_held(std::make_shared<const boost::json::value>(std::move(value)));
}

void drop_later(std::shared_ptr<boost::json::value>&& value) {
  if (value) drop_held(std::move(value));
}

void drop_later(std::shared_ptr<const void>&& held) {
  if (held) drop_held(std::move(held));
}

void close_later(int fd) {
  if (fd < 0) return;
  std::shared_ptr<const LaterClose> held;
  try {
    held = std::make_shared<const LaterClose>(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  drop_held(std::move(held));
}

void wait_for_drops() {
  Drops& all = drops();
  std::unique_lock lock(all.mutex);
  all.idle.wait(lock, [&all] { return all.pending == 0; });
}

JsonStorage new_json_storage(StorageThreads threads, std::size_t expected) {
  auto size = std::make_shared<Size>(0);
  JsonStorage arena;
  arena.storage = boost::json::make_shared_resource<Arena>(size, threads, expected, &arena.arena);
  arena.size = std::move(size);
  return arena;
}

void trim_json_storage(const JsonStorage& storage) {
  if (storage.arena) static_cast<Arena*>(storage.arena)->trim();
}

}  // namespace marrowkit::storage
