#pragma once
// A real HTTP server on 127.0.0.1 (a free port) that stands in for an outside
// service in tests (HTTPS when built with a certificate and its key): routes answer what the test tells them, every request is
// remembered, and an answer can be held back until the stub is destroyed (a
// slow service, for time-out tests). The server runs on its own threads from
// construction to destruction.
//
//   HttpStub stub;
//   stub.on("GET", "/v8/finance/chart/AAPL", [](const StubRequest&) { return StubResponse{200, {}, "{...}"}; });
//   transport.get(stub.base_url() + "/v8/finance/chart/AAPL", {}, 5s);

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marrowkit::testing {

using StubHeaders = std::vector<std::pair<std::string, std::string>>;

struct StubRequest {
  std::string method;
  std::string path;  // decoded
  std::vector<std::pair<std::string, std::string>> params;  // decoded query, in order
  StubHeaders headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
};

struct StubResponse {
  int status = 200;
  StubHeaders headers = {};
  std::string body = {};
  std::string content_type = "application/json";
};

using StubHandler = std::function<StubResponse(const StubRequest&)>;

// A server certificate (PEM, chain included) and its private key (PEM).
struct TlsFiles {
  std::string certificate;
  std::string private_key;
};

class HttpStub {
 public:
  HttpStub();
  // An HTTPS stand-in presenting this certificate.
  explicit HttpStub(const TlsFiles& tls);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  // Routes `method` and `path` (exact; a path ending in "*" matches that
  // prefix) to the handler; the later of two matching routes wins. An
  // unrouted request is answered 404.
  void on(std::string method, std::string path, StubHandler handler);
  // http://127.0.0.1:<port> (https:// for a TLS stub)
  std::string base_url() const;
  int port() const;
  std::vector<StubRequest> requests() const;
  // Requests whose path starts with the prefix.
  std::size_t count(std::string_view path_prefix) const;
  // Called from a handler: blocks until the stub is destroyed, then answers
  // 503.
  StubResponse stall();

  struct State;

 private:
  void start();
  std::unique_ptr<State> state_;
};

}  // namespace marrowkit::testing
