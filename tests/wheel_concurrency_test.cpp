// Several threads and two processes mutate one ticker through the gate at
// once, with distinct idempotency keys, while others read every position:
// no event is lost, none is doubled, and no reader sees a half-done change.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "marrowkit/platform/process.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/wheel/store.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::wheel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChildVariable = "WHEEL_CONCURRENCY_CHILD";
constexpr int kChildMutations = 30;
constexpr int kThreads = 4;
constexpr int kThreadMutations = 15;

// One share more, one event.
Json add_share(Json& record) {
  ensure_cycle(record, std::nullopt, platform::system_env());
  JsonArray& lots = WheelRecord(record).share_lots();
  if (lots.empty()) {
    JsonObject lot;
    lot["id"] = new_uuid();
    lot["quantity"] = 0;
    lot["cost_total"] = "0";
    lots.emplace_back(std::move(lot));
  }
  ShareLot lot(lots[0]);
  lot.set_int("quantity", lot.quantity() + 1);
  lot.add_decimal("cost_total", Decimal(10));
  normalize_v3(record);
  return JsonObject();
}

void mutate_many(const std::string& prefix, int count, const platform::Env& env) {
  for (int i = 0; i < count; ++i)
    mutate("KO", event_kind::own_shares, add_share, prefix + "-" + std::to_string(i), std::nullopt, env);
}

// Run by the child processes only (the parent sets the variables for them:
// the child's folders come from its environment, as a program's do).
TEST(WheelConcurrencyChild, Mutate) {
  if (!std::getenv(std::string(kChildVariable).c_str())) GTEST_SKIP() << "child process only";
  mutate_many("process-" + std::to_string(getpid()), kChildMutations, storage::with_folders(platform::system_env()));
}

class WheelConcurrencyTest : public testing::SandboxTest {};

TEST_F(WheelConcurrencyTest, ThreadsAndProcessesLoseNoEvent) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> child_argv = {"/usr/bin/env", std::string(kChildVariable) + "=1"};
  for (const auto& [variable, value] : folder_variables()) child_argv.push_back(variable + "=" + value);
  child_argv.insert(child_argv.end(), {self, "--gtest_filter=WheelConcurrencyChild.Mutate"});

  std::vector<ProcessResult> children(2);
  std::vector<std::thread> workers;
  for (auto& result : children)
    workers.emplace_back([&result, &child_argv] {
      SystemProcessRunner runner;
      result = runner.run({child_argv, std::nullopt, std::chrono::milliseconds(240000)});
    });
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([this, t] { mutate_many("thread-" + std::to_string(t), kThreadMutations, env()); });

  // Readers meanwhile: every answer is a whole state, shares matching events.
  std::atomic<bool> done{false};
  std::atomic<int> inconsistent{0}, reads{0};
  std::thread reader([&] {
    // From the first write on (before it there is no position to read).
    while (!done && !fs::exists(data() / "wheel_KO.json")) std::this_thread::yield();
    while (!done) {
      Json all = all_status(false, env());
      Json one = status("KO", env()).answer();
      for (const Json* s : {all.as_object().if_contains("KO"), &one}) {
        if (!s || !s->as_object().contains("shares")) continue;
        if (s->at("shares").as_int64() != static_cast<std::int64_t>(s->at("events").as_array().size()))
          ++inconsistent;
      }
      ++reads;
    }
  });
  for (auto& worker : workers) worker.join();
  done = true;
  reader.join();

  for (const auto& result : children) {
    EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
  }
  EXPECT_EQ(inconsistent, 0);
  EXPECT_GT(reads, 0);

  Json final_status = status("KO", env()).answer();
  const JsonArray& events = final_status.at("events").as_array();
  const std::size_t expected = 2 * kChildMutations + kThreads * kThreadMutations;
  EXPECT_EQ(events.size(), expected);
  EXPECT_EQ(final_status.at("shares"), static_cast<std::int64_t>(expected));
  std::set<std::string> keys;
  for (const auto& event : events) keys.insert(std::string(event.at("mutation_id").as_string()));
  EXPECT_EQ(keys.size(), expected) << "every key once";

  // Sending every key again changes nothing.
  const std::string bytes = testing::read_file(data() / "wheel_KO.json");
  for (const auto& key : keys) mutate("KO", event_kind::own_shares, add_share, key, std::nullopt, env());
  EXPECT_EQ(testing::read_file(data() / "wheel_KO.json"), bytes);
}

}  // namespace
}  // namespace marrowkit::wheel
