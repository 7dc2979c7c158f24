// The pure pieces of the Ticker Intelligence screen: a draft's editable texts,
// the draft with edited texts laid over it, the service's field messages
// placed beside the editor's fields, and the user's own evidence lines.

import type { FieldErrors } from "./components/ui";
import type { EvidenceItem, IntelligenceCatalyst, IntelligenceClaim, ResearchThesisRead, TickerDraft } from "./api/types";

/** The service's message for an editor field: its own, or the first one inside it. */
export function near(errors: FieldErrors, name: string): string | undefined {
  if (errors[name]) return errors[name];
  const inner = Object.keys(errors).find((k) => k.startsWith(`${name}.`));
  return inner ? errors[inner] : undefined;
}

export function editorErrors(errors: FieldErrors, names: string[]): FieldErrors {
  const out: FieldErrors = {};
  for (const n of names) {
    const m = near(errors, n);
    if (m) out[n] = m;
  }
  return out;
}

/** "ACME: orders grew" lines as evidence items of the user's own. */
export function evidenceOf(text: string): EvidenceItem[] {
  const now = new Date().toISOString();
  return text.split("\n").map((line) => /^\s*([A-Za-z0-9.\-]{1,12})\s*:\s*(.+)$/.exec(line)).filter(Boolean).map((m, i): EvidenceItem => ({
    evidence_id: `note-${i + 1}`,
    ticker: m![1].toUpperCase(),
    canonical_url: null,
    title: "Your note",
    publisher: "You",
    publication_time: null,
    retrieval_time: now,
    source_type: "user_input",
    excerpt: m![2].trim(),
    market_data_timestamp: null,
    currency: null,
    verification_state: "unverified",
    retrieved_by: "user",
  }));
}

type ClaimList = "key_drivers" | "assumptions" | "material_risks" | "invalidation_events" | "what_to_watch";
export const LISTS: Array<[ClaimList, string]> = [
  ["key_drivers", "Key drivers (one per line)"],
  ["assumptions", "Assumptions (one per line)"],
  ["material_risks", "Material risks (one per line)"],
  ["invalidation_events", "What would prove it wrong (one per line)"],
  ["what_to_watch", "What to watch (one per line)"],
];
/** Lists kept with the confirmed brief; the uncertain facts also decide the thesis's decision state. */
type FactList = "verified_facts" | "uncertain_or_missing_facts" | "unresolved_questions";
export const FACT_LISTS: Array<[FactList, string]> = [
  ["verified_facts", "Verified facts (one per line)"],
  ["uncertain_or_missing_facts", "Uncertain or missing facts (one per line)"],
  ["unresolved_questions", "Open questions (one per line)"],
];
type ClaimField = "one_sentence_thesis" | "time_horizon" | "portfolio_role";
export const CLAIMS: Array<[ClaimField, string]> = [["one_sentence_thesis", "One-sentence thesis"], ["time_horizon", "Time horizon"], ["portfolio_role", "Role in the portfolio"]];
type ScenarioField = "bull_case" | "base_case" | "bear_case";
export const SCENARIOS: Array<[ScenarioField, string]> = [["bull_case", "Bull case"], ["base_case", "Base case"], ["bear_case", "Bear case"]];
export const CATALYST_STATUSES: Array<[IntelligenceCatalyst["status"], string]> = [["expected", "expected"], ["confirmed", "confirmed"], ["completed", "completed"], ["uncertain", "uncertain"]];
export const FIELD_NAMES = [
  ...CLAIMS.map(([k]) => k), ...LISTS.map(([k]) => k), ...FACT_LISTS.map(([k]) => k),
  ...SCENARIOS.flatMap(([k]) => [`${k}.summary`, `${k}.conditions`]), "draft", "sources", "catalysts",
];
/** The editor's names of one catalyst's fields. */
export const catalystNames = (i: number) => ({ description: `catalysts.${i}.description`, event_date: `catalysts.${i}.event_date`, status: `catalysts.${i}.status` });
export function draftFieldNames(draft: TickerDraft): string[] {
  return [...FIELD_NAMES, ...(draft.catalysts ?? []).flatMap((_, i) => Object.values(catalystNames(i)))];
}

