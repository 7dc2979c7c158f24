#pragma once
// Speaking HTTP to a service on 127.0.0.1 byte for byte, for requests an
// ordinary client would tidy up (no Host header, raw percent escapes and
// dot segments, a Content-Length it never sends).

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace marrowkit::testing {

struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// Sends `request` as it stands to 127.0.0.1:`port`, reads until the server
// closes the connection (or `max_bytes`), and parses the first answer.
// A request should carry "Connection: close".
RawResponse raw_http(int port, std::string_view request, std::size_t max_bytes = 64 * 1024 * 1024);

}  // namespace marrowkit::testing
