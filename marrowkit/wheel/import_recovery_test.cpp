/*
 * Builds on disk what a cut-off import leaves behind, runs the recovery or the put-back over it,
 * and checks the records, recovery issues and audits that result. The fixture stages one import of
 * two tickers in a chosen phase, with one token for its journal, holding folder and temporaries.
 * Journal fields come partly from arguments and partly from the fixture's kind and source members,
 * so those must be set before staging. Writing a journal again replaces the earlier one, since its
 * file name depends on the token alone.
 */
#include "marrowkit/wheel/import_recovery.h"

#include <gtest/gtest.h>

#include "marrowkit/app/decision_store.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/storage/restore_journal.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace storage; using namespace app; }

namespace marrowkit::wheel {
namespace {

using testing::issues_with;
using testing::list_dir;
using testing::read_file;
using testing::write_file;

// Has the full 32 lower-case hex digits of a real token: the sweep passes over names whose token
// has another form, as the leftovers test shows with "import-short".
constexpr std::string_view kToken = "4f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e";

// Works inside the sandbox's data directory through the sandbox's Env. Tests that stage several
// imports in one body must clear or account for what the pass before left there.
class ImportRecoveryTest : public testing::SandboxTest {
 protected:
  fs::path held(std::string_view name) const { return import_holding_folder(data(), kToken) / name; }
  fs::path temporary(std::string_view name) const {
    return import_temporary_path(data(), name, kToken);
  }

  // Without digests the recovery cannot recognise a record as the import's own, so a record
  // standing at a destination is isolated instead of removed. Tests that expect a clean put-back
  // must therefore pass them.
  void write_journal(std::string_view phase, std::vector<std::string> destinations,
                     std::optional<std::string> audit_id = std::nullopt,
                     std::map<std::string, std::string> digests = {}) {
    ImportJournal journal;
    journal.kind = kind_;
    journal.source_name = source_name_;
    journal.digests = std::move(digests);
    journal.token = std::string(kToken);
    journal.started_at = "2026-10-05T14:30:15+00:00";
    journal.phase = std::string(phase);
    journal.destinations = std::move(destinations);
    journal.audit_id = std::move(audit_id);
    write_import_journal(data(), journal, env());
  }

  // What the journal says of the import.
  std::optional<std::string> kind_, source_name_;

  // Two audits in the decision store: the interrupted import's and an earlier one.
  void write_audits() {
    // Assigns the whole list instead of appending, so a loop that calls this on each pass starts
    // again with exactly these two audits.
    mutate_decision_store([](JsonObject& store) {
      store["import_audits"] = JsonArray{JsonObject{{"audit_id", "earlier"}, {"mutation_id", "k0"}},
                                         JsonObject{{"audit_id", "cut-off"}, {"mutation_id", "k1"}}};
      return Json();
    }, env());
  }
  // Gives the ids in stored order, so comparisons also check that the remaining audits were not
  // reordered. Call write_audits first: at() fails when the list is not there.
  std::vector<std::string> audit_ids() {
    std::vector<std::string> ids;
    const JsonObject store = read_decision_store(env());
    for (const auto& audit : store.at("import_audits").as_array())
      ids.emplace_back(audit.at("audit_id").as_string());
    return ids;
  }

  // Leaves out lock files and the recovery and quarantine folders, but keeps other hidden names.
  // An exact comparison therefore also fails when a journal, a holding folder or a staged
  // temporary was left behind.
  std::vector<std::string> visible() {
    std::vector<std::string> names;
    for (auto& name : list_dir(data()))
      if (!name.ends_with(".lock") && name != "recovery" && name != "quarantine") names.push_back(name);
    return names;
  }

