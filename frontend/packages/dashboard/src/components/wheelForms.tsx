// Forms for every wheel operation. Each sends only what was entered, shows the
// service's field messages beside their inputs, and puts the snapshot of the
// answer in place (useWrite) so the control room is current without a reload.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { ApiError } from "../api";
import { amountText, fractionValue, premiumAboveStrike } from "../amounts";
import { useApp } from "../context";
import { eventLabel, legLabel, money } from "../format";
import { figureText, pct } from "../views";
import { Badge, Check, compact, Done, ErrorNote, Field, numberOrUndefined, SelectField, TextArea, textOrUndefined, useWrite } from "./ui";
import { DatesToConfirm, DateWarning, useDateChecks } from "./dateChecks";
import type { Answer, Decision, Decisions, Draft, ManualMark, OptionLeg, PolicyCheck, PolicyEvaluation, PositionAccount, PositionEvent, RequestBody, ShareLot, WheelMutation, WheelStatus } from "../api/types";

const enc = encodeURIComponent;

function Actions(props: { busy: boolean; label: string; onCancel?: () => void; disabled?: boolean; danger?: boolean }) {
  return (
    <div class="row-actions">
      {props.onCancel ? <button type="button" class="btn ghost" onClick={props.onCancel}>Cancel</button> : null}
      <button type="submit" class={`btn ${props.danger ? "danger" : "primary"}`} disabled={props.busy || props.disabled}>{props.busy ? "Saving…" : props.label}</button>
    </div>
  );
}

function useFormState<T extends Record<string, string>>(initial: T): [T, (k: keyof T) => (v: string) => void, (next: T) => void] {
  const [v, setV] = useState<T>(initial);
  return [v, (k) => (val) => setV((old) => ({ ...old, [k]: val })), setV];
}

export interface FormProps {
  ticker: string;
  onDone?: (answer: WheelMutation) => void;
  onCancel?: () => void;
}

/* ------------------------------------------------------------------ shares */

export function SharesForm(props: { ticker?: string; onDone?: (answer: WheelMutation) => void; onCancel?: () => void }) {
  const w = useWrite();
  const [v, set] = useFormState({ ticker: props.ticker ?? "", shares: "", basis: "", fees: "", account_id: "", account_name: "", broker: "", acquired_at: "" });
  const checks = useDateChecks("shares", { acquired_at: v.acquired_at });
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!checks.pass()) return;
    const body = compact({
      ticker: v.ticker.trim(),
      shares: numberOrUndefined(v.shares),
      basis: numberOrUndefined(v.basis),
      fees: numberOrUndefined(v.fees),
      account_id: textOrUndefined(v.account_id),
      account_name: textOrUndefined(v.account_name),
      broker: textOrUndefined(v.broker),
      acquired_at: textOrUndefined(v.acquired_at),
    } satisfies Draft<RequestBody<"/api/portfolio/shares">>);
    const a = await w.run<WheelMutation>("POST", "/api/portfolio/shares", body, {}, "Shares recorded.");
    if (a) props.onDone?.(a);
  };
  const e = w.fields;
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label="Record shares">
      <div class="fields">
        {props.ticker ? null : <Field label="Ticker" name="ticker" errors={e} value={v.ticker} onInput={set("ticker")} required placeholder="e.g. AAPL" autoFocus />}
        <Field label="Shares" name="shares" errors={e} value={v.shares} onInput={set("shares")} required inputMode="numeric" type="number" step="1" min="1" />
        <Field label="Price per share" name="basis" errors={e} value={v.basis} onInput={set("basis")} required inputMode="decimal" type="number" step="any" hint="What you paid per share, before fees." />
        <Field label="Fees" name="fees" errors={e} value={v.fees} onInput={set("fees")} inputMode="decimal" type="number" step="any" />
        <Field label="Bought on" name="acquired_at" errors={e} value={v.acquired_at} onInput={set("acquired_at")} type="date" />
        <DateWarning name="acquired_at" checks={checks} />
      </div>
      <DatesToConfirm checks={checks} />
      <AccountFields v={v} set={set} e={e} />
      <ErrorNote error={w.error} placed={["ticker", "shares", "basis", "fees", "acquired_at", "account_id", "account_name", "broker"]} />
      <Done text={w.done} />
      <Actions busy={w.busy} label="Record shares" onCancel={props.onCancel} />
    </form>
  );
}

type AccountTexts = { account_id: string; account_name: string; broker: string };

function AccountFields({ v, set, e }: { v: AccountTexts; set: (k: keyof AccountTexts) => (val: string) => void; e: Record<string, string> }) {
  return (
    <details class="more">
      <summary>Account and broker (optional)</summary>
      <div class="fields">
        <Field label="Account id" name="account_id" errors={e} value={v.account_id} onInput={set("account_id")} placeholder="default" />
        <Field label="Account name" name="account_name" errors={e} value={v.account_name} onInput={set("account_name")} />
        <Field label="Broker" name="broker" errors={e} value={v.broker} onInput={set("broker")} />
      </div>
    </details>
  );
}

/**
 * A premium larger than its strike is nearly always a slip of the decimal
 * mark; it is recorded only once the user confirms it, and the confirmation
 * holds for exactly the figures confirmed.
 */
function usePremiumConfirm(premium: string, strike: string) {
  const [confirmed, setConfirmed] = useState<string | null>(null);
  const sentence = premiumAboveStrike(numberOrUndefined(premium), numberOrUndefined(strike));
  const pair = `${premium}|${strike}`;
  const ok = !sentence || confirmed === pair;
  const box = sentence ? (
    <div class="note review premium-check" role="alert" data-premium-check>
      <p>{sentence}</p>
      <Check label="The premium is right as typed" name="confirm_premium" checked={confirmed === pair} onChange={(c) => setConfirmed(c ? pair : null)} />
    </div>
  ) : null;
  return { ok, box };
}

/* ---------------------------------------------------------- policy check */

