// What the research sub-screens share: a derived state with its rule, a
// record's versions, and small text helpers.

import { Badge } from "../../components/ui";
import { ruleWords } from "../../rules";
import { localMinute, readable } from "../../format";
import type { ResearchVersion } from "../../api/types";

/** A derived state with the rule that decided it (the rule shown on hover). */
export function State({ derived }: { derived: { state: string; rule?: string } | null | undefined }) {
  if (!derived) return null;
  return (
    <span class="derived" title={ruleWords(derived.rule) ?? undefined} data-rule={derived.rule}>
      <Badge tone="info">{readable(derived.state)}</Badge>
    </span>
  );
}

/** How a version was made, in words. */
export const ORIGINS: Record<string, string> = {
  manual: "written here",
  import: "imported from a file",
  api: "confirmed from Ticker Intelligence",
  migration: "carried over from an earlier version of the program",
  system: "made by the program",
};

export function History({ history }: { history: ResearchVersion[] }) {
  if (!history.length) return <p class="muted">No earlier versions.</p>;
  return (
    <ol class="plain-list history">
      {history.map((v) => (
        <li key={v.version}>Version {v.version}, <time dateTime={v.updated_at}>{localMinute(v.updated_at)}</time>, {ORIGINS[String(v.audit_provenance?.origin)] ?? "recorded"}</li>
      ))}
    </ol>
  );
}

/** The entries of a text written one per line (or comma or semicolon separated). */
export const list = (text: string) => text.split(/[\n,;]/).map((s) => s.trim()).filter(Boolean);
/** A code as words: underscores as spaces. */
export const words = (text: unknown) => String(text ?? "").replace(/_/g, " ");
