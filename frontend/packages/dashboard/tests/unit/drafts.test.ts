import { describe, expect, it } from "vitest";
import { edited, editorErrors, evidenceOf, proposedThesis, replacesSentence, textsOf, thesisChanges } from "../../src/drafts";
import type { IntelligenceClaim, ResearchThesisRead, TickerDraft } from "../../src/api/types";

// Only the parts of a draft (and of a stored thesis) that the editor reads; the rest of their fields are left out.
const claim = (text: string, ids: string[] = []): IntelligenceClaim => ({ text, evidence_ids: ids, attribution: ids.length ? "evidence" : "ai_interpretation" });
const draft = {
  ticker: "ACME",
  one_sentence_thesis: claim("Orders carry it.", ["ev-1"]),
  time_horizon: claim("Two years."),
  portfolio_role: null,
  key_drivers: [claim("Recurring orders.", ["ev-1"]), claim("Pricing.")],
  assumptions: [claim("Margins hold.")],
  material_risks: [claim("One customer.")],
  invalidation_events: [claim("Customer leaves.")],
  what_to_watch: [claim("Orders.")],
  bull_case: { summary: claim("Orders double.", ["ev-1"]), conditions: [claim("Demand holds.")] },
  base_case: { summary: claim("Orders steady."), conditions: [claim("Prices hold.")] },
  bear_case: { summary: claim("Orders fall."), conditions: [claim("The customer leaves.")] },
  verified_facts: [claim("Orders grew 12%.", ["ev-1"])],
  uncertain_or_missing_facts: [],
  unresolved_questions: [],
  sources: [{ evidence_id: "ev-1", title: "Annual report" }],
  catalysts: [
    { description: claim("Earnings call."), event_date: "2027-01-28", status: "expected" },
    { description: claim("A product launch."), event_date: null, status: "uncertain" },
  ],
  field_origins: {},
} as unknown as TickerDraft;

describe("the draft editor", () => {
  it("lays edited texts over the draft, keeps untouched claims and their citations, and marks what was edited", () => {
    const texts = textsOf(draft);
    expect(texts.key_drivers).toBe("Recurring orders.\nPricing.");
    const out = edited(draft, { ...texts, key_drivers: "Recurring orders.\n  New channel  \n", portfolio_role: "Income core" });
    expect(out.key_drivers).toEqual([claim("Recurring orders.", ["ev-1"]), { text: "New channel", evidence_ids: [], attribution: "user_input" }]);
    expect(out.portfolio_role).toEqual({ text: "Income core", evidence_ids: [], attribution: "user_input" });
    expect(out.one_sentence_thesis).toEqual(draft.one_sentence_thesis);
    expect(out.field_origins).toEqual({ key_drivers: "edited", portfolio_role: "edited" });
    expect(draft.field_origins).toEqual({});
    expect(edited(draft, textsOf(draft))).toEqual(draft);
  });

  it("places the service's messages on the editor's fields, inner locations included", () => {
    const errors = { "one_sentence_thesis.text": "Enter a value.", key_drivers: "Add at least one.", draft: "Evidence IDs must be unique." };
    expect(editorErrors(errors, ["one_sentence_thesis", "key_drivers", "time_horizon", "draft"])).toEqual({
      one_sentence_thesis: "Enter a value.", key_drivers: "Add at least one.", draft: "Evidence IDs must be unique.",
    });
  });

  it("reads the user's own evidence one line per ticker", () => {
    const items = evidenceOf("acme: Orders grew.\nnot a line\nBETA :  Another  ");
    expect(items.map((e) => [e.ticker, e.excerpt, e.evidence_id])).toEqual([["ACME", "Orders grew.", "note-1"], ["BETA", "Another", "note-2"]]);
    expect(items[0].source_type).toBe("user_input");
  });

  it("lets the scenarios, facts and catalysts be edited, keeping what was not touched", () => {
    const texts = textsOf(draft);
    expect(texts["bull_case.summary"]).toBe("Orders double.");
    expect(texts["catalysts.0.event_date"]).toBe("2027-01-28");
    const out = edited(draft, {
      ...texts,
      "bear_case.conditions": "The customer leaves.\nA price war.",
      uncertain_or_missing_facts: "Guidance unknown.",
      "catalysts.0.event_date": "2027-02-04",
      "catalysts.1.status": "expected",
    });
    expect(out.bear_case.summary).toEqual(draft.bear_case.summary);
    expect(out.bear_case.conditions).toEqual([claim("The customer leaves."), { text: "A price war.", evidence_ids: [], attribution: "user_input" }]);
    expect(out.bull_case).toEqual(draft.bull_case);
    expect(out.uncertain_or_missing_facts).toEqual([{ text: "Guidance unknown.", evidence_ids: [], attribution: "user_input" }]);
    expect(out.catalysts[0]).toEqual({ ...draft.catalysts[0], event_date: "2027-02-04" });
    expect(out.catalysts[1]).toEqual({ ...draft.catalysts[1], status: "expected" });
    expect(out.field_origins).toEqual({ bear_case: "edited", uncertain_or_missing_facts: "edited", catalysts: "edited" });
    // An emptied date leaves the catalyst undated.
    expect(edited(draft, { ...texts, "catalysts.0.event_date": "" }).catalysts[0].event_date).toBeNull();
  });

  it("says what a confirmation replaces in a stored thesis", () => {
    const stored = {
      version: 3, one_sentence_thesis: "Orders carry it.", time_horizon: "Two years.", portfolio_role: "Income core",
      current_state: "held", decision_state: "hold_monitor", drivers: ["Recurring orders.", "Pricing."], assumptions: ["Margins hold."],
      bull_case: { summary: "Orders double." }, base_case: { summary: "Orders steady." }, bear_case: { summary: "Orders fall." },
      risk_gates: ["One customer."], invalidation_events: ["Customer leaves."], invalidation_state: "clear", invalidation_notes: [],
      correlated_exposures: [], next_evidence: ["Orders."], next_evidence_due_at: null,
      last_reviewed_at: "2026-12-02T09:00:00Z", linked_source_ids: ["a", "b", "c"], linked_catalyst_ids: [],
    } as unknown as ResearchThesisRead["thesis"];
    expect(replacesSentence("AAPL", 3)).toBe("This replaces the current thesis for AAPL: version 3 becomes version 4.");
    expect(thesisChanges(stored, draft)).toEqual([
      ["Role in the portfolio", "Income core", "Research watchlist; no private position context supplied."],
      ["Your position", "held", "watchlist"],
      ["Decision", "hold monitor", "watchlist"],
      ["Invalidation", "clear", "monitor"],
      ["Last reviewed", "2026-12-02", "none"],
      ["Linked sources", "3 sources", "1 source from this draft only"],
      ["Linked catalysts", "none", "1 catalyst from this draft only"],
    ]);
    // Uncertain facts make the decision "needs more data"; only dated catalysts are linked.
    const t = proposedThesis({ ...draft, uncertain_or_missing_facts: [claim("Guidance unknown.")] });
    expect(t.decision_state).toBe("needs_more_data");
    expect(t.linked_catalysts).toBe(1);
  });
});
