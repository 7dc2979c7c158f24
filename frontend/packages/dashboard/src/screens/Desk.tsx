// The decision desk: the six outcomes of one open option side by side, a
// plan recorded from them, the plans and their state, the operating policy,
// the overrides and findings. Plans never change the wheel ledger; the wheel
// event that carries one out completes it.

import { useState } from "preact/hooks";
import { ApiError } from "../api";
import type { ControlRoomSnapshot, Decision, DecisionCreated, Decisions, Draft, OperatingPolicy, OptionLeg, Overrides, PlanOutcome, PolicyEvaluation, RequestBody, ScenarioComparison, ScenarioComparisonRead, WheelPositionRow } from "../api/types";
import { useApp } from "../context";
import { day, legLabel, money, signClass } from "../format";
import { asApiError, LoadState, Tabs, useLoad, usePositionEvents } from "../components/data";
import { PolicyResult } from "../components/wheelForms";
import { Badge, Check, compact, Done, Empty, ErrorNote, Field, Link, numberOrUndefined, Panel, SelectField, TextArea, textOrUndefined, useWrite } from "../components/ui";
import { BUILT_IN_RULES, draftToRule, figureText, ruleSentence, groupDecisions, MIN_ANNUALIZED_DAYS, pct, SHORT_CYCLE_NOTE, PLANS, type Plan, POLICY_NUMBERS, POLICY_SWITCHES, policyBody, policyToForm, ruleToDraft, type RuleDraft } from "../views";

const enc = encodeURIComponent;

const TABS: Array<[string, string]> = [
  ["", "Compare an option"],
  ["decisions", "Plans"],
  ["policy", "Operating policy"],
  ["overrides", "Overrides and findings"],
];

export function Desk({ parts }: { parts: string[] }) {
  const compare = parts[0] === "compare";
  const tab = compare ? "" : parts[0] ?? "";
  return (
    <div class="page desk">
      <div class="page-head">
        <div>
          <h1>Decision desk</h1>
          <p class="muted">Compare what each outcome would do, write down your plan, and keep to your own rules.</p>
        </div>
      </div>
      <Tabs base="#/desk" current={tab} tabs={TABS} />
      {tab === "" ? <Compare key={parts.join("/")} initialTicker={compare ? parts[1] : undefined} initialLeg={compare ? parts[2] : undefined} /> : null}
      {tab === "decisions" ? <Decisions /> : null}
      {tab === "policy" ? <Policy /> : null}
      {tab === "overrides" ? <Overrides /> : null}
    </div>
  );
}

/* ---------------------------------------------------------------- compare */

const INPUTS: Array<[string, string, string?]> = [
  ["current_option_closing_debit", "Price to buy it back now (per share)", "Needed for buy to close and roll."],
  ["closing_fees", "Closing fees"],
  ["settlement_fees", "Settlement fees", "At expiry, assignment or call-away; none when empty."],
  ["assignment_fees", "Assignment fees"],
  ["sale_fees", "Stock sale fees"],
  ["underlying_price", "Underlying price (per share)"],
  ["manual_option_mark", "Option mark (per share)"],
];

const ROLL_INPUTS: Array<[string, string, string?]> = [
  ["replacement_strike", "Replacement strike"],
  ["replacement_expiry", "Replacement expiry"],
  ["replacement_credit", "Replacement credit (per share)"],
  ["replacement_contracts", "Replacement contracts"],
  ["replacement_fees", "Replacement fees"],
];

const FIGURES: Array<[keyof PlanOutcome, string, "money" | "price" | "int"]> = [
  ["cash_movement_now", "Cash now", "money"],
  ["realized_option_pnl_after", "Realized option P&L after", "money"],
  ["realized_stock_pnl_after", "Realized stock P&L after", "money"],
  ["total_realized_pnl_after", "Total realized P&L after", "money"],
  ["open_premium_after", "Open premium after", "money"],
  ["fees_after", "Fees after", "money"],
  ["current_lot_raw_basis_after", "Share basis after", "price"],
  ["current_lot_premium_adjusted_basis_after", "Premium-adjusted basis after", "price"],
  ["gross_assignment_obligation", "Put obligation", "money"],
  ["break_even", "Break-even after this outcome", "price"],
  ["capital_committed", "Capital committed", "money"],
  ["net_roll_credit_debit", "Net roll credit", "money"],
  ["days_added", "Days added", "int"],
];

