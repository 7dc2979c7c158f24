#include "marrowkit/wheel/gate.h"

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <unistd.h>

#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/wheel/store.h"
#include "marrowkit/wheel/event_kinds.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::wheel {
namespace {

using testing::load_wheel_record;
using testing::refusal;
using Refusal = std::pair<std::string, std::string>;
using testing::read_file;
using testing::write_file;

// Small operations standing in for the lifecycle operations: they change the
// record the way a purchase or a sale does and return their details.
Json add_lot(Json& record, std::int64_t shares, std::string_view cost,
             std::string_view account = DEFAULT_ACCOUNT_ID) {
  ensure_cycle(record, std::nullopt, platform::system_env());
  ensure_account(record, account);
  JsonObject lot;
  const std::string lot_id = new_uuid();
  lot["id"] = lot_id;
  lot["account_id"] = account;
  lot["instrument"] = "stock";
  lot["multiplier"] = 1;
  lot["quantity"] = shares;
  lot["original_quantity"] = shares;
  lot["cost_total"] = cost;
  lot["fees"] = "0";
  lot["acquired_at"] = nullptr;
  JsonObject provenance;
  provenance["source"] = "manual";
  lot["provenance"] = std::move(provenance);
  WheelRecord(record).share_lots().emplace_back(std::move(lot));
  sync_compatibility(record);
  JsonObject details;
  details["lot_id"] = lot_id;
  details["account_id"] = account;
  details["shares"] = shares;
  return details;
}

Json add_leg(Json& record, std::string_view type, std::string_view credit) {
  ensure_cycle(record, std::nullopt, platform::system_env());
  JsonObject leg;
  const std::string option_id = new_uuid();
  leg["id"] = option_id;
  leg["account_id"] = DEFAULT_ACCOUNT_ID;
  leg["leg_group_id"] = nullptr;
  leg["instrument"] = "option";
  leg["multiplier"] = 100;
  leg["type"] = type;
  leg["strike"] = "50";
  leg["premium"] = "1.25";
  leg["contracts"] = 1;
  leg["original_contracts"] = 1;
  leg["expiry"] = "2026-12-18";
  leg["opening_credit"] = credit;
  leg["opening_fees"] = "0";
  leg["opened_at"] = "2026-10-05";
  JsonObject provenance;
  provenance["source"] = "manual";
  leg["provenance"] = std::move(provenance);
  WheelRecord(record).open_options().emplace_back(std::move(leg));
  add_decimal(record.as_object(), "gross_premium_collected", Decimal::parse(credit));
  sync_compatibility(record);
  JsonObject details;
  details["option_id"] = option_id;
  return details;
}

WheelOperation buy(std::int64_t shares, std::string cost) {
  return [=](Json& record) { return add_lot(record, shares, cost); };
}


class WheelGateTest : public testing::SandboxTest {
 protected:
  std::size_t event_count(std::string_view ticker) const {
    return WheelRecordView(load_wheel_record(ticker, env())).events().size();
  }
};

TEST_F(WheelGateTest, FirstMutationCreatesTheFileWithOneAuditedEvent) {
  Json status = mutate("aapl", event_kind::own_shares, buy(100, "2000"), std::string("k1"), std::nullopt, env());
  EXPECT_EQ(status.at("ticker"), "AAPL");
  EXPECT_EQ(status.at("shares"), 100);
  Json record = load_wheel_record("AAPL", env());
  const JsonArray& events = WheelRecordView(record).events();
  ASSERT_EQ(events.size(), 1u);
  const JsonObject& event = events[0].as_object();
  EXPECT_EQ(event.at("event"), "own_shares");
  EXPECT_EQ(event.at("mutation_id"), "k1");
  EXPECT_EQ(event.at("reversible"), true);
  EXPECT_EQ(event.at("before").at("shares"), 0);
  EXPECT_EQ(event.at("after").at("shares"), 100);
  EXPECT_EQ(event.at("date"), event.at("effective_date"));
  // Filed under the active cycle, whose per-account figures stay current.
  const Json& cycle = record.at("current_cycle");
  EXPECT_EQ(cycle.at("event_ids").as_array().back(), event.at("id"));
  EXPECT_TRUE(ledger_current(cycle));
  // The after snapshot was taken before filing: its cycle lacks the event's own id.
  EXPECT_TRUE(event.at("after").at("current_cycle").at("event_ids").as_array().empty());
}

TEST_F(WheelGateTest, RepeatedKeyRecordsOneEventAndLeavesTheFileAlone) {
  mutate("AAPL", event_kind::own_shares, buy(100, "2000"), std::string("same-key"), std::nullopt, env());
  const std::string bytes = read_file(record_path("AAPL", env()));
  bool ran = false;
  Json again = mutate("AAPL", event_kind::own_shares,
                      [&](Json& record) { ran = true; return add_lot(record, 100, "2000"); },
                      std::string("same-key"), std::nullopt, env());
  EXPECT_FALSE(ran);
  EXPECT_EQ(read_file(record_path("AAPL", env())), bytes);
  EXPECT_EQ(again.at("shares"), 100);
  EXPECT_EQ(event_count("AAPL"), 1u);

  // After a later event, the old key answers the current state, later event included.
  mutate("AAPL", event_kind::own_shares, buy(50, "1000"), std::string("other"), std::nullopt, env());
  Json current = mutate("AAPL", event_kind::own_shares, buy(100, "2000"), std::string("same-key"), std::nullopt, env());
  EXPECT_EQ(current.at("shares"), 150);
  EXPECT_EQ(current.at("events").as_array().size(), 2u);

  // Keys belong to one record: the same key on another ticker is a new change.
  mutate("MSFT", event_kind::own_shares, buy(10, "3000"), std::string("same-key"), std::nullopt, env());
  EXPECT_EQ(event_count("MSFT"), 1u);
  // An empty key is never a repeat.
  mutate("AAPL", event_kind::own_shares, buy(1, "20"), std::string(""), std::nullopt, env());
  mutate("AAPL", event_kind::own_shares, buy(1, "20"), std::string(""), std::nullopt, env());
  EXPECT_EQ(event_count("AAPL"), 4u);
}

TEST_F(WheelGateTest, RefusalInsideTheGateLeavesTheFileExactlyAsItWas) {
  auto refuse = [](Json& record) -> Json {
    add_lot(record, 100, "2000");  // changed in memory first, then refused
    throw FinancialValidationError("option_id", "No open option matches.");
  };
  // A new ticker: no file comes to exist.
  EXPECT_THROW(mutate("NEW", event_kind::own_shares, refuse, std::nullopt, std::nullopt, env()), FinancialValidationError);
  EXPECT_FALSE(fs::exists(record_path("NEW", env())));

  // A schema-2 record, which the load migrates and rewrites: the migration
  // stands, and the refusal puts back the bytes the load left.
  const std::string v2 = R"({"schema_version": 2, "record_id": "r-1", "ticker": "OLD",
    "state": "holding_shares", "archived": false, "shares": 100, "share_cost_total": "2000",
    "gross_premium_collected": "0", "realized_option_pnl": "0", "realized_stock_pnl": "0",
    "fees_paid": "0", "open_option": null, "current_cycle": null, "completed_cycles": [],
    "events": []})";
  write_file(record_path("OLD", env()), v2);
  EXPECT_EQ(refusal([&] { mutate("OLD", event_kind::own_shares, refuse, std::string("k"), std::nullopt, env()); }),
            Refusal("option_id", "No open option matches."));
  const std::string migrated = read_file(record_path("OLD", env()));
  EXPECT_EQ(parse_json_or_throw(migrated).at("schema_version"), 3);
  EXPECT_EQ(event_count("OLD"), 0u) << "the refused change left no event";
  // The load had migrated and rewritten it (its schema-v2 copy shows it).
  ASSERT_EQ(testing::list_dir(data() / "backups" / "files").size(), 1u);
  EXPECT_TRUE(testing::list_dir(data() / "backups" / "files")[0].starts_with("wheel_OLD.json.schema-v2."));
  // Refused again: nothing is migrated or backed up a second time.
  EXPECT_THROW(mutate("OLD", event_kind::own_shares, refuse, std::nullopt, std::nullopt, env()), FinancialValidationError);
  EXPECT_EQ(read_file(record_path("OLD", env())), migrated);
  EXPECT_EQ(testing::list_dir(data() / "backups" / "files").size(), 1u);

  // Any other failure inside the gate is treated the same way.
  mutate("KO", event_kind::own_shares, buy(10, "500"), std::nullopt, std::nullopt, env());
  const std::string before = read_file(record_path("KO", env()));
  EXPECT_THROW(mutate("KO", event_kind::own_shares,
                      [](Json& record) -> Json {
                        add_lot(record, 5, "250");
                        return Json("not an object");
                      }, std::nullopt, std::nullopt, env()),
               std::logic_error);
  EXPECT_EQ(read_file(record_path("KO", env())), before);
  EXPECT_EQ(event_count("KO"), 1u);
}

