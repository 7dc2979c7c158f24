#pragma once
// A connector transport for tests: answers recorded bodies by (method, url)
// and keeps every call; it never reaches the network. A request that was not
// recorded throws ConnectorError "<method> <url> was not recorded.". Its
// pauses never wait.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/connectors/connector.h"

namespace marrowkit::connectors {

inline constexpr std::string_view NOT_RECORDED_MESSAGE = "{method} {url} was not recorded.";

class RecordedTransport : public Transport {
 public:
  struct Call {
    std::string method, url;
    HeaderList headers;
  };
  std::map<std::pair<std::string, std::string>, std::string> responses;

  std::string request(const std::string& method, const std::string& url, const HeaderList& headers = {},
                      const std::string& body = {}) override;
  void pause(double) override {}
  const platform::Clock& clock() const override { return platform::system_clock(); }
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace marrowkit::connectors
