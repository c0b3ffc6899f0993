import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell } from '../helpers';

// The real canvas needs a drawing surface jsdom does not have; this one exposes the callbacks and
// counts its renders.
const canvasRenders = vi.hoisted(() => ({ n: 0 }));
vi.mock('../../src/editor/AnnotationCanvas', () => ({
  default: (p: {
    src: string;
    onCreate: (r: { x: number; y: number; w: number; h: number }) => void;
    onScale?: (s: number) => void;
  }) => {
    canvasRenders.n++;
    return (
      <div data-testid="canvas" data-src={p.src}>
        <button type="button" onClick={() => p.onCreate({ x: 10, y: 10, w: 30, h: 20 })}>
          draw
        </button>
        <button type="button" onClick={() => p.onScale?.(2.5)}>
          zoom
        </button>
        <button type="button" onClick={() => [2.75, 3].forEach((s) => p.onScale?.(s))}>
          zoom more
        </button>
      </div>
    );
  },
}));

// Work the page leaves until after the next frame; a test may hold it back to look in between.
const paints = vi.hoisted(() => ({ hold: false, queue: [] as (() => void)[] }));
vi.mock('../../src/editor/page/afterPaint', () => ({
  afterNextPaint: (f: () => void) => {
    if (paints.hold) paints.queue.push(f);
    else setTimeout(f, 0);
  },
}));
const runPaints = () => {
  paints.hold = false;
  act(() => paints.queue.splice(0).forEach((f) => f()));
};

const NAMES: Record<number, string> = { 1: 'a.jpg', 2: 'b.jpg', 3: 'c.jpg' };
const PROJECT = {
  path: '/data/p',
  name: 'p',
  task: 'detect',
  stats: { total: 3, todo: 2, labeled: 1, reviewed: 0, skipped: 0 },
};

interface Backend {
  saveError: string | null;
  // a load of this image waits for the promise
  loadGate?: Map<number, Promise<void>>;
  // every save waits for it
  saveGate?: Promise<void>;
}

type Store = (typeof import('../../src/store'))['appStore'];

async function mountEditor(backend: Backend, all = [1, 2, 3], todo = [2, 3], before?: (s: Store) => void) {
  vi.resetModules();
  const f = fakeShell((cmd, args) => {
    switch (cmd) {
      case 'list_image_ids':
        return args.status === 'todo' ? todo : all;
      case 'load_annotations': {
        const id = Number(args.imageId);
        const rec = { id, name: NAMES[id] ?? `${id}.jpg`, width: 100, height: 80, status: 'todo', annotations: [] };
        const gate = backend.loadGate?.get(id);
        return gate ? gate.then(() => rec) : rec;
      }
      case 'save_annotations': {
        const answer = () => {
          if (backend.saveError) throw backend.saveError;
          return 'labeled';
        };
        return backend.saveGate ? backend.saveGate.then(answer) : answer();
      }
      case 'list_labels':
        return [{ id: 1, name: '猫', color: '#e5534b', count: 0, prompt: null, description: null }];
      case 'project_stats':
        return PROJECT.stats;
      default:
        return null;
    }
  });
  installShell(f.shell);
  const { appStore } = await import('../../src/store');
  before?.(appStore);
  const { default: EditorPage } = await import('../../src/pages/EditorPage');
  const view = render(
    <AntApp>
      <EditorPage project={PROJECT as never} />
    </AntApp>,
  );
  return { f, appStore, unmount: view.unmount };
}

const imageName = () => document.querySelector('.image-name')?.textContent;
const saveState = () => document.querySelector('.save-state')?.textContent;
const cmds = (f: { calls: { cmd: string; args: Record<string, unknown> }[] }, name: string) =>
  f.calls.filter((c) => c.cmd === name).map((c) => c.args);

afterEach(() => installShell(null));

