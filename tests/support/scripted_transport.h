#pragma once
// A connector transport for unit tests that answers each request through
// the test's function and keeps every call, body included. An answer with an
// error status raises the ConnectorError the HTTPS transport raises for it
// ("The service answered <status>.", retryable for 429 and 5xx), so a
// connector meets the same failures as over the wire.
//
//   ScriptedTransport broker([](const ScriptedTransport::Call& call) {
//     return ScriptedTransport::Answer{200, R"({"data":{}})"};
//   });

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "marrowkit/connectors/connector.h"

namespace marrowkit::testing {

class ScriptedTransport : public connectors::Transport {
 public:
  struct Call {
    std::string method, url;
    connectors::HeaderList headers;
    std::string body;
    std::string header(std::string_view name) const {
      for (const auto& [key, value] : headers)
        if (key == name) return value;
      return "";
    }
  };
  struct Answer {
    int status = 200;
    std::string body;
  };
  using Script = std::function<Answer(const Call&)>;

  explicit ScriptedTransport(Script script) : script_(std::move(script)) {}

  std::string request(const std::string& method, const std::string& url, const connectors::HeaderList& headers,
                      const std::string& body) override {
    Call call{method, url, headers, body};
    {
      std::lock_guard guard(mutex_);
      calls_.push_back(call);
    }
    const Answer answer = script_(call);
    if (answer.status >= 300) {
      throw connectors::ConnectorError(connectors::service_answered_message(answer.status),
                                       answer.status == 429 || answer.status >= 500, std::nullopt, answer.status);
    }
    return answer.body;
  }
  // Its pauses sleep on the system clock.
  const platform::Clock& clock() const override { return platform::system_clock(); }
  std::vector<Call> calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  // Calls whose url contains the text.
  std::size_t count(std::string_view part) const {
    std::lock_guard guard(mutex_);
    std::size_t n = 0;
    for (const auto& call : calls_)
      if (call.url.find(part) != std::string::npos) ++n;
    return n;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace marrowkit::testing
