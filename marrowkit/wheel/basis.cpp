/*
 * Splits a wheel cycle's option premium by account, into an adjustment that lowers the basis of
 * held shares and an amount waiting for shares to arrive. A stamp on the cycle tells whether the
 * split still matches its events. When it does not, ensure_account_ledgers rebuilds it from a
 * single account, from a replay of the events, or in proportion to shares, then sets the cycle's
 * totals to the sums and stamps it again. convert_to_per_account also writes the result to disk
 * after a backup, while ledger_before_save changes the record in memory alone.
 */
#include "marrowkit/wheel/basis.h"

#include <iostream>
#include <mutex>
#include <set>
#include <system_error>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/core/text.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/wheel/event_kinds.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::wheel {

namespace {

// The cycle's history cannot be followed by the replay. Raised and caught
// inside replay_account_figures only.
struct NotReplayable {};

// Both figures are stored as decimal text, so a new entry starts from "0" and not from a number.
JsonObject new_entry() {
  JsonObject entry;
  entry[ADJUSTMENT] = "0";
  entry[UNALLOCATED] = "0";
  return entry;
}

// Adds `account` to `order` unless it is there already.
void note_account(std::vector<std::string>& order, std::set<std::string>& seen,
                  const std::string& account) {
  // A lot, leg or event without an account adds nothing to the list.
  if (account.empty()) return;
  if (seen.insert(account).second) order.push_back(account);
}

AccountFigures* find_figures(AccountFigureList& list, const std::string& account) {
  for (auto& [id, figures] : list)
    if (id == account) return &figures;
  return nullptr;
}

// Adds zero figures for an account not met before. Callers use the reference at once, since adding
// another account may move the entries.
AccountFigures& figures_of(AccountFigureList& list, const std::string& account) {
  if (AccountFigures* found = find_figures(list, account)) return *found;
  list.emplace_back(account, AccountFigures{});
  return list.back().second;
}

std::optional<std::string> two_places(const std::optional<Decimal>& value) {
  if (!value) return std::nullopt;
  return money_text(*value);
}

Json optional_text_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// A sink is given the line as it stands; redaction is applied here just for the standard error
// stream.
void warn(const WheelWarningSink& sink, const std::string& line) {
  if (sink) {
    sink(line);
  } else {
    // Outside the application's log tree, but never without redaction.
    std::cerr << "wheel ledger warning: " << redact(line) << '\n';
  }
}

// ------------------------------------------------------------ replay parts

// A member of an event's details that the replay needs: absent is unreplayable.
struct RaiseNotReplayable {
  [[noreturn]] void operator()(std::string_view, std::string_view) const { throw NotReplayable{}; }
};
constexpr FieldReader<RaiseNotReplayable> replay_fields{};

// A missing member ends the whole replay through NotReplayable, because figures built without one
// amount would be wrong for every later event.
const Json& needed(const JsonObject& details, std::string_view key) { return replay_fields.required_field(details, key); }

const JsonObject& needed_object(const JsonObject& details, std::string_view key) {
  return replay_fields.object_field(details, key);
}

// Shares a snapshot holds in one account; a snapshot without a list of lots
// cannot be followed.
std::int64_t held(const JsonObject& snapshot, const std::string& account) {
  const Json* lots = snapshot.if_contains("share_lots");
  if (lots == nullptr || !lots->is_array()) throw NotReplayable{};
  std::int64_t total = 0;
  for (const Json& lot : lots->get_array()) {
    const ShareLotView view(lot);
    if (view.account_id() == account) total += view.quantity();
  }
  return total;
}

std::int64_t snapshot_shares(const JsonObject& snapshot) { return int_field(snapshot, "shares"); }

struct Replay {
  AccountFigures pooled;
  AccountFigureList accounts;

  // Books one amount twice, under two rules. The pooled figure asks whether the snapshot holds any
  // shares, the account figure whether this account does. If A holds 100 shares and B, with none,
  // settles 50, the pooled adjustment grows by 50 while B has 50 waiting. The two views can
  // therefore differ, and ensure_account_ledgers compares the stored totals with both.
  void settle(const std::string& account, const Decimal& net, const JsonObject& before) {
    if (snapshot_shares(before) > 0)
      pooled.adjustment += net;
    else
      pooled.waiting += net;
    const bool has_shares = held(before, account) > 0;
    AccountFigures& figures = figures_of(accounts, account);
    if (has_shares)
      figures.adjustment += net;
    else
      figures.waiting += net;
  }

