import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeWebSocket, fakeShell, freshTransport, installShell } from './helpers';

function reply(status: number, body: string | null) {
  return new Response(body, { status, headers: { 'Content-Type': 'application/json' } });
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  vi.restoreAllMocks();
  installShell(null);
});

describe('call in browser mode', () => {
  it.each([
    ['2xx JSON', reply(200, '{"a":1}'), { ok: { a: 1 } }],
    ['2xx not JSON', reply(200, 'hello'), { ok: null }],
    ['2xx empty', reply(200, ''), { ok: null }],
    ['401 with error', reply(401, '{"error":"请先登录"}'), { err: '请先登录', signedOut: true }],
    ['401 without body', reply(401, null), { err: '登录已失效，请重新登录', signedOut: true }],
    [
      '400 with error',
      reply(400, '{"error":"这个功能只能在发起人的电脑上用"}'),
      { err: '这个功能只能在发起人的电脑上用' },
    ],
    ['502 HTML', reply(502, '<html>bad gateway</html>'), { err: '请求失败（502）' }],
    ['503 no JSON', reply(503, 'down'), { err: '发起人的 Tagloom 现在不在线' }],
    ['503 with error', reply(503, '{"error":"忙"}'), { err: '忙' }],
    ['500 JSON array', reply(500, '[1]'), { err: '请求失败（500）' }],
  ])('%s', async (_name, response, want: { ok?: unknown; err?: string; signedOut?: boolean }) => {
    const t = await freshTransport(null);
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => response),
    );
    const signedOut = vi.fn();
    t.onSignedOut(signedOut);
    const p = t.call('list_labels');
    if ('ok' in want) await expect(p).resolves.toEqual(want.ok);
    else await expect(p).rejects.toBe(want.err);
    expect(signedOut).toHaveBeenCalledTimes(want.signedOut ? 1 : 0);
  });

  it('runs the sign-out handler before the caller sees the failure', async () => {
    const t = await freshTransport(null);
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => reply(401, '{"error":"x"}')),
    );
    const order: string[] = [];
    t.onSignedOut(() => order.push('signed out'));
    await t.call('whoami').catch(() => order.push('rejected'));
    expect(order).toEqual(['signed out', 'rejected']);
  });

  it('rejects with the connection text when the request cannot be made', async () => {
    const t = await freshTransport(null);
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))),
    );
    await expect(t.call('whoami')).rejects.toBe('连不上发起人的 Tagloom，请检查网络，或确认发起人还开着协作');
  });

  it('posts to the relative route with the bearer token and {} for no arguments', async () => {
    sessionStorage.setItem('tagloom.token', 'tok');
    const t = await freshTransport(null);
    const fetch = vi.fn(async () => reply(200, 'null'));
    vi.stubGlobal('fetch', fetch);
    await t.call('my_stats');
    await t.call('lock_image', { imageId: 3 });
    expect(fetch.mock.calls[0]).toEqual([
      'api/call/my_stats',
      { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer tok' }, body: '{}' },
    ]);
    expect((fetch.mock.calls[1] as unknown[])[1]).toMatchObject({ body: '{"imageId":3}' });
  });
});

describe('fetchJson', () => {
  it('GETs without a body, POSTs with one, never with a token', async () => {
    sessionStorage.setItem('tagloom.token', 'tok');
    const t = await freshTransport(null);
    const fetch = vi.fn(async () => reply(200, '{"app":"tagloom"}'));
    vi.stubGlobal('fetch', fetch);
    await expect(t.fetchJson('api/info')).resolves.toEqual({ app: 'tagloom' });
    await t.fetchJson('api/login', { name: 'a', password: 'b' });
    expect(fetch.mock.calls[0]).toEqual([
      'api/info',
      { method: 'GET', headers: { 'Content-Type': 'application/json' }, body: undefined },
    ]);
    expect((fetch.mock.calls[1] as unknown[])[1]).toEqual({
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{"name":"a","password":"b"}',
    });
  });

  it.each([
    [reply(401, '{"error":"名字或密码不对"}'), '名字或密码不对'],
    [reply(404, 'nope'), '请求失败（404）'],
  ])('rejects with the error text or the status', async (response, want) => {
    const t = await freshTransport(null);
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => response),
    );
    const signedOut = vi.fn();
    t.onSignedOut(signedOut);
    await expect(t.fetchJson('api/login', {})).rejects.toBe(want);
    expect(signedOut).not.toHaveBeenCalled();
  });

  it('passes the browser error through on a network failure', async () => {
    const t = await freshTransport(null);
    const err = new TypeError('Failed to fetch');
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => Promise.reject(err)),
    );
    await expect(t.fetchJson('api/info')).rejects.toBe(err);
    expect(t.errorText(err)).toBe('Failed to fetch');
  });
});

