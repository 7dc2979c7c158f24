/*
 * Builds, stores and looks up market figures that carry their provenance. provider_value derives
 * freshness from the failure state; absent_value goes through it with a null figure, and the
 * in-memory provider answers with absent_value when a lookup misses. to_json and from_json of
 * MarketDataValue mirror each other key for key. The provider normalises its table keys once in
 * the constructor and the asked key at each lookup, so both sides must keep using the same
 * normalising calls.
 */
#include "marrowkit/market/values.h"

#include <cmath>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::market {

namespace {

// Writes null instead of dropping the key, so a stored form has the same keys whether or not the
// text is known.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Json MarketDataValue::to_json() const {
  JsonObject object;
  object["value"] = value;
  object["provider"] = provider;
  object["retrieval_timestamp"] = retrieval_timestamp;
  object["market_timestamp"] = optional_text(market_timestamp);
  object["staleness_status"] = staleness_status;
  object["failure_state"] = failure_state;
  object["currency"] = optional_text(currency);
  return object;
}

MarketDataValue MarketDataValue::from_json(const Json& stored) {
  MarketDataValue out;
  // Anything but an object, null included, gives the default value, so the shape of a stored item
  // does not raise an error here.
  if (!stored.is_object()) return out;
  const JsonObject& object = stored.as_object();
  // The figure keeps whatever JSON type it was stored with; number() decides later whether it is
  // numeric.
  if (const Json* value = object.if_contains("value")) out.value = *value;
  out.provider = text_or_nothing(object, "provider").value_or("");
  out.retrieval_timestamp = text_or_nothing(object, "retrieval_timestamp").value_or("");
  out.market_timestamp = text_or_nothing(object, "market_timestamp");
  out.staleness_status = text_or_nothing(object, "staleness_status").value_or(std::string(UNKNOWN));
  out.failure_state = text_or_nothing(object, "failure_state").value_or(std::string(OK));
  out.currency = text_or_nothing(object, "currency");
  return out;
}

std::optional<double> MarketDataValue::number() const { return finite_number(value); }

MarketDataValue provider_value(Json value, std::string_view provider, std::string_view failure_state,
                               std::string retrieval_timestamp, std::optional<std::string> market_timestamp,
                               std::optional<std::string> currency) {
  MarketDataValue out;
  out.value = std::move(value);
  out.provider = std::string(provider);
  out.retrieval_timestamp = std::move(retrieval_timestamp);
  out.market_timestamp = std::move(market_timestamp);
  out.failure_state = std::string(failure_state);
  // Freshness follows from the state alone and STALE is not produced here, so marking a figure
  // stale takes a later write to staleness_status.
  out.staleness_status = std::string(failure_state == OK ? FRESH : UNKNOWN);
  out.currency = std::move(currency);
  return out;
}

MarketDataValue absent_value(std::string_view provider, std::string retrieval_timestamp,
                             std::string_view failure_state) {
  return provider_value(nullptr, provider, failure_state, std::move(retrieval_timestamp));
}

// Tests presence, not type, so a null value still passes. market_timestamp and currency are not
// asked for, and an object without them counts too.
bool is_value_leaf(const Json& item) {
  if (!item.is_object()) return false;
  const JsonObject& object = item.as_object();
  for (std::string_view key : {"value", "provider", "failure_state", "staleness_status", "retrieval_timestamp"}) {
    if (!object.contains(key)) return false;
  }
  return true;
}

std::optional<std::string> epoch_timestamp(const Json& seconds) {
  std::optional<double> number = finite_number(seconds);
  // 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999Z.
  if (!number || *number < -62135596800.0 || *number >= 253402300800.0) return std::nullopt;
  // Rounds to whole microseconds: 1.5 seconds becomes 1500000. The range test above keeps the
  // product near 2.5e17 at most, inside the int64 limit of about 9.2e18.
  const auto micros = static_cast<std::int64_t>(std::llround(*number * 1e6));
  return format_audit_timestamp(SysTime{std::chrono::microseconds{micros}});
}

Json OptionMarketSnapshot::to_json() const {
  JsonObject object;
  object["ticker"] = ticker;
  object["option_type"] = option_type;
  object["strike"] = strike;
  object["expiry"] = expiry;
  object["bid"] = bid.to_json();
  object["ask"] = ask.to_json();
  object["mark"] = mark.to_json();
  object["implied_volatility"] = implied_volatility ? implied_volatility->to_json() : Json(nullptr);
  return object;
}

