// The records a new user has after a few days, written through the real
// local service: a broker statement imported as current state, a call sold on
// it, shares in two accounts, a journal trade, research sources, a thesis, a
// catalyst and a theme, a phone paired and one of its entries waiting. And
// what in a screen's visible text is the program's code rather than words.

import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { isoIn, routesPresent } from "./service.mjs";

/** Why a test of these records cannot run yet, or false when it can. */
export async function recordsSkip() {
  return (await routesPresent([["GET", "/api/research/inbox"], ["GET", "/api/income-summary"], ["GET", "/api/mobile/inbox"], ["POST", "/api/import/preview", {}]]))
    ? false
    : "the local service does not answer the research, income, phone and import routes yet";
}

/** Packaged builds leave Ticker Intelligence out; a source run keeps it. */
export const DEV_FEATURES = { QUILLMARROW_DEV_FEATURES: "1" };

/** What in a screen's visible text is the program's own code rather than words. */
export function codeWords(text) {
  const found = [];
  const patterns = [
    ["field name", /\b[a-z][a-z0-9]*(?:_[a-z0-9]+)+\b/g],
    // A ticker joined to an account id; a mail address starts in lower case.
    ["joined id", /\b[A-Z][A-Z0-9.]*@[A-Za-z0-9_-]+\b/g],
    ["field path", /\b[a-z][a-z0-9_]*(?:\[\d+\])?\.(?:text|summary|conditions)\b/g],
    ["count", /(?<![\d.,])\b1 (?:sources|entries|records|catalysts|theses|themes|rows|positions|days|trades|events)\b/g],
    ["count", /\bPreview 0 entries\b/g],
  ];
  for (const [kind, re] of patterns) for (const m of text.matchAll(re)) found.push(`${kind}: "${m[0]}" in "${text.slice(Math.max(0, m.index - 40), m.index + m[0].length + 40).replace(/\s+/g, " ")}"`);
  return found;
}

const CURRENT_STATE = [
  "ticker,shares,raw_basis,share_fees,option_type,strike,premium,contracts,expiry,option_fees",
  `KO,200,58.10,1.00,,,,,,`,
  `AAPL,100,180,4.44,call,200,7.45,1,${isoIn(40)},1.00`,
].join("\n") + "\n";

