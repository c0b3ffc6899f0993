import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { FakeWebSocket, fakeShell, installShell, type InvokeHandler } from '../helpers';
import type { LockInfo } from '../../src/types';

vi.mock('../../src/editor/AnnotationCanvas', () => ({
  default: (p: { onCreate: (r: { x: number; y: number; w: number; h: number }) => void }) => (
    <div data-testid="canvas">
      <button type="button" onClick={() => p.onCreate({ x: 10, y: 10, w: 30, h: 20 })}>
        draw
      </button>
    </div>
  ),
}));

const PROJECT = {
  path: '/data/p',
  name: 'p',
  task: 'detect',
  stats: { total: 2, todo: 0, labeled: 2, reviewed: 0, skipped: 0 },
};
const NO_INFO: LockInfo['info'] = { assignee: null, labeledBy: null, reviewedBy: null, rejectReason: '' };
const BOX = { type: 'bbox', labelId: 1, x: 1, y: 1, w: 5, h: 5, source: 'manual' };

interface Host {
  lock: (imageId: number) => unknown;
  status?: string;
  annotations?: unknown[];
  review?: (args: Record<string, unknown>) => unknown;
}

function backend(h: Host): InvokeHandler {
  return (cmd, args) => {
    switch (cmd) {
      case 'list_image_ids':
        return args.status === 'todo' ? [] : [1, 2];
      case 'load_annotations': {
        const id = Number(args.imageId);
        return {
          id,
          name: `${id}.jpg`,
          width: 100,
          height: 80,
          status: h.status ?? 'labeled',
          annotations: h.annotations ?? [],
        };
      }
      case 'save_annotations':
        return 'labeled';
      case 'list_labels':
        return [{ id: 1, name: '猫', color: '#e5534b', count: 0, prompt: null, description: null }];
      case 'share_lock':
      case 'lock_image':
        return h.lock(Number(args.imageId));
      case 'share_review':
      case 'review_image':
        return h.review ? h.review(args) : null;
      case 'project_stats':
        return PROJECT.stats;
      default:
        return null;
    }
  };
}

async function mountDesktop(h: Host, shareRunning = true) {
  vi.resetModules();
  const f = fakeShell(backend(h));
  installShell(f.shell);
  const { appStore } = await import('../../src/store');
  appStore.getState().setTeam({ shareRunning });
  const { default: EditorPage } = await import('../../src/pages/EditorPage');
  const view = render(
    <AntApp>
      <EditorPage project={PROJECT as never} />
    </AntApp>,
  );
  await waitFor(() => expect(document.querySelector('.image-name')?.textContent).toBe('1.jpg'));
  return { f, appStore, unmount: view.unmount };
}

const event = (f: ReturnType<typeof fakeShell>, payload: unknown) => act(() => f.emit('share-event', payload));
const cmds = (f: ReturnType<typeof fakeShell>, name: string) =>
  f.calls.filter((c) => c.cmd === name).map((c) => c.args);

