import type { PositionAccount, WheelPositionRow } from "./api/types";
// Display helpers: money, counts and dates as the screens show them.

export function num(value: unknown): number | null {
  if (value === null || value === undefined || value === "") return null;
  const n = typeof value === "number" ? value : Number(value);
  return Number.isFinite(n) ? n : null;
}

const moneyFormats = new Map<string, Intl.NumberFormat>();

function moneyFormat(currency: string | null, most: number): Intl.NumberFormat {
  const key = `${currency ?? ""}|${most}`;
  let f = moneyFormats.get(key);
  if (!f) {
    f = currency
      ? new Intl.NumberFormat("en-US", { style: "currency", currency, minimumFractionDigits: 2, maximumFractionDigits: most })
      : new Intl.NumberFormat("en-US", { minimumFractionDigits: 2, maximumFractionDigits: most });
    moneyFormats.set(key, f);
  }
  return f;
}

export function money(value: unknown, currency: string | null = null): string {
  const n = num(value);
  if (n === null) return "—";
  // Never show a negative zero.
  return moneyFormat(currency, 2).format(Math.abs(n) < 0.005 ? 0 : n);
}

// The display currency, for texts built away from the screens' context.
let shownCurrency: string | null = null;

export function setShownCurrency(currency: string | null | undefined): void {
  shownCurrency = currency ?? null;
}

/**
 * An amount as it was read, with cents and every further place it has
 * ("0.8" → "$0.80", "0.1225" → "$0.1225"), so a reading can be checked.
 */
export function moneyAsRead(value: unknown, currency: string | null = shownCurrency): string {
  const n = num(value);
  if (n === null) return "—";
  return moneyFormat(currency, 6).format(n === 0 ? 0 : n);
}

// One formatter per number of places: toLocaleString would build one per call,
// and the event audit formats several figures for every event.
const plainFormats = new Map<number, Intl.NumberFormat>();

export function plain(value: unknown, digits = 4): string {
  const n = num(value);
  if (n === null) return "—";
  let f = plainFormats.get(digits);
  if (!f) {
    f = new Intl.NumberFormat("en-US", { maximumFractionDigits: digits });
    plainFormats.set(digits, f);
  }
  return f.format(n);
}

export function signClass(value: unknown): string {
  const n = num(value);
  if (n === null || Math.abs(n) < 0.005) return "";
  return n > 0 ? "pos" : "neg";
}

export function plural(n: number, word: string, many = `${word}s`): string {
  return `${n} ${n === 1 ? word : many}`;
}

/** Days from `today` (YYYY-MM-DD) to `iso` (YYYY-MM-DD); null when either is unreadable. */
export function daysBetween(today: string, iso: unknown): number | null {
  if (typeof iso !== "string" || !/^\d{4}-\d{2}-\d{2}/.test(iso)) return null;
  const a = Date.UTC(+today.slice(0, 4), +today.slice(5, 7) - 1, +today.slice(8, 10));
  const b = Date.UTC(+iso.slice(0, 4), +iso.slice(5, 7) - 1, +iso.slice(8, 10));
  if (!Number.isFinite(a) || !Number.isFinite(b)) return null;
  return Math.round((b - a) / 86400000);
}

export function dteText(d: number | null | undefined): string {
  if (d === null || d === undefined) return "expiry unknown";
  if (d < 0) return `expired ${plural(-d, "day")} ago`;
  if (d === 0) return "expires today";
  return `${plural(d, "day")} to expiry`;
}

export function localToday(now: Date = new Date()): string {
  const y = now.getFullYear();
  const m = String(now.getMonth() + 1).padStart(2, "0");
  const d = String(now.getDate()).padStart(2, "0");
  return `${y}-${m}-${d}`;
}

export function day(value: unknown): string {
  return typeof value === "string" && value.length >= 10 ? value.slice(0, 10) : "—";
}

/** An audit time (ISO-8601 with an offset) as the local date and minute, "2026-12-17 22:45"; "—" when it cannot be read. */
export function localMinute(value: unknown): string {
  if (typeof value !== "string" || !value) return "—";
  const t = new Date(value);
  if (Number.isNaN(t.getTime())) return "—";
  const hh = String(t.getHours()).padStart(2, "0");
  const mm = String(t.getMinutes()).padStart(2, "0");
  return `${localToday(t)} ${hh}:${mm}`;
}

const STATE_LABELS: Record<string, string> = {
  flat: "Flat",
  holding_shares: "Holding shares",
  short_put: "Short put",
  covered_call: "Covered call",
  multi_leg: "Several open legs",
};

export function stateLabel(state: unknown): string {
  return STATE_LABELS[String(state)] ?? String(state ?? "—");
}

const EVENT_LABELS: Record<string, string> = {
  own_shares: "Shares bought",
  sell_put: "Put sold",
  sell_call: "Call sold",
  buy_to_close: "Bought to close",
  expired_otm: "Expired worthless",
  put_assigned: "Put assigned",
  called_away: "Called away",
  roll_option: "Rolled",
  roll_option_legs: "Rolled several legs",
  undo: "Undo",
  archive_record: "Archived",
  unarchive_record: "Unarchived",
  correct_share_lot: "Shares corrected",
  correct_open_option: "Option corrected",
  correct_event_dates: "Event dates corrected",
  correct_premium_allocation: "Premium allocation corrected",
  correct_account_split: "Account split corrected",
  import_buy_shares: "Shares bought (imported)",
  import_sell_put: "Put sold (imported)",
  import_sell_call: "Call sold (imported)",
  import_buy_to_close: "Bought to close (imported)",
  import_expired: "Expired (imported)",
  import_assigned: "Assigned (imported)",
  import_called_away: "Called away (imported)",
  import_current_state: "Imported current state",
  link_option_reference: "Linked to a phone capture",
  journal_open: "Journal trade opened",
  journal_closed: "Journal trade closed",
};

