import { useEffect, useRef } from "preact/hooks";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import type { WheelPositionRow } from "../api/types";
import { useApp } from "../context";
import { money } from "../format";
import { basisRows, dayAxisRange, premiumSeries, roundTicks } from "../series";
import { Empty } from "./ui";

function cssVar(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || "#888";
}

/**
 * The width a value axis needs for its longest label, so "$12,500.00" is
 * never cut to ",500.00". The labels are measured in the axis's own font.
 */
function axisSize(u: uPlot, values: string[] | null): number {
  if (!values || !values.length) return 48;
  const ctx = u.ctx;
  ctx.save();
  ctx.font = u.axes[1]?.font?.[0] ?? "12px system-ui, sans-serif";
  const widest = Math.max(...values.map((v) => ctx.measureText(String(v)).width));
  ctx.restore();
  return Math.ceil(widest / (window.devicePixelRatio || 1)) + 22;
}

/** What the premium chart counts, said beside it wherever it is drawn. */
export const WHEEL_CHART_NOTE = "Drawn from the wheel ledger alone, summed over active positions: journal trades and coins are not in it, so its latest figures can differ from totals that count them.";

/** The wheel's premium collected and realized P&L over time, in steps at each event. */
export function PremiumChart({ positions, compact = false }: { positions: WheelPositionRow[]; compact?: boolean }) {
  const { currency, settings } = useApp();
  const ref = useRef<HTMLDivElement>(null);
  const series = premiumSeries(positions);
  const key = JSON.stringify(series) + JSON.stringify(settings?.appearance ?? {});
  useEffect(() => {
    const el = ref.current;
    if (!el || series.length === 0) return;
    const xs = series.map((p) => Date.UTC(+p.day.slice(0, 4), +p.day.slice(5, 7) - 1, +p.day.slice(8, 10)) / 1000);
    const accent = cssVar("--accent");
    const second = cssVar("--chart-2");
    const grid = cssVar("--grid");
    const text = cssVar("--muted");
    const width = Math.max(260, el.clientWidth || 600);
    // The figures change only on the days events are recorded: each holds
    // its level until the next event, then steps.
    const stepped = uPlot.paths.stepped?.({ align: 1 });
    el.dataset.drawn = stepped ? "steps" : "lines";
    const plot = new uPlot(
      {
        width,
        height: compact ? 200 : 300,
        // Room on the right for the last date label.
        padding: [8, 28, 0, 0],
        legend: { show: true },
        cursor: { drag: { x: false, y: false } },
        // From the data's own days: for a single point uPlot hands the range
        // a span of its own making, which would stretch the axis over years.
        scales: { x: { time: true, range: () => dayAxisRange(xs) } },
        axes: [
          { stroke: text, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid } },
          { stroke: text, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid }, size: axisSize, values: (_u, vals) => vals.map((v) => money(v)) },
        ],
        // Away from the cursor the legend names the latest day and its figures.
        series: [
          { label: "Day", value: (_u, _v, _s, idx) => series[idx ?? series.length - 1]?.day ?? "" },
          { label: "Premium collected", stroke: accent, width: 2, fill: accent + "22", paths: stepped, value: (_u, _v, _s, idx) => money(series[idx ?? series.length - 1]?.premium ?? null, currency) },
          { label: "Realized P&L", stroke: second, width: 2, paths: stepped, value: (_u, _v, _s, idx) => money(series[idx ?? series.length - 1]?.realized ?? null, currency) },
        ],
        hooks: { ready: [(u: uPlot) => { el.dataset.xFrom = String(u.scales.x.min); el.dataset.xTo = String(u.scales.x.max); }] },
      },
      [xs, series.map((p) => p.premium), series.map((p) => p.realized)],
      el,
    );
    const ro = new ResizeObserver(() => plot.setSize({ width: Math.max(260, el.clientWidth), height: compact ? 200 : 300 }));
    ro.observe(el);
    return () => {
      ro.disconnect();
      plot.destroy();
    };
  }, [key, compact]);
  if (series.length === 0) return <Empty>The picture appears once a position has recorded events.</Empty>;
  const last = series[series.length - 1];
  return (
    <figure class="chart">
      <div ref={ref} class="chart-canvas" role="img" aria-label={`Premium collected rose to ${money(last.premium, currency)} and realized P&L is ${money(last.realized, currency)} as of ${last.day}.`} />
      <figcaption class="sr-only">Premium collected and realized P&L over time</figcaption>
    </figure>
  );
}

