/*
 * Asks a web quote service for spot prices and option chains and turns its JSON into stamped
 * values and rows. A spot price takes one chart request; chain calls go through options_request,
 * which fetches a cookie and crumb when either is lacking and keeps both for later calls.
 * option_snapshot picks one contract out of option_chain's rows. Helpers throw on a bad answer,
 * and the price and chain methods turn that into an absent value or an empty list. Tickers are
 * normalized outside the try blocks, so a refused ticker still reaches the caller.
 */
#include "marrowkit/market/quote_provider.h"

#include <algorithm>
#include <cmath>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/calc/option_math.h"
#include "marrowkit/core/text.h"
#include "marrowkit/market/service_answers.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::market {

namespace {

std::chrono::milliseconds as_timeout(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

// A quote answer that lacks a map it names, or holds a figure that is not a
// finite number, is refused by name.
struct NoObject {
  [[noreturn]] void operator()(std::string_view key, std::string_view) const {
    throw InvalidValueError(std::string("no object ") + std::string(key));
  }
};
struct NotANumber {
  [[noreturn]] void operator()(std::string_view key, std::string_view) const {
    throw InvalidValueError(std::string("not a number: ") + std::string(key));
  }
};
constexpr FieldReader<NoObject> answer_maps{};
constexpr FieldReader<NotANumber> contract_figures{};

// Walks answer[root].result[0] and throws when result is absent, not an array, empty, or led by
// something other than an object. The returned reference points into answer, which must stay alive
// meanwhile.
const JsonObject& first_result(const JsonObject& answer, std::string_view root) {
  const JsonObject& outer = answer_maps.object_field(answer, root);
  const Json* result = find_member(outer, "result");
  if (!result || !result->is_array() || result->as_array().empty() || !result->as_array().front().is_object())
    throw InvalidValueError("no result");
  return result->as_array().front().as_object();
}

// A bid or ask of 0 or less becomes no value, so a row never shows it as a price.
std::optional<double> above_zero(double figure) {
  if (figure > 0) return figure;
  return std::nullopt;
}

// The allowed gap is 1e-8 up to a strike of 10 and a billionth of the larger strike above that. 50
// and 50.000000001 differ by 1e-9 against an allowed 5e-8 and match; 50.01 does not.
bool strikes_match(double a, double b) {
  return std::fabs(a - b) <= std::max(1e-8, 1e-9 * std::max(std::fabs(a), std::fabs(b)));
}

}  // namespace

JsonObject fetch_chart_meta(HttpTransport& transport, const std::string& api_base, std::string_view symbol,
                            double timeout_seconds) {
  HttpResponse answer = transport.get(api_base + "/v8/finance/chart/" + percent_encode(symbol),
                                      {{"User-Agent", std::string(YAHOO_USER_AGENT)}}, as_timeout(timeout_seconds),
                                      true);
  JsonObject body = json_object_answer(answer);
  // The return copies meta out of body, which dies here, so no reference outlives the answer.
  return answer_maps.object_field(first_result(body, "chart"), "meta");
}

// Transport and clock are kept as plain pointers and must outlive the provider. A clock in the
// settings wins over the Env's.
YahooDirectProvider::YahooDirectProvider(Settings settings, const platform::Env& env)
    : transport_(env.transport),
      clock_(settings.clock ? settings.clock : env.clock),
      timeout_(settings.timeout),
      enable_option_chains_(settings.enable_option_chains),
      endpoints_(std::move(settings.endpoints)) {}

std::string YahooDirectProvider::now_text() const {
  return format_audit_timestamp(clock_->now());
}

HttpResponse YahooDirectProvider::fetch(const std::string& url, HttpHeaders extra) {
  HttpHeaders headers = {{"User-Agent", std::string(YAHOO_USER_AGENT)}};
  for (auto& header : extra) headers.push_back(std::move(header));
  return transport_->get(url, std::move(headers), as_timeout(timeout_), true);
}

// Only the price is essential: without a finite regularMarketPrice the quote is UNAVAILABLE, while
// an unreadable time or a blank currency just leaves that field empty.
MarketDataValue YahooDirectProvider::underlying_quote(std::string_view ticker) {
  const std::string symbol = normalize_ticker(ticker);
  try {
    JsonObject meta = fetch_chart_meta(*transport_, endpoints_.api_base, symbol, timeout_);
    const Json* price = find_member(meta, "regularMarketPrice");
    std::optional<double> number = price ? finite_number(*price) : std::nullopt;
    if (!number) throw InvalidValueError("no price");
    std::optional<std::string> market_time;
    if (const Json* time = find_member(meta, "regularMarketTime")) market_time = epoch_timestamp(*time);
    std::optional<std::string> currency;
    if (auto text = find_string(meta, "currency")) {
      std::string code = ascii_upper(trim(*text));
      if (!code.empty()) currency = std::move(code);
    }
    return provider_value(*number, YAHOO_PROVIDER_NAME, OK, now_text(), std::move(market_time), std::move(currency));
  } catch (const std::exception&) {
    return absent_value(YAHOO_PROVIDER_NAME, now_text(), UNAVAILABLE);
  }
}

// Gets the cookie first because the crumb request carries it, and stores the two only when both
// are in hand. A false return therefore never leaves a new cookie without its crumb.
bool YahooDirectProvider::bootstrap() {
  HttpResponse answer = fetch(endpoints_.cookie_url);
  std::string cookie;
  // The answer's status is not checked, only its cookies count. Cutting at the first semicolon
  // drops the attributes: "a=1; Path=/" and "b=2" join to "a=1; b=2". A header without an equals
  // sign is skipped.
  for (const std::string& header : answer.header_values("Set-Cookie")) {
    if (header.find('=') == std::string::npos) continue;
    const std::string part = header.substr(0, header.find(';'));
    if (part.empty()) continue;
    if (!cookie.empty()) cookie += "; ";
    cookie += part;
  }
  if (cookie.empty()) return false;
  HttpResponse crumb_answer = fetch(endpoints_.api_base + "/v1/test/getcrumb", {{"Cookie", cookie}});
  if (!crumb_answer.ok() || !is_valid_utf8(crumb_answer.body)) return false;
  std::string crumb = trim(crumb_answer.body);
  if (crumb.empty()) return false;
  cookie_ = std::move(cookie);
  crumb_ = std::move(crumb);
  return true;
}

// Sends one options query, repeated at most once after a 401 or 403. No value means the expiry did
// not parse or the bootstrap failed; other failures surface as exceptions for the callers to
// catch.
std::optional<JsonObject> YahooDirectProvider::options_request(const std::string& ticker,
                                                               std::optional<std::string> expiry) {
  std::vector<std::pair<std::string, std::string>> extra_query;
  if (expiry) {
    std::optional<Date> day = parse_iso_date(*expiry);
    if (!day) return std::nullopt;
    // The date goes out as Unix seconds at midnight UTC: 2026-11-20 becomes 1795132800.
    const auto seconds = std::chrono::sys_seconds{std::chrono::sys_days{*day}}.time_since_epoch().count();
    extra_query.emplace_back("date", std::to_string(seconds));
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!cookie_ || !crumb_) {
      if (!bootstrap()) return std::nullopt;
    }
    // Built inside the loop because the second round holds a fresh crumb; a query built once would
    // repeat the refused one.
    std::vector<std::pair<std::string, std::string>> query = {{"crumb", *crumb_}};
    query.insert(query.end(), extra_query.begin(), extra_query.end());
    HttpResponse answer = fetch(endpoints_.api_base + "/v7/finance/options/" + percent_encode(ticker) + "?" +
                                    form_encode(query),
                                {{"Cookie", *cookie_}});
    // A refused first try drops the kept pair, which forces the next round to bootstrap again. A
    // second refusal falls through to json_object_answer, so a lasting refusal costs two option
    // requests and no more.
    if (attempt == 0 && (answer.status == 401 || answer.status == 403)) {
      cookie_.reset();
      crumb_.reset();
      continue;
    }
    return json_object_answer(answer);
  }
  return std::nullopt;
}

