import { describe, expect, it } from "vitest";
import { roundTicks } from "../../src/series";

describe("round axis ticks", () => {
  it.each([
    // A basis near 38 to 40: whole-dollar or half-dollar ticks, never 38.07.
    [37.55, 42.1, 5, [37, 38, 39, 40, 41, 42, 43]],
    [38.07, 40.4, 5, [38, 38.5, 39, 39.5, 40, 40.5]],
    [0, 97, 5, [0, 20, 40, 60, 80, 100]],
    [0.12, 0.88, 4, [0, 0.2, 0.4, 0.6, 0.8, 1]],
    [1200, 13400, 5, [0, 2500, 5000, 7500, 10000, 12500, 15000]],
  ])("%s to %s in about %s steps", (lo, hi, count, ticks) => {
    const axis = roundTicks(lo, hi, count);
    expect(axis.ticks).toEqual(ticks);
    expect(axis.min).toBeLessThanOrEqual(lo);
    expect(axis.max).toBeGreaterThanOrEqual(hi);
  });

  it("widens a single value to a step either side", () => {
    const axis = roundTicks(50, 50, 5);
    expect(axis.min).toBeLessThan(50);
    expect(axis.max).toBeGreaterThan(50);
    expect(axis.ticks).toContain(50);
  });
});