describe('session token', () => {
  it.each([
    [{ session: 's', local: 'l' }, 's'],
    [{ local: 'l' }, 'l'],
    [{}, ''],
  ])('at load %j reads %s', async (stored: { session?: string; local?: string }, want) => {
    if (stored.session) sessionStorage.setItem('tagloom.token', stored.session);
    if (stored.local) localStorage.setItem('tagloom.token', stored.local);
    const t = await freshTransport(null);
    expect(t.sessionToken()).toBe(want);
  });

  it('is always empty in the desktop window', async () => {
    sessionStorage.setItem('tagloom.token', 's');
    const t = await freshTransport(fakeShell().shell);
    expect(t.sessionToken()).toBe('');
  });

  it('keeps it in localStorage only when remembered, and clears everywhere', async () => {
    const t = await freshTransport(null);
    t.saveSessionToken('a', true);
    expect([sessionStorage.getItem('tagloom.token'), localStorage.getItem('tagloom.token')]).toEqual(['a', 'a']);
    t.saveSessionToken('b', false);
    expect([sessionStorage.getItem('tagloom.token'), localStorage.getItem('tagloom.token')]).toEqual(['b', null]);
    t.clearSessionToken();
    expect([t.sessionToken(), sessionStorage.getItem('tagloom.token'), localStorage.getItem('tagloom.token')]).toEqual([
      '',
      null,
      null,
    ]);
  });

  it('stays in memory when storage throws', async () => {
    const t = await freshTransport(null);
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    t.saveSessionToken('m', true);
    expect(t.sessionToken()).toBe('m');
  });
});

describe('events in browser mode', () => {
  it('calls handlers in registration order, survives a throwing one, and unsubscribes', async () => {
    const t = await freshTransport(null);
    sessionStorage.setItem('tagloom.token', 'x');
    vi.stubGlobal('WebSocket', FakeWebSocket);
    FakeWebSocket.all = [];
    t.saveSessionToken('x', false);
    const seen: string[] = [];
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const offA = await t.listen('share-event', (e) => seen.push('a:' + JSON.stringify(e.payload)));
    await t.listen('share-event', () => {
      throw new Error('boom');
    });
    await t.listen('share-event', (e) => seen.push('c:' + JSON.stringify(e.payload)));
    t.connectLive();
    const ws = FakeWebSocket.all[0];
    ws.open();
    ws.message('{"name":"share-event","payload":{"kind":"assign"}}');
    ws.message('not json');
    ws.message('{"name":"nobody-listens","payload":1}');
    offA();
    ws.message('{"name":"share-event","payload":{"kind":"labels"}}');
    expect(seen).toEqual(['a:{"kind":"assign"}', 'c:{"kind":"assign"}', 'c:{"kind":"labels"}']);
    expect(console.error).toHaveBeenCalledTimes(2);
    t.disconnectLive();
  });
});

describe('live connection', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('WebSocket', FakeWebSocket);
    FakeWebSocket.all = [];
  });

  async function signedIn() {
    const t = await freshTransport(null);
    t.saveSessionToken('t/k n', false);
    const status: unknown[] = [];
    await t.listen('live-status', (e) => status.push(e.payload));
    return { t, status };
  }

  it('does nothing without a token or in the desktop window', async () => {
    const t = await freshTransport(null);
    t.connectLive();
    const d = await freshTransport(fakeShell().shell);
    d.connectLive();
    expect(FakeWebSocket.all).toHaveLength(0);
  });

  it('opens one socket at the relative address, even when asked twice while connecting', async () => {
    const { t, status } = await signedIn();
    t.connectLive();
    t.connectLive();
    expect(FakeWebSocket.all).toHaveLength(1);
    expect(FakeWebSocket.all[0].url).toBe('ws://localhost:3000/api/ws?t=t%2Fk%20n');
    FakeWebSocket.all[0].open();
    t.connectLive();
    expect(FakeWebSocket.all).toHaveLength(1);
    expect(status).toEqual(['connected']);
    t.disconnectLive();
  });

  it('reconnects every 3 s while wanted, without limit', async () => {
    const { t, status } = await signedIn();
    t.connectLive();
    for (let i = 0; i < 3; i++) {
      FakeWebSocket.all[i].closed();
      vi.advanceTimersByTime(2999);
      expect(FakeWebSocket.all).toHaveLength(i + 1);
      vi.advanceTimersByTime(1);
      expect(FakeWebSocket.all).toHaveLength(i + 2);
    }
    expect(status).toEqual(['reconnecting', 'reconnecting', 'reconnecting']);
    t.disconnectLive();
  });

  it('after disconnectLive the closing socket neither reports nor reconnects', async () => {
    const { t, status } = await signedIn();
    t.connectLive();
    const ws = FakeWebSocket.all[0];
    ws.open();
    t.disconnectLive();
    expect(ws.readyState).toBe(FakeWebSocket.CLOSING);
    ws.closed();
    vi.advanceTimersByTime(10000);
    expect(FakeWebSocket.all).toHaveLength(1);
    expect(status).toEqual(['connected']);
  });

  it('pings every 25 s while open and drops messages otherwise', async () => {
    const { t } = await signedIn();
    t.connectLive();
    const ws = FakeWebSocket.all[0];
    t.sendLive({ type: 'view', imageId: 1 });
    vi.advanceTimersByTime(25000);
    expect(ws.sent).toEqual([]);
    ws.open();
    t.sendLive({ type: 'view', imageId: 2 });
    vi.advanceTimersByTime(50000);
    expect(ws.sent).toEqual(['{"type":"view","imageId":2}', '{"type":"ping"}', '{"type":"ping"}']);
    t.disconnectLive();
    vi.advanceTimersByTime(50000);
    expect(ws.sent).toHaveLength(3);
  });
});

