// Portfolio analysis: exposure, what-if, shock scenarios with the price
// curve, the scenario library, classifications and targets, the monitor.
// Every figure here is computed by the service from local records; nothing
// on this screen changes a financial record.

import { useState } from "preact/hooks";
import { ApiError } from "../api";
import { useApp } from "../context";
import { money, plain, signClass } from "../format";
import { BarChart, LineChart } from "../components/charts";
import { asApiError, LoadState, Tabs, useLoad } from "../components/data";
import { MonitorView } from "../components/monitor";
import { Badge, Check, Done, Empty, ErrorNote, Field, Panel, SelectField, TextArea, useWrite } from "../components/ui";
import { breakEvenShock, curvePoints, entriesText, exposureBars, parseEntries, pct, weightMillionths } from "../views";
import { amountText } from "../amounts";
import type { BookPosition, Classifications, Draft, Exposure as ExposureShape, ExposureRead, ExposureRow, ExposureSlice, MarketContext, MonitorRead, PortfolioScenario, PortfolioScenarios, PortfolioScenarioSaved, PortfolioTargets, PriceCurve, RequestBody, Revaluation, ScenarioRun, ShockRead, WhatIfRead, WheelPositionRow } from "../api/types";

const enc = encodeURIComponent;

const TABS: Array<[string, string]> = [
  ["", "Exposure"],
  ["what-if", "What-if"],
  ["shock", "Shock scenario"],
  ["scenarios", "Scenario library"],
  ["targets", "Classifications and targets"],
  ["monitor", "Monitor"],
];

export function Analysis({ parts }: { parts: string[] }) {
  const tab = parts[0] ?? "";
  return (
    <div class="page analysis">
      <div class="page-head">
        <div>
          <h1>Portfolio analysis</h1>
          <p class="muted">What your book is exposed to, and what a move would do to it. Analysis never changes a record.</p>
        </div>
      </div>
      <Tabs base="#/analysis" current={tab} tabs={TABS} />
      {tab === "" ? <Exposure /> : null}
      {tab === "what-if" ? <WhatIf /> : null}
      {tab === "shock" ? <Shock /> : null}
      {tab === "scenarios" ? <Library /> : null}
      {tab === "targets" ? <Targets /> : null}
      {tab === "monitor" ? <MonitorTab /> : null}
    </div>
  );
}

/* --------------------------------------------------------------- exposure */

type SummaryKey = "gross_exposure" | "net_exposure" | "assignment_obligation" | "covered_share_exposure";
const SUMMARY: Array<[SummaryKey, string]> = [
  ["gross_exposure", "Gross exposure"],
  ["net_exposure", "Net exposure"],
  ["assignment_obligation", "Put assignment obligation"],
  ["covered_share_exposure", "Shares covered by calls"],
];

