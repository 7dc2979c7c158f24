// View logic of the analysis, desk, income and calculator screens, kept free
// of the DOM so it can be tested on its own.

import { amountValue, fractionValue, readAmount } from "./amounts";
import { num } from "./format";
import type { ExposureSlice, FiProjection, IncomeSummary, OperatingPolicy, PolicyRule, PriceCurve, RequestBody } from "./api/types";

/* ------------------------------------------------------------ shock maps */

export interface ParsedMap {
  map: Record<string, string>;
  errors: string[];
}

/**
 * Reads one "name value" entry per line into a map of decimal texts, as the
 * scenario and target routes take them. The name may hold blanks (a sector
 * such as "Consumer Staples"); the value is the last word, written as a
 * fraction (-0.15) or a percentage (-15%). Separators ":" and "=" are allowed.
 * Values are kept as text so that they reach the service exactly as typed.
 */
export function parseEntries(text: string): ParsedMap {
  const map: Record<string, string> = {};
  const errors: string[] = [];
  text.split(/\r?\n/).forEach((raw, i) => {
    const line = raw.trim();
    if (!line) return;
    const m = /^(.*?)[\s:=]+([+-]?[0-9]*[.,]?[0-9]+(?:[eE][+-]?[0-9]+)?)\s*(%?)$/.exec(line);
    if (!m || !m[1].trim()) {
      errors.push(`Line ${i + 1}: write a name, then a number, for example "Technology -0.15".`);
      return;
    }
    const key = m[1].trim().replace(/[:=]$/, "").trim();
    const read = readAmount(m[2]);
    if ("refusal" in read) {
      errors.push(`Line ${i + 1}: ${read.refusal}`);
      return;
    }
    map[key] = m[3] ? percentToFraction(read.text) : read.text.replace(/^\+/, "");
    if (!key) errors.push(`Line ${i + 1}: the name is missing.`);
  });
  return { map, errors };
}

/** "-15" as a percentage → "-0.15", in exact decimal text (no floating point). */
export function percentToFraction(text: string): string {
  let t = text.replace(/^\+/, "");
  const neg = t.startsWith("-");
  if (neg) t = t.slice(1);
  if (/e/i.test(t)) return String(Number(`${neg ? "-" : ""}${t}`) / 100);
  let [int, frac = ""] = t.split(".");
  int = int || "0";
  const padded = int.padStart(3, "0");
  const whole = padded.slice(0, -2).replace(/^0+(?=\d)/, "");
  const out = `${whole}.${padded.slice(-2)}${frac}`.replace(/\.?0+$/, "") || "0";
  return out === "0" ? "0" : `${neg ? "-" : ""}${out.startsWith(".") ? "0" + out : out}`;
}

export function entriesText(map: Record<string, unknown> | null | undefined): string {
  return Object.entries(map ?? {}).map(([k, v]) => `${k} ${String(v)}`).join("\n");
}

/**
 * Sum of weights rounded half up to 6 places, in millionths, so the check is
 * the service's own: a populated map must total exactly 1.
 */
export function weightMillionths(map: Record<string, string>): number | null {
  let total = 0;
  for (const v of Object.values(map)) {
    const m = /^([+-]?)(\d*)(?:\.(\d*))?$/.exec(v.trim());
    if (!m || (!m[2] && !m[3])) return null;
    const frac = (m[3] ?? "").padEnd(7, "0");
    let micro = Number(m[2] || "0") * 1_000_000 + Number(frac.slice(0, 6));
    if (Number(frac[6]) >= 5) micro += 1;
    total += m[1] === "-" ? -micro : micro;
  }
  return total;
}

/* --------------------------------------------------------------- charts */

export interface Bar {
  label: string;
  value: number;
  net: number | null;
}

/** Slice rows of the exposure answer as bars, largest first (as the service orders them). */
export function exposureBars(rows: Array<Partial<ExposureSlice>> | undefined, key: "ticker" | "sector" | "asset_class"): Bar[] {
  return (rows ?? []).map((r) => ({ label: String(r?.[key] ?? "—"), value: num(r?.gross_exposure) ?? 0, net: num(r?.net_exposure) }));
}