  // An import of AAPL (which had a record) and MSFT (new), cut off in `phase`.
  void stage_import(std::string_view phase) {
    // The old AAPL record is already aside and both new ones are still temporaries, so neither
    // destination exists at this point.
    if (phase == IMPORT_PHASE_HOLDING) {
      write_file(held("wheel_AAPL.json"), "aapl-before");
      write_file(temporary("wheel_AAPL.json"), "aapl-imported");
      write_file(temporary("wheel_MSFT.json"), "msft-imported");
    } else if (phase == IMPORT_PHASE_RENAMING) {
      // The latest moment of this phase: both renames are done and no temporary is left, but the
      // journal does not say "recorded" yet.
      write_file(held("wheel_AAPL.json"), "aapl-before");
      write_file(data() / "wheel_AAPL.json", "aapl-imported");
      write_file(data() / "wheel_MSFT.json", "msft-imported");
    } else {
      // The same files as in the renaming phase. Only the phase in the journal differs, so a
      // different outcome of the recovery can come from nothing else.
      write_file(held("wheel_AAPL.json"), "aapl-before");
      write_file(data() / "wheel_AAPL.json", "aapl-imported");
      write_file(data() / "wheel_MSFT.json", "msft-imported");
    }
    // KO is not among the journal's destinations, so it has to come through every phase unchanged.
    write_file(data() / "wheel_KO.json", "ko-untouched");
    // The journal knows what the import writes by its digests.
    write_journal(phase, {"wheel_AAPL.json", "wheel_MSFT.json"}, std::nullopt,
                  {{"wheel_AAPL.json", sha256_hex("aapl-imported")}, {"wheel_MSFT.json", sha256_hex("msft-imported")}});
  }
};

TEST_F(ImportRecoveryTest, WithoutJournalNothingHappens) {
  write_file(data() / "wheel_KO.json", "ko");
  // False says that no journal was found, not that something failed.
  EXPECT_FALSE(recover_interrupted_import(data(), env()));
  EXPECT_EQ(visible(), std::vector<std::string>{"wheel_KO.json"});
}

TEST_F(ImportRecoveryTest, RecordedImportOnlyLosesItsHoldingFolder) {
  stage_import(IMPORT_PHASE_RECORDED);
  EXPECT_TRUE(recover_interrupted_import(data(), env()));
  // Hidden names would show here, so this list also proves that the journal and the holding folder
  // are gone, and the old AAPL copy with them.
  EXPECT_EQ(visible(), (std::vector<std::string>{"wheel_AAPL.json", "wheel_KO.json", "wheel_MSFT.json"}));
  EXPECT_EQ(read_file(data() / "wheel_AAPL.json"), "aapl-imported");
  EXPECT_TRUE(recovery_issues(env()).empty());
}

TEST_F(ImportRecoveryTest, HoldingPhaseIsPutBack) {
  stage_import(IMPORT_PHASE_HOLDING);
  EXPECT_TRUE(recover_interrupted_import(data(), env()));
  // MSFT never got past its temporary, so putting the import back leaves no trace of it.
  EXPECT_EQ(visible(), (std::vector<std::string>{"wheel_AAPL.json", "wheel_KO.json"}));
  EXPECT_EQ(read_file(data() / "wheel_AAPL.json"), "aapl-before");
  auto issues = issues_with(IMPORT_INTERRUPTED_CODE);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].record, "import");  // the journal does not say which
  EXPECT_EQ(issues[0].message,
            "An import was cut off (quillmarrow or the computer stopped while it was being "
            "recorded). Nothing of it was recorded; the positions are as they were before it. "
            "Preview the file again.");
  // Nothing stood at AAPL's destination when the held copy went back, so there was nothing to
  // displace.
  EXPECT_TRUE(issues_with(RECOVERY_DISPLACED_CODE).empty());
}

