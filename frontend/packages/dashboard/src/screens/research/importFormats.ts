// The three research file formats as the import screen explains them: a
// template of each, the keys (or sections and labels) each accepts with
// their values, the names a refusal is told by (the file's own, not the
// research ledger's), and what each format cannot hold.

export type FormatId = "source-intake-jsonl" | "thesis-card-markdown" | "catalyst-tracker-json";

export interface Accepted {
  /** The key, section or label as the file writes it. */
  name: string;
  /** What it holds, with its values where they are a fixed set. */
  holds: string;
}

export interface ResearchFormat {
  id: FormatId;
  label: string;
  extension: string;
  templateName: string;
  template: string;
  accepted: Accepted[];
  /** A research-ledger field → the key, label or section of the file that feeds it. */
  fileNames: Record<string, string>;
}

const SOURCE_LINE = {
  id: "src-1",
  type: "investable_signal",
  title: "ACME annual report 2025",
  source: "ACME investor relations",
  // A stand-in address: the file names where the source can be read.
  url: "https://localhost/the-address-of-the-source",
  created_at: "2026-01-15T09:00:00Z",
  summary: "Margins grew for the third year running.",
  thesis_delta: "Supports the pricing-power thesis.",
  risk_delta: "No new risk named.",
  next_action: "Compare with the first-quarter report.",
  asset_or_theme: "Consumer staples",
  evidence_quality: "moderate",
  status: "open",
};

const THESIS_CARD = `# ACME thesis card

## Asset
- Ticker/name: ACME
- Current state: held
- Decision state: hold_monitor
- Portfolio role: Income core

## Thesis
- One-sentence thesis: Steady demand keeps margins up.
- Key drivers: pricing power; services growth
- Time horizon: 3 years

## Sources
- ACME annual report 2025

## Risk gates
- Max exposure / concentration: 10% of the portfolio
- Drawdown review level: 20% below cost
- Stale-data cutoff: 90 days
- Invalidation events: margins fall two quarters running
- Correlated exposures: consumer staples

## What changed
- Source quality: moderate
- Latest evidence: fourth-quarter report
- Date checked: 2026-01-15

## Next evidence
- First-quarter report

## Bull / Base / Bear
| Case | Summary | Evidence | Trigger | Risk |
|---|---|---|---|---|
| Bull | Services grow faster | Fourth-quarter report | Revenue beats | Valuation |
| Base | Steady margins | Fourth-quarter report | Revenue in line | Churn |
| Bear | Margins shrink | Fourth-quarter report | Revenue misses | Rivals |
`;

const TRACKER = {
  as_of: "2026-01-15",
  catalysts: [
    {
      id: "cat-1",
      asset: "ACME",
      date: "2026-02-10",
      type: "earnings",
      verification_status: "verified",
      description: "First-quarter results",
      watch_for: "Services growth",
      implication: "Tests the pricing-power thesis",
      status: "upcoming",
    },
  ],
};

const STATES = "held (or owned), watchlist, avoided, unknown";
const DECISIONS = "needs_more_data, watchlist, operator_review, no_action, hold_monitor, avoid_watchlist";

