import { uiText } from './i18n';

// What the desktop shell injects into its pages; its absence means an ordinary browser.
export interface ShellInternals {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  transformCallback(callback: (message: unknown) => void, once?: boolean): number;
  unregisterCallback?(id: number): void;
}

export const INTERNALS_KEY = '__TAGLOOM_INTERNALS__';

function internals(): ShellInternals | undefined {
  if (typeof window === 'undefined') return undefined;
  return (window as unknown as Record<string, ShellInternals | undefined>)[INTERNALS_KEY];
}

export const browserMode: boolean = !internals();

export type Args = Record<string, unknown>;
export interface EventMessage<T = unknown> {
  payload: T;
}
export type EventHandler<T = unknown> = (event: EventMessage<T>) => void;
export type Unlisten = () => void;

// Releases a subscription even when it resolves after the effect was already cleaned up.
export function subscription(p: Promise<Unlisten>): Unlisten {
  let off: Unlisten | null = null;
  let gone = false;
  p.then(
    (u) => {
      if (gone) u();
      else off = u;
    },
    () => {},
  );
  return () => {
    gone = true;
    off?.();
  };
}

// ---------- session token (browser mode) ----------

const TOKEN_KEY = 'tagloom.token';

function readStore(kind: 'sessionStorage' | 'localStorage'): string | null {
  try {
    return window[kind].getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

function writeStore(kind: 'sessionStorage' | 'localStorage', value: string | null): void {
  try {
    if (value == null) window[kind].removeItem(TOKEN_KEY);
    else window[kind].setItem(TOKEN_KEY, value);
  } catch {
    // storage unavailable: the token lives in memory only
  }
}

let token = browserMode ? readStore('sessionStorage') || readStore('localStorage') || '' : '';
let signedOutHandler: (() => void) | null = null;

export function sessionToken(): string {
  return token;
}

export function saveSessionToken(value: string, remember: boolean): void {
  token = value;
  writeStore('sessionStorage', value);
  writeStore('localStorage', remember ? value : null);
}

export function clearSessionToken(): void {
  token = '';
  writeStore('sessionStorage', null);
  writeStore('localStorage', null);
}

export function onSignedOut(handler: (() => void) | null): void {
  signedOutHandler = handler;
}

// ---------- failures ----------

export function errorText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === 'object' && typeof (failure as { message?: unknown }).message === 'string') {
    return (failure as { message: string }).message;
  }
  if (failure && typeof failure === 'object') {
    try {
      return JSON.stringify(failure);
    } catch {
      return String(failure);
    }
  }
  return String(failure);
}

async function readBody(res: Response): Promise<unknown> {
  try {
    const text = await res.text();
    return text === '' ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

function bodyError(body: unknown): string | null {
  if (body && typeof body === 'object' && !Array.isArray(body) && 'error' in body) {
    return errorText((body as { error: unknown }).error);
  }
  return null;
}

// ---------- commands ----------

export function call<T = unknown>(command: string, args?: Args): Promise<T> {
  const shell = internals();
  if (!browserMode && shell) return shell.invoke(command, args ?? {}) as Promise<T>;
  return callRemote<T>(command, args);
}

// A call the shell answers at once: the answer comes after the key the window sends the page
// next, if it holds one (see typingGuard.ts). A browser delivers keys and clicks in order.
export function shellRoundTrip(): Promise<void> {
  const shell = internals();
  if (browserMode || !shell) return Promise.resolve();
  return shell.invoke('plugin:app|version', {}).then(
    () => {},
    () => {},
  );
}

async function callRemote<T>(command: string, args?: Args): Promise<T> {
  let res: Response;
  try {
    res = await fetch('api/call/' + command, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
      body: JSON.stringify(args ?? {}),
    });
  } catch {
    throw uiText('连不上发起人的 Tagloom，请检查网络，或确认发起人还开着协作');
  }
  const body = await readBody(res);
  const text = bodyError(body);
  if (res.status === 401) {
    signedOutHandler?.();
    throw text ?? uiText('登录已失效，请重新登录');
  }
  if (res.status < 200 || res.status >= 300) {
    if (text != null) throw text;
    throw res.status === 503
      ? uiText('发起人的 Tagloom 现在不在线')
      : uiText('请求失败（{status}）', { status: res.status });
  }
  return body as T;
}

export async function fetchJson<T = unknown>(url: string, body?: unknown): Promise<T> {
  const res = await fetch(url, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const data = await readBody(res);
  if (res.status < 200 || res.status >= 300) {
    throw bodyError(data) ?? uiText('请求失败（{status}）', { status: res.status });
  }
  return data as T;
}

// ---------- events ----------

const registry = new Map<string, EventHandler[]>();

function dispatch(name: string, payload: unknown): void {
  const handlers = registry.get(name);
  if (!handlers) return;
  for (const h of [...handlers]) {
    try {
      h({ payload });
    } catch (e) {
      console.error(e);
    }
  }
}

export function listenDesktop<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const shell = internals();
  if (!shell) return Promise.resolve(() => {});
  const id = shell.transformCallback((message) => {
    const m = message as { payload?: unknown } | null;
    handler({ payload: (m?.payload ?? null) as T });
  });
  return shell.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id }).then(
    (eventId) => {
      let done = false;
      return () => {
        if (done) return;
        done = true;
        shell.unregisterCallback?.(id);
        shell.invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
      };
    },
    (e) => {
      shell.unregisterCallback?.(id);
      throw e;
    },
  );
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  if (!browserMode) return listenDesktop(event, handler);
  const list = registry.get(event) ?? [];
  const entry = handler as EventHandler;
  list.push(entry);
  registry.set(event, list);
  return Promise.resolve(() => {
    const cur = registry.get(event);
    if (!cur) return;
    const i = cur.indexOf(entry);
    if (i >= 0) cur.splice(i, 1);
    if (cur.length === 0) registry.delete(event);
  });
}

