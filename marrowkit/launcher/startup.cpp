/*
 * Carries the program from its command line to its exit status, either through a maintenance mode
 * or through a desktop run with a local service and a window. launcher_main() goes on to
 * run_desktop() only when maintenance_mode() answers nothing, and a failed desktop run ends in
 * answer_startup_failure(). LauncherHooks supplies the replaceable steps, and use_folders() gives
 * them the resolved folders before the check, the sample or the service needs them. The threads
 * share a DesktopRun, and window closing, process exit, errors and normal return share one
 * ShutdownOnce.
 */
#include "marrowkit/launcher/startup.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "marrowkit/app/environment.h"
#include "marrowkit/desk/notifications.h"
#include "marrowkit/launcher/instance_lock.h"
#include "marrowkit/launcher/log_file.h"
#include "marrowkit/launcher/stop_signals.h"
#include "marrowkit/launcher/threads.h"
#include "marrowkit/platform/desktop_shell.h"
#include "marrowkit/phone/folder.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/sample/workspace.h"
#include "marrowkit/service/features.h"
#include "marrowkit/service/phone_lan.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/security.h"
#include "marrowkit/storage/backup_archive.h"
#include "marrowkit/platform/fs.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::launcher {

using platform::event_line;
using platform::Logger;

namespace {

constexpr bool kPackaged =
#ifdef MARROWKIT_PACKAGED_BUILD
    true;
#else
    false;
#endif

const char* python_bool(bool value) { return value ? "True" : "False"; }

std::string check_line(std::string_view event, const NotificationCheckSummary& summary) {
  const std::string candidates = std::to_string(summary.candidates);
  const std::string posted = std::to_string(summary.posted);
  const std::string failed = std::to_string(summary.failed);
  return event_line(event, {{"enabled", python_bool(summary.enabled)},
                            {"candidates", candidates},
                            {"posted", posted},
                            {"failed", failed}});
}

// A shell given in the hooks wins over the system's, so the runtime check and the failure dialogs
// go through the same one.
platform::DesktopShell& shell_of(const LauncherHooks& hooks) {
  return hooks.desktop_shell ? *hooks.desktop_shell : platform::system_desktop_shell();
}

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// "1" in a packaged build, else the value already set (with twins) or "0".
std::string packaged_value() {
  if (kPackaged) return "1";
  auto value = platform::env_value("QUILLMARROW_PACKAGED");
  return value ? *value : "0";
}

// setenv needs a null-terminated name, which a string_view does not promise, hence the copy. The 1
// replaces a value already set.
void set_env(std::string_view name, const std::string& value) {
  ::setenv(std::string(name).c_str(), value.c_str(), 1);
}

// The shutdown that process exit runs while a desktop run is in progress.
std::mutex g_exit_mutex;
// Null outside a desktop run, and the exit handler then does nothing.
std::shared_ptr<ShutdownOnce> g_exit_shutdown;
std::once_flag g_exit_registered;

void run_exit_shutdown() {
  // Copied under the lock but run outside it: the shutdown waits for threads, and the copy keeps
  // it alive if set_exit_shutdown() clears the global meanwhile.
  std::shared_ptr<ShutdownOnce> shutdown;
  {
    std::lock_guard lock(g_exit_mutex);
    shutdown = g_exit_shutdown;
  }
  if (shutdown) (*shutdown)();
}

void set_exit_shutdown(std::shared_ptr<ShutdownOnce> shutdown) {
  // An exit handler cannot be taken back, so it is registered once and later calls only change
  // what it finds. Passing null disarms it.
  std::call_once(g_exit_registered, [] { std::atexit(run_exit_shutdown); });
  std::lock_guard lock(g_exit_mutex);
  g_exit_shutdown = std::move(shutdown);
}

// What the service and scheduler threads share with the main thread; kept
// alive by a thread that was left running after its join limit.
struct DesktopRun {
  Logger logger;
  StopSignal scheduler_stop;
  // Copied from the hooks, so a scheduler thread that outlives run_desktop() does not reach back
  // into them.
  NotificationCheck check;
  std::unique_ptr<LocalService> service;
  int port = 0;
};

}  // namespace