const ORDER = ["hold", "close", "expire", "assignment", "called_away", "roll"];

/** The one break-even, as the open options' income context defines it. */
export const BREAK_EVEN_DEFINITION = "Break-even at expiry: for a put, the strike less the net opening credit per share; for a covered call, the raw basis of the covered shares less it.";
export const BREAK_EVEN_AFTER_DEFINITION = "Break-even after an outcome: for holding, that same figure; where shares are held afterwards, their premium-adjusted basis; for a put roll, the new strike less the credit it keeps per share.";

export function ComparisonTable({ comparison }: { comparison: ScenarioComparison | null | undefined }) {
  const { currency } = useApp();
  const sc: ScenarioComparison["scenarios"] = comparison?.scenarios ?? {};
  const keys = ORDER.filter((k) => sc[k]);
  const ctx: Partial<ScenarioComparison["context"]> = comparison?.context ?? {};
  return (
    <>
      <dl class="inline-dl">
        <div><dt>Expiry</dt><dd>{ctx.expiry ?? "—"}{ctx.dte !== null && ctx.dte !== undefined ? ` (${ctx.dte} days)` : ""}</dd></div>
        <div><dt>Break-even at expiry</dt><dd data-break-even>{money(ctx.break_even_at_expiry, currency)}</dd></div>
        <div><dt>Capital committed</dt><dd>{money(ctx.return_denominator, currency)}</dd></div>
        {ctx.intrinsic_value_per_share !== null && ctx.intrinsic_value_per_share !== undefined ? <div><dt>Intrinsic value</dt><dd>{money(ctx.intrinsic_value_per_share, currency)}</dd></div> : null}
      </dl>
      <p class="muted small" data-break-even-definition>{BREAK_EVEN_DEFINITION} {BREAK_EVEN_AFTER_DEFINITION}</p>
      {ctx.return_denominator_definition ? <p class="muted small">{ctx.return_denominator_definition}</p> : null}
      <div class="table-wrap" tabIndex={0} role="region" aria-label="The six outcomes side by side, scrolls sideways when narrow">
        <table class="data comparison" data-comparison>
          <caption class="sr-only">The six outcomes side by side</caption>
          <thead>
            <tr><th scope="col">Figure</th>{keys.map((k) => <th scope="col" key={k} class={`num ${sc[k].applicable ? "" : "not-applicable"}`} data-outcome={k}>{sc[k].label}{sc[k].applicable ? null : <div class="muted small">does not apply</div>}</th>)}</tr>
          </thead>
          <tbody>
            {FIGURES.map(([f, label, kind]) => (
              <tr key={f}>
                <th scope="row">{label}</th>
                {keys.map((k) => {
                  // An outcome that does not apply has no figures of its own.
                  const v = sc[k].applicable ? sc[k][f] : null;
                  const shown = v === null || v === undefined ? "—" : kind === "int" ? String(v) : money(v, currency);
                  return <td key={k} class={`num ${f === "cash_movement_now" || f.startsWith("realized") || f.startsWith("total") ? signClass(v) : ""} ${sc[k].applicable ? "" : "not-applicable"}`}>{shown}</td>;
                })}
              </tr>
            ))}
            <tr>
              <th scope="row">Return</th>
              {keys.map((k) => {
                const r = sc[k].return;
                // As for cycles, a span under a week gets no yearly rate.
                const yearly = Number(r?.interval_days) >= MIN_ANNUALIZED_DAYS;
                return <td key={k} class="num">{r && r.simple !== null && sc[k].applicable ? <>{pct(r.simple, 2)}<div class="muted small" data-yearly={yearly ? "shown" : "left-out"}>{yearly ? `${pct(r.annualized, 1)} a year` : <span title={SHORT_CYCLE_NOTE}>no yearly rate</span>} · {r.interval_days} d</div></> : "—"}</td>;
              })}
            </tr>
          </tbody>
        </table>
      </div>
      <div class="outcome-notes">
        {keys.map((k) => (
          (sc[k].warnings ?? []).length || (sc[k].assumptions ?? []).length ? (
            <div key={k} class="outcome-note" data-outcome-notes={k}>
              <h3>{sc[k].label}</h3>
              {(sc[k].warnings ?? []).map((w) => <p key={w} class="warn-text small"><Badge tone="review">warning</Badge> {w}</p>)}
              {(sc[k].assumptions ?? []).map((a) => <p key={a} class="muted small">{a}</p>)}
              {sc[k].return?.formula ? <p class="muted small">Return: {sc[k].return!.formula}</p> : null}
            </div>
          ) : null
        ))}
      </div>
    </>
  );
}

