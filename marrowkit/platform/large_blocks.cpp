#include "marrowkit/platform/large_blocks.h"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>

#include <cstdint>
#endif

namespace marrowkit::platform {

#if defined(__linux__)

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

std::size_t mapped_size(std::size_t bytes) { return (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }

}  // namespace

void* allocate_large_block(std::size_t bytes) {
  const std::size_t size = mapped_size(bytes);
  // One huge page more than needed, so that a start on a 2 MB boundary lies
  // inside; what lies outside it is unmapped again at once.
  void* raw = ::mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + size + HUGE_PAGE;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  void* block = reinterpret_cast<void*>(aligned);
  // Only advice: where huge pages are off the block is ordinary memory.
  ::madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void free_large_block(void* block, std::size_t bytes) noexcept {
  if (block) ::munmap(block, mapped_size(bytes));
}

#else

void* allocate_large_block(std::size_t bytes) { return ::operator new(bytes, std::align_val_t(4096)); }

void free_large_block(void* block, std::size_t) noexcept { ::operator delete(block, std::align_val_t(4096)); }

#endif

}  // namespace marrowkit::platform
