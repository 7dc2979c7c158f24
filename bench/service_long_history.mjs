// A long history through the release service, as a plain HTTP client sees
// it: on a workspace laid by lay_wheel_workspace (bench/service_long_history.sh
// lays it), the first control room after start, then ten share writes one
// after another (each answer read to its end), then the service's resident
// memory, against the records' bytes.
//
//   node bench/service_long_history.mjs --workspace=DIR --tickers=20 --events=200 --records-bytes=N [--window]
//
// Prints one line of figures (megabytes of a million bytes) and the memory
// target (3 × the records' bytes + 100 MB); exits 0 whether or not it is met.

import { readFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const HERE = dirname(fileURLToPath(import.meta.url));
const E2E = join(HERE, "..", "frontend", "packages", "dashboard", "tests", "e2e");

function option(name, fallback) {
  const hit = process.argv.find((a) => a.startsWith(`--${name}=`));
  return hit ? hit.slice(name.length + 3) : fallback;
}

const workspace = option("workspace", null);
const tickers = Math.max(1, Number(option("tickers", "20")) || 20);
const events = Number(option("events", "0")) || 0;
const recordsBytes = Number(option("records-bytes", "0")) || 0;
const writes = Math.max(1, Number(option("writes", "10")) || 10);
// --window: ask as the window does, for rows with their figures in place of
// their events, naming the snapshot last sent so that unchanged rows are left out.
const asWindow = process.argv.includes("--window");
let held = null;
if (!workspace) {
  console.error("usage: node bench/service_long_history.mjs --workspace=DIR [--tickers=N] [--events=N] [--records-bytes=N] [--writes=N]");
  process.exit(2);
}

process.env.QM_SERVICE_BIN ??= join(HERE, "..", "build", "release", "bin", "quillmarrow-service");
// Only the service's start: the screen tests' service.mjs brings the API
// document check, whose hook makes this process a test runner, and that alone
// slows every request this client times.
const { startService } = await import(join(E2E, "service_start.mjs"));

const ticker = (i) => `BX${String(i).padStart(3, "0")}`;
// Megabytes of a million bytes, as the memory target is stated.
const MB = 1000 * 1000;

// Resident and peak resident memory of a process, in bytes.
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(status)?.[1] ?? NaN) * 1024;
  return { rss: field("VmRSS"), peak: field("VmHWM") };
}

async function timed(svc, method, path, body) {
  const headers = { Authorization: `Bearer ${svc.token}` };
  if (asWindow) {
    headers["X-Snapshot-Shape"] = "figures";
    if (held) headers["X-Snapshot-Held"] = held;
  }
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    headers["Idempotency-Key"] = `bench-${Math.random().toString(36).slice(2)}-${Date.now()}`;
  }
  const start = performance.now();
  const res = await fetch(svc.origin + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  const ms = performance.now() - start;
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text.slice(0, 200)}`);
  held = res.headers.get("X-Snapshot-Tag") ?? held;
  return { ms, bytes: Buffer.byteLength(text) };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// The memory budget, when the environment sets one, reaches the service too.
const budgetEnv = process.env.QUILLMARROW_MEMORY_BUDGET ? { QUILLMARROW_MEMORY_BUDGET: process.env.QUILLMARROW_MEMORY_BUDGET } : {};
const svc = await startService({ workspace, env: budgetEnv });
try {
  // The window has loaded its page before it asks for the control room; an
  // untimed request that reads no record does the same for this client, so
  // the first timed request does not carry Node loading its fetch and
  // opening the connection (some 20–40 ms).
  await (await fetch(svc.origin + "/api/health")).arrayBuffer();
  const first = await timed(svc, "GET", "/api/control-room");
  const times = [];
  for (let i = 0; i < writes; i++) {
    const name = ticker(i % tickers);
    const w = await timed(svc, "POST", "/api/portfolio/shares", { ticker: name, shares: 100, basis: 47.25 });
    times.push(w.ms);
  }
  const { rss, peak } = memory(svc.pid);
  const budget = 3 * recordsBytes + 100 * MB;
  const label = (events ? `${tickers} × ${events}` : `${tickers} tickers`) + (asWindow ? " (as the window asks)" : "");
  console.log(
    `${label}: records ${(recordsBytes / MB).toFixed(1)} MB; first control room ${(first.ms / 1000).toFixed(3)} s ` +
      `(${(first.bytes / MB).toFixed(1)} MB); one write median ${median(times).toFixed(0)} ms ` +
      `(${Math.min(...times).toFixed(0)}–${Math.max(...times).toFixed(0)}); service memory after ${writes} writes ` +
      `${(rss / MB).toFixed(0)} MB (peak ${(peak / MB).toFixed(0)} MB), target ${(budget / MB).toFixed(0)} MB: ` +
      (rss <= budget ? "within" : "over"),
  );
} finally {
  await svc.close();
}