// A failure after the save (here the answer cannot be built: the operation
// left a figure the status cannot read) still leaves the file as it was
// before the mutation; a damaged file that the load isolated stays isolated
// and its bytes are not written back in its place.
// A purchase that leaves a conversion note whose figure is no number: the
// record is saved, and then its status cannot be built.
Json unreadable_after_save(Json& record) {
  Json details = add_lot(record, 5, "250");
  JsonObject note;
  note["method"] = "replayed";
  note["combined_before"] = "not a number";
  record.as_object()["per_account_basis"] = std::move(note);
  return details;
}

TEST_F(WheelGateTest, FailureAfterTheSaveLeavesTheFileAsBefore) {
  struct Case {
    std::string ticker;
    std::optional<std::string> before;  // the file's bytes, or no file
    std::optional<std::string> after;   // what must stand afterwards
  };
  mutate("KO", event_kind::own_shares, buy(10, "500"), std::nullopt, std::nullopt, env());
  const std::string healthy = read_file(record_path("KO", env()));
  const std::vector<Case> cases = {
      {"KO", healthy, healthy},
      {"NEW", std::nullopt, std::nullopt},
      {"BAD", std::string("{\"schema_version\": 3,"), std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.before && c.ticker != "KO") write_file(record_path(c.ticker, env()), *c.before);
    EXPECT_THROW(mutate(c.ticker, event_kind::own_shares, unreadable_after_save, std::nullopt, std::nullopt, env()),
                 MalformedWheelRecord)
        << c.ticker;
    if (c.after)
      EXPECT_EQ(read_file(record_path(c.ticker, env())), *c.after) << c.ticker;
    else
      EXPECT_FALSE(fs::exists(record_path(c.ticker, env()))) << c.ticker;
  }
  const auto quarantined = testing::list_dir(data() / "quarantine");
  std::size_t copies = 0;
  for (const auto& name : quarantined)
    if (name.ends_with("wheel_BAD.json.corrupt")) ++copies;
  EXPECT_EQ(copies, 1u);
}

