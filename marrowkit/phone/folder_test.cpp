/*
 * Runs the folder transport in a sandboxed home folder with a clock set by hand and an in-memory
 * keystore, while a PhoneClient plays the phone's side of pairing and reading. The folder tests
 * act through the public functions, then check return values, the files left in the subfolder and
 * the saved state. Remembered digests and pending pairings belong to the process, not to a test,
 * so the fixture clears them before and after each one. The last test needs no folder: it feeds a
 * hand-made control-room document to phone_snapshot_from to pin down which fields reach a phone
 * and what the digest covers.
 */
#include "marrowkit/phone/folder.h"

#include <gtest/gtest.h>

#include "marrowkit/app/settings.h"
#include "tests/support/phone_client.h"
#include "marrowkit/phone/inbox.h"
#include "marrowkit/phone/link.h"
#include "marrowkit/phone/messages.h"
#include "marrowkit/phone/snapshot.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/memory_keystore.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_log_sink.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::phone {
namespace {

namespace fs = std::filesystem;
using platform::ManualClock;
using platform::SysTime;

class FolderTest : public testing::SandboxTest {
 protected:
  // The clock starts at 1790000000 s, so a first write gets sequence 1790000000000. HOME points
  // into the sandbox, which makes "~" and the suggestions resolve there.
  FolderTest() : clock_(SysTime(std::chrono::seconds(1790000000))), home_(root_.path() / "home"),
                 home_env_("HOME", home_.string()) {
    // The one cloud folder that exists at the start, so a plain test sees exactly one suggestion.
    fs::create_directories(home_ / "Dropbox");
    forget_pending();
    forget_written();
    switch_link(true);
  }
  ~FolderTest() override {
    forget_pending();
    forget_written();
  }

  void switch_link(bool on) const {
    app::SettingsUpdate update;
    update.features = JsonObject{{"mobile_link", on}};
    (void)app::update_settings(update, env());
  }

  // Pairs a phone; `on_paired` is what the pairing calls afterwards.
  PhoneClient pair(const std::string& name = "Phone", const PairingListener& on_paired = {}) {
    // Plays both sides in order: the desk's QR text gives the phone its request, the desk
    // completes the pairing, and the phone checks the confirmation it gets back.
    PhoneClient phone(name);
    const PairRequest r =
        *phone.begin_pairing(start_pairing([] { return std::optional<std::string>("10.0.0.2"); }, env_).qr);
    const PairingResult result = complete_pairing(*store_, r.pairing_id, r.public_key, r.proof, r.name, on_paired, env_);
    EXPECT_TRUE(phone.finish_pairing(result.device_id, result.confirmation));
    return phone;
  }

  fs::path subfolder() const { return home_ / "Dropbox" / std::string(SUBFOLDER); }
  std::vector<std::string> files() const { return testing::list_dir(subfolder()); }

  // A change of the desk: one more entry in the inbox.
  void change_desk(int i) {
    // Adding 10 keeps the number at two digits for i from 0 to 89, so the ids have equal length
    // and differ from one another.
    JsonObject entry{{"id", "n00000000000000" + std::to_string(10 + i)}, {"createdAt", "2026-09-21T10:00:00Z"},
                     {"eventType", "buy_shares"}, {"ticker", "AAPL"}, {"date", "2026-09-21"}, {"quantity", "1"},
                     {"price", "1"}, {"fees", "0"}, {"optionType", nullptr}, {"strike", nullptr},
                     {"expiry", nullptr}, {"note", ""}};
    const platform::Date day{std::chrono::year(2026), std::chrono::month(9), std::chrono::day(21)};
    // Makes sure the entry was taken in; otherwise the desk would be unchanged and a later
    // unforced write would rightly return 0.
    ASSERT_EQ(receive(JsonArray{entry}, "p0123456789abcdef", "Pat", day, clock_.now(), env_).received.size(), 1u);
  }

