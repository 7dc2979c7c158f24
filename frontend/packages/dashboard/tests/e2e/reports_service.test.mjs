// The weekly review, income, crypto, calculators and settings against the
// real local service: the review completed once under a double click and its
// files downloaded; income with its reconciliation and the tax export; crypto
// switched off shown as off, then on; the daily check's status on this
// platform. Each test skips itself until the service answers its routes.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { api, isoIn, routesPresent, settledWorkspace, startService } from "./service.mjs";
import { axe, launch, newPage, ready, shot, tempWorkspace } from "./support.mjs";

const reviewSkip = (await routesPresent([["GET", "/api/weekly-review"], ["GET", "/api/weekly-review/calendar"]])) ? false : "the local service does not answer the weekly review routes yet";
const incomeSkip = (await routesPresent([["GET", "/api/income-summary"], ["GET", "/api/tax-export?country=de&year=2025"]])) ? false : "the local service does not answer the income routes yet";
const cryptoSkip = (await routesPresent([["GET", "/api/crypto"]])) ? false : "the local service does not answer the crypto routes yet";
const calcSkip = (await routesPresent([["POST", "/api/calculators/fi", {}]])) ? false : "the local service does not answer the calculator routes yet";
const agentSkip = (await routesPresent([["GET", "/api/notifications/agent"]])) ? false : "the local service does not answer the notification agent routes yet";

let browser;
before(async () => { if (!reviewSkip || !incomeSkip || !cryptoSkip || !calcSkip || !agentSkip) browser = await launch(); });
after(async () => { await browser?.close(); });

async function session(features = {}) {
  const ws = await tempWorkspace();
  const svc = await startService({ workspace: ws.dir });
  await settledWorkspace(svc, features);
  const p = await newPage(browser);
  await p.page.goto(svc.url);
  await ready(p.page);
  return { ws, svc, a: api(svc), ...p, close: async () => { await p.context.close(); await svc.close(); await ws.remove(); } };
}

