// The backup routes over a real socket with real record files: an export
// restored after a later change, the upload's refusals (the media type
// before the body is read), and a request that waits while a slow restore
// swaps files.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/process.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/server.h"
#include "marrowkit/storage/backup_archive.h"
#include "tests/support/http_support.h"
#include "tests/support/faulting_fs.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::testing {
namespace {

using namespace marrowkit::service;

const std::string TOKEN = "backup-routes-token-123";

class BackupRoutesTest : public SandboxTest {
 protected:
  BackupRoutesTest() {
    ApiServerOptions options;
    options.api_token = TOKEN;
    options.env = wiring_env(wiring_);
    server_ = std::make_unique<ApiServer>(options, api_routers(wiring_));
    port_ = server_->bind();
    server_->start();
  }
  ~BackupRoutesTest() override { server_->stop(); }

  service::Wiring& wiring() { return *wiring_; }

  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60);
    return client.Get(path, {{"Authorization", "Bearer " + TOKEN}});
  }
  httplib::Result post(const std::string& path, const std::string& body, const std::string& type,
                       httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60);
    headers.emplace("Authorization", "Bearer " + TOKEN);
    return client.Post(path, headers, body, type);
  }
  std::vector<std::string> tickers_in(const Json& snapshot) {
    std::vector<std::string> tickers;
    for (const auto& row : snapshot.at("wheel_positions").as_array())
      tickers.emplace_back(row.at("ticker").as_string());
    return tickers;
  }
  std::string own(const std::string& ticker, const std::string& key) {
    auto reply = post("/api/portfolio/shares", R"({"ticker":")" + ticker + R"(","shares":100,"basis":150})",
                      "application/json", {{"Idempotency-Key", key}});
    EXPECT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    return reply->body;
  }
  // The 422 answer's sentence on `backup`.
  static std::string refusal_of(const httplib::Result& reply) {
    EXPECT_TRUE(reply);
    if (!reply) return {};
    EXPECT_EQ(reply->status, 422) << reply->body;
    const Json body = parse_json_or_throw(reply->body);
    EXPECT_EQ(body.at("error").at("message"), body.at("error").at("fields").at("backup"));
    return std::string(body.at("error").at("fields").at("backup").as_string());
  }

  std::shared_ptr<service::Wiring> wiring_ = std::make_shared<service::Wiring>(env());

  std::unique_ptr<ApiServer> server_;
  int port_ = 0;
};

TEST_F(BackupRoutesTest, ExportThenRestoreAnswersTheExportedPositions) {
  own("AAPL", "own-aapl");
  auto exported = get("/api/backups/export");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200);
  EXPECT_EQ(exported->get_header_value("Content-Type"), "application/zip");
  const std::string disposition = exported->get_header_value("Content-Disposition");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"quillmarrow-backup-")) << disposition;
  const std::string name = disposition.substr(disposition.find('"') + 1, disposition.rfind('"') - disposition.find('"') - 1);
  EXPECT_EQ(read_file(product() / "exports" / name), exported->body) << "the archive stays in exports/";

  own("TEMP", "own-temp");
  auto restored = post("/api/backups/restore", exported->body, "application/zip; charset=binary");
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->status, 200) << restored->body;
  const Json answer = parse_json_or_throw(restored->body);
  EXPECT_EQ(answer.at("result").at("restored"), true);
  EXPECT_EQ(answer.at("result").at("summary").at("changes").at("wheel_positions"), -1);
  EXPECT_EQ(tickers_in(answer.at("snapshot")), (std::vector<std::string>{"AAPL"}));
  EXPECT_FALSE(fs::exists(data() / "wheel_TEMP.json"));
  EXPECT_TRUE(list_dir(product() / "restore-uploads").empty()) << "the upload outlived its restore";
  EXPECT_TRUE(fs::exists(std::string(answer.at("result").at("pre_restore_backup").as_string())));
}