export const DEFAULT_POLICY_NOTE = "No operating policy is saved, so these defaults are shown for guidance only: recording does not enforce them, asks for no reason and adds nothing to the override ledger. Save a policy on the decision desk to have it enforced.";

/**
 * What recording will do with an evaluation. Without a saved policy the
 * service records every option as passing (its evaluation says
 * `configured` false), so a warning or a block of the defaults is advice
 * only and the form asks for no override.
 */
export function enforcedStatus(result: { evaluation: Evaluation | null | undefined; configured: boolean } | null | undefined): string | undefined {
  if (!result) return undefined;
  return result.configured ? String(result.evaluation?.status ?? "pass") : "pass";
}
const CHECK_WORDS: Record<string, string> = { pass: "passes", warning: "warns", blocked: "blocks", info: "note" };

/** The figure a check compares: the rule's field, else its code. */
function checkFigure(k: PolicyCheck): string {
  return String(k?.rule_snapshot?.predicate?.field ?? k?.code ?? k?.rule_id ?? "");
}

/** An evaluation of a candidate or of the book, or the one a recorded plan keeps. */
type Evaluation = PolicyEvaluation["evaluation"] | Decision["policy_results"];

export function PolicyResult({ evaluation, configured }: { evaluation: Evaluation | null | undefined; configured: boolean }) {
  const { currency } = useApp();
  const status = String(evaluation?.status ?? "pass");
  const checks: PolicyCheck[] = evaluation?.checks ?? [];
  const c: Partial<Decision["policy_results"]["candidate"]> = evaluation?.candidate ?? {};
  const whose = configured ? "Your operating policy" : "The default policy";
  const advice = !configured && status !== "pass";
  return (
    <div class={`policy policy-${status}`} role="status" aria-live="polite" data-policy-status={status} data-policy-enforced={configured ? status : "pass"}>
      <p class="policy-head">
        <Badge tone={status === "blocked" ? "urgent" : status === "warning" ? "review" : "ok"}>{CHECK_WORDS[status] ?? status}</Badge>{" "}
        {status === "pass" ? (configured ? "Every check of your operating policy passes." : "Every check of the default policy passes.")
          : advice ? `${whose} would ${status === "warning" ? "warn about" : "block"} this option.`
          : status === "warning" ? `${whose} warns about this option. Record why you are going ahead to continue.` : `${whose} blocks this option. It cannot be recorded as it is.`}
        {configured ? null : <span data-default-policy> {DEFAULT_POLICY_NOTE}</span>}
      </p>
      {c.capital_committed !== undefined ? (
        <p class="muted small">Capital committed {money(c.capital_committed, currency)} · net opening credit {money(c.net_opening_credit, currency)} · annualized premium return {c.annualized_premium_return !== undefined ? pct(c.annualized_premium_return, 2) : "—"}</p>
      ) : null}
      {checks.length ? (
        <ul class="checks">
          {checks.map((k, i) => (
            <li key={k.code ?? k.rule_id ?? i} class={`check-${k.status}`}>
              <Badge tone={k.status === "blocked" ? "urgent" : k.status === "warning" ? "review" : k.status === "info" ? "muted" : "ok"}>{CHECK_WORDS[k.status] ?? k.status}</Badge>{" "}
              <strong>{k.label ?? k.name ?? k.code ?? k.rule_id}</strong>
              {k.actual !== undefined ? <span class="muted small"> found {figureText(checkFigure(k), k.actual, (v) => money(v, currency))}{k.limit !== undefined ? `, limit ${figureText(checkFigure(k), k.limit, (v) => money(v, currency))}` : ""}</span> : null}
              {k.explanation || k.rationale ? <p class="small">{k.explanation ?? k.rationale}</p> : null}
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

/** The override reason and the decision it follows, shown when the policy warns. */
function OverrideFields(props: { ticker: string; reason: string; setReason: (v: string) => void; decision: string; setDecision: (v: string) => void; errors: Record<string, string> }) {
  const { client } = useApp();
  const [decisions, setDecisions] = useState<Decision[]>([]);
  useEffect(() => {
    if (!props.ticker) return;
    client
      .get<Decisions>(`/api/decisions?ticker=${enc(props.ticker)}`)
      .then((a) => setDecisions(a?.decisions ?? []))
      .catch(() => setDecisions([]));
  }, [props.ticker]);
  const options: Array<[string, string]> = [["", "No recorded decision"], ...decisions.map((d) => [String(d.id), `${d.selected_plan ?? "plan"} · ${d.planned_action_date ?? ""} · ${d.status ?? ""}`] as [string, string])];
  return (
    <div class="override">
      <TextArea label="Why are you overriding the warning?" name="override_reason" errors={props.errors} value={props.reason} onInput={props.setReason} required hint="Kept with the event and in the override ledger." />
      <SelectField label="Decision this follows" name="decision_id" errors={props.errors} value={props.decision} onChange={props.setDecision} options={options} hint="Link a plan you recorded earlier; it is marked completed by this event." />
    </div>
  );
}

/** A proposed option, as the evaluation route takes it. */
type Candidate = Draft<RequestBody<"/api/portfolio/options">> & { ticker: string; option_type: "put" | "call" };

/**
 * The evaluation route takes an option or the whole book, and refuses a body
 * that fits neither with the refusals of both. An option form has none of
 * the book's fields, so their refusals are not the form's to show.
 */
const BOOK_EVALUATION_FIELDS = ["mode", "as_of_date"];
function optionRefusal(e: ApiError): ApiError {
  const names = Object.keys(e.fields);
  if (!names.some((k) => BOOK_EVALUATION_FIELDS.includes(k))) return e;
  const fields = Object.fromEntries(Object.entries(e.fields).filter(([k]) => !BOOK_EVALUATION_FIELDS.includes(k)));
  return new ApiError(e.status, e.kind, e.message, fields, e.feature);
}

/** Evaluates a candidate against the operating policy; writes nothing. */
function usePolicy() {
  const { client } = useApp();
  const [result, setResult] = useState<{ evaluation: Evaluation; configured: boolean } | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [busy, setBusy] = useState(false);
  const check = async (candidate: Candidate) => {
    setBusy(true);
    setError(null);
    try {
      const a = await client.ask<PolicyEvaluation>("/api/operating-policy/evaluate", compact({ ...candidate }));
      setResult({ evaluation: a.evaluation, configured: !!a.configured });
    } catch (e) {
      setResult(null);
      setError(e instanceof ApiError ? optionRefusal(e) : new ApiError(0, "unexpected", String(e)));
    } finally {
      setBusy(false);
    }
  };
  return { result, error, busy, check, clear: () => setResult(null) };
}

const PLAN_FOR_ACTION: Record<string, string> = { buy_to_close: "close", expired: "expire", assigned: "assignment", called_away: "called_away", roll: "roll" };

/**
 * The recorded plan an event carries out. A planned decision for this very
 * leg whose course matches the action is chosen at first; the user can pick
 * another or none. The service completes the chosen plan with the event.
 */
export function DecisionPicker(props: { ticker: string; optionId: string; action: string; value: string; onChange: (v: string) => void; errors: Record<string, string> }) {
  const { client } = useApp();
  const [plans, setPlans] = useState<Decision[]>([]);
  useEffect(() => {
    let live = true;
    client
      .get<Decisions>(`/api/decisions?status=planned&ticker=${enc(props.ticker)}`)
      .then((a) => {
        if (!live) return;
        const mine = (a?.decisions ?? []).filter((d) => String(d.option_id) === String(props.optionId));
        setPlans(mine);
        const match = mine.find((d) => d.selected_plan === PLAN_FOR_ACTION[props.action]);
        if (match && !props.value) props.onChange(String(match.id));
      })
      .catch(() => live && setPlans([]));
    return () => {
      live = false;
    };
  }, [props.ticker, props.optionId, props.action]);
  if (!plans.length) return null;
  const options: Array<[string, string]> = [["", "No recorded plan"], ...plans.map((d) => [String(d.id), `${d.selected_plan} · planned for ${d.planned_action_date}`] as [string, string])];
  return <SelectField label="Plan this carries out" name="decision_id" errors={props.errors} value={props.value} onChange={props.onChange} options={options} hint="The plan is marked completed with this event." />;
}

/* ------------------------------------------------------------ sell option */

export function OptionForm(props: { ticker?: string; type: "put" | "call"; onDone?: (a: WheelMutation) => void; onCancel?: () => void }) {
  const w = useWrite();
  const policy = usePolicy();
  const [v, set0] = useFormState({ ticker: props.ticker ?? "", strike: "", premium: "", contracts: "1", expiry: "", fees: "", opened_at: "", account_id: "", account_name: "", broker: "" });
  const [reason, setReason] = useState("");
  const [decision, setDecision] = useState("");
  const [pastOk, setPastOk] = useState(false);
  // Any change to the terms makes the earlier evaluation stale.
  const set = (k: keyof typeof v) => (val: string) => { policy.clear(); set0(k)(val); };
  const candidate = (): Candidate => ({
    ticker: v.ticker.trim(),
    option_type: props.type,
    strike: numberOrUndefined(v.strike),
    premium: numberOrUndefined(v.premium),
    contracts: numberOrUndefined(v.contracts),
    expiry: textOrUndefined(v.expiry),
    fees: numberOrUndefined(v.fees),
  });
  const status = enforcedStatus(policy.result);
  const premiumCheck = usePremiumConfirm(v.premium, v.strike);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!policy.result) {
      await policy.check(candidate());
      return;
    }
    if (!premiumCheck.ok) return;
    const body = compact({
      ...candidate(),
      confirm_past_expiry: pastOk || undefined,
      override_reason: status === "warning" ? textOrUndefined(reason) : undefined,
      decision_id: textOrUndefined(decision),
      opened_at: textOrUndefined(v.opened_at),
      account_id: textOrUndefined(v.account_id),
      account_name: textOrUndefined(v.account_name),
      broker: textOrUndefined(v.broker),
    } satisfies Draft<RequestBody<"/api/portfolio/options">>);
    const a = await w.run<WheelMutation>("POST", "/api/portfolio/options", body, {}, props.type === "put" ? "Put recorded." : "Call recorded.");
    if (a) props.onDone?.(a);
  };
  const e = { ...policy.error?.fields, ...w.fields };
  const label = props.type === "put" ? "Sell a put" : "Sell a call";
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label={label}>
      <div class="fields">
        {props.ticker ? null : <Field label="Ticker" name="ticker" errors={e} value={v.ticker} onInput={set("ticker")} required autoFocus />}
        <Field label="Strike" name="strike" errors={e} value={v.strike} onInput={set("strike")} required type="number" step="any" inputMode="decimal" />
        <Field label="Premium per share" name="premium" errors={e} value={v.premium} onInput={set("premium")} required type="number" step="any" inputMode="decimal" />
        <Field label="Contracts" name="contracts" errors={e} value={v.contracts} onInput={set("contracts")} required type="number" step="1" min="1" />
        <Field label="Expiry" name="expiry" errors={e} value={v.expiry} onInput={set("expiry")} required type="date" />
        <Field label="Fees" name="fees" errors={e} value={v.fees} onInput={set("fees")} type="number" step="any" />
        <Field label="Sold on" name="opened_at" errors={e} value={v.opened_at} onInput={set0("opened_at")} type="date" />
      </div>
      <AccountFields v={v} set={set0} e={e} />
      <Check label="The expiry is in the past and I mean it (recording an old trade)" checked={pastOk} onChange={setPastOk} name="confirm_past_expiry" />
      <ErrorNote error={policy.error} placed={["ticker", "strike", "premium", "contracts", "expiry", "fees"]} />
      {premiumCheck.box}
      {policy.result ? <PolicyResult evaluation={policy.result.evaluation} configured={policy.result.configured} /> : null}
      {status === "warning" ? <OverrideFields ticker={v.ticker.trim()} reason={reason} setReason={setReason} decision={decision} setDecision={setDecision} errors={e} /> : null}
      <ErrorNote error={w.error} placed={["ticker", "strike", "premium", "contracts", "expiry", "fees", "opened_at", "override_reason", "decision_id", "account_id", "account_name", "broker"]} />
      <Done text={w.done} />
      <Actions busy={w.busy || policy.busy} label={policy.result ? (status === "warning" ? "Record with override" : `Record the ${props.type}`) : "Check against policy"} disabled={status === "blocked" || (!!policy.result && !premiumCheck.ok)} onCancel={props.onCancel} />
    </form>
  );
}

/* ---------------------------------------------------------------- settle */

const SETTLE_LABELS: Record<string, string> = {
  buy_to_close: "Buy to close",
  expired: "Expired worthless",
  assigned: "Put assigned",
  called_away: "Called away",
};

export function SettleForm(props: FormProps & { leg: OptionLeg; action: "buy_to_close" | "expired" | "assigned" | "called_away"; lots: ShareLot[] }) {
  const w = useWrite();
  const [v, set] = useFormState({ close_price: "", fees: "", contracts: "", effective_date: "", decision_id: "" });
  const [lotIds, setLotIds] = useState<string[]>([]);
  const submit = async (e: Event) => {
    e.preventDefault();
    const body = compact({
      action: props.action,
      option_id: props.leg.id,
      close_price: props.action === "buy_to_close" ? numberOrUndefined(v.close_price) : undefined,
      fees: numberOrUndefined(v.fees),
      contracts: numberOrUndefined(v.contracts),
      effective_date: textOrUndefined(v.effective_date),
      decision_id: textOrUndefined(v.decision_id),
      lot_ids: props.action === "called_away" && lotIds.length ? lotIds : undefined,
    } satisfies Draft<RequestBody<"/api/portfolio/{ticker}/events">>);
    const a = await w.run<WheelMutation>("POST", `/api/portfolio/${enc(props.ticker)}/events`, body, {}, `${SETTLE_LABELS[props.action]} recorded.`);
    if (a) props.onDone?.(a);
  };
  const e = w.fields;
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label={`${SETTLE_LABELS[props.action]}: ${legLabel(props.leg)}`}>
      <p class="form-lead">{SETTLE_LABELS[props.action]} · {legLabel(props.leg)} × {props.leg.contracts}, expiring {props.leg.expiry}</p>
      <div class="fields">
        {props.action === "buy_to_close" ? <Field label="Closing price per share" name="close_price" errors={e} value={v.close_price} onInput={set("close_price")} required type="number" step="any" autoFocus /> : null}
        <Field label="Fees" name="fees" errors={e} value={v.fees} onInput={set("fees")} type="number" step="any" />
        <Field label="Contracts" name="contracts" errors={e} value={v.contracts} onInput={set("contracts")} type="number" step="1" min="1" hint={Number(props.leg.contracts) > 1 ? `All ${props.leg.contracts} when left empty.` : "The one contract when left empty."} />
        <Field label="On" name="effective_date" errors={e} value={v.effective_date} onInput={set("effective_date")} type="date" hint="Today when left empty." />
        <DecisionPicker ticker={props.ticker} optionId={String(props.leg.id)} action={props.action} value={v.decision_id} onChange={set("decision_id")} errors={e} />
      </div>
      {props.action === "called_away" && props.lots.length > 1 ? (
        <fieldset class="lots-pick">
          <legend>Lots the shares leave from (optional)</legend>
          {props.lots.map((l) => (
            <Check key={l.id} label={`${l.quantity} shares · ${l.account_id} · basis ${money(l.raw_basis)}`} checked={lotIds.includes(l.id)} onChange={(c) => setLotIds((old) => (c ? [...old, l.id] : old.filter((x) => x !== l.id)))} />
          ))}
          {e.lot_ids ? <p class="field-error" data-field="lot_ids">{e.lot_ids}</p> : null}
        </fieldset>
      ) : null}
      <ErrorNote error={w.error} placed={["close_price", "fees", "contracts", "effective_date", "lot_ids", "decision_id"]} />
      <Done text={w.done} />
      <Actions busy={w.busy} label={`Record: ${SETTLE_LABELS[props.action].toLowerCase()}`} onCancel={props.onCancel} />
    </form>
  );
}

/* ------------------------------------------------------------------ rolls */

export function RollForm(props: FormProps & { leg: OptionLeg }) {
  const w = useWrite();
  const policy = usePolicy();
  const [v, set0] = useFormState({ close_price: "", close_fees: "", close_contracts: "", replacement_strike: "", replacement_expiry: "", replacement_credit: "", replacement_contracts: String(props.leg.contracts ?? 1), replacement_fees: "", rolled_at: "" });
  const [reason, setReason] = useState("");
  const [decision, setDecision] = useState("");
  const set = (k: keyof typeof v) => (val: string) => { policy.clear(); set0(k)(val); };
  const status = enforcedStatus(policy.result);
  const premiumCheck = usePremiumConfirm(v.replacement_credit, v.replacement_strike);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (policy.result && !premiumCheck.ok) return;
    if (!policy.result) {
      await policy.check({
        ticker: props.ticker,
        option_type: props.leg.type,
        strike: numberOrUndefined(v.replacement_strike),
        premium: numberOrUndefined(v.replacement_credit),
        contracts: numberOrUndefined(v.replacement_contracts),
        expiry: textOrUndefined(v.replacement_expiry),
        fees: numberOrUndefined(v.replacement_fees),
      });
      return;
    }
    const body = compact({
      option_id: props.leg.id,
      close_price: numberOrUndefined(v.close_price),
      close_fees: numberOrUndefined(v.close_fees),
      close_contracts: numberOrUndefined(v.close_contracts),
      replacement_strike: numberOrUndefined(v.replacement_strike),
      replacement_expiry: textOrUndefined(v.replacement_expiry),
      replacement_credit: numberOrUndefined(v.replacement_credit),
      replacement_contracts: numberOrUndefined(v.replacement_contracts),
      replacement_fees: numberOrUndefined(v.replacement_fees),
      rolled_at: textOrUndefined(v.rolled_at),
      override_reason: status === "warning" ? textOrUndefined(reason) : undefined,
      decision_id: textOrUndefined(decision),
    } satisfies Draft<RequestBody<"/api/portfolio/{ticker}/rolls">>);
    const a = await w.run<WheelMutation>("POST", `/api/portfolio/${enc(props.ticker)}/rolls`, body, {}, "Roll recorded.");
    if (a) props.onDone?.(a);
  };
  const pe: Record<string, string> = {};
  for (const [k, m] of Object.entries(policy.error?.fields ?? {})) pe[{ strike: "replacement_strike", premium: "replacement_credit", contracts: "replacement_contracts", expiry: "replacement_expiry", fees: "replacement_fees" }[k] ?? k] = m;
  const e = { ...pe, ...w.fields };
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label={`Roll ${legLabel(props.leg)}`}>
      <p class="form-lead">Roll {legLabel(props.leg)} × {props.leg.contracts}, expiring {props.leg.expiry}</p>
      <fieldset>
        <legend>Close the current leg</legend>
        <div class="fields">
          <Field label="Closing price per share" name="close_price" errors={e} value={v.close_price} onInput={set0("close_price")} required type="number" step="any" autoFocus />
          <Field label="Closing fees" name="close_fees" errors={e} value={v.close_fees} onInput={set0("close_fees")} type="number" step="any" />
          <Field label="Contracts to close" name="close_contracts" errors={e} value={v.close_contracts} onInput={set0("close_contracts")} type="number" step="1" hint="All when left empty." />
        </div>
      </fieldset>
      <fieldset>
        <legend>Open the replacement</legend>
        <div class="fields">
          <Field label="New strike" name="replacement_strike" errors={e} value={v.replacement_strike} onInput={set("replacement_strike")} required type="number" step="any" />
          <Field label="New expiry" name="replacement_expiry" errors={e} value={v.replacement_expiry} onInput={set("replacement_expiry")} required type="date" />
          <Field label="New premium per share" name="replacement_credit" errors={e} value={v.replacement_credit} onInput={set("replacement_credit")} required type="number" step="any" />
          <Field label="New contracts" name="replacement_contracts" errors={e} value={v.replacement_contracts} onInput={set("replacement_contracts")} required type="number" step="1" />
          <Field label="Opening fees" name="replacement_fees" errors={e} value={v.replacement_fees} onInput={set("replacement_fees")} type="number" step="any" />
          <Field label="Rolled on" name="rolled_at" errors={e} value={v.rolled_at} onInput={set0("rolled_at")} type="date" />
        </div>
      </fieldset>
      <ErrorNote error={policy.error} placed={Object.keys(pe)} />
      {premiumCheck.box}
      {policy.result ? <PolicyResult evaluation={policy.result.evaluation} configured={policy.result.configured} /> : null}
      {status === "warning" ? <OverrideFields ticker={props.ticker} reason={reason} setReason={setReason} decision={decision} setDecision={setDecision} errors={e} /> : null}
      <ErrorNote error={w.error} placed={["close_price", "close_fees", "close_contracts", "replacement_strike", "replacement_expiry", "replacement_credit", "replacement_contracts", "replacement_fees", "rolled_at", "override_reason", "decision_id"]} />
      <Done text={w.done} />
      <Actions busy={w.busy || policy.busy} label={policy.result ? (status === "warning" ? "Record roll with override" : "Record the roll") : "Check replacement against policy"} disabled={status === "blocked" || (!!policy.result && !premiumCheck.ok)} onCancel={props.onCancel} />
    </form>
  );
}

export function MultiRollForm(props: FormProps & { legs: OptionLeg[] }) {
  const { client } = useApp();
  const w = useWrite();
  const blank = (leg: OptionLeg) => ({ option_id: String(leg.id), include: "yes", close_price: "", close_fees: "", replacement_strike: "", replacement_expiry: "", replacement_premium: "", replacement_contracts: String(leg.contracts ?? 1), replacement_fees: "" });
  const [rows, setRows] = useState(() => props.legs.map(blank));
  const [rolledAt, setRolledAt] = useState("");
  const [reason, setReason] = useState("");
  const [checked, setChecked] = useState<Array<{ leg: OptionLeg; evaluation: Evaluation; configured: boolean }> | null>(null);
  const [checkError, setCheckError] = useState<ApiError | null>(null);
  const [checking, setChecking] = useState(false);
  // Changing a replacement makes the earlier evaluations stale.
  const upd = (i: number, k: string) => (val: string) => { setChecked(null); setRows((old) => old.map((r, j) => (j === i ? { ...r, [k]: val } : r))); };
  const chosen = () => rows.map((r, i) => ({ r, leg: props.legs[i] })).filter(({ r }) => r.include === "yes");
  const statuses = (checked ?? []).map((c) => enforcedStatus(c) ?? "pass");
  const warns = statuses.includes("warning");
  const blocked = statuses.includes("blocked");
  const [premiumOk, setPremiumOk] = useState<string | null>(null);
  const highPremiums = chosen().map(({ r, leg }) => { const s = premiumAboveStrike(numberOrUndefined(r.replacement_premium), numberOrUndefined(r.replacement_strike)); return s ? `${legLabel(leg)}: ${s}` : null; }).filter((s): s is string => !!s);
  const premiumKey = highPremiums.join("|");
  const premiumConfirmed = !highPremiums.length || premiumOk === premiumKey;
  const check = async () => {
    setChecking(true);
    setCheckError(null);
    try {
      const out = [];
      for (const { r, leg } of chosen()) {
        const a = await client.ask<PolicyEvaluation>("/api/operating-policy/evaluate", compact({ ticker: props.ticker, option_type: leg.type, strike: numberOrUndefined(r.replacement_strike), premium: numberOrUndefined(r.replacement_premium), contracts: numberOrUndefined(r.replacement_contracts), expiry: textOrUndefined(r.replacement_expiry), fees: numberOrUndefined(r.replacement_fees) } satisfies Candidate));
        out.push({ leg, evaluation: a.evaluation, configured: !!a.configured });
      }
      setChecked(out);
    } catch (e) {
      setCheckError(e instanceof ApiError ? optionRefusal(e) : new ApiError(0, "unexpected", String(e)));
    } finally {
      setChecking(false);
    }
  };
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!checked) {
      await check();
      return;
    }
    if (!premiumConfirmed) return;
    const legs = chosen().map(({ r }) =>
      compact({
        option_id: r.option_id,
        close_price: numberOrUndefined(r.close_price),
        close_fees: numberOrUndefined(r.close_fees),
        replacement_strike: numberOrUndefined(r.replacement_strike),
        replacement_expiry: textOrUndefined(r.replacement_expiry),
        replacement_premium: numberOrUndefined(r.replacement_premium),
        replacement_contracts: numberOrUndefined(r.replacement_contracts),
        replacement_fees: numberOrUndefined(r.replacement_fees),
      }),
    );
    const a = await w.run<WheelMutation>("POST", `/api/portfolio/${enc(props.ticker)}/rolls/multi-leg`, compact({ legs, rolled_at: textOrUndefined(rolledAt), override_reason: warns ? textOrUndefined(reason) : undefined } satisfies Draft<RequestBody<"/api/portfolio/{ticker}/rolls/multi-leg">>), {}, "Legs rolled together.");
    if (a) props.onDone?.(a);
  };
  const e = { ...checkError?.fields, ...w.fields };
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label="Roll several legs together">
      <p class="form-lead">All chosen legs are closed and replaced together, or none is.</p>
      {props.legs.map((leg, i) => (
        <fieldset key={leg.id}>
          <legend>{legLabel(leg)} × {leg.contracts}, {leg.expiry}</legend>
          <Check label="Roll this leg" checked={rows[i].include === "yes"} onChange={(c) => upd(i, "include")(c ? "yes" : "no")} />
          {rows[i].include === "yes" ? (
            <div class="fields">
              <Field label="Closing price" name="close_price" errors={e} value={rows[i].close_price} onInput={upd(i, "close_price")} required type="number" step="any" />
              <Field label="Closing fees" name="close_fees" value={rows[i].close_fees} onInput={upd(i, "close_fees")} type="number" step="any" />
              <Field label="New strike" name="replacement_strike" errors={e} value={rows[i].replacement_strike} onInput={upd(i, "replacement_strike")} required type="number" step="any" />
              <Field label="New expiry" name="replacement_expiry" errors={e} value={rows[i].replacement_expiry} onInput={upd(i, "replacement_expiry")} required type="date" />
              <Field label="New premium" name="replacement_premium" errors={e} value={rows[i].replacement_premium} onInput={upd(i, "replacement_premium")} required type="number" step="any" />
              <Field label="New contracts" name="replacement_contracts" errors={e} value={rows[i].replacement_contracts} onInput={upd(i, "replacement_contracts")} required type="number" step="1" />
              <Field label="Opening fees" name="replacement_fees" value={rows[i].replacement_fees} onInput={upd(i, "replacement_fees")} type="number" step="any" />
            </div>
          ) : null}
          {checked?.filter((c) => c.leg.id === leg.id).map((c) => <PolicyResult key={c.leg.id} evaluation={c.evaluation} configured={c.configured} />)}
        </fieldset>
      ))}
      <div class="fields">
        <Field label="Rolled on" name="rolled_at" errors={e} value={rolledAt} onInput={setRolledAt} type="date" />
      </div>
      <ErrorNote error={checkError} placed={["strike", "premium", "contracts", "expiry", "fees"]} />
      {highPremiums.length ? (
        <div class="note review premium-check" role="alert" data-premium-check>
          {highPremiums.map((s) => <p key={s}>{s}</p>)}
          <Check label="The premiums are right as typed" name="confirm_premium" checked={premiumOk === premiumKey} onChange={(c) => setPremiumOk(c ? premiumKey : null)} />
        </div>
      ) : null}
      {warns ? <TextArea label="Why are you overriding the warning?" name="override_reason" errors={e} value={reason} onInput={setReason} required hint="Kept with the roll and in the override ledger." /> : null}
      <ErrorNote error={w.error} placed={["close_price", "replacement_strike", "replacement_expiry", "replacement_premium", "replacement_contracts", "rolled_at", "override_reason"]} />
      <Done text={w.done} />
      <Actions busy={w.busy || checking} label={checked ? (warns ? "Record the rolls with override" : "Record the rolls") : "Check replacements against policy"} disabled={blocked || (!!checked && !premiumConfirmed)} onCancel={props.onCancel} />
    </form>
  );
}

