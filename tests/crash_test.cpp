// A writer killed at any moment leaves its store whole: a child process
// rewrites one store in a loop and is killed with SIGKILL again and again;
// after every kill, and while it runs, the store reads back as exactly one of
// the versions it writes, never a mix, never empty.

#include <chrono>
#include <csignal>
#include <random>
#include <set>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "marrowkit/storage/primitives.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace storage; }

namespace marrowkit {
namespace {

using Steady = std::chrono::steady_clock;

// A wheel-like record of about 300 KB whose every event carries `version`,
// so that bytes of two versions cannot pass for one.
Json version_of(int version) {
  JsonArray events;
  for (int i = 0; i < 1200; ++i) {
    JsonObject event;
    event["event_id"] = "evt-" + std::to_string(version) + "-" + std::to_string(i);
    event["kind"] = i % 2 ? "sell_put" : "buy_shares";
    event["amount"] = std::to_string(version * 1000 + i) + ".25";
    event["note"] = "Version " + std::to_string(version) + " – rewritten in a loop.";
    JsonObject before;
    before["shares"] = std::to_string(i * 100);
    before["basis"] = std::to_string(version) + "1.0000";
    event["before"] = before;
    event["after"] = std::move(before);
    events.push_back(std::move(event));
  }
  JsonObject record;
  record["schema_version"] = 4;
  record["ticker"] = "AAPL";
  record["version"] = version;
  record["events"] = std::move(events);
  return record;
}

// Kills and reaps the child when a check fails while it is still running.
struct ChildGuard {
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

TEST(CrashTest, KilledWriterLeavesOneWholeVersion) {
  testing::TempDir temp;
  const fs::path path = temp / "wheel_AAPL.json";
  constexpr int VERSIONS = 3;
  std::vector<Json> versions;
  std::vector<std::string> version_texts;
  for (int v = 0; v < VERSIONS; ++v) {
    versions.push_back(version_of(v));
    version_texts.push_back(store_text(versions.back()));
  }
  const std::set<std::string> texts(version_texts.begin(), version_texts.end());
  atomic_write_json(path, versions[0], platform::system_env());

  std::mt19937 random(1005);
  const auto started = Steady::now();
  int kills = 0;
  int reads_while_running = 0;
  std::set<std::string> seen;
  // At least 20 kills however slow the machine is; more while time allows.
  while (kills < 60 && (kills < 20 || Steady::now() - started < std::chrono::seconds(4))) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      try {
        // The texts are made beforehand so that the child's time is spent
        // in the writer's file operations, where the kills must land.
        for (int i = kills;; ++i) {
          atomic_write_bytes(path, version_texts[static_cast<std::size_t>(i % VERSIONS)], platform::system_env());
          const char done = 'w';
          if (::write(ready[1], &done, 1) != 1) ::_exit(3);
        }
      } catch (...) {
        ::_exit(2);
      }
    }
    ChildGuard guard{pid};
    ::close(ready[1]);
    // Time one whole write of the child, then kill it at a uniformly random
    // moment of the next one, reading the store meanwhile.
    char done;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    const auto first = Steady::now();
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    const auto second = Steady::now();
    const auto cycle = std::chrono::duration_cast<std::chrono::microseconds>(second - first).count();
    const auto kill_at = second + std::chrono::microseconds(random() % static_cast<unsigned>(cycle + 1));
    do {
      const std::string bytes = testing::read_file(path);
      ASSERT_EQ(texts.count(bytes), 1u) << "a reader saw " << bytes.size() << " bytes of no version";
      ++reads_while_running;
    } while (Steady::now() < kill_at);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    guard.pid = -1;
    ::close(ready[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;
    ++kills;

    const std::string bytes = testing::read_file(path);
    ASSERT_FALSE(bytes.empty()) << "after kill " << kills;
    ASSERT_EQ(texts.count(bytes), 1u) << "after kill " << kills << ": " << bytes.size() << " bytes of no version";
    seen.insert(bytes);
    const Json back = safe_load_json(path, JsonObject{}, boost::json::kind::object, {}, platform::system_env());
    ASSERT_TRUE(back.get_object().contains("version"));
  }
  EXPECT_GE(kills, 20);
  EXPECT_GE(reads_while_running, kills);
  EXPECT_GE(seen.size(), 2u) << "the kills never landed after a completed write";
  // Stray temporaries show that kills landed in the middle of writes too.
  int strays = 0;
  for (const auto& name : testing::list_dir(temp.path())) strays += name.ends_with(".tmp");
  ::testing::Test::RecordProperty("kills", kills);
  ::testing::Test::RecordProperty("killed_mid_write", strays);
  EXPECT_GE(strays, 1);
  // Temporaries of killed writes may remain; the store itself still takes a
  // normal write.
  atomic_write_json(path, versions[1], platform::system_env());
  EXPECT_EQ(testing::read_file(path), store_text(versions[1]));
}

}  // namespace
}  // namespace marrowkit