// The lambdas use function-local statics, so all hooks made here, and their copies, act on the
// same wiring, folder writer and listener.
LauncherHooks default_launcher_hooks() {
  // The service's wiring, built once for the process: the routers and the
  // phone folder's writer share it.
  static const service::WiringPtr wiring = [] {
    return std::make_shared<service::Wiring>(platform::system_env());
  }();
  LauncherHooks hooks;
  // The system's seams: the run's folders are put in once resolved (use_env).
  hooks.env = platform::system_env();
  hooks.make_service = [](const ServiceConfig& config) {
    ServiceConfig wired = config;
    // run_desktop() passes no wiring, and make_local_api_service() throws without one. A config
    // that brings its own keeps it.
    if (!wired.wiring) wired.wiring = wiring;
    return make_local_api_service(wired);
  };
  // Reads wiring->env when called, not when the hook is made, so the folders set by use_env apply.
  hooks.notification_check = []() -> std::optional<NotificationCheckSummary> {
    const desk::NotificationCheckResult result = desk::run_notification_check(std::nullopt, {}, wiring->env);
    return NotificationCheckSummary{result.enabled, result.candidates, result.posted, result.failed};
  };
  hooks.startup_backup = [](const fs::path& records, const fs::path& product, int retention) {
    // Before the run's folders reach the wiring: its seams over the folders backed up.
    platform::Env env = wiring->env;
    env.records_dir = records;
    env.product_dir = product;
    return storage::create_startup_backup(records, product, retention, env);
  };
  hooks.prepare_window = platform::prepare_web_window;
  hooks.run_window = platform::run_web_window;
  hooks.close_window = platform::close_web_window;
  // The phone link: only a desktop run allows the LAN listener; the folder
  // writer follows the same switch on its own. A pairing on the LAN gives the
  // new phone its first folder file at once; the service's status route and
  // switch saves read the listener through the wiring. Both are made once the
  // run's folders are known, over the run's Env.
  static std::unique_ptr<phone::FolderWriter> folder_writer;
  static std::shared_ptr<service::PhoneLinkListener> phone_lan;
  // The order matters: the writer and the listener are both built from wiring->env, and the
  // listener also takes its pairing callback from the writer.
  hooks.use_env = [](const platform::Env& env) {
    wiring->env = env;
    folder_writer = std::make_unique<phone::FolderWriter>([] { return wiring->credential_store(); }, wiring->env);
    phone_lan = std::make_shared<service::PhoneLinkListener>(
        service::PhoneLinkListener::HostProvider{}, service::PHONE_LINK_PORT, std::chrono::seconds(5),
        service::phone_connection_limits(), service::CredentialStoreFactory{}, folder_writer->pairing_listener(),
        wiring->env);
    wiring->phone_link = phone_lan;
  };
  hooks.start_phone_link = [] {
    // Both are null until use_env has run. The stop hooks check their own object in the same way.
    if (!phone_lan || !folder_writer) return;
    phone_lan->allow();
    phone_lan->sync();
    folder_writer->start();
  };
  hooks.stop_phone_folder = [] {
    if (folder_writer) folder_writer->stop();
  };
  hooks.stop_phone_lan = [] {
    if (phone_lan) phone_lan->stop();
  };
  return hooks;
}

namespace {

// The run's folders, once resolved and pinned, into the run's Env and what
// the hooks hold.
void use_folders(LauncherHooks& hooks, const StateDirectories& directories) {
  // hooks.env serves the launcher's own steps, such as sample seeding; use_env passes the same
  // folders to the objects behind the hooks.
  hooks.env.records_dir = directories.records;
  hooks.env.product_dir = directories.product;
  if (hooks.use_env) hooks.use_env(hooks.env);
}

}  // namespace

// Fills a closed stdout or stderr with /dev/null. Otherwise the next file or socket opened could
// get number 1 or 2, and ordinary output would be written into it.
void ensure_standard_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd < 0) continue;
    // open() answers the lowest free number. That may be fd itself, which is then done; with stdin
    // closed too it is 0, which is copied onto fd and closed again.
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

