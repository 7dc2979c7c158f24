#pragma once
// The local service for route tests: a real ApiServer on 127.0.0.1 (a free
// port) serving the given routers, and a plain HTTP client that sends the
// session token with every request.
//
//   ApiService api(service::api_routers());
//   auto reply = api.send("POST", "/api/decisions", body, {{"Idempotency-Key", "k1"}});
//   EXPECT_EQ(reply.status, 200);

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/service/router.h"

namespace marrowkit::service {
class ApiServer;
}

namespace marrowkit::testing {

struct ApiReply {
  int status = 0;
  Json body;         // the JSON answer (null when empty or not JSON)
  std::string text;  // the answer's bytes
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string header(const std::string& name) const;  // "" when absent
};

class ApiService {
 public:
  explicit ApiService(std::vector<service::Router> routers, std::string token = "route-tests-token-0123456789");
  ~ApiService();
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  // GET, PUT, POST, PATCH or DELETE with a JSON body (none for GET and DELETE).
  ApiReply send(const std::string& method, const std::string& path, const std::string& body = "",
                const std::multimap<std::string, std::string>& headers = {}) const;
  int port() const { return port_; }

 private:
  std::string token_;
  std::unique_ptr<service::ApiServer> server_;
  int port_ = 0;
};

}  // namespace marrowkit::testing
