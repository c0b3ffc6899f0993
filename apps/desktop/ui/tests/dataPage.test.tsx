import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { fakeShell, installShell, type InvokeHandler } from './helpers';

interface Img {
  id: number;
  status: string;
}

function catalogue(n: number): Img[] {
  return Array.from({ length: n }, (_, i) => ({ id: i + 1, status: 'todo' }));
}

// A back end holding `images`; list_images pages them like the real one.
function backend(images: Img[], extra: InvokeHandler = () => undefined): InvokeHandler {
  return (cmd, args) => {
    const own = extra(cmd, args);
    if (own !== undefined) return own;
    if (cmd === 'list_images') {
      const st = args.status as string;
      const match = images.filter((im) => st === 'all' || im.status === st);
      const off = args.offset as number;
      return {
        total: match.length,
        items: match
          .slice(off, off + (args.limit as number))
          .map((im) => ({ ...im, name: `img${im.id}.jpg`, width: 640, height: 480, split: 'unset' })),
      };
    }
    if (cmd === 'last_import') return images.length ? { count: images.length, createdAt: 1 } : null;
    if (cmd === 'delete_images') {
      const ids = new Set(args.ids as number[]);
      const before = images.length;
      images.splice(0, images.length, ...images.filter((im) => !ids.has(im.id)));
      return before - images.length;
    }
    if (cmd === 'project_stats')
      return { total: images.length, todo: images.length, labeled: 0, reviewed: 0, skipped: 0 };
    return null;
  };
}

async function mountData(handler: InvokeHandler, total: number, task = 'detect') {
  vi.resetModules();
  const f = fakeShell(handler);
  installShell(f.shell);
  const { default: DataPage } = await import('../src/pages/DataPage');
  const { appStore } = await import('../src/store');
  const project = {
    path: '/p/a',
    name: 'a',
    task: task as 'detect',
    stats: { total, todo: total, labeled: 0, reviewed: 0, skipped: 0 },
  };
  appStore.getState().setProject(project);
  const utils = render(
    <AntApp>
      <DataPage project={project} />
    </AntApp>,
  );
  return { f, ...utils };
}

const listCalls = (f: ReturnType<typeof fakeShell>) =>
  f.calls.filter((c) => c.cmd === 'list_images').map((c) => c.args.offset);
const tiles = () => [...document.querySelectorAll('.thumb')].map((t) => Number(t.getAttribute('data-id')));
const confirmOk = () => document.querySelector('.ant-modal-confirm-btns .ant-btn-dangerous') as HTMLElement;

async function openManage(entry: string) {
  fireEvent.click(document.querySelector('[data-menu="manage"]')!);
  fireEvent.click(await screen.findByText(entry));
}

afterEach(() => {
  installShell(null);
  localStorage.clear();
});

