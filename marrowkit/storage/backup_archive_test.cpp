/*
 * Exercises the backup archive from both ends: writing one from a records and a product folder,
 * refusing damaged or hostile ones, and swapping a good one in. Archives the library writes are
 * read back by Python's zipfile, and hostile ones are put together byte by byte in raw_zip(), so a
 * mistake shared by writer and reader cannot hide. The fixture fills a sandbox workspace and
 * compares whole trees before and after. FileSystem subclasses handed in through Env fail, pause
 * or alter the disk at a chosen call, which is how rollback, recovery and waiting writers are
 * reached.
 */
#include "marrowkit/storage/backup_archive.h"

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/process.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/restore_gate.h"
#include "marrowkit/storage/restore_journal.h"
#include "marrowkit/storage/versioned_store.h"
#include "tests/support/faulting_fs.h"
#include "tests/support/memory_log_sink.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::storage {
namespace {

using testing::issues_with;
using testing::list_dir;
using testing::read_file;
using testing::write_file;

// --- Reading archives with a reader that did not write them ---------------------

// Python's zipfile: one line "<name> <method>" per member in order, then
// "ok" when every CRC checks.
std::vector<std::string> python_listing(const fs::path& archive) {
  // The command is an argument list, not a shell line, and Python counts its arguments after -c,
  // so sys.argv[1] is the archive path. compress_type prints as a number: a deflated manifest
  // gives the line "manifest.json 8".
  SystemProcessRunner runner;
  ProcessRequest request;
  request.argv = {"/usr/bin/python3", "-c",
                  "import sys, zipfile\n"
                  "z = zipfile.ZipFile(sys.argv[1])\n"
                  "for i in z.infolist(): print(i.filename, i.compress_type)\n"
                  "print('ok' if z.testzip() is None else 'bad')\n",
                  archive.string()};
  ProcessResult result = runner.run(request);
  // EXPECT is used because gtest's ASSERT macros only work in functions returning void. When
  // Python fails, its error text is shown and the lines printed so far are still returned.
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  std::vector<std::string> lines;
  std::string line;
  for (char c : result.stdout_text) {
    // A line is kept once its newline arrives, and text after the last newline would be dropped.
    // Python's print() ends its output with one, so the closing "ok" is kept too.
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  return lines;
}

std::string python_member(const fs::path& archive, std::string_view name) {
  SystemProcessRunner runner;
  ProcessRequest request;
  // Writing to sys.stdout.buffer passes the member's bytes through without text encoding or
  // newline changes, so callers can compare them with the file on disk. ZipFile.read() also checks
  // the CRC, so a damaged member shows up as a non-zero exit code.
  request.argv = {"/usr/bin/python3", "-c",
                  "import sys, zipfile\nsys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))\n",
                  archive.string(), std::string(name)};
  ProcessResult result = runner.run(request);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  return result.stdout_text;
}

// --- Building archives by hand (hostile ones included) ---------------------------

struct RawMember {
  // The defaults let a test spell out only what matters: {"data/x.txt", "x"} is an ordinary
  // deflated member, while {"data/zeros", zeros, 8, 0, 100} is deflated, has no flags and declares
  // 100 bytes whatever its real size. Optionals left empty are worked out in raw_zip().
  RawMember(std::string name_, std::string data_, std::uint16_t method_ = 8, std::uint16_t flags_ = 0,
            std::optional<std::uint32_t> declared_ = {}, std::optional<std::uint32_t> crc_ = {},
            std::optional<std::string> payload_ = {})
      : name(std::move(name_)), data(std::move(data_)), method(method_), flags(flags_), declared(declared_),
        crc(crc_), payload(std::move(payload_)) {}
  std::string name;
  std::string data;                       // the member's real (inflated) bytes
  std::uint16_t method;                   // 8 deflate, 0 store, 12 bzip2 label
  std::uint16_t flags;                    // bit 0: encrypted
  std::optional<std::uint32_t> declared;  // uncompressed size written in the headers
  // When set, written to both headers in place of the CRC computed from `data`.
  std::optional<std::uint32_t> crc;
  std::optional<std::string> payload;     // compressed bytes written as they are
};

// Gives the bare deflate stream that a ZIP member of method 8 holds. The buffer is sized by
// deflateBound() beforehand, so one deflate() call with Z_FINISH can complete and no loop is
// needed.
std::string raw_deflate(std::string_view data) {
  z_stream stream{};
  // Negative window bits ask for a 32 KiB window (2 to the power 15) without the zlib header and
  // trailer; with +15 those extra bytes would make the member unreadable as method 8.
  deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // The buffer was sized for the worst case, so it is cut to the bytes really produced; otherwise
  // the padding would count as payload.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// ZIP numbers are little-endian, so the low byte goes first: 0x0403 is written as 03 04. Bits
// above the lowest 16 are dropped.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// The low half goes first to keep the whole number little-endian: 0x04034b50 becomes 50 4b 03 04,
// the "PK" mark that opens a local header.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Lays out a ZIP as the format asks: local headers, each with its name and payload, then the
// central directory, then the end record. The first two grow side by side in one pass, because a
// central entry repeats its local header's values and adds the offset. Consistency is deliberately
// not checked, so a member can lie about its size, CRC, method or flags.
std::string raw_zip(const std::vector<RawMember>& members) {
  std::string body, central;
  for (const auto& m : members) {
    // A given payload wins over everything; otherwise method 8 deflates the data and any other
    // method writes it as it is. A member marked bzip2 or encrypted is therefore only labelled so,
    // which is enough for a reader that must refuse by the header.
    const std::string payload = m.payload ? *m.payload : (m.method == 8 ? raw_deflate(m.data) : m.data);
    // The ZIP checksum covers the inflated bytes, not the payload. A member with a hand-written
    // payload still carries the CRC of `data`, so it is the payload that is wrong.
    const std::uint32_t crc = m.crc ? *m.crc
                                    : static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()),
                                                                       static_cast<uInt>(m.data.size())));
    const std::uint32_t size = m.declared ? *m.declared : static_cast<std::uint32_t>(m.data.size());
    // Must be taken before the local header is appended, since the central entry has to point at
    // the header's first byte. The first member gets 0; the second gets 30 header bytes plus the
    // first one's name and payload lengths.
    const std::uint32_t offset = static_cast<std::uint32_t>(body.size());
    put32(body, 0x04034b50);
    put16(body, 20);
    put16(body, m.flags);
    put16(body, m.method);
    put16(body, 0);
    // A DOS date packs the year since 1980, the month and the day: 0x21 is 1 << 5 | 1, so month 1,
    // day 1 of 1980. Day and month start at 1, so a plain 0 would be no valid date.
    put16(body, 0x21);
    put32(body, crc);
    // The compressed size stays true even when the declared size lies, so a reader can still find
    // where the payload ends.
    put32(body, static_cast<std::uint32_t>(payload.size()));
    put32(body, size);
    put16(body, static_cast<std::uint32_t>(m.name.size()));
    put16(body, 0);
    body += m.name;
    body += payload;
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, m.flags);
    put16(central, m.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(payload.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(m.name.size()));
    // Four empty two-byte fields: extra length, comment length, disk number and internal
    // attributes. With no extra field or comment, the name ends the central entry.
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += m.name;
  }
  std::string out = body + central;
  // The end record is 22 bytes here, as its comment length is 0. The member count goes in twice,
  // for this disk and for the whole archive, and the directory's offset is body.size() because the
  // directory follows the body directly.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

// The version goes in without quotes, so "2" becomes the JSON number 2, while the product is put
// between quotes. Neither is escaped, so callers pass plain text.
std::string manifest_json(std::string_view product = "quillmarrow", std::string_view version = "1") {
  return "{\"backup_schema_version\": " + std::string(version) + ", \"product\": \"" + std::string(product) + "\"}";
}

RawMember manifest_member(std::string_view product = "quillmarrow", std::string_view version = "1") {
  return RawMember("manifest.json", manifest_json(product, version));
}

// A wheel record that the stand-in check accepts.
std::string wheel_text(std::string_view ticker, int open_options = 0, bool archived = false) {
  std::string legs;
  // The separator goes before every leg but the first: two open options give {"leg": 0}, {"leg":
  // 1}, and zero leaves the list empty.
  for (int i = 0; i < open_options; ++i) legs += std::string(i ? ", " : "") + "{\"leg\": " + std::to_string(i) + "}";
  return "{\"schema_version\": 3, \"ticker\": \"" + std::string(ticker) + "\", \"archived\": " +
         (archived ? "true" : "false") + ", \"open_options\": [" + legs + "]}\n";
}

// The stand-in for the wheel ledger's check: a record holding "broken" fails.
void check_record(const Json& record) {
  // The text thrown here is what the refusal for a damaged record repeats after "in the backup is
  // damaged: ", so the RefusalsInOrderChangeNothing case depends on its exact wording.
  if (record.as_object().contains("broken")) throw InvalidValueError("it cannot be read (MalformedWheelRecord)");
}

// Every file and folder under `root` (lock files left out) with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives the same empty map as an empty folder, so comparing trees cannot tell
  // those two apart.
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    const std::string name = it->path().filename().string();
    // Lock files may appear whenever a store is locked, so counting them would make an unchanged
    // workspace look changed.
    if (name.ends_with(".lock")) continue;
    // Folders get a trailing slash and no bytes, so an empty folder that appears or vanishes
    // changes the map, and a folder never shares a key with a file of the same name.
    if (it->is_directory()) out[relative + "/"] = "";
    else out[relative] = read_file(it->path());
  }
  return out;
}

