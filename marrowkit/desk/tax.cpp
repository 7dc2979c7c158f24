/*
 * Turns wheel events, journal trades and coin events into uniform rows of text for one country and
 * year, and writes such rows as CSV. build_tax_export loads or accepts the records, then either
 * sums holdings at 1 January (nl) or gathers the year's disposals from three collectors and sorts
 * them. The collectors pass their values through Builder::row, which adds the hint and holding
 * period columns. They share one row list and one counter of entries whose amounts could not be
 * used, so a bad record lowers completeness without stopping the export.
 */
#include "marrowkit/desk/tax.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "marrowkit/app/settings.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/csv.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/crypto/ledger.h"
#include "marrowkit/desk/income.h"
#include "marrowkit/desk/messages.h"
#include "marrowkit/journal/selectors.h"
#include "marrowkit/journal/trades.h"
#include "marrowkit/sample/workspace.h"
#include "marrowkit/wheel/record.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace app; }

namespace marrowkit::desk {

namespace {

using std::chrono::sys_days;

Decimal amount(const JsonObject& object, std::string_view key) { return stored_amount(find_member(object, key)); }
// Rounds half to even: 0.125 becomes 0.12 and 0.135 becomes 0.14. Amounts stay unrounded until
// they reach this function, apart from the parts made by split_to_cents.
std::string money(const Decimal& value) { return fixed_text(value, 2, Rounding::half_even); }
Decimal cents_even(const Decimal& value) { return value.round_places(2, Rounding::half_even); }
std::string quantity_text(const Decimal& value) { return trimmed_text(value, 8); }

// The first ten characters of a value as an ISO date.
std::optional<Date> first_day(std::string_view text) {
  // Blank cells end here, which is how row() recognises a missing day. A full timestamp works as
  // well, since what follows the day is cut off.
  if (text.size() < 10) return std::nullopt;
  return parse_iso_date(text.substr(0, 10));
}

// The first key holding a non-empty string decides, so an effective date outranks the timestamp of
// recording. If that string is no valid date, the event has no day; the later keys are not tried.
// Callers skip an event without a day.
std::optional<Date> event_day(const JsonObject& event) {
  for (std::string_view key : {"effective_date", "date", "timestamp"}) {
    const Json* value = find_member(event, key);
    if (!value || !value->is_string() || value->get_string().empty()) continue;
    try {
      return record_date(*value);
    } catch (const InvalidValueError&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// True both for an event marked as reversed and for the undo event that reversed it, so the pair
// drops out together. A null or empty reversed_by does not count as a mark.
bool undone(const JsonObject& event) {
  const Json* reversed = find_member(event, "reversed_by");
  if (reversed && !reversed->is_null() && !(reversed->is_string() && reversed->get_string().empty())) return true;
  return text_or_empty(event, "event") == "undo";
}

Date years_later(Date day, int years) {
  const std::chrono::year year{static_cast<int>(day.year()) + years};
  Date moved{year, day.month(), day.day()};
  // Only the year changes, so the one day that can become invalid is 29 February: 2024-02-29 plus
  // one year gives 2025-02-28.
  if (!moved.ok()) moved = Date{year, day.month(), std::chrono::day{28}};
  return moved;
}

// Nothing is returned where no holding period applies, for example for options or for stock in
// "de"; row() then leaves the two threshold columns blank. Both arguments must match exactly, so
// the country has to be in lower case.
std::optional<int> threshold_years(std::string_view country, std::string_view category) {
  if (country == "de" && (category == "crypto" || category == "crypto_fee")) return 1;
  if (country == "cz" && (category == "stock" || category == "crypto" || category == "crypto_fee")) return 3;
  return std::nullopt;
}

std::string form_hint(std::string_view country, std::string_view category) {
  // Built once, on the first call. The views in it point to string literals, so they stay valid
  // for the whole run.
  static const std::map<std::pair<std::string_view, std::string_view>, std::string_view> hints = {
      {{"de", "stock"}, "Aktienveräußerung (Anlage KAP)"},
      {{"de", "option"}, "Termingeschäft / Stillhalterprämie (Anlage KAP)"},
      {{"de", "crypto"}, "Privates Veräußerungsgeschäft §23 EStG (Anlage SO)"},
      {{"de", "crypto_fee"}, "Transaktionsgebühr in Krypto (Anlage SO)"},
      {{"cz", "stock"}, "Příjem z prodeje cenných papírů (§10)"},
      {{"cz", "option"}, "Ostatní příjmy (§10)"},
      {{"cz", "crypto"}, "Ostatní příjmy (§10)"},
      {{"cz", "crypto_fee"}, "Poplatek v kryptoměně (§10)"},
      {{"nl", "box3_holding"}, "Box 3 — bezittingen op 1 januari"},
  };
  auto found = hints.find({country, category});
  // A pair without an entry gets a blank cell instead of an error.
  return found == hints.end() ? std::string() : std::string(found->second);
}

using Values = std::vector<std::pair<std::string_view, std::string>>;

// Holds what is constant over one export, so the collectors only supply what differs from row to
// row. Its country is the lower case code used for lookups, while upper_country is the form
// written to the rows.
struct Builder {
  std::string country;
  int year;
  std::string upper_country;

  // The row rule: the 21 columns, the hint and the holding period.
  JsonObject row(const Values& values) const {
    JsonObject out;
    // Starting with every column blank lets callers leave out what does not apply, and it makes
    // the reads of category, acquired_on and date below work when they were not given.
    for (std::string_view column : TAX_COLUMNS) out[column] = "";
    for (const auto& [key, value] : values) out[key] = value;
    // Written after the caller's values, so country and year cannot be overridden by them.
    out["country"] = upper_country;
    out["tax_year"] = std::to_string(year);
    const std::string category = std::string(out.at("category").as_string());
    out["form_hint"] = form_hint(country, category);
    const auto acquired = first_day(out.at("acquired_on").as_string());
    const auto sold = first_day(out.at("date").as_string());
    if (acquired && sold) {
      // Counts calendar days between the dates: 2024-02-28 to 2024-03-01 is 2, because the leap
      // day lies between.
      out["held_days"] = std::to_string((sys_days{*sold} - sys_days{*acquired}).count());
      if (auto years = threshold_years(country, category)) {
        out["threshold"] = fmt::format("{} year{}", *years, *years > 1 ? "s" : "");
        // The sale must fall after the anniversary, not on it. With a one-year period and a
        // purchase on 2023-03-10, a sale on 2024-03-10 gives "no" and one on 2024-03-11 gives
        // "yes".
        out["held_over_threshold"] = sys_days{*sold} > sys_days{years_later(*acquired, *years)} ? "yes" : "no";
      }
    } else if (sold) {
      // Where a holding period decides, a lot without an acquisition day is
      // named rather than left as three blank cells.
      if (auto years = threshold_years(country, category)) {
        out["threshold"] = fmt::format("{} year{}", *years, *years > 1 ? "s" : "");
        out["held_over_threshold"] = std::string(TAX_NO_ACQUISITION_DAY);
      }
    }
    return out;
  }

  bool in_year(Date day) const { return static_cast<int>(day.year()) == year; }
};

// Splits `total` by `weights` to the cent, half even, the last part taking
// the remainder so the parts add up exactly.
std::vector<Decimal> split_to_cents(const Decimal& total, const std::vector<Decimal>& weights, const Decimal& whole) {
  std::vector<Decimal> parts;
  Decimal given;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (i + 1 == weights.size()) {
      parts.push_back(total - given);
    } else {
      // The zero check avoids a division by zero; the earlier parts are then zero and the last one
      // receives the full total.
      const Decimal part = whole.is_zero() ? Decimal() : cents_even(total * weights[i] / whole);
      parts.push_back(part);
      given += part;
    }
  }
  return parts;
}

// An event can yield one stock row for each lot sold and one option row. Events that are undone,
// outside the year or lacking a before or after state are passed over without being counted as
// excluded.
void wheel_rows(const Builder& b, const JsonObject& wheels, std::vector<JsonObject>& rows, std::size_t& excluded) {
  for (const auto& entry : wheels) {
    if (!entry.value().is_object()) continue;
    const std::string ticker = entry.key();
    for (const Json& value : wheel::WheelRecordView(entry.value().get_object()).events_or_empty()) {
      if (!value.is_object()) continue;
      const JsonObject& event = value.get_object();
      if (undone(event)) continue;
      const auto day = event_day(event);
      // The year is judged by the event's own day, so an event recorded in January with an
      // effective date in December belongs to the earlier year.
      if (!day || !b.in_year(*day)) continue;
      const wheel::WheelEventView shown(event);
      const JsonObject* before = shown.before_or_nothing();
      const JsonObject* after = shown.after_or_nothing();
      if (!before || !after) continue;
      static const JsonObject none;
      const JsonObject* details_object = shown.details_or_nothing();
      const JsonObject& details = details_object ? *details_object : none;
      const Values common = {{"date", iso_date(*day)},
                             {"ticker", ticker},
                             {"event", text_or_empty(event, "event")},
                             {"event_id", text_or_empty(event, "id")}};
      try {
        // Rows wait here until the whole event has been worked out. If the third lot has an
        // unusable amount, the first two are discarded as well, and the event adds one to the
        // excluded count instead of leaving a partial sale in the export.
        std::vector<JsonObject> made;
        const JsonArray* allocations = list_or_nothing(details, "lot_allocations");
        if (allocations) {
          Decimal shares = amount(details, "shares");
          std::vector<const JsonObject*> lots;
          std::vector<Decimal> quantities;
          for (const Json& allocation : *allocations) {
            // Skipped before either list grows, so lots and quantities stay aligned by index.
            if (!allocation.is_object()) continue;
            lots.push_back(&allocation.get_object());
            quantities.push_back(amount(allocation.get_object(), "quantity"));
          }
          // Without a share count on the event, the lots' own quantities supply the whole by which
          // the fees are divided.
          if (shares.is_zero())
            for (const auto& q : quantities) shares += q;
          const Decimal price = amount(details, "sale_price");
          // The fees of the sale itself take precedence when the event names them; otherwise its
          // general fees are used.
          const Decimal sale_fees = find_member(details, "sale_fees") ? amount(details, "sale_fees") : amount(details, "fees");
          const std::vector<Decimal> fees = split_to_cents(sale_fees, quantities, shares);
          for (std::size_t i = 0; i < lots.size(); ++i) {
            const Decimal proceeds = price * quantities[i];
            const Decimal cost = amount(*lots[i], "cost_removed");
            // Looked up in the state before the sale, since a lot that was sold completely may be
            // absent afterwards. If it is not found, the acquisition day stays blank, and row()
            // says so where a holding period matters.
            const JsonObject* lot = wheel::WheelRecordView(*before).listed_lot(text_or_empty(*lots[i], "lot_id"));
            Values values = common;
            values.insert(values.end(), {{"category", "stock"},
                                         {"quantity", quantity_text(quantities[i])},
                                         {"acquired_on", lot ? text_or_empty(*lot, "acquired_at") : std::string()},
                                         {"proceeds", money(proceeds)},
                                         {"cost", money(cost)},
                                         {"fees", money(fees[i])},
                                         {"gain", money(proceeds - cost - fees[i])}});
            made.push_back(b.row(values));
          }
        }
        // The records carry running totals, so the event's own share is the difference: a total
        // going from 120 to 170 means a result of 50.
        const Decimal result = amount(*after, "realized_option_pnl") - amount(*before, "realized_option_pnl");
        const Decimal premium = premium_delta(event, *before, *after);
        if (!result.is_zero() || !premium.is_zero()) {
          // When stock rows were made, they already carry the sale's fees. Adding the change in
          // fees_paid here would count them twice, so the option row then shows zero.
          const Decimal fees = made.empty() ? amount(*after, "fees_paid") - amount(*before, "fees_paid") : Decimal();
          Values values = common;
          values.insert(values.end(), {{"category", "option"},
                                       {"premium_received", money(premium)},
                                       {"option_result", money(result)},
                                       {"fees", money(fees)}});
          made.push_back(b.row(values));
        }
        // Reached only if no amount above threw, which is what keeps an event whole.
        for (auto& row : made) rows.push_back(std::move(row));
      } catch (const InvalidValueError&) {
        ++excluded;
      } catch (const ArithmeticError&) {
        ++excluded;
      }
    }
  }
}

// Yields at most one row for each closed stock or option trade, dated by its closing day. Trades
// that the selection drops, and those of another status or instrument, do not add to the excluded
// count.
void journal_rows(const Builder& b, const JsonArray& trades, const JsonObject& wheels, std::vector<JsonObject>& rows,
                  std::size_t& excluded) {
  // The wheel records take part in the selection because the same wheels also feed wheel_rows.
  const auto selection = journal::eligible_journal_rows(trades, journal::wheel_fingerprints(wheels));
  for (const Json& value : selection.eligible) {
    if (!value.is_object()) continue;
    const JsonObject& trade = value.get_object();
    if (text_or_empty(trade, "status") != "closed") continue;
    Date close_day, open_day;
    try {
      close_day = journal_day(trade.contains("closed_at") ? trade.at("closed_at") : Json(nullptr));
      // The opening day must be readable too, although only the closing day decides the year. A
      // trade failing either read is skipped without being counted.
      open_day = journal_day(trade.contains("opened_at") ? trade.at("opened_at") : Json(nullptr));
    } catch (const InvalidValueError&) {
      continue;
    }
    if (!b.in_year(close_day)) continue;
    const std::string instrument = text_or_empty(trade, "instrument");
    if (instrument != "stock" && instrument != "option") continue;
    try {
      const std::string side = ascii_lower(text_or_empty(trade, "side"));
      // A side beginning with "short" or "sell" in any letter case is a short trade; any other
      // text, including a blank one, is treated as long.
      const bool short_trade = side.starts_with("short") || side.starts_with("sell");
      // A multiplier that is absent or blank is 1.
      const Json* stored_multiplier = find_member(trade, "multiplier");
      const bool blank = !stored_multiplier || stored_multiplier->is_null() ||
                         (stored_multiplier->is_string() && trim(std::string(stored_multiplier->get_string())).empty());
      const Decimal multiplier = blank ? Decimal(1) : amount(trade, "multiplier");
      // Two contracts with a multiplier of 100 make a size of 200, so an opening price of 1.50
      // amounts to 300.00.
      const Decimal size = amount(trade, "qty") * multiplier;
      const Decimal opening = amount(trade, "open_price") * size;
      const Decimal closing = amount(trade, "close_price") * size;
      const Decimal fees = amount(trade, "open_fees") + amount(trade, "close_fees");
      const Decimal pnl = amount(trade, "pnl");
      Values values = {{"date", iso_date(close_day)},
                       {"ticker", text_or_empty(trade, "ticker")},
                       {"event", "journal_close"},
                       {"event_id", text_or_empty(trade, "id")},
                       {"fees", money(fees)}};
      if (instrument == "stock") {
        values.insert(values.end(), {{"category", "stock"},
                                     {"quantity", quantity_text(amount(trade, "qty"))},
                                     {"acquired_on", iso_date(open_day)},
                                     {"proceeds", money(short_trade ? opening : closing)},
                                     {"cost", money(short_trade ? closing : opening)},
                                     {"gain", money(pnl)}});
      } else {
        values.insert(values.end(), {{"category", "option"},
                                     {"premium_received", money(short_trade ? opening : Decimal())},
                                     {"option_result", money(pnl)}});
      }
      rows.push_back(b.row(values));
    } catch (const InvalidValueError&) {
      ++excluded;
    } catch (const ArithmeticError&) {
      ++excluded;
    }
  }
}

// Writes one row for each lot that a sale or a fee paid in coin drew on. Other kinds of event are
// ignored, and so is an event without a list of lots.
void coin_rows(const Builder& b, const JsonObject& coins, std::vector<JsonObject>& rows, std::size_t& excluded) {
  for (const auto& entry : coins) {
    if (!entry.value().is_object()) continue;
    const std::string symbol = entry.key();
    for (const Json& value : crypto::CryptoRecordView(entry.value().get_object()).events_or_empty()) {
      if (!value.is_object()) continue;
      const JsonObject& event = value.get_object();
      const std::string kind = text_or_empty(event, "event");
      if ((kind != "sell" && kind != "fee") || undone(event)) continue;
      const auto day = event_day(event);
      if (!day || !b.in_year(*day)) continue;
      static const JsonObject none;
      const JsonObject* details_object = object_or_nothing(event, "details");
      const JsonObject& details = details_object ? *details_object : none;
      const JsonObject* before = object_or_nothing(event, "before");
      const JsonArray* lots = list_or_nothing(details, "lots");
      if (!lots) continue;
      try {
        std::vector<const JsonObject*> touched;
        std::vector<Decimal> quantities;
        for (const Json& lot : *lots) {
          if (!lot.is_object()) continue;
          touched.push_back(&lot.get_object());
          quantities.push_back(amount(lot.get_object(), "quantity"));
        }
        std::vector<Decimal> proceeds;
        // Proceeds of 100.00 over lots of 1 and 2 with an event quantity of 3 become 33.33 and
        // 66.67. For a fee the list stays empty, and only the sale branch below reads it.
        if (kind == "sell") proceeds = split_to_cents(amount(details, "proceeds"), quantities, amount(details, "quantity"));
        std::vector<JsonObject> made;
        for (std::size_t i = 0; i < touched.size(); ++i) {
          // The acquisition day comes from the state before the event, because the event's own lot
          // entries are read only for id, quantity and cost. It decides the holding period in
          // row().
          const JsonObject* stored = before ? crypto::CryptoRecordView(*before).listed_lot(text_or_empty(*touched[i], "lot_id")) : nullptr;
          const Decimal cost = amount(*touched[i], "cost");
          Values values = {{"date", iso_date(*day)},
                           {"ticker", symbol},
                           {"event", kind},
                           {"event_id", text_or_empty(event, "id")},
                           {"quantity", quantity_text(quantities[i])},
                           {"acquired_on", stored ? text_or_empty(*stored, "acquired_at") : std::string()}};
          if (kind == "sell") {
            // With no quantity on the event nothing can be apportioned.
            const Decimal share = amount(details, "quantity").is_zero() ? Decimal() : proceeds[i];
            values.insert(values.end(), {{"category", "crypto"},
                                         {"proceeds", money(share)},
                                         {"cost", money(cost)},
                                         {"gain", money(share - cost)}});
          } else {
            // A fee has no proceeds, so the cost of the coins used up is entered as the fee.
            values.insert(values.end(), {{"category", "crypto_fee"}, {"fees", money(cost)}});
          }
          made.push_back(b.row(values));
        }
        // As with the wheels, an event's rows are added together or not at all.
        for (auto& row : made) rows.push_back(std::move(row));
      } catch (const InvalidValueError&) {
        ++excluded;
      } catch (const ArithmeticError&) {
        ++excluded;
      }
    }
  }
}

// What was held at the start of 1 January: the sum of the changes of every
// event dated before it, whatever order they were recorded in.
void holding_rows(const Builder& b, const JsonObject& wheels, const JsonObject& coins, std::vector<JsonObject>& rows,
                  std::size_t& excluded) {
  const Date reference{std::chrono::year{b.year}, std::chrono::January, std::chrono::day{1}};
  // Adds up quantity and cost as changes between the before and after states, so 0 to 100 and then
  // 100 to 60 leaves 60 in either order. Reading the latest state instead would depend on the
  // order of recording.
  auto held = [&](const JsonArray& events, std::string_view quantity_key, std::string_view cost_key)
      -> std::optional<std::pair<Decimal, Decimal>> {
    Decimal quantity, cost;
    for (const Json& value : events) {
      if (!value.is_object()) continue;
      const JsonObject& event = value.get_object();
      if (undone(event)) continue;
      const auto day = event_day(event);
      // An event dated 1 January itself is not included, since the holding is taken at the start
      // of that day. Events without a usable day are left out as well.
      if (!day || sys_days{*day} >= sys_days{reference}) continue;
      const JsonObject* before = object_or_nothing(event, "before");
      const JsonObject* after = object_or_nothing(event, "after");
      // One gap makes the sum unreliable, so the entire ticker is given up, not just this event.
      if (!before || !after) return std::nullopt;
      quantity += amount(*after, quantity_key) - amount(*before, quantity_key);
      cost += amount(*after, cost_key) - amount(*before, cost_key);
    }
    return std::make_pair(quantity, cost);
  };
  auto add = [&](const std::string& ticker, const JsonArray& events, std::string_view quantity_key,
                 std::string_view cost_key) {
    try {
      auto totals = held(events, quantity_key, cost_key);
      if (!totals) {
        // Here the excluded count rises by one for a ticker, whereas the other collectors count
        // events or trades.
        ++excluded;
        return;
      }
      // A position that was closed before the reference day, or that sums to less than zero, gets
      // no row and is not counted as excluded.
      if (totals->first.sign() <= 0) return;
      rows.push_back(b.row({{"date", iso_date(reference)},
                            {"category", "box3_holding"},
                            {"ticker", ticker},
                            {"quantity", quantity_text(totals->first)},
                            {"cost", money(totals->second)}}));
    } catch (const InvalidValueError&) {
      ++excluded;
    } catch (const ArithmeticError&) {
      ++excluded;
    }
  };
  for (const auto& entry : wheels)
    if (entry.value().is_object())
      add(entry.key(), wheel::WheelRecordView(entry.value().get_object()).events_or_empty(), "shares",
          "share_cost_total");
  for (const auto& entry : coins)
    if (entry.value().is_object())
      add(entry.key(), crypto::CryptoRecordView(entry.value().get_object()).events_or_empty(), "quantity",
          "cost_total");
}

}  // namespace

// Builds its list from TAX_COUNTRIES, the same table that the check in build_tax_export uses, so
// the message cannot fall out of step with the accepted codes.
std::string tax_country_message() {
  std::string codes;
  for (std::string_view code : TAX_COUNTRIES) {
    if (!codes.empty()) codes += ", ";
    codes += code;
  }
  return "Tax exports cover " + codes + ".";
}

Json build_tax_export(const TaxOptions& options, const platform::Env& env) {
  // Trimming and lower case let " DE " pass, and they provide the form that the lookups by country
  // need.
  const std::string country = ascii_lower(trim(options.country));
  if (std::find(TAX_COUNTRIES.begin(), TAX_COUNTRIES.end(), country) == TAX_COUNTRIES.end()) {
    // Refuses an unknown country before any record is loaded.
    throw InvalidValueError(tax_country_message());
  }
  const auto samples = sample::sample_tickers(env);
  // This is a copy, so removing the sample tickers below leaves the caller's records untouched.
  JsonObject wheels = options.wheels ? *options.wheels : canonical_wheels(env);
  for (const auto& ticker : samples) wheels.erase(ticker);
  const JsonObject coins = options.crypto ? *options.crypto : canonical_crypto(env);

  Builder builder{country, options.year, ascii_upper(country)};
  std::vector<JsonObject> rows;
  std::size_t excluded = 0;
  if (country == "nl") {
    holding_rows(builder, wheels, coins, rows, excluded);
  } else {
    JsonArray trades;
    for (const Json& trade : options.trades ? *options.trades : journal::list_trades(std::nullopt, false, env)) {
      // Sample trades are removed here just as sample wheels were above, so demonstration data
      // does not enter the journal rows.
      if (trade.is_object() && samples.contains(text_or_empty(trade.get_object(), "ticker"))) continue;
      trades.push_back(trade);
    }
    wheel_rows(builder, wheels, rows, excluded);
    journal_rows(builder, trades, wheels, rows, excluded);
    coin_rows(builder, coins, rows, excluded);
    // ISO days sort correctly as text. The sort is stable, so rows equal in day, category and
    // ticker keep the order in which they were collected: wheels, journal, coins. Holding rows are
    // not sorted; they stay in record order.
    std::stable_sort(rows.begin(), rows.end(), [](const JsonObject& a, const JsonObject& c) {
      auto key = [](const JsonObject& r) {
        return std::array<std::string, 3>{text_or_empty(r, "date"), text_or_empty(r, "category"),
                                          text_or_empty(r, "ticker")};
      };
      return key(a) < key(c);
    });
  }
  const JsonObject settings = load_settings(env);
  const std::string currency = text_or_empty(settings, "currency");
  JsonArray list;
  for (auto& row : rows) {
    // The currency is a label from the settings; no amount is converted.
    row["currency"] = currency;
    list.emplace_back(std::move(row));
  }
  JsonObject exported;
  exported["country"] = country;
  exported["year"] = options.year;
  exported["currency"] = currency;
  exported["rows"] = std::move(list);
  // Tells the reader of the export how many entries are missing from the rows because their
  // amounts could not be used.
  exported["excluded_rows"] = static_cast<std::int64_t>(excluded);
  return exported;
}

// The header and the cells follow the same column table, so they stay aligned. Row members outside
// that table are not written, nor is the excluded count. The export must have the shape made by
// build_tax_export, since a missing rows array throws.
std::string render_tax_csv(const Json& exported) {
  std::string out = csv_line(std::vector<std::string>(TAX_COLUMNS.begin(), TAX_COLUMNS.end()));
  for (const Json& row : exported.as_object().at("rows").as_array()) {
    std::vector<std::string> cells;
    for (std::string_view column : TAX_COLUMNS) {
      const Json* value = row.as_object().if_contains(column);
      // A column that is absent or holds no string gives an empty cell, which keeps the later
      // cells in their places.
      cells.push_back(value && value->is_string() ? std::string(value->get_string()) : std::string());
    }
    out += csv_line(cells);
  }
  return out;
}

}  // namespace marrowkit::desk
