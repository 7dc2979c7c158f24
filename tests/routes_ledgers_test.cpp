// The trade-journal, crypto, calculator and market-data routes over a real
// socket with real record files. The quote and coin-price services are
// loopback stand-ins speaking their own wire formats.

#include <httplib.h>

#include <chrono>

#include <gtest/gtest.h>

#include "marrowkit/app/diagnostics.h"
#include "marrowkit/app/settings.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/calc/fi_tracker.h"
#include "marrowkit/crypto/ledger.h"
#include "marrowkit/journal/trades.h"
#include "marrowkit/market/coin_prices.h"
#include "marrowkit/market/messages.h"
#include "marrowkit/market/quote_provider.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/service/routes/ledger_routes.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/server.h"
#include "marrowkit/wheel/lifecycle.h"
#include "tests/support/http_stub.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::testing {
namespace {

using namespace marrowkit::service;

// Used on both sides: the constructor gives it to the server as its API token and call() sends it
// as the bearer token, so the two have to stay the same string.
const std::string TOKEN = "ledger-routes-token-0123456789";
// The switch tests compare the whole body with this value, so an extra or missing member in the
// answer fails them as surely as another code.
const Json FEATURE_OFF_CRYPTO = parse_json_or_throw(
    R"({"error":{"code":"feature_off","feature":"crypto","message":"This feature is switched off in Settings → Features."}})");
const Json FEATURE_OFF_MARKET = parse_json_or_throw(
    R"({"error":{"code":"feature_off","feature":"market_data","message":"This feature is switched off in Settings → Features."}})");

// Counts from today's UTC date on the real clock, with the time of day dropped by the floor.
// Expiries built this way, such as day_in(30), stay in the future whenever the tests run.
std::string day_in(int days) {
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return platform::iso_date(Date{today + std::chrono::days(days)});
}

// A default Reply has status 0, which is no HTTP status, so a request that never got through also
// fails the caller's status check.
struct Reply {
  int status = 0;
  // Null when the response had no body.
  Json body;
  // The field map of a 422 envelope.
  const Json& fields() const { return body.at("error").at("fields"); }
};

// Each test gets its own sandbox, wiring and running server. Tests send requests through call() or
// keyed() and then read the record files directly through env(), so an answer is checked against
// what was really stored.
class LedgerRoutesTest : public SandboxTest {
 protected:
  // Writes the setting straight into the sandbox, not through a route. The server is already
  // running by then and has to pick the change up on its next request.
  void switch_on(std::string_view feature) { app::update_settings({.features = JsonObject{{feature, true}}}, env()); }
  // Reads the counter out of the exported diagnostics report. A counter missing from the report
  // throws instead of reading as 0.
  std::int64_t counted(std::string_view counter) {
    JsonObject report = app::export_design_partner_diagnostics(env());
    return report.at("counts").at(counter).as_int64();
  }
  LedgerRoutesTest() {
    ApiServerOptions options;
    options.api_token = TOKEN;
    // The server and the routers work from the same shared wiring_. That is why a test can put a
    // provider factory or a settings reader into it after the server has started.
    options.env = wiring_env(wiring_);
    server_ = std::make_unique<ApiServer>(options, api_routers(wiring_));
    // Binding comes before start() because it yields the port that call() connects to.
    port_ = server_->bind();
    server_->start();
  }
  ~LedgerRoutesTest() override {
    // Stopped here while wiring_ and the sandbox still exist, since the routes use both.
    server_->stop();
  }

  // Opens a new client for each request, so no connection state passes from one call to the next.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    headers.emplace("Authorization", "Bearer " + TOKEN);
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.headers = std::move(headers);
    // An empty string means no body and no Content-Type at all, which is a different request from
    // one carrying "{}".
    if (!body.empty()) {
      request.body = body;
      request.set_header("Content-Type", "application/json");
    }
    httplib::Result result = client.send(request);
    // A fatal ASSERT cannot be used in a function that returns a value, so a transport failure is
    // recorded here and the empty Reply below ends the call.
    EXPECT_TRUE(result) << method << " " << path;
    if (!result) return {};
    // A body that is not JSON throws here, so each route is also held to answering JSON or
    // nothing.
    return {result->status, result->body.empty() ? Json(nullptr) : parse_json_or_throw(result->body)};
  }
  // Sending the same key again is how the tests replay a write. Two separate writes need two keys,
  // or no key.
  Reply keyed(const std::string& method, const std::string& path, const std::string& body, const std::string& key) {
    return call(method, path, body, {{"Idempotency-Key", key}});
  }

  WiringPtr wiring_ = std::make_shared<Wiring>(env());  // the doubles a test hands in

  // Declared after wiring_ so that it is destroyed first, before the wiring its routes were built
  // on.
  std::unique_ptr<ApiServer> server_;
  int port_ = 0;
};