/* ------------------------------------------------------------ corrections */

export function EditSharesForm(props: FormProps & { lots: ShareLot[] }) {
  const w = useWrite();
  const first = props.lots[0];
  const [v, set] = useFormState({ lot_id: first ? String(first.id) : "", shares: first ? String(first.quantity) : "", basis: first?.raw_basis != null ? String(first.raw_basis) : "", reason: "" });
  const submit = async (e: Event) => {
    e.preventDefault();
    const a = await w.run<WheelMutation>("PUT", `/api/portfolio/${enc(props.ticker)}/shares`, compact({ shares: numberOrUndefined(v.shares), basis: numberOrUndefined(v.basis), reason: textOrUndefined(v.reason), lot_id: textOrUndefined(v.lot_id) } satisfies Draft<RequestBody<"/api/portfolio/{ticker}/shares", "put">>), {}, "Shares corrected.");
    if (a) props.onDone?.(a);
  };
  const e = w.fields;
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label="Correct shares">
      <div class="fields">
        {props.lots.length > 1 ? <SelectField label="Lot" name="lot_id" errors={e} value={v.lot_id} onChange={set("lot_id")} options={props.lots.map((l) => [String(l.id), `${l.quantity} shares · ${l.account_id} · ${l.acquired_at ?? "no date"}`])} /> : null}
        <Field label="Correct number of shares" name="shares" errors={e} value={v.shares} onInput={set("shares")} required type="number" step="1" />
        <Field label="Correct price per share" name="basis" errors={e} value={v.basis} onInput={set("basis")} required type="number" step="any" />
      </div>
      <TextArea label="Reason for the correction" name="reason" errors={e} value={v.reason} onInput={set("reason")} required />
      <ErrorNote error={w.error} placed={["lot_id", "shares", "basis", "reason"]} />
      <Done text={w.done} />
      <Actions busy={w.busy} label="Correct shares" onCancel={props.onCancel} />
    </form>
  );
}