export interface CurvePoint {
  shock: number;
  pnl: number;
  value: number | null;
  estimate: boolean;
}

/** The price curve's points as numbers for drawing; unreadable points are left out. */
export function curvePoints(curve: { points?: Array<Partial<PriceCurve["points"][number]>> } | null | undefined): CurvePoint[] {
  const out: CurvePoint[] = [];
  for (const p of curve?.points ?? []) {
    const shock = num(p?.shock);
    const pnl = num(p?.pnl);
    if (shock === null || pnl === null) continue;
    out.push({ shock, pnl, value: num(p?.scenario_value), estimate: !!p?.estimate });
  }
  return out.sort((a, b) => a.shock - b.shock);
}

/** The shock at which the curve's P&L crosses zero, by straight lines between points. */
export function breakEvenShock(points: CurvePoint[]): number | null {
  for (let i = 1; i < points.length; i++) {
    const a = points[i - 1];
    const b = points[i];
    if (a.pnl === 0) return a.shock;
    if ((a.pnl < 0 && b.pnl > 0) || (a.pnl > 0 && b.pnl < 0)) return a.shock + ((0 - a.pnl) * (b.shock - a.shock)) / (b.pnl - a.pnl);
  }
  const last = points[points.length - 1];
  return last && last.pnl === 0 ? last.shock : null;
}

export interface MonthPoint {
  month: string;
  total: number;
  premium: number;
  fees: number;
  cumulative: number;
}

/** Monthly income rows as numbers, oldest first. */
export function incomeMonths(summary: { monthly?: Array<Partial<IncomeSummary["monthly"][number]>> } | null | undefined): MonthPoint[] {
  return (summary?.monthly ?? [])
    .map((r) => ({
      month: String(r?.month ?? ""),
      total: num(r?.total_realized_pnl) ?? 0,
      premium: num(r?.premium_collected) ?? 0,
      fees: num(r?.fees) ?? 0,
      cumulative: num(r?.cumulative_total) ?? 0,
    }))
    .filter((r) => /^\d{4}-\d{2}$/.test(r.month))
    .sort((a, b) => (a.month < b.month ? -1 : a.month > b.month ? 1 : 0));
}

export interface Probability {
  years: number;
  pct: number;
}

/** The projection's chances of reaching FI by each horizon (10, 15, … years), in order. */
export function fiProbabilities(monteCarlo: Partial<FiProjection["monte_carlo"]> | null | undefined): Probability[] {
  const out: Probability[] = [];
  for (const [k, v] of Object.entries(monteCarlo ?? {})) {
    const m = /^prob_fi_within_(\d+)y$/.exec(k);
    const pct = num(v);
    if (m && pct !== null) out.push({ years: Number(m[1]), pct });
  }
  return out.sort((a, b) => a.years - b.years);
}

/* ------------------------------------------------------------- decisions */

/** A plan a decision records, as the decisions route takes it. */
export type Plan = RequestBody<"/api/decisions">["selected_plan"];

export const PLANS: Array<[Plan, string]> = [
  ["hold", "Hold"],
  ["close", "Buy to close"],
  ["expire", "Let it expire"],
  ["assignment", "Take assignment"],
  ["called_away", "Let shares be called away"],
  ["roll", "Roll"],
];

export interface DecisionGroups<D = unknown> {
  due: D[];
  planned: D[];
  stale: D[];
  completed: D[];
}

/** Plans by what they ask of the user: due now, planned later, stale, done. */
export function groupDecisions<D extends { status?: unknown; planned_action_date?: unknown } | null>(decisions: D[], today: string): DecisionGroups<D> {
  const g: DecisionGroups<D> = { due: [], planned: [], stale: [], completed: [] };
  for (const d of decisions ?? []) {
    const status = String(d?.status ?? "");
    if (status === "completed") g.completed.push(d);
    else if (status === "stale") g.stale.push(d);
    else if (String(d?.planned_action_date ?? "") <= today) g.due.push(d);
    else g.planned.push(d);
  }
  return g;
}

/* ---------------------------------------------------------------- policy */

