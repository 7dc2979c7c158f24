import { describe, expect, it } from "vitest";
import { ApiError, createClient } from "../../src/api";
import {
  BLOCKED_TEXT,
  ConfirmAttempts,
  confirmState,
  enrichmentForms,
  formatLabel,
  groupRows,
  historyCellProblems,
  historyFileRows,
  historyRowNote,
  mergeEnrichments,
  pastExpiryRows,
  placeRefusal,
  previewBody,
  rowDetail,
  statusCounts,
  type Stage,
  type StageRow,
} from "../../src/imports";
import type { ImportHistoryEvent, ImportPosition } from "../../src/api/types";

function row(row_number: number, status: StageRow["status"], extra: Partial<StageRow> = {}): StageRow {
  return { row_number, ticker: "AAPL", status, message: `m${row_number}`, ...extra };
}

// The summary the service gives a stage: its four counts, and set-aside rows only when there are some.
function summaryOf(rows: StageRow[]): Stage["summary"] {
  const count = (status: string) => rows.filter((r) => r.status === status).length;
  const summary: Stage["summary"] = { valid: count("valid"), duplicate: count("duplicate"), invalid: count("invalid"), needs_input: count("needs_input") };
  if (count("set_aside")) summary.set_aside = count("set_aside");
  return summary;
}

function stageOf(mode: Stage["mode"], rows: StageRow[], extra: Partial<Stage> = {}): Stage {
  return {
    stage_id: mode === "transaction_history" ? "s-1" : "s-2",
    mode,
    adapter: mode === "transaction_history" ? "quillmarrow-history-v1" : "quillmarrow-current-state-v1",
    checksum: "c0ffee",
    created_at: "2026-01-05T10:00:00+00:00",
    schema_version: 1,
    source_name: "records.csv",
    enrichments: {},
    rows,
    summary: summaryOf(rows),
    ...extra,
  };
}

function history(rows: StageRow[], summary?: Stage["summary"]): Stage {
  return stageOf("transaction_history", rows, summary ? { summary } : {});
}

function current(rows: StageRow[]): Stage {
  return stageOf("current_state", rows);
}

// A history event and a current-state position as the service reads them from a row.
function historyEvent(extra: Partial<ImportHistoryEvent>): ImportHistoryEvent {
  return {
    row_number: 2, event_id: "event-002", account_id: "account-1", broker: "IBKR", ticker: "AAPL", event_type: "sell_call",
    event_date: "2026-01-12", quantity: 1, price: "2.25", fees: "0.65", option_type: "call", strike: "195", expiry: "2026-08-21",
    multiplier: 100, option_ref: "aapl-call-001", leg_group_id: null, ...extra,
  };
}

function position(extra: Partial<ImportPosition>): ImportPosition {
  return { row_number: 2, ticker: "AAPL", shares: 0, raw_basis: "0", share_fees: "0", option: null, ...extra };
}

function option(type: "call" | "put", strike: string, expiry: string): NonNullable<ImportPosition["option"]> {
  return { type, strike, premium: "1.25", contracts: 1, expiry, opening_fees: "0" };
}

describe("status grouping", () => {
  it("puts rows that need the user first and keeps the stage's order inside each group", () => {
    // A history stage is in replay order, not file order: row 5 before row 2.
    const rows = [row(5, "valid"), row(2, "duplicate"), row(4, "needs_input"), row(3, "valid"), row(6, "invalid"), row(7, "set_aside")];
    const groups = groupRows(rows);
    expect(groups.map((g) => [g.status, g.rows.map((r) => r.row_number)])).toEqual([
      ["needs_input", [4]],
      ["invalid", [6]],
      ["valid", [5, 3]],
      ["duplicate", [2]],
      ["set_aside", [7]],
    ]);
    expect(groups.map((g) => g.label)).toEqual(["Needs input", "Cannot be imported", "Ready", "Already recorded", "Set aside"]);
  });

  it("never drops a row whose status it does not know", () => {
    const groups = groupRows([row(2, "valid"), row(3, "held_back" as StageRow["status"])]);
    expect(groups.map((g) => g.status)).toEqual(["valid", "held_back"]);
    expect(groups[1].label).toBe("held_back");
  });

  it("counts from the stage's summary, and from the rows where the summary is silent", () => {
    const s = history([row(2, "valid"), row(3, "valid"), row(4, "set_aside")], { valid: 2, duplicate: 0, invalid: 0, needs_input: 0 });
    expect(statusCounts(s)).toEqual({ valid: 2, duplicate: 0, invalid: 0, needs_input: 0, set_aside: 1 });
    // The service's count wins over the rows the screen was given.
    expect(statusCounts(history([row(2, "valid")], { valid: 3, duplicate: 0, invalid: 0, needs_input: 0 })).valid).toBe(3);
  });
});