// Mounting a fresh page with 120 tiles is slow on a loaded machine.
describe('data page grid', { timeout: 120000 }, () => {
  it.each([
    [120, false],
    [121, true],
  ])('%i images: pagination shown = %s', async (n, shown) => {
    await mountData(backend(catalogue(n)), n);
    await waitFor(() => expect(tiles()).toHaveLength(120));
    expect(document.querySelector('.ant-pagination') != null).toBe(shown);
  });

  it('selects across pages, deletes both, and steps back when the page comes back empty', async () => {
    const images = catalogue(130);
    const { f } = await mountData(backend(images), 130);
    await waitFor(() => expect(tiles()).toHaveLength(120));
    await openManage('选择图片删除');
    fireEvent.click(document.querySelector('.thumb[data-id="5"]')!);
    fireEvent.click(document.querySelector('.ant-pagination-item-2')!);
    await waitFor(() => expect(tiles()[0]).toBe(121));
    fireEvent.click(screen.getByText('全选本页'));
    expect(screen.getByText('已选 11 张')).toBeTruthy();
    fireEvent.click(document.querySelector('[data-act="delete"]')!);
    await waitFor(() => expect(confirmOk()).toBeTruthy());
    expect(screen.getAllByText('删除选中的 11 张图片？').length).toBeGreaterThan(0);
    fireEvent.click(confirmOk());
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'project_stats')).toBe(true));
    const del = f.calls.find((c) => c.cmd === 'delete_images')!;
    expect(del.args.scope).toBe('ids');
    expect((del.args.ids as number[]).sort((a, b) => a - b)).toEqual([
      5,
      ...Array.from({ length: 10 }, (_, i) => 121 + i),
    ]);
    // page 2 is gone: the reload asks for it, finds it empty, and goes back to page 1
    await waitFor(() => expect(listCalls(f).slice(-2)).toEqual([120, 0]));
    await waitFor(() => expect(tiles()).toHaveLength(119));
    expect(screen.queryByText('全选本页')).toBeNull();
  });

  it('a new page of the grid starts scrolled to its top', async () => {
    const scrolled: unknown[] = [];
    const own = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'scrollTo');
    HTMLElement.prototype.scrollTo = function (this: HTMLElement, to: unknown) {
      scrolled.push(to);
    } as never;
    try {
      await mountData(backend(catalogue(130)), 130);
      await waitFor(() => expect(tiles()).toHaveLength(120));
      fireEvent.click(document.querySelector('.ant-pagination-item-2')!);
      await waitFor(() => expect(tiles()[0]).toBe(121));
      expect(scrolled).toEqual([{ top: 0 }]);
    } finally {
      if (own) Object.defineProperty(HTMLElement.prototype, 'scrollTo', own);
      else delete (HTMLElement.prototype as { scrollTo?: unknown }).scrollTo;
    }
  });

  it("a tile's tooltip closes when the viewer opens over it", async () => {
    await mountData(backend(catalogue(3)), 3);
    await waitFor(() => expect(tiles()).toHaveLength(3));
    const tile = document.querySelector('.thumb[data-id="2"]')!;
    fireEvent.mouseEnter(tile);
    const shownTip = () => document.querySelector('.ant-tooltip:not(.ant-tooltip-hidden)')?.textContent ?? null;
    await waitFor(() => expect(shownTip()).toBe('img2.jpg  640×480'));
    fireEvent.click(tile);
    await waitFor(() => expect(document.querySelector('.ant-modal')).toBeTruthy());
    await waitFor(() => expect(shownTip()).toBeNull());
  });

  it('keeps the grid and shows the text when the deletion fails', async () => {
    const { f } = await mountData(
      backend(catalogue(3), (cmd) => (cmd === 'delete_images' ? Promise.reject('删除任务异常：disk') : undefined)),
      3,
    );
    await waitFor(() => expect(tiles()).toHaveLength(3));
    await openManage('清空全部图片（3 张）');
    await waitFor(() => expect(confirmOk()).toBeTruthy());
    fireEvent.click(confirmOk());
    await screen.findByText('删除任务异常：disk');
    expect(f.calls.find((c) => c.cmd === 'delete_images')!.args).toEqual({ scope: 'all' });
    expect(tiles()).toHaveLength(3);
    expect(f.calls.some((c) => c.cmd === 'project_stats')).toBe(false);
  });

  // A page seen a moment ago is drawn again at once, and its list is asked for again behind it.
  describe('pages kept drawn', () => {
    // list_images answers for `held` offsets wait until `release` is called.
    function heldBackend(images: Img[]) {
      const held = new Set<number>();
      const waiting: (() => void)[] = [];
      const inner = backend(images);
      const handler: InvokeHandler = (cmd, args) => {
        if (cmd === 'list_images' && held.has(args.offset as number))
          return new Promise((res) => waiting.push(() => res(inner(cmd, args))));
        return inner(cmd, args);
      };
      const release = () => act(() => waiting.splice(0).forEach((go) => go()));
      return { handler, held, release };
    }
    const statusOf = (id: number) => document.querySelector(`.thumb[data-id="${id}"] .st`)?.textContent;
    const toPage = async (n: number, first: number) => {
      fireEvent.click(document.querySelector(`.ant-pagination-item-${n}`)!);
      await waitFor(() => expect(tiles()[0]).toBe(first));
    };

    // Each page shown asks for the last import once, then for the lists beside it.
    const shownPages = (f: ReturnType<typeof fakeShell>) => f.calls.filter((c) => c.cmd === 'last_import').length;
    const settled = (f: ReturnType<typeof fakeShell>, pages: number, calls: number[]) =>
      waitFor(() => {
        expect(shownPages(f)).toBe(pages);
        expect(listCalls(f)).toEqual(calls);
      });

    it('shows a page seen before at once and takes its changed list when it comes', async () => {
      const images = catalogue(250);
      const b = heldBackend(images);
      const { f } = await mountData(b.handler, 250);
      await waitFor(() => expect(tiles()).toHaveLength(120));
      // page 2's list is asked for beside page 1, then again at the turn; page 3's beside page 2
      await settled(f, 1, [0, 120]);
      await toPage(2, 121);
      await settled(f, 2, [0, 120, 120, 240]);
      await toPage(3, 241);
      await settled(f, 3, [0, 120, 120, 240, 240]);
      // pages 1 and 2 are drawn before their lists come back
      b.held.add(0).add(120);
      images[0].status = 'labeled';
      fireEvent.click(document.querySelector('.ant-pagination-item-1')!);
      expect(tiles()).toEqual(Array.from({ length: 120 }, (_, i) => i + 1));
      expect(statusOf(1)).toBe('未标注');
      fireEvent.click(document.querySelector('.ant-pagination-item-2')!);
      expect(tiles()[0]).toBe(121);
      fireEvent.click(document.querySelector('.ant-pagination-item-1')!);
      expect(tiles()[0]).toBe(1);
      // the lists still came: page 1's changed tile is drawn anew
      b.release();
      await waitFor(() => expect(statusOf(1)).toBe('已标注'));
      expect(listCalls(f)).toEqual([0, 120, 120, 240, 240, 0, 120, 0]);
      expect(tiles()).toHaveLength(120);
    });

    it("draws a page beside the shown one in the click's commit and takes its list when it comes", async () => {
      const images = catalogue(250);
      const b = heldBackend(images);
      const { f } = await mountData(b.handler, 250);
      await settled(f, 1, [0, 120]);
      b.held.add(120);
      images[120].status = 'labeled';
      fireEvent.click(document.querySelector('.ant-pagination-item-2')!);
      expect(tiles()).toEqual(Array.from({ length: 120 }, (_, i) => i + 121));
      expect(statusOf(121)).toBe('未标注');
      b.release();
      await waitFor(() => expect(statusOf(121)).toBe('已标注'));
      await settled(f, 2, [0, 120, 120, 240]);
    });

    // The pictures of a page beside the shown one are fetched only once the shown page's own have
    // come, so they never hold up the page in view; after a change to the images, none of a list
    // asked for before it.
    it.each([
      ["the shown page's pictures come", false, Array.from({ length: 120 }, (_, i) => i + 121)],
      ['an import comes first', true, []],
    ])("fetches the next page's pictures after %s", async (_, importFirst, fetchedIds) => {
      const images = catalogue(250);
      const set = vi.spyOn(HTMLImageElement.prototype, 'src', 'set');
      try {
        const b = heldBackend(images);
        const inner = b.handler;
        const handler: InvokeHandler = (cmd, args) =>
          cmd === 'import_images' ? { added: 0, duplicated: 0, failed: [] } : inner(cmd, args);
        const { f } = await mountData(handler, 250);
        const { thumbUrl } = await import('../src/transport');
        await settled(f, 1, [0, 120]);
        await act(async () => {}); // page 2's list taken
        // pictures set outside any tile
        const fetched = () =>
          set.mock.calls.filter((_c, i) => !(set.mock.contexts[i] as HTMLImageElement).parentNode).map(([url]) => url);
        expect(fetched()).toEqual([]);
        if (importFirst) {
          b.held.add(0);
          await waitFor(() => expect(f.listenerCount('drag-drop')).toBe(1));
          act(() => f.emit('drag-drop', { type: 'drop', paths: ['/x'] }));
          await waitFor(() => expect(listCalls(f)).toEqual([0, 120, 0]));
        }
        act(() => document.querySelectorAll('.thumb img').forEach((img) => img.dispatchEvent(new Event('load'))));
        await act(async () => {});
        expect(fetched()).toEqual(fetchedIds.map((id) => thumbUrl('/p/a', id)));
      } finally {
        set.mockRestore();
      }
    });

    // A jump from page 1 to page 3 before page 1's pictures came: fetching page 2's pictures for
    // page 1 then would only hold up page 3's own; page 3 fetches them, from the list it holds.
    it("fetches no pictures for a page left before its own came, and the page in view's after its own", async () => {
      const images = catalogue(250);
      const set = vi.spyOn(HTMLImageElement.prototype, 'src', 'set');
      try {
        const { f } = await mountData(backend(images), 250);
        const { thumbUrl } = await import('../src/transport');
        await settled(f, 1, [0, 120]);
        await act(async () => {}); // page 2's list taken
        const fetched = () =>
          set.mock.calls.filter((_c, i) => !(set.mock.contexts[i] as HTMLImageElement).parentNode).map(([url]) => url);
        const firstPage = [...document.querySelectorAll('.thumb img')];
        await toPage(3, 241);
        // page 2's list is held, not asked for again
        await settled(f, 2, [0, 120, 240]);
        const loadAll = (imgs: Element[]) => act(() => imgs.forEach((img) => img.dispatchEvent(new Event('load'))));
        loadAll(firstPage);
        await act(async () => {});
        expect(fetched()).toEqual([]);
        loadAll([...document.querySelectorAll('.thumb img')]);
        await act(async () => {});
        expect(fetched()).toEqual(Array.from({ length: 120 }, (_, i) => thumbUrl('/p/a', i + 121)));
      } finally {
        set.mockRestore();
      }
    });

    // Page 2's list, asked for beside page 1 before the change, would show 121 at the click.
    it.each([
      [
        'a deletion',
        async () => {
          await openManage('选择图片删除');
          fireEvent.click(document.querySelector('.thumb[data-id="1"]')!);
          fireEvent.click(document.querySelector('[data-act="delete"]')!);
          await waitFor(() => expect(confirmOk()).toBeTruthy());
          fireEvent.click(confirmOk());
        },
        122,
      ],
      [
        'an import',
        async (f: ReturnType<typeof fakeShell>) => {
          await waitFor(() => expect(f.listenerCount('drag-drop')).toBe(1));
          act(() => f.emit('drag-drop', { type: 'drop', paths: ['/x'] }));
        },
        120,
      ],
    ])('after %s shows no list of a page beside asked for before it', async (_, change, first) => {
      const images = catalogue(250);
      const b = heldBackend(images);
      const inner = b.handler;
      const handler: InvokeHandler = (cmd, args) => {
        if (cmd !== 'import_images') return inner(cmd, args);
        images.unshift({ id: 1001, status: 'todo' });
        return { added: 1, duplicated: 0, failed: [] };
      };
      const { f } = await mountData(handler, 250);
      await settled(f, 1, [0, 120]);
      // the lists asked for after the change wait: page 1 is still drawn as it was
      b.held.add(0).add(120);
      await change(f);
      await waitFor(() => expect(listCalls(f)).toEqual([0, 120, 0]));
      fireEvent.click(document.querySelector('.ant-pagination-item-2')!);
      expect(tiles()[0]).toBe(1);
      b.release();
      await waitFor(() => expect(tiles()[0]).toBe(first));
      expect(tiles()).toHaveLength(120);
    });

    it('after a deletion shows no other page before its list comes', async () => {
      const images = catalogue(250);
      const b = heldBackend(images);
      const { f } = await mountData(b.handler, 250);
      await settled(f, 1, [0, 120]);
      await toPage(2, 121);
      await settled(f, 2, [0, 120, 120, 240]);
      await openManage('选择图片删除');
      fireEvent.click(document.querySelector('.thumb[data-id="121"]')!);
      fireEvent.click(document.querySelector('[data-act="delete"]')!);
      await waitFor(() => expect(confirmOk()).toBeTruthy());
      images.splice(0, 1); // and the first image went elsewhere meanwhile
      b.held.add(0).add(120);
      fireEvent.click(confirmOk());
      // page 2 is asked for again; page 1, kept from before the deletion, is not shown meanwhile
      await waitFor(() => expect(listCalls(f)).toEqual([0, 120, 120, 240, 120]));
      fireEvent.click(document.querySelector('.ant-pagination-item-1')!);
      expect(tiles()[0]).toBe(121);
      b.release();
      await waitFor(() => expect(tiles()[0]).toBe(2));
      expect(tiles()).toHaveLength(120);
    });
  });

  it('an empty project offers a folder import and disables management and export', async () => {
    await mountData(backend([]), 0);
    await screen.findByText('还没有图片，导入一些开始吧');
    expect(document.querySelector('[data-menu="manage"]')).toBeDisabled();
    expect(screen.getByText('导出数据集').closest('button')).toBeDisabled();
    expect(document.querySelector('[data-kpi="progress"] .kpi')!.textContent).toBe('0%');
  });
});

