/*
 * Works out, from one wheel record in memory, whether a correction applies and which figures it
 * would show. Event dates run from own_day through misdated_events to the summary in
 * event_dates_offer. Premium allocation gathers the accounts that hold both shares and waiting
 * premium; a cycle with several accounts moves each amount whole, while a single account has its
 * event history replayed from snapshots. The account split is offered only when the review holds
 * one particular reason. Both premium paths call ensure_account_ledgers before reading per-account
 * figures, and build their view of the record again afterwards.
 */
#include "marrowkit/wheel/offers.h"

#include <algorithm>


#include "marrowkit/core/json_fields.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/wheel/event_kinds.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace app; }

namespace marrowkit::wheel {

namespace {

// The day of a value, or nothing when it is absent or not a date.
std::optional<std::string> day_of(const Json* value) {
  if (!value) return std::nullopt;
  try {
    // A value that is not a date raises InvalidValueError; turning it into nothing keeps one odd
    // event from failing the whole offer.
    return trade_day(value, "date");
  } catch (const InvalidValueError&) {
    return std::nullopt;
  }
}

// The replay rounds its running figure to four places after each step, finer than the cents used
// for displayed amounts, so that less is lost from step to step.
Decimal round4(const Decimal& value) { return value.round_places(4); }

// decimal_text(cents((share cost − adjustment) ÷ shares)).
std::string basis_text(const Decimal& share_cost, std::int64_t shares, const Decimal& adjustment) {
  // Divides by the share count, so it must not be zero; premium_allocation_correction returns
  // early when the record holds no shares. A cost of 2000 with 50 of premium over 100 shares gives
  // 19.5.
  return decimal_text(money((share_cost - adjustment) / Decimal(static_cast<long long>(shares))));
}

// The reason is matched by its whole text, so rewording SPLIT_BY_SHARES_REASON would stop records
// stored with the earlier sentence from matching.
bool contains_split_reason(const WheelRecordView& record) {
  for (const auto& reason : record.review_reasons())
    if (reason == SPLIT_BY_SHARES_REASON) return true;
  return false;
}

}  // namespace

std::optional<std::string> own_day(const Json& event) {
  const JsonObject* object = object_or_nothing(&event);
  if (!object) return std::nullopt;
  auto kind = find_string(*object, "event");
  if (!kind) return std::nullopt;
  const JsonObject* details = object_or_nothing(object, "details");
  auto detail = [&](std::string_view key) -> const Json* {
    return details ? details->if_contains(key) : nullptr;
  };
  if (*kind == event_kind::own_shares) return day_of(detail("acquired_at"));
  if (*kind == event_kind::sell_put || *kind == event_kind::sell_call)
    return day_of(detail("opened_at"));
  if (*kind == event_kind::called_away) return day_of(detail("called_at"));
  // The details only name the lot, so the day is read from that lot in the snapshot taken after
  // the event. A missing or empty id, or a lot not listed there, gives no day.
  if (*kind == event_kind::put_assigned) {
    auto lot_id = details ? text_or_nothing(*details, "lot_id") : std::nullopt;
    if (!lot_id) return std::nullopt;
    const JsonObject* after = object_or_nothing(object, "after");
    const JsonObject* lot = after && !lot_id->empty() ? WheelRecordView(*after).listed_lot(*lot_id) : nullptr;
    return lot ? day_of(lot->if_contains("acquired_at")) : std::nullopt;
  }
  // Here the snapshot before the event is read, where the leg is looked up by its id; its expiry
  // is the day the event belongs to.
  if (*kind == event_kind::expired_otm) {
    auto option_id = details ? text_or_nothing(*details, "option_id") : std::nullopt;
    if (!option_id) return std::nullopt;
    const JsonObject* before = object_or_nothing(object, "before");
    const JsonObject* leg =
        before && !option_id->empty() ? WheelRecordView(*before).listed_leg(*option_id) : nullptr;
    return leg ? day_of(leg->if_contains("expiry")) : std::nullopt;
  }
  // Other kinds have no day of their own, even when their details carry a date, so misdated_events
  // passes over them.
  return std::nullopt;
}

Json MisdatedEvent::to_json() const {
  JsonObject object;
  object["event_id"] = event_id;
  object["event"] = event;
  object["from"] = from;
  object["to"] = to;
  return object;
}

std::vector<MisdatedEvent> misdated_events(const Json& record) {
  std::vector<MisdatedEvent> result;
  const JsonObject* object = object_or_nothing(&record);
  if (!object) return result;
  const Json* events = object->if_contains("events");
  if (!events || !events->is_array()) return result;
  for (const auto& event : events->as_array()) {
    const JsonObject* entry = object_or_nothing(&event);
    if (!entry) continue;
    auto kind = find_string(*entry, "event");
    if (!kind || !kind_in(DATED_KINDS, *kind)) continue;
    // A key holding null counts as absent, so only a real `recorded_on` or `reversed_by` takes the
    // event out of the list.
    auto present = [&](std::string_view key) {
      const Json* value = entry->if_contains(key);
      return value && !value->is_null();
    };
    if (present("recorded_on") || present("reversed_by")) continue;
    auto to = own_day(event);
    if (!to) continue;
    // `effective_date` wins over `date`, and ten characters are kept so that a timestamp compares
    // as a plain day. With neither key, `from` stays empty, differs from every own day, and the
    // event is listed.
    std::string from;
    if (auto effective = find_string(*entry, "effective_date"))
      from = std::string(effective->substr(0, 10));
    else if (auto date = find_string(*entry, "date"))
      from = std::string(date->substr(0, 10));
    if (from == *to) continue;
    // Ids may be stored as text or as integers; an id of another type leaves the text empty but
    // the event is still listed.
    std::string id;
    if (const Json* value = entry->if_contains("id")) {
      if (value->is_string()) id = std::string(value->as_string());
      else if (value->is_int64()) id = std::to_string(value->as_int64());
    }
    result.push_back({std::move(id), std::string(*kind), std::move(from), std::move(*to)});
  }
  return result;
}

std::optional<Json> event_dates_offer(const Json& record) {
  auto misdated = misdated_events(record);
  if (misdated.empty()) return std::nullopt;
  // Counts events whose correction crosses a year: 2026-01-02 moving to 2025-12-31 counts,
  // 2026-10-05 moving to 2026-09-30 does not.
  std::int64_t other_year = 0;
  // `first` and `last` span the corrected days, not the current ones. Comparing text is enough
  // because YYYY-MM-DD sorts in calendar order.
  std::string first = misdated.front().to, last = misdated.front().to;
  for (const auto& event : misdated) {
    if (event.from.substr(0, 4) != event.to.substr(0, 4)) ++other_year;
    first = std::min(first, event.to);
    last = std::max(last, event.to);
  }
  JsonObject offer;
  offer["events"] = static_cast<std::int64_t>(misdated.size());
  offer["other_year"] = other_year;
  offer["first"] = first;
  offer["last"] = last;
  return Json(std::move(offer));
}

// Replays nothing: the after figures are the present adjustment plus the sum of the waiting
// amounts, and nothing is left with called-away shares. It has the keys of the single-account
// offer, except that an `accounts` map takes the place of `account`.
Json move_waiting_premium(const Json& record,
                          const std::vector<std::pair<std::string, Decimal>>& waiting) {
  WheelRecordView view(record);
  auto cycle = view.current_cycle();
  const Decimal adjustment = cycle ? cycle->basis_adjustment_remaining() : Decimal();
  Decimal moved;
  for (const auto& [account, amount] : waiting) moved += amount;
  const Decimal share_cost = view.share_cost_total();
  const std::int64_t shares = view.shares();
  JsonObject offer;
  offer["unallocated_option_pnl"] = decimal_text(moved);
  offer["basis_adjustment_remaining_before"] = decimal_text(adjustment);
  offer["basis_adjustment_remaining_after"] = decimal_text(adjustment + moved);
  offer["moved_into_basis_adjustment"] = decimal_text(moved);
  offer["left_with_called_away_shares"] = "0";
  offer["premium_adjusted_basis_before"] = basis_text(share_cost, shares, adjustment);
  offer["premium_adjusted_basis_after"] = basis_text(share_cost, shares, adjustment + moved);
  offer["partial_call_aways"] = 0;
  offer["since_event_id"] = nullptr;
  offer["since"] = nullptr;
  offer["replayed"] = false;
  JsonObject accounts;
  for (const auto& [account, amount] : waiting) accounts[account] = decimal_text(amount);
  offer["accounts"] = std::move(accounts);
  return offer;
}

std::optional<Json> premium_allocation_correction(Json& record) {
  {
    // This check comes before ensure_account_ledgers, so a record without an active cycle or
    // shares is returned untouched. The block also ends this view before the record may change.
    WheelRecordView view(record);
    if (!view.current_cycle() || view.shares() <= 0) return std::nullopt;
  }
  ensure_account_ledgers(record);

  WheelRecordView view(record);
  auto cycle = view.current_cycle();
  if (!cycle) return std::nullopt;
  std::vector<std::pair<std::string, Decimal>> waiting;
  const Json& cycle_value = record.as_object().at("current_cycle");
  if (const JsonObject* by_account = cycle->by_account()) {
    for (const auto& entry : *by_account) {
      std::string account(entry.key());
      Decimal amount = account_figure(cycle_value, account, UNALLOCATED);
      // Premium waiting in an account without shares stays where it is, since there is no basis
      // there for it to lower.
      if (!amount.is_zero() && account_shares(record, account) > 0)
        waiting.emplace_back(std::move(account), amount);
    }
  }
  if (waiting.empty()) return std::nullopt;
  // The choice depends on how many accounts the cycle has, not on how many are waiting: two
  // accounts with one waiting still take this path.
  if (cycle_accounts(record).size() > 1) return move_waiting_premium(record, waiting);

  // One account: how much of the waiting premium the desk would have moved
  // into the basis, had it been allocated when the shares arrived.
  const Decimal U = cycle->unallocated_option_pnl();
  const Decimal A = cycle->basis_adjustment_remaining();
  const std::string cycle_id = cycle->id();

  auto after_cycle = [&](const JsonObject* event) {
    return object_or_nothing(object_or_nothing(event, "after"), "current_cycle");
  };
  auto standing = standing_events(view.events());
  // Walks back from the newest event while each after snapshot shows the same cycle, some shares
  // and exactly U waiting. The first mismatch ends the walk, so the window is an unbroken run up
  // to the newest event, and its oldest entry is where the allocation is taken to start.
  std::vector<const JsonObject*> window;
  for (auto it = standing.rbegin(); it != standing.rend(); ++it) {
    const JsonObject* event = object_or_nothing(*it);
    const JsonObject* after = object_or_nothing(event, "after");
    const JsonObject* after_cycle_object = after_cycle(event);
    if (!after || !after_cycle_object) break;
    auto id = find_string(*after_cycle_object, "id");
    if (!id || *id != cycle_id) break;
    auto shares = int_or_nothing(after, "shares");
    if (!shares || *shares <= 0) break;
    auto after_waiting = decimal_or_nothing(after_cycle_object, UNALLOCATED);
    if (!after_waiting || *after_waiting != U) break;
    window.push_back(event);
  }
  std::reverse(window.begin(), window.end());

  bool replayed = false;
  // The fallback, used unless the replay completes: all of the waiting premium goes into the
  // basis.
  Decimal desk = A + U;
  std::int64_t partial_call_aways = 0;
  if (!window.empty()) {
    auto newest_adjustment = decimal_or_nothing(after_cycle(window.back()), ADJUSTMENT);
    auto first_adjustment = decimal_or_nothing(after_cycle(window.front()), ADJUSTMENT);
    // The newest snapshot must end on the adjustment the cycle holds now; otherwise the events do
    // not explain the present figure and are not replayed.
    if (newest_adjustment && first_adjustment && *newest_adjustment == A) {
      replayed = true;
      // The first event's own effect is already in its after snapshot, so U is added to that
      // figure and the loop starts from the second event.
      Decimal running = *first_adjustment + U;
      std::int64_t partial = 0;
      for (std::size_t i = 1; i < window.size() && replayed; ++i) {
        const JsonObject* event = window[i];
        auto kind = find_string(*event, "event").value_or("");
        const JsonObject* before = object_or_nothing(event, "before");
        auto shares_before = int_or_nothing(before, "shares");
        if ((kind == event_kind::called_away || kind == event_kind::import_called_away) &&
            shares_before && *shares_before > 0) {
          const JsonObject* details = object_or_nothing(event, "details");
          auto net = decimal_or_nothing(details, "realized_option_pnl");
          auto sold = int_or_nothing(details, "shares");
          if (!net || !sold) {
            replayed = false;
            break;
          }
          // A call-away takes with it the sold fraction of the running figure plus the call's net,
          // rounded to cents. With 100 running, 100 of 200 shares sold and a net of 50, the share
          // is 50, and 100 + 50 − 100 leaves 50.
          Decimal share_of_desk =
              running * Decimal(static_cast<long long>(*sold)) /
              Decimal(static_cast<long long>(*shares_before));
          running = round4(running + *net - money(share_of_desk + *net));
          ++partial;
        } else {
          // Any other event adds the change it made to the stored adjustment. A before snapshot
          // without a cycle counts as zero, so an event that opened the cycle contributes its
          // whole adjustment.
          auto after_adjustment = decimal_or_nothing(after_cycle(event), ADJUSTMENT);
          const JsonObject* before_cycle = object_or_nothing(before, "current_cycle");
          auto before_adjustment =
              before_cycle ? decimal_or_nothing(before_cycle, ADJUSTMENT) : std::optional<Decimal>(Decimal());
          if (!after_adjustment || !before_adjustment) {
            replayed = false;
            break;
          }
          running = round4(running + (*after_adjustment - *before_adjustment));
        }
      }
      // Only a complete replay replaces the fallback; one unreadable step discards the running
      // figure and the call-away count together.
      if (replayed) {
        desk = running;
        partial_call_aways = partial;
      }
    }
  }

  // Splits U in two: what reaches the basis and what went with sold shares. With U 100, A 0 and a
  // desk figure of 50, 50 moves and 50 is left.
  const Decimal moved = desk - A;
  const Decimal share_cost = view.share_cost_total();
  const std::int64_t shares = view.shares();
  JsonObject offer;
  offer["unallocated_option_pnl"] = decimal_text(U);
  offer["basis_adjustment_remaining_before"] = decimal_text(A);
  offer["basis_adjustment_remaining_after"] = decimal_text(desk);
  offer["moved_into_basis_adjustment"] = decimal_text(moved);
  offer["left_with_called_away_shares"] = decimal_text(U - moved);
  offer["premium_adjusted_basis_before"] = basis_text(share_cost, shares, A);
  offer["premium_adjusted_basis_after"] = basis_text(share_cost, shares, desk);
  offer["partial_call_aways"] = partial_call_aways;
  if (replayed) {
    // A completed replay implies a window that is not empty, so reading its front is valid. An
    // event without an id or effective date gives null for that key.
    const JsonObject* first = window.front();
    offer["since_event_id"] = first->contains("id") ? (*first).at("id") : Json(nullptr);
    auto since = find_string(*first, "effective_date");
    offer["since"] = since ? Json(JsonString(*since)) : Json(nullptr);
  } else {
    offer["since_event_id"] = nullptr;
    offer["since"] = nullptr;
  }
  offer["replayed"] = replayed;
  offer["account"] = waiting.front().first;
  return Json(std::move(offer));
}

std::optional<Json> account_split_offer(Json& record) {
  {
    // The reason is looked for before the ledgers are brought up to date, so a record that was not
    // split by shares is left unchanged.
    WheelRecordView view(record);
    if (!view.current_cycle() || !contains_split_reason(view)) return std::nullopt;
  }
  ensure_account_ledgers(record);
  WheelRecordView view(record);
  auto cycle = view.current_cycle();
  if (!cycle) return std::nullopt;
  const Json& cycle_value = record.as_object().at("current_cycle");
  JsonObject offer;
  // Total and per-account premium both add the adjustment to the waiting amount, so premium counts
  // whether or not it has reached the basis. Each figure is rounded to cents by itself, so the
  // rows can differ from the total by a cent or so.
  offer["total"] =
      money_float(cycle->basis_adjustment_remaining() + cycle->unallocated_option_pnl());
  JsonArray accounts;
  for (const auto& account_id : cycle_accounts(record)) {
    JsonObject entry;
    entry["account_id"] = account_id;
    auto account = view.account(account_id);
    // An account the record does not list is shown under its id.
    entry["name"] = account ? account->name() : account_id;
    entry["shares"] = account_shares(record, account_id);
    entry["premium"] = money_float(account_figure(cycle_value, account_id, ADJUSTMENT) +
                                   account_figure(cycle_value, account_id, UNALLOCATED));
    accounts.emplace_back(std::move(entry));
  }
  offer["accounts"] = std::move(accounts);
  return Json(std::move(offer));
}

}  // namespace marrowkit::wheel
