/*
 * Starts a throwaway D-Bus session bus and, on request, a GNOME Keyring daemon on it, then
 * controls them with command-line tools and signals. The constructor reads the address and process
 * id the bus prints, and that address goes to the keyring and to later calls. Both daemons detach,
 * so their process ids are the handle for pausing, killing and final cleanup. The bus has to be up
 * before the keyring and goes down after it.
 */
#include "tests/support/secret_service.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "marrowkit/platform/process.h"

namespace marrowkit::testing {

namespace {

constexpr const char* KEEPER_NAME = "org.freedesktop.secrets";
constexpr const char* KEYRING_PASSWORD = "test-keyring-password";

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  std::size_t start = 0;
  // Walks the colon-separated pieces: "/a::/b" gives "/a", an empty piece that is skipped, and
  // "/b". An unset or empty PATH yields one empty piece, so the answer is false.
  while (start <= rest.size()) {
    const std::size_t end = rest.find(':', start);
    const std::string dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

platform::ProcessResult run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  platform::SystemProcessRunner runner;
  platform::ProcessRequest request;
  request.argv = std::move(argv);
  request.stdin_text = std::move(input);
  request.timeout = std::chrono::milliseconds(20000);
  return runner.run(request);
}

// Both methods called through here take one bus name as their argument. A failed call gives an
// empty string, in which callers find neither "boolean true" nor a number.
std::string bus_call(const std::string& address, const std::string& method, const std::string& argument) {
  auto result = run({"dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus", "/",
                     "org.freedesktop.DBus." + method, "string:" + argument});
  return result.exit_code == 0 ? result.stdout_text : std::string();
}

// The last number of a dbus-send reply ("uint32 542").
long last_number(const std::string& reply) {
  // For "uint32 542" the text after the last space is "542"; stol ignores a trailing newline. An
  // empty reply has no space and gives -1, which the constructor treats as no keeper.
  const auto at = reply.find_last_of(' ');
  if (at == std::string::npos) return -1;
  try {
    return std::stol(reply.substr(at + 1));
  } catch (const std::exception&) {
    return -1;
  }
}

// SIGCONT is sent as well because a process halted by pause_keeper() would leave SIGTERM pending.
// The wait is at most 200 steps of 10 ms, about 2 seconds, before SIGKILL.
void stop(pid_t& pid) {
  // kill() with 0 or -1 would signal a whole process group or more, so such ids must stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  // Not our child (both daemons fork away), so it cannot be waited for:
  // give it a bounded moment, then make sure.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  pid = -1;
}

}  // namespace

std::optional<std::string> PrivateSecretService::tools_missing() {
  for (const char* program : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon", "secret-tool", "env"}) {
    if (!on_path(program)) return std::string(program) + " is not installed (scripts/setup installs it)";
  }
  return std::nullopt;
}

PrivateSecretService::PrivateSecretService(bool with_keeper) : home_(root_.path() / "home") {
  fs::create_directories(home_);
  const fs::path run_dir = root_.path() / "run";
  fs::create_directories(run_dir);
  const fs::path config = root_.path() / "bus.conf";
  {
    // The inner block closes the stream, so the configuration is written out before dbus-daemon
    // reads it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <listen>unix:dir="
        << run_dir.string()
        << "</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  }
  const std::string path_env = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  // env -i empties the environment, so PATH has to be handed over. With --fork the command returns
  // once the daemon is in the background, which lets run() finish.
  auto bus = run({"env", "-i", path_env, "dbus-daemon", "--config-file=" + config.string(), "--fork",
                  "--print-address=1", "--print-pid=1"});
  const auto line_end = bus.stdout_text.find('\n');
  if (bus.exit_code != 0 || line_end == std::string::npos) {
    throw std::runtime_error("dbus-daemon did not start: " + bus.stderr_text);
  }
  address_ = bus.stdout_text.substr(0, line_end);
  // Output such as "unix:path=/tmp/x\n4242\n" splits at the first newline: the address before it,
  // the process id 4242 after it.
  bus_pid_ = static_cast<pid_t>(std::atol(bus.stdout_text.c_str() + line_end + 1));
  bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
  if (!with_keeper) return;

  // The keeper sees neither a display nor the test's own session: its
  // prompts cannot be shown, so a locked keyring stays locked.
  auto keeper = run({"env", "-i", path_env, "HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                     "XDG_CONFIG_HOME=" + (home_ / "config").string(), "XDG_RUNTIME_DIR=" + run_dir.string(),
                     "DBUS_SESSION_BUS_ADDRESS=" + address_, "gnome-keyring-daemon", "--daemonize", "--unlock",
                     "--components=secrets"},
                    std::string(KEYRING_PASSWORD));
  if (keeper.exit_code != 0) throw std::runtime_error("gnome-keyring-daemon did not start: " + keeper.stderr_text);
  // Its name on the bus is the sign that it answers.
  for (int i = 0; i < 500; ++i) {
    if (bus_call(address_, "NameHasOwner", KEEPER_NAME).find("boolean true") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // --daemonize leaves the keeper under another process id than the one launched, so the bus is
  // asked who owns the name. If the polls above ran out with no owner, the id comes back as -1 and
  // the constructor throws.
  keeper_pid_ = static_cast<pid_t>(last_number(bus_call(address_, "GetConnectionUnixProcessID", KEEPER_NAME)));
  if (keeper_pid_ <= 0) throw std::runtime_error("the keyring did not appear on the private bus");
}

PrivateSecretService::~PrivateSecretService() {
  // The variable is put back before the bus it names goes away, and the keeper is stopped while
  // its bus still runs.
  bus_env_.reset();
  stop(keeper_pid_);
  stop(bus_pid_);
}

std::map<std::string, std::optional<std::string>> PrivateSecretService::environment() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_}};
}

void PrivateSecretService::lock() {
  auto result = run({"dbus-send", "--bus=" + address_, "--print-reply", std::string("--dest=") + KEEPER_NAME,
                     "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                     "array:objpath:/org/freedesktop/secrets/collection/login"});
  if (result.exit_code != 0) throw std::runtime_error("the keyring could not be locked: " + result.stderr_text);
}

void PrivateSecretService::pause_keeper() { ::kill(keeper_pid_, SIGSTOP); }
void PrivateSecretService::resume_keeper() { ::kill(keeper_pid_, SIGCONT); }

void PrivateSecretService::kill_keeper() {
  if (keeper_pid_ <= 0) return;
  ::kill(keeper_pid_, SIGKILL);
  // Gone from the bus once its connection is closed.
  for (int i = 0; i < 500; ++i) {
    if (bus_call(address_, "NameHasOwner", KEEPER_NAME).find("boolean true") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cleared so the destructor does not signal an id the system may have given to another process.
  keeper_pid_ = -1;
}

std::optional<std::string> PrivateSecretService::stored(const std::string& service, const std::string& account) const {
  auto result = run({"env", "DBUS_SESSION_BUS_ADDRESS=" + address_, "secret-tool", "lookup", "service", service,
                     "account", account});
  // A missing entry and a failed lookup look the same to the caller.
  if (result.exit_code != 0) return std::nullopt;
  return result.stdout_text;
}

}  // namespace marrowkit::testing
