// The analysis, desk, review, income, crypto, calculator, settings and backup
// screens over the stand-in service, with the routes answered in their shapes
// (fixtures.mjs): what each screen sends, that it draws and shows what it is
// given, axe on each, screenshots kept.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { settledStandInWorkspace, startStandIn } from "./standin.mjs";
import * as fx from "./fixtures.mjs";
import { DIST, axe, launch, newPage, ready, shot } from "./support.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

function json(route, status, body, headers = {}) {
  return route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body), headers });
}

async function open({ features = {}, positions = 0 } = {}) {
  const { ws } = await settledStandInWorkspace({ features });
  const svc = await startStandIn({ workspace: ws.dir, dist: DIST, positions });
  const p = await newPage(browser);
  const sent = [];
  p.page.on("request", (r) => { if (new URL(r.url()).pathname.startsWith("/api/") && r.method() !== "GET") sent.push({ method: r.method(), path: new URL(r.url()).pathname + new URL(r.url()).search, body: r.postData(), headers: r.headers() }); });
  p.page.setDefaultTimeout(10000);
  await p.page.goto(svc.url);
  await ready(p.page);
  const close = async () => { await p.context.close(); await svc.close(); await ws.remove(); };
  return { ...p, svc, ws, sent, close };
}

async function go(t, hash, heading) {
  await t.page.goto(t.svc.origin + "/" + hash);
  await ready(t.page);
  await t.page.getByRole("heading", { level: 1, name: heading }).waitFor();
}

