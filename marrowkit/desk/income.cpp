/*
 * Turns recorded wheel events, closed journal rows and crypto events into one income summary and
 * renders its monthly or annual part as CSV. An event's amounts are the difference between its
 * after and before snapshots, split by account where a roll spans several. build_income_summary
 * puts each result both into a ledger row and into a month's bucket; the buckets then give the
 * monthly, annual and lifetime figures, the rows give the calendar and the reconciliation. Amounts
 * stay unrounded in the buckets and become text in the rows. A record that cannot be read is
 * counted as malformed and skipped, so one bad entry does not stop the summary.
 */
#include "marrowkit/desk/income.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "marrowkit/app/settings.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/csv.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/crypto/ledger.h"
#include "marrowkit/journal/selectors.h"
#include "marrowkit/journal/trades.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::desk {

namespace {

namespace fs = std::filesystem;

// Stands in for a wheel event or open leg that names no account. It is kept out of the offered
// account filters, yet filtering by this text does match such events.
inline constexpr std::string_view DEFAULT_ACCOUNT = "default";

// What one event did to a running total: 10.00 before and 25.50 after gives 15.50. A missing field
// counts as zero, while an unreadable one throws and so makes the caller drop the whole event.
Decimal change(const JsonObject& before, const JsonObject& after, std::string_view key) {
  return stored_amount(find_member(after, key)) - stored_amount(find_member(before, key));
}

// Cuts the ISO day 2026-06-01 to 2026-06. Text in this form sorts in time order, which the month
// map relies on.
std::string month_of(Date day) { return iso_date(day).substr(0, 7); }
std::string year_of(Date day) { return iso_date(day).substr(0, 4); }

// The first readable of the given keys as a day.
Date day_of(const JsonObject& object, std::initializer_list<std::string_view> keys) {
  // Order matters: the first key with non-blank text settles the day. If that text is not a date,
  // record_date throws and the later keys are not tried.
  for (std::string_view key : keys) {
    const Json* value = find_member(object, key);
    if (value && value->is_string() && !trim(std::string(value->get_string())).empty()) return record_date(*value);
  }
  throw InvalidValueError(std::string(DATE_MISSING_MESSAGE));
}

// An event with both its snapshots; InvalidValueError otherwise.
struct EventSnapshots {
  // All three members point into the JSON value handed to snapshots_of, so that value has to
  // outlive this struct.
  const JsonObject& event;
  const JsonObject* before;
  const JsonObject* after;
};
// Without both snapshots no difference can be taken, so the event throws here and is counted as
// malformed by the caller.
EventSnapshots snapshots_of(const Json& value) {
  if (!value.is_object()) throw InvalidValueError("event is not an object");
  const JsonObject& event = value.get_object();
  const JsonObject* before = object_or_nothing(event, "before");
  const JsonObject* after = object_or_nothing(event, "after");
  if (!before || !after) throw InvalidValueError("event snapshots are missing");
  return {event, before, after};
}

// One event's, or one account's, share of the unrounded amounts. The negation serves an undo that
// has to reverse a split event account by account.
struct Figures {
  Decimal option, stock, fees, premium;
  Figures operator-() const { return {-option, -stock, -fees, -premium}; }
};

using Parts = std::vector<std::pair<std::string, Figures>>;

std::string nonempty_or(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// The one account an event belongs to, or "" when it names none.
std::string single_account(const JsonObject& event, const JsonObject& details, const JsonObject& before,
                           const JsonObject& after) {
  // An account named in the details wins over the special cases below. An empty one counts as not
  // named and the search goes on.
  if (find_member(details, "account_id")) {
    if (std::string id = text_or_empty(details, "account_id"); !id.empty()) return id;
  }
  const std::string kind = text_or_empty(event, "event");
  // A roll without an account of its own belongs to the account of the contract it closed.
  if (kind == "roll_option") {
    if (const JsonObject* old = object_or_nothing(details, "old_contract")) {
      if (std::string id = text_or_empty(*old, "account_id"); !id.empty()) return id;
    }
  }
  if (kind == "correct_open_option") {
    if (const JsonObject* was = object_or_nothing(details, "before")) {
      if (std::string id = text_or_empty(*was, "account_id"); !id.empty()) return id;
    }
  }
  // The correction names the lot, and the lot's account is looked up in the snapshot from before
  // the event, so the answer is the account the lot had then.
  if (kind == "correct_share_lot") {
    const JsonObject* was = object_or_nothing(details, "before");
    if (was) {
      const std::string lot_id = text_or_empty(*was, "lot_id");
      for (const Json& lot : wheel::WheelRecordView(before).share_lots_or_empty()) {
        if (lot.is_object() && text_or_empty(lot.get_object(), "id") == lot_id) {
          if (std::string id = text_or_empty(lot.get_object(), "account_id"); !id.empty()) return id;
        }
      }
    }
  }
  // An import is given to an account only when the position holds exactly one afterwards. With two
  // or more there is no single answer and the result stays empty.
  if (kind == "import_current_state") {
    const JsonArray& accounts = wheel::WheelRecordView(after).accounts_or_empty();
    if (accounts.size() == 1 && accounts[0].is_object()) {
      if (std::string id = text_or_empty(accounts[0].get_object(), "id"); !id.empty()) return id;
    }
  }
  return std::string();
}

// Rounds to whole cents with halves going up, so 0.125 becomes 0.13.
Decimal cents_up(const Decimal& value) { return value.round_places(2, Rounding::half_up); }

// A multi-leg roll across several accounts: each account its legs' figures
// and its share of the closing fees by closed contracts; the last account
// takes every remainder so the parts add up to the event exactly.
Parts split_multi_leg_roll(const JsonArray& legs, const Figures& total) {
  // Keeps the accounts in the order the legs first name them, since the map would sort them by
  // name. The caller comes here only with at least two accounts, so order.back() exists below.
  std::vector<std::string> order;
  std::map<std::string, Figures> figures;
  std::map<std::string, Decimal> closed;
  Decimal replacement_fees, all_closed;
  for (const Json& value : legs) {
    if (!value.is_object()) continue;
    const JsonObject& leg = value.get_object();
    const JsonObject* replacement = object_or_nothing(leg, "replacement");
    static const JsonObject none;
    const JsonObject& rep = replacement ? *replacement : none;
    const std::string account = nonempty_or(text_or_empty(rep, "account_id"), DEFAULT_ACCOUNT);
    if (!figures.contains(account)) order.push_back(account);
    Figures& part = figures[account];
    // The realized profit sits on the leg itself, while the new credit and the opening fees sit on
    // its replacement. A leg without a replacement goes to the default account with zero for both.
    part.option += stored_amount(find_member(leg, "realized_option_pnl"));
    part.premium += stored_amount(find_member(rep, "opening_credit"));
    const Decimal fee = stored_amount(find_member(rep, "opening_fees"));
    part.fees += fee;
    replacement_fees += fee;
    const Decimal contracts = stored_amount(find_member(leg, "closed_contracts"));
    closed[account] += contracts;
    all_closed += contracts;
  }
  // The event's fee change covers closing and opening fees together. Taking off the replacements'
  // opening fees leaves the closing fees, which are the part to be shared out.
  const Decimal closing_fees = total.fees - replacement_fees;
  // With total fees of 3.00, opening fees of 1.00 in each of two accounts and 1 and 2 contracts
  // closed, 1.00 is left to share. The first account gets 0.33 on top of its 1.00, and the last
  // ends with 3.00 less 1.33, which is 1.67. If no closed contracts are recorded, the division is
  // skipped and the last account bears all closing fees.
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    if (!all_closed.is_zero()) figures[order[i]].fees += cents_up(closing_fees * closed[order[i]] / all_closed);
  }
  Figures others;
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    const Figures& part = figures[order[i]];
    others.option += part.option;
    others.stock += part.stock;
    others.fees += part.fees;
    others.premium += part.premium;
  }
  Figures& last = figures[order.back()];
  // The sums gathered for the last account are overwritten, not added to. Legs carry no stock
  // figure, so any stock change of the event lands here as well.
  last = {total.option - others.option, total.stock - others.stock, total.fees - others.fees,
          total.premium - others.premium};
  Parts parts;
  for (const auto& account : order) parts.emplace_back(account, figures[account]);
  return parts;
}

