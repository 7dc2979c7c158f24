// The launcher's road in one process: the maintenance flags, the failure
// table, readiness, the threads and the once-only shutdown, with the
// window replaced by a stand-in that talks to the real local service; and
// the desktop shell's platform pieces over their seams.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>
#include <future>
#include <latch>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "marrowkit/core/json_io.h"
#include "marrowkit/launcher/instance_lock.h"
#include "marrowkit/launcher/log_file.h"
#include "marrowkit/launcher/startup.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/desktop_shell.h"
#include "tests/support/desktop_shell_doubles.h"
#include "tests/support/recording_process_runner.h"
#include "tests/support/service_process.h"
#include "marrowkit/platform/env.h"
#include "tests/support/http_support.h"
#include "tests/support/service_process.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_log_sink.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; }

namespace marrowkit::testing {
namespace {

using namespace std::chrono_literals;
using launcher::LauncherHooks;
using launcher::NotificationCheckSummary;

// GET with Connection: close; the parsed answer.
RawResponse http_get(int port, std::string_view path, std::string_view host, std::string_view extra = {}) {
  // The `extra` text lands between two header lines, so a caller must pass whole header lines,
  // each ending in CRLF; the empty default adds nothing.
  return raw_http(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" +
                            std::string(extra) + "Connection: close\r\n\r\n");
}

// A service whose every answer is 503: it never becomes ready.
class NeverReadyService : public launcher::LocalService {
 public:
  // Binds and listens in the constructor, so port() is valid before serve() runs and early clients
  // wait in the backlog. The port field is left at zero, which asks the kernel for any free port.
  explicit NeverReadyService(std::atomic<int>& answered) : answered_(answered) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, 16);
    // In and out: getsockname reads the buffer size from it and writes back the length used, then
    // fills in the port the kernel picked.
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // The socket address keeps the port in network byte order.
    port_ = ntohs(address.sin_port);
  }
  ~NeverReadyService() override { ::close(fd_); }
  int port() const override { return port_; }
  // Handles one client at a time on the calling thread: read something, answer 503, close. It
  // returns when stop() has set the flag or when accept fails.
  void serve() override {
    while (!stopped_) {
      // Blocks until a client comes; the shutdown in stop() makes it fail, which is the way out
      // when no more clients arrive.
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) break;
      // The request is not parsed, so one read of whatever has arrived is enough.
      char buffer[2048];
      (void)::read(client, buffer, sizeof(buffer));
      // The zero Content-Length tells the client that the answer is complete without a body.
      static constexpr std::string_view kAnswer = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
      (void)::write(client, kAnswer.data(), kAnswer.size());
      ::close(client);
      // Counted after the answer was sent; the counter is atomic because the test owns it and
      // serve() may run on another thread.
      ++answered_;
    }
  }
  // The flag ends a loop that is busy with a client, the shutdown wakes one blocked in accept. The
  // descriptor itself stays open until the destructor, so its number cannot be reused under a
  // running accept.
  void stop() override {
    stopped_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  // Owned by the test and only referenced here, so it must outlive the service.
  std::atomic<int>& answered_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
};

// Gives each test its own support folder, environment and hooks, then runs launcher_main inside
// the test process. Dialogs go to a recording shell and the window is a callback, so a test can
// look at what the launcher did through members after run() returns.
class LauncherRun : public ::testing::Test {
 protected:
  // The environment is set in the initialiser list, before the default hooks are built in the
  // body. Variables that could point records, product data, token or host elsewhere are given no
  // value, so settings of the developer's machine do not leak in.
  LauncherRun()
      : support_(root_ / "support"),
        support_env_("QUILLMARROW_SUPPORT_DIR", support_.string()),
        static_env_("QUILLMARROW_STATIC_DIR", (root_ / "front").string()),
        records_env_("MARROWKIT_DATA_DIR", std::nullopt),
        product_env_("QUILLMARROW_PRODUCT_DATA_DIR", std::nullopt),
        token_env_("QUILLMARROW_API_TOKEN", std::nullopt),
        host_env_("QUILLMARROW_EXPECTED_HOST", std::nullopt),
        packaged_env_("QUILLMARROW_PACKAGED", std::nullopt),
        tz_env_("TZ", "UTC") {
    // A minimal front end: startup fails when the static folder is missing, as the failure table
    // shows, and the desktop test looks for this title in the served page.
    fs::create_directories(root_ / "front");
    write_file(root_ / "front" / "index.html", "<!doctype html><title>placeholder</title>");
    hooks_ = launcher::default_launcher_hooks();
    hooks_.desktop_shell = &shell_;
    hooks_.prepare_window = [] {};
    // Plays the window on the launcher's own call: it counts the opening, keeps a copy of the
    // options for checks after the run, and hands over to the test's callback. Without a callback
    // it returns at once, like a window closed straight away.
    hooks_.run_window = [this](const platform::WebWindowOptions& options, const std::function<void()>& closing) {
      ++windows_;
      window_options_ = options;
      if (on_window_) on_window_(options, closing);
    };
  }
  // A destructor's body runs before the members are destroyed, so the log file under support_ is
  // closed before root_ goes.
  ~LauncherRun() override { launcher::close_logging(); }

