// Import confirmation over real record files in a sandbox: what a confirmed
// stage records and audits, how repeats are answered, what refuses a stage,
// and that a failure at any step of the placement leaves the records as they
// were.

#include "marrowkit/imports/confirm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <system_error>
#include <thread>

#include "marrowkit/app/decision_store.h"
#include "marrowkit/app/diagnostics.h"
#include "marrowkit/imports/audit.h"
#include "marrowkit/imports/origin.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/imports/preview.h"
#include "marrowkit/imports/stage.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/import_recovery.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/stage_store.h"
#include "marrowkit/wheel/history.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::imports {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::list_dir;
using testing::read_file;
using testing::refusal;

constexpr std::string_view kHeader =
    "event_id,account_id,broker,ticker,event_type,event_date,quantity,price,fees,option_type,strike,"
    "expiry,multiplier,option_ref,leg_group_id\n";

std::string history(std::string_view rows) { return std::string(kHeader) + std::string(rows); }

std::string buy(std::string_view id, std::string_view ticker, std::string_view day, int shares = 100) {
  return std::string(id) + ",acct-1,IBKR," + std::string(ticker) + ",buy_shares," + std::string(day) + "," +
         std::to_string(shares) + ",50,1,,,,1,,\n";
}

std::string call(std::string_view id, std::string_view ticker, std::string_view day, std::string_view ref) {
  return std::string(id) + ",acct-1,IBKR," + std::string(ticker) + ",sell_call," + std::string(day) +
         ",1,2.25,0.65,call,60,2026-08-21,100," + std::string(ref) + ",\n";
}

class ImportConfirmTest : public testing::SandboxTest {
 protected:
  std::int64_t counter(std::string_view name) {
    return app::export_design_partner_diagnostics(env()).at("counts").at(name).as_int64();
  }
  ImportConfirmTest() : clock_(*parse_timestamp("2026-03-02T12:00:00+00:00")) {}

  Json preview(std::string_view text, std::string_view source_name = "history.csv", const SetAsides& set_aside = {}) const {
    return preview_csv_import(text, source_name, nullptr, nullptr, set_aside, env_);
  }
  Json confirm(const std::string& stage_id, const std::string& key) const {
    return confirm_csv_import(stage_id, key, env_);
  }
  Json confirm(const std::string& stage_id, const std::string& key, const ImportOrigin& origin) const {
    return confirm_csv_import(stage_id, key, origin, env_);
  }
  static std::string id(const Json& stage) { return std::string(stage.at("stage_id").as_string()); }

  // Every wheel record file by name, as bytes.
  std::map<std::string, std::string> records() const {
    std::map<std::string, std::string> out;
    for (const auto& name : list_dir(data()))
      if (name.starts_with("wheel_")) out[name] = read_file(data() / name);
    return out;
  }
  // Entries of the records directory that only a placement makes.
  std::vector<std::string> placement_leftovers() const {
    std::vector<std::string> out;
    for (const auto& name : list_dir(data()))
      if (name.find(".import-") != std::string::npos) out.push_back(name);
    return out;
  }
  JsonArray audits() const {
    const JsonObject store = read_decision_store(env_);
    return store.at("import_audits").as_array();
  }
  void own(std::string_view ticker, int shares, std::string_view day) const {
    wheel::OwnOptions options;
    options.acquired_at = day;
    wheel::own(ticker, shares, 40, options, env_);
  }

  // AAPL and KO recorded; the file adds a row to each and creates MSFT.
  std::string fault_fixture() const {
    own("AAPL", 100, "2026-01-02");
    own("KO", 10, "2026-01-02");
    return history(buy("e1", "AAPL", "2026-01-05") + buy("e2", "MSFT", "2026-01-05") +
                   buy("e3", "KO", "2026-01-06"));
  }
  // Confirms through `seam`; true when a file-system failure reached the caller.
  bool fails_under(FileSystem& seam, const std::string& stage_id, const std::string& key) {
    try {
      confirm_csv_import(stage_id, key, in_sandbox({.clock = &clock_, .fs = &seam}));
    } catch (const std::system_error&) {
      return true;
    }
    return false;
  }

  platform::ManualClock clock_;
  Env env_ = in_sandbox({.clock = &clock_});
};