// Fails the n-th replacement of one file with "no space left".
class FailingReplacement : public FileSystem {
 public:
  FailingReplacement(std::string name, int fail_at) : name_(std::move(name)), fail_at_(fail_at) {}
  void rename(const fs::path& from, const fs::path& to) override {
    if (to.filename() == name_ && ++seen_ == fail_at_)
      throw std::system_error(ENOSPC, std::generic_category(), "rename");
    FileSystem::rename(from, to);
  }

 private:
  std::string name_;
  int fail_at_;
  int seen_ = 0;
};

TEST_F(WheelGateTest, FailedSaveAfterAMigratingLoadKeepsTheMigration) {
  const std::string v1 = R"({"shares": 100, "share_cost_total": "2000", "premium_collected": "50",
    "realized_pnl": "50", "events": [{"event": "sell_put", "date": "2020-01-02", "credit": "50"}]})";
  write_file(record_path("OLD", env()), v1);
  FailingReplacement failing("wheel_OLD.json", 2);  // 1: the migration's write, 2: the save
  const Env env = in_sandbox({.fs = &failing});
  EXPECT_THROW(mutate("OLD", event_kind::own_shares, buy(1, "20"), std::nullopt, std::nullopt, env), std::system_error);
  // The migration had been written (its copy is there) before the save
  // failed; it stands, without the failed change.
  const Json stored = parse_json_or_throw(read_file(record_path("OLD", env)));
  EXPECT_EQ(stored.at("schema_version"), 3);
  EXPECT_EQ(stored.at("shares"), 100);
  const auto copies = testing::list_dir(data() / "backups" / "files");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].starts_with("wheel_OLD.json.schema-v1."));
}

TEST_F(WheelGateTest, InvalidTickerIsRefusedBeforeAnyLock) {
  EXPECT_EQ(refusal([this] { mutate("1BAD", event_kind::own_shares, buy(1, "1"), std::nullopt, std::nullopt, env()); }).first, "ticker");
  EXPECT_TRUE(testing::list_dir(data()).empty());
}

