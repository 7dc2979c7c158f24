// The rules the local service decides by, as one plain sentence each. The
// service answers each rule in its own fixed text beside the state it
// decided; the screens say it in these words instead.

const RULES: Record<string, string> = {
  "future if age < 0; fresh <= 30d; aging <= 90d; stale > 90d":
    "A source is fresh for 30 days after it was published (or first seen), aging up to 90 days, and stale after that.",
  "conflict/unsupported, then freshness exception, then explicit workflow state":
    "A conflicting or unsupported source is shown as such first; otherwise a stale, undated or future-dated source shows its age; otherwise it shows the status you gave it.",
  "resolved/dismissed are terminal; past unresolved boundary is stale; otherwise upcoming":
    "A resolved or dismissed catalyst stays so; one whose date has passed without a resolution is stale; otherwise it is upcoming.",
  "missing if absent; future if age < 0; current <= 45d; stale > 45d":
    "A thesis reviewed in the last 45 days is current; after 45 days it is stale, and one never reviewed is missing its review.",
  "Evaluation order: insufficient when no linked source resolves; conflicted when any resolved source is conflicting or unsupported; weak_evidence when no resolved source is strong or moderate; stale_evidence when every strong or moderate source is stale, unknown, or future-dated; adequate when at least one strong or moderate source is fresh or aging and no conflict exists.":
    "The evidence is adequate when at least one strong or moderate linked source is fresh or aging and none conflicts; otherwise it is named by what is lacking.",
  "A linked catalyst is open until it is resolved or dismissed; one past its date without resolution is stale and still counted. upcoming_verified_catalyst names only the next verified one.":
    "A catalyst stays open until you resolve or dismiss it, also once its date has passed; the next one named is the next verified one.",
  "At least one source linked to this asset is explicitly conflicting or unsupported; every source on the same asset is shown for comparison.":
    "A source on this asset is marked conflicting or unsupported, so every source on it is listed to compare.",
  "Only monitor may be proposed; clear and triggered are never proposed, and no thesis changes without operator confirmation.":
    "Only watching more closely is ever suggested, and no thesis changes until you change it yourself.",
  "Research joins to held positions on normalized ticker only; account identity remains in the denominator and output.":
    "Research is matched to your positions by ticker; a ticker held in two accounts counts once for each account.",
  "Each taxonomy-backed theme is counted independently; overlapping theme shares are never summed into a portfolio allocation.":
    "Each theme is counted on its own: a position in two themes counts in both, so the shares do not add up to your portfolio.",
  "Wheel events are canonical. Wheel-derived or possible duplicate journal rows never affect aggregate P&L.":
    "Your wheel positions count first: a journal trade that repeats a wheel event, or may, is left out of the totals.",
};

/** The rule as a plain sentence; null for a rule this screen has no words for (shown then not at all). */
export function ruleWords(rule: unknown): string | null {
  if (typeof rule !== "string" || !rule) return null;
  return RULES[rule.trim()] ?? null;
}
