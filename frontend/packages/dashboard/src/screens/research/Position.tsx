import { Link, Panel } from "../../components/ui";
import { heldName } from "../../format";
import { words } from "./shared";
import type { ControlRoomSnapshot } from "../../api/types";

/** The research beside one held position: review flags only, never an input to a figure. */
export function PositionResearch({ ticker, snapshot }: { ticker: string; snapshot: ControlRoomSnapshot | null }) {
  const contexts = Object.values(snapshot?.research_context_by_position ?? {}).filter((c) => c.ticker === ticker);
  const flags = (snapshot?.evidence_coverage?.review_flags ?? []).filter((f) => f.ticker === ticker);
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
            {c.thesis ? <p>Thesis: <Link to={c.links.thesis!}>{c.thesis.one_sentence_thesis}</Link> · {c.thesis.presented_decision_state.replace(/_/g, " ")}</p> : <p>No thesis yet.</p>}
            <p>Open catalysts: {c.open_catalyst_count}</p>
            {c.warnings.map((w) => <p class="note warn" key={w}>{w}</p>)}
          </div>
        ))
      )}
      {flags.map((f) => (
        <p key={f.position_identity} data-coverage-flag={f.reason_code}>Evidence for {heldName(f.position_identity, snapshot)}: {words(f.reason_code)} · <Link to={f.link}>open</Link></p>
      ))}
    </Panel>
  );
}