// Decides which accounts an event's figures go to. The earlier map holds the parts of the
// position's previous events by id, so events must be passed in stored order for an undo to find
// the one it reverses.
Parts event_parts(const JsonObject& event, const JsonObject& details, const JsonObject& before,
                  const JsonObject& after, const Figures& total, const std::map<std::string, Parts>& earlier) {
  const std::string kind = text_or_empty(event, "event");
  if (kind == "undo") {
    auto found = earlier.find(text_or_empty(details, "reversed_event_id"));
    if (found != earlier.end() && !found->second.empty()) {
      // With one account, the undo's own snapshot change is used and just the account is taken
      // from the original event.
      if (found->second.size() == 1) return {{found->second.front().first, total}};
      // The undo's snapshots do not say how its total divides among accounts, so the recorded
      // parts are negated. An account that got 1.33 in fees now gets -1.33, and the event and its
      // undo cancel out per account.
      Parts parts;
      for (const auto& [account, part] : found->second) parts.emplace_back(account, -part);
      return parts;
    }
  } else if (kind == "roll_option_legs") {
    if (const JsonArray* legs = list_or_nothing(details, "legs")) {
      // Collects the distinct accounts with the same default as split_multi_leg_roll, so both
      // agree on how many there are. More than one needs the split; exactly one takes the total as
      // it stands.
      std::vector<std::string> accounts;
      for (const Json& leg : *legs) {
        if (!leg.is_object()) continue;
        const JsonObject* replacement = object_or_nothing(leg.get_object(), "replacement");
        std::string account = replacement ? text_or_empty(*replacement, "account_id") : std::string();
        account = nonempty_or(account, DEFAULT_ACCOUNT);
        if (std::find(accounts.begin(), accounts.end(), account) == accounts.end()) accounts.push_back(account);
      }
      if (accounts.size() > 1) return split_multi_leg_roll(*legs, total);
      if (accounts.size() == 1) return {{accounts.front(), total}};
    }
  }
  // Also reached by an undo whose original was not found, and by a roll with no usable legs.
  return {{nonempty_or(single_account(event, details, before, after), DEFAULT_ACCOUNT), total}};
}

// The sums of one month, one year or the lifetime. crypto_fees and journal_fees are already
// contained in fees and are kept apart so that the fee drag can take them out again.
struct Bucket {
  Decimal option, stock, crypto, fees, premium, crypto_fees, journal_fees;
};

// Gives ledger, monthly, annual, lifetime and reminder rows the same six keys. The total is handed
// in unrounded and not added up from the texts, so the rounding of the parts does not carry into
// it. render_income_csv looks the values up by these key names.
JsonObject money_fields(const Decimal& option, const Decimal& stock, const Decimal& crypto, const Decimal& total,
                        const Decimal& fees, const Decimal& premium) {
  JsonObject out;
  out["realized_option_pnl"] = money_text(option);
  out["realized_stock_pnl"] = money_text(stock);
  out["realized_crypto_pnl"] = money_text(crypto);
  out["total_realized_pnl"] = money_text(total);
  out["fees"] = money_text(fees);
  out["premium_collected"] = money_text(premium);
  return out;
}