class BackupArchiveTest : public testing::SandboxTest {
 protected:
  // Staging folders go to a temporary folder of this test's own, so that
  // tests running side by side never see each other's.
  BackupArchiveTest() { fs::create_directories(root_ / "tmp"); }
  fs::path records() const { return data(); }

  // A populated workspace: two positions (one with two open legs, one
  // archived), a journal, a coin, a sample record, lock files, preserved
  // folders, product stores and a research ledger.
  void populate() {
    write_file(records() / "wheel_AAPL.json", wheel_text("AAPL", 2));
    write_file(records() / "wheel_MSFT.json", wheel_text("MSFT", 0, true));
    write_file(records() / "wheel_DEMO.json",
               "{\"schema_version\": 3, \"provenance\": {\"source\": \"sample\"}}\n");
    // One open, one closed and one closed but archived entry: the restore summary counts this as 1
    // open and 1 closed, leaving the archived one out.
    write_file(records() / "journal.json",
               "{\"schema_version\": 1, \"records\": [{\"status\": \"open\"}, {\"status\": \"closed\"}, "
               "{\"status\": \"closed\", \"archived\": true}]}\n");
    write_file(records() / "crypto_BTC.json", "{\"schema_version\": 1, \"quantity\": \"0.5\"}\n");
    write_file(records() / "notes" / "a.txt", "other kind of file");
    write_file(records() / ".hidden", "hidden");
    write_file(records() / ".wheel_AAPL.json.lock", "");
    write_file(records() / "backups" / "files" / "x.bak", "bak");
    write_file(records() / "recovery" / "issues.json", "{\"schema_version\": 1, \"issues\": []}\n");
    write_file(records() / "quarantine" / "q.corrupt", "q");
    write_file(product() / "settings.json", "{\"schema_version\": 1, \"currency\": \"EUR\"}\n");
    write_file(product() / "diagnostics.json", "{\"schema_version\": 1}\n");
    // This text file and the market-data folder below are there to be left out: of the product
    // folder, the archive test expects only the JSON files at its top level and the research
    // ledger.
    write_file(product() / "notes.txt", "not json");
    write_file(product() / "market-data" / "cache.json", "{}");
    write_file(product() / "research" / "ledger.json", research_text());
  }

  static std::string research_text() {
    return "{\"schema_version\": 1, \"sources\": {}, \"theses\": {}, \"catalysts\": {}, \"themes\": {}, "
           "\"mutations\": {}, \"audit\": []}\n";
  }

  fs::path archive_of(const std::vector<RawMember>& members, std::string_view name = "upload.zip") {
    // Callers that give no name share one path, so each call replaces the archive of the call
    // before.
    const fs::path path = root_ / std::string(name);
    write_file(path, raw_zip(members));
    return path;
  }

  RestoreResult restore(const fs::path& archive) { return restore(archive, env()); }
  RestoreResult restore(const fs::path& archive, const Env& env) {
    // check_record() stands in for the ledger's own check, and env is the way a test's FileSystem
    // reaches the restore.
    return restore_backup_archive(archive, records(), product(), check_record, {}, env);
  }

