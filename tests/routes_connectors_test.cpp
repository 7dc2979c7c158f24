// The broker connectors end to end over real sockets: the HTTPS transport
// against a loopback TLS stand-in whose certificate comes from a test
// authority made by `openssl`, and the connector routes with each broker's
// wire format behind it, through fetch → preview → confirmation → cursor.
// Keys live in an in-memory keystore; every wait is recorded, none is slept.

#include <gtest/gtest.h>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/app/settings.h"
#include "marrowkit/connectors/brokers.h"
#include "marrowkit/connectors/connector.h"
#include "marrowkit/connectors/cursor_store.h"
#include "marrowkit/connectors/framework.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/connectors/sign_in.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/imports/stage.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/api_client.h"
#include "tests/support/http_stub.h"
#include "tests/support/memory_keystore.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::testing {
namespace {

using connectors::ConnectorError;
using connectors::HttpsTransport;

const std::vector<std::string> BROKER_HOSTS = {"api.alpaca.markets",       "paper-api.alpaca.markets",
                                               "ndcdyn.interactivebrokers.com", "gdcdyn.interactivebrokers.com",
                                               "api.tradier.com",          "api.tastyworks.com",
                                               "live.trading212.com",      "demo.trading212.com",
                                               "live.logonvalidation.net", "sim.logonvalidation.net",
                                               "gateway.saxobank.com",     "api.schwabapi.com"};

// A client that trusts the test authority and reaches every broker host on
// the stand-in's port; it refuses any socket that is not on loopback.
struct LoopbackClient {
  explicit LoopbackClient(int port) {
    platform::CurlHttpTransportOptions options;
    options.ca_file = TestCertificateAuthority::shared().ca_file();
    for (const auto& host : BROKER_HOSTS) options.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(port));
    // The count goes up before the address is judged, so refused sockets are counted too. The
    // callback holds this; the atomic member makes the struct impossible to copy or move, which
    // keeps that pointer valid.
    options.on_socket = [this](const std::string& address) {
      ++sockets;
      return address.starts_with("127.0.0.1:");
    };
    client = std::make_unique<platform::CurlHttpTransport>(options);
  }
  // Declared before client, so it is destroyed after it and the socket callback can't touch a dead
  // counter.
  std::atomic<int> sockets{0};
  std::unique_ptr<platform::CurlHttpTransport> client;
};

// One row of the transport table. With an empty error the answer must come back as a body, and the
// last three fields matter only when a ConnectorError is thrown.
struct TransportCase {
  std::string name;
  StubResponse answer;
  std::string error;  // "" for success
  bool retryable = false;
  std::optional<double> retry_after = std::nullopt;
  std::optional<int> status = std::nullopt;
};

TEST(ConnectorTransport, AnswersAndFailuresOverRealTls) {
  auto& ca = TestCertificateAuthority::shared();
  HttpStub broker(ca.issue("brokers", BROKER_HOSTS));
  LoopbackClient loopback(broker.port());
  HttpsTransport transport(*loopback.client, platform::system_clock());
  // Retrying is expected for 503 and 429, not for 404 or a redirect. Retry-After in seconds
  // becomes 120.0, while the row with a past date stays retryable with no wait given. The redirect
  // row leaves status empty although the answer was a 301.
  const std::vector<TransportCase> cases = {
      {"success", {200, {}, "[1]"}, ""},
      {"not found", {404, {}, "{}"}, "The service answered 404.", false, std::nullopt, 404},
      {"busy", {503, {}, "{}"}, "The service answered 503.", true, std::nullopt, 503},
      {"slow down", {429, {{"Retry-After", "120"}}, "{}"}, "The service answered 429.", true, 120.0, 429},
      {"retry date", {429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "{}"}, "The service answered 429.", true,
       std::nullopt, 429},
      {"moved", {301, {{"Location", "https://elsewhere.example/"}}, ""},
       "The service sent the request to another address; quillmarrow does not follow a redirect with your credentials."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the same path again replaces the previous handler. It captures c by reference,
    // so it is good for this turn of the loop only.
    broker.on("GET", "/case", [&](const StubRequest&) { return c.answer; });
    try {
      const std::string body = transport.request("GET", "https://api.tradier.com/case", {{"Accept", "application/json"}});
      // A row that expects an error but gets a body fails here, because its error text isn't
      // empty.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(body, "[1]");
    } catch (const ConnectorError& error) {
      EXPECT_EQ(error.message(), c.error);
      EXPECT_EQ(error.retryable(), c.retryable);
      EXPECT_EQ(error.retry_after(), c.retry_after);
      EXPECT_EQ(error.status(), c.status);
    }
  }
  // The first recorded request belongs to the "success" row. It shows that the caller's header is
  // passed on and that the transport adds its own User-Agent.
  const auto sent = broker.requests().front();
  EXPECT_EQ(sent.header("User-Agent"), connectors::user_agent());
  EXPECT_EQ(sent.header("Accept"), "application/json");
  // One request per row also means the transport does not repeat a 503 or 429 itself; it marks the
  // error retryable and leaves the repeat to its caller.
  EXPECT_EQ(broker.count("/case"), cases.size());  // the redirect was not followed

  // A lone E9 byte is "é" in Latin-1 but an unfinished sequence in UTF-8, so the body must be
  // rejected instead of being passed on as text.
  broker.on("GET", "/latin1", [](const StubRequest&) { return StubResponse{200, {}, "caf\xE9", "text/plain"}; });
  EXPECT_THROW(transport.request("GET", "https://api.tradier.com/latin1"), connectors::InvalidBodyError);

  // The socket count is taken before the plain http request and compared after it, to prove that
  // the scheme is refused before anything connects.
  const int before = loopback.sockets.load();
  try {
    transport.request("GET", "http://api.tradier.com/case");
    FAIL();
  } catch (const ConnectorError& error) {
    EXPECT_EQ(error.message(), "Connectors only speak HTTPS.");
    EXPECT_FALSE(error.retryable());
  }
  EXPECT_EQ(loopback.sockets.load(), before);

  broker.on("GET", "/slow", [&](const StubRequest&) { return broker.stall(); });
  // A second transport over the same curl client, with 1.5 s as its limit, so the stalled answer
  // ends the request soon. The failure counts as retryable, unlike the refused scheme above.
  HttpsTransport hurried(*loopback.client, platform::system_clock(), std::chrono::milliseconds(1500));
  try {
    hurried.request("GET", "https://api.tradier.com/slow");
    FAIL();
  } catch (const ConnectorError& error) {
    EXPECT_EQ(error.message(), "The service could not be reached.");
    EXPECT_TRUE(error.retryable());
  }
}

TEST(ConnectorTransport, ACertificateFromAnotherAuthorityIsRefused) {
  auto& ca = TestCertificateAuthority::shared();
  HttpStub impostor(ca.stranger("impostor", BROKER_HOSTS));
  impostor.on("GET", "/v1/x", [](const StubRequest&) { return StubResponse{200, {}, "{}"}; });
  LoopbackClient loopback(impostor.port());
  HttpsTransport transport(*loopback.client, platform::system_clock());
  try {
    transport.request("GET", "https://api.tradier.com/v1/x");
    FAIL();
  } catch (const ConnectorError& error) {
    EXPECT_EQ(error.message(), "The service could not be reached.");
  }
  // The handshake fails before any HTTP is sent, so the impostor never sees the path or the
  // headers, where a broker's keys would be.
  EXPECT_EQ(impostor.count("/v1/x"), 0u);
}

// ------------------------------------------------------------------ routes

std::string alpaca_fill(const std::string& id, const std::string& day) {
  // The id and the day vary so that two calls make two distinct fills. The symbol reads as AAPL,
  // expiry 2025-01-17, put, strike 00150000 / 1000 = 150: one put sold to open at 2.50.
  return R"({"id":")" + id + R"(","activity_type":"FILL","transaction_time":")" + day +
         R"(T15:00:00Z","symbol":"AAPL250117P00150000","side":"sell_short","qty":"1","price":"2.5"})";
}