// Date, month, year and the provenance's effective date all come from the one day given, so they
// agree within a row. That day need not lie in the month whose bucket the amounts went to; see the
// wheel events below.
JsonObject ledger_row(const std::string& event_id, Date day, const std::string& ticker, const Json& account,
                      const Json& cycle, const std::string& kind, const JsonObject& money, JsonObject provenance) {
  JsonObject row;
  row["event_id"] = event_id;
  row["date"] = iso_date(day);
  row["month"] = month_of(day);
  row["year"] = year_of(day);
  row["ticker"] = ticker;
  row["account_id"] = account;
  row["cycle_id"] = cycle;
  row["event"] = kind;
  for (const auto& entry : money) row[entry.key()] = entry.value();
  provenance["effective_date"] = iso_date(day);
  row["provenance"] = std::move(provenance);
  return row;
}

// These texts travel with the summary and describe the rules coded in this file, so a change to a
// rule needs a change to its wording here.
JsonObject definitions() {
  JsonObject out;
  out["monthly_realized"] =
      "Canonical wheel before/after P&L deltas plus eligible closed journal rows, plus crypto-ledger realised P&L "
      "deltas while the crypto switch is on, bucketed by recorded event or close month.";
  out["realized_crypto_pnl"] =
      "Crypto sale proceeds net of fees minus the FIFO or specific-lot cost sold, from the crypto ledger's "
      "before/after deltas; transfers realise nothing.";
  out["fees"] =
      "Recorded wheel fee deltas plus opening and closing fees on eligible closed journal rows, plus crypto trade "
      "and network fees; P&L remains net of applicable fees.";
  out["premium_collected"] =
      "Gross sell-option credits and roll replacement credits; undo deltas offset reversed opening credits.";
  out["cycle_return"] =
      "Simple return is completed-cycle total realized P&L divided by recorded capital basis. Annualized return "
      "multiplies by 365/duration days.";
  out["reconciliation"] =
      "The sum of monthly total realized P&L equals the control-room lifetime strategy P&L for the same canonical "
      "records.";
  out["excluded_count"] =
      "Journal rows excluded by canonical-ledger rules plus malformed records that could not be assigned honestly.";
  out["calendar"] =
      "Realized events use effective ledger dates; open-expiry rows are reminders and contribute zero realized "
      "income.";
  out["cycle_attribution"] = "Cycle IDs come from canonical cycle event_ids. Missing legacy attribution remains null.";
  out["provenance"] = "Each ledger and calendar row names its canonical wheel event or eligible journal source.";
  return out;
}

// Orders rows by date, then ticker, then id; ISO dates compare correctly as text. A row without an
// event id uses the fallback key, which the expiry reminders need. Rows equal in all three keep
// their order.
void stable_sort_rows(JsonArray& rows, std::string_view fallback_id) {
  std::vector<JsonObject> items;
  items.reserve(rows.size());
  // The objects are moved out, which leaves the array's entries hollow until it is cleared and
  // refilled below.
  for (auto& row : rows) items.push_back(std::move(row.as_object()));
  std::stable_sort(items.begin(), items.end(), [&](const JsonObject& a, const JsonObject& b) {
    auto key = [&](const JsonObject& row) {
      std::string id = text_or_empty(row, "event_id");
      if (id.empty() && !fallback_id.empty()) id = text_or_empty(row, fallback_id);
      return std::array<std::string, 3>{text_or_empty(row, "date"), text_or_empty(row, "ticker"), id};
    };
    return key(a) < key(b);
  });
  rows.clear();
  for (auto& item : items) rows.emplace_back(std::move(item));
}

// One completed cycle's return row; InvalidValueError when it is malformed.
JsonObject cycle_return(const std::string& ticker, const JsonObject& cycle) {
  const std::string started = text_or_empty(cycle, "started_at");
  const std::string completed = text_or_empty(cycle, "completed_at");
  // Reads the first ten characters as the day, with no time zone handling, unlike record_date. A
  // shorter or unreadable text throws and the cycle is counted as malformed.
  auto written_day = [](const std::string& text) {
    auto day = text.size() >= 10 ? parse_iso_date(std::string_view(text).substr(0, 10)) : std::nullopt;
    if (!day) throw InvalidValueError(std::string(DATE_MISSING_MESSAGE));
    return *day;
  };
  const Date start = written_day(started), end = written_day(completed);
  const long long span = (std::chrono::sys_days{end} - std::chrono::sys_days{start}).count();
  // A cycle opened and closed on one day would span zero days, so one day is the least. This keeps
  // the annualized division below from dividing by zero.
  const long long duration = std::max<long long>(1, span);
  const Decimal total =
      stored_amount(find_member(cycle, "realized_option_pnl")) + stored_amount(find_member(cycle, "realized_stock_pnl"));
  const Decimal capital = stored_amount(find_member(cycle, "capital_basis"));
  JsonObject row;
  row["cycle_id"] = copy_or_null(cycle, "id");
  row["ticker"] = ticker;
  row["started_at"] = started;
  row["completed_at"] = completed;
  row["duration_days"] = static_cast<std::int64_t>(duration);
  row["total_realized_pnl"] = money_text(total);
  row["capital_basis"] = money_text(capital);
  // A total of 50 on a basis of 5000 over 73 days gives a simple return of 0.01 and, times 365/73,
  // an annualized one of 0.05. With no positive basis both stay null, since a ratio would mean
  // nothing.
  if (capital.sign() > 0) {
    const Decimal simple = total / capital;
    row["simple_return"] = ratio_text(simple);
    row["annualized_return"] = ratio_text(simple * Decimal(365) / Decimal(static_cast<long long>(duration)));
  } else {
    row["simple_return"] = nullptr;
    row["annualized_return"] = nullptr;
  }
  return row;
}

}  // namespace

