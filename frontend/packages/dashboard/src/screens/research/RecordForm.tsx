import { useEffect, useState } from "preact/hooks";
import { ApiError } from "../../api";
import { DatesToConfirm, DateWarning, useDateChecks, type DateChecks } from "../../components/dateChecks";
import { ErrorNote, Field, Panel, SelectField, TextArea, useWrite, type FieldErrors } from "../../components/ui";
import { changesOf, recordOf, textsOfRecord, type FieldSpec } from "../../recordForms";

/**
 * The research record forms: one set of inputs per record kind, used both to
 * record a new one and to edit a stored one with its version. A date that is
 * probably wrong is said beside its input and must be confirmed before the
 * form writes; a version conflict is said with a way to load the newer
 * version.
 */

const words = (v: string) => v.replace(/_/g, " ");

/** Choices of several recorded items (a thesis's sources), one box each. */
function Choices({ spec, value, onChange, errors }: { spec: FieldSpec; value: string; onChange: (v: string) => void; errors: FieldErrors }) {
  const chosen = value.split("\n").filter(Boolean);
  const options = [...new Set([...(spec.options ?? []), ...chosen])];
  const toggle = (id: string, on: boolean) => onChange((on ? [...chosen, id] : chosen.filter((c) => c !== id)).join("\n"));
  const error = errors[spec.name.slice(spec.name.lastIndexOf(".") + 1)];
  return (
    <fieldset class={`choices${error ? " has-error" : ""}`} data-choices={spec.name}>
      <legend>{spec.label}</legend>
      {options.length ? options.map((id) => (
        <label class="check" key={id}>
          <input type="checkbox" checked={chosen.includes(id)} onChange={(e) => toggle(id, (e.currentTarget as HTMLInputElement).checked)} />
          {spec.optionLabels?.[id] ?? "A record no longer in the research ledger"}
        </label>
      )) : <p class="hint">None recorded yet.</p>}
      {error ? <p class="field-error">{error}</p> : null}
    </fieldset>
  );
}

function Input({ s, texts, set, errors }: { s: FieldSpec; texts: Record<string, string>; set: (k: string) => (v: string) => void; errors: FieldErrors }) {
  // A refusal inside a part of the record (a case's summary) comes under the
  // inner field's name alone: it is shown beside that field where it is empty.
  const inner = s.name.slice(s.name.indexOf(".") + 1);
  const own = s.name.includes(".") ? (errors[inner] && !(texts[s.name] ?? "").trim() ? { [s.name]: errors[inner] } : {}) : errors;
  if (s.kind === "select") return <SelectField label={s.label} name={s.name} value={texts[s.name]} onChange={set(s.name)} options={(s.options ?? []).map((o): [string, string] => [o, s.optionLabels?.[o] ?? words(o)])} errors={own} hint={s.hint} />;
  if (s.kind === "choices") return <Choices spec={s} value={texts[s.name]} onChange={set(s.name)} errors={errors} />;
  if (s.kind === "area" || s.kind === "lines") return <TextArea label={s.label} name={s.name} value={texts[s.name]} onInput={set(s.name)} errors={own} required={s.required} hint={s.hint} />;
  return <Field label={s.label} name={s.name} type={s.kind === "date" || s.kind === "day-time" ? "date" : "text"} value={texts[s.name]} onInput={set(s.name)} errors={own} required={s.required} hint={s.hint} />;
}

function Inputs({ specs, texts, set, errors, checks }: { specs: FieldSpec[]; texts: Record<string, string>; set: (k: string) => (v: string) => void; errors: FieldErrors; checks: DateChecks }) {
  // Fields of one group stand together under its heading.
  const groups: Array<{ title?: string; specs: FieldSpec[] }> = [];
  for (const s of specs) {
    const last = groups[groups.length - 1];
    if (last && last.title === s.group) last.specs.push(s);
    else groups.push({ title: s.group, specs: [s] });
  }
  const inputs = (list: FieldSpec[]) => list.map((s) => <div key={s.name} class="record-input"><Input s={s} texts={texts} set={set} errors={errors} /><DateWarning name={s.name} checks={checks} /></div>);
  return (
    <>
      {groups.map((g, i) => g.title ? (
        <fieldset key={g.title} class="record-group" data-group={g.title}><legend>{g.title}</legend>{inputs(g.specs)}</fieldset>
      ) : <div key={i}>{inputs(g.specs)}</div>)}
    </>
  );
}

