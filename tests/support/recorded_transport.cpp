/*
 * Looks up a canned body by exact method and URL, after noting the call under the mutex that
 * calls() shares.
 */
#include "tests/support/recorded_transport.h"

#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::connectors {

std::string RecordedTransport::request(const std::string& method, const std::string& url, const HeaderList& headers,
                                       const std::string&) {
  {
    std::lock_guard guard(mutex_);
    calls_.push_back({method, url, headers});
  }
  // The call is already kept, so one that throws here still shows in calls().
  auto it = responses.find({method, url});
  if (it == responses.end()) {
    throw ConnectorError(
        replace_placeholder(replace_placeholder(NOT_RECORDED_MESSAGE, "{method}", method), "{url}", url));
  }
  return it->second;
}

std::vector<RecordedTransport::Call> RecordedTransport::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

}  // namespace marrowkit::connectors
