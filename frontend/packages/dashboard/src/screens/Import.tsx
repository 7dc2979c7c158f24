// Bringing in existing records from a CSV file: the two templates, the file
// or pasted text, the preview with every row's status and the service's
// sentence, values for rows that ask for them, and the confirmation that
// records all of it or none of it. Restoring a backup is offered beside it.

import { useId, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { ApiError } from "../api";
import type { Draft, ImportConfirmed, ImportPreviewRead, ImportResult, RequestBody, WheelPositionRow } from "../api/types";
import { useApp } from "../context";
import { day } from "../format";
import { asApiError, DownloadButton } from "../components/data";
import { Badge, Check, Link, Panel } from "../components/ui";
import { PositionsTable } from "./Positions";
import {
  pastExpiryRows,
  COLUMN_LABELS,
  ConfirmAttempts,
  columnInput,
  confirmState,
  enrichmentForms,
  formatLabel,
  groupRows,
  hasEntries,
  historyFileRows,
  historyRowNote,
  mergeEnrichments,
  placeRefusal,
  previewBody,
  rowDetail,
  statusCounts,
  statusLabel,
  statusTone,
  STATUS_ORDER,
  type EnrichmentForm,
  type Enrichments,
  type Stage,
  type StageRow,
} from "../imports";

const PREVIEW_FIELDS = ["import", "csv_text", "source_name"];
// Said by the service too, for a text that holds nothing.
const EMPTY_FILE = "The selected CSV file is empty.";
const CONFIRM_FIELDS = ["import", "stage_id", "idempotency_key"];

/** A refusal: each field's sentence beside its input, the rest in one note. */
function Refusal({ error, placed, id }: { error: ApiError | null; placed: string[]; id?: string }) {
  const r = placeRefusal(error, placed);
  if (!error) return null;
  const beside = Object.entries(r.beside);
  if (!beside.length && !r.note && !r.rest.length) return null;
  return (
    <div id={id} role="alert" class="refusal">
      {beside.map(([k, v]) => <p class="field-error" data-field={k} key={k}>{v}</p>)}
      {r.note || r.rest.length ? (
        <div class={`note ${error.kind === "feature_off" ? "off" : "error"}`}>
          {r.note ? <p>{r.note}</p> : null}
          {r.rest.length ? <ul class="field-list">{r.rest.map(([k, v]) => <li key={k} data-field-summary={k}>{v}</li>)}</ul> : null}
        </div>
      ) : null}
    </div>
  );
}

function useFocusWhen(flag: unknown) {
  const ref = useRef<HTMLHeadingElement>(null);
  // Before the paint: the heading is never shown without the focus.
  useLayoutEffect(() => {
    if (flag) ref.current?.focus();
  }, [flag]);
  return ref;
}

function Templates() {
  return (
    <Panel title="1. Start from a template" id="templates">
      <p>Fill either template in a spreadsheet and save it as CSV (commas, semicolons or tabs all work, decimal commas too).</p>
      <p class="muted small" data-broker-files>Or choose a broker's own export as it is: an IBKR Activity statement or Flex query CSV, a DEGIRO transactions export, a Trading 212 export or a Trade Republic export. What the file cannot say (a ticker, a fractional holding, unknown fees) is asked for in the preview.</p>
      <div class="grid-2 templates">
        <div>
          <h3>What you hold now</h3>
          <p class="muted small">One row per ticker: the shares you hold with their average cost, and at most one open short option.</p>
          <DownloadButton path="/api/import/template" label="Download the current-state template" />
        </div>
        <div>
          <h3>Your history</h3>
          <p class="muted small">Every event in order: shares bought, options sold, bought back, expired, assigned or called away.</p>
          <DownloadButton path="/api/import/history-template" label="Download the history template" />
        </div>
      </div>
    </Panel>
  );
}

interface Source {
  text: string;
  name: string | null;
}

function ChooseSource({ busy, error, onPreview, onChanged }: { busy: boolean; error: ApiError | null; onPreview: (s: Source) => void; onChanged: () => void }) {
  const [source, setSource] = useState<Source>({ text: "", name: null });
  const [reading, setReading] = useState(false);
  const [readError, setReadError] = useState<string | null>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const errId = useId();
  const r = placeRefusal(error, PREVIEW_FIELDS);
  const invalid = Object.keys(r.beside).length > 0 || readError !== null;
  const described = invalid ? errId : undefined;

  const choose = async (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0] ?? null;
    onChanged();
    setReadError(null);
    if (!file) { setSource({ text: "", name: null }); return; }
    setReading(true);
    try {
      const text = await file.text();
      if (!text.replace(/^\uFEFF/, "").trim()) {
        setSource({ text: "", name: null });
        setReadError(EMPTY_FILE);
        return;
      }
      setSource({ text, name: file.name });
    } catch {
      setSource({ text: "", name: null });
      setReadError(`${file.name} could not be read. Choose it again, or paste its text below.`);
    } finally {
      setReading(false);
      // Read once and let go: choosing the same file again, corrected, is a new choice.
      input.value = "";
    }
  };
  const paste = (text: string) => {
    if (fileRef.current) fileRef.current.value = "";
    onChanged();
    setReadError(null);
    setSource({ text, name: null });
  };
  const submit = (e: Event) => {
    e.preventDefault();
    if (busy || reading || !source.text) return;
    onPreview(source);
  };
  return (
    <Panel title="2. Choose the file or paste it" id="source">
      <form noValidate onSubmit={submit} aria-label="Preview an import">
        <div class={`field${invalid ? " has-error" : ""}`}>
          <label for="import-file">CSV file</label>
          <input ref={fileRef} id="import-file" type="file" name="csv_file" accept=".csv,.tsv,.txt,text/csv,text/tab-separated-values,text/plain" onChange={choose} aria-invalid={invalid ? "true" : undefined} aria-describedby={described} />
          {source.name ? <p class="hint" data-chosen-file>Read {source.name}. After correcting it, choose it again to read it anew.</p> : null}
        </div>
        <div class={`field wide${invalid ? " has-error" : ""}`}>
          <label for="import-text">Or paste the text</label>
          <textarea id="import-text" name="csv_text" class="mono" rows={6} spellcheck={false} value={source.name === null ? source.text : ""} placeholder={source.name ? `Using the file ${source.name}.` : "Paste the rows here, header line first."} onInput={(e) => paste((e.currentTarget as HTMLTextAreaElement).value)} aria-invalid={invalid ? "true" : undefined} aria-describedby={described} />
        </div>
        {readError ? <p class="field-error" id={errId} role="alert">{readError}</p> : <Refusal error={error} placed={PREVIEW_FIELDS} id={errId} />}
        <p class="muted small">Nothing is written by a preview: you see what each row would do first.</p>
        <div class="row-actions">
          <button class="btn primary" type="submit" disabled={busy || reading || !source.text}>{busy ? "Previewing…" : "Preview"}</button>
        </div>
      </form>
    </Panel>
  );
}

