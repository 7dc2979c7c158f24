/*
 * Reads the local stores into one book of position rows, and gives the readers that later take
 * numbers, names and values out of such rows. The builder gathers wheel positions, prices,
 * classifications and marks first, then emits each ticker's share row followed by its option legs,
 * with coins last. Quantities and prices travel as text or null and become decimals only in
 * book_number, so a missing price stays visible as null instead of turning into zero.
 * position_value relies on that null to report a row as unvalued.
 */
#include "marrowkit/portfolio/book.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "marrowkit/app/settings.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/text.h"
#include "marrowkit/crypto/ledger.h"
#include "marrowkit/market/coin_prices.h"
#include "marrowkit/market/quote_cache.h"
#include "marrowkit/portfolio/classifications.h"
#include "marrowkit/portfolio/figures.h"
#include "marrowkit/portfolio/reading.h"
#include "marrowkit/portfolio/leg_marks.h"
#include "marrowkit/wheel/marks.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::portfolio {

std::string finite_number_message(std::string_view field) {
  return std::string(field) + " requires a finite numeric value.";
}

// Zero, false and text made of spaces are not blank: only a missing member, null and "" are.
bool is_blank(const Json* value) {
  return value == nullptr || value->is_null() || (value->is_string() && value->get_string().empty());
}

// The default stands in for a blank value only, never for a bad one. With `absent` 100, "" gives
// 100 while "abc" is still refused.
Decimal book_number(const Json* value, std::string_view field, std::optional<Decimal> absent) {
  if (is_blank(value)) {
    if (absent) return *absent;
  } else {
    // Text beyond the range of a decimal (1e999999999) is refused here too,
    // rather than failing later in the arithmetic.
    Decimal out;
    const Decimal::ParseStatus status =
        value->is_string() ? Decimal::try_parse(std::string_view(value->get_string()), out)
                           : app::read_json_decimal(*value, out);
    if (status == Decimal::ParseStatus::ok) return out;
  }
  throw FinancialValidationError(std::string(field), finite_number_message(field));
}

Decimal position_number(const JsonObject& position, std::string_view key, std::optional<Decimal> absent) {
  return book_number(position.if_contains(key), key, std::move(absent));
}

namespace {

std::string value_text_or_empty(const Json* value) { return value_text(value).value_or(""); }

}  // namespace

std::string position_id(const JsonObject& position) { return value_text_or_empty(position.if_contains("id")); }
std::string position_ticker(const JsonObject& position) {
  return ascii_upper(value_text_or_empty(position.if_contains("ticker")));
}
// The kind is not checked here: whatever is not shares or crypto is worded as an option, and each
// blank part is left out. A row with only the ticker ACME reads "ACME option".
std::string position_description(const JsonObject& position) {
  const std::string ticker = position_ticker(position);
  const std::string kind = value_text_or_empty(position.if_contains("kind"));
  if (kind == KIND_SHARES) return ticker + " shares";
  if (kind == KIND_CRYPTO) return ticker + " coins";
  std::string text = ticker;
  if (const std::string strike = value_text_or_empty(position.if_contains("strike")); !strike.empty()) text += " " + strike;
  const std::string type = value_text_or_empty(position.if_contains("option_type"));
  text += type.empty() ? " option" : " " + type;
  if (const std::string expiry = value_text_or_empty(position.if_contains("expiry")); !expiry.empty())
    text += " expiring " + expiry;
  return text;
}
std::string position_sector(const JsonObject& position) {
  const std::string sector = value_text_or_empty(position.if_contains("sector"));
  return sector.empty() ? std::string(UNCLASSIFIED) : sector;
}

// Returns a view of the constant, not of the record's own text, so the result stays valid after
// the position is gone. The match is exact, including case.
std::string_view position_kind(const JsonObject& position) {
  const auto kind = find_string(position, "kind");
  if (kind == KIND_SHARES) return KIND_SHARES;
  if (kind == KIND_OPTION) return KIND_OPTION;
  if (kind == KIND_CRYPTO) return KIND_CRYPTO;
  throw FinancialValidationError("kind", std::string(KIND_ERROR));
}

// Only a blank side or exactly "short" gives -1. Any other value, "Short" included, counts as +1.
int option_direction(const JsonObject& position) {
  const Json* side = position.if_contains("position_side");
  return is_blank(side) || (side->is_string() && side->get_string() == "short") ? -1 : 1;
}

