/*
 * Checks the daily check's scheduling without touching the real scheduler: a recording runner
 * stands in for launchctl and schtasks, and the agent files live in a temporary folder. Each
 * scheduler test sets QUILLMARROW_PACKAGED, points the options at its own executable and runner,
 * then compares the returned status, the argument lists in their exact order and the files left
 * behind. The order matters as much as the content, because a rejected install has to leave the
 * earlier schedule in place. Refusals are compared by message through one helper, which also
 * checks the error's field.
 */
#include "marrowkit/desk/daily_check_schedule.h"

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/platform/process.h"
#include "tests/support/recording_process_runner.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; }

namespace marrowkit::desk {
namespace {

namespace fs = std::filesystem;

std::string text(const Json& value) { return value.is_string() ? std::string(value.as_string()) : "<not text>"; }

ProcessResult exit_with(int code) {
  ProcessResult result;
  result.exit_code = code;
  return result;
}
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Runs the call and hands back the refusal's message, so a test can compare it in one expression.
// A call that does not throw records a failure and yields an empty text; an exception of another
// type is not caught here and ends the test.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const FinancialValidationError& error) {
    EXPECT_EQ(error.field(), "notifications_agent");
    return error.what();
  }
  ADD_FAILURE() << "not refused";
  return {};
}

// Goes through the dispatch functions, so it holds only on a platform without a scheduler.
// Installing throws there, while uninstalling has nothing to remove and answers the same status as
// a plain query.
TEST(DailyCheckSchedule, LinuxAnswersUnsupported) {
  const platform::Env& env = platform::system_env();
  const Json status = daily_check_status(env);
  EXPECT_TRUE(status.at("label").is_null());
  EXPECT_EQ(status.at("installed"), false);
  EXPECT_EQ(status.at("eligible"), false);
  EXPECT_EQ(text(status.at("reason")), SCHEDULE_UNSUPPORTED_REASON);
  EXPECT_EQ(refusal([&] { install_daily_check(env); }), SCHEDULE_UNSUPPORTED_REASON);
  EXPECT_EQ(uninstall_daily_check(env), status);
}

// Each test gets its own temporary folder, a packaged environment and an empty record of commands.
// The executable must exist on disk, so the constructor writes a dummy one; the LaunchAgents
// folder is only named, and is left for the test or the install to create.
class LaunchAgentTest : public ::testing::Test {
 protected:
  LaunchAgentTest() {
    // The folder name holds a space and an ampersand on purpose: the ampersand has to be escaped
    // in the property list and restored when it is read back.
    app_ = root_ / "Apps & Co" / "quillmarrow.app" / "Contents" / "MacOS" / "quillmarrow";
    write_file(app_, "binary");
    agents_ = root_ / "LaunchAgents";
  }
  // Fills in all four options, so nothing falls back to the user's own LaunchAgents folder, the
  // system runner or the current user id. The fixed id 501 is what makes the expected domain
  // "gui/501".
  LaunchAgentOptions options(std::optional<fs::path> executable = std::nullopt) {
    return {.executable = executable ? *executable : app_, .launch_agents_directory = agents_, .runner = &runner_,
            .uid = 501};
  }
  fs::path agent() const { return agents_ / "com.quillmarrow.app.notify.plist"; }
  fs::path legacy() const { return agents_ / "com.tesselby.app.notify.plist"; }
  std::vector<std::vector<std::string>> commands() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& request : runner_.requests()) out.push_back(request.argv);
    return out;
  }

  const platform::Env& env_ = platform::system_env();
  TempDir root_;
  ScopedEnv packaged_{"QUILLMARROW_PACKAGED", "1"};
  fs::path app_, agents_;
  RecordingProcessRunner runner_;
};

