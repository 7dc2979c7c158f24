import { useRef, useState } from "preact/hooks";
import { saveBlob } from "../../components/data";
import { Badge, ErrorNote, Panel, SelectField, useWrite } from "../../components/ui";
import { State } from "./shared";
import { RESEARCH_FORMATS, cannotCarry, refusalInFileWords, rejectedInFileWords, researchFormat } from "./importFormats";
import type { ComponentChildren } from "preact";
import type { Draft, RequestBody, ResearchImportConfirmed, ResearchImportPreview, ResearchImportPreviewRead } from "../../api/types";

// How each conflicting row is settled, as the confirmation takes it.
type Resolutions = NonNullable<RequestBody<"/api/research/import/confirm">["resolutions"]>;

const IMPORT_FORMATS: Array<[string, string]> = RESEARCH_FORMATS.map((f) => [f.id, f.label]);
// What the service says of a file that is not UTF-8 text, per format.
const NOT_UTF8: Record<string, string> = {
  "source-intake-jsonl": "Source-intake JSONL must be UTF-8.",
  "thesis-card-markdown": "Thesis-card Markdown must be UTF-8.",
  "catalyst-tracker-json": "Catalyst tracker must be valid UTF-8 JSON.",
};
const ACTION_TEXT: Record<string, string> = { create: "new", skip: "already there", reject: "refused", conflict: "differs from the ledger" };

