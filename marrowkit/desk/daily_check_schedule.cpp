/*
 * Has the operating system start this program once a day with `--notify-check`, through a launchd
 * agent on macOS or a scheduled task on Windows. The three dispatch functions pick the platform at
 * compile time; elsewhere status and removal answer "unsupported" and installing is refused. No
 * state is kept here: status is worked out from the agent files or from `schtasks` on each call.
 * Installing first checks that the running copy can be scheduled, then registers it, and deletes
 * the entry under the legacy name only after the new one has been accepted.
 */
#include "marrowkit/desk/daily_check_schedule.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "marrowkit/app/environment.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::desk {

namespace {

namespace fs = std::filesystem;

// The limits hold for each command, not for a whole install, which may run several in turn.
constexpr std::chrono::seconds kLaunchctlTimeout{10};
constexpr std::chrono::seconds kSchtasksTimeout{15};

// Every refusal carries the same field name, so callers tell them apart by message. `[[noreturn]]`
// also lets `install_daily_check` end in a refusal without returning a value.
[[noreturn]] void refuse(std::string_view message) {
  throw FinancialValidationError("notifications_agent", std::string(message));
}

// Only the exact value "1" counts; an unset variable reads as not packaged.
bool packaged_flag(const platform::Env& env) {
  return platform::env_value("QUILLMARROW_PACKAGED", *env.environment).value_or("") == "1";
}

// Whether a regular file stands at `path` (through its links); a look that
// fails finds none.
bool is_file(const fs::path& path, const platform::Env& env) {
  try {
    return env.fs->entry_info(path, true).kind == platform::EntryKind::regular;
  } catch (const std::system_error&) {
    return false;
  }
}

// Splits the path so that folder names can be compared whole: "/Applications/Q.app" gives "/",
// "Applications" and "Q.app".
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) parts.push_back(part.string());
  return parts;
}

// The flag alone is not enough; the path must also lie in an app bundle.
// "/Applications/Q.app/Contents/MacOS/q" passes, "/Applications/Q.app/q" does not.
bool mac_packaged(const fs::path& resolved, const platform::Env& env) {
  if (!packaged_flag(env)) return false;
  const auto parts = components(resolved);
  std::ptrdiff_t last_app = -1;
  // Keeps the last match, so in a bundle nested within another the inner one counts. The length
  // test leaves out a folder named just ".app".
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (parts[i].size() > 4 && parts[i].ends_with(".app")) last_app = static_cast<std::ptrdiff_t>(i);
  if (last_app < 0) return false;
  bool contents = false, macos = false;
  for (std::size_t i = static_cast<std::size_t>(last_app) + 1; i < parts.size(); ++i) {
    if (parts[i] == "Contents") contents = true;
    if (parts[i] == "MacOS") macos = true;
  }
  return contents && macos;
}

// macOS may run a downloaded app from a temporary translocated path, and disk images are mounted
// under /Volumes. An agent naming such a path would point at nothing once it is gone. Other drives
// mounted under /Volumes are turned down as well.
bool mac_transient(const fs::path& resolved) {
  const std::string text = resolved.string();
  return text.find("/AppTranslocation/") != std::string::npos || text.starts_with("/Volumes/");
}

// Upper and lower case are treated alike, as Windows file names are: "QuillMarrow.EXE" passes,
// "quillmarrow-dev.exe" does not.
bool windows_packaged(const fs::path& resolved, const platform::Env& env) {
  if (!packaged_flag(env)) return false;
  return core::ascii_lower(resolved.extension().string()) == ".exe" &&
         core::ascii_lower(resolved.stem().string()) == "quillmarrow";
}

// Null selects the system's runner. A runner passed in stays the caller's and must outlive the
// call.
platform::ProcessRunner& runner_of(platform::ProcessRunner* runner) {
  return runner ? *runner : platform::system_process_runner();
}

// A timeout becomes an exception, so callers see exit codes of finished commands only. A non-zero
// exit code is returned, not thrown, and each caller decides what it means. `argv` must not be
// empty: its first entry names the command in the timeout message.
platform::ProcessResult run(platform::ProcessRunner& runner, std::vector<std::string> argv,
                            std::chrono::seconds timeout) {
  platform::ProcessRequest request;
  request.argv = std::move(argv);
  request.timeout = timeout;
  request.creation_flags = platform::CREATE_NO_CONSOLE_WINDOW;
  platform::ProcessResult result = runner.run(request);
  if (result.timed_out)
    throw std::system_error(std::make_error_code(std::errc::timed_out), request.argv.front() + " timed out");
  return result;
}