  // The order of these members matters: env_ keeps the address of clock_, home_env_ reads home_,
  // and store_ is built on keystore_.
  ManualClock clock_;
  platform::Env env_ = in_sandbox({.clock = &clock_});
  fs::path home_;
  testing::ScopedEnv home_env_;
  std::shared_ptr<testing::MemorySecrets> keystore_ = std::make_shared<testing::MemorySecrets>();
  std::unique_ptr<app::CredentialStore> store_ = testing::memory_credential_store(keystore_);
};

TEST_F(FolderTest, ChoosingAFolderChecksThePathAndMakesTheSubfolder) {
  // Gives the refusal message, or "accepted", so that each case below is a single comparison.
  const auto refusal = [&](std::string_view raw) {
    try {
      (void)set_folder(raw, env_);
    } catch (const FinancialValidationError& error) {
      EXPECT_EQ(error.field(), "path");
      return error.message();
    }
    return std::string("accepted");
  };
  testing::write_file(home_ / "a-file", "x");
  fs::create_directories(home_ / "Blocked");
  // A plain file where the subfolder has to go: the chosen folder itself is fine, but the
  // subfolder cannot be made.
  testing::write_file(home_ / "Blocked" / std::string(SUBFOLDER), "in the way");
  EXPECT_EQ(refusal(""), FOLDER_PATH_MESSAGE);
  EXPECT_EQ(refusal("   "), FOLDER_PATH_MESSAGE);
  // The slash and 1024 letters make 1025 characters, one above the limit.
  EXPECT_EQ(refusal("/" + std::string(1024, 'a')), FOLDER_PATH_MESSAGE);
  // The explicit length of 6 carries the NUL into the string; without it the literal would end at
  // "/tmp".
  EXPECT_EQ(refusal(std::string("/tmp\0x", 6)), FOLDER_PATH_MESSAGE);
  // A folder of this name does exist under home, but a relative path is refused rather than looked
  // up there.
  EXPECT_EQ(refusal("Dropbox"), FOLDER_ABSOLUTE_MESSAGE);
  EXPECT_EQ(refusal((home_ / "Nowhere").string()), FOLDER_MISSING_MESSAGE);
  EXPECT_EQ(refusal((home_ / "a-file").string()), FOLDER_MISSING_MESSAGE);
  EXPECT_EQ(refusal((home_ / "Blocked").string()), FOLDER_UNWRITABLE_MESSAGE);
  // None of the refusals above may have saved a choice.
  EXPECT_FALSE(fs::exists(folder_state_path(env())));

  // Covers trimming, "~" and link resolution at once. The expected value is made canonical too,
  // since the sandbox path may itself run through a link.
  EXPECT_EQ(set_folder("  ~/Dropbox  ", env_), fs::canonical(home_ / "Dropbox").string());
  EXPECT_TRUE(fs::is_directory(subfolder()));
  const Json state = status(env_);
  EXPECT_EQ(state.at("folder"), Json(fs::canonical(home_ / "Dropbox").string()));
  // Choosing a folder writes no snapshot yet.
  EXPECT_TRUE(state.at("last_written_at").is_null());
  ASSERT_EQ(state.at("suggestions").as_array().size(), 1u);
  EXPECT_EQ(state.at("suggestions").at(0).at("label"), Json("Dropbox"));
}

TEST_F(FolderTest, SuggestionsFollowTheCandidateOrderWithWildcardsSorted) {
  // Created in an order unlike the expected one, so neither creation nor listing order can make
  // the test pass by chance.
  for (const char* path : {"Library/CloudStorage/GoogleDrive-b@x/My Drive", "Library/CloudStorage/GoogleDrive-a@x/My Drive",
                           "OneDrive", "iCloudDrive"})
    fs::create_directories(home_ / path);
  const JsonArray found = suggestions(home_, *env_.fs);
  std::vector<std::string> labels, paths;
  for (const Json& s : found) {
    labels.emplace_back(s.at("label").as_string());
    paths.emplace_back(s.at("path").as_string());
  }
  // Dropbox comes from the fixture. The two Google Drive entries stem from a single wildcard
  // candidate.
  EXPECT_EQ(labels, (std::vector<std::string>{"iCloud Drive", "Google Drive", "Google Drive", "Dropbox", "OneDrive"}));
  // Index 0 is iCloud Drive; of the two accounts, "a@x" must come first although "b@x" was created
  // first.
  EXPECT_NE(paths[1].find("GoogleDrive-a@x"), std::string::npos);
}

// Meets the conditions one by one, so each 0 has the single cause its message names.
TEST_F(FolderTest, WritesOnlyWhenSwitchedOnChosenPairedAndChanged) {
  EXPECT_EQ(write_snapshots(*store_, false, env_), 0) << "no folder";
  (void)set_folder((home_ / "Dropbox").string(), env_);
  EXPECT_EQ(write_snapshots(*store_, false, env_), 0) << "no phone";
  PhoneClient phone = pair();
  switch_link(false);
  // Forcing skips the comparison of digests, not the switch.
  EXPECT_EQ(write_snapshots(*store_, true, env_), 0) << "switched off";
  switch_link(true);
  EXPECT_EQ(write_snapshots(*store_, false, env_), 1);
  EXPECT_EQ(write_snapshots(*store_, false, env_), 0) << "unchanged";
  EXPECT_EQ(write_snapshots(*store_, true, env_), 1) << "forced";
  (void)set_folder((home_ / "Dropbox").string(), env_);
  // The same path again, with the desk unchanged: the write goes through because set_folder forgot
  // the digests.
  EXPECT_EQ(write_snapshots(*store_, false, env_), 1) << "chosen again";

  const std::optional<FolderReading> reading = phone.read_folder(subfolder());
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->snapshot.at("schema"), Json("quillmarrow.mobile.v1"));
  const std::string newest = phone.device_id() + "-" + std::to_string(reading->sequence) + ".kvelt";
  const std::string text = testing::read_file(subfolder() / newest);
  EXPECT_EQ(text.find("quillmarrow.mobile"), std::string::npos) << "only sealed content reaches the folder";
  // The clock has not moved since the last write, so its present reading is the time that was
  // saved.
  EXPECT_EQ(status(env_).at("last_written_at"), Json(platform::format_audit_timestamp(clock_.now())));
}