type Selected = { name: string; text: string; size: number; lastModified: number };
/** Preview of one research file, then its confirmation with a decision for every conflict. */
export function ImportResearch() {
  const [format, setFormat] = useState("source-intake-jsonl");
  const [selected, setSelected] = useState<Selected | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [preview, setPreview] = useState<ResearchImportPreview | null>(null);
  const [resolutions, setResolutions] = useState<Resolutions>({});
  const [result, setResult] = useState<ResearchImportConfirmed["result"] | null>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const previewing = useWrite();
  const confirming = useWrite();

  const choose = async (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0] ?? null;
    setSelected(null); setPreview(null); setResult(null); setReadError(null);
    if (!file) return;
    try {
      const bytes = await file.arrayBuffer();
      const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
      setSelected({ name: file.name, text, size: file.size, lastModified: file.lastModified });
    } catch {
      setReadError(NOT_UTF8[format] ?? "This file could not be read.");
    } finally {
      // Read once and let go: choosing the same file again, corrected, is a new choice.
      input.value = "";
    }
  };
  const runPreview = async (e: Event) => {
    e.preventDefault();
    if (!selected) return;
    setPreview(null); setResult(null); setResolutions({});
    const answer = await previewing.run<ResearchImportPreviewRead>("POST", "/api/research/import/preview", {
      format_id: format, source_name: selected.name, source_text: selected.text,
      source_size: selected.size, source_last_modified_ms: Math.max(0, Math.floor(selected.lastModified)),
    }, {}, "Preview ready. Nothing is written until you confirm.");
    if (answer) setPreview(answer.preview);
  };
  // The format the preview was made in (the select may have moved on since).
  const shown = researchFormat(preview?.format_id ?? format);
  const carriedBy = (preview?.rows ?? []).filter((r) => r.missing_evidence.length).map((r) => r.source_index);
  const carried = cannotCarry((preview?.rows ?? []).flatMap((r) => r.missing_evidence));
  const conflicts = (preview?.rows ?? []).filter((r) => r.action === "conflict");
  // A file whose every row is refused has nothing to confirm.
  const nothing = !!preview && (preview.rows ?? []).every((r) => r.action === "reject");
  const undecided = conflicts.filter((r) => !resolutions[r.row_id]);
  const runConfirm = async () => {
    if (!preview || undecided.length || nothing) return;
    const answer = await confirming.run<ResearchImportConfirmed>("POST", "/api/research/import/confirm", { stage_id: preview.stage_id, resolutions } satisfies Draft<RequestBody<"/api/research/import/confirm">>, {}, "Research imported.");
    if (answer) setResult(answer.result);
  };
  return (
    <>
      <Panel title="Import a research file" id="research-import">
        <p>Sources, one thesis card or a catalyst tracker come in after a preview. Files with holdings, portfolio snapshots or advisor material are refused; themes are never imported.</p>
        <form onSubmit={runPreview} data-form="research-import">
          <SelectField label="Format" name="format_id" value={format} onChange={(v) => { setFormat(v); setPreview(null); setResult(null); }} options={IMPORT_FORMATS} errors={previewing.fields} />
          <FormatHelp format={format} />
          <div class={`field${readError || previewing.fields.source || previewing.fields.source_name || previewing.fields.source_size ? " has-error" : ""}`}>
            <label for="research-import-file">File</label>
            <input id="research-import-file" ref={fileRef} type="file" name="source" accept=".jsonl,.md,.json" onChange={choose} />
            {selected ? <p class="hint" data-chosen-file>Read {selected.name}. After correcting it, choose it again to read it anew.</p> : null}
            {readError ? <p class="field-error" role="alert" data-field="source">{readError}</p> : null}
          </div>
          <ErrorNote error={previewing.error} />
          {previewing.done && preview && !result ? <p class="note ok" role="status">{previewing.done}</p> : null}
          <button class="btn" type="submit" disabled={previewing.busy || !selected}>Preview</button>
        </form>
      </Panel>
      {preview ? (
        <Panel title={`Preview of ${preview.source_name}`} id="research-import-preview">
          <p data-import-summary>
            {preview.summary.create} new · {preview.summary.skip} already there · {preview.summary.conflict} differ from the ledger · {preview.summary.reject} refused
          </p>
          {carried.length ? (
            <p class="muted" data-cannot-carry>
              A {shown.label.replace(/ \(.*$/, "").toLowerCase()} file cannot hold {carried.join("; ")}
              {carriedBy.length < preview.rows.length ? ` (rows ${carriedBy.join(", ")})` : ""}. What it cannot hold is recorded without it.
            </p>
          ) : null}
          <div class="table-wrap"><table class="data" data-research-list="import-rows">
            <thead><tr><th>Row</th><th>Kind</th><th>Item</th><th>Outcome</th><th>Freshness</th><th>Notes</th><th>Decision</th></tr></thead>
            <tbody>
              {preview.rows.map((r) => {
                const messages = Object.entries(r.validation_errors ?? {}).map(([k, v]) => refusalInFileWords(shown, k, String(v)));
                return (
                  <tr key={r.row_id} data-row={r.row_id} data-action={r.action}>
                    <td>{r.source_index}</td>
                    <td>{r.record_type}</td>
                    {/* The row's own id in the file may be whatever value the file holds; it shows as written. */}
                    <td>{(r.external_id as ComponentChildren) ?? r.mapped_fields?.title ?? r.mapped_fields?.description ?? ""}</td>
                    <td><Badge tone={r.action === "reject" ? "urgent" : r.action === "conflict" ? "review" : r.action === "create" ? "ok" : "muted"}>{ACTION_TEXT[r.action] ?? r.action}</Badge></td>
                    <td><State derived={r.freshness} /></td>
                    <td>
                      {messages.map((m) => <div class="field-error" key={m.name + m.message}><code>{m.name}</code>: {m.message}</div>)}
                      {r.rejected_fields.length ? <div>Not accepted: {r.rejected_fields.map((f, i) => <span key={f}>{i ? ", " : ""}<code>{rejectedInFileWords(f)}</code></span>)}</div> : null}
                      {r.affected_target ? <div class="muted">Ledger record version {r.affected_target.version}</div> : null}
                    </td>
                    <td>
                      {r.action === "conflict" ? (
                        <select aria-label={`Decision for row ${r.source_index}`} name={`resolution-${r.row_id}`} value={resolutions[r.row_id] ?? ""} onChange={(e) => setResolutions({ ...resolutions, [r.row_id]: (e.currentTarget as HTMLSelectElement).value as Resolutions[string] })}>
                          <option value="">Choose…</option>
                          <option value="version">Add as a new version</option>
                          <option value="skip">Skip this row</option>
                        </select>
                      ) : null}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table></div>
          {undecided.length ? <p class="note review" data-undecided>Decide every row that differs from the ledger before confirming ({undecided.length} left).</p> : null}
          <ErrorNote error={confirming.error} />
          {result ? (
            <p class="note ok" role="status" data-import-result>
              Imported: {result.created} new, {result.versioned} new versions, {result.skipped} skipped, {result.rejected} refused. The selected file is left as it was.
            </p>
          ) : null}
          {nothing ? (
            <p class="note error" role="status" data-nothing-to-import>Every row was refused, so there is nothing to import. Correct the file and preview it again.</p>
          ) : (
            <button class="btn" type="button" onClick={runConfirm} disabled={confirming.busy || undecided.length > 0 || !!result}>Confirm import</button>
          )}
        </Panel>
      ) : null}
    </>
  );
}

/** The chosen format's template and what it accepts. */
function FormatHelp({ format }: { format: string }) {
  const f = researchFormat(format);
  return (
    <div class="format-help" data-format-help={f.id}>
      <p>
        <button type="button" class="btn small" onClick={() => saveBlob(new Blob([f.template], { type: "text/plain" }), f.templateName)}>Download a template ({f.extension})</button>{" "}
        <span class="muted small">An example to fill in, every accepted key used once.</span>
      </p>
      <details class="more">
        <summary>What a {f.label.replace(/ \(.*$/, "").toLowerCase()} file may hold</summary>
        <div class="table-wrap"><table class="data" data-accepted-keys>
          <thead><tr><th scope="col">{f.id === "thesis-card-markdown" ? "Section" : "Key"}</th><th scope="col">What it holds</th></tr></thead>
          <tbody>{f.accepted.map((a) => <tr key={a.name}><th scope="row"><code>{a.name}</code></th><td>{a.holds}</td></tr>)}</tbody>
        </table></div>
        <p class="hint">Anything else in the file makes its row refused, with what was not accepted named.</p>
      </details>
    </div>
  );
}
