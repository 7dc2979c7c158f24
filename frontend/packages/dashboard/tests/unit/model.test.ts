import { describe, expect, it } from "vitest";
import { basisRows, dayAxisRange, premiumSeries } from "../../src/series";
import { daysBetween, dteText, heldName, money, plain, readable } from "../../src/format";
import { resolvedMode } from "../../src/theme";
import { sampleSnapshot } from "../../src/sample";
import { isFirstRun } from "../../src/app";

function ev(day: string, premium: string, option: string, stock = "0", extra: Record<string, unknown> = {}) {
  return { timestamp: `${day}T12:00:00+00:00`, date: day, effective_date: day, after: { gross_premium_collected: premium, realized_option_pnl: option, realized_stock_pnl: stock }, ...extra };
}

describe("premium over time", () => {
  it("sums each position's latest figures on every day any position changed", () => {
    const a = { events: [ev("2026-01-02", "100", "0"), ev("2026-01-20", "100", "95")] };
    const b = { events: [ev("2026-01-10", "50", "0"), ev("2026-01-20", "130", "0", "12.5")] };
    expect(premiumSeries([a, b])).toEqual([
      { day: "2026-01-02", premium: 100, realized: 0 },
      { day: "2026-01-10", premium: 150, realized: 0 },
      { day: "2026-01-20", premium: 230, realized: 107.5 },
    ]);
  });

  it("follows an undo back down and skips events without figures", () => {
    const a = { events: [ev("2026-02-01", "80", "0"), { timestamp: "2026-02-02T00:00:00+00:00", date: "2026-02-02", after: null }, ev("2026-02-03", "0", "0")] };
    expect(premiumSeries([a]).map((p) => p.premium)).toEqual([80, 0]);
  });

  it("reads the figures a row carries in place of its events as it reads the events", () => {
    const events = [ev("2026-01-20", "100", "95", "2"), ev("2026-01-02", "100", "0"), { timestamp: "2026-01-05T00:00:00+00:00", date: "2026-01-05", after: null }];
    const figures = events.flatMap((e) => (e.after ? [{ timestamp: e.timestamp, day: e.date, ...e.after }] : []));
    expect(premiumSeries([{ event_figures: figures }])).toEqual(premiumSeries([{ events }]));
    expect(premiumSeries([{ event_figures: figures }]).map((p) => p.realized)).toEqual([0, 97]);
  });

  it("uses the day an event counts on, not when it was typed in", () => {
    const a = { events: [ev("2026-03-05", "40", "0", "0", { timestamp: "2026-03-09T10:00:00+00:00" })] };
    expect(premiumSeries([a])[0].day).toBe("2026-03-05");
  });
});

describe("the time axis over days", () => {
  const day = (iso: string) => Date.parse(iso + "T00:00:00Z") / 1000;
  it.each([
    ["a single day sits in the middle of two weeks", [day("2026-12-16")], [day("2026-12-09"), day("2026-12-23")]],
    ["a short span is padded a week on both sides", [day("2026-12-01"), day("2026-12-05")], [day("2026-11-24"), day("2026-12-12")]],
    ["a long span runs from its first to its last day", [day("2026-01-01"), day("2026-03-01")], [day("2026-01-01"), day("2026-03-01")]],
  ])("%s", (_name, xs, range) => {
    expect(dayAxisRange(xs)).toEqual(range);
  });
});

describe("basis against strike", () => {
  it("keeps positions with shares or open legs, with every open strike", () => {
    const rows = basisRows([
      { ticker: "A", current_lot_raw_basis: 48.2, current_lot_premium_adjusted_basis: 46.75, open_options: [{ type: "call", strike: "50" }] },
      { ticker: "B", current_lot_raw_basis: null, current_lot_premium_adjusted_basis: null, open_options: [{ type: "put", strike: 32 }, { type: "put", strike: 30 }] },
      { ticker: "C", current_lot_raw_basis: null, open_options: [] },
    ]);
    expect(rows).toEqual([
      { ticker: "A", raw: 48.2, adjusted: 46.75, strikes: [{ type: "call", strike: 50 }] },
      { ticker: "B", raw: null, adjusted: null, strikes: [{ type: "put", strike: 32 }, { type: "put", strike: 30 }] },
    ]);
  });
});

