import { uiLocale, uiText } from '../i18n';
import { prefs } from '../prefs';
import type { ImageItem } from '../types';

export const PAGE_SIZE = 120;

export function relativeTime(t: number, nowSecs: number = Date.now() / 1000): string {
  const e = nowSecs - t;
  if (e < 60) return uiText('刚刚');
  if (e < 3600) return uiText('{n} 分钟前', { n: Math.floor(e / 60) });
  if (e < 86400) return uiText('{n} 小时前', { n: Math.floor(e / 3600) });
  if (e < 2592000) return uiText('{n} 天前', { n: Math.floor(e / 86400) });
  return new Date(t * 1000).toLocaleDateString(uiLocale());
}

export function percent(part: number, whole: number): number {
  return whole > 0 ? Math.round((part / whole) * 100) : 0;
}

// An empty reply for a page past the first means the page vanished (e.g. after a deletion).
export function stepBackPage(page: number, itemCount: number): number | null {
  return itemCount === 0 && page > 1 ? page - 1 : null;
}

// Whether a list answered again shows the same tiles; a kept grid is then left as drawn.
export function sameTiles(a: ImageItem[], b: ImageItem[]): boolean {
  return (
    a.length === b.length &&
    a.every(
      (x, i) =>
        x.id === b[i].id &&
        x.name === b[i].name &&
        x.width === b[i].width &&
        x.height === b[i].height &&
        x.status === b[i].status &&
        x.split === b[i].split,
    )
  );
}

export function withPage(selected: ReadonlySet<number>, ids: readonly number[]): Set<number> {
  const next = new Set(selected);
  for (const id of ids) next.add(id);
  return next;
}

export function toggled(selected: ReadonlySet<number>, id: number): Set<number> {
  const next = new Set(selected);
  if (!next.delete(id)) next.add(id);
  return next;
}

export type CopyMode = 'copy' | 'ref';

export function copyMode(): CopyMode {
  return prefs.get('copyMode', 'copy') === 'ref' ? 'ref' : 'copy';
}

export function setCopyMode(mode: CopyMode): void {
  prefs.set('copyMode', mode);
}

// Read when the back end is called, not when the flow started, so a change just before a drop applies.
export function copyFlag(): boolean {
  return prefs.get('copyMode', 'copy') === 'copy';
}

// One import, extraction or capture at a time; taken synchronously before any await.
export class ImportLock {
  private held = false;
  get busy(): boolean {
    return this.held;
  }
  tryTake(): boolean {
    if (this.held) return false;
    this.held = true;
    return true;
  }
  release(): void {
    this.held = false;
  }
}

export function progressPercent(p: { done: number; total: number } | null): number {
  if (!p || p.total <= 0) return 0;
  return Math.floor((p.done / p.total) * 100);
}

export function importSummary(added: number, duplicated: number): string {
  return duplicated > 0
    ? uiText('新增 {added} 张，跳过重复 {dup} 张', { added, dup: duplicated })
    : uiText('新增 {added} 张', { added });
}

export function guideUrl(site: string, lang: string): string {
  return lang === 'zh' ? `${site}guide.html` : `${site}${lang}/guide.html`;
}
