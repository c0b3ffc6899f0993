// Image switch in the annotation editor, in Debian's Chromium against the real back end.
//   node bench/editor_switch.mjs --backend PATH/tagloom-harness [--images 12] [--passes 3] [--out FILE]
//                                [--profile FILE.cpuprofile] [--dist BUILD_DIR]
// Scene: detection project of 24-megapixel JPEGs (6000×4000) with 500 boxes each. Every switch
// starts with an unsaved edit (one box changes class), so it covers the whole road: the flush of
// 500 annotations, loading the next image's 500, fetching and decoding its picture and the first
// frame that shows it. Forward switches go to pictures this page has not shown yet (the editor
// may have fetched them ahead); each pass runs in a fresh browser context so no decoded picture
// carries over from an earlier pass. Back switches revisit pictures.
// Target: a median under 150 ms. Use a release build of the harness and note `uptime`.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, OUTSIDE_LOOPBACK } from '../e2e/browser.mjs';
import { installForwardingBridge } from '../e2e/forwarding-bridge.js';
import { redirectImages, startHarness } from '../e2e/harness.mjs';
import { canvasBox, fittedPoint } from '../e2e/canvas-view.mjs';
import {
  BOXES,
  CELL_H,
  CELL_W,
  H,
  W,
  boxes,
  instrument,
  makeJpeg,
  resultsText,
  switchParts,
  switchTable,
} from './switch_scene.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const APP_VERSION = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')).version;
const argv = process.argv.slice(2);
const arg = (name, dflt) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : dflt);
// another build, e.g. an unminified one for reading a profile
const dist = arg('--dist', join(root, 'dist'));
const harnessPath = arg('--backend', null);
const imageCount = Number(arg('--images', '12'));
const passes = Number(arg('--passes', '3'));
const outFile = arg('--out', null);
// A CPU profile of the first pass's forward switches, for DevTools (.cpuprofile).
const profileFile = arg('--profile', null);

if (!harnessPath || !existsSync(join(dist, 'index.html'))) {
  console.error('usage: node bench/editor_switch.mjs --backend PATH/tagloom-harness (after `npm run build`)');
  process.exit(2);
}

const invoke = (page, cmd, args = {}) =>
  page.evaluate(([c, a]) => window.__TAGLOOM_INTERNALS__.invoke(c, a), [cmd, args]);

