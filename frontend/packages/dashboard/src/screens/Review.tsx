// The weekly review: what expired unsettled, what expires soon, plans due,
// overrides, records to look at and cycles completed; its completion with a
// note, and the HTML report and calendar file to keep.

import { useRef, useState } from "preact/hooks";
import type { Draft, ExpiryRow, PolicyException, RequestBody, WeeklyReview, WeeklyReviewCompleted, WeeklyReviewRead } from "../api/types";
import { useApp } from "../context";
import { accountName, day, dteText, eventLabel, money } from "../format";
import { DownloadButton, LoadState, useLoad } from "../components/data";
import { Badge, Done, Empty, ErrorNote, Link, Panel, TextArea, useWrite } from "../components/ui";
import { ReviewResearch } from "./research/Review";
import { cycleDays, cycleLength, pct } from "../views";

const enc = encodeURIComponent;

function ExpiryRows({ rows }: { rows: ExpiryRow[] }) {
  const { snapshot } = useApp();
  if (!rows.length) return <Empty>None.</Empty>;
  return (
    <div class="table-wrap" tabIndex={0} role="region" aria-label="Option legs, scrolls sideways when narrow">
      <table class="data">
        <caption class="sr-only">Option legs</caption>
        <thead><tr><th scope="col">Ticker</th><th scope="col">Leg</th><th scope="col" class="num">Contracts</th><th scope="col">Expiry</th><th scope="col">Account</th></tr></thead>
        <tbody>
          {rows.map((r) => (
            <tr key={`${r.ticker}-${r.option_id}`}>
              <th scope="row"><Link to={`#/positions/${enc(r.ticker)}`}>{r.ticker}</Link></th>
              <td>{r.option_type} {r.strike}</td>
              <td class="num">{r.contracts}</td>
              <td>{r.expiry} <span class="muted small">{dteText(r.dte)}</span></td>
              <td>{accountName(r.ticker, r.account_id, snapshot)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

/**
 * What the exceptions list holds, in words that agree with its count: plans
 * outside the policy (and whether that policy was a saved one), reasons kept
 * with recorded events that have no override record, the override records
 * listed here, and the override records kept over all time.
 */
export function exceptionsSummary(exceptions: PolicyException[], report: Partial<WeeklyReview["override_report"]> | null | undefined): string {
  const planItems = exceptions.filter((x) => x.decision_id && x.checks);
  const plans = planItems.length;
  const unsaved = planItems.filter((x) => x.policy_configured === false).length;
  const reasons = exceptions.filter((x) => !(x.decision_id && x.checks) && x.event_id && x.event).length;
  const records = exceptions.length - plans - reasons;
  const count = (n: number, one: string, many: string) => (n === 1 ? `1 ${one}` : `${n} ${many}`);
  const parts: string[] = [];
  if (exceptions.length) {
    parts.push(`Listed here: ${count(plans, "plan", "plans")} outside the policy, ${count(reasons, "reason kept with a recorded option", "reasons kept with recorded options")} and ${count(records, "override record", "override records")}.`);
    if (unsaved) parts.push(`${unsaved === 1 ? "1 plan was" : `${unsaved} plans were`} checked against the defaults while no policy was saved; recording does not enforce them.`);
    if (reasons) parts.push("A reason kept with an option is not an override: that option was recorded as passing, with no override record.");
  }
  const total = Number(report?.total ?? 0);
  if (report) parts.push(`${count(total, "override record", "override records")} in the override ledger in all, each kept with the rule as it stood.`);
  return parts.join(" ");
}

export function ReviewView({ review }: { review: WeeklyReview | null | undefined }) {
  const { currency } = useApp();
  const r: Partial<WeeklyReview> = review ?? {};
  const due = r.planned_decisions_due ?? [];
  const exceptions = r.policy_exceptions_and_overrides ?? [];
  const records = r.records_requiring_review_or_recovery ?? [];
  const cycles = r.completed_cycles_since_previous_review ?? [];
  const missing = r.missing_data_preventing_a_decision ?? [];
  return (
    <>
      <div class="metrics auto">
        <div class="metric" data-metric="open_premium_at_risk"><p class="metric-label">Open premium at risk</p><p class="figure">{money(r.open_premium_at_risk, currency)}</p><p class="muted small" data-includes>Open wheel legs; journal options are not counted here.</p></div>
        <div class="metric" data-metric="gross_put_assignment_obligation"><p class="metric-label">Cash if every put is assigned</p><p class="figure">{money(r.gross_put_assignment_obligation, currency)}</p></div>
        <div class="metric"><p class="metric-label">Plans due</p><p class="figure">{due.length}</p></div>
        <div class="metric"><p class="metric-label">Cycles completed since last review</p><p class="figure">{cycles.length}</p></div>
      </div>
      <div class="grid-2">
        <Panel title={`Expired but not settled (${(r.unresolved_past_expiries ?? []).length})`} id="past"><ExpiryRows rows={r.unresolved_past_expiries ?? []} /></Panel>
        <Panel title={`Expiring within 7 days (${(r.expiring_within_7_days ?? []).length})`} id="within7"><ExpiryRows rows={r.expiring_within_7_days ?? []} /></Panel>
      </div>
      <div class="grid-2">
        <Panel title={`Expiring in 8 to 21 days (${(r.expiring_within_21_days ?? []).length})`} id="within21"><ExpiryRows rows={r.expiring_within_21_days ?? []} /></Panel>
        <Panel title={`Plans due (${due.length})`} id="due">
          {due.length ? <ul class="plain-list">{due.map((d) => <li key={d.id}><strong>{d.ticker}</strong> {d.selected_plan} by {d.planned_action_date} <span class="muted small">— {d.rationale}</span></li>)}</ul> : <Empty>No plan is due.</Empty>}
          <Link to="#/desk/decisions">All plans</Link>
        </Panel>
      </div>
      <div class="grid-2">
        <Panel title={`Policy exceptions and overrides (${exceptions.length})`} id="exceptions">
          {exceptions.length ? (
            <ul class="plain-list">
              {exceptions.map((x, i) => (
                <li key={x.id ?? x.decision_id ?? x.event_id ?? i}>
                  {x.decision_id && x.checks ? <><Badge tone={x.status === "blocked" ? "urgent" : "review"}>{x.status}</Badge> plan for <strong>{x.ticker}</strong>{x.policy_configured === false ? <span class="muted small"> (default policy, not enforced)</span> : null}</>
                    : x.event_id && x.event ? <><Badge tone="muted">reason only</Badge> <strong>{x.ticker}</strong> {eventLabel(x.event)} — {x.reason}</>
                    : <><Badge tone="review">override</Badge> {x.rule_snapshot?.name ?? x.rule_id} — {x.reason} <span class="muted small">{day(x.recorded_at)}</span></>}
                </li>
              ))}
            </ul>
          ) : <Empty>No exceptions.</Empty>}
          {exceptions.length || r.override_report ? <p class="muted small" data-exceptions-summary>{exceptionsSummary(exceptions, r.override_report)}</p> : null}
        </Panel>
        <Panel title={`Records to look at (${records.length})`} id="records">
          {records.length ? (
            <ul class="plain-list">
              {records.map((x, i) => <li key={x.recovery_issue_id ?? x.ticker ?? i}>{x.recovery_issue_id ? <><Badge tone="urgent">recovery</Badge> {x.record} — {x.reason} <Link to="#/backup/recovery">Recovery</Link></> : <><Badge tone="review">review</Badge> <Link to={`#/positions/${enc(x.ticker!)}`}>{x.ticker}</Link>: {(x.reasons ?? []).join("; ")}</>}</li>)}
            </ul>
          ) : <Empty>Nothing needs review or recovery.</Empty>}
        </Panel>
      </div>
      <div class="grid-2">
        <Panel title={`Cycles completed (${cycles.length})`} id="cycles">
          {cycles.length ? (
            <table class="data">
              <caption class="sr-only">Completed wheel cycles</caption>
              <thead><tr><th scope="col">Ticker</th><th scope="col">Completed</th><th scope="col" class="num">Days</th><th scope="col" class="num">Result</th><th scope="col" class="num">Return</th></tr></thead>
              <tbody>{cycles.map((c) => <tr key={c.cycle_id}><th scope="row">{c.ticker}</th><td>{day(c.completed_at)}</td><td class="num" data-cycle-days>{cycleLength(cycleDays(c.started_at, c.completed_at))}</td><td class="num">{money(c.total_result, currency)}</td><td class="num">{c.return_on_committed_capital?.value ? pct(c.return_on_committed_capital.value, 2) : "—"}</td></tr>)}</tbody>
            </table>
          ) : <Empty>No cycle completed since the last review.</Empty>}
        </Panel>
        <Panel title={`Missing data (${missing.length})`} id="missing">
          {missing.length ? <ul class="plain-list">{missing.map((m) => <li key={`${m.ticker}-${m.option_id}`}><strong>{m.ticker}</strong> {m.option_type} {m.strike}: {(m.missing ?? []).join(", ")}</li>)}</ul> : <Empty>No leg lacks the data a decision needs.</Empty>}
        </Panel>
      </div>
      <ReviewResearch review={r} />
    </>
  );
}

function Complete({ review, record, onDone }: { review: WeeklyReview; record: WeeklyReviewCompleted["record"] | null; onDone: (a: WeeklyReviewCompleted) => void }) {
  const w = useWrite();
  const [note, setNote] = useState("");
  // Completing appends a record each time it is sent, so one press sends one
  // request: further presses while it is on its way, or after it succeeded,
  // send nothing.
  const inFlight = useRef(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (inFlight.current || record) return;
    inFlight.current = true;
    try {
      const a = await w.run<WeeklyReviewCompleted>("POST", "/api/weekly-review/complete", { note } satisfies Draft<RequestBody<"/api/weekly-review/complete">>, {}, "Review completed.");
      if (a?.record) onDone(a);
    } finally {
      inFlight.current = false;
    }
  };
  return (
    <form noValidate onSubmit={submit} aria-label="Complete the review">
      <TextArea label="Note (optional)" name="note" errors={w.fields} value={note} onInput={setNote} hint="Kept with this review, and printed on the report. Up to 2,000 characters." />
      <ErrorNote error={w.error} placed={["note"]} />
      <div class="downloads">
        <DownloadButton path={`/api/weekly-review/report?note=${enc(note)}`} label="Download the report (HTML)" />
        <DownloadButton path="/api/weekly-review/calendar" label="Download expiries and plans (calendar)" />
      </div>
      <p class="muted small">The report holds what this page shows, without the sample position. Download it before you complete the review: completing starts the next review, so the cycles listed are then those completed after it.</p>
      {record ? <p class="note ok" role="status" data-review-completed={record.id}>Review of {record.review_date} completed {day(record.completed_at)}. The page now shows the next review.</p> : <Done text={w.done} />}
      <div class="row-actions">
        <button class="btn primary" type="submit" disabled={w.busy || !!record}>{record ? "Completed" : w.busy ? "Saving…" : "Complete this review"}</button>
      </div>
      <p class="muted small" data-previous-review>{review?.previous_review_completed_at ? `Last review completed ${day(review.previous_review_completed_at)}.` : "No review has been completed yet."}</p>
    </form>
  );
}

export function Review() {
  const load = useLoad<WeeklyReviewRead>("/api/weekly-review");
  const [record, setRecord] = useState<WeeklyReviewCompleted["record"] | null>(null);
  return (
    <div class="page review">
      <div class="page-head">
        <div>
          <h1>Weekly review</h1>
          <p class="muted">{load.data?.review ? `For ${load.data.review.review_date}` : "Once a week: settle what expired, look at what expires soon, and keep your plans current."}</p>
        </div>
      </div>
      <LoadState load={load} what="The weekly review">
        {() => (
          <>
            <ReviewView review={load.data!.review} />
            <Panel title="Finish the review" id="complete"><Complete review={load.data!.review} record={record} onDone={(a) => { setRecord(a.record); load.reload(); }} /></Panel>
          </>
        )}
      </LoadState>
    </div>
  );
}
