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

namespace marrowkit { using namespace core; }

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

// Sizes no other test here asks for: such a block is freshly mapped, never a kept one.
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
  // Given back before the helpers are done with it: they stop first (the
  // oldest of these go back to the system as newer ones are kept), and a
  // block handed out again holds what its new user writes.
  for (int round = 0; round < 20; ++round) {
    const std::size_t bytes = (std::size_t{300} + static_cast<std::size_t>(round) * 2) << 20;
    auto* block = static_cast<char*>(allocate_large_block(bytes));
    block[0] = 'x';
    free_large_block(block, bytes);
  }
  auto* block = static_cast<char*>(allocate_large_block(FRESH_A + (std::size_t{2} << 20)));
  free_large_block(block, FRESH_A + (std::size_t{2} << 20));  // kept
  auto* again = static_cast<char*>(allocate_large_block(FRESH_A + (std::size_t{2} << 20)));
  EXPECT_EQ(again, block);
  std::memset(again, 'y', FRESH_A);
  EXPECT_EQ(again[FRESH_A - 1], 'y');
  free_large_block(again, FRESH_A + (std::size_t{2} << 20));
}

TEST(LargeBlocks, FaultingInNowLeavesWhatTheMemoryHolds) {
  if (!faults_in_when_asked()) GTEST_SKIP() << "this system cannot be asked to fault memory in";
  std::string buffer = "held";
  buffer.reserve(std::size_t{20} << 20);
  fault_in_now(buffer.data(), buffer.capacity());
  EXPECT_EQ(buffer, "held");
  // Whole pages inside the range, past its first page.
  const auto first = (reinterpret_cast<std::uintptr_t>(buffer.data()) + 4095) / 4096 * 4096;
  EXPECT_TRUE(resident(reinterpret_cast<const void*>(first), buffer.capacity() - (first - reinterpret_cast<std::uintptr_t>(buffer.data())) - 4096));
  fault_in_now(buffer.data(), 100);  // a few bytes: nothing to do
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

// A block given back is handed out again for a request of its size, not
// for one of another size; both stay whole.
TEST(LargeBlocks, BlocksGivenBackServeTheNextRequestOfTheirSize) {
  const std::size_t bytes = (std::size_t{6} << 20) + 100;
  auto* first = static_cast<char*>(allocate_large_block(bytes));
  std::memset(first, 'a', bytes);
  free_large_block(first, bytes);
  auto* other = static_cast<char*>(allocate_large_block(std::size_t{3} << 20));
  EXPECT_NE(other, first);
  std::memset(other, 'b', std::size_t{3} << 20);
  auto* again = static_cast<char*>(allocate_large_block(bytes - 50));
  EXPECT_EQ(again, first);
  std::memset(again, 'c', bytes);
  EXPECT_EQ(again[bytes - 1], 'c');
  EXPECT_EQ(other[(std::size_t{3} << 20) - 1], 'b');
  free_large_block(other, std::size_t{3} << 20);
  free_large_block(again, bytes - 50);
}

// Texts packed together stay as they were copied, whichever of their
// neighbours (and of the blocks they share) go first.
TEST(LargeBlocks, KeptTextsStayIntactWhileTheirNeighboursGo) {
  std::vector<std::string> sources;
  std::vector<SharedText> kept;
  const std::size_t lengths[] = {0, 1, 700, 64 * 1024, 900 * 1024, std::size_t{3} << 20};
  for (int i = 0; i < 60; ++i) {
    sources.push_back(text_of(lengths[i % std::size(lengths)] + static_cast<std::size_t>(i), static_cast<char>('a' + i % 20)));
    kept.push_back(keep_in_large_blocks(sources.back()));
  }
  for (std::size_t i = 0; i < kept.size(); i += 2) kept[i] = SharedText();
  for (int i = 0; i < 30; ++i) {
    sources.push_back(text_of(500 * 1024, 'Q'));
    kept.push_back(keep_in_large_blocks(sources.back()));
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!kept[i].holder) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(kept[i].text, sources[i]);
  }
}

// A text kept from pieces is the pieces one after another, short or long,
// and so is a room filled by hand.
TEST(LargeBlocks, PiecesAreKeptAsOneText) {
  for (const std::size_t long_piece : {std::size_t{100}, std::size_t{5} << 20}) {
    SCOPED_TRACE(long_piece);
    const std::string a = text_of(long_piece, 'a'), b = "bc";
    const std::vector<std::string_view> pieces = {"", a, ",", "", b};
    const SharedText kept = keep_in_large_blocks(pieces);
    EXPECT_EQ(kept.text, a + "," + b);
    const TextRoom room = text_room_in_large_blocks(b.size() + 1);
    std::memcpy(room.data, "xbc", 3);
    EXPECT_EQ(room.text().text, "xbc");
    EXPECT_EQ(kept.text, a + "," + b);
  }
  EXPECT_EQ(keep_in_large_blocks(std::vector<std::string_view>{}).text, "");
}

}  // namespace
}  // namespace marrowkit::platform