type PolicyNumber = "maximum_new_option_dte" | "minimum_annualized_premium_return" | "max_assignment_obligation_per_ticker" | "minimum_acceptable_called_away_return" | "preferred_review_window_days" | "total_cash_collateral_budget";
type PolicySwitch = "allow_calls_below_raw_basis" | "allow_calls_below_premium_adjusted_basis";

export const POLICY_NUMBERS: Array<[PolicyNumber, string, string]> = [
  ["maximum_new_option_dte", "Longest new option (days to expiry)", "1 to 3,650 days."],
  ["minimum_annualized_premium_return", "Lowest annualized premium return", "0.15 or 15 % for 15 % a year."],
  ["max_assignment_obligation_per_ticker", "Largest put obligation per ticker", "Strike × contracts × 100, in your currency."],
  ["minimum_acceptable_called_away_return", "Lowest return if shares are called away", "0.05 or 5 % for 5 %; -1 (or -100 %) accepts any outcome."],
  ["preferred_review_window_days", "Review window (days)", "How far ahead you like to review expiries; 1 to 365."],
  ["total_cash_collateral_budget", "Whole-book cash or collateral budget", "Leave empty for no budget."],
];

/** The policy's figures that are fractions, typed as 0.15 or 15 %. */
const FRACTIONS = new Set<string>(["minimum_annualized_premium_return", "minimum_acceptable_called_away_return"]);

export const POLICY_SWITCHES: Array<[PolicySwitch, string]> = [
  ["allow_calls_below_raw_basis", "Allow covered calls below the raw share basis"],
  ["allow_calls_below_premium_adjusted_basis", "Allow covered calls below the premium-adjusted basis"],
];

/** The obligation limit the policy stands at when the user sets none. */
export const NO_OBLIGATION_LIMIT = 1_000_000_000_000;

/** Stored decimal text as a person writes it: "0.000000" → "0", "-1.000000" → "-1". */
function shortDecimal(text: string): string {
  return /^-?\d+\.\d+$/.test(text) ? text.replace(/0+$/, "").replace(/\.$/, "") : text;
}

export function policyToForm(policy: Partial<OperatingPolicy["policy"]> | null | undefined): Record<string, string> {
  const f: Record<string, string> = {};
  for (const [k] of POLICY_NUMBERS) f[k] = policy?.[k] === null || policy?.[k] === undefined ? "" : shortDecimal(String(policy[k]));
  // The stand-in for "no limit" is shown as an empty field.
  if (noLimit(policy?.max_assignment_obligation_per_ticker)) f.max_assignment_obligation_per_ticker = "";
  for (const [k] of POLICY_SWITCHES) f[k] = policy?.[k] === false ? "false" : "true";
  return f;
}

/**
 * The request body of a policy save: numbers as numbers (text the service
 * then refuses beside its field when it is not one), the budget null when
 * empty, and the rules list as edited.
 */
export function policyBody(form: Record<string, string>, rules: Array<PolicyRule | Record<string, unknown>> | null): Record<string, unknown> {
  const body: Record<string, unknown> = {};
  for (const [k] of POLICY_NUMBERS) {
    const t = (form[k] ?? "").trim();
    if (k === "total_cash_collateral_budget" && t === "") {
      body[k] = null;
      continue;
    }
    if (k === "max_assignment_obligation_per_ticker" && t === "") {
      body[k] = NO_OBLIGATION_LIMIT;
      continue;
    }
    body[k] = t === "" ? t : FRACTIONS.has(k) ? fractionValue(t) : amountValue(t);
  }
  for (const [k] of POLICY_SWITCHES) body[k] = form[k] !== "false";
  body.rules = rules;
  return body;
}

/** True for the figure the policy uses when the user set no limit. */
export function noLimit(value: unknown): boolean {
  const n = num(value);
  return n !== null && n >= 1e12;
}

const RATIO_FIGURES = new Set(["candidate.annualized_premium_return", "candidate.called_away_return", "annualized_premium_return", "called_away_return", "minimum_annualized_return", "minimum_called_away_return"]);
const MONEY_FIGURES = new Set(["candidate.assignment_obligation", "candidate.resulting_total_committed", "assignment_obligation", "total_cash_collateral_budget"]);

