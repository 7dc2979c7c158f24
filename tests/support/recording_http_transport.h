#pragma once
// An HTTP transport for unit tests: each request is remembered and answered
// by the function given (which may throw HttpTransportError to stand for a
// failure). It never reaches the network.
//
//   RecordingHttpTransport transport([](const HttpRequest&) { return HttpResponse{200, {}, "{}"}; });
//   Provider provider(key, &transport);
//   transport.requests()[0].url;

#include <functional>
#include <mutex>
#include <vector>

#include "marrowkit/platform/http_transport.h"

namespace marrowkit::platform {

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

}  // namespace marrowkit::platform