// A disk that fills once the import's records are in place: the audit and
// the journal's later writes find no room, so the journal stays behind.
class FillsAfterRenaming : public FileSystem {
 public:
  void write_all(int fd, std::string_view bytes, const fs::path& path) override {
    const std::string name = path.filename().string();
    const bool journal = name.find("import-journal") != std::string::npos;
    if (journal) ++journal_writes_;
    if ((journal && journal_writes_ > 2) || (journal_writes_ >= 2 && name.find("decision_desk") != std::string::npos))
      throw std::system_error(ENOSPC, std::generic_category(), path.string());
    FileSystem::write_all(fd, bytes, path);
  }

 private:
  int journal_writes_ = 0;
};

TEST_F(ImportConfirmTest, AnImportCutOffByAFullDiskIsNamedByItsKindAndClearedOnceRecorded) {
  struct Case {
    std::string text;
    std::string source;
    std::string record;
  };
  const std::vector<Case> cases = {
      {history(buy("e1", "AAPL", "2026-01-05")), "history.csv", "history import of history.csv"},
      {import_template(), "positions.csv", "current-state import of positions.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const Json stage = preview(c.text, c.source);
    FillsAfterRenaming full;
    EXPECT_TRUE(fails_under(full, id(stage), "cut-" + c.source));
    ASSERT_FALSE(placement_leftovers().empty()) << "the journal stays for the next reading";
    {
      auto lock = storage::state_lock(data(), env_);
      wheel::recover_interrupted_work(data(), std::nullopt, env_);
    }
    const auto issues = issues_with(wheel::IMPORT_INTERRUPTED_CODE);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].record, c.record);
    EXPECT_TRUE(records().empty());

    // The same stage confirmed afterwards is recorded: the notice goes.
    confirm(id(stage), "again-" + c.source);
    EXPECT_FALSE(records().empty());
    EXPECT_TRUE(issues_with(wheel::IMPORT_INTERRUPTED_CODE).empty());
    for (const auto& [name, bytes] : records()) fs::remove(data() / name);
  }
}

TEST_F(ImportConfirmTest, AHistoryIsRecordedWholeWithOneAuditAndItsCounts) {
  own("AAPL", 100, "2026-01-02");
  const std::string aapl_before = read_file(data() / "wheel_AAPL.json");
  const Json stage = preview(history(buy("e1", "AAPL", "2026-01-05") + call("e2", "AAPL", "2026-01-05", "c-1") +
                                     buy("e3", "MSFT", "2026-01-06", 10)));
  ASSERT_EQ(stage.at("summary").at("valid"), 3);

  const Json audit = confirm(id(stage), "key-1");
  const JsonObject& a = audit.as_object();
  EXPECT_EQ(a.at("schema_version"), 1);
  EXPECT_EQ(a.at("mutation_id"), "key-1");
  EXPECT_EQ(a.at("stage_id"), stage.at("stage_id"));
  EXPECT_EQ(a.at("stage_checksum"), stage.at("checksum"));
  EXPECT_EQ(a.at("source_name"), "history.csv");
  EXPECT_EQ(a.at("adapter"), "quillmarrow-history-v1");
  EXPECT_EQ(a.at("mode"), "transaction_history");
  EXPECT_EQ(a.at("imported"), 2);
  EXPECT_EQ(a.at("imported_events"), 3);
  EXPECT_EQ(a.at("duplicates"), 0);
  EXPECT_EQ(a.at("tickers"), (JsonArray{"AAPL", "MSFT"}));
  EXPECT_FALSE(a.contains("connector"));
  EXPECT_FALSE(a.contains("set_aside"));

  // Every row is in its record, carrying the audit's import id.
  const Json aapl = testing::load_wheel_record("AAPL", env_);
  EXPECT_NE(read_file(data() / "wheel_AAPL.json"), aapl_before);
  EXPECT_TRUE(wheel::history_row_recorded(aapl, "acct-1", "e1"));
  EXPECT_TRUE(wheel::history_row_recorded(aapl, "acct-1", "e2"));
  EXPECT_TRUE(wheel::history_row_recorded(testing::load_wheel_record("MSFT", env_), "acct-1", "e3"));
  EXPECT_NE(serialize(aapl).find(std::string(a.at("import_id").as_string())), std::string::npos);
  EXPECT_EQ(audits().size(), 1u);
  EXPECT_TRUE(placement_leftovers().empty());
  EXPECT_EQ(counter("positions_imported_csv"), 2);
  EXPECT_EQ(counter("onboarding_completed"), 1);

  // Repeats answer the same audit and write nothing: the same key after the
  // stage expired, and the same bytes previewed again under a new key.
  const auto after = records();
  clock_.advance(25h);
  EXPECT_EQ(confirm(id(stage), "key-1"), audit);
  const Json again = preview(history(buy("e1", "AAPL", "2026-01-05") + call("e2", "AAPL", "2026-01-05", "c-1") +
                                     buy("e3", "MSFT", "2026-01-06", 10)));
  EXPECT_EQ(confirm(id(again), "key-2"), audit);
  EXPECT_EQ(records(), after);
  EXPECT_EQ(audits().size(), 1u);
  EXPECT_EQ(counter("positions_imported_csv"), 2);

  // The same key with another file is refused, and nothing is written.
  const Json other = preview(history(buy("e9", "KO", "2026-01-07")));
  EXPECT_EQ(refusal([&] { confirm(id(other), "key-1"); }),
            std::make_pair(std::string("idempotency_key"), std::string(KEY_USED_FOR_OTHER_FILE_MESSAGE)));
  EXPECT_EQ(records(), after);
  EXPECT_EQ(audits().size(), 1u);
}

