/*
 * Exercises the recovery of a cut-off restore on files laid out in a sandbox. Most cases build the
 * disk state a crash would leave, write a journal for it, run the recovery, then check the files
 * and the recorded issues. The fixture's helpers share one token, so staged copies, holding
 * folders and the journal's name belong to the same swap. Digests have to be recorded before the
 * journal is written, because the journal copies them at that moment. The last case needs no
 * fixture: it pins the journal's text and the paths derived from a token.
 */
#include "marrowkit/storage/restore_journal.h"

#include <gtest/gtest.h>

#include "marrowkit/core/digest.h"
#include "marrowkit/storage/journaled_swap.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::storage {
namespace {

using testing::issues_with;
using testing::list_dir;
using testing::read_file;
using testing::write_file;

// Has the shape new_restore_token() returns, 32 lowercase hex digits. It is fixed so that a path
// built by one helper is the path the others and the recovery derive.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// Holds the two folders the recovery works on, records() and product(), and the steps that put a
// half-done swap into them. Tests either call stage_swap(), which also writes the journal, or
// place files themselves and write the journal last.
class RestoreRecoveryTest : public testing::SandboxTest {
 protected:
  fs::path records() const { return data(); }
  fs::path held(const fs::path& folder, std::string_view name) const {
    // The holding folder lies inside the folder the entry came from, so settings.json is held
    // under product() and the wheel files under records(). For "wheel_OLD.json" this gives
    // .restore-previous-<token>/wheel_OLD.json within records().
    return restore_holding_folder(folder, kToken) / name;
  }
  fs::path pre_restore() const {
    // No file is created here. The path is only text in the journal, which the recovery repeats in
    // its issue.
    return product() / "backups" / "pre-restore" / "quillmarrow-pre-restore-20261005T143015.123456Z.zip";
  }

  void write_journal(std::string_view phase, std::vector<fs::path> destinations,
                     bool with_backup = true) {
    RestoreJournal journal;
    journal.token = std::string(kToken);
    // Left unset, the field stays an empty optional, which the journal's text writes as null.
    if (with_backup) journal.pre_restore_backup = pre_restore().string();
    journal.started_at = "2026-10-05T14:30:15.123456+00:00";
    journal.parents = {records().string(), product().string()};
    // Which of the two paths sorts first depends on where the sandbox puts them; sorting makes the
    // journal's order independent of that.
    std::sort(journal.parents.begin(), journal.parents.end());
    for (const auto& d : destinations) journal.destinations.push_back(d.string());
    journal.phase = std::string(phase);
    // A copy of the digests recorded so far: a record_digest() call after this point does not
    // change the journal on disk.
    journal.digests = digests_;
    // The journal goes into the records directory even when some of its destinations are in the
    // product directory.
    write_restore_journal(records(), journal, env());
  }

  // The digests a journal records of what the swap placed (none: a journal
  // that names none, as older ones did).
  std::map<std::string, std::string> digests_;
  void record_digest(const fs::path& destination, std::string_view placed_text) {
    // The key is the same full path string that write_journal() lists as a destination. The text
    // is hashed rather than a file, so a digest can be recorded before anything is placed.
    digests_[destination.string()] = sha256_hex(placed_text);
  }

  // True means a journal was found and dealt with, whether the swap was completed or undone.
  // Without a journal the result is false, even when leftovers were swept.
  bool recover() { return recover_interrupted_restore(records(), product(), env()); }

  // Every name in `folder` that is neither a lock file nor one of the preserved folders.
  std::vector<std::string> visible(const fs::path& folder) {
    std::vector<std::string> names;
    // Staged copies and holding folders are not filtered out, so one that list_dir reports makes a
    // comparison with the expected names fail.
    for (auto& name : list_dir(folder))
      if (!name.ends_with(".lock") && name != "recovery" && name != "quarantine" && name != "backups")
        names.push_back(name);
    return names;
  }