describe("what confirming can do", () => {
  it.each([
    ["history, all valid", history([row(2, "valid"), row(3, "valid", { ticker: "MSFT" }), row(4, "duplicate")]), true, "Confirming records 2 events for 2 positions, all of them or none."],
    ["history, one needs input", history([row(2, "valid"), row(3, "needs_input")]), false, BLOCKED_TEXT],
    ["history, one invalid among many valid", history([row(2, "valid"), row(3, "valid"), row(4, "invalid")]), false, BLOCKED_TEXT],
    ["history, no rows", history([]), false, "This file holds no rows to import. Add the events below the header and preview it again."],
    ["history, only recorded and set aside", history([row(2, "duplicate"), row(3, "set_aside")]), false, "Every event in this file is already in your records; there is nothing new to import."],
    ["current state, a valid and an invalid row", current([row(2, "valid"), row(3, "invalid")]), true, "Confirming adds 1 position. 1 row that needs attention is left out and can be imported later."],
    ["current state, two left out", current([row(2, "valid"), row(3, "valid"), row(4, "invalid"), row(5, "needs_input")]), true, "Confirming adds 2 positions. 2 rows that need attention are left out and can be imported later."],
    ["current state, nothing ready", current([row(2, "duplicate"), row(3, "needs_input")]), false, "No row of this file is ready to import. Rows that need input can be completed above; rows already recorded stay as they are."],
  ])("%s", (_name, stage, can, text) => {
    const c = confirmState(stage as Stage);
    expect(c.can).toBe(can);
    expect(c.text).toBe(text);
  });

  it("tells a blocked history from one with nothing new", () => {
    expect(confirmState(history([row(2, "needs_input")]))).toMatchObject({ can: false, reason: "blocked" });
    expect(confirmState(history([row(2, "duplicate")]))).toMatchObject({ can: false, reason: "nothing_new" });
  });
});

describe("enrichment forms", () => {
  const needs = row(3, "needs_input", {
    ticker: null,
    missing_fields: ["ticker", "raw_basis"],
    prefilled: { ticker: "", shares: "12", raw_basis: "", share_fees: " ", option_type: "" },
    hints: {
      ticker: { message: "The export names Apple Inc. (US0378331005) but no ticker.", suggested: "AAPL", product: "Apple Inc.", isin: "US0378331005" },
      raw_basis: { message: "The export gives the cost per share as 1234 GBX." },
    },
  });

  it("offer one form per current-state row that asks for values, with its hints and what the file gave", () => {
    const forms = enrichmentForms(current([row(2, "valid"), needs, row(4, "needs_input"), row(5, "invalid")]));
    expect(forms).toEqual([
      {
        row_number: 3,
        ticker: null,
        fields: [
          { column: "ticker", label: "Ticker", hint: "The export names Apple Inc. (US0378331005) but no ticker.", suggested: "AAPL" },
          { column: "raw_basis", label: "Cost per share", hint: "The export gives the cost per share as 1234 GBX.", suggested: null },
        ],
        known: [["Shares held", "12"]],
        values: {},
        refusal: null,
      },
    ]);
  });

  it("stay offered for a row whose typed value was refused, with the value as typed and the sentence beside it", () => {
    const refused = row(4, "invalid", {
      field: "share_fees",
      message: "Enter a finite numeric value.",
      missing_fields: ["share_fees"],
      prefilled: { ticker: "AAPL", shares: "10", raw_basis: "100", share_fees: "1,2x" },
      hints: { share_fees: { message: "The statement gives no commissions." } },
    });
    const stage = { ...current([refused, row(5, "invalid", { field: "contracts" })]), enrichments: { "4": { share_fees: "1,2x" } } };
    expect(enrichmentForms(stage)).toEqual([
      {
        row_number: 4,
        ticker: "AAPL",
        fields: [{ column: "share_fees", label: "Share fees", hint: "The statement gives no commissions.", suggested: null }],
        known: [["Ticker", "AAPL"], ["Shares held", "10"], ["Cost per share", "100"]],
        values: { share_fees: "1,2x" },
        refusal: { column: "share_fees", message: "Enter a finite numeric value." },
      },
    ]);
  });

  it("are never offered for a history, which is corrected in its file", () => {
    expect(enrichmentForms({ ...history([needs]) })).toEqual([]);
  });

  it("send the earlier values again with the new ones, trimmed, blank entries changing nothing", () => {
    const earlier = { "3": { ticker: "AAPL" }, "7": { shares: "5" } };
    const entered = { "3": { raw_basis: " 12.34 ", ticker: "  " }, "9": { expiry: "" }, "4": { strike: "40" } };
    expect(mergeEnrichments(earlier, entered)).toEqual({ "3": { ticker: "AAPL", raw_basis: "12.34" }, "7": { shares: "5" }, "4": { strike: "40" } });
    // The stage's own map is not changed by a merge.
    expect(earlier).toEqual({ "3": { ticker: "AAPL" }, "7": { shares: "5" } });
  });
});

