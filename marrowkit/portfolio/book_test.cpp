/*
 * Drives the real wheel, crypto, settings and classification stores inside a sandbox, then builds
 * the current book from them and checks the JSON that comes out. The fixture pins the clock to one
 * day and hands the same Env to the writes and to the build, so each test first records trades,
 * marks or cache entries and then reads them back through the book. The cases cover where a price
 * comes from, which date the book carries, when coins appear, and what happens when a store is
 * refused.
 */
#include "marrowkit/portfolio/book.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "marrowkit/app/settings.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/crypto/ledger.h"
#include "marrowkit/market/coin_prices.h"
#include "marrowkit/market/quote_cache.h"
#include "marrowkit/market/values.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/portfolio/classifications.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/marks.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::portfolio {
namespace {

using namespace std::chrono;

class CurrentBookTest : public testing::SandboxTest {
 protected:
  // Noon UTC still falls on July 10 in zones from UTC-12 to just short of UTC+12, so the expected
  // local date does not depend on the machine's time zone.
  CurrentBookTest() : clock_(SysTime(sys_days(year{2026} / 7 / 10)) + hours(12)) {}

  // The index counts legs still open in the status passed in, so ids are taken from the status a
  // sale returned, before any of its legs is closed.
  static std::string leg_id(const Json& status, std::size_t index) {
    return std::string(status.at("open_options").at(index).at("id").as_string());
  }
  // Option mark and volatility are fixed; tests vary just the underlying price and the time, the
  // two inputs that decide which mark prices the shares.
  void mark(std::string_view ticker, const std::string& option_id, std::string_view underlying,
                   std::string_view marked_at) {
    wheel::ManualMarkInput input;
    input.underlying_price = underlying;
    input.option_mark = "1.5";
    input.implied_volatility = "0.3";
    input.marked_at = std::string(marked_at);
    wheel::upsert_manual_mark(ticker, option_id, input, env_);
  }
  // The reference points into `book`, so the caller must keep that value alive; a temporary would
  // leave it dangling. An unknown id records a failure without stopping the test and yields an
  // empty object, static so that the reference stays valid.
  static const JsonObject& position(const Json& book, std::string_view id) {
    for (const Json& p : book.at("positions").as_array())
      if (p.at("id") == Json(id)) return p.as_object();
    ADD_FAILURE() << "no position " << id;
    static const JsonObject none;
    return none;
  }