function RecordPlan({ ticker, inputs, comparison, leg }: { ticker: string; inputs: Record<string, unknown>; comparison: ScenarioComparison; leg: OptionLeg | undefined }) {
  const { today } = useApp();
  const w = useWrite();
  const applicable = PLANS.filter(([k]) => comparison?.scenarios?.[k]?.applicable);
  const [plan, setPlan] = useState<Plan>(applicable[0]?.[0] ?? "hold");
  const [rationale, setRationale] = useState("");
  const [date, setDate] = useState(leg?.expiry && String(leg.expiry) >= today ? String(leg.expiry).slice(0, 10) : today);
  const [saved, setSaved] = useState<Decision | null>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    const a = await w.run<DecisionCreated>("POST", "/api/decisions", { ticker, scenario_inputs: inputs, selected_plan: plan, rationale, planned_action_date: date } satisfies Draft<RequestBody<"/api/decisions">>, {}, "Plan recorded.");
    if (a?.decision) setSaved(a.decision);
  };
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label="Record a plan">
      <div class="fields">
        <SelectField label="Your plan" name="selected_plan" errors={w.fields} value={plan} onChange={(v) => setPlan(v as Plan)} options={PLANS.map(([k, l]) => [k, comparison?.scenarios?.[k]?.applicable ? l : `${l} (does not apply)`])} />
        <Field label="Act or review by" name="planned_action_date" type="date" errors={w.fields} value={date} onInput={setDate} required />
        <TextArea label="Why" name="rationale" errors={w.fields} value={rationale} onInput={setRationale} required hint="A sentence is enough; it is kept with the figures you saw." />
      </div>
      <ErrorNote error={w.error} placed={["selected_plan", "planned_action_date", "rationale"]} />
      {saved ? (
        <p class="note ok" role="status" data-plan-recorded={saved.id}>
          Plan recorded: {saved.selected_plan} by {saved.planned_action_date}. When you carry it out, record the event on <Link to={`#/positions/${enc(ticker)}`}>{ticker}'s page</Link> and pick this plan; it is then marked completed.
        </p>
      ) : null}
      <div class="row-actions"><button class="btn primary" type="submit" disabled={w.busy}>{w.busy ? "Saving…" : "Record plan"}</button></div>
    </form>
  );
}

