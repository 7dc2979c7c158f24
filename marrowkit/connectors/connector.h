#pragma once
// The broker connector contract: what a connector is (`Connector`), the page
// one fetch returns (`ConnectorPage`), the errors a fetch raises, and the one
// way a connector reaches the outside (`Transport`).
//
// - A connector is stateless between fetches and shared by every request:
//   `fetch(credentials, cursor, transport)` reads the broker and answers one
//   page of history rows (16 text keys each), the next cursor and, where
//   the broker says, the positions it holds. Every failure it recognises is
//   a ConnectorError with one whole sentence that never carries a secret.
// - HttpsTransport is the transport of every real fetch, over the program's
//   one outbound HTTP client: https only (anything else is refused unsent),
//   `User-Agent: quillmarrow/<version>` (a caller header of that name replaces it),
//   20 s, no redirect followed (a 3xx is refused), certificates always
//   verified. Error statuses become "The service answered <status>."
//   (retryable for 429 and 5xx, `Retry-After` in whole seconds kept); a
//   failure to connect, negotiate TLS or finish in time is "The service
//   could not be reached." (retryable). A success body that is not UTF-8 is
//   no ConnectorError: it throws InvalidBodyError.
// - The transport is handed in: the service's wiring makes one per request
//   (an HttpsTransport unless a test hands in its own factory). Every wait
//   inside one fetch (a broker's pacing, a statement's polls, a retry's
//   backoff) goes through the transport's `pause`, and every reading of the
//   time (a sign-in's expiry, the first day a history read asks for) through
//   its `clock`, which every transport is given (the wiring's PausedTransport
//   carries its Env's clock).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::connectors {

inline constexpr int DEFAULT_ATTEMPTS = 4;
inline constexpr double DEFAULT_BASE_DELAY = 2.0;
inline constexpr double MAX_DELAY = 60.0;
inline constexpr double REQUEST_TIMEOUT = 20.0;
inline constexpr std::string_view US_DOLLARS = "USD";
// Every connector request names the program as "<product>/<version>"; brokers
// such as tastytrade refuse a call without a User-Agent of that form.
inline constexpr std::string_view USER_AGENT_PRODUCT = "quillmarrow";
std::string user_agent();
// The header itself, for connectors that list it among their own headers.
std::pair<std::string, std::string> user_agent_header();

// A fetch that did not work.
class ConnectorError : public std::runtime_error, public KindedError {
 public:
  explicit ConnectorError(const std::string& message, bool retryable = false,
                          std::optional<double> retry_after = std::nullopt, std::optional<int> status = std::nullopt)
      : std::runtime_error(message), retryable_(retryable), retry_after_(retry_after), status_(status) {}
  std::string message() const { return what(); }
  bool retryable() const noexcept { return retryable_; }
  std::optional<double> retry_after() const noexcept { return retry_after_; }
  std::optional<int> status() const noexcept { return status_; }
  const char* kind() const noexcept override { return "ConnectorError"; }
  ErrorKind failure_kind() const noexcept override { return ErrorKind::outside_failing; }

 private:
  bool retryable_;
  std::optional<double> retry_after_;
  std::optional<int> status_;
};

// A secret field the fetch needs is not stored.
class ConnectorNotConfigured : public ConnectorError {
 public:
  explicit ConnectorNotConfigured(const std::string& message) : ConnectorError(message) {}
  const char* kind() const noexcept override { return "ConnectorNotConfigured"; }
  ErrorKind failure_kind() const noexcept override { return ErrorKind::conflict; }
};

// The connectors switch or the connector's own is off, or the id names no
// connector. Not a ConnectorError.
class ConnectorOff : public std::runtime_error, public KindedError {
 public:
  explicit ConnectorOff(std::string_view connector_id)
      : std::runtime_error("connectors." + std::string(connector_id)),
        feature_("connectors." + std::string(connector_id)) {}
  const std::string& feature() const noexcept { return feature_; }
  const char* kind() const noexcept override { return "ConnectorOff"; }
  ErrorKind failure_kind() const noexcept override { return ErrorKind::feature_off; }
  std::optional<ErrorWords> words() const override { return ErrorWords{.feature = feature_}; }

