#include "marrowkit/verification/network_block.h"

#include "marrowkit/core/text.h"
#include "marrowkit/verification/messages.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::verification {

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string lower = ascii_lower(host);
  return lower == "::1" || lower == "localhost" || lower == "127.0.0.1";
}

NetworkBlock::NetworkBlock() : seen_(std::make_shared<Seen>()) {
  former_ = platform::set_outbound_connection_guard(
      [seen = seen_](const platform::OutboundAddress& address) -> std::optional<std::string> {
        if (is_loopback_host(address.host)) return std::nullopt;
        {
          std::lock_guard lock(seen->mutex);
          seen->attempts.push_back(address.text);
        }
        return std::string(NETWORK_BLOCKED_HEAD) + address.text;
      });
}

NetworkBlock::~NetworkBlock() { platform::set_outbound_connection_guard(std::move(former_)); }

std::vector<std::string> NetworkBlock::attempts() const {
  std::lock_guard lock(seen_->mutex);
  return seen_->attempts;
}

}  // namespace marrowkit::verification