  // Turns waiting premium into adjustment once shares are there. The pooled amount moves when the
  // snapshot holds any shares; an account's amount moves only when that account holds some, so one
  // account's purchase does not release another's premium.
  void arrive(const JsonObject& after) {
    if (snapshot_shares(after) > 0 && !pooled.waiting.is_zero()) {
      pooled.adjustment += pooled.waiting;
      pooled.waiting = Decimal();
    }
    for (auto& [account, figures] : accounts) {
      if (figures.waiting.is_zero()) continue;
      if (held(after, account) > 0) {
        figures.adjustment += figures.waiting;
        figures.waiting = Decimal();
      }
    }
  }

  // Takes out the part of the adjustment that leaves with the sold shares. With an adjustment of
  // 120 on 200 shares, 100 sold and a net of 30, the figure becomes 120 + 30 - (60 + 30) = 60. The
  // net is added and taken off again so that rounding falls on the released part and the net
  // together.
  void call_away(const std::string& account, const JsonObject& details,
                 const JsonObject& before) {
    const Decimal sold = read_decimal(needed(details, "shares"), "shares");
    const Decimal net = read_decimal(needed(details, "realized_option_pnl"), "realized_option_pnl");
    const Decimal before_shares(static_cast<long long>(snapshot_shares(before)));
    pooled.adjustment = pooled.adjustment + net - money(pooled.adjustment * sold / before_shares + net);
    // The account's own shares are the divisor here, not the record's, so the same sale can take a
    // larger fraction from the account than from the pool.
    const Decimal account_held(static_cast<long long>(held(before, account)));
    AccountFigures& figures = figures_of(accounts, account);
    figures.adjustment = figures.adjustment + net - money(figures.adjustment * sold / account_held + net);
  }
};

}  // namespace

// ----------------------------------------------------------------- naming

std::string_view method_name(LedgerMethod method) {
  // note_conversion stores these names in the record, so a changed word here also changes what is
  // written to saved files.
  switch (method) {
    case LedgerMethod::single_account:
      return "single-account";
    case LedgerMethod::replayed:
      return "replayed";
    case LedgerMethod::split_by_shares:
      return "split-by-shares";
  }
  return "single-account";
}

std::string unsaved_conversion_message(std::string_view file_name) {
  return replace_placeholder(UNSAVED_CONVERSION_MESSAGE, "{file}", file_name);
}

// ----------------------------------------------------------------- queries

std::int64_t account_shares(const Json& record, std::string_view account_id) {
  std::int64_t total = 0;
  for (const Json& lot : WheelRecordView(record).share_lots()) {
    const ShareLotView view(lot);
    if (view.account_id() == account_id) total += view.quantity();
  }
  return total;
}

// A missing cycle, ledger or entry reads as zero, so callers need not tell an account without
// premium from one never filed.
Decimal account_figure(const Json& cycle, std::string_view account_id, std::string_view key) {
  if (!cycle.is_object()) return Decimal();
  const JsonObject* by_account = WheelCycleView(cycle).by_account();
  if (by_account == nullptr) return Decimal();
  const Json* entry = by_account->if_contains(account_id);
  if (entry == nullptr || !entry->is_object()) return Decimal();
  return decimal_field(entry->get_object(), key);
}

// Premium that could already be moved into the adjustment: an account without shares answers zero
// even when it has an amount waiting.
Decimal premium_waiting_with_shares(const Json& record, std::string_view account_id) {
  if (account_shares(record, account_id) <= 0) return Decimal();
  const Json* cycle = as_object(record, "wheel record").if_contains("current_cycle");
  if (cycle == nullptr || !cycle->is_object()) return Decimal();
  return account_figure(*cycle, account_id, UNALLOCATED);
}