  // May be called several times in one test. Both streams are emptied first, so out_ and err_ hold
  // the text of the latest run only; windows_ and the shell's dialogs keep adding up.
  int run(std::vector<std::string> args) {
    out_.str({});
    err_.str({});
    return launcher::launcher_main(args, "/opt/quillmarrow/quillmarrow-app", hooks_, out_, err_);
  }
  // A missing log reads as empty text, so a search in it simply finds nothing.
  std::string log_text() const {
    const fs::path log = launcher::log_file_path(support_);
    return fs::exists(log) ? read_file(log) : std::string();
  }
  // Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
  // "aaa".
  static std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // Tests the lock by taking it with a guard of its own, which ends with this call so that a
  // following run can take the lock. Errors other than SingleInstanceError pass through to the
  // test.
  bool lock_free() {
    launcher::SingleInstanceGuard guard(support_);
    try {
      guard.acquire();
      return true;
    } catch (const launcher::SingleInstanceError&) {
      return false;
    }
  }

  // Declaration order matters: support_ is built from root_, and the environment values from both.
  // Destruction runs the other way, so the environment is put back before the folder goes.
  TempDir root_;
  fs::path support_;
  ScopedEnv support_env_, static_env_, records_env_, product_env_, token_env_, host_env_, packaged_env_, tz_env_;
  platform::RecordingDesktopShell shell_;
  LauncherHooks hooks_;
  int windows_ = 0;
  platform::WebWindowOptions window_options_;
  // What the test does while the window is open; the second argument is the launcher's closing
  // callback.
  std::function<void(const platform::WebWindowOptions&, const std::function<void()>&)> on_window_;
  std::ostringstream out_, err_;
};

// ------------------------------------------------------------------ flags

TEST_F(LauncherRun, NotifyCheckWinsOverSeedSampleAndLogsItsCounts) {
  // Both flags are given with the seeding flag first, so a launcher that obeyed the first flag
  // would write the demo record; its absence below shows that only the check ran.
  int checks = 0;
  hooks_.notification_check = [&] {
    ++checks;
    // The fields are enabled, candidates, posted and failed, in the order of the log line expected
    // below.
    return std::optional<NotificationCheckSummary>({true, 2, 1, 0});
  };
  EXPECT_EQ(run({"--seed-sample", "--notify-check"}), 0);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(windows_, 0);
  EXPECT_FALSE(fs::exists(support_ / "data" / "wheel_DEMO-CO.json"));
  EXPECT_NE(log_text().find("event=headless_notification_check enabled=True candidates=2 posted=1 failed=0"),
            std::string::npos)
      << log_text();
  // The fixture gave this variable no value, so the "0" was set by the launcher during the run.
  EXPECT_EQ(platform::env_raw("QUILLMARROW_PACKAGED"), "0");
  EXPECT_TRUE(lock_free());

  // A check that throws must not fail the headless run: the exit code stays 0 and only the kind of
  // error is logged. A system_error is named OSError there, while other exceptions in these tests
  // appear as Exception.
  hooks_.notification_check = []() -> std::optional<NotificationCheckSummary> {
    throw std::system_error(EIO, std::generic_category(), "disk");
  };
  EXPECT_EQ(run({"--notify-check"}), 0);
  EXPECT_NE(log_text().find("event=headless_notification_check_failed type=OSError"), std::string::npos);
}