// --- macOS ------------------------------------------------------------------------

fs::path agents_folder(const LaunchAgentOptions& options, const platform::Env& env) {
  if (options.launch_agents_directory) return *options.launch_agents_directory;
  return fs::path(env.environment->raw("HOME").value_or("")) / "Library" / "LaunchAgents";
}

fs::path agent_path(const fs::path& folder, std::string_view label) {
  return folder / (std::string(label) + ".plist");
}

// Links are resolved before any check, because the bundle tests look at the real folders and the
// same resolved text is written to the agent and compared with it later.
fs::path executable_of(const std::optional<fs::path>& given) {
  return platform::resolved_path(given ? *given : app::running_executable());
}

// The launchd domain of a user's graphical session; user id 501 gives "gui/501".
std::string domain_of(const LaunchAgentOptions& options) {
  return "gui/" + std::to_string(options.uid ? *options.uid : static_cast<unsigned>(::getuid()));
}

// Enough for text between tags, where quotes need no escaping. One pass over the input means that
// the "&" of an entity just written is not escaped again: "R&D" becomes "R&amp;D".
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Undoes `xml_escape` and also takes quotes and numeric references, since an agent file may have
// been written by another tool. An unfinished or unknown entity gives no result at all, so a
// half-decoded path is never compared.
std::optional<std::string> xml_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    const std::size_t end = text.find(';', i);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view entity = text.substr(i + 1, end - i - 1);
    if (entity == "amp") out.push_back('&');
    else if (entity == "lt") out.push_back('<');
    else if (entity == "gt") out.push_back('>');
    else if (entity == "quot") out.push_back('"');
    else if (entity == "apos") out.push_back('\'');
    else if (entity.size() > 1 && entity[0] == '#') {
      // "#x26" is read as hexadecimal and "#38" as decimal; both give "&".
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      const std::string digits(entity.substr(hex ? 2 : 1));
      char* stop = nullptr;
      const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      // Turns down "#x" with no digits, digits followed by other characters such as "12z", zero,
      // and numbers past the last Unicode code point.
      if (digits.empty() || *stop != '\0' || code == 0 || code > 0x10FFFF) return std::nullopt;
      core::append_utf8(out, static_cast<char32_t>(code));
    } else {
      return std::nullopt;
    }
    // Leaves `i` on the semicolon; the loop's own step then moves past it.
    i = end;
  }
  return out;
}

