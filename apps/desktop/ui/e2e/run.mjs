// End-to-end runs of the built front end in Debian's Chromium.
//   node e2e/run.mjs                 against a scripted bridge
//   node e2e/run.mjs --backend HARNESS   against the real back end (tagloom-harness --serve-ui)
//   … --shards N                        the flows split over N runs at once, each with a back end,
//                                        browser and home of its own (most of a flow is waiting)
// Ends with the line "N passed, N failed".
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createServer, request as httpRequest } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, OUTSIDE_LOOPBACK } from './browser.mjs';
import { installScriptedBridge, SHARE_STOPPED } from './scripted-bridge.js';
import { installForwardingBridge } from './forwarding-bridge.js';
import { startHarness } from './harness.mjs';
import { startSites } from './sites.mjs';
import { png } from './png.mjs';
import { registerEditorFlows } from './editor-flows.mjs';
import { registerHealthFlows } from './health-flows.mjs';
import { registerVersionFlows } from './version-flows.mjs';
import { registerPackageFlows } from './package-flows.mjs';
import { registerTrainFlows } from './train-flows.mjs';
import { registerTeamFlows } from './team-flows.mjs';
import { registerVideoFlows } from './video-flows.mjs';
import { registerAssistFlows } from './assist-flows.mjs';
import { registerEvalFlows } from './eval-flows.mjs';
import { registerMemberFlows, registerShareFlows } from './share-flows.mjs';
import { registerBackendShareFlows } from './share-backend-flows.mjs';
import { registerEnglishFlows } from './english-flows.mjs';
import { registerLanguageFlows } from './language-flows.mjs';
import { registerUpdateFlows } from './update-flows.mjs';
import { registerVistaryFlows } from './vistary-flows.mjs';
import { registerDeployFlows } from './deploy-flows.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(root, 'dist');
const shots = join(root, 'test-results', 'e2e');
const APP_VERSION = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')).version;
const argv = process.argv.slice(2);
const harnessPath = argv.includes('--backend') ? argv[argv.indexOf('--backend') + 1] : null;
const filter = argv.includes('--grep') ? argv[argv.indexOf('--grep') + 1] : null;
const shards = argv.includes('--shards') ? Number(argv[argv.indexOf('--shards') + 1]) : 1;
// This run's share of the flows: the K-th of every N, "K/N".
const [shardK, shardN] = argv.includes('--shard') ? argv[argv.indexOf('--shard') + 1].split('/').map(Number) : [1, 1];

if (!existsSync(join(dist, 'index.html'))) {
  console.error('e2e: no build in dist/ — run `npm run build` first');
  console.log('0 passed, 1 failed');
  process.exit(1);
}
mkdirSync(shots, { recursive: true });

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

function serveDist() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, 'index.html');
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const PROJECT = {
  path: '/data/helmet',
  name: 'helmet',
  task: 'detect',
  stats: { total: 3, todo: 3, labeled: 0, reviewed: 0, skipped: 0 },
};

const BASE_SCRIPT = {
  set_language: { ok: null },
  current_project: { ok: null },
  share_status: { ok: SHARE_STOPPED },
  recent_projects: { ok: [] },
  env_status: { ok: { ready: false } },
  check_update: {
    ok: { current: '0.5.2', latest: '0.5.2', newer: false, url: '', notes: '', downloadUrl: '', sha256: '' },
  },
};

const tests = [];
// `follows`: the flow goes on from the state the one before it left in the back end, so it runs
// right after that one, in the same shard. Shards keep the order of the flows: some flows start
// from what the ones before them left (dealing the longest first failed three of them).
const test = (name, fn, { scriptedOnly = false, backendOnly = false, follows = false } = {}) =>
  tests.push({ name, fn, scriptedOnly, backendOnly, follows });

async function navWidth(page) {
  return page.$eval('.nav', (n) => n.getBoundingClientRect().width);
}

async function cssVar(page, name) {
  return page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
}