TEST_F(WheelGateTest, EventDayComesFromTheOperationThenTheCallerThenToday) {
  ManualClock clock(SysTime(std::chrono::sys_days(std::chrono::year{2026} / 10 / 5)) +
                    std::chrono::hours(15));
  const Env env = in_sandbox({.clock = &clock});
  Json dated_details;
  mutate("AAPL", event_kind::expired_otm, [&](Json& record) -> OperationResult {
    dated_details = add_lot(record, 1, "1");
    return {dated_details, "2026-09-18"};
  }, std::nullopt, std::string("2026-09-01"), env);
  mutate("AAPL", event_kind::own_shares, buy(1, "1"), std::nullopt, std::string("2026-09-01"), env);
  mutate("AAPL", event_kind::own_shares, buy(1, "1"), std::nullopt, std::nullopt, env);
  mutate("AAPL", event_kind::own_shares, [](Json& record) -> OperationResult {
    return {add_lot(record, 1, "1"), ""};  // an empty day is no day
  }, std::nullopt, std::string("2026-09-02"), env);
  Json record = load_wheel_record("AAPL", env);
  const JsonArray& events = WheelRecordView(record).events();
  EXPECT_EQ(events[0].at("effective_date"), "2026-09-18");
  EXPECT_EQ(events[0].at("date"), "2026-09-18");
  EXPECT_EQ(events[0].at("details"), dated_details) << "the day is not among the details";
  EXPECT_EQ(events[1].at("effective_date"), "2026-09-01");
  EXPECT_EQ(events[2].at("effective_date"), "2026-10-05");
  EXPECT_EQ(events[3].at("effective_date"), "2026-09-02");
  EXPECT_EQ(events[2].at("timestamp"), "2026-10-05T15:00:00+00:00");
}

TEST_F(WheelGateTest, EventThatCompletesACycleIsFiledUnderIt) {
  mutate("AAPL", event_kind::own_shares, buy(100, "2000"), std::nullopt, std::nullopt, env());
  std::string completed_id;
  mutate("AAPL", event_kind::called_away, [&](Json& record) -> Json {
    JsonObject& object = record.as_object();
    Json finished = object.at("current_cycle");
    completed_id = std::string(finished.at("id").as_string());
    finished.as_object()["completed_at"] = utc_now(system_clock());
    WheelRecord(record).completed_cycles().push_back(finished);
    object["current_cycle"] = new_cycle(std::nullopt, {}, env());
    WheelRecord(record).share_lots().clear();
    sync_compatibility(record);
    JsonObject details;
    details["completed_cycle_id"] = completed_id;
    return details;
  }, std::nullopt, std::nullopt, env());
  Json record = load_wheel_record("AAPL", env());
  const JsonArray& events = WheelRecordView(record).events();
  const JsonArray& filed = record.at("completed_cycles").at(0).at("event_ids").as_array();
  ASSERT_EQ(filed.size(), 2u);
  EXPECT_EQ(filed[1], events[1].at("id"));
  EXPECT_TRUE(record.at("current_cycle").at("event_ids").as_array().empty());
}

TEST_F(WheelGateTest, UndoReversesTheNewestEventOneStepOnly) {
  mutate("AAPL", event_kind::own_shares, buy(100, "2000"), std::nullopt, std::nullopt, env());
  mutate("AAPL", event_kind::own_shares, buy(50, "1100"), std::nullopt, std::nullopt, env());
  Json status = undo_last_event("AAPL", "  typed the wrong lot  ", std::string("u1"), env()).answer();
  EXPECT_EQ(status.at("shares"), 100);
  Json record = load_wheel_record("AAPL", env());
  const JsonArray& events = WheelRecordView(record).events();
  ASSERT_EQ(events.size(), 3u);
  const JsonObject& undo = events[2].as_object();
  EXPECT_EQ(undo.at("event"), "undo");
  EXPECT_EQ(undo.at("reversible"), false);
  EXPECT_EQ(undo.at("mutation_id"), "u1");
  EXPECT_EQ(undo.at("details").at("reversed_event_id"), events[1].at("id"));
  EXPECT_EQ(undo.at("details").at("reversed_event"), "own_shares");
  EXPECT_EQ(undo.at("details").at("reason"), "typed the wrong lot");
  EXPECT_EQ(undo.at("before").at("shares"), 150);
  EXPECT_EQ(events[1].at("reversed_by"), undo.at("id"));
  EXPECT_EQ(record.at("share_cost_total"), "2000");

  EXPECT_EQ(undo_last_event("AAPL", "again please", std::nullopt, env()).json(),
            boost::json::parse(R"({"error": "The most recent event cannot be reversed automatically."})"));
  // The same key again answers the current status.
  EXPECT_EQ(undo_last_event("AAPL", "again please", std::string("u1"), env()).answer().at("shares"), 100);
  EXPECT_EQ(event_count("AAPL"), 3u);
}