export async function records(a, ws) {
  const ok = (r, what) => assert.ok(r.status === 200 || r.status === 201, `${what}: ${r.status} ${r.text}`);
  const staged = await a.post("/api/import/preview", { csv_text: CURRENT_STATE, source_name: "statement.csv" });
  ok(staged, "preview");
  ok(await a.post("/api/import/confirm", { stage_id: staged.json.preview.stage_id }), "confirm");
  ok(await a.post("/api/portfolio/options", { ticker: "KO", option_type: "call", strike: 62, premium: 0.85, contracts: 2, expiry: isoIn(30), fees: 1.3 }), "sell call");
  ok(await a.post("/api/portfolio/shares", { ticker: "PEP", shares: 100, basis: 170 }), "shares");
  ok(await a.post("/api/portfolio/shares", { ticker: "PEP", shares: 100, basis: 165, account_id: "ira", account_name: "IRA" }), "shares in a second account");
  ok(await a.post("/api/trades", { ticker: "SPY", strategy: "Swing", instrument: "stock", side: "long_stock", quantity: 10, open_price: 500 }), "trade");

  const source = (ticker, title) => ({
    record: {
      title, publisher: "SEC", source_type: "primary_filing", url: `https://example.test/${ticker}`, evidence_grade: "strong",
      corroboration_state: "corroborated", claim: "Margins grew", thesis_delta: "Supports pricing power", risk_delta: "None new",
      next_action: "Read the notes", workflow_status: "unreviewed", linked_assets: [ticker], published_at: `${isoIn(-2)}T09:00:00Z`,
    },
  });
  const s1 = await a.post("/api/research/sources", source("AAPL", "AAPL annual report"));
  ok(s1, "source");
  ok(await a.post("/api/research/sources", source("KO", "KO annual report")), "source 2");
  const thesis = {
    record: {
      asset_identity: "AAPL", portfolio_role: "Income core", current_state: "held", decision_state: "hold_monitor",
      one_sentence_thesis: "Services keep margins up", time_horizon: "3 years", drivers: ["services"], assumptions: ["steady demand"],
      bull_case: { summary: "Faster growth", trigger: "Beat", risk: "Valuation" }, base_case: { summary: "Steady", trigger: "Inline", risk: "Churn" },
      bear_case: { summary: "Decline", trigger: "Miss", risk: "Rivals" }, risk_gates: ["20% drawdown"], invalidation_events: ["margin drop"],
      next_evidence: ["Q3 report"], linked_source_ids: [s1.json.source.id], last_reviewed_at: new Date().toISOString(),
    },
  };
  ok(await a.post("/api/research/theses", thesis), "thesis");
  ok(await a.post("/api/research/catalysts", { record: { linked_assets: ["AAPL"], event_date: isoIn(20), catalyst_type: "earnings", verification_status: "unverified", description: "Quarterly results", watch_for: "Services growth", implication: "Tests the thesis", status: "upcoming" } }), "catalyst");
  ok(await a.post("/api/research/themes", { record: { name: "Consumer staples", description: "Defensive income", aliases: ["Staples"] } }), "theme");

  await writeFile(join(ws.dir, "product", "mobile_devices.json"),
    JSON.stringify({ version: 1, devices: [{ id: "p00000000000000b1", name: "Pat's phone", paired_at: "2026-01-02T10:00:00+00:00" }] }, null, 2) + "\n");
  const at = "2026-01-02T10:00:00+00:00";
  const entry = { id: "n00000000000000a1", createdAt: "2026-01-02T09:00:00Z", fees: "0", note: "", eventType: "sell_put", ticker: "MSFT", date: isoIn(0), quantity: "1", price: "2.5", optionType: "put", strike: "400", expiry: isoIn(60) };
  await writeFile(join(ws.dir, "product", "phone_captures.json"), JSON.stringify({
    schema_version: 1,
    captures: { [entry.id]: { entry, digest: "0".repeat(64), received_at: at, received_from: [{ device_id: "p00000000000000b1", name: "Pat's phone", at }], conflicts: [], log: [] } },
  }, null, 2) + "\n");
}


/** Every screen, each with records in it. */
export const SCREENS = [
  "#/", "#/positions", "#/positions/AAPL", "#/positions/KO", "#/desk", "#/desk/decisions", "#/desk/policy", "#/desk/overrides",
  "#/analysis", "#/analysis/monitor", "#/review", "#/income", "#/journal", "#/pictures", "#/import", "#/connectors",
  "#/research", "#/research/sources", "#/research/theses", "#/research/theses/AAPL", "#/research/catalysts", "#/research/themes",
  "#/research/contradictions", "#/research/ticker", "#/research/import", "#/research/export", "#/phone", "#/phone/link", "#/backup", "#/settings",
];

async function fill(scope, values) {
  for (const [label, value] of Object.entries(values)) await scope.getByLabel(label).fill(value);
}

/** Fills every required field of a thesis form. */
export async function fillThesis(form, { ticker, thesis }) {
  const group = (g) => form.locator(`[data-group='${g}']`);
  await fill(group("The thesis"), {
    Ticker: ticker, "The thesis in one sentence": thesis, "Its role in your portfolio": "Income core", "Time horizon": "3 years",
    "Drivers (one per line)": "pricing", "Assumptions (one per line)": "steady demand",
  });
  for (const c of ["Bull case", "Base case", "Bear case"]) await fill(group(c), { "What happens": "s", "What would show it": "t", "Its risk": "r" });
  await fill(group("Risks and invalidation"), { "Risk gates (one per line)": "20% drawdown", "What would prove it wrong (one per line)": "margin drop" });
  await fill(group("Evidence and review"), { "Evidence to look for next (one per line)": "Q3 report" });
}

