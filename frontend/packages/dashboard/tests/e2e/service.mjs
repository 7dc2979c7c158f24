// The screen tests' service: started as service_start.mjs starts it, with
// each answer of its API held to the service's API document.

import { tempWorkspace, newPage } from "./support.mjs";
import { assertNoViolations, checkExchange } from "./contract.mjs";
import { plainApi, settle, serviceAvailable, startService } from "./service_start.mjs";

export { SERVICE_BIN, serviceAvailable, startService } from "./service_start.mjs";

/**
 * Calls the API of a started service as the window does: Bearer token, a key
 * per write. Each answer is held to the service's API document, and so is
 * each request the service took (a test may send one the service refuses on
 * purpose); `{ contract: false }` leaves a probe of routes that may not exist unchecked.
 */
export function api(svc, { contract = true } = {}) {
  return plainApi(svc, { check: contract ? (exchange) => checkExchange(exchange, { refusedMayStray: true }) : undefined });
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
  await settle(api(svc), features);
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
