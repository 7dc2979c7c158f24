/*
 * Checks the loading, saving, migrating and projecting of wheel records against real files in a
 * sandbox directory. A typical test writes raw bytes under a record's file name, loads them
 * through the store, and then compares the returned record with what lies in the records, backup
 * and quarantine folders. Migration tests run on a fixed clock so that stamps can be compared
 * exactly, and failure tests swap in a file system whose record writes fail. The text tests work
 * in memory: they build a record's text from an earlier text and hold it against the whole
 * serialiser. The last test covers the version-2 projection, both its result and its refusal.
 */
#include "marrowkit/wheel/store.h"
#include "marrowkit/platform/source_tree.h"

#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

#include "marrowkit/platform/fs.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/gate.h"
#include "tests/support/test_support.h"
#include "tests/support/wheel_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::wheel {
namespace {

using marrowkit::testing::FailingRecordWrites;
using marrowkit::testing::SandboxTest;
using marrowkit::testing::list_dir;
using marrowkit::testing::refusal;
using marrowkit::testing::read_file;
using marrowkit::testing::write_file;

// A literal that does not parse throws here, so a typing slip in expected JSON ends the test
// instead of comparing as some empty value.
Json parse(std::string_view text) { return parse_json_or_throw(text); }

// Gives the file's exact bytes, not a parsed value, since the migration tests later compare a
// backup copy with them byte for byte.
std::string fixture(std::string_view name) {
  return read_file(source_tree() / "testdata" / "wheel" / name);
}

// Looks at the directories directly rather than through the store, so what the store returns and
// what it left on disk are checked separately.
class WheelStore : public SandboxTest {
 protected:
  // Writes the bytes unchecked, without the store's save. The ticker inside may therefore differ
  // from the one in the file name, and the bytes need not be JSON at all, which the damage and
  // mismatch tests rely on.
  std::filesystem::path put(std::string_view ticker, std::string_view bytes) {
    const auto path = data() / record_file_name(ticker);
    write_file(path, bytes);
    return path;
  }
  std::vector<std::string> backups() const { return list_dir(data() / "backups" / "files"); }
  std::vector<std::string> quarantined() const { return list_dir(data() / "quarantine"); }
  // Asks for the issues afresh at each call, so a test sees the ones recorded by the load it has
  // just made.
  std::vector<RecoveryIssue> issues() const { return recovery_issues(env()); }
  // Names in the records directory other than the store's own folders.
  std::vector<std::string> record_files() const {
    // The backups and quarantine folders sit in the same directory, so the prefix filter is what
    // lets a test say "no record was written" even after a file was backed up or isolated.
    std::vector<std::string> names;
    for (const auto& name : list_dir(data()))
      if (name.rfind("wheel_", 0) == 0) names.push_back(name);
    return names;
  }
};

// The ticker is accepted in lower case and normalised: "abc" gives a record for "ABC". The two
// record ids differ because nothing was saved by the first load, so the second finds no file and
// builds another record.
TEST_F(WheelStore, MissingFileGivesANewUnsavedRecordOrNothing) {
  const Json first = *load_unlocked("abc", true, {}, env());
  const Json second = *load_unlocked("ABC", true, {}, env());
  EXPECT_EQ(first.at("ticker"), Json("ABC"));
  EXPECT_NE(first.at("record_id"), second.at("record_id"));
  EXPECT_EQ(load_unlocked("ABC", false, {}, env()), std::nullopt);
  EXPECT_TRUE(list_dir(data()).empty());
  // The refusal names the field `ticker`, and it comes although `create` is true: a bad ticker
  // never yields a new record.
  EXPECT_EQ(refusal([this] { load_unlocked("not a ticker", true, {}, env()); }).first, "ticker");
}

TEST_F(WheelStore, DamagedFileIsIsolatedAndReadsAsMissing) {
  // The text breaks off after the first member, as a file cut short would.
  const auto path = put("ABC", "{\"schema_version\": 3, ");
  EXPECT_EQ(load_unlocked("ABC", false, {}, env()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(quarantined().size(), 2u);  // the file and its sidecar note
  ASSERT_EQ(issues().size(), 1u);
  EXPECT_EQ(issues()[0].code, "corrupt_json");
  // This is valid JSON but an array, not an object. It is treated like unparsable text: the create
  // load answers with a new record, and the array's file is gone from the records directory
  // afterwards.
  put("ABC", "[1, 2]");
  const Json fresh = *load_unlocked("ABC", true, {}, env());
  EXPECT_EQ(fresh.at("schema_version"), Json(3));
  EXPECT_TRUE(record_files().empty());  // the new record is not written
}

TEST_F(WheelStore, VersionsOtherThanOneTwoAndThreeAreIsolated) {
  struct Case {
    const char* name;
    const char* version;
  };
  // The type counts as well as the value: the text "3", the double 3.0 and the flag true are
  // refused although they resemble supported versions. An absent or null version is not listed
  // because it is loaded as version 1.
  const std::vector<Case> cases = {{"text", R"("3")"}, {"zero", "0"},     {"four", "4"},
                                   {"a double", "3.0"}, {"a flag", "true"}, {"negative", "-1"}};
  for (const auto& c : cases) {
    // Starts each case from an empty directory; otherwise the copies and issues of earlier cases
    // would add up and the counts of exactly one below would fail.
    std::filesystem::remove_all(data());
    std::filesystem::create_directories(data());
    // The version is spliced in as a raw JSON token, so its type reaches the file unchanged:
    // R"("3")" becomes a string and 3.0 stays a double.
    const std::string bytes =
        std::string(R"({"schema_version": )") + c.version + R"(, "ticker": "ABC", "shares": 5})";
    const auto path = put("ABC", bytes);
    EXPECT_EQ(load_unlocked("ABC", false, {}, env()), std::nullopt) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    const auto copies = backups();
    ASSERT_EQ(copies.size(), 1u) << c.name;
    // `rfind` with position 0 tests for a prefix. The rest of the name is a stamp from the clock,
    // which this test does not fix.
    EXPECT_EQ(copies[0].rfind("wheel_ABC.json.unsupported-wheel.", 0), 0u) << copies[0];
    EXPECT_EQ(read_file(data() / "backups" / "files" / copies[0]), bytes) << c.name;
    ASSERT_EQ(issues().size(), 1u) << c.name;
    EXPECT_EQ(issues()[0].code, "unsupported_schema");
    EXPECT_EQ(issues()[0].message,
              "wheel_ABC.json uses an unsupported state version and was isolated. Restore a "
              "compatible quillmarrow backup to recover it.");
    // The isolated file is never overwritten; a create load gives a new record.
    EXPECT_EQ(load_unlocked("ABC", true, {}, env())->at("shares"), Json(0)) << c.name;
    // The create load just above returned a record with 0 shares, not the 5 of the isolated file,
    // and it left that record unsaved.
    EXPECT_TRUE(record_files().empty()) << c.name;
  }
}

TEST_F(WheelStore, VersionOneMigratesWithItsFiguresBackupAndReview) {
  ManualClock manual(SysTime(std::chrono::seconds(1767225600)));  // 2026-01-01T00:00:00Z
  // The clock is replaced for this load so that the stamps the migration writes are known in
  // advance.
  const Env env = in_sandbox({.clock = &manual});
  const std::string bytes = fixture("v1_record.json");
  const auto path = put("IBM", bytes);
  // The lower-case ticker must still find wheel_IBM.json.
  const Json record = *load_unlocked("ibm", false, {}, env);

  // Compares parsed values, so this holds the content of the written file to the returned record
  // and leaves the text layout aside.
  EXPECT_EQ(parse(read_file(path)), record);  // written at once
  const auto copies = backups();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].rfind("wheel_IBM.json.schema-v1.", 0), 0u) << copies[0];
  // The copy equals the old bytes, which shows that it was taken before the migrated record
  // replaced the file.
  EXPECT_EQ(read_file(data() / "backups" / "files" / copies[0]), bytes);

  const WheelRecordView view(record);
  EXPECT_EQ(record.at("schema_version"), Json(3));
  EXPECT_EQ(view.ticker(), "IBM");
  EXPECT_EQ(record.at("shares"), Json(100));
  EXPECT_EQ(record.at("share_cost_total"), Json("2500"));
  EXPECT_EQ(record.at("gross_premium_collected"), Json("250"));
  EXPECT_EQ(record.at("realized_option_pnl"), Json("150"));  // 250 net − 100 still open
  EXPECT_EQ(record.at("realized_stock_pnl"), Json("50"));    // 300 − 250
  EXPECT_EQ(record.at("fees_paid"), Json("0"));
  // The state follows from the holdings: 100 shares together with one open call.
  EXPECT_EQ(view.state(), "covered_call");
  // The version-1 total does not survive beside the split figures, so no reader can pick up two
  // premium totals that disagree.
  EXPECT_FALSE(record.as_object().contains("premium_collected"));

  // Version 1 knows a share count and a total cost but no lots, so all 100 shares become a single
  // lot that carries the whole 2500.
  ASSERT_EQ(view.share_lots().size(), 1u);
  const ShareLotView lot(view.share_lots()[0]);
  EXPECT_EQ(lot.quantity(), 100);
  EXPECT_EQ(lot.original_quantity(), 100);
  EXPECT_EQ(lot.json().at("cost_total"), Json("2500"));
  EXPECT_EQ(lot.provenance_source(), "schema-v1-migration");

  ASSERT_EQ(view.open_options().size(), 1u);
  const OpenOptionLegView leg(view.open_options()[0]);
  // The credit agrees with the leg's other figures: a premium of 1 per share, times 100 shares per
  // contract, times 1 contract, gives 100. The same 100 is what is held back from the realised
  // option figure above.
  EXPECT_EQ(leg.json().at("opening_credit"), Json("100"));
  EXPECT_EQ(leg.json().at("strike"), Json("27.5"));
  EXPECT_EQ(leg.json().at("premium"), Json("1"));
  EXPECT_EQ(leg.json().at("expiry"), Json("2026-04-17"));
  // This is the time of the fixed clock, so the leg's opening is stamped with the moment of the
  // migration and not with the day of an old event.
  EXPECT_EQ(leg.json().at("opened_at"), Json("2026-01-01T00:00:00+00:00"));
  EXPECT_EQ(leg.contracts(), 1);
  EXPECT_EQ(leg.original_contracts(), 1);
  EXPECT_EQ(leg.account_id(), "default");
  EXPECT_EQ(leg.provenance_source(), "schema-v1-migration");
  // With exactly one leg, the single-option view and the list must show the same leg.
  EXPECT_EQ(*view.open_option(), leg.json());

  ASSERT_TRUE(view.current_cycle().has_value());
  EXPECT_EQ(view.current_cycle()->json().at(ADJUSTMENT), Json("0"));
  EXPECT_TRUE(view.review_required());
  EXPECT_EQ(view.review_reasons(),
            (std::vector<std::string>{"Legacy record migrated from pre-v2 cash-basis accounting.",
                                      "Verify historical totals and current-lot premium attribution "
                                      "before relying on them."}));

  const JsonArray& events = view.events();
  ASSERT_EQ(events.size(), 5u);
  // Listed in file order, because the loop pairs entries by index. The last entry has the earliest
  // day, so the migration must not sort events by date.
  const std::vector<std::pair<std::string, std::string>> kinds_and_days = {
      {"own_shares", "2025-01-02"}, {"sell_put", "2025-01-03"}, {"sell_call", "2025-02-21"},
      {"legacy_event", "2025-02-24"}, {"note", "1970-01-01"}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    const WheelEventView event(events[i]);
    EXPECT_EQ(event.kind(), kinds_and_days[i].first);
    EXPECT_EQ(event.date(), kinds_and_days[i].second);
    // The timestamp is midnight UTC of the event's day, for example 2025-01-03T00:00:00+00:00.
    EXPECT_EQ(event.timestamp(), kinds_and_days[i].second + "T00:00:00+00:00");
    EXPECT_FALSE(event.has("effective_date"));
    // A migrated event has no snapshot of the record before it, so there is no state that an undo
    // could return to.
    EXPECT_FALSE(event.reversible());
    EXPECT_EQ(event.before(), nullptr);
    EXPECT_EQ(event.json().at("mutation_id"), Json(nullptr));
    // The whole old event is kept under `details.legacy`, so whatever the new form has no place
    // for can still be read there.
    EXPECT_EQ(event.details().at("legacy"), parse(bytes).at("events").at(i));
  }
  // The next load reads the migrated record as it is.
  const std::string migrated = read_file(path);
  // The sandbox's own environment is used here, since the local `env` hides the method. The stable
  // record id shows that the file was read as version 3 and not migrated a second time, which the
  // single backup confirms.
  EXPECT_EQ(load_unlocked("IBM", false, {}, this->env())->at("record_id"), record.at("record_id"));
  EXPECT_EQ(read_file(path), migrated);
  EXPECT_EQ(backups().size(), 1u);
}

// With no option left open, nothing is held back from the net premium, so the gross and the
// realised option figure are both 75.5.
TEST_F(WheelStore, VersionOneWithoutCreditsKeepsItsNetPremium) {
  put("T", fixture("v1_no_credit.json"));
  const Json record = *load_unlocked("T", false, {}, env());
  EXPECT_EQ(record.at("gross_premium_collected"), Json("75.5"));
  EXPECT_EQ(record.at("realized_option_pnl"), Json("75.5"));
  EXPECT_EQ(record.at("realized_stock_pnl"), Json("0"));
  EXPECT_EQ(record.at("current_cycle"), Json(nullptr));  // neither shares nor an option
  EXPECT_EQ(record.at("state"), Json("flat"));
  EXPECT_TRUE(record.at("review").at("required").as_bool());
  EXPECT_TRUE(record.at("share_lots").as_array().empty());
}

TEST_F(WheelStore, VersionTwoMigratesIntoOneAccountKeepingItsFields) {
  ManualClock manual(SysTime(std::chrono::seconds(1767225600)));
  const Env env = in_sandbox({.clock = &manual});
  const std::string bytes = fixture("v2_record.json");
  const Json old = parse(bytes);
  const auto path = put("KO", bytes);
  const Json record = *load_unlocked("KO", false, {}, env);
  EXPECT_EQ(parse(read_file(path)), record);
  const auto copies = backups();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].rfind("wheel_KO.json.schema-v2.", 0), 0u) << copies[0];
  EXPECT_EQ(read_file(data() / "backups" / "files" / copies[0]), bytes);

  EXPECT_EQ(record.at("schema_version"), Json(3));
  EXPECT_EQ(record.at("record_id"), old.at("record_id"));
  EXPECT_EQ(record.at("user_note"), Json("kept through the migration"));
  // Unlike version-1 events, these already have the current form, so they are carried over
  // unchanged and not wrapped in a `legacy` member.
  EXPECT_EQ(record.at("events"), old.at("events"));
  EXPECT_EQ(record.at("current_cycle"), old.at("current_cycle"));  // totals and cycle as they were
  EXPECT_EQ(record.at("realized_option_pnl"), Json("120"));
  EXPECT_EQ(record.at("accounts"), parse(R"([{"id":"default","name":"Default account","broker":null,"external_id":null}])"));
  EXPECT_EQ(record.at("review"), parse(R"({"required":false,"reasons":[]})"));
  EXPECT_EQ(record.at("migration"), parse(R"({"from_schema":2,"to_schema":3,
      "migrated_at":"2026-01-01T00:00:00+00:00","reversible_from_backup":true})"));

  const WheelRecordView view(record);
  ASSERT_EQ(view.share_lots().size(), 1u);
  EXPECT_EQ(ShareLotView(view.share_lots()[0]).quantity(), 200);
  // The lot takes the record's total cost as it stands: 4301.5 for all 200 shares.
  EXPECT_EQ(view.share_lots()[0].at("cost_total"), Json("4301.5"));
  EXPECT_EQ(ShareLotView(view.share_lots()[0]).provenance_source(), "schema-v2-migration");
  ASSERT_EQ(view.open_options().size(), 1u);
  // The expected leg is built from the old `open_option`, so a member that the migration lost or
  // altered would show up here. Four members are added; `original_contracts` starts at the present
  // count, 2.
  JsonObject expected_leg = old.at("open_option").as_object();
  expected_leg["account_id"] = "default";
  expected_leg["leg_group_id"] = nullptr;
  expected_leg["original_contracts"] = 2;
  expected_leg["provenance"] = parse(R"({"source":"schema-v2-migration"})");
  EXPECT_EQ(view.open_options()[0], Json(expected_leg));
  EXPECT_EQ(view.state(), "covered_call");

  // The next load fills the version-3 defaults and makes the one account's
  // figures current in memory, writing nothing.
  const std::string migrated = read_file(path);
  const Json again = *load_unlocked("KO", false, {}, this->env());
  // The one account takes the cycle's whole figures, so its share of the basis adjustment is the
  // full 120.
  EXPECT_EQ(again.at("current_cycle").at("by_account"),
            parse(R"({"default":{"basis_adjustment_remaining":"120","unallocated_option_pnl":"0"}})"));
  // The by-account figures filled in above exist in memory alone; equal bytes show that a plain
  // load does not rewrite a version-3 file.
  EXPECT_EQ(read_file(path), migrated);
}

