#pragma once
// Trading 212 (live or practice) through its public API v0: every GET sends
// HTTP Basic credentials (API key and secret) and the requests of one fetch
// are spaced 3 s apart (20 a minute), the order-history pages 10 s apart (6 a
// minute), through the injected wait; the first
// request of every fetch goes at once, and two fetches never delay each
// other (the count lives in the fetch).
//
// - Account: /equity/account/summary (/equity/account/info where it answers
//   404); positions: /equity/positions (/equity/portfolio likewise).
// - Order history newest first, 50 a page, at most 100 pages, following
//   `nextPagePath` only within /api/v0/equity/history/orders. Reading stops at
//   the first page that reaches back before the cursor's day (rows before it
//   are dropped) or at the end of the history. A read of more than one page
//   says in the page's notes how many pages it read and how long that took
//   (a first fetch of a long history takes minutes).
// - A history longer than one fetch reads (the page limit reached before the
//   cursor's day or the end) comes in oldest first, since the wheel never
//   inserts an earlier event behind a later one: the fetch keeps the orders
//   it read and where it stopped in the walk (the `walk` key of the cursor
//   file, written at fetch time: it claims nothing is recorded) and stages
//   nothing yet; each next fetch reads on further back from there. Once the
//   start (or the cursor's day) is reached, the kept orders are staged
//   oldest first, at most one fetch's worth (100 pages of 50) a preview, the
//   cursor counting those confirmed; after the last the cursor is the
//   newest day of the walk. Every preview on that road says what remains
//   and how many fetches it takes.
// - Rows: filled purchases are buy_shares; sales and other fill types are
//   passed on as unsupported; an order filled in parts gives one row per fill
//   ("<order id>-<fill id>").

#include <functional>
#include <optional>
#include <string>

#include "marrowkit/connectors/connector.h"
#include "marrowkit/connectors/framework.h"

namespace marrowkit::connectors {

inline constexpr std::string_view TRADING212_LIVE_ORIGIN = "https://live.trading212.com";
inline constexpr std::string_view TRADING212_DEMO_ORIGIN = "https://demo.trading212.com";
inline constexpr int REQUESTS_PER_MINUTE = 20;
// The order history answers at most 6 requests a minute (Trading 212's
// documented limit for /equity/history/orders), so its pages are read 10 s
// apart.
inline constexpr int ORDER_HISTORY_REQUESTS_PER_MINUTE = 6;
inline constexpr int TRADING212_PAGE_SIZE = 50;
inline constexpr int TRADING212_MOST_PAGES = 100;
inline constexpr std::string_view ACCOUNT_PATHS[] = {"/equity/account/summary", "/equity/account/info"};
inline constexpr std::string_view POSITION_PATHS[] = {"/equity/positions", "/equity/portfolio"};
inline constexpr std::string_view ORDER_HISTORY_PATH = "/api/v0/equity/history/orders";

// Where a walk through a long history is kept between fetches: `load`
// answers it (null when there is none), `save` replaces it.
struct WalkStore {
  std::function<Json()> load;
  std::function<void(const Json&)> save;
};
// The walk in the connector's cursor file.
WalkStore cursor_file_walk(std::string connector_id, const platform::Env& env);

class Trading212Connector : public Connector {
 public:
  // `wait`: the spacing between requests (the transport's pauses when none is
  // given); `walk`: where a long history's walk is kept (the cursor file
  // when none is given).
  explicit Trading212Connector(bool practice, Sleep wait = {}, std::optional<WalkStore> walk = std::nullopt)
      : practice_(practice), wait_(std::move(wait)), walk_(std::move(walk)) {}
  std::string id() const override { return practice_ ? "trading212_demo" : "trading212"; }
  std::string name() const override { return practice_ ? "Trading 212 (practice)" : "Trading 212"; }
  std::vector<std::string> secret_fields() const override { return {"api_key", "api_secret"}; }
  ConnectorPage fetch(const Credentials& credentials, const Json& cursor, Transport& transport, const platform::Env& env) const override;

 private:
  bool practice_;
  Sleep wait_;
  std::optional<WalkStore> walk_;
};

// The ticker of an instrument code: AAPL_US_EQ → AAPL, VODl_EQ → VOD; a code
// of another shape upper-cased whole.
std::string trading212_ticker(std::string_view code);

}  // namespace marrowkit::connectors
