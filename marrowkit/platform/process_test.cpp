/*
 * Runs real command-line tools through the system runner, then checks that a recorder can take its
 * place behind the same interface. The small helper gives each test a fresh runner, and the cases
 * cover captured streams, large input, start failures and the time-out.
 */
#include "marrowkit/platform/process.h"

#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/recording_process_runner.h"
#include "tests/support/test_support.h"

namespace marrowkit::platform {
namespace {

ProcessResult run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
  SystemProcessRunner runner;
  // Fills the request in member order, leaving creation_flags at 0.
  return runner.run({std::move(argv), std::move(input), timeout});
}

TEST(SystemProcessRunner, CapturesOutputErrorAndExitStatus) {
  auto result = run({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.stdout_text, "out");
  EXPECT_EQ(result.stderr_text, "err");
  EXPECT_FALSE(result.timed_out);
}

TEST(SystemProcessRunner, FeedsStandardInputAndUsesNoShell) {
  std::string big(1 << 20, 'x');  // more than a pipe holds: input and output must interleave
  auto echoed = run({"cat"}, big);
  EXPECT_EQ(echoed.exit_code, 0);
  EXPECT_EQ(echoed.stdout_text.size(), big.size());

  // A shell would expand the substitution and split at the semicolon; printf gets it as one plain
  // argument.
  auto literal = run({"printf", "%s", "$(echo injected); rm -rf /nonexistent"});
  EXPECT_EQ(literal.stdout_text, "$(echo injected); rm -rf /nonexistent");

  // A program that does not read its input still ends cleanly.
  auto ignoring = run({"true"}, big);
  // The child may exit with input unwritten; the failed write closes only the input pipe, and the
  // exit status still arrives.
  EXPECT_EQ(ignoring.exit_code, 0);
  auto empty = run({"cat"});
  EXPECT_EQ(empty.stdout_text, "");
}

TEST(SystemProcessRunner, AMissingProgramIsAnOperatingSystemError) {
  EXPECT_THROW(run({"quillmarrow-no-such-tool"}), std::system_error);
  // An empty vector is refused before anything is spawned.
  EXPECT_THROW(run({}), std::system_error);
}

TEST(SystemProcessRunner, AProgramPastItsTimeOutIsKilled) {
  // The 200 ms deadline passes long before the sleep of 30 seconds ends, so the kill decides the
  // result.
  auto result = run({"sleep", "30"}, std::nullopt, std::chrono::milliseconds(200));
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, -1);
}

TEST(ProcessRunner, ARecorderStandsInWhereARunnerIsHandedIn) {
  RecordingProcessRunner recorder;
  recorder.queue_exit(7, "scripted");
  ProcessRunner& runner = recorder;  // what a component is handed
  auto first = runner.run({{"launchctl", "list"}, "in", std::chrono::milliseconds(5)});
  EXPECT_EQ(first.exit_code, 7);
  EXPECT_EQ(first.stdout_text, "scripted");
  // With its one scripted exit used up, the recorder answers 0.
  EXPECT_EQ(runner.run({{"x"}, std::nullopt, {}}).exit_code, 0);
  // The composition roots' default is the one real runner.
  EXPECT_NE(dynamic_cast<SystemProcessRunner*>(&system_process_runner()), nullptr);
  EXPECT_EQ(&system_process_runner(), &system_process_runner());
  auto requests = recorder.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].argv, (std::vector<std::string>{"launchctl", "list"}));
  EXPECT_EQ(requests[0].stdin_text, "in");
}

}  // namespace
}  // namespace marrowkit::platform
