// tastytrade against scripted replies in its wire format: the access-token
// cache on a manual monotonic clock, the 401 → new token → retry step, the
// refusals, paging and the rows and positions made.

#include "marrowkit/connectors/tastytrade.h"

#include <gtest/gtest.h>

#include "marrowkit/connectors/messages.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace platform; }

namespace marrowkit::connectors {
namespace {

using testing::ScriptedTransport;
using namespace std::chrono_literals;

// The account number carries blanks on both sides, while the URLs and rows expected below hold
// plain 5WT0001: the connector has to trim it.
const Credentials KEYS{{"client_secret", "cs-1"}, {"refresh_token", "rt-1"}, {"account_number", " 5WT0001 "}};

// A scripted tastytrade whose fields are read at each call, so a test may change them after
// construction. The transport's lambda captures this, so a Broker has to stay where it was built:
// a copied lambda would go on reading and counting on the first object.
struct Broker {
  std::string token_reply = R"({"access_token":"at","token_type":"Bearer"})";
  int token_status = 200;
  // Every GET takes one entry, a 200 included, whichever path it asks for; token requests take
  // none. {401} therefore refuses the first GET and lets its retry through.
  std::vector<int> get_statuses;  // answered in turn before 200s
  std::string transactions = R"({"data":{"items":[]}})";
  // Counts requests, not grants: a refused one is counted too.
  int tokens = 0;
  ScriptedTransport transport{[this](const ScriptedTransport::Call& call) -> ScriptedTransport::Answer {
    // Tested before the GET statuses, so a scripted 401 is never spent on the token request.
    if (call.url.ends_with("/oauth/token")) {
      ++tokens;
      return {token_status, token_reply};
    }
    if (!get_statuses.empty()) {
      const int status = get_statuses.front();
      get_statuses.erase(get_statuses.begin());
      if (status != 200) return {status, "{}"};
    }
    // The positions request does not match here and gets the empty list below.
    if (call.url.find("/transactions") != std::string::npos) return {200, transactions};
    return {200, R"({"data":{"items":[]}})"};
  }};
};

TEST(TastytradeConnector, AccessTokensAreCachedByTheRefreshTokenOnTheMonotonicClock) {
  // Time moves only through advance, so the edge of a token's life can be hit to the second.
  platform::ManualClock clock(platform::SysTime{});
  TastytradeConnector tasty(&clock);
  Broker broker;
  tasty.fetch(KEYS, nullptr, broker.transport, platform::system_env());
  tasty.fetch(KEYS, nullptr, broker.transport, platform::system_env());
  EXPECT_EQ(broker.tokens, 1);  // two fetches, four GETs, one token

  // Recorded in the order sent: the token request comes first, since the GETs need its answer for
  // their Authorization header.
  const auto calls = broker.transport.calls();
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].url, "https://api.tastyworks.com/oauth/token");
  EXPECT_EQ(calls[0].body, "grant_type=refresh_token&refresh_token=rt-1&client_secret=cs-1");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(calls[0].header("Accept"), "application/json");
  EXPECT_EQ(calls[1].url, "https://api.tastyworks.com/accounts/5WT0001/positions");
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer at");
  // tastytrade refuses a call without a "<product>/<version>" User-Agent.
  for (const auto& call : calls) EXPECT_EQ(call.header("User-Agent"), "quillmarrow/1.19") << call.url;

  // No expires_in: 900 s less the 60 s margin.
  clock.advance(839s);
  // One second short of the 840 s life, the token is still reused.
  tasty.fetch(KEYS, nullptr, broker.transport, platform::system_env());
  EXPECT_EQ(broker.tokens, 1);
  clock.advance(1s);
  // At exactly 840 s the entry has run out: a token is used while the clock is before its expiry,
  // not at it.
  tasty.fetch(KEYS, nullptr, broker.transport, platform::system_env());
  EXPECT_EQ(broker.tokens, 2);

  // Another refresh token has an entry of its own; the cache holds digests, never the token.
  Credentials other = KEYS;
  other["refresh_token"] = "rt-2";
  tasty.fetch(other, nullptr, broker.transport, platform::system_env());
  EXPECT_EQ(broker.tokens, 3);
  // The renewal at 840 s replaced the entry of rt-1, so three tokens fetched leave two entries.
  EXPECT_EQ(tasty.cached_tokens(), 2u);

  // A 30 s life is never reused: its expiry is now.
  TastytradeConnector short_lived(&clock);
  // The cache belongs to the connector object. The first one still holds a live token for rt-1,
  // yet the new one has to ask for its own.
  Broker brief;
  // 30 s less the 60 s margin is below zero, so nothing of the life is left to cache.
  brief.token_reply = R"({"access_token":"at","expires_in":30})";
  short_lived.fetch(KEYS, nullptr, brief.transport, platform::system_env());
  EXPECT_EQ(brief.tokens, 2);  // one per GET
}