TEST_F(WheelStore, VersionTwoFlatRecordHasNoLotsOrLegs) {
  put("F", R"({"schema_version":2,"ticker":"F","record_id":"r","shares":0,"share_cost_total":"0",
              "open_option":null,"gross_premium_collected":"0","realized_option_pnl":"0",
              "realized_stock_pnl":"0","review":{"required":true,"reasons":["Check it."]}})");
  const Json record = *load_unlocked("F", false, {}, env());
  EXPECT_TRUE(record.at("share_lots").as_array().empty());
  EXPECT_TRUE(record.at("open_options").as_array().empty());
  EXPECT_EQ(record.at("state"), Json("flat"));
  // The review already in the file is carried over with its reason. The migration from version 2
  // adds no reasons of its own, as the one from version 1 does.
  EXPECT_EQ(record.at("review"), parse(R"({"required":true,"reasons":["Check it."]})"));
  // A version-2 file that never held the newer fields is written with their
  // defaults, so the first change after the migration finds them.
  const Json written = parse(read_file(data() / "wheel_F.json"));
  EXPECT_EQ(written.at("archived"), Json(false));
  EXPECT_EQ(written.at("fees_paid"), Json("0"));
  EXPECT_TRUE(written.at("events").as_array().empty());
}

TEST_F(WheelStore, VersionThreeGetsItsDefaults) {
  // The stamp in the active cycle names zero events, which agrees with this record having no event
  // list. The completed cycle is left nearly bare so that its defaults can be seen being filled.
  put("ABC", R"({"schema_version":3,"ticker":"ABC","record_id":"r","gross_premium_collected":"0",
      "realized_option_pnl":"0","realized_stock_pnl":"0",
      "current_cycle":{"id":"c","by_account":{},"by_account_as_of":{"events":0,"last_event_id":null},
                       "basis_adjustment_remaining":"0","unallocated_option_pnl":"0"},
      "completed_cycles":[{"id":"old","realized_option_pnl":"5"}]})");
  const Json record = *load_unlocked("ABC", false, {}, env());
  EXPECT_EQ(record.at("archived"), Json(false));
  EXPECT_EQ(record.at("fees_paid"), Json("0"));
  EXPECT_EQ(record.at("events"), Json(JsonArray()));
  EXPECT_EQ(record.at("review"), parse(R"({"required":false,"reasons":[]})"));
  // Both the active and the completed cycles must get defaults, not just the one in use.
  for (const Json* cycle : {&record.at("current_cycle"), &record.at("completed_cycles").at(0)}) {
    EXPECT_EQ(cycle->at("fees_paid"), Json("0"));
    EXPECT_EQ(cycle->at("capital_basis"), Json("0"));
    EXPECT_EQ(cycle->at("event_ids"), Json(JsonArray()));
  }
  EXPECT_NO_THROW(core_snapshot(record));

  // A record lacking a field the load does not fill still loads, and fails where it is used.
  put("XYZ", R"({"schema_version":3,"ticker":"XYZ","record_id":"r","gross_premium_collected":"0",
      "realized_stock_pnl":"0","current_cycle":null})");
  // `realized_option_pnl` is missing here. The load does not invent a zero for it, since a made-up
  // total would look like a real one; the error comes when the field is read.
  const Json lacking = *load_unlocked("XYZ", false, {}, env());
  EXPECT_THROW(core_snapshot(lacking), MalformedWheelRecord);
  EXPECT_THROW(WheelRecordView(lacking).realized_option_pnl(), MalformedWheelRecord);
}