TEST_F(LaunchAgentTest, StatusMatrix) {
  // Not installed yet.
  Json status = launch_agent_status(env_, options());
  EXPECT_EQ(status.at("installed"), false);
  EXPECT_EQ(status.at("eligible"), true);
  EXPECT_TRUE(status.at("reason").is_null());
  EXPECT_EQ(text(status.at("path")), agent().string());

  // Installed for this copy; for another copy; unreadable (not reported as installed).
  write_file(agent(), render_launch_agent_plist(fs::weakly_canonical(app_)));
  // The agent was written with the resolved path because the status compares it with the running
  // executable; a temporary folder reached through a symbolic link would otherwise look like
  // another copy.
  EXPECT_EQ(launch_agent_status(env_, options()).at("installed"), true);
  write_file(agent(), render_launch_agent_plist("/Applications/Old/quillmarrow.app/Contents/MacOS/quillmarrow"));
  status = launch_agent_status(env_, options());
  EXPECT_EQ(status.at("installed"), false);
  EXPECT_EQ(text(status.at("points_elsewhere")), "/Applications/Old/quillmarrow.app/Contents/MacOS/quillmarrow");
  EXPECT_EQ(text(status.at("reason")), "The schedule runs another copy of quillmarrow (/Applications/Old/quillmarrow.app/Contents/MacOS/"
            "quillmarrow), which may be gone. Reinstall it for this one.");
  // Text that is not an XML property list gives no program, so the status can neither call it
  // installed nor name another copy.
  write_file(agent(), "bplist00 not xml");
  status = launch_agent_status(env_, options());
  EXPECT_EQ(status.at("installed"), false);
  EXPECT_TRUE(status.at("points_elsewhere").is_null());

  // A development run: not eligible, and an agent file does not count.
  {
    // Hides the fixture's packaged setting until this block ends; the disk image case below needs
    // the setting back, or it would be refused for the wrong reason.
    ScopedEnv dev("QUILLMARROW_PACKAGED", std::nullopt);
    write_file(agent(), render_launch_agent_plist(fs::weakly_canonical(app_)));
    write_file(legacy(), "old");
    status = launch_agent_status(env_, options());
    EXPECT_EQ(status.at("installed"), false);
    EXPECT_EQ(status.at("legacy_installed"), true);
    EXPECT_EQ(status.at("eligible"), false);
    EXPECT_EQ(text(status.at("reason")), MAC_PACKAGED_ONLY_REASON);
    EXPECT_EQ(refusal([&] { install_launch_agent(env_, options()); }), MAC_PACKAGED_ONLY_REASON);
  }
  // A copy on a disk image: transient, refused before anything is run.
  status = launch_agent_status(env_, options(fs::path("/Volumes/quillmarrow/quillmarrow.app/Contents/MacOS/quillmarrow")));
  EXPECT_EQ(status.at("eligible"), false);
  EXPECT_EQ(text(status.at("reason")), TRANSIENT_REASON);
  // Covers the whole test: the status calls and the refused install all worked from files and
  // variables, with no launchctl command.
  EXPECT_TRUE(commands().empty());
}