test("analysis: exposure as charts and tables, a shock drawn as a curve, a scenario created and run, a refused target beside its field", async () => {
  const t = await open();
  try {
    await t.page.route("**/api/portfolio/exposure", (r) => json(r, 200, fx.exposure));
    await t.page.route("**/api/portfolio/exposure/scenario", (r) => json(r, 200, { revaluation: fx.revaluation(), curve: JSON.parse(r.request().postData()).curve_ticker ? fx.curve() : null }));
    let library = structuredClone(fx.starters);
    await t.page.route("**/api/portfolio/scenarios?*", (r) => json(r, 200, library));
    await t.page.route("**/api/portfolio/scenarios", (r) => {
      const b = JSON.parse(r.request().postData());
      const s = { id: "11111111-2222-4333-8444-555555555555", current_version: 1, archived_at: null, ...b, created_at: "2026-03-02T10:00:00Z", source: "operator-authored direct", versions: [] };
      library = { ...library, scenarios: [...library.scenarios, s] };
      return json(r, 200, { scenario: s });
    });
    await t.page.route("**/api/portfolio/scenarios/*/run", (r) => json(r, 200, { scenario: library.scenarios.at(-1), result: fx.revaluation("-750.00"), persisted: false, recommendation: null }));
    await t.page.route("**/api/portfolio/classifications", (r) => json(r, 200, { schema_version: 2, tickers: { ACME: { sector: "Technology", asset_class: "equity" } }, targets: {} }));
    await t.page.route("**/api/portfolio/targets", (r) => r.request().method() === "GET"
      ? json(r, 200, { targets: { ticker: {}, sector: {}, drift_threshold: "0.050000", loss_tolerance_budget: null } })
      : json(r, 422, { error: { code: "validation_error", message: "Please correct the highlighted fields.", fields: { ticker: "Each populated target allocation must total exactly 1." } } }));
    await t.page.route("**/api/portfolio/monitor", (r) => json(r, 200, { monitor: fx.monitorUnavailable }));

    await go(t, "#/analysis", "Portfolio analysis");
    await t.page.locator("[data-metric=gross_exposure] .figure").getByText("$5,120.00").waitFor();
    assert.equal(await t.page.locator("section[aria-labelledby=by-underlying-h] svg rect.bar").count(), 1);
    await t.page.locator("section[aria-labelledby=by-underlying-h] table").getByText("$4,880.00").waitFor();
    await t.page.getByText(/BETA \(option mark\)/).waitFor();
    await axe(t.page, "analysis exposure");
    await shot(t.page, "60-analysis-exposure");

    await t.page.route("**/api/portfolio/exposure/what-if", (r) => json(r, 200, { comparison: { actual: fx.exposure.exposure, hypothetical: { ...fx.exposure.exposure, summary: { ...fx.exposure.exposure.summary, gross_exposure: "2500.00" } }, deltas: { gross_exposure: "-2620.00", net_exposure: "-2380.00", assignment_obligation: "0.00", covered_share_exposure: "-2500.00" }, persisted: false, recommendation: null } }));
    await t.page.locator(".tabs a", { hasText: "What-if" }).click();
    await t.page.getByLabel(/^Change to ACME shares/).selectOption("reduce");
    await t.page.getByLabel(/^Amount for ACME shares/).fill("50");
    await t.page.getByLabel(/^Change to ACME call/).selectOption("close");
    await t.page.getByRole("button", { name: "Compare" }).click();
    await t.page.locator("[data-delta=gross_exposure]").getByText("-$2,620.00").waitFor();
    assert.deepEqual(JSON.parse(t.sent.find((x) => x.path === "/api/portfolio/exposure/what-if").body), { mutations: [{ operation: "reduce", position_id: "rec-1:shares", quantity: "50" }, { operation: "close", position_id: "leg-call" }] });
    await axe(t.page, "what-if");

    await t.page.locator(".tabs a", { hasText: "Shock scenario" }).click();
    await t.page.getByLabel("Sector shocks").fill("Technology -15%");
    await t.page.getByLabel("Draw the price curve of").selectOption("ACME");
    await t.page.getByRole("button", { name: "Revalue" }).click();
    await t.page.locator("[data-curve=ACME] canvas").waitFor();
    await t.page.locator("[data-revaluation] [data-pnl]").getByText("-$750.00").waitFor();
    const shockBody = JSON.parse(t.sent.find((s) => s.path === "/api/portfolio/exposure/scenario").body);
    assert.deepEqual(shockBody.sector_shocks, { Technology: "-0.15" });
    assert.equal(shockBody.curve_ticker, "ACME");
    await axe(t.page, "analysis shock");
    await shot(t.page, "61-analysis-shock-curve");

    await t.page.locator(".tabs a", { hasText: "Scenario library" }).click();
    await t.page.getByRole("button", { name: "New scenario" }).click();
    const f = t.page.locator('form[aria-label="New scenario"]');
    await f.getByLabel("Name").fill("ACME falls a fifth");
    await f.getByLabel("Ticker shocks").fill("acme -0.2");
    await f.getByRole("button", { name: "Create scenario" }).click();
    const card = t.page.locator('[data-scenario="ACME falls a fifth"]');
    await card.waitFor();
    const created = JSON.parse(t.sent.find((s) => s.path === "/api/portfolio/scenarios" && s.method === "POST").body);
    assert.deepEqual(created, { name: "ACME falls a fifth", ticker_shocks: { ACME: "-0.2" }, sector_shocks: {}, forward_date: null });
    await card.getByRole("button", { name: "Run" }).click();
    await card.locator("[data-run] svg").waitFor();

    // Someone saved a newer version meanwhile: the edit is refused, and reloading shows it.
    await t.page.route("**/api/portfolio/scenarios/*", (r) => r.request().method() === "PUT"
      ? json(r, 422, { error: { code: "validation_error", message: "Please correct the highlighted fields.", fields: { expected_version: "Scenario changed; reload before saving." } } })
      : r.fallback());
    await card.getByRole("button", { name: "Edit" }).click();
    const edit = t.page.locator('form[aria-label="Edit ACME falls a fifth"]');
    await edit.getByLabel("Name").fill("ACME falls a quarter");
    await edit.getByRole("button", { name: "Save new version" }).click();
    await edit.locator("[data-field=expected_version]").getByText("Scenario changed; reload before saving.").waitFor();
    const put = t.sent.find((x) => x.method === "PUT" && x.path.startsWith("/api/portfolio/scenarios/"));
    assert.equal(JSON.parse(put.body).expected_version, 1);
    library.scenarios.at(-1).current_version = 2;
    await edit.getByRole("button", { name: "Reload the scenario" }).click();
    await t.page.locator('[data-scenario="ACME falls a fifth"]').getByText("version 2").waitFor();
    await axe(t.page, "scenario library");
    await shot(t.page, "62-analysis-scenario-run");

    await t.page.locator(".tabs a", { hasText: "Classifications and targets" }).click();
    const tf = t.page.locator('form[aria-label="Allocation targets"]');
    await tf.getByLabel("Ticker weights").fill("ACME 0.3333333\nBETA 0.3333333\nGAMA 0.3333334");
    await tf.locator("[data-weight-total]").first().getByText(/0\.999999/).waitFor();
    await tf.getByRole("button", { name: "Save targets" }).click();
    await tf.locator(".field", { has: t.page.locator("textarea[name=ticker]") }).locator(".field-error").getByText("Each populated target allocation must total exactly 1.").waitFor();
    await axe(t.page, "targets");

    await t.page.locator(".tabs a", { hasText: "Monitor" }).click();
    await t.page.locator("[data-monitor-status=unavailable]").getByText(/Nothing in the book could be valued/).waitFor();
    await t.page.getByText("Position AAPL 150 put expiring 2026-07-17 is missing its current valuation input.").waitFor();
    await axe(t.page, "monitor");
    await shot(t.page, "63-analysis-monitor-unvalued");
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});

test("decision desk: six outcomes side by side, a plan recorded with one key, a refused policy value beside its field", async () => {
  const t = await open({ positions: 2 });
  try {
    await t.page.route("**/api/portfolio/*/scenarios", (r) => json(r, 200, { comparison: fx.comparison }));
    await t.page.route("**/api/decisions", (r) => r.request().method() === "POST"
      ? json(r, 200, { decision: { id: "d-1", ticker: "T000", selected_plan: "close", planned_action_date: "2026-03-20", status: "planned" }, snapshot: null })
      : json(r, 200, { decisions: [] }));
    await t.page.route("**/api/operating-policy", (r) => r.request().method() === "GET"
      ? json(r, 200, { policy: fx.defaultPolicy, configured: false })
      : json(r, 422, { error: { code: "validation_error", message: "Please correct the highlighted fields.", fields: { maximum_new_option_dte: "Maximum DTE must be between 1 and 3,650." } } }));

    await go(t, "#/desk", "Decision desk");
    await t.page.getByLabel("Price to buy it back now (per share)").fill("0.30");
    await t.page.getByRole("button", { name: "Compare outcomes" }).click();
    const table = t.page.locator("[data-comparison]");
    await table.waitFor();
    assert.equal(await table.locator("thead th[data-outcome]").count(), 6);
    await t.page.locator("[data-outcome-notes=roll]").getByText("Enter the closing debit and every replacement-contract field to calculate a roll.").waitFor();
    const asked = JSON.parse(t.sent.find((s) => s.path === "/api/portfolio/T000/scenarios").body);
    // Expiring costs nothing unless the user enters a fee for it.
    assert.deepEqual(asked, { option_id: "leg-0", current_option_closing_debit: 0.3, settlement_fees: 0 });
    await axe(t.page, "desk comparison");
    await shot(t.page, "64-desk-comparison");

    const plan = t.page.locator('form[aria-label="Record a plan"]');
    await plan.getByLabel("Your plan").selectOption("close");
    await plan.getByLabel("Act or review by").fill("2026-03-20");
    await plan.getByLabel("Why").fill("Take most of the premium early.");
    await plan.getByRole("button", { name: "Record plan" }).click();
    await t.page.locator("[data-plan-recorded=d-1]").waitFor();
    const rec = t.sent.filter((s) => s.path === "/api/decisions");
    assert.equal(rec.length, 1);
    assert.ok(rec[0].headers["idempotency-key"]);
    assert.deepEqual(JSON.parse(rec[0].body), { ticker: "T000", scenario_inputs: asked, selected_plan: "close", rationale: "Take most of the premium early.", planned_action_date: "2026-03-20" });

    await t.page.locator(".tabs a", { hasText: "Operating policy" }).click();
    await t.page.getByLabel("Longest new option (days to expiry)").fill("0");
    await t.page.getByRole("button", { name: "Save policy" }).click();
    await t.page.locator(".field", { has: t.page.locator("input[name=maximum_new_option_dte]") }).locator(".field-error").getByText("Maximum DTE must be between 1 and 3,650.").waitFor();
    await axe(t.page, "policy editor");
    await shot(t.page, "65-desk-policy-refused");
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});

test("weekly review: a double click completes it once; the report downloads under its own name", async () => {
  const t = await open({ positions: 1 });
  try {
    await t.page.route("**/api/weekly-review", (r) => json(r, 200, { review: fx.review }));
    let completions = 0;
    await t.page.route("**/api/weekly-review/complete", async (r) => {
      completions++;
      await new Promise((res) => setTimeout(res, 300));
      return json(r, 200, { record: { id: "rv-1", status: "completed", review_date: "2026-03-02", completed_at: "2026-03-02T10:00:00+00:00", note: "ok", summary: {} }, review: { ...fx.review, previous_review_completed_at: "2026-03-02T10:00:00+00:00" } });
    });
    await t.page.route("**/api/weekly-review/report*", (r) => r.fulfill({ status: 200, contentType: "text/html", body: "<html><body>report</body></html>", headers: { "Content-Disposition": 'attachment; filename="quillmarrow-weekly-review-2026-03-02.html"' } }));
    await go(t, "#/review", "Weekly review");
    await t.page.getByLabel("Note (optional)").fill("All settled.");
    await t.page.getByRole("button", { name: "Complete this review" }).dblclick();
    await t.page.locator("[data-review-completed=rv-1]").waitFor();
    assert.equal(completions, 1);
    const [download] = await Promise.all([t.page.waitForEvent("download"), t.page.getByRole("button", { name: "Download the report (HTML)" }).click()]);
    assert.equal(download.suggestedFilename(), "quillmarrow-weekly-review-2026-03-02.html");
    await axe(t.page, "weekly review");
    await shot(t.page, "66-weekly-review");
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});

test("income, calculators, crypto, settings and backup render their answers and pass axe", async () => {
  const t = await open({ features: { crypto: true, notifications: true } });
  try {
    await t.page.route("**/api/income-summary*", (r) => json(r, 200, { income_summary: fx.income }));
    await t.page.route("**/api/calculators/fi", (r) => json(r, 200, fx.fiResult));
    await t.page.route("**/api/calculators/position-size", (r) => json(r, 422, { error: { code: "validation_error", message: "Please correct the highlighted fields.", fields: { entry: "entry and stop cannot be equal" } } }));
    await t.page.route("**/api/crypto", (r) => json(r, 200, { holdings: [{ schema_version: 1, record_id: "c1", symbol: "BTC", archived: false, quantity: "0.50000000", cost_total: "15000.00", realized_pnl: "0.00", fees_paid: "5.00", average_cost: "30000.00", lots: [{ id: "l1", quantity: "0.50000000", original_quantity: "0.5", cost_total: "15000.00", unit_cost: "30000.00", acquired_at: "2026-01-02", origin: "buy", provenance: {} }], events: 1, last_event: "buy" }], assets: [{ symbol: "BTC", coingecko_id: "bitcoin" }, { symbol: "USDC", coingecko_id: "usd-coin", stablecoin: true }], prices_enabled: false, prices: {}, price_disclosure: "Coin prices: only the symbols you hold are sent." }));
    await t.page.route("**/api/crypto/BTC/buy", (r) => json(r, 200, { holding: {} }));
    await t.page.route("**/api/notifications/agent", (r) => json(r, 200, { agent: { label: null, installed: false, legacy_installed: false, eligible: false, path: null, executable: "/usr/bin/quillmarrow", reason: "Scheduled daily checks are available on macOS and Windows only. quillmarrow still checks while it is open." }, os_notifications: { supported: false, reason: "Desktop notification banners are available on macOS only. Due decisions still appear in quillmarrow every time you open it." } }));
    await t.page.route("**/api/feedback/draft*", (r) => json(r, 200, { draft: { to: "feedback@example.invalid", subject: "quillmarrow 1.19 feedback", body: "quillmarrow 1.19 (development)\nPlatform: Linux\n", diagnostics_included: r.request().url().includes("diagnostics=true") } }));
    await t.page.route("**/api/backups/restore", (r) => json(r, 200, { result: fx.restoreResult, snapshot: null }));

    await go(t, "#/income", "Income");
    await t.page.locator("[data-reconciles=true]").waitFor();
    await t.page.locator("[data-chart=monthly-income] canvas").waitFor();
    await t.page.locator("table", { hasText: "Per account" }).getByText("$60.50").waitFor();
    await axe(t.page, "income");
    await shot(t.page, "67-income");

    await go(t, "#/calculators", "Calculators");
    const ps = t.page.locator('form[aria-label="Position size"]');
    await ps.getByLabel("Account size").fill("100000");
    await ps.getByLabel("Entry price").fill("50");
    await ps.getByLabel("Stop price").fill("50");
    await ps.getByRole("button", { name: "Calculate" }).click();
    await ps.locator(".field", { has: t.page.locator("input[name=entry]") }).locator(".field-error").getByText("entry and stop cannot be equal").waitFor();
    const fi = t.page.locator('form[aria-label="Financial independence"]');
    await fi.getByLabel("Portfolio today").fill("200000");
    await fi.getByLabel("Saved each month").fill("2000");
    await fi.getByLabel("Spending a year").fill("40000");
    await fi.getByRole("button", { name: "Project" }).click();
    await t.page.locator("[data-chart=fi-probabilities] canvas").waitFor();
    const fiBody = JSON.parse(t.sent.find((s) => s.path === "/api/calculators/fi").body);
    assert.deepEqual(fiBody, { portfolio: 200000, monthly_save: 2000, annual_spend: 40000, withdrawal_rate: 0.04, real_return: 0.05, volatility: 0.15, horizon: 30 });
    await axe(t.page, "calculators");
    await shot(t.page, "68-calculators");

    await go(t, "#/crypto", "Crypto");
    await t.page.locator("[data-coin=BTC]").getByText(/0\.5 coins/).waitFor();
    await t.page.locator("[data-coin=BTC]").getByRole("button", { name: "Buy" }).click();
    const buy = t.page.locator('form[aria-label="Buy BTC"]');
    await buy.getByLabel("Quantity").fill("0.12345678");
    await buy.getByLabel("Price per coin").fill("31000.5");
    await buy.locator(".field", { has: t.page.getByLabel("Bought on") }).getByText("Today when left empty.").waitFor();
    await buy.getByRole("button", { name: "Record buy" }).click();
    await t.page.waitForFunction(() => !document.querySelector('form[aria-label="Buy BTC"]'));
    // "Bought on" left empty is today, as the form says: a lot always has its day.
    assert.deepEqual(JSON.parse(t.sent.find((s) => s.path === "/api/crypto/BTC/buy").body), { quantity: "0.12345678", price: "31000.5", acquired_at: new Date().toISOString().slice(0, 10) });
    await axe(t.page, "crypto");
    await shot(t.page, "69-crypto-on");

    await go(t, "#/settings", "Settings");
    await t.page.locator("[data-schedule-status=unsupported]").waitFor();
    await t.page.getByText("Scheduled daily checks are available on macOS and Windows only. quillmarrow still checks while it is open.").waitFor();
    await t.page.locator("[data-market-data-disclosure]").waitFor();
    await axe(t.page, "settings");
    await shot(t.page, "70-settings");

    await go(t, "#/backup", "Backup and recovery");
    await t.page.locator("[data-feedback]").waitFor();
    const zip = join(t.ws.dir, "backup.zip");
    await writeFile(zip, Buffer.from("PK\u0003\u0004placeholder manifest.json"));
    await t.page.locator("#backup-file").setInputFiles(zip);
    await t.page.getByRole("button", { name: "Restore", exact: true }).click();
    await t.page.getByRole("button", { name: "Yes, restore this backup" }).click();
    await t.page.locator("[data-restore-summary] [data-count=wheel_positions]").getByText("+2").waitFor();
    const up = t.sent.find((s) => s.path === "/api/backups/restore");
    assert.equal(up.headers["content-type"], "application/zip");
    await axe(t.page, "backup");
    await shot(t.page, "71-backup-restored");
    assert.deepEqual(t.problems, []);
  } finally {
    await t.close();
  }
});