// --- Trade journal --------------------------------------------------------------

const std::string STOCK_TRADE =
    R"({"ticker":"msft","strategy":"swing","side":"long_stock","instrument":"stock","quantity":10,"open_price":400,"open_fees":1})";

TEST_F(LedgerRoutesTest, JournalWritesAnswerASnapshotOfTheJournalTheyWrote) {
  Reply added = keyed("POST", "/api/trades", STOCK_TRADE, "j-add");
  // Fatal, with the body printed, because the lines below read members that a refusal does not
  // have.
  ASSERT_EQ(added.status, 200) << write_json(added.body, {});
  const Json& trade = added.body.at("result");
  std::string id(trade.at("id").as_string());
  EXPECT_EQ(trade.at("ticker"), "MSFT");
  EXPECT_EQ(added.body.at("linked_decision"), nullptr);
  // The first argument filters by status and nullopt takes all. The second one, false here, leaves
  // archived trades out.
  JsonArray stored = journal::list_trades(std::nullopt, false, env());
  ASSERT_EQ(stored.size(), 1u);
  // Compares the whole record, so the answer must be what was stored and not an echo of the
  // request. The ticker sent as msft already shows the difference.
  EXPECT_EQ(stored.front(), trade);
  const Json& recent = added.body.at("snapshot").at("journal").at("recent");
  ASSERT_EQ(recent.as_array().size(), 1u);
  EXPECT_EQ(recent.at(0).at("id"), Json(id));

  // The same key adds nothing.
  Reply again = keyed("POST", "/api/trades", STOCK_TRADE, "j-add");
  EXPECT_EQ(again.body.at("result").at("id"), Json(id));
  EXPECT_EQ(journal::list_trades(std::nullopt, false, env()).size(), 1u);

  // Bought 10 at 400 and closed at 410, a gain of 100 before the two fees of 1.
  Reply closed = keyed("POST", "/api/trades/" + id + "/close", R"({"close_price":410,"close_fees":1})", "j-close");
  ASSERT_EQ(closed.status, 200) << write_json(closed.body, {});
  // A copy, not a reference: list_trades returns a temporary vector, and a reference to its front
  // would dangle after this line.
  Json record = journal::list_trades(std::nullopt, false, env()).front();
  EXPECT_EQ(closed.body.at("result"), record);
  EXPECT_EQ(record.at("status"), "closed");
  const Json& stats = closed.body.at("snapshot").at("journal").at("stats");
  EXPECT_EQ(stats.at("trades_closed"), 1);
  // Checked against the journal's own statistics and not a fixed figure, so this tests the route
  // and leaves the fee arithmetic to the journal.
  EXPECT_EQ(stats.at("total_pnl"), journal::stats(std::nullopt, env()).at("total_pnl"));

  // Sent without a key, so it is a new close and not a replay of j-close. A second close is a
  // conflict, whatever its price.
  Reply twice = call("POST", "/api/trades/" + id + "/close", R"({"close_price":411})");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, parse_json_or_throw(R"({"detail":"Trade )" + id + R"( is already closed."})"));

  EXPECT_EQ(call("GET", "/api/trades?status=open").body.at("trades").as_array().size(), 0u);
  EXPECT_EQ(call("GET", "/api/trades?status=closed").body.at("trades").as_array().size(), 1u);
  EXPECT_EQ(call("GET", "/api/trades").body.at("trades").as_array().size(), 1u);
  // Archived is no status to filter by, so it is refused instead of giving an empty list.
  EXPECT_EQ(call("GET", "/api/trades?status=archived").status, 422);

  // 129 characters, one over the limit. The trade itself is valid, so the unchanged count below
  // shows that the key is checked before anything is written.
  Reply long_key = keyed("POST", "/api/trades", STOCK_TRADE, std::string(129, 'k'));
  EXPECT_EQ(long_key.status, 422);
  EXPECT_EQ(long_key.fields().at("idempotency_key"), "Use a non-empty idempotency key of 128 characters or fewer.");
  EXPECT_EQ(journal::list_trades(std::nullopt, false, env()).size(), 1u);
}