  // The refusal's sentence, with the workspace checked unchanged: the same
  // tree, no pre-restore archive, no staging folder left.
  std::string refusal(const fs::path& archive) {
    const auto before_records = tree(records());
    const auto before_product = tree(product());
    const auto staging_before = staging_folders();
    std::string message;
    // Only BackupRefused is taken as a refusal; any other exception leaves this function and fails
    // the test. A restore that goes through is recorded as a failure and gives an empty message,
    // and the comparisons below still run.
    try {
      restore(archive);
      ADD_FAILURE() << "the restore was not refused";
    } catch (const BackupRefused& refused) {
      message = refused.what();
    }
    EXPECT_EQ(tree(records()), before_records);
    EXPECT_EQ(tree(product()), before_product);
    EXPECT_EQ(staging_folders(), staging_before);
    return message;
  }

  std::vector<std::string> staging_folders() const {
    std::vector<std::string> names;
    for (const auto& name : list_dir(root_ / "tmp"))
      if (name.starts_with("quillmarrow-restore-")) names.push_back(name);
    return names;
  }

  // Member initialisers run after the base class is built, so root_ is ready here, and before the
  // constructor's body, which creates the folder this variable names.
  testing::ScopedEnv tmpdir_{"TMPDIR", (root_ / "tmp").string()};
};

// --- Writing ------------------------------------------------------------------

TEST_F(BackupArchiveTest, ArchiveHoldsTheMembersInOrderReadableByAnotherReader) {
  populate();
  const fs::path archive = create_backup_archive(records(), product(), std::nullopt, env());
  EXPECT_EQ(archive.parent_path(), product() / "exports");
  const std::string name = archive.filename().string();
  EXPECT_TRUE(name.starts_with("quillmarrow-backup-") && name.ends_with("Z.zip")) << name;
  // Compares only the length, since the time differs on every run: 19 characters of prefix, 16 of
  // time stamp and 4 of ".zip" make 39.
  EXPECT_EQ(name.size(), std::string("quillmarrow-backup-20261005T143015Z.zip").size()) << name;

  // Everything deflated (method 8), manifest first, records sorted, the
  // sample, lock files and preserved folders left out; hidden files kept.
  EXPECT_EQ(python_listing(archive),
            (std::vector<std::string>{"manifest.json 8", "data/.hidden 8", "data/crypto_BTC.json 8",
                                      "data/journal.json 8", "data/notes/a.txt 8", "data/wheel_AAPL.json 8",
                                      "data/wheel_MSFT.json 8", "product/diagnostics.json 8",
                                      "product/settings.json 8", "product/research/ledger.json 8", "ok"}));
  // The listing shows names and methods only; these two members are also compared byte for byte,
  // one from each folder.
  EXPECT_EQ(python_member(archive, "data/wheel_AAPL.json"), read_file(records() / "wheel_AAPL.json"));
  EXPECT_EQ(python_member(archive, "product/research/ledger.json"), research_text());
}

// A record too large to read (sparse, 2 GiB): a start-up backup leaves it
// out and names it in its manifest; the archive a restore takes first must
// hold every record, so it is refused with the record's sentence.
TEST_F(BackupArchiveTest, ARecordTooLargeToReadIsLeftOutOrRefusesByTheArchive) {
  populate();
  const fs::path huge = records() / "wheel_HUGE.json";
  write_file(huge, "{");
  // The shift is done in 64 bits because 2 << 30 is 2147483648, one more than a 32-bit int can
  // hold. Growing the file this way need not write its bytes out.
  fs::resize_file(huge, std::uint64_t{2} << 30);

  const auto startup = create_startup_backup(records(), product(), 3, env());
  ASSERT_TRUE(startup);
  const std::vector<std::string> listing = python_listing(*startup);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), "data/wheel_AAPL.json 8"), 1);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), "data/wheel_HUGE.json 8"), 0);
  // The manifest inside the archive is the lasting record of what is missing: the path as it would
  // have been in the archive and a short error code.
  EXPECT_EQ(parse_json_or_throw(python_member(*startup, "manifest.json")).at("unreadable"),
            Json(JsonArray{JsonObject{{"file", "data/wheel_HUGE.json"}, {"error", "too_large"}}}));

  // Giving a target path asks for a complete archive, so one unreadable record throws instead of
  // being listed, and no partial file may stay at the target.
  try {
    create_backup_archive(records(), product(), root_ / "pre-restore.zip", env());
    ADD_FAILURE() << "an archive that must hold every record left one out";
  } catch (const StoreTooLargeError& refused) {
    EXPECT_EQ(std::string(refused.what()), too_large_to_open_message("wheel_HUGE.json", std::uint64_t{2} << 30));
  }
  EXPECT_FALSE(fs::exists(root_ / "pre-restore.zip"));
}

// A record put in place of a link between the listing and the read: the
// archive never reads through the link.
class LinkAfterListing : public platform::FileSystem {
 public:
  LinkAfterListing(fs::path record, fs::path target) : record_(std::move(record)), target_(std::move(target)) {}
  // Asks the real file system first and swaps afterwards, so the caller holds the answer "regular
  // file" while the disk already has a link. Swapping before the question would let the caller see
  // the link at once, which is a different case.
  platform::EntryInfo entry_info(const fs::path& path, bool follow_links) override {
    platform::EntryInfo info = platform::FileSystem::entry_info(path, follow_links);
    if (!swapped_ && path == record_ && info.kind == platform::EntryKind::regular) {
      // Set before the swap and never cleared, so one object swaps once; a later question about
      // the same path sees the link as it is. A test that needs another swap needs a fresh object.
      swapped_ = true;
      fs::remove(record_);
      fs::create_symlink(target_, record_);
    }
    return info;
  }

 private:
  fs::path record_, target_;
  bool swapped_ = false;
};