// A record larger than the program reads (a sparse file of 2 GiB) is left
// out of an export, named in its manifest and in the answer; a restore, whose
// first backup must hold every record it moves aside, is refused with the
// record's own sentence and changes nothing.
TEST_F(BackupRoutesTest, ARecordTooLargeToReadIsLeftOutOfTheExportAndNamed) {
  own("AAPL", "own-aapl");
  const fs::path huge = data() / "wheel_HUGE.json";
  write_file(huge, "{");
  const std::uint64_t size = std::uint64_t{2} << 30;
  fs::resize_file(huge, size);

  auto exported = get("/api/backups/export");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  const std::string sentence = storage::too_large_to_open_message("wheel_HUGE.json", size);
  EXPECT_EQ(parse_json_or_throw(exported->get_header_value("X-Backup-Left-Out")),
            Json(JsonArray{JsonObject{{"file", "data/wheel_HUGE.json"}, {"error", "too_large"}, {"message", sentence}}}));
  const fs::path archive = support() / "exported.zip";
  write_file(archive, exported->body);
  platform::SystemProcessRunner runner;
  auto unzip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "unzip");
    platform::ProcessRequest request;
    request.argv = std::move(args);
    request.timeout = std::chrono::milliseconds(20000);
    return runner.run(request);
  };
  const auto manifest = unzip({"-p", archive.string(), "manifest.json"});
  ASSERT_EQ(manifest.exit_code, 0) << manifest.stderr_text;
  EXPECT_EQ(parse_json_or_throw(manifest.stdout_text).at("unreadable"),
            Json(JsonArray{JsonObject{{"file", "data/wheel_HUGE.json"}, {"error", "too_large"}}}));
  const auto listing = unzip({"-Z1", archive.string()});
  EXPECT_NE(listing.stdout_text.find("data/wheel_AAPL.json"), std::string::npos) << listing.stdout_text;
  EXPECT_EQ(listing.stdout_text.find("wheel_HUGE"), std::string::npos) << listing.stdout_text;

  own("TEMP", "own-temp");
  EXPECT_EQ(refusal_of(post("/api/backups/restore", exported->body, "application/zip")),
            "Nothing was restored: the backup of your current records, taken before a restore replaces them, must "
            "hold every record, and one cannot be read. " + sentence);
  EXPECT_EQ(fs::file_size(huge), size);
  EXPECT_TRUE(fs::exists(data() / "wheel_TEMP.json"));
  EXPECT_TRUE(list_dir(product() / "backups" / "pre-restore").empty());

  // Once the large file is moved away, the archive that named it restores.
  fs::remove(huge);
  auto restored = post("/api/backups/restore", exported->body, "application/zip");
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->status, 200) << restored->body;
  EXPECT_EQ(tickers_in(parse_json_or_throw(restored->body).at("snapshot")), (std::vector<std::string>{"AAPL"}));
}

TEST_F(BackupRoutesTest, AResearchLedgerTheStoreWouldRefuseIsNotRestored) {
  // The shape is right (schema 1, every collection a map, audit a list), but
  // the one source is no valid record: every read of it would fail.
  const std::string damaged = R"({"schema_version":1,"sources":{"s-1":{"current":{"title":""},"history":[]}},
    "theses":{},"catalysts":{},"themes":{},"mutations":{},"intelligence_briefs":{},"audit":[]})";
  write_file(product() / "research" / "ledger.json", damaged);
  auto exported = get("/api/backups/export");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200);
  fs::remove(product() / "research" / "ledger.json");

  EXPECT_EQ(refusal_of(post("/api/backups/restore", exported->body, "application/zip")),
            "research/ledger.json in the backup is damaged: Research entry s-1 is invalid.");
  EXPECT_FALSE(fs::exists(product() / "research" / "ledger.json"));
  EXPECT_FALSE(fs::exists(product() / "backups" / "pre-restore"));
}

