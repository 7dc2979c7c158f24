#pragma once
// The portfolio book and its exposure snapshot.
//
// `PortfolioBook` is one plain record: {as_of_date, positions}, each position
// a share holding ("shares"), a short option leg ("option") or a coin holding
// ("crypto") carrying what is needed to value it. `build_current_book`
// assembles it from the local stores, reading only; `build_exposure_snapshot`
// turns any book into an `ExposureSnapshot` (gross and net exposure, slices
// by underlying, sector and asset class, concentration, the strike
// obligation of short puts and the shares covered by short calls, and one row
// per position saying whether it could be valued). Neither changes its
// input, persists anything or recommends anything; option values come only
// from explicit marks.
//
// Prices (`BookSources`, one call each):
//   shares  the ticker's cached spot (the quote cache, market/quote_cache.h:
//           the `spot` of the cache-only market context), whatever its
//           freshness; when it holds no value, the underlying
//           price of the ticker's newest manual mark (by `marked_at`) among
//           marks of legs that are still open; else none;
//   options the leg's own manual mark (wheel/marks.h), never a model;
//   coins   while coin prices are allowed (market/coin_prices.h
//           `crypto_prices_allowed`), the coin-price cache; otherwise none,
//           and the coin row is unvalued.
//
// What the builder reads, in this order: the all-positions wheel status
// (wheel/status.h: one reading of the records inside a status pass), the
// cached spots, the classifications (classifications.h), the manual marks,
// the settings, and, only while the crypto switch is on, the status of every
// coin holding (crypto/ledger.h). Each read takes its own store's lock for
// its length; there is no common lock. A classifications or marks store that
// cannot be read refuses the build with that store's refusal.
//
// Figures in a snapshot are fixed-place text (figures.h): money 2 places,
// weights and covered quantities 6.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::portfolio {

inline constexpr int EXPOSURE_SCHEMA_VERSION = 1;
inline constexpr std::string_view KIND_SHARES = "shares";
inline constexpr std::string_view KIND_OPTION = "option";
inline constexpr std::string_view KIND_CRYPTO = "crypto";
inline constexpr std::string_view KIND_ERROR = "Portfolio positions must be shares, option or crypto records.";
inline constexpr std::string_view CRYPTO_SECTOR = "Crypto";
inline constexpr std::string_view OPTION_ASSET_CLASS = "option";
inline constexpr std::string_view MANUAL_SOURCE = "manual";

inline constexpr std::string_view GROSS_EXPOSURE_DEFINITION =
    "Sum of absolute valued position rows; obligations and covered-share context are not double counted.";
inline constexpr std::string_view ASSIGNMENT_OBLIGATION_DEFINITION =
    "Short put strike times contract quantity and multiplier; not a margin estimate.";
inline constexpr std::string_view COVERED_SHARE_EXPOSURE_DEFINITION =
    "Shares covered by short calls times the explicit underlying mark.";
inline constexpr std::string_view BY_ASSET_CLASS_DEFINITION =
    "Gross and net exposure per asset class; crypto holdings are always their own class and are "
    "valued at quantity times spot, never estimated.";

// "<field> requires a finite numeric value."
std::string finite_number_message(std::string_view field);

// book_number: an absent or empty value takes `absent` when given; a still absent
// value, true/false, or anything whose text is not a finite decimal is
// refused under `field`.
Decimal book_number(const Json* value, std::string_view field, std::optional<Decimal> absent = std::nullopt);
// The member `key` of a position, read as above under the field `key`.
Decimal position_number(const JsonObject& position, std::string_view key,
                        std::optional<Decimal> absent = std::nullopt);
// Whether a member is absent, null or empty text.
bool is_blank(const Json* value);

// position_value: shares and coins quantity × unit price, options
// direction × contracts × multiplier (100) × mark (a short option is
// negative), rounded half up to cents; nothing when the price or mark is
// missing. Another kind is refused (field `kind`, KIND_ERROR).
std::optional<Decimal> position_value(const JsonObject& position);
// −1 for a short (or sideless) option, +1 otherwise.
int option_direction(const JsonObject& position);
// The position's kind, refused when it is not one of the three.
std::string_view position_kind(const JsonObject& position);
// The position's id as text ("" when absent), its upper-cased ticker, its
// sector ("Unclassified" when none).
std::string position_id(const JsonObject& position);
std::string position_ticker(const JsonObject& position);
std::string position_sector(const JsonObject& position);
// The position as its owner names it: "ACME 50 put expiring 2026-09-18",
// "ACME shares", "BTC coins" (a record id means nothing to the user).
std::string position_description(const JsonObject& position);

// Where the book takes its prices (see the header). Each answers for the
// names asked: name → a market value object {value, provider,
// market_timestamp, retrieval_timestamp, ...}; a name it has nothing for is
// left out.
struct BookSources {
  std::function<JsonObject(const std::vector<std::string>& tickers)> spots;
  std::function<JsonObject(const std::vector<std::string>& symbols)> coin_prices;
};
// The program's sources: the quote cache's spots, and the coin-price cache
// while coin prices are allowed, both read and graded through `env`.
BookSources default_book_sources(const platform::Env& env);

// `as_of_date`: the local today of `env`'s clock when absent. The caches,
// the classifications, the settings, the coin holdings, the wheel status and
// the manual marks are read through `env`.
Json build_current_book(std::optional<platform::Date> as_of_date,
                        const platform::Env& env);
Json build_current_book(std::optional<platform::Date> as_of_date, const BookSources& sources,
                        const platform::Env& env);

Json build_exposure_snapshot(const Json& book);

}  // namespace marrowkit::portfolio