// Separates nothing recorded from something unreadable. An absent, null or blank value is zero; a
// boolean, an object, a non-finite number or text that does not parse throws, so the caller can
// count the record instead of adding a wrong zero.
Decimal stored_amount(const Json* value) {
  if (!value || value->is_null()) return Decimal();
  if (value->is_int64()) return Decimal(static_cast<long long>(value->get_int64()));
  if (value->is_uint64()) return Decimal(static_cast<unsigned long long>(value->get_uint64()));
  if (value->is_double()) {
    if (!std::isfinite(value->get_double())) throw InvalidValueError("amount is not a finite decimal");
    return Decimal::from_double(value->get_double());
  }
  if (value->is_string()) {
    const std::string text = trim(std::string(value->get_string()));
    if (text.empty()) return Decimal();
    Decimal parsed;
    if (Decimal::try_parse(text, parsed) == Decimal::ParseStatus::ok) return parsed;
  }
  throw InvalidValueError("amount is not a finite decimal");
}

// Text without a T is cut to its first ten characters, so "2026-06-01 23:00" is June 1 as written.
// A longer text with a T is handed whole to local_day. Anything under ten characters, or not a
// string, throws.
Date record_date(const Json& value) {
  const std::string text = value.is_string() ? trim(std::string(value.get_string())) : std::string();
  if (text.size() < 10) throw InvalidValueError(std::string(DATE_MISSING_MESSAGE));
  if (text.size() == 10 || text.find('T') == std::string::npos) {
    auto day = parse_iso_date(std::string_view(text).substr(0, 10));
    if (!day) throw InvalidValueError(std::string(DATE_MISSING_MESSAGE));
    return *day;
  }
  return local_day(text);
}

// Close dates of journal rows follow the same rule as event dates, so both sources fall into
// months alike.
Date journal_day(const Json& value) { return record_date(value); }

// Answers the gross credit an event brought in, before fees. Sales and rolls read it from the
// details; undos and corrections take the change of the position's running total; any other kind
// counts zero.
Decimal premium_delta(const JsonObject& event, const JsonObject& before, const JsonObject& after) {
  const std::string kind = text_or_empty(event, "event");
  static const JsonObject none;
  const JsonObject* details_object = object_or_nothing(event, "details");
  const JsonObject& details = details_object ? *details_object : none;
  if (kind == "sell_put" || kind == "sell_call" || kind == "import_sell_put" || kind == "import_sell_call") {
    return stored_amount(find_member(details, "gross_credit"));
  }
  if (kind == "roll_option") return stored_amount(find_member(details, "replacement_opening_credit"));
  if (kind == "roll_option_legs") {
    // Adds up the new credit of each leg. Legs without a replacement opened nothing and add zero.
    Decimal sum;
    if (const JsonArray* legs = list_or_nothing(details, "legs")) {
      for (const Json& leg : *legs) {
        if (!leg.is_object()) continue;
        if (const JsonObject* replacement = object_or_nothing(leg.get_object(), "replacement")) {
          sum += stored_amount(find_member(*replacement, "opening_credit"));
        }
      }
    }
    return sum;
  }
  // Undoing a sale that brought in 150 lowers the running total by 150, so the result is -150 and
  // offsets the sale.
  if (kind == "undo" || kind == "correct_open_option") return change(before, after, "gross_premium_collected");
  return Decimal();
}

namespace {

// The premium the summary counts for one event. A current-state import brings
// in an open leg whose opening credit the position's gross premium (and so the
// control room's premium collected) already counts, and whose opening fees the
// fee figure counts; the import's own change of gross premium keeps the
// summary's premium, and the fee drag's denominator, on that same basis. Its
// undo offsets it through the undo rule.
Decimal income_premium(const JsonObject& event, const JsonObject& before, const JsonObject& after) {
  if (text_or_empty(event, "event") == "import_current_state") return change(before, after, "gross_premium_collected");
  return premium_delta(event, before, after);
}

}  // namespace

// Builds one object per ticker with its events and position parts. The statuses are read first to
// learn the tickers, then the directory lock is held over the whole loop, with each record's own
// lock taken inside it. Keep that order of locks.
JsonObject canonical_wheels(const platform::Env& env) {
  JsonObject wheels;
  const auto statuses = wheel::all_positions_status(true, env);
  std::vector<std::string> tickers;
  for (const auto& entry : *statuses) tickers.emplace_back(entry.ticker);
  std::sort(tickers.begin(), tickers.end());
  auto directory_lock = state_lock(records_dir(env), env);
  for (const std::string& ticker : tickers) {
    Json stored;
    {
      // The record's lock covers just the load; what follows works on the loaded copy.
      auto record_lock = file_lock(wheel::record_path(ticker, env), env);
      stored = safe_load_json(wheel::record_path(ticker, env), Json(nullptr), boost::json::kind::object, {}, env);
    }
    // A record that did not load as an object is left out of the result and is not counted as
    // malformed.
    if (!stored.is_object()) continue;
    const JsonObject& record = stored.get_object();
    JsonObject canonical;
    canonical["ticker"] = ticker;
    const JsonArray& events = wheel::WheelRecordView(record).events_or_empty();
    if (!events.empty()) {
      canonical["events"] = events;
    } else {
      const Json& status = *statuses->if_contains(ticker);
      canonical["events"] = wheel::WheelRecordView::over(status).events_or_empty();
    }
    // build_income_summary later reads accounts, open options and cycles from this same object,
    // beside the ticker and events set above.
    wheel::WheelRecordView(record).copy_position_parts(canonical);
    wheels[ticker] = std::move(canonical);
  }
  return wheels;
}

