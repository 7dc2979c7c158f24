// Answers of the analysis, desk, report and maintenance routes in their
// shapes, for the stand-in screen tests (page.route). The real service
// screen tests (*_service.test.mjs) check the same screens against real answers.

export const exposure = {
  book: {
    as_of_date: "2026-03-02",
    positions: [
      { id: "rec-1:shares", kind: "shares", ticker: "ACME", quantity: "100", unit_price: "50", sector: "Technology", asset_class: "equity", price_source: "manual", price_timestamp: "2026-03-02T10:00:00Z" },
      { id: "leg-call", kind: "option", ticker: "ACME", option_type: "call", position_side: "short", contracts: "1", multiplier: "100", strike: "55", expiry: "2026-04-17", underlying_price: "50", option_mark: "1.20", implied_volatility: "0.30", sector: "Technology", asset_class: "option", mark_source: "manual", mark_timestamp: "2026-03-02T10:00:00Z" },
      { id: "leg-put", kind: "option", ticker: "BETA", option_type: "put", position_side: "short", contracts: "2", multiplier: "100", strike: "20", expiry: "2026-04-17", underlying_price: null, option_mark: null, implied_volatility: null, sector: "Unclassified", asset_class: "option", mark_source: null, mark_timestamp: null },
    ],
  },
  exposure: {
    schema_version: 1,
    as_of_date: "2026-03-02",
    summary: { gross_exposure: "5120.00", net_exposure: "4880.00", assignment_obligation: "0.00", covered_share_exposure: "5000.00", valued_positions: 2, unvalued_positions: 1 },
    by_underlying: [{ ticker: "ACME", gross_exposure: "5120.00", net_exposure: "4880.00" }],
    by_sector: [{ sector: "Technology", gross_exposure: "5120.00", net_exposure: "4880.00" }],
    by_asset_class: [{ asset_class: "equity", gross_exposure: "5000.00", net_exposure: "5000.00" }, { asset_class: "option", gross_exposure: "120.00", net_exposure: "-120.00" }],
    concentration: [{ ticker: "ACME", gross_exposure: "5120.00", gross_weight: "1.000000" }],
    rows: [
      { row_type: "position", position_id: "rec-1:shares", kind: "shares", ticker: "ACME", sector: "Technology", asset_class: "equity", value: "5000.00", estimate: false, source: "manual", timestamp: "2026-03-02T10:00:00Z", missing_inputs: [] },
      { row_type: "position", position_id: "leg-call", kind: "option", ticker: "ACME", sector: "Technology", asset_class: "option", value: "-120.00", estimate: true, source: "manual", timestamp: "2026-03-02T10:00:00Z", missing_inputs: [] },
      { row_type: "covered_shares", position_id: "leg-call", ticker: "ACME", covered_quantity: "100.000000", value: "5000.00", included_in_gross_net: false },
      { row_type: "position", position_id: "leg-put", kind: "option", ticker: "BETA", sector: "Unclassified", asset_class: "option", value: null, estimate: true, source: null, timestamp: null, missing_inputs: ["option_mark"] },
    ],
    recommendation: null,
    definitions: {
      gross_exposure: "Sum of absolute valued position rows; obligations and covered-share context are not double counted.",
      assignment_obligation: "Short put strike times contract quantity and multiplier; not a margin estimate.",
      covered_share_exposure: "Shares covered by short calls times the explicit underlying mark.",
      by_asset_class: "Gross and net exposure per asset class; crypto holdings are always their own class and are valued at quantity times spot, never estimated.",
    },
  },
};

export function revaluation(pnl = "-750.00") {
  return {
    schema_version: 1, book_as_of_date: "2026-03-02", scenario_as_of_date: "2026-03-02", baseline_value: "4880.00", scenario_value: "4130.00", pnl, estimate: true,
    positions: [
      { position_id: "rec-1:shares", ticker: "ACME", kind: "shares", baseline_value: "5000.00", scenario_value: "4250.00", pnl: "-750.00", applied_price_shock: "-0.150000", valuation_method: "direct_price_shock", estimate: false, iv_source: null, iv_timestamp: null },
      { position_id: "leg-call", ticker: "ACME", kind: "option", baseline_value: "-120.00", scenario_value: "-120.00", pnl: "0.00", applied_price_shock: "-0.150000", valuation_method: "black_scholes_estimate", estimate: true, iv_source: "manual", iv_timestamp: "2026-03-02T10:00:00Z" },
    ],
    recommendation: null,
    disclosure: "Option values are Black-Scholes estimates using operator-entered IV; scenario output is never written to the financial ledger.",
  };
}

export function curve(ticker = "ACME") {
  const points = [];
  for (let i = 0; i < 13; i++) {
    const shock = -0.3 + 0.05 * i;
    points.push({ shock: shock.toFixed(6), pnl: (shock * 5000 - (shock > 0.1 ? (shock - 0.1) * 5000 : 0)).toFixed(2), scenario_value: (4880 + shock * 5000).toFixed(2), estimate: true });
  }
  return { ticker, as_of_date: "2026-03-02", points, recommendation: null };
}