// The sums must equal the cycle's totals exactly, with no tolerance. A cycle with no by_account
// fails, but an empty by_account passes when both totals are zero.
bool ledgers_consistent(const Json& cycle) {
  if (!cycle.is_object()) return false;
  const WheelCycleView view(cycle);
  const JsonObject* by_account = view.by_account();
  if (by_account == nullptr) return false;
  Decimal adjustment, waiting;
  for (const auto& item : *by_account) {
    if (!item.value().is_object()) return false;
    adjustment += decimal_field(item.value().get_object(), ADJUSTMENT);
    waiting += decimal_field(item.value().get_object(), UNALLOCATED);
  }
  return adjustment == view.basis_adjustment_remaining() &&
         waiting == view.unallocated_option_pnl();
}

// Current means that the stamp's event count and last event id match the cycle, and that the
// accounts still add up. The last test catches figures changed without a new event.
bool ledger_current(const Json& cycle) {
  if (!cycle.is_object()) return false;
  const WheelCycleView view(cycle);
  const Json* stamp = view.find(LEDGER_STAMP);
  if (stamp == nullptr || !stamp->is_object()) return false;
  const JsonArray& ids = view.event_ids();
  const Json* events = stamp->get_object().if_contains("events");
  if (events == nullptr || !events->is_number()) return false;
  bool count_matches = false;
  // A JSON number may be held as a signed, unsigned or floating value, so each kind is compared in
  // its own type; 12 and 12.0 both match twelve ids.
  if (events->is_int64())
    count_matches = events->get_int64() == static_cast<std::int64_t>(ids.size());
  else if (events->is_uint64())
    count_matches = events->get_uint64() == ids.size();
  else
    count_matches = events->get_double() == static_cast<double>(ids.size());
  if (!count_matches) return false;
  const Json* last = stamp->get_object().if_contains("last_event_id");
  // A cycle without events expects null, and a stamp that lacks last_event_id is read as null too.
  const Json expected = ids.empty() ? Json(nullptr) : ids.back();
  const Json actual = last == nullptr ? Json(nullptr) : *last;
  if (actual != expected) return false;
  return ledgers_consistent(cycle);
}

// Gathers the accounts in a fixed order: lots, open options, filed events, carried amounts, then
// existing ledger entries. The order matters, because callers fall back on the first one. The
// count matters as well: with two or more, ensure_account_ledgers has to replay or split.
std::vector<std::string> cycle_accounts(const Json& record) {
  const WheelRecordView view(record);
  std::vector<std::string> order;
  std::set<std::string> seen;
  for (const Json& lot : view.share_lots()) note_account(order, seen, account_of(lot));
  for (const Json& leg : view.open_options()) note_account(order, seen, account_of(leg));
  const auto cycle = view.current_cycle();
  if (!cycle) return order;

  auto note_value = [&](const JsonObject& object, std::string_view key) {
    const Json* value = object.if_contains(key);
    if (value == nullptr) return;
    if (auto text = text_of(*value, key)) note_account(order, seen, *text);
  };
  // Events are kept on the record and not on the cycle, so the cycle's own ids pick out those that
  // belong to it.
  std::set<std::string> filed;
  for (const std::string& id : cycle->event_id_list()) filed.insert(id);
  for (const Json& event_value : view.events()) {
    const WheelEventView event(event_value);
    const Json* id = event.find("id");
    if (id == nullptr || !id->is_string() || !filed.count(std::string(id->get_string()))) continue;
    const JsonObject& details = event.details();
    note_value(details, "account_id");
    // A roll can name its accounts inside the old contract or inside a leg's replacement, so both
    // are searched besides the event's own account.
    if (const Json* old = details.if_contains("old_contract"); old != nullptr && old->is_object())
      note_value(old->get_object(), "account_id");
    if (const Json* legs = details.if_contains("legs"); legs != nullptr && legs->is_array()) {
      for (const Json& leg : legs->get_array()) {
        if (!leg.is_object()) continue;
        const Json* replacement = leg.get_object().if_contains("replacement");
        if (replacement != nullptr && replacement->is_object())
          note_value(replacement->get_object(), "account_id");
      }
    }
  }
  if (const JsonObject* carried = cycle->carried())
    for (const auto& item : *carried) note_account(order, seen, std::string(item.key()));
  if (const JsonObject* by_account = cycle->by_account()) {
    for (const auto& item : *by_account) {
      if (!item.value().is_object()) continue;
      const JsonObject& entry = item.value().get_object();
      // Entries at zero in both figures are passed over, so that they cannot by themselves turn a
      // single-account cycle into one that needs a split.
      if (!decimal_field(entry, ADJUSTMENT).is_zero() || !decimal_field(entry, UNALLOCATED).is_zero())
        note_account(order, seen, std::string(item.key()));
    }
  }
  return order;
}

