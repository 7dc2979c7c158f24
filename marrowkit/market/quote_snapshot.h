#pragma once
// The standalone quote-snapshot utility: last prices of a holdings list,
// with the US-dollar rate of each quote's currency, written to a quotes
// file. Nothing else in the program calls it; it reaches the quote service
// only when asked (YahooQuoteProvider).
//
// File it writes: the quotes file named by the caller, through the atomic
// writer (UTF-8, 2-space indent, sorted keys, final newline):
//   {SYMBOL: {price, currency, source, quote_symbol, fx_to_usd, usd_price}}
// Takes no lock (the caller owns the file). The files are read and written
// through the Env each function is handed. Every failure reaches the
// caller: an unknown symbol, a network error or error status, an answer
// without a price, a quotes entry without `price`, a holdings file without a
// `symbol` column.
//
//   auto quotes = fetch_quotes(symbols_from_holdings_csv("holdings.csv"));
//   write_quotes_json("quotes.json", quotes);

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/market/quote_provider.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::market {

inline constexpr double QUOTE_SNAPSHOT_TIMEOUT = 20.0;

struct Quote {
  std::string symbol;
  double price = 0.0;
  std::string currency;
  std::string source = "json";  // "yahoo" for a fetched quote
  std::optional<std::string> quote_symbol = std::nullopt;
  double fx_to_usd = 1.0;

  double usd_price() const { return price * fx_to_usd; }
};

class QuoteProvider {
 public:
  virtual ~QuoteProvider() = default;
  virtual Quote get(std::string_view symbol) = 0;
};

class StaticQuoteProvider : public QuoteProvider {
 public:
  explicit StaticQuoteProvider(std::map<std::string, Quote> quotes);
  // Reads a quotes file: {SYMBOL: {price, currency?, source?, quote_symbol?, fx_to_usd?}}.
  static StaticQuoteProvider from_json(const std::filesystem::path& path, const platform::Env& env);
  // InvalidValueError for a symbol it does not hold.
  Quote get(std::string_view symbol) override;

 private:
  std::map<std::string, Quote> quotes_;
};

class YahooQuoteProvider : public QuoteProvider {
 public:
  struct Settings {
    std::string api_base = std::string(YAHOO_API_BASE);
    double timeout = QUOTE_SNAPSHOT_TIMEOUT;
  };
  // Sends through the Env's transport.
  YahooQuoteProvider(Settings settings, const platform::Env& env);
  Quote get(std::string_view symbol) override;

 private:
  double chart_price(const std::string& symbol, std::string* currency);
  Settings settings_;
  platform::HttpTransport* transport_;
};

// The symbol asked of the quote service: upper-cased; BTC → BTC-USD, SEC0 → SEC0.DE.
std::string quote_service_symbol(std::string_view symbol);

// Upper-cased symbol → quote, one get per symbol in order; the first
// failure reaches the caller.
std::map<std::string, Quote> fetch_quotes(const std::vector<std::string>& symbols, QuoteProvider& provider);

void write_quotes_json(const std::filesystem::path& path, const std::map<std::string, Quote>& quotes,
                       const platform::Env& env);

// The `symbol` column of every row (header row first), upper-cased, in file
// order, repeats kept.
std::vector<std::string> symbols_from_holdings_csv(const std::filesystem::path& path, const platform::Env& env);

}  // namespace marrowkit::market
