import { ruleWords } from "../../rules";
import { LoadState, useLoad } from "../../components/data";
import { Empty, Link, Panel } from "../../components/ui";
import { localMinute } from "../../format";
import { textOf, type FieldSpec } from "../../recordForms";
import { EditRecordForm, NewRecordForm } from "./RecordForm";
import { NEW_THESIS, thesisSpecs } from "./specs";
import { ORIGINS, State } from "./shared";
import type { ResearchCatalysts, ResearchSources, ResearchTheses, ResearchThesisRead, ResearchVersion } from "../../api/types";

/** The recorded sources and catalysts a thesis may link to, by id, with their titles. */
function useLinkable(): { sources: Record<string, string>; catalysts: Record<string, string> } {
  const sources = useLoad<ResearchSources>("/api/research/sources?limit=100");
  const catalysts = useLoad<ResearchCatalysts>("/api/research/catalysts?limit=100");
  return {
    sources: Object.fromEntries((sources.data?.sources ?? []).map((x) => [x.id, x.title])),
    catalysts: Object.fromEntries((catalysts.data?.catalysts ?? []).map((x) => [x.id, `${x.description}${x.event_date ? ` (${x.event_date})` : ""}`])),
  };
}

/** A thesis form's refusal of a field by the name the form gives it. */
function NewThesis({ asset, onSaved }: { asset?: string; onSaved: () => void }) {
  const { sources, catalysts } = useLinkable();
  return (
    <NewRecordForm title={asset ? `Write a thesis for ${asset}` : "Record a thesis"} form="research-thesis" path="/api/research/theses" specs={thesisSpecs(sources, catalysts)}
      initial={{ ...NEW_THESIS, asset_identity: asset ?? "" }} button="Record thesis" doneText="Thesis recorded." onSaved={onSaved} />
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
      <NewThesis onSaved={load.reload} />
    </>
  );
}
/** One field of the thesis as the page shows it: lists as lists, a part's fields under it. */
function Value({ spec, record, labels }: { spec: FieldSpec; record: Record<string, unknown>; labels: Record<string, string> }) {
  const dot = spec.name.indexOf(".");
  const part = dot < 0 ? null : (record[spec.name.slice(0, dot)] as Record<string, unknown> | undefined);
  const value = part ? part[spec.name.slice(dot + 1)] : record[spec.name];
  if (Array.isArray(value)) {
    if (!value.length) return <span class="muted">none</span>;
    return <ul class="plain-list">{value.map((v) => <li key={String(v)}>{labels[String(v)] ?? spec.optionLabels?.[String(v)] ?? String(v)}</li>)}</ul>;
  }
  if (value === null || value === undefined || value === "") return <span class="muted">not given</span>;
  if (spec.kind === "day-time") return <time dateTime={String(value)}>{localMinute(value).slice(0, 10)}</time>;
  return <>{spec.optionLabels?.[String(value)] ?? String(value)}</>;
}

/** The current version whole, group by group. */
function ThesisWhole({ record, specs, labels }: { record: Record<string, unknown>; specs: FieldSpec[]; labels: Record<string, string> }) {
  const groups = [...new Set(specs.map((s) => s.group ?? ""))];
  return (
    <div data-thesis-whole>
      {groups.map((g) => (
        <section key={g} class="thesis-group" data-group={g}>
          <h3>{g}</h3>
          <dl class="inline-dl">
            {specs.filter((s) => (s.group ?? "") === g).map((s) => (
              <div key={s.name}><dt>{s.label.replace(/ \(one per line\)$/, "")}</dt><dd><Value spec={s} record={record} labels={labels} /></dd></div>
            ))}
          </dl>
        </section>
      ))}
    </div>
  );
}