TEST_F(WheelGateTest, UndoConflictsAndRefusal) {
  EXPECT_EQ(refusal([this] { (void)undo_last_event("AAPL", " a ", std::nullopt, env()); }),
            Refusal("reason", "Explain why this event is being reversed."));
  EXPECT_EQ(undo_last_event("aapl", "no such record", std::nullopt, env()).json(),
            boost::json::parse(R"({"error": "Wheel position AAPL was not found."})"));
  EXPECT_FALSE(fs::exists(record_path("AAPL", env())));

  {
    auto lock = state_lock(data(), env());
    auto record_lock = file_lock(record_path("EMPTY", env()), env());
    Json record = new_record("EMPTY");
    save_unlocked(record, record_path("EMPTY", env()), env());
  }
  EXPECT_EQ(undo_last_event("EMPTY", "nothing here", std::nullopt, env()).json(),
            boost::json::parse(R"({"error": "There is no event to undo."})"));

  // A schema-1 event (no before snapshot, not reversible) cannot be undone.
  write_file(record_path("LEGACY", env()), R"({"shares": 100, "share_cost_total": "2000", "premium_collected": "0",
    "realized_pnl": "0", "events": [{"event": "own_shares", "date": "2020-01-02"}]})");
  EXPECT_EQ(undo_last_event("LEGACY", "old history", std::nullopt, env()).json(),
            boost::json::parse(R"({"error": "The most recent event cannot be reversed automatically."})"));
}

TEST_F(WheelGateTest, UndoOfAnEventDateCorrectionPutsTheDaysBack) {
  mutate("AAPL", event_kind::own_shares, buy(100, "2000"), std::nullopt, std::string("2026-10-05"), env());
  mutate("AAPL", event_kind::correct_event_dates, [](Json& record) -> Json {
    JsonObject& event = WheelRecord(record).events()[0].as_object();
    JsonObject change;
    change["event_id"] = event.at("id");
    change["from"] = event.at("effective_date");
    change["to"] = "2026-09-30";
    event["date"] = "2026-09-30";
    event["effective_date"] = "2026-09-30";
    event["recorded_on"] = "2026-10-05";
    JsonObject details;
    details["changed"] = JsonArray{change};
    return details;
  }, std::nullopt, std::nullopt, env());
  undo_last_event("AAPL", "wrong correction", std::nullopt, env()).answer();
  Json record = load_wheel_record("AAPL", env());
  const JsonObject& first = WheelRecordView(record).events()[0].as_object();
  EXPECT_EQ(first.at("date"), "2026-10-05");
  EXPECT_EQ(first.at("effective_date"), "2026-10-05");
  EXPECT_FALSE(first.contains("recorded_on"));
}