test("the weekly review completed once under a double click; report and calendar downloaded", { skip: reviewSkip }, async () => {
  const t = await session();
  try {
    assert.equal((await t.a.post("/api/portfolio/options", { ticker: "ACME", option_type: "put", strike: 40, premium: 1.2, contracts: 1, expiry: isoIn(5) })).status, 200);
    let posts = 0;
    t.page.on("request", (r) => { if (r.method() === "POST" && r.url().endsWith("/api/weekly-review/complete")) posts++; });
    await t.page.goto(t.svc.origin + "/#/review");
    await t.page.locator("section[aria-labelledby=within7-h]").getByText("ACME").waitFor();
    await axe(t.page, "weekly review (service)");
    await t.page.getByLabel("Note (optional)").fill("Rolled nothing this week.");
    await t.page.getByRole("button", { name: "Complete this review" }).dblclick();
    await t.page.locator("[data-review-completed]").waitFor();
    assert.equal(posts, 1);
    // One read after completing: the page says the review is completed and
    // shows the same review the report and the calendar are made from.
    await t.page.locator("[data-previous-review]", { hasText: "Last review completed" }).waitFor();
    await t.page.goto(t.svc.origin + "/#/positions");
    await t.page.goto(t.svc.origin + "/#/review");
    await t.page.locator("[data-previous-review]", { hasText: "Last review completed" }).waitFor();
    assert.equal(await t.page.getByText("No review has been completed yet.").count(), 0);
    const store = JSON.parse(await readFile(join(t.ws.dir, "data", "decision_desk.json"), "utf8"));
    assert.equal(store.weekly_reviews.length, 1);
    assert.equal(store.weekly_reviews[0].note, "Rolled nothing this week.");
    await shot(t.page, "88-service-weekly-review");

    const [html] = await Promise.all([t.page.waitForEvent("download"), t.page.getByRole("button", { name: "Download the report (HTML)" }).click()]);
    const review = (await t.a.get("/api/weekly-review")).json.review;
    assert.equal(html.suggestedFilename(), `quillmarrow-weekly-review-${review.review_date}.html`);
    const [ics] = await Promise.all([t.page.waitForEvent("download"), t.page.getByRole("button", { name: "Download expiries and plans (calendar)" }).click()]);
    assert.equal(ics.suggestedFilename(), "quillmarrow-decisions.ics");
    const icsPath = join(t.ws.dir, "cal.ics");
    await ics.saveAs(icsPath);
    assert.match(await readFile(icsPath, "utf8"), /^BEGIN:VCALENDAR\r\n/);
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});

test("the analysis obligation names the open put it leaves out; the review counts it", { skip: reviewSkip }, async () => {
  const t = await session();
  try {
    assert.equal((await t.a.post("/api/portfolio/options", { ticker: "ACME", option_type: "put", strike: 150, premium: 2.5, contracts: 1, expiry: isoIn(30) })).status, 200);
    const exposure = (await t.a.get("/api/portfolio/exposure")).json.exposure;
    const review = (await t.a.get("/api/weekly-review")).json.review;
    assert.equal(Number(exposure.summary.assignment_obligation), 0);
    assert.equal(Number(review.gross_put_assignment_obligation), 15000);
    await t.page.goto(t.svc.origin + "/#/review");
    await t.page.locator("[data-metric=gross_put_assignment_obligation] .figure").getByText("$15,000.00", { exact: true }).waitFor();
    // A fresh window: the control room now holds the put written above.
    await t.page.goto(t.svc.url);
    await ready(t.page);
    await t.page.goto(t.svc.origin + "/#/analysis");
    const note = t.page.locator("[data-metric=assignment_obligation] [data-obligation-left-out]");
    await note.waitFor();
    assert.match(await note.innerText(), /Leaves out 1 open put without a price \(ACME, \$15,000\.00 if assigned\): add a mark/);
  } finally {
    await t.close();
  }
});

test("income with its reconciliation and chart; the CSV and the tax export downloaded", { skip: incomeSkip }, async () => {
  const t = await session();
  try {
    const sold = await t.a.post("/api/portfolio/options", { ticker: "ACME", option_type: "put", strike: 40, premium: 1.2, contracts: 1, expiry: isoIn(20) });
    const leg = sold.json.result.open_options[0];
    assert.equal((await t.a.post("/api/portfolio/ACME/events", { action: "buy_to_close", option_id: leg.id, close_price: 0.4 })).status, 200);
    const summary = (await t.a.get("/api/income-summary")).json.income_summary;
    await t.page.goto(t.svc.origin + "/#/income");
    await t.page.locator(`[data-reconciles=${summary.reconciliation.reconciles}]`).waitFor();
    await t.page.locator("[data-chart=monthly-income] canvas").waitFor();
    await t.page.locator("[data-metric=lifetime_total_realized_pnl] .figure").getByText(new Intl.NumberFormat("en-US", { style: "currency", currency: "USD" }).format(Number(summary.lifetime.total_realized_pnl))).waitFor();
    await axe(t.page, "income (service)");
    await shot(t.page, "89-service-income");
    const [csv] = await Promise.all([t.page.waitForEvent("download"), t.page.getByRole("button", { name: "Download income CSV" }).click()]);
    assert.equal(csv.suggestedFilename(), "quillmarrow-income-monthly.csv");
    await t.page.getByLabel("Year", { exact: true }).fill(String(new Date().getUTCFullYear()));
    const [tax] = await Promise.all([t.page.waitForEvent("download"), t.page.getByRole("button", { name: "Download tax CSV" }).click()]);
    assert.equal(tax.suggestedFilename(), `quillmarrow-tax-de-${new Date().getUTCFullYear()}.csv`);
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});

test("crypto switched off shown as off, then switched on and a coin bought", { skip: cryptoSkip }, async () => {
  const t = await session();
  try {
    await t.page.goto(t.svc.origin + "/#/crypto");
    await t.page.locator("[data-feature-off=crypto]").waitFor();
    await axe(t.page, "crypto off (service)");
    await t.page.goto(t.svc.origin + "/#/settings");
    await t.page.getByRole("switch", { name: "Crypto" }).click();
    await t.page.waitForFunction(() => document.querySelector("#feat-crypto")?.getAttribute("aria-checked") === "true");
    await t.page.goto(t.svc.origin + "/#/crypto");
    await t.page.getByRole("button", { name: "Add a coin" }).click();
    const buy = t.page.locator("form[aria-label^='Buy ']");
    await buy.getByLabel("Quantity").fill("0.12345678");
    await buy.getByLabel("Price per coin").fill("30000");
    await buy.getByRole("button", { name: "Record buy" }).click();
    const coin = t.page.locator("[data-coin]").first();
    await coin.waitFor();
    const holdings = (await t.a.get("/api/crypto")).json.holdings;
    assert.equal(holdings.length, 1);
    assert.equal(holdings[0].quantity, "0.12345678");
    await axe(t.page, "crypto on (service)");
    await shot(t.page, "90-service-crypto-on");
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});

test("the calculators answer as the API does", { skip: calcSkip }, async () => {
  const t = await session();
  try {
    await t.page.goto(t.svc.origin + "/#/calculators");
    const ps = t.page.locator('form[aria-label="Position size"]');
    await ps.getByLabel("Account size").fill("100000");
    await ps.getByLabel("Entry price").fill("50");
    await ps.getByLabel("Stop price").fill("45");
    await ps.getByRole("button", { name: "Calculate" }).click();
    const expected = (await t.a.post("/api/calculators/position-size", { account: 100000, entry: 50, stop: 45 })).json;
    await t.page.locator("[data-shares]").getByText(String(expected.shares), { exact: true }).waitFor();
    await ps.getByLabel("Stop price").fill("50");
    await ps.getByRole("button", { name: "Calculate" }).click();
    await ps.locator(".field", { has: t.page.locator("input[name=entry]") }).locator(".field-error").getByText("entry and stop cannot be equal").waitFor();
    const fi = t.page.locator('form[aria-label="Financial independence"]');
    await fi.getByLabel("Portfolio today").fill("200000");
    await fi.getByLabel("Saved each month").fill("2000");
    await fi.getByLabel("Spending a year").fill("40000");
    await fi.getByRole("button", { name: "Project" }).click();
    await t.page.locator("[data-chart=fi-probabilities] canvas").waitFor();
    await axe(t.page, "calculators (service)");
    await shot(t.page, "92-service-calculators");
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});

test("settings show the daily check's status on this platform and the market-data disclosure", { skip: agentSkip }, async () => {
  const t = await session({ notifications: true });
  try {
    const agent = (await t.a.get("/api/notifications/agent")).json.agent;
    await t.page.goto(t.svc.origin + "/#/settings");
    if (process.platform === "linux") {
      await t.page.locator("[data-schedule-status=unsupported]").waitFor();
      assert.equal(await t.page.locator("[data-schedule-reason]").innerText(), agent.reason);
    }
    await t.page.locator("[data-market-data-disclosure]").waitFor();
    await axe(t.page, "settings (service)");
    await shot(t.page, "91-service-settings");
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});