TEST_F(LedgerRoutesTest, JournalOptionsNeedAWholeContractAndNeverRepeatAWheelSale) {
  std::string expiry = day_in(30);
  // The sale that the standalone journal must not repeat: one AAPL put, strike 100, premium 2.5,
  // expiring in 30 days.
  wheel::sell_put("AAPL", 100, 2.5, 1, Json(expiry), {}, env());
  // Quantity and premium are pasted in as raw JSON numbers, so a test controls their exact
  // spelling. The extra part brings its own leading comma, and passing an empty string leaves the
  // strike out.
  auto option = [&](std::string_view side, std::string_view quantity, std::string_view premium,
                    std::string_view extra = R"(,"strike":100)") {
    return std::string(R"({"ticker":"AAPL","strategy":"income","instrument":"option","side":")") + std::string(side) +
           R"(","quantity":)" + std::string(quantity) + R"(,"open_price":)" + std::string(premium) +
           std::string(extra) + R"(,"expiry":")" + expiry + R"("})";
  };
  struct Refused {
    std::string body;
    std::string field;
    std::string message;
  };
  // The first row has the wheel sale's side, strike, expiry and premium but 1.5 contracts. It must
  // get a 422 for the quantity, not the 409 for a duplicate.
  const std::vector<Refused> refused = {
      // The contract is checked before the duplicate test.
      {option("short_put", "1.5", "2.5"), "quantity", "Option quantity is a whole number of contracts."},
      {option("short_put", "1", "2.5", ""), "strike", "Enter the option strike."},
      {R"({"ticker":"AAPL","strategy":"x","instrument":"option","side":"short_put","quantity":1,"open_price":1,"strike":90})",
       "expiry", "Enter the option expiry."},
  };
  for (const auto& row : refused) {
    Reply reply = call("POST", "/api/trades", row.body);
    EXPECT_EQ(reply.status, 422) << row.body;
    EXPECT_EQ(reply.fields().at(row.field), Json(row.message)) << row.body;
  }

  // Spelled differently from the sale on purpose: "Sell Put" still counts as a short put, and 2.50
  // equals 2.5 because the premium is compared as a number.
  Reply duplicate = call("POST", "/api/trades", option("Sell Put", "1", "2.50"));
  EXPECT_EQ(duplicate.status, 409);
  EXPECT_EQ(duplicate.body.at("detail"),
            "This option matches a canonical wheel event. Do not enter it again in the standalone journal.");
  EXPECT_TRUE(journal::list_trades(std::nullopt, false, env()).empty());

  // Not the wheel's sale: another premium; a side naming neither call nor put
  // is no duplicate (the journal then refuses the side itself).
  EXPECT_EQ(call("POST", "/api/trades", option("short_put", "1", "2.51")).status, 200);
  Reply unnamed = call("POST", "/api/trades", option("straddle", "1", "2.5"));
  EXPECT_EQ(unnamed.status, 422);
  EXPECT_EQ(unnamed.fields().at("side"), Json(app::OPTION_SIDE_MESSAGE));
  // Same ticker, strike, expiry and premium as the wheel's put, but a long call is another
  // contract and is accepted.
  EXPECT_EQ(call("POST", "/api/trades", option("long_call", "1", "2.5")).status, 200);
  // The whole-number rule belongs to options. A stock trade may have a quantity of 1.5.
  Reply stock = call("POST", "/api/trades",
                     R"({"ticker":"AAPL","strategy":"x","instrument":"stock","side":"long_stock","quantity":1.5,"open_price":10})");
  EXPECT_EQ(stock.status, 200) << write_json(stock.body, {});
  // The three accepted trades: the put at 2.51, the long call and the stock. None of the refused
  // ones left a record.
  EXPECT_EQ(journal::list_trades(std::nullopt, false, env()).size(), 3u);
}

TEST_F(LedgerRoutesTest, OnlyAcceptedJournalCorrectionsAreCounted) {
  Reply added = call("POST", "/api/trades", STOCK_TRADE);
  std::string id(added.body.at("result").at("id").as_string());
  const std::string correction =
      R"({"ticker":"MSFT","strategy":"swing","side":"long_stock","instrument":"stock","quantity":12,"open_price":400,"reason":"fill was 12"})";

  // An unknown trade answers 409 here, not 404. The refusal does not use the key up either, as
  // fix-1 succeeds on the real trade further down.
  Reply missing = keyed("PUT", "/api/trades/no-such-trade", correction, "fix-1");
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.body.at("detail"), "Trade no-such-trade was not found.");
  EXPECT_EQ(counted("corrections_performed"), 0);

  // A correction may turn a stock trade into an option, but it then has to pass the same contract
  // rules as a new trade.
  Reply fractional = call("PUT", "/api/trades/" + id,
                          R"({"ticker":"MSFT","strategy":"s","side":"long_call","instrument":"option","quantity":1.5,"open_price":4,"strike":400,"expiry":")" +
                              day_in(9) + R"(","reason":"was an option"})");
  EXPECT_EQ(fractional.status, 422);
  EXPECT_TRUE(fractional.fields().as_object().contains("quantity"));

  Reply fixed = keyed("PUT", "/api/trades/" + id, correction, "fix-1");
  ASSERT_EQ(fixed.status, 200) << write_json(fixed.body, {});
  // The request says quantity while the stored record calls it qty.
  EXPECT_EQ(fixed.body.at("result").at("qty"), journal::list_trades(std::nullopt, false, env()).front().at("qty"));
  EXPECT_EQ(counted("corrections_performed"), 1);
  // The replay of fix-1 answers 200 again but is not counted again. With fix-2 the same body is a
  // new accepted correction, so the count follows accepted requests and not changed values.
  EXPECT_EQ(keyed("PUT", "/api/trades/" + id, correction, "fix-1").status, 200);
  EXPECT_EQ(counted("corrections_performed"), 1);
  EXPECT_EQ(keyed("PUT", "/api/trades/" + id, correction, "fix-2").status, 200);
  EXPECT_EQ(counted("corrections_performed"), 2);
}

