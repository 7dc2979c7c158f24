/*
 * Applies the wheel's trades to a ticker's JSON record: buying shares, selling puts and calls, and
 * closing, expiring, assigning or calling them away. The public operations check their plain
 * arguments first, then hand mutate a callback that edits the record and returns the event's
 * details. Inside the callbacks, select_option finds the leg, settle_option realizes its credit,
 * and the lot helpers add or remove shares. Profit and fee figures are kept both on the record and
 * on current_cycle, so a cycle has to exist before account amounts are posted to it. A call-away
 * that leaves the record without shares also completes the cycle.
 */
#include "marrowkit/wheel/lifecycle.h"

#include <algorithm>

#include "marrowkit/platform/clock.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/text.h"
#include "marrowkit/wheel/event_kinds.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::wheel {

namespace {

// Throws under the name of the field at fault. Being [[noreturn]], it lets callers carry on
// without an else branch, as expired does when it dereferences the parsed date right after its
// check.
[[noreturn]] void refuse(std::string_view field, std::string_view message) {
  throw FinancialValidationError(std::string(field), std::string(message));
}

// Only an absent value becomes null; an empty string stays text.
Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(JsonString(*text)) : Json(nullptr);
}

JsonObject& record_object(Json& record) { return as_object(record, "wheel record"); }

// The active cycle's object, made sure of first.
JsonObject& active_cycle(Json& record, const std::optional<std::string>& started_at, const platform::Env& env) {
  return ensure_cycle(record, started_at, env).json();
}

// operator[] adds a null current_cycle when the key is absent, so this does not create a cycle.
// Code that posts through it must first have run active_cycle or add_to_record_and_cycle.
Json& active_cycle_value(Json& record) { return record_object(record)["current_cycle"]; }

// Both the record's and the active cycle's figure move by `amount`.
void add_to_record_and_cycle(Json& record, std::string_view key, const Decimal& amount,
                             const std::optional<std::string>& cycle_started_at, const platform::Env& env) {
  add_decimal(record_object(record), key, amount);
  add_decimal(active_cycle(record, cycle_started_at, env), key, amount);
}

std::optional<std::string> day_of(const Json& value, std::string_view field) {
  return trade_day(&value, field);
}

// The local calendar day, which near midnight can differ from the UTC day in the moments utc_now
// gives.
std::string today(const platform::Env& env) { return iso_date(local_today(*env.clock)); }

// The contracts of a leg to settle: all of them when none are given, else a
// whole number from 1 to the open contracts under `field`.
std::int64_t contracts_to_settle(const Json& contracts, std::int64_t open, std::string_view field) {
  if (contracts.is_null()) return open;
  return positive_int(contracts, field, open);
}

// The leg object, fields in the ledger's order; nothing is changed.
Json new_option_leg(const NewLeg& leg, const platform::Env& env) {
  // source_reference and rolled_from_option_id are left out when absent, whereas leg_group_id is
  // always written, as null if need be, because sale_details reads it with at().
  JsonObject object;
  object["id"] = new_uuid();
  if (leg.source_reference) object["source_reference"] = *leg.source_reference;
  object["account_id"] = leg.account_id;
  object["leg_group_id"] = text_or_null(leg.leg_group_id);
  object["instrument"] = "option";
  object["multiplier"] = leg.multiplier;
  object["type"] = leg.type;
  object["strike"] = decimal_text(leg.strike);
  object["premium"] = decimal_text(leg.premium);
  object["contracts"] = leg.contracts;
  // Keeps the size at opening. A partial settlement lowers contracts, opening_credit and
  // opening_fees but leaves this alone.
  object["original_contracts"] = leg.contracts;
  object["expiry"] = leg.expiry;
  object["opening_credit"] = decimal_text(leg.opening_credit);
  object["opening_fees"] = decimal_text(leg.opening_fees);
  object["opened_at"] = leg.opened_at.is_null() ? Json(utc_now(*env.clock)) : leg.opened_at;
  if (leg.rolled_from_option_id) object["rolled_from_option_id"] = *leg.rolled_from_option_id;
  object["provenance"] = provenance_or(leg.provenance, MANUAL_SOURCE);
  return object;
}

// The lot object, fields in the ledger's order; nothing is changed.
Json new_share_lot(const NewLot& lot) {
  JsonObject object;
  object["id"] = new_uuid();
  object["account_id"] = lot.account_id;
  object["instrument"] = "stock";
  object["multiplier"] = 1;
  object["quantity"] = lot.quantity;
  // Keeps the size at purchase, while consume_share_lots lowers quantity and cost_total. The lot's
  // fees are not lowered either.
  object["original_quantity"] = lot.quantity;
  object["cost_total"] = decimal_text(lot.cost_total);
  object["fees"] = decimal_text(lot.fees);
  object["acquired_at"] = lot.acquired_at;
  object["provenance"] = provenance_or(lot.provenance, MANUAL_SOURCE);
  return object;
}

}  // namespace

// ------------------------------------------------------------------ sentences

