#pragma once
// Tax-year exports: what the ledgers hold, arranged as one CSV for one
// calendar year and one country. Germany and Czechia list the year's
// realised events (shares and coins lot by lot with their holding period,
// option premiums and results, closed journal trades); the Netherlands lists
// what was held at the start of 1 January, at cost. No tax is computed and
// no amount is converted.
//
// Reads the stores as the income summary does (each under its own locks,
// nothing held across the export) and writes nothing. The sample
// workspace's records never appear; coins only while the crypto switch is
// on. Money is rounded half to even, to the cent.
//
// A row whose amount cannot be read is left out and counted in
// `excluded_rows`; an unreadable amount never counts as zero.
//
//   Json exported = desk::build_tax_export({.country = "de", .year = 2026});
//   std::string csv = desk::render_tax_csv(exported);

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::desk {

inline constexpr std::array<std::string_view, 3> TAX_COUNTRIES = {"de", "nl", "cz"};
inline constexpr std::array<std::string_view, 21> TAX_COLUMNS = {
    "country",  "tax_year", "date",  "category",         "ticker",        "event",
    "quantity", "acquired_on", "held_days", "threshold", "held_over_threshold", "proceeds",
    "cost",     "fees",     "gain",  "premium_received", "option_result", "value_on_1_january",
    "currency", "form_hint", "event_id"};
// "Tax exports cover de, nl, cz."
std::string tax_country_message();

struct TaxOptions {
  std::string country;
  int year = 0;
  // Replace the stored data when given (copied, never changed).
  std::optional<JsonObject> wheels;
  std::optional<JsonObject> crypto;
  std::optional<JsonArray> trades;
};

// {country, year, currency, rows, excluded_rows}. InvalidValueError
// (tax_country_message) for another country.
// The settings, the journal, the crypto ledger, the sample's tickers and the
// wheel records are read through `env`.
Json build_tax_export(const TaxOptions& options, const platform::Env& env);
std::string render_tax_csv(const Json& exported);

}  // namespace marrowkit::desk
