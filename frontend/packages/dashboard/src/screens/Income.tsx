// Realized income by month, year and lifetime, filtered by ticker and
// account, with its reconciliation, a monthly chart, the CSV download and the
// tax-year export.

import { useState } from "preact/hooks";
import type { CycleStories, IncomeSummary, IncomeSummaryRead, OptionIncomeContext } from "../api/types";
import { useApp } from "../context";
import { accountName, money, signClass } from "../format";
import { LineChart } from "../components/charts";
import { DownloadButton, LoadState, useLoad } from "../components/data";
import { Badge, Empty, Field, Panel, SelectField } from "../components/ui";
import { breakdown, cycleDays, cycleLength, incomeMonths, MIN_ANNUALIZED_DAYS, pct, SHORT_CYCLE_NOTE } from "../views";

const enc = encodeURIComponent;

const FIGURES: Array<[keyof IncomeSummary["lifetime"], string]> = [
  ["realized_option_pnl", "Options"],
  ["realized_stock_pnl", "Stock"],
  ["realized_crypto_pnl", "Crypto"],
  ["total_realized_pnl", "Total realized"],
  ["fees", "Fees"],
  ["premium_collected", "Premium collected"],
];

/** The journal keeps when a trade was recorded, and its results are dated so. */
export const JOURNAL_DAY_NOTE = "A journal trade counts in the month you closed it here: the journal keeps the time you record a trade, not a trade date of its own.";

/** Which ledgers each lifetime figure counts. */
const INCLUDES: Record<string, string> = {
  realized_option_pnl: "Wheel options and closed journal option trades.",
  realized_stock_pnl: "Wheel shares and closed journal stock trades.",
  realized_crypto_pnl: "Coin sales in the crypto ledger.",
  total_realized_pnl: "Wheel, journal and coins: the control room's total plus crypto.",
  fees: "Wheel, journal and crypto fees.",
  premium_collected: "Wheel options only.",
};

