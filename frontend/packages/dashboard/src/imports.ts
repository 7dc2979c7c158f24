// The import screens' logic without the DOM: what a preview stage says, the
// values a user supplies for rows that ask for them, the bodies sent to the
// service, and the key of each confirmation attempt.
//
// A stage is the service's answer to POST /api/import/preview: mode
// "transaction_history" or "current_state", rows with a status and the
// service's sentence, summary counts and notices.

import { ApiError, newIdempotencyKey } from "./api";
import { amountText, readAmount } from "./amounts";
import { moneyAsRead } from "./format";
import type { ImportHistoryEvent, ImportPosition, Stage, StageRow } from "./api/types";

export type { Stage, StageRow };

/** The statuses a stage gives its rows. */
export type RowStatus = StageRow["status"];

/** The formats the service reads, named as the user knows them. */
export const FORMAT_LABELS: Record<string, string> = {
  "quillmarrow-history-v1": "quillmarrow history template",
  "quillmarrow-current-state-v1": "quillmarrow current-state template",
  "quillmarrow-phone-capture-v1": "phone entries",
  "ibkr-current-state-v1": "IBKR Activity statement or Flex query",
  "degiro-current-state-v1": "DEGIRO transactions export",
  "trading212-current-state-v1": "Trading 212 export",
  "trade-republic-current-state-v1": "Trade Republic export",
};

/** The name of the format a stage was read as, or null for a reader the screen does not know. */
export function formatLabel(stage: Stage): string | null {
  return stage.adapter ? FORMAT_LABELS[stage.adapter] ?? null : null;
}

/** Row number (as text) → column → value, as the preview takes them. */
export type Enrichments = Stage["enrichments"];

export const STATUS_LABELS: Record<RowStatus, string> = {
  needs_input: "Needs input",
  invalid: "Cannot be imported",
  valid: "Ready",
  duplicate: "Already recorded",
  set_aside: "Set aside",
};

export const STATUS_TONES: Record<RowStatus, string> = {
  needs_input: "review",
  invalid: "urgent",
  valid: "ok",
  duplicate: "muted",
  set_aside: "muted",
};

/** Rows that need the user come first, then what will be written, then what stays out. */
export const STATUS_ORDER: RowStatus[] = ["needs_input", "invalid", "valid", "duplicate", "set_aside"];

export function statusLabel(status: string): string {
  return (STATUS_LABELS as Record<string, string>)[status] ?? status;
}

export function statusTone(status: string): string {
  return (STATUS_TONES as Record<string, string>)[status] ?? "muted";
}

export interface RowGroup {
  status: string;
  label: string;
  rows: StageRow[];
}

/**
 * The stage's rows grouped by status in STATUS_ORDER, each group keeping the
 * stage's own order (the replay order of a history). A status the screen does
 * not know is kept in a group of its own at the end, never dropped.
 */
export function groupRows(rows: StageRow[]): RowGroup[] {
  const byStatus = new Map<string, StageRow[]>();
  for (const r of rows) {
    const list = byStatus.get(r.status) ?? [];
    list.push(r);
    byStatus.set(r.status, list);
  }
  const order = [...STATUS_ORDER, ...[...byStatus.keys()].filter((s) => !(STATUS_ORDER as string[]).includes(s))];
  return order.filter((s) => byStatus.has(s)).map((s) => ({ status: s, label: statusLabel(s), rows: byStatus.get(s)! }));
}

/** The counts per status: the stage's summary where it has one, else counted from the rows. */
export function statusCounts(stage: Stage): Record<RowStatus, number> {
  const counted: Record<RowStatus, number> = { valid: 0, duplicate: 0, invalid: 0, needs_input: 0, set_aside: 0 };
  for (const r of stage.rows ?? []) if (r.status in counted) counted[r.status as RowStatus] += 1;
  const s: Partial<Record<RowStatus, number>> = stage.summary ?? {};
  for (const k of STATUS_ORDER) if (typeof s[k] === "number") counted[k] = s[k]!;
  return counted;
}

export type ConfirmState =
  | { can: true; kind: "history" | "current_state"; text: string }
  | { can: false; reason: "blocked" | "empty" | "nothing_new"; text: string };

