/*
 * Runs the service program as a child with an adjusted environment and talks to it over loopback
 * HTTP. The constructor forks, then reads the child's standard output for the port and token;
 * send() puts both into its requests, and stop() ends the child and collects its exit code.
 */
#include "tests/support/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "tests/support/test_support.h"

extern char** environ;

namespace marrowkit::testing {

EnvironmentChanges setting(const platform::Environment& variables) {
  EnvironmentChanges changes;
  for (const auto& [name, value] : variables) changes[name] = value;
  return changes;
}

ServiceProcess::ServiceProcess(const std::filesystem::path& cwd, const EnvironmentChanges& changes) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    const auto eq = text.find('=');
    // Splits at the first '=', so "A=b=c" becomes A with the value "b=c".
    if (eq != std::string::npos) environment[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) environment[name] = *value;
    else environment.erase(name);
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken once entries is complete, because growing the vector could move the
  // strings.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string program = (bin_dir() / "quillmarrow-service").string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  int out[2];
  // Close-on-exec keeps both pipe ends out of the service; the dup2 copy on standard output lacks
  // the flag and survives execve.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  out_ = out[0];
  std::string printed;
  char buffer[512];
  while (printed.find("\nhttp://") == std::string::npos) {
    pollfd item{out_, POLLIN, 0};
    if (::poll(&item, 1, 30000) <= 0) break;  // a generous bound
    const ssize_t n = ::read(out_, buffer, sizeof(buffer));
    if (n <= 0) break;
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  const auto port_at = printed.find("port ");
  const auto token_at = printed.find("token ");
  if (port_at == std::string::npos || token_at == std::string::npos) throw std::runtime_error("no port: " + printed);
  port_ = std::stoi(printed.substr(port_at + 5));
  token_ = printed.substr(token_at + 6, printed.find('\n', token_at) - token_at - 6);
}

int ServiceProcess::stop() {
  // After the first stop the id is 0, so later calls return the remembered status; a child ended
  // by a signal counts as -1.
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ::close(out_);
  pid_ = 0;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return status_;
}

// The extra text goes in verbatim, so it must be empty or whole header lines ending in \r\n.
RawResponse ServiceProcess::send(std::string_view method, std::string_view path, std::string_view body,
                                 std::string_view extra) const {
  return raw_http(port_, std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(port_) + "\r\nAuthorization: Bearer " + token_ +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n" + std::string(extra) + "Connection: close\r\n\r\n" + std::string(body));
}

}  // namespace marrowkit::testing
