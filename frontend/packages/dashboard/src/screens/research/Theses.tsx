import { useState } from "preact/hooks";
import { ruleWords } from "../../rules";
import { LoadState, useLoad } from "../../components/data";
import { Empty, ErrorNote, Link, Panel, useWrite } from "../../components/ui";
import { VersionConflict } from "./RecordForm";
import { History, State } from "./shared";
import type { ResearchTheses, ResearchThesisRead } from "../../api/types";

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
export function Theses() {
  const load = useLoad<ResearchTheses>("/api/research/theses?limit=100");
  return (
    <>
      <Panel title="Theses">
        <LoadState load={load} what="Research theses">
          {() =>
            load.data!.theses.length === 0 ? (
              <Empty>No theses yet.</Empty>
            ) : (
              <div class="table-wrap"><table class="data" data-research-list="theses">
                <thead><tr><th>Asset</th><th>Thesis</th><th>Decision</th><th>Evidence</th><th>Review</th></tr></thead>
                <tbody>
                  {load.data!.theses.map((t) => (
                    <tr key={t.id}>
                      <td><Link to={`#/research/theses/${t.asset_identity}`}>{t.asset_identity}</Link></td>
                      <td>{t.one_sentence_thesis}</td>
                      <td>{t.presented_decision_state.replace(/_/g, " ")}</td>
                      <td title={ruleWords(t.evidence_rollup.rule) ?? undefined}>{t.evidence_rollup.sufficiency_state.replace(/_/g, " ")}</td>
                      <td><State derived={t.review_status} /></td>
                    </tr>
                  ))}
                </tbody>
              </table></div>
            )
          }
        </LoadState>
      </Panel>
      <JsonRecordForm title="Record a thesis" path="/api/research/theses" template={THESIS_TEMPLATE} onSaved={load.reload} form="research-thesis" />
    </>
  );
}
export function ThesisDetail({ asset }: { asset: string }) {
  const load = useLoad<ResearchThesisRead>(`/api/research/theses/${encodeURIComponent(asset)}`);
  const write = useWrite();
  const reload = load.reload;
  const [changes, setChanges] = useState("{\n  \"last_reviewed_at\": \"" + new Date().toISOString() + "\"\n}");
  const [parseError, setParseError] = useState<string | null>(null);
  return (
    <LoadState load={load} what="This thesis">
      {() => {
        const t = load.data!.thesis;
        const r = t.evidence_rollup!;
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
              <p>Decision: {t.presented_decision_state!.replace(/_/g, " ")} <span class="muted">{t.sufficiency_gate!.reason}</span></p>
              <p>Review: <State derived={t.review_status} /> <span class="muted">{ruleWords(t.review_status!.rule)}</span></p>
              <p>Version {t.version} · horizon {t.time_horizon} · role {t.portfolio_role}</p>
            </Panel>
            <Panel title="Evidence">
              <p data-sufficiency>{r.sufficiency_state.replace(/_/g, " ")}</p>
              <p class="muted">{ruleWords(r.rule)}</p>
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
            <Panel title="History"><History history={load.data!.history} /></Panel>
          </>
        );
      }}
    </LoadState>
  );
}
