// The crypto exchange connectors end to end over real sockets: the local API
// with each built exchange adapter behind it, talking HTTPS to a loopback
// stand-in that speaks the exchange's wire format and checks its signature,
// through keys → fetch → preview → confirmation → cursor. Keys live in an
// in-memory keystore; the clock is a manual one, so pacing waits move it.

#include <gtest/gtest.h>

#include <mutex>

#include "marrowkit/app/settings.h"
#include "marrowkit/connectors/cursor_store.h"
#include "marrowkit/crypto/ledger.h"
#include "marrowkit/exchanges/adapters.h"
#include "marrowkit/exchanges/client.h"
#include "marrowkit/exchanges/signing.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/service/routes/routes.h"
#include "tests/support/api_client.h"
#include "tests/support/http_stub.h"
#include "tests/support/memory_keystore.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace marrowkit::testing {
namespace {

constexpr std::int64_t JAN1 = 1735689600000;  // 2025-01-01T00:00:00Z
const std::vector<std::string> EXCHANGE_HOSTS = {"api.bybit.eu"};

std::string ok(const std::string& result) { return R"({"retCode":0,"retMsg":"OK","result":)" + result + "}"; }

// The Bybit v5 stand-in: public instruments, and signed balance, executions
// (two pages in the window that holds them), deposits and withdrawals.
struct BybitStandIn {
  explicit BybitStandIn(HttpStub& stub) {
    stub.on("GET", "/v5/market/instruments-info", [](const StubRequest&) {
      return StubResponse{200, {}, ok(R"({"category":"spot","list":[
        {"symbol":"SOLEUR","baseCoin":"SOL","quoteCoin":"EUR"},{"symbol":"SOLUSDT","baseCoin":"SOL","quoteCoin":"USDT"},
        {"symbol":"ETHEUR","baseCoin":"ETH","quoteCoin":"EUR"}],"nextPageCursor":""})")};
    });
    stub.on("GET", "/v5/account/wallet-balance", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      return StubResponse{200, {}, ok(R"({"list":[{"coin":[{"coin":"SOL","walletBalance":"5"},{"coin":"EUR","walletBalance":"9"}]}]})")};
    });
    stub.on("GET", "/v5/execution/list", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      const std::int64_t start = std::stoll(r.param("startTime").value_or("0"));
      const std::int64_t end = std::stoll(r.param("endTime").value_or("0"));
      {
        std::lock_guard guard(mutex);
        windows.emplace_back(start, end);
      }
      const bool holds = start <= JAN1 + 3000 && JAN1 + 3000 <= end && r.param("symbol") == "SOLEUR";
      if (!holds) return StubResponse{200, {}, ok(R"({"list":[],"nextPageCursor":""})")};
      if (r.param("cursor") == "page2")
        return StubResponse{200, {}, ok(R"({"list":[{"symbol":"SOLEUR","side":"Buy","execId":"e1","execPrice":"150",
          "execQty":"3","execValue":"450","execFee":"2","feeCurrency":"EUR","execTime":")" + std::to_string(JAN1 + 1000) +
                                        R"("}],"nextPageCursor":""})")};
      return StubResponse{200, {}, ok(R"({"list":[{"symbol":"SOLEUR","side":"Buy","execId":"e2","execPrice":"160",
          "execQty":"1","execValue":"160","execFee":"0.01","feeCurrency":"SOL","execTime":")" + std::to_string(JAN1 + 3000) +
                                      R"("}],"nextPageCursor":"page2"})")};
    });
    stub.on("GET", "/v5/asset/deposit/query-record", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      const std::int64_t start = std::stoll(r.param("startTime").value_or("0"));
      if (start > JAN1) return StubResponse{200, {}, ok(R"({"rows":[],"nextPageCursor":""})")};
      return StubResponse{200, {}, ok(R"({"rows":[{"id":"d1","coin":"SOL","amount":"1.5","status":3,"successAt":")" +
                                      std::to_string(JAN1) + R"("}],"nextPageCursor":""})")};
    });
    stub.on("GET", "/v5/asset/withdraw/query-record", [this](const StubRequest& r) {
      if (auto refused = check(r)) return *refused;
      return StubResponse{200, {}, ok(R"({"rows":[],"nextPageCursor":""})")};
    });
  }

  // Bybit's refusal of a request whose key or signature is not right.
  std::optional<StubResponse> check(const StubRequest& r) {
    const std::string timestamp = r.header("X-BAPI-TIMESTAMP").value_or("");
    const std::string window = r.header("X-BAPI-RECV-WINDOW").value_or("");
    const std::string expected = exchanges::hex_lower(exchanges::hmac_sha256(
        secret, timestamp + r.header("X-BAPI-API-KEY").value_or("") + window + platform::form_encode(r.params)));
    {
      std::lock_guard guard(mutex);
      ++signed_requests;
    }
    if (r.header("X-BAPI-API-KEY") != key)
      return StubResponse{200, {}, R"({"retCode":10003,"retMsg":"API key is invalid.","result":{}})"};
    if (r.header("X-BAPI-SIGN") != expected || window != "5000")
      return StubResponse{200, {}, R"({"retCode":10004,"retMsg":"error sign!","result":{}})"};
    return std::nullopt;
  }

  std::string key = "bybit-key-1", secret = "bybit-secret-1";
  std::mutex mutex;
  int signed_requests = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
};

