import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { App as AntApp } from 'antd';
import { FakeWebSocket, installShell } from './helpers';

// The editor has its own tests; here it only shows that it was mounted on the project.
vi.mock('../src/pages/EditorPage', () => ({
  default: ({ project }: { project: { name: string } }) => <div data-testid="editor">{project.name}</div>,
}));

const MEMBER = {
  id: 7,
  name: 'Ann',
  role: 'annotator',
  disabled: false,
  createdAt: 1,
  assigned: 12,
  done: 3,
  rejected: 1,
};
const OPTIONS = { allowAi: true, watermark: false, membersEditLabels: true };
const WHOAMI = { member: MEMBER, project: { name: 'helmet', task: 'detect' }, hostName: '老王', options: OPTIONS };
const PROJECT = {
  path: 'share:helmet',
  name: 'helmet',
  task: 'detect',
  stats: { total: 3, todo: 3, labeled: 0, reviewed: 0, skipped: 0 },
};
const TODAY = {
  memberId: 7,
  name: 'Ann',
  role: 'annotator',
  assigned: 4,
  submitted: 9,
  objects: 20,
  passed: 2,
  rejected: 1,
  reviews: 0,
  activeSecs: 60,
};

interface Route {
  status: number;
  body: unknown;
}

type Server = (path: string, init: RequestInit | undefined) => Route | undefined;

function json(status: number, body: unknown): Response {
  return new Response(body === undefined ? '' : JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json' },
  });
}

// A host that knows one member, Ann / pw, and the token "tok".
function host(over: Server = () => undefined) {
  const requests: { path: string; init?: RequestInit }[] = [];
  const fetch = vi.fn(async (url: string, init?: RequestInit) => {
    const path = String(url);
    requests.push({ path, init });
    const own = over(path, init);
    if (own) return json(own.status, own.body);
    const auth = (init?.headers as Record<string, string> | undefined)?.Authorization;
    if (path === 'api/info') return json(200, { app: 'tagloom', project: 'helmet', task: 'detect', hostName: '老王' });
    if (path === 'api/logout') return json(200, {});
    if (path === 'api/login') {
      const { name, password } = JSON.parse(String(init?.body));
      if (name === 'Ann' && password === 'pw') return json(200, { ...WHOAMI, token: 'tok' });
      return json(401, { error: '名字或密码不对' });
    }
    if (auth !== 'Bearer tok') return json(401, { error: '登录已失效，请重新登录' });
    if (path === 'api/call/whoami') return json(200, WHOAMI);
    if (path === 'api/call/current_project') return json(200, PROJECT);
    if (path === 'api/call/my_stats') return json(200, { member: MEMBER, all: TODAY, today: TODAY });
    return json(400, { error: '这个功能只能在发起人的电脑上用' });
  });
  return { fetch, requests, logouts: () => requests.filter((r) => r.path === 'api/logout') };
}

async function mountRemote(
  server: ReturnType<typeof host>,
  stored?: { key: 'localStorage' | 'sessionStorage'; token: string },
) {
  vi.resetModules();
  installShell(null);
  if (stored) window[stored.key].setItem('tagloom.token', stored.token);
  vi.stubGlobal('fetch', server.fetch);
  FakeWebSocket.all = [];
  vi.stubGlobal('WebSocket', FakeWebSocket);
  const { default: RemoteApp } = await import('../src/RemoteApp');
  const { appStore } = await import('../src/store');
  const transport = await import('../src/transport');
  render(
    <AntApp>
      <RemoteApp />
    </AntApp>,
  );
  return { appStore, transport };
}

async function signIn(name: string, password: string, remember = true) {
  fireEvent.change(await screen.findByTestId('login-name'), { target: { value: name } });
  fireEvent.change(screen.getByTestId('login-password'), { target: { value: password } });
  if (!remember) fireEvent.click(screen.getByText('记住登录（自己的电脑才勾）'));
  fireEvent.click(screen.getByTestId('login-submit'));
}

const socket = () => FakeWebSocket.all[FakeWebSocket.all.length - 1];
const push = (payload: unknown) => act(() => socket().message(JSON.stringify({ name: 'share-event', payload })));

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  document.title = '';
});