// Checks at once and then after each interval, counted from the end of one check. An empty check
// function is logged as unavailable, like a check without a summary.
void run_notification_scheduler(const StopSignal& stop, const NotificationCheck& check, const Logger& logger,
                                std::chrono::milliseconds interval) {
  while (!stop.is_set()) {
    // Caught inside the loop, so one failed check does not end the later ones.
    try {
      std::optional<NotificationCheckSummary> summary = check ? check() : std::nullopt;
      if (summary) logger.info(check_line("notification_check", *summary));
      else logger.info(event_line("notification_check_unavailable"));
    } catch (const std::exception& e) {
      logger.warning(event_line("notification_check_failed"), e);
    }
    // Waiting on the stop signal instead of sleeping lets a shutdown end the thread without
    // sitting out the interval.
    if (stop.wait_for(interval)) return;
  }
}

// Reports only through the log; no exception leaves it, so its caller answers 0 even after a
// failed check. It does not take the instance lock, so an open window does not keep it from
// running.
void run_notification_headless(const LauncherHooks& hooks) {
  try {
    StateDirectories directories = state_directories(application_support_dir());
    platform::ensure_folder(directories.support);
    platform::ensure_folder(directories.records);
    platform::ensure_folder(directories.product);
    pin_state_directories(directories);
    set_env("QUILLMARROW_PACKAGED", packaged_value());
    // The caller's hooks are const, so the resolved folders go into a copy.
    LauncherHooks run = hooks;
    use_folders(run, directories);
    Logger logger = configure_logging(directories.support);
    std::optional<NotificationCheckSummary> summary =
        run.notification_check ? run.notification_check() : std::nullopt;
    if (summary) logger.info(check_line("headless_notification_check", *summary));
    else logger.info(event_line("headless_notification_check_unavailable"));
  } catch (const std::exception& e) {
    // The failure may have come before logging was set up, so the folder and the log are prepared
    // again here before the warning is written.
    try {
      const fs::path support = application_support_dir();
      platform::ensure_folder(support);
      Logger logger = configure_logging(support);
      logger.warning(event_line("headless_notification_check_failed"), e);
    } catch (...) {
      // nothing more can be done; the run ends normally
    }
  } catch (...) {
  }
}

// Answers the exit status of the mode that ran, or nothing when the desktop should start. With
// several flags the first match in this order wins: smoke report, notification check, sample.
std::optional<int> maintenance_mode(const std::vector<std::string>& args, LauncherHooks& hooks, std::ostream& out,
                                    std::ostream& err) {
  if (auto at = std::find(args.begin(), args.end(), "--release-smoke-report"); at != args.end()) {
    // The flag as last argument has no path after it; launcher_main() prints the exception's text
    // and ends with 1.
    if (std::next(at) == args.end()) throw std::invalid_argument(std::string(SMOKE_REPORT_PATH_MESSAGE));
    const fs::path report = *std::next(at);
    if (!hooks.release_verification) {
      err << "Release verification is not part of this build.\n";
      return 1;
    }
    return hooks.release_verification(report, app::running_executable());
  }
  if (has_flag(args, "--notify-check")) {
    run_notification_headless(hooks);
    return 0;
  }
  if (has_flag(args, "--seed-sample")) {
    // Must come first, since the seeding takes its folders from hooks.env.
    use_folders(hooks, configure_state_directories(hooks.env));
    return sample::run_seed_sample(out, err, has_flag(args, "--force"), hooks.env);
  }
  return std::nullopt;
}

