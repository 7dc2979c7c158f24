import { describe, expect, it } from "vitest";
import { attachmentName } from "../../src/api";
import {
  breakEvenShock,
  breakdown,
  cents,
  curvePoints,
  cycleDays,
  cycleLength,
  draftToRule,
  figureText,
  fiProbabilities,
  groupDecisions,
  incomeMonths,
  parseEntries,
  percentToFraction,
  policyBody,
  policyToForm,
  ruleSentence,
  ruleToDraft,
  weightMillionths,
} from "../../src/views";

describe("shock and weight entries", () => {
  it("reads one entry per line, names with blanks, fractions and percentages, kept as exact text", () => {
    const p = parseEntries("Technology -0.15\nConsumer Staples: -12.5%\n  AAPL=0.1234567  \n\nBRK.B +3%");
    expect(p.errors).toEqual([]);
    expect(p.map).toEqual({ Technology: "-0.15", "Consumer Staples": "-0.125", AAPL: "0.1234567", "BRK.B": "0.03" });
  });

  it("names the line it cannot read and keeps the rest", () => {
    const p = parseEntries("AAPL -0.1\njust words\n-0.2");
    expect(p.map).toEqual({ AAPL: "-0.1" });
    expect(p.errors).toHaveLength(2);
    expect(p.errors[0]).toMatch(/^Line 2:/);
    expect(p.errors[1]).toMatch(/^Line 3:/);
  });

  it.each([
    ["-15", "-0.15"],
    ["12.5", "0.125"],
    ["100", "1"],
    ["250", "2.5"],
    ["0.5", "0.005"],
    ["1000", "10"],
    ["0", "0"],
    ["+7", "0.07"],
  ])("percentage %s is the fraction %s", (pctText, fraction) => {
    expect(percentToFraction(pctText)).toBe(fraction);
  });

  it("totals weights the way the service rounds them: half up to 6 places, in millionths", () => {
    expect(weightMillionths({ A: "0.5", B: "0.5" })).toBe(1_000_000);
    // Each rounds to 0.333333: the total falls one millionth short and is refused.
    expect(weightMillionths({ A: "0.3333333", B: "0.3333333", C: "0.3333334" })).toBe(999_999);
    // 1.0000004 rounds to 1.000000; 0.0000005 rounds up to 0.000001.
    expect(weightMillionths({ A: "1.0000004" })).toBe(1_000_000);
    expect(weightMillionths({ A: "0.9999995" })).toBe(1_000_000);
    expect(weightMillionths({ A: "abc" })).toBeNull();
  });
});

describe("charts from answers", () => {
  const curve = {
    ticker: "ACME",
    points: [
      { shock: "0.100000", pnl: "300.00", scenario_value: "4700.00", estimate: true },
      { shock: "-0.100000", pnl: "-500.00", scenario_value: "3900.00", estimate: true },
      { shock: "0.000000", pnl: "-100.00", scenario_value: "4300.00", estimate: false },
      { shock: "oops", pnl: "1" },
    ],
  };

  it("orders the price curve by shock and drops unreadable points", () => {
    expect(curvePoints(curve).map((p) => p.shock)).toEqual([-0.1, 0, 0.1]);
  });

  it("finds where the curve crosses zero between points, or none", () => {
    expect(breakEvenShock(curvePoints(curve))).toBeCloseTo(0.025, 10);
    expect(breakEvenShock(curvePoints({ points: [{ shock: "-0.1", pnl: "-1" }, { shock: "0.1", pnl: "-2" }] }))).toBeNull();
    expect(breakEvenShock(curvePoints({ points: [{ shock: "-0.1", pnl: "-1" }, { shock: "0.1", pnl: "0" }] }))).toBeCloseTo(0.1, 10);
  });

  it("monthly income oldest first, rows without a month left out", () => {
    const m = incomeMonths({ monthly: [{ month: "2026-03", total_realized_pnl: "10.00", premium_collected: "12.00", fees: "2.00", cumulative_total: "30.00" }, { month: "2026-01", total_realized_pnl: "20.00" }, { month: "" }] });
    expect(m.map((x) => [x.month, x.total])).toEqual([["2026-01", 20], ["2026-03", 10]]);
  });

  it("FI chances in horizon order, whatever order the keys came in", () => {
    expect(fiProbabilities({ prob_reach_fi_within_horizon: 80, prob_fi_within_20y: 55.5, prob_fi_within_10y: 12, median_years_to_fi_when_reached: 17 })).toEqual([{ years: 10, pct: 12 }, { years: 20, pct: 55.5 }]);
  });
});

