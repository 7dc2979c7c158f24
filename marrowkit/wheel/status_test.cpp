#include "marrowkit/wheel/status.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/wheel/import_recovery.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/restore_journal.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/store.h"
#include "tests/support/faulting_fs.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_log_sink.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::wheel {
namespace {

using testing::issues_with;
using testing::read_file;
using testing::write_file;

Json add_lot(Json& record, std::int64_t shares, std::string_view cost,
             std::string_view account = DEFAULT_ACCOUNT_ID, const Env& env = platform::system_env()) {
  ensure_cycle(record, std::nullopt, env);
  ensure_account(record, account);
  JsonObject lot;
  lot["id"] = new_uuid();
  lot["account_id"] = account;
  lot["instrument"] = "stock";
  lot["multiplier"] = 1;
  lot["quantity"] = shares;
  lot["original_quantity"] = shares;
  lot["cost_total"] = cost;
  lot["fees"] = "0";
  lot["acquired_at"] = nullptr;
  WheelRecord(record).share_lots().emplace_back(std::move(lot));
  sync_compatibility(record);
  return JsonObject();
}

void add_leg(Json& record, std::string_view type, std::string_view credit) {
  ensure_cycle(record, std::nullopt, platform::system_env());
  JsonObject leg;
  leg["id"] = new_uuid();
  leg["account_id"] = DEFAULT_ACCOUNT_ID;
  leg["type"] = type;
  leg["strike"] = "47.5";
  leg["premium"] = "1.255";
  leg["contracts"] = 1;
  leg["expiry"] = "2026-12-18";
  leg["opening_credit"] = credit;
  leg["opening_fees"] = "0.65";
  WheelRecord(record).open_options().emplace_back(std::move(leg));
  sync_compatibility(record);
}

Json write_shares(std::string_view ticker, std::int64_t shares, std::string cost, const Env& env) {
  return mutate(
      ticker, event_kind::own_shares,
      [=, &env](Json& record) { return add_lot(record, shares, cost, DEFAULT_ACCOUNT_ID, env); }, std::nullopt,
      std::nullopt, env);
}

ManualClock fixed_clock() {
  return ManualClock(SysTime(std::chrono::sys_days(std::chrono::year{2026} / 10 / 5)) +
                     std::chrono::hours(12));
}

std::vector<std::string> keys_of(const Json& value) {
  std::vector<std::string> keys;
  for (const auto& entry : value.as_object()) keys.emplace_back(entry.key());
  return keys;
}

class WheelStatusTest : public testing::SandboxTest {
 protected:
  // Shares bought into the sandbox's records.
  Json write_shares(std::string_view ticker, std::int64_t shares, std::string cost) const {
    return write_shares(ticker, shares, std::move(cost), env());
  }
  Json write_shares(std::string_view ticker, std::int64_t shares, std::string cost, const Env& env) const {
    return wheel::write_shares(ticker, shares, std::move(cost), env);
  }
  Json stored(std::string_view ticker) const {
    return boost::json::parse(read_file(record_path(ticker, env())));
  }
};

TEST_F(WheelStatusTest, NothingTrackedAnswersInfoAndCreatesTheDirectory) {
  fs::remove_all(data());
  EXPECT_EQ(all_status(false, env()), boost::json::parse(R"({"info": "no wheel positions tracked yet"})"));
  EXPECT_TRUE(fs::is_directory(data()));
}

// Temporaries that killed writes of the records (or of the decision store)
// left behind are swept by the all-positions pass, which holds their locks;
// those of other stores, and other hidden files, stay.
TEST_F(WheelStatusTest, ThePassSweepsTheRecordsOrphanedTemporaries) {
  write_shares("AAPL", 100, "5000");
  const std::vector<std::string> orphans = {".wheel_AAPL.json.0123456789ab.tmp", ".wheel_NEW.json.a1b2c3d4e5f6.tmp",
                                            ".decision_desk.json.00aa11bb22cc.tmp"};
  const std::vector<std::string> kept = {".journal.json.0123456789ab.tmp", ".wheel_AAPL.json.notahextoken.tmp",
                                         ".wheel_AAPL.json.lock"};
  for (const auto& name : orphans) write_file(data() / name, "{");
  for (const auto& name : kept) write_file(data() / name, "");
  EXPECT_EQ(keys_of(all_status(false, env())), std::vector<std::string>{"AAPL"});
  for (const auto& name : orphans) EXPECT_FALSE(fs::exists(data() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(data() / name)) << name;
}

TEST_F(WheelStatusTest, ArchivedPositionsOnlyWhenAskedFor) {
  archive("ZZZ", wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env());
  EXPECT_EQ(all_status(false, env()), boost::json::parse(R"({"info": "no wheel positions tracked yet"})"));
  Json all = all_status(true, env());
  EXPECT_EQ(keys_of(all), std::vector<std::string>{"ZZZ"});
  EXPECT_EQ(status("zzz", env()).answer().at("archived"), true);
}

TEST_F(WheelStatusTest, DamagedUnsupportedAndMalformedRecordsDoNotHideTheOthers) {
  ManualClock clock = fixed_clock();
  const Env env = in_sandbox({.clock = &clock});
  auto log = std::make_shared<MemorySink>();
  ScopedLogSink log_scope(log);
  write_shares("MSFT", 10, "3000", env);
  write_shares("AAPL", 100, "2000", env);
  write_shares("MAL", 5, "50", env);
  Json malformed = stored("MAL");
  malformed.as_object()["realized_option_pnl"] = "twelve";
  const std::string malformed_bytes = store_text(malformed);
  write_file(record_path("MAL", env), malformed_bytes);
  write_file(record_path("BAD", env), "{\"schema_version\": 3,");
  write_file(record_path("NEWER", env), R"({"schema_version": 4, "ticker": "NEWER"})");
  write_file(data() / "wheel_1ABC.json", "{}");  // no valid ticker: skipped without a word

  Json all = all_status(false, env);
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"AAPL", "MSFT"}));
  EXPECT_EQ(read_file(record_path("MAL", env)), malformed_bytes);
  EXPECT_EQ(issues_with("corrupt_json").size(), 1u);
  EXPECT_EQ(issues_with("unsupported_schema").size(), 1u);
  auto unreadable = issues_with("unreadable_record");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].record, "wheel_MAL.json");
  EXPECT_EQ(unreadable[0].message,
            "wheel_MAL.json could not be read (a value in it is missing or cannot be used), so it is not shown; the "
            "other positions are. The file is left as it is. Restore a backup that has it, or "
            "send the diagnostics from Help to support.");
  EXPECT_FALSE(unreadable[0].quarantined_path);
  const std::string first_seen = unreadable[0].detected_at;
  EXPECT_EQ(recovery_issues(this->env()).size(), 3u);

  clock.advance(std::chrono::hours(2));
  EXPECT_EQ(keys_of(all_status(false, env)), (std::vector<std::string>{"AAPL", "MSFT"}));
  unreadable = issues_with("unreadable_record");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].detected_at, first_seen);
  // Logged once, by kind only: no file name, no ticker.
  ASSERT_EQ(log->count_containing("event=wheel_record_unreadable"), 1u);
  EXPECT_EQ(log->count_containing("MAL"), 0u);

  // One ticker that cannot be read is not a position.
  Outcome one = status("MAL", env);
  ASSERT_TRUE(one.is_conflict());
  EXPECT_EQ(one.conflict_sentence(), "Wheel record MAL could not be loaded.");
  EXPECT_EQ(one.json().at("recovery").as_array().size(), 3u);
}