std::string uncovered_calls_message(std::string_view account_id, std::int64_t uncovered) {
  // Clamped at 0 so that an account whose calls cover more than it holds is offered 0 contracts,
  // not a negative number; the sentence still shows the raw share count. The division drops the
  // remainder: with a multiplier of 100, 250 uncovered shares allow 2 contracts.
  const std::int64_t contracts = std::max<std::int64_t>(uncovered, 0) / OPTION_MULTIPLIER;
  return "Account " + std::string(account_id) + " has " + std::to_string(uncovered) +
         " uncovered shares and can cover at most " + std::to_string(contracts) +
         " additional call contracts.";
}

std::string expired_too_early_message(std::string_view expiry) {
  return "This option cannot be marked expired before " + std::string(expiry) + ".";
}

std::string expiry_day_message(std::string_view expiry) {
  return "An option expires on its expiry day, " + std::string(expiry) + ".";
}

// ----------------------------------------------------------- argument checks

Decimal price_value(const Json& value, std::string_view field, bool allow_zero) {
  DecimalBounds bounds;
  bounds.allow_zero = allow_zero;
  return decimal_value(value, field, bounds);
}

Json provenance_or(const Json& value, std::string_view fallback_source,
                   std::optional<std::string_view> option_id) {
  // A given object is returned as it is, even an empty one, and option_id is not added to it.
  // Anything else, null included, is replaced by a small object built from the fallback source.
  if (value.is_object()) return value;
  JsonObject provenance;
  provenance["source"] = fallback_source;
  if (option_id) provenance["option_id"] = *option_id;
  return provenance;
}

// Turns a policy evaluation into a go-ahead or a refusal. A "blocked" status refuses whatever
// reason is given, a "warning" needs a reason, and other statuses or an evaluation that is not an
// object pass. A non-empty trimmed reason is kept in the result even when no warning asked for it.
PolicyCheck check_policy(const Json& evaluation, const std::optional<std::string>& override_reason,
                         std::string_view blocked_message) {
  PolicyCheck check;
  check.evaluation = evaluation;
  const std::string reason = override_reason ? trim(*override_reason) : std::string();
  if (!reason.empty()) check.override_reason = reason;
  if (evaluation.is_object()) {
    auto status = find_string(evaluation.get_object(), "status");
    if (status && *status == "blocked") refuse("policy", blocked_message);
    // Length is counted in code points after trimming, so " ok " counts as 2 and is refused, and a
    // short reason in a non-Latin script is not favoured for its extra bytes.
    if (status && *status == "warning" && code_points(reason) < 3)
      refuse("override_reason", OVERRIDE_REASON_MESSAGE);
  }
  return check;
}

// --------------------------------------------------------- record-level steps

Decimal option_amount(const Decimal& price_per_share, std::int64_t contracts,
                      std::int64_t multiplier) {
  // Rounding comes once, after the full product, so a sub-cent price is not rounded per share and
  // then multiplied. A premium of 1.50 on 2 contracts with multiplier 100 gives 300.
  return money(price_per_share * Decimal(static_cast<long long>(contracts)) *
               Decimal(static_cast<long long>(multiplier)));
}

// Returns the leg's position in open_options, which holds only until that array changes. With an
// id, the leg must also match option_type, so a call's id given to assigned counts as not found.
// Without an id there must be exactly one candidate: none is refused under "action", and several
// ask the caller to choose.
std::size_t select_option(const Json& record, const std::optional<std::string>& option_id,
                          std::optional<std::string_view> option_type) {
  const JsonArray& legs = WheelRecordView(record).open_options();
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    const OpenOptionLegView leg(legs[i]);
    if (option_type && leg.type() != std::optional<std::string>(std::string(*option_type))) continue;
    candidates.push_back(i);
  }
  if (option_id) {
    for (std::size_t i : candidates)
      if (OpenOptionLegView(legs[i]).id() == *option_id) return i;
    refuse("option_id", OPTION_NOT_FOUND_MESSAGE);
  }
  if (candidates.empty()) refuse("action", NO_MATCHING_OPTION_MESSAGE);
  if (candidates.size() > 1) refuse("option_id", CHOOSE_OPTION_MESSAGE);
  return candidates.front();
}

// at() throws for an index past the end. The reference must not be kept once the legs change, so
// callers copy the fields they need inside a short block.
JsonObject& open_leg_at(Json& record, std::size_t index) {
  return as_object(WheelRecord(record).open_options().at(index), "open option");
}

// Posts an option's net to the account's figure in the active cycle: under ADJUSTMENT while the
// account holds shares, otherwise under UNALLOCATED. The cycle must already exist; settle_option
// sees to that by moving the realized figures first.
void apply_option_pnl(Json& record, std::string_view account_id, const Decimal& net) {
  ensure_account_ledgers(record);
  // The ledgers are made sure of even for a zero net; only the posting is skipped.
  if (net.is_zero()) return;
  const std::string_view key = account_shares(record, account_id) > 0 ? ADJUSTMENT : UNALLOCATED;
  add_account(active_cycle_value(record), account_id, key, net);
}