// Runs the same swap through three ways of writing: the start-up backup leaves the record out and
// goes on, the export also tells its caller what was left out, and the archive that must be
// complete throws.
TEST_F(BackupArchiveTest, ARecordSwappedForALinkIsNeverReadThroughIt) {
  populate();
  const fs::path outside = root_ / "outside.json";
  write_file(outside, "{\"elsewhere\": true}");
  const fs::path record = records() / "wheel_MSFT.json";
  const auto swapped = [&] {
    // Removing a symbolic link removes the link and not what it points to, so `outside` survives.
    // The record is then a regular file again, ready for the new object's single swap.
    fs::remove(record);
    write_file(record, "{}");
    return LinkAfterListing(record, outside);
  };

  auto files = swapped();
  auto sink = std::make_shared<platform::MemorySink>();
  {
    platform::ScopedLogSink scoped(sink);
    const auto startup = create_startup_backup(records(), product(), 3, in_sandbox({.fs = &files}));
    ASSERT_TRUE(startup);
    const std::vector<std::string> listing = python_listing(*startup);
    EXPECT_EQ(std::count(listing.begin(), listing.end(), "data/wheel_MSFT.json 8"), 0);
    EXPECT_EQ(parse_json_or_throw(python_member(*startup, "manifest.json")).at("unreadable"),
              Json(JsonArray{JsonObject{{"file", "data/wheel_MSFT.json"}, {"error", "not_a_file"}}}));
  }
  // The log says why, never which ticker.
  EXPECT_EQ(sink->count_containing("event=startup_backup_left_out error=not_a_file"), 1u);
  // Tickers are part of file names, so the log line may carry the error code but not the name.
  EXPECT_EQ(sink->count_containing("MSFT"), 0u);

  // A record that is a link from the start is named as left out by an export.
  fs::create_symlink(outside, records() / "wheel_LNK.json");
  // Assigning into the same variable replaces its state, swapped_ included; without it the seam
  // would already be used up and the record would not be swapped again.
  files = swapped();
  const BackupArchive exported = export_backup_archive(records(), product(), root_ / "export.zip", in_sandbox({.fs = &files}));
  // Two entries for two different reasons: wheel_LNK.json was a link before the listing,
  // wheel_MSFT.json became one after it. They come in name order, L before M.
  ASSERT_EQ(exported.left_out.size(), 2u);
  EXPECT_EQ(exported.left_out[0].file, "data/wheel_LNK.json");
  EXPECT_EQ(exported.left_out[0].message, not_a_file_left_out_message("wheel_LNK.json"));
  EXPECT_EQ(exported.left_out[1].file, "data/wheel_MSFT.json");
  EXPECT_EQ(parse_json_or_throw(python_member(exported.path, "manifest.json")).at("unreadable").as_array().size(), 2u);
  const std::vector<std::string> listing = python_listing(exported.path);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), "data/wheel_AAPL.json 8"), 1);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), "data/wheel_LNK.json 8"), 0);
  // The link has to go before the last attempt, so that the swapped record is the one entry left
  // that can make it throw.
  fs::remove(records() / "wheel_LNK.json");
  EXPECT_EQ(sink->count_containing("MSFT"), 0u);

  files = swapped();
  EXPECT_THROW(create_backup_archive(records(), product(), root_ / "pre-restore.zip", in_sandbox({.fs = &files})),
               platform::LinkedEntryError);
  EXPECT_FALSE(fs::exists(root_ / "pre-restore.zip"));
  // The target behind the link is neither changed nor removed by any of the three attempts.
  EXPECT_EQ(read_file(outside), "{\"elsewhere\": true}");
}

// A folder that cannot be listed fails the archive: a backup that took it
// for an empty folder would leave its records out without a word.
TEST_F(BackupArchiveTest, AFolderThatCannotBeListedFailsTheArchive) {
  populate();
  for (const fs::path& folder : {records(), records() / "notes", product()}) {
    testing::FailingListing files(folder);
    const fs::path target = root_ / "listing-failed.zip";
    // Both ways of writing must fail. Even the export, which tolerates single unreadable records,
    // may not go on when it cannot know which records exist.
    for (const bool exported : {false, true}) {
      try {
        if (exported) export_backup_archive(records(), product(), target, platform::Env{.fs = &files});
        else create_backup_archive(records(), product(), target, platform::Env{.fs = &files});
        ADD_FAILURE() << "an archive was written without " << folder;
      } catch (const std::system_error& failed) {
        // Comparing with an error_condition of the generic category matches by meaning, so a
        // system-category code for the same I/O error is accepted as well.
        EXPECT_EQ(failed.code(), std::error_condition(EIO, std::generic_category())) << folder;
      }
      EXPECT_FALSE(fs::exists(target)) << folder;
    }
    // One failed listing per attempt makes two; it proves that the error came from this folder and
    // that neither attempt tried the listing again.
    EXPECT_EQ(files.failed(), 2) << folder;
  }
}

TEST_F(BackupArchiveTest, ManifestBytes) {
  // The literal is split because "e" is a hex digit: written in one piece, \xa9 would swallow the
  // letter after it.
  const fs::path records_dir = root_ / "donn\xc3\xa9" "es";
  const fs::path product_dir = root_ / "product";
  fs::create_directories(records_dir);
  write_file(product_dir / "research" / "ledger.json", "{\"schema_version\": 1}");
  EXPECT_EQ(backup_manifest_text(records_dir, product_dir, read_file(product_dir / "research" / "ledger.json"),
                                 "2026-10-05T14:30:15.123456+00:00"),
            "{\n"
            "  \"backup_schema_version\": 1,\n"
            "  \"created_at\": \"2026-10-05T14:30:15.123456+00:00\",\n"
            "  \"product\": \"quillmarrow\",\n"
            "  \"contents\": [\n"
            "    \"data\",\n"
            "    \"product_settings_policy_and_diagnostics\",\n"
            "    \"research_ledger\"\n"
            "  ],\n"
            "  \"research\": {\n"
            "    \"included\": true,\n"
            "    \"schema_version\": 1\n"
            "  },\n"
            "  \"unreadable\": [],\n"
            "  \"source\": {\n"
            "    \"data_directory_name\": \"donn\\u00e9es\",\n"
            "    \"product_directory_name\": \"product\"\n"
            "  }\n"
            "}\n");

  // A research ledger without an integer version is listed as unreadable;
  // an absent one is not included.
  const std::string odd = backup_manifest_text(records_dir, product_dir, std::string("{\"schema_version\": \"2\"}"), "t");
  const Json parsed = parse_json_or_throw(odd);
  // The version is the text "2" and not a number. The ledger still counts as included, since its
  // bytes go into the archive, but its version is null and it is listed as unreadable.
  EXPECT_EQ(parsed.at("research").at("included"), true);
  EXPECT_TRUE(parsed.at("research").at("schema_version").is_null());
  ASSERT_EQ(parsed.at("unreadable").as_array().size(), 1u);
  EXPECT_EQ(parsed.at("unreadable").at(0).at("file"), "product/research/ledger.json");
  const Json absent = parse_json_or_throw(backup_manifest_text(records_dir, product_dir, std::nullopt, "t"));
  EXPECT_EQ(absent.at("research").at("included"), false);
  EXPECT_TRUE(absent.at("unreadable").as_array().empty());
}

