#include "marrowkit/sample/workspace.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/crypto/ledger.h"
#include "marrowkit/journal/trades.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_log_sink.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::sample {

using namespace marrowkit::wheel;
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr std::string_view RECORD_FILE = "wheel_DEMO-CO.json";

SysTime at(int year, unsigned month, unsigned day, int hour = 15) {
  return SysTime(std::chrono::sys_days(std::chrono::year{year} / month / day)) + std::chrono::hours(hour);
}

Date day(int year, unsigned month, unsigned d) { return std::chrono::year{year} / month / d; }

std::string text(const Json& value) { return std::string(value.as_string()); }
const JsonObject& obj(const Json& value) { return value.as_object(); }
std::string source_of(const Json& value) { return text(obj(obj(value).at("provenance")).at("source")); }

// Watches every file renamed into place: each version of the sample record
// is kept, and one chosen write (the n-th of the record, or the marker's) can
// be made to fail as a full disk would, or be followed by a hook.
class WatchingFileSystem : public FileSystem {
 public:
  std::vector<Json> record_versions;
  std::optional<int> fail_record_write;  // 1-based
  bool fail_marker = false;
  std::function<void(int write, const fs::path& to)> after_record_write;

  void rename(const fs::path& from, const fs::path& to) override {
    if (to.filename() == RECORD_FILE) {
      record_versions.push_back(parse_json_or_throw(read_file(from)));
      const int write = static_cast<int>(record_versions.size());
      if (fail_record_write == write) throw std::system_error(ENOSPC, std::generic_category(), "rename");
      FileSystem::rename(from, to);
      if (after_record_write) after_record_write(write, to);
      return;
    }
    if (fail_marker && to.filename() == SEED_MARKER)
      throw std::system_error(ENOSPC, std::generic_category(), "rename");
    FileSystem::rename(from, to);
  }
};

class SampleWorkspaceTest : public testing::SandboxTest {
 protected:
  SampleWorkspaceTest() : clock_(at(2026, 3, 1)) {}

  fs::path record_file() const { return data() / RECORD_FILE; }
  fs::path marker_file() const { return product() / SEED_MARKER; }
  Json stored() const { return parse_json_or_throw(read_file(record_file())); }

  void add_journal_trade() {
    journal::NewTrade trade;
    trade.ticker = "MSFT";
    trade.strategy = "swing";
    trade.side = "long_stock";
    trade.qty = 10;
    trade.open_price = "300";
    trade.instrument = "stock";
    journal::add_trade(trade, env_);
  }

  // Nothing of a sample is left anywhere.
  void expect_no_sample_left() {
    EXPECT_FALSE(fs::exists(record_file()));
    EXPECT_FALSE(fs::exists(marker_file()));
    EXPECT_TRUE(sample_tickers(env_).empty());
    EXPECT_FALSE(workspace_has_records(env_));
  }

  // The seams of a seeding over the real file system, and those of one whose
  // renames `watch` sees.
  Env over(WatchingFileSystem& watch) { return in_sandbox({.clock = &clock_, .fs = &watch}); }

  ManualClock clock_;
  Env env_ = in_sandbox({.clock = &clock_});
};