describe('browser client sign-in', () => {
  it('without a token shows the form with the host information and the title', async () => {
    const server = host();
    await mountRemote(server);
    await screen.findByText('项目「helmet」· 发起人 老王');
    expect(document.title).toBe('helmet · Tagloom 协作');
    expect(server.requests.map((r) => r.path)).toEqual(['api/info']);
    expect(screen.getByRole('checkbox')).toBeChecked();
  });

  it('an unreachable host leaves the connecting line and the page title', async () => {
    const server = host((path) => (path === 'api/info' ? { status: 502, body: 'x' } : undefined));
    await mountRemote(server);
    await screen.findByText('连接发起人的 Tagloom…');
    expect(document.title).toBe('');
  });

  it.each([
    ['an empty answer', ''],
    ['a page', '<!doctype html><title>x</title>'],
    ['another JSON value', '{"app":"other"}'],
  ])('an address that is no share (%s) leaves the connecting line and the form', async (_n, body) => {
    const server = host();
    server.fetch.mockImplementationOnce(async () => new Response(body, { status: 200 }));
    await mountRemote(server);
    await waitFor(() => expect(server.fetch).toHaveBeenCalledTimes(1));
    await act(async () => {
      await server.fetch.mock.results[0].value;
    });
    expect(screen.getByText('连接发起人的 Tagloom…')).toBeInTheDocument();
    expect(screen.getByTestId('login-name')).toBeInTheDocument();
    expect(document.title).toBe('');
  });

  it('a wrong password shows the server text and keeps the values', async () => {
    const server = host();
    await mountRemote(server);
    await signIn('Ann', 'bad');
    await screen.findByText('名字或密码不对');
    expect(screen.getByTestId('login-name')).toHaveValue('Ann');
    expect(screen.getByTestId('login-password')).toHaveValue('bad');
    expect(screen.getByTestId('login-submit')).not.toHaveClass('ant-btn-loading');
  });

  it.each([
    ['remembered', true, 'tok'],
    ['for this tab only', false, null],
  ])('signing in %s enters the editor, connects live and keeps the token', async (_n, remember, kept) => {
    const server = host();
    const { appStore } = await mountRemote(server);
    await signIn('Ann', 'pw', remember);
    await screen.findByTestId('editor');
    expect(sessionStorage.getItem('tagloom.token')).toBe('tok');
    expect(localStorage.getItem('tagloom.token')).toBe(kept);
    const team = appStore.getState().team;
    expect(team).toMatchObject({ remote: true, me: MEMBER, options: OPTIONS });
    expect(appStore.getState().page).toBe('annotate');
    expect(socket().url).toContain('api/ws?t=tok');
    expect(screen.getByTestId('remote-me').textContent).toBe('Ann · 标注员');
    expect(document.querySelector('.crumb')!.textContent).toBe('helmet · 目标检测');
    await waitFor(() => expect(screen.getByTestId('today-count').textContent).toBe('今天提交 9 张'));
    expect(screen.getByTestId('today-count').querySelector('b')!.textContent).toBe('9');
  });

  it('a remembered token enters straight away; one the server forgot shows the form with the warning', async () => {
    const good = host();
    await mountRemote(good, { key: 'localStorage', token: 'tok' });
    await screen.findByTestId('editor');
    expect(good.requests.some((r) => r.path === 'api/login')).toBe(false);

    const stale = host();
    await mountRemote(stale, { key: 'localStorage', token: 'old' });
    await screen.findByText('登录已失效，请重新登录');
    await screen.findByTestId('login-name');
    expect(localStorage.getItem('tagloom.token')).toBeNull();
    expect(sessionStorage.getItem('tagloom.token')).toBeNull();
  });

  it('a project that cannot be read shows the warning in place of the editor', async () => {
    const server = host((path) => (path === 'api/call/current_project' ? { status: 200, body: null } : undefined));
    await mountRemote(server, { key: 'sessionStorage', token: 'tok' });
    await screen.findByText('读取项目失败，请刷新页面');
  });
});

