#pragma once
// The live source of stock quotes: a small client of the quote service's
// public web endpoints offering the decision-data operations plus the two
// chain operations.
//
// It fetches spot prices (one chart request per ticker). The option-chain
// path (cookie and crumb bootstrap, expiries, chain rows, one contract's
// snapshot) is complete but behind `enable_option_chains`, which nothing in
// the program turns on: while it is off no chain request is sent and every
// option figure answers "missing". Earnings and ex-dividend dates are never
// fetched. No operation throws because the service failed; failures become
// values with a failure state or empty lists. The one error is the ticker
// refusal (field "ticker"), before any request.
//
// Every request: GET through the HttpTransport, `User-Agent: Mozilla/5.0`,
// the provider's time-out, redirects followed. Base addresses are settings
// (YahooEndpoints) so tests can point them at a local server.
// State: the cookie and crumb of one provider (no lock: one provider serves
// one refresh in one thread). Writes no file.
//
//   YahooDirectProvider provider({.timeout = 5.0});
//   MarketDataValue spot = provider.underlying_quote("AAPL");

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/market/values.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::market {

inline constexpr std::string_view YAHOO_USER_AGENT = "Mozilla/5.0";
inline constexpr std::string_view YAHOO_API_BASE = "https://query1.finance.yahoo.com";
inline constexpr std::string_view YAHOO_COOKIE_URL = "https://fc.yahoo.com";
inline constexpr double YAHOO_DEFAULT_TIMEOUT = 15.0;

struct YahooEndpoints {
  std::string api_base = std::string(YAHOO_API_BASE);      // chart, crumb and options paths
  std::string cookie_url = std::string(YAHOO_COOKIE_URL);  // its root answers the cookies
};

// The `meta` object of the chart answer for one symbol (percent-encoded into
// /v8/finance/chart/<symbol>). Throws HttpTransportError, or InvalidValueError
// for an error status or an answer without chart.result[0].meta.
JsonObject fetch_chart_meta(platform::HttpTransport& transport, const std::string& api_base, std::string_view symbol,
                            double timeout_seconds);

class YahooDirectProvider : public DecisionMarketDataProvider {
 public:
  struct Settings {
    const platform::Clock* clock = nullptr;  // null: the Env's clock
    double timeout = YAHOO_DEFAULT_TIMEOUT;
    bool enable_option_chains = false;
    YahooEndpoints endpoints = {};
  };

  // Sends through the Env's transport.
  YahooDirectProvider(Settings settings, const platform::Env& env);

  MarketDataValue underlying_quote(std::string_view ticker) override;
  OptionMarketSnapshot option_snapshot(std::string_view ticker, std::string_view option_type, double strike,
                                       std::string_view expiry) override;
  MarketDataValue earnings_date(std::string_view ticker) override;
  MarketDataValue ex_dividend_date(std::string_view ticker) override;

  bool offers_option_chains() const override { return true; }
  // Expiry times as audit text, sorted; empty while chains are off or on failure.
  std::vector<std::string> available_expiries(std::string_view ticker) override;
  // Calls, then puts; empty while chains are off or on any failure.
  std::vector<OptionChainRow> option_chain(std::string_view ticker, std::string_view expiry) override;

  double timeout() const { return timeout_; }

 private:
  std::string now_text() const;
  platform::HttpResponse fetch(const std::string& url, platform::HttpHeaders extra = {});
  bool bootstrap();
  std::optional<JsonObject> options_request(const std::string& ticker, std::optional<std::string> expiry);

  platform::HttpTransport* transport_;
  const platform::Clock* clock_;
  double timeout_;
  bool enable_option_chains_;
  YahooEndpoints endpoints_;
  std::optional<std::string> cookie_;
  std::optional<std::string> crumb_;
};

}  // namespace marrowkit::market