TEST_F(BackupArchiveTest, StartupBackupAndRetention) {
  // Nothing to back up: an empty records folder, or only hidden files in it.
  EXPECT_FALSE(create_startup_backup(records(), product(), storage::DEFAULT_BACKUP_RETENTION, env()).has_value());
  write_file(records() / ".state.lock", "");
  write_file(records() / "sub" / "x.json", "{}");
  // A JSON file in a subfolder is not enough to start a backup either; with nothing to back up,
  // not even the backups folder is created.
  EXPECT_FALSE(create_startup_backup(records(), product(), storage::DEFAULT_BACKUP_RETENTION, env()).has_value());
  EXPECT_FALSE(fs::exists(product() / "backups"));

  // One product file is enough to make the next call write a backup, though the records folder
  // still has nothing that counts.
  write_file(product() / "settings.json", "{\"schema_version\": 1}\n");
  const fs::path folder = product() / "backups" / "startup";
  // Five older start-up backups and an unrelated file that trimming never touches.
  for (int i = 1; i <= 5; ++i)
    write_file(folder / ("quillmarrow-startup-20200101T00000" + std::to_string(i) + ".000000Z.zip"), "old");
  write_file(folder / "keep-me.zip", "mine");
  // Retention 3 counts the new archive: five old ones and the new one make six, and the oldest
  // three, ending in 1, 2 and 3, go. The time stamp in the name makes name order the same as age
  // order.
  auto newest = create_startup_backup(records(), product(), 3, env());
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(list_dir(folder), (std::vector<std::string>{"keep-me.zip", "quillmarrow-startup-20200101T000004.000000Z.zip",
                                                        "quillmarrow-startup-20200101T000005.000000Z.zip",
                                                        newest->filename().string()}));
  EXPECT_EQ(python_listing(*newest).back(), "ok");
  // Retention 0 (or less) still keeps the newest one.
  auto only = create_startup_backup(records(), product(), 0, env());
  ASSERT_TRUE(only.has_value());
  // The archive made by the call before is trimmed too, so exactly one start-up backup remains
  // beside the unrelated file.
  EXPECT_EQ(list_dir(folder), (std::vector<std::string>{"keep-me.zip", only->filename().string()}));
}

// --- Refusals -----------------------------------------------------------------