export const starters = {
  schema_version: 1,
  scenarios: [
    { id: "starter-technology-direct-down-15", current_version: 1, archived_at: null, name: "Technology direct -15%", ticker_shocks: {}, sector_shocks: { Technology: "-0.150000" }, forward_date: null, created_at: "bundled", source: "operator-authored direct starter", versions: [] },
  ],
  definition: "Named, versioned, operator-authored direct ticker and sector price shocks. No relationship is inferred for any holding.",
  financial_ledger_effect: "none",
};

export const monitorUnavailable = {
  schema_version: 1,
  allocation_drift: { status: "unavailable", denominator: { kind: "gross_valued_exposure", amount: "0.00" }, threshold: "0.050000", ticker: [{ identity: "ACME", current_exposure: "0.00", current_weight: "0.000000", target_weight: "1.000000", drift: "-1.000000", absolute_drift: "1.000000", flagged: true }], sector: [], max_absolute_drift: "1.000000", flagged_count: 1, definition: "Current gross valued exposure weight minus the operator-authored target." },
  loss_tolerance: { budget: "1000.00", worst_scenario_loss: null, worst_scenario_id: null, budget_usage: null, breached: false, scenarios: [{ scenario_id: "starter-technology-direct-down-15", scenario_name: "Technology direct -15%", scenario_version: 1, status: "missing_input", pnl: null, loss: null, estimate: null, error: "Position AAPL 150 put expiring 2026-07-17 is missing its current valuation input." }], valued_scenarios: 0, missing_input_scenarios: 1, definition: "Worst non-negative dollar loss among successful saved direct-shock scenarios divided by the explicit dollar budget." },
  financial_ledger_effect: "none",
  recommendation: null,
  rules: [],
};

function outcome(label, applicable, extra = {}) {
  return {
    applicable, label, cash_movement_now: "0.00", gross_premium_after: "85.00", open_premium_after: "85.00", realized_option_pnl_after: "0.00", realized_stock_pnl_after: "0.00", fees_after: "0.65", total_realized_pnl_after: "0.00",
    current_lot_raw_basis_after: null, current_lot_premium_adjusted_basis_after: null, gross_assignment_obligation: "2000.00", break_even: "19.16", called_away_stock_pnl: "0.00", days_added: null, net_roll_credit_debit: "0.00", capital_committed: "2000.00",
    return: applicable ? { simple: "0.042175", annualized: "0.513129", formula: "net opening credit ÷ recorded capital committed; annualized as simple return × 365 ÷ calendar days", numerator: "84.35", denominator: "2000.00", interval_days: 30 } : null,
    warnings: [], assumptions: [], deltas: {}, ...extra,
  };
}

export const comparison = {
  schema_version: 2, ticker: "T000", position_id: "rec-0", position_version: "ev-0-1", option_id: "leg-0", as_of_date: "2026-03-02", input_snapshot: { option_id: "leg-0", current_option_closing_debit: 0.3, source: "manual", input_timestamp: null, underlying_price: null },
  context: { expiry: "2026-04-01", dte: 30, break_even_at_expiry: "19.16", return_denominator: "2000.00", return_denominator_definition: "Gross strike assignment obligation for 1 contract(s).", underlying_price: null, manual_option_mark: null, intrinsic_value_per_share: null, time_value_per_share: null, provenance: { network_used: false } },
  rounding: { money: "Half up to 0.01.", prices: "Displayed to 0.01; contract inputs retained at entered precision", returns: "Half up to 0.000001." },
  scenarios: {
    hold: outcome("Hold / no action", true, { assumptions: ["No broker action is recorded."] }),
    close: outcome("Buy to close", true, { cash_movement_now: "-30.00", realized_option_pnl_after: "54.35" }),
    expire: outcome("Expire worthless", true, { warnings: ["This is hypothetical until the recorded expiry 2026-04-01."] }),
    assignment: outcome("Put assignment", true, { cash_movement_now: "-2000.00" }),
    called_away: outcome("Shares called away", false, { warnings: ["Called-away settlement applies only to a fully covered short call."] }),
    roll: outcome("Roll to replacement", false, { warnings: ["Enter the closing debit and every replacement-contract field to calculate a roll."] }),
  },
};

export const defaultPolicy = {
  schema_version: 2, maximum_new_option_dte: 60, minimum_annualized_premium_return: "0.000000", max_assignment_obligation_per_ticker: "1000000000000.00", allow_calls_below_raw_basis: true, allow_calls_below_premium_adjusted_basis: true, minimum_acceptable_called_away_return: "-1.000000", preferred_review_window_days: 21, total_cash_collateral_budget: null,
  rules: [
    { id: "maximum_dte", name: "Maximum DTE", scope: "global", scope_value: null, injection_points: ["pre_decision", "post_record"], predicate: { field: "candidate.dte", operator: "lte", value: "60" }, severity: "warn", rationale: "Keep new option duration within the operator-authored maximum.", enabled: true },
  ],
};

