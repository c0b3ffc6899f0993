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
import { cpus, tmpdir } from 'node:os';
import { execSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, OUTSIDE_LOOPBACK } from '../e2e/browser.mjs';
import { installForwardingBridge } from '../e2e/forwarding-bridge.js';
import { startHarness } from '../e2e/harness.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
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

const W = 6000;
const H = 4000;
const BOXES = 500;
const COLS = 25; // 25 × 20 grid of boxes
const CELL_W = W / COLS;
const CELL_H = H / (BOXES / COLS);
const TARGET_MS = 150;

if (!harnessPath || !existsSync(join(dist, 'index.html'))) {
  console.error('usage: node bench/editor_switch.mjs --backend PATH/tagloom-harness (after `npm run build`)');
  process.exit(2);
}

const pct = (xs, p) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const fmt = (v) => (Number.isFinite(v) ? v.toFixed(1) : '—');

// In the page: a photo-like picture (soft gradients, many overlapping shapes, fine grain), so the
// JPEG is about as large and as slow to decode as a camera's.
async function makeJpeg([w, h, seed]) {
  let s = seed;
  const rnd = () => {
    s = (s * 1103515245 + 12345) % 2147483648;
    return s / 2147483648;
  };
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const g = c.getContext('2d');
  const grad = g.createLinearGradient(0, 0, w, h);
  grad.addColorStop(0, `hsl(${rnd() * 360},40%,60%)`);
  grad.addColorStop(1, `hsl(${rnd() * 360},50%,30%)`);
  g.fillStyle = grad;
  g.fillRect(0, 0, w, h);
  for (let i = 0; i < 4000; i++) {
    g.fillStyle = `hsla(${rnd() * 360},${30 + rnd() * 50}%,${20 + rnd() * 60}%,${0.2 + rnd() * 0.6})`;
    const x = rnd() * w;
    const y = rnd() * h;
    const r = 10 + rnd() * 300;
    g.beginPath();
    if (i % 2) g.arc(x, y, r, 0, Math.PI * 2);
    else g.rect(x, y, r * 1.5, r);
    g.fill();
  }
  // grain in tiles, the way sensor noise spreads over a real photo
  const tile = g.createImageData(256, 256);
  for (let k = 0; k < tile.data.length; k += 4) {
    tile.data[k] = 128 + (rnd() - 0.5) * 90;
    tile.data[k + 1] = 128 + (rnd() - 0.5) * 90;
    tile.data[k + 2] = 128 + (rnd() - 0.5) * 90;
    tile.data[k + 3] = 70;
  }
  const grain = document.createElement('canvas');
  grain.width = grain.height = 256;
  grain.getContext('2d').putImageData(tile, 0, 0);
  g.fillStyle = g.createPattern(grain, 'repeat');
  g.fillRect(0, 0, w, h);
  const blob = await new Promise((r) => c.toBlob(r, 'image/jpeg', 0.9));
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

function boxes(labelId) {
  const out = [];
  for (let i = 0; i < BOXES; i++) {
    const cx = i % COLS;
    const cy = Math.floor(i / COLS);
    out.push({ labelId, type: 'bbox', data: [cx * CELL_W + 20, cy * CELL_H + 20, CELL_W - 40, CELL_H - 40], score: null, source: 'manual' });
  }
  return out;
}

// Injected before the page: image addresses of the window's scheme go to the harness's /tg/ route,
// and the moments that make up a switch are recorded.
function instrument({ origin, token }) {
  const marks = { key: [], calls: [], srcSet: [], loaded: [], drawn: [] };
  window.__marks = marks;
  const map = (v) => {
    const m = /^tg:\/\/localhost\/(image|thumb)\/(\d+)/.exec(String(v));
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
      const url = map(v);
      if (url.includes('/tg/image/')) {
        marks.srcSet.push({ url, t: performance.now() });
        this.addEventListener('load', () => marks.loaded.push({ url, t: performance.now() }), { once: true });
      }
      desc.set.call(this, url);
    },
  });
  // A draw on screen of a full-size picture other than the one drawn last, or of a copy of one
  // made in a canvas off the page; reading one pixel back makes the canvas finish rasterising,
  // decode included, before the time is taken.
  const copyOf = new WeakMap();
  let onScreen = null;
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (img, ...rest) {
    const out = drawImage.call(this, img, ...rest);
    const url = img instanceof HTMLImageElement && img.naturalWidth >= 4000 ? img.src : copyOf.get(img);
    if (url && !this.canvas.isConnected) copyOf.set(this.canvas, url);
    else if (url && url !== onScreen) {
      onScreen = url;
      this.getImageData(0, 0, 1, 1);
      marks.drawn.push({ img, url, t: performance.now() });
    }
    return out;
  };
  window.addEventListener('keydown', (e) => marks.key.push({ key: e.key, t: performance.now() }), true);
  marks.busy = [];
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) marks.busy.push({ start: e.startTime, end: e.startTime + e.duration });
  }).observe({ type: 'longtask', buffered: true });
  // Command round trips, from the page's side.
  const waitBridge = setInterval(() => {
    const b = window.__TAGLOOM_INTERNALS__;
    if (!b || b.__timed) return;
    clearInterval(waitBridge);
    const invoke = b.invoke.bind(b);
    b.invoke = (cmd, args) => {
      const rec = { cmd, imageId: args?.imageId, start: performance.now(), end: null };
      marks.calls.push(rec);
      const p = invoke(cmd, args);
      p.then(
        () => (rec.end = performance.now()),
        () => (rec.end = performance.now()),
      );
      return p;
    };
    b.__timed = true;
  }, 0);
}

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__TAGLOOM_INTERNALS__.invoke(c, a), [cmd, args]);

