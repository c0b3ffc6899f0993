// The rules of the frame tools (keyframe interpolation and tracking), apart from their buttons.
import { uiText } from '../../i18n';
import type { InterpolateResult, TaskType, TrackResult } from '../../types';

export type FrameOp = 'interp' | 'track' | null;

export const TRACK_COUNT_DEFAULT = 30;
export const TRACK_COUNT_MAX = 500;

// Frame sequences carry boxes: detection and pose projects only, and only for the desktop's user.
export function frameToolsShown(task: TaskType, remote: boolean): boolean {
  return !remote && task !== 'segment' && task !== 'classify';
}

export function interpDisabled(p: { isFirst: boolean; op: FrameOp; hasObjects: boolean }): boolean {
  return p.isFirst || p.op != null || !p.hasObjects;
}

export function trackStartDisabled(p: { op: FrameOp; hasObjects: boolean }): boolean {
  return !p.hasObjects || p.op === 'interp';
}

// The stored frame count; 0 or a value that is not a number gives the default.
export function readTrackCount(stored: string): number {
  const n = Math.floor(Number(stored));
  if (!Number.isFinite(n) || n <= 0) return TRACK_COUNT_DEFAULT;
  return Math.min(n, TRACK_COUNT_MAX);
}

export function interpMessage(r: InterpolateResult): string {
  return r.unmatched > 0
    ? uiText('已在中间 {frames} 帧上插值 {objects} 个目标，{unmatched} 个目标两头对不上，没有插值', {
        frames: r.frames,
        objects: r.objects,
        unmatched: r.unmatched,
      })
    : uiText('已在中间 {frames} 帧上插值 {objects} 个目标', { frames: r.frames, objects: r.objects });
}

export function trackMessage(r: TrackResult): string {
  let text = uiText('跟踪了 {frames} 帧', { frames: r.frames });
  if (r.lost > 0) text += uiText('，{n} 个目标中途跟丢', { n: r.lost });
  if (r.hitKeyframe) text += uiText('，碰到后面手动标过的帧停下');
  return text + uiText('。已跳到最后一帧，框偏了就拖正，再接着跟踪');
}

export function progressPercent(p: { done: number; total: number }): number {
  return p.total > 0 ? Math.floor((p.done / p.total) * 100) : 0;
}
