#pragma once
// tastytrade through its Open API: a long-lived refresh token (with the
// OAuth application's client secret) buys short-lived access tokens, which
// are kept in process memory only (never written anywhere), keyed by the
// SHA-256 hex digest of the refresh token, on the monotonic clock.
//
// - Token: POST /oauth/token (grant_type, refresh_token, client_secret); an
//   access token is reused until 60 s before its stated lifetime ends (900 s
//   when the reply names none); a 400/401/403 is GRANT_REFUSED.
// - Every request names the program in `User-Agent` ("quillmarrow/<version>"):
//   tastytrade answers a call without one with 401.
// - Every GET sends the Bearer token; a first 401 empties the cache and tries
//   once more with a new token; a second 401, or a 403, is ACCESS_REFUSED.
// - Fetch: /accounts/<account>/positions, then the transactions oldest first,
//   250 a page, at most 50 pages, from the cursor's day on; a fetch that
//   reaches the limit leaves its last day to the next fetch and says more
//   remains.
// The one instance is shared by every request worker: the cache is guarded by
// one mutex held only while the cache is read or changed, never during a
// request.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "marrowkit/connectors/connector.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit::connectors {

inline constexpr std::string_view TASTYTRADE_ORIGIN = "https://api.tastyworks.com";
inline constexpr std::chrono::seconds REFRESH_MARGIN{60};
inline constexpr std::chrono::seconds TASTYTRADE_DEFAULT_LIFETIME{900};
inline constexpr int TASTYTRADE_PAGE_SIZE = 250;
inline constexpr int TASTYTRADE_MOST_PAGES = 50;
// The fee fields of a transaction, summed as absolute values.
inline constexpr std::string_view FEE_FIELDS[] = {"commission", "clearing-fees", "regulatory-fees",
                                                  "proprietary-index-option-fees"};

class TastytradeConnector : public Connector {
 public:
  // `clock`: the monotonic clock of the cache (the transport's when null).
  explicit TastytradeConnector(const platform::Clock* clock = nullptr) : clock_(clock) {}
  std::string id() const override { return "tastytrade"; }
  std::string name() const override { return "tastytrade"; }
  std::vector<std::string> secret_fields() const override { return {"client_secret", "refresh_token", "account_number"}; }
  ConnectorPage fetch(const Credentials& credentials, const Json& cursor, Transport& transport, const platform::Env& env) const override;

  // How many access tokens the cache holds (tests).
  std::size_t cached_tokens() const;

 private:
  using Instant = std::chrono::steady_clock::time_point;
  const platform::Clock& clock(const Transport& transport) const { return clock_ ? *clock_ : transport.clock(); }
  std::string access_token(const Credentials& credentials, Transport& transport) const;
  Json get(const Credentials& credentials, Transport& transport, const std::string& url) const;

  const platform::Clock* clock_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::pair<std::string, Instant>> cache_;
};

}  // namespace marrowkit::connectors
