// The collaboration rules of the editor: who may reject, what a share event asks of the page,
// the banners, the reject dialog's tags and the watermark's layout.
import { uiLocale, uiText } from '../../i18n';
import type { ImageStatus, LockInfo } from '../../types';

export const HEARTBEAT_MS = 30000;
export const REJECT_TAGS = ['漏标', '框不准', '类别标错', '多标了', '关键点不对'] as const;
const SEP = '；';

// A member gets the wider rights only for the exact roles that earn them; anything else is an annotator.
export function actsAsAnnotator(remote: boolean, role: string | null | undefined): boolean {
  return remote && role !== 'reviewer' && role !== 'admin';
}

export function mayReject(opts: { collabActive: boolean; remote: boolean; role: string | null | undefined }): boolean {
  if (!opts.collabActive) return false;
  return !opts.remote || opts.role === 'reviewer';
}

export function showRejectButton(opts: {
  collabActive: boolean;
  remote: boolean;
  role: string | null | undefined;
  status: ImageStatus | undefined;
}): boolean {
  return mayReject(opts) && (opts.status === 'labeled' || opts.status === 'reviewed');
}

export function reasonParts(reason: string): string[] {
  return reason.split(SEP).filter((p) => p !== '');
}

export function tagChecked(reason: string, tag: string): boolean {
  return reason.split(SEP).includes(tag);
}

export function toggleRejectTag(reason: string, tag: string, checked: boolean): string {
  const parts = reasonParts(reason).filter((p) => p !== tag);
  if (checked) parts.push(tag);
  return parts.join(SEP);
}

export interface EventContext {
  remote: boolean;
  myId: number;
  currentId: number | null;
  holder: string | null;
  dirty: boolean;
}

export interface EventPlan {
  reloadLabels?: boolean;
  reloadList?: boolean;
  reloadAnnotations?: boolean;
  requery?: 'quiet' | 'notify';
  rejectedBy?: string;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : v == null ? '' : String(v);
}

// Member-set texts (names, reasons) come back as plain strings and are only ever shown as text.
export function planShareEvent(payload: unknown, ctx: EventContext): EventPlan {
  if (!payload || typeof payload !== 'object') return {};
  const p = payload as Record<string, unknown>;
  if (p.kind === 'labels') return { reloadLabels: true };
  if (p.kind === 'assign') return ctx.remote ? { reloadList: true } : {};
  if (ctx.currentId == null || p.imageId !== ctx.currentId) return {};
  if (p.kind === 'ann' || p.kind === 'status') {
    if (p.memberId === ctx.myId) return {};
    const plan: EventPlan = { requery: 'quiet' };
    if (ctx.holder != null || !ctx.dirty) plan.reloadAnnotations = true;
    if (p.kind === 'status' && p.action === 'reject') plan.rejectedBy = text(p.by);
    return plan;
  }
  if (p.kind === 'lock' && p.holder == null && ctx.holder != null) return { requery: 'notify' };
  return {};
}

export function holderBanner(holder: string): string {
  return uiText('「{name}」正在标这张图，你现在只能看，他的改动会实时显示', { name: holder });
}

export function rejectBanner(
  info: LockInfo['info'] | null,
  annotator: boolean,
): { message: string; description: string | null } | null {
  if (!info || !info.rejectReason) return null;
  const description = info.reviewedBy
    ? annotator
      ? uiText('审核：{name}。改好后点「提交并下一张」', { name: info.reviewedBy })
      : uiText('审核：{name}。改好后点「通过并下一张」', { name: info.reviewedBy })
    : null;
  return { message: uiText('被打回：{reason}', { reason: info.rejectReason }), description };
}

export function watermarkSpots(): { left: string; top: string }[] {
  return Array.from({ length: 24 }, (_, i) => ({
    left: `${(i % 4) * 26 + 2}%`,
    top: `${Math.floor(i / 4) * 17 + 4}%`,
  }));
}

export function watermarkText(name: string, now: Date = new Date()): string {
  return `${name} · ${now.toLocaleDateString(uiLocale())}`;
}