export const BLOCKED_TEXT =
  "Nothing can be imported from this file yet. A history is recorded whole, so every row marked above as needing input or as not importable blocks the whole file. Correct those rows in the file, then choose or paste it again and preview it; nothing is written until then.";

/**
 * Whether the stage can be confirmed, and what confirming does, in words.
 * A history with any invalid or needs-input row, or with no rows at all, is
 * blocked: the service records a history whole or not at all. A stage with
 * nothing new to write is not offered either.
 */
export function confirmState(stage: Stage): ConfirmState {
  const c = statusCounts(stage);
  const rows = stage.rows ?? [];
  if (stage.mode === "transaction_history") {
    if (rows.length === 0) return { can: false, reason: "empty", text: "This file holds no rows to import. Add the events below the header and preview it again." };
    if (c.invalid > 0 || c.needs_input > 0) return { can: false, reason: "blocked", text: BLOCKED_TEXT };
    if (c.valid === 0) return { can: false, reason: "nothing_new", text: "Every event in this file is already in your records; there is nothing new to import." };
    const tickers = new Set(rows.filter((r) => r.status === "valid").map((r) => r.ticker ?? ""));
    return {
      can: true,
      kind: "history",
      text: `Confirming records ${count(c.valid, "event")} for ${count(tickers.size, "position")}, all of them or none.`,
    };
  }
  if (rows.length === 0) return { can: false, reason: "empty", text: "This file holds no rows to import. Add your positions below the header and preview it again." };
  if (c.valid === 0) {
    return { can: false, reason: "nothing_new", text: "No row of this file is ready to import. Rows that need input can be completed above; rows already recorded stay as they are." };
  }
  const left = c.invalid + c.needs_input;
  return {
    can: true,
    kind: "current_state",
    text: `Confirming adds ${count(c.valid, "position")}.` + (left ? ` ${count(left, "row")} that ${left === 1 ? "needs" : "need"} attention ${left === 1 ? "is" : "are"} left out and can be imported later.` : ""),
  };
}

/**
 * Rows ready to import whose open option expired before `today`: the
 * confirmation waits until the user says these old expiries are meant, as
 * the manual option form asks.
 */
export function pastExpiryRows(stage: Stage, today: string): Array<{ row_number: number; ticker: string; expiry: string }> {
  if (stage.mode === "transaction_history") return [];
  const out: Array<{ row_number: number; ticker: string; expiry: string }> = [];
  for (const r of stage.rows ?? []) {
    if (r.status !== "valid") continue;
    const option = (r.parsed as Partial<ImportPosition> | null | undefined)?.option;
    const expiry = String(option?.expiry ?? "");
    if (/^\d{4}-\d{2}-\d{2}$/.test(expiry) && expiry < today) out.push({ row_number: Number(r.row_number), ticker: String(r.ticker ?? ""), expiry });
  }
  return out;
}

function count(n: number, word: string): string {
  return `${n} ${n === 1 ? word : `${word}s`}`;
}

/** The columns of the current-state template, with the words the forms use for them. */
export const COLUMN_LABELS: Record<string, string> = {
  ticker: "Ticker",
  shares: "Shares held",
  raw_basis: "Cost per share",
  share_fees: "Share fees",
  option_type: "Open option",
  strike: "Strike",
  premium: "Premium per share",
  contracts: "Contracts",
  expiry: "Expiry",
  option_fees: "Option fees",
};

export function columnLabel(column: string): string {
  return COLUMN_LABELS[column] ?? column.replace(/_/g, " ");
}

/** How each input of an enrichment form is entered. */
export function columnInput(column: string): { kind: "select"; options: Array<[string, string]> } | { kind: "text"; inputMode: "decimal" | "numeric" | "text"; placeholder?: string } {
  switch (column) {
    case "option_type":
      return { kind: "select", options: [["", "None"], ["call", "Call"], ["put", "Put"]] };
    case "shares":
    case "contracts":
      return { kind: "text", inputMode: "numeric" };
    case "raw_basis":
    case "share_fees":
    case "strike":
    case "premium":
    case "option_fees":
      return { kind: "text", inputMode: "decimal" };
    case "expiry":
      return { kind: "text", inputMode: "text", placeholder: "YYYY-MM-DD" };
    default:
      return { kind: "text", inputMode: "text" };
  }
}

