import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import type { ComponentType } from 'react';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { burstThenClick, fakeShell, installShell, loadedWindow, typeKeys, type InvokeHandler } from './helpers';
import type { ShareOptions, ShareStatus } from '../src/types';

const OPTIONS: ShareOptions = {
  mode: 'lan',
  port: 8765,
  relayUrl: '',
  relaySecret: '',
  vistaryRelayUrl: 'https://relay.vistary.example/',
  hostName: '',
  allowAi: true,
  watermark: false,
  membersEditLabels: true,
  shareId: '',
};
const STOPPED: ShareStatus = {
  running: false,
  options: OPTIONS,
  lanUrls: [],
  relay: { state: 'off', url: '', error: '' },
  online: [],
};
const running = (over: Partial<ShareStatus> = {}, opts: Partial<ShareOptions> = {}): ShareStatus => ({
  running: true,
  options: { ...OPTIONS, hostName: '管理员', shareId: 'ab12cd34ef56', ...opts },
  lanUrls: ['http://192.168.1.5:8765/', 'http://10.0.0.5:8765/'],
  relay: { state: 'off', url: '', error: '' },
  online: [],
  ...over,
});
const ENABLED = [
  { id: 1, name: 'Ann', role: 'annotator', disabled: false, createdAt: 1, assigned: 0, done: 0, rejected: 0 },
];

let handler: InvokeHandler = () => null;
const f = fakeShell((cmd, args) => handler(cmd, args));
let TeamPage: ComponentType<{ project: never }>;
let store: (typeof import('../src/store'))['appStore'];
beforeAll(async () => {
  vi.resetModules();
  installShell(f.shell);
  TeamPage = (await import('../src/pages/TeamPage')).default as unknown as ComponentType<{ project: never }>;
  store = (await import('../src/store')).appStore;
}, 180000);
afterAll(() => installShell(null));

function backend(
  status: ShareStatus | (() => ShareStatus),
  extra: InvokeHandler = () => undefined,
  members = ENABLED,
): InvokeHandler {
  return (cmd, args) => {
    const own = extra(cmd, args);
    if (own !== undefined) return own;
    if (cmd === 'share_status') return typeof status === 'function' ? status() : status;
    if (cmd === 'team_members') return members;
    if (cmd === 'team_stats' || cmd === 'team_activity') return [];
    return null;
  };
}

async function mount(h: InvokeHandler) {
  handler = h;
  f.calls.length = 0;
  const project = {
    path: '/p/a',
    name: 'a',
    task: 'detect',
    stats: { total: 0, todo: 0, labeled: 0, reviewed: 0, skipped: 0 },
  };
  render(
    <AntApp>
      <TeamPage project={project as never} />
    </AntApp>,
  );
  await waitFor(() => expect(document.querySelector('[data-card="share"]')).toBeTruthy());
}

const cmds = (name: string) => f.calls.filter((c) => c.cmd === name).map((c) => c.args);
const card = () => document.querySelector('[data-card="share"]') as HTMLElement;

