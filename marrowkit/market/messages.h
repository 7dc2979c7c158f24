#pragma once
// Every sentence and fixed text of market data: the capabilities shown with
// each read, what the two switches send out, the refusals, and the texts of
// the decision signals' facts (their <...> parts are filled in by the
// signals).

#include <string_view>

namespace marrowkit::market {

// What the quote switch sends out (shown by the settings read view).
inline constexpr std::string_view MARKET_DATA_DISCLOSURE =
    "When market data is on, quillmarrow sends only the ticker symbols of your open positions to Yahoo Finance "
    "and fetches spot quotes only. It does not fetch option chains, option marks, IV, Greeks, or roll values. No "
    "position sizes, cost basis, journal entries, or any other data leave this Mac. Off by default; option values "
    "remain manual unless a future direct provider passes the release gate.";

// The capabilities of the quote path (see market_data_capabilities()).
inline constexpr std::string_view MARKET_DATA_CAPABILITIES_STATUS = "spot-only-plan-b";
inline constexpr std::string_view MARKET_DATA_CAPABILITIES_REASON =
    "Yahoo's live crumb/options path failed the 0.4.0 release smoke.";

// What the coin-price switch sends out.
inline constexpr std::string_view CRYPTO_MARKET_DATA_DISCLOSURE =
    "When crypto prices are on, quillmarrow sends only the CoinGecko ids of the coins you track (for example "
    "\"bitcoin\") to DefiLlama, and, for any coin DefiLlama does not answer, the trading-pair name (for example "
    "XBTUSD) to Kraken's public ticker. Quantities, cost, lots and every other record stay on this computer. Off "
    "by default, and separate from stock market data.";

// Refusal of a coin-price refresh while the crypto switch or the consent is off.
inline constexpr std::string_view CRYPTO_PRICES_OFF_MESSAGE =
    "Crypto prices are off. Turn on Crypto and crypto prices in Settings first.";

// Refusal of a quote refresh while the market_data switch is off (the
// sentence of a switched-off feature).
inline constexpr std::string_view MARKET_DATA_OFF_MESSAGE = "This feature is switched off in Settings → Features.";

// Refusals of the quote-snapshot utility ({symbol}, {key} filled in).
inline constexpr std::string_view NO_QUOTE_MESSAGE = "No quote for {symbol}.";
inline constexpr std::string_view QUOTE_FIELD_MISSING_MESSAGE = "The quote for {symbol} has no {key}.";
inline constexpr std::string_view QUOTE_FIELD_NOT_NUMBER_MESSAGE = "The {key} of {symbol} is not a number.";
inline constexpr std::string_view QUOTE_NOT_OBJECT_MESSAGE = "The quote for {symbol} is not an object.";
inline constexpr std::string_view QUOTES_FILE_NOT_OBJECT_MESSAGE = "The quotes file is not a JSON object.";
inline constexpr std::string_view CHART_WITHOUT_PRICE_MESSAGE = "The chart answer for {symbol} has no regularMarketPrice.";
inline constexpr std::string_view HOLDINGS_NOT_UTF8_MESSAGE = "The holdings file is not UTF-8 text.";
inline constexpr std::string_view HOLDINGS_WITHOUT_SYMBOL_MESSAGE = "The holdings file has no symbol column.";

// Facts of the decision signals.
inline constexpr std::string_view DELTA_THREAT_CODE = "delta_threat";
inline constexpr std::string_view GAMMA_WINDOW_CODE = "gamma_window";
inline constexpr std::string_view PROFIT_CAPTURE_CODE = "profit_capture";
inline constexpr std::string_view ITM_CODE = "itm";
inline constexpr std::string_view DELTA_THREAT_DETAIL = "Delta <delta> is at or above 0.50.";
inline constexpr std::string_view GAMMA_WINDOW_DETAIL = "<dte> days to expiry (21 or fewer).";
inline constexpr std::string_view PROFIT_CAPTURE_DETAIL =
    "<captured>% of the opening premium captured; option mid about $<mid>.";
inline constexpr std::string_view ITM_CALL_DETAIL = "In the money: spot <spot> is at or above the <strike> strike.";
inline constexpr std::string_view ITM_PUT_DETAIL = "In the money: spot <spot> is at or below the <strike> strike.";

}  // namespace marrowkit::market
