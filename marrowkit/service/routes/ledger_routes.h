#pragma once
// The sentences of the trade-journal, crypto, calculator and market-data
// routes, and the seams their tests replace.
//
// The market-data and coin-price routes read the settings themselves (the
// consents beside the feature switches) and fetch through the market
// folder's providers. By default they read `app::load_settings()` and let
// the refresh operations build their own providers; a test installs a
// reader or a factory for the whole process and removes it with an empty one:
//
//   set_route_settings_reader([] { return JsonObject{...}; });
//   set_quote_provider_factory([&] { return std::make_unique<market::YahooDirectProvider>(...); });
//   ...
//   set_route_settings_reader({});

#include <functional>
#include <memory>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/market/coin_prices.h"
#include "marrowkit/market/values.h"

namespace marrowkit::service {

// Trade journal.
inline constexpr std::string_view WHEEL_DUPLICATE_MESSAGE =
    "This option matches a canonical wheel event. Do not enter it again in the standalone journal.";
inline constexpr std::string_view TRADE_ARCHIVE_CONFIRMATION_MESSAGE = "Confirm archival with the exact stable trade ID.";
inline constexpr std::string_view TRADE_ARCHIVE_REASON = "Archived after explicit stable-ID confirmation";

// Crypto. "{symbol}" is the normalised symbol.
inline constexpr std::string_view CRYPTO_ARCHIVE_CONFIRMATION_MESSAGE = "Confirm archiving by sending the symbol {symbol}.";

// Market data.
inline constexpr std::string_view MARKET_DATA_SETTING_OFF_MESSAGE =
    "Enable market data in Settings before refreshing quotes.";

// --- Seams ---------------------------------------------------------------------

using SettingsReader = std::function<JsonObject()>;
using QuoteProviderFactory = std::function<std::unique_ptr<market::DecisionMarketDataProvider>()>;
using CoinPriceProviderFactory = std::function<std::unique_ptr<market::CoinGeckoIdProvider>()>;

// The settings read of the market-data and crypto routes (not of the feature
// guards, which always read the settings file).
void set_route_settings_reader(SettingsReader reader);
// The stock-quote provider of one market-data refresh.
void set_quote_provider_factory(QuoteProviderFactory factory);
// The coin-price provider of one coin-price refresh.
void set_coin_price_provider_factory(CoinPriceProviderFactory factory);

// The settings as the routes read them now.
JsonObject route_settings();
// A provider from the factory in force; null when none is installed.
std::unique_ptr<market::DecisionMarketDataProvider> make_quote_provider();
std::unique_ptr<market::CoinGeckoIdProvider> make_coin_price_provider();

}  // namespace marrowkit::service