async function bridgeCalls(page, cmd) {
  return page.evaluate((c) => (window.__bridgeCalls ?? []).filter((x) => x.cmd === c), cmd);
}

async function assertNoMissingTexts(page) {
  const missing = await page.evaluate(() => window.__tloomMissingTexts?.() ?? []);
  if (missing.length) throw new Error('texts missing from the table: ' + missing.join(' | '));
}

function expect(cond, message) {
  if (!cond) throw new Error(message);
}

test('boots in Chinese with the dark theme', async ({ open }) => {
  const page = await open({ storage: { 'tloom.theme': 'dark', 'tloom.lang': 'zh' }, colorScheme: 'light' });
  await page.waitForSelector('.crumb strong');
  expect((await page.textContent('.crumb')) === '项目', 'crumb shows only the page title');
  expect((await page.getAttribute('html', 'data-theme')) === 'dark', 'dark theme');
  expect((await page.getAttribute('html', 'lang')) === 'zh-CN', 'lang zh-CN');
  expect((await cssVar(page, '--bg')) === '#14161a', 'dark background variable');
  expect((await navWidth(page)) === 72, 'Chinese navigation is 72 px wide');
  expect(await page.isDisabled('[data-nav="data"]'), 'data needs a project');
  if (!harnessPath) expect((await bridgeCalls(page, 'set_language'))[0]?.args?.lang === 'zh', 'set_language zh sent');
  await page.screenshot({ path: join(shots, 'boot-zh-dark.png') });
});

test('boots in English with the light theme and every text in the table', async ({ open }) => {
  const page = await open({ storage: { 'tloom.theme': 'light', 'tloom.lang': 'en' }, colorScheme: 'dark' });
  await page.waitForSelector('text=Projects');
  expect((await page.getAttribute('html', 'data-theme')) === 'light', 'light theme');
  expect((await page.getAttribute('html', 'lang')) === 'en', 'lang en');
  expect((await cssVar(page, '--bg')) === '#f4f6f9', 'light background variable');
  expect((await cssVar(page, '--stage')) === '#0c0d10', 'the stage stays dark');
  expect((await navWidth(page)) === 96, 'English navigation is 96 px wide');
  if (!harnessPath) expect((await bridgeCalls(page, 'set_language'))[0]?.args?.lang === 'en', 'set_language en sent');
  await assertNoMissingTexts(page);
  await page.screenshot({ path: join(shots, 'boot-en-light.png') });
});

test('follows the system scheme under auto and reloads when it changes', async ({ open }) => {
  const page = await open({ storage: {}, colorScheme: 'dark' });
  await page.waitForSelector('.crumb strong');
  expect((await page.getAttribute('html', 'data-theme')) === 'dark', 'dark under a dark system');
  await Promise.all([page.waitForEvent('load'), page.emulateMedia({ colorScheme: 'light' })]);
  await page.waitForSelector('.crumb strong');
  expect((await page.getAttribute('html', 'data-theme')) === 'light', 'light after the system changed');
});

test('a command failure reaches the page as the back end text', async ({ open }) => {
  const folder = '/nonexistent/tagloom-e2e-folder';
  const page = await open({
    storage: { 'tloom.lang': 'en' },
    script: {
      'plugin:dialog|open': { ok: folder },
      open_project: { error: `This folder is not a project (project.json is missing): ${folder}` },
    },
    dialogAnswer: folder,
  });
  await page.click('text=Open project…');
  const msg = await page.waitForSelector('.ant-message-error', { timeout: 5000 });
  const text = (await msg.textContent()) ?? '';
  expect(text.includes(folder), `error message names the folder, got: ${text}`);
  expect(!/[\u4e00-\u9fff]/.test(text), `error message is translated, got: ${text}`);
  await page.screenshot({ path: join(shots, 'command-failure-en.png') });
});