TEST_F(WheelStore, AnotherTickersRecordIsMalformedAndLeftAsItIs) {
  // All three supported versions are tried because each takes its own way through the load, and
  // the ticker has to be checked before a migration makes a backup or writes.
  for (const char* version : {"3", "2", "1"}) {
    std::filesystem::remove_all(data());
    std::filesystem::create_directories(data());
    Json inside = new_record("MSFT");
    inside.as_object()["schema_version"] = std::stoi(version);
    const std::string bytes = store_text(inside);
    const auto path = put("AAPL", bytes);
    try {
      // `create` is true on purpose: the mismatch must raise rather than be answered with a new
      // AAPL record, which a later save would write over the MSFT data.
      load_unlocked("AAPL", true, {}, env());
      ADD_FAILURE() << "version " << version << " loaded";
    } catch (const MalformedWheelRecord& error) {
      EXPECT_EQ(error.field(), "ticker");
    }
    EXPECT_EQ(read_file(path), bytes) << version;
    EXPECT_TRUE(backups().empty()) << version;
    EXPECT_TRUE(quarantined().empty()) << version;
    EXPECT_EQ(record_files(), std::vector<std::string>{"wheel_AAPL.json"}) << version;
  }
}

TEST_F(WheelStore, SaveWritesOnlyTheLoadedPath) {
  const auto path = record_path("AAPL", env());
  Json record = *load_unlocked("AAPL", true, {}, env());
  // Stands for a member this program does not know; it has to survive the save, the load and the
  // second save.
  record.as_object()["unknown_key"] = parse(R"({"kept":true})");
  save_unlocked(record, path, env());
  EXPECT_EQ(record_files(), std::vector<std::string>{"wheel_AAPL.json"});
  const std::string first = read_file(path);
  // The comparison uses the record after the save, because the save sets the version and
  // normalises the caller's record in place.
  EXPECT_EQ(first, store_text(record));

  // Loading and saving without a change gives the same bytes.
  Json loaded = *load_unlocked("AAPL", false, {}, env());
  save_unlocked(loaded, path, env());
  EXPECT_EQ(read_file(path), first);
  EXPECT_EQ(loaded.at("unknown_key"), parse(R"({"kept":true})"));

  // A record naming another ticker is never written, neither there nor under its own name.
  loaded.as_object()["ticker"] = "MSFT";
  // Two refusals are checked, a ticker that differs from the path and then none at all. Both must
  // come before any write, so the bytes of the first save are still there.
  EXPECT_THROW(save_unlocked(loaded, path, env()), MalformedWheelRecord);
  loaded.as_object().erase("ticker");
  EXPECT_THROW(save_unlocked(loaded, path, env()), MalformedWheelRecord);
  EXPECT_EQ(read_file(path), first);
  EXPECT_EQ(record_files(), std::vector<std::string>{"wheel_AAPL.json"});
}