TEST_F(LedgerRoutesTest, ArchivingATradeTakesItsExactId) {
  std::string id(call("POST", "/api/trades", STOCK_TRADE).body.at("result").at("id").as_string());
  // An empty header, an ID without its first character and an ID with one too many: near matches
  // do not confirm.
  for (const std::string& wrong : {std::string(""), id.substr(1), id + "x"}) {
    Reply refused = call("DELETE", "/api/trades/" + id, "", {{"X-Confirm-Record", wrong}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.fields().at("confirmation"), "Confirm archival with the exact stable trade ID.");
  }
  // The second round archives a trade that is already archived and expects the same 200 and the
  // same answer, so a client can repeat the request.
  for (int round = 0; round < 2; ++round) {
    // Each round has its own key, so the second refusal is a fresh decision and not a replay of
    // the first.
    Reply archived = keyed("DELETE", "/api/trades/" + id, "", "arch-" + std::to_string(round));
    EXPECT_EQ(archived.status, 422);  // the key alone confirms nothing
    archived = call("DELETE", "/api/trades/" + id, "", {{"X-Confirm-Record", id}});
    ASSERT_EQ(archived.status, 200) << write_json(archived.body, {});
    EXPECT_EQ(archived.body.at("result"), parse_json_or_throw(R"({"archived":")" + id + R"("})"));
    EXPECT_TRUE(archived.body.at("snapshot").at("journal").at("recent").as_array().empty());
  }
  EXPECT_TRUE(call("GET", "/api/trades").body.at("trades").as_array().empty());
  // Archiving hides the trade from the normal list but keeps the record, which shows up once
  // archived trades are asked for.
  ASSERT_EQ(journal::list_trades(std::nullopt, true, env()).size(), 1u);
  // The header matches the path here, so the request gets past the confirmation and reaches the
  // lookup, which answers 409.
  Reply gone = call("DELETE", "/api/trades/nope", "", {{"X-Confirm-Record", "nope"}});
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.body.at("detail"), "Trade nope was not found.");
}

// --- Crypto ----------------------------------------------------------------------

TEST_F(LedgerRoutesTest, CryptoRoutesAreAbsentWhileTheSwitchIsOff) {
  struct Request {
    std::string method, path, body;
  };
  // Mixes bad bodies, a malformed symbol and a valid delete. All of them must get the same 404,
  // which shows that the switch is tested before the path, the body or the record.
  const std::vector<Request> requests = {
      {"POST", "/api/crypto/BTC/buy", "{}"},          // an invalid body is not looked at
      {"POST", "/api/crypto/BTC/buy", ""},
      {"GET", "/api/crypto", ""},
      {"GET", "/api/crypto/not a symbol", ""},
      {"POST", "/api/crypto/prices/refresh", ""},
      {"DELETE", "/api/crypto/BTC", ""},
  };
  for (const auto& request : requests) {
    // The confirmation goes along with each request so that the DELETE cannot be refused for
    // lacking it.
    Reply reply = call(request.method, request.path, request.body, {{"X-Confirm-Record", "BTC"}});
    EXPECT_EQ(reply.status, 404) << request.method << " " << request.path;
    EXPECT_EQ(reply.body, FEATURE_OFF_CRYPTO) << request.method << " " << request.path;
  }
  // Read from the ledger itself: nothing was written behind the 404 answers.
  EXPECT_EQ(crypto::status(env()), parse_json_or_throw(R"({"info":"no crypto holdings tracked yet"})"));

  switch_on("crypto");
  Reply listed = call("GET", "/api/crypto");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.at("holdings"), JsonArray());
  EXPECT_EQ(listed.body.at("prices"), JsonObject());
  // Turning crypto on does not turn coin prices on. They have a consent of their own.
  EXPECT_EQ(listed.body.at("prices_enabled"), false);
  EXPECT_FALSE(listed.body.at("assets").as_array().empty());
  EXPECT_EQ(listed.body.at("price_disclosure"), Json(market::CRYPTO_MARKET_DATA_DISCLOSURE));
  // The same request that got a 404 in the loop above now gets a 422, so it was the switch that
  // had stopped it.
  EXPECT_EQ(call("POST", "/api/crypto/BTC/buy", "{}").status, 422);
}