export interface EnrichmentField {
  column: string;
  label: string;
  hint: string | null;
  suggested: string | null;
}

export interface EnrichmentForm {
  row_number: number;
  ticker: string | null;
  fields: EnrichmentField[];
  /** What the file already gave for the row, shown beside the form. */
  known: Array<[string, string]>;
  /** The values entered before, as typed, for the row's fields. */
  values: Record<string, string>;
  /** A refused value: the field it was typed in and the service's sentence. */
  refusal: { column: string | null; message: string } | null;
}

/**
 * One form per row that asks for values: a current-state row in needs_input
 * with missing fields. History rows never get one; a history is corrected
 * in its file.
 */
export function enrichmentForms(stage: Stage): EnrichmentForm[] {
  if (stage.mode === "transaction_history") return [];
  const out: EnrichmentForm[] = [];
  for (const r of stage.rows ?? []) {
    // A refused value keeps its row's questions: the row comes back invalid
    // with the fields it asked for, and stays editable beside the sentence.
    const asks = r.status === "needs_input" || r.status === "invalid";
    if (!asks || !Array.isArray(r.missing_fields) || r.missing_fields.length === 0) continue;
    const missing = new Set(r.missing_fields);
    const fields = r.missing_fields.map((column) => {
      const h = r.hints?.[column];
      const suggested = h && typeof h.suggested === "string" && h.suggested.trim() ? h.suggested.trim() : null;
      return { column, label: columnLabel(column), hint: h && typeof h.message === "string" ? h.message : null, suggested };
    });
    const known: Array<[string, string]> = [];
    for (const [k, v] of Object.entries(r.prefilled ?? {})) {
      if (!missing.has(k) && typeof v === "string" && v.trim() !== "") known.push([columnLabel(k), v.trim()]);
    }
    const values: Record<string, string> = {};
    const entered = stage.enrichments?.[String(r.row_number)] ?? {};
    for (const column of r.missing_fields) {
      const v = entered[column] ?? (r.status === "invalid" ? r.prefilled?.[column] : undefined);
      if (typeof v === "string" && v !== "") values[column] = v;
    }
    const refusal = r.status === "invalid" ? { column: r.field && missing.has(r.field) ? r.field : null, message: r.message ?? "" } : null;
    out.push({ row_number: r.row_number, ticker: r.ticker ?? null, fields, known, values: r.status === "invalid" ? values : {}, refusal });
  }
  return out;
}

/**
 * The enrichments of the next preview: those the stage was made with, overlaid
 * by what the user entered now (trimmed; blank entries leave the earlier value).
 * Earlier values must travel again, or the rows they completed would ask again.
 */
export function mergeEnrichments(earlier: Enrichments | undefined, entered: Enrichments): Enrichments {
  const out: Enrichments = {};
  for (const [row, cols] of Object.entries(earlier ?? {})) out[row] = { ...cols };
  for (const [row, cols] of Object.entries(entered)) {
    for (const [col, value] of Object.entries(cols)) {
      const v = typeof value === "string" ? value.trim() : "";
      if (v === "") continue;
      // Amounts are read as typed (a decimal comma too) and sent as exact text.
      const input = columnInput(col);
      (out[row] ??= {})[col] = input.kind === "text" && input.inputMode !== "text" ? (amountText(v) as string) : v;
    }
  }
  return out;
}

/** Whether anything was entered that the next preview would send anew. */
export function hasEntries(entered: Enrichments): boolean {
  return Object.values(entered).some((cols) => Object.values(cols).some((v) => typeof v === "string" && v.trim() !== ""));
}

export const PASTED_SOURCE = "pasted-records.csv";

/**
 * The body of POST /api/import/preview. Enrichments are sent only when there
 * are some (a history refuses any), and a file's own name is its source name.
 */
export function previewBody(text: string, sourceName: string | null, enrichments?: Enrichments): Record<string, unknown> {
  const body: Record<string, unknown> = { csv_text: text, source_name: sourceName && sourceName.trim() ? sourceName.trim() : PASTED_SOURCE };
  if (enrichments && Object.keys(enrichments).length) body.enrichments = enrichments;
  return body;
}

