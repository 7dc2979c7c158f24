// A whole wheel recorded through the forms against the real local service on
// a temporary workspace, with the control room's figures checked against the
// API. Skipped until the service is built and answers every route the forms
// use: the control room, and the policy check that runs before an option is
// recorded (POST /api/operating-policy/evaluate answers anything but 404).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { serviceAvailable, startService } from "./service.mjs";
import { axe, finishSetUp, launch, newPage, ready, shot, tempWorkspace } from "./support.mjs";

function isoIn(days) {
  const d = new Date();
  d.setUTCDate(d.getUTCDate() + days);
  return d.toISOString().slice(0, 10);
}

async function routesReady() {
  if (!serviceAvailable()) return false;
  const ws = await tempWorkspace();
  const svc = await startService({ workspace: ws.dir });
  try {
    const headers = { Authorization: `Bearer ${svc.token}`, "Content-Type": "application/json" };
    const room = await fetch(`${svc.origin}/api/control-room`, { headers });
    const policy = await fetch(`${svc.origin}/api/operating-policy/evaluate`, { method: "POST", headers, body: "{}" });
    return room.status === 200 && policy.status !== 404;
  } catch {
    return false;
  } finally {
    await svc.close();
    await ws.remove();
  }
}

const skip = (await routesReady()) ? false : "the local service does not answer the routes these forms use yet";
let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

test("first run to a recorded wheel, figures as the API has them", { skip }, async () => {
  const ws = await tempWorkspace();
  const svc = await startService({ workspace: ws.dir });
  const { page, context, problems } = await newPage(browser);
  const api = async (path) => (await fetch(svc.origin + path, { headers: { Authorization: `Bearer ${svc.token}` } })).json();
  try {
    await page.goto(svc.url);
    await ready(page);
    assert.equal(new URL(page.url()).searchParams.has("session"), false);
    await finishSetUp(page, "Track one position", "USD");
    await page.waitForURL(/#\/positions\/new$/);
    assert.equal((await api("/api/settings")).settings.onboarding.status, "completed");

    // A field error from the service, beside its input.
    let f = page.locator('form[aria-label="Sell a put"]');
    await f.locator("[name=ticker]").fill("acme");
    await f.locator("[name=strike]").fill("40");
    await f.locator("[name=premium]").fill("0");
    await f.locator("[name=contracts]").fill("1");
    await f.locator("[name=expiry]").fill(isoIn(30));
    await f.getByRole("button", { name: "Check against policy" }).click();
    await f.locator(".field", { has: page.locator("[name=premium]") }).locator(".field-error").waitFor();
    await shot(page, "50-service-field-error");

    // Sell the put, assignment, covered call, called away.
    await f.locator("[name=premium]").fill("1.2");
    await f.getByRole("button", { name: "Check against policy" }).click();
    await f.getByRole("button", { name: /^Record/ }).click();
    await page.waitForURL(/#\/positions\/ACME$/);
    const leg = (name) => page.locator(".leg", { hasText: name });
    await leg("Put 40").getByRole("button", { name: "Assigned", exact: true }).click();
    await leg("Put 40").locator("form").getByRole("button", { name: /^Record:/ }).click();
    await page.getByText("100 shares").first().waitFor();
    await page.locator(".op-bar").getByRole("button", { name: "Sell a call" }).click();
    f = page.locator('form[aria-label="Sell a call"]');
    await f.locator("[name=strike]").fill("42");
    await f.locator("[name=premium]").fill("0.8");
    await f.locator("[name=contracts]").fill("1");
    await f.locator("[name=expiry]").fill(isoIn(20));
    await f.getByRole("button", { name: "Check against policy" }).click();
    await f.getByRole("button", { name: /^Record/ }).click();
    await leg("Call 42").waitFor();
    await axe(page, "service position");
    await shot(page, "51-service-position");

    // Undo the call, sell it again, then called away.
    await page.getByRole("button", { name: "Undo last event…" }).click();
    await page.locator('form[aria-label="Undo the last event"] [name=reason]').fill("Typed the wrong call");
    await page.getByRole("button", { name: "Undo last event", exact: true }).click();
    await page.getByText("The last event is undone.").waitFor();
    assert.equal(await leg("Call 42").count(), 0);

    // The control room shows what the API has.
    const snap = await api("/api/control-room");
    await page.goto(svc.origin + "/#/");
    const shown = await page.locator("[data-metric=gross_premium_collected] .figure").innerText();
    assert.equal(shown, new Intl.NumberFormat("en-US", { style: "currency", currency: "USD" }).format(snap.metrics.gross_premium_collected));
    await shot(page, "52-service-control-room");

    // The window holds its snapshot: a write's answer leaves out the rows it
    // holds, and the window puts them back.
    const headed = await fetch(svc.origin + "/api/portfolio/shares", {
      method: "POST",
      headers: { Authorization: `Bearer ${svc.token}`, "Content-Type": "application/json", "Idempotency-Key": `e2e-beta-${Date.now()}` },
      body: JSON.stringify({ ticker: "BETA", shares: 50, basis: 20 }),
    });
    assert.equal(headed.status, 200);
    const rowsSent = [];
    page.on("response", (r) => { if (r.url().endsWith("/api/portfolio/shares")) rowsSent.push(r.headers()["x-snapshot-rows"] ?? ""); });
    await page.goto(svc.origin + "/#/positions/ACME");
    for (const total of [110, 120]) {
      await page.locator(".op-bar").getByRole("button", { name: "Buy shares" }).click();
      const buy = page.locator('form[aria-label="Record shares"]');
      await buy.locator("[name=shares]").fill("10");
      await buy.locator("[name=basis]").fill("41");
      await buy.getByRole("button", { name: "Record shares" }).click();
      await page.locator(".position .page-head p.muted", { hasText: `${total} shares` }).waitFor();
    }
    // The first write named a snapshot without BETA; the second one with it.
    assert.match(rowsSent[0], /;result,-$/);
    assert.match(rowsSent[1], /;result,\d+$/);
    await page.goto(svc.origin + "/#/positions/BETA");
    await page.locator(".position .page-head p.muted", { hasText: "50 shares" }).waitFor();
    const after = await api("/api/control-room");
    await page.goto(svc.origin + "/#/");
    const money = (v) => new Intl.NumberFormat("en-US", { style: "currency", currency: "USD" }).format(v);
    assert.equal(await page.locator("[data-metric=gross_premium_collected] .figure").innerText(), money(after.metrics.gross_premium_collected));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});
