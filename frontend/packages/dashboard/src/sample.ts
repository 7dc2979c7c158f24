// The safe sample: a made-up workspace built inside the bundle. The sample
// tour renders it with the same screens as real records, but nothing here is
// ever sent to the local service.

import { localToday } from "./format";
import TOUR from "./sampleTour.json";

const money2 = (v: number) => v.toFixed(2);

function shift(today: string, days: number): string {
  const d = new Date(Date.UTC(+today.slice(0, 4), +today.slice(5, 7) - 1, +today.slice(8, 10)));
  d.setUTCDate(d.getUTCDate() + days);
  return d.toISOString().slice(0, 10);
}

const POSITION_DEFINITIONS = {
  gross_premium_collected: "All opening option credits before debits or fees.",
  open_premium_at_risk: "Gross credit on the currently open short option; not realized P&L.",
  realized_option_pnl: "Settled option credits minus closing debits and option fees.",
  realized_stock_pnl: "Sale proceeds minus raw share cost and stock-sale fees.",
  current_lot_raw_basis: "Broker-style average cost of shares currently held.",
  current_lot_premium_adjusted_basis:
    "Current raw share cost less net realized option P&L allocated to the active cycle, divided by current shares. Option P&L lowers the basis of the shares in the account it was earned in; with shares in several accounts this is their combined figure, and account_bases gives each account's own.",
  lifetime_strategy_pnl: "Cumulative realized option plus realized stock P&L.",
};

export const SNAPSHOT_DEFINITIONS: Record<string, string> = {
  gross_premium_collected: "All short-option opening credits before debits or fees.",
  open_premium_at_risk: "Gross credit attached to options that have not settled.",
  realized_option_pnl: "Settled option credits minus closing debits and option fees.",
  realized_stock_pnl: "Realized stock proceeds minus raw stock cost and sale fees.",
  total_realized_pnl: "Realized option P&L plus realized stock P&L.",
  current_lot_raw_basis: "Average raw cost of shares currently held.",
  current_lot_premium_adjusted_basis: "Current raw share cost less net realized option P&L allocated to the active cycle, divided by current shares.",
  lifetime_strategy_pnl: "Cumulative realized P&L across completed and active cycles.",
  current_cycle_net_option_income:
    "Net realized option P&L accumulated in the wheel cycles that are still open, summed across positions. A cycle completes when all its shares leave the account, and its premium leaves this figure.",
};

function event(id: string, date: string, kind: string, details: Record<string, unknown>, after: Record<string, unknown>) {
  return { id, timestamp: `${date}T15:30:00+00:00`, date, effective_date: date, event: kind, mutation_id: null, reversible: true, before: null, after, details };
}

type TourEvent = (typeof TOUR.positions)[number]["events"][number];
type TourPosition = (typeof TOUR.positions)[number];

/** One of the tour's events as the ledger keeps it, dated from today. */
function tourEvent(e: TourEvent, today: string, previous: TourEvent | undefined) {
  const o = "option" in e ? e.option : undefined;
  const details: Record<string, unknown> = o
    ? { type: o.option_type, strike: o.strike, premium: o.premium, contracts: o.contracts, expiry: shift(today, o.expiry_day), gross_credit: Math.round(o.premium * o.contracts * 100 * 100) / 100, fees: o.fees }
    : { contracts: previous && "option" in previous ? previous.option?.contracts : undefined, ...(previous && "option" in previous && e.event === "put_assigned" ? { strike: previous.option?.strike } : {}) };
  const after = Object.fromEntries(Object.entries(e.after).map(([k, v]) => [k, String(v)]));
  return event(e.id, shift(today, e.day), e.event, details, after);
}

