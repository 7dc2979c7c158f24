/*
 * Checks the quote snapshot path against a stub HTTP server that plays the quote service for
 * YahooQuoteProvider, with temporary folders for the files. The first test follows fetch_quotes
 * from request to dollar price, including the extra rate request for a euro quote. The second
 * writes a quotes file, loads a hand-written one through StaticQuoteProvider and reads symbols
 * from a holdings list, along with the refusals of both readers.
 */
#include "marrowkit/market/quote_snapshot.h"

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "tests/support/http_stub.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::market {
namespace {

using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

// Wraps the meta object in the envelope of a chart answer. The text goes in as given, so it must
// already be valid JSON.
StubResponse chart(std::string_view meta) {
  return StubResponse{200, {}, std::string(R"({"chart":{"result":[{"meta":)") + std::string(meta) + "}]}}"};
}

TEST(QuoteSnapshot, FetchesPricesAndTheDollarRateOfOtherCurrencies) {
  HttpStub stub;
  stub.on("GET", "/v8/finance/chart/SEC0.DE", [](const StubRequest& request) {
    EXPECT_EQ(request.header("User-Agent"), "Mozilla/5.0");
    return chart(R"({"regularMarketPrice":10.5,"currency":"EUR"})");
  });
  // The rate is a chart of its own, and its answer here names no currency: 10.5 euros at 1.1 make
  // 11.55 dollars.
  stub.on("GET", "/v8/finance/chart/EURUSD=X", [](const StubRequest&) { return chart(R"({"regularMarketPrice":1.1})"); });
  stub.on("GET", "/v8/finance/chart/BTC-USD", [](const StubRequest&) {
    return chart(R"({"regularMarketPrice":64000,"currency":"USD"})");
  });
  YahooQuoteProvider yahoo({.api_base = stub.base_url()}, platform::system_env());
  std::map<std::string, Quote> quotes = fetch_quotes({"sec0", "btc"}, yahoo);
  EXPECT_EQ(quotes.at("SEC0").quote_symbol, "SEC0.DE");
  EXPECT_DOUBLE_EQ(quotes.at("SEC0").fx_to_usd, 1.1);
  EXPECT_DOUBLE_EQ(quotes.at("SEC0").usd_price(), 10.5 * 1.1);
  EXPECT_EQ(quotes.at("BTC").source, "yahoo");
  EXPECT_EQ(quotes.at("BTC").fx_to_usd, 1.0);
  EXPECT_EQ(stub.requests().size(), 3u);  // dollars need no second request

  EXPECT_THROW(fetch_quotes({"btc", "MISSING"}, yahoo), InvalidValueError);  // a 404 stops the run
}

TEST(QuoteSnapshot, QuotesFileRoundTripAndHoldingsList) {
  testing::TempDir dir;
  // AAPL sets no quote symbol and is written with its own symbol in that field; SAP's 100 at a
  // rate of 1.25 gives a usd_price of 125.
  write_quotes_json(dir / "quotes.json", {{"AAPL", Quote{"AAPL", 190.5, "USD", "json"}},
                                          {"SAP", Quote{"SAP", 100, "EUR", "yahoo", "SAP.DE", 1.25}}}, platform::system_env());
  const std::string text = testing::read_file(dir / "quotes.json");
  EXPECT_EQ(text.back(), '\n');
  Json written = parse_json_or_throw(text);
  EXPECT_EQ(written.at("AAPL").at("quote_symbol"), "AAPL");
  EXPECT_EQ(written.at("SAP").at("usd_price"), 125.0);

  // The price of msft is text and still loads as 400.5; the fields it omits come back as USD, json
  // and no quote symbol.
  testing::write_file(dir / "in.json", R"({"msft": {"price": "400.5"}, "sap": {"price": 100, "fx_to_usd": 1.25,
                                           "currency": "EUR", "quote_symbol": "SAP.DE"}})");
  StaticQuoteProvider loaded = StaticQuoteProvider::from_json(dir / "in.json", platform::system_env());
  Quote msft = loaded.get("msft");
  EXPECT_EQ(msft.price, 400.5);
  EXPECT_EQ(msft.currency, "USD");
  EXPECT_EQ(msft.source, "json");
  EXPECT_FALSE(msft.quote_symbol);
  EXPECT_EQ(fetch_quotes({"sap"}, loaded).at("SAP").usd_price(), 125.0);
  EXPECT_THROW(loaded.get("IBM"), InvalidValueError);
  testing::write_file(dir / "bad.json", R"({"X": {"currency": "USD"}})");
  EXPECT_THROW(StaticQuoteProvider::from_json(dir / "bad.json", platform::system_env()), InvalidValueError);

  // The quoted comma must not split the name, the blank row must add no symbol, and CRLF and LF
  // endings mix in one file.
  testing::write_file(dir / "holdings.csv", "name,symbol\r\n\"Apple, Inc.\",aapl\r\n\r\nMicrosoft,msft\nApple again,AAPL\n");
  EXPECT_EQ(symbols_from_holdings_csv(dir / "holdings.csv", platform::system_env()), (std::vector<std::string>{"AAPL", "MSFT", "AAPL"}));
  testing::write_file(dir / "none.csv", "name,ticker\nApple,AAPL\n");
  EXPECT_THROW(symbols_from_holdings_csv(dir / "none.csv", platform::system_env()), InvalidValueError);
}

}  // namespace
}  // namespace marrowkit::market
