// Starting the real local service (the development command) on a workspace,
// serving dist/, and a plain client of its API. Nothing here loads the test
// runner or the API document check, so the benchmarks time the service as a
// plain client sees it; service.mjs adds the check for the screen tests.

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const DIST = join(ROOT, "dist");

export const SERVICE_BIN = process.env.QM_SERVICE_BIN ?? join(ROOT, "..", "..", "..", "build", "dev", "bin", "quillmarrow-service");

export function serviceAvailable() {
  return existsSync(SERVICE_BIN);
}

/** Starts the service on `workspace`; it prints its port and session token. `env` adds to its environment. */
export async function startService({ workspace, env = {} }) {
  await mkdir(join(workspace, "data"), { recursive: true });
  await mkdir(join(workspace, "product"), { recursive: true });
  const child = spawn(SERVICE_BIN, [], {
    env: {
      PATH: process.env.PATH,
      HOME: workspace,
      TZ: "UTC",
      QUILLMARROW_SUPPORT_DIR: workspace,
      MARROWKIT_DATA_DIR: join(workspace, "data"),
      QUILLMARROW_PRODUCT_DATA_DIR: join(workspace, "product"),
      QUILLMARROW_STATIC_DIR: DIST,
      ASAN_OPTIONS: "detect_leaks=0",
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => { err += d; });
  const info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`service did not start: ${err}`)), 20000);
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`service exited ${code}: ${err}`)); });
    child.stdout.on("data", (d) => {
      out += d;
      const port = /port (\d+)/.exec(out);
      const token = /token (\S+)/.exec(out);
      if (port && token) { clearTimeout(timer); resolve({ port: Number(port[1]), token: token[1] }); }
    });
  });
  const origin = `http://127.0.0.1:${info.port}`;
  return {
    origin,
    pid: child.pid,
    token: info.token,
    url: `${origin}/?session=${encodeURIComponent(info.token)}`,
    close: () => new Promise((r) => { child.removeAllListeners("exit"); child.on("exit", r); child.kill("SIGTERM"); }),
  };
}

/**
 * Calls the API of a started service as the window does: Bearer token, a key
 * per write. `check`, when given, is awaited with each exchange under /api/
 * (method, url, lower-case request headers, body, status, answer headers and bytes).
 */
export function plainApi(svc, { check } = {}) {
  const call = async (method, path, body, headers = {}) => {
    const h = { Authorization: `Bearer ${svc.token}`, ...headers };
    if (method !== "GET") h["Idempotency-Key"] ??= `e2e-${Math.random().toString(36).slice(2)}-${Date.now()}`;
    let payload;
    if (body instanceof Uint8Array || Buffer.isBuffer(body)) payload = body;
    else if (body !== undefined) { h["Content-Type"] = "application/json"; payload = JSON.stringify(body); }
    const res = await fetch(svc.origin + path, { method, headers: h, body: payload });
    const bytes = Buffer.from(await res.arrayBuffer());
    const text = bytes.toString("utf8");
    if (check && new URL(svc.origin + path).pathname.startsWith("/api/")) {
      const lower = Object.fromEntries(Object.entries(h).map(([k, v]) => [k.toLowerCase(), v]));
      await check({ method, url: svc.origin + path, headers: lower, body: payload ?? null, status: res.status,
        responseHeaders: Object.fromEntries(res.headers), responseBody: bytes });
    }
    let json = null;
    try { json = text ? JSON.parse(text) : null; } catch { /* a download */ }
    return { status: res.status, json, text, headers: res.headers };
  };
  return {
    call,
    get: (p) => call("GET", p),
    post: (p, b, h) => call("POST", p, b, h),
    put: (p, b, h) => call("PUT", p, b, h),
    del: (p, h) => call("DELETE", p, undefined, h),
  };
}

/** Settings of a finished first run through `client`, so a page opens on the control room. */
export async function settle(client, features = {}) {
  const r = await client.put("/api/settings", { currency: "USD", onboarding: { status: "completed" }, features });
  if (r.status !== 200) throw new Error(`settings refused: ${r.text}`);
}