// A statement with one sold put. Its tradeDate 20250106 is the day the cursor must reach,
// 2025-01-06, once the stage is confirmed.
const std::string FLEX_STATEMENT = R"(<FlexQueryResponse><FlexStatements><FlexStatement accountId="U7">
<Trades><Trade accountId="U7" assetCategory="OPT" symbol="MSFT  250117P00400000" underlyingSymbol="MSFT"
 tradeID="9001" tradeDate="20250106" quantity="-1" tradePrice="4.10" ibCommission="0" currency="USD" putCall="P"
 strike="400" expiry="20250117" multiplier="100" buySell="SELL" openCloseIndicator="O" notes=""/></Trades>
</FlexStatement></FlexStatements></FlexQueryResponse>)";

// Fixture for the routes: a real API service whose connectors talk TLS to one stub playing all the
// brokers, told apart by path. Tests switch a connector on, save its keys, then fetch; without the
// first two steps a fetch is refused.
class ConnectorRoutesTest : public SandboxTest {
 protected:
  // The member initialisers have run by the time this body does, so broker is listening and can
  // take handlers. A derived fixture adds its own afterwards.
  ConnectorRoutesTest() { serve_brokers(); }

  void serve_brokers() {
    broker.on("GET", "/v2/positions", [](const StubRequest& r) {
      // The positions call is where a wrong key shows: any id but AKLIVE0001 gets a 401, which the
      // refusal test relies on.
      if (r.header("APCA-API-KEY-ID") != "AKLIVE0001") return StubResponse{401, {}, "{}"};
      return StubResponse{200, {}, R"([{"symbol":"AAPL","qty":"100","cost_basis":"15000","asset_class":"us_equity"}])"};
    });
    broker.on("GET", "/v2/account/activities", [](const StubRequest& r) {
      // The presence of "after" decides the answer: without it fill A1 of 6 January, with it A2 of
      // 8 January. A first fetch thus has one row, and a fetch from the cursor has a different
      // one.
      if (r.param("after")) return StubResponse{200, {}, "[" + alpaca_fill("A2", "2025-01-08") + "]"};
      return StubResponse{200, {}, "[" + alpaca_fill("A1", "2025-01-06") + "]"};
    });
    // The text "null" stands where an object of positions would be. The fetch must take it as an
    // account holding nothing and still succeed.
    broker.on("GET", "/v1/accounts/VA001/positions", [](const StubRequest&) {
      return StubResponse{200, {}, R"({"positions":"null"})"};
    });
    // Here "event" is a single object, not an array; the set-aside test sends an array, so both
    // forms have to be read. The amount fits the trade: 1 contract x 2.5 x 100 = 250.
    broker.on("GET", "/v1/accounts/VA001/history", [](const StubRequest&) {
      return StubResponse{200, {}, R"({"history":{"event":{"amount":250.0,"date":"2025-01-07T00:00:00Z","type":"trade",
        "trade":{"commission":0.0,"price":2.5,"quantity":-1.0,"symbol":"QQQ250117P00500000"}}}})"};
    });
    broker.on("GET", "/AccountManagement/FlexWebService/SendRequest", [](const StubRequest& r) {
      // A refusal comes with HTTP 200 and the failure inside the XML, so the status code alone
      // says nothing. The token is compared without spaces, though the test saves it with spaces
      // around it.
      if (r.param("t") != "flex-token-1" || r.param("v") != "3") return StubResponse{200, {}, "<FlexStatementResponse><Status>Fail</Status><ErrorCode>1015</ErrorCode></FlexStatementResponse>", "text/xml"};
      return StubResponse{200, {},
                          "<FlexStatementResponse><Status>Success</Status><ReferenceCode>R77</ReferenceCode><Url>"
                          "https://ndcdyn.interactivebrokers.com/AccountManagement/FlexWebService/GetStatement</Url>"
                          "</FlexStatementResponse>",
                          "text/xml"};
    });
    // The statement is given only for the reference code R77 from SendRequest, so the connector
    // has to carry it from the first answer into the second request.
    broker.on("GET", "/AccountManagement/FlexWebService/GetStatement", [this](const StubRequest& r) {
      if (r.param("q") != "R77") return StubResponse{200, {}, "<x/>", "text/xml"};
      // The old value is compared, so just the first poll of a test is told to wait; later polls,
      // also those of another fetch, get the statement at once. That one refusal causes the single
      // 5 s wait the test expects.
      if (flex_polls++ == 0)
        return StubResponse{200, {}, "<FlexStatementResponse><Status>Warn</Status><ErrorCode>1019</ErrorCode></FlexStatementResponse>", "text/xml"};
      return StubResponse{200, {}, FLEX_STATEMENT, "text/xml"};
    });
  }

  // The general feature is always turned on here; own sets the connector's own switch. Calls for
  // different ids add up, as tests that switch on several connectors in turn depend on it.
  void switch_on(const std::string& id, bool own = true) {
    app::update_settings({.features = JsonObject{{"connectors", true}}, .connector_switches = JsonObject{{id, own}}}, env());
  }
  // The secrets argument is pasted in as raw JSON and must be a complete object. Fields not named
  // keep their saved value, so a later call can change one field alone.
  ApiReply save(const std::string& id, const std::string& secrets) {
    return api.send("POST", "/api/connectors/" + id + "/credentials", R"({"secrets":)" + secrets + "}");
  }
  ApiReply fetch(const std::string& id) { return api.send("POST", "/api/connectors/" + id + "/fetch"); }

  // Fetch, confirm and check the cursor moved to the newest day; with
  // `written_before` the stage file is first made as a fetch wrote it before
  // stages named their origin.
  void round_trip(const std::string& id, const std::string& newest, bool written_before = false) {
    // Call it once per connector in a test: it needs a cursor that is still null and a fetch with
    // exactly one valid row, and its idempotency key is fixed by the id.
    auto fetched = fetch(id);
    ASSERT_EQ(fetched.status, 200) << fetched.text;
    const JsonObject& preview = fetched.body.at("preview").as_object();
    // The marks saying where a stage came from stay in the stage file on disk and are kept out of
    // the preview the client receives.
    EXPECT_FALSE(preview.contains("connector"));
    EXPECT_FALSE(preview.contains("origin"));
    const std::filesystem::path path = imports::stage_path(preview.at("stage_id").as_string(), env());
    JsonObject stage = parse_json(read_file(path))->as_object();
    EXPECT_EQ(stage.at("origin"), "connector");
    // This has to happen between fetch and confirmation, since the confirmation reads the stage
    // from disk again.
    if (written_before) {
      stage.erase("origin");
      storage::atomic_write_json(path, Json(stage), env());
    }
    EXPECT_TRUE(preview.contains("broker_positions"));
    EXPECT_EQ(preview.at("summary").at("valid"), Json(1)) << fetched.text;
    // A fetch by itself must not move the cursor. If it did, rows that were previewed but never
    // confirmed would be skipped by the next fetch.
    EXPECT_TRUE(connectors::CursorStore(id, env()).read().at("cursor").is_null());
    auto confirmed = api.send("POST", "/api/import/confirm",
                              R"({"stage_id":")" + std::string(preview.at("stage_id").as_string()) + "\"}",
                              {{"Idempotency-Key", "confirm-" + id}});
    ASSERT_EQ(confirmed.status, 200) << confirmed.text;
    // The request names just the stage, so the connector's id in the result must have been found
    // from the stage itself.
    EXPECT_EQ(confirmed.body.at("result").at("connector"), Json(id));
    const JsonObject cursor = connectors::CursorStore(id, env()).read();
    EXPECT_EQ(cursor.at("cursor").at("through"), Json(newest));
    EXPECT_TRUE(cursor.contains("last_confirmed_at"));
  }

  // The order of these members matters. The wiring's hooks use keys, broker, loopback, mutex and
  // waits through this, so api comes last: it is built after them all and destroyed before them.
  MemoryKeystore keys;
  HttpStub broker{TestCertificateAuthority::shared().issue("brokers", BROKER_HOSTS)};
  // Needs the port of the running stub, so it must follow broker.
  LoopbackClient loopback{broker.port()};
  std::mutex mutex;
  std::vector<double> waits;
  std::atomic<int> flex_polls{0};
  // Built by a lambda called on the spot. The pointer is kept as a member so that a test can still
  // change the wiring after the API has started, as the Saxo test does with the clock.
  service::WiringPtr wiring = [this] {
    auto made = wiring_with_keystore(env(), keys.factory());
    // Each call makes a new HttpsTransport, but all of them share the one curl client, and with it
    // the test authority and the loopback rule.
    made->connector_transport_factory = [this] { return std::make_unique<HttpsTransport>(*loopback.client, platform::system_clock()); };
    // Notes the seconds and returns at once, so a test can check the exact back-off without
    // spending the time.
    made->connector_sleep = [this](double seconds) {
      std::lock_guard guard(mutex);
      waits.push_back(seconds);
    };
    return made;
  }();
  ApiService api{wiring};
};