function Compare({ initialTicker, initialLeg }: { initialTicker?: string; initialLeg?: string }) {
  const { snapshot, client } = useApp();
  const withLegs = ((snapshot?.wheel_positions ?? []) as WheelPositionRow[]).filter((p) => (p.open_options ?? []).length);
  const [ticker, setTicker] = useState<string>(initialTicker ?? withLegs[0]?.ticker ?? "");
  const position = withLegs.find((p) => p.ticker === ticker);
  const legs = position?.open_options ?? [];
  const [legId, setLegId] = useState<string>(initialLeg ?? "");
  const leg = legs.find((l) => String(l.id) === legId) ?? legs[0];
  const [v, setV] = useState<Record<string, string>>({});
  const [result, setResult] = useState<{ comparison: ScenarioComparison; inputs: Record<string, unknown> } | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (k: string) => (val: string) => setV((o) => ({ ...o, [k]: val }));
  if (!withLegs.length) return <Panel><Empty>No position has an open option. Sell a put or a call first, then compare its outcomes here.</Empty></Panel>;
  const compare = async (e: Event) => {
    e.preventDefault();
    const inputs: Record<string, unknown> = compact({ option_id: leg ? String(leg.id) : undefined, replacement_expiry: textOrUndefined(v.replacement_expiry ?? "") });
    for (const [k] of [...INPUTS, ...ROLL_INPUTS]) if (k !== "replacement_expiry") {
      const n = numberOrUndefined(v[k] ?? "");
      if (n !== undefined) inputs[k] = n;
    }
    // Letting an option expire costs nothing unless the user says it does.
    if (inputs.settlement_fees === undefined) inputs.settlement_fees = 0;
    setBusy(true);
    setError(null);
    try {
      const a = await client.ask<ScenarioComparisonRead>(`/api/portfolio/${enc(ticker)}/scenarios`, inputs);
      setResult({ comparison: a.comparison, inputs });
    } catch (err) {
      setResult(null);
      setError(asApiError(err));
    } finally {
      setBusy(false);
    }
  };
  const fe = error?.fields ?? {};
  return (
    <>
      <Panel title="Which option" id="compare-form">
        <form noValidate onSubmit={compare} aria-label="Compare outcomes">
          <div class="fields four">
            <SelectField label="Position" name="ticker" value={ticker} onChange={(t) => { setTicker(t); setLegId(""); setResult(null); }} options={withLegs.map((p) => [p.ticker, p.ticker])} errors={fe} />
            <SelectField label="Open leg" name="option_id" value={leg ? String(leg.id) : ""} onChange={(id) => { setLegId(id); setResult(null); }} options={legs.map((l) => [String(l.id), `${legLabel(l)} × ${l.contracts}, ${l.expiry}`])} errors={fe} />
          </div>
          <h3>Today's numbers</h3>
          <div class="fields four">
            {INPUTS.map(([k, label, hint]) => <Field key={k} label={label} name={k} errors={fe} value={v[k] ?? ""} onInput={set(k)} inputMode="decimal" hint={hint} />)}
          </div>
          <h3>A roll, if you are considering one</h3>
          <div class="fields four">
            {ROLL_INPUTS.map(([k, label]) => <Field key={k} label={label} name={k} errors={fe} value={v[k] ?? ""} onInput={set(k)} type={k === "replacement_expiry" ? "date" : "text"} inputMode={k === "replacement_expiry" ? undefined : "decimal"} />)}
          </div>
          <ErrorNote error={error} placed={["ticker", "option_id", ...INPUTS.map((i) => i[0]), ...ROLL_INPUTS.map((i) => i[0])]} />
          <div class="row-actions"><button class="btn primary" type="submit" disabled={busy}>{busy ? "Comparing…" : "Compare outcomes"}</button></div>
        </form>
      </Panel>
      {result ? (
        <>
          <Panel title={`Outcomes for ${ticker} ${leg ? legLabel(leg) : ""}`} id="outcomes"><ComparisonTable comparison={result.comparison} /></Panel>
          <Panel title="Record your plan" id="plan"><RecordPlan key={JSON.stringify(result.inputs)} ticker={ticker} inputs={result.inputs} comparison={result.comparison} leg={leg} /></Panel>
        </>
      ) : null}
    </>
  );
}

/* -------------------------------------------------------------- decisions */

function CompletePlan({ d, onDone }: { d: Decision; onDone: () => void }) {
  const w = useWrite();
  const { snapshot } = useApp();
  const p = ((snapshot?.wheel_positions ?? []) as WheelPositionRow[]).find((x) => x.ticker === d.ticker);
  const read = usePositionEvents(p);
  const events = read.events.slice().reverse();
  const [chosen, setEventId] = useState<string | null>(null);
  // The newest event until one is chosen (the events may still be on their way).
  const eventId = chosen ?? (events[0]?.id ? String(events[0].id) : "");
  const submit = async (e: Event) => {
    e.preventDefault();
    const ev = events.find((x) => String(x.id) === eventId);
    const a = await w.run("POST", `/api/decisions/${enc(d.id)}/complete`, { completion_event_id: eventId, actual_values: ev?.details ?? {} } satisfies RequestBody<"/api/decisions/{decision_id}/complete">, {}, "Plan linked to the event.");
    if (a) onDone();
  };
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label={`Link the plan for ${d.ticker}`}>
      <SelectField label="The event that carried it out" name="completion_event_id" errors={w.fields} value={eventId} onChange={setEventId} options={events.length ? events.map((x) => [String(x.id), `${day(x.timestamp)} · ${String(x.event).replace(/_/g, " ")}`]) : [["", read.loading ? "Reading the events…" : "No recorded event"]]} />
      <ErrorNote error={w.error} placed={["completion_event_id"]} />
      <div class="row-actions"><button class="btn" type="submit" disabled={w.busy || !eventId}>Link</button></div>
    </form>
  );
}

/** Said of a plan checked against the defaults while no policy was saved. */
export const PLAN_DEFAULTS_NOTE = "against the default policy: no policy was saved, so recording the option does not enforce it or ask for an override.";