// Closes all or part of a leg and realizes its share of the opening credit. The net is that credit
// less the matching opening fees, the closing debit and the closing fees. For one contract with
// credit 150 and fees 1.25, bought back for 50 with fees 1, the net is 150 - 1.25 - 50 - 1 =
// 97.75. Expiry, assignment and call-away pass a zero debit.
SettledPart settle_option(Json& record, const std::optional<std::string>& option_id,
                          const Json& contracts, const Decimal& closing_debit,
                          const Decimal& closing_fees,
                          const std::optional<std::string>& cycle_started_at, const platform::Env& env) {
  const std::size_t index = select_option(record, option_id);
  SettledPart part;
  Decimal allocated_credit, allocated_fees;
  {
    const OpenOptionLegView leg(open_leg_at(record, index));
    const std::int64_t open = leg.contracts();
    // Must come before the fraction below, which divides by the open count.
    if (open <= 0)
      throw MalformedWheelRecord("contracts", "The open option holds no contracts to settle.");
    part.contracts = contracts_to_settle(contracts, open, "contracts");
    part.option_id = leg.id();
    part.account_id = leg.account_id();
    const Decimal fraction =
        Decimal(static_cast<long long>(part.contracts)) / Decimal(static_cast<long long>(open));
    // The settled part is rounded here and the remainder is later found by subtraction, so the
    // parts add up to the opening credit. With 100.00 over 3 contracts, settling 1 takes 33.33 and
    // leaves 66.67, which settling the other 2 takes whole.
    allocated_credit = money(leg.opening_credit() * fraction);
    allocated_fees = money(leg.opening_fees() * fraction);
    const Decimal net = allocated_credit - allocated_fees - closing_debit - closing_fees;
    part.net = net;  // exact for now; rounded below once the figures took it

    // The result carries the leg as settled: its own fields, but with the contracts, credit and
    // fees of this part only. It is filled before the stored leg is lowered or erased.
    part.leg = leg.json();
    JsonObject& settled = part.leg.as_object();
    settled["contracts"] = part.contracts;
    settled["opening_credit"] = decimal_text(allocated_credit);
    settled["opening_fees"] = decimal_text(allocated_fees);
  }

  const Decimal net = part.net;
  // Comes before apply_option_pnl because it makes sure of the active cycle to which that function
  // posts.
  add_to_record_and_cycle(record, "realized_option_pnl", net, cycle_started_at, env);
  // Only the closing fees are added; open_option_leg already counted the opening fees when the leg
  // was opened. Adding the allocated part here would count them twice.
  add_to_record_and_cycle(record, "fees_paid", closing_fees, cycle_started_at, env);
  apply_option_pnl(record, part.account_id, net);

  // The leg is looked up again by index instead of being held across the updates above, since
  // adding a key to a JSON object can move the values it holds. The index is still right because
  // no leg has been added or removed yet.
  JsonArray& legs = WheelRecord(record).open_options();
  OpenOptionLeg leg(legs.at(index));
  const std::int64_t open = leg.contracts();
  // A fully settled leg leaves the array, which shifts the later legs down by one and makes
  // earlier indexes stale.
  if (part.contracts >= open) {
    legs.erase(legs.begin() + static_cast<std::ptrdiff_t>(index));
  } else {
    const Decimal credit_left = leg.opening_credit() - allocated_credit;
    const Decimal fees_left = leg.opening_fees() - allocated_fees;
    leg.set_int("contracts", open - part.contracts);
    leg.set_decimal("opening_credit", credit_left);
    leg.set_decimal("opening_fees", fees_left);
  }
  sync_compatibility(record);
  // Callers get the net in rounded form, while the ledger figures took the exact one. The two
  // differ only when a debit or fee has finer digits than money keeps.
  part.net = money(net);
  return part;
}

// Takes shares out of an account's lots in stored order, not by acquired_at or by the order of
// lot_ids. With lots of 100 shares costing 2000 and 50 costing 1100, selling 120 takes the first
// lot whole and 20 of the second at 1100 * 20 / 50 = 440, so 2440 is removed and 30 shares at 660
// stay.
ConsumedShares consume_share_lots(Json& record, std::string_view account_id, std::int64_t quantity,
                                  const std::optional<std::vector<std::string>>& lot_ids) {
  // An empty list means the same as no list: every lot of the account may be used.
  const bool choose = lot_ids && !lot_ids->empty();
  JsonArray& lots = WheelRecord(record).share_lots();
  std::vector<std::size_t> candidates;
  std::int64_t available = 0;
  for (std::size_t i = 0; i < lots.size(); ++i) {
    const ShareLotView lot(lots[i]);
    if (lot.account_id() != account_id) continue;
    // An id that matches none of the account's lots raises no error here; it just adds nothing to
    // the shares available.
    if (choose && std::find(lot_ids->begin(), lot_ids->end(), lot.id()) == lot_ids->end()) continue;
    candidates.push_back(i);
    available += std::max<std::int64_t>(lot.quantity(), 0);
  }
  // Checked against the full total before any lot is changed, so the loop below can rely on
  // finding enough shares.
  if (available < quantity) refuse("shares", NOT_ENOUGH_SHARES_MESSAGE);

  ConsumedShares consumed;
  JsonArray allocations;
  Decimal total;
  std::int64_t needed = quantity;
  for (std::size_t i : candidates) {
    if (needed <= 0) break;
    ShareLot lot(lots[i]);
    const std::int64_t held = lot.quantity();
    if (held <= 0) continue;
    const std::int64_t take = std::min(held, needed);
    const Decimal cost = lot.cost_total();
    // Multiplies before dividing. A lot taken whole gives up its cost rounded by money, and a part
    // leaves the unrounded cost less the rounded amount, so nothing is lost between the two.
    const Decimal removed = money(cost * Decimal(static_cast<long long>(take)) /
                                  Decimal(static_cast<long long>(held)));
    JsonObject allocation;
    allocation["lot_id"] = lot.id();
    allocation["quantity"] = take;
    allocation["cost_removed"] = decimal_text(removed);
    allocations.emplace_back(std::move(allocation));
    lot.set_int("quantity", held - take);
    lot.set_decimal("cost_total", cost - removed);
    total += removed;
    needed -= take;
  }
  // Erasing waits until the loop is done because the candidates are indexes into this array. It
  // drops empty lots of all accounts, not just the one being sold from.
  lots.erase(std::remove_if(lots.begin(), lots.end(),
                            [](const Json& lot) { return ShareLotView(lot).quantity() <= 0; }),
             lots.end());
  sync_compatibility(record);
  consumed.cost_removed = money(total);
  consumed.allocations = std::move(allocations);
  return consumed;
}

