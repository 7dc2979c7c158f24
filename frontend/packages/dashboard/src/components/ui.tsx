import type { ComponentChildren, JSX } from "preact";
import { useId, useRef, useState } from "preact/hooks";
import { ApiError, WriteIntent, type WriteOptions } from "../api";
import type { ControlRoomSnapshot, OptionLeg, WheelPositionRow } from "../api/types";
import { useApp } from "../context";
import { amountValue } from "../amounts";
import { legLabel, readable } from "../format";

export interface FieldErrors {
  [name: string]: string;
}

/** One labelled input with the service's message for it shown beside it. */
export function Field(props: {
  label: string;
  name: string;
  errors?: FieldErrors;
  hint?: string;
  type?: string;
  value: string;
  onInput: (v: string) => void;
  required?: boolean;
  step?: string;
  min?: string;
  placeholder?: string;
  inputMode?: "decimal" | "numeric" | "text";
  wide?: boolean;
  autoFocus?: boolean;
}): JSX.Element {
  const id = useId();
  const err = props.errors?.[props.name];
  // A number field is a text field read by numberOrUndefined: a browser's own
  // number input drops or misreads a decimal comma before the page sees it.
  const numeric = props.type === "number";
  const describedBy = [props.hint ? `${id}-hint` : "", err ? `${id}-err` : ""].filter(Boolean).join(" ") || undefined;
  const date = props.type === "date";
  const input = (
    <input
      id={id}
      name={props.name}
      type={numeric ? "text" : props.type ?? "text"}
      value={props.value}
      step={numeric ? undefined : props.step}
      min={numeric ? undefined : props.min}
      placeholder={props.placeholder}
      inputMode={numeric ? (props.step === "1" ? "numeric" : "decimal") : props.inputMode}
      autoComplete={numeric ? "off" : undefined}
      required={props.required}
      autoFocus={props.autoFocus}
      aria-invalid={err ? "true" : undefined}
      aria-describedby={describedBy}
      onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
    />
  );
  return (
    <div class={`field${props.wide ? " wide" : ""}${err ? " has-error" : ""}`}>
      <label for={id}>{props.label}{props.required ? <span class="req" aria-hidden="true"> *</span> : null}</label>
      {date ? (
        // An empty date shows what to enter, never a grey day that reads as one filled in.
        <span class="date-input" data-empty={props.value === "" ? "" : undefined}>
          {input}
          <span class="date-placeholder" aria-hidden="true">{props.placeholder ?? "Choose a date"}</span>
        </span>
      ) : input}
      {props.hint ? <p class="hint" id={`${id}-hint`}>{props.hint}</p> : null}
      {err ? <p class="field-error" id={`${id}-err`} data-field={props.name}>{readable(err)}</p> : null}
    </div>
  );
}

export function SelectField(props: {
  label: string;
  name: string;
  errors?: FieldErrors;
  value: string;
  onChange: (v: string) => void;
  options: Array<[string, string]>;
  hint?: string;
}): JSX.Element {
  const id = useId();
  const err = props.errors?.[props.name];
  return (
    <div class={`field${err ? " has-error" : ""}`}>
      <label for={id}>{props.label}</label>
      <select id={id} name={props.name} value={props.value} aria-invalid={err ? "true" : undefined} aria-describedby={err ? `${id}-err` : props.hint ? `${id}-hint` : undefined} onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}>
        {props.options.map(([v, l]) => (
          <option value={v} key={v}>{l}</option>
        ))}
      </select>
      {props.hint ? <p class="hint" id={`${id}-hint`}>{props.hint}</p> : null}
      {err ? <p class="field-error" id={`${id}-err`} data-field={props.name}>{readable(err)}</p> : null}
    </div>
  );
}

export function TextArea(props: { label: string; name: string; errors?: FieldErrors; value: string; onInput: (v: string) => void; hint?: string; required?: boolean }) {
  const id = useId();
  const err = props.errors?.[props.name];
  return (
    <div class={`field wide${err ? " has-error" : ""}`}>
      <label for={id}>{props.label}{props.required ? <span class="req" aria-hidden="true"> *</span> : null}</label>
      <textarea id={id} name={props.name} rows={2} value={props.value} aria-invalid={err ? "true" : undefined} aria-describedby={err ? `${id}-err` : props.hint ? `${id}-hint` : undefined} onInput={(e) => props.onInput((e.currentTarget as HTMLTextAreaElement).value)} />
      {props.hint ? <p class="hint" id={`${id}-hint`}>{props.hint}</p> : null}
      {err ? <p class="field-error" id={`${id}-err`} data-field={props.name}>{readable(err)}</p> : null}
    </div>
  );
}

export function Check(props: { label: string; checked: boolean; onChange: (v: boolean) => void; name?: string; hint?: string }) {
  const id = useId();
  return (
    <div class="check">
      <input id={id} type="checkbox" name={props.name} checked={props.checked} onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)} />
      <label for={id}>{props.label}</label>
      {props.hint ? <p class="hint">{props.hint}</p> : null}
    </div>
  );
}

