import { useRef, useState } from "preact/hooks";
import { Badge, ErrorNote, Panel, SelectField, useWrite } from "../../components/ui";
import { State } from "./shared";
import type { ComponentChildren } from "preact";
import type { ResearchImportConfirmed, ResearchImportPreview, ResearchImportPreviewRead } from "../../api/types";

const IMPORT_FORMATS: Array<[string, string]> = [
  ["source-intake-jsonl", "Source intake (.jsonl, one source a line)"],
  ["thesis-card-markdown", "Thesis card (.md)"],
  ["catalyst-tracker-json", "Catalyst tracker (.json)"],
];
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
  const [resolutions, setResolutions] = useState<Record<string, string>>({});
  const [result, setResult] = useState<ResearchImportConfirmed["result"] | null>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const previewing = useWrite();
  const confirming = useWrite();

  const choose = async (e: Event) => {
    const file = (e.currentTarget as HTMLInputElement).files?.[0] ?? null;
    setSelected(null); setPreview(null); setResult(null); setReadError(null);
    if (!file) return;
    try {
      const bytes = await file.arrayBuffer();
      const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
      setSelected({ name: file.name, text, size: file.size, lastModified: file.lastModified });
    } catch {
      setReadError(NOT_UTF8[format] ?? "This file could not be read.");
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
  const conflicts = (preview?.rows ?? []).filter((r) => r.action === "conflict");
  // A file whose every row is refused has nothing to confirm.
  const nothing = !!preview && (preview.rows ?? []).every((r) => r.action === "reject");
  const undecided = conflicts.filter((r) => !resolutions[r.row_id]);
  const runConfirm = async () => {
    if (!preview || undecided.length || nothing) return;
    const answer = await confirming.run<ResearchImportConfirmed>("POST", "/api/research/import/confirm", { stage_id: preview.stage_id, resolutions }, {}, "Research imported.");
    if (answer) setResult(answer.result);
  };
  return (
    <>
      <Panel title="Import a research file" id="research-import">
        <p>Sources, one thesis card or a catalyst tracker come in after a preview. Files with holdings, portfolio snapshots or advisor material are refused; themes are never imported.</p>
        <form onSubmit={runPreview} data-form="research-import">
          <SelectField label="Format" name="format_id" value={format} onChange={(v) => { setFormat(v); setPreview(null); setResult(null); }} options={IMPORT_FORMATS} errors={previewing.fields} />
          <div class={`field${readError || previewing.fields.source || previewing.fields.source_name || previewing.fields.source_size ? " has-error" : ""}`}>
            <label for="research-import-file">File</label>
            <input id="research-import-file" ref={fileRef} type="file" name="source" accept=".jsonl,.md,.json" onChange={choose} />
            {readError ? <p class="field-error" role="alert" data-field="source">{readError}</p> : null}
          </div>
          <ErrorNote error={previewing.error} />
          {previewing.done && preview ? <p class="note ok" role="status">{previewing.done}</p> : null}
          <button class="btn" type="submit" disabled={previewing.busy || !selected}>Preview</button>
        </form>
      </Panel>
      {preview ? (
        <Panel title={`Preview of ${preview.source_name}`} id="research-import-preview">
          <p data-import-summary>
            {preview.summary.create} new · {preview.summary.skip} already there · {preview.summary.conflict} differ from the ledger · {preview.summary.reject} refused
          </p>
          <div class="table-wrap"><table class="data" data-research-list="import-rows">
            <thead><tr><th>Row</th><th>Kind</th><th>Item</th><th>Outcome</th><th>Freshness</th><th>Notes</th><th>Decision</th></tr></thead>
            <tbody>
              {preview.rows.map((r) => {
                const messages = Object.entries(r.validation_errors ?? {}).map(([k, v]) => `${k}: ${v}`);
                return (
                  <tr key={r.row_id} data-row={r.row_id} data-action={r.action}>
                    <td>{r.source_index}</td>
                    <td>{r.record_type}</td>
                    {/* The row's own id in the file may be whatever value the file holds; it shows as written. */}
                    <td>{(r.external_id as ComponentChildren) ?? r.mapped_fields?.title ?? r.mapped_fields?.description ?? ""}</td>
                    <td><Badge tone={r.action === "reject" ? "urgent" : r.action === "conflict" ? "review" : r.action === "create" ? "ok" : "muted"}>{ACTION_TEXT[r.action] ?? r.action}</Badge></td>
                    <td><State derived={r.freshness} /></td>
                    <td>
                      {messages.map((m) => <div class="field-error" key={m}>{m}</div>)}
                      {r.rejected_fields.length ? <div>Not accepted: {r.rejected_fields.join(", ")}</div> : null}
                      {r.missing_evidence.length ? <div class="muted">Cannot carry: {r.missing_evidence.join(", ")}</div> : null}
                      {r.affected_target ? <div class="muted">Ledger record version {r.affected_target.version}</div> : null}
                    </td>
                    <td>
                      {r.action === "conflict" ? (
                        <select aria-label={`Decision for row ${r.source_index}`} name={`resolution-${r.row_id}`} value={resolutions[r.row_id] ?? ""} onChange={(e) => setResolutions({ ...resolutions, [r.row_id]: (e.currentTarget as HTMLSelectElement).value })}>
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
