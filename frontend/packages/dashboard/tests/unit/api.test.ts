import { describe, expect, it } from "vitest";
import { ApiError, createClient, errorFromAnswer, fillHeldRows, takeSessionToken, UNREADABLE_SNAPSHOT_MESSAGE, WriteIntent } from "../../src/api";

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

/** A fetch that records each request and answers from a queue of replies. */
function fakeFetch(replies: Array<{ status: number; body?: unknown; headers?: Record<string, string> } | "network">) {
  const sent: Sent[] = [];
  const fetchImpl = async (url: string, init: RequestInit = {}) => {
    sent.push({ url, method: String(init.method), headers: { ...(init.headers as Record<string, string>) }, body: init.body });
    const next = replies.shift() ?? { status: 200, body: {} };
    if (next === "network") throw new TypeError("Failed to fetch");
    return new Response(next.body === undefined ? "" : JSON.stringify(next.body), { status: next.status, headers: { "Content-Type": "application/json", ...next.headers } });
  };
  return { sent, fetchImpl };
}

describe("session token", () => {
  function fakeWindow(href: string) {
    const calls: string[] = [];
    const store = new Map<string, string>();
    return {
      calls,
      store,
      win: {
        location: { href } as Location,
        history: { state: null, replaceState: (_s: unknown, _t: string, url: string) => calls.push(url) } as unknown as History,
        sessionStorage: { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) } as unknown as Storage,
      },
    };
  }

  it("is read from ?session= and removed from the address, keeping other parts", () => {
    const w = fakeWindow("http://127.0.0.1:4000/?session=abc%2B1&x=2#/positions");
    expect(takeSessionToken(w.win)).toBe("abc+1");
    expect(w.calls).toEqual(["/?x=2#/positions"]);
  });

  it("survives a reload of the same window without being put back in the address", () => {
    const w = fakeWindow("http://127.0.0.1:4000/?session=tok");
    takeSessionToken(w.win);
    w.win.location = { href: "http://127.0.0.1:4000/" } as Location;
    expect(takeSessionToken(w.win)).toBe("tok");
    expect(w.calls).toEqual(["/"]);
  });

  it("is absent when there is none", () => {
    const w = fakeWindow("http://127.0.0.1:4000/");
    expect(takeSessionToken(w.win)).toBeNull();
    expect(w.calls).toEqual([]);
  });
});