// Takes three brokers with different wire formats through the same round trip, then checks that a
// later fetch asks from the confirmed day and that the listing shows no secret.
TEST_F(ConnectorRoutesTest, EachBrokerFetchesPreviewsAndConfirmsAndTheNextFetchStartsAtTheCursor) {
  switch_on("alpaca");
  switch_on("tradier");
  switch_on("ibkr_flex");
  ASSERT_EQ(save("alpaca", R"({"key_id":"AKLIVE0001","secret_key":"alpaca-secret-1"})").status, 200);
  ASSERT_EQ(save("tradier", R"({"token":"tradier-token-1","account_id":"VA001"})").status, 200);
  ASSERT_EQ(save("ibkr_flex", R"({"token":" flex-token-1 ","query_id":"123456"})").status, 200);

  round_trip("alpaca", "2025-01-06");
  // This fetch is left unconfirmed on purpose; the listing further down must show it as "staged".
  auto again = fetch("alpaca");
  ASSERT_EQ(again.status, 200) << again.text;
  bool asked_after = false;
  // The cursor day 2025-01-06 becomes midnight of that same day, not of the next one, so fills
  // made later on the last confirmed day are asked for again and not missed.
  for (const auto& r : broker.requests())
    if (r.path == "/v2/account/activities" && r.param("after") == "2025-01-06T00:00:00Z") asked_after = true;
  EXPECT_TRUE(asked_after);

  round_trip("tradier", "2025-01-07");
  fetch("tradier");
  // Looking at the last request works because a Tradier fetch ends with its history call, the one
  // that carries the start day.
  EXPECT_EQ(broker.requests().back().param("start"), "2025-01-07");

  round_trip("ibkr_flex", "2025-01-06");
  // The whole list is compared, so it also shows that the Alpaca and Tradier fetches before it did
  // not wait at all.
  EXPECT_EQ(waits, std::vector<double>{5});

  auto listed = api.send("GET", "/api/connectors");
  ASSERT_EQ(listed.status, 200);
  std::vector<std::string> ids;
  // Filters by kind, as the listing may hold connectors that aren't brokers. The expected ids are
  // in alphabetical order, which is also why alpaca is at index 0 below.
  for (const Json& row : listed.body.at("connectors").as_array())
    if (row.at("kind") == "broker") ids.emplace_back(row.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"alpaca", "alpaca_paper", "ibkr_flex", "saxo", "saxo_sim", "schwab",
                                           "tastytrade", "tradier", "trading212", "trading212_demo"}));
  const Json& alpaca = listed.body.at("connectors").as_array()[0];
  // The listing tells whether a field is saved, as true or false, and never its value.
  EXPECT_EQ(alpaca.at("credentials"), (Json(JsonObject{{"key_id", true}, {"secret_key", true}})));
  EXPECT_EQ(alpaca.at("last_fetch").at("status"), Json("staged"));
  EXPECT_EQ(listed.text.find("alpaca-secret-1"), std::string::npos);
  // Keystore entries are named connector:ID:FIELD. The token was saved with a space on each side
  // and must be stored without them.
  EXPECT_EQ(keys.connectors().snapshot().at("connector:ibkr_flex:token"), "flex-token-1");
}