describe("money sums to the cent", () => {
  it.each([
    ["0.10", 10],
    ["-12.50", -1250],
    ["1234567.89", 123456789],
    ["5", 500],
    ["x", null],
  ])("%s is %s cents", (text, c) => {
    expect(cents(text)).toBe(c);
  });

  it("sums ledger rows per ticker and per account without floating-point drift", () => {
    const rows = Array.from({ length: 10 }, (_, i) => ({ ticker: i % 2 ? "AAA" : "BBB", account_id: i < 5 ? "ira" : null, total_realized_pnl: "0.10", premium_collected: "0.10", fees: "0.00" }));
    expect(breakdown(rows, "ticker")).toEqual([
      { key: "AAA", total: 50, premium: 50, fees: 0, rows: 5 },
      { key: "BBB", total: 50, premium: 50, fees: 0, rows: 5 },
    ]);
    expect(breakdown(rows, "account_id").map((b) => [b.key, b.total])).toEqual([["ira", 50], ["—", 50]]);
  });
});

describe("plans", () => {
  it("puts each plan in one group: due by today, planned later, stale, completed", () => {
    const g = groupDecisions(
      [
        { id: "a", status: "planned", planned_action_date: "2026-01-10" },
        { id: "b", status: "planned", planned_action_date: "2026-01-11" },
        { id: "c", status: "unreviewed", planned_action_date: "2026-01-01" },
        { id: "d", status: "stale", planned_action_date: "2026-01-01" },
        { id: "e", status: "completed", planned_action_date: "2026-01-01" },
      ],
      "2026-01-10",
    );
    expect([g.due, g.planned, g.stale, g.completed].map((l) => l.map((d) => d.id))).toEqual([["a", "c"], ["b"], ["d"], ["e"]]);
  });
});

