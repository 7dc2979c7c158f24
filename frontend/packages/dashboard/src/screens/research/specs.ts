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