TEST_F(ImportRecoveryTest, TheIssueNamesTheImportByTheKindAndSourceItsJournalGives) {
  struct Case {
    std::optional<std::string> kind, source;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"transaction_history", "ibkr_flex-fetch.csv", "history import of ibkr_flex-fetch.csv"},
      {"current_state", "positions.csv", "current-state import of positions.csv"},
      {"current_state", std::nullopt, "current-state import"},
      {std::nullopt, std::nullopt, "import"},
  };
  // From the second pass on, the AAPL record put back by the pass before still stands at its
  // destination, which a first staging of this phase does not have. The checks therefore look only
  // at the import_interrupted issue.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    kind_ = c.kind;
    source_name_ = c.source;
    stage_import(IMPORT_PHASE_HOLDING);
    EXPECT_TRUE(recover_interrupted_import(data(), env()));
    const auto issues = issues_with(IMPORT_INTERRUPTED_CODE);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].record, c.record);
    // Clearing the issue with the same kind and source both tests the match and lets the next pass
    // count exactly one issue again.
    EXPECT_TRUE(resolve_interrupted_import(c.kind, c.source, env()));
    EXPECT_TRUE(issues_with(IMPORT_INTERRUPTED_CODE).empty());
  }
}

// The import's own records, put in place before the crash, are removed as
// they are put back: one notice about the import, nothing isolated.
TEST_F(ImportRecoveryTest, RenamingPhaseIsPutBackCleanly) {
  // Both placed records still have the digests the journal gives, so AAPL is replaced by its held
  // copy and MSFT is removed without isolating either.
  stage_import(IMPORT_PHASE_RENAMING);
  EXPECT_TRUE(recover_interrupted_import(data(), env()));
  EXPECT_EQ(visible(), (std::vector<std::string>{"wheel_AAPL.json", "wheel_KO.json"}));
  EXPECT_EQ(read_file(data() / "wheel_AAPL.json"), "aapl-before");
  EXPECT_EQ(read_file(data() / "wheel_KO.json"), "ko-untouched");
  ASSERT_EQ(recovery_issues(env()).size(), 1u);
  EXPECT_EQ(recovery_issues(env())[0].code, IMPORT_INTERRUPTED_CODE);
  EXPECT_FALSE(fs::exists(data() / "quarantine"));
  // The first run removed the journal as its last trace, so a second run finds no work.
  EXPECT_FALSE(recover_interrupted_import(data(), env()));
}

// A record changed after the crash (by a single-ticker change, which runs no
// recovery) is neither the import's nor the old one: it is isolated.
TEST_F(ImportRecoveryTest, ARecordChangedSinceTheCrashIsIsolated) {
  stage_import(IMPORT_PHASE_RENAMING);
  // The new contents no longer match the journal's digests. AAPL has a held copy and is reported
  // as displaced by it; MSFT has none and is reported as unplaced.
  write_file(data() / "wheel_AAPL.json", "aapl-changed");
  write_file(data() / "wheel_MSFT.json", "msft-changed");
  EXPECT_TRUE(recover_interrupted_import(data(), env()));
  EXPECT_EQ(visible(), (std::vector<std::string>{"wheel_AAPL.json", "wheel_KO.json"}));
  EXPECT_EQ(read_file(data() / "wheel_AAPL.json"), "aapl-before");
  auto displaced = issues_with(RECOVERY_DISPLACED_CODE);
  ASSERT_EQ(displaced.size(), 1u);
  EXPECT_EQ(displaced[0].record, "wheel_AAPL.json");
  EXPECT_EQ(read_file(*displaced[0].quarantined_path), "aapl-changed");
  auto unplaced = issues_with(RECOVERY_UNPLACED_CODE);
  ASSERT_EQ(unplaced.size(), 1u);
  EXPECT_EQ(unplaced[0].record, "wheel_MSFT.json");
  EXPECT_EQ(unplaced[0].message,
            "wheel_MSFT.json had been put in place by an import that was cut off, so it was "
            "isolated for recovery instead of being deleted, with anything recorded in it since. "
            "Your positions are as they were before the import; if something you recorded after "
            "it is missing, send the diagnostics from Help to support.");
  EXPECT_EQ(read_file(*unplaced[0].quarantined_path), "msft-changed");
  EXPECT_EQ(issues_with(IMPORT_INTERRUPTED_CODE).size(), 1u);
}

