import { LoadState, useLoad } from "../../components/data";
import { ruleWords } from "../../rules";
import { Empty, Link, Panel } from "../../components/ui";
import type { ResearchContradictions } from "../../api/types";

export function Contradictions() {
  const load = useLoad<ResearchContradictions>("/api/research/contradictions");
  return (
    <LoadState load={load} what="Contradictions">
      {() =>
        load.data!.contradictions.assets.length === 0 ? (
          <Empty>No asset has a conflicting or unsupported source.</Empty>
        ) : (
          <>
            {load.data!.contradictions.assets.map((a) => (
              <Panel title={a.asset_identity} key={a.asset_identity}>
                <p class="muted">{ruleWords(a.rule)}</p>
                <ul>
                  {a.comparison_sources.map((s) => (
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
