// The research screens against the real local service: a source recorded
// through the form and marked reviewed, a thesis recorded on it, and the
// position's page showing that research beside the held shares. A refused
// field shows the ledger's message. Skipped until the service answers the
// research routes.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { routesPresent, settledWorkspace, withService } from "./service.mjs";
import { axe, launch, ready, shot } from "./support.mjs";

const present = await routesPresent([["GET", "/api/research/inbox"]]);
const skip = present ? false : "the local service does not answer the research routes yet";

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

test("a source recorded and reviewed, a thesis on it, and the research on the position's page", { skip }, async () => {
  await withService(browser, async ({ svc, a, page }) => {
    await settledWorkspace(svc);
    const shares = await a.post("/api/portfolio/shares", { ticker: "ACME", shares: 100, basis: 40 });
    assert.equal(shares.status, 200, shares.text);

    await page.goto(svc.url);
    await ready(page);
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Research" }).click();
    await page.locator("[data-best-next-action]").waitFor();
    await page.getByRole("navigation", { name: "Research" }).getByRole("link", { name: "Sources" }).click();

    const form = page.locator("form[data-form=research-source]");
    await form.getByLabel("Title").fill("ACME annual report");
    await form.getByLabel("Publisher").fill("ACME Corp");
    await form.getByLabel("Address (https://…)").fill("ftp://acme.test/report");
    await form.getByLabel("Assets (comma separated)").fill("acme");
    await form.getByLabel("What it claims").fill("Margins grew two years running");
    await form.getByLabel("What it changes in the thesis").fill("Supports the pricing-power driver");
    await form.getByLabel("What it changes in the risks").fill("Customer concentration unchanged");
    await form.getByLabel("Next action").fill("Read the segment notes");
    await form.getByRole("button", { name: "Record source" }).click();
    await page.getByText("Source URL must use http or https.").waitFor();

    await form.getByLabel("Address (https://…)").fill("https://acme.test/report");
    await form.getByLabel("Published on").fill(new Date(Date.now() - 2 * 86400000).toISOString().slice(0, 10));
    await form.getByRole("button", { name: "Record source" }).click();
    await page.getByText("Source recorded.").waitFor();
    await page.getByRole("link", { name: "ACME annual report" }).click();
    await page.getByRole("button", { name: "Mark reviewed" }).waitFor();
    await page.getByLabel("Next action after review").fill("Watch the next quarter");
    await page.getByRole("button", { name: "Mark reviewed" }).click();
    await page.getByText("Marked reviewed.").waitFor();
    await axe(page, "research source (service)");
    await shot(page, "90-service-research-source");

    const sources = (await a.get("/api/research/sources")).json.sources;
    assert.equal(sources.length, 1);
    assert.equal(sources[0].workflow_status, "reviewed");
    const thesis = {
      asset_identity: "ACME", portfolio_role: "Income core", current_state: "held", decision_state: "hold_monitor",
      one_sentence_thesis: "Pricing power keeps margins up", time_horizon: "3 years", drivers: ["pricing"],
      assumptions: ["steady demand"], bull_case: { summary: "s", trigger: "t", risk: "r" },
      base_case: { summary: "s", trigger: "t", risk: "r" }, bear_case: { summary: "s", trigger: "t", risk: "r" },
      risk_gates: ["20% drawdown"], invalidation_events: ["margin drop"], next_evidence: ["Q3 report"],
      linked_source_ids: [sources[0].id], last_reviewed_at: new Date().toISOString(),
    };
    await page.goto(svc.origin + "/#/research/theses");
    await page.locator("form[data-form=research-thesis] textarea").fill(JSON.stringify(thesis));
    await page.locator("form[data-form=research-thesis]").getByRole("button", { name: "Save" }).click();
    await page.getByRole("link", { name: "ACME" }).first().waitFor();

    // The control room is refreshed on the next load; the position shows the research.
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/positions/ACME");
    const context = page.locator("[data-research-context='ACME@default']");
    await context.waitFor();
    assert.match(await context.textContent(), /ACME annual report/);
    assert.match(await context.textContent(), /Pricing power keeps margins up/);
    await shot(page, "91-service-position-research");
  });
});

const importPresent = await routesPresent([["POST", "/api/research/import/preview"]]);
const importSkip = skip || (importPresent ? false : "the local service does not answer the research import yet");

test("a thesis card previewed, its conflict decided and confirmed; a refused file leaves nothing", { skip: importSkip }, async () => {
  await withService(browser, async ({ svc, a, page }) => {
    await settledWorkspace(svc);
    const card = (summary) => [
      "## Asset", "- Ticker/name: acme", "- Current state: owned", "- Portfolio role: Income core",
      "## Thesis", "- One-sentence thesis: Pricing power keeps margins up", "- Time horizon: 3 years", "- Key drivers: pricing; mix",
      "## Sources", "## Risk gates", "- Invalidation events: margin drop", "- Stale-data cutoff: 90 days",
      "## What changed", `- Date checked: ${new Date().toISOString().slice(0, 10)}`,
      "## Next evidence", "- Q3 report",
      "## Bull / Base / Bear", "| Case | Summary | Evidence | Trigger | Risk |", "|---|---|---|---|---|",
      `| Bull | ${summary} | | Beat | Valuation |`, "| Base | Steady | | Inline | Churn |", "| Bear | Decline | | Miss | Rivals |", "",
    ].join("\n");
    const choose = async (name, text) => {
      await page.locator("#research-import-file").setInputFiles({ name, mimeType: "text/markdown", buffer: Buffer.from(text, "utf8") });
    };

    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/research/import");
    const form = page.locator("form[data-form=research-import]");
    await form.getByLabel("Format").selectOption("thesis-card-markdown");

    // A file named as advisor material is refused and nothing is kept.
    await choose("advisor-notes.md", card("Growth"));
    await form.getByRole("button", { name: "Preview" }).click();
    await page.getByText("This file is not a supported research input.").first().waitFor();

    await choose("acme.md", card("Growth"));
    await form.getByRole("button", { name: "Preview" }).click();
    await page.locator("[data-import-summary]").waitFor();
    assert.match(await page.locator("[data-import-summary]").textContent(), /1 new/);
    await page.getByRole("button", { name: "Confirm import" }).click();
    await page.locator("[data-import-result]").waitFor();
    assert.match(await page.locator("[data-import-result]").textContent(), /1 new/);

    // The same asset again differs from the ledger: confirming waits for a decision.
    await choose("acme-2.md", card("Faster growth"));
    await form.getByRole("button", { name: "Preview" }).click();
    await page.locator("tr[data-action=conflict]").waitFor();
    assert.equal(await page.getByRole("button", { name: "Confirm import" }).isDisabled(), true);
    await page.getByLabel("Decision for row 1").selectOption("version");
    await axe(page, "research import preview (service)");
    await shot(page, "92-service-research-import");
    await page.getByRole("button", { name: "Confirm import" }).click();
    await page.locator("[data-import-result]").waitFor();
    assert.match(await page.locator("[data-import-result]").textContent(), /1 new versions/);

    const thesis = (await a.get("/api/research/theses/ACME")).json.thesis;
    assert.equal(thesis.version, 2);
    assert.equal(thesis.bull_case.summary, "Faster growth");
  });
});

