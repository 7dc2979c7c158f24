import { useState } from "preact/hooks";
import { ruleWords } from "../../rules";
import { LoadState, useLoad } from "../../components/data";
import { Empty, ErrorNote, Field, Link, Panel, SelectField, useWrite } from "../../components/ui";
import { EditRecordForm, NewRecordForm, VersionConflict } from "./RecordForm";
import { NEW_SOURCE, SOURCE_EDIT_SPECS, SOURCE_SPECS } from "./specs";
import { History, State } from "./shared";
import type { Draft, RequestBody, ResearchSourceRead, ResearchSources } from "../../api/types";

const opts = (values: string[]): Array<[string, string]> => values.map((v) => [v, v.replace(/_/g, " ")]);

export function Sources() {
  const [status, setStatus] = useState("");
  const [asset, setAsset] = useState("");
  const [query, setQuery] = useState("");
  const params = new URLSearchParams();
  if (status) params.set("status", status);
  if (asset.trim()) params.set("asset", asset.trim());
  if (query.trim()) params.set("query", query.trim());
  const load = useLoad<ResearchSources>(`/api/research/sources?${params.toString()}`);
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
            load.data!.sources.length === 0 ? (
              <Empty>No sources match.</Empty>
            ) : (
              <div class="table-wrap"><table class="data" data-research-list="sources">
                <thead><tr><th>Title</th><th>Assets</th><th>Status</th><th>Grade</th></tr></thead>
                <tbody>
                  {load.data!.sources.map((s) => (
                    <tr key={s.id}>
                      <td><Link to={`#/research/sources/${s.id}`}>{s.title}</Link></td>
                      <td>{s.linked_assets.join(", ")}</td>
                      <td><State derived={s.derived_status} /></td>
                      <td>{s.evidence_grade}</td>
                    </tr>
                  ))}
                </tbody>
              </table></div>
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

export function SourceDetail({ id }: { id: string }) {
  const load = useLoad<ResearchSourceRead>(`/api/research/sources/${encodeURIComponent(id)}`);
  const write = useWrite();
  const [next, setNext] = useState("");
  const reload = load.reload;
  return (
    <LoadState load={load} what="This source" missing={<>There is no research source at this address: it does not exist. <Link to="#/research/sources">All sources</Link></>}>
      {() => {
        const s = load.data!.source;
        const review = async (e: Event) => {
          e.preventDefault();
          const answer = await write.run("POST", `/api/research/sources/${encodeURIComponent(id)}/review`, { expected_version: s.version, next_action: next } satisfies Draft<RequestBody<"/api/research/sources/{source_id}/review">>, {}, "Marked reviewed.");
          if (answer) { setNext(""); load.reload(); }
        };
        return (
          <>
            <Panel title={s.title}>
              <p>{s.publisher} · {s.source_type.replace(/_/g, " ")} · version {s.version}</p>
              <p>Status: <State derived={s.derived_status} /> <span class="muted">{ruleWords(s.derived_status!.rule)}</span></p>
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
            <Panel title="History"><History history={load.data!.history} /></Panel>
          </>
        );
      }}
    </LoadState>
  );
}