TEST_F(LedgerRoutesTest, CryptoWritesAnswerTheHoldingTheLedgerKeeps) {
  switch_on("crypto");
  // Amounts may come as strings or as numbers, and the symbol in the path may be lower case.
  Reply bought = keyed("POST", "/api/crypto/btc/buy", R"({"quantity":"0.5","price":60000,"fees":"2.5"})", "c-buy");
  ASSERT_EQ(bought.status, 200) << write_json(bought.body, {});
  EXPECT_EQ(bought.body.as_object().size(), 1u);  // no snapshot
  EXPECT_EQ(bought.body.at("holding"), crypto::status("BTC", env()).json());
  // Quantities come back as decimal strings, not as JSON numbers.
  EXPECT_EQ(bought.body.at("holding").at("quantity"), "0.5");
  EXPECT_EQ(bought.body.at("holding").at("lots").at(0).at("provenance"), parse_json_or_throw(R"({"source":"manual"})"));
  // A replayed key wins over the body: 9 more coins are asked for, yet the answer is the holding
  // from the first purchase.
  EXPECT_EQ(keyed("POST", "/api/crypto/BTC/buy", R"({"quantity":"9","price":1})", "c-buy").body.at("holding"),
            bought.body.at("holding"));

  // The ETH figures add up step by step: 2 come in, the fee of 0.01 leaves 1.99, the transfer of
  // 0.99 leaves 1, and the sale of 0.5 leaves 0.5.
  Reply moved_in = call("POST", "/api/crypto/ETH/transfer-in", R"({"quantity":2,"cost_total":"3000","source":"wallet"})");
  ASSERT_EQ(moved_in.status, 200) << write_json(moved_in.body, {});
  EXPECT_EQ(call("POST", "/api/crypto/ETH/fee", R"({"quantity":"0.01","reason":"gas"})").status, 200);
  EXPECT_EQ(call("POST", "/api/crypto/ETH/transfer-out", R"({"quantity":"0.99","destination":"cold"})").status, 200);
  Reply sold = call("POST", "/api/crypto/ETH/sell", R"({"quantity":"0.5","price":"2000"})");
  ASSERT_EQ(sold.status, 200) << write_json(sold.body, {});
  EXPECT_EQ(sold.body.at("holding").at("quantity"), "0.5");

  // Asks for 1 with 0.5 held. The message names both amounts, and the holding stays as it was.
  Reply over = call("POST", "/api/crypto/ETH/sell", R"({"quantity":"1","price":"2000"})");
  EXPECT_EQ(over.status, 422);
  EXPECT_EQ(over.fields().at("quantity"), "Only 0.5 ETH is held; 1 cannot leave.");

  // Reverses the sale, so 0.5 goes back to 1. The refused sale in between left nothing to undo.
  Reply undone = call("POST", "/api/crypto/ETH/undo", R"({"reason":"sold on the wrong day"})");
  ASSERT_EQ(undone.status, 200);
  EXPECT_EQ(undone.body.at("holding").at("quantity"), "1");
  // Undoing on a coin without a record is a conflict, 409, while reading one below is a 404, both
  // with the same wording.
  Reply no_record = call("POST", "/api/crypto/DOGE/undo", R"({"reason":"nothing here"})");
  EXPECT_EQ(no_record.status, 409);
  EXPECT_EQ(no_record.body, parse_json_or_throw(R"({"detail":"Crypto holding DOGE was not found."})"));

  EXPECT_EQ(call("GET", "/api/crypto/eth").body.at("holding").at("symbol"), "ETH");
  Reply unknown = call("GET", "/api/crypto/SOL");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, parse_json_or_throw(R"({"detail":"Crypto holding SOL was not found."})"));
  EXPECT_TRUE(call("GET", "/api/crypto/bad!symbol").fields().as_object().contains("symbol"));

  Reply listed = call("GET", "/api/crypto");
  // BTC and ETH alone: the failed undo on DOGE and the lookup of SOL created no holding.
  ASSERT_EQ(listed.body.at("holdings").as_array().size(), 2u);
  EXPECT_EQ(listed.body.at("holdings").at(0).at("symbol"), "BTC");
  EXPECT_EQ(listed.body.at("holdings").at(1).at("symbol"), "ETH");
}