// Cost less the remaining adjustment, per share over all accounts: 100 shares that cost 5000 with
// an adjustment of 120 give 48.80. Without shares there is no basis, and the division is not
// reached.
std::optional<Decimal> combined_basis(const Json& record) {
  const WheelRecordView view(record);
  std::int64_t total = 0;
  Decimal cost;
  for (const Json& lot : view.share_lots()) {
    const ShareLotView item(lot);
    total += item.quantity();
    cost += item.cost_total();
  }
  if (total <= 0) return std::nullopt;
  const auto cycle = view.current_cycle();
  const Decimal adjustment = cycle ? cycle->basis_adjustment_remaining() : Decimal();
  return money((cost - adjustment) / Decimal(static_cast<long long>(total)));
}

// Drops events that were undone, working as a stack: an undo removes the last standing event when
// the ids match, so A, B, undo B, undo A leaves nothing. An undo that does not match stays in the
// list as an event. The pointers lead into the given array, which must outlive them unchanged.
std::vector<const Json*> standing_events(const JsonArray& events) {
  std::vector<const Json*> kept;
  for (const Json& event_value : events) {
    const WheelEventView event(event_value);
    const Json* kind = event.find("event");
    if (kind != nullptr && kind->is_string() && std::string_view(kind->get_string()) == event_kind::undo &&
        !kept.empty()) {
      const Json* reversed = event.details().if_contains("reversed_event_id");
      const Json* last_id = kept.back()->get_object().if_contains("id");
      if (reversed != nullptr && last_id != nullptr && reversed->is_string() && *reversed == *last_id) {
        kept.pop_back();
        continue;
      }
    }
    kept.push_back(&event_value);
  }
  return kept;
}

// Built from the same kind and file name that convert_to_per_account registers the issue with, so
// that clearing finds that issue.
std::string unsaved_conversion_id(const std::filesystem::path& path) {
  return recovery_issue_id(UNSAVED_CONVERSION, path.filename().string());
}