 private:
  std::string feature_;
};

// A success answer whose body is not UTF-8.
class InvalidBodyError : public std::runtime_error, public KindedError {
 public:
  InvalidBodyError() : std::runtime_error("the answer's body is not UTF-8 text") {}
  const char* kind() const noexcept override { return "InvalidBodyError"; }
};

struct BrokerPosition {
  std::string symbol, quantity, cost_basis, asset_class;
  Json to_json() const;
};

// One history row: the 15 history columns and `currency`, all text.
using HistoryRowMap = std::map<std::string, std::string>;

struct ConnectorPage {
  std::vector<HistoryRowMap> rows;
  Json next_cursor = nullptr;  // {through: <day>} or null
  std::vector<BrokerPosition> positions = {};
  std::vector<std::pair<std::string, std::string>> updated_secrets = {};
  JsonObject sign_in_state = {};
  // Sentences the connector has for the user about this fetch (how long a
  // paced read took), shown beside the preview.
  std::vector<std::string> notes = {};
};

using Credentials = std::map<std::string, std::string>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Waits the given seconds.
using Sleep = std::function<void(double seconds)>;

class Transport {
 public:
  virtual ~Transport() = default;
  // The answer's body; ConnectorError on every failure.
  virtual std::string request(const std::string& method, const std::string& url, const HeaderList& headers = {},
                              const std::string& body = {}) = 0;
  // The wait between two requests of one fetch; by default a sleep of `clock()`.
  virtual void pause(double seconds);
  // The clock of the fetch.
  virtual const platform::Clock& clock() const = 0;
};

// A transport whose requests go to another, whose pauses go to `sleep`
// (its clock's sleep when empty) and whose clock is `clock` (the inner
// transport's when null).
class PausedTransport : public Transport {
 public:
  PausedTransport(std::unique_ptr<Transport> inner, Sleep sleep, const platform::Clock* clock = nullptr);
  std::string request(const std::string& method, const std::string& url, const HeaderList& headers = {},
                      const std::string& body = {}) override;
  void pause(double seconds) override;
  const platform::Clock& clock() const override;

 private:
  std::unique_ptr<Transport> inner_;
  Sleep sleep_;
  const platform::Clock* clock_;
};

class HttpsTransport : public Transport {
 public:
  // Over the given client (the Env's transport), on `clock` (the Env's); the
  // time-out is REQUEST_TIMEOUT unless a test shortens it.
  HttpsTransport(platform::HttpTransport& client, const platform::Clock& clock,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
  std::string request(const std::string& method, const std::string& url, const HeaderList& headers = {},
                      const std::string& body = {}) override;
  const platform::Clock& clock() const override { return *clock_; }

 private:
  platform::HttpTransport* client_;
  const platform::Clock* clock_;
  std::chrono::milliseconds timeout_;
};

// Called by a connector whose broker replaced a secret during a fetch (a
// rotated refresh token), right after the broker answered and before any
// further request: it stores the new secrets and the sign-in state they
// bring, so a fetch that fails later never leaves a used-up token behind.
using RotationSink =
    std::function<void(const std::vector<std::pair<std::string, std::string>>& secrets, const JsonObject& sign_in_state)>;

class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::string id() const = 0;
  virtual std::string name() const = 0;
  virtual std::vector<std::string> secret_fields() const = 0;
  // `env`: what a connector keeps between fetches (a long history's walk)
  // is read and written through it.
  virtual ConnectorPage fetch(const Credentials& credentials, const Json& cursor, Transport& transport,
                              const platform::Env& env) const = 0;
  // The fetch for connectors whose broker rotates a secret: they hand the
  // new one to `rotated` at once. Others ignore it.
  virtual ConnectorPage fetch_rotating(const Credentials& credentials, const Json& cursor, Transport& transport,
                                       const RotationSink& rotated, const platform::Env& env) const {
    (void)rotated;
    return fetch(credentials, cursor, transport, env);
  }
};

// Makes the transport of one request.
using TransportFactory = std::function<std::unique_ptr<Transport>()>;

// The text of a ConnectorError: "The service answered <status>.".
std::string service_answered_message(int status);

}  // namespace marrowkit::connectors
