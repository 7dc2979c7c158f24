import { describe, expect, it } from "vitest";
import { detailText } from "../../src/screens/Position";
import { setShownCurrency } from "../../src/format";

setShownCurrency("USD");

describe("the audit log's details", () => {
  it.each([
    ["a roll names its old and new legs", "roll_option",
      { old_contract: { type: "put", strike: "150", contracts: 1, expiry: "2026-05-15", premium: "2.5" }, new_contract: { type: "put", strike: "145", contracts: 1, expiry: "2026-06-19", premium: "3.1" }, closing_price: "1.2", days_added: 35 },
      "Put 150 × 1, 2026-05-15 at $2.50 → Put 145 × 1, 2026-06-19 at $3.10 · closed at $1.20 · 35 days added"],
    ["an imported purchase names its shares and price", "import_buy_shares", { account_id: "default", quantity: 100, price: "150.25", fees: "0", provenance: {} }, "100 shares at $150.25"],
    ["a put sold names its leg", "sell_put", { type: "put", strike: "40", premium: "1.2", contracts: 2, expiry: "2030-06-21", fees: "1.30" }, "Put 40 × 2, 2030-06-21 at $1.20 · fees $1.30"],
    ["a multi-leg roll names each replacement", "roll_option_legs", { legs: [{ closed_contracts: 1, replacement: { type: "call", strike: "57", contracts: 1, expiry: "2030-03-15", premium: "1.1" } }] }, "1 closed → Call 57 × 1, 2030-03-15 at $1.10"],
    ["an expiry names its contracts", "expired_otm", { option_id: "x", contracts: 3 }, "3 contracts"],
  ])("%s", (_n, event, details, text) => expect(detailText(details, event)).toBe(text));
});