// An import cut off before its journal, or whose journal's own write was
// cut off, leaves staged records and the atomic writer's temporaries; the
// recovery sweeps them, and nothing else that is hidden.
TEST_F(ImportRecoveryTest, LeftoversWithoutAJournalAreSwept) {
  // The atomic writer puts a dot before the target's name and a random part with .tmp after it. A
  // staged name already begins with a dot, so its temporary begins with two:
  // "..wheel_AAPL.json.import-<token>.0123456789ab.tmp".
  const std::string staged = temporary("wheel_AAPL.json").filename().string();
  const std::vector<std::string> leftovers = {
      staged, "." + staged + ".0123456789ab.tmp",
      "." + import_journal_path(data(), kToken).filename().string() + ".a1b2c3d4e5f6.tmp"};
  for (const auto& name : leftovers) write_file(data() / name, "left");
  // Each name misses the sweep's pattern in one way: a token that is too short, a writer's
  // temporary of a plain record and not of a staged one, and a record itself.
  const std::vector<std::string> kept = {".wheel_AAPL.json.import-short", ".wheel_AAPL.json.0123456789ab.tmp",
                                         "wheel_AAPL.json"};
  for (const auto& name : kept) write_file(data() / name, "kept");
  // Sweeping leftovers does not count as finding a journal, so the result stays false.
  EXPECT_FALSE(recover_interrupted_import(data(), env()));
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(data() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(data() / name)) << name;
}

