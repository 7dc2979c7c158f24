// The checks that call local operations after the network block: the
// daily-check scheduler's installation (with a recording command runner),
// the single-instance rule, and the clean stop of the service.

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "marrowkit/desk/daily_check_schedule.h"
#include "marrowkit/launcher/instance_lock.h"
#include "marrowkit/launcher/log_file.h"
#include "marrowkit/platform/process.h"
#include "marrowkit/verification/call_recorder.h"
#include "marrowkit/verification/checks.h"
#include "marrowkit/verification/messages.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::verification {

namespace {

// QUILLMARROW_PACKAGED set to "1" for one call; its former value (or its
// absence) put back after.
class PackagedForOneCall {
 public:
  PackagedForOneCall() {
    // The value is copied into a string before setenv runs, because the pointer from getenv may no
    // longer hold once the variable is changed.
    if (const char* value = std::getenv("QUILLMARROW_PACKAGED")) former_ = value;
    ::setenv("QUILLMARROW_PACKAGED", "1", 1);
  }
  // A variable that was set but empty is put back as empty, not removed: former_ then holds an
  // empty string, which is different from holding nothing.
  ~PackagedForOneCall() {
    if (former_) ::setenv("QUILLMARROW_PACKAGED", former_->c_str(), 1);
    else ::unsetenv("QUILLMARROW_PACKAGED");
  }

 private:
  std::optional<std::string> former_;
};

// The length is tested first, so a call of fewer than two words answers false instead of being
// read past its end.
bool starts_with_words(const Json& call, std::string_view first, std::string_view second) {
  const JsonArray& argv = call.as_array();
  return argv.size() >= 2 && argv[0].as_string() == first && argv[1].as_string() == second;
}

#if defined(_WIN32)
JsonObject verify_windows_task(RunContext& run) {
  CallRecorder runner;
  // The installation sees a failed query (exit code 1) and success for every other command, and no
  // real command is needed for that.
  runner.answer = [](const platform::ProcessRequest& request) {
    platform::ProcessResult result;
    result.exit_code = 0;
    for (const auto& word : request.argv) {
      if (word.find("/Query") != std::string::npos) result.exit_code = 1;
    }
    return result;
  };
  {
    PackagedForOneCall packaged;
    (void)desk::install_windows_task(run.env, {.executable = run.executable, .runner = &runner});
  }
  const JsonArray calls = runner.calls();
  auto joined = [](const Json& call) {
    std::string text;
    for (const Json& word : call.as_array()) text += (text.empty() ? "" : " ") + std::string(word.as_string());
    return text;
  };
  const Json* create = nullptr;
  // Keeps a pointer to the first call that holds /Create; it points into calls, which is not
  // changed again in this function.
  for (const Json& call : calls) {
    if (!create && joined(call).find("/Create") != std::string::npos) create = &call;
  }
  require(create != nullptr, std::string(TASK_NOT_CREATED_HEAD) + compact_json(calls));
  // Gives the word that follows the flag. A flag standing last has no value, so the loop stops one
  // word early and the answer is empty, which fails the comparisons below.
  auto after = [&](std::string_view flag) -> std::string {
    const JsonArray& argv = create->as_array();
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i].as_string() == flag) return std::string(argv[i + 1].as_string());
    }
    return {};
  };
  require(after("/TN") == desk::TASK_NAME, std::string(TASK_NAME_HEAD) + joined(*create));
  const std::string scheduled = after("/TR");
  require(scheduled.find("--notify-check") != std::string::npos, std::string(TASK_CHECK_HEAD) + scheduled);
  // The path must stand inside double quotes within the command, so that a path with spaces stays
  // one word when the task is run.
  require(scheduled.find("\"" + run.executable.string() + "\"") != std::string::npos,
          std::string(TASK_EXECUTABLE_HEAD) + scheduled);
  return {{"label", desk::TASK_NAME}, {"calls", calls}, {"scheduled_command", scheduled}};
}
#else
// Plants an agent file under the legacy label, runs the installation, then requires the new file
// present, the legacy file gone, and exactly two launchctl calls, bootout before bootstrap.
JsonObject verify_launch_agent(RunContext& run) {
  const fs::path agents = run.paths.support() / "release-verification-LaunchAgents";
  fs::create_directories(agents);
  const fs::path legacy = agents / (std::string(desk::LEGACY_LAUNCH_AGENT_LABEL) + ".plist");
  {
    // The inner scope closes the stream, so the bytes are on disk before the installation looks at
    // the folder.
    std::ofstream out(legacy, std::ios::binary | std::ios::trunc);
    out << LEGACY_AGENT_BYTES;
  }
  CallRecorder runner;
  Json result;
  {
    PackagedForOneCall packaged;
    result = desk::install_launch_agent(
        run.env, {.executable = run.executable, .launch_agents_directory = agents, .runner = &runner, .uid = 501u});
  }
  const Json* installed = at(result, "installed");
  // A missing or non-boolean "installed" fails here just as false does.
  require(installed && installed->is_bool() && installed->as_bool() &&
              fs::is_regular_file(agents / (std::string(desk::LAUNCH_AGENT_LABEL) + ".plist")) && !fs::exists(legacy),
          AGENT_REPLACE_MESSAGE);
  const JsonArray calls = runner.calls();
  // The count is checked before the two calls are indexed, and it also rules out any further
  // command.
  require(calls.size() == 2 && starts_with_words(calls[0], "launchctl", "bootout") &&
              starts_with_words(calls[1], "launchctl", "bootstrap"),
          std::string(AGENT_ORDER_HEAD) + compact_json(calls));
  return {{"label", desk::LAUNCH_AGENT_LABEL}, {"calls", calls}, {"legacy_removed_after_bootstrap", true}};
}
#endif

}  // namespace

void run_platform_checks(RunContext& run) {
  run.begin("notification_agent_migration");
#if defined(_WIN32)
  run.record("notification_agent_migration", verify_windows_task(run));
#else
  run.record("notification_agent_migration", verify_launch_agent(run));
#endif

  run.begin("second_launch_rejection");
  {
    // Both guards are built on the same directory, so the second has to meet the hold of the
    // first.
    launcher::SingleInstanceGuard first(run.paths.support());
    launcher::SingleInstanceGuard second(run.paths.support());
    first.acquire();
    bool rejected = false;
    try {
      second.acquire();
      // Reached only when the second guard was wrongly let in; it gives up its hold at once, and
      // rejected stays false.
      second.release();
    } catch (const launcher::SingleInstanceError&) {
      rejected = true;
    }
    // Released before the requirement is tested, so a failed check does not leave with the first
    // guard still held.
    first.release();
    require(rejected, SECOND_LAUNCH_MESSAGE);
    run.record("second_launch_rejection", {{"rejected", true}});
  }
}

// The caller says whether the service's thread ended; the log is then read for the service's own
// account of it, so the service must have finished writing by the time of this call.
void verify_clean_shutdown(RunContext& run, bool thread_stopped) {
  run.begin("clean_shutdown");
  require(thread_stopped, NOT_STOPPED_MESSAGE);
  // A log that cannot be opened leaves the text empty, so it fails with the same message as a log
  // without the event.
  std::ifstream in(launcher::log_file_path(run.paths.support()), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  require(text.str().find("event=clean_shutdown") != std::string::npos, SHUTDOWN_NOT_LOGGED_MESSAGE);
  run.record("clean_shutdown", {{"thread_stopped", true}, {"log_event", true}});
}

}  // namespace marrowkit::verification