// A fetched stage written before stages named their origin, its `connector`
// the only mark, is confirmed as the connector's all the same.
TEST_F(ConnectorRoutesTest, AFetchedStageWrittenBeforeStagesNamedTheirOriginIsStillTheConnectors) {
  switch_on("alpaca");
  ASSERT_EQ(save("alpaca", R"({"key_id":"AKLIVE0001","secret_key":"alpaca-secret-1"})").status, 200);
  round_trip("alpaca", "2025-01-06", true);
}

// The steps build on each other: settings, keys and recorded waits carry over from one block to
// the next, so their order can't be changed freely.
TEST_F(ConnectorRoutesTest, RefusalsHaveTheirShapes) {
  // Nothing is switched on yet, so the general feature is named as the reason. Once it is on, the
  // refusal names the connector's own switch instead.
  auto off = api.send("GET", "/api/connectors");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body.at("error").at("feature"), Json("connectors"));

  switch_on("alpaca", false);
  auto own_off = fetch("alpaca");
  EXPECT_EQ(own_off.status, 404);
  EXPECT_EQ(own_off.body.at("error").at("feature"), Json("connectors.alpaca"));
  // A connector that is switched off still appears in the list with enabled false; the listing
  // needs the general feature only.
  EXPECT_EQ(api.send("GET", "/api/connectors").body.at("connectors").as_array()[0].at("enabled"), Json(false));
  // An unknown id is answered in the same shape as a connector that is switched off.
  EXPECT_EQ(fetch("nosuch").body.at("error").at("feature"), Json("connectors.nosuch"));

  switch_on("alpaca");
  auto missing = fetch("alpaca");
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.body.at("detail"), Json("Alpaca needs key_id, secret_key in Settings → Connectors first."));

  // The stub answers this key id with 401. The client gets a 502, since it is the broker that
  // refused, and the failure is noted beside the cursor although no stage was made.
  ASSERT_EQ(save("alpaca", R"({"key_id":"WRONGKEY01","secret_key":"alpaca-secret-1"})").status, 200);
  auto refused = fetch("alpaca");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body.at("detail"), Json(std::string(connectors::ALPACA_REFUSED_401)));
  EXPECT_EQ(connectors::CursorStore("alpaca", env()).read().at("last_fetch").at("status"), Json("failed"));

  switch_on("tradier");
  ASSERT_EQ(save("tradier", R"({"token":"tradier-token-1","account_id":"BUSY1"})").status, 200);
  // Added after the fixture's handlers, for an account number that only this step uses.
  broker.on("GET", "/v1/accounts/BUSY1/positions", [](const StubRequest&) { return StubResponse{503, {}, "{}"}; });
  auto busy = fetch("tradier");
  EXPECT_EQ(busy.status, 502);
  EXPECT_EQ(busy.body.at("detail"), Json("The service answered 503."));
  // Three waits, each twice the one before, are made for the 503 before the fetch gives up. As the
  // list holds nothing else, the earlier 401 was not retried.
  EXPECT_EQ(waits, (std::vector<double>{2, 4, 8}));

  switch_on("ibkr_flex");
  auto saved = save("ibkr_flex", R"({"token":"  tok-abcdef  "})");
  ASSERT_EQ(saved.status, 200);
  // A partial save is accepted: the token is stored, query_id is still missing, and so the
  // connector doesn't count as configured yet.
  EXPECT_EQ(saved.body.at("fields"), (Json(JsonObject{{"token", true}, {"query_id", false}})));
  EXPECT_EQ(saved.body.at("configured"), Json(false));
  EXPECT_EQ(keys.connectors().snapshot().at("connector:ibkr_flex:token"), "tok-abcdef");
  EXPECT_EQ(field_message(save("ibkr_flex", R"({"foo":"x"})"), "secrets"), "This connector takes only: token, query_id.");
  EXPECT_EQ(save("ibkr_flex", R"({"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6"})").status, 422);
  // An unknown key beside "secrets" is ignored, while an unknown name inside it is refused with
  // 422 as above.
  EXPECT_EQ(api.send("POST", "/api/connectors/ibkr_flex/credentials", R"({"secrets":{"query_id":"5"},"extra":1})").status,
            200);

  auto unconfirmed = api.send("DELETE", "/api/connectors/ibkr_flex/credentials");
  EXPECT_EQ(field_message(unconfirmed, "confirmation"), "Confirm removing the keys by sending ibkr_flex.");
  // Keys must stay removable while the connector is off; otherwise someone who stopped using it
  // could not clear them. The confirming header is trimmed before it is compared.
  switch_on("ibkr_flex", false);
  auto removed = api.send("DELETE", "/api/connectors/ibkr_flex/credentials", "", {{"X-Confirm-Record", " ibkr_flex "}});
  ASSERT_EQ(removed.status, 200) << removed.text;
  EXPECT_EQ(removed.body.at("fields"), (Json(JsonObject{{"token", false}, {"query_id", false}})));

  // A stage fetched by one connector cannot be set aside under another.
  ASSERT_EQ(save("tradier", R"({"account_id":"VA001"})").status, 200);
  // The save before this sent the account number alone, replacing BUSY1. The fetch works because
  // the token saved earlier was kept.
  auto fetched = fetch("tradier");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  const std::string stage = std::string(fetched.body.at("preview").at("stage_id").as_string());
  auto other = api.send("POST", "/api/connectors/alpaca/set-aside",
                        R"({"stage_id":")" + stage + R"(","row_number":2,"reason":"not_needed","note":"x"})");
  EXPECT_EQ(field_message(other, "stage_id"), "This preview is not a fetch from this connector.");
  auto put_back = api.send("POST", "/api/connectors/tradier/put-back", R"({"account_id":"VA001","event_id":"nope"})");
  EXPECT_EQ(field_message(put_back, "event_id"), "Nothing from this connector is set aside under that id.");
}

