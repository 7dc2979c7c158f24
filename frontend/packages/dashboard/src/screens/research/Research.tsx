import { TickerResearch } from "../TickerResearch";
import { Inbox } from "./Inbox";
import { SourceDetail, Sources } from "./Sources";
import { Theses, ThesisDetail } from "./Theses";
import { CatalystDetail, Catalysts } from "./Catalysts";
import { ThemeDetail, Themes } from "./Themes";
import { Contradictions } from "./Contradictions";
import { ImportResearch } from "./Import";
import { Export } from "./Export";

/**
 * The research ledger's screens under #/research/...: the inbox, sources
 * (filters, detail with history, review), theses (versions, evidence
 * roll-up), catalysts (resolve), themes, contradictions, the import of a
 * research file (preview, then confirmation), the export, and researching a
 * ticker with Ticker Intelligence (TickerResearch.tsx).
 * Research never changes a financial record; every derived state shows the
 * rule that decided it.
 */

const SECTIONS: Array<[string, string]> = [
  ["#/research", "Inbox"],
  ["#/research/sources", "Sources"],
  ["#/research/theses", "Theses"],
  ["#/research/catalysts", "Catalysts"],
  ["#/research/themes", "Themes"],
  ["#/research/contradictions", "Contradictions"],
  ["#/research/ticker", "Research a ticker"],
  ["#/research/import", "Import"],
  ["#/research/export", "Export"],
];

function ResearchNav({ active }: { active: string }) {
  return (
    <nav aria-label="Research" class="tabs">
      <ul>
        {SECTIONS.map(([to, label]) => (
          <li key={to}>
            <a href={to} aria-current={active === to ? "page" : undefined}>{label}</a>
          </li>
        ))}
      </ul>
    </nav>
  );
}

export function Research({ parts }: { parts: string[] }) {
  const [kind, id] = parts;
  const active = kind ? `#/research/${kind}` : "#/research";
  // Each record's page is its own (keyed by its id): nothing of the record
  // shown before stays while the next one is read.
  let body;
  if (kind === "sources") body = id ? <SourceDetail key={id} id={id} /> : <Sources />;
  else if (kind === "theses") body = id ? <ThesisDetail key={id} asset={id} /> : <Theses />;
  else if (kind === "catalysts") body = id ? <CatalystDetail key={id} id={id} /> : <Catalysts />;
  else if (kind === "themes") body = id ? <ThemeDetail key={id} id={id} /> : <Themes />;
  else if (kind === "contradictions") body = <Contradictions />;
  else if (kind === "ticker") body = <TickerResearch />;
  else if (kind === "import") body = <ImportResearch />;
  else if (kind === "export") body = <Export />;
  else body = <Inbox />;
  return (
    <div class="page" data-research-route={parts.join("/")}>
      <h1>Research</h1>
      <p class="muted">Research notes sit beside your ledgers. Nothing here changes a position, an order or a financial figure.</p>
      <ResearchNav active={active} />
      {body}
    </div>
  );
}
