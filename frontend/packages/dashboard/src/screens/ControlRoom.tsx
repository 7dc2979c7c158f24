import { MonitorSummary } from "../components/monitor";
import { useState } from "preact/hooks";
import type { ControlRoomAction, ControlRoomSnapshot, DecisionInboxItem, PolicyFinding, RecoveryIssue as RecoveryIssueRecord, WheelPositionRow } from "../api/types";
import { type LoadedApp, useApp } from "../context";
import { day, dteText, eventLabel, money, plural, signClass, stateLabel } from "../format";
import { Badge, Definition, Empty, ErrorNote, Link, Panel, SampleNotice, SampleTag, useWrite } from "../components/ui";
import { PremiumChart, WHEEL_CHART_NOTE } from "../components/charts";
import { figureText } from "../views";
import { ControlRoomResearch } from "./research/ControlRoom";

type Snapshot = ControlRoomSnapshot;

/** A figure the headline shows: in the snapshot's metrics, with its definition beside it. */
type MetricKey = keyof Snapshot["metrics"] & keyof Snapshot["definitions"];

const METRICS: Array<[MetricKey, string, string]> = [
  ["gross_premium_collected", "Premium collected", "Wheel options and short journal options."],
  ["open_premium_at_risk", "Open premium at risk", "Open wheel legs and open short journal options."],
  ["realized_option_pnl", "Realized option P&L", "Wheel options and closed journal option trades."],
  ["realized_stock_pnl", "Realized stock P&L", "Wheel shares and closed journal stock trades."],
  ["total_realized_pnl", "Total realized P&L", "Wheel and journal; coins are not counted here (Income adds them)."],
  ["current_cycle_net_option_income", "Open-cycle option income", "Wheel positions with an open cycle."],
];

/** What a decision inbox row lacks, in the words of the plan form. */
const MISSING_WORDS: Record<string, string> = {
  "Current option closing debit": "The price to buy the option back",
  "Input timestamp": "When those prices were seen",
  "Input source": "Where those prices came from",
};

/** The reason of a row, said for an option without a plan as what it is. */
function inboxReason(reason: unknown, decision: unknown): string {
  const r = String(reason ?? "");
  if (r === "Decision inputs are missing or stale.") return decision ? "The plan's prices are missing or out of date." : "No plan is recorded for this option yet.";
  return r;
}

export function Metrics({ snapshot }: { snapshot: Snapshot }) {
  const { currency } = useApp();
  const m: Partial<Snapshot["metrics"]> = snapshot.metrics ?? {};
  const defs: Partial<Snapshot["definitions"]> = snapshot.definitions ?? {};
  return (
    <section aria-labelledby="metrics-h" class="metrics-wrap">
      <h2 id="metrics-h" class="sr-only">Headline figures</h2>
      <dl class="metrics">
        {METRICS.map(([key, label, includes]) => (
          <div class="metric" key={key} data-metric={key}>
            <dt>{label}</dt>
            <dd class={`figure ${signClass(key.includes("pnl") || key.includes("income") ? m[key] : 0)}`}>{money(m[key], currency)}</dd>
            <dd class="definition" data-includes>{includes}</dd>
            <Definition text={defs[key]} />
          </div>
        ))}
      </dl>
      <p class="counts">
        {plural(Number(m.wheel_positions ?? 0), "active position")} · {plural(Number(m.open_cycle_count ?? 0), "open cycle")} · {plural(Number(m.open_trades ?? 0), "open journal trade")} · fees paid {money(m.fees_paid, currency)} (wheel and journal)
      </p>
    </section>
  );
}

const PRIORITY_TONE: Record<string, string> = { urgent: "urgent", review: "review", setup: "setup" };

const ACTIONS_FIRST = 8;

export function Actions({ actions }: { actions: ControlRoomAction[] }) {
  const { sample } = useApp();
  const [all, setAll] = useState(false);
  if (!actions.length) return <Empty>Nothing needs attention today.</Empty>;
  const shown = all ? actions : actions.slice(0, ACTIONS_FIRST);
  return (
    <>
    <ol class="actions">
      {shown.map((a, i) => (
        <li key={i} class={`action prio-${a.priority}`}>
          <Badge tone={PRIORITY_TONE[a.priority] ?? "muted"}>{a.priority}</Badge>
          <div class="action-body">
            <p class="action-title">
              {a.ticker ? (sample ? <strong>{a.ticker} </strong> : <><Link to={`#/positions/${encodeURIComponent(a.ticker)}`}><strong>{a.ticker}</strong></Link><SampleTag ticker={a.ticker} /></>) : null}
              {a.ticker ? " · " : ""}{a.title}
            </p>
            <p>{a.detail}</p>
            <p class="muted small">{a.reason}</p>
          </div>
          {!sample && a.priority === "setup" && a.title === "Add your first wheel position" ? <Link class="btn small" to="#/positions/new">Record a position</Link> : null}
          {!sample && a.priority === "setup" && a.title === "Use the journal for non-wheel trades" ? <Link class="btn small" to="#/journal">Open the journal</Link> : null}
        </li>
      ))}
    </ol>
    {actions.length > ACTIONS_FIRST ? <button class="btn ghost small" onClick={() => setAll(!all)}>{all ? `Show the first ${ACTIONS_FIRST}` : `Show all ${actions.length}`}</button> : null}
    </>
  );
}