/** The open leg a tour position's last option sale left. */
function openLeg(p: TourPosition, today: string, id: string) {
  const sale = [...p.events].reverse().find((e) => "option" in e)!;
  const o = sale.option!;
  return { id, account_id: "default", type: o.option_type, strike: o.strike, premium: o.premium, contracts: o.contracts, original_contracts: o.contracts, expiry: shift(today, o.expiry_day), multiplier: 100, opening_credit: Math.round(o.premium * o.contracts * 100 * 100) / 100, opening_fees: o.fees, opened_at: shift(today, sale.day) };
}

function tourPosition(p: TourPosition, today: string, legId: string) {
  const leg = openLeg(p, today, legId);
  const f = p.figures;
  const dte = Math.round((Date.parse(leg.expiry) - Date.parse(today)) / 86400000);
  const lot = "lot" in p ? p.lot : undefined;
  return {
    ticker: p.ticker,
    record_id: `sample-${p.ticker.toLowerCase()}`,
    archived: false,
    provenance: { source: "sample" },
    instrument: f.shares ? "stock" : null,
    accounts: [{ id: "default", name: "Default account", broker: null, external_id: null }],
    share_lots: lot ? [{ id: `lot-${p.ticker.toLowerCase()}`, account_id: "default", quantity: f.shares, original_quantity: f.shares, cost_total: lot.cost_total, raw_basis: lot.raw_basis, acquired_at: shift(today, lot.acquired_day), provenance: { source: lot.source } }] : [],
    open_options: [leg],
    open_option_count: 1,
    account_bases: f.shares ? [{ account_id: "default", name: "Default account", shares: f.shares, raw_basis: f.current_lot_raw_basis, premium_adjusted_basis: f.current_lot_premium_adjusted_basis }] : [],
    ...f,
    current_cycle_id: `cycle-${p.ticker.toLowerCase()}`,
    review: { required: false, reasons: [] },
    definitions: POSITION_DEFINITIONS,
    dte,
    option_dtes: [dte],
    events: p.events.map((e, i) => tourEvent(e, today, p.events[i - 1])),
  };
}

/**
 * The sample workspace as the tour hands it to the control room and the
 * position screen. It is a control-room snapshot cut down on purpose to what
 * those two screens show: it has no monitor definitions or notices, no
 * journal statistics beyond the empty ones, and none of the position keys no
 * screen reads (the older basis and premium names, the stock multiplier).
 * Its records and figures come from sampleTour.json, whose figures are the
 * ones the program itself gives for those events.
 */
export type SampleSnapshot = ReturnType<typeof sampleSnapshot>;

