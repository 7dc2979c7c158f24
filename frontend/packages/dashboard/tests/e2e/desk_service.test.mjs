// The decision desk against the real local service: a plan recorded from the
// comparison of an open put and completed by the buy-to-close that carries it
// out; the operating policy saved, and a refused value shown beside its
// field. Skipped until the service answers the desk routes.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { api, isoIn, routesPresent, settledWorkspace, startService } from "./service.mjs";
import { axe, launch, newPage, ready, shot, tempWorkspace } from "./support.mjs";

const present = await routesPresent([
  ["GET", "/api/decisions"],
  ["GET", "/api/operating-policy"],
  ["GET", "/api/overrides"],
  ["POST", "/api/portfolio/ACME/scenarios", {}],
]);
const skip = present ? false : "the local service does not answer the decision desk routes yet";

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

test("a plan recorded from a comparison, completed by the wheel event; a policy saved and a refused value beside its field", { skip }, async () => {
  const ws = await tempWorkspace();
  const svc = await startService({ workspace: ws.dir });
  const { page, context, problems } = await newPage(browser);
  const a = api(svc);
  try {
    await settledWorkspace(svc);
    const sold = await a.post("/api/portfolio/options", { ticker: "ACME", option_type: "put", strike: 40, premium: 1.2, contracts: 1, expiry: isoIn(30) });
    assert.equal(sold.status, 200, sold.text);

    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/positions/ACME");
    await page.getByRole("link", { name: "Compare outcomes" }).click();
    await page.getByLabel("Price to buy it back now (per share)").fill("0.50");
    await page.getByRole("button", { name: "Compare outcomes" }).click();
    await page.locator("[data-comparison]").waitFor();
    assert.equal(await page.locator("[data-comparison] thead th[data-outcome]").count(), 6);
    await axe(page, "comparison (service)");
    await shot(page, "83-service-comparison");

    const plan = page.locator('form[aria-label="Record a plan"]');
    await plan.getByLabel("Your plan").selectOption("close");
    await plan.getByLabel("Why").fill("Half the premium is in; close it.");
    await plan.getByRole("button", { name: "Record plan" }).click();
    await page.locator("[data-plan-recorded]").waitFor();
    const planned = (await a.get("/api/decisions")).json.decisions;
    assert.equal(planned.length, 1);
    assert.equal(planned[0].status, "planned");

    // Carry it out from the position: the plan is picked for the buy to close.
    await page.locator("[data-plan-recorded] a").click();
    await page.waitForURL(/#\/positions\/ACME$/);
    await page.locator(".leg", { hasText: "Put 40" }).getByRole("button", { name: "Buy to close" }).click();
    const btc = page.locator("form[aria-label^='Buy to close']");
    await btc.getByLabel("Closing price per share").fill("0.5");
    await btc.locator("select[name=decision_id]").waitFor();
    assert.equal(await btc.locator("select[name=decision_id]").inputValue(), planned[0].id);
    await btc.getByRole("button", { name: /^Record:/ }).click();
    await page.getByText(/^Recorded\./).waitFor();
    const after = (await a.get("/api/decisions")).json.decisions;
    assert.equal(after.find((d) => d.id === planned[0].id).status, "completed");
    await page.goto(svc.origin + "/#/desk/decisions");
    await page.locator(`[data-decision="${planned[0].id}"][data-status=completed]`).waitFor();
    await axe(page, "plans (service)");
    await shot(page, "84-service-plans");

    // The policy: saved, then a refused value beside its input.
    await page.locator(".tabs a", { hasText: "Operating policy" }).click();
    await page.getByLabel("Longest new option (days to expiry)").fill("45");
    await page.getByRole("button", { name: "Save policy" }).click();
    await page.getByText("Operating policy saved.").waitFor();
    const saved = (await a.get("/api/operating-policy")).json;
    assert.equal(saved.configured, true);
    assert.equal(saved.policy.maximum_new_option_dte, 45);
    await page.getByLabel("Longest new option (days to expiry)").fill("0");
    await page.getByRole("button", { name: "Save policy" }).click();
    await page.locator(".field", { has: page.locator("input[name=maximum_new_option_dte]") }).locator(".field-error").waitFor();
    assert.equal((await a.get("/api/operating-policy")).json.policy.maximum_new_option_dte, 45);
    await axe(page, "policy (service)");
    await shot(page, "85-service-policy-refused");

    await page.locator(".tabs a", { hasText: "Overrides and findings" }).click();
    await page.locator("section[aria-labelledby=overrides-h]").waitFor();
    await axe(page, "overrides (service)");
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});

test("the put check says which policy it used and asks for an override only where the write enforces one", { skip }, async () => {
  const ws = await tempWorkspace();
  const svc = await startService({ workspace: ws.dir });
  const { page, context, problems } = await newPage(browser);
  const a = api(svc);
  try {
    await settledWorkspace(svc);
    assert.equal((await a.post("/api/portfolio/shares", { ticker: "ACME", shares: 100, basis: 48 })).status, 200);
    await page.goto(svc.url);
    await ready(page);
    const check = async (days) => {
      await page.goto(svc.origin + "/#/positions/ACME");
      await page.locator(".op-bar").getByRole("button", { name: "Sell a put" }).click();
      const f = page.locator('form[aria-label="Sell a put"]');
      await f.locator("[name=strike]").fill("40");
      await f.locator("[name=premium]").fill("1,2");
      await f.locator("[name=expiry]").fill(isoIn(days));
      await f.getByRole("button", { name: "Check against policy" }).click();
      await f.locator("[data-policy-status]").waitFor();
      return f;
    };
    const newestEvent = async (kind, count) => {
      for (let i = 0; i < 100; i++) {
        const events = ((await a.get("/api/portfolio/ACME/events")).json?.events ?? []).filter((e) => e.event === kind);
        if (events.length >= count) return events.at(-1);
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error(`no ${count} ${kind} events`);
    };
    // No saved policy: the defaults warn, but the write records the option as
    // passing, so the form asks for no reason and promises no override.
    let f = await check(65);
    await f.getByText("The default policy would warn about this option.").waitFor();
    await f.locator("[data-default-policy]", { hasText: "recording does not enforce them" }).waitFor();
    assert.equal(await f.locator("[data-policy-enforced]").getAttribute("data-policy-enforced"), "pass");
    assert.match(await f.locator(".checks li", { hasText: "Maximum DTE" }).innerText(), /found 65, limit 60/);
    assert.equal(await f.locator(".checks").getByText(/1000000000000|0\.000000/).count(), 0);
    assert.equal(await f.locator("[name=override_reason]").count(), 0);
    await f.getByRole("button", { name: "Record the put" }).click();
    // The form closes once the write's answer is in.
    await f.waitFor({ state: "detached" });
    const first = await newestEvent("sell_put", 1);
    assert.equal(first.details.policy.configured, false);
    assert.equal(first.details.policy_override_reason, null);
    // A roll to 64 days: the same advice, no reason asked, nothing overridden.
    await page.goto(svc.origin + "/#/positions/ACME");
    await page.locator(".leg", { hasText: "Put 40" }).getByRole("button", { name: "Roll" }).click();
    const roll = page.locator("form[aria-label^='Roll']");
    await roll.locator("[name=close_price]").fill("0.5");
    await roll.locator("[name=replacement_strike]").fill("40");
    await roll.locator("[name=replacement_expiry]").fill(isoIn(64));
    await roll.locator("[name=replacement_credit]").fill("1.5");
    await roll.getByRole("button", { name: "Check replacement against policy" }).click();
    await roll.getByText("The default policy would warn about this option.").waitFor();
    assert.equal(await roll.locator("[name=override_reason]").count(), 0);
    await roll.getByRole("button", { name: "Record the roll" }).click();
    await roll.waitFor({ state: "detached" });
    const rolled = (await a.get("/api/portfolio/ACME/events")).json.events.at(-1);
    assert.equal(rolled.details.policy_override_reason, null);
    assert.deepEqual((await a.get("/api/overrides")).json.overrides, []);
    await page.goto(svc.origin + "/#/desk/overrides");
    await page.getByText("no operating policy is saved, so its warnings are not enforced").waitFor();
    await page.goto(svc.origin + "/#/desk/policy");
    await page.getByText("recording an option does not enforce them").waitFor();
    await page.goto(svc.origin + "/#/review");
    await page.locator("section[aria-labelledby=exceptions-h]").getByText("No exceptions.").waitFor();

    // A saved policy that warns at 65 days: the write enforces it, the form
    // asks why, and the override is recorded.
    assert.equal((await a.put("/api/operating-policy", { maximum_new_option_dte: 45, minimum_annualized_premium_return: 0, max_assignment_obligation_per_ticker: 1000000000000, allow_calls_below_raw_basis: true, allow_calls_below_premium_adjusted_basis: true, minimum_acceptable_called_away_return: -1, preferred_review_window_days: 21, total_cash_collateral_budget: null, rules: null })).status, 200);
    f = await check(65);
    await f.getByText("Your operating policy warns about this option. Record why you are going ahead to continue.").waitFor();
    assert.equal(await f.locator("[data-default-policy]").count(), 0);
    await f.locator("[name=override_reason]").fill("Earnings are after expiry.");
    await f.getByRole("button", { name: "Record with override" }).click();
    assert.equal((await newestEvent("sell_put", 2)).details.policy_override_reason, "Earnings are after expiry.");
    // The override is recorded after the event, in the same request.
    let overrides = [];
    for (let i = 0; i < 100 && overrides.length === 0; i++) {
      overrides = (await a.get("/api/overrides")).json.overrides;
      if (!overrides.length) await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(overrides.length, 1);
    assert.equal(overrides[0].rule_id, "maximum_dte");
    await page.goto(svc.origin + "/#/desk/overrides");
    await page.locator("section[aria-labelledby=overrides-h] td", { hasText: "Earnings are after expiry." }).waitFor();
    await page.goto(svc.origin + "/#/review");
    await page.locator("[data-exceptions-summary]", { hasText: "1 override record in the override ledger in all" }).waitFor();

    f = await check(30);
    await f.getByText("Every check of your operating policy passes.").waitFor();
    await axe(page, "policy check (service)");
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});
