#include "marrowkit/platform/desktop_shell.h"

#include <system_error>

#include <gtest/gtest.h>

#include "marrowkit/platform/process.h"
#include "tests/support/recording_process_runner.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::platform {
namespace {

TEST(OpenUrl, EachPlatformsOpenerGetsTheAddressAsOneArgument) {
  const std::string url = "https://openrouter.ai/auth?callback_url=x&code_challenge=y";
  for (auto [platform, argv] : {std::pair<std::string, std::vector<std::string>>{"linux", {"xdg-open", url}},
                                {"darwin", {"open", url}},
                                {"win32", {"rundll32", "url.dll,FileProtocolHandler", url}}}) {
    RecordingProcessRunner runner;
    EXPECT_TRUE(open_url_with(runner, platform, url)) << platform;
    ASSERT_EQ(runner.requests().size(), 1u);
    EXPECT_EQ(runner.requests()[0].argv, argv);
  }
}

TEST(OpenUrl, OnlyWebAddressesOpenAndAFailingOpenerIsFalse) {
  RecordingProcessRunner runner;
  EXPECT_FALSE(open_url_with(runner, "linux", "file:///etc/passwd"));
  EXPECT_FALSE(open_url_with(runner, "linux", "javascript:alert(1)"));
  EXPECT_TRUE(runner.requests().empty());
  runner.queue_exit(3);
  EXPECT_FALSE(open_url_with(runner, "linux", "http://127.0.0.1/x"));
  runner.respond = [](const ProcessRequest&) -> ProcessResult {
    throw std::system_error(ENOENT, std::generic_category(), "xdg-open");
  };
  EXPECT_FALSE(open_url_with(runner, "linux", "https://example.com"));
}

}  // namespace
}  // namespace marrowkit::platform