TEST_F(BackupArchiveTest, RefusalsInOrderChangeNothing) {
  populate();
  // Two MiB of zeros deflate to a few KiB, far beyond an ordinary ratio. LimitsAtTheirEdges
  // accepts 1 MiB of zeros at nearly the same ratio, so the ratio alone does not refuse a member.
  const std::string zeros(2 * 1024 * 1024, '\0');
  struct Case {
    std::string label;
    std::vector<RawMember> members;
    std::string_view message;
  };
  // The manifest counts as a member: with the 500 files added below the archive holds 501.
  std::vector<RawMember> too_many{manifest_member()};
  for (int i = 0; i < 500; ++i) too_many.push_back({"data/f" + std::to_string(i) + ".txt", "x"});
  // A case may break several rules and still expects one message, which pins the order of checks.
  // Two members of 0x7FFFFFFF bytes declare 4294967294 in total from one stored byte each, yet the
  // total is what gets reported. In the "research collection" case both theses and catalysts are
  // wrong, and theses is named.
  std::vector<Case> cases = {
      {"parent component", {manifest_member(), {"../x", "x"}}, BACKUP_UNSAFE_PATH_MESSAGE},
      {"parent behind backslashes", {manifest_member(), {"data\\..\\..\\x", "x"}}, BACKUP_UNSAFE_PATH_MESSAGE},
      {"absolute", {manifest_member(), {"/etc/x", "x"}}, BACKUP_UNSAFE_PATH_MESSAGE},
      {"backslash root", {manifest_member(), {"\\x", "x"}}, BACKUP_UNSAFE_PATH_MESSAGE},
      {"drive and root", {manifest_member(), {"C:\\x", "x"}}, BACKUP_UNSAFE_PATH_MESSAGE},
      {"zip bomb", {manifest_member(), {"data/zeros", zeros}}, BACKUP_MEMBER_RATIO_MESSAGE},
      {"declared size lies", {manifest_member(), {"data/zeros", zeros, 8, 0, 100}}, BACKUP_DAMAGED_MESSAGE},
      {"501 members", too_many, BACKUP_TOO_MANY_FILES_MESSAGE},
      {"declared total beyond 2 GiB",
       {manifest_member(), {"data/a", "", 0, 0, 0x7FFFFFFFu, {}, std::string("a")},
        {"data/b", "", 0, 0, 0x7FFFFFFFu, {}, std::string("b")}},
       BACKUP_EXPANDS_TOO_FAR_MESSAGE},
      {"no manifest", {{"data/x.txt", "x"}}, BACKUP_MANIFEST_MESSAGE},
      {"manifest not JSON", {{"manifest.json", "{nope"}}, BACKUP_MANIFEST_MESSAGE},
      {"manifest not an object", {{"manifest.json", "[1]"}}, BACKUP_MANIFEST_MESSAGE},
      {"product not text", {{"manifest.json", "{\"backup_schema_version\": 1, \"product\": 7}"}},
       BACKUP_MANIFEST_MESSAGE},
      {"version 2", {manifest_member("quillmarrow", "2")}, BACKUP_VERSION_MESSAGE},
      {"other product", {manifest_member("other")}, BACKUP_PRODUCT_MESSAGE},
      {"bzip2 member", {manifest_member(), {"data/x.txt", "BZh9", 12}}, BACKUP_ZIP_FEATURE_MESSAGE},
      {"encrypted member", {manifest_member(), {"data/x.txt", "secret", 0, 1}}, BACKUP_ZIP_FEATURE_MESSAGE},
      {"corrupt deflate stream",
       {manifest_member(), {"data/x.txt", "hello hello hello", 8, 0, {}, {}, std::string("\xff\xff\xff\xff\xff\xff", 6)}},
       BACKUP_DAMAGED_MESSAGE},
      {"wrong CRC", {manifest_member(), {"data/x.txt", "hello", 8, 0, {}, 0xDEADBEEFu}}, BACKUP_NOT_ZIP_MESSAGE},
      {"record not JSON", {manifest_member(), {"data/wheel_A.json", "{bad"}},
       "wheel_A.json in the backup is not readable JSON."},
      {"record with a byte-order mark", {manifest_member(), {"data/wheel_A.json", "\xef\xbb\xbf{}"}},
       "wheel_A.json in the backup is not readable JSON."},
      {"record unversioned", {manifest_member(), {"data/wheel_A.json", "{\"schema_version\": \"3\"}"}},
       "wheel_A.json is not a versioned wheel record."},
      {"record damaged", {manifest_member(), {"data/wheel_A.json", "{\"schema_version\": 3, \"broken\": 1}"}},
       "wheel_A.json in the backup is damaged: it cannot be read (MalformedWheelRecord)."},
      {"crypto unversioned", {manifest_member(), {"data/crypto_BTC.json", "[]"}},
       "crypto_BTC.json is not a versioned crypto record."},
      {"journal unversioned", {manifest_member(), {"data/journal.json", "{}"}}, BACKUP_JOURNAL_MESSAGE},
      {"decision store unversioned", {manifest_member(), {"data/decision_desk.json", "{\"schema_version\": 1.5}"}},
       BACKUP_DECISION_STORE_MESSAGE},
      {"research version 2", {manifest_member(), {"product/research/ledger.json", "{\"schema_version\": 2}"}},
       BACKUP_RESEARCH_MESSAGE},
      {"research collection",
       {manifest_member(),
        {"product/research/ledger.json",
         "{\"schema_version\": 1, \"sources\": {}, \"theses\": [], \"catalysts\": 1, \"themes\": {}, "
         "\"mutations\": {}, \"audit\": []}"}},
       "Research ledger theses collection is invalid."},
      {"research audit",
       {manifest_member(),
        {"product/research/ledger.json",
         "{\"schema_version\": 1, \"sources\": {}, \"theses\": {}, \"catalysts\": {}, \"themes\": {}, "
         "\"mutations\": {}, \"audit\": {}}"}},
       BACKUP_RESEARCH_AUDIT_MESSAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // refusal() also compares the trees, so every case checks that nothing changed besides its
    // message. The workspace is therefore still as populate() left it when the next case starts.
    EXPECT_EQ(refusal(archive_of(c.members)), c.message);
  }
  // Not a zip at all, and a zip cut short.
  write_file(root_ / "text.zip", "just some text");
  EXPECT_EQ(refusal(root_ / "text.zip"), BACKUP_NOT_ZIP_MESSAGE);
  // Cutting 30 bytes removes the whole 22-byte end record and the last 8 bytes of the central
  // directory, so a reader has no directory to start from.
  const std::string whole = raw_zip({manifest_member(), {"data/x.txt", "hello"}});
  write_file(root_ / "cut.zip", whole.substr(0, whole.size() - 30));
  EXPECT_EQ(refusal(root_ / "cut.zip"), BACKUP_NOT_ZIP_MESSAGE);
  // A refusal happens before any file is moved, so none of the cases may leave a report of an
  // incomplete restore.
  EXPECT_TRUE(issues_with(RESTORE_INCOMPLETE_CODE).empty());
}

TEST_F(BackupArchiveTest, LimitsAtTheirEdges) {
  populate();
  // Exactly 50 MiB is opened (and then refused only for being no zip); one byte more is too large.
  write_file(root_ / "edge.zip", std::string(MAX_RESTORE_BYTES, 'z'));
  EXPECT_EQ(refusal(root_ / "edge.zip"), BACKUP_NOT_ZIP_MESSAGE);
  write_file(root_ / "over.zip", std::string(MAX_RESTORE_BYTES + 1, 'z'));
  EXPECT_EQ(refusal(root_ / "over.zip"), BACKUP_TOO_LARGE_MESSAGE);

  // 500 members with the manifest, and a member of exactly 1 MiB of zeros,
  // are restored; earlier product names and a UTF-16 manifest are accepted.
  std::u16string text;
  for (char c : manifest_json("tesselby")) text.push_back(static_cast<char16_t>(c));
  // ff fe is the byte-order mark of little-endian UTF-16, so the loop below writes the low byte
  // first: "{" becomes 7b 00. Widening each char is enough because the manifest is plain ASCII.
  std::string utf16("\xff\xfe", 2);
  for (char16_t c : text) {
    utf16.push_back(static_cast<char>(c & 0xFF));
    utf16.push_back(static_cast<char>(c >> 8));
  }
  std::vector<RawMember> members{{"manifest.json", utf16}, {"data/zeros.bin", std::string(1048576, '\0')}};
  // 498 files plus the manifest and the zeros make exactly 500 members.
  for (int i = 0; i < 498; ++i) members.push_back({"data/many/f" + std::to_string(i) + ".txt", "x"});
  EXPECT_NO_THROW(restore(archive_of(members)));
  EXPECT_EQ(list_dir(records() / "many").size(), 498u);
  // A manifest on its own is a complete backup as well: no member under data/ is required.
  EXPECT_NO_THROW(restore(archive_of({manifest_member("Legacy")})));
}

// --- Restoring ----------------------------------------------------------------

TEST_F(BackupArchiveTest, RestoreReplacesTheRecordsWholeAndKeepsThePreservedFolders) {
  populate();
  // The target lies outside the exports folder, and the backup is taken first, so every change
  // below is something the restore has to undo or deliberately keep.
  const fs::path backup = create_backup_archive(records(), product(), root_ / "backup.zip", env());
  // Change everything after the backup.
  write_file(records() / "wheel_TEMP.json", wheel_text("TEMP", 1));
  write_file(records() / "wheel_AAPL.json", wheel_text("AAPL", 0));
  fs::remove(records() / "journal.json");
  write_file(product() / "settings.json", "{\"schema_version\": 1, \"currency\": \"USD\"}\n");
  write_file(product() / "later.json", "{\"schema_version\": 1}\n");
  const auto preserved_before = tree(records() / "recovery");
  // Older pre-restore archives: trimmed to the newest 7 with the new one.
  const fs::path pre_folder = product() / "backups" / "pre-restore";
  for (int i = 0; i < 8; ++i)
    write_file(pre_folder / ("quillmarrow-pre-restore-2020010" + std::to_string(i) + "T000000.000000Z.zip"), "old");

  // The restore should drop wheel_TEMP.json, give AAPL its two legs back and recreate the journal.
  // The "before" summary counts 3 positions (AAPL, DEMO and TEMP, as MSFT is archived) and "after"
  // only AAPL, hence the change of -2; open options go from TEMP's 1 to AAPL's 2.
  const RestoreResult result = restore(backup);
  const Json answer = result.to_json();
  EXPECT_EQ(answer.at("restored"), true);
  EXPECT_EQ(answer.at("summary").at("before"),
            parse_json_or_throw("{\"wheel_positions\": 3, \"open_options\": 1, \"journal\": {\"open\": 0, "
                                "\"closed\": 0}, \"crypto_holdings\": 1}"));
  EXPECT_EQ(answer.at("summary").at("after"),
            parse_json_or_throw("{\"wheel_positions\": 1, \"open_options\": 2, \"journal\": {\"open\": 1, "
                                "\"closed\": 1}, \"crypto_holdings\": 1}"));
  EXPECT_EQ(answer.at("summary").at("changes"),
            parse_json_or_throw("{\"wheel_positions\": -2, \"open_options\": 1, \"journal\": {\"open\": 1, "
                                "\"closed\": 1}, \"crypto_holdings\": 0}"));

  // The records folder is the backup's, the sample record gone with the rest
  // (a restore discards sample records by design); hidden entries and the
  // preserved folders stay.
  EXPECT_EQ(list_dir(records()),
            (std::vector<std::string>{"..state.lock", ".decision_desk.json.lock", ".hidden", ".wheel_AAPL.json.lock",
                                      "backups", "crypto_BTC.json", "journal.json", "notes", "quarantine", "recovery",
                                      "wheel_AAPL.json", "wheel_MSFT.json"}));
  EXPECT_EQ(read_file(records() / "wheel_AAPL.json"), wheel_text("AAPL", 2));
  EXPECT_EQ(read_file(records() / "notes" / "a.txt"), "other kind of file");
  EXPECT_EQ(tree(records() / "recovery"), preserved_before);
  EXPECT_EQ(read_file(records() / "quarantine" / "q.corrupt"), "q");
  // Product files of the backup come back; one the backup lacks stays.
  EXPECT_EQ(read_file(product() / "settings.json"), "{\"schema_version\": 1, \"currency\": \"EUR\"}\n");
  EXPECT_EQ(read_file(product() / "later.json"), "{\"schema_version\": 1}\n");
  EXPECT_EQ(read_file(product() / "research" / "ledger.json"), research_text());

  // The pre-restore archive holds the state from just before.
  const fs::path pre = result.pre_restore_backup;
  EXPECT_EQ(pre.parent_path(), pre_folder);
  // wheel_TEMP.json was never in the backup, so the pre-restore archive is where its contents
  // survive the restore.
  EXPECT_EQ(python_member(pre, "data/wheel_TEMP.json"), wheel_text("TEMP", 1));
  const auto kept = list_dir(pre_folder);
  // Eight old archives and the new one make nine; the two oldest go. The new one sorts last
  // because its time stamp is later than the 2020 names.
  EXPECT_EQ(kept.size(), 7u);
  EXPECT_EQ(kept.back(), pre.filename().string());
  // No journal, holding folder, staged copy or staging folder is left.
  for (const auto& folder : {records(), product(), product() / "research"})
    for (const auto& name : list_dir(folder))
      EXPECT_TRUE(name.find(".restore-") == std::string::npos) << name;
  EXPECT_TRUE(staging_folders().empty());
}

// A seam that fails one mutating call: the n-th of those it counts.
class FailOnce : public FileSystem {
 public:
  // n counts from 1 across all four kinds of call together, so raising it by one moves the failure
  // to the next mutating step, whatever kind that is.
  explicit FailOnce(int n) : n_(n) {}
  void rename(const fs::path& from, const fs::path& to) override {
    // The count comes before the real call, so a failing step leaves the disk untouched, as if the
    // system had refused it.
    tick("rename");
    FileSystem::rename(from, to);
  }
  void rename_noreplace(const fs::path& from, const fs::path& to) override {
    tick("move");
    FileSystem::rename_noreplace(from, to);
  }
  bool make_directory(const fs::path& folder) override {
    tick("mkdir");
    return FileSystem::make_directory(folder);
  }
  void write_all(int fd, std::string_view bytes, const fs::path& path) override {
    tick("write");
    FileSystem::write_all(fd, bytes, path);
  }
  bool fired() const { return fired_; }

 private:
  void tick(const char* what) {
    // Once fired, the test on the left stops the counting and later calls go through, so the
    // rollback has a working file system. With n = 3 the first two calls pass, the third throws
    // and the rest pass.
    if (fired_ || ++seen_ != n_) return;
    fired_ = true;
    throw std::system_error(ENOSPC, std::generic_category(), std::string("injected ") + what);
  }
  int n_;
  int seen_ = 0;
  bool fired_ = false;
};

// Walks the failure through the restore one call at a time. The workspace is prepared once and not
// between attempts, because each failed attempt has to hand the next one the same starting state.
TEST_F(BackupArchiveTest, AFailureAtAnyStepLeavesTheTreeAsItWas) {
  populate();
  const fs::path backup = create_backup_archive(records(), product(), root_ / "backup.zip", env());
  write_file(records() / "wheel_TEMP.json", wheel_text("TEMP", 1));
  write_file(product() / "settings.json", "{\"schema_version\": 1, \"currency\": \"USD\"}\n");
  // The state every failed attempt must leave (pre-restore archives aside).
  auto snapshot = [&] {
    auto records_tree = tree(records());
    auto product_tree = tree(product());
    // Attempts that get far enough leave a pre-restore archive behind, so the backups folder and
    // its contents are taken out of the comparison.
    std::erase_if(product_tree, [](const auto& entry) { return entry.first.starts_with("backups/"); });
    return std::make_pair(records_tree, product_tree);
  };
  const auto before = snapshot();
  int failures = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    FailOnce seam(n);
    bool restored = false;
    try {
      restore(backup, in_sandbox({.fs = &seam}));
      restored = true;
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), ENOSPC) << error.what();
    }
    if (restored) {
      // A restore that succeeds must have made fewer than n counted calls. If the seam had fired,
      // an injected error would have been swallowed.
      EXPECT_FALSE(seam.fired());
      break;
    }
    ++failures;
    // ASSERT stops the test at the first difference, since later attempts would start from a tree
    // that is already wrong.
    ASSERT_EQ(snapshot(), before);
    EXPECT_TRUE(staging_folders().empty());
    // Keeps the loop from running on without end if no attempt ever gets through.
    ASSERT_LT(n, 2000);
  }
  EXPECT_GT(failures, 20);  // staging, holding, renaming and the journal writes were all reached
  // This record was added after the backup, so its absence shows that the last attempt really
  // restored.
  EXPECT_FALSE(fs::exists(records() / "wheel_TEMP.json"));
}

