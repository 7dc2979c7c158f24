import { useState } from "preact/hooks";
import { ruleWords } from "../../rules";
import { LoadState, useLoad } from "../../components/data";
import { Empty, ErrorNote, Link, Panel, TextArea, useWrite } from "../../components/ui";
import { localToday } from "../../recordForms";
import { EditRecordForm, NewRecordForm, VersionConflict } from "./RecordForm";
import { CATALYST_SPECS, newCatalyst } from "./specs";
import { History, list, State } from "./shared";
import type { Draft, RequestBody, ResearchCatalystRead } from "../../api/types";
import type { ResearchCatalysts } from "../../api/types";

export function Catalysts() {
  const load = useLoad<ResearchCatalysts>("/api/research/catalysts?limit=100");
  return (
    <>
      <Panel title="Catalysts">
        <LoadState load={load} what="Research catalysts">
          {() =>
            load.data!.catalysts.length === 0 ? (
              <Empty>No catalysts yet.</Empty>
            ) : (
              <div class="table-wrap"><table class="data" data-research-list="catalysts">
                <thead><tr><th>Date</th><th>What</th><th>Assets</th><th>Status</th></tr></thead>
                <tbody>
                  {load.data!.catalysts.map((c) => (
                    <tr key={c.id}>
                      <td>{c.event_date ?? `${c.window_start} – ${c.window_end}`}</td>
                      <td><Link to={`#/research/catalysts/${c.id}`}>{c.description}</Link></td>
                      <td>{c.linked_assets.join(", ")}</td>
                      <td><State derived={c.derived_status} /></td>
                    </tr>
                  ))}
                </tbody>
              </table></div>
            )
          }
        </LoadState>
      </Panel>
      <NewRecordForm title="Record a catalyst" form="research-catalyst" path="/api/research/catalysts" specs={CATALYST_SPECS} initial={newCatalyst(localToday())}
        dates="catalyst" button="Record catalyst" doneText="Catalyst recorded." onSaved={load.reload} />
    </>
  );
}
export function CatalystDetail({ id }: { id: string }) {
  const load = useLoad<ResearchCatalystRead>(`/api/research/catalysts/${encodeURIComponent(id)}`);
  const write = useWrite();
  const reload = load.reload;
  const [evidence, setEvidence] = useState("");
  return (
    <LoadState load={load} what="This catalyst" missing={<>There is no research catalyst at this address: it does not exist. <Link to="#/research/catalysts">All catalysts</Link></>}>
      {() => {
        const c = load.data!.catalyst;
        const resolve = async (e: Event) => {
          e.preventDefault();
          const answer = await write.run("POST", `/api/research/catalysts/${encodeURIComponent(id)}/resolve`, { expected_version: c.version, resolution_evidence: list(evidence) } satisfies Draft<RequestBody<"/api/research/catalysts/{catalyst_id}/resolve">>, {}, "Catalyst resolved.");
          if (answer) { setEvidence(""); load.reload(); }
        };
        return (
          <>
            <Panel title={c.description}>
              <p>Status: <State derived={c.derived_status} /> <span class="muted">{ruleWords(c.derived_status!.rule)}</span></p>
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
            <Panel title="History"><History history={load.data!.history} /></Panel>
          </>
        );
      }}
    </LoadState>
  );
}