const HISTORY_FILE_COLUMNS = new Set(["event_id", "account_id", "broker", "ticker", "event_type", "event_date", "quantity", "price", "fees", "option_type", "strike", "expiry", "multiplier", "option_ref", "leg_group_id", "currency", "shares", "raw_basis", "share_fees", "premium", "contracts", "option_fees"]);

function RowsTable({ stage, text }: { stage: Stage; text: string }) {
  const groups = groupRows(stage.rows ?? []);
  const history = stage.mode === "transaction_history";
  const { currency } = useApp();
  // The file's own cells of each history row, to tell a row's faults together.
  const cells = useMemo(() => (history && stage.adapter === "quillmarrow-history-v1" ? historyFileRows(text) : new Map<number, Record<string, string>>()), [history, stage.adapter, text]);
  return (
    <div class="table-wrap" tabIndex={0} role="region" aria-label="Preview rows, scrolls sideways when narrow">
      <table class="data import-rows">
        <caption class="sr-only">Every row of the file and what confirming would do with it</caption>
        <thead>
          <tr>
            <th scope="col" class="num">Row</th>
            <th scope="col">Ticker</th>
            <th scope="col">{history ? "Event" : "Position"}</th>
            <th scope="col">Status</th>
            <th scope="col">What happens</th>
          </tr>
        </thead>
        {groups.map((g) => (
          <tbody key={g.status} data-group={g.status}>
            <tr class="group-row"><th scope="colgroup" colSpan={5}>{g.label} · {g.rows.length}</th></tr>
            {g.rows.map((row) => <StageRowLine key={row.row_number} row={row} stage={stage} cells={cells.get(row.row_number)} currency={currency} />)}
          </tbody>
        ))}
      </table>
    </div>
  );
}