// Fails to place one restored file, and then to move one current file back.
class StuckMoveBack : public FileSystem {
 public:
  // Two separate failures are needed: the first, on the staged copy of journal.json, starts the
  // rollback, and the second stops one file of that rollback. The parent folder of `from` is
  // tested so that moving wheel_TEMP.json into the holding folder still works and only the way
  // back fails.
  void rename_noreplace(const fs::path& from, const fs::path& to) override {
    const std::string source = from.filename().string();
    if (source.starts_with(".journal.json.restore-")) throw std::system_error(EIO, std::generic_category(), "place");
    if (from.parent_path().filename().string().starts_with(".restore-previous-") &&
        from.filename() == "wheel_TEMP.json")
      throw std::system_error(EIO, std::generic_category(), "move back");
    FileSystem::rename_noreplace(from, to);
  }
};

TEST_F(BackupArchiveTest, AStuckMoveBackIsReportedAndLeftForRecovery) {
  populate();
  const fs::path backup = create_backup_archive(records(), product(), root_ / "backup.zip", env());
  write_file(records() / "wheel_TEMP.json", wheel_text("TEMP", 1));
  StuckMoveBack seam;
  std::string message;
  try {
    restore(backup, in_sandbox({.fs = &seam}));
    ADD_FAILURE() << "the restore did not fail";
  } catch (const RestoreIncomplete& incomplete) {
    message = incomplete.what();
  }
  std::string holding;
  // The holding folder's name is not fixed, so it is looked up by its prefix.
  for (const auto& name : list_dir(records()))
    if (name.starts_with(".restore-previous-")) holding = name;
  ASSERT_FALSE(holding.empty());
  EXPECT_EQ(message, "1 file(s) could not be moved back; they are kept in " + (records() / holding).string());
  // Every other held record was moved back; only the stuck one remains in the folder.
  EXPECT_EQ(list_dir(records() / holding), (std::vector<std::string>{"wheel_TEMP.json"}));
  const auto issues = issues_with(RESTORE_INCOMPLETE_CODE);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].record, "backup restore");
  EXPECT_EQ(issues[0].message, "A restore stopped part-way and some records could not be put back (" + message +
                                   "). A full copy from just before the restore is the pre-restore backup; restore "
                                   "it to go back.");
  ASSERT_TRUE(issues[0].quarantined_path.has_value());
  EXPECT_TRUE(fs::exists(*issues[0].quarantined_path));
  // The journal stays, and the next recovery puts the held record back.
  std::vector<std::string> journals;
  for (const auto& name : list_dir(records()))
    if (name.starts_with(".restore-journal-")) journals.push_back(name);
  EXPECT_EQ(journals.size(), 1u);
  // Runs with the plain environment, so the move that failed before now succeeds.
  EXPECT_TRUE(recover_interrupted_restore(records(), product(), env()));
  // The backup has no wheel_TEMP.json, so its return shows that recovery goes back to the state
  // before the restore and does not finish the restore.
  EXPECT_EQ(read_file(records() / "wheel_TEMP.json"), wheel_text("TEMP", 1));
  EXPECT_EQ(read_file(records() / "wheel_AAPL.json"), wheel_text("AAPL", 2));
}

