#pragma once
// The sentences of the trade-journal, crypto, calculator and market-data
// routes.
//
// The market-data and coin-price routes read the settings themselves (the
// consents beside the feature switches) and fetch through the market
// folder's providers, both as the service's Wiring gives them (wiring.h:
// settings_reader, quote_provider_factory, coin_price_provider_factory); a
// test sets those members on the wiring it hands to api_routers:
//
//   wiring->settings_reader = [] { return JsonObject{...}; };
//   wiring->quote_provider_factory = [&] { return std::make_unique<market::YahooDirectProvider>(...); };

#include <string_view>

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

}  // namespace marrowkit::service
