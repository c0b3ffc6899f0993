import { uiText } from '../i18n';
import { prefs } from '../prefs';
import type { StreamProbe, VideoExtractResult, VideoProgress } from '../types';

export const VIDEO_EXTENSIONS = ['mp4', 'mov', 'mkv', 'avi', 'webm', 'flv', 'wmv', 'm4v', 'ts'];
export const STRIP_SIZE = 12;
export const REFRESH_GAP_MS = 2000;

export interface VideoSettings {
  every: number;
  max: number;
}
export interface StreamSettings {
  url: string;
  every: number;
  max: number;
  minutes: number;
  dedup: boolean;
}

function num(key: string, fallback: string): number {
  const v = Number(prefs.get(key, fallback));
  return Number.isFinite(v) ? v : Number(fallback);
}

export function readVideoSettings(): VideoSettings {
  return { every: num('videoEvery', '1'), max: num('videoMax', '0') };
}
export function storeVideoSettings(s: VideoSettings): void {
  prefs.set('videoEvery', String(s.every));
  prefs.set('videoMax', String(s.max));
}
export function readStreamSettings(): StreamSettings {
  return {
    url: prefs.get('streamUrl', ''),
    every: num('streamEvery', '1'),
    max: num('streamMax', '200'),
    minutes: num('streamMinutes', '5'),
    dedup: prefs.get('streamDedup', '0') === '1',
  };
}
export function storeStreamSettings(s: StreamSettings): void {
  prefs.set('streamUrl', s.url.trim());
  prefs.set('streamEvery', String(s.every));
  prefs.set('streamMax', String(s.max));
  prefs.set('streamMinutes', String(s.minutes));
  prefs.set('streamDedup', s.dedup ? '1' : '0');
}

// A number input that was cleared gives null.
export function orDefault(v: number | null | undefined, fallback: number): number {
  return v == null || !Number.isFinite(v) ? fallback : v;
}

// Minutes are only sent for a live stream or one not probed yet: a recording ends by itself.
export function minutesToSend(probe: StreamProbe | null, minutes: number): number {
  return probe && !probe.isLive ? 0 : minutes;
}

export function liveWithoutLimit(probe: StreamProbe | null, max: number, minutes: number): boolean {
  return !!probe?.isLive && max === 0 && minutes === 0;
}

export function formatDuration(d: number | null | undefined): string {
  if (d == null) return '—';
  if (d < 60) return uiText('{n} 秒', { n: Math.round(d) });
  const t = Math.round(d);
  return uiText('{m} 分 {s} 秒', { m: Math.floor(t / 60), s: t % 60 });
}

export function probeLine(p: StreamProbe): string {
  let s = `✓ ${p.width}×${p.height} · ${p.codec || uiText('视频')}`;
  if (p.fps) s += ` · ${Math.round(p.fps)} fps`;
  s += ' · ';
  s += p.isLive
    ? uiText('直播流（无限，需设上限）')
    : uiText('回放流 · 时长 {d}', { d: formatDuration(p.durationSecs) });
  return s;
}

export function shortFolder(dir: string): string {
  return dir.split(/[/\\]/).slice(-2).join('/');
}

export function videoSummary(r: VideoExtractResult): string {
  const v = { videos: r.videos, frames: r.frames, added: r.added, dup: r.duplicated };
  return r.duplicated > 0
    ? uiText('从 {videos} 个视频抽出 {frames} 帧：新增 {added} 张，跳过重复 {dup} 张', v)
    : uiText('从 {videos} 个视频抽出 {frames} 帧：新增 {added} 张', v);
}

export function streamSummary(r: VideoExtractResult): string {
  return r.duplicated > 0
    ? uiText('采集完成：新增 {added} 张，跳过重复 {dup} 张', { added: r.added, dup: r.duplicated })
    : uiText('采集完成：新增 {added} 张', { added: r.added });
}

// The newest ids last, at most STRIP_SIZE of them.
export function appendStrip(strip: readonly number[], ids: readonly number[]): number[] {
  return [...strip, ...ids].slice(-STRIP_SIZE);
}

export function shouldRefresh(last: number | null, now: number): boolean {
  return last == null || now - last > REFRESH_GAP_MS;
}

const MB = 1024 * 1024;

export function statusLine(p: VideoProgress, capturing: boolean, saved: number): string {
  if (p.stage === 'download') {
    return `${p.detail} · ${Math.round(p.done / MB)} / ${Math.round(p.total / MB)} MB · ${(p.speed / MB).toFixed(1)} MB/s`;
  }
  if (p.stage === 'extract') {
    if (capturing) {
      return p.total > 0
        ? uiText('已采集 {done} 帧 / 上限 {total} · 已入库 {saved} 张', { done: p.done, total: p.total, saved })
        : uiText('已采集 {done} 帧 · 已入库 {saved} 张', { done: p.done, saved });
    }
    return p.total > 0
      ? uiText('正在抽帧：{detail} · 已抽 {done} 帧 / 约 {total}', { detail: p.detail, done: p.done, total: p.total })
      : uiText('正在抽帧：{detail} · 已抽 {done} 帧', { detail: p.detail, done: p.done });
  }
  return uiText('正在导入 {done} / {total} 帧（生成缩略图）', { done: p.done, total: p.total });
}