TEST_F(ImportConfirmTest, AStageCanBeConfirmedForExactlyTwentyFourHours) {
  const Json first = preview(history(buy("e1", "AAPL", "2026-01-05")));
  const Json second = preview(history(buy("e2", "MSFT", "2026-01-05")));
  clock_.advance(24h);
  EXPECT_EQ(confirm(id(first), "k1").at("imported"), 1);
  clock_.advance(1s);
  EXPECT_EQ(refusal([&] { confirm(id(second), "k2"); }),
            std::make_pair(std::string("stage_id"), std::string(STAGE_EXPIRED_MESSAGE)));
  EXPECT_FALSE(fs::exists(data() / "wheel_MSFT.json"));
}

TEST_F(ImportConfirmTest, StagesThatCannotBeRecordedWholeAreRefused) {
  const struct {
    std::string name, text, field, message;
  } cases[] = {
      {"no rows", history(""), "import", std::string(BLOCKED_HISTORY)},
      {"an invalid row", history(buy("e1", "AAPL", "2026-01-05") + "e2,acct-1,IBKR,AAPL,buy_shares,2026-01-06,1.0,50,1,,,,1,,\n"),
       "import", std::string(BLOCKED_HISTORY)},
      {"a row needing input", history(buy("e1", "AAPL", "2026-01-05") + "e2,acct-1,IBKR,AAPL,buy_shares,2026-01-06,,50,1,,,,1,,\n"),
       "import", std::string(BLOCKED_HISTORY)},
      // The replay checks what the preview does not: a call its shares do not cover.
      {"an uncovered call", history(call("e1", "AAPL", "2026-01-05", "c-1")), "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json stage = preview(c.text);
    auto [field, message] = refusal([&] { confirm(id(stage), "key-" + c.name); });
    if (c.field.empty()) {
      EXPECT_FALSE(field.empty());
    } else {
      EXPECT_EQ(field, c.field);
      EXPECT_EQ(message, c.message);
    }
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(audits().empty());
    EXPECT_TRUE(placement_leftovers().empty());
  }
  EXPECT_EQ(refusal([&] { confirm("6f1c2d3e-4f5a-4b7c-8d9e-0f1a2b3c4d5e", "k"); }),
            std::make_pair(std::string("stage_id"), std::string(STAGE_NOT_FOUND_MESSAGE)));
}

// Under the lock, a record that changed since the preview refuses the stage.
TEST_F(ImportConfirmTest, ARecordChangedAfterThePreviewRefusesTheWholeHistory) {
  const struct {
    std::string name;
    std::function<void()> before_preview, after_preview;
    bool time_passes;  // false: only the record's days tell
  } cases[] = {
      {"created", [] {}, [this] { own("MSFT", 5, "2026-01-02"); }, true},
      {"gained an event", [this] { own("MSFT", 5, "2026-01-02"); }, [this] { own("MSFT", 5, "2026-01-03"); }, true},
      {"gained a later day", [this] { own("MSFT", 5, "2026-01-02"); }, [this] { own("MSFT", 5, "2026-02-01"); },
       false},
      {"archived", [this] { own("MSFT", 5, "2026-01-02"); },
       [this] { wheel::archive("MSFT", "Closed elsewhere", true, std::nullopt, env_); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    c.before_preview();
    const Json stage = preview(history(buy("e1", "AAPL", "2026-01-05") + buy("e2", "MSFT", "2026-01-05")));
    ASSERT_EQ(stage.at("summary").at("valid"), 2);
    if (c.time_passes) clock_.advance(1s);
    c.after_preview();
    const auto before = records();
    EXPECT_EQ(refusal([&] { confirm(id(stage), "key-" + c.name); }),
              std::make_pair(std::string("import"), history_changed_message("MSFT")));
    EXPECT_EQ(records(), before);
    EXPECT_TRUE(audits().empty());
    EXPECT_TRUE(placement_leftovers().empty());
  }
}

TEST_F(ImportConfirmTest, TemplatesConfirmedPreviewAgainAsDuplicates) {
  const Json current = preview(import_template(), "template.csv");
  ASSERT_EQ(current.at("summary").at("valid"), 2);
  const Json audit = confirm(id(current), "k-current");
  EXPECT_EQ(audit.at("imported"), 2);
  EXPECT_EQ(audit.at("tickers"), (JsonArray{"AAPL", "MSFT"}));
  EXPECT_FALSE(audit.as_object().contains("mode"));
  EXPECT_FALSE(audit.as_object().contains("imported_events"));
  EXPECT_EQ(counter("positions_imported_csv"), 2);
  const Json current_again = preview(import_template(), "again.csv");
  for (const auto& row : current_again.at("rows").as_array()) {
    EXPECT_EQ(row.at("status"), "duplicate");
    EXPECT_EQ(row.at("message").as_string(), MATCHES_RECORD_MESSAGE);
  }

  fs::remove_all(data());
  const Json past = preview(history_import_template());
  ASSERT_EQ(past.at("summary").at("valid"), 2);
  EXPECT_EQ(confirm(id(past), "k-history").at("imported"), 1);
  // Previewed again (a blank line makes other bytes): duplicates only,
  // which is still recorded, with an audit and nothing written.
  const auto before = records();
  const Json again = preview(history_import_template() + "\n");
  ASSERT_EQ(again.at("summary").at("duplicate"), 2);
  const Json audit_of_duplicates = confirm(id(again), "k-again");
  EXPECT_EQ(audit_of_duplicates.at("imported"), 0);
  EXPECT_EQ(audit_of_duplicates.at("imported_events"), 0);
  EXPECT_EQ(audit_of_duplicates.at("duplicates"), 2);
  EXPECT_EQ(audit_of_duplicates.at("tickers"), JsonArray{});
  EXPECT_EQ(records(), before);
  EXPECT_EQ(audits().size(), 2u);
  EXPECT_EQ(counter("positions_imported_csv"), 3);  // 2 current-state records, then AAPL
}

TEST_F(ImportConfirmTest, CurrentStateRecordsMatchingMeanwhileCountAsDuplicatesOthersRefuse) {
  // AAPL recorded meanwhile exactly as the template's row says.
  {
    const Json stage = preview(import_template(), "template.csv");
    wheel::own("AAPL", 100, "185.50", {}, env_);
    wheel::sell_call("AAPL", 195, "1.25", 1, "2026-08-21", {}, env_);
    const Json audit = confirm(id(stage), "k1");
    EXPECT_EQ(audit.at("imported"), 1);
    EXPECT_EQ(audit.at("duplicates"), 1);
    EXPECT_EQ(audit.at("tickers"), (JsonArray{"MSFT"}));
  }
  fs::remove_all(data());
  // MSFT recorded meanwhile with other terms.
  {
    const Json stage = preview(import_template() + "KO,0,0,0,put,50,1,1,2026-08-21,0\n", "t.csv");
    own("MSFT", 10, "2026-01-02");
    const auto before = records();
    EXPECT_EQ(refusal([&] { confirm(id(stage), "k2"); }),
              std::make_pair(std::string("import"), current_state_changed_message("MSFT")));
    EXPECT_EQ(records(), before);
    EXPECT_TRUE(audits().empty());
  }
}

// Fails the n-th file operation that changes something, once.
class FailAt : public FileSystem {
 public:
  explicit FailAt(int n) : n_(n) {}
  void rename(const fs::path& from, const fs::path& to) override {
    tick("rename");
    FileSystem::rename(from, to);
  }
  bool make_directory(const fs::path& folder) override {
    tick("mkdir");
    return FileSystem::make_directory(folder);
  }
  bool remove(const fs::path& path) override {
    tick("remove");
    return FileSystem::remove(path);
  }
  void write_all(int fd, std::string_view bytes, const fs::path& path) override {
    tick("write");
    FileSystem::write_all(fd, bytes, path);
  }
  void sync(int fd, const fs::path& path) override {
    tick("sync");
    FileSystem::sync(fd, path);
  }
  bool failed() const { return failed_; }

 protected:
  void tick(const char* what) {
    if (++seen_ == n_) {
      failed_ = true;
      throw std::system_error(ENOSPC, std::generic_category(), what);
    }
  }
  int n_;
  int seen_ = 0;
  bool failed_ = false;
};

// A failure at any step leaves every record byte for byte as it was, no
// journal and no audit; or, once the audit is written and the journal says
// so, the whole import.
TEST_F(ImportConfirmTest, AFailureAtAnyPlacementStepLeavesTheRecordsAsTheyWere) {
  const std::string text = fault_fixture();
  const auto before = records();
  int failures = 0, recorded_anyway = 0;
  for (int n = 1; n < 500; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    const Json stage = preview(text);
    FailAt seam(n);
    const bool threw = fails_under(seam, id(stage), "key-" + std::to_string(n));
    if (!seam.failed()) {
      EXPECT_FALSE(threw);
      break;  // ran through: every step has failed once
    }
    ++failures;
    if (threw && audits().empty()) {
      ASSERT_EQ(records(), before);
      ASSERT_TRUE(placement_leftovers().empty());
      continue;
    }
    // Only the clean-up after the journal said "recorded", or the counters
    // after the lock, failed: the import stands whole, and the next reading
    // of all records clears what the clean-up left.
    ++recorded_anyway;
    ASSERT_EQ(audits().size(), 1u);
    EXPECT_TRUE(wheel::history_row_recorded(testing::load_wheel_record("MSFT", env_), "acct-1", "e2"));
    EXPECT_TRUE(wheel::history_row_recorded(testing::load_wheel_record("KO", env_), "acct-1", "e3"));
    wheel::all_status(false, env_);
    EXPECT_TRUE(placement_leftovers().empty());
    EXPECT_TRUE(issues_with("import_interrupted").empty());
    // Back to the workspace before the import for the next step.
    fs::remove(data() / "wheel_MSFT.json");
    mutate_decision_store(
        [](JsonObject& store) {
          store["import_audits"] = JsonArray{};
          return Json();
        },
        env_);
    for (const auto& [name, bytes] : before) testing::write_file(data() / name, bytes);
  }
  EXPECT_GE(failures, 15);
  EXPECT_GE(recorded_anyway, 1);
}

// Fails the n-th operation, and then the first move of a held record back
// out of the holding folder: the put-back itself is cut off.
class FailAtThenStuck : public FailAt {
 public:
  using FailAt::FailAt;
  void rename(const fs::path& from, const fs::path& to) override {
    if (failed() && !stuck_ && from.parent_path().filename().string().starts_with(".import-previous-")) {
      stuck_ = true;
      throw std::system_error(EIO, std::generic_category(), "rename");
    }
    FailAt::rename(from, to);
  }

 private:
  bool stuck_ = false;
};

// A put-back cut off halfway leaves its journal; the next reading of all
// records finishes it, and a record already moved back is kept, not
// isolated as one the import created.
TEST_F(ImportConfirmTest, APutBackCutOffIsFinishedByTheNextReadingOfAllRecords) {
  const std::string text = fault_fixture();
  const auto before = records();
  int cut_off = 0;
  for (int n = 1; n < 500; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    const Json stage = preview(text);
    FailAtThenStuck seam(n);
    const bool threw = fails_under(seam, id(stage), "key-" + std::to_string(n));
    if (!seam.failed()) break;
    if (!threw || !audits().empty()) break;  // past the placement: covered above
    if (!placement_leftovers().empty()) ++cut_off;
    wheel::all_status(false, env_);
    ASSERT_EQ(records(), before);
    ASSERT_TRUE(placement_leftovers().empty());
    ASSERT_TRUE(issues_with("recovery_unplaced").empty());
  }
  EXPECT_GE(cut_off, 3);
}

TEST_F(ImportConfirmTest, ConfirmationsOfOneStageSentTogetherRecordItOnce) {
  own("AAPL", 100, "2026-01-02");
  const Json stage = preview(history(buy("e1", "AAPL", "2026-01-05") + buy("e2", "MSFT", "2026-01-05")));
  std::vector<Json> answers(4);
  std::vector<std::thread> threads;
  for (auto& answer : answers)
    threads.emplace_back([&] { answer = confirm(id(stage), "same-key"); });
  for (auto& thread : threads) thread.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, answers.front());
  EXPECT_EQ(audits().size(), 1u);
  const Json aapl = testing::load_wheel_record("AAPL", env_);
  EXPECT_EQ(aapl.at("events").as_array().size(), 2u);
  EXPECT_EQ(counter("positions_imported_csv"), 2);
}

// An origin that keeps a set-aside log, checks its stages and steps in
// before each replay, recording what it was asked.
class RecordingOrigin : public ImportOrigin {
 public:
  SetAsides in_force;
  std::optional<std::string> refuse;
  mutable int checks = 0;
  mutable std::vector<std::string> replayed;
  mutable std::vector<std::string> advanced;

  void check_stage(const Json& stage, std::string_view mutation_id, const platform::Env& env) const override {
    ++checks;
    if (refuse) throw FinancialValidationError("import", *refuse);
    ImportOrigin::check_stage(stage, mutation_id, env);
  }
  std::optional<SetAsides> set_asides_in_force(const Json&, const platform::Env&) const override { return in_force; }
  void before_replay(Json&, wheel::ImportedHistoryEvent& event, std::string_view, const std::optional<std::string>&,
                     const platform::Env&) const override {
    replayed.push_back(event.event_id);
    event.account_name = "Broker account";
  }
  JsonObject audit_keys(const Json& stage) const override { return {{"fetched_as", stage.at("source_name")}}; }
  void after_confirm(const Json& stage, const platform::Env&) const override {
    advanced.emplace_back(stage.at("stage_id").as_string());
  }
};

TEST_F(ImportConfirmTest, SetAsideRowsMustStillBeSetAsideInTheOriginsLog) {
  const std::string text = history(buy("e1", "AAPL", "2026-01-05") + buy("e2", "AAPL", "2026-01-06"));
  const SetAsides log = {{{"acct-1", "e2"}, {"recorded_by_hand", false}}};

  // Set aside in a file's stage: an uploaded file keeps no log.
  const Json uploaded = preview(text, "fetch.csv", log);
  ASSERT_EQ(uploaded.at("summary").at("set_aside"), 1);
  EXPECT_EQ(refusal([&] { confirm(id(uploaded), "k0"); }),
            std::make_pair(std::string("import"), std::string(SET_ASIDE_MOVED)));

  RecordingOrigin origin;
  const Json first = preview(text, "fetch.csv", log);
  // Put back in the log after the preview.
  EXPECT_EQ(refusal([&] { confirm(id(first), "k1", origin); }),
            std::make_pair(std::string("import"), std::string(SET_ASIDE_MOVED)));
  // A valid row set aside after the preview.
  origin.in_force = {{{"acct-1", "e2"}, {"recorded_by_hand", false}}, {{"acct-1", "e1"}, {"not_needed", false}}};
  EXPECT_EQ(refusal([&] { confirm(id(first), "k1", origin); }),
            std::make_pair(std::string("import"), std::string(SET_ASIDE_MOVED)));
  // The origin's own check comes first.
  origin.refuse = "Not now.";
  EXPECT_EQ(refusal([&] { confirm(id(first), "k1", origin); }),
            std::make_pair(std::string("import"), std::string("Not now.")));
  origin.refuse.reset();
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(origin.replayed.empty());
  EXPECT_TRUE(origin.advanced.empty());

  // As it was: recorded through the origin's steps, the set-aside row
  // listed, the origin told once.
  origin.in_force = log;
  const Json audit = confirm(id(first), "k1", origin);
  EXPECT_EQ(origin.checks, 4);
  EXPECT_EQ(origin.replayed, std::vector<std::string>{"e1"});
  const Json aapl = testing::load_wheel_record("AAPL", env_);
  Json named;
  for (const Json& account : aapl.at("accounts").as_array())
    if (account.at("id") == "acct-1") named = account.at("name");
  EXPECT_EQ(named, "Broker account") << "the origin's step before the replay is in the record";
  EXPECT_EQ(audit.at("fetched_as"), "fetch.csv");
  EXPECT_EQ(audit.at("imported_events"), 1);
  EXPECT_EQ(audit.at("set_aside"),
            (JsonArray{JsonObject{{"account_id", "acct-1"}, {"event_id", "e2"}, {"ticker", "AAPL"},
                                  {"event_type", "buy_shares"}, {"event_date", "2026-01-06"},
                                  {"reason", "recorded_by_hand"}}}));
  EXPECT_EQ(origin.advanced, std::vector<std::string>{id(first)});
  EXPECT_EQ(confirm(id(first), "k1", origin), audit);
  EXPECT_EQ(origin.advanced.size(), 1u) << "an earlier audit answers without telling the origin again";
}

// An origin that places its rows itself: it keeps what each placement was
// handed and what its after_placed saw; a row asking for a value leaves the
// placement waiting until one is entered.
class LedgerOrigin : public ImportOrigin {
 public:
  std::optional<Placement> place(const Json& stage, const ConfirmRequest& request, const Env&) const override {
    std::int64_t placed = 0;
    bool waiting = false;
    for (const Json& row : stage.at("events").as_array()) {
      const std::string key(row.at("key").as_string());
      if (row.at("status") == "needs_input" && !request.entered.contains(key)) {
        waiting = true;
        continue;
      }
      ++placed;
    }
    return Placement{.answer = Json(JsonObject{{"applied", placed}}), .complete = !waiting};
  }
  void after_placed(const Json& stage, const ConfirmRequest& request, const Env&) const override {
    advanced.emplace_back(std::string(stage.at("stage_id").as_string()) + "@" + format_audit_timestamp(request.at));
  }
  mutable std::vector<std::string> advanced;
};

TEST_F(ImportConfirmTest, RowsWithTheirOwnStatusesAreStagedOnceInTheirStoreAndPlacedByTheirOrigin) {
  const storage::StageStore store = stage_store({"ledger-staging", "gone", false}, env_);
  const JsonArray events{JsonObject{{"key", "x:1"}, {"status", "valid"}},
                         JsonObject{{"key", "x:2"}, {"status", "needs_input"}}};
  const Json answered = preview_import({.content = LedgerRows{.members = {{"source", "x"}, {"events", events}},
                                                              .store = &store,
                                                              .at = clock_.now()},
                                        .origin = "ledger"},
                                       env_);
  // The answer is the stage in its order, without the origin's name; the
  // file holds the name too, and it is the folder's only stage.
  const std::string stage_id = id(answered);
  EXPECT_TRUE(store.accepts(stage_id));
  EXPECT_EQ(answered, Json(JsonObject{{"stage_id", stage_id},
                                      {"created_at", "2026-03-02T12:00:00+00:00"},
                                      {"source", "x"},
                                      {"events", events}}));
  std::vector<std::string> names;
  for (const auto& name : list_dir(store.folder()))
    if (!name.starts_with(".")) names.push_back(name);
  EXPECT_EQ(names, std::vector<std::string>{stage_id + ".json"});
  const Json stored = store.read(stage_id);
  EXPECT_EQ(stored.at(ORIGIN_KEY), "ledger");

  // The origin's placement answers; its after_placed follows only once
  // nothing waits. No wheel record or audit is written.
  const LedgerOrigin origin;
  EXPECT_EQ(confirm_import(stored, {.mutation_id = {}, .entered = {}, .through = {}, .at = clock_.now()}, origin, env_),
            Json(JsonObject{{"applied", 1}}));
  EXPECT_TRUE(origin.advanced.empty());
  EXPECT_EQ(confirm_import(stored, {.mutation_id = {}, .entered = {{"x:2", "5"}}, .through = {}, .at = clock_.now()},
                           origin, env_),
            Json(JsonObject{{"applied", 2}}));
  EXPECT_EQ(origin.advanced, std::vector<std::string>{stage_id + "@2026-03-02T12:00:00+00:00"});
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(audits().empty());
}

}  // namespace
}  // namespace marrowkit::imports
