// The browser the screen tests and the benchmarks drive: Debian's Chromium
// with the same flags, page size and colours. Nothing here loads the test
// runner or the API document check; support.mjs's newPage adds the check.

import { chromium } from "playwright-core";

const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"];

export async function launch() {
  return chromium.launch({ executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium", headless: true, args: FLAGS });
}

/**
 * A fresh page at the window's size; the background matches the window.
 * `seen` collects the requests it sends, `problems` its errors.
 */
export async function openPage(browser, opts = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 940 }, colorScheme: opts.colorScheme ?? "dark", timezoneId: "UTC" });
  const page = await context.newPage();
  const seen = [];
  page.on("request", (r) => seen.push({ method: r.method(), url: r.url(), headers: r.headers() }));
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  // Refused requests are logged by the browser itself; the tests check those answers directly.
  page.on("console", (m) => { if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text()); });
  return { page, context, seen, problems };
}

export async function ready(page) {
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
}