describe("requests", () => {
  it("send the bearer token on reads, evaluations and writes; only writes carry a key", async () => {
    const { sent, fetchImpl } = fakeFetch([{ status: 200, body: {} }, { status: 200, body: {} }, { status: 200, body: {} }]);
    const c = createClient("t0k", fetchImpl);
    await c.get("/api/control-room");
    await c.ask("/api/operating-policy/evaluate", { ticker: "A" });
    await c.write("POST", "/api/portfolio/shares", { ticker: "A" });
    expect(sent.map((s) => s.headers.Authorization)).toEqual(["Bearer t0k", "Bearer t0k", "Bearer t0k"]);
    // Every request asks for rows with their figures in place of their events.
    expect(sent.map((s) => s.headers["X-Snapshot-Shape"])).toEqual(["figures", "figures", "figures"]);
    expect(sent[0].headers["Idempotency-Key"]).toBeUndefined();
    expect(sent[1].headers["Idempotency-Key"]).toBeUndefined();
    expect(sent[2].headers["Idempotency-Key"]).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(sent[2].headers["Content-Type"]).toBe("application/json");
    expect(JSON.parse(String(sent[2].body))).toEqual({ ticker: "A" });
  });

  it("give every write a fresh key, and a write that never arrived is retried once with the same key", async () => {
    const { sent, fetchImpl } = fakeFetch(["network", { status: 200, body: { ok: 1 } }, { status: 200, body: {} }]);
    const c = createClient("t", fetchImpl);
    await expect(c.write("POST", "/api/trades", {})).resolves.toEqual({ ok: 1 });
    await c.write("POST", "/api/trades", {});
    expect(sent).toHaveLength(3);
    expect(sent[0].headers["Idempotency-Key"]).toBe(sent[1].headers["Idempotency-Key"]);
    expect(sent[2].headers["Idempotency-Key"]).not.toBe(sent[1].headers["Idempotency-Key"]);
  });

  it("keep one intent's key until it succeeds", async () => {
    const { sent, fetchImpl } = fakeFetch([{ status: 422, body: { error: { message: "m", fields: {} } } }, { status: 200, body: {} }, { status: 200, body: {} }]);
    const c = createClient("t", fetchImpl);
    const intent = new WriteIntent();
    await expect(c.write("POST", "/api/x", {}, { key: intent.key })).rejects.toBeInstanceOf(ApiError);
    await c.write("POST", "/api/x", {}, { key: intent.key });
    intent.succeeded();
    await c.write("POST", "/api/x", {}, { key: intent.key });
    const keys = sent.map((s) => s.headers["Idempotency-Key"]);
    expect(keys[0]).toBe(keys[1]);
    expect(keys[2]).not.toBe(keys[1]);
  });

  it("report a service that stays unreachable as a network failure after one retry", async () => {
    const { sent, fetchImpl } = fakeFetch(["network", "network"]);
    const c = createClient("t", fetchImpl);
    const err = await c.write<never>("PUT", "/api/settings", {}).catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.kind).toBe("network");
    expect(sent).toHaveLength(2);
  });

  it("carry the confirmation headers of destructive writes and no body when there is none", async () => {
    const { sent, fetchImpl } = fakeFetch([{ status: 200, body: {} }]);
    await createClient("t", fetchImpl).write("DELETE", "/api/portfolio/AAPL", undefined, { confirmRecord: "AAPL", confirmOpen: "AAPL" });
    expect(sent[0].method).toBe("DELETE");
    expect(sent[0].headers["X-Confirm-Record"]).toBe("AAPL");
    expect(sent[0].headers["X-Confirm-Open"]).toBe("AAPL");
    expect(sent[0].headers["Content-Type"]).toBeUndefined();
    expect(sent[0].body).toBeUndefined();
  });

  it("send a backup upload as raw bytes with its media type", async () => {
    const { sent, fetchImpl } = fakeFetch([{ status: 200, body: {} }]);
    const bytes = new Uint8Array([80, 75, 3, 4]).buffer;
    await createClient("t", fetchImpl).write("POST", "/api/backups/restore", undefined, { raw: bytes, contentType: "application/zip" });
    expect(sent[0].headers["Content-Type"]).toBe("application/zip");
    expect(sent[0].body).toBe(bytes);
  });

  it("send no Authorization header without a token", async () => {
    const { sent, fetchImpl } = fakeFetch([{ status: 200, body: {} }]);
    await createClient(null, fetchImpl).get("/api/settings");
    expect(sent[0].headers.Authorization).toBeUndefined();
  });
});

describe("error answers", () => {
  it.each([
    ["envelope with fields", 422, { error: { message: "Please correct the highlighted fields.", fields: { shares: "Too small." } } }, "envelope", "Please correct the highlighted fields.", { shares: "Too small." }, null],
    ["envelope without fields", 401, { error: { message: "The desktop session token is missing or invalid.", fields: {} } }, "envelope", "The desktop session token is missing or invalid.", {}, null],
    ["switched-off feature", 404, { error: { code: "feature_off", feature: "crypto", message: "This feature is switched off in Settings → Features." } }, "feature_off", "This feature is switched off in Settings → Features.", {}, "crypto"],
    ["framework detail", 409, { detail: "This option matches a canonical wheel event. Do not enter it again in the standalone journal." }, "detail", "This option matches a canonical wheel event. Do not enter it again in the standalone journal.", {}, null],
    ["detail that is not a sentence", 422, { detail: [{ loc: ["body"] }] }, "detail", "The local service refused the request.", {}, null],
    ["no body", 500, null, "unexpected", "The local service answered with status 500.", {}, null],
  ])("%s", (_name, status, body, kind, message, fields, feature) => {
    const e = errorFromAnswer(status as number, body);
    expect(e.kind).toBe(kind);
    expect(e.message).toBe(message);
    expect(e.fields).toEqual(fields);
    expect(e.feature).toBe(feature);
    expect(e.status).toBe(status);
  });

  it("are raised by the client with the answer's status", async () => {
    const { fetchImpl } = fakeFetch([{ status: 404, body: { detail: "Recovery issue was not found." } }]);
    const e = await createClient("t", fetchImpl).write("DELETE", "/api/recovery/x", undefined, { confirmRecord: "x" }).catch((x) => x);
    expect(e).toMatchObject({ status: 404, kind: "detail", message: "Recovery issue was not found." });
  });
});