  // A swap cut off in `phase`: the old state is wheel_OLD.json and
  // wheel_BOTH.json (old text) in the records directory and settings.json in
  // the product directory; the backup brings wheel_BOTH.json (new text),
  // wheel_NEW.json and settings.json (new text).
  void stage_swap(std::string_view phase) {
    // wheel_OLD.json is missing from the list because the backup does not bring it. The journal
    // therefore never names it, and an undo has to find it in the holding folder.
    const std::vector<fs::path> destinations = {records() / "wheel_BOTH.json",
                                                records() / "wheel_NEW.json",
                                                product() / "settings.json"};
    // Staged copies exist in every phase until they are renamed.
    auto staged = [&](const fs::path& d, std::string_view text) {
      write_file(restore_staged_path(d, kToken), text);
    };
    // Cut off while old files were being moved aside: wheel_OLD.json is already held, the other
    // two still stand under their own names, and since nothing has been placed all three new files
    // are still staged.
    if (phase == RESTORE_PHASE_HOLDING) {
      write_file(records() / "wheel_BOTH.json", "both-old");
      write_file(held(records(), "wheel_OLD.json"), "old-old");  // moved aside already
      write_file(product() / "settings.json", "settings-old");
      staged(destinations[0], "both-new");
      staged(destinations[1], "new-new");
      staged(destinations[2], "settings-new");
    } else if (phase == RESTORE_PHASE_RENAMING) {
      // All the old files are held, and two of the three new ones are in place. settings.json
      // exists as a held and a staged copy but not under its own name.
      write_file(held(records(), "wheel_OLD.json"), "old-old");
      write_file(held(records(), "wheel_BOTH.json"), "both-old");
      write_file(held(product(), "settings.json"), "settings-old");
      write_file(records() / "wheel_BOTH.json", "both-new");  // renamed into place
      write_file(records() / "wheel_NEW.json", "new-new");
      staged(destinations[2], "settings-new");                // not yet
    } else {
      // Any other phase lands here, which for these tests is the placed one: every new file is in
      // position, nothing is staged, and the held old copies are all that is left over.
      write_file(held(records(), "wheel_OLD.json"), "old-old");
      write_file(held(records(), "wheel_BOTH.json"), "both-old");
      write_file(held(product(), "settings.json"), "settings-old");
      write_file(records() / "wheel_BOTH.json", "both-new");
      write_file(records() / "wheel_NEW.json", "new-new");
      write_file(product() / "settings.json", "settings-new");
    }
    write_journal(phase, destinations);
  }
};

TEST_F(RestoreRecoveryTest, NoJournalChangesNothing) {
  write_file(records() / "wheel_AAPL.json", "{}");
  EXPECT_FALSE(recover());
  EXPECT_EQ(visible(records()), std::vector<std::string>{"wheel_AAPL.json"});
  EXPECT_TRUE(recovery_issues(env()).empty());
  // A records folder that does not exist, with no product folder given, counts as nothing to
  // recover rather than as an error.
  EXPECT_FALSE(recover_interrupted_restore(root_.path() / "missing", std::nullopt, env()));
}

TEST_F(RestoreRecoveryTest, PlacedSwapIsCompletedWithoutIssue) {
  stage_swap(RESTORE_PHASE_PLACED);
  EXPECT_TRUE(recover());
  // A placed swap is finished, not undone, so wheel_OLD.json does not come back: the backup did
  // not contain it, and its held copy is dropped with the holding folder.
  EXPECT_EQ(visible(records()), (std::vector<std::string>{"wheel_BOTH.json", "wheel_NEW.json"}));
  EXPECT_EQ(read_file(records() / "wheel_BOTH.json"), "both-new");
  EXPECT_EQ(read_file(product() / "settings.json"), "settings-new");
  EXPECT_FALSE(fs::exists(restore_holding_folder(product(), kToken)));
  EXPECT_TRUE(recovery_issues(env()).empty());
}

// Either earlier phase is undone: the state from before the restore comes
// back, nothing staged remains, and one restore_interrupted issue names the
// pre-restore backup.
class RestoreUndoTest : public RestoreRecoveryTest,
                        public ::testing::WithParamInterface<std::string_view> {};

TEST_P(RestoreUndoTest, EarlierPhaseIsUndone) {
  stage_swap(GetParam());
  EXPECT_TRUE(recover());
  // Both phases must end here from different starts. From holding, wheel_BOTH.json never moved and
  // just wheel_OLD.json returns; from renaming, both return from the holding folder and the placed
  // wheel_NEW.json has to go.
  EXPECT_EQ(visible(records()), (std::vector<std::string>{"wheel_BOTH.json", "wheel_OLD.json"}));
  EXPECT_EQ(read_file(records() / "wheel_BOTH.json"), "both-old");
  EXPECT_EQ(read_file(records() / "wheel_OLD.json"), "old-old");
  EXPECT_EQ(visible(product()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(read_file(product() / "settings.json"), "settings-old");

  auto interrupted = issues_with(RESTORE_INTERRUPTED_CODE);
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0].record, "backup restore");
  EXPECT_EQ(interrupted[0].message,
            "A restore was cut off (quillmarrow or the computer stopped during it). Your records "
            "are back as they were before it; the backup you chose was not applied. Restore it "
            "again, or restore the copy made just before it "
            "(quillmarrow-pre-restore-20261005T143015.123456Z.zip).");
  // For this issue the field carries the full path of the pre-restore backup, not of something
  // isolated; the message shows its file name alone.
  EXPECT_EQ(interrupted[0].quarantined_path, pre_restore().string());
  EXPECT_FALSE(recover()) << "the journal is gone";
}

// The placed phase is left out because it is completed forward, as
// PlacedSwapIsCompletedWithoutIssue checks.
INSTANTIATE_TEST_SUITE_P(Phases, RestoreUndoTest,
                         ::testing::Values(RESTORE_PHASE_HOLDING, RESTORE_PHASE_RENAMING));

TEST_F(RestoreRecoveryTest, RestoredFileStandingWhereOldOneReturnsIsIsolatedNotDeleted) {
  stage_swap(RESTORE_PHASE_RENAMING);
  EXPECT_TRUE(recover());
  auto displaced = issues_with(RECOVERY_DISPLACED_CODE);
  // wheel_BOTH.json is the one name with both a placed and a held copy. settings.json was still
  // staged, and wheel_NEW.json has no held copy, so it is reported under a different code. No
  // digests were journaled, so the placed text cannot be recognised as the swap's own.
  ASSERT_EQ(displaced.size(), 1u);
  EXPECT_EQ(displaced[0].record, "wheel_BOTH.json");
  ASSERT_TRUE(displaced[0].quarantined_path);
  EXPECT_EQ(read_file(*displaced[0].quarantined_path), "both-new");
  EXPECT_EQ(fs::path(*displaced[0].quarantined_path).parent_path(), records() / "quarantine");
}

TEST_F(RestoreRecoveryTest, RecordWrittenAfterTheCrashIsKeptInQuarantine) {
  // The crash left wheel_OLD.json aside; a single-ticker write then created a
  // new wheel_OLD.json before any all-records read ran the recovery.
  stage_swap(RESTORE_PHASE_HOLDING);
  // The name is free in this phase because the old file was moved aside, so the later write meets
  // no conflict until the recovery brings the held copy back.
  write_file(records() / "wheel_OLD.json", "written-after-the-crash");
  EXPECT_TRUE(recover());
  // The held copy wins the name; the newer text survives in quarantine.
  EXPECT_EQ(read_file(records() / "wheel_OLD.json"), "old-old");
  auto displaced = issues_with(RECOVERY_DISPLACED_CODE);
  // Just one, since wheel_BOTH.json was not yet moved or replaced in the holding phase and has
  // nothing to displace it.
  ASSERT_EQ(displaced.size(), 1u);
  EXPECT_EQ(displaced[0].record, "wheel_OLD.json");
  EXPECT_EQ(read_file(*displaced[0].quarantined_path), "written-after-the-crash");
  EXPECT_EQ(displaced[0].message,
            "wheel_OLD.json stood where a file from before an interrupted restore was put back, "
            "so it was isolated for recovery instead of being deleted.");
}

TEST_F(RestoreRecoveryTest, FilePlacedOnlyByTheUndoneSwapIsIsolatedNotDeleted) {
  // wheel_NEW.json exists only because the swap placed it; after the crash a
  // single-ticker change wrote to it before any all-records read recovered.
  stage_swap(RESTORE_PHASE_RENAMING);
  write_file(records() / "wheel_NEW.json", "new-with-an-entry-recorded-after-the-crash");
  EXPECT_TRUE(recover());
  // Nothing was held under this name, so after the undo it stays empty instead of getting an older
  // text back.
  EXPECT_FALSE(fs::exists(records() / "wheel_NEW.json"));
  auto unplaced = issues_with(RECOVERY_UNPLACED_CODE);
  ASSERT_EQ(unplaced.size(), 1u);
  EXPECT_EQ(unplaced[0].record, "wheel_NEW.json");
  EXPECT_EQ(unplaced[0].message,
            "wheel_NEW.json had been put in place by a restore that was cut off, so it was "
            "isolated for recovery instead of being deleted, with anything recorded in it since. "
            "Your records are as they were before the restore; if something you recorded after "
            "it is missing, send the diagnostics from Help to support.");
  ASSERT_TRUE(unplaced[0].quarantined_path);
  EXPECT_EQ(fs::path(*unplaced[0].quarantined_path).parent_path(), records() / "quarantine");
  EXPECT_EQ(read_file(*unplaced[0].quarantined_path), "new-with-an-entry-recorded-after-the-crash");
  // Only the placed-without-a-held-copy file is isolated this way.
  EXPECT_EQ(issues_with(RECOVERY_DISPLACED_CODE).size(), 1u);
}

// The journal is filled by hand because write_journal() can only name pre_restore() or leave the
// field unset.
TEST_F(RestoreRecoveryTest, EmptyPreRestoreBackupCountsAsNone) {
  write_file(held(records(), "wheel_A.json"), "a-old");
  RestoreJournal journal;
  journal.token = std::string(kToken);
  journal.pre_restore_backup = "";
  journal.started_at = "2026-10-05T14:30:15+00:00";
  journal.parents = {records().string()};
  journal.destinations = {(records() / "wheel_A.json").string()};
  journal.phase = std::string(RESTORE_PHASE_HOLDING);
  write_restore_journal(records(), journal, env());
  EXPECT_TRUE(recover());
  auto interrupted = issues_with(RESTORE_INTERRUPTED_CODE);
  ASSERT_EQ(interrupted.size(), 1u);
  // The sentence closes without a file name in brackets, unlike the message in
  // EarlierPhaseIsUndone, where the journal names a backup.
  EXPECT_TRUE(interrupted[0].message.ends_with("restore the copy made just before it."));
  EXPECT_FALSE(interrupted[0].quarantined_path);
}

TEST_F(RestoreRecoveryTest, JournalNeverReachesOutsideTheRecordsAndProductFolders) {
  testing::TempDir elsewhere;
  write_file(elsewhere / "wheel_X.json", "not ours");
  // The foreign folder gets a holding folder and a staged copy with the journal's own token, so a
  // recovery that followed the journal there would find something to move or delete.
  write_file(restore_holding_folder(elsewhere.path(), kToken) / "keep.json", "not ours either");
  write_file(restore_staged_path(elsewhere / "wheel_X.json", kToken), "staged elsewhere");
  write_file(records() / "wheel_A.json", "a-new");
  write_file(held(records(), "wheel_A.json"), "a-old");

  RestoreJournal journal;
  journal.token = std::string(kToken);
  journal.started_at = "2026-10-05T14:30:15+00:00";
  // The foreign folder is listed as a parent too: being named in the journal must not be enough to
  // bring a folder within reach, only the folders handed to the recovery count.
  journal.parents = {elsewhere.path().string(), records().string()};
  // Of the five destinations just wheel_A.json is one to undo. The others are a file in a foreign
  // folder, the preserved quarantine folder, a path that climbs out through "..", and a relative
  // name.
  journal.destinations = {(elsewhere / "wheel_X.json").string(), (records() / "wheel_A.json").string(),
                          (records() / "quarantine").string(), (records() / ".." / "x").string(),
                          "wheel_rel.json"};
  journal.phase = std::string(RESTORE_PHASE_RENAMING);
  fs::create_directories(records() / "quarantine");
  write_restore_journal(records(), journal, env());

  EXPECT_TRUE(recover());
  EXPECT_EQ(read_file(elsewhere / "wheel_X.json"), "not ours");
  EXPECT_EQ(read_file(restore_holding_folder(elsewhere.path(), kToken) / "keep.json"), "not ours either");
  EXPECT_TRUE(fs::exists(restore_staged_path(elsewhere / "wheel_X.json", kToken)));
  EXPECT_TRUE(fs::is_directory(records() / "quarantine"));
  EXPECT_EQ(read_file(records() / "wheel_A.json"), "a-old");
}

TEST_F(RestoreRecoveryTest, UnreadableJournalPutsHeldRecordsBackAndKeepsWhatItCannotPlace) {
  write_file(held(records(), "wheel_A.json"), "a-old");
  // A name the swap never moves aside: it stays, and so does its folder.
  write_file(held(records(), ".hidden"), "kept");
  // The file's name still carries the token, but its text yields no destinations or phase, so what
  // is put back can be known only from the holding folder.
  write_file(restore_journal_path(records(), kToken), "{not json");

  EXPECT_TRUE(recover());
  EXPECT_EQ(read_file(records() / "wheel_A.json"), "a-old");
  EXPECT_EQ(read_file(held(records(), ".hidden")), "kept");
  // The journal is removed although .hidden is still held; a leftover that cannot be placed does
  // not keep the recovery pending.
  EXPECT_FALSE(fs::exists(restore_journal_path(records(), kToken)));
  auto interrupted = issues_with(RESTORE_INTERRUPTED_CODE);
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_TRUE(interrupted[0].message.ends_with("restore the copy made just before it."));
  EXPECT_FALSE(interrupted[0].quarantined_path);
}

TEST_F(RestoreRecoveryTest, FolderEntriesMoveBackWhole) {
  write_file(held(records(), "imports") / "a.csv", "1");
  write_file(records() / "imports" / "b.csv", "restored");  // the backup's folder, placed
  // The destination is the folder itself, so the undo treats it as one entry and does not look for
  // its files in the journal.
  write_journal(RESTORE_PHASE_RENAMING, {records() / "imports"});
  EXPECT_TRUE(recover());
  // The old folder replaces the placed one instead of being merged into it: b.csv is gone from
  // here, and below it is found inside the isolated folder.
  EXPECT_EQ(list_dir(records() / "imports"), std::vector<std::string>{"a.csv"});
  auto displaced = issues_with(RECOVERY_DISPLACED_CODE);
  ASSERT_EQ(displaced.size(), 1u);
  EXPECT_EQ(read_file(fs::path(*displaced[0].quarantined_path) / "b.csv"), "restored");
}

// With the digests of what it placed, the recovery knows the swap's own
// files: putting them back is clean, so nothing is isolated and the one
// notice is restore_interrupted. A file changed since the crash is still
// isolated.
TEST_F(RestoreRecoveryTest, TheSwapsOwnFilesArePutBackWithoutIsolation) {
  record_digest(records() / "wheel_BOTH.json", "both-new");
  record_digest(records() / "wheel_NEW.json", "new-new");
  // In this phase settings.json is still staged; its digest describes what the swap would place,
  // and having it must not disturb putting the old file back.
  record_digest(product() / "settings.json", "settings-new");
  stage_swap(RESTORE_PHASE_RENAMING);
  EXPECT_TRUE(recover());
  EXPECT_EQ(visible(records()), (std::vector<std::string>{"wheel_BOTH.json", "wheel_OLD.json"}));
  EXPECT_EQ(read_file(records() / "wheel_BOTH.json"), "both-old");
  EXPECT_EQ(read_file(product() / "settings.json"), "settings-old");
  // The same phase without digests leaves three issues: wheel_BOTH.json displaced, wheel_NEW.json
  // unplaced, and the restore interrupted. Matching digests remove the first two.
  ASSERT_EQ(recovery_issues(env()).size(), 1u);
  EXPECT_EQ(recovery_issues(env())[0].code, RESTORE_INTERRUPTED_CODE);
  EXPECT_FALSE(fs::exists(records() / "quarantine"));
  EXPECT_FALSE(fs::exists(product() / "quarantine"));

  // Clears the disk for a second round while digests_ keeps its entries, so stage_swap() journals
  // them again. The first round recorded neither a displaced nor an unplaced issue, so the counts
  // below belong to this round alone.
  fs::remove_all(records());
  fs::remove_all(product());
  stage_swap(RESTORE_PHASE_RENAMING);
  // This text no longer matches the digest recorded for "new-new", so the file is isolated, while
  // the unchanged wheel_BOTH.json still matches and causes no displaced issue.
  write_file(records() / "wheel_NEW.json", "new-with-an-entry-recorded-after-the-crash");
  EXPECT_TRUE(recover());
  auto unplaced = issues_with(RECOVERY_UNPLACED_CODE);
  ASSERT_EQ(unplaced.size(), 1u);
  EXPECT_EQ(read_file(*unplaced[0].quarantined_path), "new-with-an-entry-recorded-after-the-crash");
  EXPECT_TRUE(issues_with(RECOVERY_DISPLACED_CODE).empty());
}

TEST_F(RestoreRecoveryTest, APlacedFolderIsKnownByItsContents) {
  write_file(held(records(), "imports") / "a.csv", "1");
  write_file(records() / "imports" / "b.csv", "restored");
  // record_digest() hashes a text and cannot describe a folder, so the digest is taken from the
  // placed folder itself. It must be taken while that folder stands and before the journal is
  // written.
  digests_[(records() / "imports").string()] = entry_digest(records() / "imports", env());
  write_journal(RESTORE_PHASE_RENAMING, {records() / "imports"});
  EXPECT_TRUE(recover());
  EXPECT_EQ(list_dir(records() / "imports"), std::vector<std::string>{"a.csv"});
  EXPECT_TRUE(issues_with(RECOVERY_DISPLACED_CODE).empty());
  EXPECT_FALSE(fs::exists(records() / "quarantine"));
}

// What cut-off restores leave without a journal (staged copies of any
// token, the atomic writer's temporaries of those and of journals) is swept
// from the records and product folders; other hidden files stay.
TEST_F(RestoreRecoveryTest, LeftoversWithoutAJournalAreSwept) {
  // Differs from kToken and is named by no journal, so the sweep can recognise these files by the
  // form of their names alone.
  const std::string other = "fedcba9876543210fedcba9876543210";
  // The temporaries put a dot before a name that already starts with one, as in
  // "..wheel_B.json.restore-<token>.0123456789ab.tmp". The last entry lies one level down, in the
  // product folder's research directory.
  const fs::path leftovers[] = {
      restore_staged_path(records() / "wheel_A.json", other),
      records() / ("." + restore_staged_path(records() / "wheel_B.json", other).filename().string() +
                   ".0123456789ab.tmp"),
      records() / ("." + restore_journal_path(records(), other).filename().string() + ".a1b2c3d4e5f6.tmp"),
      restore_staged_path(product() / "settings.json", other),
      restore_staged_path(product() / "research" / "ledger.json", other) ,
  };
  for (const auto& path : leftovers) write_file(path, "left");
  write_file(restore_staged_path(records() / "imports", other) / "x.csv", "a staged folder");
  // Near misses that must survive: "short" is not a 32-digit token, .notes has no restore form at
  // all, and the last is a temporary of settings.json itself rather than of a staged copy or a
  // journal.
  const fs::path kept[] = {records() / ".wheel_A.json.restore-short", records() / ".notes",
                           product() / ".settings.json.0123456789ab.tmp"};
  for (const auto& path : kept) write_file(path, "kept");
  // False although files are deleted: the sweep does not count as a recovery, and it records no
  // issue either.
  EXPECT_FALSE(recover());
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(restore_staged_path(records() / "imports", other)));
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(recovery_issues(env()).empty());
}

