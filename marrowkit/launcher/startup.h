#pragma once
// The desktop program's process entry: the maintenance flags, the desktop
// run (directories, single instance, service, scheduler, window) and its
// once-only shutdown, and the answer to every start-up failure.
//
// Command line (flags anywhere; the first in this order wins, no window opens):
//   --release-smoke-report PATH   release verification (PATH must follow)
//   --notify-check                one headless notification check, never fails
//   --seed-sample [--force]       pins the directories and seeds the sample
//
// Desktop run, in order: support directory and log ("event=startup_begin");
// the single-instance lock, held to the end; the web runtime; directories,
// front end, recoveries and start-up backup (directories.h); the
// first-launch sample; the window toolkit; the session token; the local
// service bound once on 127.0.0.1; the threads "quillmarrow-local-api" and
// "quillmarrow-notification-scheduler"; readiness
// ("event=local_service_ready port=<port>"); the phone link; the window,
// whose event loop runs on the main thread. The shutdown runs once, on the
// window's closing event, at the end of the run or at process exit: the
// scheduler (joined 5 s), the phone folder writer and LAN listener, then the
// HTTP server (the requests in progress answered, at most 10 s, then joined
// 5 s more; "event=clean_shutdown port=<port>"); the lock is released after
// it. SIGTERM, SIGINT and SIGHUP during the run ("event=stop_signal
// signal=<name>") close the window, which runs that same shutdown; one that
// comes before the window opens ends the run without opening it.
//
// Environment written before the service is made: the pinned directories,
// QUILLMARROW_EXPECTED_HOST and QUILLMARROW_PACKAGED. The session token is
// handed to the service and the window in memory only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/launcher/directories.h"
#include "marrowkit/launcher/local_service.h"
#include "marrowkit/launcher/threads.h"
#include "marrowkit/platform/desktop_shell.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/platform/window.h"

namespace marrowkit::launcher {

inline constexpr std::string_view API_THREAD_NAME = "quillmarrow-local-api";
inline constexpr std::string_view SCHEDULER_THREAD_NAME = "quillmarrow-notification-scheduler";
inline constexpr std::chrono::seconds NOTIFICATION_INTERVAL{1800};
inline constexpr std::chrono::seconds STOP_JOIN_LIMIT{5};
// The service's thread is joined for its grace to the requests in progress
// and then the join limit.
inline constexpr std::chrono::milliseconds SERVICE_JOIN_LIMIT = SERVICE_STOP_GRACE + STOP_JOIN_LIMIT;
inline constexpr std::string_view STARTUP_FAILURE_MESSAGE =
    "quillmarrow could not open. Your portfolio files were not intentionally changed. Reopen the app; if the "
    "problem continues, share the local diagnostic log from the quillmarrow support folder.";
inline constexpr std::string_view SMOKE_REPORT_PATH_MESSAGE = "--release-smoke-report requires an output path.";
inline constexpr std::string_view PRODUCT_COMMAND = "quillmarrow-app";

// The counts of one notification check.
struct NotificationCheckSummary {
  bool enabled = false;
  long long candidates = 0;
  long long posted = 0;
  long long failed = 0;
};
// One notification check; nothing when this build has no check to run.
using NotificationCheck = std::function<std::optional<NotificationCheckSummary>()>;

// What the desktop run is made of. default_launcher_hooks() gives the
// program's own parts; tests replace some.
struct LauncherHooks {
  NotificationCheck notification_check;
  StartupBackup startup_backup;
  ServiceFactory make_service;
  std::function<void()> prepare_window;
  std::function<void(const platform::WebWindowOptions&, const std::function<void()>&)> run_window;
  // Asks the window to close as its close button does, from any thread (a
  // stop signal's); before the window opens it closes it as it opens.
  std::function<void()> close_window;
  // The phone link: allow and start (after readiness), then stop the folder
  // writer and the LAN listener (in the shutdown).
  std::function<void()> start_phone_link;
  std::function<void()> stop_phone_folder;
  std::function<void()> stop_phone_lan;
  // --release-smoke-report: (report path, executable path) → exit status.
  std::function<int(const fs::path&, const fs::path&)> release_verification;
  std::chrono::milliseconds ready_timeout = READY_TIMEOUT;
  // The web runtime check and the start-up failure dialogs. Null: the
  // system's (platform::system_desktop_shell()).
  platform::DesktopShell* desktop_shell = nullptr;
  // The platform seams of the run (the readiness wait's clock);
  // default_launcher_hooks() picks the system's. The run puts its records and
  // product folders in once it has resolved and pinned them, then hands the
  // Env to use_env (what the hooks hold: the service's wiring, the phone
  // link) before anything reads a store.
  platform::Env env = {};
  std::function<void(const platform::Env&)> use_env;
};

LauncherHooks default_launcher_hooks();

// The process entry. Answers the exit status.
int launcher_main(const std::vector<std::string>& args, std::string_view program, LauncherHooks hooks,
                  std::ostream& out, std::ostream& err);

// Runs the first maintenance flag present; nothing when none is.
std::optional<int> maintenance_mode(const std::vector<std::string>& args, LauncherHooks& hooks, std::ostream& out,
                                    std::ostream& err);

// One headless notification check; never fails.
void run_notification_headless(const LauncherHooks& hooks);

// The desktop run; failures reach the caller.
void run_desktop(LauncherHooks& hooks);

// Answers a failure of run_desktop: log line and a dialog through `shell` (failure table).
void answer_startup_failure(std::exception_ptr failure, platform::DesktopShell& shell);

// The scheduler loop: a check at once, then every `interval` until `stop`.
void run_notification_scheduler(const StopSignal& stop, const NotificationCheck& check,
                                const platform::Logger& logger,
                                std::chrono::milliseconds interval = NOTIFICATION_INTERVAL);

// Gives the process a standard output and error (the null device) where it
// has none, as a windowed build may not.
void ensure_standard_streams();

}  // namespace marrowkit::launcher