describe('sharing card', () => {
  it('stays empty until the status is loaded and shows a failed load as an error', async () => {
    await act(async () => {
      handler = backend(STOPPED, (cmd) => (cmd === 'share_status' ? Promise.reject('还没有打开项目') : undefined));
      f.calls.length = 0;
      render(
        <AntApp>
          <TeamPage project={{ path: '/p', name: 'p', task: 'detect' } as never} />
        </AntApp>,
      );
    });
    await screen.findByText('还没有打开项目');
    expect(document.querySelector('[data-card="share"]')).toBeNull();
    expect(document.querySelector('[data-card="members"]')).toBeNull();
  });

  it('starts with the edited options and takes the options the back end filled in', async () => {
    await mount(
      backend(STOPPED, (cmd, args) =>
        cmd === 'share_start' ? running({}, { port: (args.options as ShareOptions).port }) : undefined,
      ),
    );
    // the host name is left empty: the back end names the host and the card shows its options
    fireEvent.click(screen.getByText('开启协作'));
    await screen.findByText('协作已开启');
    expect(cmds('share_start')).toEqual([{ options: OPTIONS }]);
    expect(store.getState().team.shareRunning).toBe(true);
    expect(card().textContent).toContain('局域网 · 0 人在线');
    expect(screen.getAllByTestId('share-url').map((e) => e.textContent)).toEqual([
      'http://192.168.1.5:8765/',
      'http://10.0.0.5:8765/',
    ]);
    // lan has no public address line
    expect(screen.queryByText('外网地址：')).toBeNull();
    expect(screen.queryByText('先在下面添加成员（给每个人设名字和密码），再开启协作')).toBeNull();
  });

  it('starts with the whole host name when the click overtakes the last keys of a burst', async () => {
    await mount(
      backend(STOPPED, (cmd, args) => (cmd === 'share_start' ? running({}, args.options as ShareOptions) : undefined)),
    );
    const host = card().querySelector('[data-testid="share-host"]') as HTMLInputElement;
    expect(burstThenClick(host, '王老', screen.getByTestId('share-start'), '五的电脑')).toBe(true);
    await waitFor(() => expect(cmds('share_start')).toHaveLength(1), { timeout: 3000 });
    expect((cmds('share_start')[0].options as ShareOptions).hostName).toBe('王老五的电脑');
  });

  it('starts with the whole host name when the keys behind the click come slower than any pause', async () => {
    const win = loadedWindow(400);
    await mount(
      backend(STOPPED, (cmd, args) =>
        cmd === 'plugin:app|version'
          ? win.roundTrip()
          : cmd === 'share_start'
            ? running({}, args.options as ShareOptions)
            : undefined,
      ),
    );
    const host = card().querySelector('[data-testid="share-host"]') as HTMLInputElement;
    // The window still holds "wang" when the click overtakes it.
    typeKeys(host, 'lao');
    win.hold(host, 'wang');
    const start = screen.getByTestId('share-start');
    expect(fireEvent.mouseDown(start)).toBe(false);
    fireEvent.mouseUp(start);
    fireEvent.click(start);
    await waitFor(() => expect(cmds('share_start')).toHaveLength(1), { timeout: 4000 });
    expect((cmds('share_start')[0].options as ShareOptions).hostName).toBe('laowang');
  });

  it('starts without an enabled member with one message that says so; a failure shows the back end text', async () => {
    let fail = false;
    await mount(
      backend(
        STOPPED,
        (cmd) =>
          cmd === 'share_start'
            ? fail
              ? Promise.reject('端口请用 1024 以上的数字，比如 8765')
              : running()
            : undefined,
        [{ ...ENABLED[0], disabled: true }],
      ),
    );
    await waitFor(() => expect(cmds('team_members')).toHaveLength(1));
    fail = true;
    fireEvent.click(screen.getByText('开启协作'));
    await screen.findByText('端口请用 1024 以上的数字，比如 8765');
    expect(screen.getByText('开启协作')).toBeInTheDocument();
    fail = false;
    fireEvent.click(screen.getByText('开启协作'));
    // One message that says both: the share runs, and nobody can sign in to it yet.
    await screen.findByText('协作已开启，但还没有能登录的成员：在下面添加成员（给每个人设名字和密码）');
    const texts = [...document.querySelectorAll('.ant-message-notice')].map((n) => n.textContent);
    expect(texts.filter((t) => t?.includes('协作已开启'))).toHaveLength(1);
    expect(screen.queryByText('先在下面添加成员（给每个人设名字和密码），再开启协作')).toBeNull();
  });

  it.each([
    ['online', { state: 'online', url: 'https://relay.example/s/ab12', error: '' }, 'https://relay.example/s/ab12'],
    ['error', { state: 'error', url: '', error: '连不上中转服务器' }, '连不上中转服务器'],
    ['connecting', { state: 'connecting', url: '', error: '' }, '正在连接中转服务器…'],
  ] as const)('a relay share %s shows its public address state', async (_n, relay, text) => {
    await mount(backend(running({ relay: { ...relay } }, { mode: 'relay', relayUrl: 'https://relay.example/' })));
    expect(card().textContent).toContain('在线 · 自建中转');
    expect(screen.getByTestId('share-public').textContent).toContain(text);
  });

  it('follows presence, status events and the stop notice', async () => {
    await mount(backend(running()));
    act(() =>
      f.emit('share-event', {
        kind: 'presence',
        online: [
          { memberId: 1, name: 'Ann', role: 'annotator', imageId: 3, since: 1 },
          { memberId: 2, name: 'Rex', role: 'reviewer', imageId: null, since: 2 },
        ],
      }),
    );
    await waitFor(() => expect(card().textContent).toContain('2 人在线'));
    act(() =>
      f.emit(
        'share-status',
        running({ relay: { state: 'online', url: 'https://r/', error: '' } }, { mode: 'vistary' }),
      ),
    );
    await waitFor(() => expect(card().textContent).toContain('在线 · 澄眺官方中转 · 0 人在线'));
    act(() => f.emit('share-status', { running: false }));
    await screen.findByText('开启协作');
    expect(store.getState().team.shareRunning).toBe(false);
  });

  it('shows each name whose sign-ins are held back, as the status tells it', async () => {
    await mount(backend(running()));
    const held = () => screen.queryAllByTestId('share-sign-in-held').map((e) => e.textContent);
    expect(held()).toEqual([]);
    act(() =>
      f.emit(
        'share-status',
        running({
          signInHeld: [
            { memberId: 1, name: 'Ann', tries: 12, last: 1 },
            { memberId: 2, name: 'Rex', tries: 5, last: 2 },
          ],
        }),
      ),
    );
    await waitFor(() => expect(held()).toHaveLength(2));
    expect(held()[0]).toContain('有人在反复尝试登录「Ann」（未通过 12 次）');
    expect(held()[1]).toContain('「Rex」（未通过 5 次）');
    act(() => f.emit('share-status', running({ signInHeld: [] })));
    await waitFor(() => expect(held()).toEqual([]));
  });

  it('a live switch sends the whole options at once and keeps its position when that fails', async () => {
    await mount(backend(running(), (cmd) => (cmd === 'share_save_options' ? Promise.reject('保存失败了') : undefined)));
    const sw = card().querySelector('[data-flag="watermark"]') as HTMLElement;
    fireEvent.click(sw);
    await screen.findByText('保存失败了');
    expect(cmds('share_save_options')).toEqual([{ options: { ...running().options, watermark: true } }]);
    expect(sw).toHaveAttribute('aria-checked', 'true');
  });

  it('stop asks first; a failed stop keeps the confirmation, a good one reloads the status', async () => {
    let stopFails = true;
    let now = running();
    await mount(
      backend(
        () => now,
        (cmd) => {
          if (cmd !== 'share_stop') return undefined;
          if (stopFails) return Promise.reject('停不下来');
          now = STOPPED;
          return null;
        },
      ),
    );
    fireEvent.click(screen.getByTestId('share-stop'));
    await screen.findByText('成员会马上断开（已经保存的标注不受影响）。下次开启后他们刷新页面就能继续。');
    const ok = () => document.querySelector('.ant-modal-confirm .ant-btn-primary') as HTMLElement;
    fireEvent.click(ok());
    await waitFor(() => expect(cmds('share_stop')).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 50));
    expect(document.querySelector('.ant-modal-confirm')).toBeTruthy();
    expect(screen.queryByText('停不下来')).toBeNull();
    stopFails = false;
    fireEvent.click(ok());
    await screen.findByText('开启协作');
    expect(cmds('share_status')).toHaveLength(2);
  });

  it('shows the relay fields for a relay and keeps a stored official relay visible with its warning', async () => {
    localStorage.setItem('tloom.vistary', '0');
    await mount(backend({ ...STOPPED, options: { ...OPTIONS, mode: 'vistary' } }));
    expect(screen.getByText('在线 · 澄眺官方中转')).toBeInTheDocument();
    screen.getByText(/经过澄眺官方中转时/);
    fireEvent.click(screen.getByText('在线 · 自建中转'));
    await screen.findByPlaceholderText('部署中转时设的 --secret');
    expect(screen.queryByText('在线 · 澄眺官方中转')).toBeNull();
  });

  it('warns of a relay address without encryption while editing and while running', async () => {
    await mount(
      backend({ ...STOPPED, options: { ...OPTIONS, mode: 'relay' } }, (cmd, args) =>
        cmd === 'share_start' ? running({}, args.options as ShareOptions) : undefined,
      ),
    );
    const address = screen.getByPlaceholderText('https://relay.example.com/');
    const warning = () => screen.queryByTestId('relay-plain-warning');
    expect(warning()).toBeNull();
    fireEvent.change(address, { target: { value: 'http://10.1.2.3:9000/' } });
    expect(warning()).toBeInTheDocument();
    fireEvent.change(address, { target: { value: 'https://10.1.2.3/' } });
    expect(warning()).toBeNull();
    fireEvent.change(address, { target: { value: 'ws://10.1.2.3:9000/' } });
    fireEvent.click(screen.getByText('开启协作'));
    await screen.findByText('协作已开启');
    expect(card().textContent).toContain('在线 · 自建中转');
    expect(warning()).toBeInTheDocument();
  });
});
