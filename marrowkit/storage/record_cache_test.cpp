#include "marrowkit/storage/record_cache.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/storage/primitives.h"
#include "tests/support/test_support.h"

namespace marrowkit::storage {
namespace {

using platform::MemoryBudget;
using Texts = RecordCache<std::string, std::string>;

constexpr auto EVERY = MemoryBudget::Tier::serves_every_request;
constexpr auto ONE = MemoryBudget::Tier::serves_one_request;

// A cache of texts kept by the state they were made from, over a budget
// of its own.
struct Fixture {
  explicit Fixture(std::size_t limit) : limit_(limit), budget([this] { return limit_; }), cache("texts", EVERY, budget) {}
  std::vector<std::string> kept(std::initializer_list<std::string> identities) {
    std::vector<std::string> found;
    for (const std::string& identity : identities)
      if (cache.lookup_if(identity, [](const std::string&) { return true; })) found.push_back(identity);
    return found;
  }
  std::size_t limit_ = 0;
  MemoryBudget budget;
  Texts cache;
};

TEST(RecordCache, KeepsWithinItsCapacityLeastRecentlyUsedOutFirst) {
  Fixture f(100);
  EXPECT_EQ(f.cache.capacity(), 100u);
  (void)f.cache.insert("a", "1", "A", 30);
  (void)f.cache.insert("b", "1", "B", 30);
  (void)f.cache.insert("c", "1", "C", 30);
  EXPECT_EQ(f.cache.total_charge(), 90u);
  // A look-up is a use: "b" is now the least recently used.
  EXPECT_EQ(*f.cache.lookup("a", "1"), "A");
  (void)f.cache.insert("d", "1", "D", 30);
  EXPECT_EQ(f.cache.lookup("b", "1"), nullptr);
  EXPECT_EQ(f.cache.total_charge(), 90u);
  EXPECT_EQ(f.cache.size(), 3u);

  // A larger charge of a kept value evicts the oldest others.
  auto c = f.cache.lookup("c", "1");
  f.cache.recharge("c", c, 70);
  EXPECT_EQ(f.cache.total_charge(), 100u);
  EXPECT_EQ(f.kept({"a", "c", "d"}), (std::vector<std::string>{"c", "d"}));

  // Replacing a value under its identity charges the new one only.
  (void)f.cache.insert("c", "2", "C2", 10);
  EXPECT_EQ(f.cache.total_charge(), 40u);
  EXPECT_EQ(f.cache.lookup("c", "1"), nullptr) << "kept with another state";
  EXPECT_EQ(*f.cache.lookup("c", "2"), "C2");

  // A value larger than the whole capacity is answered but not kept.
  auto huge = f.cache.insert("h", "1", "H", 500);
  EXPECT_EQ(*huge, "H");
  EXPECT_EQ(f.cache.lookup("h", "1"), nullptr);
  EXPECT_LE(f.cache.total_charge(), 100u);
}

TEST(RecordCache, ErasedAndTakenValuesLeaveTheAccountsButLiveWhileHeld) {
  Fixture f(1000);
  auto held = f.cache.insert("a", "1", "A", 40);
  (void)f.cache.insert("b", "1", "B", 50);
  f.cache.erase("a");
  f.cache.erase("a");  // twice: nothing more
  EXPECT_EQ(f.cache.total_charge(), 50u);
  EXPECT_EQ(f.cache.lookup("a", "1"), nullptr);
  EXPECT_EQ(*held, "A");

  EXPECT_EQ(f.cache.take_if("b", [](const std::string& state) { return state == "2"; }), nullptr);
  auto taken = f.cache.take_if("b", [](const std::string& state) { return state == "1"; });
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken.use_count(), 1) << "the taker holds it alone";
  EXPECT_EQ(f.cache.total_charge(), 0u);

  // A charge changed for a value no longer kept changes nothing.
  f.cache.recharge("b", taken, 70);
  EXPECT_EQ(f.cache.total_charge(), 0u);
  (void)f.cache.insert("b", "1", "B", 10);
  f.cache.recharge("b", taken, 70);
  EXPECT_EQ(f.cache.total_charge(), 10u);