void run_desktop(LauncherHooks& hooks) {
  const fs::path support = application_support_dir();
  platform::ensure_folder(support);
  auto run = std::make_shared<DesktopRun>();
  run->logger = configure_logging(support);
  const Logger& logger = run->logger;
  logger.info(event_line("startup_begin"));

  // Taken before the startup backup and the seeding, so a second copy is refused before it reaches
  // either. As it is declared ahead of the threads, it is also released after the shutdown.
  ScopedInstanceLock instance(support);
  shell_of(hooks).require_web_runtime(app::running_executable().parent_path());
  RuntimeDirectories runtime = configure_runtime(hooks.startup_backup, logger, hooks.env);
  use_folders(hooks, runtime.state);
  // Needs the records and product folders that use_folders() has just put into hooks.env.
  if (seed_sample_on_first_launch(hooks.env)) logger.info(event_line("sample_workspace_seeded"));
  if (hooks.prepare_window) hooks.prepare_window();

  const std::string token = service::new_session_token();
  // Registered before the service gets the token and before the window address is built, so a log
  // line that carries it can be redacted.
  platform::register_secret(token);
  run->service = hooks.make_service(ServiceConfig{token, runtime.front_end, kPackaged});
  run->port = run->service->port();
  const std::string port_text = std::to_string(run->port);
  // Set before the API and scheduler threads start, because setenv must not run while another
  // thread reads the environment.
  set_env("QUILLMARROW_EXPECTED_HOST", std::string(LOOPBACK_HOST) + ":" + port_text);
  set_env("QUILLMARROW_PACKAGED", packaged_value());
  run->check = hooks.notification_check;

  // Both start out empty and are filled inside the try. started() tells the shutdown which of them
  // really runs, so it works after a failure at any point between.
  DaemonThread api;
  DaemonThread scheduler;
  bool api_stopped = false;
  // Stops the scheduler first, then the phone parts, and the service last. It holds run by value
  // but hooks, both threads and api_stopped by reference, so it must not be called once this
  // function has returned.
  auto stop_server_once = std::make_shared<ShutdownOnce>([&, run] {
    run->scheduler_stop.set();
    // A check still in progress can outlast the limit; the shutdown then logs it and goes on, and
    // the thread keeps its own share of run.
    if (scheduler.started() && !scheduler.join_for(STOP_JOIN_LIMIT)) {
      run->logger.warning(event_line("notification_scheduler_shutdown_timeout"));
    }
    // Each stop has its own try, so a failure in one skips neither the other nor the stop of the
    // service.
    for (const auto* stop : {&hooks.stop_phone_folder, &hooks.stop_phone_lan}) {
      try {
        if (*stop) (*stop)();
      } catch (const std::exception& e) {
        run->logger.warning(event_line("phone_link_stop_failed"), e);
      }
    }
    run->service->stop();
    // stop() only asks, so the join does the waiting. A thread that never started counts as
    // stopped, and the service may then be destroyed as usual.
    api_stopped = !api.started() || api.join_for(SERVICE_JOIN_LIMIT);
    const std::string port = std::to_string(run->port);
    if (api_stopped) run->logger.info(event_line("clean_shutdown", {{"port", port}}));
    else run->logger.warning(event_line("shutdown_timeout", {{"port", port}}));
  });

  // A stop signal closes the window, whose closing event runs the shutdown;
  // watched until the shutdown is over.
  std::atomic<bool> stop_asked{false};
  StopSignals stop_signals([&stop_asked, &hooks, run](std::string_view name) {
    run->logger.info(event_line("stop_signal", {{"signal", std::string(name)}}));
    // Set before the window is closed: a signal that comes while the service is still starting
    // finds no window, and the flag then keeps one from being opened.
    stop_asked = true;
    if (hooks.close_window) hooks.close_window();
  });

  try {
    // Holds run by value, so the logger and the service stay valid if this thread outlives the
    // join limit.
    api = DaemonThread(std::string(API_THREAD_NAME), [run] {
      try {
        run->service->serve();
      } catch (const std::exception& e) {
        // An exception leaving a thread would end the process. The main thread learns of an early
        // failure when wait_until_ready() times out.
        run->logger.warning(event_line("local_service_failed"), e);
      }
    }, logger);
    scheduler = DaemonThread(std::string(SCHEDULER_THREAD_NAME), [run] {
      run_notification_scheduler(run->scheduler_stop, run->check, run->logger);
    }, logger);
    // exit() does not unwind this function, so the catch below would not run; the exit handler
    // covers that case.
    set_exit_shutdown(stop_server_once);

    // The window must not load its address before the service answers. A time-out throws into the
    // catch below, which stops what was started.
    wait_until_ready(run->port, *hooks.env.clock, hooks.ready_timeout);
    logger.info(event_line("local_service_ready", {{"port", port_text}}));
    if (!stop_asked) {
      // The phone link is optional: its failure is logged and the window still opens.
      try {
        if (hooks.start_phone_link) hooks.start_phone_link();
      } catch (const std::exception& e) {
        logger.warning(event_line("phone_link_start_failed"), e);
      }
      platform::WebWindowOptions options;
      options.url = window_address(run->port, token);
      // The closing callback runs the shutdown while the window is going away; the call after the
      // try covers a run where no window opened or the callback did not come.
      hooks.run_window(options, [stop_server_once] { (*stop_server_once)(); });
    }
  } catch (...) {
    (*stop_server_once)();
    // Cleared before the locals go out of scope, since the shutdown refers to them and a later
    // exit would call it.
    set_exit_shutdown(nullptr);
    // Gives up ownership without destroying, so the service stays in memory for the thread still
    // inside serve().
    if (!api_stopped) (void)run->service.release();  // a thread still uses it
    throw;
  }
  (*stop_server_once)();
  set_exit_shutdown(nullptr);
  // The same holds after a normal end whose join ran out of time.
  if (!api_stopped) (void)run->service.release();
}