describe('desktop window', () => {
  it('hands commands to the bridge unchanged, failures included', async () => {
    const f = fakeShell((cmd) => {
      if (cmd === 'open_project') throw 'This folder is not a project';
      return { ok: cmd };
    });
    const t = await freshTransport(f.shell);
    expect(t.browserMode).toBe(false);
    await expect(t.call('current_project')).resolves.toEqual({ ok: 'current_project' });
    await expect(t.call('open_project', { path: '/x' })).rejects.toBe('This folder is not a project');
    expect(f.calls).toEqual([
      { cmd: 'current_project', args: {} },
      { cmd: 'open_project', args: { path: '/x' } },
    ]);
  });

  it('subscribes through the event plugin and removes the subscription', async () => {
    const f = fakeShell();
    const t = await freshTransport(f.shell);
    const got: unknown[] = [];
    const off = await t.listen('train-event', (e) => got.push(e.payload));
    expect(f.calls[0]).toMatchObject({
      cmd: 'plugin:event|listen',
      args: { event: 'train-event', target: { kind: 'Any' } },
    });
    f.emit('train-event', { runId: 1 });
    f.emit('other', 2);
    off();
    off();
    f.emit('train-event', { runId: 2 });
    expect(got).toEqual([{ runId: 1 }]);
    expect(f.calls.filter((c) => c.cmd === 'plugin:event|unlisten')).toHaveLength(1);
    expect(f.listenerCount('train-event')).toBe(0);
  });
});

describe('errorText', () => {
  it.each([
    ['plain text', 'plain text'],
    [new Error('boom'), 'boom'],
    [{ message: 'from object' }, 'from object'],
    [{ code: 3 }, '{"code":3}'],
    [42, '42'],
    [null, 'null'],
  ])('%j -> %s', async (failure, want) => {
    const t = await freshTransport(null);
    expect(t.errorText(failure)).toBe(want);
  });
});

describe('image addresses', () => {
  it.each([
    ['abc', '22ci'],
    ['', '0'],
    ['C:\\数据\\项目', null],
  ])('hash of %j', async (path, want) => {
    const t = await freshTransport(null);
    const h = t.pathHash(path);
    if (want) expect(h).toBe(want);
    expect(h).toMatch(/^[0-9a-z]+$/);
  });

  it('wraps at 32 bits and reads the result unsigned', async () => {
    const t = await freshTransport(null);
    // 31-fold growth overflows after a few characters; the digits must stay non-negative
    const long = 'D:/projects/helmet-detection/2024';
    let h = 0;
    for (const ch of long) h = (h * 31 + ch.charCodeAt(0)) % 2 ** 32;
    expect(t.pathHash(long)).toBe(h.toString(36));
  });

  it('carries the token in browser mode, even an empty one', async () => {
    const t = await freshTransport(null);
    expect(t.imageUrl('/p', 5)).toBe('api/image/5?t=');
    t.saveSessionToken('a b', false);
    expect(t.thumbUrl('/p', 5)).toBe('api/thumb/5?t=a%20b');
  });

  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'http://tg.localhost/image/7?p=22ci'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'tg://localhost/image/7?p=22ci'],
  ])('desktop base for %s', async (ua, want) => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(ua);
    const t = await freshTransport(fakeShell().shell);
    expect(t.imageUrl('abc', 7)).toBe(want);
    expect(t.thumbUrl('abc', 7)).toBe(want.replace('/image/', '/thumb/'));
    expect(t.screenUrl('abc', 7)).toBe(want.replace('/image/', '/screen/'));
  });
});
