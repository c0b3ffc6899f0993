// Debian's Chromium, headless and quiet, for the browser runs and benchmarks; and the Vite dev server
// for pages that are served from source.
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const QUIET = [
  '--no-sandbox',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// `gpu: true` leaves the GPU flags alone (frame-time measurements want the default raster path).
export function launchChromium({ gpu = false, extraArgs = [] } = {}) {
  const args = [...QUIET, ...(gpu ? [] : ['--disable-gpu', '--disable-quic']), ...extraArgs];
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
}

// Only 127.0.0.1 is reachable from a test page.
export const OUTSIDE_LOOPBACK = /^(?!https?:\/\/127\.0\.0\.1[:/]|ws:\/\/127\.0\.0\.1[:/]|data:|blob:)/;

export async function startViteServer(root) {
  const { createServer } = await import('vite');
  const server = await createServer({
    root,
    configFile: join(root, 'vite.config.ts'),
    cacheDir: join(root, 'test-results', 'vite-cache'),
    logLevel: 'error',
    server: { host: '127.0.0.1', port: 0, hmr: false, watch: null },
  });
  await server.listen();
  return { server, port: server.httpServer.address().port };
}
