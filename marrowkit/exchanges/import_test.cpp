// The crypto exchange import against a scripted exchange library and the
// real crypto ledger in a sandbox: mapping, staging, confirmation, the cursor,
// stage ids and expiry, one-line keys, and the failures of a fetch.

#include "marrowkit/exchanges/import.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "marrowkit/app/settings.h"
#include "marrowkit/connectors/connector.h"
#include "marrowkit/connectors/cursor_store.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/crypto/ledger.h"
#include "marrowkit/exchanges/messages.h"
#include "marrowkit/imports/confirm.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/imports/record_size.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/fake_exchange.h"
#include "tests/support/faulting_fs.h"
#include "tests/support/memory_keystore.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::exchanges {
namespace {

using testing::FakeExchangeClient;
using testing::FakeExchangeLibrary;
using testing::FakeExchangeScript;
using testing::SandboxTest;

constexpr std::int64_t JAN1 = 1735689600000;  // 2025-01-01T00:00:00Z

ExchangeTrade trade(std::string id, std::int64_t at, std::string symbol, std::string side, std::string amount,
                    std::string price, std::string cost = "", std::optional<ExchangeFee> fee = std::nullopt) {
  return ExchangeTrade{std::move(id), at,           iso_from_millis(at), std::move(symbol), std::move(side),
                       std::move(amount), std::move(price), std::move(cost), std::move(fee)};
}

ExchangeTransfer transfer(std::string id, std::int64_t at, std::string currency, std::string amount,
                          std::string status = "ok", std::optional<ExchangeFee> fee = std::nullopt) {
  return ExchangeTransfer{std::move(id), at, iso_from_millis(at), std::move(currency), std::move(amount),
                          std::move(status), std::move(fee)};
}

std::vector<ExchangeMarket> markets(std::initializer_list<std::string> symbols) {
  std::vector<ExchangeMarket> out;
  for (const auto& symbol : symbols) {
    const auto slash = symbol.find('/');
    out.push_back({symbol, symbol.substr(0, slash), symbol.substr(slash + 1)});
  }
  return out;
}

// A stored stage through the one import confirmation with the exchange's
// origin, as the service's confirm route hands it: {applied, skipped,
// needs_input[, stopped_at, message]}.
JsonObject confirm_crypto_stage(std::string_view stage_id, const std::map<std::string, std::string>& costs,
                                std::optional<std::string> exchange_id, platform::SysTime now,
                                const platform::Env& env) {
  Json answer = imports::confirm_import(read_crypto_stage(stage_id, env),
                                        {.mutation_id = {}, .entered = costs, .through = std::move(exchange_id), .at = now},
                                        exchange_import_origin(), env);
  return std::move(answer.as_object());
}

class ExchangeImport : public SandboxTest {
 protected:
  ExchangeImport() {
    app::update_settings({.features = JsonObject{{"connectors", true}, {"crypto", true}},
                          .connector_switches = JsonObject{{"bybit_eu", true}, {"kraken", true}}}, env());
    auto store = keys.store();
    store->set_connector_secrets("bybit_eu", {{"api_key", "KEY"}, {"api_secret", "SECRET"}});
    store->set_connector_secrets("kraken", {{"api_key", "KEY"}, {"api_secret", "SECRET"}});
    script->markets = markets({"SOL/EUR", "SOL/ETH", "SOL/USDT", "ETH/EUR", "BTC/EUR"});
  }

  JsonObject fetch(std::string_view id = "bybit_eu") { return fetch(id, env()); }
  JsonObject fetch(std::string_view id, const platform::Env& env) {
    auto store = keys.store();
    return fetch_crypto_preview(id, *store, loader(), platform::system_clock(), TRADE_PAGE_LIMIT, MAX_TRADE_PAGES, env);
  }
  ExchangeClientLoader loader() {
    return [library = library] { return std::shared_ptr<const ExchangeLibrary>(library); };
  }
  static std::string stage_id(const JsonObject& stage) { return std::string(stage.at("stage_id").as_string()); }
  static std::vector<std::string> column(const JsonObject& stage, std::string_view key) {
    std::vector<std::string> out;
    for (const Json& event : stage.at("events").as_array()) out.emplace_back(event.as_object().at(key).as_string());
    return out;
  }
  static std::string fetch_error(const std::function<void()>& call) {
    try {
      call();
    } catch (const connectors::ConnectorError& error) {
      return error.what();
    }
    return "(no error)";
  }
  std::string holding(std::string_view symbol) const {
    auto state = crypto::raw_state(symbol, env());
    if (!state) return "none";
    return std::string(crypto::status(symbol, env()).json().at("quantity").as_string());
  }