export function EditOptionForm(props: FormProps & { leg: OptionLeg }) {
  const w = useWrite();
  const l = props.leg;
  const [v, set] = useFormState({ strike: String(l.strike ?? ""), premium: String(l.premium ?? ""), contracts: String(l.contracts ?? ""), expiry: String(l.expiry ?? ""), fees: String(l.opening_fees ?? ""), reason: "" });
  const [pastOk, setPastOk] = useState(false);
  const premiumCheck = usePremiumConfirm(v.premium, v.strike);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!premiumCheck.ok) return;
    const a = await w.run<WheelMutation>("PUT", `/api/portfolio/${enc(props.ticker)}/option`, compact({ option_id: l.id, strike: numberOrUndefined(v.strike), premium: numberOrUndefined(v.premium), contracts: numberOrUndefined(v.contracts), expiry: textOrUndefined(v.expiry), fees: numberOrUndefined(v.fees), reason: textOrUndefined(v.reason), confirm_past_expiry: pastOk || undefined } satisfies Draft<RequestBody<"/api/portfolio/{ticker}/option", "put">>), {}, "Option corrected.");
    if (a) props.onDone?.(a);
  };
  const e = w.fields;
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label={`Correct ${legLabel(l)}`}>
      <div class="fields">
        <Field label="Strike" name="strike" errors={e} value={v.strike} onInput={set("strike")} required type="number" step="any" />
        <Field label="Premium per share" name="premium" errors={e} value={v.premium} onInput={set("premium")} required type="number" step="any" />
        <Field label="Contracts" name="contracts" errors={e} value={v.contracts} onInput={set("contracts")} required type="number" step="1" />
        <Field label="Expiry" name="expiry" errors={e} value={v.expiry} onInput={set("expiry")} required type="date" />
        <Field label="Opening fees" name="fees" errors={e} value={v.fees} onInput={set("fees")} type="number" step="any" />
      </div>
      <Check label="The expiry is in the past and I mean it" checked={pastOk} onChange={setPastOk} />
      {premiumCheck.box}
      <TextArea label="Reason for the correction" name="reason" errors={e} value={v.reason} onInput={set("reason")} required />
      <ErrorNote error={w.error} placed={["strike", "premium", "contracts", "expiry", "fees", "reason"]} />
      <Done text={w.done} />
      <Actions busy={w.busy} label="Correct option" onCancel={props.onCancel} disabled={!premiumCheck.ok} />
    </form>
  );
}

