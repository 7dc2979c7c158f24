#pragma once
// The built quillmarrow-service as a process of its own: started in `cwd`
// with the test's environment and the given changes (a value of nothing
// removes the variable), its port and token read from what it prints,
// stopped with SIGTERM.
//
//   ServiceProcess service(dir, {{"QUILLMARROW_OPENAI_API_KEY", key}});
//   RawResponse answer = service.send("GET", "/api/settings");
//   EXPECT_EQ(service.stop(), 0);

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/platform/env.h"
#include "tests/support/http_support.h"

namespace marrowkit::testing {

// Changes to a program's environment: a value of nothing removes the variable.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;
// The changes that set `variables` (a sandbox's folder_variables(), say).
EnvironmentChanges setting(const platform::Environment& variables);

class ServiceProcess {
 public:
  ServiceProcess(const std::filesystem::path& cwd, const EnvironmentChanges& changes);
  ~ServiceProcess() { stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // SIGTERM, then its exit status (-1 when it did not exit by itself).
  int stop();
  // One request with the session token and Connection: close.
  RawResponse send(std::string_view method, std::string_view path, std::string_view body = {},
                   std::string_view extra = {}) const;
  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  int port_ = 0;
  int status_ = 0;
  std::string token_;
};

}  // namespace marrowkit::testing