std::optional<std::string> read_bytes(const fs::path& path, platform::FileSystem& fs) {
  try {
    return fs.read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads the agent file, takes the program path out of it and compares that with this copy.
// Installed means that the file is there, its program could be read, and it is this very
// executable.
Json mac_status(const fs::path& executable, const fs::path& folder, const platform::Env& env) {
  platform::FileSystem& fs = *env.fs;
  const fs::path agent = agent_path(folder, LAUNCH_AGENT_LABEL);
  const bool packaged = mac_packaged(executable, env);
  const bool eligible = packaged && !mac_transient(executable);
  bool present = false;
  std::optional<std::string> program;
  bool readable = false;
  // A copy that is not packaged does not look at the agent file, so it reports neither an
  // installation nor one that points elsewhere.
  if (packaged && platform::entry_exists(agent, fs)) {
    present = true;
    if (auto bytes = read_bytes(agent, fs)) {
      program = launch_agent_program(*bytes);
      readable = program.has_value();
    }
  }
  // An exact comparison of text; a file whose program could not be read does not count as pointing
  // elsewhere.
  const bool elsewhere = present && program && *program != executable.string();
  Json reason = nullptr;
  // The first reason that applies wins: not packaged, then a passing location, then an agent that
  // belongs to another copy.
  if (!packaged) reason = MAC_PACKAGED_ONLY_REASON;
  else if (!eligible) reason = TRANSIENT_REASON;
  else if (elsewhere) reason = std::string(ELSEWHERE_HEAD) + *program + std::string(ELSEWHERE_TAIL);
  JsonObject status;
  status["label"] = LAUNCH_AGENT_LABEL;
  // An agent file that cannot be read is no proof of a schedule for this copy.
  status["installed"] = present && readable && !elsewhere;
  status["points_elsewhere"] = elsewhere ? Json(*program) : Json(nullptr);
  // Looked up even for a copy that is not packaged, so a leftover legacy agent still shows.
  status["legacy_installed"] = platform::entry_exists(agent_path(folder, LEGACY_LAUNCH_AGENT_LABEL), fs);
  status["eligible"] = eligible;
  status["path"] = agent.string();
  status["executable"] = executable.string();
  status["reason"] = std::move(reason);
  return status;
}

// Takes the lock on the same path that the install holds while writing, so a removal cannot fall
// in the middle of a write. The lock is released on return.
void remove_under_lock(const fs::path& path, const platform::Env& env) {
  auto lock = storage::file_lock(path, env);
  env.fs->remove(path);
}

// --- Windows -----------------------------------------------------------------------

bool task_exists(platform::ProcessRunner& runner, std::string_view name) {
  // The query ends with 0 when the task is found; any other exit code is read as absent.
  return run(runner, {"schtasks", "/Query", "/TN", std::string(name)}, kSchtasksTimeout).exit_code == 0;
}

Json windows_status(const fs::path& executable, platform::ProcessRunner& runner, const platform::Env& env) {
  const bool eligible = windows_packaged(executable, env);
  JsonObject status;
  status["label"] = TASK_NAME;
  // For a copy that cannot be scheduled the answer is false without running the query.
  status["installed"] = eligible && task_exists(runner, TASK_NAME);
  status["legacy_installed"] = task_exists(runner, LEGACY_TASK_NAME);
  status["eligible"] = eligible;
  // A task has no file of its own, so its name stands in for the path.
  status["path"] = TASK_NAME;
  status["executable"] = executable.string();
  status["reason"] = eligible ? Json(nullptr) : Json(WINDOWS_PACKAGED_ONLY_REASON);
  return status;
}

}  // namespace

// --- Dispatch --------------------------------------------------------------------------

Json unsupported_daily_check_status() {
  // Has the same keys as the Windows status, with null for the label and path, so a caller can
  // read either alike.
  JsonObject status;
  status["label"] = nullptr;
  status["installed"] = false;
  status["legacy_installed"] = false;
  status["eligible"] = false;
  status["path"] = nullptr;
  status["executable"] = app::running_executable().string();
  status["reason"] = SCHEDULE_UNSUPPORTED_REASON;
  return status;
}

Json daily_check_status([[maybe_unused]] const platform::Env& env) {
#if defined(__APPLE__)
  return launch_agent_status(env);
#elif defined(_WIN32)
  return windows_task_status(env);
#else
  return unsupported_daily_check_status();
#endif
}

Json install_daily_check([[maybe_unused]] const platform::Env& env) {
#if defined(__APPLE__)
  return install_launch_agent(env);
#elif defined(_WIN32)
  return install_windows_task(env);
#else
  // Installing throws here while removal below returns a status: a schedule that cannot be made is
  // an error, but one that cannot exist needs no removing.
  refuse(SCHEDULE_UNSUPPORTED_REASON);
#endif
}

Json uninstall_daily_check([[maybe_unused]] const platform::Env& env) {
#if defined(__APPLE__)
  return uninstall_launch_agent(env);
#elif defined(_WIN32)
  return uninstall_windows_task(env);
#else
  return unsupported_daily_check_status();
#endif
}

// --- macOS ---------------------------------------------------------------------------

std::string render_launch_agent_plist(const fs::path& executable) {
  // `RunAtLoad` is false so that registering the agent does not start a check at once. The
  // interval names an hour and a minute but no day, which launchd takes as every day at 9:30 local
  // time. The executable is the first program argument, where `launch_agent_program` looks for it,
  // and it is escaped because a path may contain "&".
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key>\n"
         "\t<string>" + std::string(LAUNCH_AGENT_LABEL) + "</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" + xml_escape(executable.string()) + "</string>\n"
         "\t\t<string>--notify-check</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<false/>\n"
         "\t<key>StartCalendarInterval</key>\n"
         "\t<dict>\n"
         "\t\t<key>Hour</key>\n"
         "\t\t<integer>9</integer>\n"
         "\t\t<key>Minute</key>\n"
         "\t\t<integer>30</integer>\n"
         "\t</dict>\n"
         "</dict>\n"
         "</plist>\n";
}

// Searches the text instead of parsing XML, and returns the first program argument. Each step that
// does not find what it expects gives no result, which the status reports as not installed.
std::optional<std::string> launch_agent_program(std::string_view plist) {
  if (plist.find("<plist") == std::string_view::npos) return std::nullopt;
  const std::size_t key = plist.find("<key>ProgramArguments</key>");
  if (key == std::string_view::npos) return std::nullopt;
  std::size_t at = key + std::string_view("<key>ProgramArguments</key>").size();
  while (at < plist.size() && (plist[at] == ' ' || plist[at] == '\t' || plist[at] == '\n' || plist[at] == '\r')) ++at;
  // Only blanks may stand between the key and its array; a comment or another element there ends
  // the search.
  if (!plist.substr(at).starts_with("<array>")) return std::nullopt;
  // The string must open before the array closes. Otherwise an empty array would yield a string
  // that belongs to some later key.
  const std::size_t open = plist.find("<string>", at);
  const std::size_t close_array = plist.find("</array>", at);
  if (open == std::string_view::npos || (close_array != std::string_view::npos && close_array < open))
    return std::nullopt;
  const std::size_t start = open + std::string_view("<string>").size();
  const std::size_t end = plist.find("</string>", start);
  if (end == std::string_view::npos) return std::nullopt;
  return xml_unescape(plist.substr(start, end - start));
}

Json launch_agent_status(const platform::Env& env, const LaunchAgentOptions& options) {
  return mac_status(executable_of(options.executable), agents_folder(options, env), env);
}

// All refusals come before the first change, so a copy that cannot be scheduled leaves files and
// loaded jobs as they were. After that the old jobs are unloaded, the new file is written and
// loaded, and a failure in those last two steps puts the earlier state back.
Json install_launch_agent(const platform::Env& env, const LaunchAgentOptions& options) {
  const fs::path executable = executable_of(options.executable);
  const fs::path folder = agents_folder(options, env);
  if (!mac_packaged(executable, env)) refuse(MAC_PACKAGED_ONLY_REASON);
  if (!is_file(executable, env)) refuse(MAC_EXECUTABLE_MISSING_MESSAGE);
  if (mac_transient(executable)) refuse(TRANSIENT_REASON);
  platform::ProcessRunner& runner = runner_of(options.runner);
  const std::string domain = domain_of(options);
  const fs::path agent = agent_path(folder, LAUNCH_AGENT_LABEL);
  // Kept in memory so that a failed install can restore the file byte for byte.
  const std::optional<std::string> previous =
      platform::entry_exists(agent, *env.fs) ? read_bytes(agent, *env.fs) : std::nullopt;
  std::vector<fs::path> legacy;
  if (const fs::path old = agent_path(folder, LEGACY_LAUNCH_AGENT_LABEL); platform::entry_exists(old, *env.fs))
    legacy.push_back(old);
  platform::ensure_folder(folder, *env.fs);
  // The exit code is ignored, as a file may be present without its job being loaded.
  for (const fs::path& old : legacy) run(runner, {"launchctl", "bootout", domain, old.string()}, kLaunchctlTimeout);
  // launchd does not load a label that is already loaded, so an earlier agent has to go before the
  // new one is bootstrapped.
  if (previous) run(runner, {"launchctl", "bootout", domain, agent.string()}, kLaunchctlTimeout);
  try {
    {
      // The inner block frees the lock before `launchctl` runs. If the write throws, unwinding
      // frees it too, so the handler below can take it again.
      auto lock = storage::file_lock(agent, env);
      storage::atomic_write_bytes(agent, render_launch_agent_plist(executable), env);  // the owner's alone (0600)
    }
    // A refusal here is thrown inside the `try`, so a rejected agent is rolled back like a failed
    // write.
    if (run(runner, {"launchctl", "bootstrap", domain, agent.string()}, kLaunchctlTimeout).exit_code != 0)
      refuse(MAC_REJECTED_MESSAGE);
  } catch (...) {
    {
      auto lock = storage::file_lock(agent, env);
      // With an earlier agent its bytes return; without one the new file is removed, so that no
      // rejected agent stays behind.
      if (previous) storage::atomic_write_bytes(agent, *previous, env);
      else env.fs->remove(agent);
    }
    // The file must be restored first, since launchd loads the job from that path.
    if (previous) run(runner, {"launchctl", "bootstrap", domain, agent.string()}, kLaunchctlTimeout);
    for (const fs::path& old : legacy) run(runner, {"launchctl", "bootstrap", domain, old.string()}, kLaunchctlTimeout);
    // Passes on the original error, not one about the rollback.
    throw;
  }
  // Deleted only now: until the new agent is loaded, the rollback needs these files to load the
  // legacy job again.
  for (const fs::path& old : legacy) remove_under_lock(old, env);
  // Read back from disk, so the answer shows what was really written.
  return mac_status(executable, folder, env);
}

// Asks for no packaged copy, so a development run can also clear agents left by an installed one.
Json uninstall_launch_agent(const platform::Env& env, const LaunchAgentOptions& options) {
  const fs::path folder = agents_folder(options, env);
  platform::ProcessRunner& runner = runner_of(options.runner);
  const std::string domain = domain_of(options);
  const fs::path agent = agent_path(folder, LAUNCH_AGENT_LABEL);
  for (const fs::path& path : {agent, agent_path(folder, LEGACY_LAUNCH_AGENT_LABEL)}) {
    if (!platform::entry_exists(path, *env.fs)) continue;
    // Unloading comes before deleting because `launchctl` is given the file's path to find the
    // job.
    run(runner, {"launchctl", "bootout", domain, path.string()}, kLaunchctlTimeout);
    remove_under_lock(path, env);
  }
  const fs::path executable = executable_of(options.executable);
  JsonObject status;
  status["label"] = LAUNCH_AGENT_LABEL;
  status["installed"] = false;
  status["legacy_installed"] = false;
  status["eligible"] = mac_packaged(executable, env);
  status["path"] = agent.string();
  status["executable"] = executable.string();
  status["reason"] = nullptr;
  return status;
}

// --- Windows ---------------------------------------------------------------------------

Json windows_task_status(const platform::Env& env, const WindowsTaskOptions& options) {
  return windows_status(executable_of(options.executable), runner_of(options.runner), env);
}

// Checks the copy first, as on macOS, but needs no rollback: the legacy task is touched only after
// the new one has been created.
Json install_windows_task(const platform::Env& env, const WindowsTaskOptions& options) {
  const fs::path executable = executable_of(options.executable);
  if (!windows_packaged(executable, env)) refuse(WINDOWS_PACKAGED_ONLY_REASON);
  if (!is_file(executable, env)) refuse(WINDOWS_EXECUTABLE_MISSING_MESSAGE);
  platform::ProcessRunner& runner = runner_of(options.runner);
  // The quotes keep a path with blanks in one piece; without them "C:\Program Files\..." would be
  // cut at the first blank.
  const std::string command = "\"" + executable.string() + "\" --notify-check";
  // `/F` replaces a task of the same name without asking, so installing again simply updates the
  // path.
  if (run(runner,
          {"schtasks", "/Create", "/TN", std::string(TASK_NAME), "/TR", command, "/SC", "DAILY", "/ST",
           std::string(DAILY_START_TIME), "/F"},
          kSchtasksTimeout)
          .exit_code != 0)
    refuse(WINDOWS_REJECTED_MESSAGE);
  if (task_exists(runner, LEGACY_TASK_NAME))
    run(runner, {"schtasks", "/Delete", "/TN", std::string(LEGACY_TASK_NAME), "/F"}, kSchtasksTimeout);
  // Queries both names again, so a legacy task that was not deleted still shows in the answer.
  return windows_status(executable, runner, env);
}

// Handles both names and needs no packaged copy. Each name is queried first, so a task that is
// absent is passed over.
Json uninstall_windows_task(const platform::Env& env, const WindowsTaskOptions& options) {
  platform::ProcessRunner& runner = runner_of(options.runner);
  for (std::string_view name : {TASK_NAME, LEGACY_TASK_NAME})
    if (task_exists(runner, name)) run(runner, {"schtasks", "/Delete", "/TN", std::string(name), "/F"}, kSchtasksTimeout);
  const fs::path executable = executable_of(options.executable);
  JsonObject status;
  status["label"] = TASK_NAME;
  status["installed"] = false;
  status["legacy_installed"] = false;
  status["eligible"] = windows_packaged(executable, env);
  status["path"] = TASK_NAME;
  status["executable"] = executable.string();
  status["reason"] = nullptr;
  return status;
}

}  // namespace marrowkit::desk