// Turns a trade day into the moment to stamp on a cycle, or nothing when the day is absent, today
// or later. complete_cycle reads nothing as the present moment. ISO days sort as text, so plain
// string comparison orders them by date: on 2026-01-10, a trade of 2026-01-02 gets a history
// moment and one of 2026-01-10 does not.
std::optional<std::string> event_moment(const std::optional<std::string>& day, const platform::Env& env) {
  if (!day || *day >= today(env)) return std::nullopt;
  return history_moment(*day);
}

Json completed_cycle_entry(const Json& cycle, std::string_view completed_at) {
  const WheelCycleView view(cycle);
  JsonObject entry;
  entry["id"] = view.id();
  entry["started_at"] = text_or_null(view.started_at());
  entry["completed_at"] = completed_at;
  entry["realized_option_pnl"] = decimal_text(view.realized_option_pnl());
  entry["realized_stock_pnl"] = decimal_text(view.realized_stock_pnl());
  entry["fees_paid"] = decimal_text(view.fees_paid());
  entry["capital_basis"] = decimal_text(view.capital_basis());
  entry["event_ids"] = view.event_ids();
  // fees_paid is not subtracted, because both nets already contain the fees: option nets take off
  // opening and closing fees, and stock results take off sale fees and a cost that includes
  // purchase fees. An option result of 148.75 and a stock result of 197.75 total 346.50.
  entry["total_realized_pnl"] =
      decimal_text(view.realized_option_pnl() + view.realized_stock_pnl());
  return entry;
}

// Moves the active cycle to completed_cycles and starts another only if some other account has
// premium waiting. It does nothing when there is no active cycle. The new cycle starts at the
// moment the old one is completed.
void complete_cycle(Json& record, const std::optional<std::string>& completed_at,
                    std::string_view called_account, const platform::Env& env) {
  JsonObject& object = record_object(record);
  Json* cycle = object.if_contains("current_cycle");
  if (cycle == nullptr || cycle->is_null()) return;
  const std::string moment = completed_at ? *completed_at : utc_now(*env.clock);

  // Gathered before current_cycle is replaced, since by_account points into the old cycle. Only
  // non-zero UNALLOCATED amounts of accounts other than called_account are carried over;
  // adjustments are not.
  AccountAmounts carried;
  if (const JsonObject* by_account = WheelCycleView(*cycle).by_account()) {
    for (const auto& item : *by_account) {
      if (item.key() == called_account || !item.value().is_object()) continue;
      const Decimal waiting = decimal_field(item.value().get_object(), UNALLOCATED);
      if (!waiting.is_zero()) carried.emplace_back(std::string(item.key()), waiting);
    }
  }
  // Built before completed_cycles() is asked for, because `cycle` points into the record and
  // changing the record could move what it points to.
  Json entry = completed_cycle_entry(*cycle, moment);
  WheelRecord(record).completed_cycles().emplace_back(std::move(entry));
  record_object(record)["current_cycle"] =
      carried.empty() ? Json(nullptr) : new_cycle(moment, carried, env);
}

// Copies the sale event's details from the stored leg, renaming opening_credit to gross_credit and
// opening_fees to fees. at() throws when a field is missing, so a new field listed here must also
// be written by new_option_leg.
JsonObject sale_details(const JsonObject& leg) {
  JsonObject details;
  details["option_id"] = leg.at("id");
  for (std::string_view key : {"account_id", "leg_group_id", "instrument", "multiplier", "type", "strike",
                               "premium", "contracts", "expiry"})
    details[key] = leg.at(key);
  details["gross_credit"] = leg.at("opening_credit");
  details["fees"] = leg.at("opening_fees");
  details["opened_at"] = leg.at("opened_at");
  details["provenance"] = leg.at("provenance");
  return details;
}