afterEach(() => {
  installShell(null);
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('image locks in the editor', () => {
  it('another member’s lock makes the page read-only until the lock is released', async () => {
    let holder: string | null = 'Ann';
    const { f } = await mountDesktop({ lock: () => ({ holder, info: NO_INFO }) });
    await screen.findByText('「Ann」正在标这张图，你现在只能看，他的改动会实时显示');
    fireEvent.click(await screen.findByText('draw'));
    await screen.findByText('「Ann」正在标这张图，现在只能看');
    fireEvent.click(screen.getByText('通过并下一张'));
    await new Promise((r) => setTimeout(r, 50));
    expect(cmds(f, 'set_image_status')).toEqual([]);
    expect(cmds(f, 'save_annotations')).toEqual([]);

    // a lock taken by someone else on this image asks nothing
    await event(f, { kind: 'lock', imageId: 1, holder: 'Ann' });
    expect(cmds(f, 'share_lock')).toHaveLength(1);
    holder = null;
    await event(f, { kind: 'lock', imageId: 1, holder: null });
    await screen.findByText('对方已经离开这张图，现在可以编辑了');
    await waitFor(() => expect(document.querySelector('[data-testid="holder-banner"]')).toBeNull());
    expect(cmds(f, 'share_lock')).toEqual([{ imageId: 1 }, { imageId: 1 }]);
  });

  it('another member’s save reloads a clean or read-only image, never my unsaved edits', async () => {
    const host: Host = { lock: () => ({ holder: null, info: NO_INFO }) };
    const { f } = await mountDesktop(host);
    const loads = () => cmds(f, 'load_annotations').filter((a) => a.imageId === 1).length;
    const before = loads();
    fireEvent.click(await screen.findByText('draw'));
    await event(f, { kind: 'ann', imageId: 1, by: 'Ann', memberId: 3, status: 'labeled' });
    await new Promise((r) => setTimeout(r, 30));
    expect(loads()).toBe(before);
    // the lock is asked again all the same
    expect(cmds(f, 'share_lock')).toHaveLength(2);

    await waitFor(() => expect(cmds(f, 'save_annotations')).toHaveLength(1));
    host.annotations = [BOX];
    await event(f, { kind: 'ann', imageId: 1, by: 'Ann', memberId: 3, status: 'labeled' });
    await waitFor(() => expect(loads()).toBe(before + 1));
    // my own saves and saves of other images change nothing
    await event(f, { kind: 'ann', imageId: 1, by: '管理员', memberId: 0, status: 'labeled' });
    await event(f, { kind: 'ann', imageId: 2, by: 'Ann', memberId: 3, status: 'labeled' });
    await new Promise((r) => setTimeout(r, 30));
    expect(loads()).toBe(before + 1);
  });

  it('a rejection by a reviewer warns with the name and shows the reject banner after the reload', async () => {
    let info = NO_INFO;
    const { f } = await mountDesktop({ lock: () => ({ holder: null, info }) });
    info = { assignee: 'Ann', labeledBy: 'Ann', reviewedBy: 'Rex', rejectReason: '漏标' };
    await event(f, { kind: 'status', imageId: 1, by: 'Rex', memberId: 2, status: 'todo', action: 'reject' });
    await screen.findByText('「Rex」打回了这张图');
    await screen.findByText('被打回：漏标');
    screen.getByText('审核：Rex。改好后点「通过并下一张」');
  });

  it('without a running share the host sees no reject button and share events do nothing', async () => {
    const { f } = await mountDesktop({ lock: () => ({ holder: null, info: NO_INFO }) }, false);
    expect(screen.queryByTestId('reject')).toBeNull();
    expect(f.listenerCount('share-event')).toBe(0);
  });

  it('renews the lock every 30 s while the share runs', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { f } = await mountDesktop({ lock: () => ({ holder: null, info: NO_INFO }) });
    expect(cmds(f, 'share_lock')).toHaveLength(1);
    await act(async () => {
      vi.advanceTimersByTime(30000);
    });
    await waitFor(() => expect(cmds(f, 'share_lock')).toHaveLength(2));
  });

  it('unlocks when the page goes', async () => {
    const { f, unmount } = await mountDesktop({ lock: () => ({ holder: null, info: NO_INFO }) });
    unmount();
    await waitFor(() => expect(cmds(f, 'share_unlock')).toHaveLength(1));
  });
});

describe('rejecting an image', () => {
  it('tags and free text form one reason, sent with the review; the page moves on', async () => {
    const { f } = await mountDesktop({ lock: () => ({ holder: null, info: NO_INFO }) });
    fireEvent.click(screen.getByTestId('reject'));
    await screen.findByText('写清楚哪里要改，标注员会在图上方看到。');
    fireEvent.click(screen.getByText('漏标'));
    const area = screen.getByTestId('reject-reason');
    expect(area).toHaveValue('漏标');
    fireEvent.change(area, { target: { value: '漏标；左下角两个' } });
    fireEvent.click(screen.getByText('框不准'));
    expect(area).toHaveValue('漏标；左下角两个；框不准');
    fireEvent.click(screen.getByText('漏标'));
    expect(area).toHaveValue('左下角两个；框不准');
    fireEvent.click(document.querySelector('.ant-modal .ant-btn-primary')!);
    await screen.findByText('已打回，图回到标注员的任务里');
    expect(cmds(f, 'share_review')).toEqual([{ imageId: 1, pass: false, reason: '左下角两个；框不准' }]);
    await waitFor(() => expect(document.querySelector('.image-name')?.textContent).toBe('2.jpg'));
  });

  it('a failed review keeps the dialog open with its text', async () => {
    await mountDesktop({
      lock: () => ({ holder: null, info: NO_INFO }),
      review: () => {
        throw '图片不存在';
      },
    });
    fireEvent.click(screen.getByTestId('reject'));
    await screen.findByTestId('reject-reason');
    fireEvent.click(document.querySelector('.ant-modal .ant-btn-primary')!);
    await screen.findByText('图片不存在');
    expect(screen.getByTestId('reject-reason')).toBeInTheDocument();
  });

  it('is offered only for labeled and reviewed images', async () => {
    await mountDesktop({ lock: () => ({ holder: null, info: NO_INFO }), status: 'todo' });
    expect(screen.queryByTestId('reject')).toBeNull();
  });
});

describe('the editor in a member’s browser', () => {
  function json(body: unknown) {
    return new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } });
  }

  async function mountBrowser(role: string, options: Record<string, boolean>) {
    vi.resetModules();
    installShell(null);
    const answer = backend({ lock: () => ({ holder: null, info: NO_INFO }) });
    const seen: string[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init?: RequestInit) => {
        const cmd = String(url).replace('api/call/', '');
        seen.push(cmd);
        return json(answer(cmd, JSON.parse(String(init?.body ?? '{}'))) ?? null);
      }),
    );
    FakeWebSocket.all = [];
    vi.stubGlobal('WebSocket', FakeWebSocket);
    const transport = await import('../../src/transport');
    transport.saveSessionToken('tok', false);
    transport.connectLive();
    act(() => FakeWebSocket.all[0].open());
    const { appStore } = await import('../../src/store');
    appStore.getState().setTeam({
      remote: true,
      me: { id: 5, name: 'Ann', role, disabled: false, createdAt: 1, assigned: 2, done: 0, rejected: 0 } as never,
      options: { allowAi: true, watermark: false, membersEditLabels: true, ...options },
    });
    const { default: EditorPage } = await import('../../src/pages/EditorPage');
    render(
      <AntApp>
        <EditorPage project={PROJECT as never} />
      </AntApp>,
    );
    await waitFor(() => expect(document.querySelector('.image-name')?.textContent).toBe('1.jpg'));
    return { seen, ws: FakeWebSocket.all[0], transport };
  }

  it('locks with the member commands, sends the view heartbeat and shows the watermark when asked', async () => {
    const { seen, ws, transport } = await mountBrowser('annotator', { watermark: true });
    await waitFor(() => expect(ws.sent).toContain('{"type":"view","imageId":1}'));
    expect(seen).toContain('lock_image');
    expect(seen).not.toContain('share_lock');
    // a socket that comes back hears the view again at once
    act(() => ws.closed());
    transport.connectLive();
    const again = FakeWebSocket.all.at(-1)!;
    expect(again).not.toBe(ws);
    act(() => again.open());
    expect(again.sent).toContain('{"type":"view","imageId":1}');
    const marks = screen.getByTestId('watermark').querySelectorAll('span');
    expect(marks).toHaveLength(24);
    expect(marks[0].textContent).toMatch(/^Ann · /);
    expect(screen.queryByTestId('reject')).toBeNull();
    expect(screen.getByText('提交并下一张')).toBeInTheDocument();
    transport.disconnectLive();
  });

  it('an "assign" event reloads the list; a reviewer may reject; no watermark when it is off', async () => {
    const { seen, ws } = await mountBrowser('reviewer', {});
    expect(screen.queryByTestId('watermark')).toBeNull();
    expect(screen.getByTestId('reject')).toBeInTheDocument();
    const lists = () => seen.filter((c) => c === 'list_image_ids').length;
    const before = lists();
    act(() => ws.message(JSON.stringify({ name: 'share-event', payload: { kind: 'assign' } })));
    await waitFor(() => expect(lists()).toBeGreaterThan(before));
  });
});