TEST_F(ConnectorRoutesTest, SetAsideAndPutBackOverTheApi) {
  switch_on("tradier");
  // Replaces the fixture's history for this test. The preview has to judge this row invalid, as a
  // row that needs a decision is what the test sets aside.
  broker.on("GET", "/v1/accounts/VA001/history", [](const StubRequest&) {
    return StubResponse{200, {}, R"({"history":{"event":[{"amount":-500.0,"date":"2025-01-07T00:00:00Z","type":"trade",
      "trade":{"commission":0.0,"price":50.0,"quantity":-10.0,"symbol":"QQQ"}}]}})"};
  });
  ASSERT_EQ(save("tradier", R"({"token":"tradier-token-1","account_id":"VA001"})").status, 200);
  auto fetched = fetch("tradier");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  // A reference into fetched.body, so the later fetches go into variables of their own.
  const Json& row = fetched.body.at("preview").at("rows").as_array()[0];
  ASSERT_EQ(row.at("status"), Json("invalid")) << fetched.text;
  const std::string stage = std::string(fetched.body.at("preview").at("stage_id").as_string());
  auto aside = api.send("POST", "/api/connectors/tradier/set-aside",
                        R"({"stage_id":")" + stage + R"(","row_number":)" + value_text(row.at("row_number")) +
                            R"(,"reason":"recorded_by_hand"})");
  ASSERT_EQ(aside.status, 200) << aside.text;
  EXPECT_EQ(aside.body.at("set_aside").at("reason"), Json("recorded_by_hand"));
  // A new fetch makes a new stage, yet the row is still set aside: the decision is remembered by
  // the broker's event, not by the stage or row number.
  auto refetched = fetch("tradier");
  EXPECT_EQ(refetched.body.at("preview").at("rows").as_array()[0].at("status"), Json("set_aside"));
  auto back = api.send("POST", "/api/connectors/tradier/put-back",
                       R"({"account_id":"VA001","event_id":")" + std::string(aside.body.at("set_aside").at("event_id").as_string()) + "\"}");
  ASSERT_EQ(back.status, 200) << back.text;
  // Putting the row back undoes just the decision. The row is judged afresh and is invalid again,
  // as it was at the start.
  EXPECT_EQ(fetch("tradier").body.at("preview").at("rows").as_array()[0].at("status"), Json("invalid"));
}

// ------------------------------------------------------------ brokers that sign in

// The query value of an address.
std::string query_value(const std::string& url, const std::string& key) {
  // Borrows the connectors' own reader of pasted addresses, so the test takes an authorize address
  // apart the same way the application does.
  const auto address = connectors::read_pasted_address(url);
  return address.value(key);
}

