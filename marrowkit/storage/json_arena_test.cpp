#include "marrowkit/storage/json_arena.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace marrowkit::storage {
namespace {

// Values of many megabytes fill several mapped blocks; once the last value
// and the arena go, every byte the arena took is given back, block for block
// (an arena of one thread at a time as much as a shared one).
class JsonArenaOfThreads : public ::testing::TestWithParam<StorageThreads> {};

TEST_P(JsonArenaOfThreads, EveryBlockTakenIsGivenBackWhole) {
  JsonStorage arena = new_json_storage(GetParam());
  const std::shared_ptr<const std::atomic<std::size_t>> size = arena.size;
  {
    boost::json::array values(arena.storage);
    for (int i = 0; i < 200000; ++i) values.emplace_back(std::string(100, static_cast<char>('a' + i % 26)));
    EXPECT_GT(arena.bytes(), std::size_t{20} << 20);
    EXPECT_EQ(values.back().as_string().size(), 100u);
    arena.storage = {};
  }
  EXPECT_EQ(size->load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(JsonStorage, JsonArenaOfThreads, ::testing::Values(StorageThreads::many, StorageThreads::one));

// An arena made for what it is expected to hold takes it in one block;
// trimmed, it keeps only the pages its values took, and what comes after
// takes a small block of its own.
TEST(JsonStorage, ATrimmedArenaKeepsWhatItsValuesTook) {
  constexpr std::size_t MB = std::size_t{1} << 20;
  JsonStorage arena = new_json_storage(StorageThreads::many, 40 * MB);
  boost::json::array values(arena.storage);
  for (int i = 0; i < 50000; ++i) values.emplace_back(std::string(100, static_cast<char>('a' + i % 26)));
  EXPECT_GE(arena.bytes(), 40 * MB);
  trim_json_storage(arena);
  EXPECT_LT(arena.bytes(), 12 * MB);
  EXPECT_GT(arena.bytes(), 5 * MB);
  EXPECT_EQ(values[49999].as_string(), std::string(100, 'a' + 49999 % 26));
  const std::size_t trimmed = arena.bytes();
  values.emplace_back(std::string(100, 'z'));
  EXPECT_LE(arena.bytes(), trimmed + MB);
  trim_json_storage(JsonStorage());  // no arena: nothing
}

// A shared arena is filled by one thread while another allocates in it too.
// A value dropped later is taken apart on another thread, and its arena
// then given back whole.
TEST(JsonStorage, AnArenaOfManyThreadsAndValuesDroppedLater) {
  JsonStorage arena = new_json_storage(StorageThreads::many);
  const std::shared_ptr<const std::atomic<std::size_t>> size = arena.size;
  std::optional<boost::json::value> copy;
  std::thread other([&] {
    for (int i = 0; i < 2000; ++i) {
      boost::json::value mine(boost::json::string(200, 'o'), arena.storage);
      EXPECT_EQ(mine.as_string().size(), 200u);
    }
  });
  boost::json::array values;
  for (int i = 0; i < 20000; ++i) values.emplace_back(boost::json::object{{"n", i}, {"s", std::string(40, 'x')}});
  copy.emplace(values, arena.storage);  // in the arena, not moved onto the heap
  other.join();
  EXPECT_EQ(copy->as_array().size(), 20000u);
  EXPECT_EQ(copy->as_array().back().at("n"), 19999);
  arena.storage = {};
  EXPECT_GT(size->load(), 0u);  // held by the copy
  drop_later(std::move(*copy));
  EXPECT_TRUE(copy->is_null());
  copy.reset();  // a value moved from keeps its storage until it goes
  for (int i = 0; i < 30000 && size->load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(size->load(), 0u);
}

// An arena made for one thread, once trimmed, is copied into on several at
// once (as a kept status is): every value keeps its own bytes.
TEST(JsonStorage, AnArenaOfOneThreadIsSharedOnceTrimmed) {
  JsonStorage arena = new_json_storage(StorageThreads::one);
  const boost::json::value built(boost::json::array{1, 2, 3}, arena.storage);
  trim_json_storage(arena);
  std::vector<std::thread> threads;
  for (char mark : {'a', 'b', 'c', 'd'}) {
    threads.emplace_back([&arena, mark] {
      std::vector<boost::json::string> mine;
      for (int i = 0; i < 5000; ++i) mine.emplace_back(std::string(64, mark), arena.storage);
      for (const auto& text : mine) EXPECT_EQ(text, std::string(64, mark));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(built.as_array().back(), 3);
}

// A child forked once values are being dropped has no thread of the
// parent's: what it drops is taken apart on a thread of its own.
TEST(JsonStorage, AForkedChildDropsOnAThreadOfItsOwn) {
  drop_later(boost::json::value(boost::json::array{1, 2, 3}));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    JsonStorage arena = new_json_storage(StorageThreads::many);
    const std::shared_ptr<const std::atomic<std::size_t>> size = arena.size;
    {
      boost::json::value value(boost::json::array{"a", "b"}, arena.storage);
      arena.storage = {};
      drop_later(std::move(value));
    }
    for (int i = 0; i < 30000; ++i) {
      if (size->load() == 0) ::_exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A descriptor handed over is closed on the drop thread, once: a descriptor
// opened meanwhile under the same number stays open.
TEST(JsonStorage, ADescriptorClosedLaterIsClosedOnce) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  close_later(fd);
  const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  wait_for_drops();
  EXPECT_NE(::fcntl(opened, F_GETFD), -1) << "a descriptor opened after the hand-over was closed";
  if (opened != fd) {
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor handed over is still open";
  }
  ::close(opened);
  close_later(-1);  // nothing to close
  wait_for_drops();
}

}  // namespace
}  // namespace marrowkit::storage
