// Settings → Connectors against the real local service: the broker list with
// its switches and key forms, and on Linux, where there is no keystore, the
// credential store's sentence shown plainly when keys are saved.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { routesPresent, settledWorkspace, withService } from "./service.mjs";
import { axe, launch, ready, shot } from "./support.mjs";

const skip = (await routesPresent([["GET", "/api/connectors"]])) ? false : "the local service does not answer the connector routes yet";

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

test("a broker's keys cannot be saved where there is no keystore, and the screen says so", { skip }, async () => {
  await withService(browser, async ({ svc, a, page, problems }) => {
    await settledWorkspace(svc);
    assert.equal((await a.put("/api/settings", { features: { connectors: true }, connector_switches: { alpaca: true } })).status, 200);
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/settings");
    const alpaca = page.locator("[data-connector=alpaca]");
    await alpaca.waitFor();
    assert.equal(await page.locator("#conn-alpaca").getAttribute("aria-checked"), "true");
    assert.equal(await page.locator("#conn-tradier").getAttribute("aria-checked"), "false");
    await alpaca.getByLabel("key_id").fill("AKTEST00001");
    await alpaca.getByLabel("secret_key").fill("secret-for-test-1");
    await alpaca.getByRole("button", { name: "Save keys" }).click();
    await page.locator("[data-key-error=alpaca]").getByText("no credential store").first().waitFor();
    assert.equal(await alpaca.getByRole("button", { name: "Fetch history" }).isDisabled(), true);
    await axe(page, "connectors without a keystore (service)");
    await shot(page, "90-service-connectors-no-keystore");
    assert.deepEqual(problems.filter((p) => !String(p).includes("422")), []);
  });
});

test("a browser sign-in broker asks for its app's keys only, and Sign in says what must be saved first", { skip }, async () => {
  await withService(browser, async ({ svc, a, page, problems }) => {
    await settledWorkspace(svc);
    assert.equal((await a.put("/api/settings", { features: { connectors: true }, connector_switches: { saxo: true, schwab: true } })).status, 200);
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/settings");
    const saxo = page.locator("[data-connector=saxo]");
    await saxo.waitFor();
    // The sign-in writes the tokens itself: only the app key is typed.
    assert.equal(await saxo.getByLabel("app_key").count(), 1);
    assert.equal(await saxo.getByLabel("refresh_token").count(), 0);
    assert.equal(await page.locator("[data-connector=schwab]").getByLabel("account_number").count(), 1);
    await saxo.locator("[data-signed-in=no]").waitFor();
    await saxo.getByRole("button", { name: "Sign in" }).click();
    await page.locator("[data-sign-in-error=saxo]").getByText("Save Saxo's app key first.").waitFor();
    await axe(page, "connectors with a browser sign-in (service)");
    await shot(page, "91-service-connectors-sign-in");
    assert.deepEqual(problems.filter((p) => !String(p).includes("409")), []);
  });
});