// First the flag comes last and has no path after it, which is refused with exit code 1 on the
// error stream, without window or dialog. Then a path is given, with other flags on both sides,
// and only the verification hook acts.
TEST_F(LauncherRun, ReleaseSmokeReportNeedsAPathAndWinsOverEveryOtherFlag) {
  EXPECT_EQ(run({"--notify-check", "--release-smoke-report"}), 1);
  EXPECT_NE(err_.str().find(launcher::SMOKE_REPORT_PATH_MESSAGE), std::string::npos) << err_.str();
  EXPECT_EQ(windows_, 0);
  EXPECT_TRUE(shell_.dialogs.empty());
  // With no log file the refusal must have come before logging was opened.
  EXPECT_FALSE(fs::exists(launcher::log_file_path(support_)));

  fs::path given;
  // Stands in for the real verification and keeps the path it was given; its 0 becomes the exit
  // code.
  hooks_.release_verification = [&](const fs::path& report, const fs::path&) {
    given = report;
    return 0;
  };
  EXPECT_EQ(run({"--seed-sample", "--release-smoke-report", "report.json", "--notify-check"}), 0);
  EXPECT_EQ(given, "report.json");
  EXPECT_FALSE(fs::exists(support_ / "data" / "wheel_DEMO-CO.json"));
}