const userClaim = (text: string): IntelligenceClaim => ({ text, evidence_ids: [], attribution: "user_input" });
const joinTexts = (claims: IntelligenceClaim[] | undefined) => (claims ?? []).map((c) => c.text).join("\n");
/** Claims from one-per-line text: a line that is an unchanged claim keeps that claim and its citations. */
function claimsFrom(before: IntelligenceClaim[] | undefined, text: string): IntelligenceClaim[] {
  const kept = new Map((before ?? []).map((c) => [c.text, c]));
  return text.split("\n").map((t) => t.trim()).filter(Boolean).map((t) => kept.get(t) ?? userClaim(t));
}
const claimWith = (before: IntelligenceClaim | null | undefined, text: string): IntelligenceClaim => ({ ...(before ?? userClaim("")), text });

/** The draft with the editor's texts laid over it; an edited field is marked "edited". */
export function edited(draft: TickerDraft, texts: Record<string, string>): TickerDraft {
  const out = structuredClone(draft);
  out.field_origins = { ...(out.field_origins ?? {}) };
  const mark = (k: string) => { out.field_origins[k] = "edited"; };
  for (const [k] of CLAIMS) {
    const now = texts[k] ?? "";
    if (now === (draft[k]?.text ?? "")) continue;
    mark(k);
    if (k === "portfolio_role") out[k] = now.trim() === "" ? null : claimWith(draft[k], now);
    else out[k] = claimWith(draft[k], now);
  }
  for (const [k] of [...LISTS, ...FACT_LISTS]) {
    const now = texts[k] ?? "";
    if (now === joinTexts(draft[k])) continue;
    mark(k);
    out[k] = claimsFrom(draft[k], now);
  }
  for (const [k] of SCENARIOS) {
    const before: Partial<TickerDraft[ScenarioField]> = draft[k] ?? {};
    const summary = texts[`${k}.summary`] ?? "";
    const conditions = texts[`${k}.conditions`] ?? "";
    if (summary === (before.summary?.text ?? "") && conditions === joinTexts(before.conditions)) continue;
    mark(k);
    out[k] = { ...before, summary: claimWith(before.summary, summary), conditions: claimsFrom(before.conditions, conditions) };
  }
  (draft.catalysts ?? []).forEach((c, i) => {
    const n = catalystNames(i);
    const description = texts[n.description] ?? "";
    const day = texts[n.event_date] ?? "";
    const status = texts[n.status] ?? "";
    if (description === (c.description?.text ?? "") && day === (c.event_date ?? "") && status === c.status) return;
    mark("catalysts");
    // The status comes from a choice of CATALYST_STATUSES.
    out.catalysts[i] = { ...c, description: claimWith(c.description, description), event_date: day.trim() || null, status: status as IntelligenceCatalyst["status"] };
  });
  return out;
}

export function textsOf(draft: TickerDraft): Record<string, string> {
  const t: Record<string, string> = {};
  for (const [k] of CLAIMS) t[k] = draft[k]?.text ?? "";
  for (const [k] of [...LISTS, ...FACT_LISTS]) t[k] = joinTexts(draft[k]);
  for (const [k] of SCENARIOS) {
    t[`${k}.summary`] = draft[k]?.summary?.text ?? "";
    t[`${k}.conditions`] = joinTexts(draft[k]?.conditions);
  }
  (draft.catalysts ?? []).forEach((c, i) => {
    const n = catalystNames(i);
    t[n.description] = c.description?.text ?? "";
    t[n.event_date] = c.event_date ?? "";
    t[n.status] = c.status;
  });
  return t;
}

// --- What a confirmation writes -------------------------------------------------------

export const DEFAULT_ROLE = "Research watchlist; no private position context supplied.";
const texts = (claims: IntelligenceClaim[] | undefined) => (claims ?? []).map((c) => c.text);

/** The thesis a confirmation writes from this draft, new or as the next version of the stored one. */
export function proposedThesis(draft: TickerDraft) {
  const dated = (draft.catalysts ?? []).filter((c) => c.event_date);
  return {
    asset_identity: draft.ticker,
    portfolio_role: draft.portfolio_role?.text?.trim() ? draft.portfolio_role.text : DEFAULT_ROLE,
    current_state: "watchlist",
    decision_state: (draft.uncertain_or_missing_facts ?? []).length ? "needs_more_data" : "watchlist",
    one_sentence_thesis: draft.one_sentence_thesis?.text ?? "",
    time_horizon: draft.time_horizon?.text ?? "",
    drivers: texts(draft.key_drivers),
    assumptions: texts(draft.assumptions),
    bull_case: draft.bull_case?.summary?.text ?? "",
    base_case: draft.base_case?.summary?.text ?? "",
    bear_case: draft.bear_case?.summary?.text ?? "",
    risk_gates: texts(draft.material_risks),
    invalidation_events: texts(draft.invalidation_events),
    invalidation_state: "monitor",
    invalidation_notes: [] as string[],
    correlated_exposures: [] as string[],
    next_evidence: texts(draft.what_to_watch),
    next_evidence_due_at: null,
    last_reviewed_at: null,
    linked_sources: (draft.sources ?? []).length,
    linked_catalysts: dated.length,
  };
}

