// The pure pieces of the research record forms: a record's fields as the
// form's texts and back, the changed fields of an edit, and the dates that
// deserve a second look before they are saved.

/** How one form field reads and writes its record field. */
export type FieldKind = "text" | "optional" | "area" | "list" | "lines" | "date" | "day-time" | "select" | "choices";

export interface FieldSpec {
  /** The record field; "bull_case.summary" names a field inside a part of the record. */
  name: string;
  label: string;
  kind: FieldKind;
  options?: string[];
  required?: boolean;
  hint?: string;
  /** The heading the field is shown under; fields of one group stand together. */
  group?: string;
  /** Words for the values of a select or of choices (the value itself otherwise). */
  optionLabels?: Record<string, string>;
}

/** The stored value a field spec reads: a part's field for a dotted name. */
function stored(record: Record<string, unknown>, name: string): unknown {
  const dot = name.indexOf(".");
  if (dot < 0) return record[name];
  const part = record[name.slice(0, dot)];
  return part && typeof part === "object" ? (part as Record<string, unknown>)[name.slice(dot + 1)] : undefined;
}

const splitList = (text: string) => text.split(/[\n,;]/).map((s) => s.trim()).filter(Boolean);
const splitLines = (text: string) => text.split("\n").map((s) => s.trim()).filter(Boolean);

/** A record field as the text its input shows. */
export function textOf(spec: FieldSpec, value: unknown): string {
  if (value === null || value === undefined) return "";
  if (spec.kind === "list") return (value as string[]).join(", ");
  if (spec.kind === "lines" || spec.kind === "choices") return (value as string[]).join("\n");
  if (spec.kind === "day-time") return String(value).slice(0, 10);
  return String(value);
}

/** A record field's value as a form writes it. */
export type FieldValue = string | string[] | null;

/** An input's text as the record field's value. */
export function valueOf(spec: FieldSpec, text: string): FieldValue {
  switch (spec.kind) {
    case "list": return splitList(text);
    case "lines": case "choices": return splitLines(text);
    case "optional": case "date": return text.trim() || null;
    case "day-time": return text.trim() ? `${text.trim()}T00:00:00Z` : null;
    default: return text;
  }
}

export function textsOfRecord(specs: FieldSpec[], record: Record<string, unknown>): Record<string, string> {
  return Object.fromEntries(specs.map((s) => [s.name, textOf(s, stored(record, s.name))]));
}

/** A record field's value, or a part of the record with its fields. */
export type RecordValue = FieldValue | Record<string, FieldValue>;

export function recordOf(specs: FieldSpec[], texts: Record<string, string>): Record<string, RecordValue> {
  const out: Record<string, RecordValue> = {};
  for (const s of specs) {
    const value = valueOf(s, texts[s.name] ?? "");
    const dot = s.name.indexOf(".");
    if (dot < 0) { out[s.name] = value; continue; }
    const part = s.name.slice(0, dot);
    out[part] = { ...((out[part] as Record<string, FieldValue>) ?? {}), [s.name.slice(dot + 1)]: value };
  }
  return out;
}

/**
 * The fields an edit changes: those whose text differs from the stored
 * record's. A day-time whose day is unchanged keeps its stored time.
 */
export function changesOf(specs: FieldSpec[], record: Record<string, unknown>, texts: Record<string, string>): Record<string, RecordValue> {
  const out: Record<string, RecordValue> = {};
  const whole = recordOf(specs, texts);
  for (const s of specs) {
    const now = texts[s.name] ?? "";
    const was = stored(record, s.name);
    if (now === textOf(s, was)) continue;
    if ((s.kind === "list" || s.kind === "lines" || s.kind === "choices") && JSON.stringify(valueOf(s, now)) === JSON.stringify(was ?? [])) continue;
    const dot = s.name.indexOf(".");
    if (dot < 0) { out[s.name] = valueOf(s, now); continue; }
    // A part changes whole: its stored fields with the form's laid over them.
    const part = s.name.slice(0, dot);
    const kept = record[part] && typeof record[part] === "object" ? (record[part] as Record<string, FieldValue>) : {};
    out[part] = { ...kept, ...(whole[part] as Record<string, FieldValue>) };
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