/**
 * A service sentence with the record ids it names replaced by what the user
 * knows them as: "Position 3f…:shares" → "Position AAPL shares", a leg id →
 * "AAPL Put 150".
 */
/** The positions' record and leg ids, as the control room's snapshot lists them. */
type NamedRecords = {
  wheel_positions?: ReadonlyArray<(Partial<Pick<WheelPositionRow, "ticker" | "record_id">> & { open_options?: ReadonlyArray<Partial<Pick<OptionLeg, "id" | "type" | "strike">>> }) | null>;
};

export function withNames(text: string, snapshot: NamedRecords | null | undefined): string {
  let out = text;
  for (const p of snapshot?.wheel_positions ?? []) {
    const ticker = String(p?.ticker ?? "");
    if (p?.record_id) out = out.split(`${p.record_id}:shares`).join(`${ticker} shares`);
    for (const l of p?.open_options ?? []) {
      if (l?.id) out = out.split(String(l.id)).join(`${ticker} ${legLabel(l)}`);
    }
  }
  return out;
}

/** Refusal keys that name the whole request or record, not one of its fields. */
const WHOLE_REQUEST = new Set(["", "body", "record", "request", "changes", "entry"]);

/** A request field's name as words ("replacement_strike" → "Replacement strike"). */
function fieldWords(name: string): string {
  const t = readable(name).trim();
  return t ? t[0].toUpperCase() + t.slice(1) : "Entry";
}

/**
 * The answer of a refused request, as the sentence the service gave. Field
 * messages appear beside their inputs; `placed` names the inputs this form
 * shows, and any other field message is listed here so none is lost.
 */
