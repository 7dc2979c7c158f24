import { describe, expect, it } from "vitest";
import { ApiError, createClient } from "../../src/api";
import { amountValue, fractionValue, premiumAboveStrike, readAmount, setDisplayCurrency } from "../../src/amounts";
import { parseEntries } from "../../src/views";

describe("typed fractions", () => {
  it.each([["0.35", 0.35], ["35%", 0.35], ["35 %", 0.35], ["7%", 0.07], ["14.5 %", 0.145], ["-100%", -1], ["0,04", 0.04]])("reads %s as %s", (typed, value) => {
    expect(fractionValue(typed)).toBe(value);
  });
  it("leaves what is not a number to the service's refusal", () => {
    expect(fractionValue("much%")).toBe("much");
  });
});

describe("typed amounts", () => {
  const cases: Array<[string, "." | ",", string]> = [
    ["1,25", ".", "1.25"],
    ["1,25", ",", "1.25"],
    ["185,50", ".", "185.50"],
    ["1.234,56", ".", "1234.56"],
    ["1,234.56", ",", "1234.56"],
    ["1 234,5", ",", "1234.5"],
    ["1'234.50", ".", "1234.50"],
    ["1.234.567", ".", "1234567"],
    ["1,234,567", ",", "1234567"],
    ["0,234", ".", "0.234"],
    ["1,250", ",", "1.250"],
    ["1.250", ".", "1.250"],
    ["12.5", ",", "12.5"],
    ["-0,15", ".", "-0.15"],
    ["1,2.5", ".", "1,2.5"],
    ["abc", ".", "abc"],
  ];
  it.each(cases)("reads %s with the decimal mark %s as %s", (typed, mark, text) => {
    expect(readAmount(typed, mark)).toEqual({ text });
  });

  it("refuses an entry that could be two amounts, naming both", () => {
    expect(readAmount("1,250", ".")).toEqual({ refusal: "1,250 could be 1250 or 1.250: write it without the comma, or as 1.250 if that is what it is." });
    expect(readAmount("1.250", ",")).toEqual({ refusal: "1.250 could be 1250 or 1,250: write 1250 for the whole number, or 1,250 with a decimal comma." });
  });

  it("follows the display currency and never sends an ambiguous amount", async () => {
    setDisplayCurrency("EUR");
    expect(amountValue("1,25")).toBe(1.25);
    expect(amountValue("1,250")).toBe(1.25);
    let sent = 0;
    const client = createClient("t", async () => { sent++; return new Response("{}", { status: 200 }); });
    const refused = await client.write<never>("POST", "/api/portfolio/options", { premium: amountValue("1.250"), strike: 150 }).catch((e) => e);
    expect(refused).toBeInstanceOf(ApiError);
    expect(refused.status).toBe(422);
    expect(Object.keys(refused.fields)).toEqual(["premium"]);
    expect(sent).toBe(0);
    setDisplayCurrency("USD");
    expect(amountValue("1,25")).toBe(1.25);
    expect(amountValue("1.250")).toBe(1.25);
    expect(amountValue("")).toBeUndefined();
  });

  it("reads a decimal comma in shock entries", () => {
    expect(parseEntries("AAPL -0,15\nMSFT -12,5%").map).toEqual({ AAPL: "-0.15", MSFT: "-0.125" });
  });

  it("asks about a premium larger than its strike only", () => {
    expect(premiumAboveStrike(125, 150)).toBeNull();
    expect(premiumAboveStrike(1.25, 150)).toBeNull();
    expect(premiumAboveStrike(160, 150)).toContain("larger than the strike of 150");
  });
});
