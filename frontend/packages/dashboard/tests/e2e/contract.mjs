// The service's API document as a contract the screen tests are held to.
//
// Every request a page sends under /api/ and every answer it receives is
// checked against the document the service serves at /openapi.json (the
// committed src/api/openapi.json, which a service test keeps equal to it,
// where the origin serves none): the operation must exist, path parameters,
// declared query parameters and header parameters must match their schemas
// (required ones present), the session token must be sent where the
// document asks for it, the body must match the request body's schema for
// its media type (and none may be sent where none is described), and the
// answer's status must be described with its body matching that answer's
// schema. Violations are collected; `assertNoViolations` fails the test that
// made them, and a hook fails the whole file for any left unreported.

import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after } from "node:test";
import assert from "node:assert/strict";

// The validator comes with package.json: a checkout whose node_modules is
// older than it says what to run rather than only that a package is missing.
const { default: Ajv2020 } = await import("ajv/dist/2020.js").catch(missing);
const { default: addFormats } = await import("ajv-formats").catch(missing);
function missing(error) {
  throw new Error(`the API document check needs ajv and ajv-formats: run npm ci in frontend/packages/dashboard (${error.message})`);
}

const COMMITTED = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "src", "api", "openapi.json");
const DOCUMENT_ID = "https://quillmarrow.invalid/openapi.json";

/** Every violation found in this test file, each a sentence naming the request. */
export const violations = [];
let reported = 0;
// Checks still running, of every page.
const pending = new Set();

// Waits for the checks in `works` to end, at most `ms` in all: a check whose
// answer never arrives is left behind rather than holding the file open.
async function drain(works, ms = 10_000) {
  const deadline = Date.now() + ms;
  while (works.size && Date.now() < deadline) {
    await Promise.race([Promise.allSettled([...works]), new Promise((r) => setTimeout(r, deadline - Date.now()).unref())]);
  }
}

// Fails the file without throwing, so that its own hooks (closing browsers and
// services) still run after this one.
after(async () => {
  await drain(pending);
  const unreported = violations.slice(reported);
  if (unreported.length) {
    console.error(`requests or answers outside the API document:\n${unreported.join("\n")}`);
    process.exitCode = 1;
  }
});

/** Fails (and marks as reported) the violations found since the last call. */
export function assertNoViolations(what = "the API document") {
  const fresh = violations.slice(reported);
  reported = violations.length;
  assert.deepEqual(fresh, [], `requests or answers outside ${what}`);
}

function segments(path) {
  return path.split("/").filter((s) => s !== "");
}

function isParameter(segment) {
  return segment.startsWith("{") && segment.endsWith("}");
}

/** "#/components/…" of the document's own schemas, resolved against the document added to Ajv. */
function anchored(schema) {
  if (Array.isArray(schema)) return schema.map(anchored);
  if (!schema || typeof schema !== "object") return schema;
  const out = {};
  for (const [key, value] of Object.entries(schema)) {
    out[key] = key === "$ref" && typeof value === "string" && value.startsWith("#/") ? DOCUMENT_ID + value : anchored(value);
  }
  return out;
}

/** A query or header text read as its schema's type would have it. */
function typedText(text, schema) {
  const types = [];
  const collect = (s) => {
    if (!s || typeof s !== "object") return;
    if (typeof s.type === "string") types.push(s.type);
    if (Array.isArray(s.type)) types.push(...s.type);
    for (const part of s.anyOf ?? []) collect(part);
  };
  collect(schema);
  if ((types.includes("integer") || types.includes("number")) && /^-?\d+(\.\d+)?$/.test(text)) return Number(text);
  if (types.includes("boolean") && (text === "true" || text === "false")) return text === "true";
  return text;
}

function mediaType(value) {
  return String(value ?? "").split(";")[0].trim().toLowerCase();
}

