// From a click on "Record shares" to the painted window, in Chromium, on a
// workspace of long histories, through the real local service. A benchmark,
// not a test: it prints what it measured against the 300 ms target and exits
// 0 either way. bench/frontend_record_paint.sh lays the workspace, builds what
// is missing and runs this.
//
//   node bench/frontend_record_paint.mjs --workspace=DIR [--rounds=5] [--trace=FILE]
//
// DIR holds data/ and product/ with the records (lay_wheel_workspace writes
// them). QM_SERVICE_BIN names the service to start (the release build's by
// the wrapper). Each round opens one position (BX000, BX001, ...), fills
// "Buy shares" and clicks "Record shares"; the clock runs in the page, from
// the click's event to the second animation frame after the position's share
// count shows the new figure: the write, the answer's transfer, its text and
// JSON parse in the page, Preact's render and the paint. One round on the
// last position warms the page first and is not counted.
// The window holds the snapshot it was last sent, so a write's answer leaves
// out the rows it holds unchanged (X-Snapshot-Held, api.ts). For comparison,
// printed beside it: the page fetching one whole answer, as a window that
// holds nothing is sent it, from a bare server on loopback (kept in memory,
// sent as it is) and reading and parsing it, as the client's readJson does.
// With --trace, the first counted round is written as a Chromium trace
// (open it in the performance panel of chrome://inspect or Perfetto).

import { createServer } from "node:http";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const HERE = dirname(fileURLToPath(import.meta.url));
const E2E = join(HERE, "..", "frontend", "packages", "dashboard", "tests", "e2e");
const TARGET_MS = 300;

function option(name, fallback) {
  const hit = process.argv.find((a) => a.startsWith(`--${name}=`));
  return hit ? hit.slice(name.length + 3) : fallback;
}

const workspace = option("workspace", null);
const rounds = Math.max(1, Number(option("rounds", "5")) || 5);
const tickers = Math.max(1, Number(option("tickers", "20")) || 20);
const tracePath = option("trace", null);
if (!workspace) {
  console.error("usage: node bench/frontend_record_paint.mjs --workspace=DIR [--rounds=N] [--tickers=N] [--trace=FILE]");
  process.exit(2);
}

process.env.QM_SERVICE_BIN ??= join(HERE, "..", "build", "release", "bin", "quillmarrow-service");
// The screen tests' own helpers: the same Chromium, flags, page size and
// service start, without their API document check (and the test runner it
// brings), which would read and check every answer while the page is timed.
const { launch, openPage, ready } = await import(join(E2E, "browser.mjs"));
const { plainApi, startService, settle } = await import(join(E2E, "service_start.mjs"));

const ticker = (i) => `BX${String(i).padStart(3, "0")}`;

// Timestamps the page keeps for the breakdown: how long the answer's text
// took to read and each large JSON.parse. Both wrap the browser's own.
function instrument() {
  const parses = (window.__benchParses = []);
  const texts = (window.__benchTexts = []);
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    const start = performance.now();
    const value = parse.call(JSON, text, reviver);
    if (typeof text === "string" && text.length > 100000) parses.push({ start, end: performance.now(), chars: text.length });
    return value;
  };
  const read = Response.prototype.text;
  Response.prototype.text = async function () {
    const start = performance.now();
    const value = await read.call(this);
    texts.push({ url: this.url, start, end: performance.now(), chars: value.length });
    return value;
  };
}

// In the page: the clock starts at the click on the form's submit button and
// stops at the second animation frame after the share count reads `want`.
function arm({ want }) {
  const done = (window.__benchRound = { clickAt: 0, shownAt: 0, paintedAt: 0 });
  window.__benchParses.length = 0;
  window.__benchTexts.length = 0;
  performance.clearResourceTimings();
  const button = document.querySelector('form[aria-label="Record shares"] button[type=submit]');
  button.addEventListener("click", () => { done.clickAt = performance.now(); }, { capture: true, once: true });
  const head = () => document.querySelector(".position .page-head p.muted")?.textContent ?? "";
  const observer = new MutationObserver(() => {
    if (!done.clickAt || !head().startsWith(`${want} shares`)) return;
    observer.disconnect();
    done.shownAt = performance.now();
    requestAnimationFrame(() => requestAnimationFrame(() => { done.paintedAt = performance.now(); }));
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true });
}

function collect() {
  const r = window.__benchRound;
  const writes = performance.getEntriesByType("resource").filter((e) => e.name.includes("/api/portfolio/shares"));
  const w = writes[writes.length - 1];
  const text = window.__benchTexts.find((t) => t.url.includes("/api/portfolio/shares"));
  const parse = window.__benchParses[window.__benchParses.length - 1];
  return {
    total: r.paintedAt - r.clickAt,
    toRequest: w ? w.requestStart - r.clickAt : NaN,
    server: w ? w.responseStart - w.requestStart : NaN,
    transfer: w ? w.responseEnd - w.responseStart : NaN,
    text: text ? text.end - (w ? w.responseEnd : text.start) : NaN,
    parse: parse ? parse.end - parse.start : NaN,
    render: parse ? r.shownAt - parse.end : NaN,
    paint: r.paintedAt - r.shownAt,
    sent: w ? w.transferSize : 0,
    others: performance.getEntriesByType("resource").filter((e) => e.name.includes("/api/") && e !== w).map((e) => new URL(e.name).pathname),
    chars: parse ? parse.chars : 0,
  };
}

