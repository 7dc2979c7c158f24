// Shared pieces of the screen tests: the browser, the workspace, axe-core,
// screenshots and byte-for-byte fingerprints of a folder.

import { chromium } from "playwright-core";
import { createHash } from "node:crypto";
import { mkdtemp, readdir, readFile, mkdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, dirname, relative } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { watchPage } from "./contract.mjs";

export const HERE = dirname(fileURLToPath(import.meta.url));
export const ROOT = join(HERE, "..", "..");
export const DIST = join(ROOT, "dist");
export const ARTIFACTS = process.env.QM_E2E_ARTIFACTS ?? join(ROOT, "test-artifacts");

const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"];

export async function launch() {
  return chromium.launch({ executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium", headless: true, args: FLAGS });
}

/**
 * A fresh page at the window's size; the background matches the window.
 * `settled()` waits for the checks of its requests against the API document.
 */
export async function newPage(browser, opts = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 940 }, colorScheme: opts.colorScheme ?? "dark", timezoneId: "UTC" });
  const page = await context.newPage();
  const seen = [];
  page.on("request", (r) => seen.push({ method: r.method(), url: r.url(), headers: r.headers() }));
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  // Refused requests are logged by the browser itself; the tests check those answers directly.
  page.on("console", (m) => { if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text()); });
  // Every /api/ request and answer is held to the service's API document (contract.mjs).
  const { settled } = watchPage(page);
  return { page, context, seen, problems, settled };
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

export async function ready(page) {
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
}

/** Set-up from the welcome: the goal ("Track one position" or "Bring in existing records"), then the currency when given. */
export async function finishSetUp(page, goal, currency) {
  await page.getByRole("button", { name: /Set up my workspace/ }).click();
  await page.getByText(goal, { exact: true }).click();
  await page.getByRole("button", { name: "Continue" }).click();
  if (currency) await page.getByLabel("Display currency").selectOption(currency);
  await page.getByRole("button", { name: "Finish set-up" }).click();
}
