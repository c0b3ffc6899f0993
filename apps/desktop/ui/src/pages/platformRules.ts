import { uiText } from '../i18n';
import type { AiModel, DeviceLogin, LoginPoll, PlatformModel, PullOptions, PullResult } from '../types';

// ---------- account card ----------

export interface QuotaItem {
  name?: string;
  total?: number | null;
  used?: number;
  unit?: string;
  expiresAt?: string | number | null;
}

export interface PlatformAccount {
  name?: string;
  plan?: string;
  quota?: QuotaItem[];
}

// The members the card reads of the platform's account document, each only when of its type: the
// document is the platform's, and a member of another shape must not break the page.
export function readAccount(doc: unknown): PlatformAccount | null {
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) return null;
  const d = doc as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' ? v : undefined);
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
  const quota = Array.isArray(d.quota)
    ? d.quota
        .filter((q): q is Record<string, unknown> => !!q && typeof q === 'object' && !Array.isArray(q))
        // a total of another type says nothing of what is left: such an item is not shown
        .filter((q) => q.total === null || q.total === undefined || num(q.total) !== undefined)
        .map((q) => ({
          name: text(q.name),
          total: num(q.total) ?? null,
          used: num(q.used),
          unit: text(q.unit),
          expiresAt: typeof q.expiresAt === 'string' || typeof q.expiresAt === 'number' ? q.expiresAt : null,
        }))
    : undefined;
  return { name: text(d.name), plan: text(d.plan), quota };
}

// What is left of a quota: "不限" without a total, else max(0, total - used) and " / total".
export function quotaRemaining(q: QuotaItem): { left: string; of: string } {
  if (q.total === null || q.total === undefined) return { left: uiText('不限'), of: '' };
  return { left: String(Math.max(0, q.total - (q.used ?? 0))), of: ` / ${q.total}` };
}

// A typed platform address that would carry the key in the clear.
export function plainPlatformAddress(url: string | null | undefined): boolean {
  return /^http:\/\//i.test((url ?? '').trim());
}

export function platformModelTags(models: AiModel[]): { code: string; name: string; blue: boolean }[] {
  return models.map((m) => ({ code: m.code, name: m.name, blue: m.code === 'classes' || m.code === 'llm' }));
}

// ---------- device login ----------

export const LOGIN_EXPIRED = '登录码过期了，请重新点「登录澄眺 AI 账号」';
export const LOGIN_DENIED = '你在网页上选了拒绝';

export interface LoginDeps {
  poll: (deviceCode: string) => Promise<LoginPoll>;
  sleep: (ms: number) => Promise<void>;
  now: () => number;
  // False once the login was cancelled or another one started.
  current: () => boolean;
}

// Polls until the platform answers; resolves with the "ok" reply, or null when the login was
// abandoned (silently); rejects with the failure's text.
export async function pollDeviceLogin(start: DeviceLogin, deps: LoginDeps): Promise<LoginPoll | null> {
  let interval = Math.max(0, start.interval) * 1000;
  const deadline = deps.now() + start.expiresIn * 1000;
  for (;;) {
    await deps.sleep(interval);
    if (!deps.current()) return null;
    if (deps.now() > deadline) throw new Error(uiText(LOGIN_EXPIRED));
    const r = await deps.poll(start.deviceCode);
    if (!deps.current()) return null;
    if (r.status === 'slow_down') interval += 5000;
    else if (r.status === 'expired') throw new Error(uiText(LOGIN_EXPIRED));
    else if (r.status === 'denied') throw new Error(uiText(LOGIN_DENIED));
    else if (r.status === 'ok') return r;
  }
}

// ---------- alarm pull ----------

export const PULL_DAYS = [1, 3, 7] as const;

export interface PullForm {
  days: number;
  model: string;
  max: number | null;
  withBoxes: boolean;
}

export const DEFAULT_PULL: PullForm = { days: 7, model: '', max: 200, withBoxes: true };

export function pullOptions(f: PullForm): PullOptions {
  return { days: f.days, model: f.model ? f.model : null, max: f.max ?? 200, withBoxes: f.withBoxes };
}

// The platform's own models: the two fixed modes left out.
export function pullModels(models: AiModel[]): AiModel[] {
  return models.filter((m) => m.code !== 'llm' && m.code !== 'classes');
}

export function pullSummary(
  r: PullResult,
  withBoxes: boolean,
): { counts: string; boxes: string | null; folder: string } {
  const parts = [uiText('{fetched} 条告警，新增 {added} 张图', { fetched: r.fetched, added: r.added })];
  if (r.duplicated > 0) parts.push(uiText('{n} 张已经有了', { n: r.duplicated }));
  if (r.failed > 0) parts.push(uiText('{n} 张下载失败', { n: r.failed }));
  if (r.noImage > 0) parts.push(uiText('{n} 条没有原图（平台加原图功能之前的告警）', { n: r.noImage }));
  return {
    counts: parts.join('，'),
    boxes: withBoxes
      ? uiText('平台的识别框加成了 {n} 个预标注（虚线，来源「澄眺」），到标注页检查：误报的删掉、漏的补上。', {
          n: r.boxes,
        })
      : null,
    folder: uiText('图片在项目的 {folder} 文件夹', { folder: r.folder }),
  };
}

export function progressPercent(p: { done: number; total: number } | null): number {
  if (!p || p.total <= 0) return 0;
  return Math.floor((p.done / p.total) * 100);
}

// ---------- model upload ----------

export const MODEL_STATUS: Record<string, { text: string; color: string }> = {
  pending: { text: '校验中', color: 'processing' },
  ready: { text: '校验通过', color: 'success' },
  failed: { text: '校验失败', color: 'error' },
};

// The upload's status is the list's once the list holds it: its own "pending" would keep the
// polling going after the platform finished.
export function somethingPending(
  result: { id: unknown; status: string } | null,
  models: PlatformModel[] | null,
): boolean {
  return shownStatus(result, models) === 'pending' || (models ?? []).some((m) => m.status === 'pending');
}

// The listed model of the upload, compared by id as text, else the upload's own status.
export function shownStatus(result: { id: unknown; status: string } | null, models: PlatformModel[] | null): string {
  if (!result) return '';
  const listed = (models ?? []).find((m) => String(m.id) === String(result.id));
  return listed ? listed.status : result.status;
}