/** The event a history row was read as: only a ready row holds one. */
export function historyEvent(row: StageRow): ImportHistoryEvent | null {
  const p = row.parsed;
  return p && "event_type" in p ? p : null;
}

/** The position a current-state row was read as, when it was read. */
export function stagedPosition(row: StageRow): ImportPosition | null {
  const p = row.parsed;
  return p && "shares" in p ? p : null;
}

/** The event types a history file may name, in the words of its event_type column. */
export const HISTORY_EVENT_TYPES = ["buy_shares", "sell_put", "sell_call", "buy_to_close", "expired", "assigned", "called_away"] as const;

function contracts(n: unknown): string {
  return `${n} ${Number(n) === 1 ? "contract" : "contracts"}`;
}

/** Every amount a history event was read with, as words: what its price stands for by its type, its fees, its option's terms. */
function historyAmounts(p: ImportHistoryEvent, currency: string | null): string {
  const m = (v: unknown) => moneyAsRead(v, currency);
  const fees = `fees ${m(p.fees)}`;
  if (p.event_type === "buy_shares") return `${p.quantity} ${Number(p.quantity) === 1 ? "share" : "shares"} at ${m(p.price)}, ${fees}`;
  const terms = [`${p.option_type ?? "option"} strike ${m(p.strike)}`, `expiry ${p.expiry ?? "—"}`, contracts(p.quantity)];
  if (Number(p.multiplier) !== 100) terms.push(`${p.multiplier} shares each`);
  if (p.event_type === "sell_put" || p.event_type === "sell_call") terms.push(`premium ${m(p.price)} per share`);
  else if (p.event_type === "buy_to_close") terms.push(`closing price ${m(p.price)} per share`);
  else if (Number(p.price) !== 0) terms.push(`price ${m(p.price)} (not used)`);
  terms.push(fees);
  return terms.join(", ");
}

/**
 * A short description of what a row stands for: the event of a history with
 * every amount it was read with, the position of a current state.
 */
export function rowDetail(row: StageRow, mode: string, currency: string | null = null): string {
  if (mode === "transaction_history") {
    const p = historyEvent(row);
    const type = (p?.event_type ?? row.event_type ?? "").toString();
    const date = (p?.event_date ?? row.event_date ?? "").toString();
    const head = [type.replace(/_/g, " "), date].filter(Boolean).join(" ");
    return p ? `${head}: ${historyAmounts(p, currency)}` : head;
  }
  const p = stagedPosition(row);
  if (!p) return "";
  const m = (v: unknown) => moneyAsRead(v, currency);
  const bits: string[] = [];
  if (Number(p.shares) > 0) bits.push(`${p.shares} shares at ${m(p.raw_basis)}` + (Number(p.share_fees) ? `, fees ${m(p.share_fees)}` : ""));
  const o = p.option;
  if (o && typeof o === "object") {
    bits.push(`${o.type} strike ${m(o.strike)}, premium ${m(o.premium)} per share, ${contracts(o.contracts)}, expiry ${o.expiry}` + (Number(o.opening_fees) ? `, fees ${m(o.opening_fees)}` : ""));
  }
  return bits.join(" · ");
}

/** Where each refusal is shown: beside the input it names, or in a note when it names none shown. */
export interface PlacedRefusal {
  beside: Record<string, string>;
  /** The sentence for the note, or null when every part of it stands beside an input already. */
  note: string | null;
  /** Field messages whose field is not shown on this form. */
  rest: Array<[string, string]>;
}

export function placeRefusal(error: ApiError | null, placed: string[]): PlacedRefusal {
  if (!error) return { beside: {}, note: null, rest: [] };
  const beside: Record<string, string> = {};
  const rest: Array<[string, string]> = [];
  for (const [k, v] of Object.entries(error.fields)) {
    if (placed.includes(k)) beside[k] = v;
    else rest.push([k, v]);
  }
  const repeated = Object.values(beside).includes(error.message);
  return { beside, note: repeated && rest.length === 0 ? null : error.message, rest };
}

/**
 * The Idempotency-Key of each confirmation attempt. An attempt that got an
 * answer from the service, a success or a refusal, is over: the next press
 * is a new attempt with a fresh key. An attempt that never got an answer (the
 * service could not be reached) may have been recorded, so pressing again
 * repeats it with the same key. Another stage is always another attempt.
 */