// Each way a record can be unreadable leaves that record out with one
// unreadable_record issue; the healthy position is still answered.
TEST_F(WheelStatusTest, EveryKindOfMalformedRecordIsReportedNotFatal) {
  write_shares("AAPL", 100, "2000");
  write_shares("MAL", 5, "50");
  const Json healthy = stored("MAL");
  struct Case {
    std::string what;
    std::function<void(JsonObject&)> damage;
  };
  const std::vector<Case> cases = {
      {"amount text", [](JsonObject& r) { r["realized_option_pnl"] = "twelve"; }},
      {"amount kind", [](JsonObject& r) { r["fees_paid"] = JsonArray{1}; }},
      {"lot list", [](JsonObject& r) { r["share_lots"] = "none"; }},
      {"lot cost", [](JsonObject& r) { r["share_lots"].as_array()[0].as_object()["cost_total"] = JsonObject(); }},
      {"lot quantity", [](JsonObject& r) { r["share_lots"].as_array()[0].as_object()["quantity"] = "five"; }},
      {"cycle kind", [](JsonObject& r) { r["current_cycle"] = "active"; }},
      {"record id", [](JsonObject& r) { r.erase("record_id"); }},
      {"events kind", [](JsonObject& r) { r["events"] = "log"; }},
      {"accounts kind", [](JsonObject& r) { r["accounts"] = 7; }},
      {"conversion note", [](JsonObject& r) {
         JsonObject note;
         note["combined_before"] = "x";
         r["per_account_basis"] = std::move(note);
       }},
      {"leg strike", [](JsonObject& r) {
         JsonObject leg;
         leg["id"] = "leg-1";
         leg["strike"] = "NaN";
         leg["contracts"] = 1;
         leg["type"] = "call";
         r["open_options"] = JsonArray{leg};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json damaged = healthy;
    c.damage(damaged.as_object());
    write_file(record_path("MAL", env()), store_text(damaged));
    for (const auto& issue : recovery_issues(env())) clear_recovery_issue(issue.id, env());
    Json all;
    ASSERT_NO_THROW(all = all_status(false, env()));
    EXPECT_EQ(keys_of(all), std::vector<std::string>{"AAPL"});
    auto unreadable = issues_with(UNREADABLE_RECORD_CODE);
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].record, "wheel_MAL.json");
    EXPECT_EQ(read_file(record_path("MAL", env())), store_text(damaged)) << "left as it is";
    EXPECT_TRUE(status("MAL", env()).is_conflict());
  }
}