TEST(TastytradeConnector, A401FetchesOneNewTokenAndTheRefusalsHaveTheirSentences) {
  platform::ManualClock clock(platform::SysTime{});
  {
    TastytradeConnector tasty(&clock);
    Broker broker;
    // The first GET meets the 401, its retry succeeds, and the second GET goes on with the new
    // token. That makes two token requests, not three.
    broker.get_statuses = {401};
    tasty.fetch(KEYS, nullptr, broker.transport, platform::system_env());
    EXPECT_EQ(broker.tokens, 2);
  }
  // One failing fetch: what the broker answers and the error it must end in. An empty error stands
  // for TASTYTRADE_NOT_JSON_MESSAGE.
  struct Case {
    std::string name;
    std::vector<int> gets;
    int token_status;
    std::string token_reply;
    std::string error;
    bool retryable = false;
  };
  const std::string unreadable(TASTYTRADE_UNREADABLE_TOKEN_MESSAGE);
  // With a single 403 scripted, a retry would meet a 200 and no error would come, so that case
  // also proves that a 403 is not retried; the 401 needs two entries, one for the retry. A blank
  // access token counts as a refused grant, while a missing one makes the reply unreadable.
  const std::vector<Case> cases = {
      {"401 twice", {401, 401}, 200, R"({"access_token":"at"})", std::string(TASTYTRADE_ACCESS_REFUSED)},
      {"403 at once", {403}, 200, R"({"access_token":"at"})", std::string(TASTYTRADE_ACCESS_REFUSED)},
      {"grant refused", {}, 400, "{}", std::string(TASTYTRADE_GRANT_REFUSED)},
      {"token service down", {}, 503, "{}", "The service answered 503.", true},
      {"token not JSON", {}, 200, "<html>", unreadable},
      {"no access token", {}, 200, R"({"expires_in":900})", unreadable},
      {"lifetime not a number", {}, 200, R"({"access_token":"at","expires_in":"soon"})", unreadable},
      {"lifetime not finite", {}, 200, R"({"access_token":"at","expires_in":NaN})", unreadable},
      {"empty access token", {}, 200, R"({"access_token":"  "})", std::string(TASTYTRADE_GRANT_REFUSED)},
      {"GET not JSON", {}, 200, R"({"access_token":"at"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connector per case starts with an empty cache; with a token left from an earlier case,
    // the token failures would never be met.
    TastytradeConnector tasty(&clock);
    Broker broker;
    broker.get_statuses = c.gets;
    broker.token_status = c.token_status;
    broker.token_reply = c.token_reply;
    // Found by its name, so the two strings must change together. Only the transactions reply is
    // broken; the positions GET still answers JSON.
    if (c.name == "GET not JSON") broker.transactions = "nope";
    try {
      tasty.fetch(KEYS, nullptr, broker.transport, platform::system_env());
      ADD_FAILURE() << "no error";
    } catch (const ConnectorError& error) {
      EXPECT_EQ(error.what(), c.error.empty() ? std::string(TASTYTRADE_NOT_JSON_MESSAGE) : c.error);
      EXPECT_EQ(error.retryable(), c.retryable);
    }
  }
}

TEST(TastytradeConnector, PagesFromTheCursorAndMapsTransactionsAndPositions) {
  TastytradeConnector tasty;
  // Item 102 is the share side of the assignment in 101 and yields no row of its own. Item 104 has
  // no transaction-date, so its day comes from executed-at.
  const std::string page0 = R"({"data":{"items":[
    {"id":101,"transaction-type":"Receive Deliver","transaction-sub-type":"Assignment","symbol":"AAPL  250117P00150000",
     "transaction-date":"2025-01-17","quantity":"1","price":"0"},
    {"id":102,"transaction-type":"Receive Deliver","transaction-sub-type":"Assignment","symbol":"AAPL",
     "transaction-date":"2025-01-17","quantity":"100","price":"150"},
    {"id":103,"transaction-type":"Receive Deliver","transaction-sub-type":"Exercise","symbol":"AAPL  250117C00150000",
     "transaction-date":"2025-01-17"},
    {"id":104,"transaction-type":"Trade","action":"Buy to Open","symbol":"AAPL  250117C00150000",
     "executed-at":"2025-01-10T15:00:00Z","quantity":"1","price":"2"}]},"pagination":{"total-pages":2}})";
  const std::string page1 = R"({"data":{"items":[
    {"id":105,"transaction-type":"Trade","action":"Sell to Open","symbol":"MSFT  250221P00400000",
     "transaction-date":"2025-01-20","quantity":"1","price":"4.1","commission":"-1.00","clearing-fees":"-0.14",
     "regulatory-fees":"bad"},
    {"id":106,"transaction-type":"Money Movement","transaction-date":"2025-01-21"},
    {"id":107,"transaction-type":"Receive Deliver","transaction-sub-type":"","symbol":"X","transaction-date":"2025-01-21"},
    {"id":108,"transaction-type":"Trade","action":"Sell to Close","symbol":"MSFT","transaction-date":"2025-01-21"}]},
    "pagination":{"total-pages":2}})";
  ScriptedTransport transport([&](const ScriptedTransport::Call& call) -> ScriptedTransport::Answer {
    if (call.url.ends_with("/oauth/token")) return {200, R"({"access_token":"at"})"};
    // The cost bases follow from these figures: 2 short at 1.50 with multiplier 100 give -2 × 1.50
    // × 100 = -300, and 10 shares at 400 without a multiplier give 4000.
    if (call.url.ends_with("/positions"))
      return {200, R"({"data":{"items":[{"symbol":"AAPL  250117P00150000","quantity":2,"quantity-direction":"Short",
        "average-open-price":"1.50","multiplier":100,"instrument-type":"Equity Option"},
        {"symbol":"MSFT","quantity":"10","average-open-price":"400","instrument-type":"Equity"}]}})"};
    return {200, call.url.find("page-offset=0") != std::string::npos ? page0 : page1};
  });
  const ConnectorPage page = tasty.fetch(KEYS, JsonObject{{"through", "2025-01-10"}}, transport, platform::system_env());
  const auto calls = transport.calls();
  // One token, one positions GET and two transaction pages: total-pages is 2, so no third page is
  // asked for.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].url,
            "https://api.tastyworks.com/accounts/5WT0001/transactions?sort=Asc&per-page=250&page-offset=0&start-date=2025-01-10");
  EXPECT_NE(calls[3].url.find("page-offset=1"), std::string::npos);

  // Eight items give six rows, 102 and 106 being left out. The rows keep the order of the replies,
  // so the one of 2025-01-10 stands third.
  std::vector<std::string> types;
  for (const auto& row : page.rows) types.push_back(row.at("event_type"));
  EXPECT_EQ(types, (std::vector<std::string>{"assigned", "unsupported_exercise", "unsupported_long_option", "sell_put",
                                             "unsupported_delivery", "unsupported_stock_sale"}));
  EXPECT_EQ(page.rows[0].at("account_id"), "5WT0001");
  EXPECT_EQ(page.rows[0].at("event_id"), "101");
  EXPECT_EQ(page.rows[2].at("event_date"), "2025-01-10");
  // 1.00 + 0.14: the signs are dropped and the unreadable regulatory fee adds nothing.
  EXPECT_EQ(page.rows[3].at("fees"), "1.14");
  EXPECT_EQ(page.rows[3].at("currency"), "USD");
  EXPECT_EQ(page.next_cursor.at("through"), Json("2025-01-21"));

  ASSERT_EQ(page.positions.size(), 2u);
  EXPECT_EQ(page.positions[0].symbol, "AAPL250117P00150000");
  EXPECT_EQ(page.positions[0].quantity, "-2");
  EXPECT_EQ(page.positions[0].cost_basis, "-300");
  EXPECT_EQ(page.positions[1].cost_basis, "4000");
}

