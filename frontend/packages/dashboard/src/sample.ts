// The safe sample: a made-up workspace built inside the bundle. The sample
// tour renders it with the same screens as real records, but nothing here is
// ever sent to the local service.

import { localToday } from "./format";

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

/**
 * The sample workspace as the tour hands it to the control room and the
 * position screen. It is a control-room snapshot cut down on purpose to what
 * those two screens show: it has no monitor definitions or notices, no
 * journal statistics beyond the empty ones, and none of the position keys no
 * screen reads (the older basis and premium names, the stock multiplier).
 */
export type SampleSnapshot = ReturnType<typeof sampleSnapshot>;

export function sampleSnapshot(today: string = localToday()) {
  const covered = {
    ticker: "HARBR",
    record_id: "sample-harbr",
    state: "covered_call",
    archived: false,
    provenance: { source: "sample" },
    shares: 100,
    instrument: "stock",
    accounts: [{ id: "default", name: "Default account", broker: null, external_id: null }],
    share_lots: [
      { id: "lot-h1", account_id: "default", quantity: 100, original_quantity: 100, cost_total: 4820, raw_basis: 48.2, acquired_at: shift(today, -40), provenance: { source: "put-assignment" } },
    ],
    open_options: [
      { id: "leg-h2", account_id: "default", type: "call", strike: 50, premium: 0.95, contracts: 1, original_contracts: 1, expiry: shift(today, 5), multiplier: 100, opening_credit: 95, opening_fees: 0.65, opened_at: shift(today, -9) },
    ],
    open_option_count: 1,
    current_lot_raw_basis: 48.2,
    current_lot_premium_adjusted_basis: 46.75,
    account_bases: [{ account_id: "default", name: "Default account", shares: 100, raw_basis: 48.2, premium_adjusted_basis: 46.75 }],
    gross_premium_collected: 240,
    open_premium_at_risk: 95,
    realized_option_pnl: 145,
    realized_stock_pnl: 0,
    total_realized_pnl: 145,
    lifetime_strategy_pnl: 145,
    fees_paid: 1.95,
    current_cycle_id: "cycle-h",
    current_cycle_realized_pnl: 145,
    current_cycle_realized_option_pnl: "145",
    completed_cycles: 0,
    review: { required: false, reasons: [] },
    definitions: POSITION_DEFINITIONS,
    dte: 5,
    option_dtes: [5],
    events: [
      event("ev-h1", shift(today, -60), "sell_put", { strike: 50, premium: 1.45, contracts: 1, expiry: shift(today, -40) }, { gross_premium_collected: "145", realized_option_pnl: "0", realized_stock_pnl: "0" }),
      event("ev-h2", shift(today, -40), "put_assigned", { strike: 50, contracts: 1 }, { gross_premium_collected: "145", realized_option_pnl: "145", realized_stock_pnl: "0" }),
      event("ev-h3", shift(today, -9), "sell_call", { strike: 50, premium: 0.95, contracts: 1, expiry: shift(today, 5) }, { gross_premium_collected: "240", realized_option_pnl: "145", realized_stock_pnl: "0" }),
    ],
  };
  const put = {
    ticker: "QUILT",
    record_id: "sample-quilt",
    state: "short_put",
    archived: false,
    provenance: { source: "sample" },
    shares: 0,
    instrument: null,
    accounts: [{ id: "default", name: "Default account", broker: null, external_id: null }],
    share_lots: [],
    open_options: [
      { id: "leg-q1", account_id: "default", type: "put", strike: 32, premium: 0.8, contracts: 2, original_contracts: 2, expiry: shift(today, 17), multiplier: 100, opening_credit: 160, opening_fees: 1.3, opened_at: shift(today, -12) },
    ],
    open_option_count: 1,
    current_lot_raw_basis: null,
    current_lot_premium_adjusted_basis: null,
    account_bases: [],
    gross_premium_collected: 310,
    open_premium_at_risk: 160,
    realized_option_pnl: 148.7,
    realized_stock_pnl: 0,
    total_realized_pnl: 148.7,
    lifetime_strategy_pnl: 148.7,
    fees_paid: 2.6,
    current_cycle_id: null,
    current_cycle_realized_pnl: 0,
    current_cycle_realized_option_pnl: "0",
    completed_cycles: 1,
    review: { required: false, reasons: [] },
    definitions: POSITION_DEFINITIONS,
    dte: 17,
    option_dtes: [17],
    events: [
      event("ev-q1", shift(today, -50), "sell_put", { strike: 31, premium: 0.75, contracts: 2, expiry: shift(today, -22) }, { gross_premium_collected: "150", realized_option_pnl: "0", realized_stock_pnl: "0" }),
      event("ev-q2", shift(today, -22), "expired_otm", { contracts: 2 }, { gross_premium_collected: "150", realized_option_pnl: "148.7", realized_stock_pnl: "0" }),
      event("ev-q3", shift(today, -12), "sell_put", { strike: 32, premium: 0.8, contracts: 2, expiry: shift(today, 17) }, { gross_premium_collected: "310", realized_option_pnl: "148.7", realized_stock_pnl: "0" }),
    ],
  };
  const positions = [covered, put];
  const activity = positions
    .flatMap((p) => p.events.map((e) => ({ id: e.id, timestamp: e.timestamp, source: "wheel", ticker: p.ticker, event: e.event, details: e.details, reversed_by: null })))
    .sort((a, b) => (a.timestamp < b.timestamp ? 1 : -1));
  return {
    generated_at: `${today}T00:00:00+00:00`,
    metrics: {
      wheel_positions: 2,
      open_trades: 0,
      closed_trades: 0,
      gross_premium_collected: 550,
      open_premium_at_risk: 255,
      realized_option_pnl: 293.7,
      realized_stock_pnl: 0,
      total_realized_pnl: 293.7,
      lifetime_strategy_pnl: 293.7,
      fees_paid: 4.55,
      current_cycle_net_option_income: "145.00",
      open_cycle_count: 1,
      premium_collected: 550,
      realized_pnl: 293.7,
    },
    definitions: SNAPSHOT_DEFINITIONS,
    actions: [
      { ticker: "HARBR", option_id: "leg-h2", priority: "urgent", title: "Expiry decision due soon", detail: "Call 50 expires in 5 days.", reason: "Urgent because the recorded expiry is within seven days." },
      { ticker: "QUILT", option_id: "leg-q1", priority: "review", title: "Option entered the review window", detail: "Put 32 has 17 days remaining.", reason: "Review because the recorded expiry is within 21 days." },
    ],
    decision_inbox: [
      { id: "option:leg-h2", rank: 2, ticker: "HARBR", wheel_state: "covered_call", reason: "Recorded expiry is within seven days.", expiry: shift(today, 5), dte: 5, financial_amount_at_risk: 4820, missing_information: ["Current option closing debit", "Input timestamp", "Input source"], primary_action: "Review decision", status: "unreviewed", decision_id: null, option_id: "leg-h2", planned_action_date: null },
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

/** What the sample's decision step compares for the covered call close to expiry. */
export function sampleComparison() {
  return {
    ticker: "HARBR",
    leg: "Call 50, 1 contract, 5 days to expiry",
    inputs: [
      ["Underlying price", "49.10"],
      ["Current closing debit", "0.40 per share"],
      ["Input source", "manual, typed today"],
    ],
    scenarios: [
      { plan: "Hold to expiry", outcome: "Keep the 95.00 credit if the shares stay below 50; shares are called away at 50 otherwise.", amount: 95 },
      { plan: "Buy to close", outcome: "Pay 40.00 now; keep 55.00 of the credit and the shares.", amount: 55 },
      { plan: "Called away", outcome: "Sell 100 shares at 50 against a 46.75 adjusted basis.", amount: 325 + 95 },
      { plan: "Roll out one month", outcome: "Close for 0.40, open a 52 call for 1.10: net credit 70.00.", amount: 70 },
    ],
    plan: {
      selected: "Roll out one month",
      rationale: "Keep the shares through earnings and collect more premium above basis.",
      planned: "the Friday before expiry",
      policy: "pass",
    },
  };
}
