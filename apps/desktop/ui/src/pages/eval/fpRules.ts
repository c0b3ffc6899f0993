// Rules of the false-positive test panel.
import { uiText } from '../../i18n';
import type { FpConfig } from '../../types';

export const MAX_ALARMS = 60;
export const FP_COOLDOWN = 10;

export interface FpAlarm {
  t: number;
  labels: string[];
  preview: string;
  path?: string | null;
}

export interface FpProgress {
  seconds: number;
  total: number;
  alarms: number;
}

export const isStream = (source: string) => source.includes('://');

export interface FpForm {
  source: string;
  conf: number;
  fps: number;
  consecutive: number;
  minutes: number;
}

export function fpConfig(runId: number, f: FpForm): FpConfig {
  const source = f.source.trim();
  return {
    runId,
    source,
    conf: f.conf,
    fps: f.fps,
    maxSeconds: isStream(source) ? f.minutes * 60 : 0,
    consecutive: f.consecutive,
    cooldown: FP_COOLDOWN,
  };
}

// What is kept of a source for the next visit: a stream address loses its user part so that no
// password sits in browser storage (the user types it again); a file path stays as it is.
export function storableSource(source: string): string {
  const s = source.trim();
  const at = s.indexOf('://');
  if (at < 0) return s;
  const start = at + 3;
  const rest = s.slice(start);
  const end = rest.search(/[/?#]/);
  const authority = end < 0 ? rest : rest.slice(0, end);
  const user = authority.lastIndexOf('@');
  if (user < 0) return s;
  return s.slice(0, start) + rest.slice(user + 1);
}

export function appendAlarm(list: FpAlarm[], alarm: FpAlarm): FpAlarm[] {
  const next = [...list, alarm];
  return next.length > MAX_ALARMS ? next.slice(next.length - MAX_ALARMS) : next;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0);

// A payload as the panel keeps it, or null for one it does not read.
export function readFpEvent(
  payload: unknown,
): { type: 'progress'; progress: FpProgress } | { type: 'alarm'; alarm: FpAlarm } | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  if (p.type === 'progress')
    return { type: 'progress', progress: { seconds: num(p.seconds), total: num(p.total), alarms: num(p.alarms) } };
  if (p.type === 'alarm')
    return {
      type: 'alarm',
      alarm: {
        t: num(p.t),
        labels: Array.isArray(p.labels) ? p.labels.map(String) : [],
        preview: typeof p.preview === 'string' ? p.preview : '',
        path: typeof p.path === 'string' && p.path !== '' ? p.path : null,
      },
    };
  return null;
}

export function fpPercent(p: FpProgress | null): number {
  if (!p || !(p.total > 0)) return 0;
  return Math.min(100, Math.max(0, Math.floor((p.seconds / p.total) * 100)));
}

export const negativePaths = (alarms: FpAlarm[]) => alarms.flatMap((a) => (a.path ? [a.path] : []));

// Minutes and two-digit seconds into the video.
export function alarmClock(t: number): string {
  const s = Math.max(0, Math.floor(num(t)));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// "" when no class raised an alarm (the card then says "没有误报").
export function perClassText(perClass: Record<string, number> | null | undefined): string {
  return Object.entries(perClass ?? {})
    .map(([name, n]) => `${name} ${n}`)
    .join(uiText('、'));
}

export const perHourBad = (v: unknown) => typeof v === 'number' && v > 1;