/** What one version changed from the one before, named as the form names the fields. */
export function changedInWords(specs: FieldSpec[], before: Record<string, unknown>, after: Record<string, unknown>): string[] {
  const out: string[] = [];
  for (const s of specs) {
    const dot = s.name.indexOf(".");
    if (dot >= 0) {
      const part = s.name.slice(0, dot);
      if (out.includes(s.group ?? part)) continue;
      if (JSON.stringify(before[part] ?? null) !== JSON.stringify(after[part] ?? null)) out.push(s.group ?? part);
      continue;
    }
    if (textOf(s, before[s.name]) !== textOf(s, after[s.name])) out.push(s.label.replace(/ \(one per line\)$/, ""));
  }
  return out.map((l) => l.charAt(0).toLowerCase() + l.slice(1));
}

function ThesisVersions({ history, current, specs }: { history: ResearchVersion[]; current: ResearchVersion; specs: FieldSpec[] }) {
  const versions = [...history, current];
  return (
    <ol class="plain-list history" data-thesis-versions>
      {versions.map((v, i) => {
        const changed = i === 0 ? null : changedInWords(specs, versions[i - 1] as Record<string, unknown>, v as Record<string, unknown>);
        return (
          <li key={v.version}>
            Version {v.version}, <time dateTime={v.updated_at}>{localMinute(v.updated_at)}</time>, {ORIGINS[String(v.audit_provenance?.origin)] ?? "recorded"}:{" "}
            {changed === null ? "the first version." : changed.length ? `changed ${changed.length > 1 ? `${changed.slice(0, -1).join(", ")} and ${changed[changed.length - 1]}` : changed[0]}.` : "no field changed."}
          </li>
        );
      })}
    </ol>
  );
}

export function ThesisDetail({ asset }: { asset: string }) {
  const load = useLoad<ResearchThesisRead>(`/api/research/theses/${encodeURIComponent(asset)}`);
  const { sources, catalysts } = useLinkable();
  const specs = thesisSpecs(sources, catalysts);
  const reload = load.reload;
  const ticker = asset.trim().toUpperCase();
  // A ticker without a thesis (a position's "no thesis" link): the page offers to write it.
  if (load.error?.kind === "detail" && load.error.status === 404 && load.error.message !== "Not Found") {
    return (
      <>
        <p class="note off" role="status" data-missing-record>There is no thesis for {ticker} yet. Write one below. <Link to="#/research/theses">All theses</Link></p>
        <NewThesis asset={ticker} onSaved={reload} />
      </>
    );
  }
  return (
    <LoadState load={load} what="This thesis">
      {() => {
        const t = load.data!.thesis;
        const r = t.evidence_rollup!;
        return (
          <>
            <Panel title={`${t.asset_identity}: ${t.one_sentence_thesis}`}>
              <p>Decision: {t.presented_decision_state!.replace(/_/g, " ")} <span class="muted">{t.sufficiency_gate!.gate_applied ? "Shown as needing more data until the evidence is adequate; the decision you recorded is kept." : ""}</span></p>
              <p>Review: <State derived={t.review_status} /> <span class="muted">{ruleWords(t.review_status!.rule)}</span></p>
              <p class="muted">Version {t.version}.</p>
              <ThesisWhole record={t as unknown as Record<string, unknown>} specs={specs} labels={{ ...sources, ...catalysts }} />
            </Panel>
            <Panel title="Evidence">
              <p data-sufficiency>{r.sufficiency_state.replace(/_/g, " ")}</p>
              <p class="muted">{ruleWords(r.rule)}</p>
              <p>{r.resolved_linked_source_count} of {r.linked_source_count} linked sources found.</p>
              {r.unresolved_linked_source_ids.length ? <p>{r.unresolved_linked_source_ids.length === 1 ? "One linked source is" : `${r.unresolved_linked_source_ids.length} linked sources are`} not in the research ledger.</p> : null}
            </Panel>
            <EditRecordForm title="Write the next version" form="research-thesis-version" path={`/api/research/theses/${encodeURIComponent(t.asset_identity)}/versions`} method="POST"
              specs={specs} record={t as unknown as Record<string, unknown> & { version: number }} doneText="New version saved." button="Save version" onSaved={load.reload} onReload={reload} />
            <Panel title="Versions"><ThesisVersions history={load.data!.history} current={t as unknown as ResearchVersion} specs={specs} /></Panel>
          </>
        );
      }}
    </LoadState>
  );
}
