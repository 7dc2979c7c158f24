// Portfolio analysis against the real local service on a temporary
// workspace: a covered call with a manual mark is valued, a scenario is
// created in the library, run and drawn, the shock's price curve is drawn,
// and the figures on screen are the service's. Skipped until the service
// answers the analysis routes.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { api, isoIn, routesPresent, settledWorkspace, startService } from "./service.mjs";
import { axe, launch, newPage, ready, shot, tempWorkspace } from "./support.mjs";

const present = await routesPresent([
  ["GET", "/api/portfolio/exposure"],
  ["GET", "/api/portfolio/scenarios"],
  ["GET", "/api/portfolio/monitor"],
  ["GET", "/api/manual-marks"],
  ["GET", "/api/portfolio/classifications"],
]);
const skip = present ? false : "the local service does not answer the portfolio analysis routes yet";
const usd = (v) => new Intl.NumberFormat("en-US", { style: "currency", currency: "USD" }).format(Number(v));

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

test("a scenario created, run and drawn; the price curve drawn; figures as the API has them", { skip }, async () => {
  const ws = await tempWorkspace();
  const svc = await startService({ workspace: ws.dir });
  const { page, context, problems } = await newPage(browser);
  const a = api(svc);
  try {
    await settledWorkspace(svc);
    assert.equal((await a.post("/api/portfolio/shares", { ticker: "ACME", shares: 100, basis: 48 })).status, 200);
    const sold = await a.post("/api/portfolio/options", { ticker: "ACME", option_type: "call", strike: 55, premium: 1.2, contracts: 1, expiry: isoIn(40) });
    assert.equal(sold.status, 200, sold.text);
    const leg = sold.json.result.open_options[0];
    const mark = await a.put(`/api/manual-marks/ACME/${encodeURIComponent(leg.id)}`, { underlying_price: 50, option_mark: 1.0, implied_volatility: 0.3, marked_at: new Date().toISOString() });
    assert.equal(mark.status, 200, mark.text);
    assert.equal((await a.put("/api/portfolio/classifications/ACME", { sector: "Technology", asset_class: "equity" })).status, 200);
    const exposure = (await a.get("/api/portfolio/exposure")).json.exposure;

    await page.goto(svc.url);
    await ready(page);
    // The saved mark shows on its leg in the position's page.
    await page.goto(svc.origin + "/#/positions/ACME");
    await page.locator(".leg", { hasText: "marked $1.00 with the stock at $50.00" }).waitFor();
    await page.goto(svc.origin + "/#/analysis");
    await page.locator("[data-metric=gross_exposure] .figure").getByText(usd(exposure.summary.gross_exposure), { exact: true }).waitFor();
    await page.locator("[data-concentration=ACME]").waitFor();
    await axe(page, "analysis exposure (service)");
    await shot(page, "80-service-analysis-exposure");

    // Create, run, draw.
    await page.locator(".tabs a", { hasText: "Scenario library" }).click();
    await page.getByRole("button", { name: "New scenario" }).click();
    const form = page.locator('form[aria-label="New scenario"]');
    await form.getByLabel("Name").fill("ACME falls a fifth");
    await form.getByLabel("Ticker shocks").fill("acme -20%");
    await form.getByRole("button", { name: "Create scenario" }).click();
    const card = page.locator('[data-scenario="ACME falls a fifth"]');
    await card.waitFor();
    const listed = (await a.get("/api/portfolio/scenarios")).json.scenarios.find((s) => s.name === "ACME falls a fifth");
    assert.deepEqual(listed.ticker_shocks, { ACME: "-0.200000" });
    await card.getByRole("button", { name: "Run" }).click();
    await card.locator("[data-run] svg rect").first().waitFor();
    const run = (await a.post(`/api/portfolio/scenarios/${listed.id}/run`, {})).json;
    assert.equal(await card.locator("[data-run] [data-pnl]").innerText(), usd(run.result.pnl));
    await axe(page, "scenario library (service)");
    await shot(page, "81-service-scenario-run");

    // A shock with its price curve drawn.
    await page.locator(".tabs a", { hasText: "Shock scenario" }).click();
    await page.getByLabel("Ticker shocks").fill("ACME -0.10");
    await page.getByLabel("Draw the price curve of").selectOption("ACME");
    await page.getByRole("button", { name: "Revalue" }).click();
    await page.locator("[data-curve=ACME] canvas").waitFor();
    await page.locator("[data-curve=ACME] summary").click();
    assert.equal(await page.locator("[data-curve=ACME] details tbody tr").count(), 13);
    await axe(page, "shock and curve (service)");
    await shot(page, "82-service-price-curve");

    await page.locator(".tabs a", { hasText: "Monitor" }).click();
    await page.locator("[data-monitor-status]").waitFor();
    await page.locator(`[data-scenario-row="${listed.id}"]`).waitFor();
    await axe(page, "monitor (service)");
    await page.locator(".tabs a", { hasText: "Classifications and targets" }).click();
    await page.locator("[data-classification=ACME]").waitFor();
    await axe(page, "targets (service)");
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});