// Three runs on one workspace: seeding an empty one succeeds, seeding one with a foreign record is
// refused with exit code 1, and the same with --force succeeds and keeps that record.
TEST_F(LauncherRun, SeedSampleRefusesAWorkspaceWithRecordsUnlessForced) {
  EXPECT_EQ(run({"--seed-sample"}), 0) << err_.str();
  auto report = core::parse_json(out_.str());
  ASSERT_TRUE(report) << out_.str();
  // One line of JSON, keys in the report's order.
  EXPECT_EQ(count_of(out_.str(), "\n"), 1u) << out_.str();
  // Compared as raw text, because looking keys up in the parsed report would not show their order
  // or spacing.
  EXPECT_TRUE(out_.str().starts_with(R"({"seeded": true, "ticker": "DEMO-CO", "seeded_on": ")")) << out_.str();
  EXPECT_EQ(report->at("seeded"), true);
  EXPECT_TRUE(fs::exists(support_ / "data" / "wheel_DEMO-CO.json"));
  EXPECT_FALSE(fs::exists(launcher::log_file_path(support_)));  // no log file, no lock
  EXPECT_FALSE(fs::exists(support_ / ".instance.lock"));

  // Both the demo record and the marker of the earlier seeding are removed, so the refusal that
  // follows can only come from wheel_MINE.json.
  fs::remove(support_ / "data" / "wheel_DEMO-CO.json");
  fs::remove(support_ / "product" / "sample-seeded.json");
  write_file(support_ / "data" / "wheel_MINE.json", "{}");
  EXPECT_EQ(run({"--seed-sample"}), 1);
  EXPECT_FALSE(err_.str().empty());
  EXPECT_EQ(run({"--force", "--seed-sample"}), 0) << err_.str();
  EXPECT_EQ(core::parse_json(out_.str())->at("seeded"), true);
  EXPECT_TRUE(fs::exists(support_ / "data" / "wheel_MINE.json"));
}

// ------------------------------------------------------------------ the standalone service

TEST_F(LauncherRun, TheStandaloneServiceKeepsItsFilesWhereTheLauncherWould) {
  // Starts the service with an empty folder as its working folder, so anything it writes relative
  // to that folder would show up there instead of under support_.
  const fs::path checkout = root_ / "checkout";
  fs::create_directories(checkout);
  const std::string key = "sk-standalone-provider-key-0042";
  ServiceProcess service(checkout, {{"QUILLMARROW_OPENAI_API_KEY", key},
                                    {"QUILLMARROW_REQUEST_LEDGER_PATH", (support_ / "requests.jsonl").string()}});
  RawResponse owned = service.send("POST", "/api/portfolio/shares", R"({"ticker":"AAPL","shares":100,"basis":150})",
                                   "Idempotency-Key: own-1\r\n");
  EXPECT_EQ(owned.status, 200) << owned.body;
  // The preview may be accepted or refused, just not crash with a 500; the staging folder is
  // therefore checked only when the answer was 200.
  RawResponse preview = service.send("POST", "/api/import/preview",
                                     R"({"csv_text":"ticker,shares,basis\nMSFT,10,300\n","source_name":"mine.csv"})");
  EXPECT_NE(preview.status, 500) << preview.body;
  // Puts the key into the request path. The route does not exist, but the ledger still records the
  // path, so an unmasked key would end up in the file.
  RawResponse secret_path = service.send("GET", "/api/" + key);
  EXPECT_EQ(secret_path.status, 404);
  // The service is stopped before its files are read, so nothing is still being written while the
  // checks run.
  EXPECT_EQ(service.stop(), 0);

  EXPECT_TRUE(fs::exists(support_ / "data" / "wheel_AAPL.json"));
  EXPECT_FALSE(fs::exists(checkout / "data")) << "the service wrote into its working folder";
  EXPECT_FALSE(fs::exists(checkout / "product"));
  if (preview.status == 200) {
    EXPECT_FALSE(list_dir(support_ / "product" / "import-staging").empty());
  }
  // The provider key of the environment is masked from the first request on.
  const std::string ledger = read_file(support_ / "requests.jsonl");
  EXPECT_EQ(ledger.find(key), std::string::npos) << ledger;
  EXPECT_NE(ledger.find(R"("path":"/api/[redacted]")"), std::string::npos) << ledger;
}

// ------------------------------------------------------------------ failure table

TEST_F(LauncherRun, FailureTable) {
  {  // another copy holds the lock
    launcher::ScopedInstanceLock other(support_);
    EXPECT_EQ(run({}), 0);
    ASSERT_EQ(shell_.dialogs.size(), 1u);
    EXPECT_EQ(shell_.dialogs[0].message, launcher::ALREADY_OPEN_MESSAGE);
    EXPECT_EQ(shell_.dialogs[0].title, "quillmarrow could not start");
    EXPECT_NE(log_text().find("INFO quillmarrow event=single_instance_rejected"), std::string::npos);
    // The rejected run must leave the holder's lock alone. The file holds the bare process id of
    // the holder, here the test process, so a run that emptied the file would be noticed.
    EXPECT_TRUE(other.guard().held());
    EXPECT_EQ(read_file(support_ / ".instance.lock"), std::to_string(::getpid()));
  }
  // The recording shell keeps its dialogs between runs, so they are cleared to let each case
  // expect exactly one.
  shell_.dialogs.clear();
  shell_.runtime_missing = std::string(platform::WEBVIEW2_MISSING_MESSAGE);
  EXPECT_EQ(run({}), 0);
  ASSERT_EQ(shell_.dialogs.size(), 1u);
  EXPECT_EQ(shell_.dialogs[0].message, platform::WEBVIEW2_MISSING_MESSAGE);
  EXPECT_NE(log_text().find("ERROR quillmarrow event=desktop_runtime_missing"), std::string::npos);
  EXPECT_TRUE(lock_free());

  shell_.dialogs.clear();
  // The runtime counts as present again, otherwise the run would stop there and not reach the
  // missing front end.
  shell_.runtime_missing.reset();
  ScopedEnv missing("QUILLMARROW_STATIC_DIR", (root_ / "missing").string());
  EXPECT_EQ(run({}), 0);
  ASSERT_EQ(shell_.dialogs.size(), 1u);
  EXPECT_EQ(shell_.dialogs[0].message, launcher::STARTUP_FAILURE_MESSAGE);
  const std::string text = log_text();
  EXPECT_NE(text.find("ERROR quillmarrow event=startup_failure type=StartupError"), std::string::npos) << text;
  // The log names the type of the error but not its message text; the user sees only the generic
  // dialog.
  EXPECT_EQ(text.find("interface is missing"), std::string::npos);
  EXPECT_EQ(windows_, 0);
  EXPECT_TRUE(lock_free());
}

TEST_F(LauncherRun, AServiceThatNeverAnswersEndsInTheGenericDialogWithEverythingStopped) {
  std::atomic<int> answered{0};
  // The factory runs during run(), and each service it makes refers to the local counter, which
  // outlives the run.
  hooks_.make_service = [&](const launcher::ServiceConfig&) { return std::make_unique<NeverReadyService>(answered); };
  std::atomic<int> checks{0};
  hooks_.notification_check = [&] {
    ++checks;
    return std::optional<NotificationCheckSummary>();
  };
  int phone_stops = 0;
  // Counts first and throws afterwards: the failure must be logged and must not keep the second
  // stop hook from running, so the total has to reach 2.
  hooks_.stop_phone_folder = [&] { ++phone_stops; throw std::runtime_error("folder"); };
  hooks_.stop_phone_lan = [&] { ++phone_stops; };
  // The readiness wait sleeps on this clock, so about 14 seconds of waiting pass without the test
  // taking that long, while the requests to the service are real.
  platform::ManualClock manual(platform::system_clock().now());
  hooks_.env.clock = &manual;

  EXPECT_EQ(run({}), 0);
  EXPECT_GE(manual.slept(), 14s);
  EXPECT_GT(answered.load(), 100);
  ASSERT_EQ(shell_.dialogs.size(), 1u);
  EXPECT_EQ(shell_.dialogs[0].message, launcher::STARTUP_FAILURE_MESSAGE);
  const std::string text = log_text();
  EXPECT_NE(text.find("event=startup_failure type=ServiceNotReadyError"), std::string::npos) << text;
  EXPECT_NE(text.find("event=phone_link_stop_failed type=Exception"), std::string::npos) << text;
  EXPECT_EQ(phone_stops, 2);
  EXPECT_EQ(count_of(text, "event=clean_shutdown port="), 1u) << text;
  EXPECT_EQ(text.find("event=local_service_ready"), std::string::npos);
  EXPECT_EQ(windows_, 0);
  // The check ran although the service never became ready, so the scheduler does not wait for
  // readiness.
  EXPECT_GE(checks.load(), 1);
  EXPECT_TRUE(lock_free());
}

// ------------------------------------------------------------------ the desktop road

std::set<std::string> thread_names() {
  // The kernel lists each thread of the process under /proc/self/task, and comm holds its name
  // followed by a newline. Names are limited to 15 bytes, and threads with equal names fall
  // together in the set.
  std::set<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.insert(comm);
  }
  return names;
}

