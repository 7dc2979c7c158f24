// Backup, restore and recovery against the real local service and real
// files: a backup exported through the window and restored with its summary
// shown; a damaged record file shown on the recovery screen and dismissed.
// Each test skips itself until the service answers its routes.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile, truncate, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { api, routesPresent, settledWorkspace, startService, withService } from "./service.mjs";
import { axe, launch, newPage, ready, shot, tempWorkspace } from "./support.mjs";

const backupSkip = (await routesPresent([["GET", "/api/backups/export"], ["POST", "/api/backups/restore", {}]])) ? false : "the local service does not answer the backup routes yet";
const recoverySkip = (await routesPresent([["DELETE", "/api/recovery/probe", undefined, { "X-Confirm-Record": "other" }]])) ? false : "the local service does not answer the recovery dismissal yet";

let browser;
before(async () => { if (!backupSkip || !recoverySkip) browser = await launch(); });
after(async () => { await browser?.close(); });

test("a record too large to read is left out of an exported backup, and the screen names it", { skip: backupSkip }, async () => {
  await withService(browser, async ({ ws, svc, a, page, problems }) => {
    await settledWorkspace(svc);
    assert.equal((await a.post("/api/portfolio/shares", { ticker: "ACME", shares: 100, basis: 40 })).status, 200);
    // A sparse file of 2 GiB: larger than the program reads as one record.
    const huge = join(ws.dir, "data", "wheel_HUGE.json");
    await writeFile(huge, "{");
    await truncate(huge, 2 * 1024 ** 3);
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/backup");
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export a backup" }).click()]);
    assert.match(download.suggestedFilename(), /^quillmarrow-backup-\d{8}T\d{6}Z\.zip$/);
    const note = page.locator("[data-left-out]");
    await note.waitFor();
    assert.match(await note.textContent(), /wheel_HUGE\.json is too large to open/);
    await axe(page, "backup with a record left out (service)");
    assert.deepEqual(problems, []);
  });
});

test("a backup exported and restored, with the before/after summary shown", { skip: backupSkip }, async () => {
  const ws = await tempWorkspace();
  const svc = await startService({ workspace: ws.dir });
  const { page, context, problems } = await newPage(browser);
  const a = api(svc);
  try {
    await settledWorkspace(svc);
    assert.equal((await a.post("/api/portfolio/shares", { ticker: "ACME", shares: 100, basis: 40 })).status, 200);

    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/backup");
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export a backup" }).click()]);
    assert.match(download.suggestedFilename(), /^quillmarrow-backup-\d{8}T\d{6}Z\.zip$/);
    const saved = join(ws.dir, download.suggestedFilename());
    await download.saveAs(saved);
    assert.equal((await readFile(saved)).subarray(0, 2).toString("latin1"), "PK");

    // A second position after the backup; restoring takes it away again.
    assert.equal((await a.post("/api/portfolio/shares", { ticker: "BETA", shares: 50, basis: 20 })).status, 200);
    await page.locator("#backup-file").setInputFiles(saved);
    await page.getByRole("button", { name: "Restore", exact: true }).click();
    await page.getByRole("button", { name: "Yes, restore this backup" }).click();
    const row = page.locator("[data-restore-summary] [data-count=wheel_positions]");
    await row.waitFor();
    assert.deepEqual(await row.locator("td").allInnerTexts(), ["2", "1", "-1"]);
    const room = (await a.get("/api/control-room")).json;
    assert.deepEqual(room.wheel_positions.map((p) => p.ticker), ["ACME"]);
    await axe(page, "backup restored (service)");
    await shot(page, "86-service-restore-summary");

    // A file that is not a backup is refused beside the file input before any question; nothing changes.
    const junk = join(ws.dir, "not-a-backup.zip");
    await writeFile(junk, "hello");
    await page.locator("#backup-file").setInputFiles(junk);
    await page.getByRole("button", { name: "Restore", exact: true }).click();
    await page.locator("[data-field=backup]").getByText("This file is not a quillmarrow backup: it is not a zip archive.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Yes, restore this backup" }).count(), 0);
    assert.equal(await page.getByText("Press the button again").count(), 0);
    // A zip that is not one of its backups (no manifest) is refused the same way.
    const other = join(ws.dir, "photos.zip");
    await writeFile(other, Buffer.concat([Buffer.from("PK\u0003\u0004"), Buffer.alloc(40), Buffer.from("holiday.jpg")]));
    await page.locator("#backup-file").setInputFiles(other);
    await page.getByRole("button", { name: "Restore", exact: true }).click();
    await page.locator("[data-field=backup]").getByText("Backup manifest is missing or invalid.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Yes, restore this backup" }).count(), 0);
    assert.deepEqual((await a.get("/api/control-room")).json.wheel_positions.map((p) => p.ticker), ["ACME"]);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});

test("a damaged record file shown on the recovery screen and dismissed", { skip: recoverySkip }, async () => {
  const ws = await tempWorkspace();
  const svc = await startService({ workspace: ws.dir });
  const { page, context, problems } = await newPage(browser);
  const a = api(svc);
  try {
    await settledWorkspace(svc);
    assert.equal((await a.post("/api/portfolio/shares", { ticker: "ACME", shares: 100, basis: 40 })).status, 200);
    await writeFile(join(ws.dir, "data", "wheel_ZED.json"), "{ this is not json");
    const issues = (await a.get("/api/control-room")).json.recovery.issues;
    assert.equal(issues.length, 1);

    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/backup");
    const issue = page.locator("section[aria-labelledby=recovery-list-h] .recovery-issue");
    await issue.first().waitFor();
    assert.equal(await issue.count(), 1);
    await axe(page, "recovery (service)");
    await shot(page, "87-service-recovery");
    await issue.getByRole("button", { name: "Dismiss…" }).click();
    await issue.getByRole("button", { name: "Dismiss notice" }).click();
    await page.getByText("Nothing is waiting for recovery.").waitFor();
    assert.deepEqual((await a.get("/api/control-room")).json.recovery.issues, []);
    // The damaged file itself was moved aside, not deleted.
    assert.ok((await readdir(join(ws.dir, "data", "quarantine"))).length >= 1);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});