TEST_F(WheelStatusTest, OnePassReadsOnceAndRunsTheRecoveriesOnce) {
  write_shares("AAPL", 100, "2000");
  archive("OLD", wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env());
  {
    auto pass = one_status_pass();
    Json first = all_status(false, env());
    EXPECT_EQ(keys_of(first), std::vector<std::string>{"AAPL"});
    EXPECT_EQ(keys_of(all_status(true, env())), (std::vector<std::string>{"AAPL", "OLD"}));

    write_shares("KO", 1, "60");
    write_file(restore_journal_path(data(), "feedfacefeedfacefeedfacefeedface"), "{}");
    EXPECT_EQ(all_status(false, env()), first);
    EXPECT_EQ(all_positions_status(false, env()).get(), all_positions_status(false, env()).get());
    EXPECT_TRUE(fs::exists(restore_journal_path(data(), "feedfacefeedfacefeedfacefeedface")));
    // A single ticker is never answered from the pass.
    EXPECT_EQ(status("KO", env()).answer().at("shares"), 1);
    {
      auto inner = one_status_pass();
      EXPECT_EQ(keys_of(all_status(false, env())), (std::vector<std::string>{"AAPL", "KO"}));
    }
    // Another thread has its own pass state: none, so it reads afresh.
    std::vector<std::string> seen;
    std::thread([&] { seen = keys_of(all_status(false, env())); }).join();
    EXPECT_EQ(seen, (std::vector<std::string>{"AAPL", "KO"}));
    EXPECT_EQ(all_status(false, env()), first);
  }
  EXPECT_EQ(keys_of(all_status(false, env())), (std::vector<std::string>{"AAPL", "KO"}));
  EXPECT_FALSE(fs::exists(restore_journal_path(data(), "feedfacefeedfacefeedfacefeedface")));
}

TEST_F(WheelStatusTest, BasesFromLotsAndTheActiveCycle) {
  mutate("AAPL", event_kind::own_shares, [](Json& record) {
    add_lot(record, 300, "6450");
    add_account(record.as_object()["current_cycle"], "default", ADJUSTMENT, Decimal(120));
    return JsonObject();
  }, std::nullopt, std::nullopt, env());
  Json s = status("AAPL", env()).answer();
  EXPECT_EQ(s.at("current_lot_raw_basis"), 21.5);
  EXPECT_EQ(s.at("current_lot_premium_adjusted_basis"), 21.1);
  EXPECT_EQ(s.at("raw_avg_basis"), 21.5);
  EXPECT_EQ(s.at("adjusted_basis_after_premiums"), 21.1);
  EXPECT_EQ(s.at("instrument"), "stock");
  EXPECT_EQ(s.at("account_bases"),
            boost::json::parse(R"([{"account_id": "default", "name": "Default account",
              "shares": 300, "raw_basis": 21.5, "premium_adjusted_basis": 21.1}])"));
  EXPECT_EQ(s.at("share_lots").at(0).at("cost_total"), 6450.0);
  EXPECT_EQ(s.at("share_lots").at(0).at("raw_basis"), 21.5);
  EXPECT_EQ(s.at("provenance"), boost::json::parse(R"({"source": "manual"})"));
}

TEST_F(WheelStatusTest, PositionWithoutSharesShowsLegsExactly) {
  mutate("SPY", event_kind::sell_put, [](Json& record) {
    add_leg(record, "put", "125.5");
    add_leg(record, "put", "80.25");
    return JsonObject();
  }, std::nullopt, std::nullopt, env());
  Json s = status("SPY", env()).answer();
  EXPECT_TRUE(s.at("current_lot_raw_basis").is_null());
  EXPECT_TRUE(s.at("current_lot_premium_adjusted_basis").is_null());
  EXPECT_TRUE(s.at("instrument").is_null());
  EXPECT_TRUE(s.at("account_bases").as_array().empty());
  EXPECT_EQ(s.at("open_premium_at_risk"), 205.75);
  EXPECT_EQ(s.at("open_option_count"), 2);
  const Json& leg = s.at("open_options").at(0);
  EXPECT_EQ(leg.at("strike"), 47.5);
  EXPECT_EQ(leg.at("premium"), 1.255);  // exact, not rounded
  EXPECT_EQ(leg.at("opening_fees"), 0.65);
  EXPECT_EQ(s.at("open_option"), leg);
  EXPECT_EQ(s.at("state"), "short_put");
}

TEST_F(WheelStatusTest, FieldsInOrderAndWithoutAnActiveCycle) {
  {
    auto lock = state_lock(data(), env());
    auto record_lock = file_lock(record_path("FLAT", env()), env());
    Json record = new_record("FLAT");
    save_unlocked(record, record_path("FLAT", env()), env());
  }
  Json s = status("FLAT", env()).answer();
  EXPECT_EQ(keys_of(s),
            (std::vector<std::string>{
                "schema_version", "record_id", "ticker", "state", "archived", "provenance",
                "shares", "instrument", "stock_multiplier", "accounts", "share_lots",
                "open_options", "open_option_count", "current_lot_raw_basis",
                "current_lot_premium_adjusted_basis", "account_bases", "raw_avg_basis",
                "adjusted_basis_after_premiums", "gross_premium_collected", "open_premium_at_risk",
                "realized_option_pnl", "realized_stock_pnl", "total_realized_pnl",
                "lifetime_strategy_pnl", "fees_paid", "total_premium_collected", "realized_pnl",
                "open_option", "current_cycle_id", "current_cycle_realized_pnl",
                "current_cycle_realized_option_pnl", "completed_cycles", "events", "review",
                "definitions"}));
  EXPECT_TRUE(s.at("current_cycle_id").is_null());
  EXPECT_EQ(s.at("current_cycle_realized_pnl"), 0.0);
  EXPECT_EQ(s.at("current_cycle_realized_option_pnl"), "0");
  EXPECT_EQ(s.at("definitions").at("gross_premium_collected"),
            "All opening option credits before debits or fees.");
  EXPECT_EQ(s.at("definitions").as_object().size(), 7u);
}