describe("display", () => {
  it.each([
    [-2, "expired 2 days ago"],
    [-1, "expired 1 day ago"],
    [0, "expires today"],
    [1, "1 day to expiry"],
    [null, "expiry unknown"],
  ])("days to expiry %s reads %s", (d, text) => expect(dteText(d as number | null)).toBe(text));

  it("counts calendar days across a month end and refuses unreadable expiries", () => {
    expect(daysBetween("2026-02-27", "2026-03-02")).toBe(3);
    expect(daysBetween("2026-02-27", "soon")).toBeNull();
  });

  it("never shows a negative zero and keeps two places", () => {
    expect(money(-0.001, "USD")).toBe("$0.00");
    expect(money("1234.5", "EUR")).toBe("€1,234.50");
    expect(money(null)).toBe("—");
  });

  it("formats plain figures to the places asked for each time", () => {
    expect(plain("1234.56789")).toBe("1,234.5679");
    expect(plain(1234.56789, 2)).toBe("1,234.57");
    expect(plain(1234.56789)).toBe("1,234.5679");
    expect(plain(1500.4, 0)).toBe("1,500");
    expect(plain("n/a")).toBe("—");
  });

  it("resolves the system mode from the window's preference", () => {
    expect(resolvedMode("system", true)).toBe("light");
    expect(resolvedMode("system", false)).toBe("dark");
    expect(resolvedMode("paper", false)).toBe("paper");
  });
});

describe("the service's codes in words", () => {
  const one = { wheel_positions: [{ ticker: "AAPL", accounts: [{ id: "default", name: "Main" }] }] };
  const two = { wheel_positions: [{ ticker: "AAPL", accounts: [{ id: "default", name: "Main" }, { id: "ira", name: "IRA" }] }] };
  it.each([
    ["a held position in its only account", "AAPL@default", one, "AAPL"],
    ["a held position among several accounts", "AAPL@ira", two, "AAPL (IRA)"],
    ["a held position in a named account of its own", "AAPL@ira", undefined, "AAPL (ira)"],
  ])("%s", (_name, identity, snapshot, words) => {
    expect(heldName(identity, snapshot)).toBe(words);
  });
  it.each([
    ["risk_gates cannot contain blank values", "risk gates cannot contain blank values"],
    ["one_sentence_thesis.text", "one sentence thesis"],
    ["bull_case.summary is required", "bull case summary is required"],
    ["sources[0].url", "source 1 url"],
    ["Check sources[1].", "Check source 2."],
    ["weak_evidence when no resolved source is strong", "weak evidence when no resolved source is strong"],
    ["Coverage of KO@default", "Coverage of KO"],
    ["Write to feedback@quillmarrow.app at example.test", "Write to feedback@quillmarrow.app at example.test"],
    ["Choose a option direction: long_call, long_put, short_call, short_put.", "Choose the option's side: a long call, a long put, a short call or a short put."],
    ["Only 1 reviewed closed trades. Treat the statistics as preliminary.", "Only 1 reviewed closed trade. Treat the statistics as preliminary."],
    ["Only 3 reviewed closed trades. Treat the statistics as preliminary.", "Only 3 reviewed closed trades. Treat the statistics as preliminary."],
    ["No notes leave this Mac.", "No notes leave this computer."],
  ])("%s", (text, words) => {
    expect(readable(text, one)).toBe(words);
  });
});

describe("first run", () => {
  const empty = { wheel_positions: [], journal: { recent: [] } };
  it.each([
    ["new onboarding and no records", { onboarding: { status: "new" } }, empty, true],
    ["completed onboarding", { onboarding: { status: "completed" } }, empty, false],
    ["skipped onboarding", { onboarding: { status: "skipped" } }, empty, false],
    ["new but positions exist", { onboarding: { status: "new" } }, { wheel_positions: [{}], journal: { recent: [] } }, false],
    ["new with only the seeded sample position", { onboarding: { status: "new" } }, { wheel_positions: [{ ticker: "DEMO-CO", provenance: { source: "sample" } }], journal: { recent: [] } }, true],
    ["new but a journal trade exists", { onboarding: { status: "new" } }, { wheel_positions: [], journal: { recent: [{}] } }, false],
  ])("%s", (_n, settings, snapshot, expected) => expect(isFirstRun(settings, snapshot)).toBe(expected));

  it("the sample workspace is marked as sample and adds up", () => {
    const s = sampleSnapshot("2026-06-01");
    expect(s.wheel_positions.every((p: any) => p.provenance.source === "sample")).toBe(true);
    const sum = s.wheel_positions.reduce((t: number, p: any) => t + p.gross_premium_collected, 0);
    expect(s.metrics.gross_premium_collected).toBe(sum);
    expect(s.wheel_positions[0].option_dtes[0]).toBe(daysBetween("2026-06-01", s.wheel_positions[0].open_options[0].expiry));
  });
});