describe("request bodies", () => {
  it.each([
    ["a chosen file", "a,b\n", "positions.csv", undefined, { csv_text: "a,b\n", source_name: "positions.csv" }],
    ["pasted text", "a,b\n", null, undefined, { csv_text: "a,b\n", source_name: "pasted-records.csv" }],
    ["no enrichments are not sent as an empty map", "x", "f.csv", {}, { csv_text: "x", source_name: "f.csv" }],
    ["enrichments", "x", "f.csv", { "2": { ticker: "AAPL" } }, { csv_text: "x", source_name: "f.csv", enrichments: { "2": { ticker: "AAPL" } } }],
  ])("preview of %s", (_name, text, name, enrichments, body) => {
    expect(previewBody(text as string, name as string | null, enrichments as any)).toEqual(body);
  });

  it("keep the text byte for byte, blank lines and all", () => {
    const text = "\uFEFFevent_id;x\r\n\r\n1;2\r\n";
    expect(previewBody(text, null).csv_text).toBe(text);
  });
});

describe("row details", () => {
  it.each([
    ["a sold call", "transaction_history", row(2, "valid", { parsed: historyEvent({ event_type: "sell_call", event_date: "2026-01-12", quantity: 1, price: "0.8" }) }),
      "sell call 2026-01-12: call strike $195.00, expiry 2026-08-21, 1 contract, premium $0.80 per share, fees $0.65"],
    ["bought shares", "transaction_history", row(2, "valid", { parsed: historyEvent({ event_type: "buy_shares", quantity: 100, price: "185.5", fees: "1", option_type: null, strike: null, expiry: null, multiplier: 1 }) }),
      "buy shares 2026-01-12: 100 shares at $185.50, fees $1.00"],
    ["a closing price with four places", "transaction_history", row(2, "valid", { parsed: historyEvent({ event_type: "buy_to_close", quantity: 2, price: "0.1225" }) }),
      "buy to close 2026-01-12: call strike $195.00, expiry 2026-08-21, 2 contracts, closing price $0.1225 per share, fees $0.65"],
    ["an assignment, whose price is not used", "transaction_history", row(2, "valid", { parsed: historyEvent({ event_type: "assigned", option_type: "put", price: "0" }) }),
      "assigned 2026-01-12: put strike $195.00, expiry 2026-08-21, 1 contract, fees $0.65"],
    ["a refused history row", "transaction_history", row(3, "invalid", { event_type: "buy_to_close", event_date: "2026-02-01" }), "buy to close 2026-02-01"],
    ["a recorded history row", "transaction_history", row(4, "duplicate"), ""],
    ["shares and a call", "current_state", row(2, "valid", { parsed: position({ shares: 100, raw_basis: "185.5", option: option("call", "195", "2026-08-21") }) }),
      "100 shares at $185.50 · call strike $195.00, premium $1.25 per share, 1 contract, expiry 2026-08-21"],
    ["a put without shares", "current_state", row(3, "valid", { parsed: position({ row_number: 3, shares: 0, raw_basis: "0", option: option("put", "400", "2026-08-21") }) }),
      "put strike $400.00, premium $1.25 per share, 1 contract, expiry 2026-08-21"],
  ])("%s", (_name, mode, r, text) => {
    expect(rowDetail(r as StageRow, mode as string, "USD")).toBe(text);
  });
});

