/*
 * Fetches quotes for a bounded list of tickers into the quote cache, and turns cached figures plus
 * open wheel positions into decision signals. A refresh checks its refusals, reads the positions
 * once, asks the provider ticker by ticker, writes the cache, and then builds its answer by
 * reading that cache back. A plain context read shares this last step, context_for, so both give
 * entries of the same form. The signal formulas work on plain numbers and leave a fact empty when
 * an input is missing, which then raises no trigger.
 */
#include "marrowkit/market/refresh.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/app/environment.h"
#include "marrowkit/app/settings.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/calc/option_math.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/float_round.h"
#include "marrowkit/core/text.h"
#include "marrowkit/market/messages.h"
#include "marrowkit/market/quote_provider.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace app; }

namespace marrowkit::market {

namespace {

using Positions = std::shared_ptr<const wheel::Statuses>;

// ticker → status of every active wheel position (nothing when there is none).
Positions read_positions(const platform::Env& env) {
  Positions all = wheel::all_positions_status(false, env);
  // An empty book becomes null, so position_of and the ticker limit have a single case for no
  // positions.
  if (all->empty()) return nullptr;
  return all;
}

// The result points into the shared statuses, so the caller must hold its Positions for as long as
// it uses the pointer. The ticker must already be in normal form, since the lookup does no
// conversion.
const JsonObject* position_of(const Positions& positions, std::string_view ticker) {
  if (!positions) return nullptr;
  const Json* found = positions->if_contains(ticker);
  return found && found->is_object() ? &found->as_object() : nullptr;
}

const JsonObject* open_option_of(const JsonObject* position) {
  return position ? wheel::WheelRecordView(*position).open_option_or_nothing() : nullptr;
}

// The number in a stored value's `value`.
std::optional<double> value_number(const Json* value) {
  // Looks only at the figure, not at its failure state, so a stale cached spot still feeds the
  // signals.
  if (!value || !value->is_object()) return std::nullopt;
  const Json* figure = value->as_object().if_contains("value");
  if (!figure) return std::nullopt;
  return finite_number(*figure);
}

// The size of the delta without its sign: a put's -0.62 becomes 0.62, so puts and calls meet the
// same trigger threshold. Nothing comes back when the model gives no price or the delta is not
// finite.
std::optional<double> bs_delta(double spot, double strike, double days, double iv, std::string_view type) {
  calc::Greeks greeks = calc::bs_greeks(spot, strike, calc::years_to_expiry(days), iv, calc::RISK_FREE_RATE, type);
  if (!greeks.priced() || !std::isfinite(greeks.delta)) return std::nullopt;
  return std::fabs(greeks.delta);
}

Json optional_json(const std::optional<double>& figure) { return figure ? Json(*figure) : Json(nullptr); }

// The cached snapshot belongs to the leg's own contract.
bool snapshot_matches_leg(const JsonObject& snapshot, const JsonObject& leg) {
  // After a roll the cache can still hold the old contract, whose mark set against the new leg's
  // premium would give a false captured share. Types compare without regard to case, strikes must
  // be present and exactly equal, and the expiry text must be identical.
  if (ascii_lower(text_or_empty(&snapshot, "option_type")) != ascii_lower(text_or_empty(&leg, "type"))) return false;
  auto cached_strike = finite_number_or_text(&snapshot, "strike");
  auto leg_strike = finite_number_or_text(&leg, "strike");
  if (!cached_strike || !leg_strike || *cached_strike != *leg_strike) return false;
  const Json* cached_expiry = snapshot.if_contains("expiry");
  return cached_expiry && cached_expiry->is_string() && cached_expiry->as_string() == text_or_empty(&leg, "expiry");
}

// Keeps the first ten characters, so a date with a time after it still parses; a shorter text is
// passed on whole.
std::optional<Date> date_prefix(std::string_view text) { return parse_iso_date(text.substr(0, 10)); }

// Lists the priced options of the leg's type at the first expiry more than 14 days after the leg's
// own. For a leg of 2026-11-20 the cutoff is 2026-12-04, and that day itself is not eligible. An
// exception from the provider gives an empty list, so a failed chain does not cost the ticker its
// spot quote.
JsonArray next_expiry_chain(DecisionMarketDataProvider& provider, const std::string& ticker, const JsonObject& leg,
                            const MarketDataValue& spot, Date today) {
  if (!provider.offers_option_chains()) return {};
  try {
    std::optional<Date> current = parse_iso_date(text_or_empty(&leg, "expiry"));
    if (!current) return {};
    const auto cutoff = std::chrono::sys_days{*current} + std::chrono::days{14};
    std::vector<Date> eligible;
    for (const std::string& expiry : provider.available_expiries(ticker)) {
      std::optional<Date> day = date_prefix(expiry);
      if (day && std::chrono::sys_days{*day} > cutoff) eligible.push_back(*day);
    }
    // Sorting makes the front the nearest eligible expiry whatever order the provider lists them
    // in.
    std::sort(eligible.begin(), eligible.end());
    std::optional<double> spot_value = spot.number();
    // The deltas below are computed from this spot, so a quote that did not come back OK yields no
    // chain.
    if (eligible.empty() || spot.failure_state != OK || !spot_value) return {};
    const Date next = eligible.front();
    const std::string next_text = iso_date(next);
    // Counted from today, not from the current leg's expiry, because the delta depends on the time
    // left until the new one.
    const double days = static_cast<double>((std::chrono::sys_days{next} - std::chrono::sys_days{today}).count());
    const std::string type = ascii_lower(text_or_empty(&leg, "type"));
    JsonArray rows;
    for (const OptionChainRow& row : provider.option_chain(ticker, next_text)) {
      if (row.option_type != type) continue;
      const double iv = row.implied_volatility.value_or(0.0);
      const double mark = row.mark.value_or(0.0);
      // A missing volatility or mark became 0 above and drops out here. The negated form also
      // drops NaN, which fails a comparison with zero.
      if (!(iv > 0 && mark > 0 && days > 0 && *spot_value > 0)) continue;
      std::optional<double> delta = bs_delta(*spot_value, row.strike, days, iv, type);
      if (!delta) continue;
      rows.push_back(JsonObject{{"expiry", next_text}, {"strike", row.strike}, {"mid", mark}, {"delta", *delta}});
    }
    return rows;
  } catch (const std::exception&) {
    return {};
  }
}

// Keeps the order of first appearance, because the limit and the deadline both cut from the end of
// the list. The whole list is normalized before anything is fetched, so one bad ticker refuses the
// request.
std::vector<std::string> distinct_tickers(const std::vector<std::string>& tickers) {
  std::vector<std::string> out;
  for (const auto& ticker : tickers) {
    std::string normal = normalize_ticker(std::string_view(ticker));
    if (std::find(out.begin(), out.end(), normal) == out.end()) out.push_back(std::move(normal));
  }
  return out;
}

// Reads the cached entries and adds signals to each. The positions come from the caller, so a
// refresh computes its signals from the same book that set its limit.
JsonObject context_for(const std::vector<std::string>& tickers, const MarketDataCache& cache,
                       const Positions& positions) {
  JsonObject context = cache.read(tickers);
  const Date today = local_day(cache.clock().now());
  for (auto& member : context["tickers"].as_object()) {
    if (!member.value().is_object()) continue;
    JsonObject& entry = member.value().as_object();
    const JsonObject* position = position_of(positions, member.key());
    const JsonObject* leg = open_option_of(position);
    if (!leg) {
      entry["signals"] = nullptr;
      continue;
    }
    SignalInputs inputs;
    inputs.spot = value_number(entry.if_contains("spot"));
    const Json* option = entry.if_contains("option");
    // When the contract differs only the option figures stay empty; the spot still gives moneyness
    // and the in-the-money fact.
    if (option && option->is_object() && snapshot_matches_leg(option->as_object(), *leg)) {
      inputs.option_mid = value_number(option->as_object().if_contains("mark"));
      inputs.implied_volatility = value_number(option->as_object().if_contains("implied_volatility"));
    }
    // A leg is found only through a position, so the position is not null here.
    entry["signals"] = build_decision_signals(Json(*position), inputs, today);
  }
  return context;
}

JsonArray text_list(const std::vector<std::string>& items) {
  JsonArray out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// The captured share as a whole percent, half up (0.805 gives 81).
std::string whole_percent(double fraction) {
  // The decimal step is what sends ties up; plain formatting to whole numbers would turn 80.5 into
  // 80.
  return Decimal::from_double(fraction * 100.0).quantize(Decimal(1), Rounding::half_up).to_string();
}

}  // namespace

MarketDataOffError::MarketDataOffError() : std::runtime_error(std::string(MARKET_DATA_OFF_MESSAGE)) {}

// A negative count is taken as 0, so the result is at least 5 and converts to an unsigned size
// without wrapping. Three open positions give 8.
int refresh_ticker_limit(int open_position_count) {
  return std::max(open_position_count, 0) + REFRESH_TICKER_HEADROOM;
}

// A spot equal to the strike is in the money on both sides. The type is compared exactly, so
// callers lower-case it first.
bool itm(std::string_view option_type, double spot, double strike) {
  return option_type == "call" ? spot >= strike : spot <= strike;
}

// Positive in the money, negative out of it, in percent of the strike: a 50 put with spot 48 gives
// 2 / 50 * 100 = 4. A strike of zero or below gives nothing, which avoids the division.
std::optional<double> moneyness_pct(std::string_view option_type, double spot, double strike) {
  if (!(strike > 0)) return std::nullopt;
  const double distance = option_type == "call" ? spot - strike : strike - spot;
  return distance / strike * 100.0;
}

// A fraction despite the name: 1.00 received and 0.20 now gives 0.8. It turns negative once the
// option costs more than the premium, so 1.50 gives -0.5.
std::optional<double> premium_captured_pct(double premium, double current_mid) {
  if (!(premium > 0)) return std::nullopt;
  return (premium - current_mid) / premium;
}

// The order of the checks is the order of the list. Thresholds are tested on the unrounded
// figures, so a delta of 0.4999 raises nothing although it would print as 0.50.
JsonArray signal_triggers(const SignalFacts& facts) {
  JsonArray triggers;
  auto raise = [&](std::string_view code, std::string detail) {
    triggers.push_back(JsonObject{{"code", code}, {"detail", std::move(detail)}});
  };
  if (facts.delta && *facts.delta >= DELTA_TRIGGER) {
    raise(DELTA_THREAT_CODE, replace_placeholder(DELTA_THREAT_DETAIL, "<delta>", fmt::format("{:.2f}", *facts.delta)));
  }
  // There is no lower bound, so an expired leg with -2 days raises this too.
  if (facts.dte && *facts.dte <= DTE_TRIGGER) {
    raise(GAMMA_WINDOW_CODE, replace_placeholder(GAMMA_WINDOW_DETAIL, "<dte>", std::to_string(*facts.dte)));
  }
  // The mid is required as well because the text quotes it.
  if (facts.premium_captured_pct && *facts.premium_captured_pct >= PROFIT_TAKE && facts.option_mid) {
    std::string detail =
        replace_placeholder(PROFIT_CAPTURE_DETAIL, "<captured>", whole_percent(*facts.premium_captured_pct));
    raise(PROFIT_CAPTURE_CODE, replace_placeholder(detail, "<mid>", fmt::format("{:.2f}", *facts.option_mid)));
  }
  if (facts.itm && *facts.itm && facts.spot && facts.strike) {
    std::string detail = replace_placeholder(facts.option_type == "call" ? ITM_CALL_DETAIL : ITM_PUT_DETAIL,
                                             "<spot>", fmt::format("{:.2f}", *facts.spot));
    // The strike prints without trailing zeros, 50 or 52.5, while the spot above has two decimals.
    raise(ITM_CODE, replace_placeholder(detail, "<strike>", fmt::format("{:g}", *facts.strike)));
  }
  return triggers;
}

JsonObject build_decision_signals(const Json& position, const SignalInputs& market, Date day) {
  const JsonObject* object = position.is_object() ? &position.as_object() : nullptr;
  const JsonObject* leg = open_option_of(object);
  const std::string type = ascii_lower(text_or_empty(leg, "type"));
  // itm and moneyness_pct treat any type but a call as a put, so an unknown type must be held back
  // here or it would get a put's figures.
  const bool typed = type == "put" || type == "call";
  const std::optional<double> strike = finite_number_or_text(leg, "strike");
  const std::optional<double> premium = finite_number_or_text(leg, "premium");

  std::optional<std::int64_t> dte;
  // The leg's expiry decides, in calendar days that go negative once it has passed; the position's
  // own dte counts only when that date does not parse. From 2026-10-30 to 2026-12-20 is 51 days.
  if (std::optional<Date> expiry = parse_iso_date(text_or_empty(leg, "expiry"))) {
    dte = (std::chrono::sys_days{*expiry} - std::chrono::sys_days{day}).count();
  } else if (object) {
    const Json* own = object->if_contains("dte");
    if (own && own->is_int64()) dte = own->as_int64();
  }

  std::optional<bool> in_the_money;
  std::optional<double> moneyness;
  if (typed && market.spot && strike) {
    in_the_money = itm(type, *market.spot, *strike);
    moneyness = moneyness_pct(type, *market.spot, *strike);
  }
  std::optional<double> captured;
  if (premium && market.option_mid) captured = premium_captured_pct(*premium, *market.option_mid);
  std::optional<double> delta;
  // The delta needs time left, so on expiry day, with dte 0, it stays empty while the other facts
  // are still given.
  if (typed && market.spot && *market.spot > 0 && strike && *strike > 0 && market.implied_volatility &&
      *market.implied_volatility > 0 && dte && *dte > 0) {
    delta = bs_delta(*market.spot, *strike, static_cast<double>(*dte), *market.implied_volatility, type);
  }

  // Filled by position, so the order must match the fields of SignalFacts. Five of them in a row
  // are optional doubles, and swapping two would compile without a warning.
  SignalFacts facts{type, market.spot, strike, market.option_mid, delta, captured, dte, in_the_money};
  JsonObject signals;
  signals["itm"] = in_the_money ? Json(*in_the_money) : Json(nullptr);
  signals["moneyness_pct"] = optional_json(moneyness);
  signals["premium_captured_pct"] = optional_json(captured);
  signals["delta"] = optional_json(delta);
  signals["dte"] = dte ? Json(*dte) : Json(nullptr);
  signals["triggers"] = signal_triggers(facts);
  return signals;
}

JsonObject read_market_context(const std::vector<std::string>& tickers, const MarketDataCache& cache) {
  const std::vector<std::string> normal = distinct_tickers(tickers);
  return context_for(normal, cache, read_positions(cache.env()));
}

JsonObject refresh_market_data(const std::vector<std::string>& tickers, const MarketDataCache& cache,
                               const RefreshOptions& options) {
  // The edition check comes first, so settings that turn the feature on cannot get past it.
  for (const auto& [feature, reason] : left_out(*cache.env().environment)) {
    if (feature == "market_data") throw MarketDataLeftOutError(reason);
  }
  const JsonObject settings = options.settings ? *options.settings : load_settings(cache.env());
  if (!app::SettingsView(settings).feature_truthy("market_data")) throw MarketDataOffError();

  // Owns the default provider for the whole call; a provider passed in the options stays the
  // caller's.
  std::unique_ptr<DecisionMarketDataProvider> own_provider;
  DecisionMarketDataProvider* provider = options.provider;
  if (!provider) {
    own_provider = std::make_unique<YahooDirectProvider>(
        YahooDirectProvider::Settings{.clock = &cache.clock(), .timeout = REFRESH_REQUEST_TIMEOUT}, cache.env());
    provider = own_provider.get();
  }

  // Read once and used for the limit, the option requests and the signals, so all three see the
  // same book.
  const Positions positions = read_positions(cache.env());
  const std::vector<std::string> normal = distinct_tickers(tickers);
  const int active = positions ? static_cast<int>(positions->size()) : 0;
  const std::size_t limit = static_cast<std::size_t>(refresh_ticker_limit(active));
  std::vector<std::string> over_limit, deadline_skipped, refreshed;

  // The deadline runs on the monotonic clock, while the calendar day comes from the cache's clock.
  const Clock& monotonic = options.monotonic ? *options.monotonic : cache.clock();
  const auto started = monotonic.monotonic();
  const auto deadline = std::chrono::duration<double>(options.deadline_seconds);
  const Date today = local_day(cache.clock().now());
  JsonObject entries;
  for (std::size_t i = 0; i < normal.size(); ++i) {
    const std::string& ticker = normal[i];
    // Tested before the deadline, so a ticker past the limit is listed under the limit even when
    // time has run out. The loop goes on rather than breaking, so that each remaining ticker is
    // recorded.
    if (i >= limit) {
      over_limit.push_back(ticker);
      continue;
    }
    // The first ticker is tried even with a deadline of 0. Time is checked only between tickers,
    // so requests under way are not cut short. After one skip the rest follow. With 20 s per
    // ticker and a 30 s deadline, starts at 0 and 20 pass and the one at 40 is skipped.
    if (i > 0 && (!deadline_skipped.empty() || monotonic.monotonic() - started >= deadline)) {
      deadline_skipped.push_back(ticker);
      continue;
    }
    MarketDataValue spot = provider->underlying_quote(ticker);
    JsonObject entry;
    entry["spot"] = spot.to_json();
    entry["earnings_date"] = provider->earnings_date(ticker).to_json();
    entry["ex_dividend_date"] = provider->ex_dividend_date(ticker).to_json();
    // A ticker without an open option still carries both keys, one null and one an empty list.
    entry["option"] = nullptr;
    entry["chain"] = JsonArray();
    if (const JsonObject* leg = open_option_of(position_of(positions, ticker))) {
      const double strike = finite_number_or_text(leg, "strike").value_or(0.0);
      entry["option"] =
          provider->option_snapshot(ticker, text_or_empty(leg, "type"), strike, text_or_empty(leg, "expiry")).to_json();
      entry["chain"] = next_expiry_chain(*provider, ticker, *leg, spot, today);
    }
    entries[ticker] = std::move(entry);
    refreshed.push_back(ticker);
  }
  // Written after the loop in one go, so an exception that leaves the loop leaves the cache as it
  // was.
  cache.update(entries);
  std::vector<std::string> skipped = deadline_skipped;
  skipped.insert(skipped.end(), over_limit.begin(), over_limit.end());
  cache.mark_unfetched(skipped, UNAVAILABLE);

  // Read back after both writes, so skipped tickers appear with the flags just set on them.
  JsonObject context = context_for(normal, cache, positions);
  // The refreshed list is sorted by name; the two skipped lists keep the order of the request.
  std::sort(refreshed.begin(), refreshed.end());
  JsonObject summary;
  summary["requested"] = static_cast<std::int64_t>(normal.size());
  summary["refreshed"] = text_list(refreshed);
  summary["skipped_over_limit"] = text_list(over_limit);
  summary["skipped_deadline"] = text_list(deadline_skipped);
  summary["ticker_limit"] = static_cast<std::int64_t>(limit);
  summary["deadline_seconds"] = options.deadline_seconds;
  // Only skipped tickers make a refresh partial. A ticker whose fetch failed was still reached and
  // counts as refreshed, with the failure shown in its own values.
  summary["partial"] = !skipped.empty();
  context["refresh"] = std::move(summary);
  return context;
}

}  // namespace marrowkit::market
