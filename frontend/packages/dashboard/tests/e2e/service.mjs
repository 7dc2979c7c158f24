// Starts the real local service (the development command) on a temporary
// workspace, serving dist/. It prints its port and session token.

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { ROOT, DIST, newPage, tempWorkspace } from "./support.mjs";
import { assertNoViolations, checkExchange } from "./contract.mjs";

export const SERVICE_BIN = process.env.QM_SERVICE_BIN ?? join(ROOT, "..", "..", "..", "build", "dev", "bin", "quillmarrow-service");

export function serviceAvailable() {
  return existsSync(SERVICE_BIN);
}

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
 * per write. Each answer is held to the service's API document, and so is
 * each request the service took (a test may send one the service refuses on
 * purpose); `{ contract: false }` leaves a probe of routes that may not exist unchecked.
 */
export function api(svc, { contract = true } = {}) {
  const call = async (method, path, body, headers = {}) => {
    const h = { Authorization: `Bearer ${svc.token}`, ...headers };
    if (method !== "GET") h["Idempotency-Key"] ??= `e2e-${Math.random().toString(36).slice(2)}-${Date.now()}`;
    let payload;
    if (body instanceof Uint8Array || Buffer.isBuffer(body)) payload = body;
    else if (body !== undefined) { h["Content-Type"] = "application/json"; payload = JSON.stringify(body); }
    const res = await fetch(svc.origin + path, { method, headers: h, body: payload });
    const bytes = Buffer.from(await res.arrayBuffer());
    const text = bytes.toString("utf8");
    if (contract && new URL(svc.origin + path).pathname.startsWith("/api/")) {
      const lower = Object.fromEntries(Object.entries(h).map(([k, v]) => [k.toLowerCase(), v]));
      await checkExchange({ method, url: svc.origin + path, headers: lower, body: payload ?? null, status: res.status,
        responseHeaders: Object.fromEntries(res.headers), responseBody: bytes }, { refusedMayStray: true });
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

/** A route this service does not have answers 404 with the framework's {"detail"} body. */
export function missingRoute(answer) {
  return answer.status === 404 && answer.json && typeof answer.json === "object" && "detail" in answer.json && !("error" in answer.json);
}

/**
 * Whether a fresh service answers every probe with something other than a
 * missing route, so a screen test can skip itself until its routes land on main.
 * Each probe is [method, path, body?, headers?].
 */
export async function routesPresent(probes) {
  if (!serviceAvailable()) return false;
  const ws = await tempWorkspace();
  let svc;
  try {
    svc = await startService({ workspace: ws.dir });
    const a = api(svc, { contract: false });
    for (const [method, path, body, headers] of probes) {
      if (missingRoute(await a.call(method, path, body, headers))) return false;
    }
    return true;
  } catch {
    return false;
  } finally {
    await svc?.close();
    await ws.remove();
  }
}

/** Settings of a finished first run, so screen tests open on the control room. */
export async function settledWorkspace(svc, features = {}) {
  const r = await api(svc).put("/api/settings", { currency: "USD", onboarding: { status: "completed" }, features });
  if (r.status !== 200) throw new Error(`settings refused: ${r.text}`);
}

export function isoIn(days) {
  const d = new Date();
  d.setUTCDate(d.getUTCDate() + days);
  return d.toISOString().slice(0, 10);
}

/**
 * Runs `body` with a fresh service on a temporary workspace and a page of
 * `browser`, and takes all of it down afterwards, also when `body` fails.
 * `env` adds to the service's environment.
 */
export async function withService(browser, body, { env = {} } = {}) {
  const ws = await tempWorkspace();
  const svc = await startService({ workspace: ws.dir, env });
  const p = await newPage(browser);
  try {
    await body({ ws, svc, a: api(svc), ...p });
    await p.settled();
    assertNoViolations("the service's API document");
  } finally {
    await p.context.close();
    await svc.close();
    await ws.remove();
  }
}