test(
  'takes up the open project and switches pages',
  async ({ open }) => {
    const page = await open({
      storage: { 'tloom.lang': 'zh' },
      script: { current_project: { ok: PROJECT }, close_project: { ok: null } },
    });
    await page.waitForFunction(() => document.querySelector('.crumb')?.textContent === 'helmet · 目标检测 / 数据');
    await page.click('[data-nav="train"]');
    await page.waitForFunction(() => document.querySelector('.crumb')?.textContent === 'helmet · 目标检测 / 训练');
    await page.click('text=关闭项目');
    await page.waitForFunction(() => document.querySelector('.crumb')?.textContent === '项目');
  },
  { scriptedOnly: true },
);

test(
  'shows the sharing dot while the share runs',
  async ({ open }) => {
    const page = await open({ storage: {} });
    await page.waitForSelector('.crumb strong');
    await page.waitForFunction(() =>
      window.__bridgeCalls.some((c) => c.cmd === 'plugin:event|listen' && c.args.event === 'share-status'),
    );
    await page.evaluate(() => window.__bridgeEmit('share-status', { running: true }));
    await page.waitForSelector('[data-nav="team"] .presence-dot');
    await page.evaluate(() => window.__bridgeEmit('share-status', { running: false }));
    await page.waitForSelector('[data-nav="team"] .presence-dot', { state: 'detached' });
  },
  { scriptedOnly: true },
);

test(
  'the feedback button opens the dialog with a screenshot',
  async ({ open }) => {
    const page = await open({ storage: {} });
    await page.waitForSelector('.crumb strong');
    await page.click('button:has-text("反馈")');
    const img = await page.waitForSelector('.ant-modal img', { timeout: 10000 });
    expect(((await img.getAttribute('src')) ?? '').startsWith('data:image/jpeg'), 'JPEG screenshot attached');
  },
  { scriptedOnly: true },
);

test(
  'without the bridge the browser client is mounted',
  async ({ open }) => {
    const page = await open({ storage: {}, noBridge: true });
    await page.waitForSelector('.remote-login');
  },
  { scriptedOnly: true },
);

function imageFolder(count) {
  const dir = mkdtempSync(join(tmpdir(), 'tagloom-e2e-imgs-'));
  mkdirSync(join(dir, 'sub'));
  for (let i = 0; i < count; i++) {
    const where = i % 2 ? join(dir, 'sub') : dir;
    writeFileSync(
      join(where, `img${String(i).padStart(2, '0')}.png`),
      png(64 + i, 48, [(i * 40) % 256, 90, 200 - i * 10]),
    );
  }
  return dir;
}

const IMAGE_ROWS = [1, 2, 3].map((id) => ({
  id,
  name: `img${id}.png`,
  width: 64,
  height: 48,
  status: 'todo',
  split: 'unset',
}));

