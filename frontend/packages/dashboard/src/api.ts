// The one way the screens talk to the local service.
//
// Every call under /api/ carries the session token as a Bearer header.
// Writes carry an Idempotency-Key: a fresh one per write unless the caller
// passes the key of an earlier attempt of the same write (a retry), so the
// service records the change at most once. Destructive writes add the
// confirmation headers the service compares with the record's identifier.
// Failures arrive as ApiError in one of the service's answer shapes.

import { AMOUNT_REFUSED, amountRefusals } from "./amounts";

export type ErrorKind = "envelope" | "feature_off" | "detail" | "network" | "unexpected";

export class ApiError extends Error {
  readonly status: number;
  readonly kind: ErrorKind;
  readonly fields: Record<string, string>;
  readonly feature: string | null;

  constructor(status: number, kind: ErrorKind, message: string, fields: Record<string, string> = {}, feature: string | null = null) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.kind = kind;
    this.fields = fields;
    this.feature = feature;
  }
}

export const UNREADABLE_SNAPSHOT_MESSAGE = "The local service answered with a control-room snapshot that could not be read. Reload the window to see your records.";
export const NETWORK_MESSAGE = "The local service could not be reached. Your last change may not have been saved; trying again is safe.";

export interface WriteOptions {
  /** Key of an earlier attempt of this same write; a new key is made when absent. */
  key?: string;
  confirmRecord?: string;
  confirmOpen?: string;
  /** Raw body (a backup upload) sent as is with the given content type. */
  raw?: Blob | ArrayBuffer;
  contentType?: string;
}

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

export interface Client {
  readonly token: string | null;
  get<T = unknown>(path: string): Promise<T>;
  /** A POST that changes nothing (an evaluation): no Idempotency-Key. */
  ask<T = unknown>(path: string, body: unknown): Promise<T>;
  write<T = unknown>(method: "POST" | "PUT" | "DELETE", path: string, body?: unknown, options?: WriteOptions): Promise<T>;
  /** A download: the body as a Blob and the file name its attachment header gives. */
  file(path: string): Promise<DownloadedFile>;
}

export interface DownloadedFile {
  blob: Blob;
  filename: string;
  /** What the file leaves out, each with the service's sentence (a backup's X-Backup-Left-Out). */
  leftOut?: LeftOutFile[];
}

export interface LeftOutFile {
  file: string;
  message: string;
}

/** The files a download names as left out; none when the header is absent or unreadable. */
export function leftOutFiles(header: string | null): LeftOutFile[] {
  if (!header) return [];
  try {
    const listed: unknown = JSON.parse(header);
    if (!Array.isArray(listed)) return [];
    return listed
      .filter((f): f is LeftOutFile => typeof f?.file === "string" && typeof f?.message === "string")
      .map((f) => ({ file: f.file, message: f.message }));
  } catch {
    return [];
  }
}

/** The file name of an attachment header, or `fallback` when it names none. */
export function attachmentName(header: string | null, fallback: string): string {
  if (!header) return fallback;
  const star = /filename\*\s*=\s*(?:UTF-8'')?([^;]+)/i.exec(header);
  if (star) {
    try {
      return decodeURIComponent(star[1].trim().replace(/^"|"$/g, ""));
    } catch {
      /* fall through to the plain form */
    }
  }
  const plain = /filename\s*=\s*("([^"]*)"|[^;]+)/i.exec(header);
  const name = plain ? (plain[2] ?? plain[1]).trim() : "";
  // Only a bare file name is taken: no folder part, nothing hidden.
  const base = name.split(/[\\/]/).pop() ?? "";
  return base && !base.startsWith(".") ? base : fallback;
}