TEST_F(WheelStatusTest, ConversionNoteIsShown) {
  write_shares("AAPL", 100, "2000");
  Json record = stored("AAPL");
  JsonObject note;
  note["method"] = "replayed";
  note["converted_at"] = "2026-10-05T12:00:00+00:00";
  note["combined_before"] = "20.5";
  note["combined_after"] = nullptr;
  record.as_object()["per_account_basis"] = note;
  write_file(record_path("AAPL", env()), store_text(record));
  EXPECT_EQ(status("AAPL", env()).answer().at("per_account_conversion"),
            boost::json::parse(R"({"method": "replayed", "converted_at": "2026-10-05T12:00:00+00:00",
              "combined_before": 20.5, "combined_after": null})"));
}

TEST_F(WheelStatusTest, ArchivedListNewestFirst) {
  ManualClock clock = fixed_clock();
  const Env env = in_sandbox({.clock = &clock});
  archive("BBB", DEFAULT_ARCHIVE_REASON, false, std::nullopt, env);
  archive("CCC", DEFAULT_ARCHIVE_REASON, false, std::nullopt, env);
  clock.advance(std::chrono::hours(24));
  mutate("DDD", event_kind::own_shares, [&](Json& record) {
    add_lot(record, 7, "70", DEFAULT_ACCOUNT_ID, env);
    record.as_object()["realized_option_pnl"] = "12.345";
    record.as_object()["realized_stock_pnl"] = "-2";
    return JsonObject();
  }, std::nullopt, std::nullopt, this->env());
  archive("DDD", DEFAULT_ARCHIVE_REASON, true, std::nullopt, env);
  Json bare = new_record("AAA");
  bare.as_object()["archived"] = true;
  write_file(record_path("AAA", env), store_text(bare));
  write_shares("EEE", 1, "1", env);  // active: not listed

  Json rows = archived_positions(env);
  ASSERT_EQ(rows.as_array().size(), 4u);
  EXPECT_EQ(rows.at(0), boost::json::parse(R"({"ticker": "DDD", "archived_on": "2026-10-06",
    "shares": 7, "open_options": 0, "lifetime_strategy_pnl": 10.35})"));
  EXPECT_EQ(rows.at(1).at("ticker"), "CCC");
  EXPECT_EQ(rows.at(2).at("ticker"), "BBB");
  EXPECT_EQ(rows.at(2).at("archived_on"), "2026-10-05");
  EXPECT_EQ(rows.at(3).at("ticker"), "AAA");
  EXPECT_TRUE(rows.at(3).at("archived_on").is_null());
}

// The records folder is listed through the Env's file system: a listing that
// fails is reported, never taken for a folder without archived positions.
TEST_F(WheelStatusTest, AFailedListingOfTheRecordsIsReported) {
  archive("ZZZ", DEFAULT_ARCHIVE_REASON, false, std::nullopt, env());
  testing::FailingListing files(records_dir(env()));
  Env failing = env();
  failing.fs = &files;
  EXPECT_THROW(archived_positions(failing), std::system_error);
  EXPECT_EQ(files.failed(), 1);
  EXPECT_EQ(archived_positions(env()).as_array().size(), 1u);
}

TEST_F(WheelStatusTest, NoRecordForOneTickerAndTheScenarioContext) {
  EXPECT_EQ(status("nope", env()).json(),
            boost::json::parse(R"({"error": "Wheel record NOPE could not be loaded.", "recovery": []})"));
  EXPECT_FALSE(fs::exists(record_path("NOPE", env())));
  EXPECT_EQ(testing::refusal([this] { (void)status("1bad", env()); }).first, "ticker");

  Json fresh = scenario_context("nope", env());
  EXPECT_EQ(fresh.at("position_version"), fresh.at("record_id"));
  EXPECT_NE(scenario_context("nope", env()).at("position_version"), fresh.at("position_version"));
  EXPECT_FALSE(fs::exists(record_path("NOPE", env())));

  Json after = write_shares("AAPL", 1, "10");
  Json context = scenario_context("AAPL", env());
  EXPECT_EQ(context.at("position_version"), after.at("events").as_array().back().at("id"));
  EXPECT_EQ(context.at("ticker"), "AAPL");
}

TEST_F(WheelStatusTest, RemoveArchivesAnEmptyPositionOnly) {
  write_shares("AAPL", 1, "10");
  EXPECT_THROW(remove_position("AAPL", std::nullopt, env()), FinancialValidationError);
  Json answer = remove_position("msft", std::string("r1"), env());
  EXPECT_EQ(answer.at("archived"), "MSFT") << "the normalised ticker, not the flag";
  EXPECT_EQ(answer.at("status").at("ticker"), "MSFT");
  EXPECT_EQ(answer.at("status").at("archived"), true);
  EXPECT_EQ(keys_of(all_status(true, env())), (std::vector<std::string>{"AAPL", "MSFT"}));
}

TEST_F(WheelStatusTest, RestoredRecordCheck) {
  write_shares("AAPL", 100, "2000");
  Json healthy = stored("AAPL");
  EXPECT_NO_THROW(validate_restored_record(healthy));

  Json older = healthy;
  older.as_object()["schema_version"] = 2;
  older.as_object()["realized_option_pnl"] = "garbage";
  EXPECT_NO_THROW(validate_restored_record(older));

  Json missing_id = healthy;
  missing_id.as_object().erase("record_id");
  EXPECT_EQ(testing::refusal([&] { validate_restored_record(missing_id); }),
            std::make_pair(std::string("backup"),
                           std::string("it cannot be read (a value in it is missing or cannot be used)")));
  // The check works on a copy.
  EXPECT_FALSE(missing_id.as_object().contains("record_id"));
}

