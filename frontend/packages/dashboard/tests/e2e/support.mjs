// Shared pieces of the screen tests: the browser, the workspace, axe-core,
// screenshots and byte-for-byte fingerprints of a folder.

import { createHash } from "node:crypto";
import { mkdtemp, readdir, readFile, mkdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, dirname, relative } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { watchPage } from "./contract.mjs";
import { openPage } from "./browser.mjs";

export const HERE = dirname(fileURLToPath(import.meta.url));
export const ROOT = join(HERE, "..", "..");
export const DIST = join(ROOT, "dist");
export const ARTIFACTS = process.env.QM_E2E_ARTIFACTS ?? join(ROOT, "test-artifacts");

export { launch, ready } from "./browser.mjs";

/**
 * A fresh page at the window's size (browser.mjs's openPage).
 * `settled()` waits for the checks of its requests against the API document.
 */
export async function newPage(browser, opts = {}) {
  const opened = await openPage(browser, opts);
  // Every /api/ request and answer is held to the service's API document (contract.mjs).
  const { settled } = watchPage(opened.page);
  return { ...opened, settled };
}

export async function tempWorkspace() {
  const dir = await mkdtemp(join(tmpdir(), "qm-e2e-"));
  return { dir, remove: () => rm(dir, { recursive: true, force: true }) };
}

/** Path → SHA-256 of every file under `dir`. */
export async function fingerprint(dir) {
  const out = {};
  async function walk(d) {
    for (const e of await readdir(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) await walk(p);
      else out[relative(dir, p)] = createHash("sha256").update(await readFile(p)).digest("hex");
    }
  }
  await walk(dir);
  return out;
}

export async function shot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true });
}

/** Runs axe-core on the page and fails on any serious or critical violation. */
export async function axe(page, name) {
  await page.addScriptTag({ path: join(ROOT, "node_modules", "axe-core", "axe.min.js") });
  const result = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(" ")) }));
  });
  const bad = result.filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepEqual(bad, [], `${name}: accessibility violations ${JSON.stringify(bad, null, 2)}`);
}

export function apiRequests(seen) {
  return seen.filter((r) => new URL(r.url).pathname.startsWith("/api/"));
}

export function writes(seen) {
  return seen.filter((r) => r.method !== "GET" && r.method !== "HEAD" && r.method !== "OPTIONS");
}

/** Set-up from the welcome: the goal ("Track one position" or "Bring in existing records"), then the currency when given. */
export async function finishSetUp(page, goal, currency) {
  await page.getByRole("button", { name: /Set up my workspace/ }).click();
  await page.getByText(goal, { exact: true }).click();
  await page.getByRole("button", { name: "Continue" }).click();
  if (currency) await page.getByLabel("Display currency").selectOption(currency);
  await page.getByRole("button", { name: "Finish set-up" }).click();
}
