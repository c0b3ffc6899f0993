// Frame times of the annotation canvas under load, and the cost of the undo history, in Debian's Chromium.
//   node bench/canvas.mjs [--names 0|1] [--picture full|small] [--trace FILE]
// Scene: a 6000×4000 image with 2,000 boxes and 200 polygons of 500 vertices each; the picture is a
// JPEG of that size (or, with --picture small, a 1024 px one stretched over it).
// Prints, per gesture, the interval of the animation frames in which any layer was redrawn and the
// time Konva spends drawing each layer (median and 95th percentile, ms); the target is a median
// within one frame at 60 fps and a 95th percentile within two. Timings depend on the machine's
// load: note `uptime` with the result.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, startViteServer } from '../e2e/browser.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const arg = (name, dflt) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : dflt);
const names = arg('--names', '1') !== '0';
const fullPicture = arg('--picture', 'full') !== 'small';
// a Chromium trace of the three gestures, and a summary of where the time went
const traceFile = arg('--trace', null);
const TRACE_CATEGORIES = [
  'devtools.timeline',
  'disabled-by-default-devtools.timeline',
  'disabled-by-default-devtools.timeline.frame',
  'toplevel',
  'blink',
  'cc',
  'gpu',
  'viz',
  'v8.execute',
];

const pct = (xs, p) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const fmt = (v) => (Number.isFinite(v) ? v.toFixed(2) : '—');

// Total time per thread and per event (complete events only), the largest first.
function summariseTrace(file) {
  const raw = JSON.parse(readFileSync(file, 'utf8'));
  const events = Array.isArray(raw) ? raw : raw.traceEvents;
  const threads = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') threads.set(`${e.pid}:${e.tid}`, e.args.name);
  const total = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || !e.dur) continue;
    const k = `${threads.get(`${e.pid}:${e.tid}`) ?? e.tid} · ${e.name}`;
    total.set(k, (total.get(k) ?? 0) + e.dur / 1000);
  }
  const top = [...total].sort((p, q) => q[1] - p[1]).slice(0, 25);
  console.log(`trace ${file}: total ms per thread and event (nested events count in their parents too)`);
  for (const [k, ms] of top) console.log(`  ${ms.toFixed(1).padStart(9)}  ${k}`);
}

// In the page: deterministic scene, loaded through the editing model like a real image.
function buildScene() {
  let seed = 12345;
  const rnd = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const ann = [];
  for (let i = 0; i < 2000; i++) {
    const w = 20 + rnd() * 200;
    const h = 20 + rnd() * 200;
    ann.push({
      type: 'bbox',
      data: [rnd() * (6000 - w), rnd() * (4000 - h), w, h],
      score: rnd() < 0.5 ? null : rnd(),
      labelId: 1 + (i % 5),
      source: i % 3 ? 'manual' : 'model',
    });
  }
  for (let i = 0; i < 200; i++) {
    const cx = 300 + rnd() * 5400;
    const cy = 300 + rnd() * 3400;
    const r = 50 + rnd() * 200;
    const pts = [];
    for (let k = 0; k < 500; k++) {
      const a = (k / 500) * Math.PI * 2;
      const rr = r * (0.8 + 0.2 * Math.sin(a * 7));
      pts.push(Math.round((cx + rr * Math.cos(a)) * 100) / 100, Math.round((cy + rr * Math.sin(a)) * 100) / 100);
    }
    ann.push({ type: 'polygon', data: pts, score: null, labelId: 1 + (i % 5), source: 'manual' });
  }
  window.__harness.load(ann);
}