describe("a history row's faults", () => {
  const header = "event_id,account_id,broker,ticker,event_type,event_date,quantity,price,fees,option_type,strike,expiry,multiplier,option_ref,leg_group_id";
  const file = [
    header,
    "e1,account-1,IBKR,AAPL,buy_shares,2026-01-05,100,185.50,1.00,,,,1,,",
    "",
    'e2,account-1,IBKR,AAPL,buy_shares,2026-01-08,100,"1,250",1.00,,,,1,,',
    "e3,account-1,IBKR,AAPL,assigned,2026-01-07,1,,0.65,put,180,2026-08-21,100,p1,",
    "e4,account-1,IBKR,AAPL,bought,2026-01-07,1,1,0.65,put,180,2026-08-21,100,p1,",
    "e5,account-1,IBKR,AAPL,sell_call,2026-13-08,x,2.5,y,put,0,2026-08-21,100,c1,",
  ].join("\r\n") + "\r\n";
  const cells = historyFileRows(file);

  it("numbers the file's rows as the preview does, skipping empty lines, and reads quoted cells whole", () => {
    expect([...cells.keys()]).toEqual([2, 3, 4, 5, 6]);
    expect(cells.get(3)?.price).toBe("1,250");
    expect(historyFileRows("ticker,shares\nAAPL,1\n").size).toBe(0);
    expect(historyFileRows(header.replace(/,/g, ";") + "\ne9;a;IBKR;KO;buy_shares;2026-01-05;1;2,5;0;;;;1;;\n").get(2)?.price).toBe("2,5");
  });

  it("names the seven event types when a type is unknown", () => {
    const note = historyRowNote(row(5, "invalid", { event_id: "e4", event_type: "bought", field: "event_type", message: "Choose a supported transaction-history event type." }), cells.get(5));
    expect(note.message).toBe("Choose a supported transaction-history event type. The event types are buy_shares, sell_put, sell_call, buy_to_close, expired, assigned, called_away.");
    expect(note.also).toEqual([]);
  });

  it("says what the price of an assignment is", () => {
    const note = historyRowNote(row(4, "needs_input", { event_id: "e3", event_type: "assigned", field: "needs_input", message: "Explicit values are required for: price." }), cells.get(4));
    expect(note.message).toBe("Explicit values are required for: price. For assigned, the price is not used, as the shares are bought at the strike: enter 0.");
  });

  it("gives both readings of a comma amount", () => {
    const note = historyRowNote(row(3, "invalid", { event_id: "e2", event_type: "buy_shares", field: "price", message: "Enter a finite numeric value." }), cells.get(3));
    expect(note.message).toBe("1,250 could be 1250 or 1.250: write it without the comma, or as 1.250 if that is what it is.");
  });

  it("tells every other fault of the row beside the first", () => {
    const note = historyRowNote(row(6, "invalid", { event_id: "e5", event_type: "sell_call", field: "event_date", message: "Use an ISO transaction date." }), cells.get(6));
    expect(note.also.map(([c]) => c)).toEqual(["quantity", "fees", "option_type", "strike"]);
    expect(note.also[0][1]).toBe("x is not a whole number.");
    expect(note.also[2][1]).toBe("A sell call row is a call, not a put.");
  });

  it("leaves a row alone when the file's cells are another event's", () => {
    const note = historyRowNote(row(6, "invalid", { event_id: "other", event_type: "sell_call", field: "event_date", message: "Use an ISO transaction date." }), cells.get(6));
    expect(note).toEqual({ message: "Use an ISO transaction date.", also: [] });
  });

  it("finds nothing in a row without faults", () => {
    expect(historyCellProblems(cells.get(2)!)).toEqual([]);
  });
});

describe("refusals", () => {
  it("stand beside the input they name, with no note repeating the same sentence", () => {
    const e = new ApiError(422, "envelope", "Missing history columns: fees.", { import: "Missing history columns: fees." });
    expect(placeRefusal(e, ["import", "csv_text"])).toEqual({ beside: { import: "Missing history columns: fees." }, note: null, rest: [] });
  });

  it("keep the service's note when it says something else, and list fields the form does not show", () => {
    const e = new ApiError(422, "envelope", "Please correct the highlighted fields.", { csv_text: "Too long.", request: "Invalid value." });
    expect(placeRefusal(e, ["csv_text"])).toEqual({ beside: { csv_text: "Too long." }, note: "Please correct the highlighted fields.", rest: [["request", "Invalid value."]] });
    const net = new ApiError(0, "network", "The local service could not be reached.");
    expect(placeRefusal(net, ["stage_id"])).toEqual({ beside: {}, note: "The local service could not be reached.", rest: [] });
  });
});

