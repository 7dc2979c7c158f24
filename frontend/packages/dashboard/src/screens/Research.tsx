import { useRef, useState } from "preact/hooks";
import { useApp } from "../context";
import { LoadState, saveBlob, useLoad } from "../components/data";
import { Badge, Empty, ErrorNote, Field, Link, Panel, SelectField, TextArea, useWrite } from "../components/ui";
import { TickerResearch } from "./TickerResearch";
import { EditRecordForm, NewRecordForm, VersionConflict } from "./research/RecordForm";
import { CATALYST_SPECS, NEW_SOURCE, SOURCE_EDIT_SPECS, SOURCE_SPECS, THEME_SPECS, newCatalyst } from "./research/specs";
import { localToday } from "../recordForms";
import { heldName, plural, readable } from "../format";

/**
 * The research ledger's screens under #/research/...: the inbox, sources
 * (filters, detail with history, review), theses (versions, evidence
 * roll-up), catalysts (resolve), themes, contradictions, the import of a
 * research file (preview, then confirmation), the export, and researching a
 * ticker with Ticker Intelligence (TickerResearch.tsx).
 * Research never changes a financial record; every derived state shows the
 * rule that decided it.
 */

const SECTIONS: Array<[string, string]> = [
  ["#/research", "Inbox"],
  ["#/research/sources", "Sources"],
  ["#/research/theses", "Theses"],
  ["#/research/catalysts", "Catalysts"],
  ["#/research/themes", "Themes"],
  ["#/research/contradictions", "Contradictions"],
  ["#/research/ticker", "Research a ticker"],
  ["#/research/import", "Import"],
  ["#/research/export", "Export"],
];

function ResearchNav({ active }: { active: string }) {
  return (
    <nav aria-label="Research" class="subnav">
      <ul>
        {SECTIONS.map(([to, label]) => (
          <li key={to}>
            <a href={to} aria-current={active === to ? "page" : undefined}>{label}</a>
          </li>
        ))}
      </ul>
    </nav>
  );
}

function State({ derived }: { derived: any }) {
  if (!derived) return null;
  return (
    <span class="derived" title={readable(derived.rule)} data-rule={derived.rule}>
      <Badge tone="info">{readable(derived.state)}</Badge>
    </span>
  );
}

const list = (text: string) => text.split(/[\n,;]/).map((s) => s.trim()).filter(Boolean);

export function Research({ parts }: { parts: string[] }) {
  const [kind, id] = parts;
  const active = kind ? `#/research/${kind}` : "#/research";
  let body;
  if (kind === "sources") body = id ? <SourceDetail id={id} /> : <Sources />;
  else if (kind === "theses") body = id ? <ThesisDetail asset={id} /> : <Theses />;
  else if (kind === "catalysts") body = id ? <CatalystDetail id={id} /> : <Catalysts />;
  else if (kind === "themes") body = id ? <ThemeDetail id={id} /> : <Themes />;
  else if (kind === "contradictions") body = <Contradictions />;
  else if (kind === "ticker") body = <TickerResearch />;
  else if (kind === "import") body = <ImportResearch />;
  else if (kind === "export") body = <Export />;
  else body = <Inbox />;
  return (
    <div class="page" data-research-route={parts.join("/")}>
      <h1>Research</h1>
      <p class="muted">Research notes sit beside your ledgers. Nothing here changes a position, an order or a financial figure.</p>
      <ResearchNav active={active} />
      {body}
    </div>
  );
}

function Inbox() {
  const load = useLoad<any>("/api/research/inbox");
  return (
    <LoadState load={load} what="The research inbox">
      {() => {
        const c = load.data.inbox.counts;
        return (
          <Panel title="Inbox">
            <p data-best-next-action>{load.data.inbox.best_next_action}</p>
            <dl class="facts">
              <dt>Sources</dt><dd data-count="sources">{c.sources}</dd>
              <dt>Theses</dt><dd data-count="theses">{c.theses}</dd>
              <dt>Catalysts</dt><dd data-count="catalysts">{c.catalysts}</dd>
              <dt>Stale theses</dt><dd>{c.stale_theses}</dd>
              <dt>Catalysts in the next 30 days</dt><dd>{c.near_catalysts}</dd>
            </dl>
          </Panel>
        );
      }}
    </LoadState>
  );
}