// Frames are counted from requestAnimationFrame; a frame in which any layer of the stage was drawn is
// one the user waits for, and its interval is the lag. Draw times are kept per layer name.
function startRecording() {
  const K = window.__Konva;
  const rec = { frames: [], busy: [], draws: {}, drew: false, running: true };
  window.__rec = rec;
  if (!window.__drawPatched) {
    window.__drawPatched = true;
    const orig = K.Layer.prototype.drawScene;
    K.Layer.prototype.drawScene = function (...args) {
      const t0 = performance.now();
      const out = orig.apply(this, args);
      const r = window.__rec;
      if (r?.running) {
        const name = this.name() || 'unnamed';
        (r.draws[name] ??= []).push(performance.now() - t0);
        r.drew = true;
      }
      return out;
    };
  }
  let last = performance.now();
  const tick = (t) => {
    if (!rec.running) return;
    rec.frames.push(t - last);
    if (rec.drew) rec.busy.push(t - last);
    rec.drew = false;
    last = t;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame((t) => {
    last = t;
    requestAnimationFrame(tick);
  });
}

function stopRecording() {
  window.__rec.running = false;
  return { frames: window.__rec.frames, busy: window.__rec.busy, draws: window.__rec.draws };
}

const results = [];

async function measure(page, label, gesture) {
  await page.evaluate(startRecording);
  await gesture();
  // the frame that follows the last event, and the settled redraw after it
  await page.waitForTimeout(300);
  const { busy, draws } = await page.evaluate(stopRecording);
  const layers = Object.entries(draws)
    .map(([name, d]) => `${name} ${d.length}× ${fmt(pct(d, 50))}/${fmt(pct(d, 95))}`)
    .join(', ');
  console.log(
    `${label.padEnd(12)} redrawn frames ${String(busy.length).padStart(3)}: interval median ${fmt(pct(busy, 50))} p95 ${fmt(pct(busy, 95))}` +
      `   layer draws (median/p95 ms): ${layers || 'none'}`,
  );
  results.push({ label, n: busy.length, median: pct(busy, 50), p95: pct(busy, 95) });
}

async function main() {
  const { server, port } = await startViteServer(root);
  const browser = await launchChromium({
    gpu: true,
    extraArgs: ['--enable-precise-memory-info', '--js-flags=--expose-gc'],
  });
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await ctx.route(/^(?!https?:\/\/127\.0\.0\.1[:/]|ws:\/\/127\.0\.0\.1[:/]|data:|blob:)/, (r) => r.abort());
  const page = await ctx.newPage();
  page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
  await page.goto(
    `http://127.0.0.1:${port}/e2e/canvas/index.html?task=detect&w=6000&h=4000&cw=1400&ch=900&names=${names ? 1 : 0}${fullPicture ? '&pic=full' : ''}`,
  );
  await page.waitForFunction(
    () => window.__harness && window.__harness.events.some((e) => e[0] === 'scale' && e[1] !== 1),
  );
  await page.evaluate(buildScene);
  await page.evaluate(() => window.__harness.setTool('select'));
  await page.waitForTimeout(500);
  console.log(
    `scene: 6000×4000 (${fullPicture ? 'full-size JPEG' : '1024 px picture'}), 2000 boxes, 200 polygons × 500 vertices, class names ${names ? 'on' : 'off'}`,
  );

  if (traceFile) await browser.startTracing(page, { path: traceFile, categories: TRACE_CATEGORIES });
  await measure(page, 'wheel zoom', async () => {
    await page.mouse.move(700, 450);
    for (let i = 0; i < 40; i++) await page.mouse.wheel(0, i % 20 < 10 ? -100 : 100);
  });
  await measure(page, 'pan', async () => {
    await page.keyboard.down('Space');
    await page.mouse.move(300, 300);
    await page.mouse.down();
    for (let i = 1; i <= 60; i++) await page.mouse.move(300 + i * 8, 300 + i * 4);
    await page.mouse.up();
    await page.keyboard.up('Space');
  });
  await page.evaluate(() => window.__harness.fit());
  await page.waitForTimeout(300);
  // The press goes to the topmost shape under it, so the box is one that no other shape covers.
  const target = await page.evaluate(() => {
    const all = window.__harness.annotations();
    const boundsOf = (a) => {
      if (a.type === 'bbox') return a.data;
      const xs = a.data.filter((_, i) => i % 2 === 0);
      const ys = a.data.filter((_, i) => i % 2 === 1);
      return [Math.min(...xs), Math.min(...ys), Math.max(...xs) - Math.min(...xs), Math.max(...ys) - Math.min(...ys)];
    };
    const rects = all.map(boundsOf);
    const apart = (p, q) => p[0] + p[2] < q[0] || q[0] + q[2] < p[0] || p[1] + p[3] < q[1] || q[1] + q[3] < p[1];
    const at = all.findIndex(
      (a, i) => a.type === 'bbox' && a.data[2] > 60 && rects.every((r, j) => j === i || apart(r, rects[i])),
    );
    if (at < 0) return null;
    const b = all[at].data;
    return { at, was: b, ...window.__harness.toScreen(b[0] + b[2] / 2, b[1] + b[3] / 2) };
  });
  if (!target) throw new Error('no box free of the others to drag');
  await measure(page, 'box drag', async () => {
    await page.mouse.move(target.x, target.y);
    await page.mouse.down();
    for (let i = 1; i <= 60; i++) await page.mouse.move(target.x + i * 3, target.y + i * 2);
    await page.mouse.up();
  });
  // A drag that moved nothing measured nothing.
  const moved = await page.evaluate((t) => window.__harness.annotations()[t.at].data, target);
  if (moved[0] === target.was[0] && moved[1] === target.was[1]) throw new Error('the dragged box did not move');
  if (traceFile) {
    await browser.stopTracing();
    summariseTrace(traceFile);
  }

  const heap = () =>
    page.evaluate(() => {
      window.gc?.();
      return performance.memory ? performance.memory.usedJSHeapSize : NaN;
    });
  for (const [label, fn] of [
    ['one box', 'dispatchCommitOne'],
    ['all boxes', 'dispatchCommitBoxes'],
  ]) {
    // Start from an empty history so each run measures its own 200 steps.
    await page.evaluate(buildScene);
    await page.waitForTimeout(300);
    const before = await heap();
    const times = await page.evaluate((f) => {
      const out = [];
      for (let i = 0; i < 250; i++) out.push(window.__harness[f](i));
      return out;
    }, fn);
    await page.waitForTimeout(300);
    const after = await heap();
    const hist = await page.evaluate(() => window.__harness.history());
    console.log(
      `commit (${label.padEnd(9)}) median ${fmt(pct(times, 50))} ms p95 ${fmt(pct(times, 95))} ms; history ${hist.past} steps, heap +${fmt((after - before) / 1048576)} MB`,
    );
  }
  // 16.7 ms is one frame at 60 fps; a frame's interval is never shorter than that.
  const ok = results.every((r) => r.n > 0 && r.median <= 16.7 + 0.5 && r.p95 <= 33.4 + 0.5);
  console.log(
    ok
      ? 'frame target met (every gesture: median within one frame at 60 fps, p95 within two)'
      : `frame target missed: ${results
          .filter((r) => !(r.n > 0 && r.median <= 17.2 && r.p95 <= 33.9))
          .map((r) => r.label)
          .join(', ')}`,
  );
  await browser.close();
  await server.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