// Blank prices are tested before any number is read, so an unpriced row gives nothing even if its
// quantity is unusable. Once a price is present, a blank quantity or contract count throws, since
// neither has a default. A short leg of 3 contracts at 0.45 with no multiplier gives -1 × 3 × 100
// × 0.45 = -135.00.
std::optional<Decimal> position_value(const JsonObject& position) {
  const std::string_view kind = position_kind(position);
  if (kind == KIND_OPTION) {
    if (is_blank(position.if_contains("option_mark"))) return std::nullopt;
    const Decimal amount = Decimal(option_direction(position)) * position_number(position, "contracts") *
                           position_number(position, "multiplier", Decimal(100)) *
                           position_number(position, "option_mark");
    return money_rounded(amount);
  }
  if (is_blank(position.if_contains("unit_price"))) return std::nullopt;
  return money_rounded(position_number(position, "quantity") * position_number(position, "unit_price"));
}

// ------------------------------------------------------------------ building

namespace {

// Folds missing, null and empty text into null, so the rows need only one test for "no value".
Json text_json(const Json* value) {
  if (is_blank(value)) return nullptr;
  return Json(value_text_or_empty(value));
}

// A moment to order marks by: the timestamp, else the start of its day.
std::optional<SysTime> mark_moment(std::string_view marked_at) {
  if (auto moment = parse_timestamp(marked_at)) return moment;
  try {
    // The calendar day becomes its midnight in UTC, which lets a day-only mark be compared with
    // one that has a full timestamp. Text that is neither leaves the mark without a moment.
    return SysTime(std::chrono::sys_days(app::local_day(marked_at)));
  } catch (const InvalidValueError&) {
    return std::nullopt;
  }
}

// Json members let an absent value go into a row as null without conversion. A null price does not
// imply a null source or timestamp.
struct Spot {
  Json price = nullptr;
  Json source = nullptr;
  Json timestamp = nullptr;
};

Spot cached_spot(const JsonObject& spots, const std::string& ticker) {
  Spot spot;
  const Json* entry = spots.if_contains(ticker);
  if (entry == nullptr || !entry->is_object()) return spot;
  const JsonObject& value = entry->get_object();
  spot.price = text_json(value.if_contains("value"));
  spot.source = text_json(value.if_contains("provider"));
  spot.timestamp = text_json(value.if_contains("market_timestamp"));
  // The retrieval time stands in when the market gave no time of its own.
  if (spot.timestamp.is_null()) spot.timestamp = text_json(value.if_contains("retrieval_timestamp"));
  return spot;
}

// The newest mark (by marked_at; the first in store order on a tie) among
// the marks of the ticker's open legs.
const JsonObject* newest_open_leg_mark(const std::vector<const JsonObject*>& marks) {
  const JsonObject* best = nullptr;
  std::optional<SysTime> best_moment;
  for (const JsonObject* mark : marks) {
    const std::optional<SysTime> moment = mark_moment(find_string(*mark, "marked_at").value_or(""));
    // The strict comparison keeps the earlier entry on a tie. A mark without a readable moment is
    // chosen only if it comes first and no later one has a moment: given (none, 10:00, 10:00), the
    // second wins.
    if (best == nullptr || (moment && (!best_moment || *moment > *best_moment))) {
      best = mark;
      best_moment = moment;
    }
  }
  return best;
}

// The spot of each ticker as the quote cache holds it, graded now. This is
// the `spot` the cache-only market context answers; the context's decision
// signals are not needed here, so the cache is read directly.
JsonObject cached_spots(const std::vector<std::string>& tickers, const platform::Env& env) {
  JsonObject out;
  // With no names to ask for, the cache is not opened at all.
  if (tickers.empty()) return out;
  const JsonObject read = market::MarketDataCache(std::nullopt, env).read(tickers);
  for (const auto& item : object_or_empty(read, "tickers"))
    if (const Json* spot = object_or_empty(item.value()).if_contains("spot")) out[item.key()] = *spot;
  return out;
}

// The coin-price cache, only while coin prices are allowed.
JsonObject cached_coin_prices(const std::vector<std::string>& symbols, const platform::Env& env) {
  // The permission is checked before the cache is touched, so prices cached earlier are not used
  // once coin prices are disallowed.
  if (symbols.empty() || !market::crypto_prices_allowed(std::nullopt, env)) return JsonObject();
  return market::CryptoPriceCache(std::nullopt, env).read(symbols);
}

}  // namespace

