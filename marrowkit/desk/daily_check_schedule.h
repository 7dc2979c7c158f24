#pragma once
// The daily notification check scheduled with the operating system: a
// LaunchAgent on macOS (launchctl), a scheduled task on Windows (schtasks),
// both starting the packaged executable at 09:30 local time with the single
// argument "--notify-check". Other platforms answer the unsupported status
// and refuse an install.
//
// Every scheduler command goes through a process runner as an argument list
// (launchctl 10 s, schtasks 15 s). The agent file, the executable's presence
// and the variables read (QUILLMARROW_PACKAGED, HOME) go through the Env
// every call takes. The optional arguments of the per-platform functions
// (executable, LaunchAgents folder, runner, user id) exist for the program's
// own verification and tests only; the service calls the dispatch functions,
// which take none of them from a request.
//
// Files it writes (macOS only): <LaunchAgents>/com.quillmarrow.app.notify.plist
// (atomic, 0600, under its file lock); it deletes earlier-named agent files.
//
//   Json status = daily_check_status(env);
//   Json after = install_daily_check(env);   // FinancialValidationError on `notifications_agent`

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/process.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::desk {

inline constexpr std::string_view LAUNCH_AGENT_LABEL = "com.quillmarrow.app.notify";
inline constexpr std::string_view LEGACY_LAUNCH_AGENT_LABEL = "com.tesselby.app.notify";
inline constexpr std::string_view TASK_NAME = "\\quillmarrow\\DailyCheck";
inline constexpr std::string_view LEGACY_TASK_NAME = "\\tesselby\\DailyCheck";
inline constexpr std::string_view DAILY_START_TIME = "09:30";
inline constexpr std::string_view SCHEDULE_UNSUPPORTED_REASON =
    "Scheduled daily checks are available on macOS and Windows only. quillmarrow still checks while it is open.";
inline constexpr std::string_view TRANSIENT_REASON =
    "Move quillmarrow to Applications first: macOS is running this copy from the disk image or a temporary place, "
    "and a schedule for it would stop when that copy goes away.";
inline constexpr std::string_view MAC_PACKAGED_ONLY_REASON =
    "Daily background notifications can be installed only from the packaged quillmarrow.app.";
inline constexpr std::string_view MAC_EXECUTABLE_MISSING_MESSAGE = "The packaged quillmarrow executable could not be found.";
inline constexpr std::string_view MAC_REJECTED_MESSAGE =
    "macOS rejected the notification schedule. Reopen quillmarrow and try again.";
// "The schedule runs another copy of quillmarrow (<program>), which may be gone. Reinstall it for this one."
inline constexpr std::string_view ELSEWHERE_HEAD = "The schedule runs another copy of quillmarrow (";
inline constexpr std::string_view ELSEWHERE_TAIL = "), which may be gone. Reinstall it for this one.";
inline constexpr std::string_view WINDOWS_PACKAGED_ONLY_REASON =
    "Daily background notifications can be installed only from the installed quillmarrow app.";
inline constexpr std::string_view WINDOWS_EXECUTABLE_MISSING_MESSAGE =
    "The installed quillmarrow executable could not be found.";
inline constexpr std::string_view WINDOWS_REJECTED_MESSAGE =
    "Windows rejected the notification schedule. Reopen quillmarrow and try again.";

// --- Dispatch by the running platform --------------------------------------------

Json daily_check_status(const platform::Env& env);
Json install_daily_check(const platform::Env& env);
Json uninstall_daily_check(const platform::Env& env);

// The status of a platform without a scheduler.
Json unsupported_daily_check_status();

// --- macOS ------------------------------------------------------------------------

struct LaunchAgentOptions {
  std::optional<std::filesystem::path> executable;           // the running executable
  std::optional<std::filesystem::path> launch_agents_directory;  // ~/Library/LaunchAgents
  platform::ProcessRunner* runner = nullptr;                 // null: platform::system_process_runner()
  std::optional<unsigned> uid;                               // the current user
};

Json launch_agent_status(const platform::Env& env, const LaunchAgentOptions& options = {});
Json install_launch_agent(const platform::Env& env, const LaunchAgentOptions& options = {});
Json uninstall_launch_agent(const platform::Env& env, const LaunchAgentOptions& options = {});
std::string render_launch_agent_plist(const std::filesystem::path& executable);
// The first string of ProgramArguments in a property list's text; nothing
// when it is not such a list or lacks it.
std::optional<std::string> launch_agent_program(std::string_view plist);

// --- Windows ------------------------------------------------------------------------

struct WindowsTaskOptions {
  std::optional<std::filesystem::path> executable;
  platform::ProcessRunner* runner = nullptr;  // null: platform::system_process_runner()
};

Json windows_task_status(const platform::Env& env, const WindowsTaskOptions& options = {});
Json install_windows_task(const platform::Env& env, const WindowsTaskOptions& options = {});
Json uninstall_windows_task(const platform::Env& env, const WindowsTaskOptions& options = {});

}  // namespace marrowkit::desk