describe("confirmation keys", () => {
  const keys = () => {
    let n = 0;
    return new ConfirmAttempts(() => `k${++n}`);
  };
  const network = new ApiError(0, "network", "unreachable");
  const refused = new ApiError(422, "envelope", "This import preview has expired.", { stage_id: "This import preview has expired." });

  it("repeat an attempt that never got an answer with its key, and give every answered attempt's successor a fresh one", () => {
    const a = keys();
    expect(a.keyFor("s1")).toBe("k1");
    a.settled(network);
    expect(a.keyFor("s1")).toBe("k1");
    a.settled(refused);
    expect(a.keyFor("s1")).toBe("k2");
    a.settled(null);
    expect(a.keyFor("s1")).toBe("k3");
  });

  it("never carry a key over to another stage", () => {
    const a = keys();
    a.keyFor("s1");
    a.settled(network);
    expect(a.keyFor("s2")).toBe("k2");
  });

  it("reach the service as the Idempotency-Key of each try, retries included", async () => {
    const sent: string[] = [];
    const replies: Array<"network" | number> = ["network", "network", 200, 200];
    const fetchImpl = async (_url: string, init: RequestInit = {}) => {
      sent.push((init.headers as Record<string, string>)["Idempotency-Key"]);
      const next = replies.shift();
      if (next === "network") throw new TypeError("Failed to fetch");
      return new Response(JSON.stringify({ result: { imported: 1 }, snapshot: {} }), { status: 200 });
    };
    const client = createClient("t", fetchImpl);
    const a = new ConfirmAttempts();
    const attempt = async (stageId: string) => {
      try {
        const r = await client.write("POST", "/api/import/confirm", { stage_id: stageId }, { key: a.keyFor(stageId) });
        a.settled(null);
        return r;
      } catch (e) {
        a.settled(e as ApiError);
        throw e;
      }
    };
    // The client's own retry and the user's second press carry the first key.
    await expect(attempt("s1")).rejects.toMatchObject({ kind: "network" });
    await expect(attempt("s1")).resolves.toMatchObject({ result: { imported: 1 } });
    await attempt("s2");
    expect(sent[0]).toBe(sent[1]);
    expect(sent[2]).toBe(sent[0]);
    expect(sent[3]).not.toBe(sent[0]);
    expect(new Set(sent).size).toBe(2);
  });
});

describe("the recognised format", () => {
  it("is named for every reader the service has, and for none it does not know", () => {
    // A stage without a reader's name is partial on purpose: the screen names no format then.
    const stage = (adapter?: string): Stage => ({ ...current([]), adapter }) as Stage;
    expect(formatLabel(stage("ibkr-current-state-v1"))).toBe("IBKR Activity statement or Flex query");
    expect(formatLabel(stage("degiro-current-state-v1"))).toBe("DEGIRO transactions export");
    expect(formatLabel(stage("trading212-current-state-v1"))).toBe("Trading 212 export");
    expect(formatLabel(stage("trade-republic-current-state-v1"))).toBe("Trade Republic export");
    expect(formatLabel(stage("quillmarrow-current-state-v1"))).toBe("quillmarrow current-state template");
    expect(formatLabel(stage("someone-else-v9"))).toBeNull();
    expect(formatLabel(stage())).toBeNull();
  });
});

describe("open options that expired before today", () => {
  it("are named among the rows ready to import, and only there", () => {
    const stage = current([
      row(2, "valid", { ticker: "MSFT", parsed: position({ ticker: "MSFT", option: option("put", "400", "2026-03-01") }) }),
      row(3, "valid", { ticker: "AAPL", parsed: position({ ticker: "AAPL", row_number: 3, shares: 100, raw_basis: "185", option: option("call", "195", "2026-03-02") }) }),
      row(4, "valid", { ticker: "NVDA", parsed: position({ ticker: "NVDA", row_number: 4, shares: 10, raw_basis: "100" }) }),
      row(5, "duplicate", { ticker: "KO", parsed: position({ ticker: "KO", row_number: 5, option: option("put", "50", "2025-12-19") }) }),
    ]);
    expect(pastExpiryRows(stage as Stage, "2026-03-02")).toEqual([{ row_number: 2, ticker: "MSFT", expiry: "2026-03-01" }]);
    expect(pastExpiryRows(history([row(2, "valid")]) as Stage, "2030-01-01")).toEqual([]);
  });
});
