import { LoadState, useLoad } from "../../components/data";
import { Panel } from "../../components/ui";
import type { ResearchInbox } from "../../api/types";

export function Inbox() {
  const load = useLoad<ResearchInbox>("/api/research/inbox");
  return (
    <LoadState load={load} what="The research inbox">
      {() => {
        const c = load.data!.inbox.counts;
        return (
          <Panel title="Inbox">
            <p data-best-next-action>{load.data!.inbox.best_next_action}</p>
            <dl class="inline-dl">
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
