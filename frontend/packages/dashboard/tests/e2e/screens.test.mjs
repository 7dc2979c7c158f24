// The main screens after set-up (stand-in service for settings and the
// control room; other routes are answered per test through page.route in the
// service's shapes): 200 positions rendered and timed, appearance settings,
// a switched-off feature, field errors beside their inputs, idempotency keys,
// and the snapshot of a write's answer replacing the control room.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { snapshot, settledStandInWorkspace, startStandIn } from "./standin.mjs";
import { DIST, axe, launch, newPage, ready, shot, writes } from "./support.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

async function setUpWorkspace(extra = {}) {
  return (await settledStandInWorkspace(extra)).ws;
}

function json(route, status, body) {
  return route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
}

async function fakeReads(page) {
  await page.route("**/api/trades*", (r) => (r.request().method() === "GET" ? json(r, 200, { trades: [] }) : r.fallback()));
  await page.route("**/api/manual-marks", (r) => json(r, 200, { schema_version: 1, marks: {} }));
  await page.route("**/api/decisions*", (r) => json(r, 200, { decisions: [] }));
}

test("control room with 200 positions, and every main screen passes axe", async () => {
  const ws = await setUpWorkspace();
  const svc = await startStandIn({ workspace: ws.dir, dist: DIST, positions: 200 });
  const { page, context, problems } = await newPage(browser);
  try {
    await fakeReads(page);
    await page.goto(svc.url);
    await ready(page);
    const timing = await page.evaluate(() => window.__qmTiming);
    assert.equal(timing.positions, 200);
    console.log(`control room, 200 positions: settings and snapshot answered in ${timing.snapshotFetchMs.toFixed(1)} ms; snapshot to rendered DOM ${timing.commitMs.toFixed(1)} ms, to painted screen ${timing.renderMs.toFixed(1)} ms`);
    await page.getByRole("heading", { level: 1, name: "Control room" }).waitFor();
    const inboxRows = page.locator("section[aria-labelledby=inbox-h] table tbody tr");
    assert.equal(await inboxRows.count(), 20, "the most pressing decisions first");
    await page.getByRole("button", { name: "Show all 200 decisions" }).click();
    assert.equal(await inboxRows.count(), 200);
    await axe(page, "control room");
    await shot(page, "10-control-room-200");

    const screens = [
      ["#/positions", "Positions", "11-positions"],
      ["#/positions/T001", "T001", "12-position"],
      ["#/journal", "Trade journal", "13-journal"],
      ["#/pictures", "Pictures", "14-pictures"],
      ["#/settings", "Settings", "15-settings"],
      ["#/crypto", "Crypto", "16-crypto-off"],
    ];
    for (const [hash, heading, name] of screens) {
      await page.goto(svc.origin + "/" + hash);
      await page.getByRole("heading", { level: 1, name: new RegExp(`^${heading}`) }).first().waitFor();
      await axe(page, heading);
      await shot(page, name);
    }
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});

test("appearance settings apply at once and persist", async () => {
  const ws = await setUpWorkspace();
  const svc = await startStandIn({ workspace: ws.dir, dist: DIST, positions: 3 });
  const { page, context, seen } = await newPage(browser);
  try {
    await fakeReads(page);
    await page.goto(svc.url);
    await ready(page);
    // "system" follows the browser's scheme: dark here.
    assert.equal(await page.evaluate(() => document.documentElement.dataset.mode), "dark");
    await page.goto(svc.origin + "/#/settings");
    const cases = [
      ["Color mode", "light", "mode"],
      ["Accent", "plum", "accent"],
      ["Density", "compact", "density"],
      ["Text size", "large", "textScale"],
    ];
    for (const [label, value, attr] of cases) {
      const n = writes(seen).length;
      await page.getByLabel(label).selectOption(value);
      await page.waitForFunction(([a, v]) => document.documentElement.dataset[a] === v, [attr, value]);
      const w = writes(seen).slice(n);
      assert.equal(w.length, 1);
      assert.ok(w[0].headers["idempotency-key"]);
    }
    await axe(page, "settings, light plum compact large");
    await shot(page, "20-settings-light");
    await page.getByLabel("Color mode").selectOption("paper");
    await page.waitForFunction(() => document.documentElement.dataset.mode === "paper");
    await page.goto(svc.origin + "/#/");
    await page.reload();
    await ready(page);
    assert.deepEqual(await page.evaluate(() => ({ ...document.documentElement.dataset })), { ...(await page.evaluate(() => ({ ...document.documentElement.dataset }))), mode: "paper", accent: "plum", density: "compact", textScale: "large" });
    await axe(page, "control room, paper");
    await shot(page, "21-control-room-paper");
    for (const accent of ["emerald", "navy", "cobalt"]) {
      await page.goto(svc.origin + "/#/settings");
      await page.getByLabel("Accent").selectOption(accent);
      await page.waitForFunction((a) => document.documentElement.dataset.accent === a, accent);
      await page.goto(svc.origin + "/#/");
      await axe(page, `paper ${accent}`);
    }
    await page.goto(svc.origin + "/#/settings");
    await page.getByLabel("Color mode").selectOption("dark");
    await page.goto(svc.origin + "/#/");
    for (const accent of ["emerald", "navy", "plum", "cobalt"]) {
      await page.goto(svc.origin + "/#/settings");
      await page.getByLabel("Accent").selectOption(accent);
      await page.waitForFunction((a) => document.documentElement.dataset.accent === a, accent);
      await page.goto(svc.origin + "/#/");
      await axe(page, `dark ${accent}`);
    }
    await page.goto(svc.origin + "/#/settings");
    await page.getByLabel("Color mode").selectOption("light");
    for (const accent of ["emerald", "navy", "plum", "cobalt"]) {
      await page.goto(svc.origin + "/#/settings");
      await page.getByLabel("Accent").selectOption(accent);
      await page.waitForFunction((a) => document.documentElement.dataset.accent === a, accent);
      await page.goto(svc.origin + "/#/positions/T001");
      await axe(page, `light ${accent}`);
    }
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});

test("a switched-off feature is shown as switched off", async () => {
  const ws = await setUpWorkspace();
  const svc = await startStandIn({ workspace: ws.dir, dist: DIST });
  const { page, context } = await newPage(browser);
  try {
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/crypto");
    await page.getByText("Crypto is switched off.").waitFor();
    // Switched on here but off in the service: the service's answer wins.
    await page.goto(svc.origin + "/#/settings");
    await page.getByRole("switch", { name: "Crypto" }).click();
    await page.waitForFunction(() => document.querySelector("#feat-crypto")?.getAttribute("aria-checked") === "true");
    await page.route("**/api/crypto", (r) => json(r, 404, { error: { code: "feature_off", feature: "crypto", message: "This feature is switched off in Settings → Features." } }));
    await page.goto(svc.origin + "/#/crypto");
    // Said once: the heading and where to switch it on, not the service's sentence after it again.
    const off = page.locator("[data-feature-off=crypto]");
    await off.getByText("Switch it on in Settings → Features.").waitFor();
    assert.doesNotMatch(await off.innerText(), /This feature is switched off/);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});

test("field errors sit beside their inputs; a retry keeps its key; the answer's snapshot replaces the control room", async () => {
  const ws = await setUpWorkspace();
  const svc = await startStandIn({ workspace: ws.dir, dist: DIST });
  const { page, context, seen } = await newPage(browser);
  try {
    await fakeReads(page);
    const keys = [];
    let call = 0;
    const after = snapshot({}, 1);
    after.wheel_positions[0].ticker = "ACME";
    await page.route("**/api/portfolio/shares", async (r) => {
      keys.push(r.request().headers()["idempotency-key"]);
      call++;
      if (call === 1) return json(r, 422, { error: { message: "Please correct the highlighted fields.", fields: { shares: "Input should be greater than or equal to 1" } } });
      if (call === 2) return json(r, 409, { detail: "Wheel record ACME could not be loaded." });
      return json(r, 200, { result: after.wheel_positions[0], linked_decision: null, snapshot: after });
    });
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/positions/new");
    await page.getByRole("button", { name: "Bought shares" }).click();
    await page.getByRole("textbox", { name: "Ticker", exact: true }).fill("acme");
    await page.getByRole("textbox", { name: "Shares", exact: true }).fill("0");
    await page.getByRole("textbox", { name: "Price per share", exact: true }).fill("50");
    await page.getByRole("button", { name: "Record shares" }).click();
    const field = page.locator(".field", { has: page.getByRole("textbox", { name: "Shares", exact: true }) });
    await field.getByText("Input should be greater than or equal to 1").waitFor();
    assert.equal(await page.getByRole("textbox", { name: "Shares", exact: true }).getAttribute("aria-invalid"), "true");
    await page.getByText("Please correct the highlighted fields.").waitFor();
    await axe(page, "form with field error");
    await shot(page, "30-field-error");

    await page.getByRole("textbox", { name: "Shares", exact: true }).fill("100");
    await page.getByRole("button", { name: "Record shares" }).click();
    await page.getByText("Wheel record ACME could not be loaded.").waitFor();
    const controlRoomReads = seen.filter((r) => r.url.endsWith("/api/control-room")).length;
    await page.getByRole("button", { name: "Record shares" }).click();
    await page.waitForURL(/#\/positions\/ACME$/);
    await page.getByRole("heading", { level: 1, name: /^ACME/ }).waitFor();
    assert.equal(keys.length, 3);
    assert.equal(keys[0], keys[1], "a refused write is retried with its key");
    assert.equal(keys[1], keys[2]);
    assert.match(keys[0], /^[0-9a-f-]{36}$/);
    // The control room now shows the answer's snapshot, without reading it again.
    await page.goto(svc.origin + "/#/");
    await page.locator("[data-metric=gross_premium_collected] .figure").getByText("$85.00").waitFor();
    assert.equal(seen.filter((r) => r.url.endsWith("/api/control-room")).length, controlRoomReads);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});

test("a returning user sees the window's frame while the records are still being read", async () => {
  const ws = await setUpWorkspace();
  const svc = await startStandIn({ workspace: ws.dir, dist: DIST, positions: 3 });
  const { page, context } = await newPage(browser);
  try {
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route("**/api/control-room", async (r) => { await held; await r.fallback(); });
    await page.goto(svc.url);
    await page.getByRole("navigation", { name: "Main" }).waitFor();
    await page.getByText("Reading your records…").waitFor();
    assert.equal(await page.getByRole("heading", { level: 1, name: "Control room" }).count(), 0);
    release();
    await ready(page);
    await page.getByRole("heading", { level: 1, name: "Control room" }).waitFor();
    assert.equal(await page.getByText("Reading your records…").count(), 0);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});
