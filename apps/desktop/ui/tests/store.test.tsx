import { describe, expect, it } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { appStore, createAppStore, useAppStore, type AppState } from '../src/store';
import type { ProjectInfo, ProjectStats } from '../src/types';

const stats = (total: number): ProjectStats => ({ total, todo: total, labeled: 0, reviewed: 0, skipped: 0 });
const project = (path: string, total = 1): ProjectInfo => ({
  path,
  name: path.slice(1),
  task: 'detect',
  stats: stats(total),
});

function fields(s: AppState) {
  const { project, page, focusImageId, highlight, queue, team } = s;
  return { project, page, focusImageId, highlight, queue, team };
}

describe('store actions', () => {
  const hl = { imageId: 5, bbox: [1, 2, 3, 4] as [number, number, number, number], text: '疑似漏标' };
  it.each([
    // 5 is not in the held queue [1, 2], so the queue goes; 2 is, so it stays
    [
      'annotateImage with highlight',
      (s: ReturnType<typeof createAppStore>) => s.getState().annotateImage(5, hl),
      { focusImageId: 5, page: 'annotate', highlight: hl, queue: null },
    ],
    [
      'annotateImage without highlight',
      (s: ReturnType<typeof createAppStore>) => s.getState().annotateImage(5),
      { focusImageId: 5, page: 'annotate', highlight: null, queue: null },
    ],
    [
      'annotateImage of a queued image',
      (s: ReturnType<typeof createAppStore>) => s.getState().annotateImage(2),
      { focusImageId: 2, page: 'annotate', highlight: null },
    ],
    [
      'annotateQueue',
      (s: ReturnType<typeof createAppStore>) => s.getState().annotateQueue([3, 1], '质量问题'),
      { queue: { ids: [3, 1], name: '质量问题' }, focusImageId: null, highlight: null, page: 'annotate' },
    ],
    [
      'setProject',
      (s: ReturnType<typeof createAppStore>) => s.getState().setProject(project('/b')),
      { project: project('/b'), page: 'data', queue: null },
    ],
    [
      'setProject null',
      (s: ReturnType<typeof createAppStore>) => s.getState().setProject(null),
      { project: null, page: 'home', queue: null },
    ],
    ['setPage', (s: ReturnType<typeof createAppStore>) => s.getState().setPage('train'), { page: 'train' }],
    ['clearQueue', (s: ReturnType<typeof createAppStore>) => s.getState().clearQueue(), { queue: null }],
  ])('%s replaces only its fields', (_n, act, changed) => {
    const s = createAppStore(async () => stats(0));
    s.getState().setProject(project('/a'));
    s.getState().annotateImage(9, hl);
    s.getState().annotateQueue([1, 2], '模型挑选');
    s.getState().setPage('health');
    const before = fields(s.getState());
    act(s);
    expect(fields(s.getState())).toEqual({ ...before, ...changed });
  });

  it('annotateImage with no queue held leaves none, and a later queue starts without a focus image', () => {
    const s = createAppStore(async () => stats(0));
    s.getState().annotateImage(4);
    expect(s.getState().queue).toBeNull();
    s.getState().annotateQueue([4, 8], '抽查');
    expect(s.getState().focusImageId).toBeNull();
    s.getState().annotateImage(8);
    expect(s.getState().queue).toEqual({ ids: [4, 8], name: '抽查' });
    s.getState().annotateImage(9);
    expect(s.getState().queue).toBeNull();
  });

  it('takeFocusImage hands the id out once', () => {
    const s = createAppStore(async () => stats(0));
    s.getState().annotateImage(7);
    expect(s.getState().takeFocusImage()).toBe(7);
    expect(s.getState().takeFocusImage()).toBeNull();
    expect(s.getState().page).toBe('annotate');
  });

  it('setTeam merges into team only', () => {
    const s = createAppStore(async () => stats(0));
    s.getState().setTeam({ shareRunning: true });
    expect(s.getState().team).toMatchObject({
      shareRunning: true,
      options: { allowAi: true, watermark: false, membersEditLabels: true },
    });
  });
});

describe('refreshStats', () => {
  it('replaces the stats of the same project', async () => {
    const s = createAppStore(async () => stats(42));
    s.getState().setProject(project('/a'));
    await s.getState().refreshStats();
    expect(s.getState().project?.stats.total).toBe(42);
  });

  it('leaves a project opened meanwhile alone', async () => {
    let answer: (v: ProjectStats) => void = () => {};
    const s = createAppStore(() => new Promise((r) => (answer = r)));
    s.getState().setProject(project('/a'));
    const pending = s.getState().refreshStats();
    s.getState().setProject(project('/b', 3));
    answer(stats(99));
    await pending;
    expect(s.getState().project).toEqual(project('/b', 3));
  });

  it('does nothing without a project and passes failures to the caller', async () => {
    let asked = 0;
    const s = createAppStore(async () => {
      asked++;
      throw '还没有打开项目';
    });
    await s.getState().refreshStats();
    expect(asked).toBe(0);
    s.getState().setProject(project('/a'));
    await expect(s.getState().refreshStats()).rejects.toBe('还没有打开项目');
  });
});

describe('useAppStore', () => {
  it('re-renders only when the selected field changes', () => {
    let renders = 0;
    const { result } = renderHook(() => {
      renders++;
      return useAppStore((s) => s.page);
    });
    const start = renders;
    act(() => appStore.getState().setTeam({ shareRunning: true }));
    expect(renders).toBe(start);
    act(() => appStore.getState().setPage('settings'));
    expect(result.current).toBe('settings');
    expect(renders).toBe(start + 1);
    act(() => appStore.getState().setPage('home'));
  });
});

describe('the page a reload comes back to', () => {
  it('is taken once, and only a page that needs no project', async () => {
    const { reopenAfterReload, takeReopenPage } = await import('../src/store');
    reopenAfterReload('settings');
    expect(takeReopenPage()).toBe('settings');
    expect(takeReopenPage()).toBeNull();
    reopenAfterReload('train');
    expect(takeReopenPage()).toBeNull();
  });
});
