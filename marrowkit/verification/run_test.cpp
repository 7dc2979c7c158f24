// Whole verification runs in this process against the real local service,
// with the stand-in front end of testdata/verification/dashboard. Each
// failing case breaks one thing a check family guards, just before that
// check runs, and expects the family's sentence and no report.

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/platform/source_tree.h"
#include "marrowkit/verification/harness.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/verification/messages.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::verification {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class VerificationRun : public ::testing::Test {
 public:
  fs::path root() const { return root_.path(); }

 protected:
  VerificationRun() {
    for (std::string_view name : ISOLATED_ENVIRONMENT) {
      envs_.push_back(std::make_unique<ScopedEnv>(std::string(name), (root_ / std::string(name)).string()));
    }
    envs_.push_back(std::make_unique<ScopedEnv>("TZ", "UTC"));
    envs_.push_back(std::make_unique<ScopedEnv>("QUILLMARROW_PACKAGED", std::nullopt));
    envs_.push_back(std::make_unique<ScopedEnv>("QUILLMARROW_API_TOKEN", std::nullopt));
    envs_.push_back(std::make_unique<ScopedEnv>("QUILLMARROW_EXPECTED_HOST", "127.0.0.1:1"));
    envs_.push_back(std::make_unique<ScopedEnv>("QUILLMARROW_REQUEST_LEDGER_PATH", std::nullopt));
    fs::copy(platform::source_tree() / "testdata/verification/dashboard", root_ / "dashboard", fs::copy_options::recursive);
    envs_.push_back(std::make_unique<ScopedEnv>("QUILLMARROW_STATIC_DIR", (root_ / "dashboard").string()));
    write_file(executable(), "stand-in program file");
  }
  ~VerificationRun() override {
    while (!envs_.empty()) envs_.pop_back();
  }

  fs::path executable() const { return root_ / "quillmarrow.app/Contents/MacOS/quillmarrow"; }
  fs::path report() const { return root_ / "out/report.json"; }
  fs::path dir(std::string_view variable) const { return root_ / std::string(variable); }

  // The sentence the run failed with (the test fails when it passed).
  std::string failure(RunOptions options = {}) {
    try {
      (void)run_packaged_e2e(report(), executable(), options);
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "the run passed";
    return "";
  }

  void expect_environment_restored() {
    EXPECT_EQ(std::getenv("QUILLMARROW_PACKAGED"), nullptr);
    EXPECT_EQ(std::getenv("QUILLMARROW_API_TOKEN"), nullptr);
    EXPECT_STREQ(std::getenv("QUILLMARROW_EXPECTED_HOST"), "127.0.0.1:1");
    EXPECT_EQ(std::getenv("QUILLMARROW_REQUEST_LEDGER_PATH"), nullptr);
  }

  TempDir root_;
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

TEST_F(VerificationRun, PassesAndWritesEveryRequiredCheckWithSortedKeys) {
  const JsonObject answer = run_packaged_e2e(report(), executable());
  const std::string text = read_file(report());
  const Json written = parse_json_or_throw(text);
  EXPECT_EQ(text, store_text(written));  // sorted keys, two-space indent, final newline
  std::vector<std::string> keys;
  for (const auto& member : written.as_object()) keys.emplace_back(member.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("checks", "external_network_attempts", "generated_at", "packaged_executable",
                                           "schema_version", "status"));
  EXPECT_EQ(written.at("status"), "pass");
  EXPECT_EQ(written.at("schema_version"), 1);
  EXPECT_TRUE(written.at("external_network_attempts").as_array().empty());
  std::vector<std::string> names;
  for (const auto& member : written.at("checks").as_object()) {
    names.emplace_back(member.key());
    EXPECT_EQ(member.value().at("status"), "pass") << member.key();
  }
  std::vector<std::string> required = required_checks();
  std::sort(required.begin(), required.end());
  EXPECT_EQ(names, required);
  const JsonObject& checks = written.at("checks").as_object();
  EXPECT_EQ(checks.at("packaged_api_security").at("evidence").at("hostile_host"), 400);
  EXPECT_EQ(checks.at("sample_workspace_demo").at("evidence").at("ticker"), "DEMO-CO");
  EXPECT_EQ(checks.at("import_preview_confirmation").at("evidence").at("imported"), 2);
  EXPECT_EQ(Json(answer), written);
  expect_environment_restored();
}

TEST_F(VerificationRun, AStateInTheNewSupportDirectoryFailsTheMigrationCheck) {
  write_file(dir("QUILLMARROW_SUPPORT_DIR") / "data/wheel_OLD.json", "{}\n");
  write_file(report(), "an earlier report");
  EXPECT_EQ(failure(), MIGRATION_NOT_COPIED);
  EXPECT_EQ(read_file(report()), "an earlier report");
  expect_environment_restored();
}

TEST_F(VerificationRun, AFrontEndWithoutAWelcomeMarkerFailsTheWelcomeCheck) {
  const fs::path page = root_ / "dashboard/index.html";
  std::string html = read_file(page);
  html.replace(html.find("touch the broker."), 17, "touch anything.");
  write_file(page, html);
  EXPECT_EQ(failure(), WELCOME_COPY_MESSAGE);
  EXPECT_FALSE(fs::exists(report()));
}

struct Broken {
  std::string_view check;
  std::string_view sentence;
  std::function<void(const VerificationRun&)> breaking;
};

class BrokenInvariant : public VerificationRun, public ::testing::WithParamInterface<int> {};

void write_in(const fs::path& folder, std::string_view name) { write_file(folder / name, "{}\n"); }

void damage_settings(const VerificationRun& run) {
  write_file(run.root() / "QUILLMARROW_PRODUCT_DATA_DIR/settings.json", "{\"schema_version\": 2, \"appearance\"");
}

std::vector<Broken> broken_cases() {
  return {
      // Onboarding: a record written while the first-run screens are only read.
      {"safe_sample_non_mutation", SAMPLE_CHANGED_MESSAGE,
       [](const VerificationRun& run) { write_in(run.root() / "MARROWKIT_DATA_DIR", "wheel_ZZZ.json"); }},
      // Onboarding: reads that write. A damaged settings file (outside the
      // fingerprint) is set aside when it is next read, into the records.
      {"setup_goal_non_mutation", SETUP_CHANGED_MESSAGE,
       [](const VerificationRun& run) { damage_settings(run); }},
      {"help_restart_contract", HELP_CHANGED_MESSAGE,
       [](const VerificationRun& run) { damage_settings(run); }},
      // Portfolio: a store written during a what-if.
      {"portfolio_what_if_non_mutation", WHAT_IF_CHANGED_MESSAGE,
       [](const VerificationRun& run) { write_in(run.root() / "QUILLMARROW_PRODUCT_DATA_DIR", "scenarios.json"); }},
      // The network: an outside connection tried on another thread.
      {"zero_network_disabled", "External network attempts were observed: [\"192.0.2.1:443\"]",
       [](const VerificationRun&) {
         std::thread([] {
           sockaddr_in address{};
           address.sin_family = AF_INET;
           address.sin_port = htons(443);
           ::inet_pton(AF_INET, "192.0.2.1", &address.sin_addr);
           try {
             platform::guard_outbound_connection(&address);
           } catch (const std::runtime_error&) {
           }
         }).join();
       }},
      // The network: a request by host name through the program's transport,
      // as a quote refresh would make it.
      {"zero_network_disabled", "External network attempts were observed: [\"market-data.invalid:443\"]",
       [](const VerificationRun&) {
         std::thread([] {
           try {
             (void)platform::shared_http_transport().get("https://market-data.invalid/v8/finance/chart/P6MAN", {},
                                                         std::chrono::seconds(5));
           } catch (const platform::HttpTransportError&) {
           }
         }).join();
       }},
      // Ledgers and imports: a position already held where an imported one goes.
      {"import_preview_confirmation", IMPORT_PREVIEW_HEAD,
       [](const VerificationRun& run) {
         platform::Env isolated = platform::system_env();
         isolated.records_dir = run.root() / "MARROWKIT_DATA_DIR";
         isolated.product_dir = run.root() / "QUILLMARROW_PRODUCT_DATA_DIR";
         (void)wheel::own("P6IMP", Json(100), Json(75), {}, isolated);
       }},
      // Research: the ledger lost between the two imports of one file.
      {"research_duplicate_confirmation", RESEARCH_DUPLICATE_MESSAGE,
       [](const VerificationRun& run) { fs::remove(run.root() / "QUILLMARROW_PRODUCT_DATA_DIR/research/ledger.json"); }},
      // Backups: the hand-entered position gone before the archive is made.
      {"research_backup_restore", RESTORE_SNAPSHOT_MESSAGE,
       [](const VerificationRun& run) { fs::remove(run.root() / "MARROWKIT_DATA_DIR/wheel_P6MAN.json"); }},
      // The request ledger: a row that kept a query string.
      {"loopback_request_ledger", "Request ledger row 1 contains a query or invalid path.",
       [](const VerificationRun& run) {
         const fs::path ledger = run.root() / "QUILLMARROW_SUPPORT_DIR/release-evidence/request-ledger.jsonl";
         const std::string rows = read_file(ledger);
         write_file(ledger, "{\"method\":\"GET\",\"path\":\"/api/settings?x=1\",\"recorded_at\":"
                            "\"2026-01-01T00:00:00+00:00\",\"schema_version\":1,\"status\":200}\n" + rows);
       }},
      // Platform: the log lost before the shutdown is looked for.
      {"clean_shutdown", SHUTDOWN_NOT_LOGGED_MESSAGE,
       [](const VerificationRun& run) {
         fs::remove(run.root() / "QUILLMARROW_SUPPORT_DIR/logs/quillmarrow.log");
       }},
  };
}

TEST_P(BrokenInvariant, FailsWithTheChecksSentenceAndWritesNoReport) {
  const Broken broken = broken_cases().at(static_cast<std::size_t>(GetParam()));
  RunOptions options;
  options.before_check = [&](std::string_view check) {
    if (check == broken.check) broken.breaking(*this);
  };
  const std::string sentence = failure(options);
  EXPECT_TRUE(sentence.starts_with(broken.sentence)) << sentence;
  EXPECT_FALSE(fs::exists(report()));
  expect_environment_restored();
}

INSTANTIATE_TEST_SUITE_P(EachFamily, BrokenInvariant, ::testing::Range(0, static_cast<int>(broken_cases().size())));

}  // namespace
}  // namespace marrowkit::verification
