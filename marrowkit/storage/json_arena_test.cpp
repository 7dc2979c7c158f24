#include "marrowkit/storage/json_arena.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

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

// A session (nested or not) lets its thread fill a shared arena while
// another thread waits to allocate and then does; an arena of one thread
// and the heap need none. A value dropped later is taken apart on another
// thread, and its arena then given back whole.
TEST(JsonStorage, SessionsAndValuesDroppedLater) {
  JsonStorage arena = new_json_storage(StorageThreads::many);
  const std::shared_ptr<const std::atomic<std::size_t>> size = arena.size;
  std::optional<boost::json::value> copy;
  std::atomic<bool> other_done{false};
  std::thread other;
  {
    StorageSession session(arena.storage);
    StorageSession inner(arena.storage);  // does nothing more
    other = std::thread([&] {
      boost::json::value mine(boost::json::string(200, 'o'), arena.storage);
      EXPECT_EQ(mine.as_string().size(), 200u);
      other_done = true;
    });
    boost::json::array values;
    for (int i = 0; i < 20000; ++i) values.emplace_back(boost::json::object{{"n", i}, {"s", std::string(40, 'x')}});
    copy.emplace(values, arena.storage);  // in the arena, not moved onto the heap
  }
  other.join();
  EXPECT_TRUE(other_done);
  EXPECT_EQ(copy->as_array().size(), 20000u);
  EXPECT_EQ(copy->as_array().back().at("n"), 19999);
  {
    JsonStorage single = new_json_storage(StorageThreads::one);
    StorageSession none(single.storage);
    StorageSession heap{boost::json::storage_ptr()};
    boost::json::value value(boost::json::string(100, 'h'), single.storage);
    EXPECT_EQ(value.as_string().size(), 100u);
  }
  arena.storage = {};
  EXPECT_GT(size->load(), 0u);  // held by the copy
  drop_later(std::move(*copy));
  EXPECT_TRUE(copy->is_null());
  copy.reset();  // a value moved from keeps its storage until it goes
  for (int i = 0; i < 30000 && size->load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(size->load(), 0u);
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

// Successive readings build in the last reading's storage while no one else
// holds its values and it has grown by at most a quarter of what it was
// made with (and some slack); an unchanged reading keeps the last storage.
TEST(ReadingStorage, ReusesTheLastStorageUntilItIsSharedOrHasGrown) {
  constexpr std::size_t MB = std::size_t{1} << 20;
  const auto fill = [](const ReadingStorage& kept, std::size_t bytes) {
    boost::json::string text(kept.storage());
    text.append(bytes, 'x');
  };
  ReadingStorage kept;
  kept.begin(0, false);
  EXPECT_FALSE(kept.reuses());
  const boost::json::storage_ptr first = kept.storage();
  fill(kept, 40 * MB);  // what the first reading keeps, copied in before it ends
  kept.end(false);
  kept.begin(100 * MB, true);
  EXPECT_TRUE(kept.reuses());
  EXPECT_EQ(kept.storage().get(), first.get());
  kept.end(false);
  // Its last answers held elsewhere: a fresh storage, and back to the last
  // one when nothing changed.
  kept.begin(100 * MB, false);
  EXPECT_FALSE(kept.reuses());
  EXPECT_NE(kept.storage().get(), first.get());
  kept.end(true);
  kept.begin(100 * MB, true);
  EXPECT_EQ(kept.storage().get(), first.get());
  // Grown well past its fresh 40 MB: a fresh one.
  fill(kept, 50 * MB);
  kept.end(false);
  kept.begin(100 * MB, true);
  EXPECT_FALSE(kept.reuses());
  fill(kept, MB);
  kept.end(false);
  // More no longer used than is kept: a fresh one too.
  kept.begin(100 * MB, true);
  EXPECT_TRUE(kept.reuses());
  kept.note_unused(200 * MB);
  kept.end(false);
  kept.begin(100 * MB, true);
  EXPECT_FALSE(kept.reuses());
  kept.end(false);
  // Copies land in the reading's storage, each the same value.
  const boost::json::value one = boost::json::parse(R"({"a":[1,2,{"b":"c"}]})");
  const boost::json::value two = boost::json::parse(R"("plain")");
  const std::vector<boost::json::value> copies = kept.copies({&one, &two});
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0], one);
  EXPECT_EQ(copies[1], two);
  EXPECT_EQ(copies[0].storage().get(), kept.storage().get());
  EXPECT_EQ(kept.share(1, 4), kept.share(4, 4) / 4);
  EXPECT_EQ(kept.share(3, 0), 0u);
}

}  // namespace
}  // namespace marrowkit::storage
