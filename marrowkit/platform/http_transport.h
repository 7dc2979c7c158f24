#pragma once
// The program's one outbound HTTP layer. Every call to an outside service
// (quotes, coin prices, brokers, exchanges, language-model providers) goes
// through an HttpTransport: one request (method, address, headers, body,
// time-out) in, one answer (status, headers with repeats kept, body) out.
//
// - CurlHttpTransport is the program's client over libcurl: TLS always
//   verified against the system's certificates, only http and https, the
//   time-out covering the whole exchange (redirects included), connections
//   reused between requests, no redirect followed unless the request asks
//   for it. A followed redirect to another host or port drops the Cookie and
//   Authorization headers. Safe for concurrent use.
// - RecordingHttpTransport answers from a function given by a unit test and
//   remembers every request.
// `shared_http_transport()` is the process-wide client; the service's
// shutdown closes it (`close()`), after which it still works but keeps no
// connections.
//
// An answer with any status (404, 500, ...) is an answer; only a failure to
// get one (no connection, a time-out, a refused TLS certificate, too many
// redirects) throws HttpTransportError.
//
//   HttpRequest request{.url = "https://example.test/v1/x", .headers = {{"User-Agent", "quillmarrow"}}};
//   HttpResponse answer = shared_http_transport().send(request);
//   if (answer.ok()) use(answer.body);

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/errors.h"

namespace marrowkit::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers = {};
  std::string body = {};
  std::chrono::milliseconds timeout{15000};
  bool follow_redirects = false;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers = {};  // of the final answer, in order, repeats kept
  std::string body = {};
  std::string url = {};  // the address that gave this answer (after redirects)

  bool ok() const { return status >= 200 && status < 300; }
  // Every value of a header (name compared without case), in order.
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

// No answer was obtained.
class HttpTransportError : public std::runtime_error, public KindedError {
 public:
  HttpTransportError(const std::string& what, bool timed_out) : std::runtime_error(what), timed_out_(timed_out) {}
  bool timed_out() const noexcept { return timed_out_; }
  const char* kind() const noexcept override { return "HttpTransportError"; }

 private:
  bool timed_out_;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpResponse send(const HttpRequest& request) = 0;
  // A GET with the given headers and time-out.
  HttpResponse get(std::string url, HttpHeaders headers, std::chrono::milliseconds timeout,
                   bool follow_redirects = false);
};

class CurlHttpTransport : public HttpTransport {
 public:
  CurlHttpTransport();
  ~CurlHttpTransport() override;
  CurlHttpTransport(const CurlHttpTransport&) = delete;
  CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

  HttpResponse send(const HttpRequest& request) override;
  // Drops the pooled connections.
  void close();

 private:
  void* acquire();
  void release(void* handle);

  std::mutex mutex_;
  std::vector<void*> idle_;
};

// The process-wide client.
CurlHttpTransport& shared_http_transport();

// A transport for unit tests: each request is remembered and answered by
// the function (which may throw HttpTransportError to stand for a failure).
class RecordingHttpTransport : public HttpTransport {
 public:
  using Responder = std::function<HttpResponse(const HttpRequest&)>;
  explicit RecordingHttpTransport(Responder responder);
  HttpResponse send(const HttpRequest& request) override;
  std::vector<HttpRequest> requests() const;

 private:
  Responder responder_;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

// Percent-encoding of UTF-8 text: letters, digits and -._~ stay, as do the
// characters of `safe`; every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view safe = "");
// key=value pairs joined by "&", both sides percent-encoded with blanks as "+".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace marrowkit::platform

namespace marrowkit { using namespace platform; }