export function AccountSplitForm(props: FormProps & { accounts: PositionAccount[]; offer: WheelStatus["account_split"] }) {
  const w = useWrite();
  const ids: string[] = props.accounts.map((a) => String(a.id));
  // The offer gives a total and each account's premium in its list; no
  // amount is suggested beside the fields, which start empty.
  const suggested: Record<string, unknown> = {};
  const [amounts, setAmounts] = useState<Record<string, string>>(() => Object.fromEntries(ids.map((id) => [id, suggested[id] !== undefined ? String(suggested[id]) : ""])));
  const [reason, setReason] = useState("");
  const submit = async (e: Event) => {
    e.preventDefault();
    // An amount that cannot be read stays a refusal, which the client answers before sending.
    const premium: Record<string, ReturnType<typeof amountText>> = {};
    for (const [k, val] of Object.entries(amounts)) if (val.trim() !== "") premium[k] = amountText(val);
    const a = await w.run<WheelMutation>("POST", `/api/portfolio/${enc(props.ticker)}/account-split`, { premium, reason: reason.trim() } satisfies Draft<Omit<RequestBody<"/api/portfolio/{ticker}/account-split">, "premium">> & { premium: object }, {}, "Premium split between accounts.");
    if (a) props.onDone?.(a);
  };
  const e = w.fields;
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label="Split premium between accounts">
      <div class="fields">
        {ids.map((id) => (
          <Field key={id} label={`Premium for ${props.accounts.find((a) => a.id === id)?.name ?? id}`} name={id} errors={e} value={amounts[id]} onInput={(val) => setAmounts((o) => ({ ...o, [id]: val }))} type="number" step="any" />
        ))}
      </div>
      <TextArea label="Reason" name="reason" errors={e} value={reason} onInput={setReason} required />
      <ErrorNote error={w.error} placed={[...ids, "reason"]} />
      <Done text={w.done} />
      <Actions busy={w.busy} label="Save the split" onCancel={props.onCancel} />
    </form>
  );
}