// Appends a sold leg and books its credit and fees. The returned reference points into
// open_options and lasts only until the record is next changed; sell_option copies from it at once
// through sale_details.
JsonObject& open_option_leg(Json& record, const NewLeg& leg,
                            const std::optional<std::string>& cycle_started_at, const platform::Env& env) {
  Json object = new_option_leg(leg, env);
  active_cycle(record, cycle_started_at, env);
  // The credit goes to the record's gross figure only and is not profit yet; settle_option
  // realizes it when the leg is closed. The opening fees, in contrast, count at once on both the
  // record and the cycle.
  add_decimal(record_object(record), "gross_premium_collected", leg.opening_credit);
  add_to_record_and_cycle(record, "fees_paid", leg.opening_fees, cycle_started_at, env);
  JsonArray& legs = WheelRecord(record).open_options();
  legs.emplace_back(std::move(object));
  sync_compatibility(record);
  // Fetched again after sync_compatibility, which is handed the whole record, instead of keeping
  // the reference from the append.
  return WheelRecord(record).open_options().back().as_object();
}

std::int64_t covered_shares(const Json& record, std::string_view account_id) {
  std::int64_t covered = 0;
  for (const Json& value : WheelRecordView(record).open_options()) {
    const OpenOptionLegView leg(value);
    if (leg.type() != std::optional<std::string>("call") || leg.account_id() != account_id) continue;
    // Uses each leg's own multiplier, so 2 calls at 100 tie up 200 shares.
    covered += leg.contracts() * leg.multiplier();
  }
  return covered;
}

// Goes below 0 when the open calls cover more shares than the account holds. With 350 shares and 2
// calls at 100, 150 are left, which is enough for 1 more contract.
std::int64_t uncovered_shares(const Json& record, std::string_view account_id) {
  return account_shares(record, account_id) - covered_shares(record, account_id);
}

// Adds a purchase or assignment lot and books its cost. cost_total is expected to include the fees
// already, as own and apply_put_assignment build it; lot.fees is passed separately so that
// fees_paid can count them.
std::string add_share_lot(Json& record, const NewLot& lot,
                          const std::optional<std::string>& cycle_started_at, const platform::Env& env) {
  Json object = new_share_lot(lot);
  // Copied out now because the object is moved into the record below.
  std::string id(object.as_object().at("id").as_string());
  add_to_record_and_cycle(record, "fees_paid", lot.fees, cycle_started_at, env);
  add_decimal(active_cycle(record, cycle_started_at, env), "capital_basis", lot.cost_total);
  WheelRecord(record).share_lots().emplace_back(std::move(object));
  sync_compatibility(record);
  // Runs last, when the record already holds the new lot. apply_option_pnl puts an account's net
  // under UNALLOCATED while it has no shares, and this lot may be what ends that.
  allocate_unassigned_premium(record, env);
  return id;
}

// Settles a put and buys the shares at the strike. The premium does not lower the lot's cost; it
// is realized separately as the option's net. With strike 20, 1 contract at 100 and fees 1.25, the
// lot holds 100 shares costing 2001.25.
AssignmentResult apply_put_assignment(Json& record, std::size_t leg_index, const Json& contracts,
                                      const Decimal& fees, const Json& acquired_at,
                                      const Json& provenance,
                                      const std::optional<std::string>& cycle_started_at,
                                      std::optional<std::int64_t> multiplier, bool cost_in_cents,
                                      const platform::Env& env) {
  AssignmentResult result;
  std::string option_id;
  std::int64_t leg_multiplier = OPTION_MULTIPLIER;
  {
    const OpenOptionLegView leg(open_leg_at(record, leg_index));
    // The id is kept because settling may erase the leg and make leg_index point at another one.
    option_id = leg.id();
    result.strike = leg.strike();
    leg_multiplier = leg.multiplier();
  }
  // Settled with zero closing fees because the assignment fees belong to the lot: they are in its
  // cost, and add_share_lot adds them to fees_paid. Passing them here too would count them twice.
  result.settled = settle_option(record, option_id, contracts, Decimal(0), Decimal(0),
                                 cycle_started_at, env);
  // A given multiplier replaces the leg's own for the share count only; the option's net does not
  // depend on it.
  result.shares = result.settled.contracts * (multiplier ? *multiplier : leg_multiplier);
  result.cost = result.strike * Decimal(static_cast<long long>(result.shares)) + fees;
  if (cost_in_cents) result.cost = money(result.cost);
  NewLot lot;
  lot.account_id = result.settled.account_id;
  lot.quantity = result.shares;
  lot.cost_total = result.cost;
  lot.fees = fees;
  lot.acquired_at = acquired_at;
  lot.provenance = provenance_or(provenance, PUT_ASSIGNMENT_SOURCE, option_id);
  result.lot_id = add_share_lot(record, lot, cycle_started_at, env);
  return result;
}