describe("a held snapshot", () => {
  const rowA = { ticker: "A", events: [1, 2] };
  const rowB = { ticker: "B", events: [3] };
  const held = { tag: "t1", rows: [rowA, rowB] };

  it("has the rows an answer left out put back, or says it cannot be made whole", () => {
    const cases: Array<[string, any, string | null, typeof held | null, boolean, any[] | null]> = [
      ["a write's snapshot", { result: 1, snapshot: { wheel_positions: [null, { ticker: "B", events: [4] }] } }, "t1;0,-", held, true, [rowA, { ticker: "B", events: [4] }]],
      ["the control room itself, rows moved", { wheel_positions: [null, null] }, "t1;1,0", held, true, [rowB, rowA]],
      ["a row that is the write's result", { result: { ticker: "B", events: [5] }, snapshot: { wheel_positions: [null, { dte: 3 }] } }, "t1;0,result", held, true, [rowA, { ticker: "B", events: [5], dte: 3 }]],
      ["a result row without a result", { snapshot: { wheel_positions: [{ dte: 3 }] } }, "t1;result", held, false, null],
      ["a result row left out", { result: rowA, snapshot: { wheel_positions: [null] } }, "t1;result", held, false, null],
      ["nothing left out", { wheel_positions: [rowB] }, null, held, true, [rowB]],
      ["another tag", { wheel_positions: [null] }, "t0;0", held, false, null],
      ["nothing held", { wheel_positions: [null] }, "t1;0", null, false, null],
      ["a held index out of range", { wheel_positions: [null] }, "t1;2", held, false, null],
      ["a list of another length", { wheel_positions: [null, rowB] }, "t1;0", held, false, null],
      ["a row marked sent that is not", { wheel_positions: [null] }, "t1;-", held, false, null],
      ["a row left out unsaid", { wheel_positions: [null] }, null, held, false, null],
      ["no snapshot at all", { saved: true }, null, held, true, null],
    ];
    for (const [name, body, header, from, whole, rows] of cases) {
      expect(fillHeldRows(body, header, from), name).toBe(whole);
      if (rows) expect((body.snapshot ?? body).wheel_positions, name).toEqual(rows);
    }
  });

  it("is named on the next request, and an answer that cannot be made whole is asked for in full with the same key", async () => {
    const room = { wheel_positions: [rowA, rowB] };
    const { sent, fetchImpl } = fakeFetch([
      { status: 200, body: room, headers: { "X-Snapshot-Tag": "t1" } },
      { status: 200, body: { result: 1, snapshot: { wheel_positions: [null, { ticker: "B" }] } }, headers: { "X-Snapshot-Tag": "t2", "X-Snapshot-Rows": "t1;0,-" } },
      { status: 200, body: { snapshot: { wheel_positions: [null, null] } }, headers: { "X-Snapshot-Tag": "t3", "X-Snapshot-Rows": "t9;0,1" } },
      { status: 200, body: { snapshot: { wheel_positions: [rowA, rowB] } }, headers: { "X-Snapshot-Tag": "t4" } },
    ]);
    const c = createClient("t", fetchImpl);
    await c.get("/api/control-room");
    const write: any = await c.write("POST", "/api/portfolio/shares", { ticker: "B" });
    expect(write.snapshot.wheel_positions).toEqual([rowA, { ticker: "B" }]);
    const again: any = await c.write("POST", "/api/portfolio/shares", { ticker: "B" });
    expect(again.snapshot.wheel_positions).toEqual([rowA, rowB]);
    expect(sent.map((s) => s.headers["X-Snapshot-Held"])).toEqual([undefined, "t1", "t2", undefined]);
    expect(sent[3].headers["Idempotency-Key"]).toBe(sent[2].headers["Idempotency-Key"]);
  });

  it("refuses a full answer that still leaves a row out", async () => {
    const { fetchImpl } = fakeFetch([
      { status: 200, body: { wheel_positions: [null] } },
      { status: 200, body: { wheel_positions: [null] } },
    ]);
    const err = await createClient("t", fetchImpl).get<never>("/api/control-room").catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.message).toBe(UNREADABLE_SNAPSHOT_MESSAGE);
  });
});