/** A correction the ledger offers for this record, applied with one request. */
export function OfferButton(props: { ticker: string; path: "premium-correction" | "event-dates"; label: string; detail: JSX.Element | string }) {
  const w = useWrite();
  const [confirming, setConfirming] = useState(false);
  return (
    <div class="offer">
      <p>{props.detail}</p>
      {confirming ? (
        <div class="confirm-row">
          <button class="btn small primary" disabled={w.busy} onClick={async () => { if (await w.run("POST", `/api/portfolio/${enc(props.ticker)}/${props.path}`, undefined, {}, "Correction recorded. Undo reverses it.")) setConfirming(false); }}>Apply the correction</button>
          <button class="btn small ghost" onClick={() => setConfirming(false)}>Not now</button>
        </div>
      ) : (
        <button class="btn small" onClick={() => setConfirming(true)}>{props.label}…</button>
      )}
      <ErrorNote error={w.error} />
      <Done text={w.done} />
    </div>
  );
}

/* ------------------------------------------------------------ undo, archive */

export function UndoForm(props: FormProps & { last: PositionEvent | undefined }) {
  const w = useWrite();
  const [reason, setReason] = useState("");
  const submit = async (e: Event) => {
    e.preventDefault();
    const a = await w.run<WheelMutation>("POST", `/api/portfolio/${enc(props.ticker)}/undo`, { reason: reason.trim() } satisfies RequestBody<"/api/portfolio/{ticker}/undo">, {}, "Last event undone.");
    if (a) { setReason(""); props.onDone?.(a); }
  };
  return (
    <form noValidate class="op-form inline" onSubmit={submit} aria-label="Undo the last event">
      <TextArea label={props.last?.event ? `Why undo "${eventLabel(props.last.event)}" of ${props.last?.date ?? ""}?` : "Why undo the last event?"} name="reason" errors={w.fields} value={reason} onInput={setReason} required hint="The event stays in the audit log, marked as undone." />
      <ErrorNote error={w.error} placed={["reason"]} />
      <Done text={w.done} />
      <Actions busy={w.busy} label="Undo last event" onCancel={props.onCancel} />
    </form>
  );
}

