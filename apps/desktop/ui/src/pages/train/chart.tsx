// A small SVG line chart, the run palette and the two duration formats.
import { uiText } from '../../i18n';

export const RUN_COLORS = ['#3d8bfd', '#e5534b', '#2fb67c', '#e7a33e', '#9b7bf2', '#14b8a6', '#f472b6', '#a3e635'];

export const runColor = (i: number) => RUN_COLORS[((i % 8) + 8) % 8];

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// Seconds are rounded before they are split, so no part ever reads 60.
export function formatElapsed(secs: number | null | undefined): string {
  if (!finite(secs)) return '—';
  const s = Math.round(secs);
  if (s < 60) return uiText('{n} 秒', { n: s });
  if (s < 3600) return uiText('{n} 分', { n: Math.floor(s / 60) });
  const minutes = Math.round(s / 60);
  return uiText('{h} 时 {m} 分', { h: Math.floor(minutes / 60), m: minutes % 60 });
}

export function formatRemaining(secs: number | null | undefined): string {
  if (!finite(secs)) return '—';
  const s = Math.round(secs);
  if (s < 60) return uiText('{s} 秒', { s });
  if (s < 3600) return uiText('{m} 分 {s} 秒', { m: Math.floor(s / 60), s: s % 60 });
  const minutes = Math.round(s / 60);
  return uiText('{h} 小时 {m} 分', { h: Math.floor(minutes / 60), m: minutes % 60 });
}

export interface Series {
  name: string;
  color: string;
  values: (number | null | undefined)[];
}

export interface ChartProps {
  series: Series[];
  xMax: number;
  yMin?: number;
  yMax?: number;
  height?: number;
  format?: (v: number) => string;
  xLabel?: (i: number) => string;
  marker?: number;
}

const W = 600;
const LEFT = 44;
const RIGHT = 12;
const TOP = 10;
const BOTTOM = 22;

export interface ChartGeometry {
  yMin: number;
  yMax: number;
  grid: { y: number; value: number }[];
  xLabels: { x: number; position: number }[];
  lines: { name: string; color: string; points: string; dot: { x: number; y: number } | null }[];
  x: (i: number) => number;
  y: (v: number) => number;
}

export function chartGeometry({ series, xMax, yMin, yMax, height = 200 }: ChartProps): ChartGeometry {
  const all = series.flatMap((s) => s.values.filter(finite));
  const lo = yMin ?? (all.length ? Math.min(...all) : 0);
  let hi = yMax ?? (all.length ? Math.max(...all) : 1);
  if (hi - lo < 1e-9) hi = lo + 1;
  const b = Math.max(xMax, 1);
  const x = (i: number) => LEFT + ((i + 1) / b) * (W - LEFT - RIGHT);
  const y = (v: number) => TOP + (1 - (v - lo) / (hi - lo)) * (height - TOP - BOTTOM);
  const grid = [0, 0.25, 0.5, 0.75, 1].map((k) => ({ value: lo + k * (hi - lo), y: y(lo + k * (hi - lo)) }));
  const positions = [...new Set([1, Math.ceil(b / 4), Math.ceil(b / 2), Math.ceil((3 * b) / 4), b])].filter(
    (p) => p >= 1,
  );
  const xLabels = positions.map((p) => ({ position: p, x: x(p - 1) }));
  const lines = series.map((s) => {
    const pts: { x: number; y: number }[] = [];
    s.values.forEach((v, i) => {
      if (finite(v)) pts.push({ x: x(i), y: y(v) });
    });
    return {
      name: s.name,
      color: s.color,
      points: pts.map((p) => `${p.x.toFixed(1)},${p.y.toFixed(1)}`).join(' '),
      dot: pts.length === 1 ? pts[0] : null,
    };
  });
  return { yMin: lo, yMax: hi, grid, xLabels, lines, x, y };
}

export function LineChart(props: ChartProps) {
  const height = props.height ?? 200;
  const format = props.format ?? ((v: number) => v.toFixed(2));
  const g = chartGeometry(props);
  return (
    <svg className="line-chart" viewBox={`0 0 ${W} ${height}`} width="100%" preserveAspectRatio="none">
      {g.grid.map((line, k) => (
        <g key={`g${k}`}>
          <line x1={LEFT} x2={W - RIGHT} y1={line.y} y2={line.y} stroke="var(--line)" strokeWidth={1} />
          <text x={38} y={line.y + 4} textAnchor="end" fontSize={11} fill="var(--dim)">
            {format(line.value)}
          </text>
        </g>
      ))}
      {g.xLabels.map((l) => (
        <text
          key={`x${l.position}`}
          className="x-label"
          x={l.x}
          y={height - 6}
          textAnchor="middle"
          fontSize={11}
          fill="var(--dim)"
        >
          {props.xLabel ? props.xLabel(l.position - 1) : l.position}
        </text>
      ))}
      {props.marker != null && (
        <line
          x1={g.x(props.marker)}
          x2={g.x(props.marker)}
          y1={TOP}
          y2={height - BOTTOM}
          stroke="var(--accent, #3d8bfd)"
          strokeWidth={1.5}
          strokeDasharray="4 3"
        />
      )}
      {g.lines.map((l, i) => (
        <g key={`s${i}`} data-series={l.name}>
          {l.points && (
            <polyline points={l.points} fill="none" stroke={l.color} strokeWidth={2} strokeLinejoin="round" />
          )}
          {l.dot && <circle cx={l.dot.x} cy={l.dot.y} r={3} fill={l.color} />}
        </g>
      ))}
    </svg>
  );
}
