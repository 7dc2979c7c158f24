// The Ticker Intelligence checks of a build that keeps the feature, run
// against the real local service of a development run with its dev
// features (a verification run of this program is always a shipped one,
// which leaves the feature out, so the harness itself never reaches them).

#include <thread>

#include <gtest/gtest.h>

#include "marrowkit/launcher/local_service.h"
#include "marrowkit/launcher/threads.h"
#include "marrowkit/service/security.h"
#include "marrowkit/verification/checks.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::verification {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Runs the checks against a service living on its own thread in this process. Members are built in
// declaration order before the constructor body runs, so both environment settings are in place
// before the Wiring is built from env().
class IntelligenceFlow : public testing::SandboxTest {
 protected:
  IntelligenceFlow() {
    wiring_->env = env();
    service_ = launcher::make_local_api_service({token_, root_ / "no-front-end", false, wiring_});
    // serve() occupies this thread until the service is stopped. The wait that follows keeps a
    // test from sending its first request too early.
    served_ = std::thread([this] { service_->serve(); });
    launcher::wait_until_ready(service_->port(), platform::system_clock());
  }
  // stop() has to come before join(), which waits for serve() to return. Destroying a thread that
  // is still joinable would end the whole test program.
  ~IntelligenceFlow() override {
    service_->stop();
    served_.join();
  }

  RunContext context() {
    IsolatedPaths paths;
    paths.by_variable["QUILLMARROW_SUPPORT_DIR"] = support();
    paths.by_variable["QUILLMARROW_PRODUCT_DATA_DIR"] = product();
    paths.by_variable["MARROWKIT_DATA_DIR"] = data();
    fs::create_directories(support());
    RunContext run(paths, root_ / "quillmarrow", LocalApi(service_->port(), token_), platform::Logger(), env());
    // The run and the service hold the same Wiring object, so both work on one set of parts.
    run.wiring = wiring_;
    return run;
  }

  ScopedEnv dev_features_{"QUILLMARROW_DEV_FEATURES", "1"};
  ScopedEnv packaged_{"QUILLMARROW_PACKAGED", std::nullopt};
  std::string token_ = service::new_session_token();
  service::WiringPtr wiring_ = std::make_shared<service::Wiring>(env());
  std::unique_ptr<launcher::LocalService> service_;
  std::thread served_;
};

TEST_F(IntelligenceFlow, AnalysisConfirmationKeyRedactionAndPkceHold) {
  RunContext run = context();
  run_intelligence_flow_checks(run);
  remove_intelligence_fakes(run);
  ASSERT_EQ(run.checks.size(), 3u);
  const JsonObject& flow = run.checks.at("ticker_intelligence_fake_flow").at("evidence").as_object();
  EXPECT_EQ(flow.at("after_confirm"), 1);
  EXPECT_TRUE(flow.at("brief_id").is_string());
  const JsonObject& pkce = run.checks.at("ticker_intelligence_openrouter_pkce").at("evidence").as_object();
  EXPECT_EQ(pkce.at("authorization_origin"), "https://openrouter.ai");
  EXPECT_EQ(pkce.at("browser_action_explicit"), true);
  // More than zero bytes shows that the search had something to read; a search over nothing would
  // find no key either.
  EXPECT_GT(run.checks.at("ticker_intelligence_credential_redaction").at("evidence").at("product_and_support_bytes").as_int64(), 0);
  // Ticker Intelligence's outside access is off again for the checks after them.
  const Json settings = run.api.json("GET", "/api/settings");
  EXPECT_EQ(settings.at("settings").at("ticker_intelligence").at("ai_assistance_enabled"), false);
}

TEST_F(IntelligenceFlow, AKeyWrittenToAFileFailsTheRedactionCheck) {
  RunContext run = context();
  // The hook acts only on the redaction check's name, so the file appears when that check is due
  // and the others see an untouched directory.
  run.options.before_check = [&](std::string_view check) {
    if (check == "ticker_intelligence_credential_redaction") {
      testing::write_file(product() / "notes.txt", "xv-mellow-quartz-harbor-ribbon");
    }
  };
  try {
    run_intelligence_flow_checks(run);
    // Reached only when nothing was thrown, so a redaction check that misses the file cannot pass
    // unnoticed.
    ADD_FAILURE() << "the checks passed";
  } catch (const CheckFailed& e) {
    EXPECT_STREQ(e.what(), "A provider credential entered product state or an API response.");
  }
  remove_intelligence_fakes(run);
  // A failed check must leave no record behind.
  EXPECT_FALSE(run.checks.contains("ticker_intelligence_credential_redaction"));
}

}  // namespace
}  // namespace marrowkit::verification