export function ArchiveForm(props: FormProps & { holdsOpen: boolean }) {
  const w = useWrite();
  const [typed, setTyped] = useState("");
  const [withOpen, setWithOpen] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    const t = typed.trim().toUpperCase() === props.ticker ? props.ticker : typed.trim();
    const a = await w.run<WheelMutation>("DELETE", `/api/portfolio/${enc(props.ticker)}`, undefined, { confirmRecord: t, confirmOpen: withOpen ? t : undefined }, `${props.ticker} archived.`);
    if (a) props.onDone?.(a);
  };
  return (
    <form noValidate class="op-form danger-zone" onSubmit={submit} aria-label={`Archive ${props.ticker}`}>
      <p class="form-lead">Archiving takes {props.ticker} off the active list and out of the live totals. Nothing is deleted; you can unarchive it later.</p>
      <div class="fields">
        <Field label={`Type ${props.ticker} to confirm`} name="confirmation" errors={w.fields} value={typed} onInput={setTyped} required autoFocus />
      </div>
      {props.holdsOpen ? <Check label="It still holds shares or open legs: archive it with them" checked={withOpen} onChange={setWithOpen} /> : null}
      <ErrorNote error={w.error} placed={["confirmation"]} />
      <Actions busy={w.busy} label={`Archive ${props.ticker}`} danger onCancel={props.onCancel} disabled={typed.trim() === ""} />
    </form>
  );
}

