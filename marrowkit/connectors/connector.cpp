/*
 * Turns one connector request into one HTTPS call and sorts its outcome into a body or an error
 * that tells the retry loop whether to try again. HttpsTransport builds the request, sends it once
 * and maps what comes back; PausedTransport wraps another transport and replaces its waits and, if
 * given, its clock. Neither repeats a request, since attempts are counted in fetch_with_backoff.
 */
#include "marrowkit/connectors/connector.h"

#include <chrono>

#include "marrowkit/app/environment.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::connectors {

namespace {

bool same_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Reads the header as whole seconds: "120" gives 120.0, while a date, a sign or a fraction gives
// nothing and leaves the wait to the caller's own delay. The limit of nine digits keeps std::stol
// within a 32-bit long.
std::optional<double> retry_after_seconds(const platform::HttpResponse& answer) {
  auto value = answer.header("Retry-After");
  if (!value) return std::nullopt;
  const std::string text = trim(*value);
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return static_cast<double>(std::stol(text));
}

}  // namespace

Json BrokerPosition::to_json() const {
  return JsonObject{{"symbol", symbol}, {"quantity", quantity}, {"cost_basis", cost_basis}, {"asset_class", asset_class}};
}

std::string service_answered_message(int status) {
  return replace_placeholder(SERVICE_ANSWERED_MESSAGE, "{status}", std::to_string(status));
}

std::string user_agent() { return std::string(USER_AGENT_PRODUCT) + "/" + std::string(app::VERSION); }

std::pair<std::string, std::string> user_agent_header() { return {"User-Agent", user_agent()}; }

// Keeps plain pointers to the client and the clock, so both must outlive the transport.
HttpsTransport::HttpsTransport(platform::HttpTransport& client, const platform::Clock& clock,
                               std::chrono::milliseconds timeout)
    : client_(&client), clock_(&clock), timeout_(timeout) {}

std::string HttpsTransport::request(const std::string& method, const std::string& url, const HeaderList& headers,
                                    const std::string& body) {
  if (!url.starts_with("https://")) throw ConnectorError(std::string(HTTPS_ONLY_MESSAGE));
  platform::HttpRequest request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.timeout = timeout_;
  request.follow_redirects = false;
  request.https_only = true;
  request.send_once = true;  // one request per attempt: the retries are counted here
  // Header names are compared without regard to case, so a caller's "user-agent" also suppresses
  // the default one and the request never carries both.
  bool own_agent = false;
  for (const auto& header : headers) own_agent = own_agent || same_name(header.first, "User-Agent");
  if (!own_agent) request.headers.push_back(user_agent_header());
  for (const auto& header : headers) request.headers.push_back(header);

  platform::HttpResponse answer;
  try {
    answer = client_->send(request);
  } catch (const platform::HttpTransportError& error) {
    if (error.refused()) throw ConnectorError(std::string(HTTPS_ONLY_MESSAGE));
    throw ConnectorError(std::string(UNREACHABLE_MESSAGE), true);
  }
  // Tested before the general status check so that a redirect gets its own sentence; it is not
  // retryable and carries no status.
  if (answer.status >= 300 && answer.status < 400) throw ConnectorError(std::string(REDIRECT_MESSAGE));
  if (!answer.ok()) {
    const bool retryable = answer.status == 429 || answer.status >= 500;
    throw ConnectorError(service_answered_message(answer.status), retryable, retry_after_seconds(answer),
                         answer.status);
  }
  if (!is_valid_utf8(answer.body)) throw InvalidBodyError();
  return std::move(answer.body);
}

void Transport::pause(double seconds) {
  // Converted to whole microseconds, so 0.25 becomes 250000 and anything finer is cut off.
  clock().sleep_for(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
}

PausedTransport::PausedTransport(std::unique_ptr<Transport> inner, Sleep sleep, const platform::Clock* clock)
    : inner_(std::move(inner)), sleep_(std::move(sleep)), clock_(clock) {}

std::string PausedTransport::request(const std::string& method, const std::string& url, const HeaderList& headers,
                                     const std::string& body) {
  return inner_->request(method, url, headers, body);
}

void PausedTransport::pause(double seconds) {
  // The fallback sleeps on clock(), which is virtual, so it uses the clock given to this wrapper
  // before the inner transport's.
  if (sleep_) sleep_(seconds);
  else Transport::pause(seconds);
}

const platform::Clock& PausedTransport::clock() const { return clock_ ? *clock_ : inner_->clock(); }

}  // namespace marrowkit::connectors
