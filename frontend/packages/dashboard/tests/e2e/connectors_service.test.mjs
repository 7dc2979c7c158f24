// Settings → Connectors against the real local service: the broker list with
// its switches and key forms; without a keystore the forms say so before a
// key is typed; with one (a private GNOME Keyring) the keys outlive a restart.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { api, routesPresent, settledWorkspace, startService, withService } from "./service.mjs";
import { axe, launch, newPage, ready, shot, tempWorkspace } from "./support.mjs";
import { keyringTools, startKeyring } from "./keyring.mjs";

const run = promisify(execFile);

const skip = (await routesPresent([["GET", "/api/connectors"]])) ? false : "the local service does not answer the connector routes yet";

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

test("without a keystore a broker's form says so before a key is typed, and names the way that works", { skip }, async () => {
  await withService(browser, async ({ svc, a, page, problems }) => {
    await settledWorkspace(svc);
    assert.equal((await a.put("/api/settings", { features: { connectors: true }, connector_switches: { alpaca: true, saxo: true } })).status, 200);
    assert.equal((await a.get("/api/settings")).json.keystore.available, false);
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/settings");
    const alpaca = page.locator("[data-connector=alpaca]");
    await alpaca.waitFor();
    assert.equal(await page.locator("#conn-alpaca").getAttribute("aria-checked"), "true");
    assert.equal(await page.locator("#conn-tradier").getAttribute("aria-checked"), "false");
    const note = alpaca.locator("[data-no-keystore=alpaca]");
    await note.waitFor();
    assert.match(await note.textContent(), /Secret Service/);
    assert.match(await note.textContent(), /CSV export through Import/);
    assert.equal(await alpaca.locator("input[type=password]").count(), 0);
    // A browser sign-in keeps its tokens there too: no sign-in is offered.
    const saxo = page.locator("[data-connector=saxo]");
    await saxo.locator("[data-no-keystore=saxo]").waitFor();
    assert.equal(await saxo.getByRole("button", { name: "Sign in" }).count(), 0);
    assert.equal(await alpaca.getByRole("button", { name: "Fetch history" }).isDisabled(), true);
    await axe(page, "connectors without a keystore (service)");
    await shot(page, "90-service-connectors-no-keystore");
    assert.deepEqual(problems, []);
  });
});

test("with a keystore, keys saved in the window are kept across a restart and never in a file", { skip: skip || (!keyringTools() && "no GNOME Keyring here") }, async () => {
  const keyring = await startKeyring();
  const ws = await tempWorkspace();
  try {
    const open = async () => {
      const svc = await startService({ workspace: ws.dir, env: keyring.env });
      const p = await newPage(browser);
      await p.page.goto(svc.url);
      await ready(p.page);
      await p.page.goto(svc.origin + "/#/settings");
      return { svc, ...p };
    };
    let { svc, page, context, problems } = await open();
    await settledWorkspace(svc);
    assert.equal((await api(svc).put("/api/settings", { features: { connectors: true }, connector_switches: { alpaca: true } })).status, 200);
    await page.reload();
    await ready(page);
    await page.goto(svc.origin + "/#/settings");
    const alpaca = () => page.locator("[data-connector=alpaca]");
    const inputs = alpaca().locator("input[type=password]");
    await inputs.first().waitFor();
    assert.equal(await alpaca().locator("[data-no-keystore]").count(), 0);
    await inputs.nth(0).fill("AKKEYRINGE2E1");
    await inputs.nth(1).fill("alpaca-secret-in-the-window");
    await alpaca().getByRole("button", { name: "Save keys" }).click();
    await alpaca().getByText("Keys saved in the system keystore.").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
    await svc.close();

    ({ svc, page, context, problems } = await open());
    await alpaca().getByText("Stored. Type a new value to replace it.").first().waitFor();
    assert.equal(await alpaca().getByText("Stored. Type a new value to replace it.").count(), 2);
    assert.equal(await alpaca().getByRole("button", { name: "Fetch history" }).isDisabled(), false);
    const listed = await api(svc).get("/api/connectors");
    assert.deepEqual(listed.json.connectors.find((c) => c.id === "alpaca").credentials, { key_id: true, secret_key: true });
    await context.close();
    await svc.close();
    const { stdout } = await run("grep", ["-rlE", "AKKEYRINGE2E1|alpaca-secret-in-the-window", ws.dir, keyring.home]).catch((e) => e);
    assert.equal(stdout ?? "", "");
  } finally {
    await ws.remove();
    await keyring.stop();
  }
});

