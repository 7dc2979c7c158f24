// The phone screens against the real local service: the inbox of entries a
// phone sent (review, set aside, put back, preview, confirm into the wheel
// ledger), and the phone link screen (pairing code with its expiry, paired
// phones and unpairing, the synced folder).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { isoIn, routesPresent, settledWorkspace, withService } from "./service.mjs";
import { axe, launch, ready, shot } from "./support.mjs";
import { keyringTools, startKeyring } from "./keyring.mjs";

const skip = (await routesPresent([["GET", "/api/mobile/inbox"]])) ? false : "the local service does not answer the phone routes yet";

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

function kept(entry) {
  const at = "2026-01-02T10:00:00+00:00";
  return { entry, digest: "0".repeat(64), received_at: at, received_from: [{ device_id: "p00000000000000a1", name: "Pat's phone", at }], conflicts: [], log: [] };
}

function entry(id, fields) {
  return { id, createdAt: "2026-01-02T09:00:00Z", fees: "0", note: "", price: null, optionType: null, strike: null, expiry: null, ...fields };
}

test("entries from the phone are reviewed, set aside, put back and added to the records", { skip }, async () => {
  await withService(browser, async ({ ws, svc, a, page, problems }) => {
    await settledWorkspace(svc, { mobile_link: true });
    const today = isoIn(0);
    const captures = {
      n00000000000000a1: kept(entry("n00000000000000a1", { eventType: "sell_put", ticker: "AAPL", date: today, quantity: "1", price: "2.5", optionType: "put", strike: "150", expiry: "2030-01-18", note: "sold at the open" })),
      n00000000000000a2: kept(entry("n00000000000000a2", { eventType: "buy_to_close", ticker: "MSFT", date: today, quantity: "1", price: "0.5", optionType: "call", strike: "400", expiry: "2030-01-18" })),
    };
    await writeFile(join(ws.dir, "product", "phone_captures.json"), JSON.stringify({ schema_version: 1, captures }, null, 2) + "\n");

    await page.goto(svc.url);
    await ready(page);
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Phone" }).click();
    const ready1 = page.locator("[data-capture=n00000000000000a1]");
    const held = page.locator("[data-capture=n00000000000000a2]");
    await ready1.locator("[data-review=ready]").waitFor();
    await held.locator("[data-code=no_matching_leg]").waitFor();
    await held.getByText("No open MSFT call at 400 expiring 18 Jan 2030").waitFor();
    await axe(page, "phone inbox (service)");
    await shot(page, "95-service-phone-inbox");

    // Set aside and put back.
    await held.locator("[data-set-aside]").click();
    await held.getByLabel("Why").selectOption("not_needed");
    await held.locator("[data-confirm-set-aside]").click();
    await page.locator("[data-list=dealt-with] [data-capture=n00000000000000a2][data-state=set_aside]").waitFor();
    await page.locator("[data-put-back=n00000000000000a2]").click();
    await page.locator("[data-list=waiting] [data-capture=n00000000000000a2][data-state=waiting]").waitFor();

    // Preview the ready one and add it.
    await page.locator("[data-preview-captures]").click();
    await page.locator("[data-preview-row=n00000000000000a1]").waitFor();
    await page.locator("[data-confirm-captures]").click();
    await page.getByText("1 entry was added to your records.").waitFor();
    await page.locator("[data-list=dealt-with] [data-capture=n00000000000000a1][data-state=added]").waitFor();

    const record = JSON.parse(await readFile(join(ws.dir, "data", "wheel_AAPL.json"), "utf8"));
    assert.equal(record.open_options[0].source_reference, "phone-n00000000000000a1");
    const inbox = await a.get("/api/mobile/inbox");
    assert.equal(inbox.json.counts.added, 1);
    assert.equal(inbox.json.counts.waiting, 1);
    assert.deepEqual(problems, []);
  });
});

test("without a keystore no pairing code is drawn, and the screen says why", { skip }, async () => {
  await withService(browser, async ({ svc, page, problems }) => {
    await settledWorkspace(svc, { mobile_link: true });
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/phone/link");
    const note = page.locator("[data-no-keystore=phone]");
    await note.waitFor();
    assert.match(await note.textContent(), /Secret Service/);
    assert.equal(await page.getByRole("button", { name: "Start pairing" }).count(), 0);
    assert.deepEqual(problems, []);
  });
});

test("a pairing code shows with its expiry, a phone is unpaired only when confirmed, and the folder is chosen and stopped", { skip: skip || (!keyringTools() && "no GNOME Keyring here") }, async () => {
  const drive = await mkdtemp(join(tmpdir(), "qm-drive-"));
  const keyring = await startKeyring();
  try {
    await withService(browser, async ({ ws, svc, a, page, problems }) => {
      await settledWorkspace(svc, { mobile_link: true });
      await writeFile(join(ws.dir, "product", "mobile_devices.json"),
        JSON.stringify({ version: 1, devices: [{ id: "p00000000000000b1", name: "Pat's phone", paired_at: "2026-01-02T10:00:00+00:00" }] }, null, 2) + "\n");
      await page.goto(svc.url);
      await ready(page);
      await page.goto(svc.origin + "/#/phone/link");

      await page.locator("[data-listening=false]").waitFor();
      await page.getByRole("button", { name: "Start pairing" }).click();
      const code = page.getByRole("img", { name: "Pairing code for the quillmarrow phone app" });
      await code.waitFor();
      assert.ok(Number(await code.getAttribute("data-qr-size")) >= 21);
      const timer = page.getByRole("timer");
      assert.match(await timer.textContent(), /expires in [45]:\d\d/);
      await axe(page, "phone pairing (service)");
      await shot(page, "96-service-phone-pairing");

      // Unpairing asks first, and can be called off.
      const phone = page.locator("[data-device=p00000000000000b1]");
      await phone.locator("[data-unpair]").click();
      await phone.getByRole("alert").getByText("Unpair Pat's phone?").waitFor();
      await phone.getByRole("button", { name: "Keep it paired" }).click();
      assert.equal((await a.get("/api/mobile/devices")).json.devices.length, 1);
      await phone.locator("[data-unpair]").click();
      await phone.locator("[data-confirm-unpair]").click();
      await page.getByText("No phone is paired yet.").waitFor();
      assert.equal((await a.get("/api/mobile/devices")).json.devices.length, 0);

      // The synced folder: chosen, then stopped after the confirmation.
      await page.getByLabel("Folder", { exact: true }).fill(drive);
      await page.getByRole("button", { name: "Use this folder" }).click();
      await page.locator(`[data-folder="${drive}"]`).waitFor();
      await page.locator("[data-stop-folder]").click();
      await page.locator("[data-confirm-stop-folder]").click();
      await page.locator('[data-folder=""]').waitFor();
      assert.equal((await a.get("/api/mobile/folder")).json.folder, null);
      assert.deepEqual(problems.filter((p) => !String(p).includes("422")), []);
    }, { env: keyring.env });
  } finally {
    await rm(drive, { recursive: true, force: true });
    await keyring.stop();
  }
});