const FIGURE_WORDS: Record<string, string> = {
  "candidate.dte": "the days to expiry",
  "candidate.annualized_premium_return": "the annualized premium return",
  "candidate.assignment_obligation": "the put obligation of the ticker",
  "candidate.covered": "the call is covered by shares",
  "candidate.call_at_or_above_raw_basis": "the strike is at or above the raw basis",
  "candidate.call_at_or_above_adjusted_basis": "the strike is at or above the premium-adjusted basis",
  "candidate.called_away_return": "the return if the shares are called away",
  "candidate.resulting_total_committed": "the cash committed across the book",
};

/**
 * A limit or a found figure as the user reads it: ratios as percentages,
 * money as money, the stand-in for no limit as "no limit".
 */
export function figureText(figure: string, value: unknown, money: (v: unknown) => string = (v) => String(v)): string {
  if (value === null || value === undefined || value === "") return "no limit";
  if (typeof value === "boolean") return value ? "yes" : "no";
  if (RATIO_FIGURES.has(figure)) return pct(value, 2);
  if (MONEY_FIGURES.has(figure)) return noLimit(value) ? "no limit" : money(value);
  return String(value);
}

const FAILS_WHEN: Record<string, string> = { lte: "is above", lt: "is at or above", gte: "is below", gt: "is at or below", eq: "is not", neq: "is" };
const SEVERITY_WORDS: Record<string, string> = { warn: "Warns", block: "Blocks", info: "Notes" };

/** A rule in words: "Warns for puts when the days to expiry is above 60." */
export function ruleSentence(d: { field: string; operator: string; value: string; severity: string; scope: string; scope_value: string }, money?: (v: unknown) => string): string {
  const verb = SEVERITY_WORDS[d.severity] ?? d.severity;
  const scope = d.scope === "instrument" ? (d.scope_value.toUpperCase() === "PUT" ? " for puts" : d.scope_value.toUpperCase() === "CALL" ? " for calls" : "") : d.scope === "ticker" && d.scope_value ? ` for ${d.scope_value}` : "";
  const words = FIGURE_WORDS[d.field];
  const limit = predicateValue(d.value);
  if (words && d.operator === "eq" && limit === true) return `${verb}${scope} unless ${words}.`;
  const subject = words ?? `the figure ${d.field}`;
  if (d.operator === "truthy") return `${verb}${scope} when ${subject} is not set.`;
  if (d.operator === "falsy") return `${verb}${scope} when ${subject} is set.`;
  if (limit === null || (MONEY_FIGURES.has(d.field) && noLimit(limit))) return `No limit is set, so it never ${verb.toLowerCase()}.`;
  return `${verb}${scope} when ${subject} ${FAILS_WHEN[d.operator] ?? d.operator} ${figureText(d.field, limit, money)}.`;
}

export const BUILT_IN_RULES = new Set([
  "maximum_dte",
  "minimum_annualized_return",
  "assignment_obligation",
  "covered_quantity",
  "call_below_raw_basis",
  "call_below_adjusted_basis",
  "minimum_called_away_return",
  "total_cash_collateral_budget",
]);

export interface RuleDraft {
  id: string;
  name: string;
  scope: string;
  scope_value: string;
  injection_points: string[];
  field: string;
  operator: string;
  value: string;
  severity: string;
  rationale: string;
  enabled: boolean;
}

export function ruleToDraft(rule: Partial<PolicyRule> | null | undefined): RuleDraft {
  const v = rule?.predicate?.value;
  return {
    id: String(rule?.id ?? ""),
    name: String(rule?.name ?? ""),
    scope: String(rule?.scope ?? "global"),
    scope_value: rule?.scope_value === null || rule?.scope_value === undefined ? "" : String(rule.scope_value),
    injection_points: Array.isArray(rule?.injection_points) ? rule.injection_points.map(String) : ["pre_decision"],
    field: String(rule?.predicate?.field ?? ""),
    operator: String(rule?.predicate?.operator ?? "lte"),
    value: v === null || v === undefined ? "" : typeof v === "string" ? v : JSON.stringify(v),
    severity: String(rule?.severity ?? "warn"),
    rationale: String(rule?.rationale ?? ""),
    enabled: rule?.enabled !== false,
  };
}