function PlanRow({ d, onChanged }: { d: Decision; onChanged: () => void }) {
  const [linking, setLinking] = useState(false);
  const tone = d.status === "completed" ? "ok" : d.status === "stale" ? "review" : "setup";
  const pva = d.planned_vs_actual;
  return (
    <li class="plan" data-decision={d.id} data-status={d.status}>
      <p>
        <Badge tone={tone}>{d.status}</Badge> <strong><Link to={`#/positions/${enc(d.ticker)}`}>{d.ticker}</Link></strong> {d.option_type} {d.strike} · {d.expiry} — <strong>{PLANS.find((x) => x[0] === d.selected_plan)?.[1] ?? d.selected_plan}</strong> by {d.planned_action_date}
      </p>
      <p class="small">{d.rationale}</p>
      {d.status === "stale" && d.stale_reason ? <p class="muted small">{d.stale_reason}</p> : null}
      {d.policy_results?.status && d.policy_results.status !== "pass" ? <p class="small"><Badge tone={d.policy_results.status === "blocked" ? "urgent" : "review"}>policy {d.policy_results.status}</Badge> when planned{d.policy_results.configured === false ? <span data-plan-default-policy>{` ${PLAN_DEFAULTS_NOTE}`}</span> : null}</p> : null}
      {d.policy_results && d.policy_results.configured === null ? <p class="muted small">Policy not verified for this plan.</p> : null}
      {pva ? (
        <p class="muted small">Completed {day(d.completed_at)} by event {String(d.completion_event_id).slice(0, 8)}…{pva.planned?.scenario ? ` · planned cash ${money(pva.planned.scenario.cash_movement_now)}` : ""}</p>
      ) : null}
      {d.status === "planned" || d.status === "unreviewed" ? (
        linking ? <CompletePlan d={d} onDone={() => { setLinking(false); onChanged(); }} /> : <button class="btn small ghost" onClick={() => setLinking(true)}>Link to an event already recorded…</button>
      ) : null}
    </li>
  );
}

function PlanList({ title, items, empty, onChanged }: { title: string; items: Decision[]; empty: string; onChanged: () => void }) {
  return (
    <Panel title={`${title} (${items.length})`} id={`plans-${title.toLowerCase().replace(/\W+/g, "-")}`}>
      {items.length ? <ul class="plain-list plans">{items.map((d) => <PlanRow key={`${d.id}-${d.status}`} d={d} onChanged={onChanged} />)}</ul> : <Empty>{empty}</Empty>}
    </Panel>
  );
}

function Decisions() {
  const { today } = useApp();
  const load = useLoad<Decisions>("/api/decisions");
  return (
    <LoadState load={load} what="Plans">
      {() => {
        const g = groupDecisions(load.data!.decisions ?? [], today);
        return (
          <>
            <PlanList title="Due" items={g.due} empty="Nothing is due today." onChanged={load.reload} />
            <PlanList title="Planned" items={g.planned} empty="No plans for later." onChanged={load.reload} />
            <PlanList title="Stale" items={g.stale} empty="No stale plans." onChanged={load.reload} />
            <PlanList title="Completed" items={g.completed} empty="No completed plans yet." onChanged={load.reload} />
            <p class="muted small">A plan goes stale when its position changes before the plan is carried out; record a new one from the comparison.</p>
          </>
        );
      }}
    </LoadState>
  );
}

/* ----------------------------------------------------------------- policy */

const OPERATORS = ["eq", "neq", "gt", "lt", "gte", "lte", "truthy", "falsy"];
const POINTS: Array<[string, string]> = [["pre_decision", "Before recording"], ["post_record", "After recording"], ["continuous", "Whole book"]];