TEST_F(SampleWorkspaceTest, SeedsTheCoveredCallPositionWithItsExactFigures) {
  const Json report = seed_sample_workspace(day(2026, 3, 1), false, env_);
  EXPECT_EQ(answer_text(report),
            "{\n  \"seeded\": true,\n  \"ticker\": \"DEMO-CO\",\n  \"seeded_on\": \"2026-03-01\"\n}");

  const Json position = status("DEMO-CO", env_).answer();
  const JsonObject& s = obj(position);
  EXPECT_EQ(source_of(position), "sample");
  EXPECT_EQ(s.at("shares").to_number<double>(), 300);
  EXPECT_EQ(s.at("gross_premium_collected").to_number<double>(), 420.0);
  EXPECT_EQ(s.at("realized_option_pnl").to_number<double>(), 150.0);
  EXPECT_EQ(s.at("fees_paid").to_number<double>(), 0.0);
  EXPECT_EQ(s.at("current_lot_raw_basis").to_number<double>(), 21.5);
  EXPECT_EQ(s.at("current_lot_premium_adjusted_basis").to_number<double>(), 21.0);
  EXPECT_EQ(s.at("open_premium_at_risk").to_number<double>(), 240.0);
  EXPECT_EQ(text(s.at("state")), "covered_call");

  ASSERT_EQ(s.at("open_options").as_array().size(), 1u);
  const JsonObject& leg = obj(s.at("open_options").as_array().front());
  EXPECT_EQ(text(leg.at("type")), "call");
  EXPECT_EQ(leg.at("strike").to_number<double>(), 23.0);
  EXPECT_EQ(leg.at("contracts").to_number<double>(), 3);
  EXPECT_EQ(text(leg.at("expiry")), "2026-04-05");  // 1 March + 5 + 30 days

  std::vector<std::string> kinds;
  for (const Json& event : s.at("events").as_array()) kinds.push_back(text(obj(event).at("event")));
  EXPECT_EQ(kinds, (std::vector<std::string>{"own_shares", "sell_call", "roll_option"}));
  const JsonObject& roll = obj(obj(s.at("events").as_array().back()).at("details"));
  EXPECT_EQ(text(obj(roll.at("old_contract")).at("expiry")), "2026-03-06");
  EXPECT_EQ(text(roll.at("closing_debit")), "30");
  EXPECT_EQ(text(roll.at("old_leg_realized_option_pnl")), "150");
  EXPECT_EQ(text(roll.at("net_cash_movement")), "210");

  // The tag, on the raw file: the record, each lot, each open leg.
  const Json raw = stored();
  EXPECT_EQ(source_of(raw), "sample");
  ASSERT_EQ(obj(raw).at("share_lots").as_array().size(), 1u);
  for (const Json& lot : obj(raw).at("share_lots").as_array()) EXPECT_EQ(source_of(lot), "sample");
  for (const Json& open : obj(raw).at("open_options").as_array()) EXPECT_EQ(source_of(open), "sample");
  EXPECT_EQ(sample_tickers(env_), (std::set<std::string>{"DEMO-CO"}));

  EXPECT_EQ(parse_json_or_throw(read_file(marker_file())),
            parse_json_or_throw(R"({"ticker": "DEMO-CO", "seeded_on": "2026-03-01"})"));
  EXPECT_EQ(marker_path(env()), fs::canonical(product()) / SEED_MARKER);
}

TEST_F(SampleWorkspaceTest, EveryVersionOfTheRecordOnDiskCarriesTheTag) {
  WatchingFileSystem watch;
  seed_sample_workspace(std::nullopt, false, over(watch));
  // The tagged empty record, the three operations' saves and the final tag.
  ASSERT_EQ(watch.record_versions.size(), 5u);
  for (const Json& version : watch.record_versions) EXPECT_TRUE(record_is_sample(version));
}

TEST_F(SampleWorkspaceTest, SeedingAgainAnswersAlreadyPresentAndChangesNothing) {
  seed_sample_workspace(std::nullopt, false, env_);
  const std::string record_before = read_file(record_file());
  const std::string marker_before = read_file(marker_file());

  for (bool force : {false, true}) {
    const Json again = seed_sample_workspace(std::nullopt, force, env_);
    EXPECT_EQ(answer_text(again),
              "{\n  \"seeded\": false,\n  \"ticker\": \"DEMO-CO\",\n  \"reason\": \"already present\"\n}");
  }
  EXPECT_EQ(read_file(record_file()), record_before);
  EXPECT_EQ(read_file(marker_file()), marker_before);

  // Archiving keeps the tag: still a sample, still already present.
  archive("DEMO-CO", DEFAULT_ARCHIVE_REASON, /*with_open=*/true, std::nullopt, env_);
  EXPECT_EQ(sample_tickers(env_), (std::set<std::string>{"DEMO-CO"}));
  EXPECT_EQ(obj(seed_sample_workspace(std::nullopt, false, env_)).at("seeded").as_bool(), false);

  // Once its file is gone the flag may seed it again.
  fs::remove(record_file());
  EXPECT_EQ(obj(seed_sample_workspace(std::nullopt, false, env_)).at("seeded").as_bool(), true);
}

TEST_F(SampleWorkspaceTest, AJournalTradeRefusesWithoutForceAndStaysBesideTheSampleWithForce) {
  add_journal_trade();
  const std::string journal = read_file(data() / "journal.json");
  try {
    seed_sample_workspace(std::nullopt, false, env_);
    FAIL() << "seeding a workspace with records must be refused";
  } catch (const SampleWorkspaceError& refusal) {
    EXPECT_EQ(refusal.message(), WORKSPACE_NOT_EMPTY_MESSAGE);
  }
  EXPECT_FALSE(fs::exists(record_file()));
  EXPECT_FALSE(fs::exists(marker_file()));

  EXPECT_EQ(obj(seed_sample_workspace(std::nullopt, /*force=*/true, env_)).at("seeded").as_bool(), true);
  EXPECT_EQ(read_file(data() / "journal.json"), journal);
  EXPECT_EQ(journal::list_trades(std::nullopt, false, env_).size(), 1u);
}

