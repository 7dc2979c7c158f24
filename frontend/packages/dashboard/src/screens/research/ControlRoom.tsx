import { Link, Panel } from "../../components/ui";
import { ResearchCoverage } from "./Coverage";
import type { ControlRoomSnapshot } from "../../api/types";

/** The control room's research: what the research ledger may and may not change, and what needs a look. */
export function ControlRoomResearch({ snapshot }: { snapshot: ControlRoomSnapshot | null }) {
  const boundary = snapshot?.research_boundary;
  if (!boundary && !snapshot?.evidence_coverage) return null;
  return (
    <Panel title="Research" id="research">
      {boundary?.recovery_notice ? <p class="note error" role="alert" data-research-notice>{boundary.recovery_notice} <Link to="#/backup/recovery">Recovery</Link></p> : null}
      {boundary ? (
        <p class="muted small" data-research-boundary>
          Research changes none of your ledgers, feeds no scenario and takes no financial action.
        </p>
      ) : null}
      <ResearchCoverage coverage={snapshot?.evidence_coverage} exposure={snapshot?.theme_exposure} />
      <p><Link to="#/research">Research inbox</Link></p>
    </Panel>
  );
}