function RuleEditor({ d, builtIn, onChange, onRemove, errors }: { d: RuleDraft; builtIn: boolean; onChange: (d: RuleDraft) => void; onRemove: () => void; errors: Record<string, string> }) {
  const { currency } = useApp();
  const set = <K extends keyof RuleDraft>(k: K) => (v: RuleDraft[K]) => onChange({ ...d, [k]: v });
  return (
    <li class="rule" data-rule={d.id}>
      <div class="rule-head">
        <strong>{d.name || d.id || "New rule"}</strong> {builtIn ? <Badge tone="muted">built in</Badge> : <Badge tone="setup">your own</Badge>}
        <Check label="On" checked={d.enabled} onChange={set("enabled")} />
        <button type="button" class="btn small ghost" onClick={onRemove}>Remove</button>
      </div>
      {builtIn ? (
        <p class="muted small" data-rule-sentence>{ruleSentence(d, (v) => money(v, currency))}</p>
      ) : (
        <div class="fields four">
          <Field label="Rule id" name="rule_id" value={d.id} onInput={set("id")} errors={errors} />
          <Field label="Name" name="rule_name" value={d.name} onInput={set("name")} />
          <SelectField label="Applies to" name="scope" value={d.scope} onChange={set("scope")} options={[["global", "Everything"], ["ticker", "One ticker"], ["instrument", "Puts or calls"]]} />
          <Field label={d.scope === "instrument" ? "PUT or CALL" : "Ticker (empty: every ticker)"} name="scope_value" value={d.scope_value} onInput={set("scope_value")} />
          <Field label="Figure (path)" name="field" value={d.field} onInput={set("field")} hint="e.g. candidate.dte, event.strike, concentration_pct" />
          <SelectField label="Test" name="operator" value={d.operator} onChange={set("operator")} options={OPERATORS.map((o) => [o, o])} />
          <Field label="Limit" name="value" value={d.value} onInput={set("value")} />
          <SelectField label="When it fails" name="severity" value={d.severity} onChange={set("severity")} options={[["info", "Note it"], ["warn", "Warn"], ["block", "Block"]]} />
          <fieldset class="points">
            <legend>Checked</legend>
            {POINTS.map(([p, l]) => <Check key={p} label={l} checked={d.injection_points.includes(p)} onChange={(c) => set("injection_points")(c ? [...d.injection_points, p] : d.injection_points.filter((x) => x !== p))} />)}
          </fieldset>
          <Field label="Why" name="rationale" value={d.rationale} onInput={set("rationale")} wide />
        </div>
      )}
    </li>
  );
}

function PolicyForm({ policy, configured, onSaved }: { policy: OperatingPolicy["policy"]; configured: boolean; onSaved: (p: OperatingPolicy) => void }) {
  const w = useWrite();
  const [form, setForm] = useState(policyToForm(policy));
  const [rules, setRules] = useState<RuleDraft[]>((policy?.rules ?? []).map(ruleToDraft));
  const [touchedRules, setTouchedRules] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    const a = await w.run<OperatingPolicy>("PUT", "/api/operating-policy", policyBody(form, touchedRules ? rules.map(draftToRule) : (policy?.rules ?? null)), {}, "Operating policy saved.");
    if (a?.policy) onSaved(a);
  };
  const setRule = (i: number, d: RuleDraft) => { setTouchedRules(true); setRules(rules.map((r, j) => (j === i ? d : r))); };
  const fe = w.fields;
  return (
    <form noValidate onSubmit={submit} aria-label="Operating policy">
      <p class="muted">{configured ? "Your saved policy is checked before every new option." : "No policy is saved yet: these are the defaults. Until you save, the forms show what the defaults would say, but recording an option does not enforce them, asks for no override and adds nothing to the override ledger."}</p>
      <div class="fields three">
        {POLICY_NUMBERS.map(([k, label, hint]) => <Field key={k} label={label} name={k} errors={fe} value={form[k]} onInput={(v) => setForm({ ...form, [k]: v })} inputMode="decimal" hint={hint} />)}
      </div>
      {POLICY_SWITCHES.map(([k, label]) => <Check key={k} name={k} label={label} checked={form[k] !== "false"} onChange={(c) => setForm({ ...form, [k]: c ? "true" : "false" })} />)}
      {fe.policy ? <p class="field-error" data-field="policy">{fe.policy}</p> : null}
      <h3>Rules</h3>
      <ul class="plain-list rules">
        {rules.map((d, i) => <RuleEditor key={i} d={d} builtIn={BUILT_IN_RULES.has(d.id)} errors={{}} onChange={(n) => setRule(i, n)} onRemove={() => { setTouchedRules(true); setRules(rules.filter((_, j) => j !== i)); }} />)}
      </ul>
      {fe.rules ? <p class="field-error" data-field="rules">{fe.rules}</p> : null}
      <button type="button" class="btn small" onClick={() => { setTouchedRules(true); setRules([...rules, { id: "", name: "", scope: "global", scope_value: "", injection_points: ["pre_decision"], field: "", operator: "lte", value: "", severity: "warn", rationale: "", enabled: true }]); }}>Add a rule of your own</button>
      <ErrorNote error={w.error} placed={[...POLICY_NUMBERS.map((p) => p[0]), ...POLICY_SWITCHES.map((p) => p[0]), "policy", "rules"]} />
      <Done text={w.done} />
      <div class="row-actions"><button class="btn primary" type="submit" disabled={w.busy}>{w.busy ? "Saving…" : "Save policy"}</button></div>
    </form>
  );
}