const opts = (values: string[]): Array<[string, string]> => values.map((v) => [v, v.replace(/_/g, " ")]);

function Sources() {
  const [status, setStatus] = useState("");
  const [asset, setAsset] = useState("");
  const [query, setQuery] = useState("");
  const params = new URLSearchParams();
  if (status) params.set("status", status);
  if (asset.trim()) params.set("asset", asset.trim());
  if (query.trim()) params.set("query", query.trim());
  const load = useLoad<any>(`/api/research/sources?${params.toString()}`);
  return (
    <>
      <Panel title="Sources">
        <div class="filters">
          <SelectField label="Status" name="status" value={status} onChange={setStatus} options={[["", "any"], ...opts(["unreviewed", "reviewed", "needs_more_data", "operator_review", "no_action", "archived"])]} />
          <Field label="Asset" name="asset" value={asset} onInput={setAsset} />
          <Field label="Search" name="query" value={query} onInput={setQuery} />
        </div>
        <LoadState load={load} what="Research sources">
          {() =>
            load.data.sources.length === 0 ? (
              <Empty>No sources match.</Empty>
            ) : (
              <table class="table" data-research-list="sources">
                <thead><tr><th>Title</th><th>Assets</th><th>Status</th><th>Grade</th></tr></thead>
                <tbody>
                  {load.data.sources.map((s: any) => (
                    <tr key={s.id}>
                      <td><Link to={`#/research/sources/${s.id}`}>{s.title}</Link></td>
                      <td>{s.linked_assets.join(", ")}</td>
                      <td><State derived={s.derived_status} /></td>
                      <td>{s.evidence_grade}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )
          }
        </LoadState>
      </Panel>
      <NewSource onSaved={load.reload} />
    </>
  );
}

/**
 * The ledger refuses a source's address on the whole record; the form shows
 * that refusal beside the inputs it is about.
 */
function sourceFields(fields: Record<string, string>): Record<string, string> {
  const said = fields.record;
  if (!said) return fields;
  const { record: _whole, ...rest } = fields;
  if (/^Source URL /.test(said)) return { ...rest, url: said };
  if (/URL or local reference/.test(said)) return { ...rest, url: said, local_reference: said };
  return fields;
}

function NewSource({ onSaved }: { onSaved: () => void }) {
  return (
    <NewRecordForm title="Record a source" form="research-source" path="/api/research/sources" specs={SOURCE_SPECS} initial={NEW_SOURCE}
      extra={{ workflow_status: "unreviewed" }} dates="source" button="Record source" doneText="Source recorded." onSaved={onSaved} placeFields={sourceFields} />
  );
}

function History({ history }: { history: any[] }) {
  if (!history.length) return <p class="muted">No earlier versions.</p>;
  return (
    <ol class="history">
      {history.map((v: any) => (
        <li key={v.version}>Version {v.version}, {v.updated_at} ({v.audit_provenance?.origin})</li>
      ))}
    </ol>
  );
}

function SourceDetail({ id }: { id: string }) {
  const load = useLoad<any>(`/api/research/sources/${encodeURIComponent(id)}`);
  const write = useWrite();
  const [next, setNext] = useState("");
  const reload = load.reload;
  return (
    <LoadState load={load} what="This source">
      {() => {
        const s = load.data.source;
        const review = async (e: Event) => {
          e.preventDefault();
          const answer = await write.run("POST", `/api/research/sources/${encodeURIComponent(id)}/review`, { expected_version: s.version, next_action: next }, {}, "Marked reviewed.");
          if (answer) { setNext(""); load.reload(); }
        };
        return (
          <>
            <Panel title={s.title}>
              <p>{s.publisher} · {s.source_type.replace(/_/g, " ")} · version {s.version}</p>
              <p>Status: <State derived={s.derived_status} /> <span class="muted">{readable(s.derived_status.rule)}</span></p>
              <p>Claim: {s.claim}</p>
              <p>Thesis change: {s.thesis_delta}</p>
              <p>Risk change: {s.risk_delta}</p>
              <p>Assets: {s.linked_assets.join(", ") || "none"}</p>
              <p>Next action: {s.next_action}</p>
            </Panel>
            <Panel title="Review">
              <form onSubmit={review} data-form="research-review">
                <Field label="Next action after review" name="next_action" value={next} onInput={setNext} errors={write.fields} required />
                {write.error?.fields.version ? <VersionConflict error={write.error} onReload={() => { write.reset(); reload(); }} /> : <ErrorNote error={write.error} placed={["next_action"]} />}
                {write.done ? <p class="note ok" role="status">{write.done}</p> : null}
                <button class="btn" type="submit" disabled={write.busy}>Mark reviewed</button>
              </form>
            </Panel>
            <EditRecordForm title="Edit this source" form="research-source-edit" path={`/api/research/sources/${encodeURIComponent(id)}`}
              specs={SOURCE_EDIT_SPECS} record={s} dates="source" doneText="Source saved." onSaved={load.reload} onReload={reload} />
            <Panel title="History"><History history={load.data.history} /></Panel>
          </>
        );
      }}
    </LoadState>
  );
}

const THESIS_TEMPLATE = {
  asset_identity: "",
  portfolio_role: "",
  current_state: "held",
  decision_state: "needs_more_data",
  one_sentence_thesis: "",
  time_horizon: "",
  drivers: [""],
  assumptions: [""],
  bull_case: { summary: "", evidence: [], trigger: "", risk: "" },
  base_case: { summary: "", evidence: [], trigger: "", risk: "" },
  bear_case: { summary: "", evidence: [], trigger: "", risk: "" },
  risk_gates: [""],
  invalidation_events: [""],
  next_evidence: [""],
  linked_source_ids: [],
  last_reviewed_at: null,
};

/** A record written as JSON from a template, with the ledger's messages beside it. */
function JsonRecordForm({ title, path, template, onSaved, wrap = "record", form }: { title: string; path: string; template: unknown; onSaved: () => void; wrap?: string; form: string }) {
  const write = useWrite();
  const [text, setText] = useState(JSON.stringify(template, null, 2));
  const [parseError, setParseError] = useState<string | null>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      write.reset();
      setParseError("Write the record as JSON: keys and texts in double quotes.");
      return;
    }
    setParseError(null);
    const answer = await write.run("POST", path, wrap ? { [wrap]: value } : value, {}, "Saved.");
    // Back to the template: pressing again cannot record the same record twice.
    if (answer) { setText(JSON.stringify(template, null, 2)); onSaved(); }
  };
  return (
    <Panel title={title}>
      <form onSubmit={submit} data-form={form}>
        <div class="field wide">
          <label for={`${form}-json`}>Record</label>
          <textarea id={`${form}-json`} name="record" rows={14} value={text} onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)} />
        </div>
        {parseError ? <p class="note error" role="alert">{parseError}</p> : null}
        <ErrorNote error={write.error} />
        {write.done ? <p class="note ok" role="status">{write.done}</p> : null}
        <button class="btn" type="submit" disabled={write.busy}>Save</button>
      </form>
    </Panel>
  );
}

