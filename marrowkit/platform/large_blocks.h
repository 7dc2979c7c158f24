#pragma once
// Large blocks of memory for arenas that grow to hundreds of megabytes (the
// parsed records of a status pass), each mapped whole and faulted in ahead
// of its use; and buffers reused from one large read or write to the next,
// kept as entries of the memory budget (platform/memory_budget.h).

#include <cstddef>
#include <string>

namespace marrowkit::platform {

// Requests at least this large are worth a mapping of their own, which is
// faulted in ahead of its use, on threads kept for that, while the caller
// fills it from its start.
inline constexpr std::size_t LARGE_BLOCK_MINIMUM = std::size_t{2} << 20;

// A block of `bytes` (any size; aligned to at least 4096), its contents
// unspecified. Throws std::bad_alloc when the system has no memory for it.
void* allocate_large_block(std::size_t bytes);
// Gives back a block from allocate_large_block with the same `bytes`.
void free_large_block(void* block, std::size_t bytes) noexcept;
// Gives back the pages of the block past its first `keep` bytes, where the
// system can; answers the `bytes` the block has from then on (for
// free_large_block).
std::size_t shrink_large_block(void* block, std::size_t bytes, std::size_t keep) noexcept;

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

}  // namespace marrowkit::platform
