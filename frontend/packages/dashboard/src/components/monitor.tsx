// The portfolio monitor: allocation drift against the targets and the worst
// saved-scenario loss against the loss budget. Shown whole on the analysis
// screen and as a summary in the control room.

import { useApp } from "../context";
import { money } from "../format";
import { pct } from "../views";
import { Badge, Empty, Link, withNames } from "./ui";
import type { PortfolioMonitor } from "../api/types";

type Drift = PortfolioMonitor["allocation_drift"];
type Loss = PortfolioMonitor["loss_tolerance"];

const DRIFT_STATUS: Record<string, string> = {
  configured: "Measured against your targets",
  not_configured: "No allocation targets set",
  unavailable: "Nothing could be valued",
};

export function monitorHeadline(monitor: PortfolioMonitor | null | undefined): { tone: string; text: string } {
  const drift: Partial<Drift> = monitor?.allocation_drift ?? {};
  const loss: Partial<Loss> = monitor?.loss_tolerance ?? {};
  if (loss.breached) return { tone: "urgent", text: "The worst saved scenario loses more than your loss budget." };
  if (drift.status === "unavailable") return { tone: "muted", text: "Nothing in the book could be valued, so drift and scenario losses cannot be measured. Enter marks for your positions." };
  if ((drift.flagged_count ?? 0) > 0) return { tone: "review", text: `${drift.flagged_count} allocation${drift.flagged_count === 1 ? " drifts" : "s drift"} beyond your threshold.` };
  if (drift.status === "not_configured" && !loss.budget) return { tone: "muted", text: "No allocation targets or loss budget are set." };
  return { tone: "ok", text: "Within your targets and loss budget." };
}