// Adds the brokers that need a token exchange or an account lookup first. The base constructor has
// already registered the simpler ones on the same stub, and the counters show how often a token
// was really asked for.
class SigningInBrokersTest : public ConnectorRoutesTest {
 protected:
  SigningInBrokersTest() {
    broker.on("POST", "/oauth/token", [this](const StubRequest& r) {
      ++tasty_tokens;
      // The whole form body is compared, so the order of the fields counts as well as both saved
      // secrets. The request is counted even when it is refused.
      if (r.body != "grant_type=refresh_token&refresh_token=tt-refresh-1&client_secret=tt-client-1")
        return StubResponse{400, {}, "{}"};
      return StubResponse{200, {}, R"({"access_token":"tt-access","expires_in":900})"};
    });
    broker.on("GET", "/accounts/5WT01/positions", [](const StubRequest& r) {
      // Accepts just the access token handed out above, which proves that the exchange happened
      // and its result was used.
      if (r.header("Authorization") != "Bearer tt-access") return StubResponse{401, {}, "{}"};
      return StubResponse{200, {}, R"({"data":{"items":[]}})"};
    });
    broker.on("GET", "/accounts/5WT01/transactions", [](const StubRequest& r) {
      // As with Alpaca, the day depends on whether a start was asked for: 3 February on the first
      // fetch, 5 February from a cursor.
      const std::string day = r.param("start-date") ? "2025-02-05" : "2025-02-03";
      return StubResponse{200, {}, R"({"data":{"items":[{"id":7001,"transaction-type":"Trade","action":"Sell to Open",
        "symbol":"SPY   250321P00550000","transaction-date":")" + day + R"(","quantity":"1","price":"3.2",
        "commission":"-1.00","clearing-fees":"-0.10"}]},"pagination":{"total-pages":1}})"};
    });
    broker.on("GET", "/api/v0/equity/account/summary", [](const StubRequest& r) {
      // The expected header is Basic with the base64 of key:secret, so swapping the two saved
      // fields would end in a 401.
      if (r.header("Authorization") != "Basic " + base64_text("t212-key:t212-secret")) return StubResponse{401, {}, "{}"};
      return StubResponse{200, {}, R"({"id":4242,"currency":"USD"})"};
    });
    broker.on("GET", "/api/v0/equity/positions", [](const StubRequest&) { return StubResponse{200, {}, "[]"}; });
    broker.on("GET", "/api/v0/equity/history/orders", [](const StubRequest&) {
      return StubResponse{200, {}, R"({"items":[{"order":{"id":55,"ticker":"KO_US_EQ","side":"BUY","instrument":{"currency":"USD"}},
        "fill":{"id":56,"quantity":100,"price":60,"filledAt":"2025-02-04T15:00:00Z","type":"TRADE"}}]})"};
    });
    broker.on("POST", "/token", [this](const StubRequest& r) {
      ++saxo_tokens;
      // The form body is put behind a dummy address so that the address reader can split it into
      // fields, whatever their order.
      const auto form = connectors::read_pasted_address("x://y/?" + r.body);
      if (form.value("client_id") != "saxo-app-1") return StubResponse{400, {}, "{}"};
      if (form.value("grant_type") == "authorization_code") {
        // The PKCE check as the broker would do it: the challenge computed from the verifier must
        // equal the one seen in the authorize address. The test has to copy that into
        // saxo_challenge before it finishes the sign-in.
        if (connectors::pkce_challenge(form.value("code_verifier")) != saxo_challenge || form.value("code") != "SAXO-CODE")
          return StubResponse{400, {}, "{}"};
        return StubResponse{200, {}, R"({"access_token":"sx-a0","refresh_token":"sx-r1","refresh_token_expires_in":3600})"};
      }
      // Just the latest refresh token is accepted, and each use replaces it. A connector that
      // failed to store the new one would get a 401 on its next fetch.
      if (form.value("refresh_token") != saxo_refresh) return StubResponse{401, {}, "{}"};
      // Named after the request count: the code exchange is request 1, so the first refresh is
      // request 2 and hands out sx-r2.
      saxo_refresh = "sx-r" + std::to_string(saxo_tokens);
      return StubResponse{200, {}, R"({"access_token":"sx-a","refresh_token":")" + saxo_refresh + R"("})"};
    });
    broker.on("GET", "/openapi/port/v1/clients/me", [](const StubRequest&) {
      return StubResponse{200, {}, R"({"ClientKey":"CK1"})"};
    });
    broker.on("GET", "/openapi/port/v1/positions/me", [](const StubRequest&) { return StubResponse{200, {}, R"({"Data":[]})"}; });
    broker.on("GET", "/openapi/cs/v1/reports/trades/CK1", [](const StubRequest&) {
      return StubResponse{200, {}, R"({"Data":[{"TradeId":81,"AccountId":"SX-ACC","AssetType":"StockOption","BuySell":"Sell",
        "OpenClose":"Open","UnderlyingInstrumentSymbol":"AAPL:xnas","ExpiryDate":"2025-03-21","PutCall":"Put","Strike":150,
        "Amount":-1,"Price":2.5,"TradeDate":"2025-02-04"}]})"};
    });
    broker.on("POST", "/v1/oauth/token", [this](const StubRequest& r) {
      ++schwab_tokens;
      if (r.header("Authorization") != "Basic " + base64_text("schwab-client:schwab-secret")) return StubResponse{401, {}, "{}"};
      // The pasted code C0.SCHWAB%40 has to be decoded to C0.SCHWAB@ and encoded once for the
      // form. Encoding the pasted text again would give %2540 and a 400.
      if (r.body == "grant_type=authorization_code&code=C0.SCHWAB%40&redirect_uri=https%3A%2F%2F127.0.0.1%3A8182")
        return StubResponse{200, {}, R"({"access_token":"sw-a0","refresh_token":"sw-r1"})"};
      // This answer has no new refresh token, unlike Saxo's, so the connector must keep sw-r1.
      if (r.body == "grant_type=refresh_token&refresh_token=sw-r1") return StubResponse{200, {}, R"({"access_token":"sw-a"})"};
      return StubResponse{400, {}, "{}"};
    });
    // Maps the account number to a hash, and the later paths contain the hash. The connector must
    // therefore make this call before it can ask for positions or transactions.
    broker.on("GET", "/trader/v1/accounts/accountNumbers", [](const StubRequest&) {
      return StubResponse{200, {}, R"([{"accountNumber":"12345678","hashValue":"HASH1"}])"};
    });
    broker.on("GET", "/trader/v1/accounts/HASH1", [](const StubRequest&) {
      return StubResponse{200, {}, R"({"securitiesAccount":{"positions":[]}})"};
    });
    broker.on("GET", "/trader/v1/accounts/HASH1/transactions", [](const StubRequest&) {
      return StubResponse{200, {}, R"([{"activityId":91,"time":"2025-02-06T15:00:00+0000","type":"TRADE","transferItems":[
        {"instrument":{"assetType":"OPTION","symbol":"MSFT  250321P00400000"},"amount":-1,"price":4.1,"positionEffect":"OPENING"}]}])"};
    });
  }

  ApiReply sign_in(const std::string& id) { return api.send("POST", "/api/connectors/" + id + "/sign-in"); }
  ApiReply finish(const std::string& id, const std::string& address) {
    // The address is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    return api.send("POST", "/api/connectors/" + id + "/sign-in/finish", R"({"redirected_url":")" + address + "\"}");
  }
  // Reads the keystore directly, because the API does not give secrets back. A missing entry comes
  // out as an empty text, so a comparison fails cleanly instead of throwing.
  std::string secret(const std::string& id, const std::string& field) {
    const auto stored = keys.connectors().snapshot();
    auto it = stored.find("connector:" + id + ":" + field);
    return it == stored.end() ? "" : it->second;
  }

  std::atomic<int> tasty_tokens{0}, saxo_tokens{0}, schwab_tokens{0};
  // State shared with the Saxo token handler: the challenge is set by the test, and saxo_refresh
  // starts as the token that the code exchange hands out.
  std::string saxo_challenge, saxo_refresh = "sx-r1";
};