TEST_F(LauncherRun, DesktopRunServesTheFrontEndAndShutsDownOnceInOrder) {
  // Atomic because the scheduler's thread raises it while the window callback reads it.
  std::atomic<int> checks{0};
  hooks_.notification_check = [&] {
    ++checks;
    return std::optional<NotificationCheckSummary>({false, 0, 0, 0});
  };
  int phone_started = 0;
  hooks_.start_phone_link = [&] { ++phone_started; };
  RawResponse page, foreign_host, health, without_token, with_token;
  std::set<std::string> names;
  std::optional<std::string> token_env, host_env;
  // Runs while the launcher is inside run_window, so the service is live and both threads exist.
  // Results are stored and mostly checked after run(), since an ASSERT here leaves only this
  // callback, not the test.
  on_window_ = [&](const platform::WebWindowOptions& options, const std::function<void()>& closing) {
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(options.url.starts_with(prefix)) << options.url;
    // stoi stops at the slash after the digits: "8123/?session=tok" gives 8123.
    const int port = std::stoi(options.url.substr(prefix.size()));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    page = http_get(port, "/", host);
    health = http_get(port, "/api/health", host);
    foreign_host = http_get(port, "/", "evil.example:80");
    // The 8 is the length of "session="; the token is the rest of the address.
    const std::string token = options.url.substr(options.url.find("session=") + 8);
    // The same unknown route is asked twice: 401 without the token shows that the token is checked
    // before the route, and 404 with it shows that the token was accepted.
    without_token = http_get(port, "/api/no-such-route", host);
    with_token = http_get(port, "/api/no-such-route", host, "Authorization: Bearer " + token + "\r\n");
    // The first check runs at once, beside the readiness wait; give a busy machine time to schedule it.
    for (int i = 0; i < 2000 && checks.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    // Must be read before closing() is called, while the service and scheduler threads are still
    // running.
    names = thread_names();
    token_env = platform::env_raw("QUILLMARROW_API_TOKEN");
    host_env = platform::env_raw("QUILLMARROW_EXPECTED_HOST");
    // The closing event and a second caller at once: one shutdown.
    std::thread other(closing);
    // Whichever of the two calls comes first, the log below must hold exactly one clean_shutdown
    // line.
    closing();
    other.join();
  };

  EXPECT_EQ(run({}), 0);
  EXPECT_TRUE(shell_.dialogs.empty()) << (shell_.dialogs.empty() ? "" : shell_.dialogs[0].message);
  ASSERT_EQ(windows_, 1);
  EXPECT_EQ(window_options_.title, "quillmarrow");
  EXPECT_EQ(window_options_.width, 1440);
  EXPECT_EQ(window_options_.height, 940);
  EXPECT_EQ(window_options_.min_width, 490);
  EXPECT_EQ(window_options_.min_height, 340);
  EXPECT_EQ(window_options_.background, "#080d13");
  const auto session_at = window_options_.url.find("/?session=");
  ASSERT_NE(session_at, std::string::npos);
  const std::string token = window_options_.url.substr(session_at + 10);
  EXPECT_EQ(token.size(), 43u);

  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>placeholder</title>"), std::string::npos);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(foreign_host.status, 400);
  EXPECT_EQ(without_token.status, 401);
  EXPECT_EQ(with_token.status, 404);  // the token reached the service in memory
  EXPECT_TRUE(names.count("quillmarrow-loc")) << "OS thread names";
  EXPECT_TRUE(names.count("quillmarrow-not"));
  EXPECT_FALSE(token_env) << "the session token must not reach the environment";
  ASSERT_TRUE(host_env);
  // The expected host is public to child code through the environment, unlike the token, and must
  // be the host and port of the window's address.
  EXPECT_TRUE(window_options_.url.find(*host_env) != std::string::npos);
  EXPECT_EQ(phone_started, 1);
  EXPECT_GE(checks.load(), 1);

  const std::string text = log_text();
  const auto begin = text.find("event=startup_begin");
  const auto api = text.find("event=thread_started thread=quillmarrow-local-api os_name=quillmarrow-loc");
  const auto scheduler =
      text.find("event=thread_started thread=quillmarrow-notification-scheduler os_name=quillmarrow-not");
  const auto ready = text.find("event=local_service_ready port=");
  const auto clean = text.find("event=clean_shutdown port=");
  ASSERT_NE(begin, std::string::npos) << text;
  ASSERT_NE(api, std::string::npos) << text;
  ASSERT_NE(scheduler, std::string::npos) << text;
  ASSERT_NE(ready, std::string::npos) << text;
  ASSERT_NE(clean, std::string::npos) << text;
  // The service thread starts before the scheduler. Readiness is compared only with the shutdown,
  // because the scheduler starts beside the readiness wait and their order is not fixed here.
  EXPECT_LT(begin, api);
  EXPECT_LT(api, scheduler);
  EXPECT_LT(ready, clean);
  EXPECT_EQ(count_of(text, "event=clean_shutdown"), 1u) << text;
  EXPECT_EQ(text.find(token), std::string::npos) << "the token is never logged";
  EXPECT_NE(text.find("event=notification_check enabled=False candidates=0 posted=0 failed=0"), std::string::npos);
  // An ordinary first start on an empty workspace seeds the sample without being asked by a flag.
  EXPECT_NE(text.find("event=sample_workspace_seeded"), std::string::npos);
  EXPECT_TRUE(lock_free());
}

// ------------------------------------------------------------------ stop signals

// Stands for the window's close request: counts it and lets a waiter know.
struct CloseRequests {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  // Changes the count under the mutex, so a waiter either sees it in its first test or is already
  // waiting when the notice comes.
  void request() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  // Returns true at once if a request came earlier, since the count is not reset; false means the
  // time ran out. A limit of 0ms just asks without waiting.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return count > 0; });
  }
};