export function sampleSnapshot(today: string = localToday()) {
  const covered = tourPosition(TOUR.positions[0], today, "leg-h2");
  const put = tourPosition(TOUR.positions[1], today, "leg-q1");
  const positions = [covered, put];
  const activity = positions
    .flatMap((p) => p.events.map((e) => ({ id: e.id, timestamp: e.timestamp, source: "wheel", ticker: p.ticker, event: e.event, details: e.details, reversed_by: null })))
    .sort((a, b) => (a.timestamp < b.timestamp ? 1 : -1));
  return {
    generated_at: `${today}T00:00:00+00:00`,
    metrics: { ...TOUR.metrics, current_cycle_net_option_income: money2(TOUR.metrics.current_cycle_net_option_income) },
    definitions: SNAPSHOT_DEFINITIONS,
    actions: [
      { ticker: "HARBR", option_id: "leg-h2", priority: "urgent", title: "Expiry decision due soon", detail: "Call 50 expires in 5 days.", reason: "Urgent because the recorded expiry is within seven days." },
      { ticker: "QUILT", option_id: "leg-q1", priority: "review", title: "Option entered the review window", detail: "Put 32 has 17 days remaining.", reason: "Review because the recorded expiry is within 21 days." },
    ],
    decision_inbox: [
      { id: "option:leg-h2", rank: 2, ticker: "HARBR", wheel_state: "covered_call", reason: "Recorded expiry is within seven days.", expiry: shift(today, 5), dte: 5, financial_amount_at_risk: covered.current_lot_raw_basis! * covered.shares, missing_information: ["Current option closing debit", "Input timestamp", "Input source"], primary_action: "Review decision", status: "unreviewed", decision_id: null, option_id: "leg-h2", planned_action_date: null },
      { id: "option:leg-q1", rank: 4, ticker: "QUILT", wheel_state: "short_put", reason: "Recorded expiry is within 21 days.", expiry: shift(today, 17), dte: 17, financial_amount_at_risk: 6400, missing_information: ["Current option closing debit", "Input timestamp", "Input source"], primary_action: "Review decision", status: "unreviewed", decision_id: null, option_id: "leg-q1", planned_action_date: null },
    ],
    policy_findings: { continuous: [], post_record: [] },
    portfolio_monitor: { schema_version: 1, allocation_drift: { status: "not_configured", denominator: { kind: "gross_valued_exposure", amount: "0.00" }, threshold: "0.050000", ticker: [], sector: [], max_absolute_drift: null, flagged_count: 0 }, loss_tolerance: { budget: null, worst_scenario_loss: null, worst_scenario_id: null, budget_usage: null, breached: false, scenarios: [], valued_scenarios: 0, missing_input_scenarios: 0 }, financial_ledger_effect: "none", recommendation: null, rules: [] },
    wheel_positions: positions,
    archived_positions: [],
    journal: { stats: { trades_closed: 0, eligible_trades: 0, total_pnl: 0, win_rate: null, message: "No reviewed closed journal trades yet." }, recent: [], excluded: [], canonical_rule: "Wheel events are canonical. Wheel-derived or possible duplicate journal rows never affect aggregate P&L." },
    activity,
    recovery: { issues: [], message: null },
  };
}

/** What the sample's decision step compares for the covered call close to expiry, in the program's own figures. */
export function sampleComparison() {
  const c = TOUR.comparison;
  const sc = c.scenarios;
  const harbr = TOUR.positions[0];
  const call = harbr.events[2].option!;
  const net = (call.premium * call.contracts * 100 - call.fees).toFixed(2);
  const debit = (c.inputs.current_option_closing_debit * call.contracts * 100).toFixed(2);
  return {
    ticker: c.ticker,
    leg: `Call ${call.strike}, ${call.contracts} contract, ${call.expiry_day} days to expiry`,
    inputs: [
      ["Underlying price", c.inputs.underlying_price.toFixed(2)],
      ["Current closing debit", `${c.inputs.current_option_closing_debit.toFixed(2)} per share`],
      ["Input source", "manual, typed today"],
    ],
    scenarios: [
      { plan: "Hold to expiry", outcome: `Nothing moves now. Below ${call.strike} at expiry the call expires and its ${net} net credit is realized; above it the shares are called away.`, cash: sc.hold.cash_movement_now, after: sc.hold.total_realized_pnl_after },
      { plan: "Buy to close", outcome: `Pay ${debit} now; the call's ${net} net credit less that is realized, and the shares stay.`, cash: sc.close.cash_movement_now, after: sc.close.total_realized_pnl_after },
      { plan: "Called away", outcome: `Sell ${harbr.figures.shares} shares at ${call.strike}, their raw cost of ${(harbr.figures.current_lot_raw_basis ?? 0).toFixed(2)} a share; the call's ${net} is realized.`, cash: sc.called_away.cash_movement_now, after: sc.called_away.total_realized_pnl_after },
      { plan: "Roll out one month", outcome: `Close for ${c.inputs.current_option_closing_debit.toFixed(2)}, open a ${c.inputs.replacement_strike} call for ${c.inputs.replacement_credit.toFixed(2)}: the net credit now is the cash below.`, cash: sc.roll.cash_movement_now, after: sc.roll.total_realized_pnl_after },
    ],
    plan: {
      selected: "Roll out one month",
      rationale: "Keep the shares through earnings and collect more premium above basis.",
      planned: "the Friday before expiry",
      policy: "pass",
    },
  };
}