describe('importing', { timeout: 120000 }, () => {
  it('ignores a drop while an import runs and reads the copy mode at the call', async () => {
    let finish: (v: unknown) => void = () => {};
    const { f } = await mountData(
      backend(catalogue(1), (cmd) => (cmd === 'import_images' ? new Promise((r) => (finish = r)) : undefined)),
      1,
    );
    await waitFor(() => expect(f.listenerCount('drag-drop')).toBe(1));
    fireEvent.click(screen.getByText('只引用原路径'));
    act(() => f.emit('drag-drop', { type: 'enter', paths: ['/x'] }));
    expect(document.querySelector('.drop-mask')).toBeTruthy();
    act(() => f.emit('drag-drop', { type: 'drop', paths: ['/x'] }));
    expect(document.querySelector('.drop-mask')).toBeNull();
    await waitFor(() => expect(f.calls.filter((c) => c.cmd === 'import_images')).toHaveLength(1));
    act(() => f.emit('drag-drop', { type: 'drop', paths: ['/y'] }));
    await act(async () => {
      f.emit('import-progress', { done: 1, total: 4 });
    });
    await screen.findByText('已处理 1 / 4 张（计算指纹、生成缩略图）');
    await act(async () => finish({ added: 0, duplicated: 2, failed: [] }));
    await screen.findByText('新增 0 张，跳过重复 2 张');
    const imports = f.calls.filter((c) => c.cmd === 'import_images');
    expect(imports).toEqual([{ cmd: 'import_images', args: { paths: ['/x'], copy: false } }]);
    await waitFor(() => expect(f.listenerCount('import-progress')).toBe(0));
    // the lock is free again
    act(() => f.emit('drag-drop', { type: 'drop', paths: ['/z'] }));
    await waitFor(() => expect(f.calls.filter((c) => c.cmd === 'import_images')).toHaveLength(2));
  });

  it('lists unreadable files in a warning and leaves the lock free after a failure', async () => {
    let fail = false;
    const { f } = await mountData(
      backend(catalogue(1), (cmd, args) => {
        if (cmd === 'plugin:dialog|open') return ['/imgs'];
        if (cmd === 'import_images') {
          if (fail) return Promise.reject('没有找到图片（支持 jpg、png、bmp、webp、tif）');
          return { added: 3, duplicated: 0, failed: ['/imgs/bad.jpg：broken'] };
        }
        return args && undefined;
      }),
      1,
    );
    await waitFor(() => expect(tiles()).toHaveLength(1));
    fireEvent.click(screen.getAllByText('导入文件夹')[0]);
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'import_images')).toBe(true));
    await screen.findAllByText('新增 3 张，1 张读取失败');
    expect(screen.getByText('/imgs/bad.jpg：broken')).toBeTruthy();
    const open = f.calls.find((c) => c.cmd === 'plugin:dialog|open')!;
    expect(open.args.options).toMatchObject({ directory: true, multiple: true });
    fail = true;
    fireEvent.click(screen.getAllByText('导入文件夹')[0]);
    await screen.findByText('没有找到图片（支持 jpg、png、bmp、webp、tif）');
    expect(f.calls.filter((c) => c.cmd === 'import_images')).toHaveLength(2);
  });

  it('a cancelled picker takes no lock and calls nothing', async () => {
    const { f } = await mountData(
      backend(catalogue(1), (cmd) => (cmd === 'plugin:dialog|open' ? null : undefined)),
      1,
    );
    await waitFor(() => expect(tiles()).toHaveLength(1));
    fireEvent.click(screen.getAllByText('导入文件夹')[0]);
    await waitFor(() => expect(f.calls.some((c) => c.cmd === 'plugin:dialog|open')).toBe(true));
    await waitFor(() => expect(f.listenerCount('drag-drop')).toBe(1));
    act(() => f.emit('drag-drop', { type: 'drop', paths: ['/a.jpg'] }));
    await waitFor(() => expect(f.calls.filter((c) => c.cmd === 'import_images')).toHaveLength(1));
  });
});

