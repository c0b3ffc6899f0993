import { afterEach, describe, expect, it } from 'vitest';
import {
  copyFlag,
  ImportLock,
  progressPercent,
  relativeTime,
  setCopyMode,
  stepBackPage,
  toggled,
  withPage,
} from '../src/pages/dataRules';
import { setLanguageState } from '../src/i18n';

afterEach(() => {
  localStorage.clear();
  setLanguageState('zh', {});
});

describe('relative time', () => {
  const now = 1_700_000_000;
  it.each([
    [0, '刚刚'],
    [59, '刚刚'],
    [60, '1 分钟前'],
    [3599, '59 分钟前'],
    [3600, '1 小时前'],
    [86399, '23 小时前'],
    [86400, '1 天前'],
    [2591999, '29 天前'],
  ])('%i seconds ago reads %s', (ago, want) => {
    expect(relativeTime(now - ago, now)).toBe(want);
  });

  it('shows a date from 30 days on, written as the interface language writes dates', () => {
    const t = now - 31 * 86400;
    expect(relativeTime(t, now)).toBe(new Date(t * 1000).toLocaleDateString('zh-CN'));
    expect(relativeTime(now - 2592000, now)).toBe(new Date((now - 2592000) * 1000).toLocaleDateString('zh-CN'));
    setLanguageState('en', {});
    expect(relativeTime(t, now)).toBe(new Date(t * 1000).toLocaleDateString('en'));
    setLanguageState('zh', {});
  });

  it('fills the translated pattern', () => {
    setLanguageState('en', { '{n} 分钟前': '{n} min ago' });
    expect(relativeTime(now - 300, now)).toBe('5 min ago');
  });
});

describe('paging and selection', () => {
  it.each([
    [3, 0, 2],
    [2, 0, 1],
    [1, 0, null],
    [3, 5, null],
  ])('page %i with %i items steps back to %s', (page, items, want) => {
    expect(stepBackPage(page, items)).toBe(want);
  });

  it('keeps ids of earlier pages when a page is added', () => {
    let sel = toggled(new Set(), 1);
    sel = withPage(sel, [121, 122, 1]);
    expect([...sel].sort((a, b) => a - b)).toEqual([1, 121, 122]);
    sel = toggled(sel, 121);
    expect([...sel].sort((a, b) => a - b)).toEqual([1, 122]);
  });

  it('never changes the set it was given', () => {
    const before = new Set([7]);
    withPage(before, [8]);
    toggled(before, 7);
    expect([...before]).toEqual([7]);
  });
});

describe('import rules', () => {
  it('reads the copy mode at each call', () => {
    expect(copyFlag()).toBe(true);
    setCopyMode('ref');
    expect(copyFlag()).toBe(false);
    setCopyMode('copy');
    expect(copyFlag()).toBe(true);
  });

  it('lets one holder in until released', () => {
    const lock = new ImportLock();
    expect(lock.tryTake()).toBe(true);
    expect(lock.tryTake()).toBe(false);
    expect(lock.busy).toBe(true);
    lock.release();
    expect(lock.tryTake()).toBe(true);
  });

  it.each([
    [null, 0],
    [{ done: 0, total: 0 }, 0],
    [{ done: 5, total: 0 }, 0],
    [{ done: 2, total: 3 }, 66],
    [{ done: 3, total: 3 }, 100],
  ])('progress %j is %i percent', (p, want) => {
    expect(progressPercent(p)).toBe(want);
  });
});