TEST_F(LedgerRoutesTest, ArchivingACoinTakesItsSymbolInAnyCase) {
  switch_on("crypto");
  ASSERT_EQ(call("POST", "/api/crypto/BTC/buy", R"({"quantity":"1","price":"1"})").status, 200);

  // The path says btc, but the message asks for BTC, the form in which the symbol is kept.
  Reply wrong = call("DELETE", "/api/crypto/btc", "", {{"X-Confirm-Record", "ETH"}});
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(wrong.fields().at("confirmation"), "Confirm archiving by sending the symbol BTC.");
  EXPECT_EQ(call("DELETE", "/api/crypto/btc").status, 422);
  // The header equals the path, so what is refused here is the symbol and not the confirmation.
  Reply bad = call("DELETE", "/api/crypto/b!c", "", {{"X-Confirm-Record", "b!c"}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_TRUE(bad.fields().as_object().contains("symbol"));
  // Here the symbol is well formed and confirmed, so the request gets as far as the lookup. The
  // check on raw_state then shows that the attempt left no DOGE record.
  Reply unknown = call("DELETE", "/api/crypto/doge", "", {{"X-Confirm-Record", "DOGE"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, parse_json_or_throw(R"({"detail":"Crypto holding DOGE was not found."})"));
  EXPECT_FALSE(crypto::raw_state("DOGE", env()));

  // The confirmation matches in any case and with spaces around it, unlike a trade ID, which must
  // be exact.
  Reply archived = call("DELETE", "/api/crypto/btc", "", {{"X-Confirm-Record", "  btc "}, {"Idempotency-Key", "c-arch"}});
  ASSERT_EQ(archived.status, 200) << write_json(archived.body, {});
  EXPECT_EQ(archived.body.at("holding").at("archived"), true);
  EXPECT_EQ(call("GET", "/api/crypto").body.at("holdings"), JsonArray());
}

TEST_F(LedgerRoutesTest, CoinPricesNeedTheirConsentAndTheListingOnlyReadsTheCache) {
  switch_on("crypto");
  // Local to this test. The handler and the provider factory use it by reference, so the factory
  // must not run after the test body ends.
  HttpStub stub;
  stub.on("GET", "/llama/prices/current/*", [](const StubRequest&) {
    return StubResponse{200, {}, R"({"coins":{"coingecko:bitcoin":{"price":64000.5,"timestamp":1791201600,"symbol":"BTC"}}})"};
  });
  wiring_->coin_price_provider_factory = [&] {
    // Both endpoints lead to the one stub under different prefixes, so a request to either would
    // show in its log. Only the llama path has an answer set up.
    return std::make_unique<market::CoinGeckoIdProvider>(market::CoinGeckoIdProvider::Settings{
        .endpoints = {stub.base_url() + "/llama", stub.base_url() + "/kraken"}}, wiring_->env);
  };
  // Gives the refresh a coin to ask about.
  ASSERT_EQ(call("POST", "/api/crypto/BTC/buy", R"({"quantity":"1","price":"60000"})").status, 200);

  Reply refused = call("POST", "/api/crypto/prices/refresh");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body.at("detail"), "Crypto prices are off. Turn on Crypto and crypto prices in Settings first.");
  EXPECT_EQ(call("GET", "/api/crypto").body.at("prices"), JsonObject());
  // The refusal came before any network traffic, and the listing did not fetch either.
  EXPECT_TRUE(stub.requests().empty());

  app::update_settings({.crypto_market_data_enabled = true}, env());
  Reply refreshed = call("POST", "/api/crypto/prices/refresh");
  ASSERT_EQ(refreshed.status, 200) << write_json(refreshed.body, {});
  EXPECT_EQ(refreshed.body.at("prices").at("BTC").at("value"), 64000.5);
  EXPECT_EQ(refreshed.body.at("disclosure"), Json(market::CRYPTO_MARKET_DATA_DISCLOSURE));
  ASSERT_EQ(stub.count("/llama/prices/current/"), 1u);
  // The holding's symbol BTC is turned into the service's own coin ID for the request.
  EXPECT_EQ(stub.requests().front().path, "/llama/prices/current/coingecko:bitcoin");

  Reply listed = call("GET", "/api/crypto");
  EXPECT_EQ(listed.body.at("prices_enabled"), true);
  EXPECT_EQ(listed.body.at("prices").at("BTC").at("value"), 64000.5);
  EXPECT_EQ(stub.requests().size(), 1u);  // read from the cache

  // A consent the settings read says is off hides the cached prices again.
  wiring_->settings_reader = [this] {
    // Starts from the stored settings, where the consent is still on, and overrides that one
    // value. The price is still cached, so the empty result comes from the consent alone.
    JsonObject settings = app::load_settings(env());
    settings["crypto_market_data_enabled"] = false;
    return settings;
  };
  EXPECT_EQ(call("GET", "/api/crypto").body.at("prices"), JsonObject());
}

// --- Calculators -----------------------------------------------------------------

TEST_F(LedgerRoutesTest, CalculatorsAnswerTheirResultOrTheEntrysRefusal) {
  // Each share risks 50 - 45 = 5, so 200 shares risk 1000, which is 1% of the account when no
  // risk_pct is sent.
  Reply sized = call("POST", "/api/calculators/position-size", R"({"account":100000,"entry":50,"stop":45})");
  ASSERT_EQ(sized.status, 200) << write_json(sized.body, {});
  EXPECT_EQ(sized.body.at("shares"), 200);
  EXPECT_EQ(sized.body.at("binding_constraint"), "risk_budget");
  // Here the cap decides. A risk of 2% is 2000, enough for 2000 shares at 1 each, but 10% of the
  // account is 10000, which buys 200 shares at 50.
  Reply capped = call("POST", "/api/calculators/position-size",
                      R"({"account":100000,"entry":50,"stop":49,"risk_pct":2,"max_position_pct":10})");
  EXPECT_EQ(capped.body.at("shares"), 200);
  EXPECT_EQ(capped.body.at("binding_constraint"), "position_cap");

  struct Refused {
    std::string body, field;
  };
  // One row for each refusal: no distance between entry and stop, an entry of zero, and a risk
  // percentage above what is accepted.
  for (const Refused& row : std::vector<Refused>{{R"({"account":100000,"entry":50,"stop":50})", "entry"},
                                                 {R"({"account":100000,"entry":0,"stop":50})", "entry"},
                                                 {R"({"account":100000,"entry":50,"stop":40,"risk_pct":11})", "risk_pct"}}) {
    Reply reply = call("POST", "/api/calculators/position-size", row.body);
    EXPECT_EQ(reply.status, 422) << row.body;
    EXPECT_TRUE(reply.fields().as_object().contains(row.field)) << row.body;
  }
  Reply equal = call("POST", "/api/calculators/position-size", R"({"account":1000,"entry":5,"stop":5})");
  EXPECT_EQ(equal.fields().at("entry"), "entry and stop cannot be equal");

  // Every figure reaches the projection in its own place.
  Reply projected = call("POST", "/api/calculators/fi",
                         R"({"portfolio":150000,"monthly_save":2500,"annual_spend":48000,"annual_income":120000,
                             "withdrawal_rate":0.035,"real_return":0.06,"volatility":0.18,"horizon":25})");
  ASSERT_EQ(projected.status, 200) << write_json(projected.body, {});
  // All eight figures differ, so two of them swapped on the way in should give another projection
  // than this direct call.
  EXPECT_EQ(projected.body, calc::analyze(150000, 2500, 48000, 120000.0, 0.035, 0.06, 0.18, 25));
  // Leaves the optional figures out, and the route must then use the same defaults as
  // calc::analyze. A portfolio of 0 is a valid start.
  Reply defaults = call("POST", "/api/calculators/fi", R"({"portfolio":0,"monthly_save":500,"annual_spend":30000})");
  EXPECT_EQ(defaults.body, calc::analyze(0, 500, 30000));
  EXPECT_EQ(call("POST", "/api/calculators/fi", R"({"portfolio":0,"monthly_save":0,"annual_spend":0})").status, 422);
}

// --- Market data -----------------------------------------------------------------

std::string chart_answer(double price) {
  // The price is written through the JSON writer so that it lands in the text as a number. The
  // time is a fixed value, the same in each answer.
  return R"({"chart":{"result":[{"meta":{"regularMarketPrice":)" + write_json(Json(price), {}) +
         R"(,"currency":"USD","regularMarketTime":1793361600}}],"error":null}})";
}

// Adds a stub quote service to the fixture. The base constructor has already started the server,
// which is fine because no quote is asked for before the test body runs.
class MarketRoutesTest : public LedgerRoutesTest {
 protected:
  MarketRoutesTest() {
    // AAPL is quoted at 48 and MSFT at 410.5, different prices so that a mix-up of tickers would
    // show.
    stub.on("GET", "/v8/finance/chart/AAPL", [](const StubRequest&) { return StubResponse{200, {}, chart_answer(48)}; });
    stub.on("GET", "/v8/finance/chart/MSFT", [](const StubRequest&) { return StubResponse{200, {}, chart_answer(410.5)}; });
    wiring_->quote_provider_factory = [this] {
      // Both endpoints are the same stub, so its request log covers whichever one the provider
      // calls.
      return std::make_unique<market::YahooDirectProvider>(
          market::YahooDirectProvider::Settings{.timeout = 5.0, .endpoints = {stub.base_url(), stub.base_url()}}, wiring_->env);
    };
  }
  ScopedEnv dev_features_{"QUILLMARROW_DEV_FEATURES", "1"};  // quotes are left out of shipped builds
  // Keeps the order of the object, so comparing the result checks the order of the tickers as well
  // as their names.
  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> names;
    for (const auto& member : object.as_object()) names.emplace_back(member.key());
    return names;
  }
  HttpStub stub;
};

TEST_F(MarketRoutesTest, TheSwitchAndThenTheSettingGuardTheQuotes) {
  EXPECT_EQ(call("GET", "/api/market-data/context").body, FEATURE_OFF_MARKET);
  // The tickers value has the wrong type, yet the answer is the 404 of the switch, so the body is
  // not judged first.
  Reply off = call("POST", "/api/market-data/refresh", R"({"tickers":"not a list"})");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, FEATURE_OFF_MARKET);

  // The switch on, the setting read as off.
  switch_on("market_data");
  wiring_->settings_reader = [this] {
    JsonObject settings = app::load_settings(env());
    settings["market_data_enabled"] = false;
    return settings;
  };
  // With the setting off, reading still answers 200 but says enabled is false and leaves out the
  // ticker asked for. The refresh below treats the same state as an error.
  Reply context = call("GET", "/api/market-data/context?tickers=AAPL");
  EXPECT_EQ(context.status, 200);
  EXPECT_EQ(context.body, parse_json_or_throw(R"({"enabled":false,"tickers":{}})"));
  Reply refused = call("POST", "/api/market-data/refresh", R"({"tickers":["AAPL"]})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.fields().at("market_data_enabled"), "Enable market data in Settings before refreshing quotes.");
  // Neither request reached the quote service, and no cache directory was created.
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_FALSE(fs::exists(product() / "market-data"));
}

TEST_F(MarketRoutesTest, QuotesComeFromTheServiceOnRefreshAndFromTheCacheAfter) {
  switch_on("market_data");
  // AAPL has an open put while MSFT is just 100 shares held, which is what tells the two apart
  // when no tickers are named.
  wheel::sell_put("AAPL", 50, 1.0, 1, Json(day_in(21)), {}, env());
  wheel::own("MSFT", 100, 400, {}, env());

  // No tickers named: the positions with an open option.
  Reply open_only = call("POST", "/api/market-data/refresh", R"({"tickers":null})");
  ASSERT_EQ(open_only.status, 200) << write_json(open_only.body, {});
  EXPECT_EQ(open_only.body.at("enabled"), true);
  EXPECT_EQ(keys(open_only.body.at("tickers")), std::vector<std::string>{"AAPL"});
  EXPECT_EQ(open_only.body.at("tickers").at("AAPL").at("spot").at("value"), 48.0);
  EXPECT_TRUE(open_only.body.as_object().contains("refresh"));
  // One request in all, so the shares without an option were not fetched.
  EXPECT_EQ(stub.requests().size(), 1u);

  // Mixed case and a repeat: msft is named twice but fetched once, and the answer is in ticker
  // order, not in the order asked.
  Reply named = call("POST", "/api/market-data/refresh", R"({"tickers":["msft","AAPL","msft"]})");
  ASSERT_EQ(named.status, 200) << write_json(named.body, {});
  EXPECT_EQ(keys(named.body.at("tickers")), (std::vector<std::string>{"AAPL", "MSFT"}));
  EXPECT_EQ(stub.count("/v8/finance/chart/MSFT"), 1u);
  // The second fetch of AAPL shows that a refresh goes to the service even when a quote is already
  // cached.
  EXPECT_EQ(stub.count("/v8/finance/chart/AAPL"), 2u);
  // The error is filed under ticker, although the request field is called tickers.
  EXPECT_EQ(call("POST", "/api/market-data/refresh", R"({"tickers":["1bad"]})").fields().at("ticker"),
            Json(app::TICKER_MESSAGE));

  std::size_t fetched = stub.requests().size();
  // The empty piece between the commas is skipped, and msft and MSFT count as one.
  Reply context = call("GET", "/api/market-data/context?tickers=msft,,aapl,MSFT");
  ASSERT_EQ(context.status, 200) << write_json(context.body, {});
  EXPECT_EQ(context.body.at("enabled"), true);
  EXPECT_EQ(keys(context.body.at("tickers")), (std::vector<std::string>{"AAPL", "MSFT"}));
  EXPECT_EQ(context.body.at("tickers").at("MSFT").at("spot").at("value"), 410.5);
  // Without a query the context falls back to positions with an open option, so MSFT is left out
  // even though its quote is cached.
  EXPECT_EQ(keys(call("GET", "/api/market-data/context").body.at("tickers")), std::vector<std::string>{"AAPL"});
  // One bad ticker refuses the whole list, the valid aapl included.
  EXPECT_EQ(call("GET", "/api/market-data/context?tickers=aapl,bad!").fields().at("ticker"), Json(app::TICKER_MESSAGE));
  EXPECT_EQ(stub.requests().size(), fetched);  // the context never fetches
}

}  // namespace
}  // namespace marrowkit::testing