TEST_F(WheelGateTest, ArchiveSentencesNameWhatIsStillHeld) {
  struct Case {
    std::int64_t shares;
    int legs;
    std::string held;
  };
  const std::vector<Case> cases = {{300, 1, "300 shares and 1 open option"},
                                   {0, 2, "2 open options"},
                                   {1, 0, "1 share"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string ticker = "T" + std::to_string(i);
    mutate(ticker, event_kind::own_shares, [&](Json& record) {
      Json details = JsonObject();
      if (cases[i].shares) details = add_lot(record, cases[i].shares, "100");
      for (int leg = 0; leg < cases[i].legs; ++leg) add_leg(record, "call", "125");
      return details;
    }, std::nullopt, std::nullopt, env());
    const std::string bytes = read_file(record_path(ticker, env()));
    EXPECT_EQ(refusal([&] { archive(ticker, wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env()); }),
              Refusal("archive", ticker + " still holds " + cases[i].held +
                                     ". Archived, they would leave the desk, the weekly review "
                                     "and the totals while still open. Record how they ended "
                                     "first, or confirm archiving with them open."))
        << ticker;
    EXPECT_EQ(read_file(record_path(ticker, env())), bytes);
  }

  Json archived = archive("T0", SERVICE_ARCHIVE_REASON, true, std::string("a1"), env());
  EXPECT_EQ(archived.at("archived"), true);
  const JsonObject& details = archived.at("events").as_array().back().at("details").as_object();
  EXPECT_EQ(details.at("reason"), "Archived after explicit ticker confirmation");
  EXPECT_EQ(details.at("with_open"), boost::json::parse(R"({"shares": 300, "open_options": 1})"));
}

TEST_F(WheelGateTest, ArchiveUnarchiveAndTheirUndo) {
  // A ticker without a record gets one, empty and archived.
  Json status = archive("ZZZ", wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env());
  EXPECT_EQ(status.at("archived"), true);
  EXPECT_EQ(status.at("events").as_array().size(), 1u);
  EXPECT_EQ(status.at("events").at(0).at("details"),
            boost::json::parse(R"({"reason": "Archived by user", "with_open": null})"));
  // Archiving again records another event.
  archive("ZZZ", wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env());
  EXPECT_EQ(event_count("ZZZ"), 2u);

  Json active = unarchive("ZZZ", std::nullopt, env());
  EXPECT_EQ(active.at("archived"), false);
  EXPECT_EQ(active.at("events").as_array().back().at("details").at("reason"),
            "Brought back from the archive");
  const std::string bytes = read_file(record_path("ZZZ", env()));
  EXPECT_EQ(refusal([this] { unarchive("zzz", std::nullopt, env()); }), Refusal("archive", "ZZZ is not archived."));
  EXPECT_EQ(read_file(record_path("ZZZ", env())), bytes);
  EXPECT_THROW(unarchive("NOFILE", std::nullopt, env()), FinancialValidationError);
  EXPECT_FALSE(fs::exists(record_path("NOFILE", env())));

  // Undo of an archive makes the record active again; the event stays, marked.
  archive("ZZZ", wheel::DEFAULT_ARCHIVE_REASON, false, std::nullopt, env());
  Json undone = undo_last_event("ZZZ", "archived by mistake", std::nullopt, env()).answer();
  EXPECT_EQ(undone.at("archived"), false);
  const JsonArray& events = undone.at("events").as_array();
  EXPECT_EQ(events[events.size() - 2].at("event"), "archive_record");
  EXPECT_TRUE(events[events.size() - 2].as_object().contains("reversed_by"));
}

// A stored amount beyond the decimal range makes the record's figures
// unreadable. Every change of it is refused with the sentence the status read
// gives, the record is noted for recovery, and the file stays byte for byte.
TEST_F(WheelGateTest, RecordWithAnAmountBeyondRangeRefusesEveryChange) {
  (void)mutate("AAPL", event_kind::own_shares, buy(10, "50"), std::nullopt, std::nullopt, env());
  {
    Json record = load_wheel_record("AAPL", env());
    WheelRecord(record).share_lots()[0].as_object()["cost_total"] = "1e27";
    write_file(record_path("AAPL", env()), write_json(record, {}));
  }
  const std::string bytes = read_file(record_path("AAPL", env()));
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a purchase", [this] { (void)mutate("AAPL", event_kind::own_shares, buy(1, "1"), std::nullopt, std::nullopt, env()); }},
      {"a sale", [this] { (void)mutate("AAPL", event_kind::sell_put, [](Json& r) { return add_leg(r, "put", "100"); }, std::nullopt, std::nullopt, env()); }},
      {"an undo", [this] { (void)undo_last_event("AAPL", "typed by mistake", std::nullopt, env()); }},
      {"an archive", [this] { (void)archive("AAPL", "done", true, std::nullopt, env()); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    try {
      change();
      ADD_FAILURE() << "the change went through";
    } catch (const UnreadableRecordError& error) {
      EXPECT_STREQ(error.what(), "Wheel record AAPL could not be loaded.");
    }
    EXPECT_EQ(read_file(record_path("AAPL", env())), bytes);
  }
  EXPECT_EQ(issues_with(std::string(UNREADABLE_RECORD_CODE)).size(), 1u);
}

// A decimal failure of the change itself, on a readable record, is the
// change's own error, not a verdict on the record.
TEST_F(WheelGateTest, ArithmeticFailureOfTheChangeItselfIsNotAnUnreadableRecord) {
  (void)mutate("AAPL", event_kind::own_shares, buy(10, "50"), std::nullopt, std::nullopt, env());
  const std::string bytes = read_file(record_path("AAPL", env()));
  EXPECT_THROW((void)mutate("AAPL", event_kind::own_shares,
                            [](Json&) -> Json { throw ArithmeticError("division by zero"); }, std::nullopt, std::nullopt, env()),
               ArithmeticError);
  EXPECT_EQ(read_file(record_path("AAPL", env())), bytes);
  EXPECT_TRUE(issues_with(std::string(UNREADABLE_RECORD_CODE)).empty());
}


// Changes in a row on one record take up the record kept after the last one
// and the texts of its events; the file is what the whole serialiser writes
// for the record as a fresh load reads it, a refused change keeps nothing
// and puts nothing in the file, and a change by another writer between two
// changes is seen.
// From a megabyte on, a change's answer is built while its text is written:
// it is the status of the record as written; a write that fails reaches the
// caller with the file as it was, and so does a status that cannot be built.
TEST_F(WheelGateTest, LargeRecordAnswersTheStatusBuiltWhileItsTextIsWritten) {
  kept_changes().clear();
  const std::string note(1100 * 1024, 'n');
  (void)mutate("AAPL", event_kind::own_shares, [&](Json& record) {
    Json details = add_lot(record, 100, "2000");
    details.as_object()["note"] = note;
    return details;
  }, std::nullopt, std::nullopt, env());
  ASSERT_GT(fs::file_size(record_path("AAPL", env())), std::uintmax_t{1} << 20);
  const Json answer = mutate("AAPL", event_kind::own_shares, buy(1, "20"), std::string("k2"), std::nullopt, env());
  Json record = load_wheel_record("AAPL", env());
  EXPECT_EQ(answer, status_from_state(record));
  EXPECT_EQ(answer.at("events").as_array().size(), 2u);

  const std::string before = read_file(record_path("AAPL", env()));
  {
    FailingReplacement failing("wheel_AAPL.json", 1);
    const Env env = in_sandbox({.fs = &failing});
    EXPECT_THROW((void)mutate("AAPL", event_kind::own_shares, buy(1, "20"), std::nullopt, std::nullopt, env),
                 std::system_error);
  }
  EXPECT_EQ(read_file(record_path("AAPL", env())), before);
  EXPECT_THROW((void)mutate("AAPL", event_kind::own_shares, unreadable_after_save, std::nullopt, std::nullopt, env()), MalformedWheelRecord);
  EXPECT_EQ(read_file(record_path("AAPL", env())), before);
  (void)mutate("AAPL", event_kind::own_shares, buy(1, "20"), std::nullopt, std::nullopt, env());
  EXPECT_EQ(event_count("AAPL"), 3u);
  EXPECT_EQ(load_wheel_record("AAPL", env()).at("shares"), 102);
}

TEST_F(WheelGateTest, ChangesInARowWriteTheStoreFormAndSeeOtherWriters) {
  kept_changes().clear();
  auto file_is_its_store_form = [this] {
    const std::string bytes = read_file(record_path("AAPL", env()));
    EXPECT_EQ(bytes, store_text(parse_json_or_throw(bytes)));
  };
  (void)mutate("AAPL", event_kind::own_shares, buy(100, "2000"), std::string("k1"), std::nullopt, env());
  (void)mutate("AAPL", event_kind::sell_call, [](Json& r) { return add_leg(r, "call", "125"); }, std::nullopt, std::nullopt, env());
  file_is_its_store_form();
  ASSERT_FALSE(undo_last_event("AAPL", "typed by mistake", std::nullopt, env()).is_conflict());
  file_is_its_store_form();
  {
    const Json record = load_wheel_record("AAPL", env());
    const JsonArray& events = WheelRecordView(record).events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].at("reversed_by"), events[2].at("id"));
  }

  const std::string before_refusal = read_file(record_path("AAPL", env()));
  EXPECT_THROW((void)mutate("AAPL", event_kind::own_shares,
                            [](Json& r) -> Json {
                              WheelRecord(r).events()[0].as_object()["reversed_by"] = "half-done";
                              throw FinancialValidationError("shares", "refused");
                            }, std::nullopt, std::nullopt, env()),
               FinancialValidationError);
  EXPECT_EQ(read_file(record_path("AAPL", env())), before_refusal);
  (void)mutate("AAPL", event_kind::own_shares, buy(1, "20"), std::nullopt, std::nullopt, env());
  file_is_its_store_form();
  EXPECT_FALSE(load_wheel_record("AAPL", env()).at("events").at(0).as_object().contains("reversed_by"));

  // Another writer: the record changed on disk is read, not the kept one.
  {
    Json record = load_wheel_record("AAPL", env());
    record.as_object()["fees_paid"] = "7";
    write_file(record_path("AAPL", env()), store_text(record));
  }
  (void)mutate("AAPL", event_kind::own_shares, buy(1, "20"), std::nullopt, std::nullopt, env());
  file_is_its_store_form();
  const Json record = load_wheel_record("AAPL", env());
  EXPECT_EQ(record.at("fees_paid"), "7");
  EXPECT_EQ(WheelRecordView(record).events().size(), 5u);
  EXPECT_EQ(record.at("shares"), 102);
}

