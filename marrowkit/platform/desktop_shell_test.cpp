/*
 * Feeds web addresses to the code that opens them and checks which process it asks for and what it
 * answers. A RecordingProcessRunner stands where the real runner would, so the tests read the
 * recorded argument lists and script the opener's exit code or exception. The free function
 * open_url_with is tested first; the shell is then compared with it.
 */
#include "marrowkit/platform/desktop_shell.h"

#include <system_error>

#include <gtest/gtest.h>

#include "marrowkit/platform/keystore.h"
#include "marrowkit/platform/process.h"
#include "tests/support/recording_process_runner.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::platform {
namespace {

TEST(OpenUrl, EachPlatformsOpenerGetsTheAddressAsOneArgument) {
  const std::string url = "https://openrouter.ai/auth?callback_url=x&code_challenge=y";
  // The address holds "?" and "&", which a command shell would treat specially. Comparing whole
  // argument vectors shows that it arrives as one unsplit element.
  for (auto [platform, argv] : {std::pair<std::string, std::vector<std::string>>{"linux", {"xdg-open", url}},
                                {"darwin", {"open", url}},
                                {"win32", {"rundll32", "url.dll,FileProtocolHandler", url}}}) {
    RecordingProcessRunner runner;
    EXPECT_TRUE(open_url_with(runner, platform, url)) << platform;
    // An ASSERT, because the next line indexes the first request and must not run on an empty
    // list.
    ASSERT_EQ(runner.requests().size(), 1u);
    EXPECT_EQ(runner.requests()[0].argv, argv);
  }
}

TEST(OpenUrl, OnlyWebAddressesOpenAndAFailingOpenerIsFalse) {
  RecordingProcessRunner runner;
  EXPECT_FALSE(open_url_with(runner, "linux", "file:///etc/passwd"));
  EXPECT_FALSE(open_url_with(runner, "linux", "javascript:alert(1)"));
  // Checked before any accepted address, so an empty list proves that both refusals came without a
  // process request.
  EXPECT_TRUE(runner.requests().empty());
  runner.queue_exit(3);
  EXPECT_FALSE(open_url_with(runner, "linux", "http://127.0.0.1/x"));
  // An opener that cannot be started at all throws instead of exiting; callers still get false,
  // not the exception.
  runner.respond = [](const ProcessRequest&) -> ProcessResult {
    throw std::system_error(ENOENT, std::generic_category(), "xdg-open");
  };
  EXPECT_FALSE(open_url_with(runner, "linux", "https://example.com"));
}

TEST(DesktopShell, ThePlatformsShellStartsItsOpenerThroughTheRunnerItIsHanded) {
  const std::string url = "https://openrouter.ai/auth?callback_url=x";
  RecordingProcessRunner runner;
  const std::unique_ptr<DesktopShell> shell = make_desktop_shell(runner);
  EXPECT_TRUE(shell->open_url(url));
  EXPECT_FALSE(shell->open_url("file:///etc/passwd"));
  // The expected arguments come from open_url_with for the build's own platform, which lets the
  // same test hold wherever it is built.
  RecordingProcessRunner expected;
  ASSERT_TRUE(open_url_with(expected, build_platform(), url));
  // Two addresses were handed to the shell but only one request exists: the file address was
  // refused before the runner was used.
  ASSERT_EQ(runner.requests().size(), 1u);
  EXPECT_EQ(runner.requests()[0].argv, expected.requests()[0].argv);
  // A failing opener is false through the shell too.
  runner.queue_exit(1);
  EXPECT_FALSE(shell->open_url(url));
  // The composition roots' default is made once.
  EXPECT_EQ(&system_desktop_shell(), &system_desktop_shell());
}

}  // namespace
}  // namespace marrowkit::platform