/** Each position's raw and premium-adjusted basis against its open strikes. */
export function BasisChart({ positions }: { positions: WheelPositionRow[] }) {
  const { currency } = useApp();
  const rows = basisRows(positions);
  if (!rows.length) return <Empty>No position holds shares or an open leg yet.</Empty>;
  const values = rows.flatMap((r) => [r.raw, r.adjusted, ...r.strikes.map((s) => s.strike)]).filter((v): v is number => v !== null);
  const lo = Math.min(...values);
  const hi = Math.max(...values);
  const pad = Math.max((hi - lo) * 0.12, hi * 0.02, 0.5);
  // The axis runs between round ticks just outside the figures.
  const axis = roundTicks(Math.max(0, lo - pad), hi + pad, 5);
  const { min, max } = axis;
  const W = 640;
  const rowH = 34;
  const left = 84;
  const right = 24;
  const H = rows.length * rowH + 34;
  const x = (v: number) => left + ((v - min) / (max - min || 1)) * (W - left - right);
  return (
    <figure class="chart basis-chart">
      <svg viewBox={`0 0 ${W} ${H}`} role="img" aria-labelledby="basis-title basis-desc" preserveAspectRatio="xMinYMin meet" data-ticks={axis.ticks.join(" ")}>
        <title id="basis-title">Basis against strike</title>
        <desc id="basis-desc">{rows.map((r) => `${r.ticker}: raw basis ${r.raw ?? "none"}, adjusted ${r.adjusted ?? "none"}, strikes ${r.strikes.map((s) => `${s.type} ${s.strike}`).join(", ") || "none"}`).join("; ")}</desc>
        {axis.ticks.map((v) => (
          <g key={v}>
            <line x1={x(v)} x2={x(v)} y1={8} y2={H - 24} class="grid-line" />
            <text x={x(v)} y={H - 8} class="axis-label" text-anchor="middle">{money(v)}</text>
          </g>
        ))}
        {rows.map((r, i) => {
          const y = 8 + i * rowH + rowH / 2;
          return (
            <g key={r.ticker}>
              <text x={left - 10} y={y + 4} class="row-label" text-anchor="end">{r.ticker}</text>
              {r.raw !== null && r.adjusted !== null ? <line x1={x(r.adjusted)} x2={x(r.raw)} y1={y} y2={y} class="basis-span" /> : null}
              {r.raw !== null ? <circle cx={x(r.raw)} cy={y} r={6} class="dot-raw"><title>{`Raw basis ${money(r.raw, currency)}`}</title></circle> : null}
              {r.adjusted !== null ? <circle cx={x(r.adjusted)} cy={y} r={6} class="dot-adjusted"><title>{`Adjusted basis ${money(r.adjusted, currency)}`}</title></circle> : null}
              {r.strikes.map((s, j) => (
                <path key={j} d={`M ${x(s.strike)} ${y - 9} l 7 9 l -7 9 l -7 -9 z`} class={`strike strike-${s.type}`}><title>{`${s.type} strike ${money(s.strike, currency)}`}</title></path>
              ))}
            </g>
          );
        })}
      </svg>
      <figcaption class="legend">
        <span><i class="key dot-raw" /> Raw basis</span>
        <span><i class="key dot-adjusted" /> Premium-adjusted basis</span>
        <span><i class="key diamond strike-put" /> Put strike</span>
        <span><i class="key diamond strike-call" /> Call strike</span>
      </figcaption>
    </figure>
  );
}

export interface LineSeries {
  label: string;
  values: Array<number | null>;
  /** A CSS custom property for the stroke, such as "--accent". */
  color: string;
  fill?: boolean;
  dashed?: boolean;
  bars?: boolean;
}

/**
 * A line (or bar) chart over numeric x values. `xLabel` writes an x value for
 * the axis and the legend; `yLabel` a y value. The figure carries a sentence
 * for screen readers, and the numbers themselves stand in a table beside it.
 */
