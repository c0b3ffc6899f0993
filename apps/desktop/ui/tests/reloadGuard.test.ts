import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyTheme } from '../src/theme';
import { beforeReload } from '../src/reloadGuard';
import { SAVE_DELAY_MS, SaveCycle } from '../src/editor/page/saveCycle';
import type { Annotation, ImageStatus } from '../src/types';

type Listener = () => void;

function fakeScheme(dark: boolean) {
  const listeners: Listener[] = [];
  const q = {
    matches: dark,
    addEventListener: (_: string, l: Listener) => listeners.push(l),
    removeEventListener: () => {},
  };
  vi.spyOn(window, 'matchMedia').mockImplementation(() => q as unknown as MediaQueryList);
  return {
    flip(toDark: boolean) {
      q.matches = toDark;
      listeners.forEach((l) => l());
    },
  };
}

const BOX: Annotation = { labelId: 1, type: 'bbox', data: [1, 2, 3, 4], score: null, source: 'manual' };

// The editor's save cycle with a back end whose save takes `delay` ms and fails while `failing` holds.
function editor(delay: number) {
  const saves: number[] = [];
  const backend = { failing: null as string | null };
  const cycle = new SaveCycle({
    save: (imageId: number, _annotations: Annotation[]) =>
      new Promise<ImageStatus>((resolve, reject) => {
        saves.push(imageId);
        setTimeout(() => (backend.failing ? reject(backend.failing) : resolve('labeled')), delay);
      }),
    snapshot: () => ({ imageId: 7, annotations: [BOX] }),
    onState: () => {},
  });
  const unguard = beforeReload(() => cycle.flush());
  return { cycle, saves, backend, unguard };
}

let unguards: (() => void)[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.setItem('tloom.theme', 'auto');
});

afterEach(() => {
  unguards.forEach((u) => u());
  unguards = [];
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.documentElement.removeAttribute('data-theme');
});

describe('a system theme change under auto', () => {
  it('reloads only after the pending edit is saved, well before its save timer', async () => {
    const scheme = fakeScheme(false);
    const reload = vi.fn();
    applyTheme(reload);
    const ed = editor(300);
    unguards.push(ed.unguard);
    ed.cycle.markDirty();
    await vi.advanceTimersByTimeAsync(100);

    scheme.flip(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(ed.saves).toEqual([7]);
    expect(reload).not.toHaveBeenCalled();

    await vi.advanceTimersByTimeAsync(299);
    expect(reload).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(reload).toHaveBeenCalledTimes(1);
    expect(ed.cycle.isDirty).toBe(false);
    // the save timer was replaced by the flush: no second save
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 2);
    expect(ed.saves).toEqual([7]);
  });

  it('does not reload when the save fails, and the edit stays unsaved for the next try', async () => {
    const scheme = fakeScheme(false);
    const reload = vi.fn();
    applyTheme(reload);
    const ed = editor(50);
    unguards.push(ed.unguard);
    ed.backend.failing = '磁盘已满';
    ed.cycle.markDirty();

    scheme.flip(true);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 3);
    expect(reload).not.toHaveBeenCalled();
    expect(ed.cycle.isDirty).toBe(true);
    expect(ed.cycle.state).toBe('error');

    // a later change retries, and with the disk back the page reloads
    ed.backend.failing = null;
    scheme.flip(false);
    scheme.flip(true);
    await vi.advanceTimersByTimeAsync(50);
    expect(reload).toHaveBeenCalledTimes(1);
    expect(ed.saves).toEqual([7, 7]);
  });

  it('stays when the scheme flips back while the save runs, and reloads at once with nothing to save', async () => {
    const scheme = fakeScheme(false);
    const reload = vi.fn();
    applyTheme(reload);
    const ed = editor(200);
    unguards.push(ed.unguard);
    ed.cycle.markDirty();
    scheme.flip(true);
    await vi.advanceTimersByTimeAsync(50);
    scheme.flip(false);
    await vi.advanceTimersByTimeAsync(200);
    expect(reload).not.toHaveBeenCalled();
    expect(ed.saves).toEqual([7]);

    scheme.flip(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(reload).toHaveBeenCalledTimes(1);
    expect(ed.saves).toEqual([7]);
  });

  it('no longer waits for an editor that has gone', async () => {
    const scheme = fakeScheme(false);
    const reload = vi.fn();
    applyTheme(reload);
    const ed = editor(50);
    ed.backend.failing = 'gone';
    ed.cycle.markDirty();
    ed.unguard();
    scheme.flip(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(reload).toHaveBeenCalledTimes(1);
    expect(ed.saves).toEqual([]);
  });
});

describe('the window close hook', () => {
  it('answers with the flushers: true when all saved, false when one failed', async () => {
    const { installCloseHook, BEFORE_CLOSE_KEY } = await import('../src/reloadGuard');
    const target = {} as Record<string, () => Promise<boolean>>;
    installCloseHook(target);
    let ok = true;
    const off = beforeReload(async () => ok);
    await expect(target[BEFORE_CLOSE_KEY]()).resolves.toBe(true);
    ok = false;
    await expect(target[BEFORE_CLOSE_KEY]()).resolves.toBe(false);
    off();
    await expect(target[BEFORE_CLOSE_KEY]()).resolves.toBe(true);
  });
});
