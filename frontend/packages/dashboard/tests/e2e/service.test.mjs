// The built front end served by the real local service on a temporary
// workspace. Skipped until the service's development command is built.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { serviceAvailable, startService } from "./service.mjs";
import { apiRequests, launch, newPage, tempWorkspace } from "./support.mjs";

const skip = serviceAvailable() ? false : "the local service's development command is not built";
let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

test("the real service serves the window, and the window's calls pass its Host and token checks", { skip }, async () => {
  const ws = await tempWorkspace();
  const svc = await startService({ workspace: ws.dir });
  const { page, context, seen } = await newPage(browser);
  const answers = [];
  page.on("response", (r) => { if (new URL(r.url()).pathname.startsWith("/api/")) answers.push({ path: new URL(r.url()).pathname, status: r.status(), encoding: r.headers()["content-encoding"] ?? "" }); });
  const assets = [];
  page.on("response", (r) => { if (/\.(js|css)$/.test(new URL(r.url()).pathname)) assets.push({ path: new URL(r.url()).pathname, status: r.status() }); });
  try {
    await page.goto(svc.url);
    await page.waitForFunction(() => document.documentElement.dataset.ready === "true" || !!document.querySelector(".boot-card"));
    assert.equal(new URL(page.url()).searchParams.has("session"), false);
    assert.ok(assets.length >= 2 && assets.every((a) => a.status === 200), JSON.stringify(assets));
    const api = apiRequests(seen);
    assert.ok(api.length >= 2);
    for (const r of api) assert.equal(r.headers["authorization"], `Bearer ${svc.token}`);
    for (const a of answers) assert.ok(a.status !== 400 && a.status !== 401, `${a.path} answered ${a.status}`);
    console.log(`real service answers: ${answers.map((a) => `${a.path} ${a.status}`).join(", ")}`);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});