  testing::MemoryKeystore keys;
  std::shared_ptr<FakeExchangeScript> script = std::make_shared<FakeExchangeScript>();
  std::shared_ptr<FakeExchangeLibrary> library = std::make_shared<FakeExchangeLibrary>(script);
};

TEST_F(ExchangeImport, AFetchStagesNoMoreOfACoinThanItsRecordCanHoldAndReadsTheRestAgain) {
  // 40 purchases of BTC a minute apart and one of SOL; an import may use
  // 1 MiB, so BTC's record may take 64 KiB: a few lots.
  testing::ScopedEnv narrow(std::string(imports::IMPORT_MEMORY_ENV), "1");
  script->balances = {{"BTC", "1"}, {"SOL", "1"}};
  for (int i = 0; i < 40; ++i)
    script->trades.push_back(trade("b" + std::to_string(i), JAN1 + i * 60000, "BTC/EUR", "buy", "0.01", "90000"));
  script->trades.push_back(trade("s1", JAN1 + 40 * 60000, "SOL/EUR", "buy", "1", "150"));
  const JsonObject stage = fetch();
  const std::vector<std::string> symbols = column(stage, "symbol");
  const auto btc = static_cast<std::size_t>(std::count(symbols.begin(), symbols.end(), "BTC"));
  ASSERT_GT(btc, 0u);
  ASSERT_LT(btc, 40u);
  EXPECT_EQ(symbols.back(), "SOL");
  EXPECT_EQ(stage.at("notices"), Json(JsonArray{Json(imports::left_for_next_fetch_notice("BTC", 40 - btc))}));
  // The next fetch reads again from the first purchase left out.
  EXPECT_EQ(stage.at("next_cursor"),
            Json(JsonObject{{"since", JAN1 + static_cast<std::int64_t>(btc) * 60000}}));
  for (const std::string& status : column(stage, "status")) EXPECT_EQ(status, "valid");

  // Each confirmation records what fits; once BTC's record holds all it
  // can, what is left stays refused, to be recorded by hand, and no longer
  // holds the cursor back.
  std::string expected(RECORD_FULL_MESSAGE);
  for (auto [from, to] : {std::pair{"{coin}", "BTC"}, std::pair{"{size}", "64 KB"}})
    for (auto at = expected.find(from); at != std::string::npos; at = expected.find(from))
      expected.replace(at, std::string_view(from).size(), to);
  JsonObject staged = stage;
  std::size_t left = 40;
  for (int round = 0; round < 10; ++round) {
    std::size_t fitted = 0, refused = 0;
    for (const Json& event : staged.at("events").as_array()) {
      if (event.at("symbol") != Json("BTC")) continue;
      if (event.at("status") == Json("valid")) ++fitted;
      if (event.at("status") == Json("invalid") && event.at("message") == Json(expected)) ++refused;
    }
    if (fitted == 0) {
      EXPECT_EQ(refused, left);
      break;
    }
    confirm_crypto_stage(stage_id(staged), {}, "bybit_eu", platform::system_clock().now(), env());
    EXPECT_LE(std::filesystem::file_size(data() / "crypto_BTC.json"), std::uint64_t{64} << 10);
    script->trades.erase(script->trades.begin(), script->trades.begin() + static_cast<std::ptrdiff_t>(fitted));
    left -= fitted;
    staged = fetch();
  }
  EXPECT_GT(left, 0u);
  EXPECT_EQ(column(staged, "status").size(), left + 1) << "every BTC purchase left, and SOL's, recorded already";
}

TEST_F(ExchangeImport, FiatTradesCarryTheirFeeAsFeesOrAsAFeeEvent) {
  struct Case {
    std::string name;
    ExchangeFee fee;
    std::vector<std::string> kinds, fees;
    std::size_t notices;
  };
  const std::vector<Case> cases = {
      {"fee in EUR", {"2", "EUR"}, {"buy"}, {"2"}, 0},
      {"fee in SOL", {"0.01", "SOL"}, {"buy", "fee"}, {"0", ""}, 0},
      {"fee in USD is dropped and named", {"1.5", "USD"}, {"buy"}, {"0"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeActivity activity;
    activity.trades = {trade("t1", JAN1, "SOL/EUR", "buy", "3", "150", "450", c.fee)};
    const MappedEvents mapped = to_crypto_events("bybit_eu", activity);
    std::vector<std::string> kinds, fees;
    for (const auto& event : mapped.events) {
      kinds.push_back(event.kind);
      fees.push_back(event.fees);
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(fees, c.fees);
    EXPECT_EQ(mapped.events[0].price, "150");
    EXPECT_EQ(mapped.events[0].quantity, "3");
    EXPECT_EQ(mapped.events[0].venue, "Bybit EU");
    EXPECT_EQ(mapped.notices.size(), c.notices);
    if (kinds.size() == 2) {
      EXPECT_EQ(mapped.events[1].key, "bybit_eu:trade:t1:fee");
      EXPECT_EQ(mapped.events[1].symbol, "SOL");
      EXPECT_EQ(mapped.events[1].quantity, "0.01");
    }
    if (c.notices) {
      EXPECT_NE(mapped.notices[0].find("1.5 USD"), std::string::npos) << mapped.notices[0];
    }
  }
}

TEST_F(ExchangeImport, ALocalDayAndTheOrderOfEvents) {
  testing::ScopedEnv tz("TZ", "Europe/Berlin");
  ExchangeActivity activity;
  // 23:30 UTC on 31 December is 00:30 on 1 January in Berlin.
  activity.trades = {trade("late", JAN1 - 30 * 60 * 1000, "SOL/EUR", "buy", "1", "100"),
                     trade("odd", JAN1 + 5000, "SOL/EUR", "hold", "1", "100")};
  activity.deposits = {transfer("d1", JAN1, "SOL", "-2"), transfer("d2", JAN1, "SOL", "9", "pending")};
  const MappedEvents mapped = to_crypto_events("bybit_eu", activity);
  ASSERT_EQ(mapped.events.size(), 3u);
  EXPECT_EQ(mapped.events[0].date, "2025-01-01");
  EXPECT_EQ(mapped.events[1].key, "bybit_eu:deposit:d1");
  EXPECT_EQ(mapped.events[1].quantity, "2");
  EXPECT_EQ(mapped.events[2].status, "unsupported");
}

TEST_F(ExchangeImport, ASwapIsConfirmedAsASaleAndAPurchaseAtTheEnteredValue) {
  crypto::buy("SOL", {.quantity = "10", .price = "90"}, env());
  script->balances = {{"SOL", "6"}, {"ETH", "0.5"}};
  script->trades = {trade("s1", JAN1, "SOL/ETH", "sell", "4", "0.125", "0.5")};
  const JsonObject stage = fetch();
  ASSERT_EQ(stage.at("events").as_array().size(), 1u);
  const JsonObject& swap = stage.at("events").as_array()[0].as_object();
  EXPECT_EQ(swap.at("kind"), "swap");
  EXPECT_EQ(swap.at("direction"), "out");
  EXPECT_EQ(swap.at("counter_symbol"), "ETH");
  EXPECT_EQ(swap.at("counter_quantity"), "0.5");
  EXPECT_EQ(swap.at("suggested_value"), "");
  EXPECT_EQ(swap.at("status"), "needs_input");

  const JsonObject result = confirm_crypto_stage(stage_id(stage), {{"bybit_eu:trade:s1", "400"}}, "bybit_eu", platform::system_clock().now(), env());
  EXPECT_EQ(result.at("applied"), 1);
  EXPECT_EQ(holding("SOL"), "6");
  EXPECT_EQ(holding("ETH"), "0.5");
  const auto eth = crypto::status("ETH", env()).json().as_object();
  EXPECT_EQ(finite_number(eth.at("lots").as_array()[0].as_object().at("unit_cost")), 800.0);
  auto sol = crypto::raw_state("SOL", env());
  const auto& last = sol->at("events").as_array().back().as_object();
  EXPECT_EQ(last.at("mutation_id"), "bybit_eu:trade:s1:out");
  // The cursor moved past the swap.
  EXPECT_EQ(connectors::CursorStore("bybit_eu", env()).read().at("cursor").at("since"), Json(JAN1 + 1));
}

TEST_F(ExchangeImport, ASwapWhoseSecondLegWasLostInACrashIsFinishedAtTheNextConfirmation) {
  crypto::buy("USDT", {.quantity = "1000", .price = "1"}, env());
  script->balances = {{"SOL", "10"}};
  script->trades = {trade("p1", JAN1, "SOL/USDT", "buy", "10", "95", "950")};
  const JsonObject stage = fetch();
  EXPECT_EQ(column(stage, "suggested_value"), std::vector<std::string>{"950"});
  // The sale leg reached the ledger, then the process stopped.
  crypto::sell("USDT", {.quantity = "950", .price = "1", .mutation_id = "bybit_eu:trade:p1:out"}, env());
  const JsonObject again = fetch();
  EXPECT_EQ(column(again, "status"), std::vector<std::string>{"needs_input"});
  const JsonObject result = confirm_crypto_stage(stage_id(again), {{"bybit_eu:trade:p1", "950"}}, "bybit_eu", platform::system_clock().now(), env());
  EXPECT_EQ(result.at("applied"), 1);
  EXPECT_EQ(holding("USDT"), "50");
  EXPECT_EQ(holding("SOL"), "10");
  // Now both legs exist: the cursor moved past them, and a repeat records nothing.
  EXPECT_EQ(connectors::CursorStore("bybit_eu", env()).read().at("cursor").at("since"), Json(JAN1 + 1));
  const JsonObject repeat = confirm_crypto_stage(stage_id(again), {{"bybit_eu:trade:p1", "950"}}, "bybit_eu", platform::system_clock().now(), env());
  EXPECT_EQ(repeat.at("applied"), 0);
  EXPECT_EQ(repeat.at("skipped"), 1);
  EXPECT_EQ(holding("SOL"), "10");
}

TEST_F(ExchangeImport, ADepositWithoutCostHoldsTheCursorAndTheRefetchShowsTheRestAsRecorded) {
  script->balances = {{"SOL", "5"}};
  script->deposits.items = {transfer("d1", JAN1, "SOL", "2")};
  script->trades = {trade("b1", JAN1 + 1000, "SOL/EUR", "buy", "3", "150", "450", ExchangeFee{"2", "EUR"})};
  const JsonObject stage = fetch();
  EXPECT_EQ(column(stage, "kind"), (std::vector<std::string>{"transfer_in", "buy"}));
  const JsonObject first = confirm_crypto_stage(stage_id(stage), {}, "bybit_eu", platform::system_clock().now(), env());
  EXPECT_EQ(first.at("applied"), 1);
  EXPECT_EQ(first.at("needs_input"), (JsonArray{"bybit_eu:deposit:d1"}));
  EXPECT_TRUE(connectors::CursorStore("bybit_eu", env()).read().at("cursor").is_null());

  const JsonObject refetched = fetch();
  EXPECT_EQ(column(refetched, "status"), (std::vector<std::string>{"needs_input", "duplicate"}));
  const JsonObject second = confirm_crypto_stage(stage_id(refetched), {{"bybit_eu:deposit:d1", "240"}}, "bybit_eu", platform::system_clock().now(), env());
  EXPECT_EQ(second.at("applied"), 1);
  EXPECT_EQ(holding("SOL"), "5");
  EXPECT_EQ(connectors::CursorStore("bybit_eu", env()).read().at("cursor").at("since"), Json(JAN1 + 1001));
}

TEST_F(ExchangeImport, AnOverSpendIsInvalidWithTheHoldingAndLaterEventsSeeItUnchanged) {
  crypto::buy("SOL", {.quantity = "1", .price = "100"}, env());
  script->balances = {{"SOL", "1"}};
  script->trades = {trade("x1", JAN1, "SOL/EUR", "sell", "5", "150"), trade("x2", JAN1 + 1, "SOL/EUR", "sell", "1", "150")};
  script->withdrawals.items = {transfer("w1", JAN1 + 2, "SOL", "0.5", "ok", ExchangeFee{"0.01", "SOL"})};
  const JsonObject stage = fetch();
  EXPECT_EQ(column(stage, "status"), (std::vector<std::string>{"invalid", "valid", "invalid", "invalid"}));
  EXPECT_EQ(column(stage, "message")[0], "This would take more SOL than the ledger holds (1).");
  EXPECT_EQ(column(stage, "message")[2], "This would take more SOL than the ledger holds (0).");
  EXPECT_EQ(stage.at("summary").at("invalid"), 3);
}

TEST_F(ExchangeImport, AWithdrawalRecordsItsVenueAndFee) {
  crypto::buy("BTC", {.quantity = "1", .price = "100"}, env());
  script->balances = {{"BTC", "0.4"}};
  script->withdrawals.items = {transfer("w1", JAN1, "BTC", "0.5", "ok", ExchangeFee{"0.0005", "BTC"})};
  const JsonObject stage = fetch();
  EXPECT_EQ(column(stage, "kind"), (std::vector<std::string>{"transfer_out", "fee"}));
  EXPECT_EQ(confirm_crypto_stage(stage_id(stage), {}, "bybit_eu", platform::system_clock().now(), env()).at("applied"), 2);
  auto btc = crypto::raw_state("BTC", env());
  const auto& events = btc->at("events").as_array();
  EXPECT_NE(store_text(events[1]).find("from Bybit EU"), std::string::npos);
  EXPECT_NE(store_text(events[2]).find("Bybit EU fee"), std::string::npos);
}

TEST_F(ExchangeImport, APendingDepositPinsTheNextCursorAndAnEmptyFetchKeepsIt) {
  script->deposits.items = {transfer("p", JAN1 + 500, "SOL", "1", "pending"), transfer("d", JAN1 + 900, "SOL", "1")};
  EXPECT_EQ(fetch().at("next_cursor").at("since"), Json(JAN1 + 500));
  script->deposits.items.clear();
  EXPECT_TRUE(fetch().at("next_cursor").is_null());
}

TEST_F(ExchangeImport, MarketsAskedCoverLedgerCoinsTransfersAndCoinToCoinMarkets) {
  const auto listed = markets({"ADA/EUR", "ADA/BTC", "BTC/EUR", "BTC/USDT", "DOT/EUR", "ETH/BTC", "SOL/EUR",
                               "SOL/ETH", "XRP/EUR", "USDT/EUR"});
  // Held: BTC. In the ledger (sold out): SOL. Moved in the span: DOT.
  const auto asked = markets_to_ask(listed, {{"BTC", "0.1"}, {"EUR", "20"}, {"XRP", "0"}}, {"SOL", "DOT"});
  EXPECT_EQ(asked, (std::vector<std::string>{"BTC/EUR", "BTC/USDT", "ADA/BTC", "ETH/BTC", "DOT/EUR", "SOL/EUR",
                                             "SOL/ETH"}));

  crypto::buy("SOL", {.quantity = "1", .price = "100"}, env());
  script->balances = {};
  script->trades = {trade("gone", JAN1, "SOL/EUR", "sell", "1", "120")};
  EXPECT_EQ(column(fetch(), "key"), std::vector<std::string>{"bybit_eu:trade:gone"});
}

TEST_F(ExchangeImport, PagesAreReadToTheEndAndAFullLastPageAtTheCapFails) {
  script->balances = {{"SOL", "1"}};
  for (int i = 0; i < 3; ++i) script->trades.push_back(trade("t" + std::to_string(i), JAN1 + i, "SOL/EUR", "buy", "1", "1"));
  script->trades.push_back(script->trades[1]);  // listed twice across pages
  const ExchangeSpec& bybit = *find_exchange("bybit_eu");
  FakeExchangeClient client(script);
  EXPECT_EQ(fetch_activity(client, std::nullopt, bybit, 2, exchanges::MAX_TRADE_PAGES, env()).trades.size(), 3u);

  // More than the cap: reading stops after the last full page, at the time
  // of its newest trade, and the next fetch goes on from just after it; over
  // successive fetches every trade is read once.
  script->trades.clear();
  for (int i = 0; i < 2 * MAX_TRADE_PAGES + 50; ++i)
    script->trades.push_back(trade("n" + std::to_string(i), JAN1 + i, "SOL/EUR", "buy", "1", "1"));
  std::optional<std::int64_t> since;
  std::map<std::string, int> read;
  int fetches = 0;
  for (; fetches < 5; ++fetches) {
    const ExchangeActivity activity = fetch_activity(client, since, bybit, 1, exchanges::MAX_TRADE_PAGES, env());
    for (const auto& t : activity.trades) ++read[t.id];
    if (!activity.read_through) break;
    EXPECT_EQ(activity.trades.size(), static_cast<std::size_t>(MAX_TRADE_PAGES));
    EXPECT_EQ(*activity.read_through, activity.trades.back().timestamp.value());
    since = *activity.read_through + 1;
  }
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(read.size(), static_cast<std::size_t>(2 * MAX_TRADE_PAGES + 50));
  for (const auto& [id, times] : read) EXPECT_EQ(times, 1) << id;

}

TEST_F(ExchangeImport, AFetchCutAtTheCapStagesWhatItReadAndSaysMoreRemains) {
  script->balances = {{"SOL", "1"}};
  for (int i = 0; i < MAX_TRADE_PAGES * 2 + 1; ++i)
    script->trades.push_back(trade("c" + std::to_string(i), JAN1 + i * 1000, "SOL/EUR", "buy", "1", "1"));
  auto store = keys.store();
  const JsonObject stage = fetch_crypto_preview("bybit_eu", *store, loader(), platform::system_clock(), 2, exchanges::MAX_TRADE_PAGES, env());
  EXPECT_EQ(stage.at("events").as_array().size(), static_cast<std::size_t>(MAX_TRADE_PAGES * 2));
  const std::int64_t last = JAN1 + (MAX_TRADE_PAGES * 2 - 1) * 1000;
  EXPECT_EQ(stage.at("next_cursor").at("since"), Json(last + 1));
  bool said = false;
  for (const Json& notice : stage.at("notices").as_array())
    said = said || std::string(notice.as_string()).find("Bybit EU lists more trades than one fetch reads.") == 0;
  EXPECT_TRUE(said);
}

TEST_F(ExchangeImport, FailuresOfAFetchAreNamedByTypeAndLeaveTheCursor) {
  connectors::CursorStore("kraken", env()).write(JsonObject{{"cursor", JsonObject{{"since", JAN1}}}});
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"refused key", [&] { script->failures["fetch_my_trades"] = [] { throw AuthenticationError("KEY was refused"); }; },
       "The exchange refused or failed the request (AuthenticationError)."},
      {"unreadable answer", [&] { script->failures["fetch_my_trades"] = [] { throw InvalidValueError("bad amount"); }; },
       "The exchange refused or failed the request (ExchangeError)."},
      {"cut transfer list", [&] { script->deposits.complete = false; },
       "Kraken answered only part of the deposits since the last confirmed fetch; nothing was staged, so none is "
       "skipped."},
      {"no library", [&] { library = nullptr; },
       "The crypto exchange connectors need the exchange client library, which this build does not include."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto store = keys.store();
    ExchangeClientLoader load = library ? loader() : ExchangeClientLoader([]() -> std::shared_ptr<const ExchangeLibrary> {
      throw LibraryMissing("not here");
    });
    EXPECT_EQ(fetch_error([&] { fetch_crypto_preview("kraken", *store, load, platform::system_clock(), exchanges::TRADE_PAGE_LIMIT, exchanges::MAX_TRADE_PAGES, env()); }), c.message);
    const JsonObject cursor = connectors::CursorStore("kraken", env()).read();
    EXPECT_EQ(cursor.at("cursor").at("since"), Json(JAN1));
    EXPECT_EQ(cursor.at("last_fetch").at("status"), "failed");
    EXPECT_EQ(cursor.at("last_fetch").at("message"), Json(c.message));
    script->failures.clear();
    script->deposits.complete = true;
  }
  // The trades were asked from the cursor, 100 at a time, over all markets.
  ASSERT_FALSE(library);
  auto store = keys.store();
  library = std::make_shared<FakeExchangeLibrary>(script);
  fetch("kraken");
  const auto& made = library->made.at(0);
  EXPECT_EQ(made.first, "kraken");
  EXPECT_EQ(made.second.api_key, "KEY");
  EXPECT_TRUE(made.second.rate_limit);
  const auto& asked = library->calls->back();
  EXPECT_EQ(asked.name, "fetch_my_trades");
  EXPECT_FALSE(asked.symbol);
  EXPECT_EQ(asked.since, JAN1);
  EXPECT_EQ(asked.limit, TRADE_PAGE_LIMIT);
}

TEST_F(ExchangeImport, SwitchesAndMissingKeysRefuseBeforeAnythingIsAsked) {
  auto store = keys.store();
  store->remove_connector("kraken", {"api_key", "api_secret"});
  try {
    fetch("kraken");
    FAIL();
  } catch (const connectors::ConnectorNotConfigured& error) {
    EXPECT_STREQ(error.what(), "Kraken needs api_key, api_secret in Settings → Connectors first.");
  }
  EXPECT_THROW(fetch("coinbase"), connectors::ConnectorOff);
  EXPECT_THROW(fetch("binance"), connectors::ConnectorOff);
  app::update_settings({.features = JsonObject{{"crypto", false}}}, env());
  EXPECT_THROW(fetch("bybit_eu"), connectors::ConnectorOff);
  EXPECT_TRUE(library->calls->empty());
}

TEST_F(ExchangeImport, StageIdsAreCheckedBeforeAnyFileIsTouched) {
  const std::vector<std::pair<std::string, bool>> ids = {
      {"0123456789ab4def8123456789abcdef", true},  {"0123456789AB4DEF8123456789ABCDEF", false},
      {"01234567-89ab-4def-8123-456789abcdef", false}, {"0123456789ab5def8123456789abcdef", false},
      {"0123456789ab4def7123456789abcdef", false}, {"../../0123456789ab4def8123456789ab", false},
      {"0123456789ab4def8123456789abcde", false}};
  for (const auto& [id, good] : ids) {
    SCOPED_TRACE(id);
    if (good) {
      EXPECT_EQ(validate_stage_id(id, env()), id);
    } else {
      try {
        confirm_crypto_stage(id, {}, "bybit_eu", platform::system_clock().now(), env());
        FAIL();
      } catch (const FinancialValidationError& error) {
        EXPECT_EQ(error.field(), "stage_id");
        EXPECT_STREQ(error.what(), "Crypto import preview was not found.");
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(product() / STAGING_FOLDER));
}

// A damaged stage, under an id of either form, is isolated with a recovery
// issue and refused as one not found; nothing is placed.
TEST_F(ExchangeImport, ADamagedStageIsIsolatedAndRefusedAsNotFound) {
  const std::filesystem::path folder = stage_path(stage_id(fetch()), env()).parent_path();
  // A damaged stage of the folder's own id form is isolated; a file under an
  // id of another form is never read, so it stays where it is.
  for (const auto& [id, isolated] : std::vector<std::pair<std::string, bool>>{
           {"0123456789ab4def8123456789abcdef", true}, {"01234567-89ab-4def-8123-456789abcdef", false}}) {
    SCOPED_TRACE(id);
    testing::write_file(folder / (id + ".json"), "{\"events\": [");
    try {
      confirm_crypto_stage(id, {}, "bybit_eu", platform::system_clock().now(), env());
      ADD_FAILURE() << "not refused";
    } catch (const FinancialValidationError& error) {
      EXPECT_EQ(error.field(), "stage_id");
      EXPECT_STREQ(error.what(), "Crypto import preview was not found.");
    }
    EXPECT_EQ(std::filesystem::exists(folder / (id + ".json")), !isolated);
  }
  EXPECT_EQ(testing::list_dir(folder / "quarantine").size(), 2u) << "the file with its note";
  EXPECT_EQ(issues_with(storage::CORRUPT_JSON_CODE).size(), 1u);
}

// Each stage is written once under a new id, so no later write of it would
// sweep a temporary that a kill left: the next preview's sweep does.
TEST_F(ExchangeImport, ATemporaryLeftByAKilledStageWriteIsSweptAtTheNextPreview) {
  const mode_t previous = ::umask(022);
  const std::filesystem::path folder = stage_path(stage_id(fetch()), env()).parent_path();
  ::umask(previous);
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all)
      << "the folder is the owner's alone";
  ASSERT_TRUE(testing::kill_until_temporary_left(folder, [&](platform::FileSystem& seam) {
    (void)fetch("bybit_eu", in_sandbox({.fs = &seam}));
  }));
  const JsonObject next = fetch();
  EXPECT_TRUE(testing::temporaries_in(folder).empty());
  EXPECT_TRUE(std::filesystem::exists(stage_path(stage_id(next), env())));
}

TEST_F(ExchangeImport, AStageExpiresAfterADayAndComesFromItsOwnExchange) {
  const JsonObject stage = fetch();
  const std::filesystem::path path = stage_path(stage_id(stage), env());
  auto aged = [&](std::chrono::seconds age) {
    JsonObject copy = stage;
    copy["created_at"] = platform::format_audit_timestamp(platform::system_clock().now() - age);
    storage::atomic_write_json(path, copy, env());
  };
  aged(std::chrono::hours(23));
  EXPECT_EQ(confirm_crypto_stage(stage_id(stage), {}, "bybit_eu", platform::system_clock().now(), env()).at("applied"), 0);
  try {
    confirm_crypto_stage(stage_id(stage), {}, "kraken", platform::system_clock().now(), env());
    FAIL();
  } catch (const FinancialValidationError& error) {
    EXPECT_STREQ(error.what(), "This preview came from a different exchange.");
  }
  aged(std::chrono::hours(24) + std::chrono::seconds(1));
  try {
    confirm_crypto_stage(stage_id(stage), {}, "bybit_eu", platform::system_clock().now(), env());
    FAIL();
  } catch (const FinancialValidationError& error) {
    EXPECT_STREQ(error.what(), "This crypto import preview has expired. Fetch again; nothing was recorded.");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ExchangeImport, ASwapWithABadValueStopsTheWalkWithNothingOfItRecorded) {
  crypto::buy("SOL", {.quantity = "10", .price = "90"}, env());
  script->balances = {{"SOL", "10"}};
  script->trades = {trade("a", JAN1, "SOL/EUR", "sell", "1", "100"), trade("s", JAN1 + 1, "SOL/ETH", "sell", "4", "0.1", "0.4"),
                    trade("b", JAN1 + 2, "SOL/EUR", "sell", "1", "100")};
  const JsonObject stage = fetch();
  for (const std::string bad : {"0", "-5", "abc", "1e30"}) {
    SCOPED_TRACE(bad);
    const JsonObject result = confirm_crypto_stage(stage_id(stage), {{"bybit_eu:trade:s", bad}}, "bybit_eu", platform::system_clock().now(), env());
    EXPECT_EQ(result.at("stopped_at"), "bybit_eu:trade:s");
    EXPECT_FALSE(crypto::raw_state("ETH", env()));
    EXPECT_EQ(holding("SOL"), "9");
  }
  EXPECT_TRUE(connectors::CursorStore("bybit_eu", env()).read().at("cursor").is_null());
}

TEST(ExchangeKeys, PemTextRoundTripsThroughOneLine) {
  const std::string body = std::string(64, 'A') + "QUJD";
  const std::string pasted = "my key:\n-----BEGIN PRIVATE KEY-----\n" + body.substr(0, 64) + "\r\n  " + body.substr(64) +
                             "\n-----END PRIVATE KEY-----\ntrailing";
  const std::string line = pem_to_line(pasted);
  EXPECT_EQ(line, "PRIVATE KEY:" + body);
  EXPECT_EQ(pem_from_line(line), "-----BEGIN PRIVATE KEY-----\n" + body.substr(0, 64) + "\n" + body.substr(64) +
                                     "\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(pem_from_line("QUJD"), "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(pem_from_line("  -----BEGIN X-----\nQUJD\n-----END X-----\n"), "  -----BEGIN X-----\nQUJD\n-----END X-----\n");
  auto refusal = [](std::string_view text) {
    try {
      pem_to_line(text);
    } catch (const InvalidValueError& error) {
      return std::string(error.what());
    }
    return std::string("(none)");
  };
  EXPECT_EQ(refusal("QUJD"), "Paste the whole private key, including its BEGIN and END lines.");
  EXPECT_EQ(refusal("-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PUBLIC KEY-----"),
            "Paste the whole private key, including its BEGIN and END lines.");
  EXPECT_EQ(refusal("-----BEGIN PRIVATE KEY-----\nQU*D\n-----END PRIVATE KEY-----"), "The private key is not valid PEM.");
}

}  // namespace
}  // namespace marrowkit::exchanges
