// Settings → Connectors, crypto exchanges, against the real local service:
// the exchanges listed after the brokers, their key forms shown only while
// Crypto and the exchange's own switch are on, and where no keystore answers
// a note in their place, before a key is typed.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { routesPresent, settledWorkspace, withService } from "./service.mjs";
import { axe, launch, ready, shot } from "./support.mjs";

const skip = (await routesPresent([["POST", "/api/connectors/bybit_eu/fetch"]])) ? false : "the local service does not answer the exchange routes yet";

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

test("an exchange asks for Crypto first, then for its keys, which need a keystore", { skip }, async () => {
  await withService(browser, async ({ svc, a, page, problems }) => {
    await settledWorkspace(svc);
    assert.equal((await a.put("/api/settings", { features: { connectors: true, crypto: false }, connector_switches: { bybit_eu: true } })).status, 200);
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/settings");
    const bybit = page.locator("[data-exchange=bybit_eu]");
    await bybit.waitFor();
    assert.equal(await page.locator("[data-exchange]").count(), 6);
    assert.equal(await page.locator("#exchange-bybit_eu").getAttribute("aria-checked"), "true");
    // Said once above the six cards, not on each of them.
    await page.locator("[data-exchanges] [data-crypto-off]").getByText("Switch on Crypto in Settings → Features").waitFor();
    assert.equal(await page.locator("[data-exchanges]").getByText(/Switch on Crypto/).count(), 1);
    assert.equal(await bybit.locator("input[name=api_key]").count(), 0);

    assert.equal((await a.put("/api/settings", { features: { crypto: true } })).status, 200);
    await page.reload();
    await ready(page);
    await page.goto(svc.origin + "/#/settings");
    // No keystore answers here: the form says so before a key is typed.
    const note = bybit.locator("[data-no-keystore=bybit_eu]");
    await note.waitFor();
    assert.match(await note.textContent(), /Secret Service/);
    assert.equal(await bybit.locator("input[type=password]").count(), 0);
    assert.equal(await bybit.getByRole("button", { name: "Fetch activity" }).isDisabled(), true);
    await axe(page, "exchanges without a keystore (service)");
    await shot(page, "91-service-exchanges-no-keystore");
    assert.deepEqual(problems, []);
  });
});
