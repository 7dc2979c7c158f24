#pragma once
// The key-pasted broker connectors: Alpaca (live and paper), IBKR through
// its Flex Web Service (XML statements) and Tradier. Each only sends GET
// requests to its broker's own https origin, keeps no state between
// fetches and answers one ConnectorPage (Alpaca and Tradier with the
// positions the broker reports).
//
// - Alpaca: /v2/positions, then /v2/account/activities oldest first, 100 a
//   page, at most 50 pages a fetch; account id on rows = the connector id.
// - IBKR Flex: SendRequest, then up to 5 GetStatement polls 5 s apart
//   while the service answers that it is busy (1019, 1001, or any other code
//   outside the error table whose message asks to try again shortly; a busy
//   SendRequest is retried by the framework); every request names the
//   program in `User-Agent`. The token travels as the query parameter `t`,
//   only to the Flex service's own https hosts (a reply naming any other
//   address is refused before a poll). Rows are the statement's `Trade`
//   elements, trimmed to the cursor's day; dates are read in the format the
//   query was set to (yyyyMMdd, yyyy-MM-dd, dd-MMM-yy, or slashed with the
//   order settled by the statement's own dates), else the fetch is refused
//   with the way out; a cancellation (note "Ca") takes its trade off the page.
// - Tradier: /v1/accounts/<account>/positions and .../history, 100 a page,
//   at most 50 pages; ids hashed from each event and its place among
//   identical events. An expiration that names no contract takes the one
//   open short leg of the fetched history it can be, else its row asks for
//   the contract.
// - Alpaca pages oldest first: a fetch that reaches the page limit stops
//   there without an error, leaves its last (maybe partly read) day to the
//   next fetch, which starts on it, and says in the page's notes that more
//   remains and about how many fetches it takes; a limit reached within one
//   day fails with a sentence. Tradier's order is not documented: at its limit
//   a history read oldest first is cut the same way; read in any other order
//   the fetch fails with a sentence (nothing is staged, the cursor stays),
//   since the earlier events left would come after later ones.
// - The fills of one order that open one contract are one row, and an
//   opening of a contract the page opened before gets its own reference
//   (settle_openings); Tradier, which names no orders, takes one day's
//   fills of a contract as one order.

#include <string>
#include <vector>

#include "marrowkit/connectors/connector.h"
#include "marrowkit/connectors/framework.h"

namespace marrowkit::connectors {

inline constexpr std::string_view ALPACA_ORIGIN = "https://api.alpaca.markets";
inline constexpr std::string_view ALPACA_PAPER_ORIGIN = "https://paper-api.alpaca.markets";
inline constexpr std::string_view IBKR_FLEX_ORIGIN = "https://ndcdyn.interactivebrokers.com";
inline constexpr std::string_view IBKR_SEND_REQUEST_PATH = "/AccountManagement/FlexWebService/SendRequest";
inline constexpr std::string_view IBKR_GET_STATEMENT_PATH = "/AccountManagement/FlexWebService/GetStatement";
// The hosts of the Flex service a statement address may name.
inline constexpr std::string_view IBKR_FLEX_HOSTS[] = {"ndcdyn.interactivebrokers.com",
                                                       "gdcdyn.interactivebrokers.com"};
inline constexpr std::string_view TRADIER_ORIGIN = "https://api.tradier.com";
inline constexpr std::string_view IBKR_API_VERSION = "3";
inline constexpr int PAGE_SIZE = 100;
inline constexpr int MOST_PAGES = 50;
inline constexpr int IBKR_POLL_ATTEMPTS = 5;
inline constexpr double IBKR_POLL_DELAY = 5.0;

class AlpacaConnector : public Connector {
 public:
  explicit AlpacaConnector(bool paper) : paper_(paper) {}
  std::string id() const override { return paper_ ? "alpaca_paper" : "alpaca"; }
  std::string name() const override { return paper_ ? "Alpaca (paper)" : "Alpaca"; }
  std::vector<std::string> secret_fields() const override { return {"key_id", "secret_key"}; }
  ConnectorPage fetch(const Credentials& credentials, const Json& cursor, Transport& transport, const platform::Env& env) const override;

 private:
  bool paper_;
};

class IbkrFlexConnector : public Connector {
 public:
  // `sleep` waits between statement polls (the transport's pauses when none is given).
  explicit IbkrFlexConnector(Sleep sleep = {}) : sleep_(std::move(sleep)) {}
  std::string id() const override { return "ibkr_flex"; }
  std::string name() const override { return "IBKR Flex Web Service"; }
  std::vector<std::string> secret_fields() const override { return {"token", "query_id"}; }
  ConnectorPage fetch(const Credentials& credentials, const Json& cursor, Transport& transport, const platform::Env& env) const override;

 private:
  Sleep sleep_;
};

class TradierConnector : public Connector {
 public:
  std::string id() const override { return "tradier"; }
  std::string name() const override { return "Tradier"; }
  std::vector<std::string> secret_fields() const override { return {"token", "account_id"}; }
  ConnectorPage fetch(const Credentials& credentials, const Json& cursor, Transport& transport, const platform::Env& env) const override;
};

// The sentence of a fetch stopped by the page limit.
std::string page_limit_message(std::string_view name, int pages = MOST_PAGES, int size = PAGE_SIZE);
// The cursor's `through` day, "" when there is none.
std::string cursor_day(const Json& cursor);

}  // namespace marrowkit::connectors