TEST(TastytradeConnector, AFetchAtThePageLimitLeavesItsLastDayToTheNextAndSaysMoreRemains) {
  // 60 pages of transactions, oldest first, two pages a day: the 50 read
  // stop without an error; the last day read (perhaps partly) is left whole
  // to the next fetch, which starts on it.
  platform::ManualClock clock(platform::SysTime{});
  TastytradeConnector tasty(&clock);
  ScriptedTransport broker([](const ScriptedTransport::Call& call) -> ScriptedTransport::Answer {
    if (call.url.ends_with("/oauth/token")) return {200, R"({"access_token":"at"})"};
    const auto at = call.url.find("page-offset=");
    if (at == std::string::npos) return {200, R"({"data":{"items":[]}})"};
    // 12 is the length of "page-offset="; stoi stops at the first character that is no digit, so
    // parameters after the number do not matter.
    const int offset = std::stoi(call.url.substr(at + 12));
    // Two offsets share a day: 0 and 1 give 2025-03-01, 46 and 47 the 24th, 48 and 49 the 25th.
    // Days below 10 get a leading zero.
    const std::string day = "2025-03-" + std::string(offset / 2 + 1 < 10 ? "0" : "") + std::to_string(offset / 2 + 1);
    return {200, R"({"data":{"items":[{"id":)" + std::to_string(offset) +
                     R"(,"transaction-type":"Trade","action":"Buy to Open","symbol":"MSFT","quantity":"1","price":"300",)"
                     R"("transaction-date":")" + day + R"("}]},"pagination":{"total-pages":60}})"};
  });
  const ConnectorPage page = tasty.fetch(KEYS, nullptr, broker, platform::system_env());
  // total-pages promises 60, so the read ends at the connector's own limit.
  EXPECT_EQ(broker.count("page-offset="), 50u);
  ASSERT_EQ(page.rows.size(), 48u);  // offsets 48 and 49 are the last day, 2025-03-25
  EXPECT_EQ(page.rows.back().at("event_date"), "2025-03-24");
  EXPECT_EQ(page.next_cursor, Json(JsonObject{{"through", "2025-03-25"}}));
  ASSERT_EQ(page.notes.size(), 1u);
  EXPECT_TRUE(page.notes[0].starts_with("tastytrade holds more history than one fetch reads. This fetch brings 48 "
                                        "events from 2025-03-01 to 2025-03-25;"))
      << page.notes[0];
}

}  // namespace
}  // namespace marrowkit::connectors