export const RESEARCH_FORMATS: ResearchFormat[] = [
  {
    id: "source-intake-jsonl",
    label: "Sources (.jsonl, one source a line)",
    extension: ".jsonl",
    templateName: "quillmarrow-research-sources-template.jsonl",
    template: JSON.stringify(SOURCE_LINE) + "\n",
    accepted: [
      { name: "title", holds: "what the source is called (required)" },
      { name: "source", holds: "who published it (required)" },
      { name: "url", holds: "its address, starting https:// or http:// (required)" },
      { name: "created_at", holds: "when you read it, with its time zone: 2026-01-15T09:00:00Z (required)" },
      { name: "summary", holds: "what it claims (required)" },
      { name: "thesis_delta", holds: "what it changes in the thesis (required)" },
      { name: "risk_delta", holds: "what it changes in the risks (required)" },
      { name: "next_action", holds: "what to do next (required)" },
      { name: "evidence_quality", holds: "strong, moderate, weak, insufficient or unverified (required)" },
      { name: "type", holds: "noise, process_signal, sentiment_signal or investable_signal" },
      { name: "status", holds: "open (the default), reviewed, closed, no_action or needs_more_data" },
      { name: "asset_or_theme", holds: "a theme the source belongs to" },
      { name: "id", holds: "your own name for the line" },
    ],
    fileNames: {
      title: "title", publisher: "source", url: "url", local_reference: "url", observed_at: "created_at", published_at: "created_at",
      evidence_grade: "evidence_quality", corroboration_state: "evidence_quality", linked_themes: "asset_or_theme", claim: "summary",
      thesis_delta: "thesis_delta", risk_delta: "risk_delta", next_action: "next_action", workflow_status: "status", source_type: "type",
      created_at: "created_at", type: "type", record: "the line",
    },
  },
  {
    id: "thesis-card-markdown",
    label: "Thesis card (.md)",
    extension: ".md",
    templateName: "quillmarrow-thesis-card-template.md",
    template: THESIS_CARD,
    accepted: [
      { name: "## Asset", holds: `lines "- Ticker/name: …", "- Current state: …" (${STATES}), "- Decision state: …" (${DECISIONS}), "- Portfolio role: …"` },
      { name: "## Thesis", holds: `lines "- One-sentence thesis: …", "- Key drivers: …" (separated by ; or ,), "- Time horizon: …"` },
      { name: "## Sources", holds: "one line per source read (kept as text only)" },
      { name: "## Risk gates", holds: `lines "- Max exposure / concentration: …", "- Drawdown review level: …", "- Stale-data cutoff: …", "- Invalidation events: …", "- Correlated exposures: …"` },
      { name: "## What changed", holds: `lines "- Source quality: …", "- Latest evidence: …", "- Date checked: 2026-01-15"` },
      { name: "## Next evidence", holds: "one line per piece of evidence to look for" },
      { name: "## Bull / Base / Bear", holds: "a table with the columns Case, Summary, Evidence, Trigger, Risk and the rows Bull, Base and Bear" },
    ],
    fileNames: {
      asset_identity: "Ticker/name", portfolio_role: "Portfolio role", current_state: "Current state", decision_state: "Decision state",
      one_sentence_thesis: "One-sentence thesis", time_horizon: "Time horizon", drivers: "Key drivers", assumptions: "the card",
      bull_case: "the Bull row", base_case: "the Base row", bear_case: "the Bear row", summary: "the Summary column", trigger: "the Trigger column",
      risk: "the Risk column", evidence: "the Evidence column", risk_gates: "Risk gates", invalidation_events: "Invalidation events",
      correlated_exposures: "Correlated exposures", next_evidence: "Next evidence", last_reviewed_at: "Date checked", headings: "Sections", record: "the card",
    },
  },
  {
    id: "catalyst-tracker-json",
    label: "Catalyst tracker (.json)",
    extension: ".json",
    templateName: "quillmarrow-catalyst-tracker-template.json",
    template: JSON.stringify(TRACKER, null, 2) + "\n",
    accepted: [
      { name: "catalysts", holds: "the list of catalysts; beside it only as_of (not used)" },
      { name: "asset", holds: "the ticker it concerns" },
      { name: "theme", holds: "a theme it concerns" },
      { name: "date", holds: "its exact date, 2026-02-10, or else window_start and window_end" },
      { name: "window_start, window_end", holds: "the first and last day of a window" },
      { name: "type", holds: "earnings, regulatory, product, corporate_action, macro, industry or other (required)" },
      { name: "description (or summary)", holds: "what happens (required)" },
      { name: "watch_for", holds: "what to watch (required)" },
      { name: "implication (or portfolio_implication)", holds: "what it would mean (required)" },
      { name: "verification_status", holds: "unverified (the default), verified, conflicting or unsupported" },
      { name: "status", holds: "upcoming (the default), resolved, dismissed or stale" },
      { name: "resolution_evidence", holds: "a list of texts, needed for a resolved catalyst" },
      { name: "source_ids", holds: "ids of recorded research sources" },
      { name: "id", holds: "your own name for the catalyst" },
    ],
    fileNames: {
      linked_assets: "asset", linked_themes: "theme", event_date: "date", window_start: "window_start", window_end: "window_end",
      catalyst_type: "type", verification_status: "verification_status", description: "description", watch_for: "watch_for",
      implication: "implication", linked_source_ids: "source_ids", status: "status", resolution_evidence: "resolution_evidence", record: "the catalyst",
    },
  },
];

export function researchFormat(id: string): ResearchFormat {
  return RESEARCH_FORMATS.find((f) => f.id === id) ?? RESEARCH_FORMATS[0];
}

/**
 * A refusal of one row told by the file's own names: the key it is under
 * and, inside its sentence, every research-ledger field name that the file
 * calls otherwise.
 */
export function refusalInFileWords(format: ResearchFormat, key: string, message: string): { name: string; message: string } {
  const own = (field: string) => format.fileNames[field] ?? (/^\d+$/.test(field) ? `entry ${Number(field) + 1}` : field);
  const said = message.replace(/\b[a-z][a-z0-9]*(?:_[a-z0-9]+)+\b/g, (m) => (m in format.fileNames ? own(m) : m));
  return { name: own(key), message: said };
}

/** A key, heading, label or table row the format does not accept, as the file writes it. */
export function rejectedInFileWords(rejected: string): string {
  const at = rejected.indexOf(":");
  if (at < 0) return rejected;
  const kind = rejected.slice(0, at);
  const rest = rejected.slice(at + 1);
  if (kind === "heading") return `the section "## ${rest}"`;
  if (kind === "case") return `the table row "${rest}"`;
  return `the line "${rest}" under ${kind}`;
}

const CANNOT_CARRY: Record<string, string> = {
  "publication timestamp": "when the source was published (the time you read it stands in)",
  "corroborating source": "a second source that confirms it",
  "stable linked source IDs": "links to recorded sources: the Sources section is kept as text only",
  "linked source ID": "a link to a recorded source",
};

/** What the format cannot hold, once for the file, in words. */
export function cannotCarry(missing: string[]): string[] {
  return [...new Set(missing)].map((m) => CANNOT_CARRY[m] ?? m);
}