async function screenOfImage(page, x, y) {
  const r = await page.$eval('.annot-canvas', (el) => {
    const b = el.getBoundingClientRect();
    return { left: b.left, top: b.top, w: el.clientWidth, h: el.clientHeight };
  });
  const s = Math.min(r.w / W, r.h / H) * 0.96;
  return { x: r.left + (r.w - W * s) / 2 + x * s, y: r.top + (r.h - H * s) / 2 + y * s };
}

// One switch: an edit on the open image, then the key; resolves with the parts of the switch.
// `classRow` is the class row the first box does not have yet.
async function timedSwitch(page, key, wantName, classRow) {
  const before = await page.evaluate(() => ({ k: window.__marks.key.length, d: window.__marks.drawn.length }));
  // select the first box and give it the other class: an unsaved edit
  const p = await screenOfImage(page, CELL_W / 2, CELL_H / 2);
  await page.mouse.click(p.x, p.y);
  await page.keyboard.press(String(classRow));
  await page.waitForFunction(() => document.querySelector('.save-state')?.textContent === '未保存');
  await page.keyboard.press(key);
  await page.waitForFunction(
    ([n, d]) => document.querySelector('.image-name')?.textContent === n && window.__marks.drawn.length > d,
    [wantName, before.d],
    { timeout: 30000, polling: 'raf' },
  );
  return page.evaluate(
    ([k, d, key]) => {
      const m = window.__marks;
      const t0 = m.key.slice(k).find((e) => e.key === key).t;
      const drawn = m.drawn[d];
      const after = (c) => m.calls.filter((x) => x.cmd === c && x.start >= t0);
      const save = after('save_annotations')[0];
      const load = after('load_annotations')[0];
      // the picture may have been asked for ahead, before the key
      const set = m.srcSet.filter((s) => s.url === drawn.url && s.t <= drawn.t).at(-1);
      const loaded = set && m.loaded.filter((s) => s.url === drawn.url && s.t >= set.t && s.t <= drawn.t)[0];
      const busy = m.busy.filter((b) => b.start >= t0 && b.end <= drawn.t + 1).reduce((a, b) => a + (b.end - b.start), 0);
      return {
        total: drawn.t - t0,
        busy,
        flush: save ? save.end - t0 : NaN,
        flushed: Boolean(save),
        load: load ? load.end - load.start : NaN,
        fetch: set && loaded ? loaded.t - set.t : NaN,
        draw: loaded ? drawn.t - Math.max(loaded.t, t0) : NaN,
      };
    },
    [before.k, before.d, key],
  );
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), 'tagloom-bench-switch-'));
  const h = startHarness(harnessPath, dist, home);
  const harness = await h.ready;
  const origin = harness.serving.replace(/\/$/, '');
  const browser = await launchChromium();
  const newPage = async () => {
    const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN', colorScheme: 'dark' });
    await ctx.route(OUTSIDE_LOOPBACK, (r) => r.abort());
    await ctx.addInitScript(() => localStorage.setItem('tloom.lang', 'zh'));
    await ctx.addInitScript(installForwardingBridge, { url: harness.bridge, token: harness.token, dialogAnswer: null });
    await ctx.addInitScript(instrument, { origin, token: harness.token });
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
    for (const id of await invoke(page, 'list_image_ids', { status: null })) await invoke(page, 'save_annotations', { imageId: id, annotations: boxes(a.id) });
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
    await page.waitForFunction((n) => document.querySelector('.image-name')?.textContent === n, names[0], { timeout: 30000 });
    await page.waitForFunction(() => window.__marks.drawn.length > 0, null, { timeout: 30000 });
    await page.waitForFunction((n) => document.querySelector('.objects-section h3 .dim')?.textContent === String(n), BOXES);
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

  const row = (name, xs) => {
    const col = (k) => xs.map((x) => x[k]).filter(Number.isFinite);
    return `| ${name} | ${xs.length} | ${fmt(pct(col('total'), 50))} | ${fmt(pct(col('total'), 90))} | ${fmt(Math.min(...col('total')))} | ${fmt(Math.max(...col('total')))} | ${fmt(pct(col('flush'), 50))} | ${fmt(pct(col('load'), 50))} | ${fmt(pct(col('fetch'), 50))} | ${fmt(pct(col('draw'), 50))} | ${fmt(pct(col('busy'), 50))} |`;
  };
  const unflushed = [...forward, ...back].filter((x) => !x.flushed).length;
  const table = [
    '| switch | n | median | p90 | min | max | flush done | load 500 | picture fetched | decoded + drawn | page busy |',
    '|---|---|---|---|---|---|---|---|---|---|---|',
    row('forward (picture not shown before)', forward),
    row('back (picture seen before)', back),
  ].join('\n');
  const med = pct(forward.map((x) => x.total), 50);
  console.log(table);
  console.log(`median forward switch ${fmt(med)} ms; target < ${TARGET_MS} ms: ${med < TARGET_MS ? 'met' : 'NOT met'}`);
  if (unflushed) console.log(`warning: ${unflushed} switches found nothing to flush`);
  if (outFile) {
    const uptime = execSync('uptime').toString().trim();
    const chromiumVersion = browser.version();
    writeFileSync(
      outFile,
      [
        '# Editor image switch',
        '',
        `Run: ${new Date().toISOString()} · nproc ${cpus().length} · \`${uptime}\``,
        `Harness: ${harnessPath} · Chromium ${chromiumVersion} (headless, software rendering) · window 1440×900`,
        `Scene: ${imageCount} JPEGs of ${W}×${H} (${(bytes / imageCount / 1048576).toFixed(1)} MiB each), ${BOXES} boxes each; ${passes} passes, each in a fresh browser context.`,
        'Each switch starts with an unsaved edit (one box changes class) and is timed from the key press to the first finished frame with the new picture.',
        'Columns after max are medians of the parts (ms): "flush done" from the key to the save reply, "load 500" the load_annotations round trip, "picture fetched" from setting the address to the load event (the editor may have set it before the key), "decoded + drawn" from the load event (or the key, if the picture had come before it) to the finished frame, "page busy" the sum of the page\'s long tasks (over 50 ms) within the switch.',
        '',
        table,
        '',
        `Median forward switch ${fmt(med)} ms against the target of ${TARGET_MS} ms: ${med < TARGET_MS ? 'met' : 'not met'}.`,
        '',
      ].join('\n'),
    );
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
