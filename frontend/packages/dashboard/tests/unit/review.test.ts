import { describe, expect, it } from "vitest";
import type { PolicyException } from "../../src/api/types";
import { exceptionsSummary } from "../../src/screens/Review";

const plan = (configured: boolean) => ({ decision_id: "d1", ticker: "ACME", status: "warning", policy_configured: configured, checks: [{}] }) as unknown as PolicyException;
const reasonOnly = { ticker: "ACME", event_id: "e1", event: "roll", reason: "Earnings after expiry" } as unknown as PolicyException;
const record = { id: "o1", rule_id: "maximum_dte", reason: "Earnings after expiry", recorded_at: "2026-03-02T10:00:00+00:00" } as unknown as PolicyException;

describe("the weekly review's exceptions, in words that agree with the ledger", () => {
  it.each([
    // A roll recorded with a reason while no policy was saved: a reason, not an override.
    [[reasonOnly], 0, "Listed here: 0 plans outside the policy, 1 reason kept with a recorded option and 0 override records. A reason kept with an option is not an override: that option was recorded as passing, with no override record. 0 override records in the override ledger in all, each kept with the rule as it stood."],
    [[record], 1, "Listed here: 0 plans outside the policy, 0 reasons kept with recorded options and 1 override record. 1 override record in the override ledger in all, each kept with the rule as it stood."],
    [[plan(false)], 0, "Listed here: 1 plan outside the policy, 0 reasons kept with recorded options and 0 override records. 1 plan was checked against the defaults while no policy was saved; recording does not enforce them. 0 override records in the override ledger in all, each kept with the rule as it stood."],
  ])("%j", (items, total, text) => {
    expect(exceptionsSummary(items as PolicyException[], { total } as never)).toBe(text);
  });
});