test('creates a project from the home, imports a folder and pages through the viewer', async ({ open }) => {
  const images = harnessPath ? imageFolder(5) : '/pics';
  const parent = harnessPath ? mkdtempSync(join(tmpdir(), 'tagloom-e2e-parent-')) : '/work';
  const count = harnessPath ? 5 : 3;
  const created = {
    path: parent + '/helmet',
    name: 'helmet',
    task: 'detect',
    stats: { total: 0, todo: 0, labeled: 0, reviewed: 0, skipped: 0 },
  };
  const page = await open({
    storage: { 'tloom.lang': 'zh' },
    dialogAnswer: images,
    script: {
      recent_projects: { ok: [] },
      env_status: { ok: { ready: false } },
      create_project: { ok: created },
      list_images: { ok: { total: 3, items: IMAGE_ROWS } },
      last_import: { ok: { count: 3, createdAt: 1 } },
      'plugin:dialog|open': { ok: images },
      import_images: { ok: { added: 3, duplicated: 0, failed: [] } },
      project_stats: { ok: { total: 3, todo: 3, labeled: 0, reviewed: 0, skipped: 0 } },
    },
  });
  await page.click('text=新建第一个项目');
  await page.fill('input[placeholder="例如：工地安全帽检测"]', 'helmet');
  await page.fill('input[placeholder="项目会建在这个文件夹下"]', parent);
  await page.click('.ant-modal-footer .ant-btn-primary');
  await page.waitForFunction(() => document.querySelector('.crumb')?.textContent === 'helmet · 目标检测 / 数据');
  await page.click('.page[data-page="data"] .ant-btn-primary:has-text("导入文件夹")');
  await page.waitForFunction((n) => document.querySelectorAll('.thumb').length === n, count, { timeout: 20000 });
  await page.waitForSelector(`text=${count} 张图片 · 已标注 0 · 已审核 0`);
  // Chromium cannot load the shell's image scheme; the addresses are checked instead.
  const srcs = await page.$$eval('.thumb img', (l) => l.map((i) => i.getAttribute('src')));
  expect(
    srcs.every((s) => /^tg:\/\/localhost\/thumb\/\d+\?p=/.test(s ?? '')),
    `thumbnail addresses, got ${srcs[0]}`,
  );
  await page.screenshot({ path: join(shots, 'data-after-import.png') });
  await page.click('.thumb >> nth=0');
  await page.waitForSelector(`text=本页第 1 / ${count} 张 · ← → 翻页`);
  await page.keyboard.press('ArrowRight');
  await page.waitForSelector(`text=本页第 2 / ${count} 张 · ← → 翻页`);
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  await page.waitForSelector(`text=本页第 1 / ${count} 张 · ← → 翻页`);
  await page.screenshot({ path: join(shots, 'viewer.png') });
  await page.click('.ant-modal-close');
  await page.waitForSelector('.viewer', { state: 'hidden' });
  const imports = await bridgeCalls(page, 'import_images');
  expect(imports.length === 1 && imports[0].args.copy === true, 'one import, copying by default');
  if (harnessPath) {
    rmSync(images, { recursive: true, force: true });
    // delete a selection, then undo the rest of the import
    await page.click('[data-menu="manage"]');
    await page.click('text=选择图片删除');
    await page.click('.thumb >> nth=0');
    await page.click('[data-act="delete"]');
    await page.click('.ant-modal-confirm-btns .ant-btn-dangerous');
    await page.waitForFunction((n) => document.querySelectorAll('.thumb').length === n, count - 1, { timeout: 10000 });
    await page.click('[data-menu="manage"]');
    await page.click('text=/撤销上次导入（\\d+ 张）/');
    await page.click('.ant-modal-confirm-btns .ant-btn-dangerous');
    await page.waitForSelector('text=还没有图片，导入一些开始吧', { timeout: 10000 });
    await page.waitForSelector('text=0 张图片 · 已标注 0 · 已审核 0');
    rmSync(parent, { recursive: true, force: true });
  }
  await assertNoMissingTexts(page);
});

// Raw requests to the harness server, outside the browser.
function rawGet(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest(url, { headers, agent: false }, (res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, body: '' });
    });
    req.on('error', reject);
    req.end();
  });
}

const harnessTests = [];

harnessTests.push([
  'the server never leaves the build folder',
  async ({ base }) => {
    const index = readFileSync(join(dist, 'index.html'), 'utf8');
    for (const p of [
      '..%2f..%2f..%2fetc%2fpasswd',
      '%2e%2e/%2e%2e/etc/passwd',
      'assets/..%2f..%2f..%2fetc%2fhostname',
    ]) {
      const r = await rawGet(base + p);
      expect(r.status === 200 && r.body === index, `${p} must give the page, got ${r.status}`);
    }
  },
]);

harnessTests.push([
  'the bridge refuses a socket without the token',
  async ({ bridgeUrl, token }) => {
    const upgrade = {
      Connection: 'Upgrade',
      Upgrade: 'websocket',
      'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
    };
    const plain = bridgeUrl.replace(/^ws:/, 'http:');
    for (const q of ['', '?t=', '?t=' + token.slice(0, -1) + (token.endsWith('0') ? '1' : '0')]) {
      const r = await rawGet(plain + q, upgrade);
      expect(r.status === 401, `upgrade with "${q}" must be refused, got ${r.status}`);
    }
    const ok = await rawGet(plain + '?t=' + token, upgrade);
    expect(ok.status === 101, `upgrade with the token must be accepted, got ${ok.status}`);
  },
]);