// Settles a call and sells the shares at the strike. The stock result is the proceeds less the
// cost of the consumed lots and the fees. For 100 shares at strike 22 with cost 2001.25 and fees
// 1, it is 2200 - 2001.25 - 1 = 197.75.
CallAwayResult apply_call_away(Json& record, std::size_t leg_index, const Json& contracts,
                               const Decimal& fees,
                               const std::optional<std::vector<std::string>>& lot_ids,
                               const std::optional<std::string>& cycle_started_at,
                               const std::optional<std::string>& completed_at,
                               std::optional<std::int64_t> shares_sold, const platform::Env& env) {
  CallAwayResult result;
  std::string option_id, account;
  std::int64_t settling = 0;
  {
    const OpenOptionLegView leg(open_leg_at(record, leg_index));
    option_id = leg.id();
    account = leg.account_id();
    result.strike = leg.strike();
    // Resolved to a number once, so that the share count and the later settlement use the same
    // contracts even when the caller gave none.
    settling = contracts_to_settle(contracts, leg.contracts(), "contracts");
    result.shares = shares_sold ? *shares_sold : settling * leg.multiplier();
  }
  active_cycle(record, cycle_started_at, env);
  ensure_account_ledgers(record);
  // Both figures must be read before settling. settle_option adds the call's own net to ADJUSTMENT
  // while the account holds shares, and consuming lots lowers the share count; read later, the
  // pro-rata part below would be wrong.
  const Decimal prior = account_figure(active_cycle_value(record), account, ADJUSTMENT);
  const std::int64_t held = account_shares(record, account);

  // The sale fees are kept out of the option's net because they are charged to the stock result
  // below.
  result.settled = settle_option(record, option_id, Json(settling), Decimal(0), Decimal(0),
                                 cycle_started_at, env);
  result.consumed = consume_share_lots(record, account, result.shares, lot_ids);
  result.proceeds = money(result.strike * Decimal(static_cast<long long>(result.shares)));
  result.stock_pnl = money(result.proceeds - result.consumed.cost_removed - fees);
  add_to_record_and_cycle(record, "realized_stock_pnl", result.stock_pnl, cycle_started_at, env);
  add_to_record_and_cycle(record, "fees_paid", fees, cycle_started_at, env);

  // The sold shares take their pro-rata part of the account's earlier
  // adjustment with them, together with the call's own net.
  const Decimal share_of_prior =
      held > 0 ? prior * Decimal(static_cast<long long>(result.shares)) /
                     Decimal(static_cast<long long>(held))
               : Decimal(0);
  // With a prior adjustment of 150 on 300 shares, selling 100 takes 50 of it. With a call net of
  // 98.75, which settling has just added, 148.75 is removed and 150 + 98.75 - 148.75 = 100 stays
  // with the other 200 shares.
  result.basis_adjustment_removed = money(share_of_prior + result.settled.net);
  add_account(active_cycle_value(record), account, ADJUSTMENT, -result.basis_adjustment_removed);

  // Tests the shares of the whole record, not of this account, so the cycle goes on while another
  // account still holds some.
  if (WheelRecordView(record).shares() <= 0) {
    // Read first, because complete_cycle replaces current_cycle with null or a new cycle.
    result.completed_cycle_id = WheelCycleView(active_cycle_value(record)).id();
    complete_cycle(record, completed_at, account, env);
  }
  return result;
}

// ----------------------------------------------------------- public operations

Json own(std::string_view ticker, const Json& shares_value, const Json& basis_value,
         const OwnOptions& options, const platform::Env& env) {
  // Arguments are checked before mutate is called, so bad numbers are refused before the callback
  // runs.
  const std::int64_t shares = positive_int(shares_value, "shares", MAX_SHARES_PER_PURCHASE);
  const Decimal basis = price_value(basis_value, "basis");
  const Decimal fees = nonnegative_fees(options.fees, "fees");
  const std::optional<std::string> day = day_of(options.acquired_at, "acquired_at");

  return mutate(
      ticker, event_kind::own_shares,
      [&](Json& record) -> Json {
        WheelRecord(record).set_archived(false);
        const std::string account =
            ensure_account(record, options.account_id, options.account_name, options.broker).id();
        NewLot lot;
        lot.account_id = account;
        lot.quantity = shares;
        // The purchase fees become part of the cost: 100 shares at 20 with fees 1 cost 2001. The
        // event's details still report the basis per share without them.
        lot.cost_total = basis * Decimal(static_cast<long long>(shares)) + fees;
        lot.fees = fees;
        lot.acquired_at = options.acquired_at;
        lot.provenance = provenance_or(options.provenance, MANUAL_SOURCE);
        // A past acquisition day is offered as the start of the cycle; for today or no day,
        // nothing is passed.
        const std::string lot_id = add_share_lot(record, lot, event_moment(day, env), env);

        JsonObject details;
        details["lot_id"] = lot_id;
        details["account_id"] = account;
        details["shares"] = shares;
        details["basis"] = decimal_text(basis);
        details["fees"] = decimal_text(fees);
        details["acquired_at"] = options.acquired_at;
        details["provenance"] = lot.provenance;
        details["instrument"] = "stock";
        details["multiplier"] = 1;
        return details;
      },
      options.mutation_id, day, env);
}