TEST_F(SampleWorkspaceTest, AUsersOwnDemoCoRecordIsLeftAlone) {
  own("DEMO-CO", 100, "10", {}, env_);
  const std::string before = read_file(record_file());

  for (bool force : {false, true}) {
    try {
      seed_sample_workspace(std::nullopt, force, env_);
      FAIL() << "force " << force;
    } catch (const SampleWorkspaceError& refusal) {
      EXPECT_EQ(refusal.message(), force ? FOREIGN_SAMPLE_RECORD_MESSAGE : WORKSPACE_NOT_EMPTY_MESSAGE);
    }
  }
  EXPECT_EQ(read_file(record_file()), before);
  EXPECT_FALSE(fs::exists(marker_file()));
  EXPECT_TRUE(sample_tickers(env_).empty());
}

TEST_F(SampleWorkspaceTest, WhatCountsAsRecords) {
  // No records directory at all.
  fs::remove_all(data());
  EXPECT_TRUE(sample_tickers(env_).empty());
  EXPECT_FALSE(workspace_has_records(env_));

  // Crypto holdings alone, and an empty journal, do not count.
  crypto::BuyRequest buy;
  buy.quantity = "0.5";
  buy.price = "40000";
  crypto::buy("BTC", buy, env_);
  write_file(data() / "journal.json", R"({"schema_version": 2, "records": [], "migrations": []})");
  EXPECT_FALSE(workspace_has_records(env_));

  // An older journal form with trades counts.
  write_file(data() / "journal.json", R"({"trades": [{"id": "1"}]})");
  EXPECT_TRUE(workspace_has_records(env_));
  fs::remove(data() / "journal.json");

  // Any wheel file counts, whatever it holds; it is a sample only by its
  // top-level tag.
  write_file(data() / "wheel_ZZZ.json", "not json at all");
  EXPECT_TRUE(workspace_has_records(env_));
  fs::remove(data() / "wheel_ZZZ.json");
  write_file(data() / "wheel_ABC.json",
             R"({"ticker": "ABC", "share_lots": [{"provenance": {"source": "sample"}}]})");
  write_file(data() / "wheel_XYZ.json", R"({"ticker": "XYZ", "provenance": {"source": "sample"}})");
  EXPECT_TRUE(workspace_has_records(env_));
  EXPECT_EQ(sample_tickers(env_), (std::set<std::string>{"XYZ"}));
}

TEST_F(SampleWorkspaceTest, DatesAreCheckedBeforeAnythingIsWritten) {
  // Today is 1 March 2026. The first call may already have expired (a sale
  // may be historical); the replacement may not lie in the past (a roll may
  // not), so a seed day more than 35 days back is refused up front.
  struct Case {
    Date seed_day;
    bool seeded;
  };
  for (const Case& c : {Case{day(2026, 1, 25), true}, Case{day(2026, 1, 24), false}}) {
    SCOPED_TRACE(iso_date(c.seed_day));
    if (c.seeded) {
      EXPECT_EQ(obj(seed_sample_workspace(c.seed_day, false, env_)).at("seeded").as_bool(), true);
      EXPECT_EQ(text(obj(obj(status("DEMO-CO", env_).answer()).at("open_option")).at("expiry")), "2026-03-01");
      fs::remove(record_file());
      fs::remove(marker_file());
      continue;
    }
    WatchingFileSystem watch;
    try {
      seed_sample_workspace(c.seed_day, false, over(watch));
      FAIL() << "a replacement expiring in the past must be refused";
    } catch (const SampleWorkspaceError& refusal) {
      EXPECT_EQ(refusal.message(),
                "The sample could not be written: This expiry is in the past. Confirm the historical "
                "date before saving.");
    }
    EXPECT_TRUE(watch.record_versions.empty());
    expect_no_sample_left();
  }
  EXPECT_THROW(seed_sample_workspace(day(2026, 2, 30), false, env_), InvalidValueError);
}