export class ConfirmAttempts {
  private pending: { stageId: string; key: string } | null = null;
  constructor(private readonly makeKey: () => string = newIdempotencyKey) {}

  keyFor(stageId: string): string {
    if (!this.pending || this.pending.stageId !== stageId) this.pending = { stageId, key: this.makeKey() };
    return this.pending.key;
  }

  /** Called after the attempt ended; `error` is null on success. */
  settled(error: ApiError | null): void {
    if (error && error.kind === "network") return;
    this.pending = null;
  }
}

// ---- A history file's rows as the file holds them ----

const CELL_SEPARATORS = [",", ";", "\t"];

/** The records of CSV text: quoted cells may hold separators, quotes and line breaks. */
export function csvRecords(text: string, separator: string): string[][] {
  const out: string[][] = [];
  let record: string[] = [];
  let cell = "";
  let quoted = false;
  let i = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  for (; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"') {
        if (text[i + 1] === '"') { cell += '"'; i++; } else quoted = false;
      } else cell += c;
    } else if (c === '"' && cell === "") quoted = true;
    else if (c === separator) { record.push(cell); cell = ""; }
    else if (c === "\n" || c === "\r") {
      if (c === "\r" && text[i + 1] === "\n") i++;
      record.push(cell);
      out.push(record);
      record = [];
      cell = "";
    } else cell += c;
  }
  if (cell !== "" || record.length) { record.push(cell); out.push(record); }
  return out;
}

/**
 * The cells of each row of a history template file by the row number the
 * preview gives it (the header is row 1, empty lines are skipped), or an
 * empty map for text that is no such file.
 */
export function historyFileRows(text: string): Map<number, Record<string, string>> {
  const rows = new Map<number, Record<string, string>>();
  for (const separator of CELL_SEPARATORS) {
    const records = csvRecords(text, separator).filter((r) => !(r.length === 1 && r[0].trim() === ""));
    if (!records.length) return rows;
    const header = records[0].map((c) => c.trim().toLowerCase());
    if (!header.includes("event_id") || !header.includes("event_type")) continue;
    records.slice(1).forEach((cells, i) => {
      const row: Record<string, string> = {};
      header.forEach((name, k) => { row[name] = (cells[k] ?? "").trim(); });
      rows.set(i + 2, row);
    });
    return rows;
  }
  return rows;
}

const PRICE_MEANS: Record<string, string> = {
  buy_shares: "the price paid per share",
  sell_put: "the premium received per share",
  sell_call: "the premium received per share",
  buy_to_close: "the price paid per share to close the option",
  expired: "not used, as nothing is paid when an option expires: enter 0",
  assigned: "not used, as the shares are bought at the strike: enter 0",
  called_away: "not used, as the shares are sold at the strike: enter 0",
};

const REQUIRED = ["event_id", "account_id", "broker", "ticker", "event_type", "event_date", "quantity", "price", "fees"];
const OPTION_REQUIRED = ["option_type", "strike", "expiry", "multiplier", "option_ref"];

function isDay(v: string): boolean {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(v)) return false;
  const d = new Date(`${v}T00:00:00Z`);
  return !Number.isNaN(d.getTime()) && d.toISOString().slice(0, 10) === v;
}

/** Why an amount cell cannot be read, with both readings where a comma could mean either. */
function amountProblem(cell: string): string | null {
  if (!cell.includes(",") && /^[+-]?(\d+\.?\d*|\.\d+)$/.test(cell)) return Number(cell) < 0 ? `${cell} is below 0.` : null;
  if (cell.includes(",")) {
    const read = readAmount(cell, ".");
    if ("refusal" in read) return read.refusal;
    if (/^\d+(\.\d+)?$/.test(read.text)) return `${cell} is written with a comma: write it as ${read.text}.`;
  }
  return `${cell} is not an amount: write a number such as 12.50.`;
}

