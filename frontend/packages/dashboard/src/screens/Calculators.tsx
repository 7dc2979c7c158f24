// Position size and the financial-independence projection: pure
// calculations by the service that write nothing.

import { useState } from "preact/hooks";
import { ApiError } from "../api";
import { useApp } from "../context";
import { money } from "../format";
import { LineChart } from "../components/charts";
import { asApiError } from "../components/data";
import { ErrorNote, Field, Panel } from "../components/ui";
import { fiProbabilities } from "../views";
import { amountValue, fractionValue } from "../amounts";
import type { FiProjection, PositionSize as PositionSizeAnswer } from "../api/types";

function useAsk<T>() {
  const { client } = useApp();
  const [result, setResult] = useState<T | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [busy, setBusy] = useState(false);
  const ask = async (path: string, body: unknown) => {
    setBusy(true);
    setError(null);
    try {
      setResult(await client.ask<T>(path, body));
    } catch (e) {
      setResult(null);
      setError(asApiError(e));
    } finally {
      setBusy(false);
    }
  };
  return { result, error, busy, ask };
}

/** Numbers from the inputs; an empty optional field is left out so its default applies. */
/** Fields that are fractions, typed as 0.04 or 4 %. */
const FRACTION_FIELDS = new Set(["withdrawal_rate", "real_return", "volatility"]);

function numbers(v: Record<string, string>, optional: string[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, t] of Object.entries(v)) {
    const s = t.trim();
    if (s === "" && optional.includes(k)) continue;
    out[k] = s === "" ? s : FRACTION_FIELDS.has(k) ? fractionValue(s) : amountValue(s);
  }
  return out;
}

function PositionSize() {
  const { currency } = useApp();
  const q = useAsk<PositionSizeAnswer>();
  const [v, setV] = useState({ account: "", entry: "", stop: "", risk_pct: "1", max_position_pct: "20" });
  const set = (k: keyof typeof v) => (x: string) => setV({ ...v, [k]: x });
  const r = q.result;
  return (
    <Panel title="Position size" id="position-size">
      <p class="muted">How many shares keep a loss to your stop within a share of the account, with the position itself capped.</p>
      <form noValidate onSubmit={(e) => { e.preventDefault(); q.ask("/api/calculators/position-size", numbers(v, ["risk_pct", "max_position_pct"])); }} aria-label="Position size">
        <div class="fields">
          <Field label="Account size" name="account" errors={q.error?.fields} value={v.account} onInput={set("account")} inputMode="decimal" required />
          <Field label="Entry price" name="entry" errors={q.error?.fields} value={v.entry} onInput={set("entry")} inputMode="decimal" required />
          <Field label="Stop price" name="stop" errors={q.error?.fields} value={v.stop} onInput={set("stop")} inputMode="decimal" required />
          <Field label="Risk per trade (% of account)" name="risk_pct" errors={q.error?.fields} value={v.risk_pct} onInput={set("risk_pct")} inputMode="decimal" hint="Up to 10." />
          <Field label="Largest position (% of account)" name="max_position_pct" errors={q.error?.fields} value={v.max_position_pct} onInput={set("max_position_pct")} inputMode="decimal" />
        </div>
        <ErrorNote error={q.error} placed={Object.keys(v)} />
        <div class="row-actions"><button class="btn primary" type="submit" disabled={q.busy}>Calculate</button></div>
      </form>
      {r && r.shares !== undefined ? (
        <div class="result" data-position-size>
          <p class="lead"><strong data-shares>{r.shares}</strong> shares, worth {money(r.position_value, currency)} ({r.position_pct_of_account} % of the account).</p>
          <p>At the stop you would lose {money(r.dollars_at_risk, currency)}, {r.risk_pct_of_account} % of the account. {r.binding_constraint === "position_cap" ? "The position cap sets the size, not the risk budget." : "The risk budget sets the size."}</p>
        </div>
      ) : null}
    </Panel>
  );
}

export function FiChart({ result }: { result: FiProjection | null }) {
  const probs = fiProbabilities(result?.monte_carlo);
  if (!probs.length) return null;
  return (
    <LineChart
      testId="fi-probabilities"
      xs={probs.map((p) => p.years)}
      xName="Within"
      xTicks={probs.map((p) => p.years)}
      xRange={[probs[0].years - 3, probs[probs.length - 1].years + 3]}
      series={[{ label: "Chance of reaching FI by then", values: probs.map((p) => p.pct), color: "--accent", bars: true }]}
      xLabel={(v) => `${v} y`}
      yLabel={(v) => `${v.toFixed(0)} %`}
      height={220}
      summary={`Chance of reaching financial independence: ${probs.map((p) => `${p.pct}% within ${p.years} years`).join(", ")}.`}
    />
  );
}

