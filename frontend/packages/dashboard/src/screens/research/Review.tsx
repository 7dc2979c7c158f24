import { Empty, Link, Panel } from "../../components/ui";
import { plural } from "../../format";
import { ResearchCoverage } from "./Coverage";
import { words } from "./shared";
import type { ComponentChildren } from "preact";
import type { ResearchQueueItem, WeeklyReview } from "../../api/types";

type QueueKey = Exclude<keyof WeeklyReview["research_review"], "effects" | "rules">;
type Queue = [key: QueueKey, title: string, item: (x: ResearchQueueItem) => ComponentChildren];
/** A thesis's invalidation state as words. */
const INVALIDATION_WORDS: Record<string, string> = {
  unknown: "invalidation not yet assessed",
  clear: "no invalidation event seen",
  monitor: "watch for its invalidation events",
  triggered: "an invalidation event has happened",
};

// Every queue but the contradictions links each item.
const QUEUES: Queue[] = [
  ["new_or_unreviewed_sources", "New or unreviewed sources", (x) => <><Link to={x.link!}>{x.title}</Link> {(x.linked_assets ?? []).join(", ")} · next: {x.next_action}</>],
  ["stale_theses", "Stale theses", (x) => <><Link to={x.link!}>{x.asset_identity}</Link> · review {words(x.review_status?.state)}</>],
  ["invalidation_flags", "Invalidation flags", (x) => <><Link to={x.link!}>{x.asset_identity}</Link> · {words(x.state)}{x.notes?.length ? `: ${x.notes.join("; ")}` : ""}</>],
  ["near_verified_catalysts", "Near verified catalysts", (x) => <>{x.boundary} <Link to={x.link!}>{x.description}</Link> {(x.linked_assets ?? []).join(", ")}</>],
  ["unresolved_catalyst_outcomes", "Unresolved catalyst outcomes", (x) => <><Link to={x.link!}>{x.description}</Link> · {words(x.status)}</>],
  ["overdue_next_evidence", "Overdue next evidence", (x) => <><Link to={x.link!}>{x.asset_identity}</Link> due {x.due_at}: {(x.next_evidence ?? []).join("; ")}</>],
  ["contradictions", "Evidence contradictions", (x) => <><Link to={`#/research/contradictions`}>{x.asset_identity}</Link> · {(x.flagged_source_ids ?? []).length} flagged of {plural((x.comparison_sources ?? []).length, "source")}</>],
  ["invalidation_proposals", "Monitor-only invalidation proposals", (x) => <><Link to={x.link!}>{x.asset_identity}</Link> · {INVALIDATION_WORDS[x.current_invalidation_state ?? ""] ?? words(x.current_invalidation_state)}; proposed: {INVALIDATION_WORDS[x.proposed_state ?? ""] ?? words(x.proposed_state)} (needs your confirmation)</>],
];

/** The weekly review's research queues, coverage and themes; the ledger's notice when it could not be read. */
export function ReviewResearch({ review }: { review: Partial<WeeklyReview> | null | undefined }) {
  const queues: Partial<WeeklyReview["research_review"]> = review?.research_review ?? {};
  const notice = review?.research_recovery_notice;
  return (
    <Panel title="Research" id="research-review">
      {notice ? <p class="note error" role="alert" data-research-notice>{notice} <Link to="#/backup/recovery">Recovery</Link></p> : null}
      <div class="grid-2">
        {QUEUES.map(([key, title, item]) => {
          const items = queues[key] ?? [];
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