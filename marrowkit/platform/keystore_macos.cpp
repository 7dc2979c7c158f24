// The macOS keychain through the `security` tool. Portable code: it only
// starts a process, so it is built and tested on every platform.

#include <system_error>

#include "marrowkit/platform/keystore.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::platform {

namespace {

constexpr std::chrono::milliseconds kSecurityTimeout{30000};

// Only a failure to start the tool becomes an exception here. A non-zero exit is handed back,
// because each caller judges it differently: read takes it as absent, remove accepts 44, write
// accepts none.
ProcessResult run_security(ProcessRunner& runner, std::vector<std::string> argv,
                           std::optional<std::string> input = std::nullopt) {
  ProcessRequest request;
  request.argv = std::move(argv);
  request.stdin_text = std::move(input);
  request.timeout = kSecurityTimeout;
  try {
    return runner.run(request);
  } catch (const std::system_error& e) {
    throw KeystoreError("security could not be started (" + std::string(e.code().message()) + ")");
  }
}

}  // namespace

// Keeps a reference, so the runner must outlive the keychain object.
MacKeychain::MacKeychain(ProcessRunner& runner) : runner_(runner) {}

// For example, a"b\c becomes "a\"b\\c" with the outer quotes included. Without the added
// backslashes a quote inside the value would end the argument early.
std::string MacKeychain::quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// -U updates an entry that already exists, so writing twice replaces the secret. The line feed
// ends the command for the interactive tool.
std::string MacKeychain::add_command(std::string_view service, std::string_view account, std::string_view secret) {
  return "add-generic-password -U -a " + quote(account) + " -s " + quote(service) + " -w " + quote(secret) + "\n";
}

namespace {

// The password as the tool printed it, without the tool's own line end.
std::optional<std::string> printed_password(std::string value) {
  // The tool ends the password with one line feed; the value itself is kept as stored.
  if (!value.empty() && value.back() == '\n') value.pop_back();
  // Looked at after the line feed is gone, so an output of "pw" followed by CR LF comes back as
  // "pw".
  if (!value.empty() && value.back() == '\r') value.pop_back();
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> MacKeychain::read(std::string_view service, std::string_view account) {
  ProcessResult result = run_security(
      runner_, {"security", "find-generic-password", "-a", std::string(account), "-s", std::string(service), "-w"});
  // Every failure looks like a missing entry here; a caller that must tell the two apart uses
  // read_before_change.
  if (result.exit_code != 0) return std::nullopt;
  return printed_password(std::move(result.stdout_text));
}

std::optional<std::string> MacKeychain::read_before_change(std::string_view service, std::string_view account) {
  ProcessResult result = run_security(
      runner_, {"security", "find-generic-password", "-a", std::string(account), "-s", std::string(service), "-w"});
  // Has to come before the general check, since 44 is itself a non-zero exit and would otherwise
  // throw.
  if (result.exit_code == SECURITY_ITEM_NOT_FOUND) return std::nullopt;
  if (result.exit_code != 0) {
    throw KeystoreError("security find-generic-password exited with " + std::to_string(result.exit_code));
  }
  return printed_password(std::move(result.stdout_text));
}

void MacKeychain::write(std::string_view service, std::string_view account, std::string_view secret) {
  // The secret goes in as input text, not in argv, because a process's arguments can be seen in
  // process listings.
  ProcessResult result = run_security(runner_, {"security", "-i"}, add_command(service, account, secret));
  if (result.exit_code != 0) {
    throw KeystoreError("security add-generic-password exited with " + std::to_string(result.exit_code));
  }
}

void MacKeychain::remove(std::string_view service, std::string_view account) {
  ProcessResult result = run_security(
      runner_, {"security", "delete-generic-password", "-a", std::string(account), "-s", std::string(service)});
  // A missing entry counts as removed, so removing the same entry twice succeeds both times.
  if (result.exit_code != 0 && result.exit_code != SECURITY_ITEM_NOT_FOUND) {
    throw KeystoreError("security delete-generic-password exited with " + std::to_string(result.exit_code));
  }
}

}  // namespace marrowkit::platform