const INBOX_FIRST = 20;

export function Inbox({ items }: { items: DecisionInboxItem[] }) {
  const { currency, sample } = useApp();
  const [all, setAll] = useState(false);
  if (!items.length) return <Empty>No open option is waiting for a decision.</Empty>;
  const shown = all ? items : items.slice(0, INBOX_FIRST);
  return (
    <>
    <div class="table-wrap" tabIndex={0} role="region" aria-label="Decision inbox, most pressing first, scrolls sideways when narrow">
      <table class="data">
        <caption class="sr-only">Decision inbox, most pressing first</caption>
        <thead>
          <tr>
            <th scope="col">Rank</th>
            <th scope="col">Ticker</th>
            <th scope="col">Why</th>
            <th scope="col">Expiry</th>
            <th scope="col" class="num">At risk</th>
            <th scope="col">Missing</th>
            <th scope="col">Status</th>
          </tr>
        </thead>
        <tbody>
          {shown.map((it) => (
            <tr key={it.id}>
              <td class="num">{it.rank}</td>
              <td>{it.ticker ? (sample ? it.ticker : <><Link to={`#/positions/${encodeURIComponent(it.ticker)}`}>{it.ticker}</Link><SampleTag ticker={it.ticker} /></>) : "—"}<div class="muted small">{stateLabel(it.wheel_state)}</div></td>
              <td>{inboxReason(it.reason, it.decision_id)}</td>
              <td>{it.expiry ? <>{day(it.expiry)}<div class="muted small">{dteText(it.dte)}</div></> : "—"}</td>
              <td class="num">{money(it.financial_amount_at_risk, currency)}</td>
              <td>{(it.missing_information ?? []).length ? <ul class="tight">{it.missing_information.map((m: string) => <li key={m}>{MISSING_WORDS[m] ?? m}</li>)}</ul> : "—"}</td>
              <td><Badge tone={it.status === "planned" ? "ok" : it.status === "stale" ? "review" : "muted"}>{it.status}</Badge>{!sample && it.ticker && it.option_id ? <div><Link class="small" to={`#/desk/compare/${encodeURIComponent(it.ticker)}/${encodeURIComponent(String(it.option_id))}`}>Compare outcomes</Link></div> : null}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
    {items.length > INBOX_FIRST ? <button class="btn ghost small" onClick={() => setAll(!all)}>{all ? `Show the first ${INBOX_FIRST}` : `Show all ${items.length} decisions`}</button> : null}
    </>
  );
}

function Findings({ findings }: { findings: Snapshot["policy_findings"] | undefined }) {
  const { currency } = useApp();
  const figure = (f: PolicyFinding, v: unknown) => figureText(f.rule_snapshot?.predicate?.field ?? f.rule_id, v, (x) => money(x, currency));
  const all = [...(findings?.continuous ?? []).map((f) => ({ ...f, kind: "Continuous" })), ...(findings?.post_record ?? []).map((f) => ({ ...f, kind: "After recording" }))];
  if (!all.length) return <><Empty>No policy findings.</Empty><p class="muted small">Each option you record, and the book as a whole, is checked against your operating policy, or against its defaults until you save one in Decision desk → Operating policy; anything that breaks a rule is listed here.</p></>;
  return (
    <ul class="findings">
      {all.map((f, i) => (
        <li key={f.id ?? `${f.rule_id}-${i}`}>
          <Badge tone={f.status === "blocked" ? "urgent" : f.status === "warning" ? "review" : "muted"}>{f.status}</Badge>{" "}
          <strong>{f.ticker ?? "Book"}</strong> · {f.name ?? f.rule_id}
          <p class="muted small">{f.kind}{f.rationale ? ` — ${f.rationale}` : ""}{f.actual !== undefined ? ` (found ${figure(f, f.actual)}, limit ${figure(f, f.limit)})` : ""}</p>
        </li>
      ))}
    </ul>
  );
}

export function RecoveryIssue({ issue }: { issue: RecoveryIssueRecord }) {
  const w = useWrite();
  const [confirming, setConfirming] = useState(false);
  return (
    <li class="recovery-issue">
      <p><strong>{issue.record}</strong> <span class="muted small">({issue.code}, {day(issue.detected_at)})</span></p>
      <p>{issue.message}</p>
      {issue.quarantined_path ? <p class="muted small mono">{issue.quarantined_path}</p> : null}
      {confirming ? (
        <div class="confirm-row">
          <span>Dismiss this notice? The file it names is left as it is.</span>
          <button class="btn small danger" disabled={w.busy} onClick={() => w.run("DELETE", `/api/recovery/${encodeURIComponent(issue.id)}`, undefined, { confirmRecord: issue.id }, "Notice dismissed.")}>Dismiss notice</button>
          <button class="btn small ghost" onClick={() => setConfirming(false)}>Keep it</button>
        </div>
      ) : (
        <button class="btn small" onClick={() => setConfirming(true)}>Dismiss…</button>
      )}
      <ErrorNote error={w.error} />
    </li>
  );
}

type ActivityEntry = Snapshot["activity"][number];

/**
 * The day an activity entry happened: an event brought in from a file or a
 * broker happened on its trade day, which its open leg or share lot still
 * holds; other entries happened when they were recorded. `imported` marks
 * an event whose trade day is no longer held, dated by its import instead.
 */
export function activityDay(e: ActivityEntry, positions: Snapshot["wheel_positions"] | undefined): { day: string; imported: boolean } {
  const provenance = (e.details?.provenance ?? null) as { source?: unknown } | null;
  const brought = typeof e.event === "string" && e.event.startsWith("import_") && provenance !== null;
  if (!brought) return { day: day(e.timestamp), imported: false };
  const row = (positions ?? []).find((p) => p?.ticker === e.ticker);
  const optionId = e.details?.option_id;
  const lotId = e.details?.lot_id;
  const leg = optionId ? row?.open_options?.find((o) => o.id === optionId) : undefined;
  const lot = lotId ? row?.share_lots?.find((l) => l.id === lotId) : undefined;
  const traded = leg?.opened_at ?? (typeof lot?.acquired_at === "string" ? lot.acquired_at : undefined);
  return traded ? { day: day(traded), imported: false } : { day: day(e.timestamp), imported: true };
}

export function Activity({ entries, positions, limit = 12 }: { entries: Snapshot["activity"]; positions?: Snapshot["wheel_positions"]; limit?: number }) {
  const [all, setAll] = useState(false);
  if (!entries.length) return <Empty>No activity yet.</Empty>;
  const shown = all ? entries : entries.slice(0, limit);
  return (
    <>
      <ol class="activity">
        {shown.map((e) => (
          <li key={`${e.source}-${e.id}`} class={e.reversed_by ? "reversed" : ""}>
            {(() => {
              const when = activityDay(e, positions);
              return <time dateTime={when.day}>{when.day}{when.imported ? <span class="muted small"> imported</span> : null}</time>;
            })()}
            <span class="who">{e.ticker}<SampleTag ticker={e.ticker} /></span>
            <span>{eventLabel(e.event)}{e.reversed_by ? " (undone)" : ""}</span>
            <span class="muted small">{e.source === "journal" ? "journal" : "wheel"}</span>
          </li>
        ))}
      </ol>
      {entries.length > limit ? <button class="btn ghost small" onClick={() => setAll(!all)}>{all ? "Show fewer" : `Show all ${entries.length}`}</button> : null}
    </>
  );
}

export function ControlRoomView({ snapshot }: { snapshot: Snapshot }) {
  const { sample } = useApp();
  const issues = snapshot.recovery?.issues ?? [];
  return (
    <div class="page control-room">
      <div class="page-head">
        <div>
          <h1>Control room</h1>
          <p class="muted">As of {day(snapshot.generated_at)} · from your local records only</p>
        </div>
        {!sample ? <Link class="btn primary" to="#/positions/new">Record a position</Link> : null}
      </div>
      {issues.length ? (
        <Panel title="Recovery" id="recovery" class="recovery">
          <p>{snapshot.recovery?.message as string | null}</p>
          <ul class="plain-list">{issues.map((i) => <RecoveryIssue key={i.id} issue={i} />)}</ul>
        </Panel>
      ) : null}
      <SampleNotice />
      <Metrics snapshot={snapshot} />
      <div class="grid-2">
        <Panel title="Needs attention" id="actions"><Actions actions={snapshot.actions ?? []} /></Panel>
        <Panel title="The wheel's premium and realized P&L" id="premium-chart"><PremiumChart positions={(snapshot.wheel_positions ?? []) as WheelPositionRow[]} compact /><p class="muted small">{WHEEL_CHART_NOTE}</p></Panel>
      </div>
      <Panel title="Decision inbox" id="inbox"><Inbox items={snapshot.decision_inbox ?? []} /></Panel>
      <div class="grid-2">
        <Panel title="Policy findings" id="findings"><Findings findings={snapshot.policy_findings} /></Panel>
        <Panel title="Portfolio monitor" id="monitor"><MonitorSummary monitor={snapshot.portfolio_monitor} /></Panel>
      </div>
      <ControlRoomResearch snapshot={snapshot} />
      <Panel title="Recent activity" id="activity"><Activity entries={snapshot.activity ?? []} positions={snapshot.wheel_positions} /></Panel>
    </div>
  );
}

export function ControlRoom() {
  const { snapshot } = useApp() as LoadedApp;
  return <ControlRoomView snapshot={snapshot} />;
}