TEST_F(SigningInBrokersTest, TastytradeAndTrading212FetchPreviewAndConfirm) {
  switch_on("tastytrade");
  switch_on("trading212");
  // The account number has spaces around it; the stub's paths contain 5WT01 exactly, so the fetch
  // works only if they are trimmed.
  ASSERT_EQ(save("tastytrade", R"({"client_secret":"tt-client-1","refresh_token":"tt-refresh-1","account_number":" 5WT01 "})").status, 200);
  ASSERT_EQ(save("trading212", R"({"api_key":"t212-key","api_secret":"t212-secret"})").status, 200);
  round_trip("tastytrade", "2025-02-03");
  EXPECT_EQ(fetch("tastytrade").status, 200);
  EXPECT_EQ(tasty_tokens.load(), 1);  // the access token outlives both fetches
  round_trip("trading212", "2025-02-04");
  // Covers all the fetches of this test together: two pauses of 3 s, recorded and not slept.
  EXPECT_EQ(waits, (std::vector<double>{3, 3}));
  auto listed = api.send("GET", "/api/connectors");
  EXPECT_EQ(listed.text.find("tt-refresh-1"), std::string::npos);
  EXPECT_EQ(listed.text.find("t212-secret"), std::string::npos);
}

TEST_F(SigningInBrokersTest, SaxoSignsInInTheBrowserAndEachFetchRotatesItsToken) {
  platform::ManualClock clock(*platform::parse_timestamp("2025-02-10T09:00:00+00:00"));
  // The API is already running on this wiring, so the swap reaches it. From here the expiry of
  // tokens and of started sign-ins follows the manual clock.
  wiring->env.clock = &clock;
  switch_on("saxo");
  EXPECT_EQ(sign_in("saxo").body.at("detail"), Json("Save Saxo's app_key first."));
  EXPECT_EQ(sign_in("alpaca").status, 404);
  ASSERT_EQ(save("saxo", R"({"app_key":"saxo-app-1"})").status, 200);
  // With no sign-in started, the answer is the same as for a wrong state, so it doesn't reveal
  // which of the two was the case.
  auto unstarted = finish("saxo", "http://127.0.0.1:8183/saxo?code=SAXO-CODE&state=guess");
  EXPECT_EQ(field_message(unstarted, "redirected_url"), connectors::STATE_MISMATCH_MESSAGE);

  auto started = sign_in("saxo");
  ASSERT_EQ(started.status, 200) << started.text;
  EXPECT_EQ(started.body.at("callback_url"), Json("http://127.0.0.1:8183/saxo"));
  const std::string authorize(started.body.at("authorize_url").as_string());
  EXPECT_TRUE(authorize.starts_with("https://live.logonvalidation.net/authorize?client_id=saxo-app-1&"));
  // The state is random, so it has to be read from the address the API made; the challenge goes to
  // the stub, as a broker would remember it from the browser's visit.
  const std::string state = query_value(authorize, "state");
  saxo_challenge = query_value(authorize, "code_challenge");

  auto mismatch = finish("saxo", "http://127.0.0.1:8183/saxo?code=SAXO-CODE&state=other");
  EXPECT_EQ(field_message(mismatch, "redirected_url"), connectors::STATE_MISMATCH_MESSAGE);
  // The state is right here but the scheme is https, and Saxo's callback is http, so the address
  // must be refused before its code is used.
  auto wrong = finish("saxo", "https://127.0.0.1:8183/saxo?code=SAXO-CODE&state=" + state);
  EXPECT_EQ(field_message(wrong, "redirected_url"),
            "Paste the address the browser shows after signing in; it starts with http://127.0.0.1:8183/saxo.");
  EXPECT_EQ(saxo_tokens.load(), 0);  // refused before any token request, and the sign-in is kept

  // Differs from the callback by a trailing slash and by the order of the two values; both must be
  // accepted.
  auto done = finish("saxo", "http://127.0.0.1:8183/saxo/?state=" + state + "&code=SAXO-CODE");
  ASSERT_EQ(done.status, 200) << done.text;
  // The exchange gave the refresh token 3600 s, and the clock stands at 09:00, so it expires at
  // 10:00.
  EXPECT_EQ(done.body, (Json(JsonObject{{"signed_in", true}, {"refresh_expires_at", "2025-02-10T10:00:00+00:00"}})));
  EXPECT_EQ(secret("saxo", "refresh_token"), "sx-r1");
  EXPECT_EQ(secret("saxo", "code_verifier").size(), 64u);
  auto listed = api.send("GET", "/api/connectors");
  for (const Json& row : listed.body.at("connectors").as_array()) {
    if (row.at("id") == Json("saxo")) {
      EXPECT_EQ(row.at("sign_in").at("refresh_expires_at"), Json("2025-02-10T10:00:00+00:00"));
      EXPECT_EQ(row.at("signed_in_fields"), (Json(JsonArray{"refresh_token", "code_verifier"})));
    }
    if (row.at("id") == Json("alpaca")) {
      EXPECT_TRUE(row.at("sign_in").is_null());
    }
  }
  EXPECT_EQ(listed.text.find("sx-r1"), std::string::npos);
  // The sign-in is used up: pasting the same address again finds no started sign-in.
  EXPECT_EQ(field_message(finish("saxo", "http://127.0.0.1:8183/saxo?state=" + state + "&code=SAXO-CODE"), "redirected_url"),
            connectors::STATE_MISMATCH_MESSAGE);

  // Its rows carry no currency, so the priced sale is set aside and the page then confirms.
  auto fetched = fetch("saxo");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  // The keystore must hold the token the stub gave out last. The next line rules out that both
  // simply stayed at the first one.
  EXPECT_EQ(secret("saxo", "refresh_token"), saxo_refresh);
  EXPECT_NE(saxo_refresh, "sx-r1");
  const Json& row = fetched.body.at("preview").at("rows").as_array()[0];
  ASSERT_NE(row.at("status"), Json("valid")) << fetched.text;
  auto aside = api.send("POST", "/api/connectors/saxo/set-aside",
                        R"({"stage_id":")" + std::string(fetched.body.at("preview").at("stage_id").as_string()) +
                            R"(","row_number":)" + value_text(row.at("row_number")) + R"(,"reason":"recorded_by_hand"})");
  ASSERT_EQ(aside.status, 200) << aside.text;
  // Setting a row aside does not end the stage it came from; a new fetch gives one in which the
  // row is already decided. It is also the second use of a rotated token.
  auto again = fetch("saxo");
  ASSERT_EQ(again.status, 200) << again.text;
  auto confirmed = api.send("POST", "/api/import/confirm",
                            R"({"stage_id":")" + std::string(again.body.at("preview").at("stage_id").as_string()) + "\"}",
                            {{"Idempotency-Key", "confirm-saxo"}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  // The cursor reaches the day of the row that was set aside, although that row was not imported;
  // otherwise it would hold the cursor back for good.
  EXPECT_EQ(connectors::CursorStore("saxo", env()).read().at("cursor").at("through"), Json("2025-02-04"));

  // A sign-in left for more than 600 s must be started again.
  auto late = sign_in("saxo");
  ASSERT_EQ(late.status, 200);
  // One second past the limit of 600 s, the smallest whole step that must be refused.
  clock.advance(std::chrono::seconds(601));
  const std::string late_state = query_value(std::string(late.body.at("authorize_url").as_string()), "state");
  EXPECT_EQ(field_message(finish("saxo", "http://127.0.0.1:8183/saxo?code=SAXO-CODE&state=" + late_state), "redirected_url"),
            "This sign-in was started too long ago; start it again.");
  // The first late attempt also discards the sign-in, so the same address is now answered as if
  // none had been started.
  EXPECT_EQ(field_message(finish("saxo", "http://127.0.0.1:8183/saxo?code=SAXO-CODE&state=" + late_state), "redirected_url"),
            connectors::STATE_MISMATCH_MESSAGE);
}

