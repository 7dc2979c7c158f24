// Amounts as people type them. Every amount field of the screens is read
// here: a decimal comma ("1,25") or a decimal point, grouping marks and
// blanks, as the display currency writes numbers. An entry that could mean
// two amounts ("1,250" where the point is the decimal mark, "1.250" where the
// comma is) is refused with both readings instead of being guessed; the
// refusal travels in the request body as an AmountRefusal and the client
// turns it into a field message before anything is sent.

/** Which mark separates the decimals in the display currency's writing. */
export type DecimalMark = "." | ",";

const COMMA_CURRENCIES = new Set(["EUR", "CZK"]);
let mark: DecimalMark = ".";

/** Sets the mark from the display currency (EUR and CZK write a decimal comma). */
export function setDisplayCurrency(currency: string | null | undefined): void {
  mark = currency && COMMA_CURRENCIES.has(currency) ? "," : ".";
}

export function decimalMark(): DecimalMark {
  return mark;
}

export type AmountReading = { text: string } | { refusal: string };

const COMMA_GROUP = /^[+-]?[1-9]\d{0,2},\d{3}$/;
const POINT_GROUP = /^[+-]?[1-9]\d{0,2}\.\d{3}$/;
const COMMA_GROUPS = /^[+-]?\d{1,3}(,\d{3}){2,}$/;
const POINT_GROUPS = /^[+-]?\d{1,3}(\.\d{3}){2,}$/;

/**
 * Reads one typed amount into plain number text ("1,25" → "1.25",
 * "1.234,56" → "1234.56"), or a refusal sentence naming both readings.
 * Text that is no number at all comes back unchanged, for the service to
 * refuse in its own words. Empty text reads as empty text.
 */
export function readAmount(typed: string, decimal: DecimalMark = mark): AmountReading {
  const t = typed.trim().replace(/[\s\u00a0\u202f'\u2019]/g, "");
  if (t === "") return { text: "" };
  const comma = t.lastIndexOf(",");
  const point = t.lastIndexOf(".");
  if (comma >= 0 && point >= 0) {
    const decimalAt = Math.max(comma, point);
    const grouping = decimalAt === comma ? "." : ",";
    const head = t.slice(0, decimalAt);
    const grouped = new RegExp(`^[+-]?\\d{1,3}(\\${grouping}\\d{3})*$`);
    // Marks in the wrong places ("1,2.5") are no amount: the service refuses it.
    if (!grouped.test(head) || /[.,]/.test(t.slice(decimalAt + 1))) return { text: t };
    return { text: `${head.split(grouping).join("")}.${t.slice(decimalAt + 1)}` };
  }
  if (comma >= 0) {
    if (COMMA_GROUPS.test(t)) return { text: t.replace(/,/g, "") };
    if (t.indexOf(",") !== comma) return { text: t };
    if (decimal === "." && COMMA_GROUP.test(t)) {
      const whole = t.replace(",", "");
      const asPoint = t.replace(",", ".");
      return { refusal: `${typed.trim()} could be ${whole} or ${asPoint}: write it without the comma, or as ${asPoint} if that is what it is.` };
    }
    return { text: t.replace(",", ".") };
  }
  if (point >= 0) {
    if (POINT_GROUPS.test(t)) return { text: t.replace(/\./g, "") };
    if (decimal === "," && POINT_GROUP.test(t)) {
      const whole = t.replace(".", "");
      const asComma = t.replace(".", ",");
      return { refusal: `${typed.trim()} could be ${whole} or ${asComma}: write ${whole} for the whole number, or ${asComma} with a decimal comma.` };
    }
  }
  return { text: t };
}

/** An amount that could not be read without guessing; never sent. */
export class AmountRefusal {
  constructor(readonly message: string, readonly typed: string) {}
  toJSON(): string {
    return this.typed;
  }
}

/**
 * A typed amount for a request body: absent when empty, a number when it
 * reads as one, an AmountRefusal when it is ambiguous, and otherwise the
 * text itself so the service answers beside the field.
 */
export function amountValue(typed: string): number | AmountRefusal | string | undefined {
  const r = readAmount(typed);
  if ("refusal" in r) return new AmountRefusal(r.refusal, typed);
  if (r.text === "") return undefined;
  const n = Number(r.text);
  return /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(r.text) && Number.isFinite(n) ? n : r.text;
}

/**
 * A fraction typed either way: "0.35", or "35%" (and "35 %") read as 0.35.
 * Everything else is read as amountValue reads it.
 */
export function fractionValue(typed: string): number | AmountRefusal | string | undefined {
  const m = /^(.*?)\s*%\s*$/.exec(typed.trim());
  if (!m) return amountValue(typed);
  const v = amountValue(m[1]);
  // Two steps keep the decimal digits: 35 / 100 is 0.35, not 0.35000000000000003.
  return typeof v === "number" ? Number((v / 100).toPrecision(15)) : v;
}

/** Exact plain text of a typed amount for fields sent as decimal text. */
export function amountText(typed: string): string | AmountRefusal {
  const r = readAmount(typed);
  return "refusal" in r ? new AmountRefusal(r.refusal, typed) : r.text;
}

/** The refusals in a request body by field name (the innermost key), first one per field. */
export function amountRefusals(body: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  const walk = (v: unknown, key: string) => {
    if (v instanceof AmountRefusal) {
      if (!(key in out)) out[key] = v.message;
    } else if (Array.isArray(v)) v.forEach((x) => walk(x, key));
    else if (v && typeof v === "object") for (const [k, x] of Object.entries(v)) walk(x, k);
  };
  walk(body, "");
  return out;
}

export const AMOUNT_REFUSED = "An amount could not be read without guessing. Write it as the note beside the field says.";

/**
 * The sentence asking to confirm a premium larger than its strike (nearly
 * always a premium typed without its decimal mark), or null when it is not.
 */
export function premiumAboveStrike(premium: unknown, strike: unknown): string | null {
  const p = typeof premium === "number" ? premium : NaN;
  const s = typeof strike === "number" ? strike : NaN;
  if (!Number.isFinite(p) || !Number.isFinite(s) || s <= 0 || p <= s) return null;
  return `The premium of ${p} a share is larger than the strike of ${s}. Check the premium; tick the box below only if it is right.`;
}