function PeriodTable({ rows, keyName, caption }: { rows: Record<string, unknown>[]; keyName: "month" | "year"; caption: string }) {
  const { currency } = useApp();
  if (!rows.length) return <Empty>No realized income yet.</Empty>;
  return (
    <div class="table-wrap" tabIndex={0} role="region" aria-label={`${caption}, scrolls sideways when narrow`}>
      <table class="data" data-income={keyName}>
        <caption class="sr-only">{caption}</caption>
        <thead><tr><th scope="col">{keyName === "month" ? "Month" : "Year"}</th>{FIGURES.map(([k, l]) => <th scope="col" class="num" key={k}>{l}</th>)}{keyName === "month" ? <th scope="col" class="num">Running total</th> : null}</tr></thead>
        <tbody>
          {rows.slice().reverse().map((r) => (
            <tr key={r[keyName]}>
              <th scope="row">{r[keyName] as string}</th>
              {FIGURES.map(([k]) => <td key={k} class={`num ${k === "total_realized_pnl" ? signClass(r[k]) : ""}`}>{money(r[k], currency)}</td>)}
              {keyName === "month" ? <td class="num">{money(r.cumulative_total, currency)}</td> : null}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function MonthlyChart({ summary }: { summary: Partial<IncomeSummary> }) {
  const { currency } = useApp();
  const months = incomeMonths(summary);
  if (!months.length) return <Empty>The chart appears with the first realized income.</Empty>;
  const xs = months.map((_m, i) => i);
  const last = months[months.length - 1];
  const every = Math.max(1, Math.ceil(months.length / 12));
  return (
    <LineChart
      testId="monthly-income"
      xs={xs}
      xName="Month"
      xTicks={xs.filter((i) => i % every === 0)}
      xRange={[-0.6, months.length - 0.4]}
      series={[
        { label: "Realized that month", values: months.map((m) => m.total), color: "--accent", bars: true },
        { label: "Premium collected", values: months.map((m) => m.premium), color: "--chart-2", dashed: true },
      ]}
      xLabel={(v) => months[Math.round(v)]?.month ?? ""}
      yLabel={(v) => money(v)}
      zeroLine
      summary={`Monthly realized income over ${months.length} month${months.length === 1 ? "" : "s"}; ${last.month} realized ${money(last.total, currency)}, ${money(last.cumulative, currency)} in all.`}
    />
  );
}

function Breakdown({ rows, keyName, title }: { rows: Record<string, unknown>[]; keyName: "ticker" | "account_id"; title: string }) {
  const { currency, snapshot } = useApp();
  const b = breakdown(rows, keyName);
  if (!b.length) return null;
  // Rows without an account are the crypto ledger's: coins are held outside the brokers' accounts.
  const unowned = rows.filter((r) => r.account_id === null || r.account_id === undefined || r.account_id === "");
  const crypto = unowned.length > 0 && unowned.every((r) => (r.provenance as { source?: string } | undefined)?.source === "crypto-ledger-event");
  const noAccount = crypto ? "Crypto ledger" : "Without an account";
  return (
    <table class="data">
      <caption>{title}</caption>
      <thead><tr><th scope="col">{keyName === "ticker" ? "Ticker" : "Account"}</th><th scope="col" class="num">Realized</th><th scope="col" class="num">Premium</th><th scope="col" class="num">Fees</th></tr></thead>
      <tbody>{b.map((x) => <tr key={x.key}><th scope="row">{keyName === "account_id" ? (x.key === "—" ? noAccount : accountName("", x.key, snapshot)) : x.key}</th><td class={`num ${signClass(x.total)}`}>{money(x.total / 100, currency)}</td><td class="num">{money(x.premium / 100, currency)}</td><td class="num">{money(x.fees / 100, currency)}</td></tr>)}</tbody>
    </table>
  );
}

export function IncomeView({ summary }: { summary: IncomeSummary | null | undefined }) {
  const { currency } = useApp();
  const s: Partial<IncomeSummary> = summary ?? {};
  const life: Partial<IncomeSummary["lifetime"]> = s.lifetime ?? {};
  const rec: Partial<IncomeSummary["reconciliation"]> = s.reconciliation ?? {};
  const [period, setPeriod] = useState<"month" | "year">("month");
  return (
    <>
      <div class="metrics auto">
        {FIGURES.map(([k, l]) => (
          <div class="metric" key={k} data-metric={`lifetime_${k}`}>
            <p class="metric-label">{l} (lifetime)</p>
            <p class={`figure ${k === "total_realized_pnl" ? signClass(life[k]) : ""}`}>{money(life[k], currency)}</p>
            <p class="muted small" data-includes>{INCLUDES[k]}</p>
          </div>
        ))}
      </div>
      <p class="muted small" data-journal-day>{JOURNAL_DAY_NOTE}</p>
      <div class="grid-2">
        <Panel title="Reconciliation" id="reconciliation">
          <p data-reconciles={String(!!rec.reconciles)}>{rec.reconciles ? <Badge tone="ok">reconciles</Badge> : <Badge tone="urgent">does not reconcile</Badge>} Monthly totals {money(rec.monthly_total, currency)} against ledger rows {money(rec.ledger_row_total, currency)}: difference {money(rec.difference, currency)}.</p>
          <p class="muted small">The months' totals are checked against the sum of what each recorded event realized; the two agree when nothing is counted twice or left out.</p>
          <p class="small">Open premium at risk {money(s.realized_open_separation?.open_premium_at_risk, currency)} — not income until it settles.</p>
          <p class="small" data-fee-drag>Fee drag {s.fee_drag?.ratio === null || s.fee_drag?.ratio === undefined ? "—" : pct(s.fee_drag.ratio, 2)} of premium collected: the wheel's fees of {money(s.fee_drag?.fees, currency)} against its premium of {money(s.fee_drag?.gross_premium_denominator, currency)}.</p>
          <p class="muted small">Premium collected counts the opening credit of every wheel option you sold or brought in with an import of current positions; the fee drag sets the fees of those same records against it, leaving journal and crypto fees out.</p>
          {s.excluded_count ? <p class="muted small">{s.excluded_count === 1 ? "1 journal trade or record is" : `${s.excluded_count} journal trades or records are`} left out: journal trades that repeat a wheel event, and records that could not be read.</p> : null}
        </Panel>
        <Panel title="Monthly realized income" id="income-chart"><MonthlyChart summary={s} /></Panel>
      </div>
      <Panel title="By period" id="periods" actions={
        <div class="seg" role="group" aria-label="Period">
          <button class={`seg-btn${period === "month" ? " on" : ""}`} aria-pressed={period === "month"} onClick={() => setPeriod("month")}>Months</button>
          <button class={`seg-btn${period === "year" ? " on" : ""}`} aria-pressed={period === "year"} onClick={() => setPeriod("year")}>Years</button>
        </div>
      }>
        {period === "month" ? <PeriodTable rows={s.monthly ?? []} keyName="month" caption="Realized income by month" /> : <PeriodTable rows={s.annual ?? []} keyName="year" caption="Realized income by year" />}
        <p class="muted small">Each month holds what your wheel events, closed journal trades and (with Crypto on) coin sales realized, by the day each was recorded or closed.</p>
      </Panel>
      <Panel title="Per ticker and account" id="breakdown">
        <div class="grid-2">
          <Breakdown rows={s.ledger_rows ?? []} keyName="ticker" title="Per ticker" />
          <Breakdown rows={s.ledger_rows ?? []} keyName="account_id" title="Per account" />
        </div>
        {(s.cycle_returns ?? []).length ? (
          <table class="data">
            <caption>Completed cycles</caption>
            <thead><tr><th scope="col">Ticker</th><th scope="col">Completed</th><th scope="col" class="num">Days</th><th scope="col" class="num">Result</th><th scope="col" class="num">Return</th><th scope="col" class="num">A year</th></tr></thead>
            <tbody>{(s.cycle_returns ?? []).map((c) => { const days = cycleDays(c.started_at, c.completed_at); return <tr key={c.cycle_id} data-cycle={c.cycle_id}><th scope="row">{c.ticker}</th><td>{String(c.completed_at ?? "").slice(0, 10)}</td><td class="num" data-cycle-days>{cycleLength(days)}</td><td class="num">{money(c.total_realized_pnl, currency)}</td><td class="num">{pct(c.simple_return, 2)}</td><td class="num" data-cycle-annualized>{days !== null && days >= MIN_ANNUALIZED_DAYS ? pct(c.annualized_return, 1) : <span class="muted" title={SHORT_CYCLE_NOTE}>—</span>}</td></tr>; })}</tbody>
          </table>
        ) : null}
        {(s.cycle_returns ?? []).some((c) => { const d = cycleDays(c.started_at, c.completed_at); return d === null || d < MIN_ANNUALIZED_DAYS; }) ? <p class="muted small" data-short-cycle-note>{SHORT_CYCLE_NOTE}</p> : null}
      </Panel>
    </>
  );
}

function OpenOptions({ query }: { query: string }) {
  const { currency } = useApp();
  const load = useLoad<OptionIncomeContext>(`/api/option-income-context${query ? `?${query}` : ""}`);
  return (
    <Panel title="Open options: what they may still earn" id="open-options">
      <LoadState load={load} what="The open options">
        {() => {
          const legs = load.data!.context?.legs ?? [];
          if (!legs.length) return <Empty>No open option.</Empty>;
          return (
            <div class="table-wrap" tabIndex={0} role="region" aria-label="Open option legs with their income context, scrolls sideways when narrow">
              <table class="data">
                <caption class="sr-only">Open option legs with their income context</caption>
                <thead><tr><th scope="col">Leg</th><th scope="col">Expiry</th><th scope="col" class="num">Net credit</th><th scope="col" class="num">Break-even at expiry</th><th scope="col" class="num">Return</th><th scope="col" class="num">Open P&L</th></tr></thead>
                <tbody>
                  {legs.map((l) => (
                    <tr key={l.option_id}>
                      <th scope="row">{l.ticker} {l.type} {l.strike} <span class="muted small">× {l.contracts} · {l.account_id}</span></th>
                      <td>{l.expiry}{l.dte !== null && l.dte !== undefined ? <span class="muted small"> ({l.dte} d)</span> : null}</td>
                      <td class="num">{money(l.net_opening_credit, currency)}</td>
                      <td class="num">{money(l.break_even_at_expiry, currency)}</td>
                      <td class="num">{pct(l.return_context?.simple_return, 2)}</td>
                      <td class="num">{l.open_unrealized_option_pnl === null || l.open_unrealized_option_pnl === undefined ? <span class="muted small">needs a mark</span> : money(l.open_unrealized_option_pnl, currency)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          );
        }}
      </LoadState>
      {load.data?.context?.market_data?.disclosure ? <p class="muted small">{load.data.context.market_data.disclosure}</p> : null}
    </Panel>
  );
}

function Cycles() {
  const { currency } = useApp();
  const load = useLoad<CycleStories>("/api/cycles");
  return (
    <Panel title="Completed wheel cycles" id="cycle-stories">
      <LoadState load={load} what="Cycle stories">
        {() => (load.data!.cycles ?? []).length ? (
          <ul class="plain-list">
            {load.data!.cycles.map((c) => (
              <li key={`${c.ticker}-${c.cycle_id}`}>
                <details>
                  <summary><strong>{c.ticker}</strong> {String(c.started_at ?? "").slice(0, 10)} to {String(c.completed_at ?? "").slice(0, 10)} · <span data-cycle-days>{cycleLength(cycleDays(c.started_at, c.completed_at))}</span> · result {money(c.total_result, currency)} · premium {money(c.gross_premium, currency)}{c.return_on_committed_capital?.value ? ` · ${pct(c.return_on_committed_capital.value, 2)} on ${money(c.capital_basis, currency)}` : ""}</summary>
                  <ol class="activity">{(c.timeline ?? []).map((e) => <li key={e.id}><time dateTime={e.timestamp ?? undefined}>{String(e.timestamp ?? "").slice(0, 10)}</time><span>{String(e.event).replace(/_/g, " ")}</span></li>)}</ol>
                  <p class="muted small">{c.decision_count} plan(s), {c.policy_override_count} policy override(s). {c.return_on_committed_capital?.formula}</p>
                </details>
              </li>
            ))}
          </ul>
        ) : <Empty>No wheel cycle has completed yet.</Empty>}
      </LoadState>
    </Panel>
  );
}

/** The latest calendar year that has realized results, or null. */
export function latestIncomeYear(summary: Partial<Pick<IncomeSummary, "annual">> | null | undefined): string | null {
  const years = (summary?.annual ?? []).map((r) => String(r?.year ?? "")).filter((y: string) => /^\d{4}$/.test(y));
  return years.length ? years.sort().pop()! : null;
}

function TaxExport({ latest }: { latest: string | null }) {
  const [country, setCountry] = useState("de");
  const [typed, setTyped] = useState<string | null>(null);
  // Until the user types a year, the latest year with records is offered.
  const year = typed ?? latest ?? String(new Date().getFullYear() - 1);
  const setYear = (y: string) => setTyped(y);
  const valid = /^\d{4}$/.test(year) && Number(year) >= 2000 && Number(year) <= 2100;
  return (
    <Panel title="Tax-year export" id="tax">
      <p class="muted">A CSV of one calendar year's realized results, laid out for your country's return. Check it with your adviser; the sample workspace's tickers are left out.</p>
      <div class="inline-form-row">
        <SelectField label="Country" name="country" value={country} onChange={setCountry} options={[["de", "Germany"], ["nl", "Netherlands"], ["cz", "Czech Republic"]]} />
        <Field label="Year" name="year" value={year} onInput={setYear} inputMode="numeric" errors={valid ? {} : { year: "Enter a year from 2000 to 2100." }} />
        <DownloadButton path={`/api/tax-export?country=${country}&year=${enc(year)}`} label="Download tax CSV" disabled={!valid} />
      </div>
    </Panel>
  );
}

export function Income() {
  const [ticker, setTicker] = useState("");
  const [account, setAccount] = useState("");
  const q = [ticker ? `ticker=${enc(ticker)}` : "", account ? `account_id=${enc(account)}` : ""].filter(Boolean).join("&");
  const load = useLoad<IncomeSummaryRead>(`/api/income-summary${q ? `?${q}` : ""}`);
  const filters = load.data?.income_summary?.available_filters ?? { tickers: [], accounts: [] };
  const [csvPeriod, setCsvPeriod] = useState("monthly");
  return (
    <div class="page income">
      <div class="page-head">
        <div>
          <h1>Income</h1>
          <p class="muted">Settled results only: what your wheel, journal{" "}and coins have realized.</p>
        </div>
      </div>
      <Panel>
        <div class="inline-form-row">
          <SelectField label="Ticker" name="ticker" value={ticker} onChange={setTicker} options={[["", "Every ticker"], ...(filters.tickers ?? []).map((t: string) => [t, t] as [string, string])]} />
          <SelectField label="Account" name="account_id" value={account} onChange={setAccount} options={[["", "Every account"], ...(filters.accounts ?? []).map((t) => [t, t] as [string, string])]} />
          <SelectField label="CSV by" name="period" value={csvPeriod} onChange={setCsvPeriod} options={[["monthly", "Month"], ["annual", "Year"]]} />
          <DownloadButton path={`/api/income-summary/export?period=${csvPeriod}${q ? `&${q}` : ""}`} label="Download income CSV" />
        </div>
      </Panel>
      <LoadState load={load} what="The income summary">{() => <IncomeView summary={load.data!.income_summary} />}</LoadState>
      <OpenOptions query={q} />
      <Cycles />
      <TaxExport latest={latestIncomeYear(load.data?.income_summary)} />
    </div>
  );
}
