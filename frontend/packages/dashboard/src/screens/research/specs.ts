// The inputs of each research record form, in the order they are shown.

import type { FieldSpec } from "../../recordForms";

export const SOURCE_TYPES = ["manual_note", "primary_filing", "earnings_transcript", "company_release", "reputable_news", "analyst_note", "social_post", "local_document", "other"];
export const GRADES = ["strong", "moderate", "weak", "insufficient", "unverified"];
export const CORROBORATION = ["single_source", "unverified", "corroborated", "conflicting", "unsupported"];
export const SOURCE_STATUSES = ["unreviewed", "reviewed", "needs_more_data", "operator_review", "no_action", "archived"];

export const SOURCE_SPECS: FieldSpec[] = [
  { name: "title", label: "Title", kind: "text", required: true },
  { name: "publisher", label: "Publisher", kind: "text", required: true },
  { name: "url", label: "Address (https://…)", kind: "optional" },
  { name: "local_reference", label: "Local copy", kind: "optional" },
  { name: "source_type", label: "Kind", kind: "select", options: SOURCE_TYPES },
  { name: "evidence_grade", label: "Evidence grade", kind: "select", options: GRADES },
  { name: "corroboration_state", label: "Corroboration", kind: "select", options: CORROBORATION },
  { name: "published_at", label: "Published on", kind: "day-time" },
  { name: "linked_assets", label: "Assets (comma separated)", kind: "list" },
  { name: "linked_themes", label: "Themes (comma separated)", kind: "list" },
  { name: "claim", label: "What it claims", kind: "area", required: true },
  { name: "thesis_delta", label: "What it changes in the thesis", kind: "area", required: true },
  { name: "risk_delta", label: "What it changes in the risks", kind: "area", required: true },
  { name: "next_action", label: "Next action", kind: "text", required: true },
];
export const SOURCE_EDIT_SPECS: FieldSpec[] = [...SOURCE_SPECS, { name: "workflow_status", label: "Status", kind: "select", options: SOURCE_STATUSES }];
export const NEW_SOURCE = { source_type: "manual_note", evidence_grade: "moderate", corroboration_state: "single_source" };

export const CATALYST_SPECS: FieldSpec[] = [
  { name: "description", label: "What happens", kind: "area", required: true },
  { name: "linked_assets", label: "Assets (comma separated)", kind: "list" },
  { name: "linked_themes", label: "Themes (comma separated)", kind: "list" },
  { name: "event_date", label: "On (an exact date)", kind: "date", hint: "Or leave it empty and give a window." },
  { name: "window_start", label: "Window from", kind: "date" },
  { name: "window_end", label: "Window to", kind: "date" },
  { name: "catalyst_type", label: "Kind", kind: "select", options: ["earnings", "regulatory", "product", "corporate_action", "macro", "industry", "other"] },
  { name: "verification_status", label: "Verification", kind: "select", options: ["unverified", "verified", "conflicting", "unsupported"] },
  { name: "status", label: "Status", kind: "select", options: ["upcoming", "resolved", "dismissed", "stale"] },
  { name: "watch_for", label: "What to watch for", kind: "area", required: true },
  { name: "implication", label: "What it would mean", kind: "area", required: true },
  { name: "resolution_evidence", label: "Resolution evidence (one per line)", kind: "lines", hint: "Needed when the catalyst is resolved." },
];
export const newCatalyst = (today: string) => ({ event_date: today, catalyst_type: "earnings", verification_status: "unverified", status: "upcoming" });

export const THEME_SPECS: FieldSpec[] = [
  { name: "name", label: "Name", kind: "text", required: true },
  { name: "description", label: "Description", kind: "area", required: true },
  { name: "aliases", label: "Other names (comma separated)", kind: "list" },
];

