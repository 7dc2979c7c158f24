// What the research sub-screens share: a derived state with its rule, a
// record's versions, and small text helpers.

import { Badge } from "../../components/ui";
import { readable } from "../../format";
import type { ResearchVersion } from "../../api/types";

/** A derived state with the rule that decided it (the rule shown on hover). */
export function State({ derived }: { derived: { state: string; rule?: string } | null | undefined }) {
  if (!derived) return null;
  return (
    <span class="derived" title={readable(derived.rule)} data-rule={derived.rule}>
      <Badge tone="info">{readable(derived.state)}</Badge>
    </span>
  );
}

export function History({ history }: { history: ResearchVersion[] }) {
  if (!history.length) return <p class="muted">No earlier versions.</p>;
  return (
    <ol class="history">
      {history.map((v) => (
        <li key={v.version}>Version {v.version}, {v.updated_at} ({v.audit_provenance?.origin})</li>
      ))}
    </ol>
  );
}

/** The entries of a text written one per line (or comma or semicolon separated). */
export const list = (text: string) => text.split(/[\n,;]/).map((s) => s.trim()).filter(Boolean);
/** A code as words: underscores as spaces. */
export const words = (text: unknown) => String(text ?? "").replace(/_/g, " ");