std::vector<std::string> YahooDirectProvider::available_expiries(std::string_view ticker) {
  const std::string symbol = normalize_ticker(ticker);
  if (!enable_option_chains_) return {};
  try {
    std::optional<JsonObject> answer = options_request(symbol, std::nullopt);
    if (!answer) return {};
    const Json* dates = find_member(first_result(*answer, "optionChain"), "expirationDates");
    if (!dates || !dates->is_array()) return {};
    std::vector<std::pair<double, std::string>> found;
    // Entries that epoch_timestamp cannot read are dropped without losing the rest. The number
    // beside each text makes the sort run in time order.
    for (const Json& date : dates->as_array()) {
      if (auto text = epoch_timestamp(date)) found.emplace_back(*finite_number(date), std::move(*text));
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& entry : found) out.push_back(std::move(entry.second));
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

// All or nothing: one contract that is not an object, lacks a finite strike or holds a bad figure
// empties the whole chain, so no partial list passes for a full one. A missing calls or puts list
// is merely skipped.
std::vector<OptionChainRow> YahooDirectProvider::option_chain(std::string_view ticker, std::string_view expiry) {
  const std::string symbol = normalize_ticker(ticker);
  if (!enable_option_chains_) return {};
  try {
    std::optional<JsonObject> answer = options_request(symbol, std::string(expiry));
    if (!answer) return {};
    const JsonObject& result = first_result(*answer, "optionChain");
    const Json* options = find_member(result, "options");
    if (!options || !options->is_array() || options->as_array().empty()) return {};
    std::optional<std::string> market_time;
    if (const Json* quote = find_member(result, "quote"); quote && quote->is_object()) {
      if (const Json* time = find_member(quote->as_object(), "regularMarketTime")) market_time = epoch_timestamp(*time);
    }
    const Json& first = options->as_array().front();
    if (!first.is_object()) return {};
    std::vector<OptionChainRow> rows;
    for (auto [key, type] : {std::pair{"calls", "call"}, std::pair{"puts", "put"}}) {
      const Json* contracts = find_member(first.as_object(), key);
      if (!contracts) continue;
      if (!contracts->is_array()) return {};
      for (const Json& item : contracts->as_array()) {
        if (!item.is_object()) return {};
        const JsonObject& contract = item.as_object();
        const Json* strike = find_member(contract, "strike");
        std::optional<double> strike_number = strike ? finite_number(*strike) : std::nullopt;
        if (!strike_number) return {};
        const double bid = contract_figures.finite_number_field(contract, "bid");
        const double ask = contract_figures.finite_number_field(contract, "ask");
        const double last = contract_figures.finite_number_field(contract, "lastPrice");
        const double mid = calc::mid_price(bid, ask, last);
        OptionChainRow row;
        row.ticker = symbol;
        row.option_type = type;
        row.strike = *strike_number;
        row.expiry = std::string(expiry);
        row.bid = above_zero(bid);
        row.ask = above_zero(ask);
        // mid_price answers NaN when it has nothing to price by, and that must become no mark. Bid
        // 1.0 with ask 1.2 gives 1.1; bid 0 with last price 0.9 gives 0.9.
        row.mark = std::isnan(mid) ? std::nullopt : std::optional<double>(mid);
        if (const Json* iv = find_member(contract, "impliedVolatility")) row.implied_volatility = finite_number(*iv);
        row.market_timestamp = market_time;
        rows.push_back(std::move(row));
      }
    }
    return rows;
  } catch (const std::exception&) {
    return {};
  }
}

// Takes the first row of the wanted type whose strike matches. Rows carry lower-case types, hence
// the lowering of PUT; the result keeps the asked strike, not the listed one.
OptionMarketSnapshot YahooDirectProvider::option_snapshot(std::string_view ticker, std::string_view option_type,
                                                          double strike, std::string_view expiry) {
  const std::string symbol = normalize_ticker(ticker);
  const std::string type = ascii_lower(option_type);
  for (const OptionChainRow& row : option_chain(symbol, expiry)) {
    if (row.option_type != type || !strikes_match(row.strike, strike)) continue;
    const std::string stamp = now_text();
    auto figure = [&](const std::optional<double>& value) {
      // A matched row without a bid gives a null value with state OK, unlike the missing state
      // returned when no row matches.
      return provider_value(value ? Json(*value) : Json(nullptr), YAHOO_PROVIDER_NAME, OK, stamp,
                            row.market_timestamp);
    };
    return OptionMarketSnapshot{symbol, type, strike, std::string(expiry), figure(row.bid), figure(row.ask),
                                figure(row.mark), figure(row.implied_volatility)};
  }
  MarketDataValue missing = absent_value(YAHOO_PROVIDER_NAME, now_text());
  return OptionMarketSnapshot{symbol, type, strike, std::string(expiry), missing, missing, missing, missing};
}

// The normalized ticker is dropped; the call is there so that a bad ticker is refused here too.
MarketDataValue YahooDirectProvider::earnings_date(std::string_view ticker) {
  (void)normalize_ticker(ticker);
  return absent_value(YAHOO_PROVIDER_NAME, now_text());
}

MarketDataValue YahooDirectProvider::ex_dividend_date(std::string_view ticker) {
  (void)normalize_ticker(ticker);
  return absent_value(YAHOO_PROVIDER_NAME, now_text());
}

}  // namespace marrowkit::market
