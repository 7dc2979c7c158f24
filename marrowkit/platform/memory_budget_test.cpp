#include "marrowkit/platform/memory_budget.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/memory_log_sink.h"
#include "tests/support/test_support.h"

namespace marrowkit::platform {
namespace {

using LetGone = std::vector<std::pair<std::string, std::uint64_t>>;

constexpr auto EVERY = MemoryBudget::Tier::serves_every_request;

// A budget of `limit` bytes with two keepers of one tier that note what
// they are asked to let go of, in order.
struct TwoKeepers {
  explicit TwoKeepers(std::size_t limit)
      : budget([limit] { return limit; }),
        statuses(budget.add_keeper("statuses", noter("statuses"), EVERY)),
        records(budget.add_keeper("records", noter("records"), EVERY)) {}
  MemoryBudget::LetGo noter(std::string name) {
    return [this, name](std::uint64_t entry) { gone.emplace_back(name, entry); };
  }
  LetGone gone;
  MemoryBudget budget;
  MemoryBudget::Keeper statuses, records;
};

TEST(MemoryBudget, LetsGoOfTheLeastRecentlyUsedAcrossKeepers) {
  TwoKeepers k(100);
  k.budget.keep(k.statuses, 1, 30);
  k.budget.keep(k.records, 1, 30);
  k.budget.keep(k.statuses, 2, 30);
  k.budget.use(k.statuses, 1);  // now the oldest is the records' entry 1
  k.budget.enforce();
  EXPECT_TRUE(k.gone.empty()) << "within the budget";
  k.budget.keep(k.records, 2, 30);  // 120 bytes
  k.budget.enforce();
  EXPECT_EQ(k.gone, (LetGone{{"records", 1}}));
  EXPECT_EQ(k.budget.total(), 90u);
  EXPECT_EQ(k.budget.kept_by(k.statuses), 60u);
  EXPECT_EQ(k.budget.kept_by(k.records), 30u);
  EXPECT_FALSE(k.budget.holds(k.records, 1));
  // A resize counts as a use and changes the total; a forgotten entry is
  // never let go of.
  k.budget.keep(k.statuses, 2, 50);  // statuses 1 (30), records 2 (30), statuses 2 (50)
  k.budget.forget(k.records, 2);
  k.budget.forget(k.records, 2);  // twice: nothing more
  k.budget.keep(k.records, 3, 40);  // 120 again: statuses 1 is the oldest
  k.budget.enforce();
  EXPECT_EQ(k.gone, (LetGone{{"records", 1}, {"statuses", 1}}));
  EXPECT_EQ(k.budget.total(), 90u);
}

TEST(MemoryBudget, AKeeperOverTheBudgetAloneIsCutBackOldestFirst) {
  TwoKeepers k(100);
  for (std::uint64_t entry = 1; entry <= 5; ++entry) k.budget.keep(k.statuses, entry, 30);
  k.budget.enforce();
  EXPECT_EQ(k.gone, (LetGone{{"statuses", 1}, {"statuses", 2}}));
  EXPECT_EQ(k.budget.kept_by(k.statuses), 90u);
  // An entry larger than the whole budget goes, and takes the rest with it
  // only as far as it must: everything older goes first.
  k.gone.clear();
  k.budget.keep(k.records, 9, 150);
  k.budget.enforce();
  EXPECT_EQ(k.gone, (LetGone{{"statuses", 3}, {"statuses", 4}, {"statuses", 5}, {"records", 9}}));
  EXPECT_EQ(k.budget.total(), 0u);
}

TEST(MemoryBudget, EarlierTiersGoFirstHoweverRecentlyUsed) {
  TwoKeepers k(100);
  const auto blocks = k.budget.add_keeper("blocks", k.noter("blocks"), MemoryBudget::Tier::spare_memory);
  const auto changes = k.budget.add_keeper("changes", k.noter("changes"), MemoryBudget::Tier::serves_one_request);
  k.budget.keep(blocks, 7, 20);
  k.budget.keep(k.statuses, 1, 40);
  k.budget.keep(changes, 3, 20);
  k.budget.keep(blocks, 8, 20);  // 100
  k.budget.keep(k.statuses, 2, 30);  // 130: the spare blocks go, the newer one too, before anything else
  k.budget.enforce();
  EXPECT_EQ(k.gone, (LetGone{{"blocks", 7}, {"blocks", 8}}));
  k.budget.keep(changes, 4, 20);  // 110: the older change goes before the statuses
  k.budget.enforce();
  EXPECT_EQ(k.gone.back(), (std::pair<std::string, std::uint64_t>{"changes", 3}));
  k.budget.keep(k.records, 5, 30);  // 120: the newest change, then the oldest status
  k.budget.enforce();
  EXPECT_EQ(k.gone, (LetGone{{"blocks", 7}, {"blocks", 8}, {"changes", 3}, {"changes", 4}}));
  EXPECT_EQ(k.budget.total(), 100u);
  k.budget.keep(k.records, 6, 10);
  k.budget.enforce();
  EXPECT_EQ(k.gone.back(), (std::pair<std::string, std::uint64_t>{"statuses", 1}));
  EXPECT_EQ(k.budget.total(), 70u);
}

// A keeper is asked without the budget's mutex held, so it may report to
// the budget from inside (a keeper that lets go of more than it was asked).
TEST(MemoryBudget, KeepersAreAskedWithoutTheBudgetsLock) {
  std::unique_ptr<MemoryBudget> budget;
  MemoryBudget::Keeper keeper = 0;
  std::vector<std::uint64_t> gone;
  budget = std::make_unique<MemoryBudget>([] { return std::size_t{50}; });
  keeper = budget->add_keeper(
      "pairs",
      [&](std::uint64_t entry) {
        gone.push_back(entry);
        budget->forget(keeper, entry + 1);  // its twin goes with it
        EXPECT_LE(budget->total(), 50u);
      },
      EVERY);
  budget->keep(keeper, 1, 20);
  budget->keep(keeper, 2, 20);
  budget->keep(keeper, 3, 20);
  budget->enforce();
  EXPECT_EQ(gone, std::vector<std::uint64_t>{1});
  EXPECT_EQ(budget->total(), 20u);
  EXPECT_TRUE(budget->holds(keeper, 3));
}

TEST(MemoryBudget, TheSettingIsWholeMebibytesAndABadValueIsLoggedOnceAndIgnored) {
  auto sink = std::make_shared<MemorySink>();
  ScopedLogSink scope(sink);
  const struct {
    const char* value;
    std::optional<std::size_t> bytes;
  } cases[] = {
      {"512", std::size_t{512} << 20}, {"1", std::size_t{1} << 20}, {"", std::nullopt},
      {"0", std::nullopt},             {"-5", std::nullopt},        {"1.5", std::nullopt},
      {"12MB", std::nullopt},          {" 64", std::nullopt},       {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Environment environment{{std::string(MEMORY_BUDGET_ENV), c.value}};
    EXPECT_EQ(memory_budget_setting(&environment), c.bytes);
    EXPECT_EQ(memory_budget_setting(&environment), c.bytes);  // and again: still one line
    const bool refused = !c.bytes && *c.value != '\0';
    EXPECT_EQ(sink->count_containing(event_line("memory_budget_ignored", {{"value", c.value}})), refused ? 1u : 0u);
  }
  const Environment unset;
  EXPECT_EQ(memory_budget_setting(&unset), std::nullopt);
}

TEST(MemoryBudget, TheProgramsBudgetIsTheSettingElseAMultipleOfTheRecordsRead) {
  MemoryBudget& budget = memory_budget();
  testing::ScopedEnv unset(std::string(MEMORY_BUDGET_ENV), std::nullopt);
  note_records_read(std::size_t{400} << 20, std::size_t{20} << 20);  // many records
  EXPECT_EQ(budget.limit(), std::size_t{1000} << 20);
  note_records_read(std::size_t{80} << 20, std::size_t{77} << 20);  // one long history
  EXPECT_EQ(budget.limit(), std::size_t{616} << 20);
  note_records_read(std::size_t{1} << 20, std::size_t{1} << 20);
  EXPECT_EQ(budget.limit(), MEMORY_BUDGET_FLOOR);
  {
    testing::ScopedEnv set(std::string(MEMORY_BUDGET_ENV), "300");
    EXPECT_EQ(budget.limit(), std::size_t{300} << 20);
  }
  {
    testing::ScopedEnv bad(std::string(MEMORY_BUDGET_ENV), "lots");
    EXPECT_EQ(budget.limit(), MEMORY_BUDGET_FLOOR);
  }
  note_records_read(0, 0);
}

}  // namespace
}  // namespace marrowkit::platform
