#pragma once
// The outbound-connection block of a release verification run: for the
// length of the scope every outbound connection of the process, on every
// thread, is shown to the process-wide guard of platform/http_transport.h:
// the host of each request of the program's transport before any name is
// looked up, each socket libcurl makes, and the sockets the program
// connects itself (guarded_connect). A host or socket address of 127.0.0.1,
// ::1 or "localhost" goes ahead; any other is refused, its address (host
// and port) remembered, and the connecting code gets the error
// "External network blocked during release verification: <address>".
// Sockets of other kinds (local socket paths) are not looked at. Starting
// the block drops the connections the transports keep; leaving the scope
// puts the former guard back.
//
//   NetworkBlock block;
//   ... run the checks ...
//   if (!block.attempts().empty()) fail(...);

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/platform/http_transport.h"

namespace marrowkit::verification {

// Whether a host (brackets removed, case ignored) is one of the loopback
// names the block lets through.
bool is_loopback_host(std::string_view host);

class NetworkBlock {
 public:
  NetworkBlock();
  ~NetworkBlock();
  NetworkBlock(const NetworkBlock&) = delete;
  NetworkBlock& operator=(const NetworkBlock&) = delete;

  // The refused addresses so far, in the order they were tried.
  std::vector<std::string> attempts() const;

 private:
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> attempts;
  };
  std::shared_ptr<Seen> seen_;
  platform::OutboundConnectionGuard former_;
};

}  // namespace marrowkit::verification