  // Declared ahead of `env_`, whose initialiser takes its address: members are built in
  // declaration order and destroyed in reverse, so the clock outlives the Env.
  ManualClock clock_;
  // The book's day, its caches, its settings and the wheel ledger's
  // operations and statuses go through this Env.
  const Env env_ = in_sandbox({.clock = &clock_});
};

TEST_F(CurrentBookTest, PricesComeFromTheCacheThenOpenLegMarksThenNothing) {
  wheel::own("ACME", 100, "40", {}, env_);
  const Json acme = wheel::sell_call("ACME", "45", "1", 1, "2026-08-21", {}, env_);
  wheel::own("BOLT", 100, "25", {}, env_);
  wheel::sell_put("BOLT", "20", "1", 1, "2026-08-21", {}, env_);
  wheel::sell_put("BOLT", "21", "1", 1, "2026-08-21", {}, env_);
  // Only the last sale's status is kept, because it lists all three open puts; indexes 0, 1 and 2
  // below refer to it.
  const Json bolt = wheel::sell_put("BOLT", "22", "1", 1, "2026-08-21", {}, env_);
  // The newest mark is on a leg that then closed: it must not price the shares.
  mark("BOLT", leg_id(bolt, 0), "29", "2026-07-01T10:00:00Z");
  // Once leg 2 is closed, this is the later of the two remaining marks (July 2 against July 1), so
  // the BOLT shares are expected at 30, neither 29 nor 99.
  mark("BOLT", leg_id(bolt, 1), "30", "2026-07-02T10:00:00Z");
  mark("BOLT", leg_id(bolt, 2), "99", "2026-07-05T10:00:00Z");
  wheel::BuyToCloseOptions close;
  close.option_id = leg_id(bolt, 2);
  wheel::buy_to_close("BOLT", "0.5", close, env_);
  // CASH gets neither a cache entry nor a mark, which leaves its underlying price null.
  wheel::sell_put("CASH", "10", "0.5", 1, "2026-08-21", {}, env_);
  update_classification("ACME", "Technology", "equity", env_);

  // The two timestamps differ by a minute so that the check on `price_timestamp` can tell them
  // apart: the book must report 19:59, not 20:00.
  JsonObject spot = market::provider_value(41.5, market::YAHOO_PROVIDER_NAME, market::OK,
                                           "2026-07-09T20:00:00+00:00", "2026-07-09T19:59:00+00:00")
                        .to_json()
                        .as_object();
  JsonObject entries;
  entries["ACME"] = JsonObject{{"spot", spot}};
  // Only ACME is cached, which forces BOLT down to the marks on its legs.
  market::MarketDataCache(std::nullopt, env_).update(entries);

  const Json book = build_current_book(std::nullopt, env_);
  EXPECT_EQ(book.at("as_of_date"), "2026-07-10");
  const JsonArray& positions = book.at("positions").as_array();
  // 2 + 3 + 1 = 6, as the closed third put drops out. ASSERT stops the test here, before the
  // lookups below rely on the list.
  ASSERT_EQ(positions.size(), 6u);  // ACME shares + call, BOLT shares + 2 puts, CASH put

  const std::string acme_record(wheel::status("ACME", env_).answer().at("record_id").as_string());
  const JsonObject& acme_shares = position(book, acme_record + ":shares");
  EXPECT_EQ(acme_shares.at("quantity"), "100");
  EXPECT_EQ(acme_shares.at("unit_price"), "41.5");
  EXPECT_EQ(acme_shares.at("price_source"), "yahoo-direct");
  EXPECT_EQ(acme_shares.at("price_timestamp"), "2026-07-09T19:59:00+00:00");
  EXPECT_EQ(acme_shares.at("sector"), "Technology");
  const JsonObject& acme_call = position(book, leg_id(acme, 0));
  EXPECT_EQ(acme_call.at("underlying_price"), "41.5");
  EXPECT_EQ(acme_call.at("strike"), "45");
  EXPECT_EQ(acme_call.at("asset_class"), "option");
  // The cache supplies the call's underlying price but no option mark, and no manual mark was
  // entered for this leg.
  EXPECT_TRUE(acme_call.at("option_mark").is_null());

  const std::string bolt_record(wheel::status("BOLT", env_).answer().at("record_id").as_string());
  const JsonObject& bolt_shares = position(book, bolt_record + ":shares");
  EXPECT_EQ(bolt_shares.at("unit_price"), "30");
  EXPECT_EQ(bolt_shares.at("price_source"), "manual");
  EXPECT_EQ(bolt_shares.at("price_timestamp"), "2026-07-02T10:00:00Z");
  EXPECT_EQ(bolt_shares.at("sector"), "Unclassified");
  const JsonObject& marked_put = position(book, leg_id(bolt, 0));
  // A marked leg keeps the underlying price of its own mark, 29, even though the shares of the
  // same ticker take the newer 30.
  EXPECT_EQ(marked_put.at("underlying_price"), "29");
  EXPECT_EQ(marked_put.at("implied_volatility"), "0.3");
  EXPECT_EQ(marked_put.at("mark_source"), "manual");

  // Relies on the CASH put being the last position in the book.
  const JsonObject& cash_put = positions.back().as_object();
  EXPECT_EQ(cash_put.at("ticker"), "CASH");
  EXPECT_TRUE(cash_put.at("underlying_price").is_null());

  // Inside one status pass the book reads the records once.
  auto pass = wheel::one_status_pass();
  // `pass` has to stay in scope during this call; the result must equal the book built without it.
  EXPECT_EQ(build_current_book(std::nullopt, env_), book);
}

TEST_F(CurrentBookTest, WithoutADayTheBookIsOfTheLocalTodayOfTheClockHandedIn) {
  ManualClock later(SysTime(sys_days(year{2026} / 9 / 1)) + hours(12));
  // The two clocks alternate to show that the date follows the Env of each call and is not
  // remembered from an earlier one. An explicit day wins over the clock.
  EXPECT_EQ(build_current_book(std::nullopt, in_sandbox({.clock = &later})).at("as_of_date"), "2026-09-01");
  EXPECT_EQ(build_current_book(std::nullopt, env_).at("as_of_date"), "2026-07-10");
  EXPECT_EQ(build_current_book(year{2026} / 1 / 2, in_sandbox({.clock = &later})).at("as_of_date"), "2026-01-02");
}

TEST_F(CurrentBookTest, CoinsOnlyWhileTheCryptoSwitchIsOn) {
  crypto::BuyRequest buy;
  buy.quantity = "0.5";
  buy.price = "60000";
  crypto::buy("BTC", buy, env_);
  // The purchase is already in the ledger, so the empty list comes from the switch alone.
  EXPECT_EQ(build_current_book(std::nullopt, env_).at("positions"), JsonArray());

  app::SettingsUpdate update;
  update.features = JsonObject{{"crypto", true}};
  app::update_settings(update, env_);
  const Json unpriced = build_current_book(std::nullopt, env_);
  ASSERT_EQ(unpriced.at("positions").as_array().size(), 1u);
  const JsonObject& coin = unpriced.at("positions").at(0).as_object();
  EXPECT_EQ(coin.at("kind"), "crypto");
  EXPECT_EQ(coin.at("quantity"), "0.5");
  EXPECT_TRUE(coin.at("unit_price").is_null());
  EXPECT_EQ(coin.at("sector"), "Crypto");
  // A coin without a price still gets a row, which names the input it lacks.
  EXPECT_EQ(build_exposure_snapshot(unpriced).at("rows").at(0).at("missing_inputs"),
            parse_json_or_throw(R"(["unit_price"])"));

  // Starts from the default sources and replaces just the coin prices, so the rest of the build
  // runs as usual.
  BookSources sources = default_book_sources(env_);
  sources.coin_prices = [](const std::vector<std::string>& symbols) {
    // The source must be asked for exactly the coins held.
    EXPECT_EQ(symbols, std::vector<std::string>{"BTC"});
    JsonObject prices;
    prices["BTC"] = market::provider_value(62000.0, market::DEFILLAMA_PROVIDER_NAME, market::OK,
                                           "2026-07-10T11:00:00+00:00")
                        .to_json();
    return prices;
  };
  const Json priced = build_current_book(std::nullopt, sources, env_);
  EXPECT_EQ(priced.at("positions").at(0).at("unit_price"), "62000");
  EXPECT_EQ(priced.at("positions").at(0).at("price_source"), "defillama");
  EXPECT_EQ(priced.at("positions").at(0).at("price_timestamp"), "2026-07-10T11:00:00+00:00");
  // 0.5 coins at 62000 give 31000.00.
  EXPECT_EQ(build_exposure_snapshot(priced).at("summary").at("gross_exposure"), "31000.00");

  // The program's own source: the coin-price cache, only once coin prices are allowed.
  market::CryptoPriceCache(std::nullopt, env_).update({{"BTC", market::provider_value(61000.0, market::DEFILLAMA_PROVIDER_NAME,
                                                                    market::OK, "2026-07-10T11:30:00+00:00")}});
  // The cache already holds 61000, yet the price stays null until the consent below is saved; the
  // crypto switch by itself is not enough.
  EXPECT_TRUE(build_current_book(std::nullopt, env_).at("positions").at(0).at("unit_price").is_null());
  app::SettingsUpdate consent;
  consent.crypto_market_data_enabled = true;
  app::update_settings(consent, env_);
  const Json cached = build_current_book(std::nullopt, env_);
  EXPECT_EQ(cached.at("positions").at(0).at("unit_price"), "61000");
  EXPECT_EQ(cached.at("positions").at(0).at("price_source"), "defillama");
}

TEST_F(CurrentBookTest, UnreadableStoresRefuseTheBuild) {
  wheel::sell_put("ACME", "10", "0.5", 1, "2026-08-21", {}, env_);
  // Version 7 is neither the current schema nor one with a migration, so the store refuses it, and
  // the refusal must reach the caller instead of a book with unclassified sectors.
  testing::write_file(classifications_path(env()), R"({"schema_version": 7})");
  EXPECT_THROW((void)build_current_book(std::nullopt, env_), FinancialValidationError);
}

}  // namespace
}  // namespace marrowkit::portfolio