class ExchangeRoutesTest : public SandboxTest {
 protected:
  ExchangeRoutesTest() {
    platform::CurlHttpTransportOptions options;
    options.ca_file = TestCertificateAuthority::shared().ca_file();
    for (const auto& host : EXCHANGE_HOSTS) options.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(stub.port()));
    options.on_socket = [](const std::string& address) { return address.starts_with("127.0.0.1:"); };
    client = std::make_unique<platform::CurlHttpTransport>(options);
    exchanges::set_exchange_client_loader([this] { return exchanges::builtin_exchange_library(client.get()); });
    app::update_settings({.features = JsonObject{{"connectors", true}, {"crypto", true}},
                          .connector_switches = JsonObject{{"bybit_eu", true}, {"revolut_x", true}}});
  }
  ~ExchangeRoutesTest() override { exchanges::set_exchange_client_loader(nullptr); }

  ApiReply save(const std::string& id, const std::string& secrets) {
    return api.send("POST", "/api/connectors/" + id + "/credentials", R"({"secrets":)" + secrets + "}");
  }
  ApiReply fetch(const std::string& id) { return api.send("POST", "/api/connectors/" + id + "/fetch"); }

  platform::ManualClock manual{platform::SysTime{std::chrono::milliseconds(JAN1 + 10LL * 86400000)}};
  platform::ScopedClock scoped{manual};
  ScopedMemoryKeystore keys;
  HttpStub stub{TestCertificateAuthority::shared().issue("exchanges", EXCHANGE_HOSTS)};
  BybitStandIn bybit{stub};
  std::unique_ptr<platform::CurlHttpTransport> client;
  ApiService api{service::api_routers()};
};

TEST_F(ExchangeRoutesTest, BybitFetchesPreviewsAndConfirmsAndTheNextFetchStartsAtTheCursor) {
  connectors::CursorStore("bybit_eu").write(JsonObject{{"cursor", JsonObject{{"since", JAN1 - 86400000}}}});
  ASSERT_EQ(save("bybit_eu", R"({"api_key":" bybit-key-1 ","api_secret":"bybit-secret-1"})").status, 200);
  auto fetched = fetch("bybit_eu");
  ASSERT_EQ(fetched.status, 200) << fetched.text;
  const JsonObject& preview = fetched.body.at("preview").as_object();
  std::vector<std::string> keys_seen;
  for (const Json& event : preview.at("events").as_array()) keys_seen.emplace_back(event.at("key").as_string());
  EXPECT_EQ(keys_seen, (std::vector<std::string>{"bybit_eu:deposit:d1", "bybit_eu:trade:e1", "bybit_eu:trade:e2",
                                                 "bybit_eu:trade:e2:fee"}));
  EXPECT_EQ(preview.at("events").at(1).at("fees"), "2");
  EXPECT_EQ(preview.at("next_cursor").at("since"), Json(JAN1 + 3001));
  {
    std::lock_guard guard(bybit.mutex);
    EXPECT_GT(bybit.signed_requests, 0);
    for (const auto& [start, end] : bybit.windows) EXPECT_LE(end - start, 7LL * 86400000);
    EXPECT_EQ(bybit.windows.front().first, JAN1 - 86400000);
  }

  const std::string stage = std::string(preview.at("stage_id").as_string());
  auto confirmed = api.send("POST", "/api/connectors/bybit_eu/confirm",
                            R"({"stage_id":")" + stage + R"(","costs":{"bybit_eu:deposit:d1":"150"}})");
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  EXPECT_EQ(confirmed.body.at("applied"), 4);
  EXPECT_EQ(crypto::status("SOL").json().at("quantity"), "5.49");
  EXPECT_EQ(connectors::CursorStore("bybit_eu").read().at("cursor").at("since"), Json(JAN1 + 3001));

  auto listing = api.send("GET", "/api/connectors");
  ASSERT_EQ(listing.status, 200);
  std::vector<std::string> exchange_ids;
  for (const Json& row : listing.body.at("connectors").as_array())
    if (row.at("kind") == "crypto_exchange") exchange_ids.emplace_back(row.at("id").as_string());
  EXPECT_EQ(exchange_ids,
            (std::vector<std::string>{"bybit_eu", "coinbase", "cryptocom", "kraken", "okx_eea", "revolut_x"}));
  EXPECT_EQ(listing.body.at("connectors").as_array().back().at("id"), "revolut_x");
  bool found = false;
  for (const Json& row : listing.body.at("connectors").as_array()) {
    if (row.at("id") != "bybit_eu") continue;
    found = true;
    EXPECT_EQ(row.at("kind"), "crypto_exchange");
    EXPECT_EQ(row.at("enabled"), true);
    EXPECT_EQ(row.at("credentials").at("api_secret"), true);
    EXPECT_EQ(row.at("last_fetch").at("rows"), 4);
    EXPECT_TRUE(row.as_object().contains("last_confirmed_at"));
    EXPECT_FALSE(row.as_object().contains("sign_in"));
  }
  EXPECT_TRUE(found);

  std::size_t asked_before = 0;
  {
    std::lock_guard guard(bybit.mutex);
    asked_before = bybit.windows.size();
  }
  auto again = fetch("bybit_eu");
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_TRUE(again.body.at("preview").at("events").as_array().empty());
  std::lock_guard guard(bybit.mutex);
  ASSERT_GT(bybit.windows.size(), asked_before);
  EXPECT_EQ(bybit.windows[asked_before].first, JAN1 + 3001);
}