TEST_F(LaunchAgentTest, InstallOrderAndThePlist) {
  write_file(legacy(), "old agent");
  runner_.respond = [](const ProcessRequest&) { return exit_with(0); };
  const Json status = install_launch_agent(env_, options());
  const std::string executable = fs::weakly_canonical(app_).string();
  // Only the earlier-named agent is booted out, since no current agent file existed. The next test
  // has one and therefore expects a second bootout.
  EXPECT_EQ(commands(), (std::vector<std::vector<std::string>>{
                            {"launchctl", "bootout", "gui/501", legacy().string()},
                            {"launchctl", "bootstrap", "gui/501", agent().string()}}));
  for (const auto& request : runner_.requests()) EXPECT_EQ(request.timeout, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_EQ(status.at("installed"), true);
  // The mask drops the set-id and sticky bits, leaving the nine permission bits to compare with
  // 0600.
  EXPECT_EQ((fs::status(agent()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  // The path with its ampersand escaped, keys sorted, read back the same.
  const std::string plist = read_file(agent());
  EXPECT_NE(plist.find("<string>" + std::string(root_.path().string()) + "/Apps &amp; Co/quillmarrow.app"), std::string::npos)
      << plist;
  EXPECT_EQ(launch_agent_program(plist), executable);
  EXPECT_LT(plist.find("<key>Label</key>"), plist.find("<key>ProgramArguments</key>"));
  EXPECT_LT(plist.find("<key>RunAtLoad</key>"), plist.find("<key>StartCalendarInterval</key>"));
  // The start time 09:30 becomes two integers without leading zeros, 9 and 30.
  EXPECT_NE(plist.find("<key>Hour</key>\n\t\t<integer>9</integer>\n\t\t<key>Minute</key>\n\t\t<integer>30</integer>"),
            std::string::npos);
  EXPECT_NE(plist.find("<string>--notify-check</string>"), std::string::npos);
}

TEST_F(LaunchAgentTest, ARejectedBootstrapPutsEverythingBack) {
  write_file(legacy(), "old agent");
  write_file(agent(), "previous agent bytes");
  // The first bootstrap (the new agent) fails; the restore's bootstraps follow.
  int bootstraps = 0;
  runner_.respond = [&](const ProcessRequest& request) {
    // The count rises only for bootstrap commands, because && skips the increment for a bootout.
    // The first bootstrap sees 0 and fails with 5; the later ones see 1 and 2 and succeed.
    if (request.argv[1] == "bootstrap" && bootstraps++ == 0) return exit_with(5);
    return exit_with(0);
  };
  EXPECT_EQ(refusal([&] { install_launch_agent(env_, options()); }), MAC_REJECTED_MESSAGE);
  EXPECT_EQ(read_file(agent()), "previous agent bytes");
  EXPECT_EQ(read_file(legacy()), "old agent");
  // Two bootouts, the failed bootstrap, then the restore: the previous agent first and the
  // earlier-named one after it. The third and fourth commands look alike, but the file holds the
  // new agent at the third and the old bytes again at the fourth.
  EXPECT_EQ(commands(), (std::vector<std::vector<std::string>>{
                            {"launchctl", "bootout", "gui/501", legacy().string()},
                            {"launchctl", "bootout", "gui/501", agent().string()},
                            {"launchctl", "bootstrap", "gui/501", agent().string()},
                            {"launchctl", "bootstrap", "gui/501", agent().string()},
                            {"launchctl", "bootstrap", "gui/501", legacy().string()}}));

  // Without a previous agent the new file is removed again.
  fs::remove(agent());
  // The responder holds this counter by reference, so setting it to 0 makes the next install's
  // first bootstrap fail too.
  bootstraps = 0;
  EXPECT_EQ(refusal([&] { install_launch_agent(env_, options()); }), MAC_REJECTED_MESSAGE);
  EXPECT_FALSE(fs::exists(agent()));
}

TEST(WindowsTask, CommandOrder) {
  const platform::Env& env = platform::system_env();
  TempDir root;
  ScopedEnv packaged("QUILLMARROW_PACKAGED", "1");
  // The mixed-case name is accepted, while "other.exe" at the end of the test is refused as not
  // being the installed app.
  const fs::path exe = root / "Program Files" / "quillmarrow" / "QuillMarrow.EXE";
  write_file(exe, "binary");
  RecordingProcessRunner runner;
  // Answers are used up in the order they are queued, so these five must match the order of the
  // commands. A query's exit code 0 means the task exists and 1 means it does not.
  runner.queue_exit(0);  // /Create
  runner.queue_exit(0);  // /Query of the earlier name: it exists
  runner.queue_exit(0);  // /Delete
  runner.queue_exit(0);  // status: /Query current
  runner.queue_exit(1);  // status: /Query earlier (gone)
  const Json status = install_windows_task(env, {.executable = exe, .runner = &runner});
  // The path contains "Program Files", which is why the expected /TR value wraps it in quotes:
  // without them the space would split the program from the rest of its path.
  const std::string resolved = fs::weakly_canonical(exe).string();
  std::vector<std::vector<std::string>> commands;
  for (const auto& request : runner.requests()) {
    commands.push_back(request.argv);
    EXPECT_EQ(request.timeout, std::chrono::seconds(15));
    EXPECT_EQ(request.creation_flags, 134217728u);  // no console window
  }
  EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{
                          {"schtasks", "/Create", "/TN", "\\quillmarrow\\DailyCheck", "/TR",
                           "\"" + resolved + "\" --notify-check", "/SC", "DAILY", "/ST", "09:30", "/F"},
                          {"schtasks", "/Query", "/TN", "\\tesselby\\DailyCheck"},
                          {"schtasks", "/Delete", "/TN", "\\tesselby\\DailyCheck", "/F"},
                          {"schtasks", "/Query", "/TN", "\\quillmarrow\\DailyCheck"},
                          {"schtasks", "/Query", "/TN", "\\tesselby\\DailyCheck"}}));
  EXPECT_EQ(status.at("installed"), true);
  EXPECT_EQ(status.at("legacy_installed"), false);

  // A rejected create leaves the earlier task alone.
  RecordingProcessRunner rejecting;
  rejecting.queue_exit(1);
  EXPECT_EQ(refusal([&] { install_windows_task(env, {.executable = exe, .runner = &rejecting}); }),
            WINDOWS_REJECTED_MESSAGE);
  // One request means the install stopped at the failed /Create, before it queried or deleted the
  // earlier task.
  EXPECT_EQ(rejecting.requests().size(), 1u);
  // Not the installed app.
  EXPECT_EQ(refusal([&] { install_windows_task(env, {.executable = root / "other.exe", .runner = &rejecting}); }),
            WINDOWS_PACKAGED_ONLY_REASON);
}

}  // namespace
}  // namespace marrowkit::desk