export class Contract {
  constructor(document) {
    this.document = document;
    this.ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: true });
    addFormats(this.ajv);
    for (const format of ["decimal", "binary"]) this.ajv.addFormat(format, true);
    this.ajv.addSchema({ $id: DOCUMENT_ID, components: document.components });
    this.validators = new Map();
    this.operations = [];
    for (const [pattern, item] of Object.entries(document.paths)) {
      for (const [method, operation] of Object.entries(item)) {
        this.operations.push({ method: method.toUpperCase(), pattern, parts: segments(pattern), operation });
      }
    }
  }

  validator(key, schema) {
    let check = this.validators.get(key);
    if (!check) {
      check = this.ajv.compile(anchored(schema));
      this.validators.set(key, check);
    }
    return check;
  }

  problems(key, schema, value) {
    const check = this.validator(key, schema);
    if (check(value)) return [];
    return (check.errors ?? []).slice(0, 5).map((e) => `${e.instancePath || "(the whole value)"} ${e.message}${e.params ? " " + JSON.stringify(e.params) : ""}`);
  }

  /** The operation a request reaches: literal segments before parameters, as the service routes them. */
  find(method, pathname) {
    const parts = segments(pathname);
    let best = null;
    for (const entry of this.operations) {
      if (entry.method !== method || entry.parts.length !== parts.length) continue;
      const params = {};
      let literal = 0;
      let matches = true;
      entry.parts.forEach((part, i) => {
        if (isParameter(part)) params[part.slice(1, -1)] = decodeURIComponent(parts[i]);
        else if (part === parts[i]) literal += 1;
        else matches = false;
      });
      if (matches && (!best || literal > best.literal)) best = { ...entry, params, literal };
    }
    return best;
  }

  parametersOf(entry) {
    return entry.operation.parameters ?? [];
  }

  /**
   * What is wrong with a request (`headers` with lower-case names, `body` a
   * Buffer or text or null): each a sentence, and whether it is about the
   * values sent (`value`) rather than the request's form.
   */
  checkRequest({ method, url, headers, body }) {
    const u = new URL(url);
    const entry = this.find(method, u.pathname);
    if (!entry) return [{ text: `no operation of the document takes ${method} ${u.pathname}`, value: false }];
    const id = entry.operation.operationId;
    const out = [];
    const form = (text) => out.push({ text, value: false });
    const valued = (text) => out.push({ text, value: true });
    for (const parameter of this.parametersOf(entry)) {
      const key = `${id}:${parameter.in}:${parameter.name}`;
      let value;
      if (parameter.in === "path") value = entry.params[parameter.name];
      else if (parameter.in === "query") value = u.searchParams.has(parameter.name) ? u.searchParams.get(parameter.name) : undefined;
      else if (parameter.in === "header") value = headers[parameter.name.toLowerCase()];
      else continue;
      if (value === undefined) {
        if (parameter.required) form(`the ${parameter.in} parameter ${parameter.name} is required`);
        continue;
      }
      for (const p of this.problems(key, parameter.schema ?? {}, typedText(value, parameter.schema))) {
        valued(`the ${parameter.in} parameter ${parameter.name} (${JSON.stringify(value)}): ${p}`);
      }
    }
    const security = entry.operation.security ?? this.document.security ?? [];
    if (security.length > 0 && !/^Bearer \S+$/.test(headers.authorization ?? "")) form("the session token is required");
    const sent = body === null || body === undefined ? Buffer.alloc(0) : Buffer.isBuffer(body) ? body : Buffer.from(String(body));
    const described = entry.operation.requestBody;
    if (!described) {
      if (sent.length > 0) form("the document describes no request body, yet one was sent");
    } else if (sent.length === 0) {
      if (described.required) form("the request body is required");
    } else {
      const media = mediaType(headers["content-type"]);
      const content = described.content ?? {};
      if (!(media in content)) {
        form(`the request body's media type ${media || "(none)"} is not one of ${Object.keys(content).join(", ")}`);
      } else if (media === "application/json") {
        let value;
        try {
          value = JSON.parse(sent.toString("utf8"));
        } catch {
          form("the request body is not JSON");
        }
        if (value !== undefined) {
          for (const p of this.problems(`${id}:request`, content[media].schema ?? {}, value)) valued(`body ${p}`);
        }
      }
    }
    return out.map((p) => ({ ...p, text: `${method} ${u.pathname} (${id}) request: ${p.text}` }));
  }

  /** What is wrong with an answer (`responseBody` a Buffer or text). */
  checkResponse({ method, url, status, responseHeaders: headers = {}, responseBody: body }) {
    const u = new URL(url);
    const entry = this.find(method, u.pathname);
    if (!entry) return [];  // told by checkRequest
    const id = entry.operation.operationId;
    const responses = entry.operation.responses ?? {};
    const code = String(status);
    const key = code in responses ? code : `${code[0]}XX` in responses ? `${code[0]}XX` : "default" in responses ? "default" : null;
    const where = `${method} ${u.pathname} (${id}) answer ${status}`;
    if (key === null) return [`${where}: the document describes no answer of this status`];
    const content = responses[key].content;
    if (!content) return [];
    const media = mediaType(headers["content-type"]);
    if (!(media in content)) return [`${where}: the answer's media type ${media || "(none)"} is not one of ${Object.keys(content).join(", ")}`];
    if (media !== "application/json") return [];
    let value;
    const text = Buffer.isBuffer(body) ? body.toString("utf8") : String(body ?? "");
    try {
      value = JSON.parse(text);
    } catch {
      return [`${where}: the answer is not JSON`];
    }
    return this.problems(`${id}:${key}`, content[media].schema ?? {}, value).map((p) => `${where}: body ${p} — ${text.slice(0, 300)}`);
  }
}

