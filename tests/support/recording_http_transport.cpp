/*
 * Copies a request into a mutex-guarded list, then lets the given function produce the answer.
 */
#include "tests/support/recording_http_transport.h"

namespace marrowkit::platform {

RecordingHttpTransport::RecordingHttpTransport(Responder responder) : responder_(std::move(responder)) {}

HttpResponse RecordingHttpTransport::send(const HttpRequest& request) {
  {
    std::lock_guard guard(mutex_);
    requests_.push_back(request);
  }
  // Runs unlocked, so the function may call requests(); if it throws, the request is already kept.
  return responder_(request);
}

std::vector<HttpRequest> RecordingHttpTransport::requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

}  // namespace marrowkit::platform