registerEditorFlows(test, { expect, shots });
registerHealthFlows(test, { expect, shots });
registerVersionFlows(test, { expect, shots });
registerVistaryFlows(test, { expect, shots });
registerPackageFlows(test, { expect, shots });
registerTrainFlows(test, { expect, shots });
registerTeamFlows(test, { expect, shots, project: PROJECT });
registerVideoFlows(test, { expect, shots, backend: !!harnessPath });
registerAssistFlows(test, { expect, shots });
registerEvalFlows(test, { expect, shots });
registerShareFlows(test, { expect, shots, project: PROJECT });
registerMemberFlows(test, { expect, shots, project: PROJECT, png });
registerBackendShareFlows(test, { expect, shots });
registerEnglishFlows(test, { expect, shots });
registerLanguageFlows(test, { expect, shots });
registerUpdateFlows(test, { expect, shots });
registerDeployFlows(test, { expect, shots });

const ENV_STATUS = {
  python: null,
  managed: true,
  ready: false,
  info: null,
  gpu: { name: 'RTX 4090', vramMb: 24564, driver: '570.1', cuda: '12.8' },
  variant: 'cu128',
  uv: null,
  installing: false,
  error: null,
  settings: { python: null, uv: null, mirror: 'china', envRoot: null, ffmpeg: null, aiUrl: null, aiKey: null },
  envDir: '/home/u/.local/share/com.dovecrest.tagloom/env',
};

test(
  'settings: measures the sources and installs the environment',
  async ({ open }) => {
    const page = await open({
      storage: { 'tloom.lang': 'zh' },
      script: {
        env_status: { ok: ENV_STATUS },
        speed_test: { ok: { china: 1.5, official: 6.25, recommend: 'official' } },
        save_settings: { ok: null },
        env_install: { ok: null },
      },
    });
    await page.click('[data-nav="settings"]');
    await page.waitForSelector('[data-card="env"] .ant-descriptions');
    expect(
      (await page.textContent('[data-card="env"]')).includes('RTX 4090 · 24 GB · 驱动 570.1 · 支持 CUDA 12.8'),
      'the card line',
    );
    await page.click('[data-card="source"] button:has-text("测速并推荐")');
    await page.waitForSelector('[data-speed="official"]');
    expect((await page.textContent('[data-speed="official"]')) === '6.3 MB/s · 更快', 'the faster source is marked');
    const saved = await bridgeCalls(page, 'save_settings');
    expect(saved.length === 1 && saved[0].args.settings.mirror === 'official', 'the faster source is saved');
    await page.click('[data-card="env"] button:has-text("一键安装")');
    await page.waitForSelector('text=训练环境安装完成');
    expect(
      (await bridgeCalls(page, 'env_install'))[0]?.args?.variant === 'cu128',
      'the recommended build is installed',
    );
    await page.screenshot({ path: join(shots, 'settings.png') });
  },
  { scriptedOnly: true },
);