export function newIdempotencyKey(): string {
  const c: Crypto | undefined = (globalThis as { crypto?: Crypto }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const bytes = new Uint8Array(16);
  if (c) c.getRandomValues(bytes);
  else for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const h = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const TOKEN_KEY = "quillmarrow.session";

/**
 * Takes the session token from `?session=` and removes it from the address
 * bar at once, so it is not left in history or shown. The token is kept for
 * this window's session only, so a reload still reaches the service.
 */
export function takeSessionToken(win: Pick<Window, "location" | "history"> & { sessionStorage?: Storage }): string | null {
  const url = new URL(win.location.href);
  const fromUrl = url.searchParams.get("session");
  const store = win.sessionStorage;
  if (fromUrl !== null) {
    url.searchParams.delete("session");
    const rest = url.searchParams.toString();
    win.history.replaceState(win.history.state, "", url.pathname + (rest ? `?${rest}` : "") + url.hash);
    try {
      store?.setItem(TOKEN_KEY, fromUrl);
    } catch {
      /* storage may be unavailable; the token then lives for this page only */
    }
    return fromUrl;
  }
  try {
    return store?.getItem(TOKEN_KEY) ?? null;
  } catch {
    return null;
  }
}

/** Turns an error answer into an ApiError in the shape the service used. */
export function errorFromAnswer(status: number, body: unknown): ApiError {
  const answer = isObject(body) ? body : null;
  const err = answer && isObject(answer.error) ? answer.error : undefined;
  if (err && err.code === "feature_off") {
    return new ApiError(status, "feature_off", String(err.message ?? "This feature is switched off in Settings → Features."), {}, err.feature ? String(err.feature) : null);
  }
  if (err && typeof err.message === "string") {
    const fields: Record<string, string> = {};
    if (isObject(err.fields)) {
      for (const [k, v] of Object.entries(err.fields)) fields[k] = String(v);
    }
    return new ApiError(status, "envelope", err.message, fields);
  }
  if (answer && "detail" in answer) {
    const d = answer.detail;
    const sentence = typeof d === "string" ? d : "The local service refused the request.";
    return new ApiError(status, "detail", sentence);
  }
  return new ApiError(status, "unexpected", `The local service answered with status ${status}.`);
}

// A snapshot the client holds, by the tag its answer carried: a request
// that names it is sent the rows it holds unchanged as null, and the answer's
// X-Snapshot-Rows says which ("<held tag>;" then, per row, the index of the
// held row it stands for, "-" for a row sent whole, or "result" for a row
// whose status is the write's `result`, sent as the row's own keys only).
export const SNAPSHOT_TAG_HEADER = "X-Snapshot-Tag";
export const SNAPSHOT_HELD_HEADER = "X-Snapshot-Held";
export const SNAPSHOT_ROWS_HEADER = "X-Snapshot-Rows";
// Asks for every row (and a write's `result`) with its figures over time in
// place of its events ("event_figures"); a position's events are read on
// their own (GET /api/portfolio/{ticker}/events).
export const SNAPSHOT_SHAPE_HEADER = "X-Snapshot-Shape";
export const SNAPSHOT_FIGURES_SHAPE = "figures";

export interface HeldSnapshot {
  tag: string;
  rows: readonly unknown[];
}

type JsonObject = Record<string, unknown>;

function isObject(value: unknown): value is JsonObject {
  return !!value && typeof value === "object";
}

/** The control-room snapshot an answer carries: a write's `snapshot`, or the answer itself. */
function snapshotIn(body: unknown): JsonObject | null {
  if (!isObject(body)) return null;
  if (isObject(body.snapshot)) return body.snapshot;
  return Array.isArray(body.wheel_positions) ? body : null;
}

/**
 * Puts back the rows an answer left out because `held` has them, in place.
 * False when the answer cannot be made whole from `held` (or leaves a row
 * out without saying so): it must then be asked for in full.
 */
export function fillHeldRows(body: unknown, rowsHeader: string | null, held: HeldSnapshot | null): boolean {
  const rows: unknown = snapshotIn(body)?.wheel_positions;
  if (!Array.isArray(rows)) return rowsHeader === null;
  if (rowsHeader === null) return rows.every((row) => row !== null);
  const cut = rowsHeader.indexOf(";");
  if (!held || cut < 0 || rowsHeader.slice(0, cut) !== held.tag) return false;
  const taken = rowsHeader.slice(cut + 1).split(",");
  if (taken.length !== rows.length) return false;
  const filled = rows.slice();
  for (let i = 0; i < taken.length; i++) {
    if (taken[i] === "-") {
      if (filled[i] === null) return false;
      continue;
    }
    if (taken[i] === "result") {
      const own = filled[i];
      const result = isObject(body) ? body.result : null;
      if (!isObject(own) || !isObject(result)) return false;
      filled[i] = { ...result, ...own };
      continue;
    }
    const from = /^\d+$/.test(taken[i]) ? Number(taken[i]) : -1;
    if (filled[i] !== null || from < 0 || from >= held.rows.length) return false;
    filled[i] = held.rows[from];
  }
  for (let i = 0; i < filled.length; i++) rows[i] = filled[i];
  return true;
}

async function readJson(res: Response): Promise<unknown> {
  const text = await res.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function createClient(token: string | null, fetchImpl: FetchLike = (i, init) => fetch(i, init)): Client {
  const baseHeaders = (): Record<string, string> => {
    const h: Record<string, string> = { Accept: "application/json" };
    if (token) h["Authorization"] = `Bearer ${token}`;
    return h;
  };

  async function send(method: string, path: string, init: RequestInit, retries: number): Promise<Response> {
    for (let attempt = 0; ; attempt++) {
      try {
        return await fetchImpl(path, { ...init, method });
      } catch (e) {
        if (attempt >= retries) throw new ApiError(0, "network", NETWORK_MESSAGE);
      }
    }
  }

  // An amount that could not be read without guessing is never sent.
  function refuseUnreadAmounts(body: unknown): void {
    const fields = amountRefusals(body);
    if (Object.keys(fields).length) throw new ApiError(422, "envelope", AMOUNT_REFUSED, fields);
  }

  // The snapshot of the last answer that carried one, whole.
  let held: HeldSnapshot | null = null;

  // Sends a request that may answer a snapshot: named the snapshot held, so
  // that the rows it has unchanged are left out, and put back together.
  // An answer that cannot be is asked for once more in full (a write then
  // goes again with its key, which the service records at most once).
  async function exchange<T>(method: string, path: string, init: RequestInit & { headers: Record<string, string> }): Promise<T> {
    const base = held;
    const shaped = { ...init, headers: { ...init.headers, [SNAPSHOT_SHAPE_HEADER]: SNAPSHOT_FIGURES_SHAPE } };
    const named = base ? { ...shaped, headers: { ...shaped.headers, [SNAPSHOT_HELD_HEADER]: base.tag } } : shaped;
    let res = await send(method, path, named, 1);
    let body = await readJson(res);
    if (res.ok && !fillHeldRows(body, res.headers.get(SNAPSHOT_ROWS_HEADER), base)) {
      res = await send(method, path, shaped, 1);
      body = await readJson(res);
      if (res.ok && !fillHeldRows(body, res.headers.get(SNAPSHOT_ROWS_HEADER), null)) throw new ApiError(res.status, "unexpected", UNREADABLE_SNAPSHOT_MESSAGE);
    }
    if (!res.ok) throw errorFromAnswer(res.status, body);
    const tag = res.headers.get(SNAPSHOT_TAG_HEADER);
    const rows = snapshotIn(body)?.wheel_positions;
    if (tag && Array.isArray(rows)) held = { tag, rows };
    return body as T;
  }

  return {
    token,
    async get<T>(path: string): Promise<T> {
      return exchange<T>("GET", path, { headers: baseHeaders() });
    },
    async ask<T>(path: string, body: unknown): Promise<T> {
      const headers = baseHeaders();
      headers["Content-Type"] = "application/json";
      refuseUnreadAmounts(body);
      return exchange<T>("POST", path, { headers, body: JSON.stringify(body) });
    },
    async file(path: string): Promise<DownloadedFile> {
      const headers = baseHeaders();
      headers["Accept"] = "*/*";
      const res = await send("GET", path, { headers }, 1);
      if (!res.ok) throw errorFromAnswer(res.status, await readJson(res));
      const fallback = path.split("?")[0].split("/").filter(Boolean).pop() ?? "download";
      const leftOut = leftOutFiles(res.headers.get("X-Backup-Left-Out"));
      return {
        blob: await res.blob(),
        filename: attachmentName(res.headers.get("Content-Disposition"), `quillmarrow-${fallback}`),
        ...(leftOut.length ? { leftOut } : {}),
      };
    },
    async write<T>(method: "POST" | "PUT" | "DELETE", path: string, body?: unknown, options: WriteOptions = {}): Promise<T> {
      const headers = baseHeaders();
      headers["Idempotency-Key"] = options.key ?? newIdempotencyKey();
      if (options.confirmRecord !== undefined) headers["X-Confirm-Record"] = options.confirmRecord;
      if (options.confirmOpen !== undefined) headers["X-Confirm-Open"] = options.confirmOpen;
      let payload: BodyInit | undefined;
      if (options.raw !== undefined) {
        headers["Content-Type"] = options.contentType ?? "application/octet-stream";
        payload = options.raw as BodyInit;
      } else if (body !== undefined) {
        refuseUnreadAmounts(body);
        headers["Content-Type"] = "application/json";
        payload = JSON.stringify(body);
      }
      // A write that never reached the service is sent once more with the
      // same key: the service records it at most once either way.
      return exchange<T>(method, path, { headers, body: payload });
    },
  };
}

/**
 * Holds the key of one intended write across attempts: the same key until
 * the write succeeds, then a fresh one for the next write.
 */
export class WriteIntent {
  private current = newIdempotencyKey();
  get key(): string {
    return this.current;
  }
  succeeded(): void {
    this.current = newIdempotencyKey();
  }
}