// Works the figures out again from the events, both pooled and by account, without changing the
// record. No answer means there is no cycle or the history could not be followed;
// ensure_account_ledgers then falls back on the split by shares.
std::optional<ReplayedFigures> replay_account_figures(const Json& record) {
  const WheelRecordView view(record);
  const auto cycle = view.current_cycle();
  if (!cycle) return std::nullopt;
  try {
    Replay replay;
    // Premium carried into the cycle starts as waiting in both views, until an event brings
    // shares.
    if (const JsonObject* carried = cycle->carried()) {
      for (const auto& item : *carried) {
        const Decimal amount = read_decimal(item.value(), "carried");
        figures_of(replay.accounts, std::string(item.key())).waiting += amount;
        replay.pooled.waiting += amount;
      }
    }
    std::set<std::string> filed;
    for (const std::string& id : cycle->event_id_list()) filed.insert(id);
    // Undone events are removed over the whole record first and the cycle's ids are applied
    // afterwards, so an undo can still find the event it reverses when the undo itself is not
    // filed in the cycle.
    for (const Json* event_value : standing_events(view.events())) {
      const WheelEventView event(*event_value);
      if (!filed.count(event.id())) continue;
      const JsonObject* before = event.before();
      const JsonObject* after = event.after();
      // Both snapshots are asked of every filed event, even of a kind that settles nothing, so one
      // event without them ends the replay.
      if (before == nullptr || after == nullptr) throw NotReplayable{};
      const std::string kind = event.kind();
      const JsonObject& details = event.details();
      const std::string account = account_of(details);
      if (kind_in(NO_PREMIUM_EVENTS, kind)) continue;
      if (kind == event_kind::own_shares || kind == event_kind::import_buy_shares) {
        replay.arrive(*after);
      } else if (kind_in(SETTLE_EVENTS, kind)) {
        replay.settle(account, read_decimal(needed(details, "realized_option_pnl"), "realized_option_pnl"),
                      *before);
      } else if (kind == event_kind::put_assigned || kind == event_kind::import_assigned) {
        // Settled against the snapshot before the assignment and moved with the one after. With no
        // shares before, a premium of 150 first waits, then becomes adjustment as the 100 shares
        // arrive; the reverse order would leave it waiting.
        replay.settle(account, read_decimal(needed(details, "realized_option_pnl"), "realized_option_pnl"),
                      *before);
        replay.arrive(*after);
      } else if (kind == event_kind::called_away || kind == event_kind::import_called_away) {
        replay.call_away(account, details, *before);
      } else if (kind == event_kind::roll_option) {
        const JsonObject& old_contract = needed_object(details, "old_contract");
        // Only the closed leg's result counts here, and it goes to the account of the old
        // contract.
        replay.settle(account_of(old_contract),
                      read_decimal(needed(details, "old_leg_realized_option_pnl"),
                                   "old_leg_realized_option_pnl"),
                      *before);
      } else if (kind == event_kind::roll_option_legs) {
        const Json& legs = needed(details, "legs");
        if (!legs.is_array()) throw NotReplayable{};
        // Every leg is settled against the same earlier snapshot, so the order of the legs does
        // not decide whether premium waits.
        for (const Json& leg : legs.get_array()) {
          if (!leg.is_object()) throw NotReplayable{};
          const JsonObject& replacement = needed_object(leg.get_object(), "replacement");
          replay.settle(account_of(replacement),
                        read_decimal(needed(leg.get_object(), "realized_option_pnl"),
                                     "realized_option_pnl"),
                        *before);
        }
      } else if (kind == event_kind::correct_account_split) {
        // A correction replaces all figures reached so far instead of adding to them, and the
        // pooled pair restarts from the sum of the corrected entries.
        const JsonObject& split = needed_object(details, "after");
        AccountFigureList accounts;
        AccountFigures pooled;
        for (const auto& item : split) {
          if (!item.value().is_object()) throw NotReplayable{};
          const JsonObject& entry = item.value().get_object();
          AccountFigures figures{decimal_field(entry, ADJUSTMENT), decimal_field(entry, UNALLOCATED)};
          pooled.adjustment += figures.adjustment;
          pooled.waiting += figures.waiting;
          accounts.emplace_back(std::string(item.key()), figures);
        }
        replay.accounts = std::move(accounts);
        replay.pooled = pooled;
      } else {
        // A kind unknown to the replay may have moved premium, so it ends the replay instead of
        // being skipped.
        throw NotReplayable{};
      }
    }
    return ReplayedFigures{replay.pooled, std::move(replay.accounts)};
  } catch (const NotReplayable&) {
    return std::nullopt;
  } catch (const MalformedWheelRecord&) {
    return std::nullopt;
  } catch (const ArithmeticError&) {
    return std::nullopt;
  }
}