// The column a row's sentence is about, in the words the user knows it by:
// a header of the program's own templates as the file writes it, a broker
// export's amount by the name the value forms give it.
function columnWords(row: StageRow, stage: Stage): string | null {
  if (!row.field || !HISTORY_FILE_COLUMNS.has(row.field)) return null;
  const templateFile = stage.mode === "transaction_history" || stage.adapter === "quillmarrow-current-state-v1" || !stage.adapter;
  if (templateFile) return `column ${row.field}`;
  return COLUMN_LABELS[row.field] ?? null;
}

function StageRowLine({ row, stage, cells, currency }: { row: StageRow; stage: Stage; cells: Record<string, string> | undefined; currency: string | null }) {
  const mode = stage.mode;
  const column = columnWords(row, stage);
  const note = mode === "transaction_history" ? historyRowNote(row, cells) : { message: row.message ?? "", also: [] };
  return (
    <tr data-row={row.row_number} data-status={row.status}>
      <td class="num">{row.row_number}</td>
      <th scope="row">{row.ticker ?? <span class="muted">—</span>}</th>
      <td>{rowDetail(row, mode, currency) || <span class="muted">—</span>}</td>
      <td><Badge tone={statusTone(row.status)}>{statusLabel(row.status)}</Badge></td>
      <td class="row-message">
        {note.message}{column ? <span class="muted small"> ({column})</span> : null}
        {note.also.length ? (
          <div class="row-also" data-row-also>
            <p class="small">Also in this row:</p>
            <ul class="plain-list small">
              {note.also.map(([c, sentence]) => <li key={c}>{sentence} <span class="muted">(column {c})</span></li>)}
            </ul>
          </div>
        ) : null}
      </td>
    </tr>
  );
}

function Summary({ stage }: { stage: Stage }) {
  const c = statusCounts(stage);
  return (
    <dl class="stats import-summary">
      {STATUS_ORDER.filter((s) => s !== "set_aside" || c.set_aside > 0).map((s) => (
        <div key={s} data-count={s}><dt>{statusLabel(s)}</dt><dd>{c[s]}</dd></div>
      ))}
    </dl>
  );
}

function EnrichmentFields({ form, values, onValue, errors }: { form: EnrichmentForm; values: Record<string, string>; onValue: (column: string, v: string) => void; errors: boolean }) {
  const base = useId();
  const refused = form.refusal;
  return (
    <fieldset class="enrich" data-enrich-row={form.row_number}>
      <legend>Row {form.row_number}{form.ticker ? ` · ${form.ticker}` : ""}</legend>
      {form.known.length ? <p class="muted small">From the file: {form.known.map(([k, v]) => `${k.toLowerCase()} ${v}`).join(", ")}.</p> : null}
      {refused && !refused.column ? <p class="field-error" role="alert" data-row-refusal>{refused.message}</p> : null}
      <div class="fields">
        {form.fields.map((f) => {
          const id = `${base}-${f.column}`;
          const how = columnInput(f.column);
          const value = values[f.column] ?? "";
          const error = refused && refused.column === f.column ? refused.message : null;
          const described = [f.hint ? `${id}-hint` : "", error ? `${id}-err` : ""].filter(Boolean).join(" ") || undefined;
          const invalid = errors || !!error;
          return (
            <div class={`field${f.hint ? " wide" : ""}${error ? " has-error" : ""}`} key={f.column}>
              <label for={id}>{f.label}</label>
              {how.kind === "select" ? (
                <select id={id} name={f.column} value={value} aria-describedby={described} aria-invalid={invalid ? "true" : undefined} onChange={(e) => onValue(f.column, (e.currentTarget as HTMLSelectElement).value)}>
                  {how.options.map(([v, l]) => <option value={v} key={v}>{l}</option>)}
                </select>
              ) : (
                <input id={id} name={f.column} type="text" value={value} inputMode={how.inputMode} placeholder={how.placeholder} aria-describedby={described} aria-invalid={invalid ? "true" : undefined} onInput={(e) => onValue(f.column, (e.currentTarget as HTMLInputElement).value)} />
              )}
              {error ? <p class="field-error" id={`${id}-err`} data-field-refusal={f.column}>{error}</p> : null}
              {f.hint ? <p class="hint" id={`${id}-hint`}>{f.hint}</p> : null}
              {f.suggested && value !== f.suggested ? <p><button type="button" class="btn small" onClick={() => onValue(f.column, f.suggested!)}>Use {f.suggested}</button></p> : null}
            </div>
          );
        })}
      </div>
    </fieldset>
  );
}