function Theses() {
  const load = useLoad<any>("/api/research/theses?limit=100");
  return (
    <>
      <Panel title="Theses">
        <LoadState load={load} what="Research theses">
          {() =>
            load.data.theses.length === 0 ? (
              <Empty>No theses yet.</Empty>
            ) : (
              <table class="table" data-research-list="theses">
                <thead><tr><th>Asset</th><th>Thesis</th><th>Decision</th><th>Evidence</th><th>Review</th></tr></thead>
                <tbody>
                  {load.data.theses.map((t: any) => (
                    <tr key={t.id}>
                      <td><Link to={`#/research/theses/${t.asset_identity}`}>{t.asset_identity}</Link></td>
                      <td>{t.one_sentence_thesis}</td>
                      <td>{t.presented_decision_state.replace(/_/g, " ")}</td>
                      <td title={readable(t.evidence_rollup.rule)}>{t.evidence_rollup.sufficiency_state.replace(/_/g, " ")}</td>
                      <td><State derived={t.review_status} /></td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )
          }
        </LoadState>
      </Panel>
      <JsonRecordForm title="Record a thesis" path="/api/research/theses" template={THESIS_TEMPLATE} onSaved={load.reload} form="research-thesis" />
    </>
  );
}

function ThesisDetail({ asset }: { asset: string }) {
  const load = useLoad<any>(`/api/research/theses/${encodeURIComponent(asset)}`);
  const write = useWrite();
  const reload = load.reload;
  const [changes, setChanges] = useState("{\n  \"last_reviewed_at\": \"" + new Date().toISOString() + "\"\n}");
  const [parseError, setParseError] = useState<string | null>(null);
  return (
    <LoadState load={load} what="This thesis">
      {() => {
        const t = load.data.thesis;
        const r = t.evidence_rollup;
        const submit = async (e: Event) => {
          e.preventDefault();
          let parsed: unknown;
          try {
            parsed = JSON.parse(changes);
          } catch {
            write.reset();
            setParseError(changes.trim() ? "Write the changed fields as JSON: keys and texts in double quotes." : "Write the fields this version changes first.");
            return;
          }
          setParseError(null);
          const answer = await write.run("POST", `/api/research/theses/${encodeURIComponent(asset)}/versions`, { expected_version: t.version, changes: parsed }, {}, "New version saved.");
          // Cleared once saved: pressing again makes no second, identical version.
          if (answer) { setChanges(""); load.reload(); }
        };
        return (
          <>
            <Panel title={`${t.asset_identity}: ${t.one_sentence_thesis}`}>
              <p>Decision: {t.presented_decision_state.replace(/_/g, " ")} <span class="muted">{t.sufficiency_gate.reason}</span></p>
              <p>Review: <State derived={t.review_status} /> <span class="muted">{readable(t.review_status.rule)}</span></p>
              <p>Version {t.version} · horizon {t.time_horizon} · role {t.portfolio_role}</p>
            </Panel>
            <Panel title="Evidence">
              <p data-sufficiency>{r.sufficiency_state.replace(/_/g, " ")}</p>
              <p class="muted">{readable(r.rule)}</p>
              <p>{r.resolved_linked_source_count} of {r.linked_source_count} linked sources found.</p>
              {r.unresolved_linked_source_ids.length ? <p>Not in the ledger: {r.unresolved_linked_source_ids.join(", ")}</p> : null}
            </Panel>
            <Panel title="New version">
              <form onSubmit={submit} data-form="research-thesis-version">
                <div class="field wide">
                  <label for="thesis-changes">Changed fields (JSON)</label>
                  <textarea id="thesis-changes" rows={6} value={changes} onInput={(e) => setChanges((e.currentTarget as HTMLTextAreaElement).value)} />
                </div>
                {parseError ? <p class="note error" role="alert" data-parse-error>{parseError}</p> : null}
                {write.error?.fields.version ? <VersionConflict error={write.error} onReload={() => { write.reset(); reload(); }} /> : <ErrorNote error={write.error} />}
                {write.done ? <p class="note ok" role="status">{write.done}</p> : null}
                <button class="btn" type="submit" disabled={write.busy}>Save version</button>
              </form>
            </Panel>
            <Panel title="History"><History history={load.data.history} /></Panel>
          </>
        );
      }}
    </LoadState>
  );
}

function Catalysts() {
  const load = useLoad<any>("/api/research/catalysts?limit=100");
  return (
    <>
      <Panel title="Catalysts">
        <LoadState load={load} what="Research catalysts">
          {() =>
            load.data.catalysts.length === 0 ? (
              <Empty>No catalysts yet.</Empty>
            ) : (
              <table class="table" data-research-list="catalysts">
                <thead><tr><th>Date</th><th>What</th><th>Assets</th><th>Status</th></tr></thead>
                <tbody>
                  {load.data.catalysts.map((c: any) => (
                    <tr key={c.id}>
                      <td>{c.event_date ?? `${c.window_start} – ${c.window_end}`}</td>
                      <td><Link to={`#/research/catalysts/${c.id}`}>{c.description}</Link></td>
                      <td>{c.linked_assets.join(", ")}</td>
                      <td><State derived={c.derived_status} /></td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )
          }
        </LoadState>
      </Panel>
      <NewRecordForm title="Record a catalyst" form="research-catalyst" path="/api/research/catalysts" specs={CATALYST_SPECS} initial={newCatalyst(localToday())}
        dates="catalyst" button="Record catalyst" doneText="Catalyst recorded." onSaved={load.reload} />
    </>
  );
}

function CatalystDetail({ id }: { id: string }) {
  const load = useLoad<any>(`/api/research/catalysts/${encodeURIComponent(id)}`);
  const write = useWrite();
  const reload = load.reload;
  const [evidence, setEvidence] = useState("");
  return (
    <LoadState load={load} what="This catalyst">
      {() => {
        const c = load.data.catalyst;
        const resolve = async (e: Event) => {
          e.preventDefault();
          const answer = await write.run("POST", `/api/research/catalysts/${encodeURIComponent(id)}/resolve`, { expected_version: c.version, resolution_evidence: list(evidence) }, {}, "Catalyst resolved.");
          if (answer) { setEvidence(""); load.reload(); }
        };
        return (
          <>
            <Panel title={c.description}>
              <p>Status: <State derived={c.derived_status} /> <span class="muted">{readable(c.derived_status.rule)}</span></p>
              <p>Watch for: {c.watch_for}</p>
              <p>Implication: {c.implication}</p>
            </Panel>
            <Panel title="Resolve">
              <form onSubmit={resolve} data-form="research-resolve">
                <TextArea label="Resolution evidence (one per line)" name="resolution_evidence" value={evidence} onInput={setEvidence} errors={write.fields} required />
                {write.error?.fields.version ? <VersionConflict error={write.error} onReload={() => { write.reset(); reload(); }} /> : <ErrorNote error={write.error} placed={["resolution_evidence"]} />}
                {write.done ? <p class="note ok" role="status">{write.done}</p> : null}
                <button class="btn" type="submit" disabled={write.busy}>Resolve</button>
              </form>
            </Panel>
            <EditRecordForm title="Edit this catalyst" form="research-catalyst-edit" path={`/api/research/catalysts/${encodeURIComponent(id)}`}
              specs={CATALYST_SPECS} record={c} dates="catalyst" doneText="Catalyst saved." onSaved={load.reload} onReload={reload} />
            <Panel title="History"><History history={load.data.history} /></Panel>
          </>
        );
      }}
    </LoadState>
  );
}

function Themes() {
  const load = useLoad<any>("/api/research/themes?limit=100");
  return (
    <>
      <Panel title="Themes">
        <LoadState load={load} what="Research themes">
          {() =>
            load.data.themes.length === 0 ? (
              <Empty>No themes yet.</Empty>
            ) : (
              <ul data-research-list="themes">
                {load.data.themes.map((t: any) => (
                  <li key={t.id}><Link to={`#/research/themes/${t.id}`}>{t.name}</Link> {t.aliases.length ? `(${t.aliases.join(", ")})` : ""}: {t.description}</li>
                ))}
              </ul>
            )
          }
        </LoadState>
      </Panel>
      <NewRecordForm title="Record a theme" form="research-theme" path="/api/research/themes" specs={THEME_SPECS} initial={{}}
        button="Record theme" doneText="Theme recorded." onSaved={load.reload} />
    </>
  );
}

function ThemeDetail({ id }: { id: string }) {
  const load = useLoad<any>(`/api/research/themes/${encodeURIComponent(id)}`);
  const reload = load.reload;
  return (
    <LoadState load={load} what="This theme">
      {() => {
        const t = load.data.theme;
        return (
          <>
            <Panel title={t.name}>
              <p>{t.description}</p>
              <p>Other names: {t.aliases.length ? t.aliases.join(", ") : "none"}</p>
              <p class="muted">Version {t.version}. <Link to="#/research/themes">All themes</Link></p>
            </Panel>
            <EditRecordForm title="Edit this theme" form="research-theme-edit" path={`/api/research/themes/${encodeURIComponent(id)}`}
              specs={THEME_SPECS} record={t} doneText="Theme saved." onSaved={load.reload} onReload={reload} />
            <Panel title="History"><History history={load.data.history} /></Panel>
          </>
        );
      }}
    </LoadState>
  );
}

function Contradictions() {
  const load = useLoad<any>("/api/research/contradictions");
  return (
    <LoadState load={load} what="Contradictions">
      {() =>
        load.data.contradictions.assets.length === 0 ? (
          <Empty>No asset has a conflicting or unsupported source.</Empty>
        ) : (
          <>
            {load.data.contradictions.assets.map((a: any) => (
              <Panel title={a.asset_identity} key={a.asset_identity}>
                <p class="muted">{readable(a.rule)}</p>
                <ul>
                  {a.comparison_sources.map((s: any) => (
                    <li key={s.id}><Link to={s.link}>{s.title}</Link> · {s.corroboration_state} · {s.claim}</li>
                  ))}
                </ul>
              </Panel>
            ))}
          </>
        )
      }
    </LoadState>
  );
}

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
function ImportResearch() {
  const [format, setFormat] = useState("source-intake-jsonl");
  const [selected, setSelected] = useState<Selected | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [preview, setPreview] = useState<any>(null);
  const [resolutions, setResolutions] = useState<Record<string, string>>({});
  const [result, setResult] = useState<any>(null);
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
    const answer = await previewing.run("POST", "/api/research/import/preview", {
      format_id: format, source_name: selected.name, source_text: selected.text,
      source_size: selected.size, source_last_modified_ms: Math.max(0, Math.floor(selected.lastModified)),
    }, {}, "Preview ready. Nothing is written until you confirm.");
    if (answer) setPreview(answer.preview);
  };
  const conflicts = (preview?.rows ?? []).filter((r: any) => r.action === "conflict");
  // A file whose every row is refused has nothing to confirm.
  const nothing = !!preview && (preview.rows ?? []).every((r: any) => r.action === "reject");
  const undecided = conflicts.filter((r: any) => !resolutions[r.row_id]);
  const runConfirm = async () => {
    if (!preview || undecided.length || nothing) return;
    const answer = await confirming.run("POST", "/api/research/import/confirm", { stage_id: preview.stage_id, resolutions }, {}, "Research imported.");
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
          <table class="table" data-research-list="import-rows">
            <thead><tr><th>Row</th><th>Kind</th><th>Item</th><th>Outcome</th><th>Freshness</th><th>Notes</th><th>Decision</th></tr></thead>
            <tbody>
              {preview.rows.map((r: any) => {
                const messages = Object.entries(r.validation_errors ?? {}).map(([k, v]) => `${k}: ${v}`);
                return (
                  <tr key={r.row_id} data-row={r.row_id} data-action={r.action}>
                    <td>{r.source_index}</td>
                    <td>{r.record_type}</td>
                    <td>{r.external_id ?? r.mapped_fields?.title ?? r.mapped_fields?.description ?? ""}</td>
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
          </table>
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

function Export() {
  const { client } = useApp();
  const [redact, setRedact] = useState(true);
  const [note, setNote] = useState<string | null>(null);
  const run = async () => {
    const data = await client.get<any>(`/api/research/export?redact_local_references=${redact}`);
    saveBlob(new Blob([JSON.stringify(data, null, 2)], { type: "application/json" }), "quillmarrow-research-export.json");
    setNote(`Exported ${plural(data.sources.length, "source")}, ${plural(data.theses.length, "thesis", "theses")}, ${plural(data.catalysts.length, "catalyst")} and ${plural(data.themes.length, "theme")}. No financial values are included.`);
  };
  return (
    <Panel title="Export research">
      <p>The export holds research records only: no holdings, trades or amounts.</p>
      <div class="check">
        <input id="redact-local" type="checkbox" checked={redact} onChange={(e) => setRedact((e.currentTarget as HTMLInputElement).checked)} />
        <label for="redact-local">Hide local file references</label>
      </div>
      <button class="btn" type="button" onClick={run}>Export</button>
      {note ? <p class="note ok" role="status">{note}</p> : null}
    </Panel>
  );
}

/** The research beside one held position: review flags only, never an input to a figure. */
export function PositionResearch({ ticker, snapshot }: { ticker: string; snapshot: any }) {
  const contexts = Object.values(snapshot?.research_context_by_position ?? {}).filter((c: any) => c.ticker === ticker) as any[];
  const flags = (snapshot?.evidence_coverage?.review_flags ?? []).filter((f: any) => f.ticker === ticker) as any[];
  const notice = snapshot?.research_boundary?.recovery_notice;
  return (
    <Panel title="Research" id="position-research">
      {notice ? <p class="note error" role="alert">{notice}</p> : null}
      {contexts.length === 0 ? (
        <p data-research-context="none">No reviewed research names {ticker} yet. <Link to="#/research/sources">Record or review a source</Link>.</p>
      ) : (
        contexts.map((c) => (
          <div key={`${c.ticker}@${c.account_id}`} data-research-context={`${c.ticker}@${c.account_id}`}>
            <p>{heldName(`${c.ticker}@${c.account_id}`, snapshot)}: <Link to={c.links.source}>{c.source.title}</Link> ({c.source.freshness}) · {c.source.what_changed}</p>
            {c.thesis ? <p>Thesis: <Link to={c.links.thesis}>{c.thesis.one_sentence_thesis}</Link> · {c.thesis.presented_decision_state.replace(/_/g, " ")}</p> : <p>No thesis yet.</p>}
            <p>Open catalysts: {c.open_catalyst_count}</p>
            {c.warnings.map((w: string) => <p class="note warn" key={w}>{w}</p>)}
          </div>
        ))
      )}
      {flags.map((f) => (
        <p key={f.position_identity} data-coverage-flag={f.reason_code}>Evidence for {heldName(f.position_identity, snapshot)}: {words(f.reason_code)} · <Link to={f.link}>open</Link></p>
      ))}
    </Panel>
  );
}

const share = (text: string) => `${(Number(text) * 100).toFixed(1)} %`;
const words = (text: unknown) => String(text ?? "").replace(/_/g, " ");

/** The held positions whose research needs a look, and the themes they share: review flags only. */
export function ResearchCoverage({ coverage, exposure }: { coverage: any; exposure: any }) {
  const { snapshot } = useApp();
  const flags: any[] = coverage?.review_flags ?? [];
  const themes: any[] = exposure?.themes ?? [];
  const held = coverage?.denominator?.count ?? 0;
  return (
    <div data-research-coverage>
      <h3>Held-position evidence coverage</h3>
      {flags.length ? (
        <ul class="plain-list">
          {flags.map((f) => (
            <li key={f.position_identity} data-coverage-flag={f.reason_code}>
              <strong>{heldName(f.position_identity, snapshot)}</strong>: {words(f.reason_code)} · <Link to={f.link}>{f.thesis_id ? "open the thesis" : "record a thesis"}</Link>
            </li>
          ))}
        </ul>
      ) : <Empty>{held ? "All held positions have adequate evidence." : "No held position yet."}</Empty>}
      {coverage?.join_rule ? <p class="muted small">{readable(coverage.join_rule, snapshot)}</p> : null}
      <h3>Overlapping theme review</h3>
      {themes.length ? (
        <ul class="plain-list">
          {themes.map((t) => (
            <li key={t.theme_id} data-theme-exposure={t.name}>
              <strong>{t.name}</strong>: {t.held_position_count} of {exposure.denominator?.count ?? held} held positions ({share(t.share_of_distinct_held_positions)}) · {(t.held_position_identities ?? []).map((h: string) => heldName(h, snapshot)).join(", ")}
            </li>
          ))}
        </ul>
      ) : <Empty>No taxonomy-backed held-position themes.</Empty>}
      {exposure?.rule ? <p class="muted small">{readable(exposure.rule, snapshot)}</p> : null}
    </div>
  );
}

/** The control room's research: what the research ledger may and may not change, and what needs a look. */
export function ControlRoomResearch({ snapshot }: { snapshot: any }) {
  const boundary = snapshot?.research_boundary;
  if (!boundary && !snapshot?.evidence_coverage) return null;
  return (
    <Panel title="Research" id="research">
      {boundary?.recovery_notice ? <p class="note error" role="alert" data-research-notice>{boundary.recovery_notice} <Link to="#/backup/recovery">Recovery</Link></p> : null}
      {boundary ? (
        <p class="muted small" data-research-boundary>
          Research changes no ledger ({boundary.ledger_effect}), feeds no scenario ({boundary.scenario_input_effect}) and takes no financial action ({boundary.financial_action_effect}).
        </p>
      ) : null}
      <ResearchCoverage coverage={snapshot?.evidence_coverage} exposure={snapshot?.theme_exposure} />
      <p><Link to="#/research">Research inbox</Link></p>
    </Panel>
  );
}

type Queue = [key: string, title: string, item: (x: any) => any];
/** A thesis's invalidation state as words. */
const INVALIDATION_WORDS: Record<string, string> = {
  unknown: "invalidation not yet assessed",
  clear: "no invalidation event seen",
  monitor: "watch for its invalidation events",
  triggered: "an invalidation event has happened",
};

const QUEUES: Queue[] = [
  ["new_or_unreviewed_sources", "New or unreviewed sources", (x) => <><Link to={x.link}>{x.title}</Link> {(x.linked_assets ?? []).join(", ")} · next: {x.next_action}</>],
  ["stale_theses", "Stale theses", (x) => <><Link to={x.link}>{x.asset_identity}</Link> · review {words(x.review_status?.state)}</>],
  ["invalidation_flags", "Invalidation flags", (x) => <><Link to={x.link}>{x.asset_identity}</Link> · {words(x.state)}{x.notes?.length ? `: ${x.notes.join("; ")}` : ""}</>],
  ["near_verified_catalysts", "Near verified catalysts", (x) => <>{x.boundary} <Link to={x.link}>{x.description}</Link> {(x.linked_assets ?? []).join(", ")}</>],
  ["unresolved_catalyst_outcomes", "Unresolved catalyst outcomes", (x) => <><Link to={x.link}>{x.description}</Link> · {words(x.status)}</>],
  ["overdue_next_evidence", "Overdue next evidence", (x) => <><Link to={x.link}>{x.asset_identity}</Link> due {x.due_at}: {(x.next_evidence ?? []).join("; ")}</>],
  ["contradictions", "Evidence contradictions", (x) => <><Link to={`#/research/contradictions`}>{x.asset_identity}</Link> · {(x.flagged_source_ids ?? []).length} flagged of {plural((x.comparison_sources ?? []).length, "source")}</>],
  ["invalidation_proposals", "Monitor-only invalidation proposals", (x) => <><Link to={x.link}>{x.asset_identity}</Link> · {INVALIDATION_WORDS[x.current_invalidation_state] ?? words(x.current_invalidation_state)}; proposed: {INVALIDATION_WORDS[x.proposed_state] ?? words(x.proposed_state)} (needs your confirmation)</>],
];

/** The weekly review's research queues, coverage and themes; the ledger's notice when it could not be read. */
export function ReviewResearch({ review }: { review: any }) {
  const queues = review?.research_review ?? {};
  const notice = review?.research_recovery_notice;
  return (
    <Panel title="Research" id="research-review">
      {notice ? <p class="note error" role="alert" data-research-notice>{notice} <Link to="#/backup/recovery">Recovery</Link></p> : null}
      <div class="grid-2">
        {QUEUES.map(([key, title, item]) => {
          const items: any[] = queues[key] ?? [];
          return (
            <div key={key} data-research-queue={key}>
              <h3>{title} ({items.length})</h3>
              {items.length ? <ul class="plain-list">{items.map((x, i) => <li key={x.id ?? x.asset_identity ?? i}>{item(x)}</li>)}</ul> : <Empty>None.</Empty>}
            </div>
          );
        })}
      </div>
      <ResearchCoverage coverage={review?.evidence_coverage} exposure={review?.theme_exposure} />
    </Panel>
  );
}