TEST_F(WheelStatusTest, PassRecoversAnInterruptedRestoreAndImportBeforeReading) {
  const std::string restore_token = "00112233445566778899aabbccddeeff";
  const std::string import_token = "ffeeddccbbaa99887766554433221100";
  // A restore cut off while moving aside: AAPL is in its holding folder.
  write_shares("AAPL", 100, "2000");
  fs::create_directories(restore_holding_folder(data(), restore_token));
  fs::rename(record_path("AAPL", env()),
             restore_holding_folder(data(), restore_token) / "wheel_AAPL.json");
  RestoreJournal journal;
  journal.token = restore_token;
  journal.started_at = utc_now(system_clock());
  journal.parents = {data().string()};
  journal.destinations = {record_path("AAPL", env()).string()};
  journal.phase = std::string(RESTORE_PHASE_HOLDING);
  write_restore_journal(data(), journal, env());
  // An import cut off while renaming: MSFT was replaced, KO created.
  write_shares("MSFT", 10, "3000");
  const std::string msft_before = read_file(record_path("MSFT", env()));
  fs::create_directories(import_holding_folder(data(), import_token));
  fs::copy_file(record_path("MSFT", env()),
                import_holding_folder(data(), import_token) / "wheel_MSFT.json");
  write_shares("MSFT", 5, "1500");
  write_shares("KO", 3, "180");
  write_import_journal(data(), {import_token, utc_now(system_clock()), std::string(IMPORT_PHASE_RENAMING),
                                {"wheel_MSFT.json", "wheel_KO.json"}}, env());

  Json all = all_status(false, env());
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"AAPL", "MSFT"}));
  EXPECT_EQ(all.at("AAPL").at("shares"), 100);
  EXPECT_EQ(all.at("MSFT").at("shares"), 10);
  EXPECT_EQ(read_file(record_path("MSFT", env())), msft_before);
  EXPECT_EQ(issues_with("restore_interrupted").size(), 1u);
  EXPECT_EQ(issues_with("import_interrupted").size(), 1u);
}


// --- Statuses kept between passes ------------------------------------------------

class KeptStatusTest : public WheelStatusTest {
 protected:
  KeptStatusTest() { kept_statuses().clear(); }
  ~KeptStatusTest() override { kept_statuses().clear(); }

  Json pass_answer(bool include_archived = false) const { return pass_answer(include_archived, env()); }
  static Json pass_answer(bool include_archived, const Env& env) {
    auto pass = one_status_pass();
    return all_positions_status(include_archived, env)->to_json();
  }
  // The same file rewritten with the same number of bytes by another process.
  static void rewrite_elsewhere(const fs::path& path, std::string_view from, std::string_view to, bool in_place) {
    std::string bytes = read_file(path);
    const auto at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(from.size(), to.size());
    bytes.replace(at, from.size(), to);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int code = 0;
      try {
        if (in_place) {
          // Same inode, same size: only the bytes tell.
          FILE* file = std::fopen(path.c_str(), "r+");
          code = file && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fclose(file) == 0 ? 0 : 1;
        } else {
          atomic_write_bytes(path, bytes, platform::system_env());
        }
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

// A kept status has storage of its own; copies made there afterwards (a
// value copied from a status takes the status's storage) stay there, so a
// status whose storage has grown well past what it was made with is built
// afresh, to the same answer, before it is answered again.
TEST_F(KeptStatusTest, AStatusWhoseStorageHasGrownIsBuiltAfresh) {
  write_shares("AAPL", 100, "2000");
  write_shares("KO", 10, "600");
  const Json fresh = all_status(false, env());
  const auto status_of = [this](std::string_view ticker) {
    auto pass = one_status_pass();
    return all_positions_status(false, env())->rows.at(ticker == "AAPL" ? 0 : 1).status;
  };
  const std::shared_ptr<const Json> before = status_of("AAPL");
  EXPECT_EQ(status_of("AAPL"), before);  // unchanged: the same status
  std::vector<Json> copies;
  for (int i = 0; i < 60; ++i) copies.emplace_back(Json(JsonString(std::string(100 * 1024, 'x'), before->storage())));
  copies.clear();
  const std::shared_ptr<const Json> after = status_of("AAPL");
  EXPECT_NE(after, before);
  EXPECT_EQ(status_of("KO"), status_of("KO"));
  EXPECT_EQ(pass_answer(), fresh);
}

TEST_F(KeptStatusTest, ARecordRewrittenElsewhereWithTheSameSizeIsReadAfresh) {
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "rewritten in place" : "replaced by a rename");
    kept_statuses().clear();
    write_shares("AAPL", 100, "2000");
    write_shares("KO", 5, "300");
    const Json first = pass_answer();
    EXPECT_EQ(kept_statuses().size(), 2u);
    const std::string id(first.at("AAPL").at("record_id").as_string());
    std::string other = id;
    other[0] = other[0] == 'a' ? 'b' : 'a';
    const fs::path path = record_path("AAPL", env());
    rewrite_elsewhere(path, "\"" + id + "\"", "\"" + other + "\"", in_place);
    const Json second = pass_answer();
    EXPECT_EQ(second.at("AAPL").at("record_id").as_string(), other);
    EXPECT_EQ(second.at("KO"), first.at("KO"));
    // The same bytes again: the status the files give is the one a fresh reading gives.
    EXPECT_EQ(pass_answer(), all_status(false, env()));
    fs::remove(path);
    fs::remove(record_path("KO", env()));
  }
}

// Counts the reads of record files; with `later`, looks at file times an
// hour from now, so that every file's times lie well before the moment they
// are looked at.
class CountsRecordReads : public platform::FileSystem {
 public:
  explicit CountsRecordReads(bool later) : later_(later) {}
  void read_file_into(const fs::path& path, std::string& out, platform::Links links) override {
    if (ticker_of_file_name(path.filename().string())) ++record_reads;
    FileSystem::read_file_into(path, out, links);
  }
  std::int64_t file_clock_ns() override { return FileSystem::file_clock_ns() + (later_ ? 3'600'000'000'000 : 0); }
  int record_reads = 0;

