#pragma once
// Route tests against the real local API: the service on 127.0.0.1 port 0,
// over the sandbox's record files, and plain HTTP requests to it that carry
// the session token.
//
//   class MyRoutes : public LiveApiTest {};          // every router, one sandbox
//   wiring().settings_reader = [] { ... };           // a double handed in
//   auto reply = send("POST", "/api/decisions", body, {{"Idempotency-Key", "k1"}});
//
//   auto wiring = std::make_shared<service::Wiring>(env());
//   ApiService api(wiring);                           // every router over a wiring of one's own
//   auto reply = api.send("GET", "/api/settings");

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/service/router.h"
#include "marrowkit/service/wiring.h"
#include "tests/support/test_support.h"

namespace marrowkit::service {
class ApiServer;
}

namespace marrowkit::testing {

inline constexpr std::string_view API_TEST_TOKEN = "routes-token-for-tests-123";

struct ApiReply {
  int status = 0;    // 0: no answer at all
  Json body;         // the parsed JSON body (null when empty or not JSON)
  std::string text;  // the answer's bytes
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string header(const std::string& name) const;  // "" when absent
};
using ApiHeaders = std::vector<std::pair<std::string, std::string>>;

// The sentence of an error envelope on one field ("" when there is none).
std::string field_message(const ApiReply& reply, std::string_view field);

// One request over a fresh connection with `token` (GET, PUT, POST, PATCH or
// DELETE; a JSON body for the writes); any thread may call it.
ApiReply api_request(int port, const std::string& method, const std::string& path, const std::string& body = "",
                     const ApiHeaders& headers = {}, std::string_view token = API_TEST_TOKEN);

// A real service on 127.0.0.1 serving the given routers, its own work done
// through `env`.
class ApiService {
 public:
  ApiService(std::vector<service::Router> routers, service::SharedEnv env,
             std::string token = std::string(API_TEST_TOKEN));
  // Every router over `wiring`, the service's own work through its Env.
  explicit ApiService(const service::WiringPtr& wiring, std::string token = std::string(API_TEST_TOKEN));
  ~ApiService();
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  // As api_request; throws when no answer came at all.
  ApiReply send(const std::string& method, const std::string& path, const std::string& body = "",
                const std::multimap<std::string, std::string>& headers = {}) const;
  int port() const { return port_; }

 private:
  std::string token_;
  std::unique_ptr<service::ApiServer> server_;
  int port_ = 0;
};

// A wiring over `env` whose credential stores open `factory`'s (an
// in-memory keystore's).
std::shared_ptr<service::Wiring> wiring_with_keystore(
    const platform::Env& env, std::function<std::unique_ptr<app::CredentialStore>()> factory);

// A sandbox with the local API serving every router.
class LiveApiTest : public SandboxTest {
 protected:
  LiveApiTest();
  ~LiveApiTest() override;

  int port() const { return port_; }
  // The service's wiring: a test hands its doubles in here, before the
  // requests that are to meet them.
  service::Wiring& wiring() { return *wiring_; }
  ApiReply send(const std::string& method, const std::string& path, const std::string& body = "",
                const ApiHeaders& headers = {}) {
    return api_request(port_, method, path, body, headers);
  }
  ApiReply post_key(const std::string& path, const std::string& body, const std::string& key) {
    return send("POST", path, body, {{"Idempotency-Key", key}});
  }

 private:
  std::shared_ptr<service::Wiring> wiring_;
  std::unique_ptr<service::ApiServer> server_;
  int port_ = 0;
};

// An ISO day `days` from today (UTC).
std::string day_from_today(int days);

}  // namespace marrowkit::testing