TEST_F(WheelStore, SaveSetsTheVersionNormalisesAndBringsFiguresUpToDate) {
  const auto path = record_path("ABC", env());
  Json record = *load_unlocked("ABC", true, {}, env());
  // Sets the record up with what a save has to put right: an outdated version, a lot without an
  // account, a share count that does not match the lots, and a cycle without its ledger stamp.
  record.as_object()["schema_version"] = 2;
  WheelRecord(record).share_lots().push_back(parse(R"({"id":"l","quantity":10,"cost_total":"100"})"));
  ensure_cycle(record, std::nullopt, env());
  record.as_object()["current_cycle"].as_object().erase(LEDGER_STAMP);
  save_unlocked(record, path, env());
  const Json saved = parse(read_file(path));
  EXPECT_EQ(saved.at("schema_version"), Json(3));
  // The count is taken from the lots: the new record held 0 shares and the one lot holds 10.
  EXPECT_EQ(saved.at("shares"), Json(10));
  EXPECT_EQ(saved.at("share_lots").at(0).at("account_id"), Json("default"));
  EXPECT_TRUE(ledger_current(saved.at("current_cycle")));
  EXPECT_FALSE(saved.as_object().contains("per_account_basis"));  // one account: no note
}

TEST_F(WheelStore, AFailedMigrationWriteReachesTheCallerAndLeavesTheFile) {
  const std::string bytes = fixture("v1_record.json");
  const auto path = put("IBM", bytes);
  {
    FailingRecordWrites failing;
    const Env env = in_sandbox({.fs = &failing});
    EXPECT_THROW(load_unlocked("IBM", false, {}, env), std::system_error);
  }
  // The error reaches the caller and the version-1 file is whole, so the next load can start the
  // migration again from the same bytes.
  EXPECT_EQ(read_file(path), bytes);
  // Tried again at the next load.
  EXPECT_EQ(load_unlocked("IBM", false, {}, env())->at("schema_version"), Json(3));
}

