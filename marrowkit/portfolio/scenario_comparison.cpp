/*
 * Projects what would become of one open option leg of a recorded position under six outcomes:
 * hold, buy to close, expire worthless, put assignment, shares called away and roll.
 * `compare_scenarios` picks the leg, reads the record and the operator's inputs, and makes its
 * refusals before the first outcome is built. Each outcome starts as a copy of the recorded
 * figures and is then changed by its own rules; one that does not apply keeps those figures and
 * carries a warning. `outcome_json` turns an outcome into text and measures its deltas against the
 * shared `Baseline`. The arguments are only read, and the answer is a new value.
 */
#include "marrowkit/portfolio/scenario_comparison.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/portfolio/figures.h"
#include "marrowkit/portfolio/reading.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/record.h"

namespace marrowkit { using namespace core; using namespace platform; }

namespace marrowkit::portfolio {

std::string expiry_hypothetical_warning(std::string_view expiry) {
  return "This is hypothetical until the recorded expiry " + std::string(expiry) + ".";
}

namespace {

// A missing key, a null and a blank string such as "  " all count as not given. Zero is a given
// value, which matters for a closing debit of 0.
bool is_absent(const Json* value) {
  if (value == nullptr || value->is_null()) return true;
  return value->is_string() && trim_view(std::string_view(value->get_string())).empty();
}

// A figure of the inputs or of the record: nothing when absent; otherwise the
// decimal its text gives, or the scenario_input refusal.
std::optional<Decimal> optional_figure(const JsonObject& object, std::string_view key) {
  const Json* value = object.if_contains(key);
  if (is_absent(value)) return std::nullopt;
  Decimal out;
  // Relies on `refuse` not returning: the not-finite case has no break and the end of the function
  // has no value to give. The refusal names `scenario_input` whatever key was read.
  switch (app::read_json_decimal(*value, out)) {
    case Decimal::ParseStatus::ok:
      return out;
    case Decimal::ParseStatus::not_finite:
      refuse("scenario_input", SCENARIO_INPUT_NOT_FINITE_MESSAGE);
    case Decimal::ParseStatus::invalid:
      break;
  }
  refuse("scenario_input", SCENARIO_INPUT_MESSAGE);
}

// The fallback covers absent values alone; text that cannot be read as a number is still refused
// and does not become zero.
Decimal figure(const JsonObject& object, std::string_view key, const Decimal& absent = Decimal(0)) {
  return optional_figure(object, key).value_or(absent);
}

// A fee input: its default when absent, refused when negative.
Decimal fee_input(const JsonObject& inputs, std::string_view key, const Decimal& absent,
                  std::string_view negative_message) {
  // A negative fee is refused under its own key, an unreadable one under the general
  // `scenario_input` field. Zero passes.
  const Decimal value = figure(inputs, key, absent);
  if (value.sign() < 0) refuse(key, negative_message);
  return value;
}

// Numerator and denominator are money totals, the interval is in calendar days. The labels are
// views, so they must point at text that outlives the outcome; string literals are used for them
// here.
struct ReturnSpec {
  Decimal numerator;
  Decimal denominator;
  std::int64_t interval = 1;
  std::string_view numerator_label;
  std::string_view denominator_label;
};

// One outcome before it is written.
struct Outcome {
  // False until a branch proves that the outcome can happen, so a branch that merely adds a
  // warning leaves it unset.
  bool applicable = false;
  std::string_view label;
  Decimal cash;
  Decimal gross, open, realized_option, realized_stock, fees;
  // Totals for the whole record and not per share; `outcome_json` divides them, so both bases
  // follow from one set of figures.
  Decimal share_cost, shares, adjustment;
  Decimal obligation;
  std::optional<Decimal> break_even;
  Decimal called_away_pnl;
  std::optional<std::int64_t> days_added;
  Decimal net_roll;
  Decimal capital;
  std::optional<ReturnSpec> ret;
  std::vector<std::string> warnings, assumptions;
};

// A denominator or interval that is not above zero gives null for both ratios, which also keeps
// the divisions defined. Calls without shares come here with a capital of zero.
Json return_json(const ReturnSpec& spec) {
  JsonObject out;
  std::optional<Decimal> simple, annualized;
  if (spec.denominator.sign() > 0 && spec.interval > 0) {
    simple = ratio_rounded(spec.numerator / spec.denominator);
    // Works from the already rounded simple return, so the printed pair agrees with the printed
    // formula. For example 150 / 5000 = 0.03, and over 30 days 0.03 × 365 / 30 = 0.365.
    annualized = ratio_rounded(*simple * Decimal(365) / Decimal(static_cast<long long>(spec.interval)));
  }
  out["simple"] = ratio_json(simple);
  out["annualized"] = ratio_json(annualized);
  out["formula"] = std::string(spec.numerator_label) + " ÷ " + std::string(spec.denominator_label) +
                   "; annualized as simple return × 365 ÷ calendar days";
  out["numerator"] = money_figure(spec.numerator);
  out["denominator"] = money_figure(spec.denominator);
  out["interval_days"] = spec.interval;
  return out;
}

Json string_list(const std::vector<std::string>& items) {
  JsonArray list;
  for (const auto& item : items) list.emplace_back(item);
  return list;
}

struct Baseline {
  Decimal gross, open, realized_option, realized_stock, fees;
};

Json outcome_json(const Outcome& o, const Baseline& base) {
  JsonObject out;
  out["applicable"] = o.applicable;
  out["label"] = o.label;
  const std::string cash = money_figure(o.cash);
  out["cash_movement_now"] = cash;
  const std::string gross = money_figure(o.gross), open = money_figure(o.open),
                    option = money_figure(o.realized_option), stock = money_figure(o.realized_stock),
                    fees = money_figure(o.fees);
  out["gross_premium_after"] = gross;
  out["open_premium_after"] = open;
  out["realized_option_pnl_after"] = option;
  out["realized_stock_pnl_after"] = stock;
  out["fees_after"] = fees;
  // Added before rounding, so the last digit can differ from the sum of the two figures written
  // above.
  out["total_realized_pnl_after"] = money_figure(o.realized_option + o.realized_stock);
  // With no shares there is nothing to divide by, and null tells "no lot" apart from a basis of
  // zero. Otherwise a cost of 5000 on 100 shares with an adjustment of 150 gives a raw basis of 50
  // and an adjusted one of 48.50.
  if (o.shares.is_zero()) {
    out["current_lot_raw_basis_after"] = nullptr;
    out["current_lot_premium_adjusted_basis_after"] = nullptr;
  } else {
    out["current_lot_raw_basis_after"] = price_figure(o.share_cost / o.shares);
    out["current_lot_premium_adjusted_basis_after"] = price_figure((o.share_cost - o.adjustment) / o.shares);
  }
  out["gross_assignment_obligation"] = money_figure(o.obligation);
  out["break_even"] = price_json(o.break_even);
  out["called_away_stock_pnl"] = money_figure(o.called_away_pnl);
  out["days_added"] = o.days_added ? Json(*o.days_added) : Json(nullptr);
  out["net_roll_credit_debit"] = money_figure(o.net_roll);
  out["capital_committed"] = money_figure(o.capital);
  out["return"] = o.ret ? return_json(*o.ret) : Json(nullptr);
  out["warnings"] = string_list(o.warnings);
  out["assumptions"] = string_list(o.assumptions);
  // Deltas last, from the figures as written.
  auto delta = [](const std::string& after, const Decimal& before) {
    // Subtracts the recorded figure from the rounded text and rounds again. The delta thus belongs
    // to the figure the reader sees, while `before` comes in unrounded.
    return money_figure(Decimal::parse(after) - before);
  };
  JsonObject deltas;
  // The movement is its own delta, as the starting point has no cash movement.
  deltas["cash_movement_now"] = cash;
  deltas["open_premium"] = delta(open, base.open);
  deltas["realized_option_pnl"] = delta(option, base.realized_option);
  deltas["realized_stock_pnl"] = delta(stock, base.realized_stock);
  deltas["fees"] = delta(fees, base.fees);
  out["deltas"] = std::move(deltas);
  return out;
}

}  // namespace

// The numbered steps in the body are the order in which problems are reported: with several bad
// inputs, the first in that order is the one refused. The legs are pointers into `position`, so it
// must stay alive and unchanged during the call.
Json compare_scenarios(const Json& position, const Json& inputs_value, std::optional<Date> as_of,
                       const platform::Env& env) {
  const JsonObject& record = object_or_empty(&position);
  const JsonObject& inputs = object_or_empty(&inputs_value);
  // The clock is consulted only when the caller gives no date; with a date the answer does not
  // depend on the day it is run.
  const Date today = as_of ? *as_of : app::local_today(*env.clock);

  // 1. The leg.
  const std::vector<const JsonObject*> legs = wheel::WheelRecordView(record).open_legs();
  const JsonObject* leg = nullptr;
  const Json* wanted = inputs.if_contains("option_id");
  // A given ID must match an open leg. If none matches, `leg` stays null and the request is
  // refused; it does not fall back to the first leg.
  if (!is_absent(wanted)) {
    // Compared as text on both sides. The check on `id` in the loop is needed because two empty
    // optionals are equal, and a leg without an ID would then match.
    const std::optional<std::string> id = value_text(wanted);
    for (const JsonObject* candidate : legs)
      if (id && value_text(candidate->if_contains("id")) == id) {
        leg = candidate;
        break;
      }
  } else if (!legs.empty()) {
    leg = legs.front();
  }
  if (leg == nullptr) refuse("option_id", SELECT_LEG_MESSAGE);

  // 2. Type, 3. quantity.
  const std::optional<std::string> type = text_or_nothing(*leg, "type");
  // An empty optional differs from both words, so a missing type is refused here too and the
  // dereference on the next line is sound.
  if (type != "put" && type != "call") refuse("option", LEG_TYPE_MESSAGE);
  const bool put = *type == "put";
  // An absent contract count reads as zero and is refused below, while an absent multiplier reads
  // as 100. That makes `Q`, the number of shares behind the leg, positive from there on: 2
  // contracts × 100 = 200.
  const Decimal contracts = figure(*leg, "contracts");
  const Decimal multiplier = figure(*leg, "multiplier", Decimal(100));
  if (contracts.sign() <= 0 || multiplier.sign() <= 0) refuse("option", LEG_QUANTITY_MESSAGE);
  const Decimal Q = contracts * multiplier;
  const std::string option_id = value_text(leg->if_contains("id")).value_or("");
  const std::string account = wheel::account_of(*leg);

  // The record's and the leg's figures.
  const Decimal K = figure(*leg, "strike");
  // The credit is a total for the leg, not a price per share. A credit of 160 with opening fees of
  // 10 gives a net `N` of 150.
  const Decimal C = figure(*leg, "opening_credit");
  const Decimal N = C - figure(*leg, "opening_fees");
  const Decimal SH = figure(record, "shares");
  const Decimal SC = figure(record, "share_cost_total");
  Baseline base{figure(record, "gross_premium_collected"), Decimal(0),
                      figure(record, "realized_option_pnl"), figure(record, "realized_stock_pnl"),
                      figure(record, "fees_paid")};
  Decimal OP;
  // Shares the account's other open calls already cover (the ledger's roll rule).
  Decimal other_calls;
  // The open premium sums every open leg, the chosen one included. The covering count leaves that
  // one out, since a roll closes it and frees its shares, and also leaves out puts and legs of
  // other accounts.
  for (const JsonObject* each : legs) {
    OP += figure(*each, "opening_credit");
    if (each != leg && text_or_nothing(*each, "type") == "call" && wheel::account_of(*each) == account)
      other_calls += figure(*each, "contracts") * figure(*each, "multiplier", Decimal(100));
  }
  // Filled in once the loop has the total; the deltas for open premium are measured against it.
  base.open = OP;
  // Static so that the reference below has a lasting object to bind to when no cycle is active.
  // The cycle figures then read as zero.
  static const JsonObject no_cycle;
  const JsonObject* active = wheel::WheelRecordView(record).current_cycle_or_nothing();
  const JsonObject& cycle = active ? *active : no_cycle;
  const Decimal ADJ = figure(cycle, wheel::ADJUSTMENT);
  const Decimal UN = figure(cycle, wheel::UNALLOCATED);

  // The leg's account: its lots, and its figures in the cycle.
  std::vector<std::pair<Decimal, Decimal>> account_lots;  // (quantity, cost) in stored order
  Decimal lot_shares, lot_cost;
  // Lots of other accounts are passed over because shares held there do not cover this leg.
  for (const Json& lot : wheel::WheelRecordView(record).share_lots_or_empty()) {
      if (!lot.is_object() || wheel::account_of(lot.get_object()) != account) continue;
      const Decimal quantity = figure(lot.get_object(), "quantity");
      const Decimal cost = figure(lot.get_object(), "cost_total");
      account_lots.emplace_back(quantity, cost);
      lot_shares += quantity;
      lot_cost += cost;
    }
  // An account without lots of its own falls back to the record's totals for the capital and the
  // hold break-even. Calling shares away and rolling a call still go by the lots.
  const bool has_lots = !account_lots.empty();
  const Decimal aSH = has_lots ? lot_shares : SH;
  const Decimal aSC = has_lots ? lot_cost : SC;
  // `HELD` has to describe the same holding as `aADJ`: the account's lots when the cycle keeps
  // figures by account, the whole record otherwise. The called-away outcome takes the fraction `Q
  // / HELD` of that adjustment, and mixing the two scopes would remove the wrong amount. Figures
  // missing from the account's entry read as zero.
  Decimal HELD = lot_shares;
  Decimal aADJ = ADJ, aUN = UN;
  if (const Json* by_account = cycle.if_contains("by_account"); by_account != nullptr && by_account->is_object()) {
    const JsonObject& entry = object_or_empty(by_account->get_object().if_contains(account));
    aADJ = figure(entry, wheel::ADJUSTMENT);
    aUN = figure(entry, wheel::UNALLOCATED);
  } else {
    HELD = SH;
  }

  // Days.
  const std::optional<std::string> expiry_text = text_or_nothing(*leg, "expiry");
  const std::optional<Date> expiry = expiry_day(expiry_text);
  const Date opened = opened_day(text_or_nothing(*leg, "opened_at")).value_or(today);
  // Held at one day or more, so a leg opened and expiring on the same day still gets an annualized
  // return. Missing dates fall back to today and end at 1 as well.
  const std::int64_t term = std::max<std::int64_t>(days_between(opened, expiry.value_or(today)), 1);

  // 4-8. The inputs, in check order.
  const std::optional<Decimal> debit = optional_figure(inputs, "current_option_closing_debit");
  // Absent and zero differ: without a debit, close and roll do not apply, while a debit of 0 is a
  // valid price for closing.
  if (debit && debit->sign() < 0) refuse("current_option_closing_debit", CLOSING_DEBIT_NEGATIVE_MESSAGE);
  const Decimal CF = fee_input(inputs, "closing_fees", Decimal(0), CLOSING_FEES_NEGATIVE_MESSAGE);
  // Settlement fees default to the closing fees, so those have to be read first. An explicit 0
  // overrides that default.
  const Decimal SF = fee_input(inputs, "settlement_fees", CF, SETTLEMENT_FEES_NEGATIVE_MESSAGE);
  const Decimal AF = fee_input(inputs, "assignment_fees", Decimal(0), ASSIGNMENT_FEES_NEGATIVE_MESSAGE);
  const Decimal sale_fees = fee_input(inputs, "sale_fees", Decimal(0), SALE_FEES_NEGATIVE_MESSAGE);
  const std::optional<Decimal> r_strike = optional_figure(inputs, "replacement_strike");
  const std::optional<Decimal> r_credit = optional_figure(inputs, "replacement_credit");
  const Json* r_expiry_value = inputs.if_contains("replacement_expiry");
  const std::optional<Decimal> r_contracts = optional_figure(inputs, "replacement_contracts");
  // A missing replacement field is no error; it makes the roll not applicable. The fields that are
  // given have been read by now, so an unreadable number is refused even when the roll is
  // incomplete.
  const bool roll_complete = debit && r_strike && r_credit && r_contracts && !is_absent(r_expiry_value);
  // 9-11.
  std::optional<Date> r_expiry;
  // Past this block a complete roll has a whole, positive contract count and a parsed expiry, and
  // the roll branch dereferences both without asking again. A count of 1.5 is refused, and so is
  // an expiry that is not a string.
  if (roll_complete) {
    if (r_contracts->sign() <= 0 || !r_contracts->is_integer())
      refuse("replacement_contracts", REPLACEMENT_CONTRACTS_MESSAGE);
    if (r_expiry_value->is_string())
      r_expiry = app::parse_iso_date(trim_view(std::string_view(r_expiry_value->get_string())));
    if (!r_expiry) refuse("replacement_expiry", REPLACEMENT_EXPIRY_MESSAGE);
  }
  const Decimal RF = fee_input(inputs, "replacement_fees", Decimal(0), REPLACEMENT_FEES_NEGATIVE_MESSAGE);
  // 12.
  const std::optional<Decimal> underlying = optional_figure(inputs, "underlying_price");
  // The mark and the underlying price feed the context figures further down; none of the six
  // outcomes uses them.
  const std::optional<Decimal> mark = optional_figure(inputs, "manual_option_mark");

  // Figures every outcome shares.
  const Decimal KQ = app::money(K * Q);
  // A put commits its full strike value, such as 50 × 100 = 5000. A call commits the average cost
  // of the shares it covers: 200 shares that cost 9000 give 4500 for 100. Without shares it is
  // zero, and the returns measured against it become null.
  const Decimal current_capital =
      put ? KQ : (aSH.is_zero() ? Decimal(0) : app::money(aSC / aSH * Q));
  std::optional<Decimal> hold_break_even;
  // With a net credit of 150 on 100 shares, a put at 50 breaks even at 48.50, and a call on shares
  // that cost 45 each at 43.50. A call without shares has no break-even.
  if (put) hold_break_even = K - N / Q;
  else if (!aSH.is_zero()) hold_break_even = aSC / aSH - N / Q;
  const Decimal hold_obligation = put ? KQ : Decimal(0);
  // The zero for a missing debit is a placeholder. `close_net` also depends on it and is used only
  // in branches that require a debit.
  const Decimal D = debit ? app::money(*debit * Q) : Decimal(0);
  // With `N` at 150, a debit total of 40 and a fee of 1, closing realizes 109. Settlement below
  // has no debit to pay: with a fee of 1 it realizes 149.
  const Decimal close_net = app::money(N - D - CF);
  const Decimal settle_net = app::money(N - SF);
  // Premium lowers the basis only while shares are held; with none, the recorded adjustment is
  // left as it was.
  auto adjustment_after = [&](const Decimal& net) { return HELD.is_zero() ? ADJ : ADJ + net; };
  auto basis_or_null = [&](const Decimal& adjustment) -> std::optional<Decimal> {
    if (SH.is_zero()) return std::nullopt;
    return (SC - adjustment) / SH;
  };

  // Must follow the shared figures above, which it captures by reference. The obligation stays
  // zero and the return empty, so an outcome that turns out not to apply shows the recorded
  // position without either.
  auto baseline = [&](std::string_view label) {
    Outcome o;
    o.label = label;
    o.gross = base.gross;
    o.open = OP;
    o.realized_option = base.realized_option;
    o.realized_stock = base.realized_stock;
    o.fees = base.fees;
    o.share_cost = SC;
    o.shares = SH;
    o.adjustment = ADJ;
    o.break_even = hold_break_even;
    o.capital = current_capital;
    return o;
  };
  constexpr std::string_view kCapitalLabel = "recorded capital committed";

  // Hold.
  Outcome hold = baseline(HOLD_LABEL);
  hold.applicable = true;
  hold.obligation = hold_obligation;
  hold.ret = ReturnSpec{N, current_capital, term, "net opening credit", kCapitalLabel};
  hold.assumptions = {"No broker action is recorded.",
                      "The existing option remains open and its opening credit remains at risk."};

  // Buy to close.
  Outcome close = baseline(CLOSE_LABEL);
  close.assumptions = {"The full current contract quantity is closed."};
  // The opening credit is already in the record, so only the debit and its fee move cash now. Open
  // premium falls by the gross credit `C`, while the realized figure grows by the net that also
  // bears the opening fees. The return runs from the opening day to today, not over the full term.
  if (debit) {
    close.applicable = true;
    close.cash = -(D + CF);
    close.open = OP - C;
    close.realized_option += close_net;
    close.fees += CF;
    close.adjustment = adjustment_after(close_net);
    close.break_even = basis_or_null(close.adjustment);
    close.ret = ReturnSpec{close_net, current_capital,
                           std::max<std::int64_t>(days_between(opened, today), 1),
                           "realized option P&L on the closed leg", kCapitalLabel};
  } else {
    close.warnings = {std::string(CLOSE_NEEDS_DEBIT_WARNING)};
  }

  // Expire worthless.
  Outcome expire = baseline(EXPIRE_LABEL);
  expire.applicable = true;
  expire.cash = -SF;
  expire.open = OP - C;
  expire.realized_option += settle_net;
  expire.fees += SF;
  expire.adjustment = adjustment_after(settle_net);
  // Without shares there is no basis to report, so the break-even of the open leg stays in place
  // of a null.
  expire.break_even = SH.is_zero() ? hold_break_even : basis_or_null(expire.adjustment);
  expire.ret = ReturnSpec{settle_net, current_capital, term, "realized option P&L at worthless expiry",
                          kCapitalLabel};
  expire.assumptions = {"The option expires with no intrinsic value.",
                        "No assignment or stock transaction occurs."};
  // On the expiry date itself and afterwards the outcome is no longer ahead of its time, so no
  // warning is given.
  if (expiry && *expiry > today) expire.warnings = {expiry_hypothetical_warning(iso_date(*expiry))};

  // Put assignment.
  Outcome assignment = baseline(ASSIGNMENT_LABEL);
  // Assignment buys `Q` shares at the strike, with the assignment fee counted into their cost.
  // Premium not yet allocated joins the adjustment because there are now shares to carry it. With
  // no shares before, a cost of 5000 + 5, unallocated premium of 40 and a settled net of 149 give
  // a raw basis of 50.05 and a break-even of (5005 - 189) / 100 = 48.16.
  if (put) {
    assignment.applicable = true;
    assignment.cash = -(KQ + AF);
    assignment.open = OP - C;
    assignment.realized_option += settle_net;
    assignment.fees += SF + AF;
    assignment.share_cost = SC + KQ + AF;
    assignment.shares = SH + Q;
    assignment.adjustment = ADJ + aUN + settle_net;
    assignment.obligation = KQ;
    assignment.break_even = (assignment.share_cost - assignment.adjustment) / assignment.shares;
    assignment.capital = KQ;
    assignment.ret = ReturnSpec{settle_net, KQ, term, "realized put P&L", "gross assignment obligation"};
    // Built last, as the text quotes the share cost, share count and break-even set above.
    assignment.assumptions = {
        "The entire short put quantity is assigned.",
        "Raw basis is " + price_figure(assignment.share_cost / assignment.shares) +
            " and premium-adjusted basis is " + price_figure(*assignment.break_even) +
            " after recorded fees."};
  } else {
    assignment.warnings = {std::string(ASSIGNMENT_CALL_WARNING)};
  }

  // Shares called away: only a call whose own account holds the shares.
  Outcome called = baseline(CALLED_AWAY_LABEL);
  // This is the adjusted basis before any shares leave, and it is kept as it is even when the
  // outcome applies.
  called.break_even = SH.is_zero() ? std::nullopt : std::optional<Decimal>(rounded((SC - ADJ) / SH, PRICE_PLACES));
  called.assumptions = {"The entire covered call quantity is exercised at the strike."};
  // The tests go from general to specific: a put cannot have shares called, an account without
  // lots gets its own sentence, and a call on 100 shares against lots of 60 counts as uncovered. A
  // fractional share quantity is turned away as well.
  if (put) {
    called.warnings = {std::string(CALLED_AWAY_UNCOVERED_WARNING)};
  } else if (!has_lots) {
    called.warnings = {std::string(wheel::NOT_ENOUGH_SHARES_MESSAGE)};
  } else if (Q > lot_shares || !Q.is_integer()) {
    called.warnings = {std::string(CALLED_AWAY_UNCOVERED_WARNING)};
  } else {
    // The account's lots give up their shares oldest first, each its share of cost in cents.
    Decimal needed = Q, cost_removed;
    // With lots of 60 shares costing 2700 and 100 costing 5000, a call on 100 takes the whole
    // first lot and 40 of the second: 2700 + 2000 = 4700. The result depends on the stored order.
    // Lots without shares are skipped, which also avoids dividing by zero.
    for (const auto& [quantity, cost] : account_lots) {
      if (needed.sign() <= 0) break;
      if (quantity.sign() <= 0) continue;
      const Decimal take = std::min(quantity, needed);
      cost_removed += app::money(cost * take / quantity);
      needed -= take;
    }
    cost_removed = app::money(cost_removed);
    const Decimal proceeds = KQ;
    // Continuing with a strike of 50 and no sale fees, 5000 - 4700 leaves a stock gain of 300.
    const Decimal stock_pnl = app::money(proceeds - cost_removed - sale_fees);
    // The shares that leave take their part of the adjustment and the whole premium of this call
    // with them. With an adjustment of 80 on 160 held shares, 100 called and a net of 149, the
    // amount removed is 50 + 149 = 199, and 80 + 149 - 199 = 30 remains for the other 60 shares.
    const Decimal adjustment_removed =
        app::money(aADJ * (HELD.is_zero() ? Decimal(0) : Q / HELD) + settle_net);
    called.applicable = true;
    called.cash = proceeds - sale_fees;
    called.open = OP - C;
    called.realized_option += settle_net;
    called.realized_stock += stock_pnl;
    called.fees += SF + sale_fees;
    called.share_cost = SC - cost_removed;
    called.shares = SH - Q;
    called.adjustment = ADJ + settle_net - adjustment_removed;
    called.called_away_pnl = stock_pnl;
    // Combines premium and stock result, so this return can be negative when the strike lies below
    // the cost of the shares.
    called.ret = ReturnSpec{settle_net + stock_pnl, current_capital, term,
                            "called-away option plus stock P&L", "raw cost of covered shares"};
  }

  // Roll to a replacement of the same type in the same account.
  Outcome roll = baseline(ROLL_LABEL);
  roll.obligation = hold_obligation;
  roll.assumptions = {"The existing option closes in full and the same-type replacement opens atomically.",
                      "Only the closed leg becomes realized; the replacement credit remains open premium."};
  // An incomplete set of inputs ends here with a warning, before the optional values below are
  // dereferenced.
  if (!roll_complete) {
    roll.warnings = {std::string(ROLL_INPUTS_WARNING)};
  } else {
    // The replacement takes over the multiplier of the current leg; the inputs give only a
    // contract count.
    const Decimal RQ = *r_contracts * multiplier;
    // With 200 shares in lots and another open call on 100, one replacement contract of 100 fits
    // and two do not. Puts skip this check, as they need no shares.
    if (!put && RQ > lot_shares - other_calls) {
      roll.warnings = {std::string(ROLL_COVERAGE_WARNING)};
    } else {
      const Decimal RC = app::money(*r_credit * RQ);
      // A new credit of 220 with a fee of 1, against a debit of 40 with a fee of 1, nets 178. A
      // negative result is a debit.
      const Decimal net_roll = app::money(RC - RF - D - CF);
      const Decimal capital = put ? app::money(*r_strike * RQ)
                                  : (lot_shares.is_zero() ? Decimal(0) : app::money(lot_cost / lot_shares * RQ));
      roll.applicable = true;
      roll.cash = net_roll;
      roll.gross += RC;
      // The old credit leaves open premium and the new one enters it. The realized figure below
      // therefore takes the result of the closed leg alone.
      roll.open = OP - C + RC;
      roll.realized_option += close_net;
      roll.fees += CF + RF;
      roll.adjustment = adjustment_after(close_net);
      roll.obligation = put ? app::money(*r_strike * RQ) : Decimal(0);
      // For a put, the premium kept so far lowers the new strike: at 48, with nothing unallocated,
      // 109 from the closed leg and 220 - 1 from the new one, the break-even is 48 - 328 / 100 =
      // 44.72. A call reports the adjusted basis of the shares.
      roll.break_even = put ? std::optional<Decimal>(*r_strike - (aUN + close_net + RC - RF) / RQ)
                            : basis_or_null(roll.adjustment);
      // Left empty when the current expiry has no readable date. A replacement that expires sooner
      // gives a negative number.
      if (expiry) roll.days_added = days_between(*expiry, *r_expiry);
      roll.net_roll = net_roll;
      roll.capital = capital;
      // Measures the replacement alone, from today to its expiry, again held at one day or more.
      roll.ret = ReturnSpec{RC - RF, capital, std::max<std::int64_t>(days_between(today, *r_expiry), 1),
                            "replacement opening credit less replacement fees",
                            "replacement capital committed"};
    }
  }

  // The answer.
  const std::string source = [&] {
    // A missing or blank source is reported as "manual"; other text is passed on untrimmed.
    const std::optional<std::string> given = text_or_nothing(inputs, "input_source");
    return given && !trim_view(*given).empty() ? *given : std::string("manual");
  }();
  const Json* timestamp = inputs.if_contains("input_timestamp");
  const Json input_timestamp = is_absent(timestamp) ? Json(nullptr) : *timestamp;
  const Json* underlying_value = inputs.if_contains("underlying_price");

  // Starts from a copy of everything that was sent, then writes the three normalized fields over
  // it. The order matters, because a `source` key in the inputs must not replace the one worked
  // out above.
  JsonObject snapshot = inputs;
  snapshot["source"] = source;
  snapshot["input_timestamp"] = input_timestamp;
  snapshot["underlying_price"] = is_absent(underlying_value) ? Json(nullptr) : *underlying_value;

  JsonObject context;
  // The stored value is shown as recorded even when it cannot be read as a date; `dte` is null in
  // that case and turns negative once the expiry has passed.
  const Json* stored_expiry = leg->if_contains("expiry");
  context["expiry"] = stored_expiry != nullptr ? *stored_expiry : Json(nullptr);
  context["dte"] = expiry ? Json(days_between(today, *expiry)) : Json(nullptr);
  context["break_even_at_expiry"] = price_json(hold_break_even);
  context["return_denominator"] = money_figure(current_capital);
  context["return_denominator_definition"] =
      put ? "Gross strike assignment obligation for " + count_text(contracts) + " contract(s)."
          : "Raw recorded cost of the covered shares in account " + account + ".";
  context["underlying_price"] = price_json(underlying);
  context["manual_option_mark"] = price_json(mark);
  std::optional<Decimal> intrinsic, time_value;
  // Held at zero: a put at 50 has no intrinsic value with the underlying at 52, and 3.20 with it
  // at 46.80.
  if (underlying) intrinsic = std::max(put ? K - *underlying : *underlying - K, Decimal(0));
  // Needs both the price and the mark, otherwise null. It is not held at zero, so a mark below
  // intrinsic value shows as a negative time value.
  if (intrinsic && mark) time_value = *mark - *intrinsic;
  context["intrinsic_value_per_share"] = price_json(intrinsic);
  context["time_value_per_share"] = price_json(time_value);
  JsonObject provenance;
  provenance["ledger_option_id"] = option_id;
  provenance["market_inputs"] = source;
  provenance["input_timestamp"] = input_timestamp;
  provenance["network_used"] = false;
  context["provenance"] = std::move(provenance);

  JsonObject rounding;
  rounding["money"] = ROUNDING_MONEY_TEXT;
  rounding["prices"] = ROUNDING_PRICES_TEXT;
  rounding["returns"] = ROUNDING_RETURNS_TEXT;

  JsonObject scenarios;
  // All six keys are written every time; a reader has to look at `applicable` to tell which
  // outcomes are possible.
  scenarios["hold"] = outcome_json(hold, base);
  scenarios["close"] = outcome_json(close, base);
  scenarios["expire"] = outcome_json(expire, base);
  scenarios["assignment"] = outcome_json(assignment, base);
  scenarios["called_away"] = outcome_json(called, base);
  scenarios["roll"] = outcome_json(roll, base);

  JsonObject out;
  out["schema_version"] = SCENARIO_SCHEMA_VERSION;
  out["ticker"] = text_or_nothing(record, "ticker").value_or("");
  out["position_id"] = text_or_nothing(record, "record_id").value_or("");
  // A missing version is written as null, whereas a missing ticker or record ID above becomes an
  // empty string.
  const std::optional<std::string> version = value_text(record.if_contains("position_version"));
  out["position_version"] = version ? Json(*version) : Json(nullptr);
  out["option_id"] = option_id;
  out["as_of_date"] = iso_date(today);
  out["input_snapshot"] = std::move(snapshot);
  out["context"] = std::move(context);
  out["rounding"] = std::move(rounding);
  out["scenarios"] = std::move(scenarios);
  return out;
}

}  // namespace marrowkit::portfolio