// One switch: an edit on the open image, then the key; resolves with the parts of the switch.
// `classRow` is the class row the first box does not have yet.
async function timedSwitch(page, key, wantName, classRow) {
  const before = await page.evaluate(() => ({ k: window.__marks.key.length, d: window.__marks.drawn.length }));
  // select the first box and give it the other class: an unsaved edit
  const p = fittedPoint(await page.evaluate(canvasBox), W, H, CELL_W / 2, CELL_H / 2);
  await page.mouse.click(p.x, p.y);
  await page.keyboard.press(String(classRow));
  await page.waitForFunction(() => document.querySelector('.save-state')?.textContent === '未保存');
  await page.keyboard.press(key);
  await page.waitForFunction(
    ([n, d]) => document.querySelector('.image-name')?.textContent === n && window.__marks.drawn.length > d,
    [wantName, before.d],
    { timeout: 30000, polling: 'raf' },
  );
  return page.evaluate(switchParts, [before.k, before.d, key]);
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), 'tagloom-bench-switch-'));
  const h = startHarness(harnessPath, dist, home);
  const harness = await h.ready;
  const origin = harness.serving.replace(/\/$/, '');
  const browser = await launchChromium();
  const newPage = async () => {
    const ctx = await browser.newContext({
      viewport: { width: 1440, height: 900 },
      locale: 'zh-CN',
      colorScheme: 'dark',
    });
    await ctx.route(OUTSIDE_LOOPBACK, (r) => r.abort());
    // in Chinese, and this version's "what's new" already seen, as a user who has been here before
    await ctx.addInitScript((version) => {
      localStorage.setItem('tloom.lang', 'zh');
      localStorage.setItem('tloom.lastVersion', version);
    }, APP_VERSION);
    await ctx.addInitScript(installForwardingBridge, { url: harness.bridge, token: harness.token, dialogAnswer: null });
    await ctx.addInitScript(redirectImages, { origin, token: harness.token });
    await ctx.addInitScript(instrument);
    const page = await ctx.newPage();
    page.on('pageerror', (e) => console.error(`  page error: ${e.message}`));
    await page.goto(harness.serving);
    await page.waitForSelector('.crumb strong');
    return { ctx, page };
  };

  const pics = join(home, 'pictures');
  mkdirSync(pics);
  let bytes = 0;
  {
    const { ctx, page } = await newPage();
    process.stdout.write(`making ${imageCount} pictures of ${W}×${H} `);
    for (let i = 0; i < imageCount; i++) {
      const b64 = await page.evaluate(makeJpeg, [W, H, 1000 + i * 7919]);
      const buf = Buffer.from(b64, 'base64');
      bytes += buf.length;
      writeFileSync(join(pics, `shot${String(i).padStart(2, '0')}.jpg`), buf);
      process.stdout.write('.');
    }
    console.log(` ${(bytes / imageCount / 1048576).toFixed(1)} MiB each`);
    await invoke(page, 'create_project', { parent: home, name: 'switch', task: 'detect' });
    const imported = await invoke(page, 'import_images', { paths: [pics], copy: true });
    if (imported.added !== imageCount) throw new Error('import: ' + JSON.stringify(imported));
    const a = await invoke(page, 'add_label', { name: 'car', color: '#e5534b' });
    await invoke(page, 'add_label', { name: 'bus', color: '#3d8bfd' });
    for (const id of await invoke(page, 'list_image_ids', { status: null }))
      await invoke(page, 'save_annotations', { imageId: id, annotations: boxes(a.id) });
    await ctx.close();
  }

  const forward = [];
  const back = [];
  const firstBoxRow = new Map();
  for (let pass = 0; pass < passes; pass++) {
    const { ctx, page } = await newPage();
    const ids = await invoke(page, 'list_image_ids', { status: null });
    const names = [];
    for (const id of ids) names.push((await invoke(page, 'load_annotations', { imageId: id })).name);
    await page.click('[data-nav="annotate"]');
    await page.waitForFunction((n) => document.querySelector('.image-name')?.textContent === n, names[0], {
      timeout: 30000,
    });
    await page.waitForFunction(() => window.__marks.drawn.length > 0, null, { timeout: 30000 });
    await page.waitForFunction(
      (n) => document.querySelector('.objects-section h3 .dim')?.textContent === String(n),
      BOXES,
    );
    await page.keyboard.press('v');
    // the first box of each image flips between the two classes, so every edit is a change
    const flip = (i) => {
      const r = 3 - (firstBoxRow.get(ids[i]) ?? 1);
      firstBoxRow.set(ids[i], r);
      return r;
    };
    const cdp = profileFile && pass === 0 ? await ctx.newCDPSession(page) : null;
    if (cdp) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
    }
    for (let i = 1; i < ids.length; i++) forward.push(await timedSwitch(page, 'd', names[i], flip(i - 1)));
    if (cdp) writeFileSync(profileFile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
    for (let i = ids.length - 2; i >= 0; i--) back.push(await timedSwitch(page, 'a', names[i], flip(i + 1)));
    await ctx.close();
    process.stdout.write(`pass ${pass + 1}/${passes} done\n`);
  }

  await browser.close();
  await h.stop();
  rmSync(home, { recursive: true, force: true });

  const unflushed = [...forward, ...back].filter((x) => !x.flushed).length;
  const { table, verdict } = switchTable(forward, back);
  console.log(table);
  console.log(verdict);
  if (unflushed) console.log(`warning: ${unflushed} switches found nothing to flush`);
  if (outFile)
    writeFileSync(
      outFile,
      resultsText({
        title: 'Editor image switch',
        runLines: [
          `Harness: ${harnessPath} · Chromium ${browser.version()} (headless, software rendering) · window 1440×900`,
        ],
        sceneLine: `Scene: ${imageCount} JPEGs of ${W}×${H} (${(bytes / imageCount / 1048576).toFixed(1)} MiB each), ${BOXES} boxes each; ${passes} passes, each in a fresh browser context.`,
        table,
        verdict,
      }),
    );
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