// The audit of an import that is put back goes with it; that of a recorded
// import stays. Journals name their destinations by full path.
TEST_F(ImportRecoveryTest, PutBackRemovesTheImportsAuditAndRecordedKeepsIt) {
  const struct {
    std::string_view phase;
    std::vector<std::string> audits_after;
    std::string aapl_after;
  } cases[] = {
      {IMPORT_PHASE_HOLDING, {"earlier"}, "aapl-before"},
      {IMPORT_PHASE_RENAMING, {"earlier"}, "aapl-before"},
      {IMPORT_PHASE_RECORDED, {"earlier", "cut-off"}, "aapl-imported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phase));
    // Clears the records of the pass before, so that each phase starts from its own staging only.
    fs::remove_all(data());
    stage_import(c.phase);
    // Replaces the journal stage_import just wrote with one that has full paths and the audit id
    // but no digests. Placed records may thus be isolated here, which is why the issues are not
    // checked.
    write_journal(c.phase, {(data() / "wheel_AAPL.json").string(), (data() / "wheel_MSFT.json").string()},
                  "cut-off");
    write_audits();
    EXPECT_TRUE(recover_interrupted_import(data(), env()));
    EXPECT_EQ(audit_ids(), c.audits_after);
    EXPECT_EQ(read_file(data() / "wheel_AAPL.json"), c.aapl_after);
    EXPECT_FALSE(fs::exists(import_holding_folder(data(), kToken)));
  }
}

// The placement's own put-back, after a failed step: what it created is
// deleted, held records go back, and nothing is isolated or reported.
TEST_F(ImportRecoveryTest, PlacementPutBackRestoresWithoutIssues) {
  for (bool renaming : {false, true}) {
    SCOPED_TRACE(renaming ? "renaming" : "holding");
    fs::remove_all(data());
    stage_import(renaming ? IMPORT_PHASE_RENAMING : IMPORT_PHASE_HOLDING);
    // The digests are empty on purpose: the placement deletes what it placed without comparing,
    // unlike the recovery.
    put_back_import(data(), kToken,
                    {(data() / "wheel_AAPL.json").string(), (data() / "wheel_MSFT.json").string()},
                    renaming, PutBackBy::placement, {}, env());
    // The journal is still there, since put_back_import does not remove it; that is left to its
    // caller.
    EXPECT_EQ(visible(), (std::vector<std::string>{".import-journal-" + std::string(kToken) + ".json",
                                                   "wheel_AAPL.json", "wheel_KO.json"}));
    EXPECT_EQ(read_file(data() / "wheel_AAPL.json"), "aapl-before");
    EXPECT_TRUE(recovery_issues(env()).empty());
  }
}

TEST_F(ImportRecoveryTest, DestinationsOutsideTheDirectoryAreIgnored) {
  testing::TempDir elsewhere;
  write_file(elsewhere / "wheel_X.json", "elsewhere");
  write_file(data() / "notes.json", "not a record");
  // If notes.json were followed as a destination, this copy would go over the one in the
  // directory. The differing contents make that visible.
  write_file(held("notes.json"), "held notes");
  // The first four must be passed over: another directory, a path to the parent, a subfolder, and
  // a name without the wheel_ form. Only the last is a record directly inside the directory.
  write_journal(IMPORT_PHASE_RENAMING, {(elsewhere / "wheel_X.json").string(), "../wheel_X.json",
                                        "sub/wheel_Y.json", "notes.json",
                                        (data() / "wheel_OK.json").string()});
  write_file(data() / "wheel_OK.json", "ok-imported");
  EXPECT_TRUE(recover_interrupted_import(data(), env()));
  EXPECT_EQ(read_file(elsewhere / "wheel_X.json"), "elsewhere");
  EXPECT_EQ(read_file(data() / "notes.json"), "not a record");
  // A full path directly in the directory is followed: wheel_OK.json was new,
  // so it is isolated.
  EXPECT_FALSE(fs::exists(data() / "wheel_OK.json"));
  EXPECT_EQ(issues_with(RECOVERY_UNPLACED_CODE).size(), 1u);
  // What the journal does not name stays held, so the folder stays too.
  EXPECT_EQ(read_file(held("notes.json")), "held notes");
  auto issues = issues_with(IMPORT_INTERRUPTED_CODE);
  ASSERT_EQ(issues.size(), 1u);
  // When held files remain, the issue points to their folder so that they can still be found.
  EXPECT_EQ(issues[0].quarantined_path, import_holding_folder(data(), kToken).string());
}

TEST_F(ImportRecoveryTest, UnreadableJournalKeepsHeldRecords) {
  write_file(held("wheel_AAPL.json"), "aapl-before");
  write_file(temporary("wheel_AAPL.json"), "aapl-imported");
  // A byte order mark before otherwise valid JSON is enough to make the journal unreadable.
  write_file(import_journal_path(data(), kToken), "\xEF\xBB\xBF{}");
  EXPECT_TRUE(recover_interrupted_import(data(), env()));
  // Without a readable journal the destinations are unknown, so the held copy stays where it is
  // instead of going back. The temporary goes all the same.
  EXPECT_EQ(read_file(held("wheel_AAPL.json")), "aapl-before");
  EXPECT_FALSE(fs::exists(temporary("wheel_AAPL.json")));
  EXPECT_FALSE(fs::exists(import_journal_path(data(), kToken)));
  auto issues = issues_with(IMPORT_INTERRUPTED_CODE);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].message, IMPORT_JOURNAL_UNREADABLE_MESSAGE);
  ASSERT_TRUE(issues[0].quarantined_path);
  // The journal is isolated byte for byte, with its mark, and not rewritten.
  EXPECT_EQ(read_file(*issues[0].quarantined_path), "\xEF\xBB\xBF{}");
}

TEST_F(ImportRecoveryTest, UnreadableJournalWithEmptyHoldingFolderRemovesIt) {
  // An empty folder holds nothing to lose, so even with a journal cut off in mid-array it may be
  // removed.
  fs::create_directories(import_holding_folder(data(), kToken));
  write_file(import_journal_path(data(), kToken), "[1, 2");
  EXPECT_TRUE(recover_interrupted_import(data(), env()));
  EXPECT_FALSE(fs::exists(import_holding_folder(data(), kToken)));
}

}  // namespace
}  // namespace marrowkit::wheel