function Enrich({ stage, busy, error, onPreview }: { stage: Stage; busy: boolean; error: ApiError | null; onPreview: (e: Enrichments) => void }) {
  const forms = enrichmentForms(stage);
  // Mounted once per stage (keyed by its id), so a new stage starts with
  // empty inputs, but for values it refused, which stay as typed.
  const [entered, setEntered] = useState<Enrichments>(() => Object.fromEntries(forms.filter((f) => Object.keys(f.values).length).map((f) => [String(f.row_number), { ...f.values }])));
  if (!forms.length) return null;
  const submit = (e: Event) => {
    e.preventDefault();
    if (busy || !hasEntries(entered)) return;
    onPreview(mergeEnrichments(stage.enrichments, entered));
  };
  const set = (row: number, column: string, v: string) => setEntered((cur) => ({ ...cur, [String(row)]: { ...(cur[String(row)] ?? {}), [column]: v } }));
  const r = placeRefusal(error, ["enrichments"]);
  return (
    <form noValidate onSubmit={submit} aria-labelledby="enrich-h" class="enrich-form">
      <h3 id="enrich-h">Values the file could not give</h3>
      <p class="muted small">Fill in what you know for each row below, then preview again. Rows you leave open stay out of the import.</p>
      {forms.map((f) => <EnrichmentFields key={f.row_number} form={f} values={entered[String(f.row_number)] ?? {}} onValue={(c, v) => set(f.row_number, c, v)} errors={!!r.beside.enrichments} />)}
      <Refusal error={error} placed={["enrichments"]} />
      <div class="row-actions">
        <button type="submit" class="btn" disabled={busy || !hasEntries(entered)}>{busy ? "Previewing…" : "Preview again with these values"}</button>
      </div>
    </form>
  );
}

function Confirm({ stage, busy, error, onConfirm }: { stage: Stage; busy: boolean; error: ApiError | null; onConfirm: () => void }) {
  const { today } = useApp();
  const c = confirmState(stage);
  const errId = useId();
  const past = pastExpiryRows(stage, today);
  const [meant, setMeant] = useState<string | null>(null);
  if (!c.can) {
    return (
      <div class={`note ${c.reason === "blocked" ? "review" : "off"}`} role="status" data-confirm-blocked={c.reason}>
        <p>{c.text}</p>
      </div>
    );
  }
  const r = placeRefusal(error, CONFIRM_FIELDS);
  return (
    <div class="confirm-import">
      <p>{c.text}</p>
      <Refusal error={error} placed={CONFIRM_FIELDS} id={errId} />
      {past.length ? (
        <div class="note review" role="alert" data-past-expiry>
          <p>{past.map((p) => `${p.ticker} (row ${p.row_number}) holds an option that expired on ${p.expiry}`).join("; ")}. Import it as still open only if you mean it.</p>
          <Check label="The expiry is in the past and I mean it (recording an old trade)" name="confirm_past_expiry" checked={meant === stage.stage_id} onChange={(c) => setMeant(c ? stage.stage_id : null)} />
        </div>
      ) : null}
      <div class="row-actions">
        <button type="button" class="btn primary" onClick={onConfirm} disabled={busy || (past.length > 0 && meant !== stage.stage_id)} aria-describedby={Object.keys(r.beside).length ? errId : undefined}>{busy ? "Importing…" : "Confirm the import"}</button>
      </div>
    </div>
  );
}

