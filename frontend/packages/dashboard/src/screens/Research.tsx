import { useState } from "preact/hooks";
import { useApp } from "../context";
import { LoadState, saveBlob, useLoad } from "../components/data";
import { Badge, Empty, ErrorNote, Field, Link, Panel, SelectField, TextArea, useWrite } from "../components/ui";

/**
 * The research ledger's screens under #/research/...: the inbox, sources
 * (filters, detail with history, review), theses (versions, evidence
 * roll-up), catalysts (resolve), themes, contradictions and the export.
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
    <span class="derived" title={derived.rule} data-rule={derived.rule}>
      <Badge tone="info">{derived.state}</Badge>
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
  else if (kind === "themes") body = <Themes />;
  else if (kind === "contradictions") body = <Contradictions />;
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

const SOURCE_TYPES = ["manual_note", "primary_filing", "earnings_transcript", "company_release", "reputable_news", "analyst_note", "social_post", "local_document", "other"];
const GRADES = ["strong", "moderate", "weak", "insufficient", "unverified"];
const CORROBORATION = ["single_source", "unverified", "corroborated", "conflicting", "unsupported"];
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

function NewSource({ onSaved }: { onSaved: () => void }) {
  const write = useWrite();
  const [f, setF] = useState({ title: "", publisher: "", url: "", local_reference: "", source_type: "manual_note", evidence_grade: "moderate", corroboration_state: "single_source", linked_assets: "", linked_themes: "", published_at: "", claim: "", thesis_delta: "", risk_delta: "", next_action: "" });
  const set = (k: keyof typeof f) => (v: string) => setF({ ...f, [k]: v });
  const submit = async (e: Event) => {
    e.preventDefault();
    const record = {
      ...f,
      url: f.url.trim() || null,
      local_reference: f.local_reference.trim() || null,
      published_at: f.published_at ? `${f.published_at}T00:00:00Z` : null,
      linked_assets: list(f.linked_assets),
      linked_themes: list(f.linked_themes),
      workflow_status: "unreviewed",
    };
    const answer = await write.run("POST", "/api/research/sources", { record }, {}, "Source recorded.");
    if (answer) onSaved();
  };
  return (
    <Panel title="Record a source">
      <form onSubmit={submit} data-form="research-source">
        <Field label="Title" name="title" value={f.title} onInput={set("title")} errors={write.fields} required />
        <Field label="Publisher" name="publisher" value={f.publisher} onInput={set("publisher")} errors={write.fields} required />
        <Field label="Address (https://…)" name="url" value={f.url} onInput={set("url")} errors={write.fields} />
        <Field label="Local copy" name="local_reference" value={f.local_reference} onInput={set("local_reference")} errors={write.fields} />
        <SelectField label="Kind" name="source_type" value={f.source_type} onChange={set("source_type")} options={opts(SOURCE_TYPES)} errors={write.fields} />
        <SelectField label="Evidence grade" name="evidence_grade" value={f.evidence_grade} onChange={set("evidence_grade")} options={opts(GRADES)} errors={write.fields} />
        <SelectField label="Corroboration" name="corroboration_state" value={f.corroboration_state} onChange={set("corroboration_state")} options={opts(CORROBORATION)} errors={write.fields} />
        <Field label="Published on" name="published_at" type="date" value={f.published_at} onInput={set("published_at")} errors={write.fields} />
        <Field label="Assets (comma separated)" name="linked_assets" value={f.linked_assets} onInput={set("linked_assets")} errors={write.fields} />
        <Field label="Themes (comma separated)" name="linked_themes" value={f.linked_themes} onInput={set("linked_themes")} errors={write.fields} />
        <TextArea label="What it claims" name="claim" value={f.claim} onInput={set("claim")} errors={write.fields} required />
        <TextArea label="What it changes in the thesis" name="thesis_delta" value={f.thesis_delta} onInput={set("thesis_delta")} errors={write.fields} required />
        <TextArea label="What it changes in the risks" name="risk_delta" value={f.risk_delta} onInput={set("risk_delta")} errors={write.fields} required />
        <Field label="Next action" name="next_action" value={f.next_action} onInput={set("next_action")} errors={write.fields} required />
        <ErrorNote error={write.error} placed={Object.keys(f)} />
        {write.done ? <p class="note ok" role="status">{write.done}</p> : null}
        <button class="btn" type="submit" disabled={write.busy}>Record source</button>
      </form>
    </Panel>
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
  return (
    <LoadState load={load} what="This source">
      {() => {
        const s = load.data.source;
        const review = async (e: Event) => {
          e.preventDefault();
          const answer = await write.run("POST", `/api/research/sources/${encodeURIComponent(id)}/review`, { expected_version: s.version, next_action: next }, {}, "Marked reviewed.");
          if (answer) load.reload();
        };
        return (
          <>
            <Panel title={s.title}>
              <p>{s.publisher} · {s.source_type.replace(/_/g, " ")} · version {s.version}</p>
              <p>Status: <State derived={s.derived_status} /> <span class="muted">{s.derived_status.rule}</span></p>
              <p>Claim: {s.claim}</p>
              <p>Thesis change: {s.thesis_delta}</p>
              <p>Risk change: {s.risk_delta}</p>
              <p>Assets: {s.linked_assets.join(", ") || "none"}</p>
              <p>Next action: {s.next_action}</p>
            </Panel>
            <Panel title="Review">
              <form onSubmit={review} data-form="research-review">
                <Field label="Next action after review" name="next_action" value={next} onInput={setNext} errors={write.fields} required />
                <ErrorNote error={write.error} placed={["next_action"]} />
                {write.done ? <p class="note ok" role="status">{write.done}</p> : null}
                <button class="btn" type="submit" disabled={write.busy}>Mark reviewed</button>
              </form>
            </Panel>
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
      setParseError("Write the record as JSON: keys and texts in double quotes.");
      return;
    }
    setParseError(null);
    const answer = await write.run("POST", path, wrap ? { [wrap]: value } : value, {}, "Saved.");
    if (answer) onSaved();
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
                      <td title={t.evidence_rollup.rule}>{t.evidence_rollup.sufficiency_state.replace(/_/g, " ")}</td>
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
  const [changes, setChanges] = useState("{\n  \"last_reviewed_at\": \"" + new Date().toISOString() + "\"\n}");
  return (
    <LoadState load={load} what="This thesis">
      {() => {
        const t = load.data.thesis;
        const r = t.evidence_rollup;
        const submit = async (e: Event) => {
          e.preventDefault();
          let parsed: unknown;
          try { parsed = JSON.parse(changes); } catch { return; }
          const answer = await write.run("POST", `/api/research/theses/${encodeURIComponent(asset)}/versions`, { expected_version: t.version, changes: parsed }, {}, "New version saved.");
          if (answer) load.reload();
        };
        return (
          <>
            <Panel title={`${t.asset_identity}: ${t.one_sentence_thesis}`}>
              <p>Decision: {t.presented_decision_state.replace(/_/g, " ")} <span class="muted">{t.sufficiency_gate.reason}</span></p>
              <p>Review: <State derived={t.review_status} /> <span class="muted">{t.review_status.rule}</span></p>
              <p>Version {t.version} · horizon {t.time_horizon} · role {t.portfolio_role}</p>
            </Panel>
            <Panel title="Evidence">
              <p data-sufficiency>{r.sufficiency_state.replace(/_/g, " ")}</p>
              <p class="muted">{r.rule}</p>
              <p>{r.resolved_linked_source_count} of {r.linked_source_count} linked sources found.</p>
              {r.unresolved_linked_source_ids.length ? <p>Not in the ledger: {r.unresolved_linked_source_ids.join(", ")}</p> : null}
            </Panel>
            <Panel title="New version">
              <form onSubmit={submit} data-form="research-thesis-version">
                <div class="field wide">
                  <label for="thesis-changes">Changed fields (JSON)</label>
                  <textarea id="thesis-changes" rows={6} value={changes} onInput={(e) => setChanges((e.currentTarget as HTMLTextAreaElement).value)} />
                </div>
                <ErrorNote error={write.error} />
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

const CATALYST_TEMPLATE = {
  linked_assets: [""],
  event_date: new Date().toISOString().slice(0, 10),
  catalyst_type: "earnings",
  verification_status: "unverified",
  description: "",
  watch_for: "",
  implication: "",
  status: "upcoming",
};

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
      <JsonRecordForm title="Record a catalyst" path="/api/research/catalysts" template={CATALYST_TEMPLATE} onSaved={load.reload} form="research-catalyst" />
    </>
  );
}

function CatalystDetail({ id }: { id: string }) {
  const load = useLoad<any>(`/api/research/catalysts/${encodeURIComponent(id)}`);
  const write = useWrite();
  const [evidence, setEvidence] = useState("");
  return (
    <LoadState load={load} what="This catalyst">
      {() => {
        const c = load.data.catalyst;
        const resolve = async (e: Event) => {
          e.preventDefault();
          const answer = await write.run("POST", `/api/research/catalysts/${encodeURIComponent(id)}/resolve`, { expected_version: c.version, resolution_evidence: list(evidence) }, {}, "Catalyst resolved.");
          if (answer) load.reload();
        };
        return (
          <>
            <Panel title={c.description}>
              <p>Status: <State derived={c.derived_status} /> <span class="muted">{c.derived_status.rule}</span></p>
              <p>Watch for: {c.watch_for}</p>
              <p>Implication: {c.implication}</p>
            </Panel>
            <Panel title="Resolve">
              <form onSubmit={resolve} data-form="research-resolve">
                <TextArea label="Resolution evidence (one per line)" name="resolution_evidence" value={evidence} onInput={setEvidence} errors={write.fields} required />
                <ErrorNote error={write.error} placed={["resolution_evidence"]} />
                {write.done ? <p class="note ok" role="status">{write.done}</p> : null}
                <button class="btn" type="submit" disabled={write.busy}>Resolve</button>
              </form>
            </Panel>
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
                  <li key={t.id}><strong>{t.name}</strong> {t.aliases.length ? `(${t.aliases.join(", ")})` : ""}: {t.description}</li>
                ))}
              </ul>
            )
          }
        </LoadState>
      </Panel>
      <JsonRecordForm title="Record a theme" path="/api/research/themes" template={{ name: "", description: "", aliases: [] }} onSaved={load.reload} form="research-theme" />
    </>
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
                <p class="muted">{a.rule}</p>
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

function Export() {
  const { client } = useApp();
  const [redact, setRedact] = useState(true);
  const [note, setNote] = useState<string | null>(null);
  const run = async () => {
    const data = await client.get<any>(`/api/research/export?redact_local_references=${redact}`);
    saveBlob(new Blob([JSON.stringify(data, null, 2)], { type: "application/json" }), "quillmarrow-research-export.json");
    setNote(`Exported ${data.sources.length} sources, ${data.theses.length} theses, ${data.catalysts.length} catalysts and ${data.themes.length} themes. No financial values are included.`);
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
            <p>Account {c.account_id}: <Link to={c.links.source}>{c.source.title}</Link> ({c.source.freshness}) · {c.source.what_changed}</p>
            {c.thesis ? <p>Thesis: <Link to={c.links.thesis}>{c.thesis.one_sentence_thesis}</Link> · {c.thesis.presented_decision_state.replace(/_/g, " ")}</p> : <p>No thesis yet.</p>}
            <p>Open catalysts: {c.open_catalyst_count}</p>
            {c.warnings.map((w: string) => <p class="note warn" key={w}>{w}</p>)}
          </div>
        ))
      )}
      {flags.map((f) => (
        <p key={f.position_identity} data-coverage-flag={f.reason_code}>Evidence for {f.position_identity}: {f.reason_code.replace(/_/g, " ")} · <Link to={f.link}>open</Link></p>
      ))}
    </Panel>
  );
}
