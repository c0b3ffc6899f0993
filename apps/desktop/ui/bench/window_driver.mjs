// The desktop window (WebKitGTK) driven through WebKitWebDriver, for the benchmarks that measure it:
// an Xvfb of its own when there is no DISPLAY, one app session per window, page scripts and input.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

export const DRIVER = '/usr/bin/WebKitWebDriver';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const freePort = () =>
  new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

export async function ensureDisplay() {
  if (process.env.DISPLAY) return null;
  for (let n = 150; n <= 199; n++) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const x = spawn('Xvfb', [`:${n}`, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    for (let i = 0; i < 50 && !existsSync(`/tmp/.X11-unix/X${n}`); i++) await sleep(100);
    process.env.DISPLAY = `:${n}`;
    return x;
  }
  throw new Error('no free display for Xvfb');
}

// One window: WebKitWebDriver on a loopback port and one session of the app.
export async function openWindow(appPath, home) {
  const port = await freePort();
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
  };
  const driver = spawn(DRIVER, [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: 'ignore' });
  const base = `http://127.0.0.1:${port}`;
  const http = async (method, path, body) => {
    const r = await fetch(base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body ? JSON.stringify(body) : undefined,
    });
    const j = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(j.value ?? j).slice(0, 300)}`);
    return j.value;
  };
  let session = null;
  for (let i = 0; i < 100 && !session; i++) {
    try {
      session = await http('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: appPath, args: ['--automation'] } } },
      });
    } catch (e) {
      if (i === 99) throw e;
      await sleep(100);
    }
  }
  const sid = session.sessionId;
  const cmd = (method, path, body) => http(method, `/session/${sid}${path}`, body);
  const js = (fn, ...args) => cmd('POST', '/execute/sync', { script: `return (${fn}).apply(null, arguments)`, args });
  // a function of (...args, done)
  const jsAsync = (fn, ...args) => cmd('POST', '/execute/async', { script: `(${fn}).apply(null, arguments)`, args });
  const invoke = async (c, a = {}) => {
    const r = await jsAsync(
      (name, args, done) =>
        window.__TAGLOOM_INTERNALS__.invoke(name, args).then(
          (v) => done({ ok: v }),
          (e) => done({ error: e }),
        ),
      c,
      a,
    );
    if ('error' in r) throw new Error(`${c}: ${JSON.stringify(r.error)}`);
    return r.ok;
  };
  const key = (k) =>
    cmd('POST', '/actions', {
      actions: [
        {
          type: 'key',
          id: 'kb',
          actions: [
            { type: 'keyDown', value: k },
            { type: 'keyUp', value: k },
          ],
        },
      ],
    });
  const click = (x, y) =>
    cmd('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(x), y: Math.round(y) },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerUp', button: 0 },
          ],
        },
      ],
    });
  // until `fn(...args)` is true in the page, checked every frame
  const until = (fn, ...args) =>
    jsAsync(
      `(...a) => { const done = a.pop(); const f = ${fn}; const t = () => (f(...a) ? done(true) : requestAnimationFrame(t)); t(); }`,
      ...args,
    );
  const ready = () =>
    until(
      () =>
        document.readyState === 'complete' && !!window.__TAGLOOM_INTERNALS__ && !!document.querySelector('[data-nav]'),
    );
  const close = async () => {
    await cmd('DELETE', '').catch(() => undefined);
    driver.kill();
  };
  await ready();
  return { cmd, js, jsAsync, invoke, key, click, until, ready, close };
}

// The window's page in Chinese, as the benchmarks' texts expect, from a fresh load.
export async function reloadInChinese(w) {
  await w.js(() => {
    localStorage.setItem('tloom.lang', 'zh');
    location.reload();
  });
  await sleep(300);
  await w.ready();
}