TEST_F(LauncherRun, ASigtermWhileTheWindowIsOpenClosesItAndShutsDownOnce) {
  CloseRequests closes;
  hooks_.close_window = [&] { closes.request(); };
  bool asked_to_close = false;
  on_window_ = [&](const platform::WebWindowOptions&, const std::function<void()>& closing) {
    // Twice, as a logout may: the second changes nothing.
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGTERM);
    // The limit turns a lost signal into a failed expectation instead of a hanging test.
    asked_to_close = closes.wait(10s);
    closing();  // what the window does when asked to close
  };

  EXPECT_EQ(run({}), 0);
  EXPECT_TRUE(asked_to_close);
  EXPECT_EQ(windows_, 1);
  // Two signals, one close request. The count is read without the mutex because the run is over.
  EXPECT_EQ(closes.count, 1);
  const std::string text = log_text();
  EXPECT_EQ(count_of(text, "event=stop_signal signal=SIGTERM"), 1u) << text;
  EXPECT_EQ(count_of(text, "event=clean_shutdown port="), 1u) << text;
  EXPECT_LT(text.find("event=stop_signal"), text.find("event=clean_shutdown"));
  EXPECT_TRUE(shell_.dialogs.empty());
  EXPECT_TRUE(lock_free());
}

// A service that begins to serve only once the window has been asked to close.
class HeldBackService : public launcher::LocalService {
 public:
  // Takes over the real service and delays only serve(); port() and stop() go straight through, so
  // the launcher knows the address while requests are not yet answered.
  HeldBackService(std::unique_ptr<launcher::LocalService> inner, CloseRequests& closes)
      : inner_(std::move(inner)), closes_(closes) {}
  int port() const override { return inner_->port(); }
  // Runs on the service thread. Should no close request come within 10 seconds it serves anyway,
  // so the test fails on its expectations rather than blocking.
  void serve() override {
    (void)closes_.wait(10s);
    inner_->serve();
  }
  void stop() override { inner_->stop(); }