/* ---------------------------------------------------------- manual marks */

type MarkSaved = Answer<"/api/manual-marks/{ticker}/{option_id}", "put">;

export function MarkForm(props: Omit<FormProps, "onDone"> & { leg: OptionLeg; mark: ManualMark | null; onMarks: () => void; onDone?: (answer: MarkSaved) => void }) {
  const w = useWrite();
  const m: Partial<ManualMark> = props.mark ?? {};
  const [v, set] = useFormState({ underlying_price: m.underlying_price != null ? String(m.underlying_price) : "", option_mark: m.option_mark != null ? String(m.option_mark) : "", implied_volatility: m.implied_volatility != null ? String(m.implied_volatility) : "", note: String(m.note ?? "") });
  const path = `/api/manual-marks/${enc(props.ticker)}/${enc(props.leg.id)}`;
  const submit = async (e: Event) => {
    e.preventDefault();
    const a = await w.run<MarkSaved>("PUT", path, compact({ underlying_price: numberOrUndefined(v.underlying_price), option_mark: numberOrUndefined(v.option_mark), implied_volatility: fractionValue(v.implied_volatility) as number | undefined, marked_at: new Date().toISOString(), note: v.note.trim() } satisfies Draft<RequestBody<"/api/manual-marks/{ticker}/{option_id}", "put">>), {}, "Mark saved.");
    if (a) { props.onMarks(); props.onDone?.(a); }
  };
  const remove = async () => {
    const a = await w.run("DELETE", path, undefined, {}, "Mark removed.");
    if (a) props.onMarks();
  };
  const e = w.fields;
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label={`Manual mark for ${legLabel(props.leg)}`}>
      <p class="form-lead">Your own prices for {legLabel(props.leg)}, used where no quote is fetched.</p>
      <div class="fields">
        <Field label="Underlying price" name="underlying_price" errors={e} value={v.underlying_price} onInput={set("underlying_price")} required type="number" step="any" />
        <Field label="Option mark per share" name="option_mark" errors={e} value={v.option_mark} onInput={set("option_mark")} required type="number" step="any" />
        <Field label="Implied volatility" name="implied_volatility" errors={e} value={v.implied_volatility} onInput={set("implied_volatility")} type="number" step="any" hint="0.35 or 35 % for 35 %." />
        <Field label="Note" name="note" errors={e} value={v.note} onInput={set("note")} wide />
      </div>
      <ErrorNote error={w.error} placed={["underlying_price", "option_mark", "implied_volatility", "note"]} />
      <Done text={w.done} />
      <div class="row-actions">
        {props.mark ? <button type="button" class="btn ghost" onClick={remove} disabled={w.busy}>Remove mark</button> : null}
        {props.onCancel ? <button type="button" class="btn ghost" onClick={props.onCancel}>Cancel</button> : null}
        <button type="submit" class="btn primary" disabled={w.busy}>Save mark</button>
      </div>
    </form>
  );
}