/** The faults of a history row's cells, column by column, as sentences. */
export function historyCellProblems(cells: Record<string, string>): Array<[string, string]> {
  const out: Array<[string, string]> = [];
  const type = (cells.event_type ?? "").toLowerCase();
  const known = (HISTORY_EVENT_TYPES as readonly string[]).includes(type);
  if (type && !known && !type.startsWith("unsupported_")) out.push(["event_type", `${cells.event_type} is not an event type.`]);
  // Only a known event says whether the option's columns belong to it.
  const option = known && type !== "buy_shares";
  const blank = [...REQUIRED, ...(option ? OPTION_REQUIRED : [])].filter((c) => !(cells[c] ?? ""));
  for (const c of blank) out.push([c, c === "price" && PRICE_MEANS[type] ? `The price is empty; for this event it is ${PRICE_MEANS[type]}.` : "It is empty."]);
  const filled = (c: string) => !!(cells[c] ?? "");
  if (filled("event_date") && !isDay(cells.event_date)) out.push(["event_date", `${cells.event_date} is not a date written as YYYY-MM-DD.`]);
  if (filled("quantity") && !/^\+?\d+$/.test(cells.quantity)) out.push(["quantity", `${cells.quantity} is not a whole number.`]);
  for (const c of ["price", "fees"]) {
    const problem = filled(c) ? amountProblem(cells[c]) : null;
    if (problem) out.push([c, problem]);
  }
  if (option) {
    const ot = (cells.option_type ?? "").toLowerCase();
    const implied = type === "sell_put" || type === "assigned" ? "put" : type === "sell_call" || type === "called_away" ? "call" : null;
    if (ot && ot !== "call" && ot !== "put") out.push(["option_type", `${cells.option_type} is neither call nor put.`]);
    else if (ot && implied && ot !== implied) out.push(["option_type", `A ${type.replace(/_/g, " ")} row is a ${implied}, not a ${ot}.`]);
    if (filled("strike")) {
      const problem = amountProblem(cells.strike) ?? (Number(cells.strike) > 0 ? null : "The strike must be above 0.");
      if (problem) out.push(["strike", problem]);
    }
    if (filled("expiry") && !isDay(cells.expiry)) out.push(["expiry", `${cells.expiry} is not a date written as YYYY-MM-DD.`]);
    if (filled("multiplier") && !/^\+?\d+$/.test(cells.multiplier)) out.push(["multiplier", `${cells.multiplier} is not a whole number.`]);
  }
  return out;
}

const UNKNOWN_TYPE = "Choose a supported transaction-history event type.";
const NOT_A_NUMBER = "Enter a finite numeric value.";

/** What a history row's sentence adds to the service's: the types, what its price is, both readings of an amount. */
export interface HistoryRowNote {
  /** The service's sentence with what it leaves unsaid. */
  message: string;
  /** The row's other faults, each with its column, found in the file's cells. */
  also: Array<[string, string]>;
}

export function historyRowNote(row: StageRow, cells: Record<string, string> | undefined): HistoryRowNote {
  let message = row.message ?? "";
  if (row.status !== "invalid" && row.status !== "needs_input") return { message, also: [] };
  // The cells are the row's only when they are the event the preview names.
  const mine = cells && (!row.event_id || cells.event_id === row.event_id) ? cells : undefined;
  const type = String(row.event_type ?? mine?.event_type ?? "").toLowerCase();
  if (row.field === "event_type" && message === UNKNOWN_TYPE) {
    message += ` The event types are ${HISTORY_EVENT_TYPES.join(", ")}.`;
  }
  const blanks = row.field === "needs_input" ? /:\s*(.+)\.$/.exec(message)?.[1].split(/,\s*|\s+and\s+/).map((s) => s.trim()) ?? [] : [];
  if (blanks.includes("price") && PRICE_MEANS[type]) message += ` For ${type.replace(/_/g, " ")}, the price is ${PRICE_MEANS[type]}.`;
  if (mine && row.field && message.startsWith(NOT_A_NUMBER) && (mine[row.field] ?? "").includes(",")) {
    const problem = amountProblem(mine[row.field]);
    if (problem) message = problem;
  }
  if (!mine) return { message, also: [] };
  const told = new Set([row.field ?? "", ...blanks]);
  if (row.field === "needs_input" && message.startsWith("Option type must be")) told.add("option_type");
  const also = historyCellProblems(mine).filter(([c]) => !told.has(c));
  return { message, also };
}