describe('editor page', () => {
  it('opens the first todo image under "all" and saves an edit once, 400 ms later', async () => {
    const { f } = await mountEditor({ saveError: null });
    await waitFor(() => expect(imageName()).toBe('b.jpg'));
    expect(document.querySelector('.annot-top')!.textContent).toContain('2/3');
    await waitFor(() => expect(screen.getByTestId('canvas').dataset.src).toContain('/image/2'));
    fireEvent.click(screen.getByText('draw'));
    fireEvent.click(screen.getByText('draw'));
    expect(saveState()).toBe('未保存');
    await waitFor(() => expect(saveState()).toBe('已保存'));
    const saves = cmds(f, 'save_annotations');
    expect(saves).toHaveLength(1);
    expect(saves[0].imageId).toBe(2);
    expect((saves[0].annotations as { type: string; labelId: number }[]).map((a) => [a.type, a.labelId])).toEqual([
      ['bbox', 1],
      ['bbox', 1],
    ]);
    // the reply's status is shown
    expect(document.querySelector('.annot-top')!.textContent).toContain('已标注');
  });

  it('zoom steps show their figure in the toolbar without rendering the canvas again', async () => {
    await mountEditor({ saveError: null });
    await waitFor(() => expect(screen.getByTestId('canvas').dataset.src).toContain('/image/2'));
    const top = document.querySelector('.annot-top')!;
    expect(top.textContent).toContain('100%');
    const renders = canvasRenders.n;
    fireEvent.click(screen.getByText('zoom'));
    expect(top.textContent).toContain('250%');
    expect(canvasRenders.n).toBe(renders);
    // steps in quick succession: the figure catches up with the last one
    fireEvent.click(screen.getByText('zoom more'));
    await waitFor(() => expect(top.textContent).toContain('300%'));
    expect(canvasRenders.n).toBe(renders);
  });

  it('a failed save shows the error and keeps the user on the image until a save works', async () => {
    const backend: Backend = { saveError: '磁盘已满' };
    const { f } = await mountEditor(backend);
    await waitFor(() => expect(screen.getByTestId('canvas')).toBeTruthy());
    fireEvent.click(screen.getByText('draw'));
    await waitFor(() => expect(saveState()).toBe('保存失败'));
    await screen.findByText('保存失败：磁盘已满');

    fireEvent.click(screen.getByLabelText('next'));
    await waitFor(() => expect(cmds(f, 'save_annotations')).toHaveLength(2));
    await new Promise((r) => setTimeout(r, 50));
    expect(imageName()).toBe('b.jpg');
    expect(cmds(f, 'load_annotations').map((a) => a.imageId)).toEqual([2]);

    backend.saveError = null;
    fireEvent.click(screen.getByLabelText('next'));
    await waitFor(() => expect(imageName()).toBe('c.jpg'));
    const order = f.calls
      .filter((c) => c.cmd === 'save_annotations' || c.cmd === 'load_annotations')
      .map((c) => `${c.cmd}:${String(c.args.imageId)}`);
    expect(order.slice(-2)).toEqual(['save_annotations:2', 'load_annotations:3']);
    expect(saveState()).toBe('已保存');
  });

  it('asks the back end for the screen renditions of the next four and the previous one', async () => {
    const all = [1, 2, 3, 4, 5, 6, 7];
    for (const [start, want] of [
      [1, [3, 4, 5, 2]],
      [2, [4, 5, 6, 3, 1]],
      [7, [6]],
    ] as const) {
      const { f, unmount } = await mountEditor({ saveError: null }, all, [start]);
      await waitFor(() => expect(cmds(f, 'prepare_screens')).toEqual([{ imageIds: want }]));
      unmount();
    }
  });

  it('keys typed into the class field stay there; on the page they move and approve', async () => {
    const { f } = await mountEditor({ saveError: null });
    await waitFor(() => expect(imageName()).toBe('b.jpg'));
    const field = screen.getByPlaceholderText('新类别名，回车添加');
    fireEvent.keyDown(field, { key: 'd' });
    await new Promise((r) => setTimeout(r, 50));
    expect(imageName()).toBe('b.jpg');
    fireEvent.keyDown(document.body, { key: 'a' });
    await waitFor(() => expect(imageName()).toBe('a.jpg'));
    fireEvent.keyDown(document.body, { key: 'Enter' });
    await waitFor(() => expect(imageName()).toBe('b.jpg'));
    expect(cmds(f, 'set_image_status')).toEqual([{ imageId: 1, status: 'reviewed' }]);
  });

  it('a move saves, opens the next image, and only then refreshes the class counts and the stats', async () => {
    const { f } = await mountEditor({ saveError: null }, [1, 2, 3], [2, 3], (s) =>
      s.getState().setProject(PROJECT as never),
    );
    await waitFor(() => expect(imageName()).toBe('b.jpg'));
    fireEvent.click(await screen.findByText('draw'));
    const before = f.calls.length;
    fireEvent.click(screen.getByLabelText('next'));
    await waitFor(() => expect(imageName()).toBe('c.jpg'));
    await waitFor(() => expect(f.calls.slice(before).some((c) => c.cmd === 'project_stats')).toBe(true));
    const order = f.calls
      .slice(before)
      .map((c) => c.cmd)
      .filter((c) => ['save_annotations', 'load_annotations', 'list_labels', 'project_stats'].includes(c));
    expect(order.slice(0, 2)).toEqual(['save_annotations', 'load_annotations']);
    expect(order.slice(2).sort()).toEqual(['list_labels', 'project_stats']);
  });

  it('a save while staying on the image refreshes the class counts and the stats', async () => {
    const { f } = await mountEditor({ saveError: null }, [1, 2, 3], [2, 3], (s) =>
      s.getState().setProject(PROJECT as never),
    );
    await waitFor(() => expect(imageName()).toBe('b.jpg'));
    await waitFor(() => expect(cmds(f, 'list_labels').length).toBeGreaterThan(0));
    const before = f.calls.length;
    fireEvent.click(await screen.findByText('draw'));
    await waitFor(() => expect(saveState()).toBe('已保存'));
    await waitFor(() => {
      const after = f.calls.slice(before).map((c) => c.cmd);
      expect(after).toContain('list_labels');
      expect(after).toContain('project_stats');
    });
    const after = f.calls.slice(before).map((c) => c.cmd);
    expect(after.indexOf('save_annotations')).toBeLessThan(after.indexOf('list_labels'));
    expect(imageName()).toBe('b.jpg');
  });

  it('going on and straight back keeps the image gone back to, whatever reply comes late', async () => {
    let release = () => {};
    const loadGate = new Map([[3, new Promise<void>((r) => (release = r))]]);
    const { f } = await mountEditor({ saveError: null, loadGate });
    await waitFor(() => expect(imageName()).toBe('b.jpg'));
    const top = () => document.querySelector('.annot-top')!.textContent;
    fireEvent.click(screen.getByLabelText('next'));
    await waitFor(() => expect(cmds(f, 'load_annotations').map((a) => a.imageId)).toContain(3));
    await waitFor(() => expect(top()).toContain('3/3'));
    fireEvent.click(screen.getByLabelText('previous'));
    await waitFor(() => expect(top()).toContain('2/3'));
    release();
    await new Promise((r) => setTimeout(r, 50));
    expect(imageName()).toBe('b.jpg');
    expect(top()).toContain('2/3');
  });

  it('on the last image "approve & next" sets the status and stays', async () => {
    const { f } = await mountEditor({ saveError: null }, [1, 2], [2]);
    await waitFor(() => expect(imageName()).toBe('b.jpg'));
    fireEvent.click(screen.getByText('通过并下一张'));
    await waitFor(() => expect(cmds(f, 'set_image_status')).toHaveLength(1));
    await waitFor(() => expect(document.querySelector('.annot-top')!.textContent).toContain('已审核'));
    expect(imageName()).toBe('b.jpg');
    // Ant Design spaces two-character button texts
    expect(screen.getByText(/^撤\s?回$/)).toBeTruthy();
  });

  it('a queue shows only its images still present, in its order, and counts all the ids it was made with', async () => {
    const first = await mountEditor({ saveError: null });
    first.appStore.getState().annotateQueue([3, 9, 1], '抽查');
    await waitFor(() => expect(screen.getByText('抽查 3')).toBeTruthy());
    fireEvent.click(screen.getByText('抽查 3'));
    await waitFor(() => expect(imageName()).toBe('c.jpg'));
    expect(document.querySelector('.annot-top')!.textContent).toContain('1/2');
    const thumbs = [...document.querySelectorAll('.annot-strip .t')].map((t) => (t as HTMLElement).dataset.image);
    expect(thumbs).toEqual(['3', '1']);
  });

  it.each([
    ['in the queue opens it there', [3, 2], 2, 'queue', '2/2'],
    ['outside the queue drops the batch and opens it among all images', [3, 1], 2, 'all', '2/3'],
  ])('a focus image %s', async (_name, queueIds, focus, wantFilter, position) => {
    const { appStore } = await mountEditor({ saveError: null }, [1, 2, 3], [3], (s) => {
      s.getState().annotateQueue(queueIds, '批');
      s.getState().annotateImage(focus);
    });
    await waitFor(() => expect(imageName()).toBe(NAMES[focus]));
    expect(document.querySelector('.annot-top')!.textContent).toContain(position);
    expect(appStore.getState().queue != null).toBe(wantFilter === 'queue');
    expect(appStore.getState().focusImageId).toBeNull();
  });

  it('fetches the picture of the image asked for, and of the one after it, before they are shown', async () => {
    const srcs: string[] = [];
    const desc = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src')!;
    const spy = vi.spyOn(HTMLImageElement.prototype, 'src', 'set').mockImplementation(function (
      this: HTMLImageElement,
      v: string,
    ) {
      srcs.push(v);
      desc.set!.call(this, v);
    });
    try {
      // the neighbour waits for the frame that shows the opened image, which its copy would delay
      paints.hold = true;
      await mountEditor({ saveError: null }, [1, 2, 3], [1]);
      await waitFor(() => expect(imageName()).toBe('a.jpg'));
      await waitFor(() => expect(paints.queue.length).toBeGreaterThan(0));
      expect(srcs.some((u) => u.includes('/screen/2?'))).toBe(false);
      runPaints();
      await waitFor(() => expect(srcs.some((u) => u.includes('/screen/2?'))).toBe(true));
      expect(srcs.some((u) => u.includes('/screen/3?'))).toBe(false);
      // the canvas is loaded lazily and can appear after the image's name
      fireEvent.click(await screen.findByText('draw'));
      fireEvent.click(screen.getByLabelText('next'));
      await waitFor(() => expect(imageName()).toBe('b.jpg'));
      await waitFor(() => expect(srcs.some((u) => u.includes('/screen/3?'))).toBe(true));
    } finally {
      paints.hold = false;
      spy.mockRestore();
    }
  });

  it('asking for an image outside the batch while the editor is open shows it among all images', async () => {
    const { appStore } = await mountEditor({ saveError: null }, [1, 2, 3], [3], (s) =>
      s.getState().annotateQueue([3, 2], '批'),
    );
    await waitFor(() => expect(imageName()).toBe('c.jpg'));
    act(() => appStore.getState().annotateImage(1));
    await waitFor(() => expect(imageName()).toBe('a.jpg'));
    expect(document.querySelector('.annot-top')!.textContent).toContain('1/3');
    expect(screen.queryByText('批 2')).toBeNull();
  });

  it('a system theme change under "auto" saves the open edit before the page reloads', async () => {
    const { f } = await mountEditor({ saveError: null });
    await waitFor(() => expect(screen.getByTestId('canvas')).toBeTruthy());
    // the page registered itself with the module graph it was loaded in
    const { applyTheme } = await import('../../src/theme');
    let flip = () => {};
    const q = {
      matches: false,
      addEventListener: (_: string, l: () => void) => (flip = l),
      removeEventListener: () => {},
    };
    const mm = vi.spyOn(window, 'matchMedia').mockImplementation(() => q as unknown as MediaQueryList);
    const savedAtReload: number[][] = [];
    const reload = vi.fn(() => savedAtReload.push(cmds(f, 'save_annotations').map((a) => Number(a.imageId))));
    applyTheme(reload);
    fireEvent.click(screen.getByText('draw'));
    q.matches = true;
    flip();
    await waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
    // saved right away, not 400 ms later, and before the reload
    expect(savedAtReload).toEqual([[2]]);
    expect(saveState()).toBe('已保存');
    mm.mockRestore();
  });

  it.each([
    ['saved', null, true],
    ['failed', '磁盘已满', false],
  ])('a close right after leaving the editor waits for its last save (%s)', async (_n, saveError, want) => {
    let release = () => {};
    const backend: Backend = { saveError, saveGate: new Promise<void>((r) => (release = r)) };
    const { f, unmount } = await mountEditor(backend);
    await waitFor(() => expect(screen.getByTestId('canvas')).toBeTruthy());
    fireEvent.click(screen.getByText('draw'));
    unmount();
    await waitFor(() => expect(cmds(f, 'save_annotations')).toHaveLength(1));
    // the hook the window calls before it closes, from the module graph the page was loaded in
    const { flushBeforeReload } = await import('../../src/reloadGuard');
    let answer: boolean | undefined;
    void flushBeforeReload().then((v) => (answer = v));
    await new Promise((r) => setTimeout(r, 50));
    expect(answer).toBeUndefined();
    release();
    await waitFor(() => expect(answer).toBe(want));
    // once settled it is no longer waited for
    await expect(flushBeforeReload()).resolves.toBe(true);
  });

  it.each([
    ['500', '320px'],
    ['abc', '86px'],
    ['120.4', '120px'],
  ])('a stored strip height of %s opens at %s', async (stored, want) => {
    localStorage.setItem('tloom.stripH', stored);
    await mountEditor({ saveError: null });
    await waitFor(() => expect(imageName()).toBe('b.jpg'));
    expect((document.querySelector('.annot') as HTMLElement).style.gridTemplateRows).toBe(`42px 1fr ${want}`);
  });
});