// Sets up logging again, because the failure may have come before run_desktop() did so. If that
// fails too, the default logger is used.
void answer_startup_failure(std::exception_ptr failure, platform::DesktopShell& shell) {
  Logger logger;
  try {
    const fs::path support = application_support_dir();
    platform::ensure_folder(support);
    logger = configure_logging(support);
  } catch (...) {
    // the dialog is still shown
  }
  try {
    // Rethrown to sort it by type, the specific ones ahead of std::exception. Those two show their
    // own text to the user; other failures show a general message and leave the detail to the log.
    std::rethrow_exception(failure);
  } catch (const SingleInstanceError& e) {
    logger.info(event_line("single_instance_rejected"));
    shell.show_dialog(e.what(), platform::DIALOG_TITLE);
  } catch (const platform::DesktopRuntimeError& e) {
    logger.error(event_line("desktop_runtime_missing"));
    shell.show_dialog(e.what(), platform::DIALOG_TITLE);
  } catch (const std::exception& e) {
    logger.error(event_line("startup_failure"), e);
    shell.show_dialog(STARTUP_FAILURE_MESSAGE, platform::DIALOG_TITLE);
  } catch (...) {
    logger.error(event_line("startup_failure", {{"type", "Exception"}}));
    shell.show_dialog(STARTUP_FAILURE_MESSAGE, platform::DIALOG_TITLE);
  }
}

// A failed maintenance mode prints its reason to err and ends with 1. A failed desktop run is
// answered with a dialog and ends with 0.
int launcher_main(const std::vector<std::string>& args, std::string_view program, LauncherHooks hooks,
                  std::ostream& out, std::ostream& err) {
  // Comes first, before a log, lock file or socket can take a closed stream's number.
  ensure_standard_streams();
  // Only the last path part counts, so /opt/bin/legacy is matched as "legacy". An old name brings
  // a warning and otherwise runs the same.
  const std::string command = fs::path(program).filename().string();
  if (command == "tesselby-app" || command == "legacy") {
    Logger().warning(event_line("deprecated_console_alias", {{"alias", command}, {"replacement", PRODUCT_COMMAND}}));
  }
  try {
    if (auto status = maintenance_mode(args, hooks, out, err)) return *status;
  } catch (const std::exception& e) {
    err << PRODUCT_COMMAND << ": " << e.what() << "\n";
    return 1;
  }
  try {
    run_desktop(hooks);
  } catch (...) {
    answer_startup_failure(std::current_exception(), shell_of(hooks));
  }
  return 0;
}

}  // namespace marrowkit::launcher
