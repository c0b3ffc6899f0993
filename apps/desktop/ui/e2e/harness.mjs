// The real back end for browser runs: `tagloom-harness --serve-ui DIST --port 0` with its own HOME
// (and, given, more arguments and environment variables).
//   const h = startHarness(path, dist, home);
//   const { serving, bridge, token } = await h.ready;   // its first line once it listens
//   await h.call('open_project', { path });             // one request per stdin line, replies in order
//   await h.stop();
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export function startHarness(harnessPath, dist, home, { args = [], env = {} } = {}) {
  const child = spawn(harnessPath, ['--serve-ui', dist, '--port', '0', ...args], {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_DATA_HOME: join(home, '.local/share'),
      ...env,
    },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const waiting = [];
  let serving = null;
  const ready = new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`harness exited with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      let m;
      try {
        m = JSON.parse(line);
      } catch {
        return; // other output is not for us
      }
      if (m.serving && !serving) {
        serving = m;
        resolve(m);
      } else if ('ok' in m || 'error' in m) {
        waiting.shift()?.(m);
      }
    });
  });
  const call = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      waiting.push((m) => ('ok' in m ? resolve(m.ok) : reject(new Error(`${cmd}: ${m.error}`))));
      child.stdin.write(JSON.stringify({ cmd, args }) + '\n');
    });
  // End of stdin ends it; one that hangs is killed.
  const stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      const t = setTimeout(() => child.kill('SIGKILL'), 10000);
      child.once('exit', () => {
        clearTimeout(t);
        resolve();
      });
      child.stdin.end();
    });
  return { child, ready, call, stop };
}

// In the page, injected before it loads: image addresses of the window's scheme go to the
// harness's /tg/ route, which Chromium can load.
export function redirectImages({ origin, token }) {
  const map = (v) => {
    const m = /^tg:\/\/localhost\/(image|screen|thumb)\/(\d+)/.exec(String(v));
    return m ? `${origin}/tg/${m[1]}/${m[2]}?t=${encodeURIComponent(token)}` : v;
  };
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {
    return setAttribute.call(this, name, this instanceof HTMLImageElement && name === 'src' ? map(value) : value);
  };
  const desc = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
  Object.defineProperty(HTMLImageElement.prototype, 'src', {
    ...desc,
    set(v) {
      desc.set.call(this, map(v));
    },
  });
}

// A command through the page's own bridge.
export const invoke = (page, cmd, args = {}) =>
  page.evaluate(([c, a]) => window.__TAGLOOM_INTERNALS__.invoke(c, a), [cmd, args]);

// Resolves once the page has settled: no command of its bridge unanswered and the document
// unchanged over the last `frames` animation frames, so that the texts a reply brings in are on
// screen. Gives up after `timeoutMs` (a page that polls may never be still) and reads the page as
// it then is.
export const settled = (page, { frames = 3, timeoutMs = 5000 } = {}) =>
  page.evaluate(
    ([still, limit]) =>
      new Promise((resolve) => {
        const start = performance.now();
        let changed = false;
        let quiet = 0;
        const seen = new MutationObserver(() => (changed = true));
        seen.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
        const frame = () => {
          const idle = (window.__bridgePending?.() ?? 0) === 0 && !changed;
          changed = false;
          quiet = idle ? quiet + 1 : 0;
          if (quiet >= still || performance.now() - start >= limit) {
            seen.disconnect();
            resolve();
          } else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
    [frames, timeoutMs],
  );

// A member's command with the page's own session token: {status, body}.
export const memberCall = (page, cmd, args = {}) =>
  page.evaluate(
    async ([c, a]) => {
      const r = await fetch(`/api/call/${c}`, {
        method: 'POST',
        headers: {
          'Content-Type': 'application/json',
          Authorization: `Bearer ${sessionStorage.getItem('tagloom.token')}`,
        },
        body: JSON.stringify(a),
      });
      return { status: r.status, body: await r.json() };
    },
    [cmd, args],
  );

export function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A short test-pattern clip made by the system's ffmpeg: its path.
export function testClip(out, { seconds = 1, size = '160x120' } = {}) {
  const r = spawnSync('/usr/bin/ffmpeg', [
    '-nostdin',
    '-loglevel',
    'error',
    '-y',
    '-f',
    'lavfi',
    '-i',
    `testsrc=duration=${seconds}:size=${size}:rate=10`,
    '-pix_fmt',
    'yuv420p',
    out,
  ]);
  if (r.status !== 0) throw new Error('cannot make the clip: ' + r.stderr);
  return out;
}

// A detection project made through the page's bridge from a folder of pictures: one "car" box on
// the first image and an annotator "ann". Returns the image ids and the label.
export async function seedProject(page, parent, name, pics) {
  await invoke(page, 'create_project', { parent, name, task: 'detect' });
  await invoke(page, 'import_images', { paths: [pics], copy: true });
  const ids = (await invoke(page, 'list_images', { status: null, offset: 0, limit: 10 })).items.map((i) => i.id);
  const car = await invoke(page, 'add_label', { name: 'car', color: '#ff8800' });
  await invoke(page, 'save_annotations', {
    imageId: ids[0],
    annotations: [{ type: 'bbox', data: [10, 10, 40, 40], labelId: car.id, score: null }],
  });
  await invoke(page, 'team_add_member', { name: 'ann', role: 'annotator', password: 'pw-ann' });
  return { ids, car };
}

// Run in the page (`page.evaluate(visibleTexts)`): every text a user reads on screen — text nodes,
// placeholders, titles, labels — without the names of recent projects, which are the user's own.
export function visibleTexts() {
  const shown = (e) => e.offsetParent !== null || getComputedStyle(e).position === 'fixed';
  const recent = new Set(
    [...document.querySelectorAll('[data-path]')].flatMap((e) => [e.dataset.path, e.dataset.path.split('/').pop()]),
  );
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n; (n = walker.nextNode());) {
    const t = n.textContent.trim();
    if (t && n.parentElement && shown(n.parentElement)) texts.push(t);
  }
  for (const e of document.querySelectorAll('[placeholder], [title], [aria-label]'))
    if (shown(e))
      for (const a of ['placeholder', 'title', 'aria-label']) if (e.getAttribute(a)) texts.push(e.getAttribute(a));
  return texts.filter((t) => !recent.has(t));
}