async function recordShares(page, name, shares) {
  await page.evaluate((hash) => { window.location.hash = hash; }, `#/positions/${name}`);
  await page.getByRole("heading", { level: 1, name: new RegExp(`^${name}`) }).waitFor();
  const head = page.locator(".position .page-head p.muted");
  const before = Number(/^(\d+) shares/.exec(await head.innerText())?.[1] ?? NaN);
  await page.locator(".op-bar").getByRole("button", { name: "Buy shares" }).click();
  const form = page.locator('form[aria-label="Record shares"]');
  await form.locator("[name=shares]").fill(String(shares));
  await form.locator("[name=basis]").fill("47.25");
  await page.evaluate(arm, { want: before + shares });
  await form.getByRole("button", { name: "Record shares" }).click();
  await page.waitForFunction(() => window.__benchRound.paintedAt > 0, null, { timeout: 120000 });
  return page.evaluate(collect);
}

// The page reading and parsing `body` served by a bare server: fetch to the
// answer's headers, its text, its JSON.parse (ms), `rounds` times.
async function floor(page, body, rounds = 3) {
  const server = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*" });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}/answer`;
  try {
    const runs = [];
    for (let i = 0; i < rounds; i++) {
      runs.push(await page.evaluate(async (from) => {
        const start = performance.now();
        const res = await fetch(from);
        const headers = performance.now();
        const text = await res.text();
        const read = performance.now();
        JSON.parse(text);
        return { headers: headers - start, text: read - headers, parse: performance.now() - read, total: performance.now() - start };
      }, url));
    }
    return runs;
  } finally {
    server.close();
  }
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  const n = v.length;
  return n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const ms = (x) => (Number.isFinite(x) ? x.toFixed(0).padStart(6) : "     –");

const svc = await startService({ workspace });
const browser = await launch();
try {
  await settle(plainApi(svc));
  const { page, problems } = await openPage(browser);
  await page.addInitScript(instrument);
  await page.goto(svc.url);
  await ready(page);
  const opened = await page.evaluate(() => window.__qmTiming);
  console.log(`window opened on ${opened.positions} positions: snapshot answered and parsed in ${opened.snapshotFetchMs.toFixed(0)} ms, painted ${opened.renderMs.toFixed(0)} ms later`);

  const warm = await recordShares(page, ticker(tickers - 1), 100);
  console.log(`warm-up round on ${ticker(tickers - 1)} (not counted): ${warm.total.toFixed(0)} ms`);
  console.log("\nround  ticker   total  click→sent  service  transfer  text  JSON.parse  render  paint   answer (sent / chars)");
  const results = [];
  for (let i = 0; i < rounds; i++) {
    const name = ticker(i % tickers);
    if (tracePath && i === 0) await browser.startTracing(page, { path: tracePath, screenshots: false });
    const r = await recordShares(page, name, 100);
    if (tracePath && i === 0) await browser.stopTracing();
    results.push(r);
    if (r.others.length) console.log(`       other requests in the round: ${r.others.join(", ")}`);
    console.log(`${String(i + 1).padStart(5)}  ${name}  ${ms(r.total)}  ${ms(r.toRequest)}      ${ms(r.server)}   ${ms(r.transfer)}  ${ms(r.text)}      ${ms(r.parse)}  ${ms(r.render)} ${ms(r.paint)}   ${(r.sent / 1e6).toFixed(1)} MB / ${(r.chars / 1e6).toFixed(1)} M`);
  }
  const totals = results.map((r) => r.total);
  const mid = median(totals);
  const parts = ["toRequest", "server", "transfer", "text", "parse", "render", "paint"].map((k) => `${k} ${median(results.map((r) => r[k])).toFixed(0)}`);
  console.log(`\nmedians of the parts (ms): ${parts.join(", ")}`);
  console.log(`click on "Record shares" to the painted window, ${rounds} rounds on ${tickers} tickers: median ${mid.toFixed(0)} ms, max ${Math.max(...totals).toFixed(0)} ms`);
  console.log(`median / ${TARGET_MS} ms target: ${(mid / TARGET_MS).toFixed(2)} (${mid <= TARGET_MS ? "met" : "MISSED"})`);

  const answer = await plainApi(svc).post("/api/portfolio/shares", { ticker: ticker(tickers - 1), shares: 1, basis: 10 });
  const bare = await floor(page, Buffer.from(answer.text));
  const part = (k) => median(bare.map((r) => r[k])).toFixed(0);
  console.log(`for comparison, a whole answer (${(answer.text.length / 1e6).toFixed(1)} MB, as a window holding no snapshot is sent it) read and parsed by the page from a bare loopback server: median ${part("total")} ms (headers ${part("headers")}, text ${part("text")}, JSON.parse ${part("parse")}) = ${(Number(part("total")) / TARGET_MS).toFixed(2)} of the target`);
  if (tracePath) console.log(`trace of round 1 in ${tracePath}`);
  if (problems.length) console.log(`the page reported: ${problems.join("; ")}`);
} finally {
  await browser.close();
  await svc.close();
}