function Preview({ stage, text, previewBusy, previewError, confirmBusy, confirmError, onEnrich, onConfirm }: { stage: Stage; text: string; previewBusy: boolean; previewError: ApiError | null; confirmBusy: boolean; confirmError: ApiError | null; onEnrich: (e: Enrichments) => void; onConfirm: () => void }) {
  const heading = useFocusWhen(stage.stage_id);
  const history = stage.mode === "transaction_history";
  // Rows already recorded (or set aside) add nothing to a tracked position.
  const adding = new Set((stage.rows ?? []).filter((r) => r.status !== "duplicate" && r.status !== "set_aside").map((r) => r.ticker ?? ""));
  const appends = history ? (stage.appends_to ?? []).filter((t) => adding.has(t)) : [];
  return (
    <section class="panel" aria-labelledby="preview-h" data-stage-mode={stage.mode}>
      <header class="panel-head">
        <h2 id="preview-h" tabIndex={-1} ref={heading}>3. Preview of {stage.source_name ?? "your file"}</h2>
      </header>
      {formatLabel(stage) ? <p class="small" data-format={stage.adapter}>Recognized as {formatLabel(stage)}.</p> : null}
      <p class="muted small">{history ? "Read as a history: its events are replayed in date order onto your records." : "Read as what you hold now: each ready row becomes a new position."} Nothing has been written yet.</p>
      {appends.length ? <p class="small" data-appends-to>Adds events to {appends.length === 1 ? "a position" : "positions"} you already track: {appends.join(", ")}.</p> : null}
      {(stage.notices ?? []).map((n, i) => <p class="note review" role="status" key={i}>{n}</p>)}
      <Summary stage={stage} />
      <RowsTable stage={stage} text={text} />
      <Enrich key={stage.stage_id} stage={stage} busy={previewBusy} error={previewError} onPreview={onEnrich} />
      <Confirm stage={stage} busy={confirmBusy} error={confirmError} onConfirm={onConfirm} />
    </section>
  );
}

function Result({ result, stageId, onAnother }: { result: Partial<ImportResult>; stageId: string; onAnother: () => void }) {
  const { snapshot, navigate } = useApp();
  const heading = useFocusWhen(result);
  const tickers: string[] = Array.isArray(result?.tickers) ? result.tickers : [];
  const positions = ((snapshot?.wheel_positions ?? []) as WheelPositionRow[]).filter((p) => tickers.includes(p.ticker));
  const earlier = result?.stage_id && result.stage_id !== stageId;
  const left = Number(result?.invalid ?? 0) + Number(result?.needs_input ?? 0);
  return (
    <section class="panel" aria-labelledby="result-h" data-import-result>
      <header class="panel-head">
        <h2 id="result-h" tabIndex={-1} ref={heading}>{earlier ? "Already imported" : "Imported"}</h2>
      </header>
      {earlier ? <p class="note ok" role="status">This file was imported before, on {day(result.confirmed_at)}. Nothing was written again.</p> : <p class="note ok" role="status">Your records now hold the import. Your control room is up to date.</p>}
      <dl class="stats">
        <div data-result="imported"><dt>Positions written</dt><dd>{result?.imported ?? 0}</dd></div>
        {result?.imported_events !== undefined ? <div data-result="imported_events"><dt>Events recorded</dt><dd>{result.imported_events}</dd></div> : null}
        <div data-result="duplicates"><dt>Already recorded</dt><dd>{result?.duplicates ?? 0}</dd></div>
        {left ? <div data-result="left_out"><dt>Left out</dt><dd>{left}</dd></div> : null}
      </dl>
      {tickers.length ? (
        <p>Tickers: {tickers.map((t, i) => <span key={t}>{i ? ", " : ""}<Link to={`#/positions/${encodeURIComponent(t)}`}>{t}</Link></span>)}</p>
      ) : null}
      {positions.length ? <PositionsTable positions={positions} /> : null}
      <div class="row-actions">
        <button type="button" class="btn" onClick={onAnother}>Import another file</button>
        <button type="button" class="btn primary" onClick={() => navigate("#/")}>Open the control room</button>
      </div>
    </section>
  );
}