TEST(RestoreJournalText, IsOneSortedAsciiLine) {
  RestoreJournal journal;
  journal.token = "t";
  journal.pre_restore_backup = std::nullopt;
  journal.started_at = "2026-10-05T14:30:15+00:00";
  journal.parents = {"/d"};
  journal.destinations = {"/d/wheel_É.json", "/d/x"};
  journal.phase = "holding";
  EXPECT_EQ(restore_journal_text(journal),
            R"({"destinations": ["/d/wheel_\u00c9.json", "/d/x"], "parents": ["/d"], )"
            R"("phase": "holding", "pre_restore_backup": null, "started_at": )"
            R"("2026-10-05T14:30:15+00:00", "token": "t"})");
  const std::string token = new_restore_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, new_restore_token());
  // Staged copy, holding folder and journal all sit in the folder they serve, under names that
  // start with a dot and carry the token.
  EXPECT_EQ(restore_staged_path("/d/wheel_A.json", "t"), fs::path("/d/.wheel_A.json.restore-t"));
  EXPECT_EQ(restore_holding_folder("/d", "t"), fs::path("/d/.restore-previous-t"));
  EXPECT_EQ(restore_journal_path("/d", "t"), fs::path("/d/.restore-journal-t.json"));
}

}  // namespace
}  // namespace marrowkit::storage