 private:
  std::unique_ptr<launcher::LocalService> inner_;
  CloseRequests& closes_;
};

// The signal arrives between the start of the threads and readiness: the service is held back
// until the close request, and once it does answer, the launcher must skip the phone link and the
// window and go straight to the shutdown.
TEST_F(LauncherRun, ASigtermBeforeTheWindowOpensEndsTheRunWithoutIt) {
  CloseRequests closes;
  hooks_.close_window = [&] { closes.request(); };
  // Copied before the hook is replaced and captured by value; calling hooks_.make_service from
  // inside the new hook would call itself without end.
  auto make = hooks_.make_service;
  hooks_.make_service = [&, make](const launcher::ServiceConfig& config) -> std::unique_ptr<launcher::LocalService> {
    return std::make_unique<HeldBackService>(make(config), closes);
  };
  int phone_started = 0;
  hooks_.start_phone_link = [&] { ++phone_started; };
  // The scheduler's first check runs while the service is held back.
  hooks_.notification_check = [&] {
    // Sends the signal only while no close request has been seen, so a later check does not send
    // another.
    if (!closes.wait(0ms)) ::kill(::getpid(), SIGINT);
    return std::optional<NotificationCheckSummary>();
  };

  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(windows_, 0);
  EXPECT_EQ(phone_started, 0);
  const std::string text = log_text();
  EXPECT_EQ(count_of(text, "event=stop_signal signal=SIGINT"), 1u) << text;
  EXPECT_EQ(count_of(text, "event=clean_shutdown port="), 1u) << text;
  EXPECT_TRUE(shell_.dialogs.empty());
  EXPECT_TRUE(lock_free());
}

// ------------------------------------------------------------------ pieces

TEST(LauncherPieces, ShutdownOnceLetsASecondCallerGoAtOnce) {
  // The first latch tells that the shutdown body has been entered, the second holds it there until
  // the test lets go.
  std::latch entered(1), release(1);
  int runs = 0;
  launcher::ShutdownOnce once([&] {
    ++runs;
    entered.count_down();
    release.wait();
  });
  std::thread first([&] { once(); });
  // Without this wait the second caller might get in first and run the body itself.
  entered.wait();
  auto second = std::async(std::launch::async, [&] { once(); });
  // The first caller is still held at this point, so a second caller that waited for it would run
  // into the limit.
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
  release.count_down();
  first.join();
  // A call after the shutdown has finished does nothing either, so the body ran once for three
  // calls.
  once();
  EXPECT_EQ(runs, 1);
}

TEST(LauncherPieces, SchedulerChecksAtOnceThenEachIntervalAndSurvivesFailures) {
  launcher::StopSignal stop;
  int calls = 0;
  launcher::NotificationCheck check = [&]() -> std::optional<NotificationCheckSummary> {
    // The third check sets the stop signal but still returns its summary, which is logged. With
    // the second one throwing, that makes two result lines and one failure line from three calls.
    if (++calls == 3) stop.set();
    if (calls == 2) throw std::runtime_error("check failed");
    return NotificationCheckSummary{true, 1, 1, 0};
  };
  auto sink = std::make_shared<platform::MemorySink>();
  platform::ScopedLogSink scoped(sink);
  // Runs on the test's own thread and returns only once the stop is set; the 1ms interval keeps
  // the pauses short.
  launcher::run_notification_scheduler(stop, check, platform::Logger(), 1ms);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sink->count_containing("event=notification_check enabled=True candidates=1 posted=1 failed=0"), 2u);
  EXPECT_EQ(sink->count_containing("event=notification_check_failed type=Exception"), 1u);
}

TEST(LauncherPieces, ThreadNamesAndWindowAddress) {
  EXPECT_EQ(launcher::os_thread_name("quillmarrow-notification-scheduler"), "quillmarrow-not");
  EXPECT_EQ(launcher::os_thread_name("quillmarrow-local-api"), "quillmarrow-loc");
  EXPECT_EQ(launcher::os_thread_name("short"), "short");
  // "quillmarrow-ab" is 14 bytes and the last letter takes two, 16 in all; cutting at 15 would
  // split it, so the whole letter is dropped.
  EXPECT_EQ(launcher::os_thread_name("quillmarrow-abü"), "quillmarrow-ab");  // never half a character
  EXPECT_EQ(launcher::window_address(8123, "tok"), "http://127.0.0.1:8123/?session=tok");
}

