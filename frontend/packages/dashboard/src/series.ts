// Figures over time, taken from the positions' event logs: each event keeps
// the position's figures after it, so the book's total on a day is the sum
// of each position's latest figures up to that day.

import { num } from "./format";
import type { OptionLeg, WheelEvent, WheelEventFigures, WheelStatus } from "./api/types";

/**
 * What the series read of a position: its events' figures after each, as
 * the window's rows carry them, or its events, each with the figures after
 * it (none when the event kept none), as a whole row does.
 */
type PositionEvents = {
  event_figures?: ReadonlyArray<Partial<WheelEventFigures>>;
  events?: ReadonlyArray<Partial<Omit<WheelEvent, "after">> & { after?: WheelEvent["after"] | null }>;
};
/** What the basis rows read of a position: its bases and its open legs' strikes (as numbers or decimal texts). */
type PositionBases = Partial<Pick<WheelStatus, "ticker" | "current_lot_raw_basis" | "current_lot_premium_adjusted_basis">> & {
  open_options?: ReadonlyArray<Partial<Pick<OptionLeg, "type">> & { strike?: unknown }>;
};

export interface SeriesPoint {
  day: string;
  premium: number;
  realized: number;
}

// ISO days and timestamps order as text. No locale is involved: a window
// whose language is not a valid tag (a "C" locale) must still draw.
function byText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function premiumSeries(positions: ReadonlyArray<PositionEvents>): SeriesPoint[] {
  const perPosition: Array<Array<{ day: string; premium: number; realized: number }>> = [];
  const days = new Set<string>();
  for (const p of positions) {
    const steps: Array<{ day: string; premium: number; realized: number }> = [];
    const figures: Array<Partial<WheelEventFigures>> = p.event_figures
      ? [...p.event_figures]
      : (p.events ?? []).flatMap((e) => (e.after ? [{ ...e.after, timestamp: e.timestamp, day: String(e.effective_date ?? e.date ?? e.timestamp ?? "") }] : []));
    figures.sort((a, b) => byText(String(a.timestamp ?? ""), String(b.timestamp ?? "")));
    for (const f of figures) {
      const d = String(f.day ?? "").slice(0, 10);
      if (d.length !== 10) continue;
      const premium = num(f.gross_premium_collected) ?? 0;
      const realized = (num(f.realized_option_pnl) ?? 0) + (num(f.realized_stock_pnl) ?? 0);
      steps.push({ day: d, premium, realized });
      days.add(d);
    }
    steps.sort((a, b) => byText(a.day, b.day));
    perPosition.push(steps);
  }
  const ordered = [...days].sort();
  const cursor = perPosition.map(() => -1);
  return ordered.map((d) => {
    let premium = 0;
    let realized = 0;
    perPosition.forEach((steps, i) => {
      while (cursor[i] + 1 < steps.length && steps[cursor[i] + 1].day <= d) cursor[i]++;
      if (cursor[i] >= 0) {
        premium += steps[cursor[i]].premium;
        realized += steps[cursor[i]].realized;
      }
    });
    return { day: d, premium: Math.round(premium * 100) / 100, realized: Math.round(realized * 100) / 100 };
  });
}

const DAY = 86400;

/**
 * The time axis of a chart over days (seconds since the epoch): the data's
 * own first and last day, padded by a week on both sides when they lie less
 * than two weeks apart, so a single day sits in the middle of a short axis.
 */
export function dayAxisRange(xs: number[]): [number, number] {
  if (!xs.length) return [0, DAY];
  const lo = Math.min(...xs);
  const hi = Math.max(...xs);
  return hi - lo < DAY * 14 ? [lo - DAY * 7, hi + DAY * 7] : [lo, hi];
}

/**
 * Round axis ticks over [lo, hi]: a step of 1, 2, 2.5 or 5 times a power of
 * ten, chosen so that about `count` intervals cover the span, with the ends
 * moved out to the nearest ticks. A span of nothing is widened to one step
 * either side.
 */
export function roundTicks(lo: number, hi: number, count = 5): { min: number; max: number; step: number; ticks: number[] } {
  if (!Number.isFinite(lo) || !Number.isFinite(hi)) return { min: 0, max: 1, step: 1, ticks: [0, 1] };
  if (hi < lo) [lo, hi] = [hi, lo];
  const span = hi - lo || Math.abs(hi) * 0.1 || 1;
  const raw = span / Math.max(1, count);
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = ([1, 2, 2.5, 5, 10].map((m) => m * power).find((s) => s >= raw - 1e-12) ?? 10 * power);
  let min = Math.floor(lo / step + 1e-9) * step;
  let max = Math.ceil(hi / step - 1e-9) * step;
  if (max - min < step / 2) { min -= step; max += step; }
  const fix = (v: number) => Number(v.toFixed(10));
  const ticks: number[] = [];
  for (let v = min; v <= max + step / 1000; v += step) ticks.push(fix(v));
  return { min: fix(min), max: fix(max), step, ticks };
}

export interface BasisRow {
  ticker: string;
  raw: number | null;
  adjusted: number | null;
  strikes: Array<{ type: string; strike: number }>;
}

export function basisRows(positions: ReadonlyArray<PositionBases>): BasisRow[] {
  return positions
    .map((p) => ({
      ticker: String(p.ticker),
      raw: num(p.current_lot_raw_basis),
      adjusted: num(p.current_lot_premium_adjusted_basis),
      strikes: (p.open_options ?? [])
        .map((l) => ({ type: String(l.type ?? ""), strike: num(l.strike) }))
        .filter((l): l is { type: string; strike: number } => l.strike !== null),
    }))
    .filter((r) => r.raw !== null || r.strikes.length > 0);
}