const caseSpecs = (part: string, title: string): FieldSpec[] => [
  { name: `${part}.summary`, label: "What happens", kind: "area", required: true, group: title },
  { name: `${part}.trigger`, label: "What would show it", kind: "text", required: true, group: title },
  { name: `${part}.risk`, label: "Its risk", kind: "text", required: true, group: title },
  { name: `${part}.evidence`, label: "Evidence (one per line)", kind: "lines", group: title },
];

export const THESIS_STATES: Record<string, string> = { held: "Held", watchlist: "Watching", avoided: "Avoided", unknown: "Not said" };
export const THESIS_DECISIONS: Record<string, string> = {
  needs_more_data: "Needs more data", watchlist: "Keep on the watchlist", operator_review: "For your review", no_action: "No action",
  hold_monitor: "Hold and monitor", avoid_watchlist: "Avoid, keep watching",
};
export const INVALIDATION_STATES: Record<string, string> = { unknown: "Not assessed", clear: "Clear", monitor: "Watch closely", triggered: "Triggered" };

/**
 * Every field of a thesis, in the order the form and the thesis page show
 * them. `sources` and `catalysts` are the recorded ones it may link to (id → title).
 */
export function thesisSpecs(sources: Record<string, string> = {}, catalysts: Record<string, string> = {}): FieldSpec[] {
  return [
    { name: "asset_identity", label: "Ticker", kind: "text", required: true, group: "The thesis" },
    { name: "one_sentence_thesis", label: "The thesis in one sentence", kind: "area", required: true, group: "The thesis" },
    { name: "portfolio_role", label: "Its role in your portfolio", kind: "text", required: true, group: "The thesis" },
    { name: "time_horizon", label: "Time horizon", kind: "text", required: true, group: "The thesis" },
    { name: "current_state", label: "Your position", kind: "select", options: Object.keys(THESIS_STATES), optionLabels: THESIS_STATES, group: "The thesis" },
    { name: "decision_state", label: "Decision", kind: "select", options: Object.keys(THESIS_DECISIONS), optionLabels: THESIS_DECISIONS, group: "The thesis" },
    { name: "drivers", label: "Drivers (one per line)", kind: "lines", required: true, group: "The thesis" },
    { name: "assumptions", label: "Assumptions (one per line)", kind: "lines", required: true, group: "The thesis" },
    ...caseSpecs("bull_case", "Bull case"),
    ...caseSpecs("base_case", "Base case"),
    ...caseSpecs("bear_case", "Bear case"),
    { name: "risk_gates", label: "Risk gates (one per line)", kind: "lines", required: true, group: "Risks and invalidation" },
    { name: "invalidation_events", label: "What would prove it wrong (one per line)", kind: "lines", required: true, group: "Risks and invalidation" },
    { name: "invalidation_state", label: "Invalidation", kind: "select", options: Object.keys(INVALIDATION_STATES), optionLabels: INVALIDATION_STATES, group: "Risks and invalidation" },
    { name: "invalidation_notes", label: "Invalidation notes (one per line)", kind: "lines", group: "Risks and invalidation" },
    { name: "correlated_exposures", label: "Exposures that move with it (one per line)", kind: "lines", group: "Risks and invalidation" },
    { name: "next_evidence", label: "Evidence to look for next (one per line)", kind: "lines", required: true, group: "Evidence and review" },
    { name: "next_evidence_due_at", label: "Look for it by", kind: "date", group: "Evidence and review" },
    { name: "linked_source_ids", label: "Sources it rests on", kind: "choices", options: Object.keys(sources), optionLabels: sources, group: "Evidence and review" },
    { name: "linked_catalyst_ids", label: "Catalysts it watches", kind: "choices", options: Object.keys(catalysts), optionLabels: catalysts, group: "Evidence and review" },
    { name: "last_reviewed_at", label: "Last reviewed on", kind: "day-time", group: "Evidence and review" },
  ];
}
export const NEW_THESIS = { current_state: "held", decision_state: "needs_more_data", invalidation_state: "unknown" };