export function LineChart(props: { xs: number[]; series: LineSeries[]; xLabel: (v: number) => string; yLabel: (v: number) => string; summary: string; height?: number; time?: boolean; zeroLine?: boolean; testId?: string; xName?: string; xTicks?: number[]; xRange?: [number, number] }) {
  const { settings } = useApp();
  const ref = useRef<HTMLDivElement>(null);
  const height = props.height ?? 260;
  const key = JSON.stringify([props.xs, props.series.map((s) => [s.label, s.values, s.color])]) + JSON.stringify(settings?.appearance ?? {});
  useEffect(() => {
    const el = ref.current;
    if (!el || props.xs.length === 0) return;
    const grid = cssVar("--grid");
    const text = cssVar("--muted");
    const width = Math.max(260, el.clientWidth || 600);
    const bars = uPlot.paths.bars ? uPlot.paths.bars({ size: [0.6, 48] }) : undefined;
    const plot = new uPlot(
      {
        width,
        height,
        padding: [10, 28, 0, 0],
        legend: { show: true },
        cursor: { drag: { x: false, y: false } },
        scales: {
          x: { time: !!props.time, range: (_u, lo, hi) => props.xRange ?? (lo === hi ? [lo - 1, hi + 1] : [lo, hi]) },
          // Bars and signed figures are read against zero, so zero is always on the axis.
          y: { range: (_u, lo, hi) => { const a = Math.min(0, lo); const b = Math.max(0, hi); const pad = (b - a || Math.abs(b) || 1) * 0.08; return [a < 0 ? a - pad : 0, b + pad]; } },
        },
        axes: [
          { stroke: text, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid }, splits: props.xTicks ? () => props.xTicks! : undefined, values: (_u, vals) => vals.map((v) => props.xLabel(v)) },
          { stroke: text, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid }, size: axisSize, values: (_u, vals) => vals.map((v) => props.yLabel(v)) },
        ],
        series: [
          // Away from the cursor the legend shows the latest point.
          { label: props.xName ?? "", value: (_u, v, _s, idx) => { const x = idx == null ? props.xs[props.xs.length - 1] : v; return x == null ? "—" : props.xLabel(x); } },
          ...props.series.map((s) => {
            const c = cssVar(s.color);
            return {
              label: s.label,
              stroke: c,
              width: 2,
              dash: s.dashed ? [6, 4] : undefined,
              fill: s.fill || s.bars ? c + (s.bars ? "aa" : "22") : undefined,
              paths: s.bars ? bars : undefined,
              points: { show: props.xs.length <= 40 },
              value: (_u: uPlot, v: number | null, _s: number, idx: number | null) => { const y = idx == null ? s.values[s.values.length - 1] : v; return y == null ? "—" : props.yLabel(y); },
            };
          }),
        ],
        hooks: props.zeroLine
          ? {
              draw: [
                (u: uPlot) => {
                  const y = u.valToPos(0, "y", true);
                  if (!Number.isFinite(y) || y < u.bbox.top || y > u.bbox.top + u.bbox.height) return;
                  const ctx = u.ctx;
                  ctx.save();
                  ctx.strokeStyle = text;
                  ctx.lineWidth = 1;
                  ctx.setLineDash([3, 3]);
                  ctx.beginPath();
                  ctx.moveTo(u.bbox.left, y);
                  ctx.lineTo(u.bbox.left + u.bbox.width, y);
                  ctx.stroke();
                  ctx.restore();
                },
              ],
            }
          : undefined,
      },
      [props.xs, ...props.series.map((s) => s.values)] as uPlot.AlignedData,
      el,
    );
    const ro = new ResizeObserver(() => plot.setSize({ width: Math.max(260, el.clientWidth), height }));
    ro.observe(el);
    return () => {
      ro.disconnect();
      plot.destroy();
    };
  }, [key, height]);
  if (props.xs.length === 0) return <Empty>Nothing to draw yet.</Empty>;
  return (
    <figure class="chart" data-chart={props.testId}>
      <div ref={ref} class="chart-canvas" role="img" aria-label={props.summary} />
      <figcaption class="sr-only">{props.summary}</figcaption>
    </figure>
  );
}

export interface HBar {
  label: string;
  value: number;
  /** A second, signed figure drawn as a marker (net exposure against gross). */
  mark?: number | null;
}

/** Horizontal bars with their labels and figures; the table beside them holds the same numbers. */
export function BarChart({ bars, title, format, markLabel }: { bars: HBar[]; title: string; format: (v: number) => string; markLabel?: string }) {
  if (!bars.length) return <Empty>Nothing is valued yet.</Empty>;
  const max = Math.max(...bars.map((b) => Math.max(Math.abs(b.value), Math.abs(b.mark ?? 0))), 1e-9);
  const anyNeg = bars.some((b) => b.value < 0 || (b.mark ?? 0) < 0);
  const W = 560;
  const rowH = 26;
  const left = 130;
  const right = 96;
  const H = bars.length * rowH + 8;
  const span = W - left - right;
  const zero = anyNeg ? left + span / 2 : left;
  const scale = anyNeg ? span / 2 / max : span / max;
  const x = (v: number) => zero + v * scale;
  return (
    <figure class="chart bar-chart">
      <svg viewBox={`0 0 ${W} ${H}`} role="img" aria-label={`${title}: ${bars.map((b) => `${b.label} ${format(b.value)}`).join(", ")}`} preserveAspectRatio="xMinYMin meet">
        <line x1={zero} x2={zero} y1={0} y2={H} class="grid-line" />
        {bars.map((b, i) => {
          const y = 4 + i * rowH;
          const x0 = Math.min(x(0), x(b.value));
          const w = Math.max(1, Math.abs(x(b.value) - x(0)));
          return (
            <g key={b.label}>
              <text x={left - 8} y={y + rowH / 2 + 4} class="row-label" text-anchor="end">{b.label.length > 18 ? b.label.slice(0, 17) + "…" : b.label}</text>
              <rect x={x0} y={y + 5} width={w} height={rowH - 10} rx={3} class={b.value < 0 ? "bar bar-neg" : "bar"} />
              {b.mark !== undefined && b.mark !== null ? <path d={`M ${x(b.mark)} ${y + 2} l 5 -0 l -5 ${rowH - 4} l -5 -${rowH - 4} z`} class="bar-mark"><title>{`${markLabel ?? "Net"} ${format(b.mark)}`}</title></path> : null}
              <text x={W - 4} y={y + rowH / 2 + 4} class="axis-label" text-anchor="end">{format(b.value)}</text>
            </g>
          );
        })}
      </svg>
      {markLabel ? <figcaption class="legend"><span><i class="key bar-key" /> Gross</span><span><i class="key mark-key" /> {markLabel}</span></figcaption> : null}
    </figure>
  );
}
