// The pure pieces of the research record forms: a record's fields as the
// form's texts and back, the changed fields of an edit, and the dates that
// deserve a second look before they are saved.

/** How one form field reads and writes its record field. */
export type FieldKind = "text" | "optional" | "area" | "list" | "lines" | "date" | "day-time" | "select";

export interface FieldSpec {
  name: string;
  label: string;
  kind: FieldKind;
  options?: string[];
  required?: boolean;
  hint?: string;
}

const splitList = (text: string) => text.split(/[\n,;]/).map((s) => s.trim()).filter(Boolean);
const splitLines = (text: string) => text.split("\n").map((s) => s.trim()).filter(Boolean);

/** A record field as the text its input shows. */
export function textOf(spec: FieldSpec, value: unknown): string {
  if (value === null || value === undefined) return "";
  if (spec.kind === "list") return (value as string[]).join(", ");
  if (spec.kind === "lines") return (value as string[]).join("\n");
  if (spec.kind === "day-time") return String(value).slice(0, 10);
  return String(value);
}

/** A record field's value as a form writes it. */
export type FieldValue = string | string[] | null;

/** An input's text as the record field's value. */
export function valueOf(spec: FieldSpec, text: string): FieldValue {
  switch (spec.kind) {
    case "list": return splitList(text);
    case "lines": return splitLines(text);
    case "optional": case "date": return text.trim() || null;
    case "day-time": return text.trim() ? `${text.trim()}T00:00:00Z` : null;
    default: return text;
  }
}

export function textsOfRecord(specs: FieldSpec[], record: Record<string, unknown>): Record<string, string> {
  return Object.fromEntries(specs.map((s) => [s.name, textOf(s, record[s.name])]));
}

export function recordOf(specs: FieldSpec[], texts: Record<string, string>): Record<string, FieldValue> {
  return Object.fromEntries(specs.map((s) => [s.name, valueOf(s, texts[s.name] ?? "")]));
}

/**
 * The fields an edit changes: those whose text differs from the stored
 * record's. A day-time whose day is unchanged keeps its stored time.
 */
export function changesOf(specs: FieldSpec[], record: Record<string, unknown>, texts: Record<string, string>): Record<string, FieldValue> {
  const out: Record<string, FieldValue> = {};
  for (const s of specs) {
    const now = texts[s.name] ?? "";
    if (now === textOf(s, record[s.name])) continue;
    if ((s.kind === "list" || s.kind === "lines") && JSON.stringify(valueOf(s, now)) === JSON.stringify(record[s.name] ?? [])) continue;
    out[s.name] = valueOf(s, now);
  }
  return out;
}

/** Today as YYYY-MM-DD on the user's calendar. */
export function localToday(now: Date = new Date()): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}`;
}

/**
 * The dates of a record that are probably wrong: a day after today where
 * the field means something that has happened, a day before today for a
 * catalyst still marked upcoming. Keyed by field, each a sentence.
 */
export function dateWarnings(kind: "source" | "catalyst" | "shares", fields: Record<string, unknown>, today: string = localToday()): Record<string, string> {
  const out: Record<string, string> = {};
  const day = (v: unknown) => (typeof v === "string" && v.length >= 10 ? v.slice(0, 10) : null);
  if (kind === "source") {
    const published = day(fields.published_at);
    if (published && published > today) out.published_at = `Published on ${published} is after today. Check the date, or confirm it is right.`;
    const observed = day(fields.observed_at);
    if (observed && observed > today) out.observed_at = `Observed on ${observed} is after today. Check the date, or confirm it is right.`;
  } else if (kind === "shares") {
    const bought = day(fields.acquired_at);
    if (bought && bought > today) out.acquired_at = `Bought on ${bought} is after today. Check the date, or confirm it is right.`;
  } else if (fields.status === "upcoming") {
    const boundary = day(fields.event_date) ? "event_date" : day(fields.window_end) ? "window_end" : null;
    const d = boundary ? day(fields[boundary]) : null;
    if (boundary && d && d < today) out[boundary] = `An upcoming catalyst dated ${d} is already past; it will read as stale. Check the date or the status, or confirm they are right.`;
  }
  return out;
}
