/*
 * Supplies quotes from a JSON file or from the chart service, saves them, and reads symbols from a
 * holdings CSV. Both sources answer through get, so fetch_quotes works with either, and
 * write_quotes_json stores a shape that from_json reads back. Symbols are upper-cased when stored
 * and when looked up, so lookups ignore ASCII case. Bad input and failed requests throw here
 * instead of becoming empty values.
 */
#include "marrowkit/market/quote_snapshot.h"

#include <algorithm>

#include "marrowkit/core/csv.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/float_round.h"
#include "marrowkit/core/text.h"
#include "marrowkit/market/messages.h"
#include "marrowkit/market/values.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; }

namespace marrowkit::market {

namespace {

std::string fill(std::string_view sentence, std::string_view symbol, std::string_view key = "") {
  return replace_placeholder(replace_placeholder(sentence, "{symbol}", symbol), "{key}", key);
}

// The fallback stands in only for an absent member. One that is present but does not read as a
// finite number throws even where a fallback exists, so a mistyped rate is not taken for 1.0.
double number_member(const JsonObject& entry, std::string_view key, std::optional<double> fallback,
                     std::string_view symbol) {
  const Json* member = find_member(entry, key);
  if (!member) {
    if (fallback) return *fallback;
    throw InvalidValueError(fill(QUOTE_FIELD_MISSING_MESSAGE, symbol, key));
  }
  if (auto number = finite_number_or_text(member)) return *number;
  throw InvalidValueError(fill(QUOTE_FIELD_NOT_NUMBER_MESSAGE, symbol, key));
}

}  // namespace

// Keys that differ only in case fall together and the later in map order wins: of AAPL and aapl,
// the aapl quote is kept, as capitals sort first.
StaticQuoteProvider::StaticQuoteProvider(std::map<std::string, Quote> quotes) {
  for (auto& [symbol, quote] : quotes) quotes_.insert_or_assign(ascii_upper(symbol), std::move(quote));
}

// One bad entry refuses the whole file. Price is required, while an absent rate reads as 1.0.
StaticQuoteProvider StaticQuoteProvider::from_json(const std::filesystem::path& path, const platform::Env& env) {
  Json document = parse_json_or_throw(env.fs->read_file(path));
  if (!document.is_object()) throw InvalidValueError(std::string(QUOTES_FILE_NOT_OBJECT_MESSAGE));
  std::map<std::string, Quote> quotes;
  for (const auto& member : document.as_object()) {
    const std::string symbol = ascii_upper(member.key());
    if (!member.value().is_object()) throw InvalidValueError(fill(QUOTE_NOT_OBJECT_MESSAGE, symbol));
    const JsonObject& entry = member.value().as_object();
    Quote quote;
    quote.symbol = symbol;
    quote.price = number_member(entry, "price", std::nullopt, symbol);
    quote.currency = text_or(entry, "currency", "USD");
    quote.source = text_or(entry, "source", "json");
    if (auto text = find_string(entry, "quote_symbol")) quote.quote_symbol = std::string(*text);
    quote.fx_to_usd = number_member(entry, "fx_to_usd", 1.0, symbol);
    quotes.insert_or_assign(symbol, std::move(quote));
  }
  return StaticQuoteProvider(std::move(quotes));
}

Quote StaticQuoteProvider::get(std::string_view symbol) {
  auto found = quotes_.find(ascii_upper(symbol));
  if (found == quotes_.end()) throw InvalidValueError(fill(NO_QUOTE_MESSAGE, ascii_upper(symbol)));
  return found->second;
}

YahooQuoteProvider::YahooQuoteProvider(Settings settings, const platform::Env& env)
    : settings_(std::move(settings)), transport_(env.transport) {}

// Upper-cases before comparing, so btc also becomes BTC-USD; symbols outside the two special cases
// change only in case.
std::string quote_service_symbol(std::string_view symbol) {
  std::string upper = ascii_upper(symbol);
  if (upper == "BTC") return "BTC-USD";
  if (upper == "SEC0") return "SEC0.DE";
  return upper;
}

// Pass null for currency when only the number matters, as the exchange rate request does. An
// answer that names no currency counts as USD.
double YahooQuoteProvider::chart_price(const std::string& symbol, std::string* currency) {
  JsonObject meta = fetch_chart_meta(*transport_, settings_.api_base, symbol, settings_.timeout);
  const Json* price = find_member(meta, "regularMarketPrice");
  std::optional<double> number = price ? finite_number(*price) : std::nullopt;
  if (!number) throw InvalidValueError(fill(CHART_WITHOUT_PRICE_MESSAGE, symbol));
  if (currency) *currency = std::string(find_string(meta, "currency").value_or("USD"));
  return *number;
}

// A quote outside USD takes a second chart request for the rate: EUR asks for EURUSD=X. If that
// fails, the exception ends the call, so no price leaves without its rate.
Quote YahooQuoteProvider::get(std::string_view symbol) {
  const std::string asked = quote_service_symbol(symbol);
  std::string currency;
  const double price = chart_price(asked, &currency);
  double fx = 1.0;
  if (currency != "USD") fx = chart_price(ascii_upper(currency) + "USD=X", nullptr);
  return Quote{ascii_upper(symbol), price, currency, "yahoo", asked, fx};
}

// A symbol listed twice is asked for twice and the later quote wins. One failure ends the batch
// with no partial map.
std::map<std::string, Quote> fetch_quotes(const std::vector<std::string>& symbols, QuoteProvider& source) {
  std::map<std::string, Quote> quotes;
  for (const auto& symbol : symbols) quotes.insert_or_assign(ascii_upper(symbol), source.get(symbol));
  return quotes;
}

void write_quotes_json(const std::filesystem::path& path, const std::map<std::string, Quote>& quotes,
                       const platform::Env& env) {
  JsonObject document;
  for (const auto& [symbol, quote] : quotes) {
    JsonObject entry;
    entry["price"] = quote.price;
    entry["currency"] = quote.currency;
    entry["source"] = quote.source;
    entry["quote_symbol"] = quote.quote_symbol.value_or(symbol);
    entry["fx_to_usd"] = quote.fx_to_usd;
    // A derived figure that from_json does not read back, so editing it in the file has no effect
    // there.
    entry["usd_price"] = quote.usd_price();
    document[symbol] = std::move(entry);
  }
  atomic_write_json(path, document, env);
}

std::vector<std::string> symbols_from_holdings_csv(const std::filesystem::path& path, const platform::Env& env) {
  const std::string text = env.fs->read_file(path);
  if (!is_valid_utf8(text)) throw InvalidValueError(std::string(HOLDINGS_NOT_UTF8_MESSAGE));
  // Blank lines hold no row; the header is the first line that is not blank.
  std::optional<std::size_t> index;
  bool header = false;
  std::vector<std::string> symbols;
  for_each_csv_record(text, ',', [&](CsvRecord& record) {
    const auto& cells = record.cells;
    if (cells.empty() || (cells.size() == 1 && cells[0].empty())) return true;
    if (!header) {
      header = true;
      auto column = std::find(cells.begin(), cells.end(), "symbol");
      if (column == cells.end()) return false;
      index = static_cast<std::size_t>(column - cells.begin());
      return true;
    }
    // A row too short for the symbol column adds an empty string, keeping one entry per data row:
    // under the header qty,symbol the rows "5" and "5,aapl" give "" and AAPL.
    symbols.push_back(*index < cells.size() ? ascii_upper(cells[*index]) : std::string());
    return true;
  });
  // The index is still empty both for a file with no header line and for a header without an
  // exact, lower-case symbol cell.
  if (!index) throw InvalidValueError(std::string(HOLDINGS_WITHOUT_SYMBOL_MESSAGE));
  return symbols;
}

}  // namespace marrowkit::market