export function ErrorNote({ error, placed = [] }: { error: ApiError | null; placed?: string[] }) {
  const { navigate, snapshot } = useApp();
  if (!error) return null;
  if (error.kind === "feature_off") {
    return (
      <div class="note off" role="alert">
        <strong>Switched off.</strong> {error.message}{" "}
        <a href="#/settings" onClick={(e) => { e.preventDefault(); navigate("#/settings"); }}>Open Settings</a>
      </div>
    );
  }
  const unplaced = Object.entries(error.fields).filter(([k]) => !placed.includes(k));
  // Each field's own message stands beside its input; the summary only
  // points to them, so no field is described by two different sentences.
  const shown = Object.keys(error.fields).length - unplaced.length;
  const repeats = Object.values(error.fields).includes(error.message);
  // With no input of this form to point at, a sentence about highlighted
  // fields would point at nothing: the refusals themselves are the summary.
  const pointsAtNothing = shown === 0 && unplaced.length > 0 && /highlighted|marked/.test(error.message);
  let summary = shown > 0 && repeats ? (shown === 1 ? "Check the marked field." : `Check the ${shown} marked fields.`) : error.message;
  // A refusal of the whole record is that sentence; a field's keeps its name.
  if (pointsAtNothing) summary = unplaced.length === 1 && WHOLE_REQUEST.has(unplaced[0][0]) ? unplaced[0][1] : "Please correct the following.";
  // A lone refusal already told in the summary is not listed again.
  const rest = unplaced.length === 1 && unplaced[0][1] === summary && (pointsAtNothing || Object.keys(error.fields).length === 1) ? [] : unplaced;
  return (
    <div class="note error" role="alert">
      <p>{readable(withNames(summary, snapshot), snapshot)}</p>
      {rest.length ? (
        <ul class="field-list">
          {rest.map(([k, v]) => (
            <li key={k} data-field-summary={k}>{WHOLE_REQUEST.has(k) ? readable(withNames(v, snapshot), snapshot) : `${fieldWords(k)}: ${readable(withNames(v, snapshot), snapshot)}`}</li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

export interface WriteState {
  busy: boolean;
  error: ApiError | null;
  fields: FieldErrors;
  done: string | null;
  run: <T = unknown>(method: "POST" | "PUT" | "DELETE", path: string, body?: unknown, options?: Omit<WriteOptions, "key">, doneText?: string) => Promise<T | null>;
  reset: () => void;
}

/**
 * One form's writes: the same Idempotency-Key until the write succeeds, the
 * snapshot of the answer put in place at once, errors kept for display.
 */
export function useWrite(): WriteState {
  const app = useApp();
  const intent = useRef(new WriteIntent());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ApiError | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const run = async (method: "POST" | "PUT" | "DELETE", path: string, body?: unknown, options: Omit<WriteOptions, "key"> = {}, doneText?: string) => {
    if (app.sample) return null;
    setBusy(true);
    setError(null);
    setDone(null);
    try {
      const answer = await app.client.write<{ snapshot?: ControlRoomSnapshot } | null>(method, path, body, { ...options, key: intent.current.key });
      intent.current.succeeded();
      if (answer && typeof answer === "object" && answer.snapshot) app.setSnapshot(answer.snapshot);
      setDone(doneText ?? "Saved.");
      return answer;
    } catch (e) {
      setError(e instanceof ApiError ? e : new ApiError(0, "unexpected", String((e as Error)?.message ?? e)));
      return null;
    } finally {
      setBusy(false);
    }
  };
  return {
    busy,
    error,
    fields: error?.fields ?? {},
    done,
    run: run as WriteState["run"],
    reset: () => { setError(null); setDone(null); },
  };
}

export function Panel(props: { title?: string; id?: string; children: ComponentChildren; actions?: ComponentChildren; class?: string; headingLevel?: 2 | 3 }) {
  const H = (props.headingLevel === 3 ? "h3" : "h2") as "h2";
  return (
    <section class={`panel ${props.class ?? ""}`} aria-labelledby={props.id ? `${props.id}-h` : undefined}>
      {props.title ? (
        <header class="panel-head">
          <H id={props.id ? `${props.id}-h` : undefined}>{props.title}</H>
          {props.actions ? <div class="panel-actions">{props.actions}</div> : null}
        </header>
      ) : null}
      {props.children}
    </section>
  );
}

export function Badge({ tone, children }: { tone: string; children: ComponentChildren }) {
  return <span class={`badge tone-${tone}`}>{children}</span>;
}

export function Empty({ children }: { children: ComponentChildren }) {
  return <p class="empty">{children}</p>;
}

export function Done({ text }: { text: string | null }) {
  return text ? <p class="note ok" role="status">{text}</p> : null;
}

export function Link(props: { to: string; children: ComponentChildren; class?: string }) {
  const { navigate } = useApp();
  return (
    <a href={props.to} class={props.class} onClick={(e) => { e.preventDefault(); navigate(props.to); }}>
      {props.children}
    </a>
  );
}

/**
 * Numbers from text inputs, read as the display currency writes them (a
 * decimal comma included): empty stays absent so the service reports it; an
 * ambiguous entry becomes a refusal that the client shows beside its field.
 */
export function numberOrUndefined(v: string): number | undefined {
  return amountValue(v) as number | undefined;
}

export function textOrUndefined(v: string): string | undefined {
  const t = v.trim();
  return t === "" ? undefined : t;
}

/** Drops keys whose value is undefined, so the body holds only what was entered. */
export function compact<T extends Record<string, unknown>>(o: T): Partial<T> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(o)) if (v !== undefined) out[k] = v;
  return out as Partial<T>;
}

/** A figure's definition; a long one shows its first sentence until opened. */
export function Definition({ text }: { text: string | undefined }) {
  if (!text) return null;
  const cut = text.indexOf(". ");
  if (text.length <= 120 || cut < 0) return <dd class="definition">{text}</dd>;
  return (
    <dd class="definition">
      <details class="def">
        <summary>{text.slice(0, cut + 1)}</summary>
        {text.slice(cut + 2)}
      </details>
    </dd>
  );
}

/** Whether a wheel position is the sample the first launch added. */
/** What telling a sample position reads of it. */
export interface SamplePositionCheck {
  provenance?: { source?: unknown };
}

export function isSamplePosition(p: SamplePositionCheck | null | undefined): boolean {
  return p?.provenance?.source === "sample";
}

/** The tickers of the sample positions among the control room's positions. */
export function sampleTickers(snapshot: ControlRoomSnapshot | null): Set<string> {
  return new Set(((snapshot?.wheel_positions ?? []) as WheelPositionRow[]).filter(isSamplePosition).map((p) => String(p.ticker)));
}

/** The mark beside a sample position's ticker, wherever it appears. */
export function SampleTag({ ticker }: { ticker: unknown }) {
  const app = useApp();
  if (app.sample || !sampleTickers(app.snapshot).has(String(ticker ?? ""))) return null;
  return <> <Badge tone="setup">sample</Badge></>;
}

/** What the sample position is and how to remove it, for the screens that list it. */
export function SampleNotice({ ticker }: { ticker?: string }) {
  const app = useApp();
  if (app.sample) return null;
  const tickers = Array.from(sampleTickers(app.snapshot));
  if (!tickers.length || (ticker && !tickers.includes(ticker))) return null;
  const t = ticker ?? tickers[0];
  return (
    <p class="note review" role="note" data-sample-notice={t}>
      <strong>{t} is a made-up sample position</strong>, added on the first launch so these screens have something to show. It is not one of your records and is left out of every download; it is a different sample from the guided tour's HARBR and QUILT, which never enter your records.{" "}
      {ticker ? `To remove it from your figures, archive it with "Archive ${t}…" at the bottom of this page.` : <>To remove it from your figures, open <Link to={`#/positions/${encodeURIComponent(t)}`}>{t}</Link> and archive it.</>}
    </p>
  );
}
