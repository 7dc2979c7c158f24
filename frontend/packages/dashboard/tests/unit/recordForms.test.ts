import { describe, expect, it } from "vitest";
import { changesOf, dateWarnings, recordOf, textsOfRecord, type FieldSpec } from "../../src/recordForms";

const specs: FieldSpec[] = [
  { name: "title", label: "Title", kind: "text" },
  { name: "url", label: "Address", kind: "optional" },
  { name: "published_at", label: "Published on", kind: "day-time" },
  { name: "linked_assets", label: "Assets", kind: "list" },
  { name: "resolution_evidence", label: "Evidence", kind: "lines" },
];
const stored = { title: "Annual report", url: null, published_at: "2026-11-02T14:30:00Z", linked_assets: ["ACME", "BETA"], resolution_evidence: ["Filed, page 4"] };

describe("the research record forms", () => {
  it("send only what the edit changed, and keep a stored time when its day is unchanged", () => {
    const texts = textsOfRecord(specs, stored);
    expect(texts).toEqual({ title: "Annual report", url: "", published_at: "2026-11-02", linked_assets: "ACME, BETA", resolution_evidence: "Filed, page 4" });
    expect(changesOf(specs, stored, texts)).toEqual({});
    // The same list written differently is no change.
    expect(changesOf(specs, stored, { ...texts, linked_assets: "ACME,BETA" })).toEqual({});
    expect(changesOf(specs, stored, { ...texts, url: " https://acme.test ", published_at: "2026-11-03", linked_assets: "ACME" })).toEqual({
      url: "https://acme.test", published_at: "2026-11-03T00:00:00Z", linked_assets: ["ACME"],
    });
    expect(changesOf(specs, stored, { ...texts, url: "" })).toEqual({});
    expect(recordOf(specs, { title: "T", url: "", published_at: "", linked_assets: "a; b", resolution_evidence: "one, two\nthree" })).toEqual({
      title: "T", url: null, published_at: null, linked_assets: ["a", "b"], resolution_evidence: ["one, two", "three"],
    });
  });

  it("write a part of the record (a thesis's case) whole, from its fields", () => {
    const caseSpecs: FieldSpec[] = [
      { name: "bull_case.summary", label: "What happens", kind: "area" },
      { name: "bull_case.evidence", label: "Evidence", kind: "lines" },
      { name: "linked_source_ids", label: "Sources", kind: "choices" },
    ];
    const thesis = { bull_case: { summary: "Growth", evidence: ["Q3"], trigger: "Beat", risk: "Valuation" }, linked_source_ids: ["s1"] };
    const texts = textsOfRecord(caseSpecs, thesis);
    expect(texts).toEqual({ "bull_case.summary": "Growth", "bull_case.evidence": "Q3", linked_source_ids: "s1" });
    expect(changesOf(caseSpecs, thesis, texts)).toEqual({});
    // One field of the case changed: the case is sent whole, its other fields as stored.
    expect(changesOf(caseSpecs, thesis, { ...texts, "bull_case.summary": "Faster growth" })).toEqual({
      bull_case: { summary: "Faster growth", evidence: ["Q3"], trigger: "Beat", risk: "Valuation" },
    });
    expect(changesOf(caseSpecs, thesis, { ...texts, linked_source_ids: "s1\ns2" })).toEqual({ linked_source_ids: ["s1", "s2"] });
    expect(recordOf(caseSpecs, { "bull_case.summary": "S", "bull_case.evidence": "", linked_source_ids: "" })).toEqual({ bull_case: { summary: "S", evidence: [] }, linked_source_ids: [] });
  });

  it("question a date in the future for what has happened, and a past date for what is upcoming", () => {
    const today = "2026-12-16";
    const cases: Array<[string, "source" | "catalyst" | "shares", Record<string, any>, string[]]> = [
      ["a source published after today", "source", { published_at: "2031-01-05T00:00:00Z" }, ["published_at"]],
      ["a source published today", "source", { published_at: "2026-12-16T00:00:00Z" }, []],
      ["shares bought after today", "shares", { acquired_at: "2031-03-01" }, ["acquired_at"]],
      ["shares bought in the past", "shares", { acquired_at: "2020-03-01" }, []],
      ["an upcoming catalyst in the past", "catalyst", { status: "upcoming", event_date: "2020-03-01" }, ["event_date"]],
      ["an upcoming window that has ended", "catalyst", { status: "upcoming", event_date: null, window_start: "2020-01-01", window_end: "2020-02-01" }, ["window_end"]],
      ["an upcoming catalyst today", "catalyst", { status: "upcoming", event_date: "2026-12-16" }, []],
      ["a resolved catalyst in the past", "catalyst", { status: "resolved", event_date: "2020-03-01" }, []],
    ];
    for (const [what, kind, fields, warned] of cases) {
      expect(Object.keys(dateWarnings(kind, fields, today)), what).toEqual(warned);
    }
    expect(dateWarnings("source", { published_at: "2031-01-05T00:00:00Z" }, today).published_at).toMatch(/2031-01-05 is after today/);
  });
});