describe("operating policy form", () => {
  const saved = {
    maximum_new_option_dte: 45,
    minimum_annualized_premium_return: "0.150000",
    max_assignment_obligation_per_ticker: "25000.00",
    allow_calls_below_raw_basis: false,
    allow_calls_below_premium_adjusted_basis: true,
    minimum_acceptable_called_away_return: "-1.000000",
    preferred_review_window_days: 21,
    total_cash_collateral_budget: null,
    rules: [],
  };

  it("sends numbers as numbers, an empty budget as null, and text it cannot read as text for the service to refuse", () => {
    const form = policyToForm(saved);
    expect(form.total_cash_collateral_budget).toBe("");
    expect(form.allow_calls_below_raw_basis).toBe("false");
    const body = policyBody({ ...form, maximum_new_option_dte: "0", preferred_review_window_days: "x" }, null);
    expect(body).toMatchObject({ maximum_new_option_dte: 0, minimum_annualized_premium_return: 0.15, max_assignment_obligation_per_ticker: 25000, total_cash_collateral_budget: null, allow_calls_below_raw_basis: false, allow_calls_below_premium_adjusted_basis: true, preferred_review_window_days: "x", rules: null });
  });

  it("shows the policy's stand-ins for no limit as empty fields and words", () => {
    const defaults = { maximum_new_option_dte: 60, minimum_annualized_premium_return: "0.000000", max_assignment_obligation_per_ticker: "1000000000000.00", minimum_acceptable_called_away_return: "-1.000000", preferred_review_window_days: 21, total_cash_collateral_budget: null };
    const form = policyToForm(defaults);
    expect([form.minimum_annualized_premium_return, form.max_assignment_obligation_per_ticker, form.minimum_acceptable_called_away_return]).toEqual(["0", "", "-1"]);
    expect(policyBody(form, null).max_assignment_obligation_per_ticker).toBe(1_000_000_000_000);
    const money = (v: unknown) => `$${v}`;
    expect(figureText("candidate.assignment_obligation", "1000000000000.00", money)).toBe("no limit");
    expect(figureText("candidate.assignment_obligation", "15000.00", money)).toBe("$15000.00");
    expect(figureText("candidate.annualized_premium_return", "0.168542")).toBe("16.85 %");
    const rule = (field: string, operator: string, value: string, scope = "global", scope_value = "") => ruleSentence({ field, operator, value, severity: "warn", scope, scope_value }, money);
    expect(rule("candidate.dte", "lte", "60")).toBe("Warns when the days to expiry is above 60.");
    expect(rule("candidate.covered", "eq", "true", "instrument", "CALL")).toBe("Warns for calls unless the call is covered by shares.");
    expect(rule("candidate.assignment_obligation", "lte", "1000000000000.00", "instrument", "PUT")).toBe("No limit is set, so it never warns.");
    expect(rule("candidate.annualized_premium_return", "gte", "0.000000")).toBe("Warns when the annualized premium return is below 0.00 %.");
  });

  it("keeps a rule's shape through the editor and types its limit", () => {
    const rule = { id: "big_puts", name: "Big puts", scope: "instrument", scope_value: "PUT", injection_points: ["post_record"], predicate: { field: "event.strike", operator: "lte", value: 100 }, severity: "warn", rationale: "Keep strikes small.", enabled: true };
    expect(draftToRule(ruleToDraft(rule))).toEqual(rule);
    const d = ruleToDraft({ id: "x", predicate: { field: "candidate.covered", operator: "eq", value: true } });
    expect(draftToRule({ ...d, value: "true" }).predicate).toEqual({ field: "candidate.covered", operator: "eq", value: true });
    expect(draftToRule({ ...d, value: "" }).predicate).toEqual({ field: "candidate.covered", operator: "eq", value: null });
    expect(draftToRule({ ...d, value: "AAPL" }).predicate).toMatchObject({ value: "AAPL" });
  });
});

describe("download names", () => {
  it.each([
    ['attachment; filename="quillmarrow-tax-de-2025.csv"', "quillmarrow-tax-de-2025.csv"],
    ["attachment; filename=quillmarrow-decisions.ics", "quillmarrow-decisions.ics"],
    ["attachment; filename*=UTF-8''quillmarrow%20report.html", "quillmarrow report.html"],
    ['attachment; filename="../../etc/passwd"', "passwd"],
    ['attachment; filename=".bashrc"', "fallback.bin"],
    [null, "fallback.bin"],
  ])("%s saves as %s", (header, name) => {
    expect(attachmentName(header, "fallback.bin")).toBe(name);
  });
});

describe("a cycle's length", () => {
  it.each([
    // Opened and completed on one day: no day has passed, on every screen.
    ["2026-03-02T09:30:00+00:00", "2026-03-02T15:10:00+00:00", 0, "same day"],
    ["2026-03-02", "2026-03-03T00:05:00Z", 1, "1 day"],
    // Calendar dates as written, whatever the offset.
    ["2026-03-02T23:30:00-05:00", "2026-04-01T01:00:00+02:00", 30, "30 days"],
    ["2026-03-05", "2026-03-02", 0, "same day"],
    ["", "2026-03-02", null, "—"],
  ])("%s to %s", (started, completed, days, text) => {
    expect(cycleDays(started, completed)).toBe(days);
    expect(cycleLength(cycleDays(started, completed))).toBe(text);
  });
});