  f.cache.erase_all();
  EXPECT_EQ(f.cache.size(), 0u);
  EXPECT_EQ(f.budget.total(), 0u);
}

TEST(RecordCache, APassKeepsEverythingFirstAndThenEvictsOldestFirst) {
  Fixture f(100);
  for (const char* identity : {"a", "b", "c", "d"})
    (void)f.cache.insert(identity, "1", identity, 40, Eviction::later);
  EXPECT_EQ(f.cache.size(), 4u) << "nothing evicted before the pass says so";
  f.cache.evict_to_capacity();
  EXPECT_EQ(f.kept({"a", "b", "c", "d"}), (std::vector<std::string>{"c", "d"}));

  // A visit that answers a charge changes it; one that answers none, or a
  // state it does not match, changes nothing.
  const auto any = [](const std::string&) { return true; };
  EXPECT_TRUE(f.cache.visit_if("c", any, [](std::string& value) -> std::optional<std::size_t> {
    value += "!";
    return 10;
  }));
  EXPECT_TRUE(f.cache.visit_if("d", any, [](std::string&) -> std::optional<std::size_t> { return std::nullopt; }));
  EXPECT_FALSE(f.cache.visit_if("c", [](const std::string& state) { return state == "2"; }, [](std::string&) {}));
  EXPECT_EQ(f.cache.total_charge(), 50u);
  EXPECT_EQ(*f.cache.lookup("c", "1"), "c!");

  f.cache.erase_if([](std::string_view identity) { return identity == "d"; });
  EXPECT_EQ(f.kept({"c", "d"}), (std::vector<std::string>{"c"}));
  EXPECT_EQ(f.cache.total_charge(), 10u);
}

TEST(RecordCache, EvictsAcrossCachesInTheOrderOfTheirTiers) {
  MemoryBudget budget([] { return std::size_t{100}; });
  Texts every("statuses", EVERY, budget);
  Texts one("records", ONE, budget);
  (void)one.insert("r", "1", "R", 40);
  (void)every.insert("s", "1", "S", 40);
  (void)every.insert("t", "1", "T", 40);  // the record goes first, though used later than nothing
  EXPECT_EQ(one.lookup("r", "1"), nullptr);
  EXPECT_NE(every.lookup("s", "1"), nullptr);
  EXPECT_NE(every.lookup("t", "1"), nullptr);
}

// What a let-go value's destruction counts.
struct Counted {
  std::atomic<int>* gone;
  explicit Counted(std::atomic<int>* count) : gone(count) {}
  Counted(Counted&& other) noexcept : gone(std::exchange(other.gone, nullptr)) {}
  ~Counted() {
    if (gone) ++*gone;
  }
};

TEST(RecordCache, LetsGoOfWhatLeavesItOnceNoHandleHoldsIt) {
  std::atomic<int> gone{0};
  MemoryBudget budget([] { return std::size_t{100}; });
  RecordCache<Counted> cache("counted", EVERY, budget);
  auto held = cache.insert("a", {}, Counted(&gone), 60);
  (void)cache.insert("b", {}, Counted(&gone), 60);  // evicts "a", which a handle holds
  (void)cache.insert("b", {}, Counted(&gone), 60);  // replaces "b"
  wait_for_drops();
  EXPECT_EQ(gone.load(), 1);
  held.reset();
  cache.erase_all();
  wait_for_drops();
  EXPECT_EQ(gone.load(), 3);

  // Made to let go at once: gone by the time the call that evicts returns.
  RecordCache<Counted> at_once("counted_at_once", EVERY, budget, Release::at_once);
  (void)at_once.insert("a", {}, Counted(&gone), 60);
  (void)at_once.insert("b", {}, Counted(&gone), 60);
  EXPECT_EQ(gone.load(), 4);
  at_once.release(at_once.take_if("b", [](const AnyState&) { return true; }));
  EXPECT_EQ(gone.load(), 5);
}

TEST(RecordCache, AChangeOfTheFileUnderItIsAMiss) {
  testing::TempDir dir;
  const auto path = dir / "record.json";
  const platform::Env& env = platform::system_env();
  Fixture f(1 << 20);
  atomic_write_text(path, "{\"v\": 1}\n", env);
  const std::string first = *read_store_bytes(path, env);
  (void)f.cache.insert(path.string(), first, "parsed 1", first.size());
  EXPECT_EQ(*f.cache.lookup(path.string(), *read_store_bytes(path, env)), "parsed 1");

  // Another writer changes the file: the kept value no longer answers,
  // even for bytes of the same length.
  atomic_write_text(path, "{\"v\": 2}\n", env);
  const std::string second = *read_store_bytes(path, env);
  ASSERT_EQ(second.size(), first.size());
  EXPECT_EQ(f.cache.lookup(path.string(), second), nullptr);
  (void)f.cache.insert(path.string(), second, "parsed 2", second.size());
  EXPECT_EQ(f.cache.lookup(path.string(), first), nullptr);
  EXPECT_EQ(*f.cache.lookup(path.string(), second), "parsed 2");
  EXPECT_EQ(f.cache.size(), 1u);
}

TEST(RecordCache, ConcurrentLookupsAllAnswerTheKeptValues) {
  Fixture f(1 << 20);
  constexpr int IDENTITIES = 16;
  for (int i = 0; i < IDENTITIES; ++i) (void)f.cache.insert("r" + std::to_string(i), "1", std::to_string(i), 100);
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int n = 0; n < 2000; ++n) {
        const int i = (n + t) % IDENTITIES;
        auto kept = f.cache.lookup("r" + std::to_string(i), "1");
        if (!kept || *kept != std::to_string(i)) ++wrong;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(f.cache.total_charge(), 100u * IDENTITIES);
}

TEST(RecordCache, AWriteRacingAReadNeverAnswersAnotherStatesValue) {
  // The writer replaces the file and keeps its value; readers read the file
  // and look up by the bytes they read. A hit is always the value of those
  // bytes, however the two interleave; a small capacity keeps evicting.
  testing::TempDir dir;
  const auto path = dir / "record.json";
  const platform::Env& env = platform::system_env();
  Fixture f(64);
  const auto text_of = [](int version) { return "{\"version\": " + std::to_string(version) + "}\n"; };
  atomic_write_text(path, text_of(0), env);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, hits{0};
  std::thread writer([&] {
    for (int version = 1; version <= 200; ++version) {
      const std::string text = text_of(version);
      atomic_write_text(path, text, env);
      (void)f.cache.insert(path.string(), text, "value " + std::to_string(version), 20);
      (void)f.cache.insert("other " + std::to_string(version % 5), "1", "x", 20);
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        const std::string bytes = *read_store_bytes(path, env);
        auto kept = f.cache.lookup(path.string(), bytes);
        if (!kept) continue;
        ++hits;
        const std::string version = bytes.substr(12, bytes.size() - 14);
        if (*kept != "value " + version) ++wrong;
      }
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0) << hits.load() << " hits";
  EXPECT_LE(f.cache.total_charge(), 64u);
}

}  // namespace
}  // namespace marrowkit::storage