TEST_F(ExchangeRoutesTest, RefusalsOfTheExchangeAndOfTheRoutes) {
  ASSERT_EQ(save("bybit_eu", R"({"api_key":"bybit-key-1","api_secret":"wrong-secret"})").status, 200);
  auto refused = fetch("bybit_eu");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body.at("detail"), "The exchange refused or failed the request (AuthenticationError).");
  EXPECT_EQ(refused.text.find("wrong-secret"), std::string::npos);
  EXPECT_EQ(connectors::CursorStore("bybit_eu").read().at("last_fetch").at("status"), "failed");

  auto missing = fetch("revolut_x");
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.body.at("detail"), "Revolut X needs api_key, private_key in Settings → Connectors first.");
  auto bad_key = save("revolut_x", R"({"api_key":"k","private_key":"not a key"})");
  EXPECT_EQ(bad_key.status, 422);
  EXPECT_EQ(field_message(bad_key, "private_key"), "Paste the whole private key, including its BEGIN and END lines.");
  auto key_saved = save("revolut_x", R"({"api_key":"k","private_key":"-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----"})");
  ASSERT_EQ(key_saved.status, 200) << key_saved.text;
  EXPECT_EQ(keys.connectors().snapshot().at("connector:revolut_x:private_key"), "PRIVATE KEY:MC4CAQAwBQYDK2VwBCIEIA==");
  auto not_built = fetch("revolut_x");
  EXPECT_EQ(not_built.status, 502);
  EXPECT_EQ(not_built.body.at("detail"), "Revolut X needs an exchange client that this build does not include.");

  EXPECT_EQ(field_message(save("bybit_eu", R"({"foo":"x"})"), "secrets"), "This connector takes only: api_key, api_secret.");
  auto alpaca = api.send("POST", "/api/connectors/alpaca/confirm", R"({"stage_id":"abc"})");
  EXPECT_EQ(alpaca.status, 404);
  EXPECT_EQ(alpaca.body.at("error").at("feature"), "connectors.alpaca");
  auto bad_stage = api.send("POST", "/api/connectors/bybit_eu/confirm", R"({"stage_id":"abc"})");
  EXPECT_EQ(bad_stage.status, 422);
  EXPECT_EQ(field_message(bad_stage, "stage_id"), "Crypto import preview was not found.");
  EXPECT_EQ(api.send("POST", "/api/connectors/bybit_eu/set-aside", R"({"stage_id":"a","row_number":1,"reason":"x"})").status,
            404);

  app::update_settings({.features = JsonObject{{"crypto", false}}});
  EXPECT_EQ(fetch("bybit_eu").status, 404);
  EXPECT_EQ(save("bybit_eu", R"({"api_key":"x"})").status, 404);
  auto removed = api.send("DELETE", "/api/connectors/bybit_eu/credentials", "", {{"X-Confirm-Record", " bybit_eu "}});
  ASSERT_EQ(removed.status, 200) << removed.text;
  EXPECT_EQ(removed.body.at("configured"), false);
}

}  // namespace
}  // namespace marrowkit::testing