TEST(DesktopShellPieces, WebView2LookUpAndBootstrapper) {
  using platform::RegistryRoot;
  const auto keys = platform::webview2_client_keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0],
            "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
  platform::TableRegistryReader registry;
  for (auto root : {RegistryRoot::local_machine, RegistryRoot::current_user}) {
    // Fills all four places, two roots with two keys each, with a version of zeros, which must
    // count as not installed.
    for (const auto& key : keys) registry.set(root, key, "pv", "0.0.0.0");
  }
  EXPECT_FALSE(platform::webview2_runtime_version(registry));
  TempDir folder;
  platform::RecordingProcessRunner runner;
  try {
    platform::require_webview2_runtime(registry, runner, folder.path());
    FAIL() << "no error";
  } catch (const platform::DesktopRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), platform::WEBVIEW2_MISSING_MESSAGE);
  }
  // The folder holds no installer yet, so the error has to come without any process being started.
  EXPECT_TRUE(runner.requests().empty());

  write_file(folder / "MicrosoftEdgeWebview2Setup.exe", "");
  // Plays the installer by writing a version to the registry, in one of the four places only and
  // with spaces around it. The look-up must run again afterwards, find it behind the zero entries
  // and trim it.
  runner.respond = [&](const platform::ProcessRequest&) {
    registry.set(RegistryRoot::current_user, keys[1], "pv", " 131.0.2903.70 ");
    return platform::ProcessResult{0, "", "", false};
  };
  platform::require_webview2_runtime(registry, runner, folder.path());
  ASSERT_EQ(runner.requests().size(), 1u);
  EXPECT_EQ(runner.requests()[0].argv,
            (std::vector<std::string>{(folder / "MicrosoftEdgeWebview2Setup.exe").string(), "/silent", "/install"}));
  EXPECT_EQ(runner.requests()[0].timeout, 600s);
  EXPECT_EQ(platform::webview2_runtime_version(registry), "131.0.2903.70");

  platform::TableRegistryReader empty;
  platform::RecordingProcessRunner slow;
  // The registry stays empty after this unsuccessful result, so the runtime is still missing and
  // the call must throw.
  slow.queue(platform::ProcessResult{-1, "", "", true});
  EXPECT_THROW(platform::require_webview2_runtime(empty, slow, folder.path()), platform::DesktopRuntimeError);
}

// The script text is fixed and reads the message and title as items 1 and 2 of its arguments, so
// quotes in them are not read as script code.
TEST(DesktopShellPieces, MacDialogPassesTheTextsAsArguments) {
  platform::RecordingProcessRunner runner;
  platform::show_osascript_dialog(runner, "it's \"quoted\"", "quillmarrow could not start");
  ASSERT_EQ(runner.requests().size(), 1u);
  const auto argv = runner.requests()[0].argv;
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0], "osascript");
  EXPECT_EQ(argv[2],
            "on run argv\ndisplay dialog (item 1 of argv) with title (item 2 of argv) buttons {\"OK\"} default "
            "button \"OK\" with icon stop\nend run");
  EXPECT_EQ(argv[3], "--");
  EXPECT_EQ(argv[4], "it's \"quoted\"");
  EXPECT_EQ(argv[5], "quillmarrow could not start");
  EXPECT_EQ(runner.requests()[0].timeout, 30s);

  platform::RecordingProcessRunner failing;
  failing.respond = [](const platform::ProcessRequest&) -> platform::ProcessResult {
    throw std::system_error(ENOENT, std::generic_category(), "osascript");
  };
  platform::show_osascript_dialog(failing, "m", "t");  // ignored
}

// The scheme decides, in any letter case: http, https and mailto may be opened outside, while
// file, javascript and smb are refused.
TEST(DesktopShellPieces, OnlyWebAndMailLinksLeaveTheWindow) {
  EXPECT_TRUE(platform::external_link_allowed("https://example.com/a"));
  EXPECT_TRUE(platform::external_link_allowed("HTTP://example.com"));
  EXPECT_TRUE(platform::external_link_allowed("mailto:feedback@quillmarrow.app"));
  EXPECT_FALSE(platform::external_link_allowed("file:///etc/passwd"));
  EXPECT_FALSE(platform::external_link_allowed("javascript:alert(1)"));
  EXPECT_FALSE(platform::external_link_allowed("smb://host/share"));
}

}  // namespace
}  // namespace marrowkit::testing
