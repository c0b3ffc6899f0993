// The loopback download server of testing/sites for runs against the real back end, with the fake
// uv on PATH: every download site points at 127.0.0.1.
//   const s = await startSites(home);   // s.args and s.env go to startHarness
//   s.route('/official/whl/cpu/torch/', { body: '...' });
//   await s.stop();
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const testing = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..', 'testing');

export async function startSites(home) {
  const dir = join(home, 'sites');
  mkdirSync(dir, { recursive: true });
  const routesFile = join(dir, 'routes.json');
  const routes = {};
  writeFileSync(routesFile, '{}');
  const child = spawn('/usr/bin/python3', [join(testing, 'sites', 'server.py'), routesFile, join(dir, 'log.jsonl')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`site server exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', (line) => resolve(JSON.parse(line).port));
  });
  const base = `http://127.0.0.1:${port}`;
  const sites = {};
  for (const [key, prefix] of Object.entries({
    torchIndex: '/official',
    torchMirror: '/mirror',
    pypi: '/pypi-org',
    pypiMirror: '/tuna',
    pythonMirror: '/npm',
    uvRelease: '/gh',
    hfMirror: '/hf',
    vistaryApi: '/vistary',
  }))
    sites[key] = base + prefix;
  const sitesFile = join(dir, 'sites.json');
  writeFileSync(sitesFile, JSON.stringify(sites));
  const tools = join(home, 'tools');
  mkdirSync(tools, { recursive: true });
  copyFileSync(join(testing, 'bin', 'uv'), join(tools, 'uv'));
  chmodSync(join(tools, 'uv'), 0o755);
  // Folders the back end shows go nowhere: no file manager opens during a run.
  for (const tool of ['xdg-open', 'dbus-send']) {
    writeFileSync(join(tools, tool), `#!/bin/sh\necho "$0 $*" >> "${join(home, 'shown.log')}"\nexit 0\n`);
    chmodSync(join(tools, tool), 0o755);
  }
  writeFileSync(join(tools, 'uv.json'), JSON.stringify({ worker: join(testing, 'worker'), torch: { cuda: null } }));
  return {
    base,
    tools,
    args: ['--sites', sitesFile],
    env: { PATH: `${tools}:/usr/bin:/bin` },
    route(path, spec) {
      routes[path] = spec;
      writeFileSync(routesFile, JSON.stringify(routes));
    },
    stop() {
      child.stdin.end();
      return new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        const t = setTimeout(() => child.kill('SIGKILL'), 5000);
        child.once('exit', () => {
          clearTimeout(t);
          resolve();
        });
      });
    },
  };
}
