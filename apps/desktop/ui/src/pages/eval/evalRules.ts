// Reading an evaluation result and the Evaluate page's number rules.

export interface CurvePoint {
  conf: number;
  precision: number;
  recall: number;
  f1: number;
  tp?: number;
  fp?: number;
  fn?: number;
}

export interface Thresholds {
  best: { conf: number; precision: number; recall: number };
  curve: CurvePoint[];
  perClass: { index: number; name: string; conf: number | null; precision: number; recall: number; f1: number }[];
}

export interface ErrorRow {
  imageId: number;
  missed?: number;
  extra?: number;
  wrong?: number;
  gt?: number;
  pred?: number;
}

export interface SplitResult {
  images: number;
  map50: number;
  map: number;
  precision: number;
  recall: number;
  perClass: {
    index: number;
    name: string;
    gt: number;
    precision: number | null;
    recall: number | null;
    ap50: number | null;
  }[];
  confusion: number[][];
  thresholds?: Thresholds;
  errors: ErrorRow[];
}

export interface EvalResult {
  classes: string[];
  splits: Record<string, SplitResult>;
  reevaluated?: boolean;
  evaluatedAt?: number;
  bestEpoch?: number;
}

export const MAX_ERROR_THUMBS = 60;
export type ErrorFilter = 'all' | 'missed' | 'extra' | 'wrong';

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function asEval(v: unknown): EvalResult | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const e = v as Partial<EvalResult>;
  return {
    ...e,
    classes: Array.isArray(e.classes) ? e.classes.map(String) : [],
    splits: e.splits && typeof e.splits === 'object' && !Array.isArray(e.splits) ? e.splits : {},
  } as EvalResult;
}

export function formatPercent(v: number | null | undefined): string {
  return finite(v) ? `${(v * 100).toFixed(1)}%` : '—';
}

export const fixed = (v: number | null | undefined, digits: number) => (finite(v) ? v.toFixed(digits) : '—');

// The split kept across a change of run or result.
export function chooseSplit(current: string, result: EvalResult | null): string {
  const keys = Object.keys(result?.splits ?? {});
  if (keys.includes(current)) return current;
  if (keys.includes('val')) return 'val';
  return keys[0] ?? 'val';
}

export function thresholdStart(th: Thresholds | null | undefined): number {
  if (!th || !Array.isArray(th.curve)) return 0;
  const i = th.curve.findIndex((p) => p.conf === th.best?.conf);
  return i < 0 ? 0 : i;
}

export function defaultThreshold(split: SplitResult | null | undefined): number {
  const c = split?.thresholds?.best?.conf;
  return finite(c) ? c : 0.5;
}

export function classifyCounts(p: Pick<CurvePoint, 'tp' | 'fp' | 'fn'>) {
  const tp = p.tp ?? 0;
  const fp = p.fp ?? 0;
  const fn = p.fn ?? 0;
  return { decided: tp + fp, tp, fp, unsure: fn - fp };
}

export function matrixMax(m: number[][]): number {
  let max = 1;
  for (const row of m ?? []) for (const v of row ?? []) if (finite(v) && v > max) max = v;
  return max;
}

export function cellColor(v: number, max: number, diagonal: boolean): string {
  if (!v) return 'transparent';
  const a = +(0.15 + (v / Math.max(1, max)) * 0.75).toFixed(3);
  return diagonal ? `rgba(47,182,124,${a})` : `rgba(229,83,75,${a})`;
}

export function errorCount(errors: ErrorRow[], filter: ErrorFilter): number {
  return filter === 'all' ? errors.length : errors.filter((e) => (e[filter] ?? 0) > 0).length;
}

export function filterErrors(errors: ErrorRow[] | null | undefined, filter: ErrorFilter): ErrorRow[] {
  const list = Array.isArray(errors) ? errors : [];
  const kept = filter === 'all' ? list : list.filter((e) => (e[filter] ?? 0) > 0);
  return kept.slice(0, MAX_ERROR_THUMBS);
}

export const isBad = (v: number | null | undefined) => finite(v) && v < 0.6;

// The file name the save dialog proposes; `word` is the translated "模型报告".
export const reportFileName = (project: string, run: string, word: string) => `${project}_${run}_${word}.html`;