// Divides the totals by shares held, or by open contracts when no shares are held. With neither,
// the first known account, or the default one, takes everything. The parts add up to the totals
// exactly, and accounts left at zero in both figures are dropped.
AccountFigureList split_by_shares(const Json& record, const AccountFigures& totals) {
  const WheelRecordView view(record);
  std::vector<std::pair<std::string, std::int64_t>> weights;
  // Several lots or legs of one account join into one weight, kept at the place where the account
  // first appeared.
  auto add_weight = [&](const std::string& account, std::int64_t amount) {
    for (auto& [id, weight] : weights)
      if (id == account) {
        weight += amount;
        return;
      }
    weights.emplace_back(account, amount);
  };
  for (const Json& lot : view.share_lots()) {
    const ShareLotView item(lot);
    if (item.quantity() > 0) add_weight(item.account_id(), item.quantity());
  }
  if (weights.empty()) {
    // Legs of 0 (or fewer) contracts weigh nothing and are left out, as lots
    // of no shares are: a weight total of zero would fail the whole load.
    for (const Json& leg : view.open_options()) {
      const OpenOptionLegView item(leg);
      if (item.contracts() > 0) add_weight(item.account_id(), item.contracts());
    }
  }
  if (weights.empty()) {
    const auto accounts = cycle_accounts(record);
    weights.emplace_back(accounts.empty() ? std::string(DEFAULT_ACCOUNT_ID) : accounts.front(), 1);
  }
  std::int64_t whole = 0;
  std::size_t largest = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    whole += weights[i].second;
    // The strict comparison gives a tie to the account listed first, so the same record is split
    // the same way each time.
    if (weights[i].second > weights[largest].second) largest = i;
  }
  const Decimal whole_value(static_cast<long long>(whole));
  AccountFigureList parts;
  Decimal adjustment_sum, waiting_sum;
  for (const auto& [account, weight] : weights) {
    const Decimal w(static_cast<long long>(weight));
    AccountFigures part{money(totals.adjustment * w / whole_value),
                        money(totals.waiting * w / whole_value)};
    adjustment_sum += part.adjustment;
    waiting_sum += part.waiting;
    parts.emplace_back(account, part);
  }
  // Rounding each part can lose or gain a little, and the largest account takes the difference. If
  // money rounds to cents, 100 over three equal accounts gives 33.33 each and the first gets the
  // missing 0.01. Otherwise sync_account_totals would write the shortfall into the cycle's totals.
  parts[largest].second.adjustment += totals.adjustment - adjustment_sum;
  parts[largest].second.waiting += totals.waiting - waiting_sum;
  AccountFigureList kept;
  for (auto& [account, part] : parts)
    if (!part.adjustment.is_zero() || !part.waiting.is_zero()) kept.emplace_back(account, part);
  return kept;
}

// ------------------------------------------------------- changes in memory

void add_account(Json& cycle, std::string_view account_id, std::string_view key,
                 const Decimal& amount) {
  if (amount.is_zero()) return;
  JsonObject& object = as_object(cycle, "cycle");
  JsonObject* accounts = optional_object_field(object, "by_account");
  if (accounts == nullptr) accounts = &object["by_account"].emplace_object();
  Json* entry = accounts->if_contains(account_id);
  if (entry == nullptr) entry = &((*accounts)[account_id] = new_entry());
  add_decimal(as_object(*entry, "by_account"), key, amount);
  add_decimal(object, key, amount);
}

// The accounts are taken as the truth and the totals are overwritten from them. Without a
// by_account both totals become zero, so the ledger has to be in place before this is called.
void sync_account_totals(Json& cycle) {
  JsonObject& object = as_object(cycle, "cycle");
  Decimal adjustment, waiting;
  if (const JsonObject* by_account = optional_object_field(object, "by_account")) {
    for (const auto& item : *by_account) {
      const JsonObject& entry = as_object(item.value(), "by_account");
      adjustment += decimal_field(entry, ADJUSTMENT);
      waiting += decimal_field(entry, UNALLOCATED);
    }
  }
  set_decimal(object, ADJUSTMENT, adjustment);
  set_decimal(object, UNALLOCATED, waiting);
}

// Must follow any change to the cycle's event ids, or ledger_current will call the ledger stale.
// An empty cycle gets no stamp.
void stamp_ledger(Json& cycle) {
  if (!cycle.is_object() || cycle.get_object().empty()) return;
  JsonObject& object = cycle.get_object();
  const JsonArray& ids = WheelCycleView(cycle).event_ids();
  // The stamp is filled before it is put into the cycle, because adding a key can move the members
  // that ids refers to.
  JsonObject stamp;
  stamp["events"] = static_cast<std::int64_t>(ids.size());
  stamp["last_event_id"] = ids.empty() ? Json(nullptr) : ids.back();
  object[LEDGER_STAMP] = std::move(stamp);
}