/** A predicate value as typed: true/false and numbers as such, other text as text. */
export function predicateValue(text: string): unknown {
  const t = text.trim();
  if (t === "") return null;
  if (t === "true") return true;
  if (t === "false") return false;
  if (/^[+-]?\d+(\.\d+)?$/.test(t)) return Number(t);
  return t;
}

export function draftToRule(d: RuleDraft): Record<string, unknown> {
  return {
    id: d.id.trim(),
    name: d.name.trim() || d.id.trim(),
    scope: d.scope,
    scope_value: d.scope_value.trim() || null,
    injection_points: d.injection_points,
    predicate: { field: d.field.trim(), operator: d.operator, value: predicateValue(d.value) },
    severity: d.severity,
    rationale: d.rationale.trim(),
    enabled: d.enabled,
  };
}

/* ----------------------------------------------------------- formatting */

/** A 6-place ratio text as a percentage for reading ("0.052000" → "5.2 %"). */
export function pct(value: unknown, digits = 1): string {
  const n = num(value);
  if (n === null) return "—";
  return `${(n * 100).toFixed(digits)} %`;
}

/** Money text to whole cents, exactly ("-12.50" → -1250); null when unreadable. */
export function cents(text: unknown): number | null {
  if (typeof text === "number") return Number.isFinite(text) ? Math.round(text * 100) : null;
  const m = /^\s*([+-]?)(\d+)(?:\.(\d{0,2})\d*)?\s*$/.exec(String(text ?? ""));
  if (!m) return null;
  const v = Number(m[2]) * 100 + Number((m[3] ?? "").padEnd(2, "0"));
  return m[1] === "-" ? -v : v;
}

export interface Breakdown {
  key: string;
  total: number;
  premium: number;
  fees: number;
  rows: number;
}

/**
 * Ledger rows summed per ticker or per account, in cents so the totals agree
 * with the service's to the cent. Rows without the key are grouped under "—".
 */
export function breakdown(rows: Array<Partial<Record<"ticker" | "account_id", string | null>> & Partial<Record<"total_realized_pnl" | "premium_collected" | "fees", string>>> | undefined, key: "ticker" | "account_id"): Breakdown[] {
  const by = new Map<string, Breakdown>();
  for (const r of rows ?? []) {
    const k = r?.[key] === null || r?.[key] === undefined || r?.[key] === "" ? "—" : String(r[key]);
    const b = by.get(k) ?? { key: k, total: 0, premium: 0, fees: 0, rows: 0 };
    b.total += cents(r?.total_realized_pnl) ?? 0;
    b.premium += cents(r?.premium_collected) ?? 0;
    b.fees += cents(r?.fees) ?? 0;
    b.rows += 1;
    by.set(k, b);
  }
  return Array.from(by.values()).sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

/**
 * A completed cycle's length on every screen: the whole days between the
 * calendar dates of its start and completion as written (0 when both fall on
 * one day); null when either is not a date.
 */
export function cycleDays(startedAt: unknown, completedAt: unknown): number | null {
  const d = (v: unknown) => {
    const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(v ?? ""));
    return m ? Date.UTC(+m[1], +m[2] - 1, +m[3]) : null;
  };
  const a = d(startedAt);
  const b = d(completedAt);
  if (a === null || b === null) return null;
  return Math.max(0, Math.round((b - a) / 86400000));
}

export function cycleLength(days: number | null): string {
  if (days === null) return "—";
  return days === 0 ? "same day" : days === 1 ? "1 day" : `${days} days`;
}

/** Shorter cycles get no yearly rate: restated over a year, a few days' result says nothing. */
export const MIN_ANNUALIZED_DAYS = 7;
export const SHORT_CYCLE_NOTE = `No yearly rate is shown for a cycle or an outcome spanning fewer than ${MIN_ANNUALIZED_DAYS} days: so short a result, restated over a year, would be a meaningless figure.`;