const THESIS_ROWS: Array<[string, string]> = [
  ["one_sentence_thesis", "Thesis"], ["time_horizon", "Time horizon"], ["portfolio_role", "Role in the portfolio"],
  ["current_state", "Your position"], ["decision_state", "Decision"], ["drivers", "Key drivers"], ["assumptions", "Assumptions"],
  ["bull_case", "Bull case"], ["base_case", "Base case"], ["bear_case", "Bear case"], ["risk_gates", "Risk gates"],
  ["invalidation_events", "What would prove it wrong"], ["invalidation_state", "Invalidation"], ["invalidation_notes", "Invalidation notes"],
  ["correlated_exposures", "Correlated exposures"], ["next_evidence", "Next evidence"], ["next_evidence_due_at", "Next evidence due"],
  ["last_reviewed_at", "Last reviewed"], ["linked_sources", "Linked sources"], ["linked_catalysts", "Linked catalysts"],
];
const words = (v: string) => v.replace(/_/g, " ");
function shown(key: string, value: unknown): string {
  if (value === null || value === undefined || value === "") return "none";
  if (Array.isArray(value)) return value.length ? value.join("; ") : "none";
  if (key === "linked_sources" || key === "linked_catalysts") {
    const word = key === "linked_sources" ? "source" : "catalyst";
    return value === 0 ? "none" : value === 1 ? `1 ${word}` : `${value} ${word}s`;
  }
  if (key === "last_reviewed_at") return String(value).slice(0, 10);
  if (["current_state", "decision_state", "invalidation_state"].includes(key)) return words(String(value));
  return String(value);
}

/** What the next version changes in the stored thesis, field by field: [label, now, after]. */
export function thesisChanges(current: ResearchThesisRead["thesis"], draft: TickerDraft): Array<[string, string, string]> {
  const next: Record<string, unknown> = proposedThesis(draft);
  const before: Record<string, unknown> = {
    ...current,
    bull_case: current.bull_case?.summary, base_case: current.base_case?.summary, bear_case: current.bear_case?.summary,
    linked_sources: (current.linked_source_ids ?? []).length, linked_catalysts: (current.linked_catalyst_ids ?? []).length,
  };
  const rows: Array<[string, string, string]> = [];
  for (const [k, label] of THESIS_ROWS) {
    const a = shown(k, before[k]);
    let b = shown(k, next[k]);
    if ((k === "linked_sources" || k === "linked_catalysts") && Number(next[k]) > 0) b = `${b} from this draft only`;
    if (a !== shown(k, next[k]) || ((k === "linked_sources" || k === "linked_catalysts") && Number(before[k]) > 0)) rows.push([label, a, b]);
  }
  return rows;
}

/**
 * The thesis fields Confirm sets on its own, whatever the draft says: each
 * with its value after Confirm, in words. They are changed afterwards in the
 * thesis's own form.
 */
export function setByConfirm(draft: TickerDraft): Array<[string, string]> {
  const next = proposedThesis(draft);
  return [
    ["Your position", "watching (on the watchlist)"],
    ["Decision", next.decision_state === "needs_more_data" ? "needs more data (the draft lists facts it is unsure of)" : "keep on the watchlist"],
    ["Invalidation", "watch closely"],
    ["Last reviewed", "none: the new version is not yet reviewed"],
    ["Invalidation notes and exposures that move with it", "none"],
    ["Linked sources and catalysts", "only those this confirmation records"],
  ];
}

/** The rows of a thesis comparison that Confirm sets on its own (see setByConfirm). */
export const SET_BY_CONFIRM_ROWS = new Set(["Your position", "Decision", "Invalidation", "Invalidation notes", "Correlated exposures", "Last reviewed", "Next evidence due", "Linked sources", "Linked catalysts"]);

/** The sentence said before a confirmation that versions the stored thesis. */
export function replacesSentence(ticker: string, version: number): string {
  return `This replaces the current thesis for ${ticker}: version ${version} becomes version ${version + 1}.`;
}
