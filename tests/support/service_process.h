#pragma once
// The built quillmarrow-service in a child process, for tests of the
// standalone service: started in a working folder with the test's
// environment (and the given changes), its port and token read from what it
// prints; stopped with SIGTERM.
//
//   ServiceProcess service(folder, {{"QUILLMARROW_REQUEST_LEDGER_PATH", path}});
//   RawResponse reply = service.send("POST", "/api/import/confirm", body, "Idempotency-Key: k\r\n");

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "tests/support/http_support.h"

namespace marrowkit::testing {

class ServiceProcess {
 public:
  ServiceProcess(const std::filesystem::path& cwd, const std::map<std::string, std::optional<std::string>>& changes);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // SIGTERM, then its exit status (-1 when it did not exit normally).
  int stop();
  // One request with the session token, a JSON body and `extra` header lines
  // (each ending in \r\n), over a connection of its own.
  RawResponse send(std::string_view method, std::string_view path, std::string_view body = {},
                   std::string_view extra = {}) const;

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  int port_ = 0;
  int status_ = 0;
  std::string token_;
};

}  // namespace marrowkit::testing
