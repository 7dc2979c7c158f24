#include "marrowkit/platform/large_blocks.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif


namespace marrowkit::platform {
namespace {

std::string text_of(std::size_t length, char seed) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(seed + i % 23);
  return text;
}

#if defined(__linux__)
// Whether every page of [start, start + bytes) is in memory.
bool resident(const void* start, std::size_t bytes) {
  std::vector<unsigned char> pages((bytes + 4095) / 4096);
  if (::mincore(const_cast<void*>(start), bytes, pages.data()) != 0) return false;
  for (unsigned char page : pages)
    if (!(page & 1)) return false;
  return true;
}

// Whether this system faults memory in when asked to.
bool faults_in_when_asked() {
#ifdef MADV_POPULATE_WRITE
  void* probe = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const bool asked = ::madvise(probe, 4096, MADV_POPULATE_WRITE) == 0;
  ::munmap(probe, 4096);
  return asked;
#else
  return false;
#endif
}

constexpr std::size_t FRESH_A = std::size_t{46} << 20, FRESH_B = std::size_t{50} << 20;

TEST(LargeBlocks, FreshBlocksAreFaultedInAheadAndKeepWhatIsWritten) {
  if (!faults_in_when_asked()) GTEST_SKIP() << "this system cannot be asked to fault memory in";
  // Left alone, a fresh block comes to be in memory without being touched.
  auto* untouched = static_cast<char*>(allocate_large_block(FRESH_A));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!resident(untouched, FRESH_A) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(resident(untouched, FRESH_A));
  // Written from its start while the helpers fault it in: every byte stays.
  auto* written = static_cast<char*>(allocate_large_block(FRESH_B));
  const std::string pattern = text_of(FRESH_B, 'a');
  std::memcpy(written, pattern.data(), pattern.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(std::memcmp(written, pattern.data(), pattern.size()), 0);
  free_large_block(untouched, FRESH_A);
  free_large_block(written, FRESH_B);
}

TEST(LargeBlocks, ABlockGivenBackWhileFaultedInGoesAtOnce) {
  // Given back before the helpers are done with it: they stop first, and a
  // block mapped afterwards holds what its new user writes.
  for (int round = 0; round < 20; ++round) {
    const std::size_t bytes = (std::size_t{300} + static_cast<std::size_t>(round) * 2) << 20;
    auto* block = static_cast<char*>(allocate_large_block(bytes));
    block[0] = 'x';
    free_large_block(block, bytes);
  }
  auto* again = static_cast<char*>(allocate_large_block(FRESH_A));
  std::memset(again, 'y', FRESH_A);
  EXPECT_EQ(again[FRESH_A - 1], 'y');
  free_large_block(again, FRESH_A);
}
#endif

TEST(LargeBlocks, BlocksAreWholeAndGoBack) {
  for (const std::size_t bytes : {LARGE_BLOCK_MINIMUM, LARGE_BLOCK_MINIMUM + 1, std::size_t{5} << 20}) {
    SCOPED_TRACE(bytes);
    auto* block = static_cast<char*>(allocate_large_block(bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 4096, 0u);
    std::memset(block, 'x', bytes);  // every byte is there to be written
    EXPECT_EQ(block[bytes - 1], 'x');
    free_large_block(block, bytes);
  }
}

}  // namespace
}  // namespace marrowkit::platform