 private:
  bool later_;
};

TEST_F(KeptStatusTest, AFileWhoseStateVouchesForItsBytesIsNotReadAgain) {
  write_shares("AAPL", 100, "2000");
  write_shares("KO", 5, "300");
  {
    // Just written: their times are too close to the reading to vouch for anything.
    CountsRecordReads now(false);
    const Env seam = in_sandbox({.fs = &now});
    (void)pass_answer(false, seam);
    (void)pass_answer(false, seam);
    EXPECT_EQ(now.record_reads, 4);
  }
  CountsRecordReads later(true);
  const Env seam = in_sandbox({.fs = &later});
  const Json first = pass_answer(false, seam);  // the bytes read once more, now vouched for
  EXPECT_EQ(later.record_reads, 2);
  const Json second = pass_answer(false, seam);
  EXPECT_EQ(later.record_reads, 2);
  EXPECT_EQ(second, first);

  // Replaced by a rename with the same number of bytes: another file, read again.
  const std::string id(first.at("AAPL").at("record_id").as_string());
  std::string other = id;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  rewrite_elsewhere(record_path("AAPL", env()), "\"" + id + "\"", "\"" + other + "\"", false);
  const Json third = pass_answer(false, seam);
  EXPECT_EQ(later.record_reads, 3);
  EXPECT_EQ(third.at("AAPL").at("record_id").as_string(), other);
  EXPECT_EQ(third.at("KO"), first.at("KO"));
  // A change through the ledger is seen as well.
  write_shares("KO", 5, "300", seam);
  EXPECT_EQ(pass_answer(false, seam), all_status(false, seam));
}

TEST_F(KeptStatusTest, KeptAnswersMatchAFreshReadingAndAPassKeepsItsOwn) {
  write_shares("AAPL", 100, "2000");
  write_shares("MSFT", 10, "3000");
  archive("OLD", wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env());
  auto pass = one_status_pass();
  const auto held = all_positions_status(false, env());
  const Json held_copy = held->to_json();
  const auto held_all = all_positions_status(true, env());
  EXPECT_EQ(keys_of(held_all->to_json()), (std::vector<std::string>{"AAPL", "MSFT", "OLD"}));
  {
    // Later passes, with a write between them, while this one still holds its answer.
    auto inner = one_status_pass();
    EXPECT_EQ(all_positions_status(false, env())->to_json(), held_copy);
  }
  write_shares("AAPL", 1, "30");
  write_shares("BA", 2, "400");
  fs::remove(record_path("MSFT", env()));
  {
    auto inner = one_status_pass();
    EXPECT_EQ(keys_of(all_positions_status(false, env())->to_json()), (std::vector<std::string>{"AAPL", "BA"}));
    EXPECT_EQ(all_positions_status(false, env())->if_contains("AAPL")->at("shares"), 101);
    EXPECT_EQ(all_positions_status(true, env())->to_json(), all_status(true, env()));
  }
  EXPECT_EQ(held->to_json(), held_copy);
  EXPECT_EQ(kept_statuses().size(), 3u);  // AAPL, BA and the archived OLD
}

// A reading after a change takes the unchanged events of the record's last
// status rather than copying them: what it shows is what a fresh reading
// shows, through a process's first change of records it found on disk, a
// replayed key (which changes nothing), an undo (which marks an old event)
// and while an earlier pass still holds its answer (whose events must stay
// as they are).
TEST_F(KeptStatusTest, AReadingAfterAChangeShowsWhatAFreshReadingShows) {
  write_shares("AAPL", 100, "2000");
  write_shares("KO", 5, "300");
  // As a process started afresh finds them.
  kept_changes().clear();
  kept_statuses().clear();
  EXPECT_EQ(pass_answer(), all_status(false, env()));
  const auto keyed = [this] {
    return mutate(
        "KO", event_kind::own_shares, [](Json& record) { return add_lot(record, 7, "70", DEFAULT_ACCOUNT_ID); },
        std::string("same-key"), std::nullopt, env());
  };
  // Each change's answer (null: none); the reading after it shows the
  // changed position as that answer does, members in their order.
  const std::vector<std::function<Json()>> changes = {
      [this] { return write_shares("AAPL", 10, "210"); },
      keyed,
      keyed,
      [] {
        kept_changes().clear();  // as when the cache lets the kept record go
        return Json(nullptr);
      },
      [this] { return write_shares("KO", 2, "20"); },
      [this] { return write_shares("AAPL", 1, "22"); },
      [this] { return undo_last_event("AAPL", "entered twice", std::nullopt, env()).json(); },
      [this] { return write_shares("AAPL", 3, "66"); },
      [this] { return write_shares("KO", 1, "61"); },
  };
  const auto text = [](const Json& value) { return write_json(value, JsonWriteOptions{.sort_keys = false}); };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE("change " + std::to_string(i));
    const Json answer = changes[i]();
    const Json shown = pass_answer();
    EXPECT_EQ(shown, all_status(false, env()));
    if (answer.is_object()) {
      const std::string ticker(answer.at("ticker").as_string());
      EXPECT_TRUE(text(shown.at(ticker)) == text(answer)) << ticker;
    }
  }
  auto held_pass = one_status_pass();
  const auto held = all_positions_status(false, env());
  const Json held_copy = held->to_json();
  write_shares("AAPL", 2, "44");
  {
    auto inner = one_status_pass();
    EXPECT_EQ(all_positions_status(false, env())->to_json(), all_status(false, env()));
  }
  EXPECT_EQ(held->to_json(), held_copy);
  EXPECT_EQ(pass_answer().at("AAPL").at("shares"), 115);
  EXPECT_EQ(pass_answer().at("KO").at("shares"), 15);
}