export function Import() {
  const app = useApp();
  const [source, setSource] = useState<Source | null>(null);
  const [stage, setStage] = useState<Stage | null>(null);
  const [previewBusy, setPreviewBusy] = useState(false);
  const [previewError, setPreviewError] = useState<ApiError | null>(null);
  // Which form the last preview came from, so its refusal shows beside that form.
  const [previewFrom, setPreviewFrom] = useState<"source" | "values">("source");
  const [confirmBusy, setConfirmBusy] = useState(false);
  const [confirmError, setConfirmError] = useState<ApiError | null>(null);
  const [result, setResult] = useState<Partial<ImportResult> | null>(null);
  const [round, setRound] = useState(0);
  const attempts = useRef(new ConfirmAttempts());
  const seq = useRef(0);

  const preview = async (src: Source, enrichments?: Enrichments) => {
    const mine = ++seq.current;
    setPreviewFrom(enrichments ? "values" : "source");
    setPreviewBusy(true);
    setPreviewError(null);
    setConfirmError(null);
    try {
      // A preview, read as the import screens read every stage.
      const answer = await app.client.ask<ImportPreviewRead>("/api/import/preview", previewBody(src.text, src.name, enrichments));
      if (mine !== seq.current) return;
      setSource(src);
      setStage(answer?.preview ?? null);
    } catch (e) {
      if (mine !== seq.current) return;
      setPreviewError(asApiError(e));
    } finally {
      if (mine === seq.current) setPreviewBusy(false);
    }
  };

  const confirm = async () => {
    if (!stage || confirmBusy) return;
    const key = attempts.current.keyFor(stage.stage_id);
    setConfirmBusy(true);
    setConfirmError(null);
    try {
      const answer = await app.client.write<ImportConfirmed>("POST", "/api/import/confirm", { stage_id: stage.stage_id } satisfies Draft<RequestBody<"/api/import/confirm">>, { key });
      attempts.current.settled(null);
      if (answer?.snapshot) app.setSnapshot(answer.snapshot);
      setResult(answer?.result ?? {});
    } catch (e) {
      const err = asApiError(e);
      attempts.current.settled(err);
      setConfirmError(err);
    } finally {
      setConfirmBusy(false);
    }
  };

  // A changed input makes the preview stale: it no longer shows what would be confirmed.
  const changed = () => {
    seq.current++;
    setPreviewBusy(false);
    setStage(null);
    setPreviewError(null);
    setConfirmError(null);
  };

  const another = () => {
    setResult(null);
    setStage(null);
    setSource(null);
    setPreviewError(null);
    setConfirmError(null);
    setRound((r) => r + 1);
  };

  return (
    <div class="page narrow import">
      <h1>Bring in existing records</h1>
      <p class="lead">Bring your positions in from a CSV file, or restore a quillmarrow backup from another computer. You see every row before anything is written, and an import is recorded whole or not at all.</p>
      {result && stage ? (
        <Result result={result} stageId={stage.stage_id} onAnother={another} />
      ) : (
        <>
          <Templates />
          <ChooseSource key={round} busy={previewBusy && previewFrom === "source"} error={previewFrom === "source" ? previewError : null} onPreview={(s) => preview(s)} onChanged={changed} />
          {stage && source ? (
            <Preview stage={stage} text={source.text} previewBusy={previewBusy && previewFrom === "values"} previewError={previewFrom === "values" ? previewError : null} confirmBusy={confirmBusy} confirmError={confirmError} onEnrich={(e) => preview(source, e)} onConfirm={confirm} />
          ) : null}
        </>
      )}
      <Panel title="Restore a backup instead" id="restore-instead">
        <p>Moving from another computer? A quillmarrow backup (.zip) brings every record and setting at once.</p>
        <Link class="btn" to="#/restore">Restore a backup</Link>
      </Panel>
    </div>
  );
}