TEST_F(FolderTest, SequencesRiseAndThreeFilesPerPhoneAreKeptByNumber) {
  (void)set_folder((home_ / "Dropbox").string(), env_);
  PhoneClient phone = pair();
  const std::string id = phone.device_id();
  // Older files with short sequences: compared as numbers, not as text.
  for (const char* sequence : {"9", "10", "99"}) testing::write_file(subfolder() / (id + "-" + sequence + ".kvelt"), "{}");
  std::vector<std::uint64_t> sequences;
  for (int i = 0; i < 4; ++i) {
    // The clock now reads 1700000000000 ms, below the saved sequence, so the last two numbers must
    // come from adding one: 1790000000002 and 1790000000003.
    if (i == 2) clock_.set(SysTime(std::chrono::seconds(1700000000)));  // set back
    change_desk(i);
    // Unforced on purpose: the 1 shows that the new inbox entry changed the digest.
    ASSERT_EQ(write_snapshots(*store_, false, env_), 1);
    sequences.push_back(phone.read_folder(subfolder())->sequence);
  }
  for (std::size_t i = 1; i < sequences.size(); ++i) EXPECT_GT(sequences[i], sequences[i - 1]);
  EXPECT_EQ(sequences[0], 1790000000000u);
  EXPECT_EQ(sequences[1], 1790000000001u) << "two writes within the same millisecond";
  std::vector<std::string> expected;
  // Starts at 1: of four writes the last three stay, while the first and the files numbered 9, 10
  // and 99 are gone.
  for (std::size_t i = 1; i < 4; ++i) expected.push_back(id + "-" + std::to_string(sequences[i]) + ".kvelt");
  // The sequences have equal width here, so sorting the names as text also sorts them by number.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(), expected);
}

TEST_F(FolderTest, PhonesWithoutAKeyAreSkippedAndStoppingDeletesOnlySnapshotFiles) {
  (void)set_folder((home_ / "Dropbox").string(), env_);
  PhoneClient kept = pair("kept");
  PhoneClient lost = pair("lost");
  // Takes the key away behind the register's back: the phone stays listed but can no longer be
  // written for.
  keystore_->entries.erase("connector:mobile_link:" + lost.device_id());
  forget_pending();  // the cached keys too
  EXPECT_EQ(write_snapshots(*store_, true, env_), 1);
  ASSERT_EQ(files().size(), 1u);
  // A prefix test: rfind from position 0 returns 0 only when the name begins with the id.
  EXPECT_EQ(files()[0].rfind(kept.device_id(), 0), 0u);

  // Near misses that must survive: a further extension, another extension, an unrelated name, and
  // a device id one character too short.
  const std::vector<std::string> others = {kept.device_id() + "-1.kvelt.txt", kept.device_id() + "-1.json", "notes.txt",
                                           "p0123456789abcde-1.kvelt"};
  for (const std::string& name : others) testing::write_file(subfolder() / name, "mine");
  testing::write_file(subfolder() / "pffffffffffffffff-12.kvelt", "{}");  // a phone no longer paired
  forget_device(kept.device_id(), env_);
  // Just the one snapshot of `kept` went; the four other files and the file of the unpaired phone
  // remain.
  EXPECT_EQ(files().size(), others.size() + 1);
  // forget_device removes files but does not unpair, so the phone gets a file again.
  EXPECT_EQ(write_snapshots(*store_, true, env_), 1);
  clear_folder(env_);
  std::vector<std::string> left = others;
  std::sort(left.begin(), left.end());
  // Clearing also took the file of the phone that is no longer paired, because it deletes for all
  // device ids.
  EXPECT_EQ(files(), left);
  EXPECT_TRUE(status(env_).at("folder").is_null());
  EXPECT_EQ(write_snapshots(*store_, true, env_), 0);
}