function DriftTable({ rows, caption }: { rows: Drift["ticker"]; caption: string }) {
  const { currency } = useApp();
  if (!rows.length) return null;
  return (
    <div class="table-wrap" tabIndex={0} role="region" aria-label={`${caption}, scrolls sideways when narrow`}>
      <table class="data">
        <caption>{caption}</caption>
        <thead><tr><th scope="col">{caption.startsWith("Ticker") ? "Ticker" : "Sector"}</th><th scope="col" class="num">Exposure</th><th scope="col" class="num">Current</th><th scope="col" class="num">Target</th><th scope="col" class="num">Drift</th><th scope="col">State</th></tr></thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r.identity} data-drift={r.identity}>
              <th scope="row">{r.identity}</th>
              <td class="num">{money(r.current_exposure, currency)}</td>
              <td class="num">{pct(r.current_weight)}</td>
              <td class="num">{pct(r.target_weight)}</td>
              <td class="num">{pct(r.drift)}</td>
              <td>{r.flagged ? <Badge tone="review">beyond threshold</Badge> : <Badge tone="ok">within</Badge>}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

/** The whole monitor, as the analysis screen shows it. */
export function MonitorView({ monitor }: { monitor: PortfolioMonitor | null | undefined }) {
  const { currency, snapshot } = useApp();
  if (!monitor || typeof monitor !== "object") return <Empty>The portfolio monitor has nothing to report.</Empty>;
  const drift: Partial<Drift> = monitor.allocation_drift ?? {};
  const loss: Partial<Loss> = monitor.loss_tolerance ?? {};
  const head = monitorHeadline(monitor);
  const scenarios = loss.scenarios ?? [];
  return (
    <div class="monitor" data-monitor-status={drift.status}>
      <p class="note" data-tone={head.tone}><Badge tone={head.tone}>{DRIFT_STATUS[drift.status ?? ""] ?? String(drift.status ?? "")}</Badge> {head.text}</p>
      <h3>Allocation drift</h3>
      <dl class="inline-dl">
        <div><dt>Measured against</dt><dd>{money(drift.denominator?.amount, currency)} gross valued exposure</dd></div>
        <div><dt>Threshold</dt><dd>{pct(drift.threshold)}</dd></div>
        <div><dt>Largest drift</dt><dd>{drift.max_absolute_drift === null || drift.max_absolute_drift === undefined ? "—" : pct(drift.max_absolute_drift)}</dd></div>
      </dl>
      {drift.status === "unavailable" ? <p class="muted small">No position has a price or a mark, so there is no exposure to share out. <Link to="#/positions">Enter marks on a position</Link>.</p> : null}
      <DriftTable rows={drift.ticker ?? []} caption="Ticker targets" />
      <DriftTable rows={drift.sector ?? []} caption="Sector targets" />
      {drift.definition ? <p class="muted small">{drift.definition}</p> : null}
      <h3>Loss budget</h3>
      <dl class="inline-dl">
        <div><dt>Budget</dt><dd>{loss.budget === null || loss.budget === undefined ? "Not set" : money(loss.budget, currency)}</dd></div>
        <div><dt>Worst saved-scenario loss</dt><dd data-worst-loss>{worstLoss(loss, currency)}</dd></div>
        <div><dt>Budget used</dt><dd>{loss.budget_usage === null || loss.budget_usage === undefined ? "—" : pct(loss.budget_usage)}</dd></div>
        <div><dt>State</dt><dd>{loss.breached ? <Badge tone="urgent">breached</Badge> : <Badge tone="ok">not breached</Badge>}</dd></div>
      </dl>
      {scenarios.length ? (
        <div class="table-wrap" tabIndex={0} role="region" aria-label="Saved scenarios run against today's book, scrolls sideways when narrow">
          <table class="data">
            <caption>Saved scenarios run against today's book</caption>
            <thead><tr><th scope="col">Scenario</th><th scope="col">Result</th><th scope="col" class="num">P&L</th><th scope="col" class="num">Loss</th></tr></thead>
            <tbody>
              {scenarios.map((s) => (
                <tr key={s.scenario_id} data-scenario-row={s.scenario_id}>
                  <th scope="row">{s.scenario_name} <span class="muted small">v{s.scenario_version}</span></th>
                  <td>{s.status === "valued" ? <>valued{s.estimate ? <span class="muted small"> (estimate)</span> : null}</> : <><Badge tone="review">missing input</Badge> <span class="small">{withNames(String(s.error ?? ""), snapshot)}</span></>}</td>
                  <td class="num">{money(s.pnl, currency)}</td>
                  <td class="num">{money(s.loss, currency)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : <Empty>No saved scenarios are active.</Empty>}
      {loss.definition ? <p class="muted small">{loss.definition}</p> : null}
      <p class="muted small">This monitor states facts about your book; it makes no recommendation and changes no record.</p>
    </div>
  );
}

/** A few lines for the control room, with the way to the whole monitor. */
/** The worst saved-scenario loss, or a dash when no scenario could be valued: a loss of nothing was not measured. */
function worstLoss(loss: Partial<Loss>, currency: string | null): string {
  if (!loss.valued_scenarios || loss.worst_scenario_loss === null || loss.worst_scenario_loss === undefined) return "—";
  return money(loss.worst_scenario_loss, currency);
}

export function MonitorSummary({ monitor }: { monitor: PortfolioMonitor | null | undefined }) {
  const { currency } = useApp();
  if (!monitor || typeof monitor !== "object" || !monitor.allocation_drift) return <Empty>The portfolio monitor has nothing to report.</Empty>;
  const head = monitorHeadline(monitor);
  const loss: Partial<Loss> = monitor.loss_tolerance ?? {};
  return (
    <div>
      <p><Badge tone={head.tone}>{DRIFT_STATUS[monitor.allocation_drift.status] ?? "monitor"}</Badge> {head.text}</p>
      <p class="muted small">
        Largest drift {monitor.allocation_drift.status !== "unavailable" && monitor.allocation_drift.max_absolute_drift ? pct(monitor.allocation_drift.max_absolute_drift) : "—"} · worst scenario loss {worstLoss(loss, currency)}
        {loss.budget ? ` of a ${money(loss.budget, currency)} budget` : ""}
      </p>
      <Link to="#/analysis/monitor">Open the monitor</Link>
    </div>
  );
}