// A change after the record kept for it was let go of parses the record
// again. The last status was built from the record kept in memory, whose
// events list their members in the order they were made rather than as the
// file lists them, so the reading after the change builds the status from
// the parse: the events from before the change are written as a fresh
// reading writes them, byte for byte.
TEST_F(KeptStatusTest, AChangeAfterItsKeptRecordWasLetGoIsShownAsAFreshReadingShowsIt) {
  write_shares("AAPL", 100, "2000");
  kept_changes().clear();
  kept_statuses().clear();
  (void)pass_answer();              // parsed from the file
  write_shares("AAPL", 10, "210");  // kept with its record, its event made in memory
  (void)pass_answer();              // built from the kept record
  kept_changes().clear();            // as when the cache lets the kept record go
  (void)pass_answer();
  write_shares("AAPL", 1, "22");
  const auto earlier_events = [this] {
    const Json answer = pass_answer();
    const JsonArray& events = answer.at("AAPL").at("events").as_array();
    return write_json(JsonArray{events[0], events[1]}, JsonWriteOptions{.sort_keys = false});
  };
  const std::string shown = earlier_events();
  kept_changes().clear();
  kept_statuses().clear();
  EXPECT_EQ(shown, earlier_events());
}

TEST_F(KeptStatusTest, DamagedAndUnreadableRecordsAreNotKept) {
  write_shares("AAPL", 100, "2000");
  write_shares("KO", 5, "300");
  EXPECT_EQ(keys_of(pass_answer()), (std::vector<std::string>{"AAPL", "KO"}));
  // Damage after a kept reading is found and isolated as on a first reading.
  write_file(record_path("KO", env()), "{ not json");
  EXPECT_EQ(keys_of(pass_answer()), std::vector<std::string>{"AAPL"});
  EXPECT_EQ(issues_with(CORRUPT_JSON_CODE).size(), 1u);
  EXPECT_EQ(kept_statuses().size(), 1u);
  Json record = stored("AAPL");
  record.as_object()["ticker"] = "MSFT";
  write_file(record_path("AAPL", env()), store_text(record));
  EXPECT_TRUE(pass_answer().as_object().contains("info"));
  EXPECT_EQ(issues_with(UNREADABLE_RECORD_CODE).size(), 1u);
  EXPECT_EQ(kept_statuses().size(), 0u);
}

TEST_F(KeptStatusTest, TheBudgetAndTheSwitch) {
  // Records of about a MiB each (an unknown member is kept as it stands).
  for (const char* ticker : {"AAPL", "BA", "KO", "MSFT"}) {
    write_shares(ticker, 1, "10");
    Json record = stored(ticker);
    record.as_object()["padding"] = std::string(std::size_t{1} << 20, 'x');
    write_file(record_path(ticker, env()), store_text(record));
  }
  const Json fresh = all_status(false, env());
  {
    // A capacity of about one: the least recently used go first, and the passes
    // after read the records let go of afresh, to the same answer.
    testing::ScopedEnv capacity(std::string(MEMORY_BUDGET_ENV), "3");
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      EXPECT_EQ(pass_answer(), fresh);
      EXPECT_GE(kept_statuses().size(), 1u);
      EXPECT_LE(kept_statuses().size(), 2u);
    }
    // A change of a record that was let go of is seen by the next pass.
    write_shares("AAPL", 2, "30");
    const Json changed = pass_answer();
    EXPECT_EQ(changed.at("AAPL").at("shares"), 3);
    EXPECT_EQ(changed, all_status(false, env()));
  }
  // The default capacity (a multiple of the records read) keeps them all.
  kept_statuses().clear();
  const Json now = all_status(false, env());
  EXPECT_EQ(pass_answer(), now);
  EXPECT_EQ(pass_answer(), now);
  EXPECT_EQ(kept_statuses().size(), 4u);
  {
    kept_statuses().clear();
    testing::ScopedEnv off(std::string(RECORD_CACHE_ENV), "off");
    EXPECT_EQ(pass_answer(), now);
    EXPECT_EQ(kept_statuses().size(), 0u);
  }
  EXPECT_EQ(pass_answer(), now);
  EXPECT_EQ(kept_statuses().size(), 4u);
}