const contracts = new Map();

/**
 * The contract of a service at `origin`: its served document, else (a
 * stand-in that serves none) the committed copy, with `served` false.
 */
export async function contractFor(origin) {
  const key = origin ?? "";
  if (!contracts.has(key)) {
    contracts.set(key, (async () => {
      let document = null;
      if (origin) {
        try {
          const res = await fetch(`${origin}/openapi.json`, { signal: AbortSignal.timeout(5000) });
          if (res.ok) document = await res.json();
        } catch {
          /* a stand-in serves no document */
        }
      }
      const served = !!document && typeof document.openapi === "string";
      const contract = new Contract(served ? document : JSON.parse(readFileSync(COMMITTED, "utf8")));
      contract.served = served;
      return contract;
    })());
  }
  return contracts.get(key);
}

/**
 * Checks one exchange and records what is wrong with it. The values of a
 * request the service refused field by field (422) may stray from the
 * document: the screens leave some checks to the service and show its
 * sentences beside the fields. With `refusedMayStray`, any request the
 * service refused (4xx) may stray: a test sends such requests on purpose.
 */
export async function checkExchange(exchange, { refusedMayStray = false, standIn = false } = {}) {
  const contract = await contractFor(new URL(exchange.url).origin);
  const refused = exchange.status >= 400 && exchange.status < 500;
  const excused = (p) => (refusedMayStray && refused) || (p.value && exchange.status === 422);
  // Only the service's own answers are held to its document: a stand-in's are the test's.
  const answered = contract.served && !standIn;
  const found = [
    ...contract.checkRequest(exchange).filter((p) => !excused(p)).map((p) => p.text),
    ...(answered ? contract.checkResponse(exchange) : []),
  ];
  violations.push(...found);
  return found;
}

/**
 * Holds every /api/ request `page` sends, and its answer, to the document;
 * an answer the test fulfils itself (page.route) is its own stand-in, and
 * only the request is checked. Returns `settled()`, which waits for the
 * checks still running.
 */
export function watchPage(page) {
  const own = new Set();
  const fulfilled = new WeakSet();
  const route = page.route.bind(page);
  page.route = (url, handler, options) =>
    route(url, (r, req) => {
      const fulfil = r.fulfill.bind(r);
      r.fulfill = (answer) => {
        fulfilled.add(req);
        return fulfil(answer);
      };
      return handler(r, req);
    }, options);
  page.on("requestfinished", (req) => {
    const url = req.url();
    if (!new URL(url).pathname.startsWith("/api/")) return;
    const work = (async () => {
      // What the browser saw is read first; a page closed by its test before
      // the answer was read leaves nothing to check (every read of it throws).
      let exchange;
      try {
        const res = await req.response();
        if (!res) return;
        exchange = {
          method: req.method(),
          url,
          headers: await req.allHeaders(),
          body: req.postDataBuffer(),
          status: res.status(),
          responseHeaders: await res.allHeaders(),
        };
        try {
          exchange.responseBody = await res.body();
        } catch {
          return;  // the page went away before the answer was read
        }
      } catch (error) {
        if (/has been closed/.test(String(error))) return;
        throw error;
      }
      await checkExchange(exchange, { standIn: fulfilled.has(req) });
    })().catch((error) => violations.push(`${req.method()} ${url}: the check itself failed: ${error}`));
    pending.add(work);
    own.add(work);
    work.finally(() => {
      pending.delete(work);
      own.delete(work);
    });
  });
  return { settled: () => drain(own) };
}