TEST_F(FolderTest, APhonePairedAfterTheLastWriteGetsItsFirstFileAtOnce) {
  (void)set_folder((home_ / "Dropbox").string(), env_);
  PhoneClient first = pair("first");
  // Each tick builds a new store on the same keystore, so the thread finds the keys that pair()
  // saved through store_.
  FolderWriter writer([this] { return testing::memory_credential_store(keystore_); }, env_);
  const PairingListener on_paired = writer.pairing_listener();  // taken before the start: read at call time
  writer.start();
  // The 30 s are an upper limit, not a delay; the first tick follows the start directly.
  ASSERT_TRUE(writer.wait_for_ticks(1, std::chrono::seconds(30)));
  EXPECT_TRUE(writer.running());
  ASSERT_EQ(files().size(), 1u);
  // The desk has not changed; the new phone still gets its file now.
  PhoneClient second = pair("second", on_paired);
  // Two ticks counted from the start. The limit is shorter than the 120 s between checks, so a
  // second tick in time shows that the pairing woke the thread.
  ASSERT_TRUE(writer.wait_for_ticks(2, std::chrono::seconds(30)));
  EXPECT_TRUE(second.read_folder(subfolder()).has_value());
  writer.stop();
  EXPECT_FALSE(writer.running());

  // A stopped writer's listener does nothing: the remembered desk stays, so
  // an unforced write still finds it unchanged.
  PhoneClient third = pair("third", on_paired);
  // A 0 shows that the digest is still remembered: had the listener cleared it, this call would
  // have written files.
  EXPECT_EQ(write_snapshots(*store_, false, env_), 0);
  // Nor does the listener of a writer that is gone.
  PairingListener orphan;
  {
    // Destroyed at the end of this block while `orphan` lives on; the listener holds a weak
    // reference and finds nothing to wake.
    FolderWriter gone([this] { return testing::memory_credential_store(keystore_); }, env_);
    gone.start();
    orphan = gone.pairing_listener();
  }
  PhoneClient fourth = pair("fourth", orphan);
  EXPECT_EQ(write_snapshots(*store_, false, env_), 0);
}

TEST_F(FolderTest, AFailedTickIsLoggedAndCountsZero) {
  (void)set_folder((home_ / "Dropbox").string(), env_);
  PhoneClient phone = pair();
  // The saved state still names this path, so the write gets past the early returns and fails
  // while making the subfolder.
  fs::remove_all(home_ / "Dropbox");
  testing::write_file(home_ / "Dropbox", "now a file");
  auto sink = std::make_shared<platform::MemorySink>();
  platform::add_log_sink(sink);
  FolderWriter writer([this] { return testing::memory_credential_store(keystore_); }, env_);
  // Called directly, so the failure happens on the test's thread and needs no waiting; the
  // exception must not come out of tick.
  EXPECT_EQ(writer.tick(), 0);
  // Removed before the check, so the sink is gone whether or not the count matches.
  platform::remove_log_sink(sink.get());
  EXPECT_EQ(sink->count_containing("event=phone_folder_write_failed type="), 1u);
}

TEST_F(FolderTest, AStateFileOfAnotherVersionIsIsolated) {
  const std::string other = "{\"version\": 2, \"folder\": \"/elsewhere\", \"sequence\": 5}\n";
  testing::write_file(folder_state_path(env()), other);
  EXPECT_TRUE(status(env_).at("folder").is_null());
  const auto issues = issues_with(storage::UNSUPPORTED_SCHEMA_CODE);
  ASSERT_EQ(issues.size(), 1u);
  // The quarantined copy holds the original text unchanged, so nothing of the other version is
  // lost.
  EXPECT_EQ(testing::read_file(*issues[0].quarantined_path), other);
  // The right version with wrongly typed fields: each such field reads as unset, and status still
  // answers.
  testing::write_file(folder_state_path(env()), "{\"version\": 1, \"folder\": 7, \"sequence\": -3, \"last_written_at\": 1}\n");
  EXPECT_TRUE(status(env_).at("folder").is_null());
  EXPECT_TRUE(status(env_).at("last_written_at").is_null());
}

