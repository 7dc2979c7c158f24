import type { WheelPositionRow } from "../api/types";
import { type LoadedApp, useApp } from "../context";
import { day, dteText, legLabel, money, signClass, stateLabel } from "../format";
import { Empty, Link, Panel, SampleNotice, SampleTag } from "../components/ui";

export function PositionsTable({ positions }: { positions: WheelPositionRow[] }) {
  const { currency, sample } = useApp();
  if (!positions.length) return <Empty>No active positions yet.</Empty>;
  return (
    <div class="table-wrap" tabIndex={0} role="region" aria-label="Active wheel positions, scrolls sideways when narrow">
      <table class="data">
        <caption class="sr-only">Active wheel positions</caption>
        <thead>
          <tr>
            <th scope="col">Ticker</th>
            <th scope="col">State</th>
            <th scope="col" class="num">Shares</th>
            <th scope="col" class="num">Raw basis</th>
            <th scope="col" class="num">Adjusted basis</th>
            <th scope="col">Open legs</th>
            <th scope="col" class="num">Premium collected</th>
            <th scope="col" class="num">Realized P&L</th>
          </tr>
        </thead>
        <tbody>
          {positions.map((p) => (
            <tr key={p.ticker}>
              <th scope="row">{sample ? p.ticker : <><Link to={`#/positions/${encodeURIComponent(p.ticker)}`}>{p.ticker}</Link><SampleTag ticker={p.ticker} /></>}</th>
              <td>{stateLabel(p.state)}</td>
              <td class="num">{p.shares}</td>
              <td class="num">{money(p.current_lot_raw_basis, currency)}</td>
              <td class="num">{money(p.current_lot_premium_adjusted_basis, currency)}</td>
              <td>
                {(p.open_options ?? []).length ? (
                  <ul class="tight">
                    {(p.open_options ?? []).map((l, i) => (
                      <li key={l.id}>{legLabel(l)} × {l.contracts} <span class="muted small">{dteText(p.option_dtes?.[i] ?? null)}</span></li>
                    ))}
                  </ul>
                ) : <span class="muted">none</span>}
              </td>
              <td class="num">{money(p.gross_premium_collected, currency)}</td>
              <td class={`num ${signClass(p.total_realized_pnl)}`}>{money(p.total_realized_pnl, currency)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function Positions() {
  const { snapshot, currency } = useApp() as LoadedApp;
  const archived = snapshot.archived_positions ?? [];
  return (
    <div class="page">
      <div class="page-head">
        <h1>Positions</h1>
        <div class="row-actions">
          <Link class="btn" to="#/import">Import from a file</Link>
          <Link class="btn primary" to="#/positions/new">Record a position</Link>
        </div>
      </div>
      <SampleNotice />
      <Panel title="Active" id="active"><PositionsTable positions={(snapshot.wheel_positions ?? []) as WheelPositionRow[]} /></Panel>
      <Panel title="Archived" id="archived">
        {archived.length ? (
          <div class="table-wrap" tabIndex={0} role="region" aria-label="Archived wheel positions, scrolls sideways when narrow">
            <table class="data">
              <caption class="sr-only">Archived wheel positions</caption>
              <thead>
                <tr><th scope="col">Ticker</th><th scope="col">Archived on</th><th scope="col" class="num">Shares</th><th scope="col" class="num">Open legs</th><th scope="col" class="num">Lifetime P&L</th></tr>
              </thead>
              <tbody>
                {archived.map((a) => (
                  <tr key={a.ticker}>
                    <th scope="row"><Link to={`#/positions/${encodeURIComponent(a.ticker)}`}>{a.ticker}</Link></th>
                    <td>{day(a.archived_on)}</td>
                    <td class="num">{a.shares}</td>
                    <td class="num">{a.open_options}</td>
                    <td class={`num ${signClass(a.lifetime_strategy_pnl)}`}>{money(a.lifetime_strategy_pnl, currency)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        ) : <Empty>No archived positions.</Empty>}
      </Panel>
    </div>
  );
}