// With the crypto feature off the result is empty, so no coin reaches the totals, the rows or the
// ticker filters.
JsonObject canonical_crypto(const platform::Env& env) {
  JsonObject coins;
  const JsonObject settings = load_settings(env);
  if (!app::SettingsView(settings).feature_truthy("crypto")) return coins;
  for (const fs::path& path : sorted_entries(records_dir(env), *env.fs)) {
    const std::string name = path.filename().string();
    if (!name.starts_with("crypto_") || !name.ends_with(".json")) continue;
    // Seven characters of prefix and five of suffix come off: "crypto_BTC.json" has 15, which
    // leaves the three of BTC. The two checks above ensure the name is at least 12 long, so the
    // length cannot wrap below zero.
    const std::string symbol = name.substr(7, name.size() - 7 - 5);
    std::optional<JsonObject> record;
    try {
      // A coin whose record is refused as invalid is skipped whole and does not raise the excluded
      // count.
      record = crypto::raw_state(symbol, env);
    } catch (const InvalidValueError&) {
      continue;
    }
    if (!record) continue;
    // A symbol stored in the record takes precedence over the one in the file name.
    const std::string own = nonempty_or(text_or_empty(*record, "symbol"), symbol);
    JsonObject canonical;
    canonical["symbol"] = own;
    canonical["events"] = crypto::CryptoRecordView(*record).events_or_empty();
    coins[own] = std::move(canonical);
  }
  return coins;
}