TEST_F(BackupRoutesTest, UploadRefusals) {
  own("AAPL", "own-aapl");
  const std::string before = read_file(data() / "wheel_AAPL.json");

  // The media type is refused before the body is read: a request that
  // announces a megabyte and sends none is answered at once.
  RawResponse early = raw_http(port_,
                               "POST /api/backups/restore HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                   TOKEN + "\r\nContent-Type: text/plain\r\nContent-Length: 1048576\r\n"
                                   "Connection: close\r\n\r\n");
  EXPECT_EQ(early.status, 422);
  EXPECT_NE(early.body.find("Choose a quillmarrow .zip backup file."), std::string::npos) << early.body;

  EXPECT_EQ(refusal_of(post("/api/backups/restore", "PK", "application/x-zip")), "Choose a quillmarrow .zip backup file.");
  EXPECT_EQ(refusal_of(post("/api/backups/restore", "", "application/octet-stream")), "The selected backup is empty.");
  EXPECT_EQ(refusal_of(post("/api/backups/restore", "not a zip at all", "application/zip")),
            "This file is not a quillmarrow backup: it is not a zip archive.");
  EXPECT_TRUE(list_dir(product() / "restore-uploads").empty());
  EXPECT_EQ(read_file(data() / "wheel_AAPL.json"), before);
  EXPECT_FALSE(fs::exists(product() / "backups" / "pre-restore"));

  // Just over the archive limit: the restore's own sentence; far beyond the
  // margin: refused by the server before the body is read, and the client,
  // still sending when the refusal is written, reads it all the same.
  EXPECT_EQ(refusal_of(post("/api/backups/restore", std::string(storage::MAX_RESTORE_BYTES + 1, 'z'), "application/zip")),
            "Backup is too large to restore.");
  auto huge = post("/api/backups/restore", std::string(storage::MAX_RESTORE_BYTES + 2 * 1024 * 1024, 'z'),
                   "application/zip");
  ASSERT_TRUE(huge) << httplib::to_string(huge.error());
  EXPECT_EQ(huge->status, 413);
  EXPECT_EQ(huge->get_header_value("Connection"), "close");
  EXPECT_EQ(parse_json_or_throw(huge->body).at("error").at("message"),
            "This request is too large for quillmarrow to accept. Send less at a time.");
  // A refused token on an upload is read the same way.
  httplib::Client stranger("127.0.0.1", port_);
  stranger.set_read_timeout(60);
  auto unsigned_upload = stranger.Post("/api/backups/restore", std::string(8 * 1024 * 1024, 'z'), "application/zip");
  ASSERT_TRUE(unsigned_upload) << httplib::to_string(unsigned_upload.error());
  EXPECT_EQ(unsigned_upload->status, 401);
}

TEST_F(BackupRoutesTest, ARequestDuringASlowRestoreWaitsUntilItEnds) {
  own("AAPL", "own-aapl");
  auto exported = get("/api/backups/export");
  ASSERT_TRUE(exported && exported->status == 200);
  own("TEMP", "own-temp");

  PausingMoves seam;
  // The archive's swap and its restore journal go through the wiring's file system.
  struct HandedIn {
    service::Wiring& wiring;
    platform::FileSystem* former;
    ~HandedIn() { wiring.env.fs = former; }
  } handed_in{wiring(), wiring().env.fs};
  wiring().env.fs = &seam;
  auto restoring = std::async(std::launch::async, [&] {
    return post("/api/backups/restore", exported->body, "application/octet-stream");
  });
  seam.wait_reached();
  auto reading = std::async(std::launch::async, [&] { return get("/api/control-room"); });
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the control room answered while the restore was swapping files";
  seam.release();
  auto restored = restoring.get();
  auto read = reading.get();
  ASSERT_TRUE(restored && read);
  EXPECT_EQ(restored->status, 200) << restored->body;
  ASSERT_EQ(read->status, 200) << read->body;
  EXPECT_EQ(tickers_in(parse_json_or_throw(read->body)), (std::vector<std::string>{"AAPL"}))
      << "the waiting request saw the restored records";
}

}  // namespace
}  // namespace marrowkit::testing