test("a keyring that stops answering keeps the connector list to one bounded wait, and the list says so", { skip: skip || (!keyringTools() && "no GNOME Keyring here") }, async () => {
  const keyring = await startKeyring();
  try { await withService(browser, async ({ svc, a, page, problems }) => {
    await settledWorkspace(svc);
    assert.equal((await a.put("/api/settings", { features: { connectors: true }, connector_switches: { alpaca: true } })).status, 200);
    assert.equal((await a.post("/api/connectors/alpaca/credentials", { secrets: { key_id: "AKPAUSEDE2E1", secret_key: "alpaca-secret-before-pause" } })).status, 200);
    keyring.pause();
    const started = Date.now();
    const listed = await a.get("/api/connectors");
    assert.ok(Date.now() - started < 12000, `the listing took ${Date.now() - started} ms`);
    assert.equal(listed.json.keystore.available, false);
    assert.deepEqual(listed.json.connectors.find((c) => c.id === "alpaca").credentials, { key_id: false, secret_key: false });
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/settings");
    const note = page.locator("[data-keystore-unanswered]");
    await note.waitFor({ timeout: 30000 });
    assert.match(await note.textContent(), /No Secret Service keystore answered.*every key shows as not stored/);
    keyring.resume();
    assert.deepEqual(problems, []);
  }, { env: keyring.env }); } finally { await keyring.stop(); }
});

test("a browser sign-in broker asks for its app's keys only, and Sign in says what must be saved first", { skip: skip || (!keyringTools() && "no GNOME Keyring here") }, async () => {
  const keyring = await startKeyring();
  try { await withService(browser, async ({ svc, a, page, problems }) => {
    await settledWorkspace(svc);
    assert.equal((await a.put("/api/settings", { features: { connectors: true }, connector_switches: { saxo: true, schwab: true } })).status, 200);
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/settings");
    const saxo = page.locator("[data-connector=saxo]");
    await saxo.waitFor();
    // The sign-in writes the tokens itself: only the app key is typed.
    assert.equal(await saxo.locator("input[name=app_key]").count(), 1);
    assert.equal(await saxo.locator("input[name=refresh_token]").count(), 0);
    assert.equal(await page.locator("[data-connector=schwab] input[name=account_number]").count(), 1);
    await saxo.locator("[data-signed-in=no]").waitFor();
    await saxo.getByRole("button", { name: "Sign in" }).click();
    await page.locator("[data-sign-in-error=saxo]").getByText("Save Saxo's app key first.").waitFor();
    await axe(page, "connectors with a browser sign-in (service)");
    await shot(page, "91-service-connectors-sign-in");
    assert.deepEqual(problems.filter((p) => !String(p).includes("409")), []);
  }, { env: keyring.env }); } finally { await keyring.stop(); }
});

test("each broker is listed once, styled, with unique ids and its key fields named as the broker's site names them", { skip: skip || (!keyringTools() && "no GNOME Keyring here") }, async () => {
  const keyring = await startKeyring();
  try { await withService(browser, async ({ svc, a, page, problems }) => {
    await settledWorkspace(svc);
    assert.equal((await a.put("/api/settings", { features: { connectors: true }, connector_switches: { ibkr_flex: true, tradier: true, trading212: true, tastytrade: true, schwab: true } })).status, 200);
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/settings");
    await page.locator("[data-connector=ibkr_flex]").waitFor();
    const listed = (await a.get("/api/connectors")).json.connectors.filter((c) => c.kind === "broker").map((c) => c.id);
    for (const id of listed) {
      assert.equal(await page.locator(`[data-connector=${id}]`).count(), 1, id);
      assert.equal(await page.locator(`#conn-${id}`).count(), 1, id);
    }
    const ids = await page.evaluate(() => [...document.querySelectorAll("[id]")].map((e) => e.id));
    assert.deepEqual(ids.filter((id, i) => ids.indexOf(id) !== i), [], "every element id is used once");
    // A card per broker, not a bare list.
    const style = await page.locator("[data-connector=tradier]").evaluate((e) => { const s = getComputedStyle(e); return { list: s.listStyleType, border: s.borderTopWidth, padding: s.paddingTop }; });
    assert.deepEqual(style, { list: "none", border: "1px", padding: "12px" });
    const labels = async (id) => (await page.locator(`[data-key-form=${id}] label`).allInnerTexts()).map((t) => t.trim());
    // Each key as the broker's own site names it, without the program's code for it.
    assert.deepEqual(await labels("ibkr_flex"), ["Flex Web Service token", "Flex Query ID"]);
    assert.deepEqual(await labels("tradier"), ["Access Token", "Account Number"]);
    assert.deepEqual(await labels("trading212"), ["API Key ID", "API Secret"]);
    assert.deepEqual(await labels("tastytrade"), ["Client Secret", "Refresh Token", "Account Number"]);
    assert.deepEqual((await labels("schwab")).slice(0, 2), ["App Key", "Secret"]);
    await axe(page, "connectors listed once (service)");
    await shot(page, "92-service-connectors-listed-once");
    assert.deepEqual(problems, []);
  }, { env: keyring.env }); } finally { await keyring.stop(); }
});
