#pragma once
// Large blocks of memory for arenas that grow to hundreds of megabytes (the
// parsed records of a status pass). Each block is mapped whole, its size
// rounded up to a whole 2 MB. Blocks given back are kept for the next
// request of their size, as entries of the memory budget
// (platform/memory_budget.h), which sends them back to the system whole when
// they are the oldest of what it covers and it is over.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "marrowkit/core/text_pieces.h"

namespace marrowkit::platform {

// Requests at least this large are worth a mapping of their own.
inline constexpr std::size_t LARGE_BLOCK_MINIMUM = std::size_t{2} << 20;
// Blocks given back are kept for the next request of the same size: the
// arenas of one change (the record read, its answer) ask for the same sizes
// again and again, and a kept block has its pages already (fresh memory
// costs a page fault and the zeroing of every page).

// Fresh blocks at least this large are faulted in ahead of their use, on
// threads kept for that, while the caller fills them from their start.
inline constexpr std::size_t FAULT_AHEAD_MINIMUM = std::size_t{8} << 20;

// A block of `bytes` (any size; aligned to at least 4096), its contents
// unspecified. Throws std::bad_alloc when the system has no memory for it.
void* allocate_large_block(std::size_t bytes);
// Gives back a block from allocate_large_block with the same `bytes`.
void free_large_block(void* block, std::size_t bytes) noexcept;

// Faults in the whole pages of [start, start + bytes) on this thread and a
// few more at once, before the caller fills them in order: for fresh memory
// that is to be filled whole (a file read into a new buffer). Leaves what
// the pages hold as it is; does nothing for a range of a few megabytes or
// where the system cannot be asked.
void fault_in_now(void* start, std::size_t bytes);

// A string whose memory is reused, for the bytes of a large file read or a
// large text written again and again (a record's bytes): lent from buffers
// shared by every thread, the one with the most room first, and taken back
// emptied when the lease goes (at most a few are kept, each an entry of the
// memory budget).
// Memory used before costs nothing to touch again; fresh memory costs a
// page fault and the zeroing of every page, on any thread.
class LentBuffer {
 public:
  LentBuffer();
  ~LentBuffer();
  LentBuffer(const LentBuffer&) = delete;
  LentBuffer& operator=(const LentBuffer&) = delete;
  std::string& text() { return text_; }

 private:
  std::string text_;
};

// A copy of `text` in large blocks shared by many texts (a long one has a
// block of its own); the block goes back when the last text in it goes.
// For texts kept for a long time and written once.
core::SharedText keep_in_large_blocks(std::string_view text);
// The same for the text made of `pieces` one after another, copied once.
core::SharedText keep_in_large_blocks(std::span<const std::string_view> pieces);

// Room for a text of `size` bytes in those blocks, for the caller to fill
// (from several threads at once, say) before it shares the text.
struct TextRoom {
  std::shared_ptr<const void> holder;  // keeps `data` alive
  char* data = nullptr;
  std::size_t size = 0;
  core::SharedText text() const { return {holder, std::string_view(data, size)}; }
};
TextRoom text_room_in_large_blocks(std::size_t size);

}  // namespace marrowkit::platform
