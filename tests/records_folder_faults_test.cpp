// The local service and the wheel command line against real faults of the
// file system: a records folder remounted read-only, one its user cannot
// write (a child dropped to nobody), a full disk (a small tmpfs), links
// planted where the program keeps its own files, and a record that parses
// but cannot be used. Tests that need a mount skip where it is refused.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include <unistd.h>

#include "marrowkit/core/text.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/process.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/api_client.h"
#include "tests/support/faulting_fs.h"
#include "tests/support/memory_log_sink.h"
#include "tests/support/mounts.h"
#include "tests/support/service_process.h"

namespace marrowkit::testing {
namespace {

using storage::DISK_FULL_MESSAGE;
using storage::READ_ONLY_FOLDER_MESSAGE;
using storage::UNWRITABLE_FOLDER_MESSAGE;

// These bodies are accepted on a healthy folder, so a refusal in these tests comes from the folder
// and not from the request.
const std::string SHARES = R"({"ticker":"AAPL","shares":100,"basis":150})";
const std::string TRADE =
    R"({"ticker":"msft","strategy":"swing","side":"long_stock","instrument":"stock","quantity":10,"open_price":400})";

// The expiry is counted from today, twenty days ahead, so the put does not run out as the calendar
// moves on.
std::string put_body(const std::string& ticker) {
  return R"({"ticker":")" + ticker + R"(","option_type":"put","strike":10,"premium":1.00,"contracts":1,"expiry":")" +
         day_from_today(20) + "\"}";
}

// Errors arrive in two shapes: an "error" object with a message, read here, and a top-level
// "detail" text, read by the next function. Each reader gives an empty string for the other shape,
// so a test also fails when the right sentence comes in the wrong shape.
std::string envelope_message(const ApiReply& reply) {
  if (!reply.body.is_object() || !reply.body.as_object().contains("error")) return {};
  return std::string(reply.body.at("error").at("message").as_string());
}

std::string detail(const ApiReply& reply) {
  if (!reply.body.is_object() || !reply.body.as_object().contains("detail")) return {};
  return std::string(reply.body.at("detail").as_string());
}

// Keeps the order of the answer, so comparisons with a list of tickers check the order too.
std::vector<std::string> shown_tickers(const ApiReply& control_room) {
  std::vector<std::string> tickers;
  for (const auto& row : control_room.body.at("wheel_positions").as_array())
    tickers.emplace_back(row.at("ticker").as_string());
  return tickers;
}

using Tickers = std::vector<std::string>;

// The tests reach the same records in two ways, over the service's API and through the
// wheel_manager command line, and expect both to name the same cause.
class RecordsFolderFaultsTest : public LiveApiTest {
 protected:
  // Goes through the API, so the record on disk is one the service wrote itself. Callers give each
  // write a key of its own, so none can be taken for a repeat of an earlier one.
  void seed(const std::string& ticker, const std::string& key) {
    auto own = post_key("/api/portfolio/shares", R"({"ticker":")" + ticker + R"(","shares":100,"basis":150})", key);
    ASSERT_EQ(own.status, 200) << own.text;
  }
  // AAPL becomes wheel_AAPL.json in the records folder.
  fs::path record(const std::string& ticker) const { return data() / ("wheel_" + ticker + ".json"); }
};

TEST_F(RecordsFolderFaultsTest, AReadOnlyFolderIsReadShownAndRefusesEveryWriteWithItsCause) {
  // 4 << 20 is 4 MiB. The mount has to come before the seeding, because it hides whatever the
  // folder held until then.
  ScopedTmpfs disk(data(), 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  seed("AAPL", "ro-1");
  ASSERT_EQ(post_key("/api/trades", TRADE, "ro-2").status, 200);
  // A read-only copy need not carry every lock file; a damaged record in it
  // cannot be isolated, and is left out while the others are shown.
  fs::remove(data() / "..state.lock");
  // A lone brace does not parse. It has to be planted now, while the folder can still be written.
  write_file(record("DMG"), "{");
  const std::string bytes = read_file(record("AAPL"));
  ASSERT_TRUE(disk.remount_read_only());

  EXPECT_EQ(send("GET", "/api/health").status, 200);
  const ApiReply room = send("GET", "/api/control-room");
  ASSERT_EQ(room.status, 200) << room.text;
  // DMG is left out without making the whole answer fail.
  EXPECT_EQ(shown_tickers(room), Tickers{"AAPL"});
  for (const char* path : {"/api/portfolio/AAPL/events", "/api/weekly-review", "/api/income-summary"}) {
    EXPECT_EQ(send("GET", path).status, 200) << path;
  }
  const ApiReply trades = send("GET", "/api/trades");
  ASSERT_EQ(trades.status, 200) << trades.text;
  EXPECT_EQ(trades.body.at("trades").as_array().size(), 1u);

  // One write for each kind of record: shares, options and trades. The path is part of the key, so
  // the three keys differ.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/portfolio/shares", SHARES}, {"/api/portfolio/options", put_body("AAPL")}, {"/api/trades", TRADE}}) {
    const ApiReply write = post_key(path, body, "ro-write" + path);
    EXPECT_EQ(write.status, 409) << path << " " << write.text;
    EXPECT_EQ(envelope_message(write), READ_ONLY_FOLDER_MESSAGE) << path;
  }
  // Compared byte for byte: a refused write changes nothing, and the damaged record is still in
  // its place.
  EXPECT_EQ(read_file(record("AAPL")), bytes);
  EXPECT_EQ(read_file(record("DMG")), "{");

  // Reading from the command line succeeds on the same folder, and only the write after it fails.
  const auto status = run_program("wheel_manager", {"status"});
  EXPECT_EQ(status.exit_code, 0) << status.stderr_text;
  EXPECT_NE(status.stdout_text.find("\"AAPL\""), std::string::npos) << status.stdout_text;
  const auto own = run_program("wheel_manager", {"own", "AAPL", "--shares", "1", "--basis", "1"});
  EXPECT_EQ(own.exit_code, 1);
  // The whole of stderr is compared, so the sentence must stand alone there, after the program's
  // name and before one line break.
  EXPECT_EQ(own.stderr_text, "wheel_manager: " + std::string(READ_ONLY_FOLDER_MESSAGE) + "\n") << own.stdout_text;
}

// A plan goes stale when its position changes after it was made. Here the change is made while the
// folder is writable, but the staleness is first seen when nothing can be stored.
TEST_F(RecordsFolderFaultsTest, PlansFoundStaleInAReadOnlyFolderAreListedAsStaleWithoutAWrite) {
  ScopedTmpfs disk(data(), 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  ASSERT_EQ(post_key("/api/portfolio/options", put_body("ACME"), "stale-1").status, 200);
  // The plan names its ticker in lower case and still belongs to the ACME position opened above.
  const ApiReply plan = post_key("/api/decisions",
                                 R"({"ticker":"acme","scenario_inputs":{"current_option_closing_debit":0.10,"underlying_price":null},)"
                                 R"("selected_plan":"close","rationale":"Take )"
                                 R"(most of the credit early","planned_action_date":")" + day_from_today(7) + "\"}",
                                 "stale-2");
  ASSERT_EQ(plan.status, 200) << plan.text;
  // The position changes where no listing follows (the command line).
  ASSERT_EQ(run_program("wheel_manager", {"own", "ACME", "--shares", "100", "--basis", "10"}).exit_code, 0);
  // Taken after the position changed and before the remount, so it is the state the listings below
  // start from.
  const std::string store = read_file(data() / "decision_desk.json");
  ASSERT_TRUE(disk.remount_read_only());
  for (const char* path : {"/api/decisions", "/api/control-room"}) {
    const ApiReply listed = send("GET", path);
    EXPECT_EQ(listed.status, 200) << path << " " << listed.text;
  }
  const ApiReply listed = send("GET", "/api/decisions");
  ASSERT_EQ(listed.body.at("decisions").as_array().size(), 1u) << listed.text;
  // The answer says stale while the file, compared next, stays as it was, so the status is worked
  // out for the answer and not read back from the store.
  EXPECT_EQ(listed.body.at("decisions").as_array()[0].at("status"), Json("stale"));
  EXPECT_EQ(read_file(data() / "decision_desk.json"), store);
}

// A disk gone read-only holds both folders: the export the user downloads
// still comes whole, though no copy can be kept under exports/.
TEST_F(RecordsFolderFaultsTest, ADiskGoneReadOnlyUnderBothFoldersStillExportsTheRecords) {
  ScopedTmpfs records(data(), 4 << 20);
  if (!records.mounted()) GTEST_SKIP() << records.refusal();
  // The second mount covers the product folder, where exports/ would be made. Both stay writable
  // until the record is seeded.
  ScopedTmpfs products(product(), 4 << 20);
  if (!products.mounted()) GTEST_SKIP() << products.refusal();
  seed("AAPL", "export-1");
  ASSERT_TRUE(records.remount_read_only());
  ASSERT_TRUE(products.remount_read_only());

  const ApiReply exported = send("GET", "/api/backups/export");
  ASSERT_EQ(exported.status, 200) << exported.text;
  EXPECT_EQ(exported.header("content-type"), "application/zip");
  // PK are the first two bytes of a zip archive, so an error text sent with status 200 would be
  // caught here.
  EXPECT_TRUE(exported.text.starts_with("PK")) << exported.text.substr(0, 200);
  // Member names stand uncompressed in the archive's directory.
  EXPECT_NE(exported.text.find("data/wheel_AAPL.json"), std::string::npos);
  EXPECT_NE(exported.text.find("manifest.json"), std::string::npos);
  // The folder is not even created, so the archive in the answer is the only copy.
  EXPECT_FALSE(fs::exists(product() / "exports"));
}

TEST_F(RecordsFolderFaultsTest, ARestoreOntoAReadOnlyRecordsFolderSaysSoAndChangesNothing) {
  ScopedTmpfs disk(data(), 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  seed("AAPL", "restore-1");
  // The archive is taken while only AAPL exists. MSFT is added afterwards, so records and archive
  // differ and a restore that went through could be noticed.
  const ApiReply exported = send("GET", "/api/backups/export");
  ASSERT_EQ(exported.status, 200) << exported.text;
  seed("MSFT", "restore-2");
  const std::string bytes = read_file(record("MSFT"));
  ASSERT_TRUE(disk.remount_read_only());

  // Sent with its headers written out, because the body is the zip archive itself and not JSON.
  const ApiReply restored = send("POST", "/api/backups/restore", exported.text,
                                 {{"Content-Type", "application/zip"}, {"Idempotency-Key", "restore-3"}});
  // A restore answers 422 where the other writes to a read-only folder answer 409; the sentence is
  // the same.
  EXPECT_EQ(restored.status, 422) << restored.text;
  EXPECT_EQ(envelope_message(restored), READ_ONLY_FOLDER_MESSAGE);
  EXPECT_EQ(read_file(record("MSFT")), bytes);
  EXPECT_EQ(shown_tickers(send("GET", "/api/control-room")), (Tickers{"AAPL", "MSFT"}));
}

TEST_F(RecordsFolderFaultsTest, AFolderItsUserCannotWriteIsReadAndRefusesWritesWithItsCause) {
  // Root is not held back by permission bits, so the command has to run as another user, and only
  // root can hand over the files and switch to that user.
  if (::geteuid() != 0) GTEST_SKIP() << "dropping a child to nobody needs root";
  seed("AAPL", "perm-1");
  // The records belong to nobody, in a folder nobody may read but not
  // write; the lock files were never made (a copy of the records).
  for (const auto& name : list_dir(data())) {
    if (name.ends_with(".lock")) fs::remove(data() / name);
  }
  const std::string bytes = read_file(record("AAPL"));
  // 65534 is the usual number of the user and group nobody.
  const auto give_to_nobody = [](const fs::path& path) { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path; };
  // The iterator visits everything below the sandbox root but not the root itself, which keeps its
  // owner.
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) give_to_nobody(entry.path());
  // Execute without read lets nobody pass through the root to the folders below but not list it.
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  // nobody owns this folder by now, so the owner bits are the ones that count: it can be listed
  // and entered, but no file can be made in it.
  fs::permissions(data(), fs::perms::owner_read | fs::perms::owner_exec);
  const auto as_nobody = [&](std::vector<std::string> args) {
    platform::ProcessRequest request;
    // The order matters: setpriv changes user and group and drops the extra groups, env then sets
    // the folder variables, and the program with its own arguments comes last.
    request.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env"};
    for (const auto& [variable, value] : folder_variables()) request.argv.push_back(variable + "=" + value);
    request.argv.push_back((bin_dir() / "wheel_manager").string());
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.timeout = std::chrono::seconds(60);
    return platform::SystemProcessRunner().run(request);
  };
  const auto status = as_nobody({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.stdout_text << status.stderr_text;
  EXPECT_NE(status.stdout_text.find("\"AAPL\""), std::string::npos) << status.stdout_text;
  const auto own = as_nobody({"own", "AAPL", "--shares", "1", "--basis", "1"});
  EXPECT_EQ(own.exit_code, 1);
  // A different sentence from the one for a read-only mount: here the folder's permissions are the
  // cause, not the file system.
  EXPECT_EQ(own.stderr_text, "wheel_manager: " + std::string(UNWRITABLE_FOLDER_MESSAGE) + "\n") << own.stdout_text;
  EXPECT_EQ(read_file(record("AAPL")), bytes);
  fs::permissions(data(), fs::perms::owner_all);
}

TEST_F(RecordsFolderFaultsTest, AFullDiskRefusesTheWriteWithItsCauseAndKeepsTheRecords) {
  // One MiB is enough for the records and is filled quickly, by at most 256 chunks of 4096 bytes.
  ScopedTmpfs disk(data(), 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  seed("AAPL", "full-1");
  const std::string bytes = read_file(record("AAPL"));
  {
    // Everything left is taken.
    std::FILE* filler = std::fopen((data() / "filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    const std::string chunk(4096, 'x');
    // fwrite alone may only fill a buffer in memory. Flushing after each chunk sends it to the
    // disk, so the loop ends when the disk is really full.
    while (std::fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size() && std::fflush(filler) == 0) {
    }
    // The file is closed but not removed, so the space stays taken for the writes below.
    std::fclose(filler);
  }
  // AAPL has a record to replace and MSFT has none yet, so both changing and creating a record
  // meet the full disk.
  for (const auto& [ticker, key] : std::vector<std::pair<std::string, std::string>>{{"AAPL", "full-2"}, {"MSFT", "full-3"}}) {
    const ApiReply write = post_key("/api/portfolio/shares", R"({"ticker":")" + ticker + R"(","shares":1,"basis":1})", key);
    EXPECT_EQ(write.status, 500) << write.text;
    EXPECT_EQ(envelope_message(write), DISK_FULL_MESSAGE);
  }
  EXPECT_EQ(read_file(record("AAPL")), bytes);
  EXPECT_FALSE(fs::exists(record("MSFT")));
  // A write that fails halfway must not leave its temporary file behind, where it would go on
  // taking space.
  EXPECT_TRUE(temporaries_in(data()).empty());
  const ApiReply room = send("GET", "/api/control-room");
  EXPECT_EQ(room.status, 200) << room.text;
}

// Where no mount can be made: the same answer from a file system whose
// writes meet a full disk.
class FullDiskWrites : public platform::FileSystem {
 public:
  // Only the writing of bytes is replaced, and every other operation stays that of the base class.
  // The exception carries ENOSPC, the error a real full disk gives, so the service has to
  // recognise the cause from the code.
  void write_all(int, std::string_view, const std::filesystem::path& path) override {
    throw std::system_error(ENOSPC, std::generic_category(), "write " + path.string());
  }
};

TEST_F(RecordsFolderFaultsTest, WritesThatMeetAFullDiskAreAnsweredWithItsCauseWithoutAMount) {
  seed("AAPL", "seam-1");
  const std::string bytes = read_file(record("AAPL"));
  FullDiskWrites full;
  // Swapped in after the seeding and for one request only. The real file system is put back before
  // the checks, because the environment holds a plain pointer and this object ends with the test.
  wiring().env.fs = &full;
  const ApiReply write = post_key("/api/portfolio/shares", SHARES, "seam-2");
  wiring().env.fs = &platform::system_file_system();
  EXPECT_EQ(write.status, 500) << write.text;
  EXPECT_EQ(envelope_message(write), DISK_FULL_MESSAGE);
  EXPECT_EQ(read_file(record("AAPL")), bytes);
  EXPECT_TRUE(temporaries_in(data()).empty());
}

TEST_F(RecordsFolderFaultsTest, ALinkedLockFileOrQuarantineRefusesItsRecordAndTheOthersAreAnswered) {
  auto sink = std::make_shared<platform::MemorySink>();
  platform::ScopedLogSink logged(sink);
  // The links lead to this second folder, outside the records, so whatever is read or written
  // through them would show up there.
  TempDir outside;
  seed("AAPL", "link-1");
  seed("MSFT", "link-2");
  // The lock's name is a dot, the record's file name and .lock. The real lock is removed first,
  // since a link cannot be created under a name that is taken.
  const fs::path lock = data() / ".wheel_AAPL.json.lock";
  fs::remove(lock);
  write_file(outside / "target", "");
  fs::create_symlink(outside / "target", lock);
  // Taken from the exception type itself, so the test follows its wording.
  const std::string sentence = platform::LinkedEntryError(lock).what();

  // Reading is refused as well as writing, and the sentence comes as "detail", not in the error
  // envelope.
  for (const ApiReply& reply : {send("GET", "/api/portfolio/AAPL/events"), post_key("/api/portfolio/shares", SHARES, "link-3")}) {
    EXPECT_EQ(reply.status, 409) << reply.text;
    EXPECT_EQ(detail(reply), sentence);
  }
  const ApiReply room = send("GET", "/api/control-room");
  ASSERT_EQ(room.status, 200) << room.text;
  EXPECT_EQ(shown_tickers(room), Tickers{"MSFT"});
  EXPECT_EQ(post_key("/api/portfolio/shares", R"({"ticker":"MSFT","shares":1,"basis":1})", "link-4").status, 200);
  // Still empty, so nothing was written through the link.
  EXPECT_EQ(read_file(outside / "target"), "");
  const auto issues = issues_with(storage::LINKED_ENTRY_CODE);
  // Both requests above were refused for the same lock, yet it is reported as one issue.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].record, ".wheel_AAPL.json.lock");
  EXPECT_EQ(issues[0].message, sentence);

  // A quarantine folder that is a link: the damaged journal stays where it
  // is, and the wheel records are answered.
  fs::remove(lock);
  // The link leads to a real folder, so a move into quarantine could succeed and carry the journal
  // out of the records.
  fs::create_directory_symlink(outside.path(), data() / "quarantine");
  write_file(data() / "journal.json", "{");
  const ApiReply trades = send("GET", "/api/trades");
  EXPECT_EQ(trades.status, 409) << trades.text;
  EXPECT_EQ(detail(trades), platform::LinkedEntryError(data() / "quarantine").what());
  EXPECT_EQ(read_file(data() / "journal.json"), "{");
  EXPECT_EQ(send("GET", "/api/portfolio/AAPL/events").status, 200);
  // Only the target from before is there: the damaged journal was not moved through the link.
  EXPECT_EQ(list_dir(outside.path()), std::vector<std::string>{"target"});
  // One issue for the lock and one for the quarantine folder.
  EXPECT_EQ(issues_with(storage::LINKED_ENTRY_CODE).size(), 2u);

  // The log says what happened and never where.
  EXPECT_GE(sink->count_containing("event=linked_entry_refused type=LinkedEntryError"), 2u);
  // Every path inside the sandbox begins with this root, so one search covers them all.
  EXPECT_EQ(sink->count_containing(root_.path().string()), 0u);
}

TEST_F(RecordsFolderFaultsTest, ARecordOrJournalThatIsALinkIsIsolatedAsTheLinkNeverReadThroughIt) {
  TempDir outside;
  seed("AAPL", "rl-1");
  seed("MSFT", "rl-2");
  // The link leads to the intact record the service wrote itself, so being a link is the only
  // reason to isolate it.
  fs::rename(record("MSFT"), outside / "msft.json");
  fs::create_symlink(outside / "msft.json", record("MSFT"));
  const std::string msft = read_file(outside / "msft.json");
  // A readable journal without records, for the same reason: its content gives no cause for
  // refusal.
  const std::string journal = R"({"migrations": [], "records": [], "schema_version": 2})";
  write_file(outside / "journal.json", journal);
  fs::create_symlink(outside / "journal.json", data() / "journal.json");

  const ApiReply room = send("GET", "/api/control-room");
  ASSERT_EQ(room.status, 200) << room.text;
  EXPECT_EQ(shown_tickers(room), Tickers{"AAPL"});
  const ApiReply trades = send("GET", "/api/trades");
  ASSERT_EQ(trades.status, 200) << trades.text;
  for (const std::string name : {"wheel_MSFT.json", "journal.json"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(platform::entry_exists(data() / name));
    std::size_t isolated_links = 0;
    for (const auto& entry : list_dir(data() / "quarantine")) {
      // The entry in quarantine must itself still be a link. A plain file there would mean that
      // the target had been read and copied.
      if (entry.ends_with("-" + name + ".corrupt") && fs::is_symlink(data() / "quarantine" / entry)) ++isolated_links;
    }
    EXPECT_EQ(isolated_links, 1u);
    bool named = false;
    // The issue has the code of a damaged file but a sentence of its own, with the file name
    // filled in. named stays false when no issue is about this file.
    for (const auto& issue : issues_with(storage::CORRUPT_JSON_CODE)) {
      if (issue.record == name) named = issue.message == core::replace_placeholder(storage::LINKED_STORE_MESSAGE, "{name}", name);
    }
    EXPECT_TRUE(named);
  }
  // The next write starts a plain file; what the links pointed to is untouched.
  EXPECT_EQ(post_key("/api/portfolio/shares", R"({"ticker":"MSFT","shares":1,"basis":1})", "rl-3").status, 200);
  EXPECT_EQ(post_key("/api/trades", TRADE, "rl-4").status, 200);
  // The new record replaces nothing outside: it is a file of its own, and both targets below still
  // hold their old bytes.
  EXPECT_FALSE(fs::is_symlink(record("MSFT")));
  EXPECT_EQ(read_file(outside / "msft.json"), msft);
  EXPECT_EQ(read_file(outside / "journal.json"), journal);
}

TEST_F(RecordsFolderFaultsTest, ARecordThatParsesButCannotBeUsedRefusesWritesWithItsSentence) {
  // The JSON is well formed, but share_lots holds a text where lots are expected. Unlike a file
  // that does not parse, it stays in its place.
  const std::string bad = R"({"schema_version": 3, "share_lots": "none", "ticker": "BAD"})";
  write_file(record("BAD"), bad);
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/portfolio/shares", R"({"ticker":"BAD","shares":1,"basis":1})"},
           {"/api/portfolio/options", put_body("BAD")}}) {
    const ApiReply write = post_key(path, body, "bad" + path);
    EXPECT_EQ(write.status, 409) << path << " " << write.text;
    EXPECT_EQ(detail(write), wheel::record_not_loaded_message("BAD")) << path;
  }
  EXPECT_EQ(read_file(record("BAD")), bad);
  const auto issues = issues_with(wheel::UNREADABLE_RECORD_CODE);
  // Two refused writes on the same record give one issue.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].message, wheel::unreadable_record_message("wheel_BAD.json", wheel::UNUSABLE_VALUE_REASON));
  // The reason must be the unusable value. Calling the file malformed would be wrong, since it
  // parses.
  EXPECT_EQ(issues[0].message.find("Malformed"), std::string::npos);
}

// Starts from the plain sandbox, so the test itself chooses when the service starts: after the
// folder has become read-only.
class ReadOnlyStartTest : public SandboxTest {};

TEST_F(ReadOnlyStartTest, TheServiceStartsOnAReadOnlyRecordsFolderAndShowsItsRecords) {
  ScopedTmpfs disk(data(), 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  // The record is made from the command line, as no service is running yet.
  ASSERT_EQ(run_program("wheel_manager", {"own", "AAPL", "--shares", "100", "--basis", "150"}).exit_code, 0);
  ASSERT_TRUE(disk.remount_read_only());
  // A separate process, pointed at the sandbox by the folder variables, so the whole start is
  // tested on a folder that refuses writes from the first moment.
  ServiceProcess service(root_.path(), setting(folder_variables()));
  EXPECT_EQ(service.send("GET", "/api/health").status, 200);
  const RawResponse room = service.send("GET", "/api/control-room");
  EXPECT_EQ(room.status, 200) << room.body;
  EXPECT_NE(room.body.find("\"AAPL\""), std::string::npos);
  // The service must also end normally, with exit code 0, though it could write nothing to the
  // records folder.
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace marrowkit::testing