export const review = {
  schema_version: 1, generated_at: "2026-03-02T09:00:00+00:00", review_date: "2026-03-02", previous_review_completed_at: null,
  unresolved_past_expiries: [], expiring_within_7_days: [{ ticker: "T000", account_id: "default", option_id: "leg-0", option_type: "put", strike: 20, contracts: 1, expiry: "2026-03-06", dte: 4 }], expiring_within_21_days: [],
  open_premium_at_risk: "85.00", gross_put_assignment_obligation: "2000.00", planned_decisions_due: [], policy_exceptions_and_overrides: [], override_report: { total: 0, by_rule: {}, records: [], definition: "Explicit warning overrides with immutable rule snapshots and recorded outcomes." },
  records_requiring_review_or_recovery: [], completed_cycles_since_previous_review: [], missing_data_preventing_a_decision: [], research_review: {},
};

export const income = {
  monthly: [
    { month: "2026-01", realized_option_pnl: "120.00", realized_stock_pnl: "0.00", realized_crypto_pnl: "0.00", total_realized_pnl: "120.00", fees: "1.30", premium_collected: "180.00", cumulative_total: "120.00" },
    { month: "2026-02", realized_option_pnl: "80.50", realized_stock_pnl: "-20.00", realized_crypto_pnl: "0.00", total_realized_pnl: "60.50", fees: "2.60", premium_collected: "95.00", cumulative_total: "180.50" },
  ],
  annual: [{ year: "2026", realized_option_pnl: "200.50", realized_stock_pnl: "-20.00", realized_crypto_pnl: "0.00", total_realized_pnl: "180.50", fees: "3.90", premium_collected: "275.00" }],
  lifetime: { realized_option_pnl: "200.50", realized_stock_pnl: "-20.00", realized_crypto_pnl: "0.00", total_realized_pnl: "180.50", fees: "3.90", premium_collected: "275.00" },
  cycle_returns: [],
  ledger_rows: [
    { event_id: "e1", date: "2026-01-05", month: "2026-01", year: "2026", ticker: "ACME", account_id: "default", cycle_id: "c1", event: "expired", realized_option_pnl: "120.00", realized_stock_pnl: "0.00", realized_crypto_pnl: "0.00", total_realized_pnl: "120.00", fees: "1.30", premium_collected: "180.00", provenance: {} },
    { event_id: "e2", date: "2026-02-10", month: "2026-02", year: "2026", ticker: "BETA", account_id: "ira", cycle_id: null, event: "buy_to_close", realized_option_pnl: "80.50", realized_stock_pnl: "-20.00", realized_crypto_pnl: "0.00", total_realized_pnl: "60.50", fees: "2.60", premium_collected: "95.00", provenance: {} },
  ],
  calendar: [],
  available_filters: { tickers: ["ACME", "BETA"], accounts: ["ira"] },
  applied_filters: { ticker: null, account_id: null },
  realized_open_separation: { realized_total: "180.50", open_premium_at_risk: "85.00", definition: "" },
  fee_drag: { fees: "3.90", gross_premium_denominator: "275.00", ratio: "0.014182", definition: "" },
  reconciliation: { monthly_total: "180.50", ledger_row_total: "180.50", difference: "0.00", reconciles: true, definition: "Filtered monthly realized totals minus the sum of filtered canonical ledger-row realized deltas." },
  excluded_count: 0,
  definitions: {},
};

export const restoreResult = {
  restored: true,
  pre_restore_backup: "/home/u/product/backups/pre-restore/quillmarrow-pre-restore-20260302T100000Z.zip",
  restored_at: "2026-03-02T10:00:00Z",
  summary: { before: { wheel_positions: 0, open_options: 0, journal: { open: 0, closed: 0 }, crypto_holdings: 0 }, after: { wheel_positions: 2, open_options: 1, journal: { open: 1, closed: 0 }, crypto_holdings: 0 }, changes: { wheel_positions: 2, open_options: 1, journal: { open: 1, closed: 0 }, crypto_holdings: 0 } },
};

export const fiResult = {
  current_portfolio: 200000, annual_spend: 40000, withdrawal_rate: 0.04, fi_number: 1000000, progress_pct: 20, assumed_real_return: 0.05, assumed_volatility: 0.15, savings_rate_pct: 30, deterministic_years_to_fi: 17.4,
  monte_carlo: { prob_reach_fi_within_horizon: 84.2, median_years_to_fi_when_reached: 17.9, prob_fi_within_10y: 6.1, prob_fi_within_15y: 32.3, prob_fi_within_20y: 62.8, prob_fi_within_25y: 77.0, prob_fi_within_30y: 84.2 },
  caveat: "Monte Carlo uses i.i.d. normal returns — real markets have fat tails and sequence risk; treat optimistic tails skeptically. All figures in today's dollars (real return already nets out inflation).",
};