// Passes, archived lists, compact texts, writes, undos and forgetting on
// several threads at once must all finish: the cache's lock is taken inside
// record locks (archived list) and must never be held while a pass waits for
// one. Bounded: a hang is reported as a failure, not waited out.
TEST_F(KeptStatusTest, PassesArchivedListsAndWritesOnManyThreadsAllFinish) {
  const std::vector<std::string> tickers = {"AAPL", "BA", "KO", "MSFT", "T", "XOM"};
  for (const auto& ticker : tickers)
    for (int i = 0; i < 8; ++i) write_shares(ticker, 1 + i, "10");
  archive("OLD", wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env());
  archive("GONE", wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env());
  constexpr int ROUNDS = 40;
  std::atomic<int> failures{0};
  auto guarded = [&failures](std::function<void()> work) {
    return [&failures, work = std::move(work)] {
      try {
        work();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "worker failed: %s\n", error.what());
        ++failures;
      }
    };
  };
  std::vector<std::function<void()>> workers;
  for (int reader = 0; reader < 3; ++reader) {
    workers.push_back(guarded([this] {
      for (int round = 0; round < ROUNDS; ++round) {
        auto pass = one_status_pass();
        const auto all = all_positions_status(false, env());
        for (const auto& member : *all)
          if (member.value().is_object()) compact_status_text(member.ticker, member.value(), env());
        all_positions_status(true, env());
        archived_positions(env());
      }
    }));
  }
  for (int lister = 0; lister < 2; ++lister)
    workers.push_back(guarded([this] {
      for (int round = 0; round < ROUNDS * 3; ++round) archived_positions(env());
    }));
  workers.push_back(guarded([this, &tickers] {
    for (int round = 0; round < ROUNDS; ++round) {
      const std::string& ticker = tickers[static_cast<std::size_t>(round) % tickers.size()];
      write_shares(ticker, 1, "10");
      if (round % 3 == 0) (void)undo_last_event(ticker, "mistake", std::nullopt, env());
    }
  }));
  workers.push_back(guarded([this] {
    for (int round = 0; round < ROUNDS; ++round) {
      if (round % 2 == 0) unarchive("GONE", std::nullopt, env());
      else archive("GONE", wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env());
      if (round % 5 == 0) kept_statuses().clear();
    }
  }));

  std::mutex mutex;
  std::condition_variable finished;
  int done = 0;
  std::vector<std::thread> threads;
  for (auto& work : workers)
    threads.emplace_back([&, work] {
      work();
      std::lock_guard lock(mutex);
      ++done;
      finished.notify_all();
    });
  {
    std::unique_lock lock(mutex);
    const bool all_done = finished.wait_for(lock, std::chrono::minutes(3), [&] { return done == static_cast<int>(threads.size()); });
    if (!all_done) {
      // Threads stuck on each other's locks cannot be joined: end here.
      std::fprintf(stderr, "%d of %zu threads still waiting: the locks deadlocked\n",
                   static_cast<int>(threads.size()) - done, threads.size());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // What is kept afterwards is what a fresh reading gives.
  EXPECT_EQ(pass_answer(true), all_status(true, env()));
}

TEST_F(KeptStatusTest, CompactTextIsTheStatusWrittenOnce) {
  write_shares("AAPL", 100, "2000");
  auto pass = one_status_pass();
  const auto all = all_positions_status(false, env());
  const Json& status = *all->if_contains("AAPL");
  const SharedText text = compact_status_text("AAPL", status, env());
  EXPECT_EQ(text.text, write_json(status, JsonWriteOptions{.sort_keys = false}));
  EXPECT_EQ(compact_status_text("AAPL", status, env()).text.data(), text.text.data());
  // A status that is not the kept one is written, not looked up.
  const Json copy = status;
  EXPECT_NE(compact_status_text("AAPL", copy, env()).text.data(), text.text.data());
  EXPECT_EQ(compact_status_text("AAPL", copy, env()).text, text.text);
}

TEST_F(KeptStatusTest, ArchivedListInsideAPassIsTheListTheFilesGive) {
  write_shares("AAPL", 100, "2000");
  archive("OLD", wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env());
  archive("ZED", wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env());
  for (int reading = 0; reading < 3; ++reading) {
    SCOPED_TRACE(reading);
    if (reading == 2) {
      archive("NEW", wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env());  // archived since the kept reading
      write_shares("OLD", 3, "30");
    }
    const Json from_files = archived_positions(env());  // outside a pass: every file read
    auto pass = one_status_pass();
    (void)all_positions_status(false, env());
    EXPECT_EQ(archived_positions(env()), from_files);
    EXPECT_EQ(from_files.as_array().size(), reading == 2 ? 3u : 2u);
  }
}

// Inside a pass, the archived list reads only the files the pass found
// archived, whether or not their statuses are still kept.
TEST_F(KeptStatusTest, TheArchivedListInsideAPassReadsNoFileOfAnActivePosition) {
  write_shares("AAPL", 100, "2000");
  write_shares("KO", 5, "300");
  archive("OLD", wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env());
  const Json from_files = archived_positions(env());
  for (const bool keeping : {true, false}) {
    SCOPED_TRACE(keeping);
    std::optional<testing::ScopedEnv> off;
    if (!keeping) off.emplace(std::string(RECORD_CACHE_ENV), "off");
    kept_statuses().clear();
    auto pass = one_status_pass();
    (void)all_positions_status(false, env());
    CountsRecordReads counted(false);
    const Env seam = in_sandbox({.fs = &counted});
    EXPECT_EQ(archived_positions(seam), from_files);
    EXPECT_LE(counted.record_reads, 1);  // OLD's, at most
  }
}

}  // namespace
}  // namespace marrowkit::wheel