// A record over the read bound (sparse here: nothing is read) is refused by
// every change and every read with the sentence that says how large it is;
// it is never isolated, and the other positions are still shown.
TEST_F(WheelGateTest, RecordOverTheReadBoundIsRefusedAndKeptWhereItIs) {
  (void)mutate("MSFT", event_kind::own_shares, buy(10, "50"), std::nullopt, std::nullopt, env());
  const auto huge = record_path("AAPL", env());
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(MAX_READ_BYTES) + 1), 0);
    ::close(fd);
  }
  const std::string sentence = too_large_to_open_message("wheel_AAPL.json", MAX_READ_BYTES + 1);
  EXPECT_NE(sentence.find("too large to open"), std::string::npos);
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a purchase", [this] { (void)mutate("AAPL", event_kind::own_shares, buy(1, "1"), std::nullopt, std::nullopt, env()); }},
      {"an undo", [this] { (void)undo_last_event("AAPL", "typed by mistake", std::nullopt, env()); }},
      {"an archive", [this] { (void)archive("AAPL", "done", true, std::nullopt, env()); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    try {
      change();
      ADD_FAILURE() << "the change went through";
    } catch (const UnreadableRecordError& error) {
      EXPECT_EQ(std::string(error.what()), sentence);
    }
  }
  const Outcome one = status("AAPL", env());
  EXPECT_TRUE(one.is_conflict());
  const Json all = all_status(true, env());
  EXPECT_TRUE(all.as_object().contains("MSFT"));
  EXPECT_FALSE(all.as_object().contains("AAPL"));
  EXPECT_TRUE(archived_positions(env()).as_array().empty());
  const auto noted = issues_with(std::string(UNREADABLE_RECORD_CODE));
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].message, sentence);
  EXPECT_EQ(std::filesystem::file_size(huge), MAX_READ_BYTES + 1);
  EXPECT_TRUE(issues_with(std::string(CORRUPT_JSON_CODE)).empty());
  EXPECT_FALSE(std::filesystem::exists(data() / "quarantine"));
}