describe('alarm pull entry', () => {
  it.each([
    ['detect', '1', true],
    ['segment', '1', true],
    ['classify', '1', false],
    ['detect', '0', false],
  ])('%s project, platform %s: entry shown = %s', async (task, on, shown) => {
    localStorage.setItem('tloom.vistary', on);
    await mountData(
      backend(catalogue(1), (cmd) => (cmd === 'ai_models' ? [] : undefined)),
      1,
      task,
    );
    fireEvent.click(document.querySelector('[data-menu="more"]')!);
    await screen.findByText('导入图片文件');
    expect(screen.queryByText('从澄眺 AI 拉取告警图片') != null).toBe(shown);
    if (shown) {
      fireEvent.click(screen.getByText('从澄眺 AI 拉取告警图片'));
      await waitFor(() => expect(document.querySelector('[data-action="pull-start"]')).not.toBeNull());
    }
  });
});

describe('data page header', () => {
  it('follows an import: the counts, the last import and what undoing it asks', async () => {
    const images = catalogue(1);
    const { f, rerender } = await mountData(
      backend(images, (cmd) => {
        if (cmd !== 'import_images') return undefined;
        images.push(...catalogue(4).slice(1));
        return { added: 3, duplicated: 0, failed: [] };
      }),
      1,
    );
    await waitFor(() => expect(tiles()).toHaveLength(1));
    await openManage('撤销上次导入（1 张）');
    await waitFor(() => expect(confirmOk()).toBeTruthy());
    expect(screen.getAllByText('撤销上次导入，删除这 1 张图片？').length).toBeGreaterThan(0);
    fireEvent.click(document.querySelector('.ant-modal-confirm-btns .ant-btn:not(.ant-btn-dangerous)')!);
    await waitFor(() => expect(f.listenerCount('drag-drop')).toBe(1));
    act(() => f.emit('drag-drop', { type: 'drop', paths: ['/x'] }));
    await waitFor(() => expect(tiles()).toHaveLength(4));
    // the store's refreshed stats come as a new project
    const { default: DataPage } = await import('../src/pages/DataPage');
    const stats = { total: 4, todo: 4, labeled: 0, reviewed: 0, skipped: 0 };
    rerender(
      <AntApp>
        <DataPage project={{ path: '/p/a', name: 'a', task: 'detect', stats }} />
      </AntApp>,
    );
    expect(screen.getByText('4 张图片 · 已标注 0 · 已审核 0')).toBeTruthy();
    await openManage('撤销上次导入（4 张）');
    await waitFor(() => expect(screen.queryAllByText('撤销上次导入，删除这 4 张图片？').length).toBeGreaterThan(0));
    expect(screen.getByText('清空全部图片（4 张）')).toBeTruthy();
  });
});