// Returns the method used, or nothing when there is no cycle or the ledger is already current. A
// second call in a row therefore does no work.
std::optional<LedgerMethod> ensure_account_ledgers(Json& record) {
  JsonObject& object = as_object(record, "wheel record");
  Json* cycle = object.if_contains("current_cycle");
  if (cycle == nullptr || cycle->is_null()) return std::nullopt;
  // Called for its check that the cycle is an object; the result is not needed.
  as_object(*cycle, "current_cycle");
  if (ledger_current(*cycle)) return std::nullopt;

  const WheelCycleView view(*cycle);
  // Copied out now, because the totals are rewritten further down and the choice of method depends
  // on their stored values.
  const AccountFigures totals{view.basis_adjustment_remaining(), view.unallocated_option_pnl()};
  const std::vector<std::string> accounts = cycle_accounts(record);
  LedgerMethod method;
  AccountFigureList figures;
  if (accounts.size() <= 1) {
    method = LedgerMethod::single_account;
    figures.emplace_back(accounts.empty() ? std::string(DEFAULT_ACCOUNT_ID) : accounts.front(),
                         totals);
  } else {
    auto replayed = replay_account_figures(record);
    bool explained = false;
    if (replayed) {
      AccountFigures sums;
      for (const auto& [account, item] : replayed->accounts) {
        sums.adjustment += item.adjustment;
        sums.waiting += item.waiting;
      }
      // The replay is accepted when either view gives the stored totals, with both figures
      // matching in the same view. When only the pooled view matches, premium can shift between
      // the totals: an adjustment of 50 earned by an account without shares becomes 50 waiting,
      // which changes the combined basis.
      explained = (totals.adjustment == replayed->pooled.adjustment &&
                   totals.waiting == replayed->pooled.waiting) ||
                  (totals.adjustment == sums.adjustment && totals.waiting == sums.waiting);
    }
    if (explained) {
      method = LedgerMethod::replayed;
      figures = std::move(replayed->accounts);
    } else {
      method = LedgerMethod::split_by_shares;
      figures = split_by_shares(record, totals);
    }
  }
  JsonObject by_account;
  for (const auto& [account, item] : figures) {
    JsonObject entry;
    entry[ADJUSTMENT] = decimal_text(item.adjustment);
    entry[UNALLOCATED] = decimal_text(item.waiting);
    by_account[account] = std::move(entry);
  }
  // Replaces the former ledger whole, so an account missing from the new figures loses its entry.
  cycle->get_object()["by_account"] = std::move(by_account);
  // Both steps are needed for ledger_current to hold: the totals must equal the sums, and the
  // stamp must match the events.
  sync_account_totals(*cycle);
  stamp_ledger(*cycle);
  return method;
}

// To be called after the ledgers are rebuilt: the basis after is computed from the record as it
// now stands, while the basis before must be handed in by the caller.
void note_conversion(Json& record, LedgerMethod method,
                     const std::optional<Decimal>& combined_before, const platform::Env& env) {
  JsonObject& object = as_object(record, "wheel record");
  JsonObject note;
  note["converted_at"] = utc_now(*env.clock);
  note["method"] = method_name(method);
  note["combined_before"] = optional_text_json(two_places(combined_before));
  note["combined_after"] = optional_text_json(two_places(combined_basis(record)));
  if (const Json* previous = object.if_contains("per_account_basis");
      previous != nullptr && previous->is_object()) {
    const Json* converted_at = previous->get_object().if_contains("converted_at");
    if (converted_at != nullptr && !converted_at->is_null()) {
      const Json* previous_method = previous->get_object().if_contains("method");
      // Keeps the time and method of the one conversion before this; an "earlier" inside that note
      // is not copied, so the notes do not nest deeper.
      JsonObject earlier;
      earlier["converted_at"] = *converted_at;
      earlier["method"] = previous_method != nullptr ? *previous_method : Json(nullptr);
      note["earlier"] = std::move(earlier);
    }
  }
  object["per_account_basis"] = std::move(note);
  // A split by shares is a division by proportion and not one drawn from the events, so the record
  // is marked for review. The other methods leave the review as it is.
  if (method == LedgerMethod::split_by_shares) {
    Json* review = object.if_contains("review");
    if (review == nullptr || !review->is_object()) review = &(object["review"] = empty_review());
    JsonObject& review_object = review->get_object();
    review_object["required"] = true;
    JsonArray& reasons = array_field(review_object, "reasons");
    // The reason is added once, however often the record is converted this way.
    bool present = false;
    for (const Json& reason : reasons)
      if (reason.is_string() && std::string_view(reason.get_string()) == SPLIT_BY_SHARES_REASON)
        present = true;
    if (!present) reasons.emplace_back(SPLIT_BY_SHARES_REASON);
  }
}