// The download sites and uv are the loopback server and the fake uv (e2e/sites.mjs).
test(
  'settings: the real back end measures, picks the official source and installs the CPU build',
  async ({ open, sites }) => {
    const tag = '-cp311-cp311-manylinux_2_28_x86_64.whl';
    sites.route('/official/whl/cpu/torch/', { body: `<a href="torch-2.8.0%2Bcpu${tag}">torch-2.8.0+cpu${tag}</a>` });
    sites.route(`/official/whl/cpu/torch-2.8.0%2Bcpu${tag}`, { body: 'w'.repeat(200000) });
    const page = await open({ storage: { 'tloom.lang': 'zh' } });
    await page.click('[data-nav="settings"]');
    await page.waitForSelector('[data-card="env"] .ant-descriptions');
    // No card on this PATH: the CPU build is the recommended one.
    await page.waitForSelector('[data-card="env"] .ant-select-selection-item:has-text("CPU 版")');
    await page.click('[data-card="source"] button:has-text("测速并推荐")');
    await page.waitForSelector('text=推荐使用官方源，已自动选择', { timeout: 30000 });
    await page.waitForSelector('[data-card="source"] .ant-radio-wrapper-checked:has-text("官方源")');
    expect(
      (await page.textContent('[data-card="source"]')).includes('连不上'),
      'the mirror without the file is unreachable',
    );
    await page.click('[data-card="env"] button:has-text("一键安装")');
    await page.waitForSelector('text=训练环境安装完成', { timeout: 120000 });
    await page.waitForFunction(
      () => document.querySelector('[data-card="env"] [data-tag="ready"]')?.textContent?.trim() === '就绪',
      null,
      { timeout: 60000 },
    );
    const log = await page.textContent('[data-card="env"] [data-field="log"]');
    expect(log.includes('【5/5】检查环境'), 'the log shows the last step');
    await page.screenshot({ path: join(shots, 'settings-backend.png') });
  },
  { backendOnly: true },
);