TEST_F(WheelStore, AFailedSaveLeavesTheOldBytes) {
  const auto path = record_path("ABC", env());
  Json record = *load_unlocked("ABC", true, {}, env());
  save_unlocked(record, path, env());
  const std::string bytes = read_file(path);
  // Changes the record so that the failed save would have written different bytes; without it, the
  // comparison below would pass even if the write had gone through.
  record.as_object()["archived"] = true;
  {
    FailingRecordWrites failing;
    const Env env = in_sandbox({.fs = &failing});
    EXPECT_THROW(save_unlocked(record, path, env), std::system_error);
  }
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_EQ(record_files(), std::vector<std::string>{"wheel_ABC.json"});  // no temporary left
}

// The text put together from kept event texts is byte for byte the store
// form of the record: events of every kind (a schema-1 one without
// snapshots, text that needs escapes, numbers of every kind), then a change
// that appends, marks one event reversed, moves days with and without
// `recorded_on` and changes members around the events.
TEST(WheelRecordText, KeptEventTextsGiveTheStoreFormByteForByte) {
  Json record = new_record("ABC");
  const std::vector<std::string_view> kinds = {
      event_kind::own_shares, event_kind::sell_put, event_kind::sell_call, event_kind::buy_to_close,
      event_kind::expired_otm, event_kind::put_assigned, event_kind::called_away, event_kind::roll_option,
      event_kind::roll_option_legs, event_kind::correct_share_lot, event_kind::correct_open_option,
      event_kind::correct_premium_allocation, event_kind::correct_account_split, event_kind::correct_event_dates,
      event_kind::archive_record, event_kind::unarchive_record, event_kind::undo, event_kind::import_buy_shares,
      event_kind::import_sell_put, event_kind::import_sell_call, event_kind::import_buy_to_close,
      event_kind::import_expired, event_kind::import_assigned, event_kind::import_called_away,
      event_kind::import_current_state, event_kind::link_option_reference, event_kind::legacy_event};
  int n = 0;
  for (std::string_view kind : kinds) {
    ++n;
    // Gathers what is easy to write differently from the serialiser: a non-ASCII letter, quotes,
    // control characters, a backslash, a fraction, a negative number, empty containers, false and
    // null.
    JsonObject details = parse(R"({"note":"caf\u00e9 \"quoted\"\n\ttab \\ back","legs":[{"strike":"47.5",)"
                               R"("contracts":2,"ratio":0.25,"neg":-3}],"empty":{},"none":[],"flag":false,)"
                               R"("nothing":null})")
                             .as_object();
    details["n"] = n;
    // Taken before `make_event`, so it shows the record as it was without this event.
    Json before = core_snapshot(record);
    if (kind == event_kind::legacy_event) before = nullptr;
    // The padding keeps the days valid, from 2025-03-01 for the first kind to 2025-03-27 for the
    // last. Undo events are the ones made as not reversible.
    make_event(record, kind, std::move(before), std::move(details), "key-" + std::to_string(n),
               kind != event_kind::undo, "2025-03-" + std::string(n < 10 ? "0" : "") + std::to_string(n), platform::system_env());
    if (n % 3 == 0) ensure_cycle(record, std::nullopt, platform::system_env());
  }
  const RecordText first = record_text(record);
  ASSERT_EQ(first.flat(), store_text(record));
  ASSERT_EQ(first.items.size(), kinds.size());
  // Each item's offset and length must cut out exactly its own event, since the next text copies
  // events by these places; a shift of one byte would spoil it.
  for (std::size_t i = 0; i < first.items.size(); ++i)
    EXPECT_EQ(parse(first.flat().substr(first.items[i].offset, first.items[i].length)),
              WheelRecordView(record).events()[i]);

  JsonArray& events = WheelRecord(record).events();
  events[4].as_object()["reversed_by"] = "undo-id";
  // The old date has to be copied before the next line overwrites it.
  events[7].as_object()["recorded_on"] = events[7].at("date");
  events[7].as_object()["date"] = "2024-12-31";
  events[7].as_object()["effective_date"] = "2024-12-31";
  // Adds a member without touching `date`, so the change shows in the member count and in
  // `recorded_on`.
  events[2].as_object()["recorded_on"] = "2025-01-01";
  record.as_object()["fees_paid"] = "12.5";
  make_event(record, event_kind::own_shares, core_snapshot(record), JsonObject{{"shares", 5}}, std::nullopt, true, std::nullopt, platform::system_env());
  // Events 2, 4 and 7 differ from their kept text and one is new, so four events are written
  // afresh and the other 24 reuse the text from `first`.
  const RecordText second = record_text(record, &first);
  EXPECT_EQ(second.flat(), store_text(record));
  for (std::size_t i = 0; i < second.items.size(); ++i)
    EXPECT_EQ(parse(second.flat().substr(second.items[i].offset, second.items[i].length)),
              WheelRecordView(record).events()[i]);
  // And once more from that text, with the re-marked event marked back.
  events[2].as_object().erase("recorded_on");
  // Event 2 has lost the member that `second` holds for it, so its text must be made again and not
  // taken from there.
  const RecordText third = record_text(record, &second);
  EXPECT_EQ(third.flat(), store_text(record));
  EXPECT_TRUE(third.equals(store_text(record)));
  // Many changes that each append one event: the text stays the store form.
  RecordText last = third;
  // Each text is made from the one before, not from a fresh serialisation, so an error in the kept
  // places would carry on and show in a later round.
  for (int k = 0; k < 70; ++k) {
    make_event(record, event_kind::own_shares, core_snapshot(record), JsonObject{{"shares", k}}, std::nullopt, true, std::nullopt, platform::system_env());
    last = record_text(record, &last);
    ASSERT_EQ(last.flat(), store_text(record)) << k;
  }
  // A long list with no text before it, then changed from that text: the
  // store form and each event's place.
  for (const std::size_t count : {std::size_t{32}, WheelRecordView(record).events().size()}) {
    Json cut = record;
    WheelRecord(cut).events().resize(count);
    const RecordText whole = record_text(cut);
    ASSERT_EQ(whole.flat(), store_text(cut)) << count;
    ASSERT_EQ(whole.items.size(), count);
    for (std::size_t i = 0; i < count; ++i)
      ASSERT_EQ(parse(whole.flat().substr(whole.items[i].offset, whole.items[i].length)),
                WheelRecordView(cut).events()[i]) << i;
    make_event(cut, event_kind::own_shares, core_snapshot(cut), JsonObject{{"shares", 1}}, std::nullopt, true, std::nullopt, platform::system_env());
    // The text built without a predecessor must itself serve as one: a single appended event, with
    // all the others taken from `whole`.
    EXPECT_EQ(record_text(cut, &whole).flat(), store_text(cut)) << count;
  }
  // Without events, and empty.
  const Json fresh = new_record("XYZ");
  EXPECT_EQ(record_text(fresh).flat(), store_text(fresh));
  EXPECT_EQ(record_text(Json(JsonObject())).flat(), store_text(Json(JsonObject())));
#ifndef NDEBUG
  // A change to an old event beyond its days and its reversal mark breaks
  // the record's rules; builds with assertions refuse to write it.
  events[1].as_object()["details"] = JsonObject{{"changed", true}};
  // Replacing `details` leaves the id, the member count, the days and the reversal mark as they
  // were, so the stale text would be reused. The check against the whole serialiser is what
  // notices it.
  EXPECT_THROW(record_text(record, &last), std::logic_error);
#endif
}

TEST(WheelProjection, VersionTwoFormOrRefusal) {
  Json record = new_record("ABC");
  WheelRecord view(record);
  view.share_lots().push_back(parse(R"({"id":"l1","quantity":100,"cost_total":"2000"})"));
  view.open_options().push_back(parse(R"({"id":"o1","type":"call","contracts":1})"));
  // Puts in members that the version-2 form has no place for, so that their removal is really
  // tested and not passed for want of them.
  Json& cycle = ensure_cycle(record, std::nullopt, platform::system_env()).json()["carried"];
  cycle = parse(R"({"B":"1"})");
  record.as_object()["per_account_basis"] = parse(R"({"method":"replayed"})");
  record.as_object()["migration"] = parse(R"({"from_schema":2})");
  // A full copy, to show that the projection works on a copy of its own and leaves the caller's
  // record alone.
  const Json original = record;

  const Json projected = v2_projection(record);
  EXPECT_EQ(record, original);  // nothing of the record changes
  EXPECT_EQ(projected.at("schema_version"), Json(2));
  for (const char* key : {"accounts", "share_lots", "open_options", "migration", "per_account_basis"})
    EXPECT_FALSE(projected.as_object().contains(key)) << key;
  EXPECT_FALSE(projected.at("current_cycle").as_object().contains("by_account"));
  EXPECT_FALSE(projected.at("current_cycle").as_object().contains("carried"));
  EXPECT_TRUE(projected.at("current_cycle").as_object().contains(LEDGER_STAMP));
  // The count was never set on the record; 100 comes from normalising the copy, which sums its one
  // lot.
  EXPECT_EQ(projected.at("shares"), Json(100));
  EXPECT_EQ(projected.at("open_option").at("id"), Json("o1"));

  // One share more in a second lot is enough for the refusal: version 2 has a single share total
  // and cannot say which lot a share belongs to. The accounts and the option leg are unchanged, so
  // the lots alone cause it.
  view.share_lots().push_back(parse(R"({"id":"l2","quantity":1,"cost_total":"20"})"));
  EXPECT_EQ(refusal([&] { v2_projection(record); }),
            std::make_pair(std::string("schema"),
                           std::string("This record uses multiple accounts, lots, or option legs "
                                       "and cannot be represented by schema v2.")));
}

}  // namespace
}  // namespace marrowkit::wheel