// ---------- live connection (browser mode) ----------

const RECONNECT_MS = 3000;
const PING_MS = 25000;

let socket: WebSocket | null = null;
let wanted = false;
let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
let pingTimer: ReturnType<typeof setInterval> | null = null;

function liveAddress(): string {
  const url = new URL('api/ws?t=' + encodeURIComponent(token), window.location.href);
  url.protocol = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  return url.toString();
}

export function connectLive(): void {
  if (!browserMode || !token) return;
  wanted = true;
  if (socket && (socket.readyState === WebSocket.OPEN || socket.readyState === WebSocket.CONNECTING)) return;
  const ws = new WebSocket(liveAddress());
  socket = ws;
  if (pingTimer) clearInterval(pingTimer);
  pingTimer = setInterval(() => sendLive({ type: 'ping' }), PING_MS);
  ws.onopen = () => dispatch('live-status', 'connected');
  ws.onmessage = (ev: MessageEvent) => {
    let frame: { name?: unknown; payload?: unknown };
    try {
      frame = JSON.parse(String(ev.data));
    } catch {
      return;
    }
    if (frame && typeof frame.name === 'string') dispatch(frame.name, frame.payload ?? null);
  };
  ws.onclose = () => {
    if (socket === ws) socket = null;
    if (wanted && token) {
      dispatch('live-status', 'reconnecting');
      if (reconnectTimer) clearTimeout(reconnectTimer);
      reconnectTimer = setTimeout(() => {
        reconnectTimer = null;
        connectLive();
      }, RECONNECT_MS);
    }
  };
}

export function disconnectLive(): void {
  wanted = false;
  if (reconnectTimer) clearTimeout(reconnectTimer);
  reconnectTimer = null;
  if (pingTimer) clearInterval(pingTimer);
  pingTimer = null;
  const ws = socket;
  socket = null;
  ws?.close();
}

export function sendLive(message: unknown): void {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

// ---------- image addresses ----------

export function pathHash(path: string): string {
  let h = 0;
  for (let i = 0; i < path.length; i++) h = (Math.imul(h, 31) + path.charCodeAt(i)) | 0;
  return (h >>> 0).toString(36);
}

function imageBase(): string {
  const ua = typeof navigator === 'undefined' ? '' : navigator.userAgent;
  return ua.includes('Windows') ? 'http://tg.localhost' : 'tg://localhost';
}

function mediaUrl(kind: 'image' | 'screen' | 'thumb', projectPath: string, imageId: number): string {
  if (browserMode) return `api/${kind}/${imageId}?t=${encodeURIComponent(token)}`;
  return `${imageBase()}/${kind}/${imageId}?p=${pathHash(projectPath)}`;
}

export function imageUrl(projectPath: string, imageId: number): string {
  return mediaUrl('image', projectPath, imageId);
}

// The picture fitted to a large screen (the original itself when it is no larger): the back end
// decodes it once, where the page would decode the whole original on every switch.
export function screenUrl(projectPath: string, imageId: number): string {
  return mediaUrl('screen', projectPath, imageId);
}

export function thumbUrl(projectPath: string, imageId: number): string {
  return mediaUrl('thumb', projectPath, imageId);
}