// Moves waiting premium into the adjustment for accounts that hold shares. The ledgers are brought
// up to date first, so that the amounts moved are the accounts' current ones.
void allocate_unassigned_premium(Json& record, const platform::Env& env) {
  ensure_cycle(record, std::nullopt, env);
  ensure_account_ledgers(record);
  Json& cycle = as_object(record, "wheel record")["current_cycle"];
  // The moves are gathered before any is made, so the walk does not run over entries that
  // add_account is changing.
  std::vector<std::pair<std::string, Decimal>> moves;
  if (const JsonObject* by_account = WheelCycleView(cycle).by_account()) {
    for (const auto& item : *by_account) {
      if (!item.value().is_object()) continue;
      const Decimal waiting = decimal_field(item.value().get_object(), UNALLOCATED);
      const std::string account(item.key());
      if (!waiting.is_zero() && account_shares(record, account) > 0) moves.emplace_back(account, waiting);
    }
  }
  for (const auto& [account, waiting] : moves) {
    // Two opposite amounts keep the sum of both figures: 40 waiting and 10 adjustment become 0 and
    // 50. add_account carries each change into the cycle's totals too.
    add_account(cycle, account, UNALLOCATED, -waiting);
    add_account(cycle, account, ADJUSTMENT, waiting);
  }
}

namespace {

// Brings stale figures up to date and notes a replayed or split conversion.
// True when such a conversion was noted; a current ledger is left alone
// before anything is worked out.
bool update_ledger(Json& record, const platform::Env& env) {
  const Json* cycle = as_object(record, "wheel record").if_contains("current_cycle");
  if (cycle == nullptr || cycle->is_null() || ledger_current(*cycle)) return false;
  // Has to be taken before the ledgers are rebuilt, since the rebuild can change the adjustment it
  // is computed from.
  const auto combined_before = combined_basis(record);
  const auto method = ensure_account_ledgers(record);
  // A single-account ledger is filled in but not noted, so the answer is false and
  // convert_to_per_account writes nothing to disk for it.
  if (method != LedgerMethod::replayed && method != LedgerMethod::split_by_shares) return false;
  note_conversion(record, *method, combined_before, env);
  return true;
}

}  // namespace

// The answer is dropped because writing the record is left to the caller, whichever method was
// used.
void ledger_before_save(Json& record, const platform::Env& env) { update_ledger(record, env); }

// --------------------------------------------------------- writes to disk

void convert_to_per_account(Json& record, const std::filesystem::path& path, const WheelWarningSink& sink,
                            const platform::Env& env) {
  if (!update_ledger(record, env)) return;
  const std::string file_name = path.filename().string();
  try {
    // The backup comes first and shares the try block with the write, so a backup that fails also
    // keeps the file from being replaced.
    backup_file(path, PER_ACCOUNT_BASIS_BACKUP_LABEL, env);
    atomic_write_json(path, record, env);
  } catch (const std::system_error& error) {
    // The line names neither the ticker nor the file: the recovery issue does.
    warn(sink, "event=per_account_basis_unsaved type=" + error_kind(error));
    // The note is sure to exist here, because update_ledger answers true only after
    // note_conversion has stored it. The converted figures stay in the record, marked as unsaved.
    as_object(record, "wheel record")["per_account_basis"].get_object()["saved"] = false;
    try {
      register_recovery_issue(UNSAVED_CONVERSION, file_name, unsaved_conversion_message(file_name), std::nullopt, env);
    } catch (const std::system_error&) {
      // The issue list could not be written either; the figures in memory stand.
    }
    return;
  }
  // Reached only after the write succeeded, so an issue left by an earlier failed attempt on the
  // same file can go.
  clear_unsaved_conversion(path, env);
}

void clear_unsaved_conversion(const std::filesystem::path& path, const platform::Env& env) {
  try {
    clear_recovery_issue(unsaved_conversion_id(path), env);
  } catch (const std::system_error&) {
    // Clearing is retried by the next save.
  }
}

}  // namespace marrowkit::wheel