// Sells either kind of option. Price, expiry and policy are checked up front, while cover for a
// call is checked in the callback, because it depends on the shares and open calls in the record.
// The credit is worked out once from premium, contracts and OPTION_MULTIPLIER.
Json sell_option(std::string_view ticker, std::string_view option_type, const Json& strike_value,
                 const Json& premium_value, const Json& contracts_value, const Json& expiry_value,
                 const SellOptions& options, const platform::Env& env) {
  const std::string normalized = normalize_ticker(ticker);
  const Decimal strike = price_value(strike_value, "strike");
  const Decimal premium = price_value(premium_value, "premium");
  const std::int64_t contracts = positive_int(contracts_value, "contracts", MAX_CONTRACTS_PER_LEG);
  const std::string expiry = validate_expiry(expiry_value, options.allow_past_expiry, *env.clock);
  const Decimal fees = nonnegative_fees(options.fees, "fees");
  const Decimal credit = option_amount(premium, contracts, OPTION_MULTIPLIER);
  const PolicyCheck policy = check_policy(options.policy_evaluation, options.override_reason);
  const std::optional<std::string> day = day_of(options.opened_at, "opened_at");
  const std::string type(option_type);
  const std::string_view kind = type == "call" ? event_kind::sell_call : event_kind::sell_put;

  return mutate(
      normalized, kind,
      [&](Json& record) -> Json {
        const std::string account =
            ensure_account(record, options.account_id, options.account_name, options.broker).id();
        // Existing calls are already taken off, so with 150 uncovered shares and a multiplier of
        // 100, 2 more calls need 200 and are refused. Puts have no such check here.
        if (type == "call") {
          const std::int64_t uncovered = uncovered_shares(record, account);
          if (contracts * OPTION_MULTIPLIER > uncovered)
            refuse("contracts", uncovered_calls_message(account, uncovered));
        }
        WheelRecord(record).set_archived(false);
        NewLeg leg;
        leg.account_id = account;
        leg.leg_group_id = options.leg_group_id;
        leg.type = type;
        leg.strike = strike;
        leg.premium = premium;
        leg.contracts = contracts;
        leg.expiry = expiry;
        leg.opening_credit = credit;
        leg.opening_fees = fees;
        leg.opened_at = options.opened_at;
        leg.provenance = provenance_or(options.provenance, MANUAL_SOURCE);
        JsonObject details = sale_details(open_option_leg(record, leg, event_moment(day, env), env));
        details["policy"] = policy.evaluation;
        details["policy_override_reason"] = text_or_null(policy.override_reason);
        return details;
      },
      options.mutation_id, day, env);
}

Json sell_put(std::string_view ticker, const Json& strike, const Json& premium,
              const Json& contracts, const Json& expiry, const SellOptions& options,
              const platform::Env& env) {
  return sell_option(ticker, "put", strike, premium, contracts, expiry, options, env);
}

Json sell_call(std::string_view ticker, const Json& strike, const Json& premium,
               const Json& contracts, const Json& expiry, const SellOptions& options,
               const platform::Env& env) {
  return sell_option(ticker, "call", strike, premium, contracts, expiry, options, env);
}

// Buys back all or part of a leg, put or call. A price of zero is allowed, unlike the premium of a
// sale. The day is known from the arguments, so it goes straight to mutate, and closed_at in the
// details is null when none was given.
Json buy_to_close(std::string_view ticker, const Json& close_price,
                  const BuyToCloseOptions& options, const platform::Env& env) {
  const Decimal price = price_value(close_price, "close_price", /*allow_zero=*/true);
  const Decimal fees = nonnegative_fees(options.fees, "fees");
  const std::optional<std::string> day = day_of(options.closed_at, "closed_at");

  return mutate(
      ticker, event_kind::buy_to_close,
      [&](Json& record) -> Json {
        const std::size_t index = select_option(record, options.option_id);
        std::int64_t contracts = 0, multiplier = OPTION_MULTIPLIER;
        std::string option_id;
        {
          const OpenOptionLegView leg(open_leg_at(record, index));
          // The count is needed before settling because the debit depends on it: 2 contracts at
          // 0.50 with multiplier 100 cost 100. The settlement then gets this same number.
          contracts = contracts_to_settle(options.contracts, leg.contracts(), "contracts");
          multiplier = leg.multiplier();
          option_id = leg.id();
        }
        const Decimal debit = option_amount(price, contracts, multiplier);
        const SettledPart part =
            settle_option(record, option_id, Json(contracts), debit, fees, event_moment(day, env), env);

        JsonObject details;
        details["option_id"] = part.option_id;
        details["account_id"] = part.account_id;
        details["contracts"] = part.contracts;
        details["close_price"] = decimal_text(price);
        details["closing_debit"] = decimal_text(debit);
        details["closing_fees"] = decimal_text(fees);
        details["realized_option_pnl"] = decimal_text(part.net);
        details["closed_at"] = text_or_null(day);
        return details;
      },
      options.mutation_id, day, env);
}