// Sources given in the options replace the stored ones, so with all three given nothing is loaded
// here. The order matters: exclusions, then the filter choices, then the three sources into rows
// and buckets, and last the figures derived from them.
Json build_income_summary(const IncomeOptions& options, const platform::Env& env) {
  JsonObject wheels = options.wheels ? *options.wheels : canonical_wheels(env);
  JsonArray trades = options.trades ? *options.trades : journal::list_trades(std::nullopt, false, env);
  JsonObject coins = options.crypto ? *options.crypto : canonical_crypto(env);
  const auto& ticker_filter = options.ticker;
  const auto& account_filter = options.account_id;

  // Excluded tickers go before anything else, so they also vanish from the filter choices and from
  // the fingerprints the journal rows are compared with. Coins are not touched by this exclusion.
  for (const auto& excluded : options.exclude_tickers) wheels.erase(excluded);
  {
    JsonArray kept;
    for (auto& row : trades) {
      if (row.is_object() && options.exclude_tickers.contains(text_or_empty(row.get_object(), "ticker"))) continue;
      kept.push_back(std::move(row));
    }
    trades = std::move(kept);
  }

  // The ticker choices are gathered before any filter applies, so choosing one ticker does not
  // remove the others from the list. Accounts start here from the recorded positions and grow
  // further below as events are read.
  std::set<std::string> tickers, accounts;
  for (const auto& entry : wheels) tickers.emplace(entry.key());
  for (const Json& row : trades)
    if (row.is_object()) tickers.insert(text_or_empty(row.get_object(), "ticker"));
  for (const auto& entry : coins) tickers.emplace(entry.key());
  tickers.erase("");
  auto add_account = [&](const std::string& id) {
    if (!id.empty() && id != DEFAULT_ACCOUNT) accounts.insert(id);
  };
  for (const auto& entry : wheels) {
    if (!entry.value().is_object()) continue;
    const JsonObject& record = entry.value().get_object();
    const wheel::WheelRecordView view(record);
    for (const Json& account : view.accounts_or_empty())
      if (account.is_object()) add_account(text_or_empty(account.get_object(), "id"));
    for (const Json& leg : view.open_options_or_empty())
      if (leg.is_object()) add_account(text_or_empty(leg.get_object(), "account_id"));
  }

  // Keys such as 2026-06 are sorted in time order by the map, which the cumulative total depends
  // on.
  std::map<std::string, Bucket> months;
  JsonArray rows;
  std::size_t malformed = 0;

  // Wheel events.
  for (const auto& entry : wheels) {
    if (!entry.value().is_object()) continue;
    const JsonObject& record = entry.value().get_object();
    if (ticker_filter && text_or_empty(record, "ticker") != *ticker_filter) continue;
    // Turns each cycle's list of event ids around, so an event can look up its cycle. An event no
    // cycle lists gets a null cycle id.
    std::map<std::string, std::string> cycle_of;
    auto map_cycle = [&](const JsonObject& cycle) {
      const std::string id = text_or_empty(cycle, "id");
      if (const JsonArray* ids = list_or_nothing(cycle, "event_ids"))
        for (const Json& event_id : *ids)
          if (event_id.is_string()) cycle_of[std::string(event_id.get_string())] = id;
    };
    const wheel::WheelRecordView view(record);
    for (const Json& cycle : view.completed_cycles_or_empty())
      if (cycle.is_object()) map_cycle(cycle.get_object());
    if (const JsonObject* active = view.current_cycle_or_nothing()) map_cycle(*active);

    const std::string ticker = entry.key();
    // Fresh for each position and filled as its events are walked, so an undo finds just those
    // events that came earlier in the same record.
    std::map<std::string, Parts> parts_of;
    for (const Json& value : view.events_or_empty()) {
      // Everything of the event is worked out first and added only whole.
      try {
        const auto [event, before, after] = snapshots_of(value);
        static const JsonObject none;
        const JsonObject* details_object = object_or_nothing(event, "details");
        const JsonObject& details = details_object ? *details_object : none;
        // Two days are kept on purpose of different use: the bucket goes by the recorded day, the
        // row by the effective day if there is one. An event dated 2026-07-01 but effective
        // 2026-06-30 counts in July's total while its ledger row shows June.
        const Date bucket_day = day_of(event, {"date", "timestamp"});
        const Date row_day = day_of(event, {"effective_date", "date", "timestamp"});
        const Figures total{change(*before, *after, "realized_option_pnl"),
                            change(*before, *after, "realized_stock_pnl"), change(*before, *after, "fees_paid"),
                            income_premium(event, *before, *after)};
        Parts parts = event_parts(event, details, *before, *after, total, parts_of);
        const std::string event_id = text_or_empty(event, "id");
        const auto cycle = cycle_of.find(event_id);
        const Json cycle_id = cycle == cycle_of.end() ? Json(nullptr) : Json(cycle->second);
        // Holds the accounts of the parts even when the filter drops them, so the filter choices
        // stay complete while one account is selected.
        std::vector<std::string> joined;
        std::vector<std::pair<Figures, JsonObject>> pending;
        for (const auto& [account, part] : parts) {
          if (account != DEFAULT_ACCOUNT) joined.push_back(account);
          // Applied per part and not per event, so a roll across two accounts shows just the
          // chosen account's share.
          if (account_filter && *account_filter != account) continue;
          JsonObject provenance;
          provenance["source"] = "wheel-ledger-event";
          provenance["event_id"] = copy_or_null(event, "id");
          provenance["mutation_id"] = copy_or_null(event, "mutation_id");
          pending.emplace_back(part, ledger_row(event_id, row_day, ticker, Json(account), cycle_id,
                                                text_or_empty(event, "event"),
                                                money_fields(part.option, part.stock, Decimal(),
                                                             part.option + part.stock, part.fees, part.premium),
                                                std::move(provenance)));
        }
        for (const auto& account : joined) add_account(account);
        // The month's bucket comes into being even when the filter left no part, so a month can
        // appear with all its figures at zero.
        Bucket& bucket = months[month_of(bucket_day)];
        for (auto& [part, row] : pending) {
          bucket.option += part.option;
          bucket.stock += part.stock;
          bucket.fees += part.fees;
          bucket.premium += part.premium;
          rows.emplace_back(std::move(row));
        }
        // Stored with all parts, filtered out or not, since a later undo needs the full split of
        // the event it reverses.
        parts_of[event_id] = std::move(parts);
      } catch (const InvalidValueError&) {
        ++malformed;
      } catch (const ArithmeticError&) {
        ++malformed;
      }
    }
  }

  // Journal rows.
  const journal::JournalSelection selection =
      journal::eligible_journal_rows(trades, journal::wheel_fingerprints(wheels));
  // The selection saw the journal rows of all remaining tickers and accounts, so its excluded rows
  // are counted whatever the filters. The rows walked here are filtered first, and just those that
  // pass can be counted as malformed.
  for (const Json& value : selection.eligible) {
    if (!value.is_object()) continue;
    const JsonObject& row = value.get_object();
    if (ticker_filter && text_or_empty(row, "ticker") != *ticker_filter) continue;
    // A journal row without an account is filed under its own name and not under the wheel's
    // default, so filtering by "default" leaves it out.
    const std::string account = nonempty_or(text_or_empty(row, "account_id"), "standalone");
    if (account_filter && *account_filter != account) continue;
    if (text_or_empty(row, "status") != "closed") continue;
    try {
      const std::string instrument = text_or_empty(row, "instrument");
      if (instrument != "stock" && instrument != "option") throw InvalidValueError("instrument is not known");
      const Date day = journal_day(copy_or_null(row, "closed_at"));
      // The recorded profit is taken as it stands. Fees are added up beside it for the fee figures
      // and are not subtracted from it here.
      const Decimal pnl = stored_amount(find_member(row, "pnl"));
      const Decimal fees = stored_amount(find_member(row, "open_fees")) + stored_amount(find_member(row, "close_fees"));
      const bool option = instrument == "option";
      JsonObject provenance;
      provenance["source"] = "eligible-journal-row";
      provenance["event_id"] = copy_or_null(row, "id");
      JsonObject ledger = ledger_row(text_or_empty(row, "id"), day, text_or_empty(row, "ticker"), Json(account),
                                     nullptr, "journal_close",
                                     money_fields(option ? pnl : Decimal(), option ? Decimal() : pnl, Decimal(), pnl,
                                                  fees, Decimal()),
                                     std::move(provenance));
      // The bucket is touched after the ledger row is complete, so a row that throws earlier
      // leaves no trace in the totals.
      Bucket& bucket = months[month_of(day)];
      (option ? bucket.option : bucket.stock) += pnl;
      bucket.fees += fees;
      // Counted a second time on purpose: fees holds the overall sum and journal_fees the part the
      // fee drag leaves out.
      bucket.journal_fees += fees;
      rows.emplace_back(std::move(ledger));
    } catch (const InvalidValueError&) {
      ++malformed;
    } catch (const ArithmeticError&) {
      ++malformed;
    }
  }

  // Coins.
  if (!account_filter) {
    // Coin rows carry a null account, so they cannot match an account filter and are reached only
    // when none is set.
    for (const auto& entry : coins) {
      const std::string symbol = entry.key();
      if (ticker_filter && symbol != *ticker_filter) continue;
      if (!entry.value().is_object()) continue;
      for (const Json& value : crypto::CryptoRecordView(entry.value().get_object()).events_or_empty()) {
        try {
          const auto [event, before, after] = snapshots_of(value);
          const Decimal crypto_pnl = change(*before, *after, "realized_pnl");
          const Decimal fees = change(*before, *after, "fees_paid");
          // An event that changed neither profit nor fees makes no row. The check stands before
          // the date is read, so a bad date on such an event is not counted as malformed.
          if (crypto_pnl.is_zero() && fees.is_zero()) continue;
          // One day serves both the row and the bucket here, with the effective date first, unlike
          // the wheel events above.
          const Date day = day_of(event, {"effective_date", "date", "timestamp"});
          JsonObject provenance;
          provenance["source"] = "crypto-ledger-event";
          provenance["event_id"] = copy_or_null(event, "id");
          provenance["mutation_id"] = copy_or_null(event, "mutation_id");
          JsonObject ledger = ledger_row(text_or_empty(event, "id"), day, symbol, nullptr, nullptr,
                                         text_or_empty(event, "event"),
                                         money_fields(Decimal(), Decimal(), crypto_pnl, crypto_pnl, fees, Decimal()),
                                         std::move(provenance));
          Bucket& bucket = months[month_of(day)];
          bucket.crypto += crypto_pnl;
          bucket.fees += fees;
          bucket.crypto_fees += fees;
          rows.emplace_back(std::move(ledger));
        } catch (const InvalidValueError&) {
          ++malformed;
        } catch (const ArithmeticError&) {
          ++malformed;
        }
      }
    }
  }

  // Monthly rows and the lifetime sums (unrounded).
  JsonArray monthly;
  Bucket lifetime;
  // Runs on in unrounded form and becomes text month by month, so rounding does not build up over
  // time.
  Decimal cumulative;
  std::map<std::string, Bucket> years;
  for (const auto& [month, bucket] : months) {
    const Decimal total = bucket.option + bucket.stock + bucket.crypto;
    cumulative += total;
    lifetime.option += bucket.option;
    lifetime.stock += bucket.stock;
    lifetime.crypto += bucket.crypto;
    lifetime.fees += bucket.fees;
    lifetime.crypto_fees += bucket.crypto_fees;
    lifetime.journal_fees += bucket.journal_fees;
    lifetime.premium += bucket.premium;
    JsonObject row;
    row["month"] = month;
    for (const auto& field :
         money_fields(bucket.option, bucket.stock, bucket.crypto, total, bucket.fees, bucket.premium)) {
      row[field.key()] = field.value();
    }
    row["cumulative_total"] = money_text(cumulative);
    // A year is the sum of its rounded months.
    Bucket& year = years[month.substr(0, 4)];
    // Reads the figure back from the text just written. Annual figures therefore follow the
    // printed monthly rows, while the lifetime sums follow the unrounded buckets, and the two can
    // differ slightly.
    auto rounded = [&](std::string_view key) { return Decimal::parse(row.at(key).as_string()); };
    year.option += rounded("realized_option_pnl");
    year.stock += rounded("realized_stock_pnl");
    year.crypto += rounded("realized_crypto_pnl");
    year.fees += rounded("fees");
    year.premium += rounded("premium_collected");
    monthly.emplace_back(std::move(row));
  }
  JsonArray annual;
  for (const auto& [year, sums] : years) {
    JsonObject row;
    row["year"] = year;
    // The year's total is the sum of its three profit figures, which already are sums of rounded
    // months.
    for (const auto& field : money_fields(sums.option, sums.stock, sums.crypto, sums.option + sums.stock + sums.crypto,
                                          sums.fees, sums.premium)) {
      row[field.key()] = field.value();
    }
    annual.emplace_back(std::move(row));
  }
  const Decimal lifetime_total = lifetime.option + lifetime.stock + lifetime.crypto;
  JsonObject lifetime_row = money_fields(lifetime.option, lifetime.stock, lifetime.crypto, lifetime_total,
                                         lifetime.fees, lifetime.premium);

  // Cycle returns.
  std::set<std::string> row_events;
  // The rows have passed the filters by now, so this set holds the events that belong to the
  // chosen account.
  for (const Json& row : rows) row_events.insert(text_or_empty(row.as_object(), "event_id"));
  std::vector<JsonObject> cycles;
  for (const auto& entry : wheels) {
    if (ticker_filter && std::string(entry.key()) != *ticker_filter) continue;
    if (!entry.value().is_object()) continue;
    for (const Json& value : wheel::WheelRecordView(entry.value().get_object()).completed_cycles_or_empty()) {
      try {
        if (!value.is_object()) throw InvalidValueError("cycle is not an object");
        const JsonObject& cycle = value.get_object();
        if (account_filter) {
          // One event in common is enough to list a cycle for the account. Its return is then that
          // of the whole cycle, not the account's share of it.
          bool linked = false;
          if (const JsonArray* ids = list_or_nothing(cycle, "event_ids"))
            for (const Json& id : *ids) linked = linked || (id.is_string() && row_events.contains(std::string(id.get_string())));
          if (!linked) continue;
        }
        cycles.push_back(cycle_return(entry.key(), cycle));
      } catch (const InvalidValueError&) {
        ++malformed;
      } catch (const ArithmeticError&) {
        ++malformed;
      }
    }
  }
  // Ordered by completion text, then ticker, then cycle id, so cycles completed at the same moment
  // come out in a fixed order.
  std::stable_sort(cycles.begin(), cycles.end(), [](const JsonObject& a, const JsonObject& b) {
    return std::array<std::string, 3>{text_or_empty(a, "completed_at"), text_or_empty(a, "ticker"),
                                      text_or_empty(a, "cycle_id")} <
           std::array<std::string, 3>{text_or_empty(b, "completed_at"), text_or_empty(b, "ticker"),
                                      text_or_empty(b, "cycle_id")};
  });
  JsonArray cycle_returns;
  for (auto& cycle : cycles) cycle_returns.emplace_back(std::move(cycle));

  // Open premium and expiry reminders.
  Decimal open_premium;
  JsonArray calendar;
  // Copies every ledger row into the calendar, so this has to run before the rows are moved into
  // the summary.
  for (const Json& row : rows) {
    JsonObject entry;
    entry["kind"] = "realized_event";
    for (const auto& field : row.as_object()) entry[field.key()] = field.value();
    calendar.emplace_back(std::move(entry));
  }
  for (const auto& entry : wheels) {
    if (ticker_filter && std::string(entry.key()) != *ticker_filter) continue;
    if (!entry.value().is_object()) continue;
    for (const Json& value : wheel::WheelRecordView(entry.value().get_object()).open_options_or_empty()) {
      if (!value.is_object()) continue;
      const JsonObject& leg = value.get_object();
      const std::string account = nonempty_or(text_or_empty(leg, "account_id"), DEFAULT_ACCOUNT);
      if (account_filter && *account_filter != account) continue;
      try {
        // The credit is added before the expiry is looked at, so a leg without a readable expiry
        // still counts as open premium and just gets no reminder. An unreadable credit skips the
        // leg and counts it as malformed.
        open_premium += stored_amount(find_member(leg, "opening_credit"));
      } catch (const InvalidValueError&) {
        ++malformed;
        continue;
      }
      const std::string expiry = text_or_empty(leg, "expiry");
      // Only a plain ten-character day is accepted; a full timestamp gives no reminder.
      const auto expiry_day = expiry.size() == 10 ? parse_iso_date(expiry) : std::nullopt;
      if (!expiry_day) continue;
      JsonObject reminder;
      reminder["kind"] = "open_expiry";
      reminder["date"] = expiry;
      reminder["month"] = month_of(*expiry_day);
      reminder["year"] = year_of(*expiry_day);
      reminder["ticker"] = std::string(entry.key());
      reminder["account_id"] = account;
      reminder["option_id"] = copy_or_null(leg, "id");
      reminder["event"] = "open_option_expiry";
      // Reminders carry the same money keys as realized rows but all at zero, so adding up the
      // calendar counts no open premium as income.
      for (const auto& field : money_fields(Decimal(), Decimal(), Decimal(), Decimal(), Decimal(), Decimal())) {
        reminder[field.key()] = field.value();
      }
      JsonObject provenance;
      provenance["source"] = "open-wheel-option";
      provenance["option_id"] = copy_or_null(leg, "id");
      provenance["definition"] = "Recorded expiry; no realized income is implied.";
      reminder["provenance"] = std::move(provenance);
      calendar.emplace_back(std::move(reminder));
    }
  }

  // Reconciliation of the unrounded total against the rounded rows.
  Decimal row_total;
  // Adds up the rounded texts of the rows, to be set against the unrounded sum of the buckets. The
  // two paths share the same events, so they part only where rounding dropped something.
  for (const Json& row : rows) row_total += Decimal::parse(row.as_object().at("total_realized_pnl").as_string());
  const Decimal difference = lifetime_total - row_total;

  stable_sort_rows(rows, "");
  // Reminders have no event id, so their option id takes its place in the order. Ledger rows need
  // no such fallback.
  stable_sort_rows(calendar, "option_id");

  JsonObject summary;
  summary["monthly"] = std::move(monthly);
  summary["annual"] = std::move(annual);
  summary["lifetime"] = std::move(lifetime_row);
  summary["cycle_returns"] = std::move(cycle_returns);
  // Empties rows, so whatever reads them, such as the calendar and the row total, has to come
  // before this line.
  summary["ledger_rows"] = std::move(rows);
  summary["calendar"] = std::move(calendar);
  JsonObject available;
  JsonArray ticker_list, account_list;
  for (const auto& t : tickers) ticker_list.emplace_back(t);
  for (const auto& a : accounts) account_list.emplace_back(a);
  available["tickers"] = std::move(ticker_list);
  available["accounts"] = std::move(account_list);
  summary["available_filters"] = std::move(available);
  JsonObject applied;
  applied["ticker"] = ticker_filter ? Json(*ticker_filter) : Json(nullptr);
  applied["account_id"] = account_filter ? Json(*account_filter) : Json(nullptr);
  summary["applied_filters"] = std::move(applied);
  JsonObject separation;
  separation["realized_total"] = money_text(lifetime_total);
  separation["open_premium_at_risk"] = money_text(open_premium);
  separation["definition"] =
      "Realized total contains settled P&L only. Open premium is gross credit on currently open legs and is not "
      "realized or unrealized P&L.";
  summary["realized_open_separation"] = std::move(separation);
  // The premium counts wheel events only, so the fees it is set against are
  // the wheel's own: journal and crypto fees stay out of both sides.
  const Decimal strategy_fees = lifetime.fees - lifetime.crypto_fees - lifetime.journal_fees;
  JsonObject drag;
  drag["fees"] = money_text(strategy_fees);
  drag["gross_premium_denominator"] = money_text(lifetime.premium);
  // With fees of 12, of which 2 are crypto and 4 journal fees, 6 remain for the wheel; against a
  // premium of 300 the ratio is 0.02. A premium of zero or less, possible when undos outweigh
  // sales in the filtered rows, gives null.
  drag["ratio"] = lifetime.premium.sign() > 0 ? Json(ratio_text(strategy_fees / lifetime.premium)) : Json(nullptr);
  drag["definition"] =
      "Recorded wheel-ledger fees (journal and crypto fees excluded) divided by the wheel's gross premium "
      "collected in the filtered ledger; null when the denominator is zero.";
  summary["fee_drag"] = std::move(drag);
  JsonObject reconciliation;
  reconciliation["monthly_total"] = money_text(lifetime_total);
  reconciliation["ledger_row_total"] = money_text(row_total);
  reconciliation["difference"] = money_text(difference);
  // Tests the exact difference and not the rounded text above it, so this can be false while the
  // printed difference reads as zero.
  reconciliation["reconciles"] = difference.is_zero();
  reconciliation["definition"] =
      "Filtered monthly realized totals minus the sum of filtered canonical ledger-row realized deltas.";
  summary["reconciliation"] = std::move(reconciliation);
  // Two kinds of omission in one number: journal rows the selection set aside, and records, cycles
  // or legs that could not be read.
  summary["excluded_count"] = static_cast<std::int64_t>(selection.excluded.size() + malformed);
  summary["definitions"] = definitions();
  return summary;
}

// The period is both the choice of columns and the key into the summary, so it must be one of the
// two names checked here. Anything else throws before a line is written.
std::string render_income_csv(const Json& summary, std::string_view period) {
  if (period != "monthly" && period != "annual") throw InvalidValueError(std::string(INCOME_PERIOD_MESSAGE));
  // The order here is the column order of the file, and the names double as lookup keys into each
  // row, so they must match those set by money_fields.
  const std::vector<std::string> columns = {period == "monthly" ? "month" : "year",
                                            "realized_option_pnl",
                                            "realized_stock_pnl",
                                            "realized_crypto_pnl",
                                            "total_realized_pnl",
                                            "fees",
                                            "premium_collected"};
  std::string out = csv_line(columns);
  for (const Json& value : summary.as_object().at(period).as_array()) {
    std::vector<std::string> cells;
    for (const auto& column : columns) cells.push_back(text_or_empty(value.as_object().if_contains(column)));
    out += csv_line(cells);
  }
  return out;
}

}  // namespace marrowkit::desk