/** A stale expected version: the store's sentence and a way to load what is stored now. */
export function VersionConflict({ error, onReload }: { error: ApiError | null; onReload: () => void }) {
  const sentence = error?.status === 409 ? error.fields.version : undefined;
  if (!sentence) return null;
  return (
    <div class="note error" role="alert" data-version-conflict>
      <p>{sentence} It was changed in another window or from your phone after you opened it here.</p>
      <button class="btn secondary" type="button" onClick={onReload}>Load the current version</button>
    </div>
  );
}

/**
 * A form that records a new research record. Once it has written, its inputs
 * are cleared: pressing again cannot write the same record twice.
 */
export function NewRecordForm(props: { title: string; form: string; path: string; specs: FieldSpec[]; initial: Record<string, unknown>; extra?: Record<string, unknown>; dates?: "source" | "catalyst"; button: string; doneText: string; onSaved: () => void; placeFields?: (fields: FieldErrors) => FieldErrors }) {
  const write = useWrite();
  // A refusal of the whole record that is about some of its inputs is shown beside them.
  const fields = props.placeFields ? props.placeFields(write.fields) : write.fields;
  const error = write.error && fields !== write.fields ? new ApiError(write.error.status, write.error.kind, write.error.message, fields) : write.error;
  const blank = textsOfRecord(props.specs, props.initial);
  const [texts, setTexts] = useState(blank);
  // Writing the next record takes the last one's "recorded" away.
  const set = (k: string) => (v: string) => { if (write.done) write.reset(); setTexts((old) => ({ ...old, [k]: v })); };
  const record = { ...recordOf(props.specs, texts), ...(props.extra ?? {}) };
  const checks = useDateChecks(props.dates ?? null, record);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!checks.pass()) return;
    const answer = await write.run("POST", props.path, { record }, {}, props.doneText);
    if (answer) { setTexts(blank); props.onSaved(); }
  };
  return (
    <Panel title={props.title}>
      <form onSubmit={submit} data-form={props.form}>
        <Inputs specs={props.specs} texts={texts} set={set} errors={fields} checks={checks} />
        <DatesToConfirm checks={checks} />
        <ErrorNote error={error} placed={props.specs.map((s) => s.name)} />
        {write.done ? <p class="note ok" role="status">{write.done}</p> : null}
        <button class="btn" type="submit" disabled={write.busy}>{props.button}</button>
      </form>
    </Panel>
  );
}

/**
 * A form that edits a stored research record: it sends only the changed
 * fields with the version it was opened on, and starts again from each newer
 * version it is given.
 */
export function EditRecordForm(props: { title: string; form: string; path: string; method?: "PUT" | "POST"; specs: FieldSpec[]; record: Record<string, unknown> & { version: number }; dates?: "source" | "catalyst"; doneText: string; button?: string; onSaved: () => void; onReload: () => void }) {
  const write = useWrite();
  const [texts, setTexts] = useState(() => textsOfRecord(props.specs, props.record));
  const [note, setNote] = useState<string | null>(null);
  const set = (k: string) => (v: string) => { setNote(null); setTexts((old) => ({ ...old, [k]: v })); };
  // A newer stored version (saved here, or loaded after a conflict) is what the form edits from then on.
  useEffect(() => { setTexts(textsOfRecord(props.specs, props.record)); }, [props.record.version, props.record.updated_at]);
  const changes = changesOf(props.specs, props.record, texts);
  const checks = useDateChecks(props.dates ?? null, { ...props.record, ...changes }, Object.keys(changes));
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!Object.keys(changes).length) { write.reset(); setNote("Nothing was changed."); return; }
    if (!checks.pass()) return;
    const answer = await write.run(props.method ?? "PUT", props.path, { expected_version: props.record.version, changes }, {}, props.doneText);
    if (answer) props.onSaved();
  };
  const conflict = write.error?.status === 409 && !!write.error.fields.version;
  return (
    <Panel title={props.title}>
      <form onSubmit={submit} data-form={props.form}>
        <p class="muted small">Editing version {props.record.version}. Saving makes version {props.record.version + 1}; earlier versions stay in the history.</p>
        <Inputs specs={props.specs} texts={texts} set={set} errors={write.fields} checks={checks} />
        <DatesToConfirm checks={checks} />
        {conflict ? <VersionConflict error={write.error} onReload={() => { write.reset(); props.onReload(); }} /> : <ErrorNote error={write.error} placed={props.specs.map((s) => s.name)} />}
        {note ? <p class="note" role="status">{note}</p> : null}
        {write.done ? <p class="note ok" role="status">{write.done}</p> : null}
        <button class="btn" type="submit" disabled={write.busy}>{props.button ?? "Save changes"}</button>
      </form>
    </Panel>
  );
}