// Prices are written as plain numbers or null, unlike OptionMarketSnapshot, which nests a
// seven-key object for each.
Json OptionChainRow::to_json() const {
  auto number = [](const std::optional<double>& figure) { return figure ? Json(*figure) : Json(nullptr); };
  JsonObject object;
  object["ticker"] = ticker;
  object["option_type"] = option_type;
  object["strike"] = strike;
  object["expiry"] = expiry;
  object["bid"] = number(bid);
  object["ask"] = number(ask);
  object["mark"] = number(mark);
  object["implied_volatility"] = number(implied_volatility);
  object["market_timestamp"] = optional_text(market_timestamp);
  return object;
}

// ("aapl", "PUT", 50, "2026-01-16") becomes {"AAPL", "put", 50.0, "2026-01-16"}. The strike must
// not be NaN, since OptionKey orders on it and NaN has no order.
OptionKey option_key(std::string_view ticker, std::string_view option_type, double strike, std::string_view expiry) {
  // 0.0 and -0.0 are one key too.
  return OptionKey{ascii_upper(ticker), ascii_lower(option_type), strike == 0.0 ? 0.0 : strike,
                   std::string(expiry)};
}

// Rebuilds the four tables under normalised keys, moving the values out of its own copy of data.
// The clock is kept as a pointer, so it must outlive the provider.
ManualDecisionMarketDataProvider::ManualDecisionMarketDataProvider(const platform::Clock& clock,
                                                                   InMemoryMarketData data,
                                                                   std::string provider_name)
    : provider_name_(std::move(provider_name)), clock_(&clock) {
  auto by_ticker = [](std::map<std::string, MarketDataValue>& into, std::map<std::string, MarketDataValue>& from) {
    // When two keys differ only in case the later one wins: the map visits "AAPL" before "aapl",
    // so the value under "aapl" stays.
    for (auto& [ticker, value] : from) into.insert_or_assign(ascii_upper(ticker), std::move(value));
  };
  by_ticker(data_.underlying, data.underlying);
  by_ticker(data_.earnings, data.earnings);
  by_ticker(data_.dividends, data.dividends);
  for (auto& [key, snapshot] : data.options) {
    // Only the key is normalised; the snapshot keeps the ticker and type text it came with.
    data_.options.insert_or_assign(option_key(key.ticker, key.option_type, key.strike, key.expiry),
                                   std::move(snapshot));
  }
}

MarketDataValue ManualDecisionMarketDataProvider::lookup(const std::map<std::string, MarketDataValue>& table,
                                                         std::string_view ticker) const {
  // A hit returns a copy with the provider and retrieval time it was stored with; this provider's
  // name and clock are used on a miss.
  auto found = table.find(ascii_upper(ticker));
  if (found != table.end()) return found->second;
  return absent_value(provider_name_, format_audit_timestamp(clock_->now()));
}

MarketDataValue ManualDecisionMarketDataProvider::underlying_quote(std::string_view ticker) {
  return lookup(data_.underlying, ticker);
}

OptionMarketSnapshot ManualDecisionMarketDataProvider::option_snapshot(std::string_view ticker,
                                                                       std::string_view option_type, double strike,
                                                                       std::string_view expiry) {
  OptionKey key = option_key(ticker, option_type, strike, expiry);
  auto found = data_.options.find(key);
  if (found != data_.options.end()) return found->second;
  MarketDataValue missing = absent_value(provider_name_, format_audit_timestamp(clock_->now()));
  // A miss echoes the normalised key, so "msft" and "CALL" come back as MSFT and call. The three
  // prices share one retrieval time, and implied volatility stays empty.
  return OptionMarketSnapshot{key.ticker, key.option_type, key.strike, key.expiry, missing, missing, missing,
                              std::nullopt};
}

MarketDataValue ManualDecisionMarketDataProvider::earnings_date(std::string_view ticker) {
  return lookup(data_.earnings, ticker);
}

MarketDataValue ManualDecisionMarketDataProvider::ex_dividend_date(std::string_view ticker) {
  return lookup(data_.dividends, ticker);
}

}  // namespace marrowkit::market