BookSources default_book_sources(const platform::Env& env) {
  BookSources sources;
  // `env` is captured by value, so the sources do not depend on the caller's reference staying
  // alive.
  sources.spots = [env](const std::vector<std::string>& tickers) { return cached_spots(tickers, env); };
  sources.coin_prices = [env](const std::vector<std::string>& symbols) { return cached_coin_prices(symbols, env); };
  return sources;
}

Json build_current_book(std::optional<Date> as_of_date, const platform::Env& env) {
  return build_current_book(as_of_date, default_book_sources(env), env);
}

Json build_current_book(std::optional<Date> as_of_date, const BookSources& sources, const platform::Env& env) {
  // The day only labels the book; it does not select older records or prices.
  const Date day = as_of_date ? *as_of_date : app::local_today(*env.clock);

  // 1. The wheel positions, in plain ticker order.
  const auto status = wheel::all_positions_status(false, env);
  // These pointers lead into the records held by `status`, which must stay alive until the last
  // row is built. Entries that are not objects are passed over.
  std::vector<std::pair<std::string, const JsonObject*>> positions;
  for (const auto& item : *status)
    if (item.value().is_object()) positions.emplace_back(item.ticker, &item.value().get_object());
  std::sort(positions.begin(), positions.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> tickers;
  for (const auto& entry : positions) tickers.push_back(entry.first);

  // 2-5. Spots, classifications, marks, settings.
  const JsonObject spots = sources.spots ? sources.spots(tickers) : JsonObject();
  const Json classifications = read_classifications(env);
  // A reference into `classifications`, which therefore has to remain in scope through the loop.
  const JsonObject& classified = classifications.at("tickers").as_object();
  const Json marks_store = wheel::read_manual_marks(env);
  const LegMarks marks(marks_store);
  const JsonObject settings = app::load_settings(env);

  JsonArray book_positions;
  for (const auto& [ticker, position] : positions) {
    // Sector and asset class fall back separately, so an entry naming only one of them still uses
    // it.
    std::string sector(UNCLASSIFIED), asset_class(UNCLASSIFIED);
    if (const Json* entry = classified.if_contains(ticker); entry != nullptr && entry->is_object()) {
      if (auto s = find_string(entry->get_object(), "sector")) sector = std::string(*s);
      if (auto a = find_string(entry->get_object(), "asset_class")) asset_class = std::string(*a);
    }
    // The legs are paired with their marks before any row is written, because the share row comes
    // first yet may take its price from a leg's mark.
    std::vector<std::pair<const JsonObject*, const JsonObject*>> leg_marks;  // (leg, mark or null)
    std::vector<const JsonObject*> open_marks;
    for (const Json& leg : wheel::WheelRecordView(*position).open_options_or_empty()) {
      if (!leg.is_object()) continue;
      // A leg without an id is looked up under empty text. Legs without a mark stay in the list
      // and still get a row.
      const JsonObject* mark = marks.find(ticker, value_text_or_empty(leg.get_object().if_contains("id")));
      leg_marks.emplace_back(&leg.get_object(), mark);
      if (mark != nullptr) open_marks.push_back(mark);
    }

    Spot spot = cached_spot(spots, ticker);
    // The fallback depends on the missing price alone, however old a cached price is. Source and
    // timestamp are replaced along with it, so they describe the mark and not the cache entry.
    if (spot.price.is_null())
      if (const JsonObject* mark = newest_open_leg_mark(open_marks)) {
        spot.price = text_json(mark->if_contains("underlying_price"));
        spot.source = MANUAL_SOURCE;
        spot.timestamp = text_json(mark->if_contains("marked_at"));
      }

    const Json* shares = position->if_contains("shares");
    // Zero or a count not stored as a signed 64-bit integer gives no share row; the ticker's
    // option legs are still listed.
    if (shares != nullptr && shares->is_int64() && shares->get_int64() != 0) {
      JsonObject row;
      // The suffix sets the share row's id apart from the bare record id. Coin rows do the same
      // with ":crypto", and legs keep their own id.
      row["id"] = value_text_or_empty(position->if_contains("record_id")) + ":shares";
      row["kind"] = KIND_SHARES;
      row["ticker"] = ticker;
      row["quantity"] = std::to_string(shares->get_int64());
      row["unit_price"] = spot.price;
      row["sector"] = sector;
      row["asset_class"] = asset_class;
      row["price_source"] = spot.source;
      row["price_timestamp"] = spot.timestamp;
      book_positions.emplace_back(std::move(row));
    }
    for (const auto& [leg, mark] : leg_marks) {
      JsonObject row;
      row["id"] = value_text_or_empty(leg->if_contains("id"));
      row["kind"] = KIND_OPTION;
      row["ticker"] = ticker;
      row["option_type"] = text_json(leg->if_contains("type"));
      // Every open leg is written as short, which is what makes position_value return a negative
      // amount for it.
      row["position_side"] = "short";
      const Json* contracts = leg->if_contains("contracts");
      // position_value has no default for contracts, so a blank count is written as "0": a marked
      // leg is then valued at zero instead of being refused.
      row["contracts"] = is_blank(contracts) ? std::string("0") : value_text_or_empty(contracts);
      const Json* multiplier = leg->if_contains("multiplier");
      row["multiplier"] = is_blank(multiplier) ? std::string("100") : value_text_or_empty(multiplier);
      const Json* strike = leg->if_contains("strike");
      row["strike"] = is_blank(strike) ? std::string("0") : value_text_or_empty(strike);
      row["expiry"] = value_text_or_empty(leg->if_contains("expiry"));
      // The leg's own mark comes first, even when the cache holds a spot. If the mark names no
      // underlying price, the ticker's spot is used, which may itself come from another leg's
      // mark.
      row["underlying_price"] = mark != nullptr ? text_json(mark->if_contains("underlying_price")) : spot.price;
      if (mark != nullptr && row["underlying_price"].is_null()) row["underlying_price"] = spot.price;
      // Without a mark this stays null and the leg is unvalued; no price is borrowed from another
      // leg.
      row["option_mark"] = mark != nullptr ? text_json(mark->if_contains("option_mark")) : Json(nullptr);
      row["implied_volatility"] = mark != nullptr ? text_json(mark->if_contains("implied_volatility")) : Json(nullptr);
      row["sector"] = sector;
      // The sector follows the underlying's classification, but the asset class is fixed, so an
      // option is not counted in the class of its shares.
      row["asset_class"] = OPTION_ASSET_CLASS;
      row["mark_source"] = mark != nullptr ? Json(MANUAL_SOURCE) : Json(nullptr);
      row["mark_timestamp"] = mark != nullptr ? text_json(mark->if_contains("marked_at")) : Json(nullptr);
      book_positions.emplace_back(std::move(row));
    }
  }

  // Coins, only while the crypto switch is on.
  if (app::SettingsView(settings).feature_truthy("crypto")) {
    const Json holdings = crypto::status(env);
    std::vector<std::pair<std::string, const JsonObject*>> coins;
    // A status object with an "info" member is treated as having no holdings, so none of its
    // members become coins.
    if (holdings.is_object() && !holdings.get_object().contains("info"))
      for (const auto& item : holdings.get_object())
        if (item.value().is_object()) coins.emplace_back(std::string(item.key()), &item.value().get_object());
    std::sort(coins.begin(), coins.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> symbols;
    for (const auto& coin : coins) symbols.push_back(coin.first);
    // This switch and the permission for coin prices are separate: with the first on and the
    // second off, the default source returns nothing and the coins are listed unpriced.
    const JsonObject prices = sources.coin_prices ? sources.coin_prices(symbols) : JsonObject();
    for (const auto& [symbol, coin] : coins) {
      const Spot price = cached_spot(prices, symbol);
      JsonObject row;
      row["id"] = value_text_or_empty(coin->if_contains("record_id")) + ":crypto";
      row["kind"] = KIND_CRYPTO;
      row["ticker"] = symbol;
      // A blank quantity is written as "", which position_value refuses only when the coin has a
      // price.
      row["quantity"] = value_text_or_empty(coin->if_contains("quantity"));
      row["unit_price"] = price.price;
      // cached_spot can fill the provider and time of an entry that has no value, so both are
      // cleared here to avoid naming a source for a price that is not there.
      row["price_source"] = price.price.is_null() ? Json(nullptr) : price.source;
      row["price_timestamp"] = price.price.is_null() ? Json(nullptr) : price.timestamp;
      row["sector"] = CRYPTO_SECTOR;
      row["asset_class"] = KIND_CRYPTO;
      book_positions.emplace_back(std::move(row));
    }
  }

  JsonObject book;
  book["as_of_date"] = iso_date(day);
  book["positions"] = std::move(book_positions);
  return book;
}

}  // namespace marrowkit::portfolio
