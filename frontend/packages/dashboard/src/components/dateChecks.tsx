import { useState } from "preact/hooks";
import { dateWarnings } from "../recordForms";
import { Check } from "./ui";

// Dates that are probably wrong (a day after today for something that has
// happened, a past day for a catalyst still upcoming) are said beside their
// input, and the form writes only once the user has confirmed each of them.

/** The dates of a form that are probably wrong, and the user's confirmation of each. */
export function useDateChecks(kind: "source" | "catalyst" | "shares" | null, fields: Record<string, unknown>, changed?: string[]) {
  const all = kind ? dateWarnings(kind, fields) : {};
  // In an edit only what changes is questioned: a stored date was confirmed when it was written.
  const warnings = changed ? Object.fromEntries(Object.entries(all).filter(([k]) => changed.includes(k) || changed.includes("status"))) : all;
  // A confirmation holds for the sentence it confirmed: a new date asks again.
  const [confirmed, setConfirmed] = useState<Record<string, string>>({});
  const open = Object.keys(warnings).filter((k) => confirmed[k] !== warnings[k]);
  const [blocked, setBlocked] = useState(false);
  return {
    warnings,
    open,
    blocked: blocked && open.length > 0,
    /** True when the form may write; otherwise the unconfirmed dates are pointed out. */
    pass: () => { setBlocked(open.length > 0); return open.length === 0; },
    confirm: (k: string, yes: boolean) => setConfirmed({ ...confirmed, [k]: yes ? warnings[k] : "" }),
    isConfirmed: (k: string) => confirmed[k] === warnings[k],
  };
}

export type DateChecks = ReturnType<typeof useDateChecks>;

/** The warning beside one date input, with its confirmation. */
export function DateWarning({ name, checks }: { name: string; checks: DateChecks }) {
  const text = checks.warnings[name];
  if (!text) return null;
  return (
    <div class="note warn" data-date-warning={name}>
      <p>{text}</p>
      <Check label="The date is right" name={`confirm-${name}`} checked={checks.isConfirmed(name)} onChange={(v) => checks.confirm(name, v)} />
    </div>
  );
}

export function DatesToConfirm({ checks }: { checks: DateChecks }) {
  if (!checks.blocked) return null;
  return <p class="note error" role="alert" data-dates-to-confirm>{checks.open.length === 1 ? "Confirm the date marked above, or change it." : "Confirm the dates marked above, or change them."}</p>;
}