function SliceTable({ rows, keyName, caption }: { rows: ExposureSlice[]; keyName: "ticker" | "sector" | "asset_class"; caption: string }) {
  const { currency } = useApp();
  return (
    <div class="table-wrap" tabIndex={0} role="region" aria-label={`${caption}, scrolls sideways when narrow`}>
      <table class="data">
        <caption class="sr-only">{caption}</caption>
        <thead><tr><th scope="col">{caption}</th><th scope="col" class="num">Gross</th><th scope="col" class="num">Net</th></tr></thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r[keyName]}><th scope="row">{r[keyName]}</th><td class="num">{money(r.gross_exposure, currency)}</td><td class={`num ${signClass(r.net_exposure)}`}>{money(r.net_exposure, currency)}</td></tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function Slice({ title, id, rows, keyName }: { title: string; id: string; rows: ExposureSlice[]; keyName: "ticker" | "sector" | "asset_class" }) {
  const { currency } = useApp();
  const bars = exposureBars(rows, keyName).map((b) => ({ label: b.label, value: b.value, mark: b.net }));
  return (
    <Panel title={title} id={id}>
      {rows.length ? (
        <div class="chart-and-table">
          <BarChart bars={bars} title={title} format={(v) => money(v, currency)} markLabel="Net" />
          <SliceTable rows={rows} keyName={keyName} caption={keyName === "ticker" ? "Underlying" : keyName === "sector" ? "Sector" : "Asset class"} />
        </div>
      ) : <Empty>Nothing is valued yet: enter a mark for a position to see its exposure.</Empty>}
    </Panel>
  );
}

/**
 * The open puts the book leaves out of its obligation because they have no
 * price: found by their leg ids among the control room's open legs.
 */
export function unpricedPuts(rows: ExposureRow[], positions: Array<WheelPositionRow | null>): Array<{ ticker: string; obligation: number }> {
  const puts = new Map<string, WheelPositionRow["open_options"][number] & { ticker: string }>();
  for (const p of positions ?? []) for (const l of p?.open_options ?? []) if (l?.type === "put") puts.set(String(l.id), { ...l, ticker: p!.ticker });
  const out: Array<{ ticker: string; obligation: number }> = [];
  for (const r of rows) {
    const leg = r.row_type === "position" && r.value === null ? puts.get(String(r.position_id)) : undefined;
    if (leg) out.push({ ticker: String(leg.ticker), obligation: (Number(leg.strike) || 0) * (Number(leg.contracts) || 0) * (Number(leg.multiplier) || 100) });
  }
  return out;
}

export function ExposureView({ exposure }: { exposure: ExposureShape | null | undefined }) {
  const { currency, snapshot } = useApp();
  const s: Partial<ExposureShape["summary"]> = exposure?.summary ?? {};
  const rows: ExposureRow[] = exposure?.rows ?? [];
  const defs: Partial<ExposureShape["definitions"]> & Partial<Record<SummaryKey, string>> = exposure?.definitions ?? {};
  const unvalued = rows.filter((r) => r.row_type === "position" && r.value === null);
  const leftOutPuts = unpricedPuts(rows, snapshot?.wheel_positions ?? []);
  return (
    <>
      <div class="metrics auto">
        {SUMMARY.map(([k, label]) => (
          <div class="metric" key={k} data-metric={k}>
            <p class="metric-label">{label}</p>
            <p class={`figure ${k === "net_exposure" ? signClass(s[k]) : ""}`}>{money(s[k], currency)}</p>
            {defs[k] ? <p class="muted small">{defs[k]}</p> : null}
            {k === "assignment_obligation" && leftOutPuts.length ? (
              <p class="note review small" data-obligation-left-out={leftOutPuts.length}>
                Leaves out {leftOutPuts.length === 1 ? "1 open put" : `${leftOutPuts.length} open puts`} without a price ({leftOutPuts.map((p) => p.ticker).join(", ")}, {money(leftOutPuts.reduce((a, p) => a + p.obligation, 0), currency)} if assigned): add a mark on {leftOutPuts.length === 1 ? "its" : "each"} position page to count {leftOutPuts.length === 1 ? "it" : "them"} here. The weekly review counts every open put.
              </p>
            ) : null}
          </div>
        ))}
        <div class="metric" data-metric="valued">
          <p class="metric-label">Positions valued</p>
          <p class="figure">{s.valued_positions ?? 0} <span class="muted small">of {(s.valued_positions ?? 0) + (s.unvalued_positions ?? 0)}</span></p>
        </div>
      </div>
      {unvalued.length ? (
        <p class="note review" role="status">{unvalued.length === 1 ? "One position has" : `${unvalued.length} positions have`} no price or mark, so {unvalued.length === 1 ? "it is" : "they are"} left out of every figure: {unvalued.map((r) => `${r.ticker} (${(r.missing_inputs ?? []).join(", ").replace(/_/g, " ")})`).join(", ")}.</p>
      ) : null}
      <div class="grid-2">
        <Slice title="By underlying" id="by-underlying" rows={exposure?.by_underlying ?? []} keyName="ticker" />
        <Slice title="By sector" id="by-sector" rows={exposure?.by_sector ?? []} keyName="sector" />
      </div>
      <div class="grid-2">
        <Slice title="By asset class" id="by-asset-class" rows={exposure?.by_asset_class ?? []} keyName="asset_class" />
        <Panel title="Concentration" id="concentration">
          {(exposure?.concentration ?? []).length ? (
            <div class="table-wrap" tabIndex={0} role="region" aria-label="Share of gross exposure per underlying, scrolls sideways when narrow">
              <table class="data">
                <caption class="sr-only">Share of gross exposure per underlying</caption>
                <thead><tr><th scope="col">Underlying</th><th scope="col" class="num">Gross</th><th scope="col">Share of gross</th></tr></thead>
                <tbody>
                  {exposure!.concentration.map((c) => (
                    <tr key={c.ticker} data-concentration={c.ticker}>
                      <th scope="row">{c.ticker}</th>
                      <td class="num">{money(c.gross_exposure, currency)}</td>
                      <td><span class="meter" aria-hidden="true"><span style={{ width: `${Math.min(100, (Number(c.gross_weight) || 0) * 100)}%` }} /></span> {pct(c.gross_weight)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          ) : <Empty>No concentration to show yet.</Empty>}
        </Panel>
      </div>
      <Panel title="Every position" id="rows">
        {rows.length ? (
          <div class="table-wrap" tabIndex={0} role="region" aria-label="Each position's value, source and missing inputs, scrolls sideways when narrow">
            <table class="data">
              <caption class="sr-only">Each position's value, source and missing inputs</caption>
              <thead><tr><th scope="col">Ticker</th><th scope="col">Row</th><th scope="col">Sector</th><th scope="col">Asset class</th><th scope="col" class="num">Value</th><th scope="col">Source</th><th scope="col">Missing</th></tr></thead>
              <tbody>
                {rows.map((r, i) => (
                  <tr key={`${r.position_id}-${r.row_type}-${i}`} class={r.row_type !== "position" ? "context-row" : ""}>
                    <th scope="row">{r.ticker}</th>
                    <td>{r.row_type === "position" ? `${r.kind}${r.estimate ? " (estimate)" : ""}` : r.row_type === "assignment_obligation" ? "put obligation (not in gross)" : `covered shares ${plain(r.covered_quantity, 0)} (not in gross)`}</td>
                    <td>{r.sector ?? ""}</td>
                    <td>{r.asset_class ?? ""}</td>
                    <td class={`num ${signClass(r.value)}`}>{r.value === null ? "—" : money(r.value, currency)}</td>
                    <td class="small">{r.source ?? ""}{r.timestamp ? <span class="muted"> · {String(r.timestamp).slice(0, 10)}</span> : null}</td>
                    <td class="small">{(r.missing_inputs ?? []).join(", ").replace(/_/g, " ") || ""}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        ) : <Empty>No positions in the book.</Empty>}
        {defs.gross_exposure ? <p class="muted small">{defs.gross_exposure}</p> : null}
        {defs.by_asset_class ? <p class="muted small">{defs.by_asset_class}</p> : null}
      </Panel>
    </>
  );
}

function Quotes({ onRefreshed }: { onRefreshed: () => void }) {
  const { settings } = useApp();
  const on = !!settings?.features?.market_data;
  const load = useLoad<MarketContext>(on ? "/api/market-data/context" : null);
  const w = useWrite();
  if (!on) return null;
  const tickers = Object.entries(load.data?.tickers ?? {});
  return (
    <Panel title="Quotes" id="quotes" actions={<button class="btn small" disabled={w.busy || load.data?.enabled === false} onClick={async () => { const a = await w.run<MarketContext>("POST", "/api/market-data/refresh", { tickers: null }, {}, "Quotes refreshed."); if (a) { load.set(a); onRefreshed(); } }}>{w.busy ? "Fetching…" : "Refresh quotes"}</button>}>
      <LoadState load={load} what="Quotes">
        {() => load.data!.enabled === false ? <p class="muted">Market data is switched on, but quotes are not allowed yet: allow them in Settings.</p> : tickers.length ? (
          <table class="data">
            <caption class="sr-only">Cached spot quotes</caption>
            <thead><tr><th scope="col">Ticker</th><th scope="col" class="num">Spot</th><th scope="col">Freshness</th><th scope="col">Source</th></tr></thead>
            <tbody>{tickers.map(([t, e]) => <tr key={t}><th scope="row">{t}</th><td class="num">{e?.spot?.value === null || e?.spot?.value === undefined ? "—" : plain(e.spot.value, 4)}</td><td><Badge tone={e?.spot?.staleness_status === "fresh" ? "ok" : "review"}>{String(e?.spot?.staleness_status ?? "unknown")}</Badge>{e?.spot?.failure_state && e.spot.failure_state !== "none" ? <span class="small"> {String(e.spot.failure_state).replace(/_/g, " ")}</span> : null}</td><td class="small">{e?.spot?.provider ?? ""}{e?.spot?.retrieval_timestamp ? ` · ${String(e.spot.retrieval_timestamp).slice(0, 16).replace("T", " ")}` : ""}</td></tr>)}</tbody>
          </table>
        ) : <Empty>No open option to quote.</Empty>}
      </LoadState>
      <ErrorNote error={w.error} />
    </Panel>
  );
}

function Exposure() {
  const load = useLoad<ExposureRead>("/api/portfolio/exposure");
  return (
    <>
      <LoadState load={load} what="Exposure">
        {() => <><p class="muted small">Book as of {load.data!.exposure?.as_of_date ?? load.data!.book?.as_of_date}. Options are valued only from marks you entered.</p><ExposureView exposure={load.data!.exposure} /></>}
      </LoadState>
      <Quotes onRefreshed={load.reload} />
    </>
  );
}

/* ---------------------------------------------------------------- what-if */

interface Change {
  op: string;
  quantity: string;
}

const DELTAS = SUMMARY;

function WhatIf() {
  const { client, currency } = useApp();
  const load = useLoad<ExposureRead>("/api/portfolio/exposure");
  const [changes, setChanges] = useState<Record<string, Change>>({});
  const [add, setAdd] = useState({ ticker: "", quantity: "", unit_price: "", sector: "" });
  const [result, setResult] = useState<WhatIfRead["comparison"] | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [busy, setBusy] = useState(false);
  const positions: BookPosition[] = load.data?.book?.positions ?? [];
  const setChange = (id: string, patch: Partial<Change>) => setChanges((c) => ({ ...c, [id]: { ...(c[id] ?? { op: "", quantity: "" }), ...patch } }));
  const compare = async (e: Event) => {
    e.preventDefault();
    const mutations: Array<Record<string, unknown>> = [];
    for (const [id, c] of Object.entries(changes)) {
      if (!c.op) continue;
      mutations.push(c.op === "close" ? { operation: "close", position_id: id } : { operation: c.op, position_id: id, quantity: c.quantity.trim() });
    }
    if (add.ticker.trim()) {
      const t = add.ticker.trim().toUpperCase();
      mutations.push({ operation: "add", position: { id: `what-if:${t}:${mutations.length}`, kind: "shares", ticker: t, quantity: amountText(add.quantity), unit_price: add.unit_price.trim() ? amountText(add.unit_price) : null, sector: add.sector.trim() || "Unclassified", asset_class: "equity" } });
    }
    setBusy(true);
    setError(null);
    try {
      const a = await client.ask<WhatIfRead>("/api/portfolio/exposure/what-if", { mutations } satisfies Draft<RequestBody<"/api/portfolio/exposure/what-if">>);
      setResult(a.comparison);
    } catch (err) {
      setResult(null);
      setError(asApiError(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <LoadState load={load} what="Exposure">
      {() => (
        <>
          <Panel title="Try a change" id="what-if-form">
            <p class="muted">Close, reduce or increase a position, or add one, and see how the exposure would change. Nothing is recorded.</p>
            <form noValidate onSubmit={compare} aria-label="What-if changes">
              {positions.length ? (
                <div class="table-wrap" tabIndex={0} role="region" aria-label="Positions of the book, scrolls sideways when narrow">
                  <table class="data">
                    <caption class="sr-only">Positions of the book</caption>
                    <thead><tr><th scope="col">Position</th><th scope="col">Change</th><th scope="col">Amount</th></tr></thead>
                    <tbody>
                      {positions.map((p) => {
                        const c = changes[p.id] ?? { op: "", quantity: "" };
                        const label = p.kind === "option" ? `${p.ticker} ${p.option_type} ${p.strike} · ${p.contracts} contract(s)` : `${p.ticker} ${p.kind} · ${plain(p.quantity, 8)}`;
                        return (
                          <tr key={p.id}>
                            <th scope="row">{label}</th>
                            <td>
                              <select aria-label={`Change to ${label}`} value={c.op} onChange={(e) => setChange(p.id, { op: (e.currentTarget as HTMLSelectElement).value })}>
                                <option value="">Keep</option>
                                <option value="close">Close</option>
                                <option value="reduce">Reduce by</option>
                                <option value="increase">Increase by</option>
                              </select>
                            </td>
                            <td>{c.op === "reduce" || c.op === "increase" ? <input aria-label={`Amount for ${label}`} inputMode="decimal" value={c.quantity} onInput={(e) => setChange(p.id, { quantity: (e.currentTarget as HTMLInputElement).value })} /> : null}</td>
                          </tr>
                        );
                      })}
                    </tbody>
                  </table>
                </div>
              ) : <Empty>The book holds no positions yet; you can still add one below.</Empty>}
              <h3>Add shares</h3>
              <div class="fields four">
                <Field label="Ticker" name="add_ticker" value={add.ticker} onInput={(v) => setAdd({ ...add, ticker: v })} />
                <Field label="Shares" name="add_quantity" value={add.quantity} onInput={(v) => setAdd({ ...add, quantity: v })} inputMode="decimal" />
                <Field label="Price per share" name="add_price" value={add.unit_price} onInput={(v) => setAdd({ ...add, unit_price: v })} inputMode="decimal" />
                <Field label="Sector" name="add_sector" value={add.sector} onInput={(v) => setAdd({ ...add, sector: v })} />
              </div>
              <ErrorNote error={error} />
              <div class="row-actions"><button class="btn primary" type="submit" disabled={busy}>{busy ? "Comparing…" : "Compare"}</button></div>
            </form>
          </Panel>
          {result ? (
            <Panel title="Before and after" id="what-if-result">
              <table class="data" data-what-if>
                <caption class="sr-only">Exposure now, with the changes, and the difference</caption>
                <thead><tr><th scope="col">Figure</th><th scope="col" class="num">Now</th><th scope="col" class="num">With the changes</th><th scope="col" class="num">Difference</th></tr></thead>
                <tbody>
                  {DELTAS.map(([k, label]) => (
                    <tr key={k} data-delta={k}>
                      <th scope="row">{label}</th>
                      <td class="num">{money(result.actual?.summary?.[k], currency)}</td>
                      <td class="num">{money(result.hypothetical?.summary?.[k], currency)}</td>
                      <td class={`num ${signClass(result.deltas?.[k])}`}>{money(result.deltas?.[k], currency)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              <p class="muted small">Hypothetical only: {result.persisted === false ? "nothing was saved." : ""}</p>
            </Panel>
          ) : null}
        </>
      )}
    </LoadState>
  );
}

/* ----------------------------------------------------------------- shocks */

function RevaluationTable({ revaluation }: { revaluation: Revaluation }) {
  const { currency } = useApp();
  const rows = revaluation?.positions ?? [];
  return (
    <>
      <dl class="inline-dl" data-revaluation>
        <div><dt>Value now</dt><dd>{money(revaluation?.baseline_value, currency)}</dd></div>
        <div><dt>Under the scenario</dt><dd>{money(revaluation?.scenario_value, currency)}</dd></div>
        <div><dt>P&L</dt><dd class={signClass(revaluation?.pnl)} data-pnl>{money(revaluation?.pnl, currency)}</dd></div>
        <div><dt>Valued on</dt><dd>{revaluation?.scenario_as_of_date}</dd></div>
      </dl>
      {rows.length ? (
        <>
          <BarChart bars={rows.map((r) => ({ label: `${r.ticker} ${r.kind}`, value: Number(r.pnl) || 0 }))} title="P&L per position" format={(v) => money(v, currency)} />
          <div class="table-wrap" tabIndex={0} role="region" aria-label="Each position revalued, scrolls sideways when narrow">
            <table class="data">
              <caption class="sr-only">Each position revalued</caption>
              <thead><tr><th scope="col">Position</th><th scope="col" class="num">Now</th><th scope="col" class="num">Scenario</th><th scope="col" class="num">P&L</th><th scope="col" class="num">Shock</th><th scope="col">Method</th></tr></thead>
              <tbody>
                {rows.map((r) => (
                  <tr key={r.position_id}>
                    <th scope="row">{r.ticker} <span class="muted small">{r.kind}</span></th>
                    <td class="num">{money(r.baseline_value, currency)}</td>
                    <td class="num">{money(r.scenario_value, currency)}</td>
                    <td class={`num ${signClass(r.pnl)}`}>{money(r.pnl, currency)}</td>
                    <td class="num">{pct(r.applied_price_shock)}</td>
                    <td class="small">{String(r.valuation_method ?? "").replace(/_/g, " ")}{r.estimate ? " (estimate)" : ""}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </>
      ) : null}
      {revaluation?.disclosure ? <p class="muted small">{revaluation.disclosure}</p> : null}
    </>
  );
}

export function CurveChart({ curve }: { curve: PriceCurve }) {
  const { currency } = useApp();
  const points = curvePoints(curve);
  if (!points.length) return <Empty>No curve points.</Empty>;
  const be = breakEvenShock(points);
  const first = points[0];
  const last = points[points.length - 1];
  return (
    <div data-curve={curve?.ticker}>
      <p class="muted small" data-curve-drawn="pnl">The line is the profit or loss of the book against today as {curve.ticker} moves, so it can fall below zero. It is not an option's value: that is never below zero, and a short option counts in the book as minus what it would cost to buy back.</p>
      <LineChart
        testId="price-curve"
        xs={points.map((p) => p.shock * 100)}
        xName="Move"
        series={[{ label: `Book P&L as ${curve.ticker} moves`, values: points.map((p) => p.pnl), color: "--accent", fill: true }]}
        xLabel={(v) => `${v > 0 ? "+" : ""}${v.toFixed(0)} %`}
        yLabel={(v) => money(v)}
        zeroLine
        summary={`Book P&L as ${curve.ticker} moves from ${(first.shock * 100).toFixed(0)} % to ${(last.shock * 100).toFixed(0)} %: ${money(first.pnl, currency)} to ${money(last.pnl, currency)}${be !== null ? `; it crosses zero near a ${(be * 100).toFixed(1)} % move` : ""}.`}
      />
      <details>
        <summary>The curve's points</summary>
        <table class="data">
          <caption class="sr-only">Price curve points</caption>
          <thead><tr><th scope="col" class="num">Move</th><th scope="col" class="num">Book value (short options count negative)</th><th scope="col" class="num">P&L against today</th></tr></thead>
          <tbody>{points.map((p) => <tr key={p.shock}><td class="num">{pct(p.shock)}</td><td class="num">{money(p.value, currency)}</td><td class={`num ${signClass(p.pnl)}`}>{money(p.pnl, currency)}{p.estimate ? " *" : ""}</td></tr>)}</tbody>
        </table>
        <p class="muted small">* option values re-estimated from your implied-volatility marks.</p>
      </details>
    </div>
  );
}

function Shock() {
  const { client, today } = useApp();
  const load = useLoad<ExposureRead>("/api/portfolio/exposure");
  const [v, setV] = useState({ ticker_shocks: "", sector_shocks: "", volatility_shifts: "", as_of_date: today, curve_ticker: "", curve_start: "-0.30", curve_end: "0.30", curve_steps: "13" });
  const [result, setResult] = useState<ShockRead | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [parseErrors, setParseErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const tickers = Array.from(new Set<string>((load.data?.book?.positions ?? []).map((p) => String(p.ticker)))).sort();
  const set = (k: keyof typeof v) => (val: string) => setV({ ...v, [k]: val });
  const run = async (e: Event) => {
    e.preventDefault();
    const pe: Record<string, string> = {};
    const maps: Record<string, Record<string, string>> = {};
    for (const k of ["ticker_shocks", "sector_shocks", "volatility_shifts"] as const) {
      const p = parseEntries(v[k]);
      if (p.errors.length) pe[k] = p.errors[0];
      maps[k] = k === "sector_shocks" ? p.map : Object.fromEntries(Object.entries(p.map).map(([t, x]) => [t.toUpperCase(), x]));
    }
    setParseErrors(pe);
    if (Object.keys(pe).length) return;
    setBusy(true);
    setError(null);
    try {
      const body: Record<string, unknown> = { ...maps, as_of_date: v.as_of_date, curve_ticker: v.curve_ticker || null, curve_start: amountText(v.curve_start), curve_end: amountText(v.curve_end), curve_steps: Number(v.curve_steps) || v.curve_steps };
      const a = await client.ask<ShockRead>("/api/portfolio/exposure/scenario", body);
      setResult(a);
    } catch (err) {
      setResult(null);
      setError(asApiError(err));
    } finally {
      setBusy(false);
    }
  };
  const fe = { ...(error?.fields ?? {}), ...parseErrors };
  const placed = ["ticker_shocks", "sector_shocks", "volatility_shifts", "as_of_date", "curve_ticker", "curve_start", "curve_end", "curve_steps", "steps", "range"];
  if (fe.steps && !fe.curve_steps) fe.curve_steps = fe.steps;
  if (fe.range && !fe.curve_start) fe.curve_start = fe.range;
  for (const [k, m] of Object.entries(error?.fields ?? {})) {
    const base = k.split(".")[0];
    if (base !== k && !fe[base]) fe[base] = m;
    if (base !== k) placed.push(k);
  }
  return (
    <>
      <Panel title="Shock the book" id="shock-form">
        <p class="muted">Move prices directly, per ticker or per sector, and optionally shift implied volatility. One entry per line, as a fraction or a percentage: <span class="mono">AAPL -0.10</span> or <span class="mono">Technology -15%</span>.</p>
        <form noValidate onSubmit={run} aria-label="Shock scenario">
          <div class="fields three">
            <TextArea label="Ticker shocks" name="ticker_shocks" errors={fe} value={v.ticker_shocks} onInput={set("ticker_shocks")} />
            <TextArea label="Sector shocks" name="sector_shocks" errors={fe} value={v.sector_shocks} onInput={set("sector_shocks")} hint="Apply to positions whose ticker has no shock of its own." />
            <TextArea label="Volatility shifts" name="volatility_shifts" errors={fe} value={v.volatility_shifts} onInput={set("volatility_shifts")} hint="Added to your implied-volatility marks: AAPL 0.05." />
          </div>
          <div class="fields four">
            <Field label="Value on" name="as_of_date" type="date" errors={fe} value={v.as_of_date} onInput={set("as_of_date")} required />
            <SelectField label="Draw the price curve of" name="curve_ticker" errors={fe} value={v.curve_ticker} onChange={set("curve_ticker")} options={[["", "No curve"], ...tickers.map((t) => [t, t] as [string, string])]} />
            <Field label="Curve from" name="curve_start" errors={fe} value={v.curve_start} onInput={set("curve_start")} inputMode="decimal" hint="-0.30 is a 30 % fall." />
            <Field label="Curve to" name="curve_end" errors={fe} value={v.curve_end} onInput={set("curve_end")} inputMode="decimal" />
            <Field label="Curve points" name="curve_steps" errors={fe} value={v.curve_steps} onInput={set("curve_steps")} inputMode="numeric" hint="2 to 101." />
          </div>
          <ErrorNote error={error} placed={placed} />
          <div class="row-actions"><button class="btn primary" type="submit" disabled={busy}>{busy ? "Revaluing…" : "Revalue"}</button></div>
        </form>
      </Panel>
      {result?.curve ? <Panel title={`Price curve of ${result.curve.ticker}`} id="curve"><CurveChart curve={result.curve} /></Panel> : null}
      {result?.revaluation ? <Panel title="Revaluation" id="revaluation"><RevaluationTable revaluation={result.revaluation} /></Panel> : null}
    </>
  );
}

/* --------------------------------------------------------------- library */

function shockSummary(s: PortfolioScenario): string {
  const parts = [...Object.entries(s?.ticker_shocks ?? {}), ...Object.entries(s?.sector_shocks ?? {})].map(([k, x]) => `${k} ${pct(x)}`);
  return parts.join(", ") || "no shocks";
}

function ScenarioForm({ scenario, onSaved, onCancel, onStale }: { scenario?: PortfolioScenario; onSaved: (s: PortfolioScenario) => void; onCancel?: () => void; onStale?: () => void }) {
  const w = useWrite();
  const [v, setV] = useState({ name: scenario?.name ?? "", ticker_shocks: entriesText(scenario?.ticker_shocks), sector_shocks: entriesText(scenario?.sector_shocks), forward_date: scenario?.forward_date ?? "" });
  const [pe, setPe] = useState<Record<string, string>>({});
  const set = (k: keyof typeof v) => (val: string) => setV({ ...v, [k]: val });
  const submit = async (e: Event) => {
    e.preventDefault();
    const t = parseEntries(v.ticker_shocks);
    const s = parseEntries(v.sector_shocks);
    const errs: Record<string, string> = {};
    if (t.errors.length) errs.ticker_shocks = t.errors[0];
    if (s.errors.length) errs.sector_shocks = s.errors[0];
    setPe(errs);
    if (Object.keys(errs).length) return;
    const body = { name: v.name, ticker_shocks: Object.fromEntries(Object.entries(t.map).map(([k, x]) => [k.toUpperCase(), x])), sector_shocks: s.map, forward_date: v.forward_date || null };
    const a = scenario
      ? await w.run<PortfolioScenarioSaved>("PUT", `/api/portfolio/scenarios/${enc(scenario.id)}`, { ...body, expected_version: scenario.current_version }, {}, "Scenario saved as a new version.")
      : await w.run<PortfolioScenarioSaved>("POST", "/api/portfolio/scenarios", body, {}, "Scenario created.");
    if (a?.scenario) onSaved(a.scenario);
  };
  const fe: Record<string, string> = { ...w.fields, ...pe };
  for (const [k, m] of Object.entries(w.fields)) {
    const base = k.split(".")[0];
    if (base !== k && !fe[base]) fe[base] = m;
  }
  if (fe.shocks && !fe.sector_shocks) fe.sector_shocks = fe.shocks;
  if (fe.ticker && !fe.ticker_shocks) fe.ticker_shocks = fe.ticker;
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label={scenario ? `Edit ${scenario.name}` : "New scenario"}>
      <div class="fields">
        <Field label="Name" name="name" errors={fe} value={v.name} onInput={set("name")} required wide />
        <TextArea label="Ticker shocks" name="ticker_shocks" errors={fe} value={v.ticker_shocks} onInput={set("ticker_shocks")} hint="One per line: AAPL -0.20" />
        <TextArea label="Sector shocks" name="sector_shocks" errors={fe} value={v.sector_shocks} onInput={set("sector_shocks")} hint="One per line: Technology -15%" />
        <Field label="Value on (optional)" name="forward_date" type="date" errors={fe} value={v.forward_date} onInput={set("forward_date")} hint="Runs use this day when you name none." />
      </div>
      <ErrorNote error={w.error} placed={Object.keys(fe)} />
      {w.fields.expected_version ? <p class="field-error" data-field="expected_version" role="alert">{w.fields.expected_version} <button type="button" class="btn small" onClick={() => onStale?.()}>Reload the scenario</button></p> : null}
      <div class="row-actions">
        {onCancel ? <button type="button" class="btn ghost" onClick={onCancel}>Cancel</button> : null}
        <button class="btn primary" type="submit" disabled={w.busy}>{w.busy ? "Saving…" : scenario ? "Save new version" : "Create scenario"}</button>
      </div>
    </form>
  );
}

function ScenarioCard({ s, onChanged }: { s: PortfolioScenario; onChanged: () => void }) {
  const { client } = useApp();
  const [mode, setMode] = useState<"" | "edit" | "archive">("");
  const [asOf, setAsOf] = useState("");
  const [run, setRun] = useState<ScenarioRun | null>(null);
  const [runError, setRunError] = useState<ApiError | null>(null);
  const [running, setRunning] = useState(false);
  const archiveW = useWrite();
  const doRun = async () => {
    setRunning(true);
    setRunError(null);
    try {
      setRun(await client.ask<ScenarioRun>(`/api/portfolio/scenarios/${enc(s.id)}/run`, { as_of_date: asOf || null } satisfies Draft<RequestBody<"/api/portfolio/scenarios/{scenario_id}/run">>));
    } catch (e) {
      setRun(null);
      setRunError(asApiError(e));
    } finally {
      setRunning(false);
    }
  };
  const archived = !!s.archived_at;
  return (
    <li class="scenario" data-scenario={s.name}>
      <div class="scenario-head">
        <div>
          <h3>{s.name} <span class="muted small">version {s.current_version}</span> {archived ? <Badge tone="muted">archived</Badge> : null}</h3>
          <p class="small">{shockSummary(s)}{s.forward_date ? ` · valued on ${s.forward_date}` : ""}</p>
        </div>
        {!archived ? (
          <div class="row-buttons">
            <Field label="Value on" name={`as_of_${s.id}`} type="date" value={asOf} onInput={setAsOf} />
            <button class="btn primary small" onClick={doRun} disabled={running}>{running ? "Running…" : "Run"}</button>
            <button class="btn small" onClick={() => setMode(mode === "edit" ? "" : "edit")} aria-expanded={mode === "edit"}>Edit</button>
            <button class="btn small ghost" onClick={() => setMode(mode === "archive" ? "" : "archive")} aria-expanded={mode === "archive"}>Archive…</button>
          </div>
        ) : null}
      </div>
      {mode === "edit" ? <ScenarioForm scenario={s} onSaved={() => { setMode(""); onChanged(); }} onCancel={() => setMode("")} onStale={() => { setMode(""); onChanged(); }} /> : null}
      {mode === "archive" ? (
        <div class="confirm-row">
          <span>Archive “{s.name}”? It stops running in the monitor; its versions are kept.</span>
          <button class="btn small danger" disabled={archiveW.busy} onClick={async () => { const a = await archiveW.run("DELETE", `/api/portfolio/scenarios/${enc(s.id)}?expected_version=${s.current_version}`, undefined, {}, "Scenario archived."); if (a) { setMode(""); onChanged(); } }}>Archive scenario</button>
          <button class="btn small ghost" onClick={() => setMode("")}>Keep it</button>
          <ErrorNote error={archiveW.error} />
        </div>
      ) : null}
      <ErrorNote error={runError} />
      {run?.result ? <div class="scenario-run" data-run={s.id}><RevaluationTable revaluation={run.result} /></div> : null}
    </li>
  );
}

function Library() {
  const [archived, setArchived] = useState(false);
  const load = useLoad<PortfolioScenarios>(`/api/portfolio/scenarios?include_archived=${archived}`);
  const [creating, setCreating] = useState(false);
  const [done, setDone] = useState<string | null>(null);
  return (
    <>
      <Panel title="Saved scenarios" id="library" actions={<button class="btn primary small" onClick={() => setCreating(!creating)} aria-expanded={creating}>New scenario</button>}>
        {creating ? <ScenarioForm onSaved={(s) => { setCreating(false); setDone(`Scenario “${s.name}” created.`); load.reload(); }} onCancel={() => setCreating(false)} /> : null}
        <Done text={done} />
        <Check label="Show archived scenarios" checked={archived} onChange={setArchived} />
        <LoadState load={load} what="The scenario library">
          {() => (
            <>
              {(load.data!.scenarios ?? []).length ? <ul class="plain-list scenarios">{load.data!.scenarios.map((s) => <ScenarioCard key={`${s.id}-${s.current_version}-${s.archived_at}`} s={s} onChanged={() => load.reload()} />)}</ul> : <Empty>No scenarios saved.</Empty>}
              {load.data!.definition ? <p class="muted small">{load.data!.definition}</p> : null}
            </>
          )}
        </LoadState>
      </Panel>
    </>
  );
}

/* ---------------------------------------------------------------- targets */

function ClassificationRow({ ticker, entry, onSaved }: { ticker: string; entry: Classifications["tickers"][string] | undefined; onSaved: () => void }) {
  const w = useWrite();
  const [sector, setSector] = useState(entry?.sector ?? "");
  const [assetClass, setAssetClass] = useState(entry?.asset_class ?? "");
  return (
    <tr data-classification={ticker}>
      <th scope="row">{ticker}</th>
      <td><input aria-label={`Sector of ${ticker}`} name="sector" value={sector} onInput={(e) => setSector((e.currentTarget as HTMLInputElement).value)} aria-invalid={w.fields.sector ? "true" : undefined} />{w.fields.sector ? <p class="field-error" data-field="sector">{w.fields.sector}</p> : null}</td>
      <td><input aria-label={`Asset class of ${ticker}`} name="asset_class" value={assetClass} onInput={(e) => setAssetClass((e.currentTarget as HTMLInputElement).value)} aria-invalid={w.fields.asset_class ? "true" : undefined} />{w.fields.asset_class ? <p class="field-error" data-field="asset_class">{w.fields.asset_class}</p> : null}</td>
      <td>
        <button class="btn small" disabled={w.busy} onClick={async () => { const a = await w.run("PUT", `/api/portfolio/classifications/${enc(ticker)}`, { sector, asset_class: assetClass } satisfies Draft<RequestBody<"/api/portfolio/classifications/{ticker}", "put">>, {}, "Saved."); if (a) onSaved(); }}>Save</button>
        <span class="muted small" role="status"> {w.done ?? ""}</span>
        {w.error && !w.fields.sector && !w.fields.asset_class ? <ErrorNote error={w.error} /> : null}
      </td>
    </tr>
  );
}

function WeightsTotal({ text }: { text: string }) {
  const p = parseEntries(text);
  if (!Object.keys(p.map).length) return <p class="hint">Empty: no targets of this kind.</p>;
  const total = weightMillionths(p.map);
  const ok = total === 1_000_000;
  return <p class={`hint ${ok ? "" : "warn-text"}`} data-weight-total>{total === null ? "A weight is not a number." : `Total ${(total / 1_000_000).toFixed(6)}${ok ? " — balanced." : " — weights must total exactly 1."}`}</p>;
}

function TargetsForm({ targets, onSaved }: { targets: PortfolioTargets["targets"]; onSaved: () => void }) {
  const w = useWrite();
  const [v, setV] = useState({ ticker: entriesText(targets?.ticker), sector: entriesText(targets?.sector), drift_threshold: String(targets?.drift_threshold ?? "0.050000"), loss_tolerance_budget: targets?.loss_tolerance_budget ?? "" });
  const [pe, setPe] = useState<Record<string, string>>({});
  const set = (k: keyof typeof v) => (val: string) => setV({ ...v, [k]: val });
  const submit = async (e: Event) => {
    e.preventDefault();
    const t = parseEntries(v.ticker);
    const s = parseEntries(v.sector);
    const errs: Record<string, string> = {};
    if (t.errors.length) errs.ticker = t.errors[0];
    if (s.errors.length) errs.sector = s.errors[0];
    setPe(errs);
    if (Object.keys(errs).length) return;
    const a = await w.run("PUT", "/api/portfolio/targets", { ticker: t.map, sector: s.map, drift_threshold: amountText(v.drift_threshold), loss_tolerance_budget: v.loss_tolerance_budget.trim() ? amountText(v.loss_tolerance_budget) : null }, {}, "Targets saved.");
    if (a) onSaved();
  };
  const fe: Record<string, string> = { ...w.fields, ...pe };
  for (const [k, m] of Object.entries(w.fields)) {
    const base = k.split(".")[0];
    if (base !== k && !fe[base]) fe[base] = `${k.slice(base.length + 1)}: ${m}`;
  }
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label="Allocation targets">
      <div class="fields">
        <div>
          <TextArea label="Ticker weights" name="ticker" errors={fe} value={v.ticker} onInput={set("ticker")} hint="One per line: AAPL 0.5. Up to 6 decimal places." />
          <WeightsTotal text={v.ticker} />
        </div>
        <div>
          <TextArea label="Sector weights" name="sector" errors={fe} value={v.sector} onInput={set("sector")} hint="One per line: Technology 0.4" />
          <WeightsTotal text={v.sector} />
        </div>
        <Field label="Drift threshold" name="drift_threshold" errors={fe} value={v.drift_threshold} onInput={set("drift_threshold")} inputMode="decimal" hint="0 to 1: 0.05 flags a weight 5 points away from its target." />
        <Field label="Loss budget" name="loss_tolerance_budget" errors={fe} value={v.loss_tolerance_budget} onInput={set("loss_tolerance_budget")} inputMode="decimal" hint="The most the worst saved scenario may lose. Empty for none." />
      </div>
      <ErrorNote error={w.error} placed={Object.keys(fe)} />
      <Done text={w.done} />
      <div class="row-actions"><button class="btn primary" type="submit" disabled={w.busy}>{w.busy ? "Saving…" : "Save targets"}</button></div>
    </form>
  );
}

function Targets() {
  const classes = useLoad<Classifications>("/api/portfolio/classifications");
  const book = useLoad<ExposureRead>("/api/portfolio/exposure");
  const targets = useLoad<PortfolioTargets>("/api/portfolio/targets");
  const [newTicker, setNewTicker] = useState("");
  const [extra, setExtra] = useState<string[]>([]);
  const known: Classifications["tickers"] = classes.data?.tickers ?? {};
  const tickers = Array.from(new Set<string>([...Object.keys(known), ...(book.data?.book?.positions ?? []).filter((p) => p.kind !== "crypto").map((p) => String(p.ticker)), ...extra])).sort();
  return (
    <>
      <Panel title="What each ticker is" id="classifications">
        <p class="muted">Your own sector and asset class for each ticker; sector shocks and sector targets use them. Up to 120 characters each.</p>
        <LoadState load={classes} what="Classifications">
          {() => (
            <>
              {tickers.length ? (
                <div class="table-wrap" tabIndex={0} role="region" aria-label="Classifications, scrolls sideways when narrow">
                  <table class="data">
                    <caption class="sr-only">Classifications</caption>
                    <thead><tr><th scope="col">Ticker</th><th scope="col">Sector</th><th scope="col">Asset class</th><th scope="col"><span class="sr-only">Save</span></th></tr></thead>
                    <tbody>{tickers.map((t) => <ClassificationRow key={t} ticker={t} entry={known[t]} onSaved={() => classes.reload()} />)}</tbody>
                  </table>
                </div>
              ) : <Empty>No tickers yet.</Empty>}
              <form class="inline-form-row" noValidate onSubmit={(e) => { e.preventDefault(); const t = newTicker.trim().toUpperCase(); if (t) setExtra([...extra, t]); setNewTicker(""); }}>
                <Field label="Classify another ticker" name="new_ticker" value={newTicker} onInput={setNewTicker} />
                <button class="btn" type="submit">Add row</button>
              </form>
            </>
          )}
        </LoadState>
      </Panel>
      <Panel title="Allocation targets and loss budget" id="targets">
        <LoadState load={targets} what="Targets">
          {() => <TargetsForm targets={targets.data!.targets} onSaved={() => targets.reload()} />}
        </LoadState>
      </Panel>
    </>
  );
}

/* ---------------------------------------------------------------- monitor */

function MonitorTab() {
  const load = useLoad<MonitorRead>("/api/portfolio/monitor");
  return (
    <Panel title="Portfolio monitor" id="monitor-full">
      <LoadState load={load} what="The monitor">{() => <MonitorView monitor={load.data!.monitor} />}</LoadState>
    </Panel>
  );
}