test(
  'settings: the real back end installs a CUDA build with a moving progress bar',
  async ({ open, sites }) => {
    const tag = '-cp311-cp311-manylinux_2_28_x86_64.whl';
    const torch = 't'.repeat(2 << 20);
    const vision = 'v'.repeat(200000);
    const link = (pkg, v, body) =>
      `<a href="/whl/cu128/${pkg}-${v}%2Bcu128${tag}#sha256=${createHash('sha256').update(body).digest('hex')}">${pkg}-${v}+cu128${tag}</a>\n`;
    sites.route('/official/whl/cu128/torch/', { body: link('torch', '2.8.0', torch) });
    sites.route('/official/whl/cu128/torchvision/', { body: link('torchvision', '0.23.0', vision) });
    sites.route('/mirror/pytorch-wheels/cu128/', { body: `torch-2.8.0+cu128${tag}` });
    // The torch wheel arrives as a trickle of about 8 s from either source, whichever the saved
    // setting picks, so the page gets many progress reports.
    for (const base of ['/official/whl/cu128', '/mirror/pytorch-wheels/cu128']) {
      sites.route(`${base}/torch-2.8.0%2Bcu128${tag}`, { body: torch, chunk: 32768, every: 0.125 });
      sites.route(`${base}/torchvision-0.23.0%2Bcu128${tag}`, { body: vision });
    }
    const uvConf = join(sites.tools, 'uv.json');
    const before = readFileSync(uvConf, 'utf8');
    writeFileSync(uvConf, JSON.stringify({ ...JSON.parse(before), torch: { cuda: '12.8', device: 'RTX' } }));
    try {
      const page = await open({ storage: { 'tloom.lang': 'zh' } });
      await page.click('[data-nav="settings"]');
      await page.waitForSelector('[data-card="env"] .ant-descriptions');
      await page.click('[data-card="env"] .ant-select');
      await page.click('.ant-select-dropdown:visible .ant-select-item-option:has-text("CUDA 12.8")');
      await page.waitForSelector('[data-card="env"] .ant-select-selection-item:has-text("CUDA 12.8")');
      // Every state of the bar while it is on screen: the file it names and its percentage.
      await page.evaluate(() => {
        window.__progress = [];
        new MutationObserver(() => {
          const box = document.querySelector('[data-card="env"] [data-field="progress"]');
          if (!box) return;
          const file = box.querySelector('.dim')?.innerText.split(' · ')[0] ?? '';
          const entry = `${file} ${box.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow') ?? ''}`;
          if (window.__progress.at(-1) !== entry) window.__progress.push(entry);
        }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      });
      await page.click('[data-card="env"] button:has-text("安装")');
      await page.waitForSelector('[data-card="env"] [data-field="progress"]', { timeout: 60000 });
      await page.waitForSelector('text=训练环境安装完成', { timeout: 120000 });
      await page.waitForFunction(
        () => document.querySelector('[data-card="env"] [data-tag="ready"]')?.textContent?.trim() === '就绪',
        null,
        { timeout: 60000 },
      );
      expect(!(await page.$('[data-card="env"] [data-field="progress"]')), 'the bar goes once the install has ended');
      const seen = await page.evaluate(() => window.__progress);
      const pcts = seen.filter((e) => e.startsWith('torch ')).map((e) => Number(e.slice(6)));
      expect(pcts.filter((p) => p > 0 && p < 100).length >= 2, `the bar moved: ${JSON.stringify(seen)}`);
      expect(
        pcts.every((p, i) => i === 0 || p >= pcts[i - 1]),
        `never backwards: ${JSON.stringify(seen)}`,
      );
      const log = await page.textContent('[data-card="env"] [data-field="log"]');
      expect(log.includes('下载完成，正在安装…'), 'both wheels came from our own download');
      await page.screenshot({ path: join(shots, 'settings-backend-cuda.png') });
    } finally {
      writeFileSync(uvConf, before);
    }
  },
  // The environment the CPU install above left: this one installs over it from the source it chose.
  { backendOnly: true, follows: true },
);

// Runs the shards as child processes, each line of theirs prefixed with its shard, and ends with
// their sum.
// A flow that passes only on its second run hides a race: the run names each one once more at
// its end, where it is not lost among the flows' lines.
function reportRetried(names) {
  if (!names.length) return;
  console.log(`passed only on their second run (${names.length}):`);
  for (const name of names) console.log(`  ↻ ${name}`);
}

async function runShards() {
  const rest = argv.filter((a, i) => a !== '--shards' && argv[i - 1] !== '--shards');
  const runs = [];
  const retried = [];
  for (let k = 1; k <= shards; k++) {
    const child = spawn(process.execPath, [fileURLToPath(import.meta.url), ...rest, '--shard', `${k}/${shards}`], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let summary = null;
    const prefix = (stream, out) => {
      let partial = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        const lines = (partial + chunk).split('\n');
        partial = lines.pop();
        for (const line of lines) {
          if (/^\d+ passed, \d+ failed$/.test(line)) summary = line;
          const again = /^✓ (.*) \(second run\) \[[\d.]+ s\]$/.exec(line);
          if (again) retried.push(again[1]);
          out.write(`[${k}] ${line}\n`);
        }
      });
      stream.on('end', () => partial && out.write(`[${k}] ${partial}\n`));
    };
    prefix(child.stdout, process.stdout);
    prefix(child.stderr, process.stderr);
    runs.push(new Promise((resolve) => child.on('close', (code) => resolve({ code, summary: () => summary }))));
  }
  let passed = 0;
  let failed = 0;
  for (const [i, run] of (await Promise.all(runs)).entries()) {
    const m = /^(\d+) passed, (\d+) failed$/.exec(run.summary() ?? '');
    if (!m) {
      console.log(`shard ${i + 1}/${shards} ended without a summary (exit code ${run.code})`);
      failed++;
      continue;
    }
    passed += Number(m[1]);
    failed += Number(m[2]);
    if (run.code !== 0 && Number(m[2]) === 0) failed++;
  }
  reportRetried(retried);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

async function main() {
  if (shards > 1) return runShards();
  const browser = await launchChromium();
  let server = null;
  let harness = null;
  let baseUrl;
  let bridge = null;
  // A fresh home per run: the back end keeps its settings and recent list there.
  const home = harnessPath ? mkdtempSync(join(tmpdir(), 'tagloom-e2e-')) : null;
  let sites = null;
  if (harnessPath) {
    sites = await startSites(home);
    // The relay tunnel's back-off in quarter seconds (the ping interval stays 25 s), so a flow can
    // watch it reconnect.
    harness = startHarness(harnessPath, dist, home, {
      args: sites.args,
      env: { ...sites.env, TAGLOOM_TEST_RELAY_TIMINGS: '25000,250' },
    });
    const s = await harness.ready;
    baseUrl = s.serving;
    bridge = { url: s.bridge, token: s.token };
  } else {
    server = await serveDist();
    baseUrl = `http://127.0.0.1:${server.address().port}/`;
  }
  let passed = 0;
  let failed = 0;
  const retried = [];
  if (harness && shardK === 1) {
    for (const [name, fn] of harnessTests) {
      if (filter && !name.includes(filter)) continue;
      try {
        await fn({ base: baseUrl, bridgeUrl: bridge.url, token: bridge.token });
        passed++;
        console.log(`✓ ${name}`);
      } catch (e) {
        failed++;
        console.log(`✗ ${name}\n    ${e.message.split('\n')[0]}`);
      }
    }
  }
  let slot = -1;
  for (const t of tests) {
    if (filter && !t.name.includes(filter)) continue;
    if (harnessPath && t.scriptedOnly) continue;
    if (!harnessPath && t.backendOnly) continue;
    if (!t.follows || slot < 0) slot++;
    if (slot % shardN !== shardK - 1) continue;
    // A flow drives a real browser on a loaded machine: a failed flow gets one more run, as the
    // back-end tests do; the first failure is still printed.
    for (let attempt = 1; attempt <= 2; attempt++) {
      const began = Date.now();
      const contexts = [];
      const open = async ({
        storage = {},
        colorScheme = 'dark',
        script = {},
        noBridge = false,
        dialogAnswer = null,
        // a browser member opens the share itself, never stepping over from the harness page
        url = baseUrl,
        viewport = null,
      }) => {
        const ctx = await browser.newContext({ colorScheme, locale: 'zh-CN', ...(viewport ? { viewport } : {}) });
        contexts.push(ctx);
        // Only 127.0.0.1 is reachable from a test.
        await ctx.route(OUTSIDE_LOOPBACK, (r) => r.abort());
        // This version seen before: what changed in it is no news to a flow (the what's-new dialog
        // would stand over the page).
        const seeded = { 'tloom.lastVersion': APP_VERSION, ...storage };
        await ctx.addInitScript((s) => {
          if (sessionStorage.getItem('__seeded')) return;
          sessionStorage.setItem('__seeded', '1');
          for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
        }, seeded);
        if (!noBridge) {
          if (bridge) await ctx.addInitScript(installForwardingBridge, { ...bridge, dialogAnswer });
          else await ctx.addInitScript(installScriptedBridge, { ...BASE_SCRIPT, ...script });
        }
        const page = await ctx.newPage();
        page.on('pageerror', (e) => console.error(`  page error: ${e.message}`));
        await page.goto(url);
        return page;
      };
      let error = null;
      try {
        await t.fn({ open, sites });
      } catch (e) {
        error = e;
        const last = contexts.at(-1)?.pages().at(-1);
        await last
          ?.screenshot({ path: join(shots, `failed-${t.name.replace(/[^\w]+/g, '-').slice(0, 60)}.png`) })
          .catch(() => {});
      } finally {
        for (const c of contexts) await c.close();
      }
      if (!error) {
        passed++;
        console.log(`✓ ${t.name}${attempt > 1 ? ' (second run)' : ''} [${((Date.now() - began) / 1000).toFixed(1)} s]`);
        if (attempt > 1) retried.push(t.name);
        break;
      }
      const at = (error.stack ?? '').split('\n').find((l) => l.includes('/e2e/') && !l.includes('run.mjs'));
      const why = `${error.message.split('\n')[0]}${at ? '\n    ' + at.trim() : ''}`;
      if (attempt === 1) {
        console.log(`↻ ${t.name}: run again after\n    ${why}`);
      } else {
        failed++;
        console.log(`✗ ${t.name}\n    ${why}`);
      }
    }
  }
  await browser.close();
  server?.close();
  if (harness) {
    await harness.stop();
    await sites.stop();
    rmSync(home, { recursive: true, force: true });
  }
  // A shard's own list would come out once per shard: the sum of them names them once.
  if (shardN === 1) reportRetried(retried);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  console.log('0 passed, 1 failed');
  process.exit(1);
});