// The text of a change's answer is kept with the record for the next
// snapshot only when the answer noted is that change's own: another
// position's status that came to stand in the same memory is not taken.
TEST_F(WheelGateTest, AnAnswerTextIsKeptOnlyForTheAnswerOfTheChangeThatKeptTheRecord) {
  auto kept_text_of_aapl = [this] {
    const std::string bytes = read_file(record_path("AAPL", env()));
    std::shared_ptr<const RecordText> from_kept;
    (void)load_unlocked_from("AAPL", &bytes, false, {}, &from_kept, nullptr, env());
    EXPECT_TRUE(from_kept);
    return kept_changes().answer_text(record_path("AAPL", env()), from_kept.get());
  };
  kept_changes().clear();
  Json answer = mutate("AAPL", event_kind::own_shares, buy(100, "2000"), std::string("k1"), std::nullopt, env());
  Json other = std::move(answer);  // its event list stays where it was
  other.as_object()["ticker"] = "MSFT";
  kept_changes().note_answer_text(other, status_text(other));
  EXPECT_FALSE(kept_text_of_aapl().holder);

  kept_changes().clear();
  const Json own = mutate("AAPL", event_kind::own_shares, buy(1, "20"), std::string("k2"), std::nullopt, env());
  const SharedText text = status_text(own);
  kept_changes().note_answer_text(own, text);
  const SharedText kept = kept_text_of_aapl();
  ASSERT_TRUE(kept.holder);
  EXPECT_EQ(kept.text, text.text);
}

}  // namespace
}  // namespace marrowkit::wheel
