// First run end to end on a fresh workspace (stand-in service: settings and
// control room only): welcome, a sample tour that sends nothing and changes
// no file, set-up with its two questions, completion through PUT /api/settings.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { snapshot, startStandIn } from "./standin.mjs";
import { DIST, apiRequests, axe, finishSetUp, fingerprint, launch, newPage, ready, shot, tempWorkspace, writes } from "./support.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

test("first run: welcome, safe sample, set-up, currency", async () => {
  const ws = await tempWorkspace();
  const svc = await startStandIn({ workspace: ws.dir, dist: DIST });
  const { page, context, seen, problems } = await newPage(browser);
  try {
    await page.goto(svc.url);
    await ready(page);

    // The token is gone from the address, and every API call carried it.
    assert.equal(new URL(page.url()).searchParams.has("session"), false);
    assert.equal(await page.evaluate(() => location.search.includes("session")), false);
    for (const r of apiRequests(seen)) assert.equal(r.headers["authorization"], `Bearer ${svc.token}`, r.url);

    // Welcome.
    await page.getByRole("heading", { name: "Know what needs attention before you touch the broker." }).waitFor();
    for (const text of ["Explore a safe sample", "Set up my workspace", "Already use quillmarrow? Restore a backup"]) {
      assert.equal(await page.getByText(text, { exact: true }).count(), 1, text);
    }
    await axe(page, "welcome");
    await shot(page, "01-welcome");

    // Safe sample: nothing is sent and no file changes.
    const before = await fingerprint(ws.dir);
    const sentBefore = seen.length;
    await page.getByRole("button", { name: /Explore a safe sample/ }).click();
    await page.getByText("Sample mode — temporary and never added to your records.").waitFor();
    const steps = ["See what needs attention.", "Open a position and understand the important numbers.", "Compare a decision and record what a plan would contain.", "You've seen the core workflow."];
    for (let i = 0; i < steps.length; i++) {
      await page.getByRole("heading", { level: 1, name: steps[i] }).waitFor();
      await axe(page, `sample step ${i + 1}`);
      await shot(page, `02-sample-${i + 1}`);
      if (i < steps.length - 1) await page.getByRole("button", { name: "Next" }).click();
    }
    // The sample's position page shows its numbers with their definitions.
    await page.getByRole("button", { name: /Open a position/ }).click();
    await page.getByText("Broker-style average cost of shares currently held.").waitFor();
    assert.equal(seen.length - sentBefore, 0, `sample tour sent ${JSON.stringify(seen.slice(sentBefore).map((r) => r.method + " " + r.url))}`);
    assert.deepEqual(await fingerprint(ws.dir), before);

    // Set-up: the goal first, then the currency.
    await page.getByRole("button", { name: "Leave the sample" }).click();
    await page.getByRole("button", { name: /Set up my workspace/ }).click();
    await page.getByRole("heading", { name: "What would you like to do first?" }).waitFor();
    assert.equal(await page.getByText("Choose your display currency").count(), 0, "currency is asked only after the goal");
    assert.equal(writes(seen).length, 0);
    await page.getByText("Track one position", { exact: true }).click();
    await page.getByText("Bring in existing records", { exact: true }).waitFor();
    await axe(page, "set-up goal");
    await shot(page, "03-setup-goal");
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("heading", { name: "Choose your display currency" }).waitFor();
    assert.equal(writes(seen).length, 0, "choosing a goal writes nothing");
    assert.deepEqual(await fingerprint(ws.dir), before);
    await page.getByLabel("Display currency").selectOption("EUR");
    await axe(page, "set-up currency");
    await shot(page, "04-setup-currency");
    await page.getByRole("button", { name: "Finish set-up" }).click();
    await page.waitForURL(/#\/positions\/new$/);

    const put = writes(seen);
    assert.equal(put.length, 1);
    assert.equal(put[0].method, "PUT");
    assert.equal(new URL(put[0].url).pathname, "/api/settings");
    assert.match(put[0].headers["idempotency-key"] ?? "", /^[0-9a-f-]{36}$/);
    const body = JSON.parse(svc.requests.find((r) => r.method === "PUT").body);
    assert.deepEqual(body, { currency: "EUR", onboarding: { status: "completed" } });
    const stored = JSON.parse(await readFile(join(ws.dir, "product", "settings.json"), "utf8"));
    assert.equal(stored.currency, "EUR");
    assert.equal(stored.onboarding.status, "completed");
    await page.getByRole("heading", { name: "Track one position" }).waitFor();
    await axe(page, "new position");
    await shot(page, "05-new-position");

    // A reload opens the control room, not the welcome; the token survives in this window only.
    await page.reload();
    await ready(page);
    await page.goto(svc.origin + "/#/");
    await page.getByRole("heading", { level: 1, name: "Control room" }).waitFor();
    assert.equal(await page.getByText("Know what needs attention before you touch the broker.").count(), 0);
    await axe(page, "control room, empty");
    await shot(page, "06-control-room-empty");
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});

test("the seeded sample still opens on the welcome, and is marked as sample wherever it appears", async () => {
  const ws = await tempWorkspace();
  const svc = await startStandIn({ workspace: ws.dir, dist: DIST });
  const { page, context, problems } = await newPage(browser);
  const seeded = snapshot({}, 1);
  const demo = seeded.wheel_positions[0];
  const oldTicker = demo.ticker;
  Object.assign(demo, { ticker: "DEMO-CO", provenance: { source: "sample" } });
  for (const row of [...seeded.decision_inbox, ...seeded.activity]) if (row.ticker === oldTicker) row.ticker = "DEMO-CO";
  try {
    await page.route("**/api/control-room", (r) => r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(seeded) }));
    await page.goto(svc.url);
    await ready(page);
    assert.equal(await page.getByText("Opening quillmarrow…").count(), 0, "the first paint gives way to the page");
    await page.getByRole("heading", { name: "Know what needs attention before you touch the broker." }).waitFor();
    await finishSetUp(page, "Track one position", "EUR");
    await page.waitForURL(/#\/positions\/new$/);
    await page.goto(svc.origin + "/#/");
    await page.getByRole("heading", { level: 1, name: "Control room" }).waitFor();
    const notice = page.locator("[data-sample-notice=DEMO-CO]");
    await notice.waitFor();
    assert.match(await notice.innerText(), /made-up sample position.*archive it/s);
    assert.ok((await page.locator("section[aria-labelledby=inbox-h] .badge", { hasText: "sample" }).count()) >= 1);
    await axe(page, "control room with the sample");
    await shot(page, "08-control-room-sample");
    await page.goto(svc.origin + "/#/positions");
    await page.locator("tr", { hasText: "DEMO-CO" }).locator(".badge", { hasText: "sample" }).waitFor();
    await page.goto(svc.origin + "/#/positions/DEMO-CO");
    await page.locator("[data-sample-notice=DEMO-CO]", { hasText: "Archive DEMO-CO…" }).waitFor();
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});

test("Help restarts the introduction and opens the sample without writing", async () => {
  const ws = await tempWorkspace();
  const svc = await startStandIn({ workspace: ws.dir, dist: DIST });
  const { page, context, seen } = await newPage(browser);
  try {
    await page.goto(svc.url);
    await ready(page);
    await finishSetUp(page, "Bring in existing records");
    // Bringing records in offers a CSV import and, beside it, a backup restore.
    await page.waitForURL(/#\/import$/);
    await page.getByRole("heading", { level: 1, name: "Bring in existing records" }).waitFor();
    await page.getByRole("link", { name: "Restore a backup" }).click();
    await page.waitForURL(/#\/restore$/);
    await page.getByRole("heading", { name: "Restore a backup" }).waitFor();

    await page.getByRole("link", { name: "Help" }).click();
    await page.getByRole("heading", { level: 1, name: "Help" }).waitFor();
    await axe(page, "help");
    await shot(page, "07-help");
    const fp = await fingerprint(ws.dir);
    const writesBefore = writes(seen).length;
    await page.getByRole("button", { name: "Restart introduction" }).click();
    await page.getByRole("heading", { name: "Know what needs attention before you touch the broker." }).waitFor();
    await page.getByRole("button", { name: "Back to my control room" }).click();
    await page.getByRole("link", { name: "Help" }).click();
    await page.getByRole("button", { name: "Explore a safe sample" }).click();
    await page.getByText("Sample mode — temporary and never added to your records.").waitFor();
    await page.getByRole("button", { name: "Leave the sample" }).click();
    await page.getByRole("heading", { level: 1, name: "Help" }).waitFor();
    assert.equal(writes(seen).length, writesBefore);
    assert.deepEqual(await fingerprint(ws.dir), fp);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});