TEST(PhoneSnapshot, KeepsOnlyTheListedFieldsAndTheFirstOpenLeg) {
  const Json leg_one = JsonObject{{"id", "opt-1"}, {"type", "put"}, {"strike", 180.0}, {"premium", 1.5},
                                  {"contracts", 1}, {"expiry", "2026-10-16"}, {"multiplier", 100}, {"account_id", "acc"}};
  // The second leg is also given as open_option below, while the list begins with leg one. The
  // phone must get the first of the list, whatever that field says.
  const Json leg_two = JsonObject{{"id", "opt-2"}, {"type", "call"}, {"strike", 200.0}};
  const Json control_room = JsonObject{
      {"decision_inbox", JsonArray{JsonObject{{"rank", 1}, {"ticker", "AAPL"}, {"decision_id", "d-1"}, {"reason", "Expiring"},
                                              {"option_id", "opt-1"}, {"status", "open"}}}},
      {"wheel_positions", JsonArray{JsonObject{{"ticker", "AAPL"}, {"state", "short_put"}, {"shares", 0},
                                               {"record_id", "r-1"}, {"account_id", "acc"},
                                               {"open_options", JsonArray{leg_one, leg_two}}, {"open_option", leg_two}},
                                    JsonObject{{"ticker", "MSFT"}, {"state", "idle"}}}},
      {"metrics", JsonObject{{"x", 1}}},
      {"findings", JsonArray{}},
      {"archived_positions", JsonArray{}}};
  const Json snapshot = phone_snapshot_from(control_room, "USD", JsonArray{JsonObject{{"id", "n1"}, {"state", "waiting"}}},
                                            SysTime(std::chrono::seconds(1790000000)));
  const std::string text = canonical_text(snapshot);
  // Searches the whole serialised text, so a leak at any depth is found. "200" is the strike of
  // the second leg.
  for (const char* leak : {"decision_id", "option_id", "record_id", "account_id", "metrics", "findings", "archived", "opt-1", "opt-2", "200"})
    EXPECT_EQ(text.find(leak), std::string::npos) << leak;
  const JsonObject& object = snapshot.as_object();
  std::vector<std::string> keys;
  for (const auto& item : object) keys.emplace_back(item.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"captures", "currency", "decision_inbox", "generated_at", "schema", "wheel_positions"}));
  // Nine fields although the source entry has six, two of which are dropped: fields the source
  // lacks are sent as null, as primary_action shows.
  EXPECT_EQ(snapshot.at("decision_inbox").at(0).as_object().size(), 9u);
  EXPECT_TRUE(snapshot.at("decision_inbox").at(0).at("primary_action").is_null());
  const Json& aapl = snapshot.at("wheel_positions").at(0);
  EXPECT_EQ(aapl.as_object().size(), 10u);
  // The leg without its id and account_id.
  EXPECT_EQ(aapl.at("open_option"), Json(JsonObject{{"type", "put"}, {"strike", 180.0}, {"premium", 1.5}, {"contracts", 1},
                                                    {"expiry", "2026-10-16"}, {"multiplier", 100}}));
  // A position with no legs still has the field, set to null.
  EXPECT_TRUE(snapshot.at("wheel_positions").at(1).at("open_option").is_null());
  // The digest ignores only the time of building.
  Json later = phone_snapshot_from(control_room, "USD", JsonArray{}, SysTime(std::chrono::seconds(1790000100)));
  // Same content as `later` but built 100 s earlier, so the equal digests show that the time is
  // left out.
  Json same = phone_snapshot_from(control_room, "USD", JsonArray{}, SysTime(std::chrono::seconds(1790000000)));
  EXPECT_EQ(snapshot_digest(later), snapshot_digest(same));
  // `snapshot` differs from `later` in its one capture as well as in time, and the capture must
  // change the digest.
  EXPECT_NE(snapshot_digest(later), snapshot_digest(snapshot));
}

}  // namespace
}  // namespace marrowkit::phone