// Settles a leg as worthless, so the credit less fees is realized in full. The event is dated on
// the leg's expiry, not on the day of entry. That date is known only once the leg is found, which
// is why mutate gets no day and the callback returns it.
Json expired(std::string_view ticker, const ExpireOptions& options, const platform::Env& env) {
  const Decimal fees = nonnegative_fees(options.fees, "fees");
  const std::optional<std::string> given_day = day_of(options.expired_on, "effective_date");

  return mutate(ticker, event_kind::expired_otm, [&](Json& record) -> OperationResult {
    const std::size_t index = select_option(record, options.option_id);
    std::string option_id, type, expiry;
    {
      const OpenOptionLegView leg(open_leg_at(record, index));
      option_id = leg.id();
      type = leg.type().value_or("");
      const std::optional<std::string> stored = leg.expiry();
      const std::optional<Date> parsed = stored ? parse_iso_date(*stored) : std::nullopt;
      if (!parsed) refuse("expiry", INVALID_EXPIRY_MESSAGE);
      expiry = iso_date(*parsed);
      // Compares with the local day, and the expiry day itself is accepted.
      if (*parsed > local_today(*env.clock)) refuse("expiry", expired_too_early_message(expiry));
    }
    // A given day can only confirm the stored expiry; it cannot move the event to another date.
    if (given_day && *given_day != expiry) refuse("effective_date", expiry_day_message(expiry));
    const SettledPart part =
        settle_option(record, option_id, options.contracts, Decimal(0), fees, event_moment(expiry, env), env);

    JsonObject details;
    details["option_id"] = part.option_id;
    details["account_id"] = part.account_id;
    details["contracts"] = part.contracts;
    details["type"] = type;
    details["settlement"] = EXPIRED_WORTHLESS;
    details["settlement_fees"] = decimal_text(fees);
    details["realized_option_pnl"] = decimal_text(part.net);
    return {std::move(details), expiry};
  }, options.mutation_id, std::nullopt, env);
}

// Turns an assigned put into a share lot. Only puts are candidates, so one open put needs no
// option_id even when calls are open beside it. Without a given day the callback uses today and
// returns that day with the details.
Json assigned(std::string_view ticker, const AssignOptions& options, const platform::Env& env) {
  const Decimal fees = nonnegative_fees(options.fees, "fees");
  const std::optional<std::string> given_day = day_of(options.assigned_at, "assigned_at");

  return mutate(ticker, event_kind::put_assigned, [&](Json& record) -> OperationResult {
    const std::size_t index = select_option(record, options.option_id, "put");
    const std::string day = given_day ? *given_day : today(env);
    // The lot keeps assigned_at in the form the caller gave it, while the event uses the day read
    // from it.
    const Json acquired_at = options.assigned_at.is_null() ? Json(day) : options.assigned_at;
    // No multiplier is passed, so the leg's own applies, and the share cost is left unrounded.
    const AssignmentResult result = apply_put_assignment(record, index, options.contracts, fees, acquired_at,
                                                         options.provenance, event_moment(day, env),
                                                         std::nullopt, false, env);

    JsonObject details;
    details["option_id"] = result.settled.option_id;
    details["account_id"] = result.settled.account_id;
    details["lot_id"] = result.lot_id;
    details["contracts"] = result.settled.contracts;
    details["shares"] = result.shares;
    details["assignment_price"] = decimal_text(result.strike);
    details["assignment_fees"] = decimal_text(fees);
    details["raw_share_cost"] = decimal_text(result.cost);
    details["realized_option_pnl"] = decimal_text(result.settled.net);
    details["assigned_at"] = day;
    details["basis_definition"] = ASSIGNMENT_BASIS_DEFINITION;
    return {std::move(details), day};
  }, options.mutation_id, std::nullopt, env);
}

// Sells shares through a call and reports the option result, the stock result and the adjustment
// removed as separate figures. completed_cycle_id is null unless the sale left the whole record
// without shares.
Json called_away(std::string_view ticker, const CallAwayOptions& options, const platform::Env& env) {
  const Decimal fees = nonnegative_fees(options.fees, "fees");
  const std::optional<std::string> given_day = day_of(options.called_at, "called_at");

  return mutate(ticker, event_kind::called_away, [&](Json& record) -> OperationResult {
    const std::size_t index = select_option(record, options.option_id, "call");
    const std::string day = given_day ? *given_day : today(env);
    // The same moment serves twice: as the start of a cycle, should one have to be made, and as
    // the end of the cycle if the last shares go.
    const CallAwayResult result = apply_call_away(record, index, options.contracts, fees, options.lot_ids,
                                                  event_moment(day, env), event_moment(day, env), std::nullopt,
                                                  env);

    JsonObject details;
    details["option_id"] = result.settled.option_id;
    details["account_id"] = result.settled.account_id;
    details["contracts"] = result.settled.contracts;
    details["shares"] = result.shares;
    details["sale_price"] = decimal_text(result.strike);
    details["sale_fees"] = decimal_text(fees);
    details["raw_cost_removed"] = decimal_text(result.consumed.cost_removed);
    details["realized_option_pnl"] = decimal_text(result.settled.net);
    details["realized_stock_pnl"] = decimal_text(result.stock_pnl);
    details["basis_adjustment_removed"] = decimal_text(result.basis_adjustment_removed);
    details["lot_allocations"] = result.consumed.allocations;
    details["called_at"] = options.called_at.is_null() ? Json(day) : options.called_at;
    details["provenance"] =
        provenance_or(options.provenance, CALL_ASSIGNMENT_SOURCE, result.settled.option_id);
    details["completed_cycle_id"] = text_or_null(result.completed_cycle_id);
    return {std::move(details), day};
  }, options.mutation_id, std::nullopt, env);
}

}  // namespace marrowkit::wheel
