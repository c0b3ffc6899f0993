// The real back end for browser runs: `tagloom-harness --serve-ui DIST --port 0` with its own HOME
// (and, given, more arguments and environment variables).
//   const h = startHarness(path, dist, home);
//   const { serving, bridge, token } = await h.ready;   // its first line once it listens
//   await h.call('open_project', { path });             // one request per stdin line, replies in order
//   await h.stop();
import { spawn } from 'node:child_process';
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