TEST_F(SampleWorkspaceTest, AWriteFailingAtAnyStepLeavesNothingBehind) {
  // 1: the tagged empty record; 2–4: the own, sell_call and roll saves;
  // 5: the final tag; then the marker.
  struct Case {
    std::optional<int> record_write;
    bool marker;
  };
  for (const Case& c : {Case{1, false}, Case{2, false}, Case{3, false}, Case{4, false}, Case{5, false},
                        Case{std::nullopt, true}}) {
    SCOPED_TRACE(c.marker ? std::string("marker") : "record write " + std::to_string(*c.record_write));
    WatchingFileSystem watch;
    watch.fail_record_write = c.record_write;
    watch.fail_marker = c.marker;
    EXPECT_THROW(seed_sample_workspace(std::nullopt, false, over(watch)), std::system_error);
    expect_no_sample_left();
    EXPECT_TRUE(recovery_issues(env_).empty());
  }
  // The next attempt starts afresh.
  EXPECT_EQ(obj(seed_sample_workspace(std::nullopt, false, env_)).at("seeded").as_bool(), true);
  EXPECT_EQ(obj(status("DEMO-CO", env_).answer()).at("events").as_array().size(), 3u);
}

TEST_F(SampleWorkspaceTest, ALaterRefusalRemovesThePartlyWrittenRecord) {
  // The dates pass the check, then the day turns while the call is being
  // sold: by the roll the replacement's expiry has become the past, and the
  // roll refuses after two operations were written.
  WatchingFileSystem watch;
  watch.after_record_write = [&](int write, const fs::path&) {
    if (write == 3) clock_.advance(std::chrono::hours(24));
  };
  try {
    seed_sample_workspace(day(2026, 1, 25), false, over(watch));
    FAIL() << "the roll must refuse a replacement expiring yesterday";
  } catch (const SampleWorkspaceError& refusal) {
    EXPECT_EQ(refusal.message(),
              "The sample could not be written: This expiry is in the past. Confirm the historical "
              "date before saving.");
  }
  EXPECT_EQ(watch.record_versions.size(), 3u);
  expect_no_sample_left();
}

TEST_F(SampleWorkspaceTest, ARecordThatVanishesBeforeTaggingIsRefusedAndTheLaunchGoesOn) {
  auto sink = std::make_shared<MemorySink>();
  ScopedLogSink logs(sink);
  WatchingFileSystem watch;
  watch.after_record_write = [](int write, const fs::path& to) {
    if (write == 4) fs::remove(to);  // gone right after the roll was saved
  };
  EXPECT_EQ(seed_sample_on_first_launch(over(watch)), std::nullopt);
  EXPECT_EQ(sink->count_containing(
                "event=sample_seed_skipped reason=\"The sample record vanished while it was being tagged.\""),
            1u);
  expect_no_sample_left();
}

TEST_F(SampleWorkspaceTest, TheLauncherSeedsOnlyAnEmptyWorkspaceWithoutAMarker) {
  const std::optional<Json> first = seed_sample_on_first_launch(env_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(obj(*first).at("seeded").as_bool(), true);

  // The user removes the sample: the marker keeps the launcher from seeding again.
  fs::remove(record_file());
  EXPECT_EQ(seed_sample_on_first_launch(env_), std::nullopt);
  EXPECT_FALSE(fs::exists(record_file()));

  // A workspace with records and no marker is not seeded either.
  fs::remove(marker_file());
  add_journal_trade();
  EXPECT_EQ(seed_sample_on_first_launch(env_), std::nullopt);
  EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(SampleWorkspaceTest, TheMaintenanceFlagPrintsTheReportAndEndsOnARefusal) {
  std::ostringstream out, err;
  EXPECT_EQ(run_seed_sample(out, err, false, env_), 0);
  EXPECT_EQ(parse_json_or_throw(out.str()),
            parse_json_or_throw(R"({"seeded": true, "ticker": "DEMO-CO", "seeded_on": "2026-03-01"})"));
  EXPECT_EQ(err.str(), "");

  out.str("");
  EXPECT_EQ(run_seed_sample(out, err, true, env_), 0);
  EXPECT_EQ(text(obj(parse_json_or_throw(out.str())).at("reason")), "already present");

  // A user's own record of the ticker ends the run with the sentence.
  fs::remove(record_file());
  own("DEMO-CO", 100, "10", {}, env_);
  out.str("");
  EXPECT_EQ(run_seed_sample(out, err, true, env_), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), std::string(FOREIGN_SAMPLE_RECORD_MESSAGE) + "\n");
}

}  // namespace
}  // namespace marrowkit::sample