export function eventLabel(kind: unknown): string {
  const k = String(kind ?? "");
  return EVENT_LABELS[k] ?? k.replace(/_/g, " ");
}

const SOURCE_LABELS: Record<string, string> = {
  manual: "entered by hand",
  sample: "sample",
  "put-assignment": "from a put assignment",
  put_assignment: "from a put assignment",
  import: "imported",
  csv_import: "imported from a file",
  current_state_import: "imported from a file",
  history_import: "imported from a file",
  "csv-import": "imported from a file",
  "current-state-import": "imported from a file",
  "transaction-history-import": "imported from a file",
  phone: "from the phone",
  connector: "from a broker connection",
};

/** Where a record or lot came from, in words. */
export function sourceLabel(source: unknown): string {
  const s = String(source ?? "");
  return SOURCE_LABELS[s] ?? `from ${s.replace(/[_-]+/g, " ")}`;
}

export function legLabel(leg: { type?: unknown; strike?: unknown }): string {
  const t = typeof leg.type === "string" && leg.type ? leg.type[0].toUpperCase() + leg.type.slice(1) : "Option";
  return `${t} ${plain(leg.strike)}`;
}

/** The positions' accounts, as the control room's snapshot lists them (its rows may be held back as null). */
type NamedAccounts = {
  wheel_positions?: ReadonlyArray<(Partial<Pick<WheelPositionRow, "ticker">> & { accounts?: ReadonlyArray<Partial<PositionAccount>> }) | null>;
};

/**
 * An account as the user named it on that position (on any position when no
 * ticker is given); its id when it has no name.
 */
export function accountName(ticker: string, account: unknown, snapshot?: NamedAccounts | null): string {
  const id = String(account ?? "") || "default";
  const positions = snapshot?.wheel_positions ?? [];
  const among = ticker ? positions.filter((p) => p?.ticker === ticker) : positions;
  // An import names the account it makes by its id; a name the user gave wins.
  const names = among.flatMap((p) => p?.accounts ?? []).filter((a) => a?.id === id && a?.name).map((a) => String(a.name));
  const named = names.find((n) => n !== id);
  if (named) return named;
  if (id === "standalone") return "Journal trades without an account";
  return id === "default" ? "Main account" : id;
}

/**
 * A held position's identity ("AAPL@default") as the user knows it: the
 * ticker alone, with the account's name where the ticker is held in several
 * accounts (or the name is not the default one).
 */
export function heldName(identity: string, snapshot?: NamedAccounts | null): string {
  const at = identity.lastIndexOf("@");
  if (at <= 0) return identity;
  const ticker = identity.slice(0, at);
  const account = identity.slice(at + 1);
  const position = (snapshot?.wheel_positions ?? []).find((p) => p?.ticker === ticker);
  const accounts = position?.accounts ?? [];
  if (accounts.length > 1 || (account !== "default" && account !== "")) return `${ticker} (${accountName(ticker, account, snapshot)})`;
  return ticker;
}

/** Sentences of the local service that a screen says in other words. */
const SAID_OTHERWISE: Array<[RegExp, string]> = [
  [/^Choose a option direction: long_call, long_put, short_call, short_put\.$/, "Choose the option's side: a long call, a long put, a short call or a short put."],
  [/^Choose a stock direction: long_stock, short_stock\.$/, "Choose the stock's side: long or short."],
  [/^Only 1 reviewed closed trades\./, "Only 1 reviewed closed trade."],
  // The desktop is named as it is on every system.
  [/\bthis Mac\b/g, "this computer"],
  [/\bthe Mac\b/g, "the computer"],
];

/**
 * A sentence of the local service with the program's codes in it, in words:
 * "AAPL@default" → "AAPL", "one_sentence_thesis.text" → "one sentence
 * thesis", "weak_evidence" → "weak evidence", "sources[0].url" → "source 1 url".
 */
export function readable(text: unknown, snapshot?: NamedAccounts | null): string {
  return SAID_OTHERWISE.reduce((t, [from, to]) => t.replace(from, to), String(text ?? ""))
    .replace(/\b([A-Z][A-Z0-9.\-]*)@([A-Za-z0-9_\-]+)\b/g, (m) => heldName(m, snapshot))
    .replace(/\b([a-z][a-z0-9_]*)\[(\d+)\](?:\.(?=[a-z]))?/g, (m, name: string, i: string) => `${name.replace(/s$/, "")} ${Number(i) + 1}${m.endsWith(".") ? " " : ""}`)
    .replace(/\b([a-z][a-z0-9_]*)\.text\b/g, "$1")
    .replace(/\b([a-z][a-z0-9_]*)\.(summary|conditions|trigger|risk)\b/g, "$1 $2")
    .replace(/\b([a-z][a-z0-9]*(?:_[a-z0-9]+)+)\b/g, (m) => m.replace(/_/g, " "));
}