describe('browser client while signed in', () => {
  async function signedIn(over?: Server) {
    const server = host(over);
    const mounted = await mountRemote(server, { key: 'localStorage', token: 'tok' });
    await screen.findByTestId('editor');
    act(() => socket().open());
    return { server, ...mounted };
  }

  it('a kick of another member changes nothing; a kick of me signs out with its text and closes the socket', async () => {
    const { server, appStore } = await signedIn();
    const ws = socket();
    await push({ kind: 'kick', memberId: 8 });
    expect(screen.getByTestId('editor')).toBeInTheDocument();
    await push({ kind: 'kick', memberId: 7 });
    await screen.findByText('发起人把你的账号停用或改了密码，请重新登录');
    await screen.findByTestId('login-name');
    expect(localStorage.getItem('tagloom.token')).toBeNull();
    expect(ws.readyState).toBe(FakeWebSocket.CLOSING);
    expect(server.logouts()).toHaveLength(1);
    expect((server.logouts()[0].init?.headers as Record<string, string>).Authorization).toBe('Bearer tok');
    expect(appStore.getState().team.me).toBeNull();
    expect(appStore.getState().project).toBeNull();
  });

  it('"closed" shows the closed view and no reconnect follows', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await signedIn();
    await push({ kind: 'closed' });
    await screen.findByText('发起人已经停止了协作');
    screen.getByText('你的标注都已经保存在发起人那里。发起人重新开启后，刷新这个页面就能继续。');
    const count = FakeWebSocket.all.length;
    act(() => socket().closed());
    await act(async () => {
      vi.advanceTimersByTime(10000);
    });
    expect(FakeWebSocket.all).toHaveLength(count);
  });

  it('"options" updates the team options at once, keeping what the event leaves out', async () => {
    const { appStore } = await signedIn();
    await push({ kind: 'options', allowAi: false });
    expect(appStore.getState().team.options).toEqual({ allowAi: false, watermark: false, membersEditLabels: true });
    await push({ kind: 'options', watermark: true });
    expect(appStore.getState().team.options).toEqual({ allowAi: false, watermark: true, membersEditLabels: true });
  });

  it('a lost connection shows the warning tag until it is back', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await signedIn();
    act(() => socket().closed());
    await screen.findByTestId('live-lost');
    await act(async () => {
      vi.advanceTimersByTime(3000);
    });
    act(() => socket().open());
    await waitFor(() => expect(screen.queryByTestId('live-lost')).toBeNull());
  });

  it('the sign-out button posts the logout without waiting for it and shows the form without a message', async () => {
    const { server } = await signedIn();
    // a host that never answers the logout
    server.fetch.mockImplementationOnce(() => new Promise<Response>(() => undefined));
    fireEvent.click(screen.getByText('退出'));
    await screen.findByTestId('login-name');
    const last = server.fetch.mock.calls.at(-1)!;
    expect(last[0]).toBe('api/logout');
    expect(last[1]).toMatchObject({ method: 'POST', headers: { Authorization: 'Bearer tok' } });
    expect(screen.queryByText('登录已失效，请重新登录')).toBeNull();
    expect(localStorage.getItem('tagloom.token')).toBeNull();
  });

  it('any command answering 401 signs out with the expiry warning', async () => {
    const { transport } = await signedIn();
    transport.saveSessionToken('gone', true);
    await act(async () => {
      await transport.call('list_labels').catch(() => undefined);
    });
    await screen.findByText('登录已失效，请重新登录');
    await screen.findByTestId('login-name');
  });

  it('asks for today’s counts every minute and ignores failures', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let fail = false;
    const { server } = await signedIn((path) =>
      path === 'api/call/my_stats' && fail ? { status: 500, body: { error: 'x' } } : undefined,
    );
    const stats = () => server.requests.filter((r) => r.path === 'api/call/my_stats').length;
    await waitFor(() => expect(stats()).toBe(1));
    fail = true;
    await act(async () => {
      vi.advanceTimersByTime(60000);
    });
    await waitFor(() => expect(stats()).toBe(2));
    expect(screen.getByTestId('today-count').textContent).toBe('今天提交 9 张');
  });
});