function Policy() {
  const load = useLoad<OperatingPolicy>("/api/operating-policy");
  return (
    <Panel title="Operating policy" id="policy">
      <LoadState load={load} what="The operating policy">
        {() => <PolicyForm policy={load.data!.policy} configured={!!load.data!.configured} onSaved={(a) => load.set(a)} />}
      </LoadState>
    </Panel>
  );
}

/* ------------------------------------------------------- overrides, findings */

function BookCheck() {
  const { client } = useApp();
  const [result, setResult] = useState<PolicyEvaluation | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      setResult(await client.ask<PolicyEvaluation>("/api/operating-policy/evaluate", { mode: "book" } satisfies Draft<RequestBody<"/api/operating-policy/evaluate">>));
    } catch (e) {
      setError(asApiError(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Panel title="Check the whole book now" id="book-check" actions={<button class="btn small" onClick={run} disabled={busy}>{busy ? "Checking…" : "Check"}</button>}>
      <ErrorNote error={error} />
      {result ? <PolicyResult evaluation={result.evaluation} configured={!!result.configured} /> : <p class="muted small">Runs your whole-book rules, allocation drift and loss budget against today's book.</p>}
    </Panel>
  );
}

export const NO_POLICY_NO_OVERRIDES = "No override is recorded: no operating policy is saved, so its warnings are not enforced and there is nothing to override.";

function Overrides() {
  const { snapshot, currency } = useApp();
  const load = useLoad<Overrides>("/api/overrides");
  const policy = useLoad<OperatingPolicy>("/api/operating-policy");
  const findings: Partial<ControlRoomSnapshot["policy_findings"]> = snapshot?.policy_findings ?? {};
  const all = [...(findings.continuous ?? []).map((f) => ({ ...f, kind: "Whole book" })), ...(findings.post_record ?? []).map((f) => ({ ...f, kind: "After recording" }))];
  return (
    <>
      <Panel title="Warnings you overrode" id="overrides">
        <LoadState load={load} what="Overrides">
          {() => (load.data!.overrides ?? []).length ? (
            <div class="table-wrap" tabIndex={0} role="region" aria-label="Override ledger, scrolls sideways when narrow">
              <table class="data">
                <caption class="sr-only">Override ledger</caption>
                <thead><tr><th scope="col">When</th><th scope="col">Rule</th><th scope="col">Actual</th><th scope="col">Limit</th><th scope="col">Reason</th><th scope="col">Plan or event</th></tr></thead>
                <tbody>
                  {load.data!.overrides.slice().reverse().map((o) => (
                    <tr key={o.id}><td>{day(o.recorded_at)}</td><td>{o.rule_snapshot?.name ?? o.rule_id}</td><td>{String(o.actual ?? "—")}</td><td>{String(o.limit ?? "—")}</td><td>{o.reason}</td><td class="small mono">{String(o.decision_id ?? "")}{o.outcome?.event ? ` · ${o.outcome.event}` : ""}</td></tr>
                  ))}
                </tbody>
              </table>
            </div>
          ) : <Empty>{policy.data && !policy.data.configured ? NO_POLICY_NO_OVERRIDES : "You have not overridden a policy warning."}</Empty>}
        </LoadState>
      </Panel>
      <Panel title="Policy findings" id="findings-list">
        {all.length ? (
          <ul class="findings">
            {all.map((f, i) => (
              <li key={f.id ?? `${f.rule_id}-${i}`}>
                <Badge tone={f.status === "blocked" ? "urgent" : f.status === "warning" ? "review" : "muted"}>{f.status}</Badge> <strong>{f.ticker || "Book"}</strong> · {f.name ?? f.rule_id}
                <p class="muted small">{f.kind}{f.rationale ? ` — ${f.rationale}` : ""}{f.actual !== undefined ? ` (found ${figureText(f.rule_snapshot?.predicate?.field ?? f.rule_id, f.actual, (v) => money(v, currency))}, limit ${figureText(f.rule_snapshot?.predicate?.field ?? f.rule_id, f.limit, (v) => money(v, currency))})` : ""}</p>
              </li>
            ))}
          </ul>
        ) : <Empty>No policy findings.</Empty>}
      </Panel>
      <BookCheck />
    </>
  );
}