// --- The restore gate -----------------------------------------------------------

TEST_F(BackupArchiveTest, AWriterOfItsOwnStoreWaitsForTheRestoreAndLandsOnTheRestoredState) {
  populate();
  write_file(product() / "marks.json", "{\"schema_version\": 1, \"marks\": [\"in backup\"]}\n");
  const fs::path backup = create_backup_archive(records(), product(), root_ / "backup.zip", env());
  write_file(product() / "marks.json", "{\"schema_version\": 1, \"marks\": [\"after backup\"]}\n");

  // The default would apply if the writer found no file; the result would then hold the writer's
  // mark alone, which the last comparison would catch.
  const StorePolicy policy{.version = 1, .make_default = [] {
                             return JsonObject{{"schema_version", 1}, {"marks", JsonArray{}}};
                           }};
  // Declared before the futures because the restoring thread uses it. Futures from std::async wait
  // for their thread when destroyed, and they are destroyed first.
  testing::PausingMoves seam;
  auto restoring = std::async(std::launch::async, [&] { return restore(backup, in_sandbox({.fs = &seam})); });
  // The writer may start only once the restore is held in the middle of its moves; started
  // earlier, it could finish before the swap and prove nothing.
  seam.wait_reached();
  // A writer that takes only its own store's lock, started mid-swap.
  auto writing = std::async(std::launch::async, [&] {
    with_store(product() / "marks.json", policy,
               [](JsonObject& doc) { doc["marks"].as_array().emplace_back("written during restore"); }, env());
  });
  EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the writer ran while the restore was swapping files";
  // Has to come before either get(): the restore is paused until it is released and the writer
  // waits for the restore, so the test would hang. get() also rethrows what its thread threw.
  seam.release();
  restoring.get();
  writing.get();
  const Json marks = parse_json_or_throw(read_file(product() / "marks.json"));
  // "after backup" is gone because the writer read the restored file. Had it read before the swap,
  // the old mark would be here, or its own would be lost.
  EXPECT_EQ(marks.at("marks"), parse_json_or_throw("[\"in backup\", \"written during restore\"]"));
}

TEST(RestoreGate, NestedHoldsPassAndAnExclusiveAskInsideAHoldIsRefused) {
  EXPECT_FALSE(holds_restore_gate());
  {
    RestoreGateShared outer;
    RestoreGateShared inner;
    EXPECT_TRUE(holds_restore_gate());
    // Waiting for exclusive use while holding a share would mean waiting for oneself forever, so
    // the gate throws at once.
    EXPECT_THROW(RestoreGateExclusive{}, std::logic_error);
  }
  {
    RestoreGateExclusive exclusive;
    RestoreGateShared inside;  // the restore's own store locks pass through
    EXPECT_TRUE(holds_restore_gate());
  }
  // The nested holds and the refused exclusive ask left nothing behind once their blocks ended.
  EXPECT_FALSE(holds_restore_gate());
}

TEST_F(BackupArchiveTest, UploadsLandInRestoreUploads) {
  const fs::path upload = unique_temporary_archive(product(), "bytes", env());
  EXPECT_EQ(upload.parent_path(), product() / "restore-uploads");
  const std::string name = upload.filename().string();
  // 36 is the length of a UUID in text form, 32 hex digits and 4 hyphens, with the first hyphen at
  // index 8; the other 4 characters are the suffix.
  EXPECT_EQ(name.size(), 36u + 4u);
  EXPECT_EQ(name[8], '-');
  EXPECT_EQ(read_file(upload), "bytes");
  // Exactly 0600: an upload holds the user's records, so group and others get no access. The mask
  // drops special bits such as set-uid before comparing.
  EXPECT_EQ(fs::status(upload).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace marrowkit::storage