TEST_F(SigningInBrokersTest, SchwabSignsInWithAStartedSignInOnlyAndFetches) {
  switch_on("schwab");
  ASSERT_EQ(save("schwab", R"({"client_id":"schwab-client"})").status, 200);
  // Asks for what is still missing: client_id was saved alone, so client_secret is named. The next
  // save adds to it without repeating client_id.
  EXPECT_EQ(sign_in("schwab").body.at("detail"), Json("Save Charles Schwab's client_secret first."));
  ASSERT_EQ(save("schwab", R"({"client_secret":"schwab-secret","account_number":"12345678"})").status, 200);
  // The refresh token is a field the user doesn't type in; the sign-in fills it, and until then a
  // fetch is refused.
  EXPECT_EQ(fetch("schwab").body.at("detail"), Json("Charles Schwab needs refresh_token in Settings → Connectors first."));

  auto unstarted = finish("schwab", "https://127.0.0.1:8182/?code=C0.SCHWAB%40&state=x");
  EXPECT_EQ(field_message(unstarted, "redirected_url"), connectors::STATE_MISMATCH_MESSAGE);
  // A finish without a started sign-in must be refused before the code is sent to the broker, so
  // no token request may have been counted.
  EXPECT_EQ(schwab_tokens.load(), 0);

  auto started = sign_in("schwab");
  ASSERT_EQ(started.status, 200) << started.text;
  const std::string state = query_value(std::string(started.body.at("authorize_url").as_string()), "state");
  EXPECT_EQ(state.size(), 32u);
  auto done = finish("schwab", "https://127.0.0.1:8182/?code=C0.SCHWAB%40&state=" + state);
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(secret("schwab", "refresh_token"), "sw-r1");
  // The token is stored in the keystore and must not appear in the answer.
  EXPECT_EQ(done.text.find("sw-r1"), std::string::npos);
  round_trip("schwab", "2025-02-06");
}

// Uses plain wiring without the in-memory keystore, so the API meets whatever the platform itself
// offers.
class ConnectorRoutesWithoutKeystore : public SandboxTest {
 protected:
  ApiService api{std::make_shared<service::Wiring>(env())};
};

TEST_F(ConnectorRoutesWithoutKeystore, SavingKeysAnswersThatNoKeystoreAnswered) {
  // Elsewhere the platform's own keystore would answer, and the save would go into it instead of
  // failing.
  if (platform::build_platform() != "linux") GTEST_SKIP() << "this platform has a keystore";
  app::update_settings({.features = JsonObject{{"connectors", true}}, .connector_switches = JsonObject{{"alpaca", true}}}, env());
  auto saved = api.send("POST", "/api/connectors/alpaca/credentials", R"({"secrets":{"key_id":"AKLIVE0001"}})");
  EXPECT_EQ(saved.status, 422);
  // The failure is reported as a field error with advice for the user, not as a server error.
  EXPECT_EQ(field_message(saved, "credential"), app::NO_SECRET_SERVICE_CONNECTOR_MESSAGE);
  auto listed = api.send("GET", "/api/connectors");
  ASSERT_EQ(listed.status, 200);
  // Without a keystore the listing must still work and show the key as not saved.
  EXPECT_EQ(listed.body.at("connectors").as_array()[0].at("credentials").at("key_id"), Json(false));
}

}  // namespace
}  // namespace marrowkit::testing