function FiProjection() {
  const { currency } = useApp();
  const q = useAsk<FiProjection>();
  const [v, setV] = useState({ portfolio: "", monthly_save: "", annual_spend: "", annual_income: "", withdrawal_rate: "0.04", real_return: "0.05", volatility: "0.15", horizon: "30" });
  const set = (k: keyof typeof v) => (x: string) => setV({ ...v, [k]: x });
  const r = q.result;
  const mc: Partial<FiProjection["monte_carlo"]> = r?.monte_carlo ?? {};
  return (
    <Panel title="Financial independence" id="fi">
      <p class="muted">How far your portfolio is from the amount whose withdrawals cover your spending, in today's money.</p>
      <form noValidate onSubmit={(e) => { e.preventDefault(); q.ask("/api/calculators/fi", numbers(v, ["annual_income", "withdrawal_rate", "real_return", "volatility", "horizon"])); }} aria-label="Financial independence">
        <div class="fields four">
          <Field label="Portfolio today" name="portfolio" errors={q.error?.fields} value={v.portfolio} onInput={set("portfolio")} inputMode="decimal" required />
          <Field label="Saved each month" name="monthly_save" errors={q.error?.fields} value={v.monthly_save} onInput={set("monthly_save")} inputMode="decimal" required />
          <Field label="Spending a year" name="annual_spend" errors={q.error?.fields} value={v.annual_spend} onInput={set("annual_spend")} inputMode="decimal" required />
          <Field label="Income a year (optional)" name="annual_income" errors={q.error?.fields} value={v.annual_income} onInput={set("annual_income")} inputMode="decimal" />
          <Field label="Withdrawal rate" name="withdrawal_rate" errors={q.error?.fields} value={v.withdrawal_rate} onInput={set("withdrawal_rate")} inputMode="decimal" hint="0.04 or 4 % for 4 %." />
          <Field label="Real return" name="real_return" errors={q.error?.fields} value={v.real_return} onInput={set("real_return")} inputMode="decimal" hint="After inflation: 0.05 or 5 %." />
          <Field label="Volatility" name="volatility" errors={q.error?.fields} value={v.volatility} onInput={set("volatility")} inputMode="decimal" hint="A year's swing: 0.15 or 15 %." />
          <Field label="Years to simulate" name="horizon" errors={q.error?.fields} value={v.horizon} onInput={set("horizon")} inputMode="numeric" />
        </div>
        <ErrorNote error={q.error} placed={Object.keys(v)} />
        <div class="row-actions"><button class="btn primary" type="submit" disabled={q.busy}>Project</button></div>
      </form>
      {r && r.fi_number !== undefined ? (
        <div class="result" data-fi>
          <p class="lead">Your FI number is <strong>{money(r.fi_number, currency)}</strong>; you are {r.progress_pct} % of the way.</p>
          <p>At a steady {(Number(r.assumed_real_return) * 100).toFixed(1)} % real return: {typeof r.deterministic_years_to_fi === "number" ? `${r.deterministic_years_to_fi} years` : String(r.deterministic_years_to_fi)}.{r.savings_rate_pct !== undefined ? ` Savings rate ${r.savings_rate_pct} %.` : ""}</p>
          {r.savings_note ? <p class="note review">{r.savings_note}</p> : null}
          <p>In {r.monte_carlo ? "the simulation" : "simulation"}: {mc.prob_reach_fi_within_horizon} % reach FI within the horizon{mc.median_years_to_fi_when_reached !== null && mc.median_years_to_fi_when_reached !== undefined ? `, typically after ${mc.median_years_to_fi_when_reached} years` : ""}.</p>
          <FiChart result={r} />
          <p class="muted small">{r.caveat}</p>
        </div>
      ) : null}
    </Panel>
  );
}

export function Calculators() {
  return (
    <div class="page calculators">
      <h1>Calculators</h1>
      <p class="muted">Nothing here is recorded.</p>
      <div class="grid-2">
        <PositionSize />
        <FiProjection />
      </div>
    </div>
  );
}
