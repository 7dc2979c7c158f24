import { LoadState, useLoad } from "../../components/data";
import { Link, Panel } from "../../components/ui";
import type { ResearchInbox, ResearchSources } from "../../api/types";

/** How many of the sources waiting for review the inbox names, oldest first. */
const WAITING_SHOWN = 5;

export function Inbox() {
  const load = useLoad<ResearchInbox>("/api/research/inbox");
  // The list comes newest first; the inbox starts with the oldest.
  const waiting = useLoad<ResearchSources>("/api/research/sources?status=unreviewed&limit=100");
  return (
    <LoadState load={load} what="The research inbox">
      {() => {
        const c = load.data!.inbox.counts;
        const unreviewed = [...(waiting.data?.sources ?? [])].reverse();
        const total = waiting.data?.pagination.total ?? unreviewed.length;
        return (
          <Panel title="Inbox">
            <p data-best-next-action>{load.data!.inbox.best_next_action}</p>
            {unreviewed.length ? (
              <>
                <h3>Waiting for review{total > WAITING_SHOWN ? ` (the oldest ${WAITING_SHOWN} of ${total})` : ""}</h3>
                <ul class="plain-list" data-waiting-sources>
                  {unreviewed.slice(0, WAITING_SHOWN).map((s) => (
                    <li key={s.id}><Link to={`#/research/sources/${s.id}`}>{s.title}</Link> <span class="muted">{s.publisher}{s.linked_assets.length ? ` · ${s.linked_assets.join(", ")}` : ""}</span></li>
                  ))}
                </ul>
                {total > WAITING_SHOWN ? <p><Link to="#/research/sources">All sources</Link></p> : null}
              </>
            ) : null}
            <dl class="inline-dl">
              <div><dt>Sources</dt><dd data-count="sources">{c.sources}</dd></div>
              <div><dt>Theses</dt><dd data-count="theses">{c.theses}</dd></div>
              <div><dt>Catalysts</dt><dd data-count="catalysts">{c.catalysts}</dd></div>
              <div><dt>Stale theses</dt><dd>{c.stale_theses}</dd></div>
              <div><dt>Catalysts in the next 30 days</dt><dd>{c.near_catalysts}</dd></div>
            </dl>
          </Panel>
        );
      }}
    </LoadState>
  );
}
